// A booted device with the USB test client driver taking the module in
// application mode, and the host-side requests the tests send through the
// platform's USB host stack.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/profiles.h"
#include "usbtest_driver.h"

namespace kit::sim::testing {

class AppModuleTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        mod_ = LoadLibraryW(u"usbtest_a.dll");
        ASSERT_NE(mod_, nullptr);
        auto fn = reinterpret_cast<PFN_USBTEST_STATE>(
            reinterpret_cast<void (*)()>(GetProcAddressW(mod_, u"UsbTestGetState")));
        ASSERT_NE(fn, nullptr);
        drv_ = fn();
    }
    void TearDown() override {
        if (intPipe_) drv_->funcs->lpClosePipe(intPipe_);
        ce::usb::UnplugAll();
        Quiesce();
        if (mod_) FreeLibrary(mod_);
        DeviceTest::TearDown();
    }

    // Plugs a module of `type` in application mode with the test driver taking it.
    std::shared_ptr<SimDevice> Plug(kit::ids::DeviceType type, std::shared_ptr<AppModePersonality> p = nullptr) {
        pers_ = p ? p : std::make_shared<AppModePersonality>();
        uint16_t pid = kit::ids::ProductOf(type, kit::ids::Mode::Application);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"UsbTestA", u"usbtest_a.dll");
        dev_ = MakeAppModule(type, pers_);
        EXPECT_TRUE(ce::usb::Plug(dev_));
        EXPECT_TRUE(ce::usb::WaitAttached(dev_, 5000));
        return dev_;
    }

    struct Result {
        DWORD error = 0xFFFF;
        std::vector<uint8_t> data;
    };
    // One control transfer on the default pipe; IN when bmRequestType has bit 7.
    Result Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data = {},
                   uint16_t inLength = 0) {
        return ControlFlags(type, request, value, index, std::move(data), inLength, (type & 0x80) != 0);
    }
    Result ControlFlags(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data,
                       uint16_t inLength, bool in) {
        USB_DEVICE_REQUEST r{type, request, value, index, uint16_t(in ? inLength : data.size())};
        if (in) data.assign(inLength, 0xEE);
        DWORD flags = (in ? USB_IN_TRANSFER : USB_OUT_TRANSFER) | USB_SHORT_TRANSFER_OK;
        USB_TRANSFER t = drv_->funcs->lpIssueVendorTransfer(drv_->device, nullptr, nullptr, flags, &r,
                                                            data.empty() ? nullptr : data.data(), 0);
        Result res;
        if (!t) return res;
        DWORD bytes = 0;
        drv_->funcs->lpGetTransferStatus(t, &bytes, &res.error);
        drv_->funcs->lpCloseTransfer(t);
        if (in) res.data.assign(data.begin(), data.begin() + std::min<size_t>(bytes, data.size()));
        return res;
    }

    // Reads one transfer from the notification endpoint (waits for it).
    std::vector<uint8_t> Notification(uint8_t ep = 0x89) {
        if (!intPipe_) {
            USB_ENDPOINT_DESCRIPTOR e{7, USB_ENDPOINT_DESCRIPTOR_TYPE, ep, USB_ENDPOINT_TYPE_INTERRUPT, 64, 9};
            intPipe_ = drv_->funcs->lpOpenPipe(drv_->device, &e);
        }
        std::vector<uint8_t> buf(64);
        USB_TRANSFER t = drv_->funcs->lpIssueInterruptTransfer(intPipe_, nullptr, nullptr,
                                                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 64, buf.data(), 0);
        if (!t) return {};
        DWORD bytes = 0, err = 0;
        drv_->funcs->lpGetTransferStatus(t, &bytes, &err);
        drv_->funcs->lpCloseTransfer(t);
        buf.resize(err == USB_NO_ERROR ? bytes : 0);
        return buf;
    }
    // Bytes queued on the notification endpoint, not yet read.
    size_t PendingNotificationBytes(uint8_t ep = 0x89) { return dev_->QueuedInBytes(ep); }

    // SEND_ENCAPSULATED_COMMAND / GET_ENCAPSULATED_RESPONSE on the QMI interface.
    DWORD SendQmi(const std::vector<uint8_t> &msg, uint16_t ifn = 8) { return Control(0x21, 0x00, 0, ifn, msg).error; }
    std::vector<uint8_t> GetQmi(uint16_t ifn = 8) { return Control(0xA1, 0x01, 0, ifn, {}, 2048).data; }
    // A request and its answer: the notification announces it, then it is fetched.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t> &msg) {
        EXPECT_EQ(SendQmi(msg), DWORD(USB_NO_ERROR));
        EXPECT_EQ(Notification(), app::ResponseAvailable(8));
        return GetQmi();
    }

    HMODULE mod_ = nullptr;
    UsbTestState *drv_ = nullptr;
    USB_PIPE intPipe_ = nullptr;
    std::shared_ptr<AppModePersonality> pers_;
    std::shared_ptr<SimDevice> dev_;
};

}  // namespace kit::sim::testing
