// The device folder: PrepareRoot says what is wrong with a folder that
// cannot hold a device, and Boot reports such a folder instead of throwing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ce/platform.h"
#include "device_fixture.h"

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

}  // namespace
