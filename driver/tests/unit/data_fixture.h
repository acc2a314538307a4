// The data threads and the power code against the simulated module through
// the platform's USB host stack: the stack's test client driver takes the
// module, the driver's code (linked in) runs on that handle with its
// module-wide state set up as the attach leaves it, and the removal is the
// driver's own stop sequence (the close notification). A spy over the
// stack's function table counts pipe resets and can make a completed
// transfer look incomplete; a test miniport (the NDIS data seam) keeps the
// indicated frames and the completed packets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/debug.h"
#include "ce/usb_bus.h"
#include "data_path.h"
#include "device_fixture.h"
#include "kit/sim/app_network.h"
#include "usbtest_driver.h"
#include "wanbridge_rig.h"

namespace wanbridge {
extern HANDLE hActivityThread;
}

namespace wanbridge_test {

using Bytes = std::vector<uint8_t>;

// Forwards to the stack's table; counts resets, can fake outcomes.
struct UsbSpy {
    static UsbSpy *Current;
    LPCUSB_FUNCS real = nullptr;
    USB_FUNCS funcs{};
    std::mutex m;
    std::map<USB_PIPE, int> resets;
    std::atomic<int> incompleteAnswers{0};  // IsTransferComplete answers FALSE this many times
    std::atomic<int> failIssues{0};         // bulk issues that return no transfer
    std::atomic<int> failInterruptIssues{0};  // interrupt issues that return no transfer (-1: all)
    std::atomic<int> failedInterruptIssues{0};
    std::atomic<int> abortPipeCalls{0};
    std::atomic<int> suspendCalls{0}, resumeCalls{0};
    bool withPower = true;  // offer SuspendDevice / ResumeDevice

    void Install(LPCUSB_FUNCS stack);
    int Resets(USB_PIPE p) {
        std::lock_guard lk(m);
        return resets[p];
    }
};

// The test miniport behind the NDIS data seam.
struct TestAdapter {
    std::mutex m;
    std::deque<Bytes> queue;
    HANDLE queueEvent = nullptr;
    std::vector<Bytes> indicated;
    std::vector<std::pair<Bytes, BOOL>> completed;

    TestAdapter();
    ~TestAdapter();
    void Queue(Bytes frame);
    size_t Indicated() {
        std::lock_guard lk(m);
        return indicated.size();
    }
    size_t Completed() {
        std::lock_guard lk(m);
        return completed.size();
    }
};
extern const wanbridge::NdisDataPath kTestNdis;

class DataTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A channel of interface `n` (endpoints from the module's descriptors,
    // pipes opened, events made), appended to the channel list.
    wanbridge::ModemChannel *AddChannel(uint8_t n, const char16_t *function);
    // Marks the driver active and starts the channel's threads.
    void StartIn(wanbridge::ModemChannel *c);
    void StartOut(wanbridge::ModemChannel *c, bool miniport);
    void StartInterrupt(wanbridge::ModemChannel *c);
    void StartActivity();
    // The driver's removal: the close notification's stop sequence.
    void Remove();
    // Selective suspend on with this idle time (the activity thread is not started).
    void PowerOn(DWORD idleMs);

    static bool WaitFor(const std::function<bool()> &pred, DWORD ms = 20000);
    size_t Logged(std::u16string_view text) const { return log_->Count(text); }
    std::u16string Log() const { return log_->All(); }

    std::unique_ptr<ce::system::DebugCapture> log_;
    HMODULE client_ = nullptr;
    UsbTestState *st_ = nullptr;
    std::shared_ptr<kit::sim::AppModePersonality> pers_;
    std::shared_ptr<kit::sim::NetworkFunction> net_;
    std::shared_ptr<kit::sim::SimDevice> dev_;
    UsbSpy spy_;
    std::unique_ptr<TestAdapter> adapter_;
    bool removed_ = false;
};

}  // namespace wanbridge_test
