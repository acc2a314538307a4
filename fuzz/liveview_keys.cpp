// The live view's reader of the terminal's bytes (LiveView::KeyReader). Each
// input byte is a byte from the terminal, except 0xFF: nothing more came
// within the delay (Pause). A last Pause follows the input.
// Properties:
//  - Esc is read only at a Pause right after an Esc byte (a lone Esc);
//  - a character is typed only for a byte outside any sequence, and is that
//    byte; Alt with a character only for the byte right after an Esc;
//  - a byte outside any sequence that is not Esc gives its own key or nothing,
//    whatever came before;
//  - a Pause ends whatever sequence was open: nothing is carried past it.
#include <cstddef>
#include <cstdint>

#include "ce/liveview.h"
#include "support.h"

namespace {

using Reader = ce::ui::LiveView::KeyReader;
using Stroke = Reader::Stroke;
using Key = ce::ui::LiveView::Key;

constexpr uint8_t kPauseByte = 0xFF;
constexpr uint8_t kEsc = 0x1B;

// What a byte outside any sequence gives by itself (false: nothing).
bool Plain(uint8_t b, Stroke *out) {
    switch (b) {
    case '\r':
    case '\n': *out = {Stroke::Kind::Key, Key::Enter, 0}; return true;
    case '\t': *out = {Stroke::Kind::Key, Key::Tab, 0}; return true;
    case 0x7F:
    case 0x08: *out = {Stroke::Kind::Key, Key::Backspace, 0}; return true;
    case ' ': *out = {Stroke::Kind::Key, Key::Space, 0}; return true;
    default:
        if (b > ' ' && b < 0x7F) {
            *out = {Stroke::Kind::Char, Key::Enter, static_cast<char>(b)};
            return true;
        }
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r;
    Stroke s;
    int prev = -1;  // the previous event: a byte, or -1 for a Pause / the start
    for (size_t i = 0; i <= size; ++i) {
        const bool pause = i == size || data[i] == kPauseByte;
        if (pause) {
            const bool got = r.Pause(&s);
            if (got) {
                FUZZ_CHECK(s.kind == Stroke::Kind::Key && s.key == Key::Escape);
                FUZZ_CHECK(prev == kEsc);
            }
            FUZZ_CHECK(!r.Pending());
            prev = -1;
            continue;
        }
        const uint8_t b = data[i];
        const bool inside = r.Pending();
        const bool got = r.Byte(b, &s);
        if (got) {
            FUZZ_CHECK(!(s.kind == Stroke::Kind::Key && s.key == Key::Escape));
            if (s.kind == Stroke::Kind::Char) FUZZ_CHECK(!inside && s.ch == static_cast<char>(b));
            if (s.kind == Stroke::Kind::Alt) FUZZ_CHECK(inside && prev == kEsc && s.ch == static_cast<char>(b));
        }
        if (!inside && b != kEsc) {
            Stroke want;
            const bool plain = Plain(b, &want);
            FUZZ_CHECK(got == plain);
            if (plain) FUZZ_CHECK(s == want);
            FUZZ_CHECK(!r.Pending());
        }
        if (b == kEsc) FUZZ_CHECK(!got && r.Pending());
        prev = b;
    }
    return 0;
}
