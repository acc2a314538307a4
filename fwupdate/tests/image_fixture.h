// Helpers of the image-file, flow and binding tests: files on the device,
// CWE headers, Intel HEX records, the updater's log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fw_fixture.h"

namespace fwtest {

inline bool WriteBytes(const WCHAR *path, const std::vector<uint8_t> &bytes) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == bytes.size();
}
inline bool WriteText(const WCHAR *path, const std::string &text) {
    return WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file with a CWE header: type text at 268, product at 272, version text
// at 284 (at most 84 bytes, NUL-padded), then `body` bytes of payload.
inline std::vector<uint8_t> CweFile(const std::string &type, const std::string &product, const std::string &version,
                                    size_t body = 16) {
    std::vector<uint8_t> f(284 + 84 + body, 0);
    for (size_t i = 0; i < f.size(); ++i)
        if (i >= 368) f[i] = static_cast<uint8_t>(i * 7);
    std::copy(type.begin(), type.end(), f.begin() + 268);
    std::copy(product.begin(), product.end(), f.begin() + 272);
    std::copy(version.begin(), version.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(version.size(), 84)),
              f.begin() + 284);
    return f;
}
// Version text: SKU_PN_Model_FW_Boot_Carrier_PRI_Package.
inline std::string CweVersion(const std::string &fw, const std::string &carrier) {
    return "4417093_6620518_ZQ3170_" + fw + "_BOOT01_" + carrier + "_PRI002_PKG003";
}

// One Intel HEX record (upper-case digits, its checksum computed from the
// record's bytes as the format defines it); `fixCheck` replaces the checksum.
inline std::string HexRecord(uint16_t address, uint8_t type, const std::vector<uint8_t> &data, int fixCheck = -1) {
    char buf[16];
    std::string s = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    s += buf;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", fixCheck >= 0 ? fixCheck : (256 - sum % 256) % 256);
    return s + buf + "\r\n";
}

// The updater's log, opened for the test in the running program's folder.
inline void OpenTestLog() { OpenUpdateLog(u"fwtest_log.txt"); }
inline std::string TestLog(const std::u16string &folder = u"\\Windows") {
    return ReadDeviceFile((folder + u"\\fwtest_log.txt").c_str());
}

}  // namespace fwtest
