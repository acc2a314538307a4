// Registry: hierarchical keys under the predefined roots, typed values,
// enumeration, persistence in a readable text file.
//
// Key and value names compare without regard to letter case and keep the
// case they were first written with. Functions return their error as a LONG
// (ERROR_SUCCESS on success); they do not touch the thread's last error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/kernel.h"
#include "ce/types.h"

typedef DWORD REGSAM;
typedef HKEY *LPHKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

// Value types
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u

// Access rights (accepted, not enforced: the platform has one user)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

// Options and dispositions
#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

extern "C" {

CE_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition);
CE_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
CE_API LONG RegCloseKey(HKEY hKey);
CE_API LONG RegFlushKey(HKEY hKey);
CE_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData);
CE_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                           DWORD cbData);
CE_API LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes the key together with all its sub-keys.
CE_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
CE_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcName, LPDWORD lpReserved,
                          LPWSTR lpClass, LPDWORD lpcClass, PFILETIME lpftLastWriteTime);
CE_API LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
CE_API LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                             LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcMaxValueNameLen, LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                             PFILETIME lpftLastWriteTime);

}  // extern "C"

#define RegCreateKeyEx RegCreateKeyExW
#define RegOpenKeyEx RegOpenKeyExW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#define RegDeleteValue RegDeleteValueW
#define RegDeleteKey RegDeleteKeyW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumValue RegEnumValueW
#define RegQueryInfoKey RegQueryInfoKeyW

// Control of the registry's contents (launcher, tools and tests).
namespace ce::registry {

// Writes the registry to the boot's registry file (BootOptions::registryFile,
// relative to the device root). False when no file is set or it cannot be written.
CE_API bool Save();
// The registry as text, in the format of the registry file.
CE_API std::string SaveText();
// Adds the keys and values of a registry text to the registry (values of the
// same name are replaced). False when a line cannot be read; every line
// that can be read is applied, and each dropped line is described in
// `*dropped` ("line N: reason: text") when given.
CE_API bool LoadText(std::string_view text, std::vector<std::string> *dropped = nullptr);

// What the last boot made of the registry file. When lines could not be
// read, each is reported as a platform fault ("registry file <path>: dropped
// line N: reason: text") and listed here, and the original file is kept
// beside it as "<file>.bad" (or "<file>.bad.1", ".bad.2", ... when that name
// is taken) before the registry is used, so saving at shutdown loses
// nothing. If the original cannot be kept, the registry is not saved to
// that file at all.
struct BootLoadReport {
    std::vector<std::string> dropped;  // empty when the file loaded cleanly (or was absent)
    std::string keptAs;                // Linux path of the kept original ("" = none kept)
};
CE_API BootLoadReport LastBootLoad();

// Parses a registry text on its own, without a device and without touching
// the device's registry: true when every line could be read. `*canonical`
// (when given) receives the text the registry file would hold for what was
// read; `*dropped` one entry per dropped line. Meant for tools and fuzzing.
CE_API bool ParseText(std::string_view text, std::string *canonical, std::vector<std::string> *dropped = nullptr);
// Removes every key and value.
CE_API void Clear();

// Test hook (reset at boot): a value write that fails. RegSetValueExW asks
// `fail(root, keyPath, valueName)` before it writes, outside the registry's
// lock (the hook may use the registry); an answer other than ERROR_SUCCESS is
// returned by RegSetValueExW and nothing is written. `root` is the
// predefined HKEY_ root the key lies under, `keyPath` its path below that
// root with the names as first written, joined by backslashes ("" for the
// root itself). Every thread's writes are asked; LoadText is not. An empty
// function removes the hook.
using WriteFailure = std::function<LONG(HKEY root, std::u16string_view keyPath, std::u16string_view valueName)>;
CE_API void SetWriteFailure(WriteFailure fail);
// Test hook: the next save of the registry file stops after `bytes` bytes of
// its text, where a Linux process killed in the middle of the save stops
// (the save answers false). The file is replaced whole or not at all: the
// text goes to a file beside it, to the disk, and then over it.
CE_API void CutNextSave(size_t bytes);

}  // namespace ce::registry
