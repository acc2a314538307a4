// Attach, the published values and events, and the removal, end to end.
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

TEST_F(WanbridgeTest, AttachPublishesAndRemovalLeavesNothing) {
    // A thread waiting for the module's presence, as the modem API library does.
    HANDLE present = CreateEventW(nullptr, TRUE, FALSE, u"ZeqUsbHardwarePresent");
    EventWaiter waiter(present);

    auto dev = PlugAndWait();
    ASSERT_TRUE(waiter.Ended());
    EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0);
    EXPECT_TRUE(EventSet(u"ZeqUsbHardwarePresent"));
    EXPECT_FALSE(EventSet(u"ZeqUsbHardwareAbsent"));
    EXPECT_TRUE(EventSet(u"activelow_zeqmdmreset_signal"));
    EXPECT_FALSE(EventSet(u"KX_INSERTED"));  // pulsed, not left set

    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"DeviceID"), u"VID_7A5C&PID_0A15");
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"ZQUlvoUSBNDIS1");
    EXPECT_EQ(Logged(u"Got QMI service versions from the modem after 0 retries"), 1u);
    EXPECT_EQ(Logged(u"Discriminator 0x0 ControlCapabilities 0x1 DataCapabilities 0x4"), 1u);

    // The stream devices of the serial functions and the QMI device.
    std::set<std::u16string> names;
    for (auto &d : ce::devices::ListDevices()) names.insert(d.name);
    EXPECT_TRUE(names.count(u"ZEQ4:") && names.count(u"ZEQ5:") && names.count(u"ZEQ6:") && names.count(u"QMI1:"))
        << names.size();

    HANDLE absent = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ZeqUsbHardwareAbsent");
    ASSERT_NE(absent, nullptr);
    Unplug(dev);
    EXPECT_FALSE(EventSet(u"ZeqUsbHardwarePresent"));
    EXPECT_EQ(WaitForSingleObject(absent, 0), WAIT_OBJECT_0);
    CloseHandle(absent);
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"DeviceID"), u"<none>");
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"<none>");
    EXPECT_EQ(RemovalCounter(), 0);
    EXPECT_TRUE(ce::devices::ListDevices().empty());
    CloseHandle(present);
    ce::usb::UnplugAll();  // the stack closes its own thread handles
    EXPECT_EQ(ce::GetCounters().openHandles, handlesAtStart_);
    EXPECT_EQ(ce::system::LoadedModuleCount(), 0u);
}

}  // namespace
}  // namespace wanbridge_e2e
