// RIL mode end to end: Wanbridge on a "PocketPC" device without
// UseNdisConfiguration (so the WDS client runs and the DHCP exchange is on),
// ZQD1: loaded at boot as a built-in driver, the RIL client stand-in on it,
// and the simulated module's direct-IP side on the QMI interface.
#include <cstring>

#include "kit/sim/app_direct_ip.h"
#include "kit/sim/ril_client.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using kit::sim::DirectIpFunction;
using kit::sim::Ipv4;
using kit::sim::RilClient;
namespace dip = kit::sim::dip;

std::vector<uint8_t> IpPacket(size_t size, uint8_t seed) {
    std::vector<uint8_t> ip(size);
    for (size_t i = 0; i < size; ++i) ip[i] = uint8_t(seed + i);
    ip[0] = 0x45;
    return ip;
}

class RilTest : public WanbridgeTest {
protected:
    void SetUp() override {
        platformType_ = "PocketPC";
        WanbridgeTest::SetUp();
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB", 0, 0, &k), ERROR_SUCCESS);
        RegDeleteValueW(k, u"UseNdisConfiguration");
        RegCloseKey(k);
        ASSERT_EQ(ce::devices::LoadBuiltInDrivers(), 2u);  // WMP9: and ZQD1:
    }
    void TearDown() override {
        ril_.reset();
        WanbridgeTest::TearDown();
    }
    // A module of `type` (TLP framing as its profile says) with the direct-IP
    // side, attached; the RIL opened and handed over.
    void Start(DeviceType type, DirectIpFunction::Options o = {}, bool transmitComplete = true) {
        o.tlp = kit::sim::ProfileOf(type).receiveFraming;
        auto p = std::make_shared<AppModePersonality>();
        net_ = std::make_shared<DirectIpFunction>(*p, o);
        p->SetFunction(kit::sim::kQmiInterface, net_);
        dev_ = PlugAndWait(type, p);
        ASSERT_TRUE(WaitFor([&] { return Logged(u"Wanbridge -InitializeDirectIpChannel") > 0; }));
        ril_ = std::make_unique<RilClient>();
        ASSERT_TRUE(ril_->Open());
        ASSERT_TRUE(ril_->GetFunctions(7));
        ril_->SetCallbacks(true, transmitComplete);
        // The threads pass their start pauses.
        Sleep(1000);
    }
    bool WaitModuleData(size_t n) {
        return WaitFor([&] { return net_->DataFrames().size() >= n; }, 60000);
    }

    std::shared_ptr<DirectIpFunction> net_;
    std::shared_ptr<kit::sim::SimDevice> dev_;
    std::unique_ptr<RilClient> ril_;
};

TEST_F(RilTest, ZqdDeviceIsBuiltInAndOpensOnlyWithAModule) {
    bool found = false;
    for (const auto &d : ce::devices::ListDevices()) found |= d.name == u"ZQD1:";
    EXPECT_TRUE(found);
    RilClient early;
    EXPECT_FALSE(early.Open()) << "no module attached";
    Start(DeviceType::T9x00);
    RilClient second;
    EXPECT_FALSE(second.Open()) << "one open at a time";
}

// Packets both ways; sends from several threads; every send context comes
// back (far more sends than the pool holds).
TEST_F(RilTest, PacketsBothWaysWithoutTlp) {
    Start(DeviceType::T9x00);
    ril_->SendFromThreads(4, 50, 100);
    ASSERT_TRUE(WaitModuleData(200));
    ASSERT_TRUE(WaitFor([&] { return ril_->Completions() == 200; }));
    const auto frames = net_->DataFrames();
    const uint8_t head[14] = {0x02, 0x50, 0xF3, 0, 0, 0, 0x00, 0xA0, 0xC6, 0, 0, 0, 0x08, 0x00};
    for (const auto &f : frames) {
        ASSERT_EQ(f.size(), 114u);
        EXPECT_EQ(std::memcmp(f.data(), head, 14), 0);
    }
    EXPECT_EQ(ril_->Outstanding(), 0u);

    // From the module: IPv4 reaches the RIL, IPv6 and others do not.
    const auto ip = dip::Ipv4Packet(17, {10, 0, 0, 1}, {10, 0, 0, 5}, std::vector<uint8_t>(40, 0x33));
    net_->SendFrame(dip::EthernetFrom(0x86DD, std::vector<uint8_t>(60, 0x66)));
    net_->SendFrame(dip::EthernetFrom(0x0800, ip));
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 1; }));
    EXPECT_EQ(ril_->Received()[0], ip);
    EXPECT_EQ(Logged(u"unhandled ethernet type 0x86 0xdd"), 1u);
}

TEST_F(RilTest, TlpFramesReachTheRilWhateverTheirType) {
    Start(DeviceType::T9x15);
    const auto v4 = dip::Ipv4Packet(6, {10, 0, 0, 1}, {10, 0, 0, 5}, std::vector<uint8_t>(30, 1));
    const std::vector<uint8_t> v6(60, 0x66);
    net_->SendFrames({dip::EthernetFrom(0x0800, v4), dip::EthernetFrom(0x86DD, v6)});
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 2; }));
    EXPECT_EQ(ril_->Received()[0], v4);
    EXPECT_EQ(ril_->Received()[1], v6);
    ril_->Send(IpPacket(60, 9), {20, 40});
    ASSERT_TRUE(WaitModuleData(1));
    EXPECT_EQ(net_->DataFrames()[0].size(), 74u);
}

TEST_F(RilTest, ArpFromTheModuleIsAnsweredOnBulkOut) {
    Start(DeviceType::T9x00);
    const size_t before = net_->ReceivedCount();
    net_->SendFrame(dip::ArpRequest({10, 0, 0, 1}, {10, 0, 0, 77}));
    ASSERT_TRUE(WaitFor([&] { return net_->ReceivedCount() > before; }));
    const auto all = net_->Received();
    const auto &r = all.back();
    ASSERT_EQ(r.size(), 42u);
    const uint8_t want[42] = {0x02, 0x50, 0xF3, 0, 0, 0, 0x00, 0xA0, 0xC6, 0, 0, 0, 0x08, 0x06,
                              0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02,
                              0x00, 0xA0, 0xC6, 0, 0, 0, 10, 0, 0, 77,
                              0x02, 0x50, 0xF3, 0, 0, 0, 10, 0, 0, 1};
    EXPECT_EQ(std::memcmp(r.data(), want, 42), 0);
    EXPECT_EQ(ril_->ReceivedCount(), 0u);
}

// Status 2 sends one discover; the offer brings one request with options 50
// and 54 and no UDP checksum; the offer itself reaches the RIL.
TEST_F(RilTest, DhcpExchangeWithoutTlp) {
    DirectIpFunction::Options o;
    o.offered = {10, 0, 0, 5};
    o.server = {10, 0, 0, 1};
    Start(DeviceType::T9x00, o);
    pers_->Qmi().SetPacketServiceStatus(1);
    pers_->Qmi().SetPacketServiceStatus(2);
    ASSERT_TRUE(WaitFor([&] { return net_->Requests() == 1; }));
    EXPECT_EQ(net_->Discovers(), 1);
    const auto all = net_->Received();
    std::vector<uint8_t> discover, request;
    for (const auto &f : all) {
        const auto d = dip::ParseHostDhcp(f);
        if (d.type == 1) discover = f;
        if (d.type == 3) request = f;
    }
    ASSERT_EQ(discover.size(), 342u);
    const std::vector<uint8_t> ip(discover.begin() + 14, discover.end());
    EXPECT_EQ(dip::InternetChecksum(ip.data(), 20), 0) << "IP header checksum";
    EXPECT_EQ(dip::UdpChecksum(ip), uint16_t(ip[26] << 8 | ip[27])) << "UDP checksum";
    ASSERT_EQ(request.size(), 342u);
    const auto r = dip::ParseHostDhcp(request);
    EXPECT_EQ(r.requested, (Ipv4{10, 0, 0, 5}));
    EXPECT_EQ(r.serverId, (Ipv4{10, 0, 0, 1}));
    EXPECT_EQ(request[40], 0);
    EXPECT_EQ(request[41], 0);
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() >= 2; })) << "offer and ACK go to the RIL";
    EXPECT_EQ(ril_->Received()[0][9], 17);
    // Another status 2: one more discover.
    pers_->Qmi().SetPacketServiceStatus(1);
    pers_->Qmi().SetPacketServiceStatus(2);
    ASSERT_TRUE(WaitFor([&] { return net_->Discovers() == 2; }));
}

TEST_F(RilTest, DhcpNakIsLogged) {
    DirectIpFunction::Options o;
    o.nak = true;
    Start(DeviceType::T9x00, o);
    pers_->Qmi().SetPacketServiceStatus(2);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"EthernetFrameHandlerRilPacket unexpected DHCP message 0x6") == 1; }));
}

TEST_F(RilTest, TlpSendsOnlyTheDiscover) {
    Start(DeviceType::T9x15);
    pers_->Qmi().SetPacketServiceStatus(2);
    ASSERT_TRUE(WaitFor([&] { return net_->Discovers() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 1; })) << "the offer reaches the RIL";
    Sleep(2000);
    EXPECT_EQ(net_->Requests(), 0);
}

// Transfers shorter than an Ethernet header are dropped; the held packet is
// kept for the next frame.
TEST_F(RilTest, ShortTransfersWithoutTlpAreDropped) {
    Start(DeviceType::T9x00);
    pers_->SendData(kit::sim::kQmiInterface, {0x01, 0x02, 0x03, 0x04, 0x05}, true);
    pers_->SendData(kit::sim::kQmiInterface, {}, true);
    const auto ip = dip::Ipv4Packet(17, {10, 0, 0, 1}, {10, 0, 0, 5}, std::vector<uint8_t>(10, 7));
    net_->SendFrame(dip::EthernetFrom(0x0800, ip));
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 1; }));
    EXPECT_EQ(ril_->Received()[0], ip);
    EXPECT_GE(Logged(u"is no Ethernet frame, dropped"), 1u);
}

// Without a transmit-complete callback every sent context still goes back.
TEST_F(RilTest, SendsWithoutTransmitCompleteKeepThePoolWhole) {
    Start(DeviceType::T9x00, {}, false);
    for (int i = 0; i < 100; ++i) {
        ril_->Send(IpPacket(50, uint8_t(i)));
        ASSERT_TRUE(WaitModuleData(size_t(i + 1))) << "send " << i;
    }
    EXPECT_EQ(ril_->Completions(), 0u);
}

// A RIL that keeps its packets: the IN thread waits for one and goes on
// once they come back.
TEST_F(RilTest, NeverReturnedPacketsHoldTheReceivePath) {
    Start(DeviceType::T9x00);
    ril_->SetNeverReturn(true);
    const auto ip = dip::Ipv4Packet(17, {10, 0, 0, 1}, {10, 0, 0, 5}, std::vector<uint8_t>(10, 7));
    for (int i = 0; i < 95; ++i) net_->SendFrame(dip::EthernetFrom(0x0800, ip));
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 92; }));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Failed to allocate RilNdisPacket") > 0; }));
    EXPECT_EQ(ril_->ReceivedCount(), 92u);
    ril_->SetNeverReturn(false);
    ril_->ReturnHeld();
    ASSERT_TRUE(WaitFor([&] { return ril_->ReceivedCount() == 95; }));
}

// ZQD1: goes while the module stays: the OUT thread goes on (ARP is still
// answered) without failing waits, and the RIL's calls touch nothing.
TEST_F(RilTest, ZqdGoneWhileAttached) {
    Start(DeviceType::T9x00);
    const RILNDIS_FN_PTRS fns = ril_->Functions();
    ril_.reset();
    HANDLE zqd = nullptr;
    for (const auto &d : ce::devices::ListDevices())
        if (d.name == u"ZQD1:") zqd = d.handle;
    ASSERT_NE(zqd, nullptr);
    ASSERT_TRUE(DeactivateDevice(zqd));
    std::vector<uint8_t> ip = IpPacket(20, 1);
    RilNdisPacketOf<1> pk{};
    pk.cBufferCount = 1;
    pk.NDISBuffer[0] = {ip.data(), 20};
    fns.pfnNdisSendPacket(pk.Packet());
    const size_t before = net_->ReceivedCount();
    net_->SendFrame(dip::ArpRequest({10, 0, 0, 1}, {10, 0, 0, 9}));
    ASSERT_TRUE(WaitFor([&] { return net_->ReceivedCount() > before; }));
    EXPECT_EQ(Logged(u"waits for multiple outport failed"), 0u);
    EXPECT_EQ(Logged(u"no radio-interface context"), 1u);
}

// In total sleep the RIL's frames complete at once without USB traffic.
TEST_F(RilTest, HostSleepCompletesSendsUnsent) {
    Start(DeviceType::T9x00);
    ce::devices::SuspendSystem();
    const size_t before = net_->ReceivedCount();
    for (int i = 0; i < 3; ++i) ril_->Send(IpPacket(40, uint8_t(i)));
    const bool completed = WaitFor([&] { return ril_->Completions() == 3; }, 30000);
    const size_t after = net_->ReceivedCount();
    ce::devices::ResumeSystem();
    ASSERT_TRUE(completed);
    EXPECT_EQ(after, before);
    EXPECT_GE(Logged(u"Data transfer not allowed while gDevicePwrState"), 3u);
}

}  // namespace
}  // namespace wanbridge_e2e

namespace wanbridge_e2e {
namespace {

// A Function value of sixteen characters without a terminator is cut and
// terminated before it is logged.
TEST_F(RilTest, FunctionWithoutTerminatorIsTerminated) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, InterfaceKey(8, DeviceType::T9x00).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"ABCDEFGHIJKLMNOP";
    ASSERT_EQ(RegSetValueExW(k, u"Function", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), 32), ERROR_SUCCESS);
    RegCloseKey(k);
    Start(DeviceType::T9x00);
    EXPECT_EQ(Logged(u"Wanbridge BulkInDirectIpNoTlpThread ABCDEFGHIJKLMNO\r\n"), 1u);
}

}  // namespace
}  // namespace wanbridge_e2e

namespace wanbridge_e2e {
namespace {

// Sends made while no module is attached are queued and completed, unsent,
// when the next module is set up.
TEST_F(RilTest, SendsWithoutAModuleCompleteAtTheNextAttach) {
    KeepDriverLoaded();
    Start(DeviceType::T9x00);
    Unplug(dev_);
    for (int i = 0; i < 2; ++i) ril_->Send(IpPacket(40, uint8_t(i)));
    EXPECT_EQ(Logged(u"RilNdisSendPacket trying to send data after modem removed. data queued."), 2u);
    EXPECT_EQ(ril_->Completions(), 0u);
    auto p = std::make_shared<AppModePersonality>();
    auto second = std::make_shared<DirectIpFunction>(*p, DirectIpFunction::Options{});
    p->SetFunction(kit::sim::kQmiInterface, second);
    const size_t attaches = Logged(u"Wanbridge -InitializeDirectIpChannel");
    dev_ = Plug(DeviceType::T9x00, p);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Wanbridge -InitializeDirectIpChannel") > attaches; }));
    EXPECT_EQ(ril_->Completions(), 2u);
    EXPECT_EQ(Logged(u"Pending out packets released."), 2u);
    Sleep(1000);
    EXPECT_EQ(second->DataCount(), 0u);
}

}  // namespace
}  // namespace wanbridge_e2e
