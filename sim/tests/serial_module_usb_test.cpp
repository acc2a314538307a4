// The serial module through the platform's USB host stack with the stack's
// test client driver on interface 0's bulk pipes: the mode changes with and
// without re-enumeration, the Sahara module speaking first, removal.
#include <gtest/gtest.h>

#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/crc16.h"
#include "kit/sim/profiles.h"
#include "kit/sim/serial_protocols.h"
#include "usbtest_driver.h"

namespace kit::sim {
namespace {

using serial::Mode;
using Bytes = std::vector<uint8_t>;
using DT = kit::ids::DeviceType;

// Builds a framed request. The checksum is computed over the plain command and payload and then
// escaped along with them, so a checksum byte of 0x7E cannot end the frame early. Escaping 0x7E
// gives 0x7D 0x5E, and 0x7D gives 0x7D 0x5D.
Bytes Req(uint8_t cmd, const Bytes &payload = {}) {
    Bytes b{cmd};
    b.insert(b.end(), payload.begin(), payload.end());
    uint8_t fcs[2];
    kit::hdlc::PutFcs(fcs, kit::hdlc::Fcs(b.data(), b.size()));
    b.insert(b.end(), fcs, fcs + 2);
    Bytes o{0x7E};
    for (uint8_t x : b) {
        if (x == 0x7E || x == 0x7D) {
            o.push_back(0x7D);
            o.push_back(uint8_t(x ^ 0x20));
        } else {
            o.push_back(x);
        }
    }
    o.push_back(0x7E);
    return o;
}
// Low byte first: 20000 is 0x4E20 and becomes 20 4E 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Drives a simulated module through the test client driver. Plug attaches it and opens both bulk
// pipes; Out, In and Exchange need those open. When the module re-enumerates, WaitReturn must run
// before further transfers, because the old pipes belong to a device instance that is gone.
class SerialModuleUsb : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        mod_ = LoadLibraryW(u"usbtest_a.dll");
        ASSERT_NE(mod_, nullptr);
        // The state comes from the same library that the stack loads as client driver, so the test
        // sees the device handle and function table that the driver stored on attach.
        auto fn = reinterpret_cast<PFN_USBTEST_STATE>(
            reinterpret_cast<void (*)()>(GetProcAddressW(mod_, u"UsbTestGetState")));
        ASSERT_NE(fn, nullptr);
        drv_ = fn();
    }
    void TearDown() override {
        // Pipes are closed first, while the driver's functions still have a device. The library is
        // freed last, after unplugging and settling, because the stack may call into it until
        // then.
        ClosePipes();
        ce::usb::UnplugAll();
        Quiesce();
        if (mod_) FreeLibrary(mod_);
        DeviceTest::TearDown();
    }

    void Plug(std::shared_ptr<SerialModule> m) {
        module_ = std::move(m);
        // The registration uses the application product id even when the module starts in another
        // mode. It has to be in place before the device is plugged in, since that is when the
        // stack looks for a driver.
        uint16_t pid = kit::ids::ProductOf(module_->Options().type, kit::ids::Mode::Application);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"UsbTestA", u"usbtest_a.dll");
        dev_ = module_->Device();
        ASSERT_TRUE(ce::usb::Plug(dev_));
        ASSERT_TRUE(ce::usb::WaitAttached(dev_, 5000));
        attaches_ = Attaches();
        OpenPipes();
    }
    int Attaches() {
        std::lock_guard lk(drv_->m);
        return drv_->attaches;
    }
    // Checks the condition before the time limit, so a condition already true succeeds even with a
    // limit of 0. The unsigned subtraction stays right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 gives 32 ms.
    static bool WaitFor(const std::function<bool()> &pred, DWORD ms = 60000) {
        DWORD start = GetTickCount();
        while (!pred()) {
            if (GetTickCount() - start > ms) return false;
            Sleep(5);
        }
        return true;
    }
    // The module left and came back (the driver attached again).
    void WaitReturn() {
        ClosePipes();
        // The module may still be on the bus when this starts, so OnBus alone would be satisfied
        // too early. The attach count has to exceed the remembered one, which also works if the
        // module has already left and returned.
        ASSERT_TRUE(WaitFor([&] { return Attaches() > attaches_ && dev_->OnBus(); }));
        ASSERT_TRUE(ce::usb::WaitAttached(dev_, 5000));
        // The new count becomes the baseline for the next return. Without this, a second
        // WaitReturn would succeed at once on the old attach.
        attaches_ = Attaches();
        OpenPipes();
    }
    DWORD Interfaces() {
        LPCUSB_DEVICE info = drv_->funcs->lpGetDeviceInfo(drv_->device);
        return info && info->lpActiveConfig ? info->lpActiveConfig->dwNumInterfaces : 0;
    }
    uint16_t ProductId() { return drv_->funcs->lpGetDeviceInfo(drv_->device)->Descriptor.idProduct; }

    void OpenPipes() {
        // The descriptors are written by hand for endpoint 1: address 0x01 is OUT, 0x81 is IN,
        // since bit 7 gives the direction. 512 is the bulk packet size at high speed.
        USB_ENDPOINT_DESCRIPTOR o{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, USB_ENDPOINT_TYPE_BULK, 512, 0};
        USB_ENDPOINT_DESCRIPTOR i{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};
        out_ = drv_->funcs->lpOpenPipe(drv_->device, &o);
        in_ = drv_->funcs->lpOpenPipe(drv_->device, &i);
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(in_, nullptr);
    }
    void ClosePipes() {
        if (out_) drv_->funcs->lpClosePipe(out_);
        if (in_) drv_->funcs->lpClosePipe(in_);
        // Clearing the handles allows repeated calls: WaitReturn closes the pipes before the
        // module comes back, and TearDown closes whatever is open at the end.
        out_ = in_ = nullptr;
    }
    void Out(Bytes b) {
        // Without USB_NO_WAIT and without a callback the call returns when the transfer has
        // finished, so the status read below is final and b outlives the transfer.
        USB_TRANSFER t = drv_->funcs->lpIssueBulkTransfer(out_, nullptr, nullptr, USB_OUT_TRANSFER, DWORD(b.size()),
                                                          b.data(), 0);
        ASSERT_NE(t, nullptr);
        DWORD bytes = 0, err = 0;
        drv_->funcs->lpGetTransferStatus(t, &bytes, &err);
        drv_->funcs->lpCloseTransfer(t);
        EXPECT_EQ(err, DWORD(USB_NO_ERROR));
    }
    // One IN transfer of up to 2048 bytes; empty when nothing came within `ms`.
    Bytes In(DWORD ms = 5000) {
        Bytes buf(2048);
        // USB_NO_WAIT returns at once and leaves the time limit to WaitFor. Short transfers are
        // allowed because answers are usually far smaller than the 2048-byte buffer.
        USB_TRANSFER t = drv_->funcs->lpIssueBulkTransfer(
            in_, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, 2048, buf.data(), 0);
        if (!t) return {};
        WaitFor([&] { return drv_->funcs->lpIsTransferComplete(t) != FALSE; }, ms);
        // A transfer that is still open must be cancelled before buf goes away, as it could
        // otherwise write into freed memory. An aborted transfer ends with an error and is
        // returned as empty.
        if (!drv_->funcs->lpIsTransferComplete(t)) drv_->funcs->lpAbortTransfer(t, 0);
        DWORD bytes = 0, err = 0;
        drv_->funcs->lpGetTransferStatus(t, &bytes, &err);
        drv_->funcs->lpCloseTransfer(t);
        buf.resize(err == USB_NO_ERROR ? bytes : 0);
        return buf;
    }
    Bytes Exchange(Bytes request) {
        Out(std::move(request));
        return In();
    }

    HMODULE mod_ = nullptr;
    UsbTestState *drv_ = nullptr;
    std::shared_ptr<SerialModule> module_;
    std::shared_ptr<SimDevice> dev_;
    USB_PIPE out_ = nullptr, in_ = nullptr;
    // Number of attaches seen when the pipes were last opened; WaitReturn compares against it.
    int attaches_ = 0;
};

TEST_F(SerialModuleUsb, ApplicationToBootHoldToStreamingAndBackWithTheImageKept) {
    Plug(MakeSerialModule(DT::T9x15, Mode::Application));
    EXPECT_EQ(Interfaces(), 4u);
    Bytes v = Exchange({0x00, 0x78, 0xF0, 0x7E});
    ASSERT_EQ(v.size(), 58u);
    EXPECT_EQ(v[0], 0x00);
    // Download switch: answered, then the module leaves and returns with
    // only the diagnostic interface under the application product id.
    EXPECT_EQ(Exchange({0x3A, 0xA1, 0x6E, 0x7E}), (Bytes{0x3A, 0xA1, 0x6E, 0x7E}));
    // The answer to the switch has been read by now, so the pipes can be closed without losing it.
    WaitReturn();
    EXPECT_EQ(Interfaces(), 1u);
    EXPECT_EQ(ProductId(), kit::ids::kProduct9x15);
    EXPECT_EQ(module_->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(Exchange({0x7E, 0x06, 0x4E, 0x95, 0x7E}), (Bytes{0x7E, 0x02, 0x6A, 0xD3, 0x7E}));
    // Streaming download on the same port, no re-enumeration.
    EXPECT_EQ(Exchange(Req(0x70, {0, 0})), (Bytes{0x7E, 0x02, 0x6A, 0xD3, 0x7E}));
    // The mode has changed although the pipes opened after the last return are still in use, which
    // shows that the module stayed on the bus.
    EXPECT_EQ(module_->CurrentMode(), Mode::Streaming);
    // The text is 28 characters long, so four zero bytes pad the 32-byte field. The three bytes
    // appended after it bring the payload to 35.
    Bytes magic(32, 0);
    const char *hst = "VOVE high speed protocol hst";
    std::copy(hst, hst + 28, magic.begin());
    magic.insert(magic.end(), {6, 6, 0x30});
    // Index 0 is the opening 0x7E and index 1 the answer's command. at() throws on an empty
    // answer, so a missing reply fails the test instead of reading past the end.
    EXPECT_EQ(Exchange(Req(0x01, magic)).at(1), 0x02);
    Bytes image(20000);
    // The factor 7 is odd, so the pattern runs through all 256 byte values, 0x7E and 0x7D among
    // them. That matters because the image is sent without escaping.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    Bytes open = {5};
    for (uint8_t b : Le32(uint32_t(image.size()))) open.push_back(b);
    open.insert(open.end(), {1, 0, 0, 0, 4, 0, 0});
    EXPECT_EQ(Exchange(Req(0x25, open)).at(1), 0x26);
    Bytes header = {0x27, 0, 0, 0, 0, 0, 0};
    for (uint8_t b : Le32(uint32_t(image.size()))) header.push_back(b);
    uint8_t fcs[2];
    kit::hdlc::PutFcs(fcs, kit::hdlc::Fcs(header.data(), header.size()));
    header.insert(header.end(), fcs, fcs + 2);
    // The stream header is 11 bytes plus 2 of checksum, and 8192 - 13 = 8179 image bytes fill the
    // first transfer. The checksum covers the header alone; the image follows without flags or
    // escapes.
    header.insert(header.end(), image.begin(), image.begin() + 8179);  // 8192 in all, as the driver cuts
    Out(header);
    Out(Bytes(image.begin() + 8179, image.begin() + 16371));
    // The transfers carry 8179, 8192 and 3629 image bytes, together 20000. The module answers
    // once, after the size named in the header has arrived, so nothing is read between them.
    Out(Bytes(image.begin() + 16371, image.end()));
    EXPECT_EQ(In(), (Bytes{0x7E, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x39, 0x7E}));
    EXPECT_EQ(Exchange(Req(0x29)).at(1), 0x2A);
    Out(Req(0x2D));  // done final: the module returns in application mode
    WaitReturn();
    EXPECT_EQ(Interfaces(), 4u);
    EXPECT_EQ(module_->CurrentMode(), Mode::Application);
    ASSERT_EQ(module_->Images().size(), 1u);
    EXPECT_EQ(module_->Images()[0].data, image);
    // In reads at most 2048 bytes per transfer, so a longer answer would not come back in one
    // piece.
    for (const Bytes &a : module_->Answers()) EXPECT_LE(a.size(), 2048u);
    // One re-enumeration into boot-and-hold and one back to application mode. The step to
    // streaming adds none.
    EXPECT_EQ(module_->Counts().reenumerations, 2);
}

// A module that resets after an answer stays on the bus a while after the
// host took the answer, so the program that asked reads it before the port
// goes away.
TEST_F(SerialModuleUsb, AModuleResettingAfterItsAnswerLeavesOnlyAWhileAfterTheHostReadIt) {
    Plug(MakeSerialModule(DT::T9x15, Mode::BootHold));
    EXPECT_EQ(Exchange({0x7E, 0x0A, 0x22, 0x5F, 0x7E}), (Bytes{0x7E, 0x02, 0x6A, 0xD3, 0x7E}));
    // Taken right after the answer was read, because the module's delay is measured from that
    // moment and not from the request.
    const DWORD read = GetTickCount();
    Sleep(60);
    EXPECT_TRUE(dev_->OnBus()) << "left " << GetTickCount() - read << " ms after its answer was read";
    ASSERT_TRUE(WaitFor([&] { return !dev_->OnBus(); }, 1000));
    const DWORD left = GetTickCount() - read;
    EXPECT_GE(left, 100u);
    // The module stays at least 100 ms after the read. The 20 ms on top leave room for the 5 ms
    // polling step of WaitFor and for the time between the read and the first tick count.
    EXPECT_LE(left, 120u);
    WaitReturn();
    EXPECT_EQ(module_->CurrentMode(), Mode::Application);
}

TEST_F(SerialModuleUsb, SaharaModuleSpeaksFirstAndRepeatsItsHelloUntilAnswered) {
    Bytes programmer(0x1900);
    // Mixing in the high byte makes neighbouring 256-byte blocks differ: offset 0 holds 0 and
    // offset 256 holds 1. A block stored at the wrong offset would therefore be noticed.
    for (size_t i = 0; i < programmer.size(); ++i) programmer[i] = uint8_t(i ^ (i >> 8));
    Plug(MakeEmergencyModule(DT::T9x30, uint32_t(programmer.size())));
    EXPECT_EQ(Interfaces(), 1u);
    // The second word of a packet is its length in bytes: 12 words of 4 bytes make 48. The same
    // rule gives the 20, 16, 12 and 8 in the packets below.
    const Bytes hello = serial::sahara::Packet({1, 48, 2, 1, 1024, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(In(), hello);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(In(), hello);  // repeated on the module's clock
    EXPECT_GE(GetTickCount() - t0, 400u);
    Out(serial::sahara::Packet({2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Another Hello may have crossed the answer; then the first read.
    Bytes r = In();
    while (r == hello) r = In();
    for (auto [off, len] : DefaultSaharaReads(uint32_t(programmer.size()))) {
        // A wrong request ends the test, because the data sent next has to match the offset and
        // length the module asked for. The bytes go out raw, without packet header or framing.
        ASSERT_EQ(r, serial::sahara::Packet({3, 20, 13, off, len}));
        Out(Bytes(programmer.begin() + off, programmer.begin() + off + len));
        r = In();
    }
    // The loop reads ahead by one packet, so after the last block r already holds the end-of-image
    // message.
    EXPECT_EQ(r, serial::sahara::Packet({4, 16, 13, 0}));
    EXPECT_EQ(Exchange(serial::sahara::Packet({5, 8})), serial::sahara::Packet({6, 12, 0}));
    EXPECT_EQ(module_->SaharaImage(), programmer);
    EXPECT_EQ(module_->CurrentMode(), Mode::FastDownload);
    // The programmer answers on the same port; its reset brings the module back in boot-and-hold.
    EXPECT_EQ(Exchange(Req(0x17, {1})), (Bytes{0x7E, 0x18, 0xB1, 0x6C, 0x7E}));
    EXPECT_EQ(Exchange(Req(0x0B)), (Bytes{0x7E, 0x0C, 0x14, 0x3A, 0x7E}));
    WaitReturn();
    EXPECT_EQ(module_->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(Exchange({0x7E, 0x06, 0x4E, 0x95, 0x7E}), (Bytes{0x7E, 0x02, 0x6A, 0xD3, 0x7E}));
}

TEST_F(SerialModuleUsb, RemovalAtANamedPointAndASwitchWithReenumeration) {
    auto m = MakeSerialModule(DT::T9x00, Mode::BootHold);
    // Boot-and-hold normally enters streaming on the same port, as the first test shows. The last
    // argument makes this switch leave the bus and return. Both rules are added before plugging,
    // so they are in place for the first request.
    m->AddRule(SerialRule::SwitchTo(Mode::BootHold, 0x70, Mode::Streaming, true));
    m->AddRule(SerialRule::PullAt(Mode::Streaming, 0x01));
    Plug(m);
    EXPECT_EQ(Exchange(Req(0x70, {0, 0})), (Bytes{0x7E, 0x02, 0x6A, 0xD3, 0x7E}));
    WaitReturn();
    EXPECT_EQ(module_->CurrentMode(), Mode::Streaming);
    // The payload has the length of a real hello but holds zeros; the rule reacts to the command.
    // Out still expects a successful transfer, so the module takes the request before it
    // disappears, and no answer is read.
    Out(Req(0x01, Bytes(35, 0)));
    EXPECT_TRUE(WaitFor([&] { return !dev_->OnBus(); }));
    // Leaving the bus and the stack finishing the detach are separate steps. The driver has let go
    // of the device only after the second.
    EXPECT_TRUE(ce::usb::WaitDetached(dev_, 5000));
    // One pull is counted: the re-enumeration caused by the first rule is not among them.
    EXPECT_EQ(module_->Counts().pulls, 1);
}

}  // namespace
}  // namespace kit::sim
