// The QMI channel on a fake USB stack: QMUX framing on the default pipe,
// routing, the service clients' transactions, and the receive-path checks.
#include <atomic>
#include <cstring>
#include <functional>

#include "unit_fixture.h"

namespace wanbridge_test {
namespace {

using namespace wanbridge;

void Join(HANDLE h) {
    ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
}

// A DMS or WDS answer (16-bit transaction id, flags 2).
V SvcAnswer(uint8_t service, uint8_t client, uint16_t tid, uint16_t msg, uint16_t result, const V &tlvs = {}) {
    V sdu = {2, uint8_t(tid), uint8_t(tid >> 8), uint8_t(msg), uint8_t(msg >> 8), 0, 0, 2, 4, 0,
             uint8_t(result), uint8_t(result >> 8), 0, 0};
    sdu.insert(sdu.end(), tlvs.begin(), tlvs.end());
    uint16_t len = uint16_t(sdu.size() - 7);
    sdu[5] = uint8_t(len);
    sdu[6] = uint8_t(len >> 8);
    return FromModule(service, client, sdu);
}

// Every transaction is on the free list exactly once.
void CheckPoolWhole(QmiService &s, size_t expected) {
    std::vector<QmiTransaction *> got;
    while (QmiTransaction *x = s.TakeTransaction()) {
        for (auto *y : got) ASSERT_NE(x, y) << "a transaction is on the free list twice";
        got.push_back(x);
        ASSERT_LE(got.size(), expected);
    }
    EXPECT_EQ(got.size(), expected);
    for (auto *x : got) s.ReturnTransaction(x);
}

class QmiTest : public DriverUnitTest {
protected:
    // The transaction id of the nth request sent (CTL: one byte).
    uint8_t CtlTid(size_t n) { return usb_.SentQmi().at(n).at(7); }
    uint16_t SvcTid(size_t n) {
        auto m = usb_.SentQmi().at(n);
        return uint16_t(m.at(7) | (m.at(8) << 8));
    }
};

TEST_F(QmiTest, VersionRequestGoesOutAsSendEncapsulatedCommandAndVersionsArePublished) {
    StartChannel(8);
    BOOL ok = FALSE;
    HANDLE h = Async([&] { ok = gModem.qmi.pCtlService->GetQmiVersions(); });
    ASSERT_TRUE(WaitSent(1));
    // Setup packet and data stage, by hand: class request to interface 8 with
    // the whole QMUX message (length 15 + 1).
    {
        std::lock_guard lk(usb_.m);
        EXPECT_EQ(usb_.setups[0], Bytes({0x21, 0x00, 0x00, 0x00, 0x08, 0x00, 0x10, 0x00,  // setup
                                         0x01, 0x0F, 0x00, 0x00, 0x00, 0x00,              // QMUX
                                         0x00, 0x01, 0x21, 0x00, 0x04, 0x00,              // CTL request 0x21, tid 1
                                         0x01, 0x01, 0x00, 0xFF}));
    }
    // Versions: CTL 1.5, WDS 1.12, DMS 1.3; addendum label "AB" with DMS 2.7.
    Answer(CtlAnswer(1, 0x21, 0, 0,
                     Bytes({0x01, 16, 0, 3, 0x00, 1, 0, 5, 0, 0x01, 1, 0, 12, 0, 0x02, 1, 0, 3, 0,  //
                            0x10, 9, 0, 2, 'A', 'B', 1, 0x02, 2, 0, 7, 0})));
    Join(h);
    EXPECT_TRUE(ok);
    {
        std::lock_guard lk(usb_.m);
        EXPECT_EQ(V(usb_.setups[1].begin(), usb_.setups[1].begin() + 8),
                  Bytes({0xA1, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x08}));  // GET_ENCAPSULATED_RESPONSE, 2048
    }
    EXPECT_EQ(gModem.qmi.versions[1].minor, 12);
    EXPECT_EQ(gModem.qmi.versions[2].addendumMajor, 2);
    EXPECT_EQ(gModem.qmi.versions[2].addendumMinor, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gModem.qmi.addendumLabel)), "AB");
    // Published without terminator: "1.12" is exactly 8 bytes.
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\ZQUlvoQMI\\Services", 0, KEY_READ, &k), 0);
    WCHAR text[16] = {};
    DWORD type = 0, cb = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(k, u"0x01", nullptr, &type, reinterpret_cast<BYTE *>(text), &cb), 0);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(std::u16string(text, 4), u"1.12");
    RegCloseKey(k);
}

TEST_F(QmiTest, VersionWalkStaysInsideTheTlvAndTheBuffer) {
    struct Sink : QmiVersionSink {
        int versions = 0, addenda = 0;
        void Version(BYTE, WORD, WORD) override { ++versions; }
        void Label(const BYTE *, DWORD) override {}
        void Addendum(BYTE, WORD, WORD) override { ++addenda; }
    };
    struct Case {
        const char *what;
        V body;  // message id, length, TLVs
        int versions, addenda;
    };
    const Case cases[] = {
        {"count 200 in a TLV holding one entry", Bytes({0x21, 0, 16, 0, 2, 4, 0, 0, 0, 0, 0, 1, 6, 0, 200, 1, 1, 0, 2, 0}),
         1, 0},
        {"TLV longer than the answer", Bytes({0x21, 0, 30, 0, 2, 4, 0, 0, 0, 0, 0, 1, 40, 0, 3, 1, 1, 0, 2, 0}), 0, 0},
        {"declared TLV length beyond the bytes held",
         Bytes({0x21, 0, 0xFF, 0xFF, 2, 4, 0, 0, 0, 0, 0, 1, 6, 0, 1, 1, 1, 0, 2, 0}), 1, 0},
        {"addendum count beyond its TLV",
         Bytes({0x21, 0, 26, 0, 2, 4, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0x10, 8, 0, 1, 'X', 9, 2, 1, 0, 1, 0}), 0, 1},
        {"addendum label longer than its TLV", Bytes({0x21, 0, 21, 0, 2, 4, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0x10, 3, 0, 250, 1, 2}), 0, 0},
        {"no addendum", Bytes({0x21, 0, 16, 0, 2, 4, 0, 0, 0, 0, 0, 1, 6, 0, 1, 1, 1, 0, 2, 0}), 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Copy into a buffer of exactly the bytes held, so a read past it trips the sanitizer.
        std::vector<BYTE> exact(c.body.begin(), c.body.end());
        Sink s;
        ParseQmiVersions(exact.data(), DWORD(exact.size()), s);
        EXPECT_EQ(s.versions, c.versions);
        EXPECT_EQ(s.addenda, c.addenda);
    }
}

TEST_F(QmiTest, ReceivedLengthComesFromTheBytesTransferredAndTheQmuxField) {
    struct Case {
        V head;
        DWORD transferred;
        DWORD length;
    };
    V ctl = FromModule(0, 0, Bytes({1, 1, 0x22, 0, 0, 0}));         // 12 bytes
    V wds = FromModule(1, 3, Bytes({2, 1, 0, 0x22, 0, 0, 0}));      // 13 bytes
    const Case cases[] = {
        {ctl, 12, 12},
        {ctl, 2048, 12},   // the field bounds a long transfer
        {ctl, 11, 0},      // shorter than QMUX + CTL header
        {ctl, 0, 0},       // zero-length answer
        {wds, 12, 0},      // WDS needs 6 + 7
        {wds, 13, 13},
        {FromModule(1, 3, V(2100, 0)), 2048, 2048},  // field above 2047: the bytes held
    };
    for (const Case &c : cases) EXPECT_EQ(ReceivedQmiLength(c.head.data(), c.transferred), c.length);
}

TEST_F(QmiTest, RoutingTable) {
    struct Case {
        BYTE service, client;
        bool ctl, dms, wds, clients;
    };
    // Driver's own ids: DMS 5, WDS 7.
    const Case cases[] = {
        {0, 0, true, false, false, false},    {2, 5, false, true, false, false}, {2, 0xFF, false, true, false, true},
        {2, 9, false, false, false, true},    {1, 7, false, false, true, false}, {1, 0xFF, false, false, true, true},
        {1, 9, false, false, false, true},    {3, 5, false, false, false, true}, {3, 0xFF, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.service) << "/" << int(c.client));
        QmiRoute r = RouteQmiMessage(c.service, c.client, 5, 7);
        EXPECT_EQ(r.toCtl, c.ctl);
        EXPECT_EQ(r.toDms, c.dms);
        EXPECT_EQ(r.toWds, c.wds);
        EXPECT_EQ(r.toClients, c.clients);
    }
}

TEST_F(QmiTest, ShortOrRepeatedAnswersAreNotDispatchedTwice) {
    StartChannel(8);
    BYTE id = 0;
    DWORD err = 0;
    BOOL ok = FALSE;
    HANDLE h = Async([&] { ok = gModem.qmi.pCtlService->GetClientID(2, &id, &err); });
    ASSERT_TRUE(WaitSent(1));
    // The answer arrives; then a zero-length and a short answer follow: the
    // buffer still holds the first one, which must not be handled again.
    Answer(CtlAnswer(CtlTid(0), 0x22, 0, 0, Bytes({1, 2, 0, 2, 9})));
    Join(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, 9);
    Answer(V{}, 0);
    Answer(Bytes({1, 0x0B, 0, 0x80, 0}), 5);
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"Short QMI message") == 2; }));
    EXPECT_EQ(log_->Count(u"Client ID for service 2 succeeded"), 1u);
}

TEST_F(QmiTest, RequestTooLongForTheTransferBufferIsDroppedAndTheRingKeepsItsFraming) {
    StartChannel(8);
    // A message whose QMUX length says 2100: dropped whole.
    V big(2101, 0x5A);
    big[0] = 1;
    big[1] = uint8_t(2100 & 0xFF);
    big[2] = uint8_t(2100 >> 8);
    ASSERT_TRUE(gModem.qmi.requestRing.Write(big.data(), DWORD(big.size())));
    BOOL ok = FALSE;
    HANDLE h = Async([&] { ok = gModem.qmi.pCtlService->SetPowerSaveMode(1); });
    ASSERT_TRUE(WaitSent(1));
    auto sent = usb_.SentQmi();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 1);
    EXPECT_EQ(sent[0][8], 0x2A) << "the next request starts where it should";
    Answer(CtlAnswer(CtlTid(0), 0x2A, 0, 0));
    Join(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log_->Count(u"QMI request of 2101 bytes is too long, dropped"), 1u);
}

TEST_F(QmiTest, CtlTransactionIdsWrapAt255AndServiceIdsAt65535) {
    StartChannel(8);
    CtlService &ctl = *gModem.qmi.pCtlService;
    // Answer every request in turn; the 255th uses id 255, the 256th id 1.
    for (int i = 0; i < 256; ++i) {
        BOOL ok = FALSE;
        HANDLE h = Async([&] { ok = ctl.SetPowerSaveMode(0); });
        ASSERT_TRUE(WaitSent(size_t(i + 1)));
        uint8_t tid = CtlTid(size_t(i));
        EXPECT_EQ(tid, i < 255 ? i + 1 : 1) << i;
        Answer(CtlAnswer(tid, 0x2A, 0, 0));
        Join(h);
        ASSERT_TRUE(ok) << i;
    }
    // DMS: 16-bit ids from 65535 to 1.
    DmsService dms;
    dms.Bind(&gModem.qmi, 5);
    EnterCriticalSection(&gModem.qmi.csClients);
    gModem.qmi.pDmsService = &dms;
    gModem.qmi.bDmsClientId = 5;
    LeaveCriticalSection(&gModem.qmi.csClients);
    struct Peek : DmsService {
        // Through a pointer to the member: `d` is no Peek.
        static void Set(DmsService &d, DWORD v) { d.*(&Peek::wNextTid) = v; }
    };
    Peek::Set(dms, 65535);
    for (uint16_t expect : {uint16_t(65535), uint16_t(1)}) {
        char text[16];
        BOOL ok = FALSE;
        size_t before = usb_.SentQmi().size();
        HANDLE h = Async([&] { ok = dms.DmsGetDeviceManufacturer(text, sizeof(text)); });
        ASSERT_TRUE(WaitSent(before + 1));
        EXPECT_EQ(SvcTid(before), expect);
        Answer(SvcAnswer(2, 5, expect, 0x21, 0, Bytes({1, 3, 0, 'A', 'c', 'm'})));
        Join(h);
        EXPECT_TRUE(ok);
        EXPECT_STREQ(text, "Acm");
    }
    EnterCriticalSection(&gModem.qmi.csClients);
    gModem.qmi.pDmsService = nullptr;
    LeaveCriticalSection(&gModem.qmi.csClients);
    dms.Shutdown();
}

TEST_F(QmiTest, EleventhCtlRequestFindsThePoolEmptyAndLateAnswersAreDropped) {
    StartChannel(8);
    CtlService &ctl = *gModem.qmi.pCtlService;
    std::atomic<int> failed{0};
    DWORD errors[10];
    HANDLE h[10];
    for (int i = 0; i < 10; ++i) {
        h[i] = Async([&, i] {
            BYTE id;
            if (!ctl.GetClientID(1, &id, &errors[i])) ++failed;
        });
    }
    ASSERT_TRUE(WaitSent(10));
    BYTE id = 0;
    DWORD error = 0;
    EXPECT_FALSE(ctl.GetClientID(1, &id, &error));
    EXPECT_EQ(error, kQmiNoTransaction);
    // Nobody answers: each waits its 2 s and gives its transaction back.
    for (HANDLE x : h) Join(x);
    EXPECT_EQ(failed.load(), 10);
    for (DWORD e : errors) EXPECT_EQ(e, kQmiNotSent);
    EXPECT_EQ(log_->Count(u"timeout at 2000-sec setting"), 10u);
    // A late answer for one of them changes nothing.
    const uint8_t lateTid = CtlTid(3);
    Answer(CtlAnswer(lateTid, 0x22, 0, 0, Bytes({1, 2, 0, 1, 42})));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lk(usb_.m);
        return usb_.responses.empty();
    }));
    // The pool is whole again: ten requests can be made.
    QmiTransaction *taken[10];
    for (auto &t : taken) ASSERT_NE(t = ctl.TakeTransaction(), nullptr);
    EXPECT_EQ(ctl.TakeTransaction(), nullptr);
    for (auto *t : taken) ctl.ReturnTransaction(t);
}

// The failure paths of a request meet a transaction that Shutdown or a late
// answer already took off the busy list.
struct ProbeWds : WdsService {
    using QmiService::AbandonAsync;
    using QmiService::AbandonSync;
    using QmiService::LinkBusy;
    using QmiService::BusyLock;
    QmiTransaction *Linked(WORD tid) {
        QmiTransaction *t = TakeTransaction();
        Put16(t->pBuffer + 7, tid);
        LinkBusy(t);
        return t;
    }
};

TEST_F(QmiTest, FailedRequestsLeaveTheListsWholeAfterShutdownOrALateAnswer) {
    QmiChannel ch{};
    new (&ch.requestRing) CircularBuffer();
    {
        // A late answer took b off the busy list while its requester timed out.
        ProbeWds wds;
        wds.Bind(&ch, 3);
        QmiTransaction *a = wds.Linked(1), *b = wds.Linked(2), *c = wds.Linked(3);
        const V answerB = Bytes({2, 2, 0, 0x22, 0, 7, 0, 2, 4, 0, 0, 0, 0, 0});
        wds.Receive(answerB.data(), DWORD(answerB.size()));
        EXPECT_EQ(WaitForSingleObject(b->hEvent, 0), WAIT_OBJECT_0);
        wds.AbandonSync(b);
        // a and c are still found by their answers.
        for (QmiTransaction *t : {a, c}) {
            V answer = answerB;
            answer[1] = t->pBuffer[7];
            wds.Receive(answer.data(), DWORD(answer.size()));
            EXPECT_EQ(WaitForSingleObject(t->hEvent, 0), WAIT_OBJECT_0) << "lost from the busy list";
            wds.ReturnTransaction(t);
        }
        CheckPoolWhole(wds, 5);
    }
    {
        // Shutdown gave the asynchronous requests back while a send failed.
        ProbeWds wds;
        wds.Bind(&ch, 3);
        QmiTransaction *a = wds.Linked(1);
        a->pfnCallback = [](void *, const BYTE *, DWORD) {};
        wds.Linked(2)->pfnCallback = a->pfnCallback;
        wds.Shutdown();
        wds.AbandonAsync(a);
        CheckPoolWhole(wds, 5);
    }
}

TEST_F(QmiTest, ATransactionCarriesItsNewIdBeforeItIsOnTheBusyList) {
    // Otherwise a second copy of the answer to its previous use, arriving
    // right then, is taken as the answer to the new request.
    QmiChannel ch{};
    new (&ch.requestRing) CircularBuffer();
    ch.requestRing.Initialize(4096, 1);
    ProbeWds wds;
    wds.Bind(&ch, 3);
    QmiTransaction *next = wds.TakeTransaction();
    wds.ReturnTransaction(next);      // the next request takes it again
    Put16(next->pBuffer + 7, 0x4242);  // the id of its previous use
    EnterCriticalSection(&wds.BusyLock());
    HANDLE h = Async([&] {
        DWORD status = 0;
        wds.WdsGetPacketServiceStatus(&status);  // nobody answers: 2 s
    });
    Sleep(100);  // the requester now waits for the busy list
    EXPECT_EQ(Le16(next->pBuffer + 7), 1) << "linked with the id of its previous use";
    LeaveCriticalSection(&wds.BusyLock());
    Join(h);
    ch.requestRing.Destroy();
}

TEST_F(QmiTest, ClientIdRetriesStopOnErrorsFiveAnd1FOrWhenUsedUp) {
    StartChannel(8);
    struct Case {
        bool dms;
        uint16_t error;   // 0: answer success at the last try
        int answers;      // failing answers before it
        bool started;
        size_t requests;
    };
    const Case cases[] = {
        {true, 0x1F, 1, false, 1},  {true, 5, 1, false, 1},   {true, 0x51, 6, false, 6},
        {true, 0, 5, true, 6},      {false, 0x51, 51, false, 51}, {false, 0x1F, 1, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.dms ? "DMS" : "WDS") << " error " << c.error);
        size_t before = usb_.SentQmi().size();
        BOOL ok = TRUE;
        HANDLE h = Async([&] { ok = c.dms ? StartDmsService() : StartWdsService(); });
        for (size_t i = 0; i < c.requests; ++i) {
            ASSERT_TRUE(WaitSent(before + i + 1));
            uint8_t tid = CtlTid(before + i);
            if (int(i) < c.answers)
                Answer(CtlAnswer(tid, 0x22, 1, c.error ? c.error : 0x51));
            else
                Answer(CtlAnswer(tid, 0x22, 0, 0, Bytes({1, 2, 0, c.dms ? 2 : 1, 0x21})));
        }
        Join(h);
        EXPECT_EQ(ok != FALSE, c.started);
        EXPECT_EQ(usb_.SentQmi().size() - before, c.requests);
        if (c.started) {
            EXPECT_EQ(gModem.qmi.bDmsClientId, 0x21);
            EXPECT_EQ(log_->Count(u"Wanbridge GetClientID(DMS) after 5 retries."), 1u);
        }
        StopDmsService();
        StopWdsService();
    }
}

// Installs a WDS client with id 3 as the attach thread does.
WdsService *InstallWds() {
    auto *w = new WdsService();
    w->Bind(&gModem.qmi, 3);
    EnterCriticalSection(&gModem.qmi.csClients);
    gModem.qmi.pWdsService = w;
    gModem.qmi.bWdsClientId = 3;
    LeaveCriticalSection(&gModem.qmi.csClients);
    return w;
}

TEST_F(QmiTest, ChannelRatesComeFromTheirOwnFieldsInTheMiniportsOrder) {
    StartChannel(8);
    WdsService *wds = InstallWds();
    DWORD rx = 1, tx = 1, maxRx = 1, maxTx = 1;
    BOOL ok = FALSE;
    HANDLE h = Async([&] { ok = wds->WdsGetCurrentChannelRate(&rx, &tx, &maxRx, &maxTx); });
    ASSERT_TRUE(WaitSent(1));
    // TLV 0x01: current TX 1000, current RX 2000, max TX 3000, max RX 4000.
    Answer(SvcAnswer(1, 3, SvcTid(0), 0x23, 0,
                     Bytes({1, 16, 0, 0xE8, 0x03, 0, 0, 0xD0, 0x07, 0, 0, 0xB8, 0x0B, 0, 0, 0xA0, 0x0F, 0, 0})));
    Join(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rx, 2000u);
    EXPECT_EQ(tx, 1000u);
    EXPECT_EQ(maxRx, 4000u);
    EXPECT_EQ(maxTx, 3000u);
    // A failing result zeroes them.
    h = Async([&] { ok = wds->WdsGetCurrentChannelRate(&rx, &tx, &maxRx, &maxTx); });
    ASSERT_TRUE(WaitSent(2));
    Answer(SvcAnswer(1, 3, SvcTid(1), 0x23, 1));
    Join(h);
    EXPECT_FALSE(ok);
    EXPECT_EQ(rx + tx + maxRx + maxTx, 0u);
}

TEST_F(QmiTest, RequestBytesOfTheOtherCalls) {
    StartChannel(8);
    WdsService *wds = InstallWds();
    ASSERT_TRUE(wds->WdsSetEventReportAsync(0, nullptr, nullptr));
    ASSERT_TRUE(WaitSent(1));
    // WDS, client 3, tid 1, message 0x0001: TLV 0x10 = 0, TLV 0x11 = 0, 0.
    EXPECT_EQ(usb_.SentQmi()[0], Bytes({1, 0x18, 0, 0, 1, 3, 0, 1, 0, 1, 0, 0x0C, 0, 0x10, 1, 0, 0, 0x11, 5, 0, 0, 0,
                                        0, 0, 0}));
    // ReleaseClientID whose answer echoes another client id fails.
    BOOL ok = TRUE;
    HANDLE h = Async([&] { ok = gModem.qmi.pCtlService->ReleaseClientID(1, 3); });
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(usb_.SentQmi()[1], Bytes({1, 0x10, 0, 0, 0, 0, 0, 1, 0x23, 0, 5, 0, 1, 2, 0, 1, 3}));
    Answer(CtlAnswer(CtlTid(1), 0x23, 0, 0, Bytes({1, 2, 0, 1, 4})));
    Join(h);
    EXPECT_FALSE(ok);
    // DMS text cut to the buffer: 64 bytes hold 63 and the terminator.
    auto *dms = new DmsService();
    dms->Bind(&gModem.qmi, 5);
    EnterCriticalSection(&gModem.qmi.csClients);
    gModem.qmi.pDmsService = dms;
    gModem.qmi.bDmsClientId = 5;
    LeaveCriticalSection(&gModem.qmi.csClients);
    char text[64];
    h = Async([&] { ok = dms->DmsGetDeviceManufacturer(text, sizeof(text)); });
    ASSERT_TRUE(WaitSent(3));
    V tlv = {1, 100, 0};
    for (int i = 0; i < 100; ++i) tlv.push_back(uint8_t('a' + i % 26));
    Answer(SvcAnswer(2, 5, SvcTid(2), 0x21, 0, tlv));
    Join(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(strlen(text), 63u);
    EXPECT_EQ(text[62], 'a' + 62 % 26);
}

struct Blocker {
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int calls = 0;
    BYTE status = 0;
    ~Blocker() {
        CloseHandle(inside);
        CloseHandle(release);
    }
};

TEST_F(QmiTest, IndicationsReachTheCallbacksAndShortOnesAreDropped) {
    StartChannel(8);
    WdsService *wds = InstallWds();
    Blocker b;
    wds->RegisterPacketStatusCallback(
        [](void *ctx, const BYTE *m, DWORD n) {
            auto *bl = static_cast<Blocker *>(ctx);
            ++bl->calls;
            bl->status = n >= 8 ? m[7] : 0;
            SetEvent(bl->inside);
        },
        &b);
    // Broadcast packet-status indication: connected.
    Answer(FromModule(1, 0xFF, Bytes({4, 0, 0, 0x22, 0, 5, 0, 1, 2, 0, 2, 0})));
    ASSERT_EQ(WaitForSingleObject(b.inside, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.status, 2);
    // An indication without its message id: dropped with a line.
    Answer(FromModule(1, 3, Bytes({4, 0, 0, 0x22, 0, 0, 0})), 6 + 4);
    Answer(FromModule(1, 3, Bytes({4, 0, 0, 0x22})));
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"too short, dropped") + log_->Count(u"Short QMI message") == 2; }));
    EXPECT_EQ(b.calls, 1);
    // A WDS indication handed over without its message id is dropped by the client too.
    const V noId = Bytes({4, 0, 0, 0x22, 0x00});
    wds->Receive(noId.data(), 4);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(log_->Count(u"WDS indication of 4 bytes is too short"), 1u);
    // The RIL callback needs the eighth byte: seven handed over, the eighth not theirs.
    const V status = Bytes({0x22, 0, 5, 0, 1, 2, 0, 2});
    DirectIpPacketStatusCallback(nullptr, status.data(), 7);
    EXPECT_EQ(WaitForSingleObject(hDhcpDiscoverEvent, 0), DWORD(WAIT_TIMEOUT));
    DirectIpPacketStatusCallback(nullptr, status.data(), 8);
    EXPECT_EQ(WaitForSingleObject(hDhcpDiscoverEvent, 0), DWORD(WAIT_OBJECT_0));
}

TEST_F(QmiTest, StoppingAClientWaitsForADispatchInsideIt) {
    StartChannel(8);
    WdsService *wds = InstallWds();
    Blocker b;
    wds->RegisterPacketStatusCallback(
        [](void *ctx, const BYTE *, DWORD) {
            auto *bl = static_cast<Blocker *>(ctx);
            SetEvent(bl->inside);
            WaitForSingleObject(bl->release, 30000);
            ++bl->calls;
        },
        &b);
    Answer(FromModule(1, 3, Bytes({4, 0, 0, 0x22, 0, 5, 0, 1, 2, 0, 2, 0})));
    ASSERT_EQ(WaitForSingleObject(b.inside, 5000), WAIT_OBJECT_0);
    HANDLE stop = Async([] { StopWdsService(); });
    Sleep(1000);
    EXPECT_EQ(WaitForSingleObject(stop, 0), DWORD(WAIT_TIMEOUT)) << "the client was deleted under the dispatch";
    SetEvent(b.release);
    Join(stop);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(gModem.qmi.pWdsService, nullptr);
}

TEST_F(QmiTest, CdcNotificationsNeedTheirLength) {
    StartChannel(8);
    ModemChannel port{};
    port.dwInterfaceNumber = 2;
    gModem.pFirstChannel = &port;
    gModem.dwNumOfInterfaces = 4;
    const V available = Bytes({0xA1, 0x01, 0, 0, 8, 0, 0, 0});
    HandleCdcNotification(&gModem, available.data(), 7);  // short: nothing pending
    EXPECT_EQ(gModem.qmi.dwPendingResponses, 0u);
    const V state = Bytes({0xA1, 0x20, 0, 0, 2, 0, 2, 0, 3, 0});
    HandleCdcNotification(&gModem, state.data(), 9);   // SERIAL_STATE without its state bytes
    HandleCdcNotification(&gModem, state.data(), 10);  // whole: goes to the port (none here)
    EXPECT_EQ(log_->Count(u"notification of 7 bytes is too short"), 1u);
    EXPECT_EQ(log_->Count(u"SERIAL_STATE of 9 bytes is too short"), 1u);
    gModem.pFirstChannel = nullptr;
}

TEST_F(QmiTest, EachChannelStartsWithAnEmptyVersionTableAndEndsWithoutClients) {
    gModem.qmi.versions[5].major = 9;
    gModem.qmi.versions[0x10].addendumMinor = 3;
    StartChannel(8);
    EXPECT_EQ(gModem.qmi.versions[5].major, 0);
    EXPECT_EQ(gModem.qmi.versions[0x10].addendumMinor, 0);
    // Clients left running (a failed WDS start, RIL mode) end with the channel.
    InstallWds();
    auto *dms = new DmsService();
    dms->Bind(&gModem.qmi, 5);
    gModem.qmi.pDmsService = dms;
    SetEvent(hDeviceCloseEvent);
    CleanupQMIChannel();
    ReleaseQMIChannelLocks();
    channel_ = false;
    EXPECT_EQ(gModem.qmi.pDmsService, nullptr);
    EXPECT_EQ(gModem.qmi.pWdsService, nullptr);
}

TEST_F(DriverUnitTest, PowerCallsKeepTheCurrentInterfaceWithoutAnAlternate) {
    gModem.bSuspendInterfaceNumber = 8;
    EXPECT_EQ(InterfaceAfterFailedPowerCall(), 8);
    USB_INTERFACE alt{};
    alt.Descriptor.bInterfaceNumber = 3;
    gModem.pAlternateInterface = &alt;
    EXPECT_EQ(InterfaceAfterFailedPowerCall(), 3);
    gModem.pAlternateInterface = nullptr;
}

TEST_F(DriverUnitTest, GpsCommandSentFastIsSeenAsSent) {
    // The bulk-out thread may report the command sent before the queuing
    // thread runs again. Here the report is immediate: the ring's own data
    // event stands for the bulk-out event, set by the write itself.
    CircularBuffer out;
    HANDLE ev = out.Initialize(64, 1);
    EXPECT_TRUE(QueueGpsCommand(&out, ev, 0));
    char text[16] = {};
    DWORD n = 0;
    out.Read(text, 16, &n);
    EXPECT_EQ(std::string(text, n), "$GPS_START");
    out.Destroy();
}

}  // namespace
}  // namespace wanbridge_test
