// Version and string resources.
//
// The programs and libraries of the system declare their resources in code
// rather than in resource scripts: a version record per file and a string
// table per module, registered at start-up (or by a test) with
// ce::system::RegisterVersionInfo and ce::system::RegisterStringTable.
//
// Version records are found by the CE path of the file ("\Windows\Flashwright.exe",
// compared without regard to case) or, when registered under a bare file name
// ("Flashwright.exe"), for that file name in any folder; a full-path record wins.
// GetFileVersionInfoW writes the usual VS_VERSIONINFO block (the root holds a
// VS_FIXEDFILEINFO); VerQueryValueW answers the root "\" only.
//
// String tables belong to a module: registered under its handle or under its
// file name ("Toolbox.dll", "ApiExerciser.exe"); a handle registration wins.
// LoadStringW with a null hInstance uses the running program's table.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ce/types.h"

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VS_FF_DEBUG 0x00000001u
#define VS_FF_PRERELEASE 0x00000002u
#define VS_FF_PATCHED 0x00000004u
#define VS_FF_PRIVATEBUILD 0x00000008u
#define VS_FF_SPECIALBUILD 0x00000020u
#define VOS_UNKNOWN 0x00000000u
#define VOS_WINCE 0x00050000u
#define VOS__WINDOWS32 0x00000004u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u
#define VFT_DRV 0x00000003u

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" {

// Size of the version block of the file; 0 (ERROR_RESOURCE_DATA_NOT_FOUND)
// when the file declares none. *lpdwHandle is set to 0.
CE_API DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
CE_API BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Points *lplpBuffer into pBlock; only the root "\" is known.
CE_API BOOL VerQueryValueW(const void *pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

// Copies the string into the buffer (cut to cchBufferMax - 1 characters and
// terminated) and returns the characters copied. With a null buffer the
// result is the address of the string's own read-only text (terminated), as
// CE's LoadString gives it; with a buffer and cchBufferMax 0 that address is
// stored at lpBuffer and the result is the length. 0 when the string is not
// found (ERROR_RESOURCE_NAME_NOT_FOUND).
CE_API INT_PTR LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

}  // extern "C"

#define GetFileVersionInfoSize GetFileVersionInfoSizeW
#define GetFileVersionInfo GetFileVersionInfoW
#define VerQueryValue VerQueryValueW
#define LoadString LoadStringW

namespace ce::system {

struct VersionInfo {
    WORD fileVersion[4] = {0, 0, 0, 0};     // major, minor, build, revision
    WORD productVersion[4] = {0, 0, 0, 0};  // all 0: the file version
    DWORD fileFlags = 0;
    DWORD fileOS = VOS_WINCE;
    DWORD fileType = VFT_APP;
    DWORD fileSubtype = 0;
    DWORD fileDateMS = 0;
    DWORD fileDateLS = 0;
};
// `file`: a CE path or a bare file name. Registering again replaces the record.
CE_API void RegisterVersionInfo(std::u16string_view file, const VersionInfo &info);
CE_API void UnregisterVersionInfo(std::u16string_view file);

using StringTable = std::vector<std::pair<UINT, std::u16string>>;
// Adds the strings to the module's table (an id registered again gets the new
// text; texts handed out before stay valid).
CE_API void RegisterStringTable(std::u16string_view moduleFileName, const StringTable &strings);
CE_API void RegisterStringTable(HINSTANCE module, const StringTable &strings);

}  // namespace ce::system
