// Built-in drivers: the stream devices listed under
// HKEY_LOCAL_MACHINE\Drivers\BuiltIn, activated at boot in their Order
// (device-wide services that do not wait for a bus to find hardware).
#include <algorithm>
#include <string>
#include <vector>

#include "ce/device_control.h"
#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "ce/registry.h"
#include "devices_internal.h"

namespace ce::devices {

namespace {

constexpr const char16_t kBuiltInRoot[] = u"Drivers\\BuiltIn";

struct Entry {
    DWORD order;
    bool hasOrder;
    std::u16string name;
};

bool AlreadyActive(const std::u16string &key) {
    for (const auto &d : ListDevices())
        if (fs::EqualNoCase(d.key, key)) return true;
    return false;
}

}  // namespace

size_t LoadBuiltInDrivers() {
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBuiltInRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return 0;
    std::vector<Entry> entries;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(root, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        Entry e{0, false, std::u16string(name, chars)};
        HKEY k;
        if (RegOpenKeyExW(root, e.name.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
            DWORD type = 0, v = 0, cb = sizeof(v);
            if (RegQueryValueExW(k, u"Order", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &cb) == ERROR_SUCCESS &&
                type == REG_DWORD && cb == sizeof(v)) {
                e.order = v;
                e.hasOrder = true;
            }
            RegCloseKey(k);
        }
        entries.push_back(std::move(e));
    }
    RegCloseKey(root);
    // By Order; keys without one after those with one; equal orders by name.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.hasOrder != b.hasOrder) return a.hasOrder;
        if (a.order != b.order) return a.order < b.order;
        return a.name < b.name;
    });
    size_t activated = 0;
    for (const auto &e : entries) {
        const std::u16string key = std::u16string(kBuiltInRoot) + u"\\" + e.name;
        if (AlreadyActive(key)) continue;
        if (ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr)) ++activated;
    }
    return activated;
}

namespace {

// After the device manager, NDIS and the USB stack are up (orders 60-80).
kern::BootHookRegistrar g_builtInHook{{95, [] { LoadBuiltInDrivers(); }, nullptr}};

}  // namespace

}  // namespace ce::devices
