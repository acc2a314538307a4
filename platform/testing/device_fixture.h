// Test fixtures: a fresh emulated device per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ce/platform.h"

namespace ce::testing {

// Makes a new empty folder under the system's temporary folder.
std::string MakeTempDir(const char *prefix = "kitdev");
void RemoveTree(const std::string &path);

// Boots a device in a fresh temporary root with virtual time. At the end of
// the test it checks that the platform saw no fault, no forced thread end
// (unless the test says it expects some) and that no platform thread is left,
// then shuts the device down and removes the root.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Override to change the boot options before the device boots.
    virtual void Configure(BootOptions &) {}

    const std::string &Root() const { return root_; }
    // Linux path of a file below the device root (CE path with backslashes).
    std::string HostPath(const std::string &cePath) const;

    uint64_t expectedForcedTerminations_ = 0;
    bool checkThreads_ = true;

private:
    std::string root_;
};

}  // namespace ce::testing
