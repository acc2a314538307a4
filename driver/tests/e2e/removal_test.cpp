// Removal of the module at every named point of the attach thread, and a
// stop that has to end a hung thread.
#include <mutex>
#include <vector>

#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

// Pulls the module the first time the driver writes a line containing `at`.
class PullAt {
public:
    // Takes the address of the caller's pointer because the sink has to be in place before the
    // module exists. While *dev is empty, lines are logged but cannot trigger the pull.
    PullAt(std::shared_ptr<SimDevice> *dev, std::u16string at) : dev_(dev), at_(std::move(at)) {
        ce::system::SetDebugSink([this](std::u16string_view text) {
            std::lock_guard lk(m_);
            log_.append(text);
            // The search covers one sink call at a time, so a point has to lie within a single
            // piece of text. pulled_ limits the removal to the first match, and m_ stays locked
            // through Unplug, so other threads that write a line meanwhile wait here.
            if (!pulled_ && *dev_ && text.find(at_) != std::u16string_view::npos) {
                pulled_ = true;
                ce::usb::Unplug(*dev_);
            }
        });
    }
    // The sink holds `this`, so it is taken off before the members it uses are destroyed.
    ~PullAt() { ce::system::SetDebugSink(nullptr); }
    bool Pulled() {
        std::lock_guard lk(m_);
        return pulled_;
    }
    // Returns a copy made under the lock, since driver threads can still be appending.
    std::u16string Log() {
        std::lock_guard lk(m_);
        return log_;
    }

private:
    std::shared_ptr<SimDevice> *dev_;
    std::u16string at_;
    std::mutex m_;
    std::u16string log_;
    bool pulled_ = false;
};

// Reads the memory counter logged with the last removal: it finds the last "Device Removed @",
// then the first counter after it, and gathers digits up to the first other character. For
// "gMemoryCounter = 12" v goes 1, then 1 * 10 + 2 = 12. Without a removal line the result is -1,
// which a check against 0 does not accept.
long CounterAtRemoval(const std::u16string &all) {
    const std::u16string key = u"gMemoryCounter = ";
    size_t at = all.rfind(u"Device Removed @");
    if (at == std::u16string::npos) return -1;
    at = all.find(key, at);
    long v = 0;
    for (size_t i = at + key.size(); i < all.size() && all[i] >= u'0' && all[i] <= u'9'; ++i) v = v * 10 + (all[i] - u'0');
    return v;
}

// Each point gets a fresh module and its own PullAt. After the detach the test looks for what an
// interrupted attach could leave behind: memory, handles, killed threads, loaded modules, devices,
// the presence event and registry values.
TEST_F(WanbridgeTest, RemovalAtEveryNamedPointOfTheAttachThreadLeavesNothing) {
    capture_.reset();
    const char16_t *points[] = {
        u"Done scanning all",                                   // end of the attach itself
        u"DTR for channel 0,",                                  // first control request of the thread
        u"Set line control state to DM channel succeeded",
        u"Set line control state to ATPPP channel succeeded",
        u"gdwIdleTimeout = ",
        u"bulkin thread priority is set",
        u"creating BulkOutMiniportThread",
        u"Enabling device remote wakeup 0",
        u"Enabling data bundle 1",
        u"UsbSetHostSleepPowerState SLEEP = 0",
        u"QMI channel activated",
        u"Send synchronous transaction command",
        u"Got QMI service versions",
        u"GetClientID(DMS) after",
        u"GetClientID(WDS) after",
        u"registering NDIS adapter",
        u"NDIS configuration registered",
        u"Set device notification event successfully",
        u"USBDeviceAttachThread: exit",
    };
    // A failed ASSERT in here returns from the lambda only: the rest of that list is skipped, but
    // the test body goes on to the next list.
    auto pullAtEach = [&](const std::vector<const char16_t *> &list) {
    for (const char16_t *point : list) {
        SCOPED_TRACE(std::string(point, point + std::char_traits<char16_t>::length(point)));
        std::shared_ptr<SimDevice> dev;
        // `dev` is still empty here and is filled before Plug, so the pull is armed from the first
        // line the attach writes.
        PullAt pull(&dev, point);
        dev = kit::sim::MakeAppModule(DeviceType::T9x15, std::make_shared<AppModePersonality>());
        ASSERT_TRUE(ce::usb::Plug(dev));
        ASSERT_TRUE(WaitFor([&] { return pull.Pulled(); })) << "never reached";
        ASSERT_TRUE(ce::usb::WaitDetached(dev, 120000));
        const std::u16string log = pull.Log();
        EXPECT_EQ(CounterAtRemoval(log), 0);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        // Compared with the count taken at the start, as the process may hold handles of its own.
        EXPECT_EQ(ce::GetCounters().openHandles, handlesAtStart_);
        EXPECT_EQ(ce::GetCounters().forcedTerminations, 0u);
        EXPECT_EQ(ce::system::LoadedModuleCount(), 0u);
        EXPECT_TRUE(ce::devices::ListDevices().empty());
        EXPECT_FALSE(EventExists(u"ZeqUsbHardwarePresent"));
        EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"DeviceID"), u"<none>");
        EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"<none>");
    }
    };
    pullAtEach(std::vector<const char16_t *>(std::begin(points), std::end(points)));
    // RIL mode on Windows Mobile: the direct-IP channel and the WDS client.
    platformType_ = "PocketPC";
    // The fixture is taken down and set up again by hand so that SetUp runs with the new platform
    // type. The capture reset and the registry deletion follow it, because they change what SetUp
    // has prepared.
    TearDown();
    SetUp();
    capture_.reset();
    kit::sim::DeleteRegValue(HKEY_CURRENT_USER, kit::sim::kSettingsKeyPath, u"UseNdisConfiguration");
    // The first point belongs to this mode alone; the other five were also in the first list and
    // are repeated here because the attach takes another path.
    pullAtEach({u"initializing DirectIp channel", u"Done scanning all", u"Got QMI service versions",
                u"GetClientID(WDS) after", u"Set device notification event successfully",
                u"USBDeviceAttachThread: exit"});
}

}  // namespace
}  // namespace wanbridge_e2e

namespace wanbridge_e2e {
namespace {

TEST_F(WanbridgeTest, HungAttachThreadIsEndedAfterTenSecondsAndTheNextModuleWaitsForTheStop) {
    expectedForcedTerminations_ = 1;
    const std::u16string qmiKey = u"Software\\Tavrel Inc\\ZQUlvoQMI";
    // Has the QMI device load a DLL whose Init does not return, which holds the attach thread
    // inside its own work.
    ASSERT_TRUE(kit::sim::SetRegString(HKEY_LOCAL_MACHINE, qmiKey, u"Dll", u"HangStream.dll"));
    ASSERT_TRUE(kit::sim::SetRegString(HKEY_LOCAL_MACHINE, qmiKey, u"Prefix", u"HNG"));
    std::mutex m;
    uint64_t acceptedSecond = 0;
    int accepted = 0;
    // The && counts DriverAccepted events only, and the second belongs to the second module. If it
    // never comes, acceptedSecond stays 0 and the time check below fails.
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(m);
        if (e.kind == ce::usb::BusEvent::DriverAccepted && ++accepted == 2) acceptedSecond = ce::NowMs();
    });
    auto first = Plug(DeviceType::T9x15);
    // The registry may be put back only once the thread is inside the hanging Init; sooner, the
    // first module could load the normal DLL and not hang.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"HangStream: Init entered") == 1; }));
    // The next module finds the QMI device as the kit installs it.
    ASSERT_TRUE(kit::sim::SetRegString(HKEY_LOCAL_MACHINE, qmiKey, u"Dll", u"Wanbridge.dll"));
    ASSERT_TRUE(kit::sim::SetRegString(HKEY_LOCAL_MACHINE, qmiKey, u"Prefix", u"QMI"));
    // Taken before the unplug, so the measured span covers the whole stop: with a pull at 5000,
    // acceptance before 15000 fails.
    const uint64_t pulled = ce::NowMs();
    ce::usb::Unplug(first);
    // Plugged in without waiting for the first detach, so it arrives during the stop. Its
    // different type lets the DeviceID check tell the two modules apart.
    auto second = kit::sim::MakeAppModule(DeviceType::T9x25, std::make_shared<AppModePersonality>());
    ASSERT_TRUE(ce::usb::Plug(second));
    ASSERT_TRUE(ce::usb::WaitDetached(first, 120000));
    ASSERT_TRUE(ce::usb::WaitAttached(second, 120000));
    // One exit line is expected, not two: the first thread is terminated and never gets to write
    // its own.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") == 1; }));
    // The listener refers to locals of this test, so it is removed before they go out of scope.
    ce::usb::SetBusListener(nullptr);
    EXPECT_EQ(Logged(u"Wanbridge USBDeviceAttachThread exit timeout"), 1u);
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 1u);
    EXPECT_GE(acceptedSecond, pulled + 10000) << "accepted before the stop ended the hung thread";
    EXPECT_EQ(Logged(u"previous driver instance is still loaded"), 0u);
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"DeviceID"), u"VID_7A5C&PID_0A25");
    // The second module is attached in full.
    EXPECT_TRUE(EventSet(u"ZeqUsbHardwarePresent"));
    Unplug(second);
    EXPECT_EQ(RemovalCounter(), 0);
}

}  // namespace
}  // namespace wanbridge_e2e
