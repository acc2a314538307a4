// Text services of the emulated platform: UTF-16 string functions, the
// printf family with the platform's (Microsoft) conventions, and code-page
// conversion.
//
// WCHAR is char16_t while the C library's wchar_t is 32 bits on Linux, so the
// wcs* names below are C++ overloads taking WCHAR* in the global namespace;
// they live side by side with <cwchar>'s wchar_t versions.
//
// printf conventions (all functions below, narrow and wide):
//   - In a wide format "%s"/"%c" take a wide string/char and "%S"/"%C" a
//     narrow one; in a narrow format it is the reverse. "%hs"/"%hc" are always
//     narrow, "%ls"/"%lc"/"%ws"/"%wc" always wide. Narrow text shown through a
//     wide format (and the other way) is converted with the ANSI code page
//     (Windows-1252); characters it cannot hold appear as '?'.
//   - A null string pointer prints "(null)".
//   - Integers without a size prefix, and with "l", are 32 bits (LONG and
//     DWORD are 32 bits); "ll", "I64" and "j" read 64 bits; "I", "z" and "t"
//     read a pointer-sized value; "h" and "hh" narrow to short and char.
//   - "%p" prints the pointer as upper-case hex without "0x", padded with
//     zeros to the width of a pointer (16 digits on this host).
//   - Floating-point exponents have at least three digits ("1.500000e+003");
//     infinities and NaNs print as "inf"/"nan".
//   - A "0" flag pads strings and characters with zeros as well.
//   - "%n" is not supported: its argument is skipped and nothing is stored.
//     Other unknown conversions print the conversion character itself.
//
// Bounded forms (_snwprintf, _vsnwprintf, _snprintf, _vsnprintf) with a
// buffer of `count` characters and a text of `len` characters:
//   len <  count: text and terminator written, returns len;
//   len == count: text written WITHOUT terminator, returns len;
//   len >  count: the first count characters written WITHOUT terminator,
//                 returns -1.
//   A null buffer with count 0 returns len (size query).
// The counted swprintf/vswprintf always terminate (when count > 0) and return
// -1 when the text does not fit in count - 1 characters.
// wsprintfW/wvsprintfW write at most 1023 characters plus the terminator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "ce/types.h"

// ---- code pages ------------------------------------------------------------
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// ---- safe-string results -----------------------------------------------------
#ifndef S_OK
#define S_OK ((HRESULT)0L)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_MAX_CCH 2147483647

#define _NLSCMPERROR 2147483647

extern "C" {

// Code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP and 1252 are Windows-1252;
// CP_UTF8 is UTF-8. A length of -1 means "up to and including the terminator".
// An output size of 0 asks for the size needed. A short output buffer fails
// with ERROR_INSUFFICIENT_BUFFER.
CE_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
CE_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);

// Windows-style string functions (null pointers are tolerated as in Win32).
CE_API int lstrlenW(LPCWSTR s);
CE_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most n - 1 characters and always terminates (n > 0).
CE_API LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int n);
CE_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// Word-order comparison: letters compare without case first, then a lower-case
// letter sorts before its upper-case form ("a" < "B" < "b").
CE_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
CE_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// In place; a pointer whose high bits are zero is taken as one character and
// the converted character is returned the same way.
CE_API LPWSTR CharUpperW(LPWSTR s);
CE_API LPWSTR CharLowerW(LPWSTR s);
CE_API DWORD CharUpperBuffW(LPWSTR s, DWORD n);
CE_API DWORD CharLowerBuffW(LPWSTR s, DWORD n);

// printf family (see the conventions at the top of this file).
CE_API int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
CE_API int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap);
CE_API int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);
CE_API int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap);
CE_API int _snprintf(char *buf, size_t count, const char *fmt, ...);
CE_API int _vsnprintf(char *buf, size_t count, const char *fmt, va_list ap);

// Safe-string helpers: the result is always terminated (when the size is not
// 0); a text that does not fit is truncated and STRSAFE_E_INSUFFICIENT_BUFFER
// returned.
CE_API HRESULT StringCchCopyW(LPWSTR dst, size_t cchDest, LPCWSTR src);
CE_API HRESULT StringCchCopyNW(LPWSTR dst, size_t cchDest, LPCWSTR src, size_t cchToCopy);
CE_API HRESULT StringCchCatW(LPWSTR dst, size_t cchDest, LPCWSTR src);
CE_API HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t *pcch);
CE_API HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR fmt, ...);
CE_API HRESULT StringCchVPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR fmt, va_list ap);
CE_API HRESULT StringCbCopyW(LPWSTR dst, size_t cbDest, LPCWSTR src);
CE_API HRESULT StringCbCatW(LPWSTR dst, size_t cbDest, LPCWSTR src);
CE_API HRESULT StringCbLengthW(LPCWSTR s, size_t cbMax, size_t *pcb);
CE_API HRESULT StringCbPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR fmt, ...);
CE_API HRESULT StringCbVPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR fmt, va_list ap);

}  // extern "C"

// ---- UTF-16 C-runtime functions (overloads on WCHAR) -----------------------------
CE_API size_t wcslen(const WCHAR *s);
CE_API size_t wcsnlen(const WCHAR *s, size_t max);
CE_API WCHAR *wcscpy(WCHAR *dst, const WCHAR *src);
// As in C: stops at the terminator and pads the rest of the n characters with
// zeros; no terminator when src has n characters or more.
CE_API WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n);
CE_API WCHAR *wcscat(WCHAR *dst, const WCHAR *src);
// Appends at most n characters, then always a terminator.
CE_API WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n);
CE_API int wcscmp(const WCHAR *a, const WCHAR *b);
CE_API int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n);
// Compare lower-cased characters; a null argument gives _NLSCMPERROR.
CE_API int _wcsicmp(const WCHAR *a, const WCHAR *b);
CE_API int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n);
CE_API const WCHAR *wcschr(const WCHAR *s, WCHAR c);
CE_API WCHAR *wcschr(WCHAR *s, WCHAR c);
CE_API const WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
CE_API WCHAR *wcsrchr(WCHAR *s, WCHAR c);
CE_API const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub);
CE_API WCHAR *wcsstr(WCHAR *s, const WCHAR *sub);
CE_API const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *set);
CE_API WCHAR *wcspbrk(WCHAR *s, const WCHAR *set);
CE_API size_t wcsspn(const WCHAR *s, const WCHAR *set);
CE_API size_t wcscspn(const WCHAR *s, const WCHAR *set);
// Two-argument form keeps its position per thread; the three-argument form in *ctx.
CE_API WCHAR *wcstok(WCHAR *s, const WCHAR *delim);
CE_API WCHAR *wcstok(WCHAR *s, const WCHAR *delim, WCHAR **ctx);
// malloc'ed copy (release with free), null when out of memory or s is null.
CE_API WCHAR *_wcsdup(const WCHAR *s);
CE_API WCHAR *_wcsupr(WCHAR *s);
CE_API WCHAR *_wcslwr(WCHAR *s);

// Character classes and case mapping: ASCII, Latin-1, Latin Extended-A,
// basic Greek and Cyrillic.
CE_API WCHAR towupper(WCHAR c);
CE_API WCHAR towlower(WCHAR c);
CE_API int iswspace(WCHAR c);
CE_API int iswdigit(WCHAR c);
CE_API int iswxdigit(WCHAR c);
CE_API int iswalpha(WCHAR c);
CE_API int iswalnum(WCHAR c);
CE_API int iswupper(WCHAR c);
CE_API int iswlower(WCHAR c);
CE_API int iswpunct(WCHAR c);
CE_API int iswcntrl(WCHAR c);
CE_API int iswprint(WCHAR c);
CE_API int iswgraph(WCHAR c);
CE_API int iswascii(WCHAR c);
// int arguments (a char or an int holding a character) pick these rather than
// being ambiguous with the C library's wint_t versions.
inline WCHAR towupper(int c) { return towupper(static_cast<WCHAR>(c)); }
inline WCHAR towlower(int c) { return towlower(static_cast<WCHAR>(c)); }
inline int iswspace(int c) { return iswspace(static_cast<WCHAR>(c)); }
inline int iswdigit(int c) { return iswdigit(static_cast<WCHAR>(c)); }
inline int iswxdigit(int c) { return iswxdigit(static_cast<WCHAR>(c)); }
inline int iswalpha(int c) { return iswalpha(static_cast<WCHAR>(c)); }
inline int iswalnum(int c) { return iswalnum(static_cast<WCHAR>(c)); }
inline int iswupper(int c) { return iswupper(static_cast<WCHAR>(c)); }
inline int iswlower(int c) { return iswlower(static_cast<WCHAR>(c)); }
inline int iswpunct(int c) { return iswpunct(static_cast<WCHAR>(c)); }
inline int iswcntrl(int c) { return iswcntrl(static_cast<WCHAR>(c)); }
inline int iswprint(int c) { return iswprint(static_cast<WCHAR>(c)); }
inline int iswgraph(int c) { return iswgraph(static_cast<WCHAR>(c)); }
inline int iswascii(int c) { return iswascii(static_cast<WCHAR>(c)); }

// Numbers. LONG/ULONG are 32 bits: out-of-range values clamp to the limits
// and set errno to ERANGE. Bases 0 and 2..36 as in C.
CE_API LONG wcstol(const WCHAR *s, WCHAR **end, int base);
CE_API ULONG wcstoul(const WCHAR *s, WCHAR **end, int base);
CE_API int _wtoi(const WCHAR *s);
CE_API LONG _wtol(const WCHAR *s);
CE_API __int64 _wtoi64(const WCHAR *s);
CE_API WCHAR *_itow(int value, WCHAR *buf, int radix);
CE_API WCHAR *_ltow(LONG value, WCHAR *buf, int radix);
CE_API WCHAR *_ultow(ULONG value, WCHAR *buf, int radix);
CE_API WCHAR *_i64tow(__int64 value, WCHAR *buf, int radix);
CE_API WCHAR *_ui64tow(ULONGLONG value, WCHAR *buf, int radix);

// printf family: the old form without a count (unbounded, always terminated)
// and the counted form (see the conventions at the top).
CE_API int swprintf(WCHAR *buf, const WCHAR *fmt, ...);
CE_API int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);
CE_API int vswprintf(WCHAR *buf, const WCHAR *fmt, va_list ap);
CE_API int vswprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap);

// ---- TCHAR names (the platform is always Unicode) --------------------------
#define lstrlen lstrlenW
#define lstrcpy lstrcpyW
#define lstrcpyn lstrcpynW
#define lstrcat lstrcatW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#define CharUpper CharUpperW
#define CharLower CharLowerW
#define wsprintf wsprintfW
#define wvsprintf wvsprintfW
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCchCat StringCchCatW
#define StringCchLength StringCchLengthW
#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCbCopy StringCbCopyW
#define StringCbCat StringCbCatW
#define StringCbLength StringCbLengthW
#define StringCbPrintf StringCbPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define _tcslen wcslen
#define _tcscpy wcscpy
#define _tcsncpy wcsncpy
#define _tcscat wcscat
#define _tcsncat wcsncat
#define _tcscmp wcscmp
#define _tcsncmp wcsncmp
#define _tcsicmp _wcsicmp
#define _tcsnicmp _wcsnicmp
#define _tcschr wcschr
#define _tcsrchr wcsrchr
#define _tcsstr wcsstr
#define _tcstok wcstok
#define _tcsdup _wcsdup
#define _tcsupr _wcsupr
#define _tcslwr _wcslwr
#define _tcstol wcstol
#define _tcstoul wcstoul
#define _ttoi _wtoi
#define _ttol _wtol
#define _itot _itow
#define _ultot _ultow
#define _totupper towupper
#define _totlower towlower
#define _stprintf swprintf
#define _sntprintf _snwprintf
#define _vsntprintf _vsnwprintf

// ---- helpers for the platform's own modules --------------------------------
namespace ce::text {

// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.
CE_API std::u16string FromUtf8(std::string_view s);
CE_API std::string ToUtf8(std::u16string_view s);
// ANSI code page (Windows-1252) <-> UTF-16; unmappable characters become '?'.
CE_API std::u16string FromAnsi(std::string_view s);
CE_API std::string ToAnsi(std::u16string_view s);

// The printf family's formatter, unbounded. `ap` is consumed.
CE_API std::u16string Format(const WCHAR *fmt, va_list ap);
CE_API std::string Format(const char *fmt, va_list ap);

}  // namespace ce::text
