// The device folder: PrepareRoot says what is wrong with a folder that
// cannot hold a device, and Boot reports such a folder instead of throwing.
// An interrupt's end of the device (ShutdownInterrupted) ends it as a run's
// end does, with the run's own threads stopped where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

struct RootTest : ::testing::Test {
    void SetUp() override {
        dir = ce::testing::MakeTempDir("kitroot");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/afile") << "x";
    }
    void TearDown() override {
        if (ce::IsBooted()) ce::Shutdown();
        ce::testing::RemoveTree(dir);
    }
    std::string dir;
};

TEST_F(RootTest, AFolderThatCannotHoldADeviceIsNamedWithItsFault) {
    const struct {
        std::string root;
        std::string why;
    } cases[] = {
        {"", "an empty name names no folder"},
        {dir + "/afile", "it is a file, not a folder"},
        {dir + "/afile/sub/dev", "it cannot be created: " + dir + "/afile is a file, not a folder"},
        {"/proc/no-such-process/dev", "it cannot be created in /proc (No such file or directory)"},
        {"/dev/null", "it is not a folder"},
    };
    for (const auto &c : cases) EXPECT_EQ(ce::PrepareRoot(c.root), c.why) << c.root;
}

TEST_F(RootTest, AMissingFolderIsCreatedWithItsParents) {
    const std::string root = dir + "/a/b/device";
    EXPECT_EQ(ce::PrepareRoot(root), "");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(ce::PrepareRoot(root), "");  // once there, still fine
}

TEST_F(RootTest, BootOnABadFolderReportsAFaultAndThrowsNothing) {
    ce::BootOptions opts;
    opts.root = dir + "/afile";
    opts.clock = ce::ClockMode::Virtual;
    opts.registryFile = "registry.txt";
    ce::Boot(opts);
    const auto faults = ce::FaultLog();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "boot: device folder " + dir + "/afile: it is a file, not a folder");
    ce::Shutdown();
}

TEST_F(RootTest, WithoutAFolderTheRegistryStaysInMemory) {
    // Never a registry file at the top of the host's file system.
    std::error_code ec;
    const bool there = fs::exists("/registry.txt", ec);
    ce::BootOptions opts;
    opts.clock = ce::ClockMode::Virtual;
    opts.registryFile = "registry.txt";
    ce::Boot(opts);
    ce::Shutdown();
    const bool written = !there && fs::exists("/registry.txt", ec);
    if (written) fs::remove("/registry.txt", ec);
    EXPECT_FALSE(written);
}

// What the interrupted run's program saw as it ended (its process-exit hook
// runs in its ending thread; hooks stay for the whole test program).
std::atomic<DWORD> gWatchedProgram{0};
std::atomic<HANDLE> gProgramHandle{nullptr};
std::atomic<HANDLE> gWaiterOnly{nullptr};  // an event only the waiter waits on
std::atomic<int> gWaitersAtItsEnd{-1};

// A program that waits for ever, and a Linux thread (as a program's main
// thread) that waits for the program. The interrupt's end, from another
// Linux thread: the waiter is stopped first (it has left its wait when the
// program ends, and never comes back from it), the program ends with the
// code given (its end runs), then the device shuts down with its registry
// saved. No stall of the virtual clock is reported meanwhile.
TEST_F(RootTest, AnInterruptStopsTheRunsThreadsEndsItsProgramsAndSavesTheRegistry) {
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        ce::AddProcessExitHook([](DWORD pid) {
            if (pid == gWatchedProgram) gWaitersAtItsEnd = int(ce::WaitersOn(gWaiterOnly));
        });
    }
    ce::BootOptions opts;
    opts.root = dir + "/dev";
    opts.clock = ce::ClockMode::Virtual;
    opts.registryFile = "registry.txt";
    ASSERT_EQ(ce::PrepareRoot(opts.root), "");
    ce::Boot(opts);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Run", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExW(k, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
    RegCloseKey(k);

    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gWaiterOnly = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto *back = new std::atomic<bool>(false);  // the parked waiter keeps it for ever
    std::thread([never, back] {
        HANDLE program = ce::StartProcess(u"\\Windows\\waits.exe", u"", [never](const std::u16string &) {
            gWatchedProgram = GetCurrentProcessId();
            WaitForSingleObject(never, INFINITE);
            return 0;
        });
        gProgramHandle = program;
        const HANDLE both[] = {program, gWaiterOnly};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        *back = true;
    }).detach();
    // Both wait: the program for the event, the Linux thread for the program.
    while (ce::WaitersOn(never) != 1 || ce::WaitersOn(gWaiterOnly) != 1) std::this_thread::yield();

    ::testing::internal::CaptureStderr();
    DWORD code = 0;
    ce::ShutdownInterrupted(130, [&] { GetExitCodeProcess(gProgramHandle, &code); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gWaitersAtItsEnd, 0) << "the waiter was still waiting when the program ended";
    EXPECT_EQ(code, 130u);
    EXPECT_FALSE(ce::IsBooted());
    EXPECT_FALSE(*back);
    EXPECT_EQ(err.find("virtual clock"), std::string::npos) << err;
    std::ifstream f(opts.root + "/registry.txt");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("[HKEY_LOCAL_MACHINE\\Software\\Run]\n\"Written\"=dword:00000001"), std::string::npos)
        << text.str();
}

// A Linux thread at a mere platform call when the interrupt's end comes (it
// may be halfway through the platform's own work, a plug starting its
// threads) goes on to its next wait, and stops there for good.
TEST_F(RootTest, AnInterruptStopsALinuxThreadAtItsNextWaitNotAtAnyPlatformCall) {
    ce::BootOptions opts;
    opts.root = dir + "/dev";
    opts.clock = ce::ClockMode::Virtual;
    ASSERT_EQ(ce::PrepareRoot(opts.root), "");
    ce::Boot(opts);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The parked thread keeps them for ever.
    auto *go = new std::atomic<bool>(false), *polling = new std::atomic<bool>(false), *back = new std::atomic<bool>(false);
    std::thread([=] {
        Sleep(0);
        *polling = true;
        while (!*go) Sleep(0);  // platform calls, no wait
        SetEvent(done);
        WaitForSingleObject(never, INFINITE);
        *back = true;
    }).detach();
    while (!*polling) std::this_thread::yield();
    bool wentOn = false;
    ce::ShutdownInterrupted(130, [&] {
        *go = true;
        for (int i = 0; i < 2000 && !wentOn; ++i) {
            wentOn = WaitForSingleObject(done, 0) == WAIT_OBJECT_0;
            if (!wentOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(wentOn) << "stopped at a platform call that is no wait";
    EXPECT_FALSE(*back);
}

}  // namespace
