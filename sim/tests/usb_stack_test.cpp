// The USB host stack with simulated devices on the bus: driver matching,
// transfers in every mode, faults, notifications, suspend, re-enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/loopback.h"
#include "kit/sim/profiles.h"
#include "usbtest_driver.h"

using namespace kit::sim;
namespace ids = kit::ids;

namespace {

constexpr uint16_t kLoopPid = 0x0F01;

class UsbStackTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        a_ = Driver(u"usbtest_a.dll");
        b_ = Driver(u"usbtest_b.dll");
    }
    void TearDown() override {
        ce::usb::UnplugAll();
        Quiesce();
        for (HMODULE m : mods_) FreeLibrary(m);
        DeviceTest::TearDown();
    }
    // Keeps the test driver loaded for the whole test and returns its record.
    UsbTestState *Driver(const char16_t *dll) {
        HMODULE m = LoadLibraryW(dll);
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        mods_.push_back(m);
        return UsbTestStateOf(m);
    }
    std::shared_ptr<SimDevice> Loopback(uint16_t mps = 512) {
        auto d = std::make_shared<SimDevice>("loop", LoopbackDescriptors(ids::kVendorId, kLoopPid, mps),
                                             std::make_shared<LoopbackPersonality>());
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, kLoopPid), u"UsbTestA", u"usbtest_a.dll");
        EXPECT_TRUE(ce::usb::Plug(d));
        EXPECT_TRUE(ce::usb::WaitAttached(d, 1000));
        return d;
    }
    LPCUSB_FUNCS F() { return a_->funcs; }
    USB_PIPE Pipe(uint8_t address) {
        USB_ENDPOINT_DESCRIPTOR e{7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, 0, 0, 0};
        return F()->lpOpenPipe(a_->device, &e);
    }
    struct Status {
        DWORD bytes, error;
    };
    Status StatusOf(USB_TRANSFER t) {
        Status s{0xFFFF, 0xFFFF};
        EXPECT_TRUE(F()->lpGetTransferStatus(t, &s.bytes, &s.error));
        return s;
    }
    int Count(UsbTestState *st, DWORD code) {
        std::lock_guard lk(st->m);
        int n = 0;
        for (auto &note : st->notes) n += note.code == code;
        return n;
    }

    UsbTestState *a_ = nullptr;
    UsbTestState *b_ = nullptr;
    std::vector<HMODULE> mods_;
};

TEST_F(UsbStackTest, AttachGivesDeviceInfoOnStackThread) {
    auto dev = Loopback();
    ASSERT_EQ(a_->attaches, 1);
    EXPECT_NE(a_->attachThread, GetCurrentThreadId());
    EXPECT_EQ(a_->interfaces[0], nullptr);
    EXPECT_EQ(a_->uniqueId, u"UsbTestA");
    EXPECT_EQ(a_->settings.dwVendorId, ids::kVendorId);
    EXPECT_EQ(a_->settings.dwProductId, kLoopPid);
    EXPECT_EQ(a_->settings.dwDeviceClass, USB_NO_INFO);
    LPCUSB_DEVICE info = F()->lpGetDeviceInfo(a_->device);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Descriptor.idVendor, ids::kVendorId);
    EXPECT_EQ(info->Descriptor.idProduct, kLoopPid);
    ASSERT_NE(info->lpActiveConfig, nullptr);
    ASSERT_EQ(info->lpActiveConfig->dwNumInterfaces, 1u);
    const USB_INTERFACE &in = info->lpActiveConfig->lpInterfaces[0];
    ASSERT_EQ(in.Descriptor.bNumEndpoints, 3);
    EXPECT_EQ(in.lpEndpoints[0].Descriptor.bEndpointAddress, 0x81);
    EXPECT_EQ(in.lpEndpoints[0].Descriptor.wMaxPacketSize, 512);
    EXPECT_EQ(in.lpEndpoints[2].Descriptor.bmAttributes, USB_ENDPOINT_TYPE_INTERRUPT);
    EXPECT_EQ(in.lpbExtended, nullptr);
    // Enumeration went over the default pipe like any request.
    EXPECT_EQ(dev->RecordText(true),
              "SETUP 80 06 00 01 00 00 12 00\n"
              "SETUP 80 06 00 02 00 00 09 00\n"
              "SETUP 80 06 00 02 00 00 27 00\n"
              "SETUP 00 09 01 00 00 00 00 00\n");
}

TEST_F(UsbStackTest, TwoDriversMatchTwoModules) {
    auto dl = MakeModule(ids::DeviceType::T9x15, ids::Mode::Download, nullptr);
    auto app = MakeModule(ids::DeviceType::T9x15, ids::Mode::Application, nullptr);
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, ids::kDownloadProduct), u"UsbTestA",
                                  u"usbtest_a.dll");
    // Per interface for the application mode: called once per vendor-class interface.
    ce::usb::RegisterClientDriver(ce::usb::InterfaceGroup(ids::kVendorId, ids::kProduct9x15, 0xFF), u"UsbTestB",
                                  u"usbtest_b.dll");
    ASSERT_TRUE(ce::usb::Plug(dl));
    ASSERT_TRUE(ce::usb::Plug(app));
    ASSERT_TRUE(ce::usb::WaitAttached(dl, 1000));
    ASSERT_TRUE(ce::usb::WaitAttached(app, 1000));
    EXPECT_EQ(a_->attaches, 1);
    EXPECT_EQ(F()->lpGetDeviceInfo(a_->device)->Descriptor.idProduct, ids::kDownloadProduct);
    ASSERT_EQ(b_->attaches, 4);
    EXPECT_NE(a_->device, b_->device);
    EXPECT_EQ(b_->settings.dwInterfaceClass, 0xFFu);
    EXPECT_EQ(b_->settings.dwInterfaceSubClass, USB_NO_INFO);
    LPCUSB_INTERFACE net = b_->interfaces[3];
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->Descriptor.bInterfaceNumber, 8);
    // The class-specific descriptors come with the interface, ended by a 0 byte.
    ASSERT_NE(net->lpbExtended, nullptr);
    EXPECT_EQ(net->lpbExtended[0], 21);
    EXPECT_EQ(net->lpbExtended[2], 0x12);
    const UCHAR *detail = net->lpbExtended + 21;
    EXPECT_EQ(detail[2], 0x13);
    EXPECT_EQ(detail[5], 0x04);
    EXPECT_EQ(detail[6], 0);
    EXPECT_EQ(net->lpEndpoints[0].Descriptor.bmAttributes, USB_ENDPOINT_TYPE_INTERRUPT);
}

TEST_F(UsbStackTest, NoDriverLeavesDeviceUnclaimed) {
    std::vector<ce::usb::BusEvent::Kind> seen;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) { seen.push_back(e.kind); });
    auto d = std::make_shared<SimDevice>("stranger", LoopbackDescriptors(0x7A5C, 0x0FFF), nullptr);
    ASSERT_TRUE(ce::usb::Plug(d));
    ASSERT_TRUE(ce::usb::WaitAttached(d, 1000));
    EXPECT_FALSE(ce::usb::Plug(d));  // already on the bus
    ASSERT_TRUE(ce::usb::Unplug(d));
    ASSERT_TRUE(ce::usb::WaitDetached(d, 1000));
    ce::usb::SetBusListener(nullptr);
    using K = ce::usb::BusEvent;
    EXPECT_EQ(seen, (std::vector<K::Kind>{K::Plugged, K::NoDriver, K::Unplugged, K::Released}));
    EXPECT_EQ(a_->attaches, 0);
}

TEST_F(UsbStackTest, ARefusingDriverGetsNoNotification) {
    a_->refuse = true;
    auto d = std::make_shared<SimDevice>("loop", LoopbackDescriptors(ids::kVendorId, kLoopPid, 512),
                                         std::make_shared<LoopbackPersonality>());
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, kLoopPid), u"UsbTestA", u"usbtest_a.dll");
    ASSERT_TRUE(ce::usb::Plug(d));
    ce::usb::WaitAttached(d, 1000);
    ce::usb::Unplug(d);
    ASSERT_TRUE(ce::usb::WaitDetached(d, 1000));
    EXPECT_GE(a_->attaches, 1);
    EXPECT_EQ(Count(a_, USB_CLOSE_DEVICE), 0);
}

TEST_F(UsbStackTest, SyncAsyncAndPolledTransfers) {
    auto dev = Loopback();
    USB_PIPE out = Pipe(0x02), in = Pipe(0x81);
    ASSERT_TRUE(out && in);
    uint8_t data[100];
    for (int i = 0; i < 100; ++i) data[i] = uint8_t(i * 3);

    // Synchronous: no routine, no USB_NO_WAIT: complete when the call returns.
    USB_TRANSFER t = F()->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER, 100, data, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(F()->lpIsTransferComplete(t));
    EXPECT_EQ(StatusOf(t).bytes, 100u);
    EXPECT_TRUE(F()->lpCloseTransfer(t));

    // Asynchronous with a routine: called once, on a stack thread.
    uint8_t back[512] = {};
    t = F()->lpIssueBulkTransfer(in, UsbTestRoutine, a_, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 512, back, 0);
    ASSERT_NE(t, nullptr);
    Sleep(10);
    EXPECT_EQ(Count(a_, kUsbTestRoutine), 1);
    EXPECT_NE(a_->notes.back().thread, GetCurrentThreadId());
    Status s = StatusOf(t);
    EXPECT_EQ(s.bytes, 100u);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(0, std::memcmp(back, data, 100));
    F()->lpCloseTransfer(t);

    // No wait, no routine: polled.
    dev->AddFault(Fault::Delay(0x81, 50));
    dev->SendIn(0x81, {1, 2, 3});
    t = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, 512,
                                 back, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));
    EXPECT_EQ(StatusOf(t).error, USB_NOT_COMPLETE_ERROR);
    DWORD start = GetTickCount();
    while (!F()->lpIsTransferComplete(t)) Sleep(5);
    EXPECT_GE(GetTickCount() - start, 50u);
    EXPECT_EQ(StatusOf(t).bytes, 3u);
    F()->lpCloseTransfer(t);
    EXPECT_EQ(Count(a_, kUsbTestRoutine), 1);
}

// A thread ended inside a synchronous transfer: the transfer is taken back
// before the thread stops, so the device never writes into the caller's
// buffer once the caller is gone (the buffer is freed at once).
TEST_F(UsbStackTest, ThreadEndedInsideASynchronousTransferTakesTheTransferBack) {
    expectedForcedTerminations_ = 1;
    auto dev = Loopback(64);
    USB_PIPE out = Pipe(0x02), in = Pipe(0x81);
    ASSERT_TRUE(out && in);
    struct Issuer {
        LPCUSB_FUNCS f;
        USB_PIPE in;
        uint8_t *buf;
        std::atomic<bool> returned{false};
    } issuer{F(), in, new uint8_t[64]};
    std::memset(issuer.buf, 0xEE, 64);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *is = static_cast<Issuer *>(p);
            is->f->lpIssueBulkTransfer(is->in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 64,
                                       is->buf, 0);
            is->returned = true;
            return 0;
        },
        &issuer, 0, nullptr);
    Sleep(10);  // the issuer waits for its transfer
    EXPECT_TRUE(TerminateThread(t, 1));
    Sleep(10);  // returns once the issuer has stopped (until then it counts as running)
    EXPECT_FALSE(issuer.returned);
    delete[] issuer.buf;  // the caller's buffer goes as it would after the thread's end
    uint8_t data[64];
    std::memset(data, 0x5A, sizeof data);
    USB_TRANSFER o = F()->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER, 64, data, 0);
    ASSERT_NE(o, nullptr);
    F()->lpCloseTransfer(o);
    // The echoed bytes reach the next reader, not the freed buffer.
    uint8_t back[64] = {};
    USB_TRANSFER r = F()->lpIssueBulkTransfer(in, nullptr, nullptr,
                                              USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, 64, back, 0);
    ASSERT_NE(r, nullptr);
    Sleep(10);
    EXPECT_TRUE(F()->lpIsTransferComplete(r));
    EXPECT_EQ(StatusOf(r).bytes, 64u);
    EXPECT_EQ(0, std::memcmp(back, data, 64));
    F()->lpCloseTransfer(r);
    CloseHandle(t);
}

TEST_F(UsbStackTest, ShortZeroLengthAndStall) {
    auto dev = Loopback(64);
    USB_PIPE out = Pipe(0x02), in = Pipe(0x81);
    uint8_t buf[256] = {};
    struct Case {
        const char *what;
        std::vector<uint8_t> sent;
        DWORD flags;
        DWORD bytes, error;
    } cases[] = {
        {"short accepted", std::vector<uint8_t>(10, 7), USB_SHORT_TRANSFER_OK, 10, USB_NO_ERROR},
        {"short refused keeps bytes", std::vector<uint8_t>(10, 7), 0, 10, USB_DATA_UNDERRUN_ERROR},
        {"whole packets end with a zero-length packet", std::vector<uint8_t>(128, 1), 0x200, 128, USB_NO_ERROR},
        {"zero-length", {}, USB_SHORT_TRANSFER_OK, 0, USB_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        USB_TRANSFER t = F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, DWORD(c.sent.size()),
                                                  const_cast<uint8_t *>(c.sent.data()), 0);
        F()->lpCloseTransfer(t);
        t = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | c.flags, 256, buf, 0);
        Status s = StatusOf(t);
        EXPECT_EQ(s.bytes, c.bytes);
        EXPECT_EQ(s.error, c.error);
        F()->lpCloseTransfer(t);
    }
    // The device saw the lengths, and the zero-length packet as such.
    EXPECT_EQ(dev->RecordText(), "OUT 02 len=10\nOUT 02 len=10\nOUT 02 len=128\nOUT 02 ZLP\n");

    // A stalled endpoint stays halted until the pipe is reset.
    dev->AddFault(Fault::StallEndpoint(0x02));
    for (int i = 0; i < 2; ++i) {
        USB_TRANSFER t = F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, buf, 0);
        EXPECT_EQ(StatusOf(t).error, USB_STALL_ERROR);
        F()->lpCloseTransfer(t);
    }
    EXPECT_TRUE(F()->lpResetPipe(out));
    USB_TRANSFER t = F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, buf, 0);
    EXPECT_EQ(StatusOf(t).error, USB_NO_ERROR);
    F()->lpCloseTransfer(t);
    // Direction that disagrees with the endpoint is refused at issue.
    EXPECT_EQ(F()->lpIssueBulkTransfer(out, nullptr, nullptr, USB_IN_TRANSFER, 4, buf, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(UsbStackTest, RecorderKeepsOutBytesUnlessToldNot) {
    auto dev = Loopback(64);
    USB_PIPE out = Pipe(0x02);
    std::vector<uint8_t> first(10, 0x11), second(20, 0x22);
    auto send = [&](std::vector<uint8_t> &b) {
        F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, DWORD(b.size()), b.data(), 0));
    };
    send(first);
    dev->RecordOutData(false);
    send(second);
    send(first);
    dev->RecordOutData(true);
    send(second);
    std::vector<kit::sim::Record> outs;
    for (auto &r : dev->Records())
        if (r.kind == kit::sim::Record::Out) outs.push_back(r);
    ASSERT_EQ(outs.size(), 4u);
    EXPECT_EQ(outs[0].data, first);
    EXPECT_TRUE(outs[1].data.empty());
    EXPECT_TRUE(outs[2].data.empty());
    EXPECT_EQ(outs[3].data, second);
    EXPECT_EQ(outs[1].length, 20u);
    // The lengths are there either way.
    EXPECT_EQ(dev->RecordText(), "OUT 02 len=10\nOUT 02 len=20\nOUT 02 len=10\nOUT 02 len=20\n");
}

TEST_F(UsbStackTest, ControlRequests) {
    auto dev = Loopback();
    uint8_t buf[64] = {};
    USB_DEVICE_REQUEST rq{0xC0, kLoopbackPattern, 5, 0, 16};
    USB_TRANSFER t = F()->lpIssueVendorTransfer(a_->device, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                                &rq, buf, 0);
    EXPECT_EQ(StatusOf(t).bytes, 5u);
    EXPECT_EQ(buf[4], 4);
    F()->lpCloseTransfer(t);
    // A short answer without USB_SHORT_TRANSFER_OK: underrun, as GetDescriptor callers expect.
    t = F()->lpGetDescriptor(a_->device, nullptr, nullptr, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 64, buf);
    Status s = StatusOf(t);
    EXPECT_EQ(s.bytes, 39u);
    EXPECT_EQ(s.error, USB_DATA_UNDERRUN_ERROR);
    F()->lpCloseTransfer(t);
    // Unknown vendor request and a scripted stall.
    USB_DEVICE_REQUEST bad{0x40, 0x77, 1, 2, 0};
    t = F()->lpIssueVendorTransfer(a_->device, nullptr, nullptr, 0, &bad, nullptr, 0);
    EXPECT_EQ(StatusOf(t).error, USB_STALL_ERROR);
    F()->lpCloseTransfer(t);
    dev->AddFault(Fault::FailRequest(0xC0, kLoopbackPattern, USB_DEVICE_NOT_RESPONDING_ERROR));
    t = F()->lpIssueVendorTransfer(a_->device, nullptr, nullptr, USB_IN_TRANSFER, &rq, buf, 0);
    EXPECT_EQ(StatusOf(t).error, USB_DEVICE_NOT_RESPONDING_ERROR);
    F()->lpCloseTransfer(t);
    // Interrupt endpoint fed by the OUT data stage of a vendor request.
    USB_DEVICE_REQUEST ring{0x40, kLoopbackSendInterrupt, 0, 0, 2};
    uint8_t note[2] = {0xA1, 0x20};
    F()->lpCloseTransfer(F()->lpIssueVendorTransfer(a_->device, nullptr, nullptr, 0, &ring, note, 0));
    USB_ENDPOINT_DESCRIPTOR e{7, 5, 0x83, 3, 64, 9};
    USB_PIPE ip = F()->lpOpenPipe(a_->device, &e);
    t = F()->lpIssueInterruptTransfer(ip, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 64, buf, 0);
    EXPECT_EQ(StatusOf(t).bytes, 2u);
    EXPECT_EQ(buf[0], 0xA1);
    F()->lpCloseTransfer(t);
    EXPECT_EQ(dev->RecordText(),
              "SETUP C0 02 05 00 00 00 10 00\n"
              "SETUP 80 06 00 02 00 00 40 00\n"
              "SETUP 40 77 01 00 02 00 00 00\n"
              "SETUP C0 02 05 00 00 00 10 00\n"
              "SETUP 40 01 00 00 00 00 02 00 DATA A1 20\n");
}

TEST_F(UsbStackTest, AbortKeepsPartialBytesAndCloseSilencesRoutine) {
    auto dev = Loopback();
    USB_PIPE in = Pipe(0x81);
    std::vector<uint8_t> buf(4096);
    // 1024 bytes of whole packets without an end: the transfer stays open.
    dev->SendIn(0x81, std::vector<uint8_t>(1024, 0x5A), false);
    USB_TRANSFER t = F()->lpIssueBulkTransfer(in, UsbTestRoutine, a_, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                              4096, buf.data(), 0);
    Sleep(10);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));
    EXPECT_TRUE(F()->lpAbortTransfer(t, 0));
    EXPECT_TRUE(F()->lpIsTransferComplete(t));
    Status s = StatusOf(t);
    EXPECT_EQ(s.bytes, 1024u);
    EXPECT_EQ(s.error, USB_CANCELED_ERROR);
    Sleep(10);
    EXPECT_EQ(Count(a_, kUsbTestRoutine), 1);
    F()->lpCloseTransfer(t);

    // Closed while pending: aborted, and its routine never runs.
    dev->AddFault(Fault::Delay(0x81, 100));
    dev->SendIn(0x81, {9});
    t = F()->lpIssueBulkTransfer(in, UsbTestRoutine, a_, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4096, buf.data(), 0);
    Sleep(10);  // the device holds it now
    EXPECT_TRUE(F()->lpCloseTransfer(t));
    Sleep(200);
    EXPECT_EQ(Count(a_, kUsbTestRoutine), 1);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));  // the handle is gone
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The byte is still queued for the next transfer.
    EXPECT_EQ(dev->QueuedInBytes(0x81), 1u);

    // AbortPipeTransfers takes every pending transfer of the pipe.
    USB_TRANSFER t1 = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_NO_WAIT, 512, buf.data(), 0);
    USB_TRANSFER t2 =
        F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_NO_WAIT, 512, buf.data() + 512, 0);
    Sleep(5);
    EXPECT_TRUE(F()->lpIsTransferComplete(t1));  // took the queued byte (short: underrun)
    EXPECT_FALSE(F()->lpIsTransferComplete(t2));
    EXPECT_TRUE(F()->lpAbortPipeTransfers(in, 0));
    EXPECT_EQ(StatusOf(t2).error, USB_CANCELED_ERROR);
    F()->lpCloseTransfer(t1);
    F()->lpCloseTransfer(t2);
}

TEST_F(UsbStackTest, UnplugFailsPendingTransfersBeforeClose) {
    auto dev = Loopback();
    USB_PIPE in = Pipe(0x81);
    uint8_t buf[512];
    USB_TRANSFER t = F()->lpIssueBulkTransfer(in, UsbTestRoutine, a_, USB_IN_TRANSFER, 512, buf, 0);
    {
        std::lock_guard lk(a_->m);
        a_->watch = t;
    }
    ASSERT_TRUE(ce::usb::Unplug(dev));
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 1000));
    std::lock_guard lk(a_->m);
    ASSERT_EQ(a_->notes.size(), 2u);
    EXPECT_EQ(a_->notes[0].code, kUsbTestRoutine);
    EXPECT_EQ(a_->notes[1].code, USB_CLOSE_DEVICE);
    EXPECT_NE(a_->notes[1].thread, a_->attachThread);
    EXPECT_TRUE(a_->watchCompleteAtClose);
    EXPECT_EQ(a_->watchErrorAtClose, USB_DEVICE_NOT_RESPONDING_ERROR);
    // The device handle is gone; the transfer can still be read and closed.
    EXPECT_EQ(a_->funcs->lpGetDeviceInfo(a_->device), nullptr);
    EXPECT_TRUE(a_->funcs->lpCloseTransfer(t));
    EXPECT_EQ(a_->funcs->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER, 512, buf, 0), nullptr);
}

TEST_F(UsbStackTest, PullAfterNthTransfer) {
    auto dev = Loopback();
    dev->AddFault(Fault::PullAfter(0x02, 2));
    USB_PIPE out = Pipe(0x02);
    uint8_t b[4] = {};
    F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, b, 0));
    EXPECT_TRUE(dev->OnBus());
    F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, b, 0));
    Sleep(10);
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 1000));
    EXPECT_FALSE(dev->OnBus());
    EXPECT_EQ(Count(a_, USB_CLOSE_DEVICE), 1);
}

// The module leaves the bus after the nth request of the enumeration (the
// fourth is SET_CONFIGURATION): no driver hears of an enumeration that failed;
// a driver that was attached hears USB_CLOSE_DEVICE once, after its attach.
TEST_F(UsbStackTest, PullDuringEnumerationAndAttach) {
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, kLoopPid), u"UsbTestA", u"usbtest_a.dll");
    for (uint32_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        auto d = std::make_shared<SimDevice>("loop", LoopbackDescriptors(ids::kVendorId, kLoopPid, 512),
                                             std::make_shared<LoopbackPersonality>());
        d->AddFault(Fault::PullAfter(0, nth));
        const int before = a_->attaches;
        ASSERT_TRUE(ce::usb::Plug(d));
        for (int i = 0; i < 100 && d->OnBus(); ++i) Sleep(1);
        ASSERT_FALSE(d->OnBus());
        ASSERT_TRUE(ce::usb::WaitDetached(d, 1000));
        if (nth < 4) {
            EXPECT_EQ(a_->attaches, before);
            continue;
        }
        ASSERT_EQ(a_->attaches, before + 1);
        std::lock_guard lk(a_->m);
        ASSERT_EQ(a_->notes.size(), 1u);
        EXPECT_EQ(a_->notes[0].code, USB_CLOSE_DEVICE);
        EXPECT_NE(a_->notes[0].thread, a_->attachThread);
    }
}

TEST_F(UsbStackTest, SuspendHoldsInTransfers) {
    auto dev = Loopback();
    USB_PIPE in = Pipe(0x81);
    ASSERT_NE(F()->lpSuspendDevice, nullptr);
    ASSERT_TRUE(F()->lpSuspendDevice(a_->device, 0));
    // Inline notification: inside the call, on the caller's thread.
    ASSERT_EQ(Count(a_, USB_SUSPENDED_DEVICE), 1);
    EXPECT_EQ(a_->notes.back().thread, GetCurrentThreadId());
    dev->SendIn(0x81, {1, 2, 3});
    uint8_t buf[512];
    USB_TRANSFER t = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK |
                                              USB_NO_WAIT, 512, buf, 0);
    Sleep(1000);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));
    ASSERT_TRUE(F()->lpResumeDevice(a_->device, 0));
    EXPECT_EQ(Count(a_, USB_RESUMED_DEVICE), 1);
    Sleep(5);
    EXPECT_TRUE(F()->lpIsTransferComplete(t));
    EXPECT_EQ(StatusOf(t).bytes, 3u);
    F()->lpCloseTransfer(t);

    // Reported later, on the stack's thread; a failing suspend reports nothing.
    dev->SetPowerNotify(PowerNotify::Later, 30);
    dev->AddFault(Fault::FailSuspend());
    EXPECT_FALSE(F()->lpSuspendDevice(a_->device, 0));
    ASSERT_TRUE(F()->lpSuspendDevice(a_->device, 0));
    EXPECT_EQ(Count(a_, USB_SUSPENDED_DEVICE), 1);
    Sleep(50);
    ASSERT_EQ(Count(a_, USB_SUSPENDED_DEVICE), 2);
    EXPECT_NE(a_->notes.back().thread, GetCurrentThreadId());
}

TEST_F(UsbStackTest, ProfileWithoutSuspendLeavesEntriesOut) {
    auto m = MakeModule(ids::DeviceType::Ulvo3000, ids::Mode::Download, nullptr);
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, ids::kOlderDownloadProduct), u"UsbTestA",
                                  u"usbtest_a.dll");
    ASSERT_TRUE(ce::usb::Plug(m));
    ASSERT_TRUE(ce::usb::WaitAttached(m, 1000));
    EXPECT_EQ(F()->lpSuspendDevice, nullptr);
    EXPECT_EQ(F()->lpResumeDevice, nullptr);
    EXPECT_NE(F()->lpIssueBulkTransfer, nullptr);
}

TEST_F(UsbStackTest, InDataFaults) {
    auto dev = Loopback(64);
    USB_PIPE in = Pipe(0x81);
    auto read = [&]() {
        std::vector<uint8_t> b(256);
        USB_TRANSFER t =
            F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 256, b.data(), 0);
        b.resize(StatusOf(t).bytes);
        F()->lpCloseTransfer(t);
        return b;
    };
    dev->AddFault(Fault::Drop(0x81));
    dev->SendIn(0x81, {1});
    dev->SendIn(0x81, {2});
    EXPECT_EQ(read(), std::vector<uint8_t>{2});
    dev->AddFault(Fault::Split(0x81, 2));
    dev->SendIn(0x81, {1, 2, 3});
    EXPECT_EQ(read(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(read(), std::vector<uint8_t>{3});
    dev->AddFault(Fault::Merge(0x81));
    dev->SendIn(0x81, {4});
    dev->SendIn(0x81, {5});
    EXPECT_EQ(read(), (std::vector<uint8_t>{4, 5}));
    dev->AddFault(Fault::Corrupt(0x81, 1, 0x0F));
    dev->SendIn(0x81, {0, 0, 0});
    EXPECT_EQ(read(), (std::vector<uint8_t>{0, 0x0F, 0}));
}

TEST_F(UsbStackTest, ReenumerationComesBackAfterDelay) {
    auto m = MakeModule(ids::DeviceType::T9x30, ids::Mode::Download, nullptr);
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, ids::kDownloadProduct), u"UsbTestA",
                                  u"usbtest_a.dll");
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, ids::kProduct9x30), u"UsbTestB",
                                  u"usbtest_b.dll");
    ASSERT_TRUE(ce::usb::Plug(m));
    ASSERT_TRUE(ce::usb::WaitAttached(m, 1000));
    EXPECT_EQ(a_->attaches, 1);
    DWORD start = GetTickCount();
    m->Reenumerate(ModuleDescriptors(ids::DeviceType::T9x30, ids::Mode::Application), nullptr, 3000);
    Sleep(10);
    ASSERT_TRUE(ce::usb::WaitDetached(m, 1000));
    EXPECT_EQ(Count(a_, USB_CLOSE_DEVICE), 1);
    Sleep(2980);
    EXPECT_FALSE(m->OnBus());
    EXPECT_EQ(b_->attaches, 0);
    Sleep(20);
    ASSERT_TRUE(m->OnBus());
    ASSERT_TRUE(ce::usb::WaitAttached(m, 1000));
    EXPECT_EQ(b_->attaches, 1);
    EXPECT_GE(GetTickCount() - start, 3000u);
    EXPECT_EQ(F()->lpGetDeviceInfo(a_->device), nullptr);  // the download-mode handle is stale
    EXPECT_EQ(b_->funcs->lpGetDeviceInfo(b_->device)->Descriptor.idProduct, ids::kProduct9x30);
}

TEST_F(UsbStackTest, InstallDriverCallsTheExport) {
    EXPECT_TRUE(ce::usb::InstallDriver(u"usbtest_b.dll"));
    EXPECT_EQ(b_->installs, 1);
    // The driver registered itself for class 0xFE on any device.
    auto d = std::make_shared<SimDevice>("classy", LoopbackDescriptors(0x1111, 0x2222), nullptr);
    Descriptors desc = d->CurrentDescriptors();
    desc.interfaces[0].cls = 0xFE;
    d->SetIdentity(desc, nullptr);
    ASSERT_TRUE(ce::usb::Plug(d));
    ASSERT_TRUE(ce::usb::WaitAttached(d, 1000));
    EXPECT_EQ(b_->attaches, 1);
    EXPECT_EQ(b_->settings.dwVendorId, USB_NO_INFO);
    EXPECT_EQ(b_->settings.dwInterfaceClass, 0xFEu);
}

}  // namespace

// IN transfers that find their data queued complete inside the issue; those
// that do not wait for the device. Both ways give the same bytes and status,
// also when the data comes in pieces, overruns or ends with a zero-length packet.
TEST_F(UsbStackTest, QueuedAndWaitingInTransfersAgree) {
    struct Write {
        size_t length;
        bool end;
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        DWORD room, flags;
        DWORD bytes, error;
        size_t left;  // bytes still queued afterwards
    } cases[] = {
        {"short packet", {{10, true}}, 256, USB_SHORT_TRANSFER_OK, 10, USB_NO_ERROR, 0},
        {"short refused", {{10, true}}, 256, 0, 10, USB_DATA_UNDERRUN_ERROR, 0},
        {"whole packets and a zero-length packet", {{128, true}}, 256, USB_SHORT_TRANSFER_OK, 128, USB_NO_ERROR, 0},
        {"pieces fill the buffer", {{64, false}, {64, false}}, 128, 0, 128, USB_NO_ERROR, 0},
        {"pieces end short", {{64, false}, {64, false}, {5, true}}, 256, USB_SHORT_TRANSFER_OK, 133, USB_NO_ERROR, 0},
        {"full buffer leaves the rest", {{192, false}}, 128, 0, 128, USB_NO_ERROR, 64},
        {"packet larger than the room", {{128, false}}, 100, USB_SHORT_TRANSFER_OK, 100, USB_DATA_OVERRUN_ERROR, 0},
        {"zero-length transfer", {{0, true}}, 0, 0, 0, USB_NO_ERROR, 0},
    };
    for (const Case &c : cases) {
        for (bool queued : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (queued ? " (queued)" : " (waiting)"));
            auto dev = Loopback(64);
            USB_PIPE in = Pipe(0x81);
            std::vector<uint8_t> stream;
            auto send = [&] {
                for (size_t i = 0; i < c.writes.size(); ++i) {
                    std::vector<uint8_t> w(c.writes[i].length);
                    for (size_t j = 0; j < w.size(); ++j) w[j] = uint8_t(i * 50 + j);
                    stream.insert(stream.end(), w.begin(), w.end());
                    dev->SendIn(0x81, w, c.writes[i].end);
                }
            };
            std::vector<uint8_t> buf(c.room + 1, 0xEE);
            if (queued) send();
            USB_TRANSFER t = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_NO_WAIT | c.flags,
                                                      c.room, buf.data(), 0);
            ASSERT_NE(t, nullptr);
            if (queued) {
                EXPECT_TRUE(F()->lpIsTransferComplete(t));  // inside the issue
            } else {
                EXPECT_FALSE(F()->lpIsTransferComplete(t));
                send();
                Sleep(5);
            }
            ASSERT_TRUE(F()->lpIsTransferComplete(t));
            Status s = StatusOf(t);
            EXPECT_EQ(s.bytes, c.bytes);
            EXPECT_EQ(s.error, c.error);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + s.bytes, stream.begin()));
            EXPECT_EQ(buf[c.room], 0xEE);
            EXPECT_EQ(dev->QueuedInBytes(0x81), c.left);
            F()->lpCloseTransfer(t);
            ASSERT_TRUE(ce::usb::Unplug(dev));
            ASSERT_TRUE(ce::usb::WaitDetached(dev, 1000));
        }
    }
}

namespace {
struct OrderLog {
    std::mutex m;
    std::vector<int> order;
};
struct OrderTag {
    OrderLog *log;
    int id;
};
DWORD OrderRoutine(LPVOID p) {
    auto *tag = static_cast<OrderTag *>(p);
    std::lock_guard lk(tag->log->m);
    tag->log->order.push_back(tag->id);
    return 0;
}
}  // namespace

// A transfer issued behind one that still waits for data waits its turn,
// even when the data it could take is already there; completions keep the
// order of the issues.
TEST_F(UsbStackTest, InTransfersCompleteInIssueOrder) {
    auto dev = Loopback(64);
    USB_PIPE in = Pipe(0x81);
    OrderLog log;
    OrderTag first{&log, 1}, second{&log, 2};
    std::vector<uint8_t> a(1024), b(64);
    USB_TRANSFER ta = F()->lpIssueBulkTransfer(in, OrderRoutine, &first, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                               DWORD(a.size()), a.data(), 0);
    dev->SendIn(0x81, std::vector<uint8_t>(64, 0x11), false);  // a piece: the first stays open
    USB_TRANSFER tb = F()->lpIssueBulkTransfer(in, OrderRoutine, &second, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                               DWORD(b.size()), b.data(), 0);
    Sleep(5);
    EXPECT_FALSE(F()->lpIsTransferComplete(ta));
    EXPECT_FALSE(F()->lpIsTransferComplete(tb));
    dev->SendIn(0x81, {1, 2, 3});
    dev->SendIn(0x81, {9});
    Sleep(5);
    EXPECT_EQ(StatusOf(ta).bytes, 67u);
    EXPECT_EQ(a[64], 1);
    EXPECT_EQ(StatusOf(tb).bytes, 1u);
    EXPECT_EQ(b[0], 9);
    {
        std::lock_guard lk(log.m);
        EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
    }
    // Many transfers finished inside their issues: each routine once, in order, on the stack's thread.
    std::vector<OrderTag> tags;
    for (int i = 0; i < 20; ++i) tags.push_back({&log, 10 + i});
    dev->SendIn(0x81, std::vector<uint8_t>(20 * 64, 0x22), false);
    std::vector<USB_TRANSFER> ts;
    std::vector<uint8_t> buf(20 * 64);
    for (int i = 0; i < 20; ++i)
        ts.push_back(F()->lpIssueBulkTransfer(in, OrderRoutine, &tags[i], USB_IN_TRANSFER, 64, buf.data() + i * 64, 0));
    Sleep(5);
    {
        std::lock_guard lk(log.m);
        ASSERT_EQ(log.order.size(), 22u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(log.order[2 + i], 10 + i);
    }
    for (USB_TRANSFER t : ts) {
        EXPECT_EQ(StatusOf(t).bytes, 64u);
        F()->lpCloseTransfer(t);
    }
    F()->lpCloseTransfer(ta);
    F()->lpCloseTransfer(tb);
}

// Fault rules for an endpoint act on its transfers also when their data is
// already queued: counted in order, with the bytes kept for later transfers.
TEST_F(UsbStackTest, FaultRulesActOnTransfersWithQueuedData) {
    auto dev = Loopback(64);
    USB_PIPE in = Pipe(0x81);
    auto read = [&](DWORD *error = nullptr) {
        std::vector<uint8_t> b(256);
        USB_TRANSFER t =
            F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 256, b.data(), 0);
        Status s = StatusOf(t);
        if (error) *error = s.error;
        b.resize(s.bytes);
        F()->lpCloseTransfer(t);
        return b;
    };
    using V = std::vector<uint8_t>;
    // Fail the second transfer: nothing moves, its data goes to the third.
    dev->AddFault(Fault::FailEndpoint(0x81, USB_DEVICE_NOT_RESPONDING_ERROR).Skip(1));
    for (uint8_t i = 1; i <= 3; ++i) dev->SendIn(0x81, {i});
    DWORD err = 0;
    EXPECT_EQ(read(&err), V{1});
    EXPECT_EQ(read(&err), V{});
    EXPECT_EQ(err, USB_DEVICE_NOT_RESPONDING_ERROR);
    EXPECT_EQ(read(&err), V{2});
    EXPECT_EQ(err, USB_NO_ERROR);
    // A stall halts the endpoint until the pipe is reset.
    dev->AddFault(Fault::StallEndpoint(0x81));
    EXPECT_EQ(read(&err), V{});
    EXPECT_EQ(err, USB_STALL_ERROR);
    EXPECT_EQ(read(&err), V{});
    EXPECT_EQ(err, USB_STALL_ERROR);
    EXPECT_TRUE(F()->lpResetPipe(in));
    EXPECT_EQ(read(&err), V{3});
    // A delay holds the transfer although its data waits.
    dev->AddFault(Fault::Delay(0x81, 50));
    dev->SendIn(0x81, {4});
    DWORD start = GetTickCount();
    EXPECT_EQ(read(), V{4});
    EXPECT_GE(GetTickCount() - start, 50u);
    // The module leaves right after the matched transfer.
    dev->AddFault(Fault::PullAfter(0x81, 2));
    dev->SendIn(0x81, {5});
    dev->SendIn(0x81, {6});
    dev->SendIn(0x81, {7});
    EXPECT_EQ(read(), V{5});
    EXPECT_TRUE(dev->OnBus());
    EXPECT_EQ(read(), V{6});
    Sleep(10);
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 1000));
    EXPECT_FALSE(dev->OnBus());
}

// A transfer pending when the device is suspended stays pending while data
// arrives, and completes after the resume.
TEST_F(UsbStackTest, SuspendWithATransferPending) {
    auto dev = Loopback(64);
    USB_PIPE in = Pipe(0x81);
    uint8_t buf[256];
    USB_TRANSFER t = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK |
                                              USB_NO_WAIT, sizeof buf, buf, 0);
    Sleep(5);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));
    ASSERT_TRUE(F()->lpSuspendDevice(a_->device, 0));
    dev->SendIn(0x81, {1, 2, 3});
    // Issued while suspended with data queued: also held.
    uint8_t buf2[256];
    USB_TRANSFER t2 = F()->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK |
                                               USB_NO_WAIT, sizeof buf2, buf2, 0);
    dev->SendIn(0x81, {4});
    Sleep(500);
    EXPECT_FALSE(F()->lpIsTransferComplete(t));
    EXPECT_FALSE(F()->lpIsTransferComplete(t2));
    ASSERT_TRUE(F()->lpResumeDevice(a_->device, 0));
    Sleep(5);
    ASSERT_TRUE(F()->lpIsTransferComplete(t));
    EXPECT_EQ(StatusOf(t).bytes, 3u);
    EXPECT_EQ(StatusOf(t2).bytes, 1u);
    EXPECT_EQ(buf2[0], 4);
    F()->lpCloseTransfer(t);
    F()->lpCloseTransfer(t2);
}

// CloseTransfer returns only after a routine that is running has returned; a
// routine may close its own transfer.
TEST_F(UsbStackTest, CloseWaitsForARunningRoutine) {
    auto dev = Loopback(64);
    USB_PIPE in = Pipe(0x81);
    UsbTestHeldRoutine h;
    h.funcs = F();
    uint8_t buf[64];
    dev->SendIn(0x81, {1, 2});
    USB_TRANSFER t = F()->lpIssueBulkTransfer(in, UsbTestHeldRoutine::Run, &h, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                              sizeof buf, buf, 0);
    ASSERT_EQ(WaitForSingleObject(h.entered, 1000), WAIT_OBJECT_0);
    UsbTestCloser c{F(), t, &h};
    HANDLE th = CreateThread(nullptr, 0, UsbTestCloser::Run, &c, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(th, 100), DWORD(WAIT_TIMEOUT));  // held by the routine
    SetEvent(h.release);
    ASSERT_EQ(WaitForSingleObject(th, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(c.routineHadReturned);
    CloseHandle(th);

    // The routine closes its own transfer.
    h.returned = false;
    dev->SendIn(0x81, {3});
    h.self = F()->lpIssueBulkTransfer(in, UsbTestHeldRoutine::Run, &h, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof buf,
                                      buf, 0);
    ASSERT_EQ(WaitForSingleObject(h.entered, 1000), WAIT_OBJECT_0);
    SetEvent(h.release);
    for (int i = 0; i < 100 && !h.returned; ++i) Sleep(1);
    EXPECT_TRUE(h.returned);
    EXPECT_FALSE(F()->lpIsTransferComplete(h.self));  // closed: the handle is gone
}

// ---- transfers served on the issuing thread ------------------------------------------

namespace {
// Records which thread made each personality call and whether two calls ever
// overlapped. A vendor request 0x31 holds its call until `release` is set
// (telling `entered` first); OnBulkOut of a transfer whose first byte is 0x77
// adds a pull rule for that very transfer.
class Watcher : public Personality {
public:
    HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Watcher() override {
        CloseHandle(entered);
        CloseHandle(release);
    }
    ControlReply OnControl(SimDevice &, const Setup &s, const std::vector<uint8_t> &,
                           std::vector<uint8_t> &) override {
        Enter("control", s.bRequest);
        if (s.bRequest == 0x31) {
            SetEvent(entered);
            WaitForSingleObject(release, INFINITE);
        }
        Leave();
        return ControlReply::Ack;
    }
    void OnBulkOut(SimDevice &dev, uint8_t ep, const std::vector<uint8_t> &data) override {
        Enter("out", data.empty() ? 0 : data[0]);
        if (!data.empty() && data[0] == 0x77) dev.AddFault(Fault::PullAfter(ep, 1));
        Leave();
    }
    struct Call {
        std::string what;
        int arg;
        DWORD thread;
    };
    std::vector<Call> Calls() {
        std::lock_guard lk(m_);
        return calls_;
    }
    std::atomic<int> overlaps{0};

private:
    void Enter(const char *what, int arg) {
        if (inside_.fetch_add(1) != 0) ++overlaps;
        std::lock_guard lk(m_);
        calls_.push_back({what, arg, GetCurrentThreadId()});
    }
    void Leave() { inside_.fetch_sub(1); }
    std::mutex m_;
    std::vector<Call> calls_;
    std::atomic<int> inside_{0};
};

struct Issuer {
    LPCUSB_FUNCS funcs;
    USB_HANDLE device;
    USB_PIPE out = nullptr;  // null: the vendor request 0x31
    uint8_t byte = 0;
    DWORD error = 0xFFFF;
};
DWORD IssuerMain(LPVOID p) {
    auto *i = static_cast<Issuer *>(p);
    USB_TRANSFER t;
    if (i->out) {
        t = i->funcs->lpIssueBulkTransfer(i->out, nullptr, nullptr, 0, 1, &i->byte, 0);
    } else {
        USB_DEVICE_REQUEST rq{0x40, 0x31, 0, 0, 0};
        t = i->funcs->lpIssueVendorTransfer(i->device, nullptr, nullptr, 0, &rq, nullptr, 0);
    }
    DWORD bytes = 0;
    i->funcs->lpGetTransferStatus(t, &bytes, &i->error);
    i->funcs->lpCloseTransfer(t);
    return 0;
}
}  // namespace

class UsbIssuingThreadTest : public UsbStackTest {
protected:
    std::shared_ptr<SimDevice> Plug(std::shared_ptr<Personality> p) {
        auto d = std::make_shared<SimDevice>("watch", LoopbackDescriptors(ids::kVendorId, kLoopPid, 64), p);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(ids::kVendorId, kLoopPid), u"UsbTestA", u"usbtest_a.dll");
        EXPECT_TRUE(ce::usb::Plug(d));
        EXPECT_TRUE(ce::usb::WaitAttached(d, 1000));
        return d;
    }
};

// With nothing ahead of it, an OUT transfer and a control request are taken
// by the personality on the thread that issues them: no hand-off to the
// module's thread and back.
TEST_F(UsbIssuingThreadTest, OutDataAndControlRequestsAreTakenOnTheIssuingThread) {
    auto w = std::make_shared<Watcher>();
    auto dev = Plug(w);
    USB_PIPE out = Pipe(0x02);
    uint8_t b = 0x12;
    F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 1, &b, 0));
    USB_DEVICE_REQUEST rq{0x40, 0x20, 0, 0, 0};
    F()->lpCloseTransfer(F()->lpIssueVendorTransfer(a_->device, nullptr, nullptr, 0, &rq, nullptr, 0));
    auto calls = w->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "out");
    EXPECT_EQ(calls[1].what, "control");
    for (auto &c : calls) EXPECT_EQ(c.thread, GetCurrentThreadId()) << c.what;
    EXPECT_EQ(dev->RecordText(), "OUT 02 len=1\nSETUP 40 20 00 00 00 00 00 00\n");
}

// Personality calls come one at a time though they now come from several
// threads: an OUT transfer issued while a control request is inside the
// personality waits until that call has returned.
TEST_F(UsbIssuingThreadTest, PersonalityCallsFromSeveralThreadsComeOneAtATime) {
    auto w = std::make_shared<Watcher>();
    auto dev = Plug(w);
    Issuer control{F(), a_->device};
    Issuer out{F(), a_->device, Pipe(0x02), 0x42};
    HANDLE tc = CreateThread(nullptr, 0, IssuerMain, &control, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(w->entered, 1000), WAIT_OBJECT_0);
    HANDLE to = CreateThread(nullptr, 0, IssuerMain, &out, 0, nullptr);
    // Virtual time moves only once every thread is blocked: the OUT issuer
    // has either entered the personality or waits for it.
    Sleep(50);
    EXPECT_EQ(w->Calls().size(), 1u);
    SetEvent(w->release);
    ASSERT_EQ(WaitForSingleObject(tc, 1000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(to, 1000), WAIT_OBJECT_0);
    CloseHandle(tc);
    CloseHandle(to);
    EXPECT_EQ(w->overlaps.load(), 0);
    auto calls = w->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "control");
    EXPECT_EQ(calls[1].what, "out");
    EXPECT_EQ(control.error, USB_NO_ERROR);
    EXPECT_EQ(out.error, USB_NO_ERROR);
}

// A pull rule the personality adds for the OUT transfer it takes on the
// issuing thread: the transfer completes and the module leaves, unplugged by
// its own thread (an unplug on the issuing thread would wait for the very
// issue it is inside).
TEST_F(UsbIssuingThreadTest, APullMatchedOnTheIssuingThreadIsTheModulesThreadsToDo) {
    auto w = std::make_shared<Watcher>();
    auto dev = Plug(w);
    Issuer out{F(), a_->device, Pipe(0x02), 0x77};
    HANDLE t = CreateThread(nullptr, 0, IssuerMain, &out, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(out.error, USB_NO_ERROR);
    for (int i = 0; i < 100 && dev->OnBus(); ++i) Sleep(1);
    EXPECT_FALSE(dev->OnBus());
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 1000));
    EXPECT_EQ(Count(a_, USB_CLOSE_DEVICE), 1);
    ASSERT_EQ(w->Calls().size(), 1u);
}

namespace {
// Answers the vendor request 0x33 (IN, 2 bytes) only after 2 s of platform
// time, and leaves the bus as it starts to answer (as a module that resets),
// to come back 500 ms later.
class SlowAnswerThenLeave : public Personality {
public:
    std::atomic<DWORD> answeredAt{0};
    ControlReply OnControl(SimDevice &dev, const Setup &s, const std::vector<uint8_t> &,
                           std::vector<uint8_t> &reply) override {
        if (s.bRequest != 0x33) return ControlReply::Stall;
        dev.Reenumerate(500);
        Sleep(2000);
        reply = {0xA5, 0x5A};
        answeredAt = GetTickCount();
        return ControlReply::Ack;
    }
};

struct SlowRequest {
    LPCUSB_FUNCS funcs;
    USB_HANDLE device;
    uint8_t data[2] = {};
    DWORD bytes = 0, error = 0xFFFF;
    std::atomic<bool> done{false};
    static DWORD Run(LPVOID p) {
        auto *r = static_cast<SlowRequest *>(p);
        USB_DEVICE_REQUEST rq{0xC0, 0x33, 0, 0, 2};
        USB_TRANSFER t = r->funcs->lpIssueVendorTransfer(r->device, nullptr, nullptr,
                                                        USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &rq, r->data, 0);
        if (t) {
            r->funcs->lpGetTransferStatus(t, &r->bytes, &r->error);
            r->funcs->lpCloseTransfer(t);
        }
        r->done = true;
        return 0;
    }
};
}  // namespace

// An answer given on the issuing thread that waits 2 s on the platform clock
// while the module leaves the bus: the unplug waits for the answer (it must
// not reach the module during it) in a kernel wait, so virtual time moves,
// the answer goes out whole, and then the module leaves and comes back.
TEST_F(UsbIssuingThreadTest, AnAnswerThatWaitsOnTheClockWhileTheModuleLeavesGoesOutWhole) {
    auto p = std::make_shared<SlowAnswerThenLeave>();
    auto dev = Plug(p);
    std::mutex m;
    std::vector<DWORD> unplugged;  // tick of each unplug
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        if (e.kind != ce::usb::BusEvent::Unplugged) return;
        std::lock_guard lk(m);
        unplugged.push_back(GetTickCount());
    });
    SlowRequest r{F(), a_->device};
    const DWORD start = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, SlowRequest::Run, &r, 0, nullptr);
    EXPECT_TRUE(ce::testing::AwaitWithMovingTime(r.done, 2000)) << "virtual time stopped during the answer";
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(r.error, USB_NO_ERROR);
    ASSERT_EQ(r.bytes, 2u);
    EXPECT_EQ(r.data[0], 0xA5);
    EXPECT_EQ(r.data[1], 0x5A);
    EXPECT_GE(p->answeredAt - start, 2000u);
    // The module left once the answer had gone out, and is back.
    Sleep(1000);
    EXPECT_TRUE(ce::usb::WaitAttached(dev, 1000));
    ce::usb::SetBusListener({});
    ASSERT_EQ(unplugged.size(), 1u);
    EXPECT_GE(unplugged[0] - start, p->answeredAt - start);
    std::lock_guard lk(a_->m);
    EXPECT_EQ(a_->attaches, 2);
}

// The recorder can be switched off, or keep only the first records.
TEST_F(UsbStackTest, RecorderOffOrCapped) {
    auto dev = Loopback(64);
    USB_PIPE out = Pipe(0x02);
    std::vector<uint8_t> b(10, 0x11);
    auto send = [&] {
        F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, DWORD(b.size()), b.data(), 0));
    };
    dev->ClearRecords();
    dev->SetRecording(false);
    send();
    EXPECT_TRUE(dev->Records().empty());
    dev->SetRecording(true);
    dev->CapRecords(2);
    send();
    send();
    send();
    auto records = dev->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, b);
}

namespace {
// Where a test holds one of the module's threads (SetSeam), and what the
// re-enumeration's thread said when its return was made or given up.
struct Hold {
    HANDLE held = nullptr, go = nullptr, done = nullptr;
    SeamPoint at = SeamPoint::Published;
    std::atomic<bool> back{false};
};
Hold g_hold;

void HoldAt(SeamPoint point, bool back) {
    if (point == g_hold.at) {
        SetEvent(g_hold.held);
        WaitForSingleObject(g_hold.go, 5000);
    }
    if (point == SeamPoint::Returned) {
        g_hold.back = back;
        SetEvent(g_hold.done);
    }
}

// The personality's arrivals and departures, and what the test notes between them.
class Journal : public Personality {
public:
    void OnAttach(SimDevice &) override { Note("attach"); }
    void OnDetach(SimDevice &) override { Note("detach"); }
    void Note(const char *what) {
        std::lock_guard lk(m_);
        entries_.push_back(what);
    }
    std::vector<std::string> Entries() {
        std::lock_guard lk(m_);
        return entries_;
    }

private:
    std::mutex m_;
    std::vector<std::string> entries_;
};

// The bus side of a module attached by the test itself: nothing is issued.
struct NoPort : ce::usb::BusPort {
    void Complete(ce::usb::Urb *) override {}
    void PowerNotify(DWORD) override {}
    void RemoteWakeup() override {}
};

struct BusSide {
    std::shared_ptr<SimDevice> dev;
    std::shared_ptr<Journal> journal;
    NoPort port;
    static DWORD Attach(LPVOID p) {
        auto *b = static_cast<BusSide *>(p);
        b->dev->OnAttach(&b->port);
        return 0;
    }
    static DWORD Detach(LPVOID p) {
        auto *b = static_cast<BusSide *>(p);
        b->dev->OnDetach();
        b->journal->Note("unplugged");
        return 0;
    }
};
}  // namespace

class SimSeamTest : public UsbIssuingThreadTest {
protected:
    void SetUp() override {
        UsbIssuingThreadTest::SetUp();
        g_hold.held = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_hold.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_hold.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_hold.back = false;
    }
    void TearDown() override {
        SetSeam(nullptr);
        SetEvent(g_hold.go);
        ce::usb::UnplugAll();
        Quiesce();
        for (HANDLE *h : {&g_hold.held, &g_hold.go, &g_hold.done}) {
            CloseHandle(*h);
            *h = nullptr;
        }
        UsbIssuingThreadTest::TearDown();
    }
    void HoldThreadAt(SeamPoint point) {
        g_hold.at = point;
        ResetEvent(g_hold.go);
        SetSeam(HoldAt);
    }
};

// The module's session is published whole: an unplug that takes it while the
// plug is held between its publication and the start of its engine stops the
// engine before it returns, and the personality hears nothing after it.
TEST_F(SimSeamTest, AnUnplugBeforeTheEngineStartsStopsTheEngine) {
    auto journal = std::make_shared<Journal>();
    BusSide side{std::make_shared<SimDevice>("loop", LoopbackDescriptors(ids::kVendorId, kLoopPid, 64), journal),
                 journal};
    HoldThreadAt(SeamPoint::Published);
    HANDLE attach = CreateThread(nullptr, 0, BusSide::Attach, &side, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(g_hold.held, 5000), WAIT_OBJECT_0);
    HANDLE detach = CreateThread(nullptr, 0, BusSide::Detach, &side, 0, nullptr);
    // The unplug takes the session (and stops the engine, or wrongly leaves it be).
    WaitForSingleObject(detach, 100);
    SetEvent(g_hold.go);
    EXPECT_EQ(WaitForSingleObject(attach, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(detach, 5000), WAIT_OBJECT_0);
    CloseHandle(attach);
    CloseHandle(detach);
    EXPECT_FALSE(side.dev->OnBus());
    Quiesce();  // an engine that the unplug left behind runs out here
    auto entries = journal->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "unplugged");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "attach"),
              std::count(entries.begin(), entries.end(), "detach"));
}

// An UnplugAll while a re-enumeration is under way (the module about to
// leave, or gone and not back yet): nothing is on the bus after it, and the
// return, once due, does not put the module back.
TEST_F(SimSeamTest, UnplugAllCallsOffAReturnUnderWay) {
    for (SeamPoint at : {SeamPoint::Leaving, SeamPoint::Away}) {
        SCOPED_TRACE(at == SeamPoint::Leaving ? "about to leave" : "away");
        auto dev = Loopback();
        HoldThreadAt(at);
        dev->Reenumerate(500);
        ASSERT_EQ(WaitForSingleObject(g_hold.held, 5000), WAIT_OBJECT_0);
        ce::usb::UnplugAll();
        EXPECT_FALSE(dev->OnBus());
        SetEvent(g_hold.go);
        ASSERT_EQ(WaitForSingleObject(g_hold.done, 5000), WAIT_OBJECT_0);  // the return fell due
        EXPECT_FALSE(g_hold.back);
        EXPECT_FALSE(dev->OnBus());
        SetSeam(nullptr);
        Quiesce();
    }
}

// A pull rule matched on the module's thread: a transfer issued between the
// completion of the matched one and the unplug is not served on the issuing
// thread; it fails with the removal.
TEST_F(SimSeamTest, ATransferIssuedWhileTheModuleIsBeingPulledIsNotServed) {
    auto w = std::make_shared<Watcher>();
    auto dev = Plug(w);
    dev->AddFault(Fault::PullAfter(0x02, 1));  // the rule sends the transfer to the module's thread
    HoldThreadAt(SeamPoint::Pulling);
    USB_PIPE out = Pipe(0x02);
    uint8_t first = 0x01, second = 0x02;
    F()->lpCloseTransfer(F()->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 1, &first, 0));
    ASSERT_EQ(WaitForSingleObject(g_hold.held, 5000), WAIT_OBJECT_0);
    USB_TRANSFER t = F()->lpIssueBulkTransfer(out, nullptr, nullptr, USB_NO_WAIT, 1, &second, 0);
    ASSERT_NE(t, nullptr);
    SetEvent(g_hold.go);
    for (int i = 0; i < 1000 && dev->OnBus(); ++i) Sleep(1);
    ASSERT_FALSE(dev->OnBus());
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 5000));
    EXPECT_TRUE(F()->lpIsTransferComplete(t));
    EXPECT_EQ(StatusOf(t).error, USB_DEVICE_NOT_RESPONDING_ERROR);
    F()->lpCloseTransfer(t);
    auto calls = w->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg, 0x01);
}
