// Helpers of the device-manager tests: driver keys for the test stream driver.
#pragma once

#include <string>

#include "device_fixture.h"
#include "libs/devtest_stream.h"
#include "windows.h"

namespace devtest {

// Writes a driver key under HKEY_LOCAL_MACHINE.
inline void MakeKey(const std::u16string &key, const std::u16string &dll, const std::u16string &prefix, long index,
                    const std::u16string &iclass = u"") {
    HKEY k;
    DWORD disp;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    // An empty string writes no value at all, so the key lacks it instead of holding an empty one.
    // The size counts the terminator: "TST" is (3 + 1) * 2 = 8 bytes.
    auto sz = [&](const char16_t *n, const std::u16string &v) {
        if (!v.empty())
            RegSetValueExW(k, n, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2));
    };
    sz(u"Dll", dll);
    sz(u"Prefix", prefix);
    sz(u"IClass", iclass);
    // A negative index leaves the Index value out of the key.
    if (index >= 0) {
        DWORD i = static_cast<DWORD>(index);
        RegSetValueExW(k, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&i), sizeof(i));
    }
    RegCloseKey(k);
}

// Any failure to open the key counts as absent, not only a missing key.
inline bool KeyExists(const std::u16string &key) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Failures come back as marker texts, so a failed comparison shows whether the key or the value
// was missing.
inline std::u16string ReadSz(const std::u16string &key, const char16_t *name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
    WCHAR buf[260] = {};
    // Two bytes of the zeroed buffer are held back, so the text ends in a terminator even if the
    // stored value has none.
    DWORD cb = sizeof(buf) - 2, type = 0;
    LONG r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

// Lays out each value low byte first whatever the host's byte order: 16 becomes 10 00 00 00.
inline std::vector<BYTE> LE32(std::initializer_list<DWORD> vals) {
    std::vector<BYTE> b;
    for (DWORD v : vals)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    return b;
}

// Low byte first for each unit: "on" gives 6F 00 6E 00, then 00 00 for the terminator.
inline std::vector<BYTE> Utf16Bytes(const std::u16string &s, bool terminator = true) {
    std::vector<BYTE> b;
    for (char16_t c : s) {
        b.push_back(static_cast<BYTE>(c));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

// Fixture: a device with the test driver's key "Drivers\Test\Tst" (TST3:).
class DevicesTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        MakeKey(kKey, u"devtest_stream.dll", u"TST", 3);
    }
    // The driver gets a pointer to ctl at activation, so ctl has to outlive the device.
    HANDLE Activate(const std::u16string &key = kKey) { return ActivateDeviceEx(key.c_str(), nullptr, 0, &ctl); }
    HANDLE Open(const char16_t *name = u"TST3:", DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = 0) {
        return CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static constexpr const char16_t *kKey = u"Drivers\\Test\\Tst";
    DevTestControl ctl;
};

}  // namespace devtest
