// The transport with a scripted port: opening, the read thread, sending and
// waiting, resends, the protocol search and the clean-up paths.
#include "protocol_dmss.h"
#include "protocol_fixture.h"
#include "protocol_sahara.h"
#include "protocol_streaming.h"

using namespace fwtest;

class ProtocolTransportTest : public ProtocolTest {};

TEST_F(ProtocolTransportTest, OpenSetsUpThePort) {
    SetProtocolBaudRate(921600);
    CDmProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    EXPECT_TRUE(p.IsOpen());
    EXPECT_EQ(port_->lastTimeouts.ReadIntervalTimeout, 1u);
    EXPECT_EQ(port_->lastTimeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(port_->lastTimeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(port_->lastDcb.BaudRate, 921600u);
    EXPECT_EQ(port_->lastDcb.ByteSize, 8);
    EXPECT_EQ(port_->lastDcb.Parity, NOPARITY);
    EXPECT_EQ(port_->lastDcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(port_->lastDcb.fDtrControl, DWORD(DTR_CONTROL_ENABLE));
    EXPECT_EQ(port_->lastDcb.fRtsControl, DWORD(RTS_CONTROL_ENABLE));
    p.Shutdown();
    EXPECT_FALSE(p.IsOpen());
    EXPECT_EQ(port_->closes, 1);
    SetProtocolBaudRate(115200);
}

TEST_F(ProtocolTransportTest, OpenAttemptsOnBusyAndMissingPorts) {
    CaptureLog();
    struct Case {
        const char *what;
        std::deque<DWORD> errors;
        bool opens;
        int attempts;
        DWORD elapsedMs;
    };
    const Case cases[] = {
        {"busy, missing, busy, then open", {170, 2, 170}, true, 4, 3000},
        {"another error ends the attempts", {5}, false, 1, 0},
        {"missing for a minute", std::deque<DWORD>(60, 2), false, 60, 59000},
        {"open at the 60th attempt", std::deque<DWORD>(59, 170), true, 60, 59000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_->Clear();
        port_->opens = 0;
        port_->openErrors = c.errors;
        CDmProtocol p;
        DWORD start = GetTickCount();
        EXPECT_EQ(p.Initialize(u"ZEQ5:"), c.opens);
        EXPECT_EQ(port_->opens, c.attempts);
        EXPECT_EQ(GetTickCount() - start, c.elapsedMs);
        EXPECT_EQ(LogCount(u"Port ZEQ5: opened with handle 0x"), 1u);
        EXPECT_EQ(LogCount(u"Final failed to CreateFile on ZEQ5:"), c.opens ? 0u : 1u);
        if (!c.opens) {
            EXPECT_EQ(LogCount(u"Failed to CreateFile on ZEQ5:, GLE = "), size_t(c.attempts));
        }
        p.Shutdown();
    }
}

TEST_F(ProtocolTransportTest, TimeoutResendsPerProtocol) {
    // A silent module: every protocol but SSDP sends a request twice before 65.
    CDmProtocol dm;
    CDmssDlProtocol dmss;
    CSdpProtocol sdp;
    CSsdpProtocol ssdp;
    CHipProtocol hip;
    CSaharaProtocol sahara;
    DoneTransferResponse done;
    struct Case {
        const char *what;
        CProtocol *p;
        std::function<DWORD()> send;
        DWORD rc;
        size_t writes;
        DWORD elapsedMs;
    };
    const Case cases[] = {
        {"DM version", &dm, [&] { return dm.GetVersionNum(); }, 65, 2, 2000},
        {"DM reset", &dm, [&] { return dm.ResetModem(); }, 65, 2, 10000},
        {"DM switch without wait", &dm, [&] { return dm.SwitchToDmssDownloader(0); }, 0, 1, 0},
        {"DMSS no-op", &dmss, [&] { return dmss.NoOp(); }, 65, 2, 2000},
        {"SDP hello", &sdp, [&] { return sdp.HelloRequest(); }, 65, 2, 2000},
        {"SSDP hello", &ssdp, [&] { return ssdp.HelloRequest(); }, 65, 1, 1000},
        {"SSDP done", &ssdp, [&] { return ssdp.DoneTransfer(&done); }, 65, 1, 120000},
        {"SSDP done final", &ssdp, [&] { return ssdp.DoneFinal(); }, 0, 1, 0},
        {"HIP probe", &hip, [&] { return hip.SendNoOp(); }, 65, 2, 2000},
        {"Sahara done", &sahara, [&] { return sahara.IssueDone(); }, 65, 2, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = port_->Writes().size();
        DWORD start = GetTickCount();
        EXPECT_EQ(c.send(), c.rc);  // the first send opens the port
        EXPECT_EQ(GetTickCount() - start, c.elapsedMs);
        EXPECT_EQ(port_->Writes().size() - before, c.writes);
        c.p->Shutdown();
    }
}

TEST_F(ProtocolTransportTest, ResendMeetsALateAnswer) {
    CDmProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    // Answered after the first time-out: the resend meets the late answer
    // (kept: one read is one answer, whoever it belongs to).
    int n = 0;
    port_->responder = [&](const Bytes &) {
        if (++n == 2) port_->Queue({0x1C, 0x01, 0x02});
    };
    EXPECT_EQ(p.GetDiagVersion(), 0u);
    EXPECT_EQ(port_->Writes().size(), 2u);
    p.Shutdown();
}

TEST_F(ProtocolTransportTest, WriteFailureGives60) {
    CaptureLog();
    port_->writeRule = [](size_t, DWORD) { return -1; };
    CDmProtocol p;
    EXPECT_EQ(p.GetVersionNum(), 60u);
    EXPECT_EQ(LogCount(u"WriteFile error 31"), 1u) << Log();
    EXPECT_EQ(LogCount(u"Failed to send DM command"), 1u);
    p.Shutdown();
    // No port at all: the request is refused before any write.
    capture_->Clear();
    port_->openErrors.assign(1, ERROR_ACCESS_DENIED);
    CDmProtocol closed;
    EXPECT_EQ(closed.GetVersionNum(), 60u);
    EXPECT_EQ(LogCount(u"Protocol initialization not complete, reject request"), 1u);
}

TEST_F(ProtocolTransportTest, NoTransactionGives64) {
    FreeTransactions();
    EXPECT_EQ(TransactionTlsIndex(), TLS_OUT_OF_INDEXES);
    CDmProtocol p;
    EXPECT_EQ(p.GetVersionNum(), 64u);
    EXPECT_TRUE(port_->Writes().empty());
    p.Shutdown();
    ASSERT_EQ(InitTransactions(), 0u);
}

TEST_F(ProtocolTransportTest, Error1609EndsTheReadThread) {
    CaptureLog();
    CDmProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    port_->readError = ERROR_INVALID_HANDLE_STATE;
    ASSERT_EQ(WaitForSingleObject(p.ReadThreadHandle(), 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(p.ReadThreadHandle(), &code);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(LogCount(u"DM ReadFile failed: 1609 ERROR_INVALID_HANDLE_STATE, modem removed?"), 1u) << Log();
    // Later requests time out; the shutdown still completes.
    port_->responder = [&](const Bytes &) { port_->Queue({0x00}); };
    EXPECT_EQ(p.GetVersionNum(), 65u);
    p.Shutdown();
    // Another read error is logged plainly.
    capture_->Clear();
    port_->readError = 0;
    CDmProtocol q;
    ASSERT_TRUE(q.Initialize(u"ZEQ5:"));
    port_->readError = ERROR_GEN_FAILURE;
    ASSERT_EQ(WaitForSingleObject(q.ReadThreadHandle(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(LogCount(u"DM ReadFile failed: 31"), 1u);
    q.Shutdown();
}

TEST_F(ProtocolTransportTest, ShutdownEndsTheReadThreadNormally) {
    CaptureLog();
    CDmProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), p.ReadThreadHandle(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    p.Shutdown();
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(LogCount(u"exits normally"), 1u);
    EXPECT_EQ(LogCount(u"Release ComPort ZEQ5: with handle 0x"), 1u);
    EXPECT_FALSE(port_->isOpen);
}

TEST_F(ProtocolTransportTest, SearchProtocolOrder) {
    CaptureLog();
    CDeviceInfo a(u"ZEQ5:"), b(u"ZEQ6:"), c(u"ZEQ7:"), d(u"ZEQ8:");
    // ZEQ5: cannot be opened, ZEQ6: is silent, ZEQ7: answers; ZEQ8: is never tried.
    port_->openErrors = {ERROR_ACCESS_DENIED};
    port_->responder = [&](const Bytes &) {
        if (port_->openNames.back() == u"ZEQ7:") port_->Queue(Frame({0x02}));
    };
    g_Modem.m_dwProtocolFound.store(PROTO_NONE);
    CDmssDlProtocol p;
    EXPECT_EQ(p.SearchProtocol({&a, &b, &c, &d}), 0u);
    EXPECT_TRUE(p.IsFound());
    EXPECT_STREQ(Narrow(p.GetPortName()).c_str(), "ZEQ7:");
    EXPECT_EQ(port_->openNames, (std::vector<std::u16string>{u"ZEQ5:", u"ZEQ6:", u"ZEQ7:"}));
    EXPECT_EQ(port_->Writes().size(), 3u);  // ZEQ6: twice (resend), ZEQ7: once
    EXPECT_EQ(g_Modem.m_dwProtocolFound.load(), DWORD(PROTO_DMSS));
    EXPECT_EQ(LogCount(u"Failed to initialize comport ZEQ5:"), 1u);
    EXPECT_EQ(LogCount(u"Unrecognized port, clean up resources"), 1u);
    EXPECT_EQ(LogCount(u"Finished pinging comport"), 2u);
    p.Shutdown();

    // Nothing answers: the last result; a port that failed to open last gives 66.
    CDmssDlProtocol q;
    port_->responder = nullptr;
    port_->openErrors = {0, ERROR_ACCESS_DENIED};
    port_->openErrors.pop_front();
    EXPECT_EQ(q.SearchProtocol({&a}), 66u);
    EXPECT_EQ(q.SearchProtocol({&a}), 65u);
    EXPECT_FALSE(q.IsFound());
    EXPECT_FALSE(q.IsOpen());

    CDmssDlProtocol empty;
    EXPECT_EQ(empty.SearchProtocol({}), 0u);
    EXPECT_FALSE(empty.IsFound());
}

// ---- mended faults --------------------------------------------------------------------------

TEST_F(ProtocolTransportTest, LargeWritesGoInPiecesAndRefusedPiecesAreRetried) {
    // The port stores a block whole or not at all: here it refuses every
    // third call (no room yet) and any block above 64 KB.
    port_->writeRule = [](size_t n, DWORD size) { return (size > 65536 || n % 3 == 0) ? 0 : int(size); };
    CSaharaProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    std::vector<BYTE> data(150000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
    struct Open : CSaharaProtocol {
        using CProtocol::WriteBytes;
    };
    // Through a pointer to the member: `p` is no Open.
    EXPECT_TRUE((p.*(&Open::WriteBytes))(data.data(), DWORD(data.size())));
    Bytes got;
    for (const Bytes &w : port_->Writes()) {
        EXPECT_LE(w.size(), 65536u);
        got.insert(got.end(), w.begin(), w.end());
    }
    EXPECT_EQ(got, Bytes(data.begin(), data.end()));
    for (DWORD size : port_->WriteCalls()) EXPECT_LE(size, 65536u);

    // A port that never takes the block fails after a bounded time.
    port_->writeRule = [](size_t, DWORD) { return 0; };
    DWORD start = GetTickCount();
    EXPECT_FALSE((p.*(&Open::WriteBytes))(data.data(), 100));
    EXPECT_GE(GetTickCount() - start, CProtocol::kWriteStallMs);
    EXPECT_LT(GetTickCount() - start, CProtocol::kWriteStallMs + 100);
    p.Shutdown();
}

TEST_F(ProtocolTransportTest, EachPieceWaitsForAnEmptySendQueueYieldingFirstThenInMillisecondPolls) {
    CSaharaProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    struct Open : CSaharaProtocol {
        using CProtocol::WriteBytes;
    };
    const auto writeBytes = &Open::WriteBytes;  // reached through a member pointer, not a downcast
    std::vector<BYTE> data(3 * 65536 + 100, 0x5A);

    // A queue the port passes on within a few polls costs no millisecond:
    // after each piece the port holds bytes for three polls.
    port_->sendQueueRule = [](size_t n) { return n < 3 ? DWORD(65536) : DWORD(0); };
    EXPECT_TRUE((p.*writeBytes)(data.data(), DWORD(data.size())));
    auto seen = port_->WritesSeen();
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].lastQueue, 0) << "write " << i;  // right after a poll that found the queue empty
    EXPECT_EQ(port_->QueuePolls().size(), 4u * 4u);         // three that found bytes, one that found none
    EXPECT_EQ(port_->Pauses(), std::vector<DWORD>(4 * 3, 0u));

    // A queue that never empties: yields first, then 1 ms polls, and the
    // write goes on after a bounded time.
    port_->sendQueueRule = [](size_t) { return DWORD(1); };
    const size_t pausesBefore = port_->Pauses().size();
    const DWORD start = GetTickCount();
    EXPECT_TRUE((p.*writeBytes)(data.data(), 100));
    const DWORD waited = port_->WritesSeen().back().tick - start;
    EXPECT_GE(waited, CProtocol::kSendQueueWaitMs);
    EXPECT_LE(waited, CProtocol::kSendQueueWaitMs + 2);
    EXPECT_EQ(port_->WriteCalls().size(), 5u);
    const auto pauses = port_->Pauses();
    const auto firstMs = std::find(pauses.begin() + long(pausesBefore), pauses.end(), 1u);
    const size_t yields = size_t(firstMs - pauses.begin()) - pausesBefore;
    EXPECT_GE(yields, 1u);
    EXPECT_LE(yields, size_t(CProtocol::kSendQueueQuickPolls));
    EXPECT_TRUE(std::all_of(firstMs, pauses.end(), [](DWORD ms) { return ms == 1; }));
    EXPECT_GE(size_t(pauses.end() - firstMs), size_t(CProtocol::kSendQueueWaitMs) - 50);
    p.Shutdown();
}

TEST_F(ProtocolTransportTest, StalledWriteGives60) {
    port_->writeRule = [](size_t, DWORD) { return 0; };
    CDmProtocol p;
    EXPECT_EQ(p.GetVersionNum(), 60u);
    p.Shutdown();
}

TEST_F(ProtocolTransportTest, FreeTransactionsDeletesEachOnce) {
    Transaction *own = GetThreadTransaction();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(GetThreadTransaction(), own);
    Transaction *other = nullptr;
    HANDLE th = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            *static_cast<Transaction **>(arg) = GetThreadTransaction();
            return 0;
        },
        &other, 0, nullptr);
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, own);
    EXPECT_EQ(TransactionCount(), 2u);
    uint64_t handles = ce::GetCounters().openHandles;
    FreeTransactions();
    EXPECT_EQ(TransactionCount(), 0u);
    EXPECT_EQ(TransactionTlsIndex(), TLS_OUT_OF_INDEXES);
    EXPECT_EQ(ce::GetCounters().openHandles, handles - 2);  // both events closed, once each
    EXPECT_EQ(ce::GetCounters().platformFaults, 0u);
    ASSERT_EQ(InitTransactions(), 0u);
}

TEST_F(ProtocolTransportTest, FailedInitializeLeavesNoEventsOrPort) {
    GetThreadTransaction();
    uint64_t handles = ce::GetCounters().openHandles;
    {
        CDmProtocol p;
        port_->openErrors = {ERROR_ACCESS_DENIED};
        EXPECT_FALSE(p.Initialize(u"ZEQ5:"));
        EXPECT_EQ(ce::GetCounters().openHandles, handles);  // the three events are closed
    }
    // The read thread cannot start: the exclusive port is closed again, so
    // the next open finds it free at once.
    {
        CDmProtocol p;
        port_->threadFails = true;
        port_->opens = 0;
        EXPECT_FALSE(p.Initialize(u"ZEQ5:"));
        EXPECT_EQ(ce::GetCounters().openHandles, handles);
        EXPECT_FALSE(port_->isOpen);
        port_->threadFails = false;
        DWORD start = GetTickCount();
        EXPECT_TRUE(p.Initialize(u"ZEQ5:"));
        EXPECT_EQ(port_->opens, 2);
        EXPECT_EQ(GetTickCount() - start, 0u);
        p.Shutdown();
    }
}
