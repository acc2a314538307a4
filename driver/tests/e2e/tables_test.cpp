// Tables end to end: refusals, the channel sets of the two modes, the init
// control requests on the wire, the published versions, and the behaviour
// kept as the system has it.
#include <algorithm>
#include <string>
#include <vector>

#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

std::vector<std::string> Lines(const std::u16string &all, std::u16string_view prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = all.find(prefix, at)) != std::u16string::npos) {
        size_t end = all.find(u"\r\n", at);
        std::u16string line = all.substr(at, end - at);
        out.emplace_back(line.begin(), line.end());
        at = end;
    }
    return out;
}

TEST_F(WanbridgeTest, AttachRefusals) {
    struct Case {
        const char *what;
        std::function<void(kit::sim::Descriptors &)> change;
        const char16_t *line;
    };
    const Case cases[] = {
        {"other vendor", [](kit::sim::Descriptors &d) { d.vendorId = 0x1234; }, u"Non-supported Ulvo modem detected. Vendor: 1234, Product: a15."},
        {"other product", [](kit::sim::Descriptors &d) { d.productId = 0x0A99; }, u"Non-supported Ulvo modem detected. Vendor: 7a5c, Product: a99."},
        {"device class 9", [](kit::sim::Descriptors &d) { d.deviceClass = 9; }, u"Wanbridge Invalid Device Class"},
        {"first interface without endpoints", [](kit::sim::Descriptors &d) { d.interfaces[0].endpoints.clear(); },
         u"Missing Configuration Descriptor Info!"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kit::sim::Descriptors d = kit::sim::ModuleDescriptors(DeviceType::T9x15, kit::ids::Mode::Application);
        c.change(d);
        // Offered whatever its ids: the key names the device's own pair.
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(d.vendorId, d.productId), u"Wanbridge", u"Wanbridge.dll");
        bool refused = false;
        ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
            if (e.kind == ce::usb::BusEvent::DriverRefused) refused = true;
        });
        auto dev = std::make_shared<SimDevice>("odd module", d, std::make_shared<AppModePersonality>());
        ASSERT_TRUE(ce::usb::Plug(dev));
        ASSERT_TRUE(ce::usb::WaitAttached(dev, 60000));
        ce::usb::SetBusListener(nullptr);
        EXPECT_TRUE(refused);
        EXPECT_EQ(Logged(c.line), 1u);
        Unplug(dev);
        ++n;
    }
    // Each refusal left the device handle clear: a proper module attaches in full.
    auto dev = PlugAndWait();
    EXPECT_EQ(Logged(u"returns AcceptControl right away"), 0u);
    EXPECT_TRUE(EventSet(u"ZeqUsbHardwarePresent"));
    Unplug(dev);
    EXPECT_EQ(RemovalCounter(), 0);
}

TEST_F(WanbridgeTest, ChannelSetsOfTheTwoModesAndThePlatformFallback) {
    struct Case {
        const char *platform;
        int useNdis;  // -1: missing
        const char *channels;
        bool miniport;
        const char16_t *line;
    };
    const Case cases[] = {
        {"Windows CE", 1, "0 2 3 8", true, nullptr},
        // RIL mode: interface 8 is the direct-IP channel, whose stop logs its number too.
        {"Windows CE", 0, "0 2 3 8", false, nullptr},
        {"PocketPC", -1, "0 2 3 8", false, u"UseNdisConfiguration not found in registry, using RIL configuration"},
        {"Windows CE", -1, "0 2 3 8", true, u"UseNdisConfiguration not found in registry, using NDIS configuration"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.useNdis));
        // Each case on a device of its own platform type.
        platformType_ = c.platform;
        TearDown();
        SetUp();
        if (c.useNdis < 0)
            kit::sim::DeleteRegValue(HKEY_CURRENT_USER, kit::sim::kSettingsKeyPath, u"UseNdisConfiguration");
        else
            kit::sim::SetRegDword(HKEY_CURRENT_USER, kit::sim::kSettingsKeyPath, u"UseNdisConfiguration", c.useNdis);
        auto dev = PlugAndWait();
        EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName") != u"<none>", c.miniport);
        EXPECT_EQ(Logged(u"initializing DirectIp channel"), c.miniport ? 0u : 1u);
        // QMI runs in both modes; RIL mode on Windows Mobile starts only the WDS client.
        EXPECT_EQ(Logged(u"Got QMI service versions from the modem after 0 retries"), 1u);
        EXPECT_EQ(Logged(u"GetClientID(DMS) after 0 retries"), c.miniport ? 1u : 0u);
        EXPECT_EQ(Logged(u"GetClientID(WDS) after 0 retries"), c.miniport || std::string(c.platform) == "PocketPC" ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(Logged(c.line), 1u);
        }
        std::vector<std::u16string> names;
        for (auto &d : ce::devices::ListDevices()) names.push_back(d.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::u16string>{u"QMI1:", u"ZEQ4:", u"ZEQ5:", u"ZEQ6:"}));
        Unplug(dev);
        std::string got;
        for (auto &l : Lines(Log(), u"Wanbridge: Device Out Channel = ")) got += (got.empty() ? "" : " ") + l.substr(32);
        EXPECT_EQ(got, c.channels);
        EXPECT_EQ(RemovalCounter(), 0);
    }
}

TEST_F(WanbridgeTest, InitControlRequestsOnTheWireWithRetries200msApart) {
    kit::sim::SetRegDword(HKEY_LOCAL_MACHINE, InterfaceKey(3), u"ClearInEPFeature", 1);
    auto p = std::make_shared<AppModePersonality>();
    auto dev = kit::sim::MakeAppModule(DeviceType::T9x15, p);
    // The DM port's DTR request stalls twice, then goes through.
    dev->AddFault(kit::sim::Fault::StallRequest(0x21, 0x22).Times(2));
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > 0; }));
    // Setup packets of the attach thread (after the stack's enumeration), by hand.
    std::vector<std::string> setups;
    for (auto &r : dev->Records()) {
        if (r.kind != kit::sim::Record::Setup || r.enumeration) continue;
        if (r.setup[0] == 0x21 && r.setup[1] == 0x00) break;  // the first QMI message
        char b[64];
        std::snprintf(b, sizeof b, "%02X %02X %02X %02X %02X %02X %02X %02X", r.setup[0], r.setup[1], r.setup[2],
                      r.setup[3], r.setup[4], r.setup[5], r.setup[6], r.setup[7]);
        setups.emplace_back(b);
    }
    const std::vector<std::string> expected = {
        "80 06 00 02 00 00 87 00",  // the whole configuration descriptor (135 bytes)
        "21 22 01 00 00 00 00 00",  // DTR on interface 0: stalls
        "21 22 01 00 00 00 00 00",  // stalls
        "21 22 01 00 00 00 00 00",  // goes through
        "21 22 01 00 02 00 00 00",  // NMEA
        "02 01 00 00 83 00 00 00",  // CLEAR_FEATURE ENDPOINT_HALT on the AT port's bulk IN
        "21 22 01 00 03 00 00 00",  // AT
        "00 03 01 00 00 00 00 00",  // SET_FEATURE DEVICE_REMOTE_WAKEUP
        "C0 02 01 00 00 00 01 00",  // enable data bundle
        "40 09 00 00 00 00 00 00",  // host sleep NONE
    };
    EXPECT_EQ(setups, expected);
    // The tries of the stalled request, 10 ms each plus 200 ms after a failure.
    auto ticks = Lines(Log(), u"Set DTR for channel 0, tickCount = ");
    ASSERT_EQ(ticks.size(), 3u);
    long t0 = std::stol(ticks[0].substr(35)), t1 = std::stol(ticks[1].substr(35)), t2 = std::stol(ticks[2].substr(35));
    EXPECT_EQ(t1 - t0, 210);
    EXPECT_EQ(t2 - t1, 210);
    EXPECT_EQ(Logged(u"command 2 ZQ_MODEM_SET_CONTROL_LINE_STATE for channel 0x0 OK after 2 retries"), 1u);
    EXPECT_TRUE(p->RemoteWakeupEnabled());
    EXPECT_TRUE(p->DataBundleEnabled());
    EXPECT_EQ(p->HostSleepState(), 0);
    EXPECT_EQ(p->ControlLineState(3), 1);
    Unplug(dev);
}

TEST_F(WanbridgeTest, AnInitControlRequestThatNeverGoesThroughReallyFailsAfterEightTries) {
    auto dev = kit::sim::MakeAppModule(DeviceType::T9x15, std::make_shared<AppModePersonality>());
    dev->AddFault(kit::sim::Fault::StallRequest(0x21, 0x22).Times(8));
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > 0; }));
    EXPECT_EQ(Logged(u"Set DTR for channel 0, tickCount"), 8u);
    EXPECT_EQ(Logged(u"command 2 ZQ_MODEM_SET_CONTROL_LINE_STATE for channel 0x0 really failed"), 1u);
    EXPECT_EQ(Logged(u"Failed to set line control state to DM channel"), 1u);
    EXPECT_EQ(Logged(u"Set line control state to NMEA channel succeeded"), 1u);  // the attach goes on
    Unplug(dev);
}

TEST_F(WanbridgeTest, ServiceVersionsArePublishedAndDeletedAndClientIdsAreNeverReleased) {
    auto p = std::make_shared<AppModePersonality>();
    p->Qmi().With([](qmi::ModuleState &s) {
        s.versions = {{qmi::kCtl, 1, 5}, {qmi::kWds, 1, 12}, {qmi::kDms, 1, 3}, {0x10, 2, 1}};
    });
    auto dev = PlugAndWait(DeviceType::T9x15, p);
    const std::u16string key = u"Software\\Tavrel Inc\\ZQUlvoQMI\\Services";
    struct V {
        const char16_t *name, *text;
    };
    for (V v : {V{u"0x00", u"1.5"}, V{u"0x01", u"1.12"}, V{u"0x02", u"1.3"}, V{u"0x10", u"2.1"}}) {
        HKEY k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), 0);
        WCHAR buf[16] = {};
        DWORD type = 0, cb = sizeof(buf);
        EXPECT_EQ(RegQueryValueExW(k, v.name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb), 0);
        RegCloseKey(k);
        std::u16string text(v.text);
        EXPECT_EQ(cb, text.size() * 2) << "written without its terminator";
        EXPECT_EQ(std::u16string(buf, cb / 2), text);
    }
    EXPECT_EQ(p->Qmi().CountReceived(qmi::kCtl, qmi::kCtlGetClientId), 2u);  // DMS and WDS
    Unplug(dev);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), 0);
    DWORD values = 99;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(p->Qmi().CountReceived(qmi::kCtl, qmi::kCtlReleaseClientId), 0u);
}

TEST_F(WanbridgeTest, AnswersTwiceLateOrMalformedDoNotDisturbTheAttach) {
    struct Case {
        const char *what;
        qmi::QmiRule rule;
        const char16_t *seen;
    };
    const Case cases[] = {
        {"malformed control flags", qmi::QmiRule::Malformed(qmi::kCtl, qmi::kCtlGetClientId, qmi::QmiRule::Malform::ControlFlags),
         u"Received CtlFlags data = 0"},
        {"malformed interface type", qmi::QmiRule::Malformed(qmi::kCtl, qmi::kCtlGetClientId, qmi::QmiRule::Malform::InterfaceType),
         u"Received IfType = 2"},
        {"answer after the requester gave up", qmi::QmiRule::Late(qmi::kCtl, qmi::kCtlGetClientId, 3000), nullptr},
        {"no answer", qmi::QmiRule::Silence(qmi::kCtl, qmi::kCtlGetClientId), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_->Clear();
        auto p = std::make_shared<AppModePersonality>();
        p->Qmi().AddRule(qmi::QmiRule::Twice(qmi::kCtl, qmi::kCtlGetVersionInfo));
        p->Qmi().AddRule(c.rule);
        auto dev = PlugAndWait(DeviceType::T9x15, p);
        if (c.seen) {
            EXPECT_EQ(Logged(c.seen), 1u);
        }
        // The first DMS try is lost and times out; the second one is answered.
        // The second copy of the version answer finds no request (not even
        // the DMS request that reuses the version request's transaction).
        EXPECT_EQ(Logged(u"timeout at 2000-sec setting"), 1u);
        EXPECT_EQ(Logged(u"Wanbridge GetClientID(DMS) after 1 retries."), 1u);
        EXPECT_EQ(Logged(u"Wanbridge GetClientID(WDS) after 0 retries."), 1u);
        EXPECT_EQ(Logged(u"Version: 1.5."), 1u);
        EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"ZQUlvoUSBNDIS1");
        Unplug(dev);
        EXPECT_EQ(RemovalCounter(), 0);
    }
}

TEST_F(WanbridgeTest, KeptAsTheSystemHasIt) {
    // USBInstallDriver answers FALSE: the keys come with the registry.
    EXPECT_FALSE(ce::usb::InstallDriver(u"Wanbridge.dll"));
    EXPECT_EQ(Logged(u"USBInstallDriver is called for driver Wanbridge.dll"), 1u);
    // KX_INSERTED is pulsed: a waiting thread is released, the event is not left set.
    HANDLE inserted = CreateEventW(nullptr, TRUE, FALSE, u"KX_INSERTED");
    EventWaiter w(inserted);
    auto first = PlugAndWait();
    ASSERT_TRUE(w.Ended());
    EXPECT_EQ(w.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(inserted, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(inserted);
    // A second module while the first stays: the stack's thread waits 60 s in
    // 2 s steps, then the driver refuses.
    const uint64_t start = ce::NowMs();
    auto second = kit::sim::MakeAppModule(DeviceType::T9x25, std::make_shared<AppModePersonality>());
    ASSERT_TRUE(ce::usb::Plug(second));
    ASSERT_TRUE(ce::usb::WaitAttached(second, 120000));
    EXPECT_EQ(Logged(u"previous driver instance is still loaded"), 1u);
    EXPECT_GE(ce::NowMs() - start, 60000u);
    EXPECT_LT(ce::NowMs() - start, 62500u);
    Unplug(second);
    // KX_EJECTED is pulsed at removal: a waiting thread is released.
    HANDLE ejected = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"KX_EJECTED");
    ASSERT_NE(ejected, nullptr);
    EventWaiter e(ejected);
    ASSERT_TRUE(WaitFor([&] { return ce::WaitersOn(ejected) == 1; }));
    Unplug(first);
    ASSERT_TRUE(e.Ended());
    EXPECT_EQ(e.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ejected, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(ejected);
    EXPECT_EQ(RemovalCounter(), 0);
}

TEST_F(WanbridgeTest, WithoutQmiChannelNothingOfQmiRuns) {
    kit::sim::SetRegDword(HKEY_LOCAL_MACHINE, ModuleKey(DeviceType::T9x00), u"DisableQMIChannel", 1);
    auto dev = PlugAndWait(DeviceType::T9x00);
    EXPECT_EQ(Logged(u"Qmi channel disabled dwNumInterfaces 4, DisableQMIChannel 1"), 1u);
    EXPECT_EQ(Logged(u"DataCapabilities 0x0"), 1u);  // the 9x00 announces no receive framing
    EXPECT_EQ(Logged(u"QMIThread"), 0u);
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"<none>");
    for (auto &d : ce::devices::ListDevices()) EXPECT_NE(d.name, u"QMI1:");
    Unplug(dev);
    EXPECT_EQ(RemovalCounter(), 0);
}

}  // namespace
}  // namespace wanbridge_e2e

namespace wanbridge_e2e {
namespace {

TEST_F(WanbridgeTest, AtPortNameIsPublishedTerminatedAndNothingWhenItCannotBeRead) {
    const std::u16string unimodem = u"Software\\Tavrel Inc\\ZQUlvoATPPP\\Unimodem";
    const std::u16string ril = u"Software\\Tavrel Inc\\RIL\\CDMAData";
    // 50 characters stored without a terminator fill the 100 bytes read.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, unimodem.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const std::u16string fifty(50, u'N');
    RegSetValueExW(k, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE *>(fifty.data()), 100);
    RegCloseKey(k);
    auto dev = PlugAndWait();
    std::u16string got;
    ASSERT_TRUE(kit::sim::GetRegString(HKEY_CURRENT_USER, ril, u"FriendlyName", &got));
    EXPECT_EQ(got, fifty);
    HKEY c;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, ril.c_str(), 0, KEY_READ, &c), 0);
    WCHAR raw[64];
    DWORD type = 0, cb = sizeof(raw);
    RegQueryValueExW(c, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE *>(raw), &cb);
    RegCloseKey(c);
    EXPECT_EQ(cb, 102u) << "the name and its terminator";
    EXPECT_EQ(raw[50], 0);
    uint32_t index = 0;
    ASSERT_TRUE(kit::sim::GetRegDword(HKEY_CURRENT_USER, ril, u"Index", &index));
    EXPECT_EQ(index, 4u);
    Unplug(dev);
    // A name longer than the 100 bytes read, then none at all: nothing is written.
    for (bool present : {true, false}) {
        kit::sim::DeleteRegValue(HKEY_CURRENT_USER, ril, u"FriendlyName");
        if (present)
            kit::sim::SetRegString(HKEY_LOCAL_MACHINE, unimodem, u"FriendlyName", std::u16string(60, u'L'));
        else
            kit::sim::DeleteRegValue(HKEY_LOCAL_MACHINE, unimodem, u"FriendlyName");
        capture_->Clear();
        dev = PlugAndWait();
        EXPECT_FALSE(kit::sim::GetRegString(HKEY_CURRENT_USER, ril, u"FriendlyName", &got)) << present;
        Unplug(dev);
    }
}

TEST_F(WanbridgeTest, WithQmiOffTheQmiInterfaceIsAChannelInRilModeToo) {
    KeepDriverLoaded();
    kit::sim::SetRegDword(HKEY_CURRENT_USER, kit::sim::kSettingsKeyPath, u"UseNdisConfiguration", 0);
    auto dev = PlugAndWait();  // QMI on interface 8: the direct-IP channel
    EXPECT_EQ(Logged(u"initializing DirectIp channel"), 1u);
    Unplug(dev);
    kit::sim::SetRegDword(HKEY_LOCAL_MACHINE, ModuleKey(), u"DisableQMIChannel", 1);
    capture_->Clear();
    dev = PlugAndWait();
    EXPECT_EQ(Logged(u"initializing DirectIp channel"), 0u);
    Unplug(dev);
    EXPECT_EQ(Logged(u"Wanbridge: Device Out Channel = 8"), 1u);
    EXPECT_EQ(RemovalCounter(), 0);
}

}  // namespace
}  // namespace wanbridge_e2e
