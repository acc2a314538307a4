// The NMEA port ZEQ6: with the radio interface layer's "RIL1:" (the
// stand-in): the open passes the GPS settings from the registry in 0x8002,
// 0x8003 and 0x8001, starts GPS and asks for NMEA tracking; the close stops
// both.
#include "kit/sim/app_serial.h"
#include "kit/sim/ril_standin.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using kit::sim::NmeaFunction;
using kit::sim::RilStandin;
using V = std::vector<uint8_t>;

constexpr const char16_t *kGpsKey = u"Software\\Tavrel Inc\\wanbridge\\GPSSettings";

class NmeaTest : public WanbridgeTest {
protected:
    void SetUp() override {
        WanbridgeTest::SetUp();
        const std::pair<const char16_t *, uint32_t> values[] = {
            {u"Operation", 2},  {u"Timeout", 0x1234},     {u"Interval", 1000},     {u"Accuracy", 50},
            {u"NMEAConfig", 1}, {u"NMEAPort", 0x102},     {u"NMEAReporting", 3},   {u"NMEAMask", 0xABCD1},
            {u"GpsXtra", 7},
        };
        for (auto [name, v] : values) ASSERT_TRUE(kit::sim::SetRegDword(HKEY_LOCAL_MACHINE, kGpsKey, name, v));
    }
    std::shared_ptr<kit::sim::SimDevice> PlugNmea(uint16_t mode = 0) {
        nmea_ = std::make_shared<NmeaFunction>();
        kit::sim::AppModeOptions o;
        o.nmeaMode = mode;
        auto p = std::make_shared<AppModePersonality>(o);
        p->SetFunction(2, nmea_);
        const size_t attaches = Logged(u"USBDeviceAttachThread: exit");
        auto dev = Plug(DeviceType::T9x15, p);
        EXPECT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > attaches; }));
        return dev;
    }
    // The NMEA mode requests the module saw (vendor 0x08 get, 0x07 set with
    // its value), in order.
    static std::vector<std::string> ModeRequests(const kit::sim::SimDevice &dev) {
        std::vector<std::string> out;
        for (const auto &r : dev.Records()) {
            if (r.kind != kit::sim::Record::Setup || (r.setup[0] & 0x60) != 0x40) continue;
            if (r.setup[1] == 0x08) out.push_back("get");
            if (r.setup[1] == 0x07) out.push_back("set " + std::to_string(r.setup[2] | (r.setup[3] << 8)));
        }
        return out;
    }
    std::shared_ptr<NmeaFunction> nmea_;
};

TEST_F(NmeaTest, OpenPassesTheGpsSettingsToRilAndStartsTracking) {
    RilStandin ril;
    ASSERT_TRUE(ril.Install());
    auto dev = PlugNmea(0);
    dev->ClearRecords();
    HANDLE h = CreateFileW(u"ZEQ6:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const auto calls = ril.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // 0x8002: Operation, the low byte of Timeout, Interval, Accuracy.
    EXPECT_EQ(calls[0].code, 0x8002u);
    EXPECT_EQ(calls[0].in, (V{2, 0, 0, 0, 0x34, 0, 0, 0, 0xE8, 0x03, 0, 0, 50, 0, 0, 0}));
    EXPECT_EQ(calls[0].outLen, 4u);
    // 0x8003: the low bytes of three settings, 0, then the address of the
    // low 16 bits of NMEAMask (pointer-sized), readable during the call.
    EXPECT_EQ(calls[1].code, 0x8003u);
    ASSERT_EQ(calls[1].in.size(), 4 + sizeof(void *));
    EXPECT_EQ(V(calls[1].in.begin(), calls[1].in.begin() + 4), (V{1, 2, 3, 0}));
    EXPECT_TRUE(calls[1].maskReadable);
    EXPECT_EQ(calls[1].maskValue, 0xBCD1u);
    EXPECT_EQ(calls[1].outLen, 4u);
    EXPECT_EQ(calls[2].code, 0x8001u);
    EXPECT_EQ(calls[2].in, (V{7, 0, 0, 0}));
    EXPECT_EQ(Logged(u"ZEQ_OPEN: GPS set to Registry Settings"), 1u);
    EXPECT_EQ(Logged(u"ZEQ_OPEN: NMEA sentence set to Registry Settings"), 1u);
    EXPECT_EQ(Logged(u"ZEQ_OPEN: GPSOneXtra set to Registry Setting"), 1u);
    // GPS started, tracking asked for: read, not tracking, set 1, read again.
    ASSERT_TRUE(WaitFor([&] { return !nmea_->Commands().empty(); }));
    EXPECT_EQ(nmea_->Commands().at(0), "$GPS_START");
    EXPECT_EQ(ModeRequests(*dev), (std::vector<std::string>{"get", "set 1", "get"}));
    EXPECT_EQ(pers_->NmeaMode(), 1u);
    // A sentence reaches the reader.
    std::string got;
    for (int i = 0; i < 40 && got.find("$GP") == std::string::npos; ++i) {
        char buf[256];
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
        got.append(buf, n);
    }
    EXPECT_NE(got.find("$GP"), std::string::npos) << got;
    // The close stops GPS and tracking.
    dev->ClearRecords();
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_TRUE(WaitFor([&] { return nmea_->Commands().size() >= 2; }));
    EXPECT_EQ(nmea_->Commands().at(1), "$GPS_STOP");
    EXPECT_EQ(ModeRequests(*dev), (std::vector<std::string>{"get", "set 0", "get"}));
    EXPECT_EQ(pers_->NmeaMode(), 0u);
    Unplug(dev);
}

TEST_F(NmeaTest, WriteOnlyOpenAsksNoModeAndAMissingRilIsNoFailure) {
    auto dev = PlugNmea(0);
    dev->ClearRecords();
    // No "RIL1:": the requests go nowhere, the open goes on.
    HANDLE h = CreateFileW(u"ZEQ6:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Logged(u"ZEQ_OPEN: GPS set to Registry Settings"), 0u);
    EXPECT_EQ(Logged(u"ZEQ_OPEN: GPSOneXtra set to Registry Setting"), 0u);
    ASSERT_TRUE(WaitFor([&] { return !nmea_->Commands().empty(); }));
    EXPECT_TRUE(ModeRequests(*dev).empty());
    CloseHandle(h);
    // Already tracking: a reading open leaves the mode alone.
    Unplug(dev);
    dev = PlugNmea(1);
    dev->ClearRecords();
    RilStandin ril;
    ASSERT_TRUE(ril.Install());
    ril.Script(0x8002, false, ERROR_NOT_SUPPORTED);  // results are not looked at
    h = CreateFileW(u"ZEQ6:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ril.Calls().size(), 3u);
    EXPECT_EQ(ModeRequests(*dev), std::vector<std::string>{"get"});
    CloseHandle(h);
    Unplug(dev);
}

}  // namespace
}  // namespace wanbridge_e2e
