/*
 * Builds the registry paths of a USB module's settings, reads, writes and deletes single registry
 * values, and loads a built-in registry text in one call. The setters turn a value into
 * little-endian bytes and pass them to SetValue, which creates the key if needed; the getters
 * fetch raw bytes through Query, check the type and decode them. Each access opens the key and
 * closes it again, so no handle is kept between calls, and a failure is reported as plain false.
 */
#include "kit/sim/registry_profile.h"

#include <cstdio>

#include "windows.h"

namespace kit::sim {

extern const std::string_view kWanbridgeRegistryText;
extern const char *const kWanbridgeRegistryFile;

std::string_view WanbridgeRegistryText() { return kWanbridgeRegistryText; }
const char *WanbridgeRegistryFile() { return kWanbridgeRegistryFile; }

bool LoadWanbridgeRegistry() { return ce::registry::LoadText(kWanbridgeRegistryText); }

namespace {
// Widens each char to one UTF-16 unit without decoding, which is right for ASCII such as the fixed
// path and the decimal digits passed here.
std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

std::u16string ModuleKeyPath(uint16_t vendorId, uint16_t productId) {
    char buf[96];
    // The ids go in as decimal without padding: vendor 0x1234 and product 0x0010 give "4660_16".
    std::snprintf(buf, sizeof buf, "Software\\Tavrel Inc\\USB\\%u_%u\\Default\\Default", unsigned(vendorId),
                  unsigned(productId));
    return Ascii(buf);
}

std::u16string InterfaceKeyPath(uint16_t vendorId, uint16_t productId, uint8_t interfaceNumber) {
    return ModuleKeyPath(vendorId, productId) + u"\\" + Ascii(std::to_string(interfaceNumber));
}

std::u16string StreamDeviceKeyPath(const std::u16string &function) { return u"Software\\Tavrel Inc\\ZQUlvo" + function; }

namespace {
bool SetValue(HKEY root, const std::u16string &path, const std::u16string &name, DWORD type, const BYTE *data,
              DWORD size) {
    HKEY k;
    DWORD disp;
    // Opens the key if it exists and creates it otherwise, so callers need not prepare the path.
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp) != ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(k, name.c_str(), 0, type, data, size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}
}  // namespace

bool SetRegDword(HKEY root, const std::u16string &path, const std::u16string &name, uint32_t value) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12, which GetRegDword reverses.
    BYTE b[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    return SetValue(root, path, name, REG_DWORD, b, 4);
}

bool SetRegString(HKEY root, const std::u16string &path, const std::u16string &name, const std::u16string &value) {
    std::vector<BYTE> b;
    for (char16_t c : value) {
        b.push_back(BYTE(c));
        b.push_back(BYTE(c >> 8));
    }
    // The two zero bytes are the UTF-16 terminator and count in the stored size: "RIL" takes 8
    // bytes, an empty string 2.
    b.push_back(0);
    b.push_back(0);
    return SetValue(root, path, name, REG_SZ, b.data(), DWORD(b.size()));
}

bool DeleteRegValue(HKEY root, const std::u16string &path, const std::u16string &name) {
    HKEY k;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return false;
    LONG r = RegDeleteValueW(k, name.c_str());
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

namespace {
bool Query(HKEY root, const std::u16string &path, const std::u16string &name, DWORD *type, std::vector<BYTE> *data) {
    HKEY k;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // With no buffer this call yields just the type and size; the second call then fetches the
    // data.
    LONG r = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
    if (r == ERROR_SUCCESS) {
        data->resize(size);
        r = RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size);
        data->resize(size);
    }
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}
}  // namespace

bool GetRegDword(HKEY root, const std::u16string &path, const std::u16string &name, uint32_t *value) {
    DWORD type;
    std::vector<BYTE> d;
    // The type is set by a successful Query, so it must be tested after the call, as the
    // short-circuit order does.
    if (!Query(root, path, name, &type, &d) || type != REG_DWORD || d.size() != 4) return false;
    *value = uint32_t(d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24));
    return true;
}

bool GetRegString(HKEY root, const std::u16string &path, const std::u16string &name, std::u16string *value) {
    DWORD type;
    std::vector<BYTE> d;
    if (!Query(root, path, name, &type, &d) || (type != REG_SZ && type != REG_MULTI_SZ)) return false;
    value->clear();
    // An odd last byte is left out, and the first zero unit ends the loop, so a REG_MULTI_SZ value
    // yields its first string.
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        char16_t c = char16_t(d[i] | (d[i + 1] << 8));
        if (!c) break;
        value->push_back(c);
    }
    return true;
}

}  // namespace kit::sim
