// UTF-16 string functions, character classes, case mapping and numbers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ce/text.h"

namespace {

// Case pairs are laid out in a few regular blocks.
WCHAR Upper(WCHAR c) {
    // 0xF7 is the division sign, which sits among the lower-case letters but has no case. 0xDF
    // also passes through unchanged, as its upper case is not a single character in this block.
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? WCHAR(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c < 0x100) return c;
    // Latin Extended-A: pairs (even upper, odd lower) except in 0x139..0x148
    // and 0x179..0x17E where the upper case is odd; 0x130, 0x131, 0x138, 0x149 stand alone.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? WCHAR(c - 1) : c;
    // The parity is reversed here: 0x13A becomes 0x139, while in the ranges above 0x101 becomes
    // 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return WCHAR(c - 0x20);  // Greek
    // Both sigmas share one capital, and Lower turns 0x3A3 into 0x3C3. Upper followed by Lower
    // therefore does not bring a final sigma back.
    if (c == 0x3C2) return 0x3A3;                                      // final sigma
    if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);              // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
    return c;
}

WCHAR Lower(WCHAR c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? WCHAR(c + 0x20) : c;
    // 0xD7, the multiplication sign, is left out for the same reason as 0xF7 in Upper.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return WCHAR(c + 0x20);
    if (c < 0x100) return c;
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? c : WCHAR(c + 1);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? WCHAR(c + 1) : c;
    // 0x3A2 is not an assigned letter. Shifting it would produce the final sigma, so it is
    // skipped.
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return WCHAR(c + 0x20);
    if (c >= 0x410 && c <= 0x42F) return WCHAR(c + 0x20);
    if (c >= 0x400 && c <= 0x40F) return WCHAR(c + 0x50);
    return c;
}

// Brings a difference down to -1, 0 or 1, so the results of the compare functions do not depend on
// how far apart the characters are.
int Sign(int v) { return (v > 0) - (v < 0); }

int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    // Larger than any permitted base, so a test of the form DigitValue(c) < base rejects
    // non-digits without a separate check.
    return 99;
}

// Parses the magnitude as C's strtoul does. `overflow` when it exceeds `limit`.
uint64_t ParseNumber(const WCHAR *s, WCHAR **end, int base, uint64_t limit, bool &negative, bool &overflow) {
    negative = false;
    overflow = false;
    const WCHAR *p = s;
    // Set first, so that each early return reports that nothing was consumed.
    if (end) *end = const_cast<WCHAR *>(s);
    if (s == nullptr || base < 0 || base == 1 || base > 36) return 0;
    while (iswspace(*p)) ++p;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    // The prefix is skipped only if a hex digit follows. "0xg" is read as the number 0 with *end
    // at the x. The tests stop at the first mismatch, so p[2] is not read past the terminator.
    if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == u'0' ? 8 : 10;
    }
    uint64_t v = 0;
    const WCHAR *start = p;
    for (; DigitValue(*p) < base; ++p) {
        uint64_t d = static_cast<uint64_t>(DigitValue(*p));
        // Equivalent to v * base + d > limit, but without overflowing. For limit 2147483648 and v
        // 214748364, digit 8 is accepted and digit 9 sets overflow.
        if (overflow || v > (limit - d) / static_cast<uint64_t>(base)) {
            // Digits are still consumed after an overflow so that *end lands behind the whole
            // number. v is no longer meaningful then.
            overflow = true;
        } else {
            v = v * static_cast<uint64_t>(base) + d;
        }
    }
    if (p == start) {
        negative = false;
        return 0;  // no digits: *end stays at s
    }
    if (end) *end = const_cast<WCHAR *>(p);
    return v;
}

int64_t ParseSigned(const WCHAR *s, WCHAR **end, int base, int64_t min, int64_t max) {
    bool negative, overflow;
    // One more than max, so that the most negative value parses. "-2147483648" is valid, whereas
    // "2147483648" passes ParseNumber and is caught by the second test below.
    uint64_t limit = static_cast<uint64_t>(max) + 1;  // magnitude of min
    uint64_t v = ParseNumber(s, end, base, limit, negative, overflow);
    if (overflow || (!negative && v > static_cast<uint64_t>(max))) {
        // errno is set only on overflow and never cleared here, so a caller who wants to detect it
        // must zero errno beforehand.
        errno = ERANGE;
        return negative ? min : max;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

WCHAR *ToText(uint64_t magnitude, bool negative, WCHAR *buf, int radix) {
    if (buf == nullptr) return nullptr;
    if (radix < 2 || radix > 36) {
        // A radix outside 2..36 gives an empty string, which still needs one character of room.
        buf[0] = 0;
        return buf;
    }
    // 64 binary digits are the longest case. The caller's buffer needs room for the digits, a
    // possible minus sign and the terminator.
    WCHAR tmp[66];
    size_t n = 0;
    // The body runs at least once, so zero comes out as "0".
    do {
        unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
        tmp[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'a' + d - 10);
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude != 0);
    size_t k = 0;
    if (negative) buf[k++] = u'-';
    while (n > 0) buf[k++] = tmp[--n];
    buf[k] = 0;
    return buf;
}

// Word-order weight of a string compare: case-blind first, then lower before upper.
int CompareWords(const WCHAR *a, const WCHAR *b, bool ignoreCase) {
    // Null sorts before any string, and two nulls are equal.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    int tie = 0;
    for (;; ++a, ++b) {
        WCHAR la = Lower(*a), lb = Lower(*b);
        if (la != lb) return la < lb ? -1 : 1;
        if (*a == 0) return ignoreCase ? 0 : tie;
        // Remembers the first difference in case, which counts only if the strings are otherwise
        // equal. "abc" sorts before "Abc", but "Abc" still sorts before "abd" because c and d
        // decide first.
        if (tie == 0 && *a != *b) tie = (*a == la) ? -1 : 1;  // lower-case sorts first
    }
}

// Position of the two-argument wcstok. Threads do not disturb one another, but one thread can
// split only one string at a time with that form.
thread_local WCHAR *t_tokenNext = nullptr;

bool InSet(WCHAR c, const WCHAR *set) {
    for (; *set; ++set) {
        if (*set == c) return true;
    }
    return false;
}

}  // namespace

// ---- character classes -------------------------------------------------------

WCHAR towupper(WCHAR c) { return Upper(c); }
WCHAR towlower(WCHAR c) { return Lower(c); }

int iswspace(WCHAR c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) ||
           c == 0x2028 || c == 0x2029 || c == 0x3000;
}
int iswdigit(WCHAR c) { return c >= u'0' && c <= u'9'; }
int iswxdigit(WCHAR c) { return DigitValue(c) < 16; }
// Upper and lower case are derived from the mapping functions, so a change to Upper or Lower also
// changes these classes and, through them, iswalpha, iswalnum and iswpunct.
int iswupper(WCHAR c) { return Lower(c) != c; }
// The three extra characters are lower-case letters for which Upper has no counterpart.
int iswlower(WCHAR c) { return Upper(c) != c || c == 0xDF || c == 0x138 || c == 0x149; }
int iswalpha(WCHAR c) {
    return iswupper(c) || iswlower(c) || c == 0xAA || c == 0xB5 || c == 0xBA || c == 0x130 || c == 0x131;
}
int iswalnum(WCHAR c) { return iswalpha(c) || iswdigit(c); }
int iswcntrl(WCHAR c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// 0xFFFE and 0xFFFF are noncharacters in Unicode.
int iswprint(WCHAR c) { return !iswcntrl(c) && c != 0xFFFF && c != 0xFFFE; }
int iswgraph(WCHAR c) { return iswprint(c) && !iswspace(c); }
int iswpunct(WCHAR c) { return iswgraph(c) && !iswalnum(c); }
int iswascii(WCHAR c) { return c < 0x80; }

// ---- C-runtime strings -------------------------------------------------------

size_t wcslen(const WCHAR *s) {
    const WCHAR *p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

size_t wcsnlen(const WCHAR *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

WCHAR *wcscpy(WCHAR *dst, const WCHAR *src) {
    // memmove allows source and destination to overlap. The extra character is the terminator.
    std::memmove(dst, src, (wcslen(src) + 1) * sizeof(WCHAR));
    return dst;
}

WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    // The rest of the buffer is filled with zeros. If src has n or more characters, no terminator
    // is written: "abc" with n 3 stores just the three letters.
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

WCHAR *wcscat(WCHAR *dst, const WCHAR *src) {
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n) {
    WCHAR *d = dst + wcslen(dst);
    size_t i = 0;
    for (; i < n && src[i]; ++i) d[i] = src[i];
    // Unlike wcsncpy this adds a terminator in every case, so dst needs room for up to n + 1
    // characters after its present text.
    d[i] = 0;
    return dst;
}

int wcscmp(const WCHAR *a, const WCHAR *b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    // Characters are widened to int first, so the subtraction cannot wrap. At the end of the
    // shorter string its zero makes it the smaller one.
    return Sign(int(*a) - int(*b));
}

int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i] || a[i] == 0) return Sign(int(a[i]) - int(b[i]));
    }
    return 0;
}

int _wcsicmp(const WCHAR *a, const WCHAR *b) { return _wcsnicmp(a, b, SIZE_MAX); }

int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n) {
    if (a == nullptr || b == nullptr) {
        // Null strings are an error here, not an ordering as in lstrcmpiW.
        errno = EINVAL;
        return _NLSCMPERROR;
    }
    for (size_t i = 0; i < n; ++i) {
        WCHAR la = Lower(a[i]), lb = Lower(b[i]);
        // Stopping at an equal zero keeps the loop inside both strings, which _wcsicmp relies on
        // when it passes SIZE_MAX.
        if (la != lb || la == 0) return Sign(int(la) - int(lb));
    }
    return 0;
}

const WCHAR *wcschr(const WCHAR *s, WCHAR c) {
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 returns the address of the
        // terminator.
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}
// The cast to const selects the other overload; without it the function would call itself.
WCHAR *wcschr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcschr(static_cast<const WCHAR *>(s), c)); }

const WCHAR *wcsrchr(const WCHAR *s, WCHAR c) {
    const WCHAR *found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (*s == 0) return found;
    }
}
WCHAR *wcsrchr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcsrchr(static_cast<const WCHAR *>(s), c)); }

const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub) {
    size_t n = wcslen(sub);
    // An empty search text matches at the start, even in an empty string.
    if (n == 0) return s;
    for (; *s; ++s) {
        if (*s == *sub && wcsncmp(s, sub, n) == 0) return s;
    }
    return nullptr;
}
WCHAR *wcsstr(WCHAR *s, const WCHAR *sub) { return const_cast<WCHAR *>(wcsstr(static_cast<const WCHAR *>(s), sub)); }

const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *set) {
    for (; *s; ++s) {
        if (InSet(*s, set)) return s;
    }
    return nullptr;
}
WCHAR *wcspbrk(WCHAR *s, const WCHAR *set) {
    return const_cast<WCHAR *>(wcspbrk(static_cast<const WCHAR *>(s), set));
}

size_t wcsspn(const WCHAR *s, const WCHAR *set) {
    size_t n = 0;
    while (s[n] && InSet(s[n], set)) ++n;
    return n;
}

size_t wcscspn(const WCHAR *s, const WCHAR *set) {
    size_t n = 0;
    while (s[n] && !InSet(s[n], set)) ++n;
    return n;
}

WCHAR *wcstok(WCHAR *s, const WCHAR *delim, WCHAR **ctx) {
    if (s == nullptr) s = *ctx;
    if (s == nullptr) return nullptr;
    // Skipping leading delimiters means empty fields are never returned: "a,,b" gives "a" and then
    // "b".
    s += wcsspn(s, delim);
    if (*s == 0) {
        *ctx = s;
        return nullptr;
    }
    // The delimiter is overwritten with a terminator, so s must be writable. If the text ends
    // first, the context stays on its terminator and the next call returns null.
    WCHAR *end = s + wcscspn(s, delim);
    if (*end) {
        *end = 0;
        *ctx = end + 1;
    } else {
        *ctx = end;
    }
    return s;
}

WCHAR *wcstok(WCHAR *s, const WCHAR *delim) { return wcstok(s, delim, &t_tokenNext); }

WCHAR *_wcsdup(const WCHAR *s) {
    if (s == nullptr) return nullptr;
    size_t bytes = (wcslen(s) + 1) * sizeof(WCHAR);
    // The copy belongs to the caller and is released with free. Null is returned if memory runs
    // out.
    auto *d = static_cast<WCHAR *>(std::malloc(bytes));
    if (d) std::memcpy(d, s, bytes);
    return d;
}

WCHAR *_wcsupr(WCHAR *s) {
    for (WCHAR *p = s; *p; ++p) *p = Upper(*p);
    return s;
}

WCHAR *_wcslwr(WCHAR *s) {
    for (WCHAR *p = s; *p; ++p) *p = Lower(*p);
    return s;
}

// ---- numbers -------------------------------------------------------------

LONG wcstol(const WCHAR *s, WCHAR **end, int base) {
    return static_cast<LONG>(ParseSigned(s, end, base, INT32_MIN, INT32_MAX));
}

ULONG wcstoul(const WCHAR *s, WCHAR **end, int base) {
    bool negative, overflow;
    uint64_t v = ParseNumber(s, end, base, UINT32_MAX, negative, overflow);
    if (overflow) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    // A minus sign is accepted and wraps, as in C: "-1" gives 0xFFFFFFFF.
    return negative ? static_cast<ULONG>(0 - v) : static_cast<ULONG>(v);
}

// Values out of range are clamped to the nearest limit with errno set to ERANGE. Text without
// digits gives 0.
int _wtoi(const WCHAR *s) { return static_cast<int>(ParseSigned(s, nullptr, 10, INT32_MIN, INT32_MAX)); }
LONG _wtol(const WCHAR *s) { return static_cast<LONG>(ParseSigned(s, nullptr, 10, INT32_MIN, INT32_MAX)); }
__int64 _wtoi64(const WCHAR *s) { return ParseSigned(s, nullptr, 10, INT64_MIN, INT64_MAX); }

// Only radix 10 shows a sign; other radixes show the two's-complement bits.
WCHAR *_itow(int value, WCHAR *buf, int radix) {
    // Widening before negating gives INT32_MIN its magnitude of 2147483648.
    if (radix == 10 && value < 0) return ToText(0 - static_cast<uint64_t>(static_cast<int64_t>(value)), true, buf, radix);
    // The cast to 32 bits comes first, so -1 in radix 16 is "ffffffff" and not sixteen digits.
    return ToText(static_cast<uint32_t>(value), false, buf, radix);
}
WCHAR *_ltow(LONG value, WCHAR *buf, int radix) { return _itow(value, buf, radix); }
WCHAR *_ultow(ULONG value, WCHAR *buf, int radix) { return ToText(value, false, buf, radix); }
WCHAR *_i64tow(__int64 value, WCHAR *buf, int radix) {
    if (radix == 10 && value < 0) return ToText(0 - static_cast<uint64_t>(value), true, buf, radix);
    return ToText(static_cast<uint64_t>(value), false, buf, radix);
}
WCHAR *_ui64tow(ULONGLONG value, WCHAR *buf, int radix) { return ToText(value, false, buf, radix); }

// ---- Windows string functions ------------------------------------------------

extern "C" {

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    return wcscpy(dst, src);
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int n) {
    // n counts the terminator, so n = 1 produces an empty string. A null src also gives an empty
    // string.
    if (dst == nullptr || n <= 0) return dst;
    int i = 0;
    if (src) {
        for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    return wcscat(dst, src);
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareWords(a, b, false); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareWords(a, b, true); }

LPWSTR CharUpperW(LPWSTR s) {
    auto v = reinterpret_cast<uintptr_t>(s);
    // A value below 0x10000 is not an address but a single character passed in the pointer, and
    // the result comes back the same way. Null falls in this case and returns null.
    if ((v >> 16) == 0) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Upper(static_cast<WCHAR>(v))));
    _wcsupr(s);
    return s;
}

LPWSTR CharLowerW(LPWSTR s) {
    auto v = reinterpret_cast<uintptr_t>(s);
    if ((v >> 16) == 0) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Lower(static_cast<WCHAR>(v))));
    _wcslwr(s);
    return s;
}

DWORD CharUpperBuffW(LPWSTR s, DWORD n) {
    if (s == nullptr) return 0;
    // Works on exactly n characters and does not stop at a zero, so the buffer need not be
    // terminated.
    for (DWORD i = 0; i < n; ++i) s[i] = Upper(s[i]);
    return n;
}

DWORD CharLowerBuffW(LPWSTR s, DWORD n) {
    if (s == nullptr) return 0;
    for (DWORD i = 0; i < n; ++i) s[i] = Lower(s[i]);
    return n;
}

// ---- safe strings --------------------------------------------------------

HRESULT StringCchCopyNW(LPWSTR dst, size_t cchDest, LPCWSTR src, size_t cchToCopy) {
    if (dst == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH || cchToCopy > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    size_t i = 0;
    if (src) {
        for (; i < cchToCopy && src[i]; ++i) {
            // Reached only when another character is waiting, so an exact fit succeeds. "abc" fits
            // 4 characters; with 3, "ab" is stored and terminated and the error is returned.
            if (i == cchDest - 1) {
                dst[i] = 0;
                return STRSAFE_E_INSUFFICIENT_BUFFER;
            }
            dst[i] = src[i];
        }
    }
    dst[i] = 0;
    return S_OK;
}

HRESULT StringCchCopyW(LPWSTR dst, size_t cchDest, LPCWSTR src) {
    // The size of dst cannot exceed this limit, so the buffer test always comes before the copy
    // limit.
    return StringCchCopyNW(dst, cchDest, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchCatW(LPWSTR dst, size_t cchDest, LPCWSTR src) {
    if (dst == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    size_t used = wcsnlen(dst, cchDest);
    if (used == cchDest) return STRSAFE_E_INVALID_PARAMETER;  // dst is not terminated
    // At least one position remains, as used is below cchDest. If src does not fit, the part that
    // does is kept and terminated.
    return StringCchCopyNW(dst + used, cchDest - used, src, STRSAFE_MAX_CCH);
}

HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t *pcch) {
    HRESULT hr = S_OK;
    size_t n = 0;
    if (s == nullptr || cchMax > STRSAFE_MAX_CCH) {
        hr = STRSAFE_E_INVALID_PARAMETER;
    } else {
        n = wcsnlen(s, cchMax);
        // No terminator within cchMax characters. The length is reported as 0 together with the
        // error.
        if (n == cchMax) {
            hr = STRSAFE_E_INVALID_PARAMETER;
            n = 0;
        }
    }
    if (pcch) *pcch = n;
    return hr;
}

HRESULT StringCchVPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR fmt, va_list ap) {
    if (dst == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (fmt == nullptr) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // One position is withheld because _vsnwprintf writes no terminator when the text fills its
    // count or overflows it; both cases are completed below.
    int r = _vsnwprintf(dst, cchDest - 1, fmt, ap);
    if (r < 0 || static_cast<size_t>(r) == cchDest - 1) {
        dst[cchDest - 1] = 0;
        // An exact fit of cchDest - 1 characters is a success.
        return r < 0 ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
    }
    return S_OK;
}

HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    HRESULT hr = StringCchVPrintfW(dst, cchDest, fmt, ap);
    va_end(ap);
    return hr;
}

HRESULT StringCbCopyW(LPWSTR dst, size_t cbDest, LPCWSTR src) {
    // The StringCb functions take sizes in bytes. Division drops an odd last byte, and a size of 1
    // becomes 0, which is rejected as invalid.
    return StringCchCopyW(dst, cbDest / sizeof(WCHAR), src);
}

HRESULT StringCbCatW(LPWSTR dst, size_t cbDest, LPCWSTR src) {
    return StringCchCatW(dst, cbDest / sizeof(WCHAR), src);
}

HRESULT StringCbLengthW(LPCWSTR s, size_t cbMax, size_t *pcb) {
    size_t n = 0;
    HRESULT hr = StringCchLengthW(s, cbMax / sizeof(WCHAR), &n);
    // On failure n is 0, so the byte count is 0 too.
    if (pcb) *pcb = n * sizeof(WCHAR);
    return hr;
}

HRESULT StringCbVPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR fmt, va_list ap) {
    return StringCchVPrintfW(dst, cbDest / sizeof(WCHAR), fmt, ap);
}

HRESULT StringCbPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Calls the VPrintf form directly, since a va_list cannot be handed on to a function that
    // takes "...".
    HRESULT hr = StringCchVPrintfW(dst, cbDest / sizeof(WCHAR), fmt, ap);
    va_end(ap);
    return hr;
}

}  // extern "C"
