// The module in application mode through the platform's USB host stack:
// enumeration of every profile, the class and vendor requests, the
// notifications and the remote wake-up state.
#include "app_fixture.h"

namespace kit::sim::testing {
namespace {

namespace ids = kit::ids;

using AppMode = AppModuleTest;

// The class-specific descriptors after an interface descriptor, walked by bLength.
std::vector<std::vector<uint8_t>> Extended(const uint8_t *p) {
    std::vector<std::vector<uint8_t>> out;
    while (p && p[0]) {
        out.emplace_back(p, p + p[0]);
        p += p[0];
    }
    return out;
}

TEST_F(AppMode, EveryProfileEnumeratesWithItsInterfacesAndFraming) {
    struct Case {
        ids::DeviceType type;
        uint16_t pid;
        uint8_t dataCaps;
    } cases[] = {
        {ids::DeviceType::T9x00, 0x0A00, 0x00},    {ids::DeviceType::T9x15, 0x0A15, 0x04},
        {ids::DeviceType::T9x25, 0x0A25, 0x04},    {ids::DeviceType::T9x30, 0x0A30, 0x04},
        {ids::DeviceType::Ulvo3000, 0x0A00, 0x00}, {ids::DeviceType::Ulvo5000, 0x0A50, 0x04},
    };
    std::vector<ce::usb::BusEvent> events;
    std::mutex m;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(m);
        events.push_back(e);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(ProfileOf(c.type).name);
        auto dev = Plug(c.type);
        LPCUSB_DEVICE info = drv_->funcs->lpGetDeviceInfo(drv_->device);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Descriptor.idVendor, 0x7A5C);
        EXPECT_EQ(info->Descriptor.idProduct, c.pid);
        ASSERT_NE(info->lpActiveConfig, nullptr);
        ASSERT_EQ(info->lpActiveConfig->dwNumInterfaces, 4u);
        const uint8_t numbers[] = {0, 2, 3, 8};
        for (int i = 0; i < 4; ++i) {
            const USB_INTERFACE &in = info->lpActiveConfig->lpInterfaces[i];
            EXPECT_EQ(in.Descriptor.bInterfaceNumber, numbers[i]);
            EXPECT_EQ(in.Descriptor.bInterfaceClass, 0xFF);
        }
        const USB_INTERFACE &qmi = info->lpActiveConfig->lpInterfaces[3];
        ASSERT_EQ(qmi.Descriptor.bNumEndpoints, 3);
        EXPECT_EQ(qmi.lpEndpoints[0].Descriptor.bEndpointAddress, 0x89);
        EXPECT_EQ(qmi.lpEndpoints[0].Descriptor.bmAttributes, USB_ENDPOINT_TYPE_INTERRUPT);
        EXPECT_EQ(qmi.lpEndpoints[1].Descriptor.bEndpointAddress, 0x88);
        EXPECT_EQ(qmi.lpEndpoints[2].Descriptor.bEndpointAddress, 0x08);
        // MDLM (21 bytes, subtype 0x12) directly followed by the MDLM detail
        // (6 bytes, subtype 0x13: discriminator, control caps, data caps).
        auto ext = Extended(qmi.lpbExtended);
        ASSERT_EQ(ext.size(), 2u);
        EXPECT_EQ(ext[0].size(), 21u);
        EXPECT_EQ(ext[0][1], 0x24);
        EXPECT_EQ(ext[0][2], 0x12);
        EXPECT_EQ(ext[1], (std::vector<uint8_t>{6, 0x24, 0x13, 0x00, 0x01, c.dataCaps}));
        ce::usb::Unplug(dev);
        ASSERT_TRUE(ce::usb::WaitDetached(dev, 5000));
    }
    ce::usb::SetBusListener(nullptr);
    int accepted = 0;
    for (auto &e : events) accepted += e.kind == ce::usb::BusEvent::DriverAccepted && e.driver == u"UsbTestA";
    EXPECT_EQ(accepted, 6);
}

// The interface table the registry profile and tests rely on matches the descriptors.
TEST(AppModeProfiles, InterfaceTableMatchesTheDescriptors) {
    for (const auto &t : ids::kTypes) {
        SCOPED_TRACE(t.name);
        Descriptors d = ModuleDescriptors(t.type, ids::Mode::Application);
        ASSERT_EQ(d.interfaces.size(), std::size(kAppInterfaces));
        for (size_t i = 0; i < d.interfaces.size(); ++i) {
            const AppInterface &a = kAppInterfaces[i];
            EXPECT_EQ(d.interfaces[i].number, a.number);
            uint8_t in = 0, out = 0, intr = 0;
            for (const EndpointSpec &e : d.interfaces[i].endpoints) {
                if ((e.attributes & 3) == 3) intr = e.address;
                else if (e.address & 0x80) in = e.address;
                else out = e.address;
            }
            EXPECT_EQ(in, a.bulkIn);
            EXPECT_EQ(out, a.bulkOut);
            EXPECT_EQ(intr, a.interruptIn);
        }
    }
}

TEST_F(AppMode, LineCodingAndControlLinesArePerInterface) {
    Plug(ids::DeviceType::T9x15);
    // Each interface starts at 115200 8N1.
    EXPECT_EQ(Control(0xA1, 0x21, 0, 3, {}, 7).data, (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
    const std::vector<uint8_t> coding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x02, 0x07};  // 9600, 2 stop, even, 7 bits
    EXPECT_EQ(Control(0x21, 0x20, 0, 3, coding).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(Control(0xA1, 0x21, 0, 3, {}, 7).data, coding);
    EXPECT_EQ(Control(0xA1, 0x21, 0, 0, {}, 7).data, app::kDefaultLineCoding);
    EXPECT_EQ(Control(0x21, 0x22, 1, 0).error, DWORD(USB_NO_ERROR));  // DTR on the diagnostic interface
    EXPECT_EQ(Control(0x21, 0x22, 3, 2).error, DWORD(USB_NO_ERROR));  // DTR and RTS on NMEA
    EXPECT_EQ(pers_->ControlLineState(0), 1);
    EXPECT_EQ(pers_->ControlLineState(2), 3);
    EXPECT_EQ(pers_->ControlLineState(3), 0);
    EXPECT_EQ(pers_->LineCoding(3), coding);

    // Refused: an interface the module does not have, a short line coding,
    // QMI requests to another interface than the QMI one.
    EXPECT_EQ(Control(0x21, 0x22, 1, 1).error, DWORD(USB_STALL_ERROR));
    EXPECT_EQ(Control(0x21, 0x20, 0, 3, {1, 2, 3}).error, DWORD(USB_STALL_ERROR));
    EXPECT_EQ(Control(0x21, 0x00, 0, 3, {1, 2, 3, 4, 5, 6}).error, DWORD(USB_STALL_ERROR));
    EXPECT_EQ(Control(0xA1, 0x01, 0, 0, {}, 64).error, DWORD(USB_STALL_ERROR));
}

TEST_F(AppMode, VendorRequestsAndRemoteWakeup) {
    Plug(ids::DeviceType::T9x25);
    // Data bundle: C0 02 0001, one byte in.
    auto r = Control(0xC0, 0x02, 1, 0, {}, 1);
    EXPECT_EQ(r.error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x01}));
    EXPECT_TRUE(pers_->DataBundleEnabled());
    // Vendor parameters: a device-to-host request type with the 18 bytes in an OUT data stage.
    std::vector<uint8_t> params;
    for (uint16_t v : {1, 2, 3, 0x1234, 5, 6, 7, 8, 0xFFFF}) {
        params.push_back(uint8_t(v));
        params.push_back(uint8_t(v >> 8));
    }
    EXPECT_EQ(ControlFlags(0xC0, 0x02, 0, 0, params, 0, false).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(pers_->VendorParameters(), (std::vector<uint16_t>{1, 2, 3, 0x1234, 5, 6, 7, 8, 0xFFFF}));
    EXPECT_EQ(Control(0xC0, 0x02, 0, 0, {}, 18).data, params);
    // Mode code: u16 little-endian.
    EXPECT_EQ(Control(0xC0, 0x03, 0, 0, {}, 2).data, (std::vector<uint8_t>{0x00, 0x00}));
    pers_->SetModeCode(0x0103);
    EXPECT_EQ(Control(0xC0, 0x03, 0, 0, {}, 2).data, (std::vector<uint8_t>{0x03, 0x01}));
    // Vendor command 1, NMEA mode, host sleep.
    EXPECT_EQ(Control(0x40, 0x01, 0, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(pers_->VendorCommand1Count(), 1);
    EXPECT_EQ(Control(0x40, 0x07, 2, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(Control(0xC0, 0x08, 0, 0, {}, 2).data, (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(pers_->HostSleepState(), -1);
    EXPECT_EQ(Control(0x40, 0x09, 1, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(pers_->HostSleepState(), 1);
    EXPECT_EQ(Control(0x40, 0x09, 0, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_EQ(pers_->HostSleepState(), 0);
    // Unknown or wrong-direction vendor requests stall.
    EXPECT_EQ(Control(0x40, 0x09, 2, 0).error, DWORD(USB_STALL_ERROR));
    EXPECT_EQ(Control(0xC0, 0x05, 0, 0, {}, 2).error, DWORD(USB_STALL_ERROR));
    EXPECT_EQ(Control(0x40, 0x03, 0, 0).error, DWORD(USB_STALL_ERROR));

    // Remote wake-up: SET_FEATURE / CLEAR_FEATURE DEVICE_REMOTE_WAKEUP.
    EXPECT_FALSE(pers_->RemoteWakeupEnabled());
    EXPECT_EQ(Control(0x00, 0x03, 1, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_TRUE(pers_->RemoteWakeupEnabled());
    EXPECT_EQ(Control(0x00, 0x01, 1, 0).error, DWORD(USB_NO_ERROR));
    EXPECT_FALSE(pers_->RemoteWakeupEnabled());
    // An endpoint halt is not the wake-up feature.
    EXPECT_EQ(Control(0x02, 0x03, 0, 0x81).error, DWORD(USB_NO_ERROR));
    EXPECT_FALSE(pers_->RemoteWakeupEnabled());
    Control(0x02, 0x01, 0, 0x81);

    // The requests that changed the module, in order.
    auto reqs = pers_->Requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].setup.bRequest, 0x02);
    EXPECT_EQ(reqs[1].data, params);
}

TEST_F(AppMode, SerialStateAndResponseAvailableNotifications) {
    Plug(ids::DeviceType::T9x15);
    pers_->SendSerialState(3, app::kStateDcd | app::kStateDsr);
    EXPECT_EQ(Notification(), (std::vector<uint8_t>{0xA1, 0x20, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x03, 0x00}));
    pers_->Qmi().SendRaw({1, 2, 3});
    EXPECT_EQ(Notification(), (std::vector<uint8_t>{0xA1, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}));
    EXPECT_EQ(pers_->QueuedResponses(), 1u);
    EXPECT_EQ(GetQmi(), (std::vector<uint8_t>{1, 2, 3}));
    // Nothing queued: a zero-length answer.
    auto r = Control(0xA1, 0x01, 0, 8, {}, 2048);
    EXPECT_EQ(r.error, DWORD(USB_NO_ERROR));
    EXPECT_TRUE(r.data.empty());
}

// A function in an interface's slot sees its bulk OUT data and line changes
// and answers on the interface's bulk IN endpoint.
TEST_F(AppMode, InterfaceSlotsCarryTheirFunctions) {
    struct Echo : InterfaceFunction {
        std::vector<uint16_t> lines;
        void OnBulkOut(AppPort &port, const std::vector<uint8_t> &d) override {
            std::vector<uint8_t> back(d);
            back.push_back(uint8_t(port.Interface()));
            port.Send(back);
        }
        void OnControlLineState(AppPort &, uint16_t v) override { lines.push_back(v); }
    };
    auto p = std::make_shared<AppModePersonality>();
    auto echo = std::make_shared<Echo>();
    p->SetFunction(3, echo);
    Plug(ids::DeviceType::T9x30, p);
    Control(0x21, 0x22, 1, 3);
    Control(0x21, 0x22, 1, 0);  // another interface: not this function
    EXPECT_EQ(echo->lines, (std::vector<uint16_t>{1}));

    USB_ENDPOINT_DESCRIPTOR out{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x03, USB_ENDPOINT_TYPE_BULK, 512, 0};
    USB_ENDPOINT_DESCRIPTOR in{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, USB_ENDPOINT_TYPE_BULK, 512, 0};
    USB_PIPE po = drv_->funcs->lpOpenPipe(drv_->device, &out);
    USB_PIPE pi = drv_->funcs->lpOpenPipe(drv_->device, &in);
    uint8_t at[] = {'A', 'T', '\r'};
    USB_TRANSFER t = drv_->funcs->lpIssueBulkTransfer(po, nullptr, nullptr, USB_OUT_TRANSFER, 3, at, 0);
    drv_->funcs->lpCloseTransfer(t);
    uint8_t buf[64] = {};
    t = drv_->funcs->lpIssueBulkTransfer(pi, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 64, buf, 0);
    DWORD bytes = 0, err = 0;
    drv_->funcs->lpGetTransferStatus(t, &bytes, &err);
    drv_->funcs->lpCloseTransfer(t);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + bytes), (std::vector<uint8_t>{'A', 'T', '\r', 3}));
    drv_->funcs->lpClosePipe(po);
    drv_->funcs->lpClosePipe(pi);
}

TEST_F(AppMode, ComingBackOnTheBusStartsFromPowerOnState) {
    auto dev = Plug(ids::DeviceType::T9x15);
    Control(0x21, 0x20, 0, 3, {0x80, 0x25, 0, 0, 0, 0, 8});
    Control(0x00, 0x03, 1, 0);
    EXPECT_EQ(Exchange({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00,
                        0x02})[23],
              0x01);  // DMS client id 1
    if (intPipe_) drv_->funcs->lpClosePipe(intPipe_);
    intPipe_ = nullptr;
    dev->Reenumerate(100);
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 5000));
    Sleep(200);  // back on the bus after 100 ms
    ASSERT_TRUE(dev->OnBus());
    ASSERT_TRUE(ce::usb::WaitAttached(dev, 5000));
    EXPECT_EQ(pers_->LineCoding(3), app::kDefaultLineCoding);
    EXPECT_FALSE(pers_->RemoteWakeupEnabled());
    EXPECT_TRUE(pers_->Qmi().State().clients.empty());
}

}  // namespace
}  // namespace kit::sim::testing
