// The module loader: CE library names mapped to the project's shared objects.
//
// LoadLibraryW resolves a name in this order:
//   1. a name registered with ce::system::RegisterLibrary (file name part,
//      without regard to case);
//   2. for a bare name ("Bootpipe.dll"): lib<name in lower case without
//      ".dll">.so in the folder of the running Linux program, then in the
//      folder of the platform library;
//   3. the CE path itself (a bare name stands for "\Windows\<name>"), mapped
//      into the device root; a file found there is loaded as a shared object.
//      A path into "\Windows" that names no file there falls back to steps 1
//      and 2 for its file name, since the ROM folder holds the built libraries.
// Libraries are opened with RTLD_NOW | RTLD_LOCAL, so two drivers exporting
// the same names coexist. Loading the same object again returns the same
// module handle and counts a reference; FreeLibrary drops one, and the last
// one unloads it.
//
// Entry point: an exported `extern "C" BOOL DllMain(HANDLE hinst, DWORD
// reason, LPVOID)` is called with DLL_PROCESS_ATTACH on first load (FALSE
// makes the load fail with ERROR_DLL_INIT_FAILED) and DLL_PROCESS_DETACH
// before the last unload. A library whose entry point has another name
// declares it with CE_DLL_ENTRY(DllEntry) at namespace scope in one of its
// sources; the loader then calls that exported function instead. Entry points run under the loader's lock, so they
// may use the loader themselves but must not wait for a thread that does.
//
// Exports: GetProcAddress finds only names the library itself defines (not
// those of libraries it depends on). Ordinals: a name pointer below 0x10000 is
// an ordinal, looked up in the library's table declared with
// CE_ORDINAL_EXPORTS({84, "DUZAZOConnect"}, {85, "DUZAZODisconnect"}) at
// namespace scope in one of its sources; each entry names an exported
// function of the library.
#pragma once

#include <string>
#include <string_view>

#include "ce/types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)

// One entry of a library's ordinal table; the table ends with {0, nullptr}.
struct CeOrdinalExport {
    DWORD ordinal;
    const char *name;
};
#define CE_ORDINAL_EXPORTS(...) \
    extern "C" CE_API const CeOrdinalExport ce_ordinal_table[] = {__VA_ARGS__, {0, nullptr}}

// Names the library's entry point when it is not DllMain.
#define CE_DLL_ENTRY(name) extern "C" CE_API const char ce_dll_entry_name[] = #name

typedef BOOL (*PFN_DLLMAIN)(HANDLE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

extern "C" {

CE_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// DONT_RESOLVE_DLL_REFERENCES and LOAD_LIBRARY_AS_DATAFILE load without calling the entry point.
CE_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
CE_API BOOL FreeLibrary(HMODULE hLibModule);
// NULL: the running program's module. Does not count a reference.
CE_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
CE_API FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
CE_API FARPROC GetProcAddressA(HMODULE hModule, LPCSTR lpProcName);
// Copies the CE path of the module (NULL: the running program) and returns
// the characters copied without the terminator. A short buffer receives the
// path cut to nSize - 1 characters and terminated (ERROR_INSUFFICIENT_BUFFER).
CE_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

}  // extern "C"

#define LoadLibrary LoadLibraryW
#define LoadLibraryEx LoadLibraryExW
#define GetModuleHandle GetModuleHandleW
#define GetModuleFileName GetModuleFileNameW

// GetProcAddress takes the name narrow (as the CE headers' GetProcAddressA) or wide.
inline FARPROC GetProcAddress(HMODULE h, LPCSTR name) { return GetProcAddressA(h, name); }
inline FARPROC GetProcAddress(HMODULE h, LPCWSTR name) { return GetProcAddressW(h, name); }

namespace ce::system {

// Maps a CE library name ("Bootpipe.dll", compared without regard to case) to
// a shared object on Linux. Registering a name again replaces the path for
// later loads.
CE_API void RegisterLibrary(std::u16string_view ceName, const std::string &linuxPath);
CE_API void UnregisterLibrary(std::u16string_view ceName);

// Linux path of a loaded module ("" for an unknown handle).
CE_API std::string ModuleLinuxPath(HMODULE h);
// Libraries loaded and not yet unloaded.
CE_API size_t LoadedModuleCount();

}  // namespace ce::system
