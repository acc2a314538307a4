// The module loader: name mapping, coexisting libraries, entry points,
// reference counts, ordinals and module file names.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "ce/platform.h"
#include "device_fixture.h"

namespace {

using IntFn = int (*)();
using IntIntFn = int (*)(int);

// The step through void * avoids a direct cast between unrelated function types. Calling through
// the result is valid only if F is the export's true signature.
template <class F>
F As(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(p));
}

// Builds the string from the returned length, so a result of 0 gives an empty string rather than
// the contents of an unset buffer.
std::u16string ModuleName(HMODULE h) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(h, buf, MAX_PATH);
    return std::u16string(buf, n);
}

// Adds a leak check to the device fixture: each test must leave as many libraries loaded as it
// found. A test stopped early by a failed ASSERT can therefore report a second failure here.
class LoaderTest : public ce::testing::DeviceTest {
protected:
    void TearDown() override {
        // Counted before the base class tears down, so the number is what the test itself left.
        EXPECT_EQ(ce::system::LoadedModuleCount(), modulesAtStart_) << "a test left a library loaded";
        DeviceTest::TearDown();
    }
    // Initialised when the fixture object is built, which googletest does before SetUp and the
    // test body.
    size_t modulesAtStart_ = ce::system::LoadedModuleCount();
};

TEST_F(LoaderTest, TwoLibrariesExportingTheSameNameCoexist) {
    HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
    HMODULE b = LoadLibraryW(u"loadtest_b");  // the extension is optional
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The same export name gives 0xA through one handle and 0xB through the other, so the lookup
    // is bound to the library and not to the process.
    EXPECT_EQ(As<IntFn>(GetProcAddress(a, "LoadTestValue"))(), 0xA);
    EXPECT_EQ(As<IntFn>(GetProcAddress(b, u"LoadTestValue"))(), 0xB);

    // Only the library's own exports: not those of the other one, nor of the platform it uses.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(b, "LoadTestTwice"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(a, "OutputDebugStringW"), nullptr);
    // A value that is no module handle gives a different error from a missing export.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "LoadTestValue"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    EXPECT_EQ(ModuleName(a), u"\\Windows\\LoadTest_A.dll");
    // The name reported is the one the library was loaded under, in its spelling, with the folder
    // and the missing extension added.
    EXPECT_EQ(ModuleName(b), u"\\Windows\\loadtest_b.dll");
    // Finds the library in any case and takes no reference: one FreeLibrary per load is still
    // enough below.
    EXPECT_EQ(GetModuleHandleW(u"LOADTEST_A.DLL"), a);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(b));
}

TEST_F(LoaderTest, EntryPointRunsOnFirstLoadAndLastFree) {
    ce::system::DebugCapture out;
    HMODULE a1 = LoadLibraryW(u"LoadTest_A.dll");
    HMODULE a2 = LoadLibraryW(u"\\Windows\\loadtest_a.DLL");  // same library through its ROM path
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1, a2);
    // Two loads, one attach: the second load only adds a reference.
    EXPECT_EQ(As<IntFn>(GetProcAddress(a1, "LoadTestAttachCalls"))(), 1);
    EXPECT_EQ(out.Count(u"loadtest_a attach"), 1u);

    // Of two references this gives back one, so the library stays loaded and no detach is printed.
    // The second free brings the detach.
    EXPECT_TRUE(FreeLibrary(a1));
    EXPECT_EQ(out.Count(u"loadtest_a detach"), 0u);
    EXPECT_EQ(GetModuleHandleW(u"LoadTest_A.dll"), a1);
    EXPECT_TRUE(FreeLibrary(a2));
    EXPECT_EQ(out.Count(u"loadtest_a detach"), 1u);
    EXPECT_EQ(GetModuleHandleW(u"LoadTest_A.dll"), nullptr);
    SetLastError(0);
    // The handle went stale with the last free, so one free too many fails instead of reaching
    // another module.
    EXPECT_FALSE(FreeLibrary(a1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Loaded as data: no entry point; a later normal load attaches.
    HMODULE d = LoadLibraryExW(u"LoadTest_A.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(out.Count(u"loadtest_a attach"), 1u);
    HMODULE n = LoadLibraryW(u"LoadTest_A.dll");
    // The counts run on from the start of the test. The data load left the count at 1, so this
    // second attach belongs to the normal load.
    EXPECT_EQ(out.Count(u"loadtest_a attach"), 2u);
    FreeLibrary(n);
    FreeLibrary(d);
    EXPECT_EQ(out.Count(u"loadtest_a detach"), 2u);
}

// A program that ends without freeing what it loaded leaves the library
// loaded until the device shuts down; then it is detached and unloaded, and
// the next boot loads it afresh.
TEST_F(LoaderTest, LibrariesLeftLoadedAreDetachedAtShutdown) {
    // A copy taken while the device is still up; the second Boot below needs the same options
    // after Shutdown.
    const ce::BootOptions opts = ce::CurrentBoot();
    {
        // The capture has to live across Shutdown, because the detach message is printed there.
        ce::system::DebugCapture out;
        // The program loads the library twice and frees neither reference; it returns 0 when both
        // loads gave the same handle.
        EXPECT_EQ(ce::RunProcess(u"\\Windows\\leaves.exe", u"", [](const std::u16string &) {
                      HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
                      return a && LoadLibraryW(u"LoadTest_A.dll") == a ? 0 : 1;
                  }),
                  0);
        EXPECT_NE(GetModuleHandleW(u"LoadTest_A.dll"), nullptr);
        ce::Shutdown();
        // Two references were left, yet the detach comes once, as with ordinary frees.
        EXPECT_EQ(out.Count(u"loadtest_a detach"), 1u);
        EXPECT_EQ(ce::system::LoadedModuleCount(), modulesAtStart_);
    }
    ce::Boot(opts);
    HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
    ASSERT_NE(a, nullptr);
    // The count is kept by the library itself. It would read 2 if the image had stayed in memory
    // over the reboot.
    EXPECT_EQ(As<IntFn>(GetProcAddress(a, "LoadTestAttachCalls"))(), 1) << "the library was not unloaded";
    FreeLibrary(a);
}

TEST_F(LoaderTest, DeclaredEntryPointReplacesDllMain) {
    ce::system::DebugCapture out;
    HMODULE h = LoadLibraryW(u"LoadTest_Entry.dll");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(out.Count(u"loadtest_entry DllEntry attach"), 1u);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(out.Count(u"loadtest_entry DllEntry detach"), 1u);
    // With its own entry point declared, the library's DllMain text must not appear for either
    // event.
    EXPECT_EQ(out.Count(u"loadtest_entry DllMain"), 0u);
}

TEST_F(LoaderTest, EntryPointThatRefusesFailsTheLoad) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"LoadTest_Refuse.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // A refused load leaves no module behind under that name, so there is nothing to free.
    EXPECT_EQ(GetModuleHandleW(u"LoadTest_Refuse.dll"), nullptr);
}

TEST_F(LoaderTest, OrdinalsResolveThroughTheLibrarysTable) {
    HMODULE a = LoadLibraryW(u"LoadTest_A.dll");
    HMODULE b = LoadLibraryW(u"LoadTest_B.dll");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Ordinals travel as small integers in the name pointer. 10 leads to the function returning
    // 0xA, and 11 to one that doubles its argument, 21 to 42, here through the wide variant.
    EXPECT_EQ(As<IntFn>(GetProcAddress(a, reinterpret_cast<LPCSTR>(10)))(), 0xA);
    EXPECT_EQ(As<IntIntFn>(GetProcAddressW(a, MAKEINTRESOURCEW(11)))(21), 42);
    struct Case {
        HMODULE h;
        ULONG_PTR ordinal;
    } missing[] = {{a, 12} /* listed, but no such export */, {a, 99}, {b, 10} /* no table */};
    for (const Case &c : missing) {
        SCOPED_TRACE(c.ordinal);
        // Reset for each case, so that the error of the case before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.h, reinterpret_cast<LPCSTR>(c.ordinal)), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    FreeLibrary(a);
    FreeLibrary(b);
}

TEST_F(LoaderTest, NamesResolveThroughRegistrationThenBuildFolderThenDevice) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // A registered name wins over the build folder.
    HMODULE b = LoadLibraryW(u"LoadTest_B.dll");
    ASSERT_NE(b, nullptr);
    // Asked for while the library is loaded. The path serves twice: for the registration here and
    // as the source of the copy further down.
    std::string pathB = ce::system::ModuleLinuxPath(b);
    ce::system::RegisterLibrary(u"Driverx.dll", pathB);
    HMODULE boot = LoadLibraryW(u"DRIVERX.DLL");
    EXPECT_EQ(boot, b);  // the same object: one more reference
    EXPECT_EQ(As<IntFn>(GetProcAddress(boot, "LoadTestValue"))(), 0xB);
    FreeLibrary(boot);
    ce::system::UnregisterLibrary(u"Driverx.dll");
    // The name existed through the registration alone, so it resolves to nothing once that is
    // gone.
    EXPECT_EQ(LoadLibraryW(u"Driverx.dll"), nullptr);

    // A library stored on the device is found by its full path, not by its bare name.
    std::string host = HostPath("\\Program Files\\Kit\\Other.dll");
    // copy_file does not create missing folders.
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file(pathB, host);
    EXPECT_EQ(LoadLibraryW(u"Other.dll"), nullptr);
    HMODULE other = LoadLibraryW(u"\\Program Files\\Kit\\Other.dll");
    ASSERT_NE(other, nullptr);
    // The copy is a file of its own, so it becomes a separate module although its code is the same
    // and also returns 0xB.
    EXPECT_NE(other, b);
    EXPECT_EQ(As<IntFn>(GetProcAddress(other, "LoadTestValue"))(), 0xB);
    EXPECT_EQ(ModuleName(other), u"\\Program Files\\Kit\\Other.dll");
    FreeLibrary(other);
    FreeLibrary(b);
}

TEST_F(LoaderTest, ModuleFileNameOfTheProgramIsItsCePathCutToTheBuffer) {
    int rc = ce::RunProcess(u"\\Windows\\Flashwright.exe", u"", [](const std::u16string &) {
        const std::u16string full = u"\\Windows\\Flashwright.exe";
        struct Case {
            DWORD size;
            DWORD result;
            std::u16string text;
        } cases[] = {
            {MAX_PATH, 24, full},
            {25, 24, full},
            {24, 23, full.substr(0, 23)},
            {5, 4, u"\\Win"},
            {1, 0, u""},
        };
        // The size includes the terminator and the result does not. The path has 24 characters: a
        // size of 25 just holds it, 24 cuts it to 23, and 1 leaves room for the terminator alone.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.size);
            WCHAR buf[MAX_PATH];
            // Filled with a visible character so that a missing terminator would show up as extra
            // text in the comparison.
            std::fill(buf, buf + MAX_PATH, u'#');
            EXPECT_EQ(GetModuleFileNameW(nullptr, buf, c.size), c.result);
            EXPECT_EQ(std::u16string(buf), c.text);
        }
        // A null name means the running program, which can also be found by its bare file name in
        // any case.
        EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(u"flashwright.exe"));
        EXPECT_EQ(ModuleName(GetModuleHandleW(nullptr)), full);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
