// The platform's message formatter (FormatMessageW) for messages given as
// text: inserts %1 ... %99, each with an optional printf conversion between
// exclamation marks (%1!d! a decimal number, %2!s! a wide text, the default),
// and the escapes %0 (ends the message), %n (a line break "\r\n"), %%, %.,
// %!, %space. Arguments come as an array of DWORD_PTR values
// (FORMAT_MESSAGE_ARGUMENT_ARRAY) or as a va_list, read in the order of the
// insert numbers with the types their conversions name. Messages from the
// system's or a module's message tables are not kept by this platform
// (ERROR_INVALID_PARAMETER).
#pragma once

#include <cstdarg>

#include "ce/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

extern "C" {

// Returns the characters stored without the terminator; 0 on failure
// (ERROR_INSUFFICIENT_BUFFER when nSize is too small, ERROR_INVALID_PARAMETER
// for a broken insert, an insert without an argument or another source).
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is an LPWSTR* receiving a
// LocalAlloc'd text of at least nSize characters (free it with LocalFree).
CE_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list *Arguments);

}  // extern "C"

#define FormatMessage FormatMessageW
