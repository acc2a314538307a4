// Code-page conversions (UTF-8 and Windows-1252 <-> UTF-16).
//
// The first byte picks the direction; the rest is the text. Properties:
// - UTF-8 in: the strict conversion succeeds exactly when an independent
//   validator calls the bytes well-formed UTF-8, and then UTF-8 -> UTF-16 ->
//   UTF-8 gives the bytes back; the lenient conversion always gives text
//   whose strict round trip holds.
// - UTF-16 in: the strict conversion to UTF-8 succeeds exactly when no
//   surrogate stands alone, and then comes back unchanged.
// - Windows-1252 in: every byte has a character and the text comes back
//   byte for byte.
// - Always: the size query equals what a conversion writes, and a buffer one
//   unit short fails with ERROR_INSUFFICIENT_BUFFER without writing past its
//   end (the buffers are exactly sized heap blocks).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "ce/text.h"
#include "support.h"

namespace {

// Well-formed UTF-8 (Unicode's table 3-7), written out independently.
bool ValidUtf8(const std::string &s) {
    size_t i = 0, n = s.size();
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned c = b(i);
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c <= 0x7F) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (b(i + 1) < lo || b(i + 1) > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (b(i + k) < 0x80 || b(i + k) > 0xBF) return false;
        i += len;
    }
    return true;
}

bool NoLoneSurrogate(const std::u16string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// One conversion through exactly sized buffers: `convert(src, n, dst, cap)`
// is the platform call. Checks the size query and the buffer one unit short;
// returns false when the conversion fails.
template <class In, class Out, class Convert>
bool Through(const std::basic_string<In> &in, std::basic_string<Out> *out, Convert convert) {
    std::unique_ptr<In[]> src(new In[in.size()]);
    std::memcpy(src.get(), in.data(), in.size() * sizeof(In));
    SetLastError(0);
    const int need = convert(src.get(), int(in.size()), nullptr, 0);
    if (need == 0) {
        FUZZ_CHECK(GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    std::unique_ptr<Out[]> buf(new Out[size_t(need)]);
    FUZZ_CHECK(convert(src.get(), int(in.size()), buf.get(), need) == need);
    out->assign(buf.get(), size_t(need));
    if (need > 1) {
        std::unique_ptr<Out[]> shortBuf(new Out[size_t(need - 1)]);
        SetLastError(0);
        FUZZ_CHECK(convert(src.get(), int(in.size()), shortBuf.get(), need - 1) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
    return true;
}

bool ToWide(UINT cp, DWORD flags, const std::string &in, std::u16string *out) {
    return Through(in, out, [&](const char *s, int n, WCHAR *d, int cap) {
        return MultiByteToWideChar(cp, flags, s, n, d, cap);
    });
}

bool ToNarrow(UINT cp, DWORD flags, const std::u16string &in, std::string *out) {
    return Through(in, out, [&](const WCHAR *s, int n, char *d, int cap) {
        return WideCharToMultiByte(cp, flags, s, n, d, cap, nullptr, nullptr);
    });
}

}  // namespace

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 3;
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    if (mode == 0) {  // UTF-8 in
        std::u16string wide;
        const bool valid = ValidUtf8(bytes);
        FUZZ_CHECK(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, &wide) == valid);
        if (valid) {
            std::string back;
            FUZZ_CHECK(ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, wide, &back));
            FUZZ_CHECK(back == bytes);
            FUZZ_CHECK(ce::text::FromUtf8(bytes) == wide);
        }
        std::u16string lenient;
        FUZZ_CHECK(ToWide(CP_UTF8, 0, bytes, &lenient));
        FUZZ_CHECK(NoLoneSurrogate(lenient));
        if (valid) FUZZ_CHECK(lenient == wide);
        std::string text;
        FUZZ_CHECK(ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, lenient, &text));
        FUZZ_CHECK(ValidUtf8(text));
        std::u16string again;
        FUZZ_CHECK(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, text, &again));
        FUZZ_CHECK(again == lenient);
    } else if (mode == 1) {  // UTF-16 in (little-endian units)
        std::u16string wide;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            wide.push_back(char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
        if (wide.empty()) return 0;
        const bool clean = NoLoneSurrogate(wide);
        std::string utf8;
        FUZZ_CHECK(ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, wide, &utf8) == clean);
        if (clean) {
            FUZZ_CHECK(ValidUtf8(utf8));
            std::u16string back;
            FUZZ_CHECK(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, &back));
            FUZZ_CHECK(back == wide);
            FUZZ_CHECK(ce::text::ToUtf8(wide) == utf8);
        }
        std::string ansi;
        FUZZ_CHECK(ToNarrow(CP_ACP, 0, wide, &ansi));
        FUZZ_CHECK(ansi == ce::text::ToAnsi(wide));
    } else {  // Windows-1252 in
        std::u16string wide;
        FUZZ_CHECK(ToWide(CP_ACP, 0, bytes, &wide));
        FUZZ_CHECK(wide.size() == bytes.size());
        std::string back;
        FUZZ_CHECK(ToNarrow(1252, 0, wide, &back));
        FUZZ_CHECK(back == bytes);
        FUZZ_CHECK(ce::text::FromAnsi(bytes) == wide);
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}
