// The USB host stack with device models of the test's own: the close of a
// transfer whose completion routine is running; an unplug that meets a plug
// under way; returns booked before an UnplugAll.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "libs/usbtest_driver.h"

namespace {

constexpr uint16_t kVid = 0x7A7A, kPid = 0x0E01;

// One interface with a bulk IN endpoint 0x81. Every transfer completes inside
// Submit, on the issuing thread: a control request with its descriptor (or
// no data), a bulk IN transfer with one byte.
class OneByteModel : public ce::usb::DeviceModel {
public:
    std::string Name() const override { return "onebyte"; }
    void OnAttach(ce::usb::BusPort *port) override { port_ = port; }
    void OnDetach() override { port_ = nullptr; }
    void Submit(ce::usb::Urb *u) override {
        std::vector<uint8_t> reply;
        if (u->type == ce::usb::TransferType::Control && u->setup[1] == USB_REQUEST_GET_DESCRIPTOR) {
            if (u->setup[3] == USB_DEVICE_DESCRIPTOR_TYPE)
                reply = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, uint8_t(kVid), uint8_t(kVid >> 8), uint8_t(kPid),
                         uint8_t(kPid >> 8), 0, 1, 0, 0, 0, 1};
            else if (u->setup[3] == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                reply = {9, 2, 25, 0, 1, 1, 0, 0x80, 50,     // configuration
                         9, 4, 0, 0, 1, 0xFF, 0, 0, 0,       // interface 0
                         7, 5, 0x81, USB_ENDPOINT_TYPE_BULK, 64, 0, 0};
        } else if (u->type == ce::usb::TransferType::Bulk) {
            reply = {0x5A};
        }
        const size_t n = u->in ? std::min<size_t>(reply.size(), u->length) : u->length;
        if (u->in && n) std::memcpy(u->buffer, reply.data(), n);
        u->actual = uint32_t(n);
        u->error = USB_NO_ERROR;
        port_->Complete(u);
    }
    bool Cancel(ce::usb::Urb *) override { return false; }
    void ResetEndpoint(uint8_t) override {}
    bool SupportsSuspend() const override { return false; }
    ce::usb::PowerAnswer Suspend(uint8_t) override { return {false, false}; }
    ce::usb::PowerAnswer Resume(uint8_t) override { return {false, false}; }

private:
    ce::usb::BusPort *port_ = nullptr;
};

class UsbHostTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        mod_ = LoadLibraryW(u"usbtest_a.dll");
        drv_ = UsbTestStateOf(mod_);
        ASSERT_NE(drv_, nullptr);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kVid, kPid), u"UsbTestA", u"usbtest_a.dll");
        ASSERT_TRUE(ce::usb::Plug(dev_));
        ASSERT_TRUE(ce::usb::WaitAttached(dev_, 1000));
        ASSERT_NE(drv_->funcs, nullptr);
    }
    void TearDown() override {
        ce::usb::SetCloseWatchSeam(nullptr);
        ce::usb::UnplugAll();
        if (mod_) FreeLibrary(mod_);
        DeviceTest::TearDown();
    }

    std::shared_ptr<OneByteModel> dev_ = std::make_shared<OneByteModel>();
    HMODULE mod_ = nullptr;
    UsbTestState *drv_ = nullptr;
};

// What the watch seam does and saw.
struct Watch {
    UsbTestHeldRoutine *routine = nullptr;
    bool releaseInside = false;  // the routine returns while the close watches
    int calls = 0;
    bool runningAfter = true;  // the routine's end was not yet seen when the watch ended
};
Watch g_watch;

void WatchSeam(const std::atomic<bool> &running) {
    ++g_watch.calls;
    if (g_watch.releaseInside) {
        SetEvent(g_watch.routine->release);
        // The routine's end takes a moment of the event thread (bounded).
        for (int i = 0; i < 1000 && running.load(); ++i) Sleep(1);
    }
    g_watch.runningAfter = running.load();
}

// CloseTransfer of a transfer whose routine is running returns once the
// routine has returned: whether the routine returns during the close's short
// watch (its end then finds no one waiting, and the close must not block) or
// only after it (the close blocks until then).
TEST_F(UsbHostTest, CloseOfATransferWhoseRoutineRunsReturnsOnceTheRoutineHasReturned) {
    USB_ENDPOINT_DESCRIPTOR e{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 64, 0};
    USB_PIPE in = drv_->funcs->lpOpenPipe(drv_->device, &e);
    ASSERT_NE(in, nullptr);
    for (bool releaseInside : {true, false}) {
        SCOPED_TRACE(releaseInside ? "routine returns during the watch" : "routine returns after the watch");
        UsbTestHeldRoutine h;
        g_watch = Watch{&h, releaseInside};
        ce::usb::SetCloseWatchSeam(WatchSeam);
        uint8_t buf[64];
        USB_TRANSFER t = drv_->funcs->lpIssueBulkTransfer(in, UsbTestHeldRoutine::Run, &h,
                                                          USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof buf, buf, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(h.entered, 1000), WAIT_OBJECT_0);
        UsbTestCloser c{drv_->funcs, t, &h};
        HANDLE th = CreateThread(nullptr, 0, UsbTestCloser::Run, &c, 0, nullptr);
        if (!releaseInside) {
            EXPECT_EQ(WaitForSingleObject(th, 100), DWORD(WAIT_TIMEOUT)) << "the close did not wait for the routine";
            SetEvent(h.release);
        }
        // Bounded: a close that blocks for ever is ended here, not left to hang the suite.
        const DWORD r = WaitForSingleObject(th, 5000);
        EXPECT_EQ(r, WAIT_OBJECT_0) << "the close still waits for a routine that has returned";
        if (r != WAIT_OBJECT_0) {
            TerminateThread(th, 1);
            WaitForSingleObject(th, INFINITE);
            ++expectedForcedTerminations_;
        } else {
            EXPECT_TRUE(c.routineHadReturned);
        }
        CloseHandle(th);
        ce::usb::SetCloseWatchSeam(nullptr);
        EXPECT_EQ(g_watch.calls, 1) << "the routine was not running when the close came";
        EXPECT_EQ(g_watch.runningAfter, !releaseInside);
    }
    drv_->funcs->lpClosePipe(in);
}

// Keeps a journal of its arrivals and departures. Its OnAttach can be held
// (`hold`) until the test lets it go; its OnDetach can book a return (as a
// module that leaves for good while it is unplugged). Every transfer stalls.
class JournalModel : public ce::usb::DeviceModel {
public:
    JournalModel() {
        entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~JournalModel() override {
        CloseHandle(entered);
        CloseHandle(release);
    }
    std::string Name() const override { return "journal"; }
    void OnAttach(ce::usb::BusPort *port) override {
        Note("attach");
        port_ = port;
        if (hold) {
            SetEvent(entered);
            WaitForSingleObject(release, 5000);
        }
        Note("attached");
    }
    void OnDetach() override {
        if (bookOnDetach) booking = ce::usb::BookReturn();
        Note("detach");
    }
    void Submit(ce::usb::Urb *u) override {
        u->actual = 0;
        u->error = USB_STALL_ERROR;
        port_.load()->Complete(u);
    }
    bool Cancel(ce::usb::Urb *) override { return false; }
    void ResetEndpoint(uint8_t) override {}
    bool SupportsSuspend() const override { return false; }
    ce::usb::PowerAnswer Suspend(uint8_t) override { return {false, false}; }
    ce::usb::PowerAnswer Resume(uint8_t) override { return {false, false}; }

    void Note(const char *what) {
        std::lock_guard lk(m_);
        journal_.push_back(what);
    }
    std::vector<std::string> Journal() {
        std::lock_guard lk(m_);
        return journal_;
    }

    bool hold = false;
    bool bookOnDetach = false;
    uint64_t booking = 0;
    HANDLE entered, release;

private:
    std::atomic<ce::usb::BusPort *> port_{nullptr};
    std::mutex m_;
    std::vector<std::string> journal_;
};

class UsbPlugTest : public ce::testing::DeviceTest {
protected:
    void TearDown() override {
        ce::usb::UnplugAll();
        DeviceTest::TearDown();
    }
};

struct BusCall {
    std::shared_ptr<JournalModel> model;
    bool all = false;  // UnplugAll rather than Unplug(model)
    static DWORD Plug(LPVOID p) {
        ce::usb::Plug(static_cast<BusCall *>(p)->model);
        return 0;
    }
    static DWORD Unplug(LPVOID p) {
        auto *c = static_cast<BusCall *>(p);
        if (c->all)
            ce::usb::UnplugAll();
        else
            ce::usb::Unplug(c->model);
        c->model->Note("unplugged");
        return 0;
    }
};

// An unplug that finds the model still attaching (the stack has it on the
// bus, its OnAttach has not returned) waits for the attach: the model's
// OnDetach comes after its OnAttach has returned, and the unplug returns
// after both, whether one model is unplugged or all.
TEST_F(UsbPlugTest, AnUnplugDuringAPlugWaitsUntilTheModelHasAttached) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "UnplugAll" : "Unplug");
        BusCall call{std::make_shared<JournalModel>(), all};
        call.model->hold = true;
        HANDLE plug = CreateThread(nullptr, 0, BusCall::Plug, &call, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(call.model->entered, 5000), WAIT_OBJECT_0);
        HANDLE unplug = CreateThread(nullptr, 0, BusCall::Unplug, &call, 0, nullptr);
        // The unplug waits for the attach now (or, wrongly, has gone by it).
        WaitForSingleObject(unplug, 100);
        SetEvent(call.model->release);
        EXPECT_EQ(WaitForSingleObject(plug, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(unplug, 5000), WAIT_OBJECT_0);
        CloseHandle(plug);
        CloseHandle(unplug);
        EXPECT_TRUE(ce::usb::WaitDetached(call.model, 5000));
        EXPECT_EQ(call.model->Journal(), (std::vector<std::string>{"attach", "attached", "detach", "unplugged"}));
    }
}

// A return booked before an UnplugAll, or while it runs (the model books it
// as it is unplugged), is called off: PlugReturn plugs nothing. One booked
// after it comes back.
TEST_F(UsbPlugTest, UnplugAllCallsOffTheReturnsBookedBeforeItReturns) {
    enum When { Before, During, After };
    for (When when : {Before, During, After}) {
        SCOPED_TRACE(when == Before ? "before" : when == During ? "during" : "after");
        auto m = std::make_shared<JournalModel>();
        ASSERT_TRUE(ce::usb::Plug(m));
        ASSERT_TRUE(ce::usb::WaitAttached(m, 1000));
        uint64_t booking = 0;
        if (when == Before) booking = ce::usb::BookReturn();
        m->bookOnDetach = when == During;
        ce::usb::UnplugAll();
        if (when == During) booking = m->booking;
        if (when == After) booking = ce::usb::BookReturn();
        EXPECT_EQ(ce::usb::PlugReturn(m, booking), when == After);
        ce::usb::UnplugAll();
        const auto journal = m->Journal();
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "attached"), when == After ? 2 : 1);
    }
}

}  // namespace
