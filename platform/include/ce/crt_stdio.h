// The C run time's printf family as code built against the platform sees it
// (included by windows.h): sprintf, snprintf, vsprintf, vsnprintf, printf,
// vprintf, fprintf and vfprintf, and the wide wprintf, vwprintf, fwprintf and
// vfwprintf on WCHAR text, all format with the platform's conventions
// (ce/text.h): "%I64d", "%S" with a wide string in a narrow format, 32-bit
// "%ld", "%p" without "0x", three-digit exponents.
//
// The narrow names are function-like macros onto the ce_crt_* functions
// below (also reachable as std::sprintf and friends), so the platform's own
// Linux code, the simulator and everything that does not include windows.h
// keep the C library's printf. These functions carry no format attribute:
// the compiler's printf checks follow the C library's rules, which are not
// the platform's, so they are off for these calls rather than misleading.
//
//   sprintf / vsprintf     unbounded, always terminated, return the length
//   snprintf / vsnprintf   at most count - 1 characters and a terminator
//                          (when count > 0); return the full length
//   printf / fprintf ...   write the formatted bytes; return their number,
//                          or -1 when the stream fails
//   wprintf / fwprintf ... the text goes to the console (stdout, stderr) as
//                          UTF-8 and to other streams in the ANSI code page;
//                          return the number of WCHARs formatted, or -1
//
// getchar is a macro onto ce_crt_getchar: a read of the console waits for a
// person, so the reading thread counts as blocked meanwhile (ce::kern::PersonRead).
//
// A translation unit that includes windows.h but wants the C library's
// printf (host tools) defines CE_HOST_PRINTF before including it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "ce/types.h"

extern "C" {
CE_API int ce_crt_sprintf(char *buf, const char *fmt, ...);
CE_API int ce_crt_vsprintf(char *buf, const char *fmt, va_list ap);
CE_API int ce_crt_snprintf(char *buf, size_t count, const char *fmt, ...);
CE_API int ce_crt_vsnprintf(char *buf, size_t count, const char *fmt, va_list ap);
CE_API int ce_crt_printf(const char *fmt, ...);
CE_API int ce_crt_vprintf(const char *fmt, va_list ap);
CE_API int ce_crt_fprintf(FILE *stream, const char *fmt, ...);
CE_API int ce_crt_vfprintf(FILE *stream, const char *fmt, va_list ap);
CE_API int ce_crt_getchar(void);
}

// Wide forms: overloads on WCHAR beside the C library's wchar_t ones.
CE_API int wprintf(const WCHAR *fmt, ...);
CE_API int vwprintf(const WCHAR *fmt, va_list ap);
CE_API int fwprintf(FILE *stream, const WCHAR *fmt, ...);
CE_API int vfwprintf(FILE *stream, const WCHAR *fmt, va_list ap);

#define _tprintf wprintf
#define _ftprintf fwprintf
#define _vtprintf vwprintf
#define _vftprintf vfwprintf

#ifndef CE_HOST_PRINTF
#undef sprintf
#undef vsprintf
#undef snprintf
#undef vsnprintf
#undef printf
#undef vprintf
#undef fprintf
#undef vfprintf
#undef getchar
#define sprintf(...) ce_crt_sprintf(__VA_ARGS__)
#define vsprintf(...) ce_crt_vsprintf(__VA_ARGS__)
#define snprintf(...) ce_crt_snprintf(__VA_ARGS__)
#define vsnprintf(...) ce_crt_vsnprintf(__VA_ARGS__)
#define printf(...) ce_crt_printf(__VA_ARGS__)
#define vprintf(...) ce_crt_vprintf(__VA_ARGS__)
#define fprintf(...) ce_crt_fprintf(__VA_ARGS__)
#define vfprintf(...) ce_crt_vfprintf(__VA_ARGS__)
#define getchar() ce_crt_getchar()
// std::printf(...) and friends expand to std::ce_crt_printf(...).
namespace std {
using ::ce_crt_fprintf;
using ::ce_crt_getchar;
using ::ce_crt_printf;
using ::ce_crt_snprintf;
using ::ce_crt_sprintf;
using ::ce_crt_vfprintf;
using ::ce_crt_vprintf;
using ::ce_crt_vsnprintf;
using ::ce_crt_vsprintf;
}  // namespace std
#endif
