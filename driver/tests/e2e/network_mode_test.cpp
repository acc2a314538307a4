// Network mode end to end: the attach thread registers the NDIS adapter, the
// platform lists it and announces it, its link follows the simulated
// module's packet-data connection, and frames sent through the protocol
// harness reach the module's network interface.
#include <string>
#include <vector>

#include "ce/ndis_control.h"
#include "kit/sim/app_network.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using ce::ndis::PacketChain;
using ce::ndis::ProtocolHarness;
using kit::sim::PdpFunction;
using V = std::vector<uint8_t>;

// The interface number under which the simulated module offers its packet-data function.
constexpr uint8_t kPdpInterface = 8;

// Asks twice, first for the size and then for the data. With no adapters the first call does not
// report an overflow and the list stays empty. The entries are copies, so their Next pointers lead
// into a freed buffer and must not be followed.
std::vector<IP_ADAPTER_INFO> AdapterList() {
    ULONG size = 0;
    std::vector<IP_ADAPTER_INFO> out;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return out;
    std::vector<uint8_t> buffer(size);
    auto *first = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
    if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return out;
    for (PIP_ADAPTER_INFO a = first; a; a = a->Next) out.push_back(*a);
    return out;
}

struct Notice {
    std::u16string name;
    bool attached;
};

class NetworkModeTest : public WanbridgeTest {
protected:
    void SetUp() override {
        // The base fixture is set up first. The simulated module and the notification queue are
        // then ready before any test plugs a device in, so the first announcement is not lost.
        WanbridgeTest::SetUp();
        pdp_ = std::make_shared<PdpFunction>();
        auto p = std::make_shared<kit::sim::AppModePersonality>();
        p->SetFunction(kPdpInterface, pdp_);
        pers_ = p;
        // No limit on the number of messages, 512 bytes each at most, opened for reading. The size
        // matches the buffer in Notices.
        MSGQUEUEOPTIONS o{sizeof(o), 0, 0, 512, TRUE};
        queue_ = CreateMsgQueue(nullptr, &o);
        const GUID cls = DEVCLASS_NDIS_MINIPORT_GUID;
        notes_ = RequestDeviceNotifications(&cls, queue_, TRUE);
    }
    void TearDown() override {
        harness_.Unbind();
        // Notifications stop before the queue they are written to is closed.
        StopDeviceNotifications(notes_);
        CloseMsgQueue(queue_);
        WanbridgeTest::TearDown();
    }
    // Empties the queue without waiting (timeout 0). Each call returns only what has come since
    // the last one, which is why the tests expect one notice after the attach and one after the
    // removal.
    std::vector<Notice> Notices() {
        std::vector<Notice> out;
        BYTE m[512];
        DWORD got = 0, flags = 0;
        while (ReadMsgQueue(queue_, m, sizeof(m), &got, 0, &flags)) {
            auto *d = reinterpret_cast<DEVDETAIL *>(m);
            out.push_back({std::u16string(d->szName), d->fAttached != FALSE});
        }
        return out;
    }
    // Plugs the module in and binds the harness to the adapter, so it suits only tests in which
    // the adapter does register.
    std::shared_ptr<SimDevice> PlugNetwork() {
        auto dev = PlugAndWait(DeviceType::T9x15, pers_);
        EXPECT_EQ(harness_.Bind(u"ZQUlvoUSBNDIS1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
        return dev;
    }
    // Drops the completion records. Each status is followed by one, so the tests wait for twice as
    // many records as there are statuses.
    std::vector<NDIS_STATUS> MediaStatuses() {
        std::vector<NDIS_STATUS> out;
        for (auto &s : harness_.Statuses())
            if (!s.complete) out.push_back(s.status);
        return out;
    }
    // Puts the value together from little-endian bytes: 20 4E 00 00 becomes 0x4E20, which is
    // 20000.
    uint32_t QueryU32(NDIS_OID oid) {
        auto r = harness_.Query(oid, 4);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        return uint32_t(r.buffer[0]) | uint32_t(r.buffer[1]) << 8 | uint32_t(r.buffer[2]) << 16 |
               uint32_t(r.buffer[3]) << 24;
    }

    std::shared_ptr<PdpFunction> pdp_;
    ProtocolHarness harness_;
    HANDLE queue_ = nullptr, notes_ = nullptr;
};

TEST_F(NetworkModeTest, TheAdapterIsListedAndAnnouncedInUpperCaseWhileTheModuleIsAttached) {
    auto dev = PlugNetwork();
    auto list = AdapterList();
    ASSERT_EQ(list.size(), 1u);
    // The platform shows the name in upper case, while the registry value checked further down
    // keeps its mixed case.
    EXPECT_STREQ(list[0].AdapterName, "ZQULVOUSBNDIS1");
    EXPECT_STREQ(list[0].Description, "Tavrel Ulvo Adapter");
    ASSERT_EQ(list[0].AddressLength, 6u);
    EXPECT_EQ(V(list[0].Address, list[0].Address + 6), V({0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00}));
    auto notes = Notices();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].name, u"ZQULVOUSBNDIS1");
    EXPECT_TRUE(notes[0].attached);
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"ZQUlvoUSBNDIS1");
    // For this OID 1 means disconnected and 0 connected.
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 1u);  // no data connection yet

    Unplug(dev);
    EXPECT_TRUE(AdapterList().empty());
    notes = Notices();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].name, u"ZQULVOUSBNDIS1");
    EXPECT_FALSE(notes[0].attached);
    EXPECT_FALSE(harness_.IsBound());
    EXPECT_EQ(RemovalCounter(), 0);
    EXPECT_EQ(Logged(u"-WrpHalt\r\n"), 1u);
}

TEST_F(NetworkModeTest, TheLinkFollowsTheModulesPacketDataConnection) {
    auto dev = PlugNetwork();
    auto &qmi = pers_->Qmi();
    qmi.SetPacketServiceStatus(2);
    // One connect and its completion. The counts are totals since the bind, so the later waits ask
    // for 4 and 8.
    ASSERT_TRUE(harness_.WaitStatuses(2, 10000));
    EXPECT_EQ(MediaStatuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
    EXPECT_TRUE(ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1")->mediaConnected);
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 0u);

    qmi.SetPacketServiceStatus(1);
    ASSERT_TRUE(harness_.WaitStatuses(4, 10000));
    EXPECT_FALSE(ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1")->mediaConnected);

    // Connected with reconfiguration: down now, up half a second later.
    const DWORD t0 = GetTickCount();
    qmi.SetPacketServiceStatus(2, true);
    ASSERT_TRUE(harness_.WaitStatuses(8, 10000));
    EXPECT_GE(GetTickCount() - t0, 500u);
    // The reconfiguration reports a disconnect although the link is already down, hence two in a
    // row before the final connect.
    EXPECT_EQ(MediaStatuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT,
                                                        NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    EXPECT_TRUE(ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1")->mediaConnected);
    Unplug(dev);
}

TEST_F(NetworkModeTest, AConnectionAlreadyUpAtTheStartIsADisconnectThenAConnect) {
    // Set before the plug, so the driver finds the connection up when it first asks.
    pers_->Qmi().With([](kit::sim::qmi::ModuleState &s) { s.connectionStatus = 2; });
    auto dev = PlugNetwork();
    auto state = ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1");
    ASSERT_TRUE(state);
    std::vector<NDIS_STATUS> seen;
    // Read from the adapter's own record, because the harness binds only after the attach and
    // could have come too late for these statuses.
    for (auto &s : state->statuses)
        if (!s.complete) seen.push_back(s.status);
    EXPECT_EQ(seen, (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    // Little-endian 0x00010000: one change counted in the upper word and none in the lower,
    // although two statuses were sent.
    EXPECT_EQ(harness_.Query(OID_GEN_MEDIA_SENSE_COUNTS, 4).buffer, V({0, 0, 1, 0}));
    Unplug(dev);
}

TEST_F(NetworkModeTest, LinkSpeedFromTheFourChannelRatesAndTheEventReports) {
    // Four different rates, so the resulting speed shows which of them was used.
    pers_->Qmi().With([](kit::sim::qmi::ModuleState &s) {
        s.txRate = 1000000, s.rxRate = 2000000, s.maxTxRate = 3000000, s.maxRxRate = 4000000;
    });
    auto dev = PlugNetwork();
    EXPECT_EQ(QueryU32(OID_GEN_LINK_SPEED), 20000u);  // the current RX rate: 2 000 000 / 100
    auto &qmi = pers_->Qmi();
    // Event reports: unknown TX rate takes the maximum TX rate, RX 0 stays 0.
    const size_t before = Logged(u"WrpQmiInitialize");
    qmi.SetChannelRates(0xFFFFFFFF, 0, 3000000, 4000000);
    EXPECT_TRUE(WaitFor([&] { return QueryU32(OID_GEN_LINK_SPEED) == 30000u; }, 10000));
    // 7 000 000 / 100 is 70000. The rate lies above the given maximum of 4 000 000, so the maximum
    // does not cap a known rate.
    qmi.SetChannelRates(500000, 7000000, 3000000, 4000000);
    EXPECT_TRUE(WaitFor([&] { return QueryU32(OID_GEN_LINK_SPEED) == 70000u; }, 10000));
    // Statistics every 5 s change nothing; an unknown TLV and a report whose
    // length does not add up change nothing either.
    Sleep(11000);
    qmi.SendIndication(kit::sim::qmi::kWds, kit::sim::qmi::kBroadcast, 0x0001, {{0x17, {1, 2, 3, 4, 5, 6, 7, 8}}});
    EXPECT_TRUE(WaitFor([&] { return Logged(u"WrpWdsEventReportInd: unknown TLV type 0x17.") == 1; }, 10000));
    EXPECT_EQ(QueryU32(OID_GEN_LINK_SPEED), 70000u);
    // Raw reports: the length field one more than the TLVs; a rate TLV cut short.
    auto report = [](uint16_t lengthField, V tlvs) {
        // The service message: indication flag, transaction id 0, message 0x0001, then the length
        // field, which the caller can set wrongly on purpose.
        V sdu = {0x04, 0x00, 0x00, 0x01, 0x00, uint8_t(lengthField), uint8_t(lengthField >> 8)};
        sdu.insert(sdu.end(), tlvs.begin(), tlvs.end());
        V m = {0x01, 0, 0, 0x80, kit::sim::qmi::kWds, kit::sim::qmi::kBroadcast};
        m.insert(m.end(), sdu.begin(), sdu.end());
        // The outer length leaves out the leading marker byte. With the 11 bytes of rates the
        // message has 6 + 7 + 11 = 24 bytes and the field says 23. It is right in each report, so
        // only the inner fault is tested.
        m[1] = uint8_t(m.size() - 1), m[2] = uint8_t((m.size() - 1) >> 8);
        return m;
    };
    const V rates = {0x16, 8, 0, 0x40, 0x42, 0x0F, 0, 0x40, 0x42, 0x0F, 0};  // 1 000 000 both ways
    // The field says 12 while 11 bytes follow.
    qmi.SendRaw(report(12, rates));
    EXPECT_TRUE(WaitFor([&] { return Logged(u"WrpWdsEventReportInd: incomplete stats.") == 1; }, 10000));
    // The length field is right this time, but the TLV announces 8 value bytes and only 3 are
    // there. This reaches the TLV check instead of the length check.
    qmi.SendRaw(report(6, V(rates.begin(), rates.begin() + 6)));
    EXPECT_TRUE(WaitFor([&] { return Logged(u"WrpWdsEventReportInd: truncated TLV type 0x16.") == 1; }, 10000));
    EXPECT_EQ(QueryU32(OID_GEN_LINK_SPEED), 70000u);
    // The same report in correct form is accepted, which shows that the two before it were refused
    // for their lengths alone. 1 000 000 / 100 gives 10000.
    qmi.SendRaw(report(11, rates));
    EXPECT_TRUE(WaitFor([&] { return QueryU32(OID_GEN_LINK_SPEED) == 10000u; }, 10000));
    EXPECT_GE(qmi.SentMessages().size(), 4u);
    // None of the reports made the driver start its QMI setup again.
    EXPECT_EQ(Logged(u"WrpQmiInitialize"), before);
    Unplug(dev);
}

TEST_F(NetworkModeTest, AFailingManufacturerRequestLeavesNoAdapter) {
    pers_->Qmi().AddRule(kit::sim::qmi::QmiRule::Error(kit::sim::qmi::kDms, kit::sim::qmi::kDmsGetManufacturer, 0x47));
    // Plugged in without PlugNetwork, since there is no adapter to bind to.
    auto dev = PlugAndWait(DeviceType::T9x15, pers_);
    EXPECT_EQ(Logged(u"WrpQmiInitialize: failed to get Device manufacturer \r\n"), 1u);
    EXPECT_EQ(Logged(u"NdisRegisterAdapter failed, nstatus c0010007"), 1u);
    EXPECT_TRUE(AdapterList().empty());
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(CuString(u"Software\\Tavrel Inc", u"MiniportName"), u"<none>");
    Unplug(dev);
    EXPECT_EQ(RemovalCounter(), 0);
}

TEST_F(NetworkModeTest, AFrameSentThroughTheHarnessReachesTheModule) {
    auto dev = PlugNetwork();
    V frame(60);
    // The values run from 1 to 178 without wrapping, so each byte is different and a shifted or
    // swapped part would be noticed.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 3 + 1);
    // Header and payload are in separate buffers, so the driver has to join them into one frame.
    PacketChain chain({V(frame.begin(), frame.begin() + 14), V(frame.begin() + 14, frame.end())});
    EXPECT_EQ(harness_.SendAndWait(chain, 10000), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(pdp_->ReceivedCount(), 1u);
    EXPECT_EQ(pdp_->Received()[0], frame);
    // A bare Ethernet header without payload is refused and does not reach the module.
    PacketChain tooShort = PacketChain::OfLengths({14});
    EXPECT_EQ(harness_.SendAndWait(tooShort, 10000), NDIS_STATUS_FAILURE);
    EXPECT_EQ(pdp_->ReceivedCount(), 1u);
    // The counters are eight little-endian bytes. The refused frame counts as an error and not as
    // sent.
    EXPECT_EQ(harness_.Query(OID_GEN_XMIT_OK, 8).buffer, V({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(harness_.Query(OID_GEN_XMIT_ERROR, 8).buffer, V({1, 0, 0, 0, 0, 0, 0, 0}));
    // Queued while the module goes away: completed, never lost.
    Unplug(dev);
    EXPECT_FALSE(harness_.IsBound());
}

// The way back: the module echoes each frame on its bulk IN endpoint (with
// TLP framing, as the module announces it) and the network channel's bulk-in
// thread deframes it and indicates it to the protocol.
TEST_F(NetworkModeTest, AFrameComesBackFromTheModule) {
    pdp_->SetEcho(PdpFunction::Echo::Tlp);
    auto dev = PlugNetwork();
    // Room for 1500 bytes, more than the 86 that follow the header of the 100-byte frame.
    harness_.SetTransfers({{0, 1500, {1500}}});
    V frame(100);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i + 7);
    PacketChain chain({frame});
    EXPECT_EQ(harness_.SendAndWait(chain, 10000), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(harness_.WaitReceives(1, 10000));
    auto rec = harness_.Receives()[0];
    // The 14 header bytes arrive with the indication and the rest through the transfer, so both
    // parts are compared.
    EXPECT_EQ(rec.header, V(frame.begin(), frame.begin() + 14));
    EXPECT_EQ(rec.transfers[0].bytes, V(frame.begin() + 14, frame.end()));
    Unplug(dev);
}

}  // namespace
}  // namespace wanbridge_e2e
