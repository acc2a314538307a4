// The NDIS miniport linked in: registered through the platform's NDIS layer
// (the driver's DriverEntry as a built-in miniport), its QMI requests
// answered by a script, WDS indications delivered as the QMI thread's
// dispatch delivers them (under the channel's client lock), the network
// channel's data threads stood in for by calls through seams.h.
#include <cstring>
#include <string>
#include <vector>

#include "ce/ndis_control.h"
#include "kit/sim/registry_profile.h"
#include "ndis_miniport.h"
#include "seams.h"
#include "unit_fixture.h"

namespace wanbridge_test {
namespace {

using namespace wanbridge;
using ce::ndis::PacketChain;
using ce::ndis::ProtocolHarness;
using ce::ndis::TransferRequest;

// ---- the module's answers to the miniport's QMI requests ----
struct FakeQmi {
    // Each flag is what the matching fake below returns. With the defaults WrpInitialize succeeds;
    // a test clears one flag to make that single request fail.
    bool manufacturer = true, msisdn = true, rate = true, eventReport = true, status = true;
    // Four different values, so a mix-up of direction or of current and maximum shows in a test.
    // With these, OID_GEN_LINK_SPEED answers 3600000 / 100 = 36000.
    DWORD rates[4] = {3600000, 384000, 7200000, 1000000};  // current RX, current TX, max RX, max TX
    // 1 leaves the link down after initialisation; 2 makes the start find a link already up.
    DWORD connection = 1;
    // The values passed to SetDtr in call order. A completed QMI start leaves exactly {0, 1}, and
    // a start that was never reached leaves it empty.
    std::vector<DWORD> dtr;
    int setEventReportCalls = 0;
};
// Global because the table holds plain function pointers without a context argument. It outlives a
// test, so SetUp assigns a fresh one, and tables that loop over rows do the same.
FakeQmi g;

// On failure the buffer stays as the caller prepared it, so the miniport has to go by the return
// value.
BOOL FakeManufacturer(char *b, DWORD n) {
    if (g.manufacturer) strncpy(b, "Tavrel Inc", n);
    return g.manufacturer;
}
BOOL FakeMsisdn(char *b, DWORD n) {
    if (g.msisdn) strncpy(b, "15555550123", n);
    return g.msisdn;
}
// The rates are written even when the answer is FALSE: the caller must judge by the return value
// and not by what is in the variables.
BOOL FakeRate(DWORD *crx, DWORD *ctx, DWORD *mrx, DWORD *mtx) {
    *crx = g.rates[0], *ctx = g.rates[1], *mrx = g.rates[2], *mtx = g.rates[3];
    return g.rate;
}
// Accepts or refuses the request but does not invoke the callback. The answer's handling is tested
// on its own by calling WrpWdsSetEventReportResp directly.
BOOL FakeSetEventReport(DWORD, QmiAnswerCallback, void *) {
    ++g.setEventReportCalls;
    return g.eventReport;
}
BOOL FakeStatus(DWORD *s) {
    *s = g.connection;
    return g.status;
}
void FakeDtr(DWORD v) { g.dtr.push_back(v); }

// Starts from the driver's own table and replaces the requests that would need a modem. The
// entries left alone run for real, which is why SetUp has to provide the client lock and a WDS
// service before an adapter is registered.
MiniportQmi FakeTable() {
    MiniportQmi q = DefaultMiniportQmi();  // registrations: the driver's own, under the client lock
    q.GetManufacturer = FakeManufacturer;
    q.GetMsisdn = FakeMsisdn;
    q.GetChannelRate = FakeRate;
    q.SetEventReportAsync = FakeSetEventReport;
    q.GetPacketServiceStatus = FakeStatus;
    q.SetDtr = FakeDtr;
    return q;
}

// A predictable pattern: byte i is seed + 7 * i modulo 256, so Frame(3, 3) is 3, 10, 17. As 7 is
// odd the pattern repeats only after 256 bytes, and a copy that is shifted by a few bytes or takes
// the wrong buffer does not compare equal.
V Frame(UINT length, uint8_t seed = 0) {
    V f(length);
    for (UINT i = 0; i < length; ++i) f[i] = uint8_t(seed + i * 7);
    return f;
}

// The WDS message as the callbacks get it: message id, length, TLVs.
V WdsMessage(uint16_t id, const V &tlvs) {
    // Id and length are little-endian, and the length counts the TLVs without these four bytes. Id
    // 0x22 with a 5-byte status TLV gives 22 00 05 00 followed by the TLV. Tests of a wrong length
    // field patch byte 2 afterwards.
    V m = {uint8_t(id), uint8_t(id >> 8), uint8_t(tlvs.size()), uint8_t(tlvs.size() >> 8)};
    m.insert(m.end(), tlvs.begin(), tlvs.end());
    return m;
}
// Type 0x01 with a two-byte value. Status 2 is taken as connected and 1 as disconnected;
// reconfigure 1 asks for the disconnect now and the connect later.
V StatusTlv(uint8_t status, uint8_t reconfigure) { return Bytes({0x01, 0x02, 0x00, status, reconfigure}); }
// Type 0x16, length 8, then TX before RX, both little-endian: 100000 (0x186A0) becomes A0 86 01
// 00. The order is the reverse of FakeQmi::rates, where RX comes first.
V RateTlv(uint32_t tx, uint32_t rx) {
    V t = {0x16, 0x08, 0x00};
    for (int i = 0; i < 4; ++i) t.push_back(uint8_t(tx >> (8 * i)));
    for (int i = 0; i < 4; ++i) t.push_back(uint8_t(rx >> (8 * i)));
    return t;
}
// Encodes just the low 16 bits of v and sets the upper two value bytes to zero, so keep v below
// 65536.
V CounterTlv(uint8_t type, uint32_t v) { return Bytes({type, 4, 0, int(v & 0xFF), int((v >> 8) & 0xFF), 0, 0}); }
V Cat(std::initializer_list<V> parts) {
    V out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads little-endian and does not check the size: b must hold at least at + 4 bytes.
uint32_t U32(const V &b, size_t at = 0) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Surrounds the miniport with what it needs from the rest of the driver: the QMI table, the client
// lock with a WDS service, one network channel and the event that lets DriverEntry start. SetUp
// registers no adapter; a test calls Up for a registered and bound one, or Register when the
// result itself matters. TearDown takes things away in the reverse dependency order, adapter
// first.
class MiniportTest : public DriverUnitTest {
protected:
    void SetUp() override {
        DriverUnitTest::SetUp();
        g = FakeQmi{};
        table_ = FakeTable();
        // table_ is a member and not a local so that it stays alive for as long as the miniport
        // may call through it, until TearDown passes nullptr.
        SetMiniportQmiForTest(&table_);
        MiniportLibraryInit();
        // ImagePath and the name given to RegisterBuiltinMiniport must be the same string: that is
        // how registering an adapter of this driver key arrives at DriverEntry instead of a file
        // on disk.
        ASSERT_TRUE(kit::sim::SetRegString(HKEY_LOCAL_MACHINE, u"Comm\\ZQUlvoUSBNDIS", u"ImagePath", u"Wanbridge.dll"));
        ce::ndis::RegisterBuiltinMiniport(u"Wanbridge.dll", DriverEntry);
        // The QMI channel's client lock and a WDS client (not bound to a pipe).
        InitializeCriticalSection(&gModem.qmi.csClients);
        // Set after the critical section exists and cleared in TearDown before it is deleted, so
        // the flag never claims a lock that is not there.
        gModem.qmi.bLocksInitialized = 1;
        gModem.qmi.pWdsService = new WdsService();
        // The network channel.
        std::memset(static_cast<void *>(&pdp_), 0, sizeof(pdp_));
        pdp_.pModem = &gModem;
        // sizeof includes the terminating zero, so four UTF-16 units are copied.
        std::memcpy(pdp_.Function, u"PDP", sizeof(u"PDP"));
        // A list of one channel: head and tail are the same element.
        gModem.pFirstChannel = gModem.pLastChannel = &pdp_;
        // DriverEntry fails while this event is not set, so without it none of the tests could
        // register an adapter.
        SetEvent(hDriverActiveEvent);
    }
    void TearDown() override {
        // Cleared first, so that nothing indicated during the teardown runs a test's hook.
        gWrpIndicateHookForTest = nullptr;
        // Has to come before the WDS service and the client lock go: the halt unregisters its WDS
        // callbacks under that lock.
        Deregister();
        SetMiniportQmiForTest(nullptr);
        delete gModem.qmi.pWdsService;
        gModem.qmi.pWdsService = nullptr;
        gModem.qmi.bLocksInitialized = 0;
        DeleteCriticalSection(&gModem.qmi.csClients);
        // pdp_ is part of the fixture and dies with it, so the global modem must not keep pointing
        // to it.
        gModem.pFirstChannel = gModem.pLastChannel = nullptr;
        MiniportLibraryRelease();
        // Undoes overrides a test may have left behind when an ASSERT ended it early; both live
        // outside the fixture.
        ce::ndis::SetInitializeMedia({});
        ce::ndis::SetAllocationFailure(nullptr);
        DriverUnitTest::TearDown();
    }

    // Returns the status instead of checking it, as several tests expect a refusal. The instance
    // name selects the registry key Comm\<instance>\Parms from which the MAC address is read.
    NDIS_STATUS Register(const char16_t *instance = u"ZQUlvoUSBNDIS1") {
        NDIS_STATUS st = 0;
        NdisRegisterAdapter(&st, u"ZQUlvoUSBNDIS", instance);
        return st;
    }
    void Deregister() {
        // Nothing to do when registration failed or the test already took the adapter down, which
        // is what allows TearDown to call this unconditionally.
        if (!ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1")) return;
        NDIS_STATUS st = 0;
        NdisDeregisterAdapter(&st, u"ZQUlvoUSBNDIS1");
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    }
    // Registers and binds the protocol harness.
    void Up() {
        ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(harness_.Bind(u"ZQUlvoUSBNDIS1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
        // Valid until the adapter is deregistered. A test that registers again goes through Up
        // again, which fetches the new pointer.
        a_ = WrpCurrentAdapter();
        ASSERT_NE(a_, nullptr);
    }
    // A WDS indication delivered as the QMI thread delivers it.
    void DeliverWds(const V &message) {
        // Three header bytes go in front of the message, so the message id is at offset 3. The
        // answers in SetEventReportAnswerIsOnlyLogged have the same shape but begin with 0x02.
        V sdu = {0x04, 0x01, 0x00};
        sdu.insert(sdu.end(), message.begin(), message.end());
        // Held for the whole of Receive, because the WDS callbacks run inside it. A halt on
        // another thread waits here before it can unregister them.
        EnterCriticalSection(&gModem.qmi.csClients);
        gModem.qmi.pWdsService->Receive(sdu.data(), DWORD(sdu.size()));
        LeaveCriticalSection(&gModem.qmi.csClients);
    }
    void PacketStatus(uint8_t status, uint8_t reconfigure) { DeliverWds(WdsMessage(0x22, StatusTlv(status, reconfigure))); }
    // Leaves out the status-complete indications. One media change makes two entries in
    // Statuses(), the status and its completion, but one entry here; counts passed to WaitStatuses
    // must include both.
    std::vector<NDIS_STATUS> MediaStatuses() {
        std::vector<NDIS_STATUS> out;
        for (auto &s : harness_.Statuses())
            if (!s.complete) out.push_back(s.status);
        return out;
    }
    // Also usable for the 64-bit counters: asked with four bytes, they answer their low half. A
    // failed query is reported but does not end the test.
    uint32_t QueryU32(NDIS_OID oid) {
        auto r = harness_.Query(oid, 4);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        return U32(r.buffer);
    }

    MiniportQmi table_{};
    ModemChannel pdp_{};
    ProtocolHarness harness_;
    WrpAdapter *a_ = nullptr;
};

// ---- DriverEntry and Initialize ----------------------------------------------------------

TEST_F(MiniportTest, DriverEntryStartsOnlyWhileTheUsbSideIsAttached) {
    // With the event reset the registration fails before an adapter exists, and the later success
    // shows that the failed try left nothing in the way.
    ResetEvent(hDriverActiveEvent);
    EXPECT_EQ(Register(), NDIS_STATUS_FAILURE);
    EXPECT_FALSE(ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1"));
    EXPECT_EQ(WrpGetCardCount(), 0);
    SetEvent(hDriverActiveEvent);
    Up();
    auto state = ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->checkForHangSeconds, 4u);
    EXPECT_EQ(state->attributeFlags, ULONG(NDIS_ATTRIBUTE_DESERIALIZE));
    EXPECT_TRUE(state->shutdownHandlerRegistered);
    // 0x0B is directed (1), multicast (2) and broadcast (8).
    EXPECT_EQ(a_->PacketFilter, 0x0Bu);
    EXPECT_EQ(pdp_.pAdapter, a_);
    EXPECT_EQ(gModem.qmi.pAdapter, a_);
    // One pair and not two: the refused first registration did not get as far as the QMI start.
    EXPECT_EQ(g.dtr, (std::vector<DWORD>{0, 1}));
}

// Breaks one step of the initialisation per row and checks status, error log and cleanup. The rows
// share one fixture, so a row that left an adapter, a binding or memory behind would also upset
// the next one.
TEST_F(MiniportTest, InitializeTable) {
    struct Row {
        const char *what;
        std::vector<NDIS_MEDIUM> media;
        bool failAllocation;
        bool manufacturer, msisdn, rate, eventReport, status;
        NDIS_STATUS expected;
        // 0x10B is logged even by rows that succeed, since no MACAddress value is configured here.
        // The medium and memory rows stop before the address is read and log 0x100 or 0x105
        // instead.
        std::vector<ULONG> errorValues;  // error-log values of this initialisation
    };
    const std::vector<Row> rows = {
        {"802.3 first", {NdisMedium802_3}, false, true, true, true, true, true, NDIS_STATUS_SUCCESS, {0x10B}},
        {"802.3 among others", {NdisMediumWan, NdisMedium802_5, NdisMedium802_3}, false, true, true, true, true, true,
         NDIS_STATUS_SUCCESS, {0x10B}},
        {"no 802.3", {NdisMediumWan, NdisMedium802_5}, false, true, true, true, true, true, NDIS_STATUS_OPEN_FAILED,
         {0x100}},
        {"no memory", {NdisMedium802_3}, true, true, true, true, true, true, NDIS_STATUS_OPEN_FAILED, {0x105}},
        {"manufacturer fails", {NdisMedium802_3}, false, false, true, true, true, true, NDIS_STATUS_OPEN_FAILED, {0x10B}},
        {"MSISDN fails (not fatal)", {NdisMedium802_3}, false, true, false, true, true, true, NDIS_STATUS_SUCCESS, {0x10B}},
        {"channel rate fails", {NdisMedium802_3}, false, true, true, false, true, true, NDIS_STATUS_OPEN_FAILED, {0x10B}},
        {"event report fails", {NdisMedium802_3}, false, true, true, true, false, true, NDIS_STATUS_OPEN_FAILED, {0x10B}},
        {"status fails", {NdisMedium802_3}, false, true, true, true, true, false, NDIS_STATUS_OPEN_FAILED, {0x10B}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Starts from the defaults so that neither the flags nor the recorded DTR values of the
        // previous row carry over.
        g = FakeQmi{};
        g.manufacturer = r.manufacturer, g.msisdn = r.msisdn, g.rate = r.rate, g.eventReport = r.eventReport,
        g.status = r.status;
        ce::ndis::SetInitializeMedia(r.media);
        if (r.failAllocation)
            ce::ndis::SetAllocationFailure([](UINT, ULONG tag) { return tag == kWrpAdapterTag; });
        // The error log grows over the whole run, so only the entries from this index on belong to
        // the row.
        const size_t logBefore = ce::ndis::ErrorLog().size();
        EXPECT_EQ(Register(), r.expected);
        // Lifted right after the attempt; otherwise the rows after "no memory" would fail for the
        // wrong reason.
        ce::ndis::SetAllocationFailure(nullptr);
        auto log = ce::ndis::ErrorLog();
        std::vector<ULONG> values;
        for (size_t i = logBefore; i < log.size(); ++i) {
            ASSERT_EQ(log[i].values.size(), 1u);
            values.push_back(log[i].values[0]);
            // The code goes with the value: 0x10B means a missing configuration parameter, 0x100
            // and 0x105 an unsupported configuration.
            EXPECT_EQ(log[i].code, r.errorValues[0] == 0x10B ? NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER
                                                               : NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
        }
        EXPECT_EQ(values, r.errorValues);
        if (r.expected == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(WrpGetCardCount(), 1);
            Deregister();
        }
        // Whatever failed: the adapter is gone and unbound, a later one starts afresh.
        EXPECT_EQ(WrpGetCardCount(), 0);
        EXPECT_EQ(WrpCurrentAdapter(), nullptr);
        EXPECT_EQ(pdp_.pAdapter, nullptr);
        EXPECT_EQ(gModem.qmi.pAdapter, nullptr);
        // The failure paths have to free the adapter block as well; the rows that fail in the QMI
        // start are past its allocation.
        EXPECT_EQ(ce::ndis::OutstandingAllocations(), 0u);
        // The QMI start ran (and ended with DTR cleared then set) only past the medium and memory.
        if (r.expected == NDIS_STATUS_SUCCESS || r.errorValues[0] == 0x10B)
            EXPECT_EQ(g.dtr, (std::vector<DWORD>{0, 1}));
        else
            EXPECT_TRUE(g.dtr.empty());
    }
    // The last row leaves a failing status answer behind. With the defaults back, a normal
    // registration has to work after all those failures.
    ce::ndis::SetInitializeMedia({});
    g = FakeQmi{};
    Up();
}

TEST_F(MiniportTest, ASecondAdapterIsRefusedAndTheFirstStaysUntouched) {
    Up();
    EXPECT_EQ(Register(u"ZQUlvoUSBNDIS2"), NDIS_STATUS_OPEN_FAILED);
    NDIS_STATUS openError = 0;
    // A value WrpInitialize would not choose from a one-element list: still finding 99 afterwards
    // shows that a refusal does not write the medium index.
    UINT index = 99;
    NDIS_MEDIUM media[] = {NdisMedium802_3};
    // Called directly because the open error is not visible through NdisRegisterAdapter.
    EXPECT_EQ(WrpInitialize(&openError, &index, media, 1, nullptr, nullptr), NDIS_STATUS_OPEN_FAILED);
    EXPECT_EQ(openError, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(WrpCurrentAdapter(), a_);
    EXPECT_EQ(pdp_.pAdapter, a_);
    // 1 is disconnected and 0 connected. The first adapter still answers, so the refused second
    // one did not disturb it.
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 1u);
}

TEST_F(MiniportTest, ALinkAlreadyUpIsADisconnectThenAConnectAndTheRatesFallBackToTheMaxima) {
    g.connection = 2;
    g.rates[0] = 0;            // current RX 0: the maximum RX
    g.rates[1] = 0xFFFFFFFF;   // current TX unknown: the maximum TX
    Up();
    auto state = ce::ndis::FindAdapter(u"ZQUlvoUSBNDIS1");
    ASSERT_TRUE(state);
    std::vector<NDIS_STATUS> seen;
    // Completions are mapped to 1 so that the exact interleaving of statuses and completions can
    // be compared as one list.
    for (auto &s : state->statuses) seen.push_back(s.complete ? 1 : s.status);
    EXPECT_EQ(seen, (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, 1, NDIS_STATUS_MEDIA_CONNECT, 1}));
    EXPECT_TRUE(state->mediaConnected);
    // The answer packs two 16-bit counts, disconnects first. The disconnect indicated at the start
    // is not counted, as the link was not up before, while the connect is.
    auto counts = harness_.Query(OID_GEN_MEDIA_SENSE_COUNTS, 4);
    EXPECT_EQ(counts.buffer, Bytes({0, 0, 1, 0}));  // disconnects 0, connects 1
    EXPECT_EQ(a_->CurrentRxRate, 7200000u);
    EXPECT_EQ(a_->CurrentTxRate, 1000000u);
    // The speed is in units of 100 bit/s and taken from the faster direction: RX 7200000 against
    // TX 1000000 gives 72000.
    EXPECT_EQ(QueryU32(OID_GEN_LINK_SPEED), 72000u);
    EXPECT_EQ(log_->Count(u"WrpQmiInitialize:link already up!!\r\n"), 1u);
}

TEST_F(MiniportTest, ResetHangCheckPnPAndShutdownTakeNoAction) {
    Up();
    // TRUE beforehand, to prove that WrpReset writes FALSE and does not merely leave the variable
    // alone.
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(WrpReset(&addressing, a_), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(addressing);
    EXPECT_EQ(log_->Count(u"+WrpReset\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"-WrpReset\r\n"), 1u);
    EXPECT_FALSE(WrpCheckForHang(a_));
    // The power profile event is known and passes silently; the value 6 further down is not and
    // leaves a log line. Neither changes any state.
    WrpPnPEventNotify(a_, NdisDevicePnPEventPowerProfileChanged, nullptr, 0);
    EXPECT_EQ(log_->Count(u"WrpPnPEventNotify"), 0u);
    WrpPnPEventNotify(a_, NDIS_DEVICE_PNP_EVENT(6), nullptr, 0);
    EXPECT_EQ(log_->Count(u"WrpPnPEventNotify: unknown PnP event 6 \r\n"), 1u);
    ce::ndis::RunShutdownHandlers();
    EXPECT_EQ(log_->Count(u"+WrpShutDown\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"-WrpShutDown\r\n"), 1u);
    // Nothing changed: the link and the counters are as before.
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 1u);
    EXPECT_EQ(QueryU32(OID_GEN_CURRENT_PACKET_FILTER), 0x0Bu);
}

// ---- MAC address --------------------------------------------------------------------------

TEST_F(MiniportTest, MacAddressConversionTable) {
    struct Row {
        const char16_t *value;
        bool ok;
        std::vector<int> mac;
    };
    // The last row, character by character: 0x01 and 0x0F stand for themselves (1, F); ':' and ';'
    // are 10 and 11 past '0' (A, B); '@' is 16 past '0' and is cut to F; 'A' is A; '`' is cut to
    // F; 'a' is A; 'f', 'F' and 'z' give F; '0' gives 0. In pairs that is 1F AB FA FA FF F0. So
    // odd characters are converted and not refused; only the length decides, 12 or 13.
    const std::vector<Row> rows = {
        {u"00A0C65A0B77", true, {0x00, 0xA0, 0xC6, 0x5A, 0x0B, 0x77}},
        {u"00a0c6abcdef", true, {0x00, 0xA0, 0xC6, 0xAB, 0xCD, 0xEF}},
        {u"0123456789ABx", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},  // 13: the first 12 are read
        {u"0123456789ABCD", false, {}},                                 // 14: refused
        {u"00A0C65A0B7", false, {}},                                    // 11: refused, not read past its end
        {u"", false, {}},
        // The nibble rules: below '0' the value itself, above 15 cut to 15.
        {u"\x01\x0F:;@A`afFz0", true, {0x1F, 0xAB, 0xFA, 0xFA, 0xFF, 0xF0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.value, r.value + std::char_traits<char16_t>::length(r.value)));
        // Preset so that a refused value can be seen to leave the output untouched, not even
        // partly converted.
        UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
        const UINT n = UINT(std::char_traits<char16_t>::length(r.value));
        // An exact-size copy so reading past the value is caught under ASan.
        std::vector<WCHAR> exact(r.value, r.value + n);
        EXPECT_EQ(ConvertMacAddress(exact.data(), n, mac), r.ok ? TRUE : FALSE);
        if (r.ok) {
            for (int i = 0; i < 6; ++i) EXPECT_EQ(mac[i], r.mac[i]) << i;
        } else {
            EXPECT_EQ(V(mac, mac + 6), Bytes({1, 2, 3, 4, 5, 6}));
        }
    }
}

// A missing or refused value gives the whole fallback address 00-A0-C6-00-00-00 and one error-log
// entry. The 6-digit row shows that a short value is not used for its first bytes: its 02 does not
// appear.
TEST_F(MiniportTest, MacAddressFromTheConfiguration) {
    struct Row {
        const char16_t *value;  // null: no value
        V mac;
        bool logged;
    };
    const std::vector<Row> rows = {
        {nullptr, Bytes({0x00, 0xA0, 0xC6, 0, 0, 0}), true},
        {u"00a0c6abcdef", Bytes({0x00, 0xA0, 0xC6, 0xAB, 0xCD, 0xEF}), false},
        {u"02A0C6", Bytes({0x00, 0xA0, 0xC6, 0, 0, 0}), true},
        {u"0123456789ABCDEF", Bytes({0x00, 0xA0, 0xC6, 0, 0, 0}), true},
    };
    for (const Row &r : rows) {
        // The registry keeps the value of the previous row, so the row without a value has to
        // delete it explicitly.
        if (r.value)
            kit::sim::SetRegString(HKEY_LOCAL_MACHINE, u"Comm\\ZQUlvoUSBNDIS1\\Parms", u"MACAddress", r.value);
        else
            kit::sim::DeleteRegValue(HKEY_LOCAL_MACHINE, u"Comm\\ZQUlvoUSBNDIS1\\Parms", u"MACAddress");
        const size_t before = ce::ndis::ErrorLog().size();
        Up();
        EXPECT_EQ(harness_.Query(OID_802_3_CURRENT_ADDRESS, 6).buffer, r.mac);
        EXPECT_EQ(harness_.Query(OID_802_3_PERMANENT_ADDRESS, 6).buffer, r.mac);
        // The vendor id is the first three bytes of the address in use, so it follows the
        // configuration too.
        EXPECT_EQ(harness_.Query(OID_GEN_VENDOR_ID, 3).buffer, V(r.mac.begin(), r.mac.begin() + 3));
        auto log = ce::ndis::ErrorLog();
        ASSERT_EQ(log.size() - before, r.logged ? 1u : 0u);
        if (r.logged) {
            EXPECT_EQ(log.back().code, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER);
            EXPECT_EQ(log.back().values, std::vector<ULONG>{0x10B});
        }
        // Unbound and deregistered within the loop because the address is read at initialisation
        // and a second adapter would be refused.
        harness_.Unbind();
        Deregister();
    }
}

// ---- send -----------------------------------------------------------------------------------

struct Sent {
    // Complete copies of the frames in transmit order, including those for which Record then
    // reports a failure.
    std::vector<V> frames;
    // What Record answers from now on; a test changes it between two packets to let the second one
    // fail.
    BOOL result = TRUE;
};
// Copies the frame, because the bytes are in a local buffer of MiniportSendNext and are gone when
// that returns.
BOOL Record(ModemChannel *, const BYTE *frame, DWORD length, void *context) {
    auto *s = static_cast<Sent *>(context);
    s->frames.emplace_back(frame, frame + length);
    return s->result;
}

// The network channel's data threads reach the miniport through the seam's
// table under the adapter locks (data_path.cpp); these calls do the same
// one step at a time.
HANDLE MiniportSendEvent(ModemChannel *c) {
    // The lock covers reading pAdapter and using it, so both see the same binding. The handle is
    // null with no adapter bound; waiting on it happens after the lock is released, since a wait
    // under the lock would keep others out.
    EnterCriticalSection(&csAdapterTx);
    const NdisDataPath *path = GetNdisDataPath();
    HANDLE h = path && c->pAdapter ? path->SendQueueEvent(c->pAdapter) : nullptr;
    LeaveCriticalSection(&csAdapterTx);
    return h;
}

// kMiniportPacketDone means a packet was taken and completed, whether or not it was transmitted;
// success or failure has to be read from the completion.
enum MiniportSendResult { kMiniportUnbound, kMiniportQueueEmpty, kMiniportPacketDone };
// One packet as the bulk-out thread sends it, `transmit` standing for the pipe.
MiniportSendResult MiniportSendNext(ModemChannel *c, BOOL (*transmit)(ModemChannel *, const BYTE *, DWORD, void *),
                                    void *context) {
    // Held from reading pAdapter up to SendComplete, so the packet is built, sent and completed
    // against one and the same binding.
    EnterCriticalSection(&csAdapterTx);
    const NdisDataPath *path = GetNdisDataPath();
    void *a = c->pAdapter;
    MiniportSendResult result = kMiniportUnbound;
    if (path && a) {
        result = kMiniportQueueEmpty;
        // Null means an empty queue. From here on the packet is out of the queue and this function
        // owes it a completion.
        if (void *packet = path->TakeSendPacket(a)) {
            BYTE frame[kEthMaxFrame];
            // In and out: the room in the buffer on entry, the length of the frame when
            // BuildLinearPacket succeeds.
            DWORD length = sizeof(frame);
            BOOL ok = path->BuildLinearPacket(a, packet, frame, &length);
            // Skipped when the packet could not be made linear, so transmit does not see a length
            // or contents that were never filled in.
            if (ok) ok = transmit(c, frame, length, context);
            // Reached on every path after the packet was taken. The protocol got
            // NDIS_STATUS_PENDING for it, and without this call it would wait for the packet
            // forever.
            path->SendComplete(a, packet, ok);
            result = kMiniportPacketDone;
        }
    }
    LeaveCriticalSection(&csAdapterTx);
    return result;
}

// A received frame as the bulk-in thread hands it over: FALSE when no adapter is bound.
BOOL MiniportIndicateFrame(ModemChannel *c, const BYTE *frame, DWORD length) {
    // The receive side has its own lock, separate from csAdapterTx, so receiving and sending do
    // not hold each other up.
    EnterCriticalSection(&csAdapterRx);
    const bool bound = c->pAdapter != nullptr;
    // The result tells whether an adapter was bound and nothing about the frame: a 14-byte frame
    // is dropped by the miniport and still returns TRUE here.
    if (bound) IndicateEthernetFrame(frame, length, c);
    LeaveCriticalSection(&csAdapterRx);
    return bound;
}

// The idle check's reading of the send queue (its event, as the bind kept it).
BOOL MiniportSendPending(ModemChannel *c) { return IsSet(SendQueueEventOf(c)); }

TEST_F(MiniportTest, BuildLinearEthPacketTable) {
    struct Row {
        const char *what;
        std::vector<UINT> lengths;
        // Index of the buffer that gets a null address, or -1 for none.
        int nullBuffer;
        bool ok;
    };
    // The total has to be 15 to 1514 bytes, that is more than the 14-byte Ethernet header and at
    // most a full frame. A zero-length buffer adds nothing and is fine, but a null address refuses
    // the packet even if that buffer is empty.
    const std::vector<Row> rows = {
        {"14 bytes", {14}, -1, false},        {"15 bytes", {15}, -1, true},
        {"1514 bytes", {1514}, -1, true},     {"1515 bytes", {1515}, -1, false},
        {"chain", {6, 8, 1, 600}, -1, true},  {"zero-length buffers skipped", {0, 14, 0, 1, 0}, -1, true},
        {"null address", {14, 4}, 1, false},  {"null address of an empty buffer", {15, 0}, 1, false},
        {"empty packet", {}, -1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<V> buffers;
        uint8_t seed = 1;
        // A new seed per buffer (41, 81, 121 and so on), so buffers copied in the wrong order or
        // twice give a different result.
        for (UINT n : r.lengths) buffers.push_back(Frame(n, seed += 40));
        PacketChain chain(buffers);
        if (r.nullBuffer >= 0) chain.SetNullAddress(size_t(r.nullBuffer));
        // Sixteen bytes more than a full frame, filled with 0xEE, so that a write past the
        // reported length is seen even for 1514 bytes.
        BYTE frame[1514 + 16];
        std::memset(frame, 0xEE, sizeof(frame));
        // Not zero, so that the zero expected after a refusal must have been written by the call.
        UINT length = 77;
        EXPECT_EQ(WrpBuildLinearEthPacket(chain.Packet(), frame, &length), r.ok ? TRUE : FALSE);
        if (r.ok) {
            V all = chain.Bytes();
            EXPECT_EQ(length, all.size());
            EXPECT_EQ(V(frame, frame + length), all);
            EXPECT_EQ(frame[length], 0xEE);
        } else {
            EXPECT_EQ(length, 0u);
        }
    }
    // A chain whose lengths wrap the 32-bit total: 1000 + 0xFFFFFFFF + 500 counts
    // as 1499 bytes; the second buffer does not fit what is left and is never read.
    BYTE real[1000] = {}, tail[500] = {}, never[1] = {};
    // Built back to front as each buffer points to its successor. After the first 1000 bytes 514
    // are left in the frame, far less than the second length. `never` is one byte long, so an
    // attempt to read it by its claimed length would be caught.
    NDIS_BUFFER b3{nullptr, tail, 500, 0}, b2{&b3, never, 0xFFFFFFFFu, 0}, b1{&b2, real, 1000, 0};
    NDIS_PACKET p{};
    p.Private.Head = &b1;
    p.Private.Tail = &b3;
    BYTE frame[1514];
    UINT length = 5;
    EXPECT_FALSE(WrpBuildLinearEthPacket(&p, frame, &length));
    EXPECT_EQ(length, 0u);
}

// Follows four packets from the queue to their completions: one good, one too short, one whose
// transmit fails and one too long. Then it covers the two cases in which a send is accepted
// without being queued.
TEST_F(MiniportTest, SendCompletionsThroughTheBulkOutSeam) {
    Up();
    HANDLE queued = MiniportSendEvent(&pdp_);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(WaitForSingleObject(queued, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(MiniportSendPending(&pdp_));

    PacketChain ok15 = PacketChain::OfLengths({10, 5}, 0x11), bad14 = PacketChain::OfLengths({14}),
                fails = PacketChain::OfLengths({60}, 0x22), bad1515 = PacketChain::OfLengths({1515});
    // Pending means the miniport holds on to the packets, so the chains have to live until the
    // completions are in.
    for (PacketChain *c : {&ok15, &bad14, &fails, &bad1515}) EXPECT_EQ(harness_.Send(*c), NDIS_STATUS_PENDING);
    // The zero-timeout wait does not use the event up: the next check still finds it set. It stays
    // set while packets are queued.
    EXPECT_EQ(WaitForSingleObject(queued, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(MiniportSendPending(&pdp_));

    Sent sent;
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportPacketDone);  // 15 bytes: sent
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportPacketDone);  // 14: not linear
    // Affects the third packet alone; the fourth is refused before Record is called.
    sent.result = FALSE;
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportPacketDone);  // transmit fails
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportPacketDone);  // 1515: not linear
    // With the queue drained the event is reset as well, otherwise the bulk-out thread would spin
    // on an empty queue.
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportQueueEmpty);
    EXPECT_EQ(WaitForSingleObject(queued, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(MiniportSendPending(&pdp_));
    // Two of the four reached the transmit step: the good one and the one for which it failed.
    ASSERT_EQ(sent.frames.size(), 2u);
    EXPECT_EQ(sent.frames[0], ok15.Bytes());
    EXPECT_EQ(sent.frames[1], fails.Bytes());

    auto done = harness_.SendCompletions();
    // Completed in the order sent, one completion each, regardless of the outcome.
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0], std::make_pair(ok15.Packet(), NDIS_STATUS(NDIS_STATUS_SUCCESS)));
    EXPECT_EQ(done[1], std::make_pair(bad14.Packet(), NDIS_STATUS(NDIS_STATUS_FAILURE)));
    EXPECT_EQ(done[2], std::make_pair(fails.Packet(), NDIS_STATUS(NDIS_STATUS_FAILURE)));
    EXPECT_EQ(done[3], std::make_pair(bad1515.Packet(), NDIS_STATUS(NDIS_STATUS_FAILURE)));
    EXPECT_EQ(NDIS_GET_PACKET_STATUS(ok15.Packet()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(harness_.Query(OID_GEN_XMIT_OK, 8).buffer, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    // The two packets of a wrong length and the failed transmit.
    EXPECT_EQ(harness_.Query(OID_GEN_XMIT_ERROR, 8).buffer, Bytes({3, 0, 0, 0, 0, 0, 0, 0}));

    // Packet filter 0: accepted at once, neither queued nor counted.
    ASSERT_EQ(harness_.Set(OID_GEN_CURRENT_PACKET_FILTER, Bytes({0, 0, 0, 0})).status, NDIS_STATUS_SUCCESS);
    PacketChain dropped = PacketChain::OfLengths({60});
    EXPECT_EQ(harness_.Send(dropped), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportQueueEmpty);
    // After removal: accepted at once as well.
    ASSERT_EQ(harness_.Set(OID_GEN_CURRENT_PACKET_FILTER, Bytes({0x0B, 0, 0, 0})).status, NDIS_STATUS_SUCCESS);
    // Marks the device as removed. It is reset two lines further down so that the remaining steps
    // see a present device again.
    SetEvent(hDeviceCloseEvent);
    EXPECT_EQ(harness_.Send(dropped), NDIS_STATUS_SUCCESS);
    ResetEvent(hDeviceCloseEvent);
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportQueueEmpty);
    EXPECT_EQ(harness_.Query(OID_GEN_XMIT_OK, 8).buffer, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    // Still the four from before: a packet answered with success right away must not be completed
    // a second time.
    EXPECT_EQ(harness_.SendCompletions().size(), 4u);
}

TEST_F(MiniportTest, HaltCompletesQueuedPacketsWithFailure) {
    Up();
    PacketChain p1 = PacketChain::OfLengths({60}), p2 = PacketChain::OfLengths({15}), p3 = PacketChain::OfLengths({1514});
    // All three are of valid length, so the failure they end with comes from the halt and not from
    // their contents.
    for (PacketChain *c : {&p1, &p2, &p3}) ASSERT_EQ(harness_.Send(*c), NDIS_STATUS_PENDING);
    // No bulk-out step runs in between: the halt itself has to empty the queue, oldest packet
    // first.
    Deregister();
    auto done = harness_.SendCompletions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].first, p1.Packet());
    EXPECT_EQ(done[2].first, p3.Packet());
    for (auto &d : done) EXPECT_EQ(d.second, NDIS_STATUS_FAILURE);
}

// ---- receive ---------------------------------------------------------------------------------

TEST_F(MiniportTest, ReceiveAndTransferDataTable) {
    Up();
    // Frames outside 15..1514 bytes are not indicated (no "length - 14" of a short frame).
    for (UINT n : {0u, 1u, 13u, 14u, 1515u, 8192u}) {
        // For length 0 the vector still gets one byte, so the miniport is handed a usable pointer
        // and refuses by the length.
        V f = Frame(n ? n : 1);
        EXPECT_TRUE(MiniportIndicateFrame(&pdp_, f.data(), n)) << n;
    }
    EXPECT_EQ(harness_.ReceiveCount(), 0u);
    EXPECT_EQ(QueryU32(OID_GEN_RCV_OK), 0u);

    const V f60 = Frame(60, 3);
    // What follows the 14-byte Ethernet header. Offsets in TransferData count from here, not from
    // the start of the frame.
    const V payload(f60.begin() + 14, f60.end());  // 46 bytes
    struct Row {
        const char *what;
        // Offset, byte count, lengths of the receiving buffers and, if given, the index of a
        // buffer with a null address.
        TransferRequest t;
        NDIS_STATUS status;
        V bytes;
    };
    // The count is limited to what is left after the offset: 46 - 40 = 6 bytes for a request of
    // 100. Adding offset and count would not do, as 10 + 0xFFFFFFFF wraps to 9; the row expects
    // the remaining 36 bytes. In the chain row 30 bytes spread as 10, 0, 8 and 12. Buffers that
    // are too short end the transfer with success and the 11 bytes that fit, and offset 46 is a
    // valid transfer of nothing while 47 is an error.
    const std::vector<Row> rows = {
        {"whole payload", {0, 46, {46}}, NDIS_STATUS_SUCCESS, payload},
        {"into a chain", {4, 30, {10, 0, 8, 100}}, NDIS_STATUS_SUCCESS, V(payload.begin() + 4, payload.begin() + 34)},
        {"chain too short", {0, 46, {5, 6}}, NDIS_STATUS_SUCCESS, V(payload.begin(), payload.begin() + 11)},
        {"count beyond the end", {40, 100, {64}}, NDIS_STATUS_SUCCESS, V(payload.begin() + 40, payload.end())},
        {"count wraps with the offset", {10, 0xFFFFFFFFu, {64}}, NDIS_STATUS_SUCCESS,
         V(payload.begin() + 10, payload.end())},
        {"offset at the end", {46, 10, {8}}, NDIS_STATUS_SUCCESS, V()},
        {"offset beyond the end", {47, 1, {8}}, NDIS_STATUS_FAILURE, V()},
        {"no buffers", {0, 10, {}}, NDIS_STATUS_FAILURE, V()},
        {"null first buffer", {0, 10, {8, 8}, 0}, NDIS_STATUS_FAILURE, V()},
        {"null later buffer", {0, 10, {8, 8}, 1}, NDIS_STATUS_FAILURE, V()},
    };
    std::vector<TransferRequest> plan;
    for (auto &r : rows) plan.push_back(r.t);
    // All rows are carried out inside one receive indication, hence one receive and rows.size()
    // transfers below. A failed transfer must not spoil the ones after it.
    harness_.SetTransfers(plan);
    EXPECT_TRUE(MiniportIndicateFrame(&pdp_, f60.data(), DWORD(f60.size())));
    ASSERT_EQ(harness_.ReceiveCount(), 1u);
    EXPECT_EQ(harness_.ReceiveCompleteCount(), 1u);
    auto rec = harness_.Receives()[0];
    EXPECT_EQ(rec.header, V(f60.begin(), f60.begin() + 14));
    EXPECT_EQ(rec.lookahead, payload);
    EXPECT_EQ(rec.packetSize, 46u);
    ASSERT_EQ(rec.transfers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(rec.transfers[i].status, rows[i].status);
        EXPECT_EQ(rec.transfers[i].bytesTransferred, rows[i].bytes.size());
        EXPECT_EQ(rec.transfers[i].bytes, rows[i].bytes);
    }
    // Without this the frames below would run the whole plan again.
    harness_.SetTransfers({});

    // 15 and 1514 bytes are indicated.
    for (UINT n : {15u, 1514u}) {
        V f = Frame(n);
        EXPECT_TRUE(MiniportIndicateFrame(&pdp_, f.data(), n));
    }
    EXPECT_EQ(harness_.ReceiveCount(), 3u);
    EXPECT_EQ(harness_.Receives()[1].packetSize, 1u);
    EXPECT_EQ(harness_.Receives()[2].packetSize, 1500u);
    EXPECT_EQ(QueryU32(OID_GEN_RCV_OK), 3u);
    // The frames do not carry the broadcast destination address, yet each indicated frame is in
    // this count as well.
    EXPECT_EQ(QueryU32(OID_GEN_BROADCAST_FRAMES_RCV), 3u);

    // Packet filter 0: counted as dropped, not indicated.
    ASSERT_EQ(harness_.Set(OID_GEN_CURRENT_PACKET_FILTER, Bytes({0, 0, 0, 0})).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(MiniportIndicateFrame(&pdp_, f60.data(), DWORD(f60.size())));
    EXPECT_EQ(harness_.ReceiveCount(), 3u);
    EXPECT_EQ(QueryU32(OID_GEN_RCV_ERROR), 1u);
}

// A second indication (the ARP answer of the bulk-out thread) made while the
// first is on its way to NDIS: each TransferData reads its own frame.
const V gSecond = Frame(40, 0x80);
void IndicateSecond(WrpAdapter *a) {
    // Cleared before indicating: WrpIndicateReceive runs the hook, so leaving it set would recurse
    // without end.
    gWrpIndicateHookForTest = nullptr;
    WrpIndicateReceive(a, gSecond.data(), UINT(gSecond.size()));
}

TEST_F(MiniportTest, ConcurrentIndicationsEachTransferTheirOwnFrame) {
    Up();
    // More than either payload (86 and 26 bytes), so each transfer ends where its own frame ends
    // and a mixed-up length would show.
    harness_.SetTransfers({{0, 1500, {1500}}});
    const V first = Frame(100, 0x10);
    gWrpIndicateHookForTest = IndicateSecond;
    ASSERT_TRUE(MiniportIndicateFrame(&pdp_, first.data(), DWORD(first.size())));
    auto recs = harness_.Receives();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].transfers[0].bytes, V(gSecond.begin() + 14, gSecond.end()));  // the nested one finished first
    EXPECT_EQ(recs[1].transfers[0].bytes, V(first.begin() + 14, first.end()));
}

// ---- link state -------------------------------------------------------------------------------

TEST_F(MiniportTest, LinkStateSequencesOnVirtualTime) {
    Up();
    // Connected: a connect. Traffic, then a disconnect zeroes the counters.
    PacketStatus(2, 0);
    EXPECT_EQ(MediaStatuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
    // 0 is connected, the opposite of what the value suggests.
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 0u);
    V f = Frame(60);
    MiniportIndicateFrame(&pdp_, f.data(), 60);
    EXPECT_EQ(QueryU32(OID_GEN_RCV_OK), 1u);
    PacketStatus(1, 0);
    EXPECT_EQ(QueryU32(OID_GEN_RCV_OK), 0u);
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 1u);
    // Connected again although nothing changed: indicated again.
    PacketStatus(2, 0);
    PacketStatus(2, 0);
    EXPECT_EQ(MediaStatuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT,
                                                        NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    EXPECT_EQ(log_->Count(u"WrpWdsGetPacketServiceStatusInd: NDIS CONNECTED\r\n"), 3u);
    EXPECT_EQ(log_->Count(u"WrpWdsGetPacketServiceStatusInd: NDIS DISCONNECTED\r\n"), 1u);
    harness_.ClearStatuses();

    // Reconfiguration: a disconnect now, the connect 500 ms later.
    const DWORD t0 = GetTickCount();
    PacketStatus(2, 1);
    EXPECT_EQ(MediaStatuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT});
    // Two media changes with a completion each make four entries.
    ASSERT_TRUE(harness_.WaitStatuses(4, 5000));
    EXPECT_GE(GetTickCount() - t0, 500u);
    EXPECT_LT(GetTickCount() - t0, 600u);
    EXPECT_EQ(MediaStatuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 0u);
    // The log line may come slightly after the connect has been indicated, so it is waited for and
    // not read at once.
    EXPECT_TRUE(WaitFor([&] { return log_->Count(u"WrpReconfigTimerDpc: NDIS CONNECTED\r\n") == 1; }, 100));
    harness_.ClearStatuses();

    // A further indication within the 500 ms cancels the pending connect.
    PacketStatus(2, 1);
    // Less than 500 ms: the timer is still armed with 200 ms to go when the next indication
    // arrives.
    Sleep(300);
    PacketStatus(1, 0);
    // Long past the time the cancelled timer would have fired, so a connect that was still coming
    // would be in the list.
    Sleep(2000);
    EXPECT_EQ(MediaStatuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_DISCONNECT}));
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 1u);
    // Since Up there were four disconnects (one plain, two by reconfiguration, one that cancelled
    // the timer) and four connects (three plain, one by the timer).
    auto counts = harness_.Query(OID_GEN_MEDIA_SENSE_COUNTS, 4).buffer;
    EXPECT_EQ(counts, Bytes({4, 0, 4, 0}));
}

TEST_F(MiniportTest, HaltCancelsAnArmedReconfigurationAndSleepsHalfASecond) {
    Up();
    PacketStatus(2, 1);
    DWORD t0 = GetTickCount();
    Deregister();
    // The halt sleeps this long whether or not the timer was armed, as the second round below
    // shows with an idle one.
    EXPECT_GE(GetTickCount() - t0, 500u);
    EXPECT_EQ(log_->Count(u"WrpHalt: : ReconfigTimer cancelled.\r\n"), 1u);
    EXPECT_EQ(harness_.Statuses().size(), 2u);  // the disconnect and its completion only

    Up();
    t0 = GetTickCount();
    Deregister();
    EXPECT_GE(GetTickCount() - t0, 500u);
    EXPECT_EQ(log_->Count(u"WrpHalt: : ReconfigTimer idling.\r\n"), 1u);
}

// Checks the parser by itself first and then sends the refused messages through the real
// indication path, where they must cause neither a status nor a change of the link.
TEST_F(MiniportTest, MalformedPacketStatusIndicationsChangeNothing) {
    struct Row {
        const char *what;
        V message;
        bool ok;
        int status, reconfigure;
    };
    // The 8-byte message announces a two-byte value but ends after one. In the one-byte row a
    // further byte does follow, but it is outside the TLV and must not be taken for the
    // reconfigure flag.
    const std::vector<Row> rows = {
        {"TLV 0x01", WdsMessage(0x22, StatusTlv(2, 1)), true, 2, 1},
        {"TLV 0x01 after another", WdsMessage(0x22, Cat({Bytes({0x10, 1, 0, 9}), StatusTlv(2, 0)})), true, 2, 0},
        {"no TLV 0x01", WdsMessage(0x22, Bytes({0x10, 2, 0, 2, 1})), false, 0, 0},
        {"TLV 0x01 of one byte", WdsMessage(0x22, Bytes({0x01, 1, 0, 2, 0})), false, 0, 0},
        {"8 bytes", V{0x22, 0, 4, 0, 1, 2, 0, 2}, false, 0, 0},
        {"header only", V{0x22, 0, 0, 0}, false, 0, 0},
        {"TLV longer than the message", V{0x22, 0, 5, 0, 0x01, 9, 0, 2, 1}, false, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        V exact = r.message;
        // The keyword is needed: inside the fixture the plain name finds the member function
        // PacketStatus.
        struct PacketStatus ps {};
        EXPECT_EQ(ParsePacketStatusIndication(exact.data(), DWORD(exact.size()), &ps), r.ok ? TRUE : FALSE);
        if (r.ok) {
            EXPECT_EQ(ps.status, r.status);
            EXPECT_EQ(ps.reconfigure, r.reconfigure);
        }
    }
    Up();
    // Connected beforehand, so that a malformed message wrongly read as a disconnect would be
    // noticed.
    PacketStatus(2, 0);
    harness_.ClearStatuses();
    for (const Row &r : rows)
        if (!r.ok) DeliverWds(r.message);
    EXPECT_TRUE(harness_.Statuses().empty());
    EXPECT_EQ(QueryU32(OID_GEN_MEDIA_CONNECT_STATUS), 0u);
}

TEST_F(MiniportTest, EventReportParseTable) {
    struct Row {
        const char *what;
        V message;
        // accepted means that the header's length field matches the bytes received. rates and
        // complete then tell how far the TLVs could be read: reading stops at an unknown or
        // truncated one, and rates found before that point are kept.
        bool accepted;
        bool rates;
        uint32_t tx, rx;
        bool complete;
    };
    // Kept as a variable so that the truncated row can take its first six bytes: the three-byte
    // TLV header and three of the eight value bytes.
    const V rate78 = RateTlv(7, 8);
    const V stats = Cat({CounterTlv(0x10, 5), CounterTlv(0x11, 6), CounterTlv(0x12, 0), CounterTlv(0x13, 0),
                         CounterTlv(0x14, 0), CounterTlv(0x15, 0)});
    const std::vector<Row> rows = {
        {"statistics only", WdsMessage(1, stats), true, false, 0, 0, true},
        {"rates", WdsMessage(1, RateTlv(100000, 200000)), true, true, 100000, 200000, true},
        {"statistics and rates", WdsMessage(1, Cat({stats, RateTlv(1, 2)})), true, true, 1, 2, true},
        {"unknown 0x17 after the rates", WdsMessage(1, Cat({RateTlv(7, 8), Bytes({0x17, 1, 0, 0})})), true, true, 7,
         8, false},
        {"unknown first", WdsMessage(1, Cat({Bytes({0x17, 8, 0}), RateTlv(7, 8)})), true, false, 0, 0, false},
        {"rates truncated", WdsMessage(1, Cat({stats, V(rate78.begin(), rate78.begin() + 6)})), true,
         false, 0, 0, false},
        {"counter truncated", WdsMessage(1, Bytes({0x10, 4, 0, 1})), true, false, 0, 0, false},
        {"length field too long", [] {
             V m = WdsMessage(1, RateTlv(7, 8));
             // Byte 2 is the low byte of the length. The rate TLV makes it 11, so this claims 12
             // bytes where 11 follow; the next row claims 10. Both are refused as a whole,
             // although the TLV itself is intact.
             m[2] += 1;
             return m;
         }(),
         false, false, 0, 0, false},
        {"length field too short", [] {
             V m = WdsMessage(1, RateTlv(7, 8));
             m[2] -= 1;
             return m;
         }(),
         false, false, 0, 0, false},
        {"three bytes", V{1, 0, 0}, false, false, 0, 0, false},
        {"empty report", WdsMessage(1, {}), true, false, 0, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        V exact = r.message;  // exact size: ASan sees a read past the end
        EventReportRates out{};
        EXPECT_EQ(ParseEventReportIndication(exact.data(), DWORD(exact.size()), &out), r.accepted ? TRUE : FALSE);
        // Checked for refused messages too: they must not report rates.
        EXPECT_EQ(out.haveRates, r.rates ? TRUE : FALSE);
        if (r.rates) {
            EXPECT_EQ(out.txRate, r.tx);
            EXPECT_EQ(out.rxRate, r.rx);
        }
        EXPECT_EQ(out.complete, r.complete ? TRUE : FALSE);
    }

    // Through the indication: 0xFFFFFFFF takes the maximum, 0 stays 0, a
    // malformed report changes nothing, an unknown type after the rates keeps them.
    Up();
    // Unlike at initialisation, where a current rate of 0 also falls back to the maximum, an
    // indicated 0 is taken as it is.
    DeliverWds(WdsMessage(1, RateTlv(0xFFFFFFFF, 0)));
    EXPECT_EQ(a_->CurrentTxRate, 1000000u);
    EXPECT_EQ(a_->CurrentRxRate, 0u);
    DeliverWds(WdsMessage(1, RateTlv(3600000, 384000)));
    // This time TX is the faster direction: 3600000 / 100.
    EXPECT_EQ(QueryU32(OID_GEN_LINK_SPEED), 36000u);
    // Rows are picked by position: 7 is "length field too long" and 3 is "unknown 0x17 after the
    // rates". Inserting a row above them means adjusting these indices.
    DeliverWds(rows[7].message);
    EXPECT_EQ(log_->Count(u"WrpWdsEventReportInd: incomplete stats.\r\n"), 1u);
    DeliverWds(rows[3].message);
    EXPECT_EQ(a_->CurrentTxRate, 7u);
    EXPECT_EQ(a_->CurrentRxRate, 8u);
    EXPECT_EQ(log_->Count(u"WrpWdsEventReportInd: unknown TLV type 0x17.\r\n"), 1u);
}

// The answer to the asynchronous set-event-report request may come after a
// halt: it is read for its result code and touches no adapter.
TEST_F(MiniportTest, SetEventReportAnswerIsOnlyLogged) {
    struct Row {
        V answer;
        size_t logged;
    };
    // The result TLV is type 0x02 with length 4: first the result, then an error value. Result 1
    // is logged whatever follows it, 0 is silent. The third row breaks off within the TLV and the
    // last one within the message header; both end without a log line.
    const std::vector<Row> rows = {
        {Bytes({0x02, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x47, 0x00}), 1},
        {Bytes({0x02, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}), 0},
        {Bytes({0x02, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01}), 0},  // cut result TLV
        {Bytes({0x02, 0x01, 0x00, 0x01, 0x00}), 0},
    };
    for (const Row &r : rows) {
        V exact = r.answer;
        log_->Clear();
        // The null context is deliberate: the adapter that asked may be gone by the time the
        // answer comes.
        WrpWdsSetEventReportResp(nullptr, exact.data(), DWORD(exact.size()));
        EXPECT_EQ(log_->Count(u"WrpWdsSetEventReportResp: failed with result code 1\r\n"), r.logged);
    }
}

// ---- teardown races -------------------------------------------------------------------------

TEST_F(MiniportTest, HaltUnbindsTheChannelAndReleasesAWaitingBulkOutThread) {
    Up();
    HANDLE queued = MiniportSendEvent(&pdp_);
    ASSERT_NE(queued, nullptr);
    // Lives on this test's stack, so the thread has to be finished before the test returns.
    struct Waiter {
        HANDLE ev;
        DWORD result;
    } w{queued, 0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *w = static_cast<Waiter *>(p);
            w->result = WaitForSingleObject(w->ev, INFINITE);
            return 0;
        },
        &w, 0, nullptr);
    // With nothing queued the thread must still be waiting, or its release further down would
    // prove nothing.
    EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
    harness_.Unbind();
    Deregister();
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    CloseHandle(t);
    // The wait ended because the event was set, not because it failed on a closed handle.
    EXPECT_EQ(w.result, WAIT_OBJECT_0);
    EXPECT_EQ(pdp_.pAdapter, nullptr);
    EXPECT_EQ(gModem.qmi.pAdapter, nullptr);
    // After the halt all the calls that stand on the channel's side report that no adapter is
    // bound, instead of using the old one.
    EXPECT_EQ(MiniportSendEvent(&pdp_), nullptr);
    Sent sent;
    EXPECT_EQ(MiniportSendNext(&pdp_, Record, &sent), kMiniportUnbound);
    V f = Frame(60);
    EXPECT_FALSE(MiniportIndicateFrame(&pdp_, f.data(), 60));
    EXPECT_FALSE(MiniportSendPending(&pdp_));

    // A failed QMI start leaves the channel unbound as well.
    g.manufacturer = false;
    EXPECT_EQ(Register(), NDIS_STATUS_OPEN_FAILED);
    EXPECT_EQ(pdp_.pAdapter, nullptr);
    EXPECT_EQ(gModem.qmi.pAdapter, nullptr);
    EXPECT_EQ(MiniportSendEvent(&pdp_), nullptr);
}

// While the QMI thread is inside a WDS callback (it holds the client lock),
// the halt waits before it unregisters; an indication delivered then may arm
// the reconfiguration timer, which the halt still cancels afterwards.
TEST_F(MiniportTest, HaltWaitsForARunningWdsCallbackAndCancelsWhatItArmed) {
    Up();
    harness_.Unbind();
    // From here this thread plays the QMI thread in the middle of its dispatch.
    EnterCriticalSection(&gModem.qmi.csClients);
    HANDLE halt = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            NDIS_STATUS st;
            NdisDeregisterAdapter(&st, u"ZQUlvoUSBNDIS1");
            return DWORD(st);
        },
        nullptr, 0, nullptr);
    // The halt's own sleep is only half a second, so still running after 2000 ms means it is
    // blocked on the client lock.
    EXPECT_EQ(WaitForSingleObject(halt, 2000), WAIT_TIMEOUT);  // held at the unregistration
    // The dispatch goes on with an indication: connected, reconfiguration required.
    V sdu = Cat({Bytes({0x04, 0x01, 0x00}), WdsMessage(0x22, StatusTlv(2, 1))});
    // Called directly as the lock is already held. This arms the 500 ms timer while the halt is
    // under way.
    gModem.qmi.pWdsService->Receive(sdu.data(), DWORD(sdu.size()));
    LeaveCriticalSection(&gModem.qmi.csClients);
    // Once the lock is free the halt unregisters the callbacks, and only then cancels the timer.
    // The other way round, an indication in between could arm it again for an adapter about to be
    // freed.
    EXPECT_EQ(WaitForSingleObject(halt, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(halt, &code);
    CloseHandle(halt);
    EXPECT_EQ(code, DWORD(NDIS_STATUS_SUCCESS));
    EXPECT_EQ(log_->Count(u"WrpHalt: : ReconfigTimer cancelled.\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"WrpReconfigTimerDpc"), 0u);
    // Callbacks are gone: a later indication reaches nobody.
    DeliverWds(WdsMessage(0x22, StatusTlv(1, 0)));
}

// ---- OIDs -----------------------------------------------------------------------------------

TEST_F(MiniportTest, QueryTable) {
    Up();
    // Eight different bytes, so the rows can tell the low half from the high half and a wrong byte
    // order from the right one.
    Store(a_->XmitOk, ULONGLONG(0x1122334455667788ull));
    struct Row {
        NDIS_OID oid;
        ULONG length;
        NDIS_STATUS status;
        // Either written or needed is zero: a query that succeeds needs nothing, and one refused
        // for its length writes nothing and names the size it wants.
        ULONG written, needed;
        V bytes;  // the first `written` bytes
    };
    // 46 OIDs of four bytes make the 184 bytes expected below. They are compared byte by byte, so
    // their order counts as much as their presence.
    V supported;
    for (ULONG o : {0x00010101u, 0x00010102u, 0x00010103u, 0x00010104u, 0x00010105u, 0x0001010Fu, 0x00010106u,
                    0x00010111u, 0x0001010Au, 0x0001010Bu, 0x00010113u, 0x00010108u, 0x00010109u, 0x00010116u,
                    0x00010110u, 0x00010115u, 0xFD010100u, 0x01010101u, 0x01010102u, 0x01010103u, 0x01010104u,
                    0x0001010Eu, 0x00010202u, 0x0001010Cu, 0xFD010102u, 0x0001010Du, 0x00010112u, 0x00010114u,
                    0x00020215u, 0x00020213u, 0x00020101u, 0x00020206u, 0x00020102u, 0x0002020Cu, 0x00020103u,
                    0x00020104u, 0x00020105u, 0x01010105u, 0x01020101u, 0x01020102u, 0x01020103u, 0x0001021Cu,
                    0x00010107u, 0x00010119u, 0x0001021Au, 0xFD010101u})
        for (int i = 0; i < 4; ++i) supported.push_back(uint8_t(o >> (8 * i)));
    // 19 characters and the terminating zero, hence the 20 bytes in the rows.
    const V desc = {'T', 'a', 'v', 'r', 'e', 'l', ' ', 'U', 'l', 'v', 'o', ' ', 'A', 'd', 'a', 'p', 't', 'e', 'r', 0};
    // A 64-bit counter writes all 8 bytes if there is room, just the low 4 for a length of 4 to 7,
    // and below that is refused with 8 as the size needed. Larger buffers are never filled up.
    // OID_PNP_CAPABILITIES differs from the others by answering BUFFER_TOO_SHORT. The
    // little-endian sizes are 0x05DC = 1500, 0x05EA = 1514 and 0x8CA0 = 36000.
    const std::vector<Row> rows = {
        {OID_GEN_SUPPORTED_LIST, 184, NDIS_STATUS_SUCCESS, 184, 0, supported},
        {OID_GEN_SUPPORTED_LIST, 400, NDIS_STATUS_SUCCESS, 184, 0, supported},
        {OID_GEN_SUPPORTED_LIST, 100, NDIS_STATUS_INVALID_LENGTH, 0, 184, {}},
        {OID_GEN_HARDWARE_STATUS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0, 0, 0, 0})},
        {OID_GEN_HARDWARE_STATUS, 3, NDIS_STATUS_INVALID_LENGTH, 0, 4, {}},
        {OID_GEN_MEDIA_IN_USE, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0, 0, 0, 0})},
        {OID_GEN_MAXIMUM_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0xDC, 0x05, 0, 0})},
        {OID_GEN_MAXIMUM_FRAME_SIZE, 8, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0xDC, 0x05, 0, 0})},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0xEA, 0x05, 0, 0})},
        {OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0xA0, 0x8C, 0, 0})},  // 3 600 000 / 100
        {OID_GEN_VENDOR_ID, 3, NDIS_STATUS_SUCCESS, 3, 0, Bytes({0x00, 0xA0, 0xC6})},
        {OID_GEN_VENDOR_ID, 2, NDIS_STATUS_INVALID_LENGTH, 0, 3, {}},
        {OID_GEN_VENDOR_DESCRIPTION, 64, NDIS_STATUS_SUCCESS, 20, 0, desc},
        {OID_GEN_VENDOR_DESCRIPTION, 19, NDIS_STATUS_INVALID_LENGTH, 0, 20, {}},
        {OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0x0B, 0, 0, 0})},
        {OID_GEN_DRIVER_VERSION, 2, NDIS_STATUS_SUCCESS, 2, 0, Bytes({0x01, 0x05})},
        {OID_GEN_DRIVER_VERSION, 1, NDIS_STATUS_INVALID_LENGTH, 0, 2, {}},
        {OID_GEN_PROTOCOL_OPTIONS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({3, 0, 0, 0})},
        {OID_GEN_MAC_OPTIONS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0x0F, 0, 0, 0})},
        {OID_GEN_MEDIA_CONNECT_STATUS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({1, 0, 0, 0})},
        {OID_GEN_MAXIMUM_SEND_PACKETS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({1, 0, 0, 0})},
        {OID_GEN_VENDOR_DRIVER_VERSION, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0, 0, 2, 0})},
        {OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 0, Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})},
        {OID_GEN_XMIT_OK, 16, NDIS_STATUS_SUCCESS, 8, 0, Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})},
        {OID_GEN_XMIT_OK, 7, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0x88, 0x77, 0x66, 0x55})},
        {OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0x88, 0x77, 0x66, 0x55})},
        {OID_GEN_XMIT_OK, 2, NDIS_STATUS_INVALID_LENGTH, 0, 8, {}},
        {OID_GEN_BROADCAST_FRAMES_XMIT, 8, NDIS_STATUS_SUCCESS, 8, 0,
         Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})},
        {OID_GEN_RCV_NO_BUFFER, 8, NDIS_STATUS_SUCCESS, 8, 0, V(8, 0)},
        {OID_802_3_XMIT_MORE_COLLISIONS, 3, NDIS_STATUS_INVALID_LENGTH, 0, 8, {}},
        {OID_GEN_MEDIA_SENSE_COUNTS, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({0, 0, 0, 0})},
        {OID_GEN_MEDIA_SENSE_COUNTS, 3, NDIS_STATUS_INVALID_LENGTH, 0, 4, {}},
        {OID_802_3_CURRENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, 6, 0, Bytes({0, 0xA0, 0xC6, 0, 0, 0})},
        {OID_802_3_PERMANENT_ADDRESS, 5, NDIS_STATUS_INVALID_LENGTH, 0, 6, {}},
        {OID_802_3_MULTICAST_LIST, 0, NDIS_STATUS_SUCCESS, 0, 0, {}},
        {OID_802_3_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, Bytes({32, 0, 0, 0})},
        {OID_PNP_CAPABILITIES, 16, NDIS_STATUS_SUCCESS, 16, 0, V(16, 0)},
        {OID_PNP_CAPABILITIES, 15, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 16, {}},
        {OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}},
        {OID_GEN_TRANSPORT_HEADER_OFFSET, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
        {OID_GEN_MACHINE_NAME, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
        {OID_PNP_SET_POWER, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
        {OID_TCP_TASK_OFFLOAD, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
        {0x12345678, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.oid << " length " << std::dec << r.length);
        auto q = harness_.Query(r.oid, r.length);
        EXPECT_EQ(q.status, r.status);
        EXPECT_EQ(q.bytesWritten, r.written);
        EXPECT_EQ(q.bytesNeeded, r.needed);
        EXPECT_EQ(V(q.buffer.begin(), q.buffer.begin() + r.written), r.bytes);
        // Nothing beyond what was written.
        for (size_t i = r.written; i < q.buffer.size(); ++i) ASSERT_EQ(q.buffer[i], 0xEE) << i;
    }
    EXPECT_EQ(log_->Count(u"WrpQueryInfo:  OID_GEN_MACHINE_NAME not supported\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"WrpQueryInfo:  0x12345678 not supported\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"WrpQueryInfo:  OID_GEN_SUPPORTED_LIST invalid length\r\n"), 1u);

    // Missing pointers: the counts, or the information buffer itself.
    ULONG n = 7, w = 7;
    BYTE buf[8];
    EXPECT_EQ(harness_.QueryRaw(OID_GEN_MAC_OPTIONS, buf, 8, nullptr, &n), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(harness_.QueryRaw(OID_GEN_MAC_OPTIONS, buf, 8, &w, nullptr), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(log_->Count(u"WrpQueryInfo: invalid pointer!\r\n"), 2u);
    // A null information buffer counts as having no room, whatever length is given with it: the
    // query names the size it needs. OID_PNP_QUERY_POWER returns no data and so succeeds without a
    // buffer.
    EXPECT_EQ(harness_.QueryRaw(OID_GEN_MAC_OPTIONS, nullptr, 8, &w, &n), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(harness_.QueryRaw(OID_GEN_SUPPORTED_LIST, nullptr, 400, &w, &n), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(harness_.QueryRaw(OID_PNP_QUERY_POWER, nullptr, 0, &w, &n), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(w, 0u);
}

TEST_F(MiniportTest, SetTable) {
    Up();
    // n bytes counting up from 1. Every sixth byte (1, 7, 13 and so on) is odd, so each address in
    // the list has the Ethernet group bit set and is a multicast address.
    auto mac = [](int n) {
        V v;
        for (int i = 0; i < n; ++i) v.push_back(uint8_t(0x01 + i));
        return v;
    };
    struct Row {
        const char *what;
        NDIS_OID oid;
        V bytes;
        NDIS_STATUS status;
        // For the multicast list needed is 6, one address, even on success, and 192 when the list
        // is too long.
        ULONG read, needed;
    };
    // The rows run against one adapter and build on each other, so their order matters. The list
    // holds 32 addresses: 192 bytes fit, 198 would be 33. In the header offset row the first two
    // 16-bit values are protocol type 2 and offset 14; all six bytes count as read.
    const std::vector<Row> rows = {
        {"filter 4 bytes", OID_GEN_CURRENT_PACKET_FILTER, Bytes({0x2F, 0, 0, 0}), NDIS_STATUS_SUCCESS, 4, 0},
        {"filter 5 bytes", OID_GEN_CURRENT_PACKET_FILTER, Bytes({0x01, 0, 0, 0, 0}), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"filter 3 bytes", OID_GEN_CURRENT_PACKET_FILTER, Bytes({0x01, 0, 0}), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"filter source routing", OID_GEN_CURRENT_PACKET_FILTER, Bytes({0x10, 0, 0, 0}), NDIS_STATUS_NOT_SUPPORTED, 4,
         0},
        {"lookahead 256", OID_GEN_CURRENT_LOOKAHEAD, Bytes({0, 1, 0, 0}), NDIS_STATUS_SUCCESS, 4, 0},
        {"lookahead 6 bytes", OID_GEN_CURRENT_LOOKAHEAD, Bytes({0, 1, 0, 0, 9, 9}), NDIS_STATUS_SUCCESS, 4, 0},
        {"lookahead 3 bytes", OID_GEN_CURRENT_LOOKAHEAD, Bytes({0, 1, 0}), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"header offset", OID_GEN_TRANSPORT_HEADER_OFFSET, Bytes({2, 0, 14, 0, 1, 2}), NDIS_STATUS_SUCCESS, 6, 0},
        {"VLAN", OID_GEN_VLAN_ID, Bytes({7, 0, 0, 0}), NDIS_STATUS_SUCCESS, 4, 0},
        {"VLAN 8 bytes", OID_GEN_VLAN_ID, V(8, 1), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"multicast 6", OID_802_3_MULTICAST_LIST, mac(6), NDIS_STATUS_SUCCESS, 6, 6},
        {"multicast 7", OID_802_3_MULTICAST_LIST, mac(7), NDIS_STATUS_INVALID_LENGTH, 7, 6},
        {"multicast 198", OID_802_3_MULTICAST_LIST, mac(198), NDIS_STATUS_MULTICAST_FULL, 198, 192},
        {"multicast 192", OID_802_3_MULTICAST_LIST, mac(192), NDIS_STATUS_SUCCESS, 192, 6},
        {"multicast 0", OID_802_3_MULTICAST_LIST, V(), NDIS_STATUS_SUCCESS, 0, 6},
        {"set power D3", OID_PNP_SET_POWER, Bytes({4, 0, 0, 0}), NDIS_STATUS_SUCCESS, 0, 0},
        {"set power 2 bytes", OID_PNP_SET_POWER, Bytes({4, 0}), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"machine name", OID_GEN_MACHINE_NAME, V(16, 'a'), NDIS_STATUS_NOT_SUPPORTED, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto s = harness_.Set(r.oid, r.bytes);
        EXPECT_EQ(s.status, r.status);
        EXPECT_EQ(s.bytesRead, r.read);
        EXPECT_EQ(s.bytesNeeded, r.needed);
        // The first row sets 0x2F and the later ones are refused, so the old filter has to survive
        // each of them, including the one whose four bytes were read before the refusal.
        if (r.oid == OID_GEN_CURRENT_PACKET_FILTER) {
            EXPECT_EQ(QueryU32(OID_GEN_CURRENT_PACKET_FILTER), 0x2Fu);
        }
        if (r.oid == OID_802_3_MULTICAST_LIST && std::string(r.what) == "multicast 6") {
            EXPECT_EQ(harness_.Query(OID_802_3_MULTICAST_LIST, 192).buffer.size(), 192u);
        }
    }
    // Setting the lookahead stores 256 in the adapter, but the query goes on answering the full
    // 1500 bytes.
    EXPECT_EQ(QueryU32(OID_GEN_CURRENT_LOOKAHEAD), 1500u);
    EXPECT_EQ(a_->CurrentLookahead, 256u);
    EXPECT_EQ(a_->TransportProtocolType, 2u);
    EXPECT_EQ(a_->TransportHeaderOffset, 14u);
    EXPECT_EQ(QueryU32(OID_GEN_VLAN_ID), 7u);
    // The last multicast row set an empty list, which removes the 32 addresses set before it.
    EXPECT_EQ(a_->MulticastCount, 0u);
    auto q = harness_.Query(OID_802_3_MULTICAST_LIST, 192);
    EXPECT_EQ(q.bytesWritten, 0u);
    EXPECT_EQ(log_->Count(u"SetPacketFilter: unsupported type\r\n"), 1u);
    EXPECT_EQ(log_->Count(u"WrpSetInfo:  OID_GEN_MACHINE_NAME not supported\r\n"), 1u);
    // 32 addresses are kept and answered.
    harness_.Set(OID_802_3_MULTICAST_LIST, mac(192));
    EXPECT_EQ(harness_.Query(OID_802_3_MULTICAST_LIST, 192).buffer, mac(192));
    // A filter of 0 is taken.
    EXPECT_EQ(harness_.Set(OID_GEN_CURRENT_PACKET_FILTER, Bytes({0, 0, 0, 0})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(QueryU32(OID_GEN_CURRENT_PACKET_FILTER), 0u);
    // Missing pointers fail.
    ULONG r = 9, n = 9;
    BYTE b[4] = {};
    EXPECT_EQ(harness_.SetRaw(OID_GEN_VLAN_ID, nullptr, 4, &r, &n), NDIS_STATUS_FAILURE);
    EXPECT_EQ(harness_.SetRaw(OID_GEN_VLAN_ID, b, 4, nullptr, &n), NDIS_STATUS_FAILURE);
    EXPECT_EQ(harness_.SetRaw(OID_GEN_VLAN_ID, b, 4, &r, nullptr), NDIS_STATUS_FAILURE);
    // Still the value from the table: none of the three refused calls changed it.
    EXPECT_EQ(QueryU32(OID_GEN_VLAN_ID), 7u);
}

// ---- trace file ------------------------------------------------------------------------------

TEST_F(MiniportTest, TraceFileStartsWithStartupAndIsNeverTruncated) {
    {
        HANDLE f = CreateFileW(u"\\ndislog.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        // Longer than everything this test makes the miniport log, so the end of the old contents
        // must remain if the file is not truncated.
        std::string old(20000, 'x');
        DWORD w = 0;
        WriteFile(f, old.data(), DWORD(old.size()), &w, nullptr);
        CloseHandle(f);
    }
    Up();
    PacketStatus(2, 0);
    harness_.Unbind();
    Deregister();
    HANDLE f = CreateFileW(u"\\ndislog.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Larger than the old file, so that a file that had grown would show up as more than 20000
    // bytes.
    std::string text(30000, 0);
    DWORD got = 0;
    ReadFile(f, text.data(), DWORD(text.size()), &got, nullptr);
    CloseHandle(f);
    text.resize(got);
    // The new lines were written over the beginning and not appended, so the size is unchanged.
    EXPECT_EQ(got, 20000u);
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(text.rfind("Startup\r\n+WrpInitialize\n", 0), 0u);
    EXPECT_NE(text.find("WrpWdsGetPacketServiceStatusInd: NDIS CONNECTED\n"), std::string::npos);
    EXPECT_NE(text.find("-WrpHalt\n"), std::string::npos);
    EXPECT_EQ(text.back(), 'x');
    // Closed after the halt: lines go to the debugger only.
    WrpLog("after\n");
    // The debugger gets the line end as CR LF although the text was given with a plain newline.
    EXPECT_EQ(log_->Count(u"after\r\n"), 1u);
}

}  // namespace
}  // namespace wanbridge_test
