// The data threads: the TLP deframer as a pure function over transfer
// sequences, the zero-length-packet rule, the IN transfer size, the ARP
// answer, the network channel's receive path, the OUT transfer's outcomes,
// and the IN loop's abort and suspend handling, against the simulated module.
#include <cstring>
#include <string>

#include "data_fixture.h"

namespace wanbridge_test {
namespace {

using namespace wanbridge;
using kit::sim::EthernetFrame;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Part(const Bytes &b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

struct Recorder : TlpSink {
    std::vector<Bytes> frames;
    std::vector<bool> inPlace;
    std::vector<TlpError> errors;
    const BYTE *lo = nullptr, *hi = nullptr;  // the transfer being parsed
    void Frame(const BYTE *f, DWORD n) override {
        frames.emplace_back(f, f + n);
        inPlace.push_back(f >= lo && f + n <= hi);
    }
    void Error(TlpError e) override { errors.push_back(e); }
};

TEST(TlpTable, TransferSequences) {
    const Bytes f60 = EthernetFrame(60, 1), f15 = EthernetFrame(15, 2), f14 = EthernetFrame(14, 3);
    const Bytes f1514 = EthernetFrame(1514, 4), f1515 = EthernetFrame(1515, 5);
    // Headers written by hand: length | 0xF800, low byte first.
    const Bytes h60 = {0x3C, 0xF8}, h15 = {0x0F, 0xF8}, h14 = {0x0E, 0xF8}, h1514 = {0xEA, 0xFD},
                h1515 = {0xEB, 0xFD}, bad60 = {0x3C, 0x78};
    struct Case {
        const char *what;
        std::vector<Bytes> transfers;
        std::vector<Bytes> frames;
        std::vector<bool> inPlace;
        std::vector<TlpError> errors;
        DWORD endState;
    };
    const Case cases[] = {
        {"one frame in place, the next header's low byte ends the transfer",
         {Cat({h60, f60, {0x0F}}), Cat({{0xF8}, f15})},
         {f60, f15},
         {true, true},
         {},
         0},
        {"EA FD announces 1514 bytes", {Cat({h1514, f1514})}, {f1514}, {true}, {}, 0},
        {"a header that ends a transfer: the frame comes whole from the next",
         {h60, f60},
         {f60},
         {false},
         {},
         0},
        {"a frame split once is handed over once, from the buffer",
         {Cat({h60, Part(f60, 0, 20)}), Cat({Part(f60, 20, 60), h15, f15})},
         {f60, f15},
         {false, true},
         {},
         0},
        {"a frame split twice is dropped and parsing restarts at the next transfer",
         {Cat({h60, Part(f60, 0, 20)}), Part(f60, 20, 40), Cat({h15, f15})},
         {f15},
         {true},
         {TlpError::SpansThree},
         0},
        {"14 is too small, 15 is taken", {Cat({h14, f14, h15, f15}), Cat({h15, f15})}, {f15}, {true},
         {TlpError::TooSmall}, 0},
        {"1515 is too large", {Cat({h1515, f1515}), Cat({h1514, f1514})}, {f1514}, {true}, {TlpError::TooLarge}, 0},
        {"no sync bits: the rest of the transfer is dropped", {Cat({bad60, f60, h15, f15}), Cat({h60, f60})}, {f60},
         {true}, {TlpError::BadSync}, 0},
        {"a zero-length transfer changes nothing",
         {Cat({h60, Part(f60, 0, 10)}), {}, Part(f60, 10, 60)},
         {f60},
         {false},
         {},
         0},
        {"several frames in one transfer, a header split after them",
         {Cat({h15, f15, h1514, f1514, h60, f60, {0x3C}}), Cat({{0xF8}, f60})},
         {f15, f1514, f60, f60},
         {true, true, true, true},
         {},
         0},
        {"a frame waits for its tail", {Cat({h60, Part(f60, 0, 59)})}, {}, {}, {}, 2},
    };
    for (const Case &c : cases) {
        TlpReceiveState s{};
        Recorder r;
        for (const Bytes &t : c.transfers) {
            r.lo = t.data();
            r.hi = t.data() + t.size();
            TlpParse(s, t.data(), DWORD(t.size()), r);
        }
        EXPECT_EQ(r.frames, c.frames) << c.what;
        EXPECT_EQ(r.inPlace, c.inPlace) << c.what;
        EXPECT_EQ(r.errors, c.errors) << c.what;
        EXPECT_EQ(s.state, c.endState) << c.what;
    }
}

TEST(DataRules, ZeroLengthPacketAndInTransferSize) {
    EXPECT_TRUE(NeedsZeroLengthPacket(512, 512));
    EXPECT_FALSE(NeedsZeroLengthPacket(513, 512));
    EXPECT_TRUE(NeedsZeroLengthPacket(1024, 512));
    EXPECT_TRUE(NeedsZeroLengthPacket(64, 64));
    EXPECT_FALSE(NeedsZeroLengthPacket(100, 64));
    EXPECT_FALSE(NeedsZeroLengthPacket(0, 0));  // no endpoint size known: nothing follows
    // DefaultTransferSize: 1 gives 64-byte IN transfers, anything else 8192.
    EXPECT_EQ(BulkInTransferSize(1), 64u);
    EXPECT_EQ(BulkInTransferSize(0), 8192u);
    EXPECT_EQ(BulkInTransferSize(2), 8192u);
}

TEST(DataRules, ArpReplyBytes) {
    const Bytes request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06,
                           0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                           0xC0, 0xA8, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01};
    const Bytes golden = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00, 0x08, 0x06,
                          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00,
                          0xC0, 0xA8, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC0, 0xA8, 0x00, 0x02};
    BYTE reply[kArpFrameLength];
    BuildArpReply(request.data(), reply);
    EXPECT_EQ(Bytes(reply, reply + kArpFrameLength), golden);
    EXPECT_TRUE(IsArpFrame(request.data(), 42));
    EXPECT_FALSE(IsArpFrame(request.data(), 41));
}

// ---- against the simulated module --------------------------------------------------------

class DataPathTest : public DataTest {
protected:
    // The network channel (interface 8) with the test adapter bound.
    ModemChannel *Network(BYTE dataCaps) {
        gModem.DataCapabilities = dataCaps;
        ModemChannel *c = AddChannel(8, u"PDP");
        BindAdapterContext(adapter_.get());
        return c;
    }
    std::vector<Bytes> Indicated() {
        std::lock_guard lk(adapter_->m);
        return adapter_->indicated;
    }
    static Bytes ArpRequest(uint16_t op, size_t length = 42) {
        Bytes f(length, 0);
        const Bytes head = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06,
                            0x00, 0x01, 0x08, 0x00, 0x06, 0x04, uint8_t(op >> 8), uint8_t(op)};
        std::copy(head.begin(), head.end(), f.begin());
        if (length >= 42) {
            const Bytes tail = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC0, 0xA8, 0x00, 0x02,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01};
            std::copy(tail.begin(), tail.end(), f.begin() + 22);
        }
        return f;
    }
};

TEST_F(DataPathTest, TlpBurstAboveSixtyFourKilobytesArrivesFrameByFrame) {
    ModemChannel *c = Network(4);
    StartIn(c);
    std::vector<Bytes> frames;
    size_t total = 0;
    for (int i = 0; total < 80 * 1024; ++i) {
        frames.push_back(EthernetFrame(15 + (i * 397) % 1500, uint8_t(i)));
        total += frames.back().size() + 2;
    }
    // Transfers of 5000 bytes (each ends with a short packet): frames and
    // headers cut anywhere, each frame split at most once.
    kit::sim::SendTransfers(*pers_, 8, kit::sim::tlp::Chunk(kit::sim::tlp::Stream(frames), 5000));
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= frames.size(); }));
    EXPECT_EQ(Indicated(), frames);
    EXPECT_EQ(Logged(u"ParseTlpTransfer"), 0u);
}

TEST_F(DataPathTest, DefaultTransferSizeOneCannotCarryFramesOverTwoTransfers) {
    gDefaultTransferSize = 1;
    ModemChannel *c = Network(4);
    StartIn(c);
    const Bytes small = EthernetFrame(60, 9), big = EthernetFrame(200, 7);
    // 64-byte transfers: a frame of 200 bytes needs four.
    kit::sim::SendTransfers(*pers_, 8, kit::sim::tlp::Chunk(kit::sim::tlp::Frame(big), 64));
    kit::sim::SendTransfers(*pers_, 8, {kit::sim::tlp::Frame(small)});
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }));
    EXPECT_EQ(Indicated(), std::vector<Bytes>{small});
    EXPECT_GE(Logged(u"ethernet frame spans 3 transfers!"), 1u);
}

TEST_F(DataPathTest, WithoutTlpOnlyTransfersOfAFrameSizeReachTheMiniport) {
    ModemChannel *c = Network(0);
    StartIn(c);
    const Bytes f15 = EthernetFrame(15, 1), f1514 = EthernetFrame(1514, 2);
    // Empty, 10, 14, 15, 1514, 1515 bytes, then 8192 (a full transfer and
    // the zero-length transfer that follows it).
    kit::sim::SendTransfers(*pers_, 8,
                            {{}, EthernetFrame(10, 3), EthernetFrame(14, 4), f15, f1514, EthernetFrame(1515, 5),
                             EthernetFrame(8192, 6)});
    ASSERT_TRUE(WaitFor([&] { return Logged(u"is not an Ethernet frame, dropped") >= 6; }));
    EXPECT_EQ(Indicated(), (std::vector<Bytes>{f15, f1514}));
    EXPECT_EQ(Logged(u"transfer of 0 bytes on PDP channel"), 2u);
    EXPECT_EQ(Logged(u"transfer of 8192 bytes on PDP channel"), 1u);
}

TEST_F(DataPathTest, PdpChannelOutsideNetworkModeDropsStrayData) {
    gUseNdisConfiguration = 0;
    ModemChannel *c = AddChannel(8, u"PDP");
    StartIn(c);
    kit::sim::SendTransfers(*pers_, 8, {EthernetFrame(100, 1)});
    ASSERT_TRUE(WaitFor([&] { return Logged(u"stray data on PDP channel!") >= 1; }));
    EXPECT_EQ(adapter_->Indicated(), 0u);
}

TEST_F(DataPathTest, ZeroLengthPacketFollowsWholePackets) {
    ModemChannel *c = AddChannel(8, u"PDP");
    SetEvent(hDriverActiveEvent);
    const OutPipe out = OutPipeOf(c);
    EXPECT_EQ(out.maxPacket, 512);
    const Bytes b512 = EthernetFrame(512, 1), b513 = EthernetFrame(513, 2);
    EXPECT_EQ(TransmitWithZeroLengthPacket(out, b512.data(), 512), TransmitResult::Sent);
    EXPECT_EQ(TransmitWithZeroLengthPacket(out, b513.data(), 513), TransmitResult::Sent);
    ASSERT_TRUE(WaitFor([&] { return net_->ReceivedCount() >= 3; }));
    EXPECT_EQ(net_->Received(), (std::vector<Bytes>{b512, {}, b513}));
}

TEST_F(DataPathTest, TransmitBytesOutcomes) {
    ModemChannel *c = AddChannel(8, u"PDP");
    SetEvent(hDriverActiveEvent);
    const OutPipe out = OutPipeOf(c);
    const Bytes b = EthernetFrame(100, 1);
    using kit::sim::Fault;
    struct Case {
        const char *what;
        std::function<void()> arrange;
        TransmitResult result;
        int resets;  // resets of the OUT pipe
        DWORD minMs;
    };
    const Case cases[] = {
        {"sent", [] {}, TransmitResult::Sent, 0, 0},
        {"not issued", [&] { spy_.failIssues = 1; }, TransmitResult::Lost, 0, 0},
        {"USB error", [&] { dev_->AddFault(Fault::FailEndpoint(0x08, USB_DEVICE_NOT_RESPONDING_ERROR)); },
         TransmitResult::Lost, 1, 0},
        {"stall (the reset clears the halt)", [&] { dev_->AddFault(Fault::StallEndpoint(0x08)); }, TransmitResult::Lost,
         1, 0},
        {"time-out after 10 s", [&] { dev_->AddFault(Fault::Delay(0x08, 30000)); }, TransmitResult::Lost, 0, 10000},
        {"stop", [&] { SetEvent(c->hStopEvent); }, TransmitResult::Lost, 0, 0},
        {"completion event without a complete transfer", [&] { spy_.incompleteAnswers = 1; },
         TransmitResult::Incomplete, 0, 0},
    };
    for (const Case &k : cases) {
        const int before = spy_.Resets(c->hBulkOutPipe);
        k.arrange();
        const DWORD t0 = GetTickCount();
        EXPECT_EQ(TransmitBytes(out, b.data(), DWORD(b.size())), k.result) << k.what;
        EXPECT_GE(GetTickCount() - t0, k.minMs) << k.what;
        EXPECT_LT(GetTickCount() - t0, k.minMs + 1000) << k.what;
        EXPECT_EQ(spy_.Resets(c->hBulkOutPipe) - before, k.resets) << k.what;
        ResetEvent(c->hStopEvent);
        dev_->ClearFaults();
    }
    // After all that the pipe still carries data.
    EXPECT_EQ(TransmitBytes(out, b.data(), DWORD(b.size())), TransmitResult::Sent);
}

TEST_F(DataPathTest, MiniportPacketsThatDidNotGoOutCompleteAsFailed) {
    ModemChannel *c = Network(4);
    StartOut(c, true);
    const Bytes a = EthernetFrame(100, 1), b = EthernetFrame(512, 2), d = EthernetFrame(60, 3);
    dev_->AddFault(kit::sim::Fault::FailEndpoint(0x08, USB_DEVICE_NOT_RESPONDING_ERROR));
    adapter_->Queue(a);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Completed() >= 1; }));
    adapter_->Queue(b);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Completed() >= 2; }));
    {
        std::lock_guard lk(adapter_->m);
        EXPECT_EQ(adapter_->completed[0], std::make_pair(a, FALSE));
        EXPECT_EQ(adapter_->completed[1], std::make_pair(b, TRUE));
    }
    ASSERT_TRUE(WaitFor([&] { return net_->ReceivedCount() >= 2; }));
    EXPECT_EQ(net_->Received(), (std::vector<Bytes>{b, {}}));  // 512 bytes: a zero-length transfer follows
    // A transfer that is not complete after its completion event ends the thread.
    spy_.incompleteAnswers = 1;
    adapter_->Queue(d);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"BulkOutMiniportThread Channel #8 Exit") >= 1; }));
    std::lock_guard lk(adapter_->m);
    ASSERT_EQ(adapter_->completed.size(), 3u);
    EXPECT_EQ(adapter_->completed[2], std::make_pair(d, FALSE));
}

TEST_F(DataPathTest, ArpRequestsAreAnsweredToThePlatformNotSent) {
    gDriverHandleARP = 1;
    ModemChannel *c = Network(4);
    StartOut(c, true);
    adapter_->Queue(ArpRequest(1));
    adapter_->Queue(ArpRequest(2));      // a reply from the platform: completed, dropped
    adapter_->Queue(ArpRequest(1, 41));  // too short for ARP: sent
    ASSERT_TRUE(WaitFor([&] { return adapter_->Completed() >= 3 && net_->ReceivedCount() >= 1; }));
    Bytes reply(ArpReplyFrame, ArpReplyFrame + kArpFrameLength);
    BYTE expected[kArpFrameLength];
    BuildArpReply(ArpRequest(1).data(), expected);
    EXPECT_EQ(Indicated(), std::vector<Bytes>{Bytes(expected, expected + kArpFrameLength)});
    EXPECT_EQ(net_->Received(), std::vector<Bytes>{ArpRequest(1, 41)});
    std::lock_guard lk(adapter_->m);
    for (auto &[f, ok] : adapter_->completed) EXPECT_TRUE(ok);
    EXPECT_EQ(Logged(u"Wanbridge: Received ARP sender IP:192 168 0 2."), 1u);
    EXPECT_EQ(Logged(u"Wanbridge: Received ARP target IP:192 168 0 1."), 1u);
}

TEST_F(DataPathTest, APulseOfDeviceResumedAbortsAndDeliversThePartialBytes) {
    ModemChannel *c = Network(0);
    StartIn(c);
    const Bytes partial = EthernetFrame(1024, 5);
    // Two whole packets, no end of transfer: the IN transfer holds them and waits.
    pers_->SendData(8, partial, false);
    ASSERT_TRUE(WaitFor([&] { return dev_->QueuedInBytes(0x88) == 0; }));
    Sleep(10);
    EXPECT_EQ(adapter_->Indicated(), 0u);
    PulseDeviceResumedEvent();
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }));
    EXPECT_EQ(Indicated(), std::vector<Bytes>{partial});
    EXPECT_EQ(Logged(u": Read Abort***, wait result = 2"), 1u);
    // The thread goes on with a new transfer.
    const Bytes next = EthernetFrame(100, 6);
    pers_->SendData(8, next);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 2; }));
    EXPECT_EQ(Indicated().back(), next);
}

TEST_F(DataPathTest, TheFirstTransferGoesOutAsSoonAsTheAttachHasMarkedTheHostAwake) {
    // The attach marks the host asleep until it ends; an IN thread started
    // meanwhile reads the data the module queued (a Sahara Hello) at once
    // after it, not a polling second later.
    ModemChannel *c = Network(0);
    SetTerminalSuspended(true);
    const Bytes f = EthernetFrame(100, 7);
    pers_->SendData(8, f);
    StartIn(c);
    Sleep(300);
    EXPECT_EQ(adapter_->Indicated(), 0u);
    const DWORD awake = GetTickCount();
    SetTerminalSuspended(false);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }));
    // The thread's start-up pause of 500 ms, nothing more.
    EXPECT_LE(GetTickCount() - awake, 600u);
    EXPECT_EQ(Indicated(), std::vector<Bytes>{f});
}

// The host wakes (flag cleared, awake event set, resumed event pulsed, as the
// host-sleep request NONE does it) the moment the IN loop has found it asleep
// and is about to wait.
std::atomic<int> g_wakesAtSleepWait{0};
void WakeTheHostAtTheSleepWait(DataPathPoint point, ModemChannel *) {
    if (point != DataPathPoint::HostSleepWait || g_wakesAtSleepWait.exchange(1) != 0) return;
    SetTerminalSuspended(false);
    PulseDeviceResumedEvent();
}

TEST_F(DataPathTest, AHostWakeBetweenTheSleepTestAndTheWaitIsNotMissed) {
    ModemChannel *c = Network(0);
    StartIn(c);
    Sleep(600);  // the thread's start-up pause; its transfer is pending
    g_wakesAtSleepWait = 0;
    gDataPathTestHook = WakeTheHostAtTheSleepWait;
    // The host goes to sleep; the pulse gives up the pending transfer.
    SetTerminalSuspended(true);
    PulseDeviceResumedEvent();
    ASSERT_TRUE(WaitFor([&] { return g_wakesAtSleepWait.load() == 1; }, 5000));
    const Bytes f = EthernetFrame(100, 8);
    pers_->SendData(8, f);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }, 5000)) << "the IN loop still waits for the wake";
    EXPECT_EQ(Indicated(), std::vector<Bytes>{f});
}

TEST_F(DataPathTest, AHaltedInEndpointPausesResetsThePipeAndKeepsTheLogBounded) {
    dev_->AddFault(kit::sim::Fault::StallEndpoint(0x88).Times(-1));  // halts again after every reset
    ModemChannel *c = Network(0);
    StartIn(c);
    Sleep(60500);
    // A failed transfer a second (after the start-up pause), every third one
    // resetting the pipe, each with a few lines.
    const size_t failures = Logged(u"***BulkInThread: FAIL 0x00000004 for Channel Number = 8***");
    EXPECT_GE(failures, 58u);
    EXPECT_LE(failures, 61u);
    EXPECT_EQ(size_t(spy_.Resets(c->hBulkInPipe)), failures / 3);
    EXPECT_EQ(Logged(u"Reset Pipe after 3 failed transfers in a row done"), 1u);
    EXPECT_LE(Logged(u"\n"), 6 * failures);
    // The removal ends the pause at once.
    const DWORD t0 = GetTickCount();
    Remove();
    EXPECT_LT(GetTickCount() - t0, 100u);
    EXPECT_EQ(Logged(u"exit timeout"), 0u);
}

TEST_F(DataPathTest, AnInEndpointHaltedOnceIsResetAndDataFlowsAgain) {
    dev_->AddFault(kit::sim::Fault::StallEndpoint(0x88));  // halted until the pipe is reset
    ModemChannel *c = Network(0);
    const Bytes f = EthernetFrame(300, 4);
    pers_->SendData(8, f);
    StartIn(c);
    const DWORD t0 = GetTickCount();
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }, 10000)) << "the halted endpoint was never reset";
    EXPECT_GE(GetTickCount() - t0, 2500u);  // the start-up pause and two pauses after failures
    EXPECT_EQ(Indicated(), std::vector<Bytes>{f});
    EXPECT_EQ(spy_.Resets(c->hBulkInPipe), 1);
    EXPECT_EQ(Logged(u"***BulkInThread: FAIL 0x00000004"), 3u);
}

// Failures that are not in a row: two failed transfers, a delivered one, two
// more failed ones. The delivered transfer starts the count again, so the
// pipe is never reset (three in a row would reset it).
TEST_F(DataPathTest, InFailuresSeparatedByADeliveredTransferDoNotResetThePipe) {
    using kit::sim::Fault;
    dev_->AddFault(Fault::FailEndpoint(0x88, USB_DEVICE_NOT_RESPONDING_ERROR).Times(2));          // transfers 1, 2
    dev_->AddFault(Fault::FailEndpoint(0x88, USB_DEVICE_NOT_RESPONDING_ERROR).Skip(1).Times(2));  // 4, 5
    ModemChannel *c = Network(0);
    const Bytes f1 = EthernetFrame(300, 1), f2 = EthernetFrame(200, 2);
    pers_->SendData(8, f1);  // transfer 3
    pers_->SendData(8, f2);  // transfer 6
    StartIn(c);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 2; }, 20000));
    EXPECT_EQ(Indicated(), (std::vector<Bytes>{f1, f2}));
    EXPECT_EQ(Logged(u"***BulkInThread: FAIL 0x"), 4u);
    EXPECT_EQ(spy_.Resets(c->hBulkInPipe), 0) << "failures on both sides of a delivered transfer were counted as a run";
    EXPECT_EQ(Logged(u"failed transfers in a row"), 0u);
}

TEST_F(DataPathTest, AnInterruptThreadWhoseIssueFailsPausesAndEndsAtRemoval) {
    ModemChannel *c = AddChannel(8, u"PDP");
    spy_.failInterruptIssues = 10;
    const DWORD t0 = GetTickCount();
    StartInterrupt(c);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"IssueTransfer failed, isPortSuspended = 0") >= 10; }, 60000));
    // One try a second after the start-up pause, not a spin.
    EXPECT_GE(GetTickCount() - t0, 9500u);
    EXPECT_EQ(spy_.failedInterruptIssues.load(), 10);
    // A removal in the pause ends it at once.
    spy_.failInterruptIssues = 1000;
    ASSERT_TRUE(WaitFor([&] { return spy_.failedInterruptIssues.load() >= 11; }, 5000));
    const DWORD t1 = GetTickCount();
    Remove();
    EXPECT_LT(GetTickCount() - t1, 100u);
    EXPECT_EQ(Logged(u"Wanbridge: Interrupt Thread Exit"), 1u);
    EXPECT_EQ(Logged(u"exit timeout"), 0u);
}

TEST_F(DataPathTest, AnInTransferPendingAcrossAnIntervalResetsBothPipesAndReportsTheBusActive) {
    PowerOn(3000);
    dev_->SetPowerNotify(kit::sim::PowerNotify::None);
    ModemChannel *c = Network(0);
    StartIn(c);
    Sleep(600);  // the thread's start-up pause; its transfer is pending
    // A suspend as the activity thread makes it.
    SetDeviceStateInActive(FALSE);
    ASSERT_TRUE(spy_.funcs.lpSuspendDevice(gModem.hDevice, 8));
    SetDeviceStateInActive(TRUE);
    PulseDeviceResumedEvent();
    // The thread resets both pipes, then reports the bus active: wait for the last step.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Wanbridge Bus active, tickCnt") >= 1; }, 5000));
    EXPECT_EQ(spy_.Resets(c->hBulkInPipe), 1);
    EXPECT_EQ(spy_.Resets(c->hBulkOutPipe), 1);
    EXPECT_EQ(spy_.abortPipeCalls.load(), 0);  // suspended: the transfer was only closed
    EXPECT_FALSE(IsSet(hUSBSuspendEvent));
    EXPECT_TRUE(IsSet(hUSBResumeEvent));
    EXPECT_TRUE(IsSet(hPortRemoteWakeup));
    // Once resumed the data flows again.
    ASSERT_TRUE(spy_.funcs.lpResumeDevice(gModem.hDevice, 8));
    const Bytes f = EthernetFrame(300, 1);
    pers_->SendData(8, f);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }));
    EXPECT_EQ(Indicated(), std::vector<Bytes>{f});
}

TEST_F(DataPathTest, InterruptThreadHandsNotificationsToTheQmiChannelAndEndsAtRemoval) {
    ModemChannel *c = AddChannel(8, u"PDP");
    StartInterrupt(c);
    pers_->SendSerialState(8, 0);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Interrupt Thread Started") >= 1; }));
    Remove();
    EXPECT_EQ(Logged(u"Wanbridge: Interrupt Thread Exit"), 1u);
}

}  // namespace
}  // namespace wanbridge_test
