// Shared fixture of the toolbox tests: a fresh device, the log's state back
// to its initial values, and helpers to read files of the device.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ToolBox.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "toolboxdebug.h"

namespace tbtest {

class ToolboxTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ce::system::ResetForTest();
        TbdResetForTest();
        CreateDirectoryW(u"\\Windows", nullptr);
    }
    void TearDown() override {
        TbdClose();
        TbdResetForTest();
        DeviceTest::TearDown();
    }

    // Whole content of a device file ("" when missing).
    static std::string ReadFileBytes(const WCHAR *path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::string();
        std::string out;
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
        CloseHandle(h);
        return out;
    }
    static bool Exists(const WCHAR *path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

    // Runs `fn` as the program \Windows\Flashwright.exe.
    template <class F>
    static void AsProgram(F fn) {
        ce::RunProcess(u"\\Windows\\Flashwright.exe", u"", [&](const std::u16string &) {
            fn();
            return 0;
        });
    }
};

inline std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// Number of non-overlapping occurrences.
inline size_t CountOf(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

}  // namespace tbtest
