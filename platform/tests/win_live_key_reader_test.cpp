// The live view's reader of the terminal's bytes (LiveView::KeyReader): the
// keys' escape sequences in the forms terminals send them, read whole;
// sequences the view does not know dropped whole; Esc only for a lone Esc
// that nothing followed within the delay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce/liveview.h"

namespace {

using ce::ui::LiveView;
using Reader = LiveView::KeyReader;
using Stroke = Reader::Stroke;

// nullptr in an input: nothing more came within the delay.
constexpr const char *kPause = nullptr;

std::string Name(const Stroke &s) {
    using K = LiveView::Key;
    if (s.kind == Stroke::Kind::Char) return std::string("'") + s.ch + "'";
    if (s.kind == Stroke::Kind::Alt) return std::string("Alt+") + s.ch;
    switch (s.key) {
    case K::Enter: return "Enter";
    case K::Escape: return "Esc";
    case K::Tab: return "Tab";
    case K::BackTab: return "Shift+Tab";
    case K::Up: return "Up";
    case K::Down: return "Down";
    case K::Left: return "Left";
    case K::Right: return "Right";
    case K::Home: return "Home";
    case K::End: return "End";
    case K::Backspace: return "Backspace";
    case K::Delete: return "Delete";
    case K::PageUp: return "PgUp";
    case K::PageDown: return "PgDn";
    case K::Space: return "Space";
    case K::F2: return "F2";
    case K::F4: return "F4";
    case K::F10: return "F10";
    case K::AltUp: return "Alt+Up";
    case K::AltDown: return "Alt+Down";
    }
    return "?";
}

// The keys read from the pieces, by name, separated by spaces.
std::string Read(Reader &r, const std::vector<const char *> &pieces) {
    std::string out;
    Stroke s;
    auto take = [&](bool got) {
        if (got) out += (out.empty() ? "" : " ") + Name(s);
    };
    for (const char *p : pieces) {
        if (!p) {
            take(r.Pause(&s));
            continue;
        }
        for (const char *c = p; *c; ++c) take(r.Byte(static_cast<unsigned char>(*c), &s));
    }
    return out;
}

struct Case {
    const char *what;
    std::vector<const char *> input;
    const char *keys;
};

TEST(LiveKeyReader, ReadsTheKeysOfTheTerminalsSequencesWholeAndDropsTheOthers) {
    const Case cases[] = {
        // Bytes outside sequences.
        {"typing", {"aZ~1"}, "'a' 'Z' '~' '1'"},
        {"control keys", {"\r\n\t\x7f\x08 "}, "Enter Enter Tab Backspace Backspace Space"},
        {"other control and 8-bit bytes", {"\x01\x1a\x80\xc3\xa9\xff"}, ""},
        // Arrows in both forms.
        {"CSI arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[1B"}, "Up Down Right Left Down"},
        {"SS3 arrows", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, "Up Down Right Left"},
        // Home and End as xterm, the Linux console, VT220 and rxvt send them.
        {"Home/End", {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}, "Home End Home End Home End Home End"},
        {"PgUp/PgDn, Delete", {"\x1b[5~\x1b[6~\x1b[3~"}, "PgUp PgDn Delete"},
        {"Shift+Tab", {"\x1b[Z"}, "Shift+Tab"},
        {"F2, F4, F10", {"\x1bOQ\x1bOS\x1b[12~\x1b[14~\x1b[21~\x1b[[B\x1b[[D"}, "F2 F4 F2 F4 F10 F2 F4"},
        {"keypad Enter", {"\x1bOM"}, "Enter"},
        // Alt+Up/Down: xterm's modifier, or Esc before the arrow's sequence.
        {"Alt+arrows", {"\x1b[1;3B\x1b[1;3A\x1b\x1b[B\x1b\x1bOB\x1b\x1bOA"}, "Alt+Down Alt+Up Alt+Down Alt+Down Alt+Up"},
        // Alt with a character: never Esc.
        {"Alt+letter", {"\x1b" "f" "\x1b" "F" "\x1b" "1"}, "Alt+f Alt+F Alt+1"},
        // Sequences the view does not know: dropped whole, nothing typed.
        {"F5", {"\x1b[15~x"}, "'x'"},
        {"F1", {"\x1bOP\x1b[[Ax"}, "'x'"},
        {"Insert", {"\x1b[2~x"}, "'x'"},
        {"Shift+Up, Ctrl+Right", {"\x1b[1;2A\x1b[1;5Cx"}, "'x'"},
        {"Alt+Left, Alt+Home", {"\x1b[1;3D\x1b[1;3H\x1b\x1b[Dx"}, "'x'"},
        {"Shift+F2 (old xterm)", {"\x1bO2Qx"}, "'x'"},
        {"a mouse report", {"\x1b[<0;10;5Mx"}, "'x'"},
        {"parameters too long", {"\x1b[11111111111111111111111111111111;3Bx"}, "'x'"},
        {"parameter too large", {"\x1b[0005~x"}, "'x'"},
        {"Alt with a control byte", {"\x1b\t\x1b\r\x1b\x7fx"}, "'x'"},
        {"Linux console F-key cut short", {"\x1b[[1x"}, "'x'"},
        // Esc only when nothing follows within the delay.
        {"lone Esc", {"\x1b", kPause}, "Esc"},
        {"Esc, then more after the delay", {"\x1b", kPause, "[B"}, "Esc '[' 'B'"},
        {"Esc Esc: Alt+Esc", {"\x1b\x1b", kPause}, ""},
        {"Esc Esc with a character", {"\x1b\x1bx", kPause}, ""},
        {"Esc Esc Esc", {"\x1b\x1b\x1b", kPause}, "Esc"},
        {"unfinished sequences at the delay", {"\x1b[1;", kPause, "\x1bO", kPause, "\x1b\x1b[", kPause, "B"}, "'B'"},
        {"pause without a sequence", {kPause, "a", kPause}, "'a'"},
        // A control byte cuts a sequence short and is read anew.
        {"cut by Enter", {"\x1b[1\r"}, "Enter"},
        {"cut by Esc", {"\x1b[\x1b[B\x1bO\x1bOA"}, "Down Up"},
        {"cut by Esc, then the delay", {"\x1b[2", "\x1b", kPause}, "Esc"},
        // The bytes of one key may come in pieces.
        {"pieces", {"\x1b", "[", "1;3", "B"}, "Alt+Down"},
    };
    for (const Case &c : cases) {
        Reader r;
        EXPECT_EQ(Read(r, c.input), c.keys) << c.what;
        EXPECT_FALSE(r.Pending()) << c.what;
    }
}

TEST(LiveKeyReader, PendingInsideASequenceOnly) {
    Reader r;
    Stroke s;
    EXPECT_FALSE(r.Pending());
    EXPECT_FALSE(r.Byte(0x1b, &s));
    EXPECT_TRUE(r.Pending()) << "a lone Esc waits for the delay";
    EXPECT_FALSE(r.Byte('[', &s));
    EXPECT_TRUE(r.Pending());
    EXPECT_FALSE(r.Byte('5', &s));
    EXPECT_TRUE(r.Pending());
    ASSERT_TRUE(r.Byte('~', &s));
    EXPECT_EQ(Name(s), "PgUp");
    EXPECT_FALSE(r.Pending());
    EXPECT_FALSE(r.Pause(&s)) << "nothing waits";
}

}  // namespace
