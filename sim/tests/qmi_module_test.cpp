// The module's QMI services through the control pipe: golden bytes of the
// answers and indications (computed by hand from the message layouts), client
// ids, power save, event reports, and the scripted behaviours.
#include "app_fixture.h"
#include "kit/sim/qmi.h"

namespace kit::sim::testing {
namespace {

namespace ids = kit::ids;
using namespace kit::sim::qmi;
using V = std::vector<uint8_t>;

using QmiModuleTest = AppModuleTest;

// The QMUX length counts all bytes after the first one: 16 bytes are sent, so it reads 15. A CTL
// message has a one-byte transaction id, which puts the TLVs at offset 12; the other services use
// two bytes and start them at 13.
const V kVersionRequest = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00,  // QMUX: length 15, CTL, client 0
                           0x00, 0x01, 0x21, 0x00, 0x04, 0x00,  // request, tx 1, Get Version Info, 4 TLV bytes
                           0x01, 0x01, 0x00, 0xFF};
// The TLV length is one count byte plus five bytes per service: 1 + 3 * 5 = 16. An entry is the
// service number followed by major and minor as little-endian 16-bit values.
const V kVersionList = {0x01, 0x10, 0x00, 0x03,           // TLV 0x01, 16 bytes, 3 services
                        0x00, 0x01, 0x00, 0x05, 0x00,     // CTL 1.5
                        0x01, 0x01, 0x00, 0x0C, 0x00,     // WDS 1.12
                        0x02, 0x01, 0x00, 0x07, 0x00};    // DMS 1.7
// Result TLV of a successful answer: type 0x02, four value bytes, result 0 and error 0. It adds 7
// bytes to the lengths written into the expected headers.
const V kOk = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

// Joins header, result and payload TLVs into one expected message. It computes no lengths, so
// whoever changes a part must also adjust the QMUX and TLV lengths in the header by hand.
V Cat(std::initializer_list<V> parts) {
    V out;
    for (const V &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// CTL Get Client ID for `service` with transaction id `tx`.
V GetClientIdRequest(uint8_t tx, uint8_t service) {
    return {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, tx, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, service};
}
// A refused CTL request gets a result TLV with result 1 and the error code, and no other TLV. The
// code is written into the low byte alone, so this helper can express errors up to 0xFF.
V CtlError(uint8_t tx, uint8_t msg, uint8_t error) {
    return {0x01, 0x12, 0x00, 0x80, 0x00, 0x00, 0x01, tx, msg, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, error, 0x00};
}

// The first answer is 12 header bytes + 7 result + 19 version list = 38, giving QMUX length 0x25
// and TLV length 0x1A. The addendum TLV adds 12 bytes, which moves both lengths up by 0x0C, to
// 0x31 and 0x26.
TEST_F(QmiModuleTest, VersionInfoWithAndWithoutAddendum) {
    Plug(ids::DeviceType::T9x15);
    pers_->Qmi().With([](ModuleState &s) { s.versionAddendum = false; });
    EXPECT_EQ(Exchange(kVersionRequest),
              Cat({{0x01, 0x25, 0x00, 0x80, 0x00, 0x00, 0x01, 0x01, 0x21, 0x00, 0x1A, 0x00}, kOk, kVersionList}));

    // The addendum is encoded as label length, label, entry count and entries: 1 + 2 + 1 + 5 = 9
    // value bytes for "AB" and one entry. The state is read when the answer is built, so the
    // change applies to the very next request.
    pers_->Qmi().With([](ModuleState &s) {
        s.versionAddendum = true;
        s.addendumLabel = "AB";
        s.addendumVersions = {{1, 2, 3}};
    });
    EXPECT_EQ(Exchange(kVersionRequest),
              Cat({{0x01, 0x31, 0x00, 0x80, 0x00, 0x00, 0x01, 0x01, 0x21, 0x00, 0x26, 0x00},
                   kOk,
                   kVersionList,
                   {0x10, 0x09, 0x00, 0x02, 'A', 'B', 0x01, 0x01, 0x02, 0x00, 0x03, 0x00}}));

    // The received request is recorded, decoded.
    auto rx = pers_->Qmi().ReceivedMessages();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_TRUE(rx[0].decoded);
    EXPECT_EQ(rx[0].message.msgId, kCtlGetVersionInfo);
    EXPECT_EQ(rx[0].message.raw, kVersionRequest);
    // Find returns null when the TLV is absent, so this has to stop the test before the next line
    // dereferences the result.
    ASSERT_NE(rx[0].message.Find(0x01), nullptr);
    EXPECT_EQ(rx[0].message.Find(0x01)->value, V{0xFF});
}

TEST_F(QmiModuleTest, ClientIdsAndTheirErrors) {
    Plug(ids::DeviceType::T9x15);
    // With one id allowed, the first WDS request uses up the limit, and the later one can show the
    // error for it without a long series of requests.
    pers_->Qmi().With([](ModuleState &s) { s.clientLimit = 1; });
    EXPECT_EQ(Exchange(GetClientIdRequest(2, kWds)),
              Cat({{0x01, 0x17, 0x00, 0x80, 0x00, 0x00, 0x01, 0x02, 0x22, 0x00, 0x0C, 0x00},
                   kOk,
                   {0x01, 0x02, 0x00, 0x01, 0x01}}));
    // The one WDS id is already taken here, yet a service that hands out no ids still gets 0x1F
    // and not 0x05. The two causes stay distinguishable for the driver.
    EXPECT_EQ(Exchange(GetClientIdRequest(3, 0x30)), CtlError(3, 0x22, 0x1F));  // no such service
    EXPECT_EQ(Exchange(GetClientIdRequest(4, kCtl)), CtlError(4, 0x22, 0x1F));
    EXPECT_EQ(Exchange(GetClientIdRequest(5, kWds)), CtlError(5, 0x22, 0x05));  // ids used up

    // The release names both service and client id, WDS and 1, and a successful answer repeats the
    // pair. The same bytes are sent again below, where the id is no longer known and the answer is
    // error 0x22.
    const V release = {0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x23, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01};
    EXPECT_EQ(Exchange(release), Cat({{0x01, 0x17, 0x00, 0x80, 0x00, 0x00, 0x01, 0x06, 0x23, 0x00, 0x0C, 0x00},
                                      kOk,
                                      {0x01, 0x02, 0x00, 0x01, 0x01}}));
    EXPECT_EQ(Exchange(release), CtlError(6, 0x23, 0x22));  // released already
    // The released id frees a place; ids keep counting up.
    V again = Exchange(GetClientIdRequest(7, kWds));
    // The answer is 12 header bytes + 7 result + 5 for the id TLV = 24, so index 23 is the client
    // id. The size has to be right before that index is read.
    ASSERT_EQ(again.size(), 24u);
    EXPECT_EQ(again[23], 0x02);
}

TEST_F(QmiModuleTest, DmsAndWdsAnswers) {
    Plug(ids::DeviceType::T9x25);
    // Ids count separately per service: DMS and WDS both hand out client 1, which the requests
    // below put into their QMUX headers. Without these two exchanges the module would refuse them
    // as coming from an unknown client.
    Exchange(GetClientIdRequest(1, kDms));
    Exchange(GetClientIdRequest(2, kWds));
    // The four rates differ so that swapped fields would show. They appear in the answer as
    // little-endian 32-bit values in the order set here, for example 1000 as E8 03 00 00.
    pers_->Qmi().With([](ModuleState &s) {
        s.manufacturer = "Tavrel";
        s.txRate = 1000;
        s.rxRate = 2000;
        s.maxTxRate = 3000;
        s.maxRxRate = 4000;
    });
    // DMS client 1, transaction 0x0102.
    EXPECT_EQ(Exchange({0x01, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x21, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x1C, 0x00, 0x80, 0x02, 0x01, 0x02, 0x02, 0x01, 0x21, 0x00, 0x10, 0x00},
                   kOk,
                   {0x01, 0x06, 0x00, 'T', 'a', 'v', 'r', 'e', 'l'}}));
    // WDS channel rate: current TX, current RX, max TX, max RX.
    EXPECT_EQ(Exchange({0x01, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05, 0x00, 0x23, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x26, 0x00, 0x80, 0x01, 0x01, 0x02, 0x05, 0x00, 0x23, 0x00, 0x1A, 0x00},
                   kOk,
                   {0x01, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00, 0xB8, 0x0B, 0x00, 0x00, 0xA0,
                    0x0F, 0x00, 0x00}}));
    // Packet service status: disconnected.
    EXPECT_EQ(Exchange({0x01, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x00, 0x06, 0x00, 0x22, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x17, 0x00, 0x80, 0x01, 0x01, 0x02, 0x06, 0x00, 0x22, 0x00, 0x0B, 0x00},
                   kOk,
                   {0x01, 0x01, 0x00, 0x01}}));
    // MSISDN, decoded.
    Message m;
    // The number was not set by this test, so it comes from the module's initial state. Decoding
    // first keeps the check independent of the header bytes, which the golden answers above
    // already cover.
    ASSERT_TRUE(Decode(Exchange({0x01, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 0x00, 0x24, 0x00, 0x00, 0x00}), &m));
    ASSERT_NE(m.Find(0x01), nullptr);
    EXPECT_EQ(std::string(m.Find(0x01)->value.begin(), m.Find(0x01)->value.end()), "15555550123");

    // Requests from a client id the module did not hand out, and unknown messages.
    V bad = Exchange({0x01, 0x0C, 0x00, 0x00, 0x02, 0x09, 0x00, 0x04, 0x00, 0x21, 0x00, 0x00, 0x00});
    // The same Message object is reused, so a failed decode has to end the test; otherwise the
    // checks below could look at what an earlier answer left in it.
    ASSERT_TRUE(Decode(bad, &m));
    EXPECT_EQ(m.Result(), 1);
    EXPECT_EQ(m.Error(), kErrInvalidClientId);
    ASSERT_TRUE(Decode(Exchange({0x01, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 0x00, 0x55, 0x00, 0x00, 0x00}), &m));
    EXPECT_EQ(m.Error(), kErrNotSupported);
    // The refusal is still an ordinary response: it carries the response flag and the transaction
    // id of the request, so the caller can match it to what it asked.
    EXPECT_EQ(m.flags, kSvcResponse);
    EXPECT_EQ(m.txId, 5);
}

TEST_F(QmiModuleTest, IndicationsEventReportsAndPowerSave) {
    Plug(ids::DeviceType::T9x15);
    // The event report further down is requested by WDS client 1, so the id has to be handed out
    // first. The broadcast indication that follows is addressed to 0xFF instead.
    Exchange(GetClientIdRequest(1, kWds));
    // Broadcast packet-service status indication.
    pers_->Qmi().SetPacketServiceStatus(2);
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    // The notification announces a message and GetQmi then fetches it. An indication answers no
    // request, so its transaction id is 0; its flag byte is 0x04 here, whereas CTL uses 0x02 for
    // the same purpose.
    EXPECT_EQ(GetQmi(), (V{0x01, 0x11, 0x00, 0x80, 0x01, 0xFF, 0x04, 0x00, 0x00, 0x22, 0x00, 0x05, 0x00, 0x01, 0x02,
                           0x00, 0x02, 0x00}));
    pers_->Qmi().SetPacketServiceStatus(2);  // no change: no indication
    EXPECT_EQ(pers_->QueuedResponses(), 0u);

    // Set Event Report: channel-rate reports and statistics every 5 s, mask 0x3F.
    const uint64_t t0 = ce::NowMs();
    // TLV 0x10 switches the channel-rate reports on. TLV 0x11 holds the interval in seconds and a
    // 32-bit mask of the statistics wanted. The start time is taken before sending, so the 5000 ms
    // lower bound checked below holds.
    EXPECT_EQ(Exchange({0x01, 0x18, 0x00, 0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x10, 0x01,
                        0x00, 0x01, 0x11, 0x05, 0x00, 0x05, 0x3F, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x13, 0x00, 0x80, 0x01, 0x01, 0x02, 0x07, 0x00, 0x01, 0x00, 0x07, 0x00}, kOk}));
    // Although four rates are set, the report carries the current two: TLV 0x16 has 8 value bytes,
    // 100 as 64 00 00 00 and 200 as C8 00 00 00. It goes to client 1, which asked for it, not to
    // the broadcast id.
    pers_->Qmi().SetChannelRates(100, 200, 300, 400);
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    EXPECT_EQ(GetQmi(), (V{0x01, 0x17, 0x00, 0x80, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x16, 0x08,
                           0x00, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00}));
    // Distinct values tie a counter to its TLV: the six bits of mask 0x3F select TLVs 0x10 to
    // 0x15, carrying 1 to 6. At 7 bytes per TLV that makes 42, the 0x2A in the expected header.
    pers_->Qmi().With([](ModuleState &s) {
        for (int i = 0; i < kCounterCount; ++i) s.counters[i] = uint32_t(i + 1);
    });
    // Changing the counters announces nothing by itself; this notification belongs to the periodic
    // report, so the wait lasts until the 5 s interval has run out.
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    EXPECT_GE(ce::NowMs() - t0, 5000u);
    EXPECT_EQ(GetQmi(), (V{0x01, 0x36, 0x00, 0x80, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x2A, 0x00,
                           0x10, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,
                           0x12, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x13, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00,
                           0x14, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x15, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00}));

    // Power save: in state 1 only the packet-status indication of WDS passes.
    EXPECT_EQ(Exchange({0x01, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x29, 0x00, 0x0D, 0x00, 0x01, 0x05, 0x00,
                        0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x02, 0x00, 0x22, 0x00}),
              Cat({{0x01, 0x12, 0x00, 0x80, 0x00, 0x00, 0x01, 0x08, 0x29, 0x00, 0x07, 0x00}, kOk}));
    // The request before this one merely stored what may pass in state 1: service 1, message
    // 0x0022. This one enters state 1, and from here on the filter takes effect.
    EXPECT_EQ(Exchange({0x01, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x2A, 0x00, 0x07, 0x00, 0x01, 0x04, 0x00,
                        0x01, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x12, 0x00, 0x80, 0x00, 0x00, 0x01, 0x09, 0x2A, 0x00, 0x07, 0x00}, kOk}));
    // Periodic reports stop with a Set Event Report that switches them off.
    Exchange({0x01, 0x18, 0x00, 0x00, 0x01, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x10, 0x01, 0x00, 0x01,
              0x11, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The request above cleared the statistics interval and mask but left TLV 0x10 at 1, so
    // channel-rate reports are still switched on. The silence checked here therefore comes from
    // the power-save filter, not from a missing subscription.
    pers_->Qmi().SetChannelRates(1, 2, 3, 4);  // filtered out
    EXPECT_EQ(pers_->QueuedResponses(), 0u);
    // The status goes from 2 to 1. It has to be a real change, because setting the same status
    // again produces no indication whatever the power state.
    pers_->Qmi().SetPacketServiceStatus(1);
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    Message m;
    ASSERT_TRUE(Decode(GetQmi(), &m));
    EXPECT_EQ(m.msgId, kWdsPacketServiceStatus);
    EXPECT_EQ(m.client, kBroadcast);
    // Four of the earlier 5 s intervals pass. A statistics timer that was still running would have
    // left a notification or a queued report by now.
    Sleep(20000);
    EXPECT_EQ(pers_->QueuedResponses(), 0u);
    EXPECT_EQ(PendingNotificationBytes(), 0u);
}

TEST_F(QmiModuleTest, ScriptedBehaviours) {
    Plug(ids::DeviceType::T9x15);
    QmiModule &q = pers_->Qmi();
    const V answer2 = Cat({{0x01, 0x17, 0x00, 0x80, 0x00, 0x00, 0x01, 0x01, 0x22, 0x00, 0x0C, 0x00},
                           kOk,
                           {0x01, 0x02, 0x00, 0x02, 0x01}});

    // Hold: nothing until released.
    q.AddRule(QmiRule::Hold(kCtl, kCtlGetClientId));
    // The control transfer itself succeeds although the answer is held back. To the driver this
    // looks like a module that accepted the request and is slow to reply.
    EXPECT_EQ(SendQmi(GetClientIdRequest(1, kDms)), DWORD(USB_NO_ERROR));
    EXPECT_EQ(q.HeldCount(), 1u);
    EXPECT_EQ(PendingNotificationBytes(), 0u);
    EXPECT_EQ(pers_->QueuedResponses(), 0u);
    // ReleaseHeld returns how many answers it let go. After it, notification and answer arrive in
    // the usual order and with the usual bytes.
    EXPECT_EQ(q.ReleaseHeld(), 1u);
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    EXPECT_EQ(GetQmi(), answer2);

    // Twice: two notifications, two equal answers.
    q.AddRule(QmiRule::Twice(kCtl, kCtlGetVersionInfo));
    SendQmi(kVersionRequest);
    // Both notifications are taken before either answer is fetched, which shows that two messages
    // are queued at once. At 8 bytes per notification the sum is 16, and it does not depend on the
    // order in which the two calls are evaluated.
    EXPECT_EQ(Notification().size() + Notification().size(), 16u);
    // This answer to kVersionRequest serves as the reference for the rest of the test. Later
    // comparisons depend on the same request bytes and on the version settings staying unchanged.
    V first = GetQmi();
    EXPECT_EQ(GetQmi(), first);
    EXPECT_EQ(first[8], 0x21);

    // Late: after 1500 ms of the module's clock.
    q.AddRule(QmiRule::Late(kCtl, kCtlGetVersionInfo, 1500));
    uint64_t t0 = ce::NowMs();
    SendQmi(kVersionRequest);
    // The empty queue right after sending proves the delay; the elapsed time below proves its
    // length. The following notification wait covers the 1500 ms.
    EXPECT_EQ(pers_->QueuedResponses(), 0u);
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));
    EXPECT_GE(ce::NowMs() - t0, 1500u);
    EXPECT_EQ(GetQmi(), first);

    // Malformed QMUX headers.
    struct Case {
        QmiRule::Malform m;
        // Offset of the first replaced byte. LengthLong keeps the low length byte and adds 0x08 to
        // the high one, so the header claims 2048 bytes more than were sent; LengthShort claims
        // just 3.
        size_t at;
        V bytes;
    } cases[] = {{QmiRule::Malform::InterfaceType, 0, {0x02}},
                 {QmiRule::Malform::ControlFlags, 3, {0x00}},
                 {QmiRule::Malform::LengthLong, 1, {first[1], uint8_t(first[2] + 0x08)}},
                 {QmiRule::Malform::LengthShort, 1, {0x03, 0x00}}};
    for (const Case &c : cases) {
        q.AddRule(QmiRule::Malformed(kCtl, kCtlGetVersionInfo, c.m));
        // The expectation is the good answer with the listed bytes overwritten, so the comparison
        // also proves that nothing else changed and that the number of bytes sent stayed the same.
        V expect = first;
        std::copy(c.bytes.begin(), c.bytes.end(), expect.begin() + c.at);
        EXPECT_EQ(Exchange(kVersionRequest), expect);
    }

    // Short notification: 4 bytes; the answer waits in the queue.
    q.AddRule(QmiRule::ShortNotification(kCtl, -1, 4));
    // The -1 in the rule matches any CTL message. The notification is cut from 8 bytes to 4, but
    // the queued answer is whole; it must be fetched here or the next GetQmi would return it.
    SendQmi(kVersionRequest);
    EXPECT_EQ(Notification(), (V{0xA1, 0x01, 0x00, 0x00}));
    EXPECT_EQ(pers_->QueuedResponses(), 1u);
    EXPECT_EQ(GetQmi(), first);

    // Silence: no answer at all.
    q.AddRule(QmiRule::Silence(kCtl, kCtlGetVersionInfo));
    SendQmi(kVersionRequest);
    EXPECT_EQ(PendingNotificationBytes(), 0u);
    EXPECT_TRUE(GetQmi().empty());

    // Error, truncation, raw bytes.
    q.AddRule(QmiRule::Error(kCtl, kCtlGetVersionInfo, kErrInternal));
    EXPECT_EQ(Exchange(kVersionRequest), CtlError(1, 0x21, 0x03));
    q.AddRule(QmiRule::Truncate(kCtl, kCtlGetVersionInfo, 10));
    // Ten bytes end inside the 12-byte CTL header, before the TLV length. The QMUX length still
    // states the full size, so the receiver sees a claim larger than the data it got.
    EXPECT_EQ(Exchange(kVersionRequest), V(first.begin(), first.begin() + 10));
    q.AddRule(QmiRule::Raw(kCtl, kCtlGetVersionInfo, {9, 8, 7}));
    EXPECT_EQ(Exchange(kVersionRequest), (V{9, 8, 7}));

    // Skip and times: the second and third matching requests are silent.
    q.AddRule(QmiRule::Silence(kCtl, kCtlGetVersionInfo).Skip(1).Times(2));
    // Raw above was used up by its single request, so Skip(1) is what leaves this answer plain.
    // The two silent requests then exhaust Times(2), and the fourth is answered normally again.
    EXPECT_EQ(Exchange(kVersionRequest), first);
    SendQmi(kVersionRequest);
    SendQmi(kVersionRequest);
    EXPECT_EQ(PendingNotificationBytes(), 0u);
    EXPECT_EQ(Exchange(kVersionRequest), first);
    // Requests are counted whether or not they were answered: Twice 1, Late 1, malformed headers
    // 4, short notification 1, Silence, Error, Truncate and Raw 4, and the skip sequence 4,
    // together 15. Adding a case above changes this number.
    EXPECT_EQ(q.CountReceived(kCtl, kCtlGetVersionInfo), 15u);

    const size_t sentBefore = q.SentMessages().size();
    // A held answer and a late one are dropped when the module leaves the bus.
    q.AddRule(QmiRule::Hold(kCtl, -1));
    SendQmi(kVersionRequest);
    EXPECT_EQ(q.HeldCount(), 1u);
    q.AddRule(QmiRule::Late(kCtl, -1, 60000));
    SendQmi(kVersionRequest);
    // The interrupt pipe is closed while the device is still attached, and the handle is cleared
    // so that no later code closes or reads it again.
    if (intPipe_) drv_->funcs->lpClosePipe(intPipe_);
    intPipe_ = nullptr;
    ce::usb::Unplug(dev_);
    ASSERT_TRUE(ce::usb::WaitDetached(dev_, 5000));
    EXPECT_EQ(q.HeldCount(), 0u);
    const uint64_t gone = ce::NowMs();
    // One second more than the 60000 ms of the late answer, so its due time passes while the
    // module is off the bus. An answer still scheduled would show up in the queue below.
    Sleep(61000);
    EXPECT_EQ(q.SentMessages().size(), sentBefore + 2);  // built, never delivered
    EXPECT_EQ(pers_->QueuedResponses(), 0u);
    EXPECT_GE(ce::NowMs() - gone, 61000u);
}

// Answers other than the module's own: another handler, edited bytes.
TEST_F(QmiModuleTest, OtherHandlersAndEditedAnswers) {
    Plug(ids::DeviceType::T9x15);
    QmiModule &q = pers_->Qmi();
    // A version list whose count claims more services than the TLV holds.
    ASSERT_TRUE(q.SetHandler(kCtl, kCtlGetVersionInfo, [](qmi::Exchange &) {
        // The list holds one entry but claims 200 (0xC8). TLV and QMUX lengths are computed from
        // the real bytes and stay correct, so the lie is visible only to a reader that checks the
        // count against the TLV length.
        return Reply::Ok({{0x01, Bytes().U8(200).U8(kWds).U16(1).U16(2)}});
    }));
    EXPECT_EQ(Exchange(kVersionRequest), Cat({{0x01, 0x1B, 0x00, 0x80, 0x00, 0x00, 0x01, 0x01, 0x21, 0x00, 0x10, 0x00},
                                               kOk,
                                               {0x01, 0x06, 0x00, 0xC8, 0x01, 0x01, 0x00, 0x02, 0x00}}));
    // A new message of a service, answered by its new handler.
    ASSERT_TRUE(q.SetHandler(kCtl, 0x0030, [](qmi::Exchange &x) {
        // The indication is raised while the request is still being handled, yet the answer is
        // delivered first: the exchange below returns the answer, and the indication follows with
        // its own notification.
        x.Indicate(kBroadcast, 0x0031, {{0x01, {0x07}}});
        return Reply::Ok();
    }));
    EXPECT_EQ(Exchange({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x30, 0x00, 0x00, 0x00}),
              Cat({{0x01, 0x12, 0x00, 0x80, 0x00, 0x00, 0x01, 0x02, 0x30, 0x00, 0x07, 0x00}, kOk}));
    EXPECT_EQ(Notification(), app::ResponseAvailable(8));  // the handler's indication
    EXPECT_EQ(GetQmi(), (V{0x01, 0x0F, 0x00, 0x80, 0x00, 0xFF, 0x02, 0x00, 0x31, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x07}));
    EXPECT_FALSE(q.SetHandler(0x30, 1, nullptr));  // no such service
    // An edited answer: another transaction id.
    q.AddRule(QmiRule::Edit(kCtl, 0x0030, [](std::vector<uint8_t> &b) { b[7] = 0x99; }));
    V edited = Exchange({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x30, 0x00, 0x00, 0x00});
    ASSERT_EQ(edited.size(), 19u);
    EXPECT_EQ(edited[7], 0x99);
}

// Works on bytes alone and needs no plugged module. A decoder that accepted part of a message
// would let the other tests pass on broken answers.
TEST(QmiBytes, DecodeTakesWholeMessagesOnly) {
    const V good = kVersionRequest;
    Message m;
    std::string why;
    ASSERT_TRUE(Decode(good, &m, &why)) << why;
    EXPECT_EQ(m.qmuxLength, 15);
    EXPECT_EQ(m.txId, 1);
    EXPECT_EQ(m.tlvLength, 4);
    struct Case {
        // Printed on failure to tell which row was accepted. The rows from "SDU header cut" on
        // keep the QMUX length correct, so they get past the outer check and reach the inner one:
        // in "TLV value cut" the TLV promises 2 bytes and 1 follows.
        const char *name;
        V bytes;
    } cases[] = {
        {"shorter than the header", {0x01, 0x0F, 0x00}},
        {"interface type", Cat({{0x02}, V(good.begin() + 1, good.end())})},
        {"QMUX length too long", Cat({{0x01, 0x10}, V(good.begin() + 2, good.end())})},
        {"QMUX length too short", Cat({{0x01, 0x0E}, V(good.begin() + 2, good.end())})},
        {"SDU header cut", {0x01, 0x08, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00}},
        {"TLV length", {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x21, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0xFF}},
        {"TLV value cut", {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x21, 0x00, 0x04, 0x00, 0x01, 0x02, 0x00, 0xFF}},
        {"TLV header cut", {0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x21, 0x00, 0x02, 0x00, 0x01, 0x01}},
    };
    for (const Case &c : cases) EXPECT_FALSE(Decode(c.bytes, &m)) << c.name;
    // Encode gives the same bytes back for a decoded message.
    ASSERT_TRUE(Decode(good, &m));
    // Encode is given no lengths; it works out the QMUX and TLV lengths from the TLVs. Equal bytes
    // therefore prove that both directions agree on the layout.
    EXPECT_EQ(Encode(m.service, m.client, m.flags, m.txId, m.msgId, m.tlvs, m.qmuxFlags), good);
}

}  // namespace
}  // namespace kit::sim::testing
