// Test fixtures: a fresh emulated device per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ce/platform.h"

namespace ce::testing {

// Waits until `done` is set, polling with Sleep(0) so that virtual time moves
// while every other platform thread waits, for at most `realMs` of real time.
// True when it was set. False when virtual time stopped meanwhile (a thread
// counted as running though it waits outside the kernel's waits, on a lock
// of the host, say): time is then moved on by `rescueMs` by hand, so that the
// work waiting on the clock can end and the test with it.
bool AwaitWithMovingTime(const std::atomic<bool> &done, uint64_t rescueMs, uint32_t realMs = 20000);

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
