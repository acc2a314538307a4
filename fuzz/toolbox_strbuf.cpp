// The toolbox's growable string buffer (CToolBoxStringBuffer) driven by a
// fuzzed sequence of calls, texts taken from the input and from the buffer
// itself.
//
// Properties: after every call the buffer holds exactly what a plain string
// model holds (characters and terminator), its length never exceeds its
// capacity, and calls with texts inside the buffer (which may move it) give
// the same result as with a copy of the text.
#include <string>

#include "ToolBox.h"
#include "support.h"

namespace {

constexpr size_t kMaxModel = 1 << 16;

void CheckSame(const CToolBoxStringBuffer &b, const std::u16string &model) {
    FUZZ_CHECK(b.GetLength() == model.size());
    FUZZ_CHECK(b.GetLength() <= b.GetCapacity());
    const WCHAR *t = b.GetText();
    FUZZ_CHECK(std::u16string(t, model.size()) == model);
    FUZZ_CHECK(t[model.size()] == 0);
}

}  // namespace

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    CToolBoxStringBuffer b(int(r.Byte()) - 16);  // negative grow steps too
    std::u16string model;
    for (int step = 0; step < 64 && !r.Empty(); ++step) {
        const uint8_t op = r.Byte();
        // A text from the input: up to 32 characters, no terminator inside.
        std::u16string text;
        const size_t n = r.Byte() % 33;
        for (size_t i = 0; i < n; ++i) {
            char16_t c = char16_t(r.Byte() | (op & 0x80 ? r.Byte() << 8 : 0));
            text.push_back(c ? c : u'x');
        }
        // A place inside the buffer's own text.
        const size_t at = model.empty() ? 0 : r.Byte() % (model.size() + 1);
        // Appending its own text doubles the content: stay far below the device's memory.
        if (model.size() > kMaxModel && op % 9 >= 1 && op % 9 <= 5) continue;
        switch (op % 9) {
        case 0:
            FUZZ_CHECK(b.Set(text.c_str()));
            model = text;
            break;
        case 1:
            FUZZ_CHECK(b.Append(text.c_str()));
            model += text;
            break;
        case 2: {  // AppendN with characters that may include terminators
            std::u16string chars = text;
            if (!chars.empty()) chars[chars.size() / 2] = 0;
            FUZZ_CHECK(b.AppendN(chars.data(), DWORD(chars.size())));
            model += chars;
            break;
        }
        case 3:  // own text, from a position
            if (model.find(u'\0') != std::u16string::npos) break;
            {
                std::u16string tail = model.substr(at);
                FUZZ_CHECK(b.Append(b.GetText() + at));
                model += tail;
            }
            break;
        case 4:
            if (model.find(u'\0') != std::u16string::npos) break;
            FUZZ_CHECK(b.Set(b.GetText() + at));
            model = model.substr(at);
            break;
        case 5: {  // own characters, a run that may reach the terminator
            size_t len = model.size() - at;
            FUZZ_CHECK(b.AppendN(b.GetText() + at, DWORD(len)));
            model += model.substr(at, len);
            break;
        }
        case 6:
            b.Clear();
            model.clear();
            break;
        case 7:
            b.Free();
            model.clear();
            FUZZ_CHECK(b.GetCapacity() == 0);
            break;
        case 8: {
            DWORD before = b.GetCapacity();
            FUZZ_CHECK(b.Reserve(DWORD(n * 8)));
            FUZZ_CHECK(b.GetCapacity() >= model.size() + n * 8);
            FUZZ_CHECK(b.GetCapacity() >= before);
            break;
        }
        }
        CheckSame(b, model);
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}
