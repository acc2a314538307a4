// The registry fixture of the application-mode driver: it loads whole, holds
// the keys the driver reads, and the stack's matching finds the driver for
// every application-mode profile.
#include <dlfcn.h>

#include "app_fixture.h"
#include "kit/sim/registry_profile.h"

namespace kit::sim::testing {
namespace {

namespace ids = kit::ids;

using RegistryProfile = AppModuleTest;

// Reads a string that has to exist. A missing one is reported with its path and gives an empty
// string, so the test goes on and can list further missing values in the same run.
std::u16string Str(HKEY root, const std::u16string &path, const char16_t *name) {
    std::u16string v;
    EXPECT_TRUE(GetRegString(root, path, name, &v)) << std::string(path.begin(), path.end());
    return v;
}
// The start value is an unlikely setting, so a failed read is not mistaken for a stored 0 in the
// comparisons that follow.
uint32_t Dword(HKEY root, const std::u16string &path, const char16_t *name) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(GetRegDword(root, path, name, &v)) << std::string(path.begin(), path.end());
    return v;
}

// Vendor and product ids enter the path in decimal: 0x7A5C is 31324 and 0x0A15 is 2581. The
// interface number is one more level below the module key. A key written with hexadecimal ids
// would not be found.
TEST_F(RegistryProfile, KeyPathsAsTheDriverBuildsThem) {
    EXPECT_EQ(ModuleKeyPath(0x7A5C, 0x0A15), u"Software\\Tavrel Inc\\USB\\31324_2581\\Default\\Default");
    EXPECT_EQ(InterfaceKeyPath(0x7A5C, 0x0A50, 8), u"Software\\Tavrel Inc\\USB\\31324_2640\\Default\\Default\\8");
    EXPECT_EQ(StreamDeviceKeyPath(u"QMI"), u"Software\\Tavrel Inc\\ZQUlvoQMI");
}

TEST_F(RegistryProfile, FixtureHoldsWhatTheDriverReads) {
    // Nothing below can be read without the fixture, so a failed load ends the test here instead
    // of producing a long list of missing values.
    ASSERT_TRUE(LoadWanbridgeRegistry());
    for (uint16_t pid : ids::kAppProductIds) {
        // Adds the product id to failure messages, since the same checks run once per product and
        // the messages would otherwise look alike.
        SCOPED_TRACE(pid);
        std::u16string group = ce::usb::DeviceGroup(ids::kVendorId, pid);
        EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\LoadClients\\" + group + u"\\Wanbridge", u"Dll"),
                  u"Wanbridge.dll");
        std::u16string mod = ModuleKeyPath(ids::kVendorId, pid);
        EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, mod, u"QMIChannel"), 8u);
        EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, mod, u"DisableQMIChannel"), 0u);
        EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, mod, u"EnableDataBundle"), 1u);
        EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, mod, u"DeviceRemoteWakeup"), 1u);
        // Interface number, the function name expected under its key, and whether the interface is
        // a serial port. The packet data interface, 8, is the one that is not.
        const struct {
            uint8_t n;
            const char16_t *function;
            bool serial;
        } ifs[] = {{0, u"DM", true}, {2, u"NMEA", true}, {3, u"ATPPP", true}, {8, u"PDP", false}};
        for (auto &i : ifs) {
            std::u16string k = InterfaceKeyPath(ids::kVendorId, pid, i.n);
            EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, k, u"Function"), i.function);
            for (const char16_t *v : {u"ClearInEPFeature", u"ClearOutEPFeature", u"ClearIntEPFeature", u"SetLineCoding"})
                EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, k, v), 0u);
            uint32_t cls = 0;
            // The return value is compared, not the stored number: SetControlLineState has to be
            // present for the serial interfaces and absent for interface 8. Dword cannot be used,
            // because it reports a missing value as a failure.
            EXPECT_EQ(GetRegDword(HKEY_LOCAL_MACHINE, k, u"SetControlLineState", &cls), i.serial);
            // In Windows CE a lower number means a higher priority, so the thread for incoming
            // data (106) runs ahead of the one for outgoing data (251).
            EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, k, u"InThreadPriority"), 106u);
            EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, k, u"OutThreadPriority"), 251u);
        }
    }
    // Windows CE forms a stream device's name from prefix and index, so the rows stand for ZEQ5:,
    // ZEQ6:, ZEQ4: and QMI1:. Three of them share a prefix and are told apart by index alone.
    const struct {
        const char16_t *function, *prefix;
        uint32_t index;
    } devs[] = {{u"DM", u"ZEQ", 5}, {u"NMEA", u"ZEQ", 6}, {u"ATPPP", u"ZEQ", 4}, {u"QMI", u"QMI", 1}};
    for (auto &d : devs) {
        std::u16string k = StreamDeviceKeyPath(d.function);
        EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, k, u"Prefix"), d.prefix);
        EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, k, u"Dll"), u"Wanbridge.dll");
        EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, k, u"Index"), d.index);
        EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, k, u"IClass"), u"{A32942B7-920C-486B-B0E6-92A702A99B35}");
    }
    EXPECT_FALSE(Str(HKEY_LOCAL_MACHINE, StreamDeviceKeyPath(u"ATPPP") + u"\\Unimodem", u"FriendlyName").empty());
    EXPECT_EQ(Dword(HKEY_CURRENT_USER, kSettingsKeyPath, u"UseNdisConfiguration"), 1u);
    EXPECT_EQ(Dword(HKEY_CURRENT_USER, kSettingsKeyPath, u"MaxAllocateSizePerChunk"), 0x200000u);
    EXPECT_EQ(Dword(HKEY_CURRENT_USER, kSettingsKeyPath, u"ResumeDetectInterval"), 500u);

    // A single change on top of the fixture.
    ASSERT_TRUE(SetRegDword(HKEY_LOCAL_MACHINE, ModuleKeyPath(ids::kVendorId, ids::kProduct9x15), u"DisableQMIChannel", 1));
    // The module keys are separate per product: the change reaches the 9x15 key while the 9x25 key
    // keeps the fixture's 0. A test can therefore alter one module without touching another.
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, ModuleKeyPath(ids::kVendorId, ids::kProduct9x15), u"DisableQMIChannel"), 1u);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, ModuleKeyPath(ids::kVendorId, ids::kProduct9x25), u"DisableQMIChannel"), 0u);
    ASSERT_TRUE(DeleteRegValue(HKEY_CURRENT_USER, kSettingsKeyPath, u"UseNdisConfiguration"));
    uint32_t v;
    EXPECT_FALSE(GetRegDword(HKEY_CURRENT_USER, kSettingsKeyPath, u"UseNdisConfiguration", &v));
}

// With the fixture's client keys, the stack offers every application-mode
// module to the library named "Wanbridge.dll" (here the test driver).
TEST_F(RegistryProfile, StackFindsTheDriverForEveryProfile) {
    ASSERT_TRUE(LoadWanbridgeRegistry());
    Dl_info info{};
    // Finds the file of the already loaded test driver from the address of one of its functions.
    // dladdr returns 0 on failure, and info would then hold no file name to register.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(GetProcAddressW(mod_, u"UsbTestGetState")), &info), 0);
    ce::system::RegisterLibrary(u"Wanbridge.dll", info.dli_fname);
    std::vector<std::u16string> accepted;
    std::mutex m;
    // The listener can run on a thread of the stack, so the list is changed under a lock. It
    // refers to local variables and has to be removed before they go out of scope.
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(m);
        if (e.kind == ce::usb::BusEvent::DriverAccepted) accepted.push_back(e.driver);
    });
    for (const auto &t : ids::kTypes) {
        auto dev = MakeAppModule(t.type);
        ASSERT_TRUE(ce::usb::Plug(dev));
        ASSERT_TRUE(ce::usb::WaitAttached(dev, 5000));
        ce::usb::Unplug(dev);
        // Waiting for the detach keeps one module on the bus at a time, so the acceptances are
        // recorded one after another.
        ASSERT_TRUE(ce::usb::WaitDetached(dev, 5000));
    }
    ce::usb::SetBusListener(nullptr);
    // Six application-mode types give six entries. The recorded name is that of the client key,
    // "Wanbridge", not the DLL's file name. The listener is already removed, so the list is read
    // without the lock.
    EXPECT_EQ(accepted, std::vector<std::u16string>(6, u"Wanbridge"));
}

// The wrapper port is a built-in driver: its key lies where the device
// manager looks at boot, with the values the port reads.
TEST_F(RegistryProfile, WrapperPortIsABuiltInDriver) {
    ASSERT_TRUE(LoadWanbridgeRegistry());
    EXPECT_EQ(std::u16string(kWmpKeyPath), u"Drivers\\BuiltIn\\WMP9");
    EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"Prefix"), u"WMP");
    EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"Dll"), u"Wanbridge.dll");
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"Index"), 9u);
    // This number has to equal the Index of the ATPPP stream device, which the last check of this
    // test reads from that device's own key. Renumbering the port means changing both.
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"ZEQIndex"), 4u);  // the AT/PPP port
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"GoOnOverSuspend"), 1u);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"SS_Log"), 0u);
    // Order has to exist, but its value is left open, so the load position can change without
    // breaking this test.
    uint32_t order = 0;
    EXPECT_TRUE(GetRegDword(HKEY_LOCAL_MACHINE, kWmpKeyPath, u"Order", &order));
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, StreamDeviceKeyPath(u"ATPPP"), u"Index"), 4u);
}

}  // namespace
}  // namespace kit::sim::testing
