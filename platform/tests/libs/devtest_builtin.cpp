// Test stream driver "devtest_builtin" (prefix BLT) for built-in loading: its
// Init takes no bus context and appends the "Key" of its active key to the
// REG_SZ value HKLM\Drivers\BuiltInTrace "Inits" (one line per Init), so a
// test sees which keys were activated and in which order. A driver key with
// the DWORD value "Refuse" 1 fails its Init.
#include <string>

#include "windows.h"

#define EXPORT extern "C" CE_API

namespace {

std::u16string ReadSz(HKEY k, const char16_t *name) {
    WCHAR buf[512] = {};
    DWORD cb = sizeof(buf) - 2, type = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb) != ERROR_SUCCESS) return u"";
    return buf;
}

}  // namespace

EXPORT DWORD_PTR BLT_Init(LPCWSTR activeKey, LPCVOID) {
    HKEY active;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, KEY_READ, &active) != ERROR_SUCCESS) return 0;
    const std::u16string key = ReadSz(active, u"Key");
    RegCloseKey(active);
    HKEY driver;
    DWORD refuse = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &driver) == ERROR_SUCCESS) {
        DWORD cb = sizeof(refuse), type = 0;
        RegQueryValueExW(driver, u"Refuse", nullptr, &type, reinterpret_cast<LPBYTE>(&refuse), &cb);
        RegCloseKey(driver);
    }
    HKEY trace;
    DWORD disp = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltInTrace", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &trace,
                        &disp) != ERROR_SUCCESS)
        return 0;
    const std::u16string all = ReadSz(trace, u"Inits") + key + u"\n";
    RegSetValueExW(trace, u"Inits", 0, REG_SZ, reinterpret_cast<const BYTE *>(all.c_str()),
                   DWORD((all.size() + 1) * 2));
    RegCloseKey(trace);
    return refuse ? 0 : 1;
}

EXPORT BOOL BLT_Deinit(DWORD_PTR) { return TRUE; }
EXPORT DWORD_PTR BLT_Open(DWORD_PTR ctx, DWORD, DWORD) { return ctx; }
EXPORT BOOL BLT_Close(DWORD_PTR) { return TRUE; }
