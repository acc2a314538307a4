// Debug output, zones, debug checks, message boxes and system information.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ce/platform.h"
#include "device_fixture.h"

// Mask 0x0002 has bit 1 set and bit 0 clear, so in this module DEBUGZONE(1) is on and DEBUGZONE(0)
// is off. The name in the first field is the prefix that failed checks print.
DBGPARAM dpCurSettings = {u"SystemTest", {u"Init", u"Info", u"Warn"}, 0x0002};

namespace {

using VoidFn = void (*)();
using CheckFn = void (*)(int);

// Goes through void * so that the compiler does not see a direct cast between unrelated function
// types. Nothing checks the result: the caller must name the signature the export really has.
template <class F>
F As(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(p));
}

// Every boot starts without recorded boxes, breaks or sinks.
class DebugTest : public ce::testing::DeviceTest {};

TEST_F(DebugTest, OutputAndMacrosFollowTheModulesZones) {
    ce::system::DebugCapture out;
    OutputDebugStringW(u"plain\r\n");
    // A null text adds no entry to the capture; the comparison below would show one.
    OutputDebugStringW(nullptr);
    NKDbgPrintfW(u"%s = %d, 0x%08x\r\n", u"value", -3, 0xBEEFu);
    EXPECT_FALSE(DEBUGZONE(0));
    EXPECT_TRUE(DEBUGZONE(1));
    DEBUGMSG(DEBUGZONE(0), (u"zone 0\r\n"));
    DEBUGMSG(DEBUGZONE(1), (u"zone %d\r\n", 1));
    RETAILMSG(0, (u"never\r\n"));
    RETAILMSG(1, (u"retail\r\n"));
    // Seven calls leave four entries: the null text, the zone that is off and the false RETAILMSG
    // condition leave nothing behind.
    EXPECT_EQ(out.Texts(),
              (std::vector<std::u16string>{u"plain\r\n", u"value = -3, 0x0000beef\r\n", u"zone 1\r\n", u"retail\r\n"}));
}

TEST_F(DebugTest, EachLibraryHasItsOwnZoneRecord) {
    // The registry's mask for the module is applied when it registers its zones.
    HKEY key = nullptr;
    // The value under this key is named after the module's debug name, LoadTestA, and not after
    // its file, LoadTest_A.dll. It has to be written before the library is loaded.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"DebugZones", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD mask = 0x2;
    ASSERT_EQ(RegSetValueExW(key, u"LoadTestA", 0, REG_DWORD, reinterpret_cast<BYTE *>(&mask), sizeof mask),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ce::system::DebugCapture out;
    HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
    ASSERT_NE(a, nullptr);
    auto trace = As<VoidFn>(GetProcAddress(a, "LoadTestTrace"));
    // Drops whatever loading printed, so that the comparison sees the trace alone.
    out.Clear();
    trace();
    EXPECT_EQ(out.All(), u"LoadTestA: zone Trace on\r\n");

    out.Clear();
    // The name matches in any case. Mask 0x3 sets bits 0 and 1, which adds Init to the Trace zone
    // that the registry's 0x2 had switched on.
    EXPECT_TRUE(ce::system::SetDebugZoneMask(u"loadtesta", 0x3));
    trace();
    EXPECT_EQ(out.All(), u"LoadTestA: zone Init on\r\nLoadTestA: zone Trace on\r\n");
    EXPECT_EQ(dpCurSettings.ulZoneMask, 0x2u);  // the test's own record is untouched
    FreeLibrary(a);
    EXPECT_FALSE(ce::system::SetDebugZoneMask(u"LoadTestA", 0x1));  // forgotten with the library
}

TEST_F(DebugTest, FailedCheckPrintsTheModuleAndBreaksThenCarriesOn) {
    ce::system::DebugCapture out;
    uint64_t breaks = ce::system::DebugBreakCount();
    // Must stay directly above the failing DEBUGCHK: the expected text holds that check's line
    // number, computed here as this line plus one.
    int line = __LINE__ + 1;
    DEBUGCHK(1 + 1 == 3);
    DEBUGCHK(1 + 1 == 2);
    // The check that holds neither breaks nor prints; the one that fails does both once, and the
    // test goes on.
    EXPECT_EQ(ce::system::DebugBreakCount(), breaks + 1);
    std::u16string expected = u"SystemTest: DEBUGCHK failed in file " + ce::text::FromUtf8(__FILE__) + u" at line " +
                              ce::text::FromUtf8(std::to_string(line)) + u" \r\n";
    EXPECT_EQ(out.All(), expected);

    // A module without a zone record is "Unknown".
    HMODULE b = LoadLibraryW(u"LoadTest_B.dll");
    ASSERT_NE(b, nullptr);
    out.Clear();
    auto check = As<CheckFn>(GetProcAddress(b, "LoadTestCheck"));
    // A non-zero argument passes silently, so the single captured text comes from the call with 0.
    check(1);
    check(0);
    EXPECT_EQ(out.Texts().size(), 1u);
    // rfind with start position 0 can match at the very beginning only, which makes this a prefix
    // test.
    EXPECT_EQ(out.All().rfind(u"Unknown: DEBUGCHK failed in file ", 0), 0u);
    EXPECT_NE(out.All().find(u"loadtest_b.cpp at line "), std::u16string::npos);
    EXPECT_EQ(ce::system::DebugBreakCount(), breaks + 2);
    FreeLibrary(b);
}

// Thread body: the argument is the thread's number carried in the pointer itself, not an address
// to read from.
DWORD WriteLines(LPVOID arg) {
    for (int i = 0; i < 200; ++i) NKDbgPrintfW(u"thread %d line %d\r\n", static_cast<int>(reinterpret_cast<INT_PTR>(arg)), i);
    return 0;
}

TEST_F(DebugTest, CaptureTakesEveryLineFromManyThreads) {
    ce::system::DebugCapture out;
    HANDLE threads[4];
    for (INT_PTR i = 0; i < 4; ++i) {
        threads[i] = CreateThread(nullptr, 0, WriteLines, reinterpret_cast<LPVOID>(i), 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // The capture is read after the four threads have ended, so its size is final: 4 threads of
    // 200 lines give 800 texts.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    EXPECT_EQ(out.Texts().size(), 800u);
    // The last line of the last thread must be there whole and once, so lines are neither split
    // nor mixed between threads.
    EXPECT_EQ(out.Count(u"thread 3 line 199\r\n"), 1u);
}

TEST_F(DebugTest, OutputGoesToTheConfiguredFileWithoutASink) {
    std::string path = Root() + "/debug.txt";
    ce::system::SetDebugOutput("file:" + path);
    OutputDebugStringW(u"caf\u00e9\r\n");
    ce::system::SetDebugOutput("");
    // Printed after the output was switched away from the file, so it must not show up in what is
    // read back.
    OutputDebugStringW(u"dropped\r\n");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // U+00E9 is written as the UTF-8 bytes C3 A9. The file is opened in binary mode so that the
    // line ending is compared as stored.
    EXPECT_EQ(ss.str(), "caf\xc3\xa9\r\n");
}

TEST_F(DebugTest, MessageBoxesAreAnsweredAndRecordedWithoutBlocking) {
    struct Case {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_ICONERROR, IDOK},
        {MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2 | MB_SETFOREGROUND, IDYES},
        {MB_YESNOCANCEL, IDYES},
        {MB_ABORTRETRYIGNORE, IDABORT},
        {MB_RETRYCANCEL, IDRETRY},
    };
    // With no responder set, the answer follows from the button set. MB_DEFBUTTON2 does not change
    // it: the third case still gives IDYES.
    for (const Case &c : cases) EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", c.type), c.answer) << c.type;
    auto boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), std::size(cases));
    // The type is recorded with its flags: 0x4 for Yes/No, 0x30 for the icon, 0x100 for the second
    // default button and 0x10000 for the foreground add up to 0x10134.
    EXPECT_EQ(boxes[2].type, 0x10134u);
    EXPECT_EQ(boxes[2].text, u"text");
    EXPECT_EQ(boxes[2].caption, u"caption");
    // Empties the record so that index 0 below is the first box of the second half.
    ce::system::ClearMessageBoxes();

    ce::system::SetMessageBoxResponder([](HWND, std::u16string_view text, std::u16string_view, UINT) {
        return text == u"Break into the debugger?" ? IDNO : IDCANCEL;
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"Break into the debugger?", u"ToolBoxDebug", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"other", nullptr, MB_OKCANCEL), IDCANCEL);
    boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].answer, IDNO);
    EXPECT_EQ(boxes[0].caption, u"ToolBoxDebug");

    EXPECT_TRUE(MessageBeep(MB_SIMPLE_BEEP));
    // MB_SIMPLE_BEEP is passed as -1 and recorded as the unsigned value 0xFFFFFFFF.
    EXPECT_EQ(ce::system::MessageBeeps(), std::vector<UINT>{0xFFFFFFFFu});
}

TEST_F(DebugTest, WindowsMobileDeviceReportsPocketPc) {
    WCHAR type[32];
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETPLATFORMTYPE, sizeof type, type, 0));
    EXPECT_EQ(std::u16string(type), u"PocketPC");
    SetLastError(0);
    // The size counts bytes: 8 bytes hold 4 characters, while "PocketPC" with its terminator needs
    // 9, or 18 bytes.
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETPLATFORMTYPE, 8, type, 0));  // 4 characters do not fit
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    OSVERSIONINFO v{};
    // The caller states the structure's size before the call, as the Windows API requires.
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionEx(&v));
    EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_CE));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 2u);
}

// Changes the platform type in the boot options, so the queries of the previous test answer for a
// plain device: another platform name, and version 5.0 in place of 5.2.
class PlainCeTest : public DebugTest {
protected:
    void Configure(ce::BootOptions &opts) override { opts.platformType = ce::system::kPlatformTypePlainCE; }
};

TEST_F(PlainCeTest, PlainDeviceReportsItsPlatformName) {
    WCHAR type[32];
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETPLATFORMTYPE, sizeof type, type, 0));
    EXPECT_EQ(std::u16string(type), u"CEDevice");
    OSVERSIONINFO v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionEx(&v));
    EXPECT_EQ(v.dwMinorVersion, 0u);
}

}  // namespace
