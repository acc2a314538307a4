/*
 * Gives each test its own emulated device: set-up makes a temporary folder and boots on it,
 * tear-down checks the platform's counters, shuts down and removes the folder. The folder's path
 * is the state these steps share, and path translation builds on it too. The polling helper
 * measures its limit in real time, so that it ends even when virtual time has stopped.
 */
#include "device_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ce/kernel.h"

namespace ce::testing {

std::string MakeTempDir(const char *prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the final name over the X's, hence the mutable string; a failure gives an
    // empty path.
    char *p = mkdtemp(tmpl.data());
    return p ? std::string(p) : std::string();
}

void RemoveTree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool AwaitWithMovingTime(const std::atomic<bool> &done, uint64_t rescueMs, uint32_t realMs) {
    using Clock = std::chrono::steady_clock;
    // No platform wait in between: a wait would start the poll count again.
    const auto poll = [&] {
        for (auto until = Clock::now() + std::chrono::milliseconds(realMs); !done && Clock::now() < until;) Sleep(0);
        return done.load();
    };
    if (poll()) return true;
    AdvanceVirtualTime(rescueMs);
    poll();
    // False even if the second poll saw the flag: it took the clock moved by hand.
    return false;
}

void DeviceTest::SetUp() {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    BootOptions opts;
    opts.root = root_;
    opts.clock = ClockMode::Virtual;
    Configure(opts);
    Boot(opts);
}

void DeviceTest::TearDown() {
    // Read before Shutdown, so that the counts show the device as the test left it.
    Counters c = GetCounters();
    EXPECT_EQ(c.platformFaults, 0u) << "platform faults were reported (see stderr)";
    EXPECT_EQ(c.forcedTerminations, expectedForcedTerminations_) << "threads were ended by force";
    if (checkThreads_) {
        EXPECT_EQ(c.liveThreads, 0u) << "platform threads are still running";
    }
    Shutdown();
    // CE_KEEP_ROOT keeps the device folder (logs, files) for a look afterwards.
    if (std::getenv("CE_KEEP_ROOT"))
        std::fprintf(stderr, "device folder kept: %s\n", root_.c_str());
    else
        RemoveTree(root_);
}

std::string DeviceTest::HostPath(const std::string &cePath) const {
    std::string p = root_;
    for (char ch : cePath) p += (ch == '\\') ? '/' : ch;
    return p;
}

}  // namespace ce::testing
