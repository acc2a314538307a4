// Flashwright's CWE header reader (ReadCweHeader), fed with the head of an
// image file; the first input byte chooses the capacity of the version text.
//
// Properties: the result equals an independent reading of the header (type
// "SPKG"/"FILE" and product "9X15"/"9X30" without regard to case, eight
// "_"-separated fields of the version text, which ends at its first NUL or
// after 84 bytes; firmware when the sixth field is "?"); the version is the
// fourth field cut to the capacity less one and terminated; nothing is
// written past the capacity.
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

bool SameText(const uint8_t *p, const char *text) {
    for (int i = 0; i < 4; ++i) {
        uint8_t c = p[i];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        if (c != uint8_t(text[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const size_t capacity = 1 + data[0] % 100;
    std::vector<uint8_t> file(data + 1, data + size);
    HANDLE h = CreateFileW(u"\\fuzz.cwe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    FUZZ_CHECK(h != INVALID_HANDLE_VALUE);
    DWORD n = 0;
    if (!file.empty()) FUZZ_CHECK(WriteFile(h, file.data(), DWORD(file.size()), &n, nullptr));
    CloseHandle(h);

    std::vector<char> out(capacity + 64, 'G');
    BYTE type = 0xEE;
    const bool ok = ReadCweHeader(u"\\fuzz.cwe", &type, capacity, out.data());

    // The independent reading.
    bool expect = file.size() >= 368 && (SameText(&file[268], "SPKG") || SameText(&file[268], "FILE")) &&
                  (SameText(&file[272], "9X15") || SameText(&file[272], "9X30"));
    std::vector<std::string> fields;
    if (expect) {
        std::string text;
        for (size_t i = 284; i < 368 && file[i]; ++i) text.push_back(char(file[i]));
        std::string field;
        for (char c : text + "_") {
            if (c != '_') {
                field.push_back(c);
            } else if (!field.empty()) {
                fields.push_back(field);
                field.clear();
            }
        }
        expect = fields.size() >= 8;
    }
    FUZZ_CHECK(ok == expect);
    if (ok) {
        FUZZ_CHECK(type == (fields[5] == "?" ? 0 : 1));
        const std::string version = fields[3].substr(0, capacity - 1);
        FUZZ_CHECK(std::memcmp(out.data(), version.c_str(), version.size() + 1) == 0);
        for (size_t i = version.size() + 1; i < out.size(); ++i) FUZZ_CHECK(out[i] == 'G');
    } else {
        FUZZ_CHECK(type == 0xEE);
    }
    ::fuzz::CheckPlatformHealthy();
    return 0;
}
