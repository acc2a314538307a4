// Version records and string tables.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ce/platform.h"
#include "device_fixture.h"

namespace {

// Registers version records and string tables with the platform and reads them back through the
// Windows calls that programs use. The version tests fill a VersionInfo, register it under a full
// path or a bare file name, and fetch it with ReadFixed, which makes the size, load and query
// calls in that order. The string tests register tables under a module name or handle and load
// entries by id. Registration has to come before the lookup, and the version tests unregister
// their records at the end.
class ResourcesTest : public ce::testing::DeviceTest {};

// Reads the fixed version record the way the programs do.
bool ReadFixed(LPCWSTR file, VS_FIXEDFILEINFO *out, std::vector<BYTE> *block = nullptr) {
    // Starts nonzero so that the check below proves the size call itself sets the handle to 0.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(file, &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return false;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(file, handle, size, data.data())) return false;
    void *p = nullptr;
    UINT len = 0;
    // The root query returns a pointer into data, so the record must be copied out before data is
    // destroyed on return.
    if (!VerQueryValueW(data.data(), u"\\", &p, &len) || len != sizeof(VS_FIXEDFILEINFO)) return false;
    *out = *static_cast<VS_FIXEDFILEINFO *>(p);
    if (block) *block = data;
    return true;
}

TEST_F(ResourcesTest, VersionRecordOfAFile) {
    ce::system::VersionInfo v;
    v.fileVersion[0] = 2;
    v.fileVersion[1] = 14;
    v.fileVersion[2] = 0;
    v.fileVersion[3] = 345;
    v.fileType = VFT_DLL;
    ce::system::RegisterVersionInfo(u"\\Windows\\Wanbridge.dll", v);

    VS_FIXEDFILEINFO f{};
    std::vector<BYTE> block;
    // The path differs in case from the registered one, so this succeeds only if the lookup
    // ignores case.
    ASSERT_TRUE(ReadFixed(u"\\WINDOWS\\wanbridge.dll", &f, &block));
    EXPECT_EQ(f.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(f.dwStrucVersion, 0x00010000u);
    // Two 16-bit parts share each DWORD, the first in the high word: 2 and 14 give 0x0002000E, 0
    // and 345 give 0x00000159.
    EXPECT_EQ(f.dwFileVersionMS, 0x0002000Eu);
    EXPECT_EQ(f.dwFileVersionLS, 0x00000159u);
    EXPECT_EQ(f.dwProductVersionMS, 0x0002000Eu);  // defaults to the file version
    EXPECT_EQ(f.dwProductVersionLS, 0x00000159u);
    EXPECT_EQ(f.dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(f.dwFileOS, static_cast<DWORD>(VOS_WINCE));
    // The block starts with the root's header: length, value length, type, "VS_VERSION_INFO".
    const std::vector<BYTE> head = {92, 0, 52, 0, 0, 0, 'V', 0, 'S', 0, '_', 0};
    // The 6 header bytes and the 32 bytes of key text with terminator make 38, padded to 40; the
    // 52-byte fixed record then ends at 92.
    ASSERT_EQ(block.size(), 92u);
    EXPECT_EQ(std::vector<BYTE>(block.begin(), block.begin() + 12), head);
    const std::vector<BYTE> signature = {0xBD, 0x04, 0xEF, 0xFE};
    // The fixed record begins at offset 40, and its signature is stored low byte first.
    EXPECT_EQ(std::vector<BYTE>(block.begin() + 40, block.begin() + 44), signature);

    void *p = nullptr;
    UINT len = 0;
    // The block ends with the fixed record, so a query for a string value finds nothing.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &p, &len));
    std::vector<BYTE> small(10);
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(u"\\Windows\\Wanbridge.dll", 0, 10, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ce::system::UnregisterVersionInfo(u"\\Windows\\Wanbridge.dll");
}

TEST_F(ResourcesTest, BareNameRecordsApplyInAnyFolderAndAFullPathWins) {
    ce::system::VersionInfo any;
    any.fileVersion[0] = 1;
    ce::system::VersionInfo here;
    here.fileVersion[0] = 3;
    ce::system::RegisterVersionInfo(u"Flashwright.exe", any);
    ce::system::RegisterVersionInfo(u"\\Program Files\\Flashwright.exe", here);
    VS_FIXEDFILEINFO f{};
    // No record has this full path, so the one registered under the bare name answers with version
    // 1.
    ASSERT_TRUE(ReadFixed(u"\\Temp\\Flashwright.exe", &f));
    EXPECT_EQ(f.dwFileVersionMS, 0x00010000u);
    ASSERT_TRUE(ReadFixed(u"\\Program Files\\flashwright.exe", &f));
    EXPECT_EQ(f.dwFileVersionMS, 0x00030000u);

    DWORD handle = 0;
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Windows\\Unknown.exe", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    ce::system::UnregisterVersionInfo(u"Flashwright.exe");
    ce::system::UnregisterVersionInfo(u"\\Program Files\\Flashwright.exe");
}

TEST_F(ResourcesTest, StringsOfAModule) {
    HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
    ASSERT_NE(a, nullptr);
    ce::system::RegisterStringTable(u"LoadTest_A.dll", {{5, u"Connected"}, {6, u"Not connected"}});

    // No buffer: the address of the string's own text.
    auto text = reinterpret_cast<LPCWSTR>(LoadStringW(a, 5, nullptr, 0));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"Connected");
    EXPECT_FALSE(IsBadStringPtrW(text, UINT_PTR(-1)));
    // The returned text is the module's own copy and must be read-only to the caller.
    EXPECT_TRUE(IsBadWritePtr(const_cast<WCHAR *>(text), 2));

    // The size counts the terminator but the result does not: 14 just holds the 13 characters, 4
    // cuts the text to "Not", and 1 leaves room for the terminator alone, so the result is 0.
    struct Case {
        int size;
        INT_PTR result;
        std::u16string text;
    } cases[] = {{64, 13, u"Not connected"}, {14, 13, u"Not connected"}, {4, 3, u"Not"}, {1, 0, u""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        WCHAR buf[64];
        // The filler makes a missing terminator show up as stray characters in the comparison.
        std::fill(buf, buf + 64, u'#');
        EXPECT_EQ(LoadStringW(a, 6, buf, c.size), c.result);
        EXPECT_EQ(std::u16string(buf), c.text);
    }
    // A buffer with size 0 receives the address.
    LPCWSTR addr = nullptr;
    // Here the buffer argument is really the place for a pointer, and the result is the length,
    // 13, instead of the address.
    EXPECT_EQ(LoadStringW(a, 6, reinterpret_cast<LPWSTR>(&addr), 0), 13);
    EXPECT_EQ(std::u16string(addr), u"Not connected");

    SetLastError(0);
    EXPECT_EQ(LoadStringW(a, 7, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    // A table registered under the handle wins over the one under the name.
    ce::system::RegisterStringTable(a, {{5, u"By handle"}});
    EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR>(LoadStringW(a, 5, nullptr, 0))), u"By handle");
    EXPECT_EQ(std::u16string(text), u"Connected");  // texts handed out stay valid
    FreeLibrary(a);
}

TEST_F(ResourcesTest, NullInstanceMeansTheRunningProgram) {
    ce::system::RegisterStringTable(u"ApiExerciser.exe", {{100, u"ApiExerciser"}});
    // The table is registered under the bare file name and the process starts from a full path, so
    // the lookup has to match on the name part.
    int rc = ce::RunProcess(u"\\Program Files\\ApiExerciser.exe", u"", [](const std::u16string &) {
        WCHAR buf[32];
        EXPECT_EQ(LoadStringW(nullptr, 100, buf, 32), 12);
        EXPECT_EQ(std::u16string(buf), u"ApiExerciser");
        EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 100, buf, 32), 12);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    WCHAR buf[32];
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, 32), 0);  // the test itself is no such program
}

}  // namespace
