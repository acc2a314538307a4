// Code-page conversion: Windows-1252 (the ANSI and OEM code pages) and UTF-8.
#include <cstring>
#include <string>

#include "ce/kernel.h"
#include "ce/text.h"
#include "cp1252.h"

namespace {

using ce::text::detail::AnsiToWide;
using ce::text::detail::WideToAnsi;

// Stands in for ill-formed input in both UTF-8 directions; the Windows-1252 encoder writes the
// caller's default character instead.
constexpr char16_t kReplacement = 0xFFFD;

enum class Page { Ansi, Utf8, Unknown };

// The three symbolic ANSI and OEM pages and the number 1252 all end in the same tables, whatever
// the system locale. Unknown makes both API functions fail with ERROR_INVALID_PARAMETER before
// they read any text.
Page PageOf(UINT cp) {
    switch (cp) {
        case CP_ACP:
        case CP_OEMCP:
        case CP_THREAD_ACP:
        case 1252:
            return Page::Ansi;
        case CP_UTF8:
            return Page::Utf8;
        default:
            return Page::Unknown;
    }
}

// UTF-8 -> UTF-16. Each maximal ill-formed subsequence becomes one U+FFFD;
// returns false when there was any.
bool DecodeUtf8(const unsigned char *s, size_t n, std::u16string &out) {
    bool ok = true;
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        // Only the second byte ever has a narrower range than 80..BF, so checking it here rules
        // out overlongs, surrogates and values past U+10FFFF without a test on the finished code
        // point. ED A0 80, an encoded surrogate, fails at A0 and gives three U+FFFD, one for each
        // byte.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;        // no overlongs
            if (b == 0xED) hi = 0x9F;        // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;        // no overlongs
            if (b == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
        } else {
            // A stray continuation byte, C0, C1 or F5..FF can't start a sequence, so it is
            // replaced alone and decoding goes on at the next byte.
            out.push_back(kReplacement);
            ok = false;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool bad = false;
        for (int k = 0; k < need; ++k, ++j) {
            // The zero only avoids reading past the end; the j >= n test below is what reports a
            // truncated sequence.
            unsigned char c = j < n ? s[j] : 0;
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (j >= n || c < l || c > h) {
                bad = true;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (bad) {
            // One replacement covers the lead and the continuation bytes accepted so far. E2 82 41
            // gives U+FFFD and then 'A', because j stopped at 41. As j is at least i + 1, the loop
            // always advances.
            out.push_back(kReplacement);
            ok = false;
            i = j;  // resume at the byte that broke the sequence
            continue;
        }
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split ten and ten: U+1F600 becomes
            // 0xF600, then D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return ok;
}

// Picks the shortest form by range, so U+20AC gives E2 82 AC. It doesn't check its argument:
// EncodeUtf8 must replace lone surrogates first, and its pairs can't exceed U+10FFFF.
void PutUtf8(char32_t cp, std::string &out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 -> UTF-8; a lone surrogate becomes U+FFFD and makes it return false.
bool EncodeUtf8(const char16_t *s, size_t n, std::string &out) {
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of i keeps
            // the low half from being taken for a lone surrogate on the next turn.
            PutUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00), out);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this one unit is consumed, so an ordinary character after a lone high surrogate
            // is still converted.
            PutUtf8(kReplacement, out);
            ok = false;
        } else {
            PutUtf8(c, out);
        }
    }
    return ok;
}

// Reads s[i] unchecked, so i must be below n; a high surrogate in the last position is not a pair.
bool IsSurrogatePair(const char16_t *s, size_t i, size_t n) {
    return s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
}

// UTF-16 -> Windows-1252 with the WideCharToMultiByte flags.
void EncodeAnsi(const char16_t *s, size_t n, DWORD flags, char defaultChar, bool &usedDefault, std::string &out) {
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        // A base and its mark become a single byte only if they compose and the page holds the
        // composed character. Otherwise the flags decide between dropping the mark, one default
        // for both, or separate conversion.
        if ((flags & WC_COMPOSITECHECK) && i + 1 < n && ce::text::detail::IsCombiningMark(s[i + 1])) {
            char16_t composed = ce::text::detail::Compose(c, s[i + 1]);
            int b = composed ? WideToAnsi(composed) : -1;
            if (b >= 0) {
                out.push_back(static_cast<char>(b));
                ++i;
                continue;
            }
            if (flags & WC_DISCARDNS) {
                // c still holds the base while i now stands on the mark, so the loop's own
                // increment passes both.
                ++i;  // drop the mark, convert the base below
            } else if (flags & WC_DEFAULTCHAR) {
                out.push_back(defaultChar);
                usedDefault = true;
                ++i;
                continue;
            }
            // WC_SEPCHARS (the default): base and mark convert separately.
        }
        if (IsSurrogatePair(s, i, n)) {
            out.push_back(defaultChar);  // one character, one default
            usedDefault = true;
            ++i;
            continue;
        }
        int b = WideToAnsi(c);
        if (b < 0) {
            out.push_back(defaultChar);
            usedDefault = true;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
}

// Gives one unit per byte, or two under MB_COMPOSITE when the character decomposes; the base goes
// first because a combining mark follows its base in Unicode text.
void DecodeAnsi(const unsigned char *s, size_t n, DWORD flags, std::u16string &out) {
    for (size_t i = 0; i < n; ++i) {
        char16_t c = AnsiToWide(s[i]);
        if (flags & MB_COMPOSITE) {
            if (const auto *d = ce::text::detail::Decompose(c)) {
                out.push_back(d->base);
                out.push_back(d->mark);
                continue;
            }
        }
        out.push_back(c);
    }
}

// Final step shared by both directions: size query, short buffer, copy.
template <class C>
int Deliver(const std::basic_string<C> &result, C *out, int outSize) {
    // Keeps the cast to int below from overflowing.
    if (result.size() > static_cast<size_t>(STRSAFE_MAX_CCH)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int need = static_cast<int>(result.size());
    // Comes before the length test, so a size query succeeds and never touches out, which may be
    // null here.
    if (outSize == 0) return need;
    if (need > outSize) {
        // The buffer is filled with what fits although the call fails. A four-unit result with
        // room for two writes two units and returns 0; the cut can fall inside a multi-byte
        // sequence or a surrogate pair.
        std::memcpy(out, result.data(), static_cast<size_t>(outSize) * sizeof(C));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, result.data(), result.size() * sizeof(C));
    return need;
}

}  // namespace

extern "C" {

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    Page page = PageOf(CodePage);
    // Must run before the length is taken, since wcslen would read through a null pointer. A null
    // output buffer is accepted only with size 0, the size query.
    if (page == Page::Unknown || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted too, so "ab" returns 3. With an explicit
    // length nothing is appended, and the output ends in a null only if the input did.
    size_t n = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string result;
    result.reserve(n);
    if (page == Page::Utf8) {
        if (dwFlags & ~WC_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // The UTF-8 path always substitutes U+FFFD, so a caller's default character or used flag
        // is refused.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Without the flag, ill-formed input still succeeds with replacements in the result. With
        // it, the call fails before Deliver, leaving the caller's buffer untouched.
        if (!EncodeUtf8(lpWideCharStr, n, result) && (dwFlags & WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return Deliver(result, lpMultiByteStr, cbMultiByte);
    }
    const DWORD known = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    // The three ways to treat a mark exclude each other. Clearing the lowest set bit leaves
    // something only when two or more are set: 0x50 & 0x4F = 0x40 is rejected, 0x40 & 0x3F = 0
    // passes.
    DWORD kinds = dwFlags & (WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR);
    if ((dwFlags & ~known) || (kinds & (kinds - 1))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    bool used = false;
    EncodeAnsi(lpWideCharStr, n, dwFlags, lpDefaultChar ? lpDefaultChar[0] : '?', used, result);
    // Set before Deliver, so a size query or a short buffer reports it as well; the parameter and
    // flag errors above leave it unwritten.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    Page page = PageOf(CodePage);
    if (page == Page::Unknown || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    // Bytes from 0x80 up would be negative where char is signed, and the decoder's range tests
    // need them as 0x80..0xFF.
    const auto *bytes = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    std::u16string result;
    result.reserve(n);
    if (page == Page::Utf8) {
        if (dwFlags & ~MB_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (!DecodeUtf8(bytes, n, result) && (dwFlags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return Deliver(result, lpWideCharStr, cchWideChar);
    }
    const DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    // Giving neither flag means precomposed output, since DecodeAnsi looks only at MB_COMPOSITE.
    if ((dwFlags & ~known) || ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    DecodeAnsi(bytes, n, dwFlags, result);
    return Deliver(result, lpWideCharStr, cchWideChar);
}

}  // extern "C"

namespace ce::text {

// Never fails: the decoder's result is ignored, so ill-formed bytes show up only as U+FFFD. The
// reservation always suffices, as no sequence yields more units than it has bytes.
std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    DecodeUtf8(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out);
    return out;
}

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    // Only a lower bound: one unit can take three bytes, so the string may still grow.
    out.reserve(s.size());
    EncodeUtf8(s.data(), s.size(), out);
    return out;
}

std::u16string FromAnsi(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    DecodeAnsi(reinterpret_cast<const unsigned char *>(s.data()), s.size(), 0, out);
    return out;
}

// Loses characters silently: those without a byte become '?', and the used flag is dropped.
// Callers that must know use WideCharToMultiByte.
std::string ToAnsi(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    bool used = false;
    EncodeAnsi(s.data(), s.size(), 0, '?', used, out);
    return out;
}

}  // namespace ce::text
