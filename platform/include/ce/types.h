// Basic Win32/CE types, constants and error codes of the emulated platform.
// Sizes follow the 32-bit CE target: DWORD, ULONG, UINT and LONG are 32 bits
// even on x86-64; WCHAR is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives code written for 32-bit CE the Win32 vocabulary it expects on a 64-bit host: fixed-width
// integers keep their CE sizes, while handles and the _PTR types follow the host's pointer width.
// The macros below pack and split words and build UTF-16 literals on top of these types, and the
// error codes are plain numbers.
#define CE_API __attribute__((visibility("default")))
#define WINAPI
#define CALLBACK
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL
#ifndef CONST
#define CONST const
#endif

typedef uint8_t BYTE, *PBYTE, *LPBYTE;
typedef uint8_t UCHAR, *PUCHAR;
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef uint16_t WORD, *PWORD, *LPWORD;
typedef uint16_t USHORT, *PUSHORT;
typedef uint32_t DWORD, *PDWORD, *LPDWORD;
typedef uint32_t ULONG, *PULONG;
typedef uint32_t UINT, *PUINT;
typedef int32_t LONG, *PLONG, *LPLONG;
typedef int32_t INT, *PINT, *LPINT;
// Four bytes, unlike the one-byte BOOLEAN, so the two cannot be swapped in a structure or through
// a pointer.
typedef int32_t BOOL, *PBOOL, *LPBOOL;
typedef int16_t SHORT;
typedef uint64_t DWORD64, ULONGLONG, ULONG64, UINT64, *PULONGLONG;
typedef int64_t LONGLONG, LONG64, INT64, __int64, *PLONGLONG;
// Pointer-sized, so 8 bytes on x86-64: storing one in a DWORD drops the upper half.
typedef uintptr_t ULONG_PTR, DWORD_PTR, UINT_PTR, SIZE_T, *PULONG_PTR, *PSIZE_T;
typedef intptr_t LONG_PTR, INT_PTR, SSIZE_T;
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR;
typedef char16_t WCHAR, *PWCHAR, *LPWSTR, *PWSTR;
typedef const char16_t *LPCWSTR, *PCWSTR;
typedef WCHAR TCHAR, *LPTSTR, *PTSTR;
typedef const WCHAR *LPCTSTR, *PCTSTR;
typedef void VOID, *PVOID, *LPVOID;
typedef const void *LPCVOID, *PCVOID;
typedef float FLOAT;
typedef LONG HRESULT;

// As void pointers, HANDLE, HMODULE and HLOCAL convert to one another unchecked; HKEY and HWND
// point to distinct structs, so the compiler rejects mixing those two.
typedef void *HANDLE, **PHANDLE, **LPHANDLE;
struct HKEY__;
typedef HKEY__ *HKEY, **PHKEY;
typedef HANDLE HINSTANCE, HMODULE, HLOCAL, HGLOBAL;
struct HWND__;
typedef HWND__ *HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM, LRESULT;

typedef void (*FARPROC)(void);

typedef union _LARGE_INTEGER {
    struct {
        // LowPart comes first to match a little-endian QuadPart: 0x100000002 reads as LowPart 2,
        // HighPart 1.
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// Pastes the prefix onto the argument unexpanded, so x must be a literal itself: a macro name N
// would become uN.
#define TEXT(x) u##x
#define _T(x) u##x
#define __TEXT(x) u##x

// Going through LONG_PTR makes all pointer bits ones; the result is not null, so a null test does
// not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// The DWORD cast before the shift keeps a high word of 0x8000 or more out of signed overflow;
// MAKELONG(1, 2) is 0x00020001.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 only, even from a 64-bit value: 0x12345678 gives 0x1234.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) (void)(P)
#endif
#ifndef ARRAYSIZE
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif
// Valid only for true arrays; a pointer would yield the pointer size divided by the element size.
#define _countof(a) (sizeof(a) / sizeof((a)[0]))

// Error codes (GetLastError values) that the system relies on.
#define ERROR_SUCCESS 0L
// The L suffix makes these 64-bit on LP64 hosts, so cast to DWORD before passing one to a variadic
// function.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_SEEK_ON_DEVICE 132L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_DEVICE_REMOVED 1617L
// From here on the values no longer ascend, so search the whole list before adding a code.
#define ERROR_INVALID_HANDLE_STATE 1609L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TIMEOUT 1460L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
