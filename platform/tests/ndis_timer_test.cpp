// The NDIS layer's miniport timers, sleeping and events on virtual time, and
// the faults it reports for miniports that leave work behind at Halt.
#include <gtest/gtest.h>

#include "ndis_test_miniport.h"

namespace loopmini {
namespace {

// Runs the adapter's miniport timers against a clock that the tests move with Sleep, NdisMSleep
// and NdisWaitEvent, then compares the moments they fired with exact expected offsets. SetUp
// registers Loop1 and keeps its adapter in a_; a test sets timers, lets time pass and reads Fired.
// The record of runs and the switches that change the miniport's behaviour are shared through
// Ctl(), so they are used under its lock m. NdisFaultTest drives the other half: work is left
// pending across Deregister, or a handle is used after it, and the fault count and newest log
// entry are checked.
class NdisTimerTest : public NdisTest {
protected:
    void SetUp() override {
        NdisTest::SetUp();
        ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
        a_ = Mini();
        ASSERT_NE(a_, nullptr);
        // Read last, so that time spent registering is not counted in the offsets.
        t0_ = GetTickCount();
    }
    void TearDown() override {
        EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
        NdisTest::TearDown();
    }
    // Copies the ticks under the lock and turns them into offsets from t0_. The subtraction is
    // unsigned, so it stays right if the tick count wraps.
    std::vector<DWORD> Fired() {
        std::lock_guard lk(Ctl().m);
        std::vector<DWORD> v;
        for (DWORD t : Ctl().timerTicks) v.push_back(t - t0_);
        return v;
    }
    Adapter *a_ = nullptr;
    DWORD t0_ = 0;
};

TEST_F(NdisTimerTest, FiresOnceAtItsDeadlineOnAPlatformThread) {
    NdisMSetTimer(&a_->timer, 500);
    Sleep(499);
    EXPECT_TRUE(Fired().empty());
    // Long enough for a timer that wrongly repeated to show further ticks, at 1000, 1500 and so
    // on.
    Sleep(2000);
    EXPECT_EQ(Fired(), std::vector<DWORD>{500});
    // Taken after the last call to Fired, which locks the same mutex itself.
    std::lock_guard lk(Ctl().m);
    EXPECT_NE(Ctl().timerThreads[0], GetCurrentThreadId());
    EXPECT_EQ(Ctl().timerContexts[0], a_);
}

TEST_F(NdisTimerTest, SettingAgainMovesTheDeadline) {
    NdisMSetTimer(&a_->timer, 500);
    Sleep(300);
    NdisMSetTimer(&a_->timer, 500);
    Sleep(2000);
    // 300 + 500 = 800; a tick at 500 would mean the first deadline was still in force.
    EXPECT_EQ(Fired(), std::vector<DWORD>{800});
}

TEST_F(NdisTimerTest, CancelTellsWhetherTheTimerWasStillSet) {
    // 7 is neither TRUE nor FALSE, so a cancel that leaves the result unwritten fails the check.
    BOOLEAN cancelled = 7;
    NdisMCancelTimer(&a_->timer, &cancelled);  // never set
    EXPECT_EQ(cancelled, FALSE);
    NdisMSetTimer(&a_->timer, 500);
    Sleep(100);
    NdisMCancelTimer(&a_->timer, &cancelled);
    EXPECT_EQ(cancelled, TRUE);
    Sleep(1000);
    EXPECT_TRUE(Fired().empty());
    NdisMSetTimer(&a_->timer, 100);
    Sleep(200);
    NdisMCancelTimer(&a_->timer, &cancelled);  // already fired
    EXPECT_EQ(cancelled, FALSE);
    // 100 + 1000 ms had passed when the timer was set for another 100. The cancelled deadline at
    // 500 leaves no tick.
    EXPECT_EQ(Fired(), std::vector<DWORD>{1200});
}

TEST_F(NdisTimerTest, CancelWhileTheFunctionRunsDoesNotWaitForIt) {
    // Manual-reset and not signalled at first; it is published under the lock before the timer is
    // set, so the first run can find it.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard lk(Ctl().m);
        Ctl().timerGate = gate;
    }
    NdisMSetTimer(&a_->timer, 50);
    while (Fired().empty()) Sleep(10);
    BOOLEAN cancelled = 7;
    // The gate is opened further down by this same thread, so a cancel that waited for a function
    // held at the gate would never return.
    NdisMCancelTimer(&a_->timer, &cancelled);
    EXPECT_EQ(cancelled, FALSE);
    SetEvent(gate);
    Sleep(10);
    {
        std::lock_guard lk(Ctl().m);
        Ctl().timerGate = nullptr;
    }
    // Closed after the shared pointer is cleared, so that a later run cannot pick up a closed
    // handle.
    CloseHandle(gate);
}

TEST_F(NdisTimerTest, TimersFireInDeadlineOrder) {
    NDIS_MINIPORT_TIMER more[2];
    // Each extra timer passes its own address as context, which lets timerContexts tell whose run
    // came first.
    NdisMInitializeTimer(&more[0], a_->handle, TimerFunction, &more[0]);
    NdisMInitializeTimer(&more[1], a_->handle, TimerFunction, &more[1]);
    // Set in the order 300, 100, 200, so firing in the order of setting would not pass.
    NdisMSetTimer(&a_->timer, 300);
    NdisMSetTimer(&more[0], 100);
    NdisMSetTimer(&more[1], 200);
    Sleep(1000);
    EXPECT_EQ(Fired(), (std::vector<DWORD>{100, 200, 300}));
    std::lock_guard lk(Ctl().m);
    EXPECT_EQ(Ctl().timerContexts, (std::vector<PVOID>{&more[0], &more[1], a_}));
}

TEST_F(NdisTimerTest, PeriodicTimerRunsUntilCancelled) {
    NdisMSetPeriodicTimer(&a_->timer, 100);
    // Ends between the third period at 300 and the fourth at 400. The timer is still set then, so
    // the cancel reports TRUE.
    Sleep(350);
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&a_->timer, &cancelled);
    EXPECT_EQ(cancelled, TRUE);
    Sleep(1000);
    EXPECT_EQ(Fired(), (std::vector<DWORD>{100, 200, 300}));
}

TEST_F(NdisTimerTest, SleepAndEventsUseVirtualTime) {
    DWORD t = GetTickCount();
    // The argument is in microseconds: 500000 is 500 ms.
    NdisMSleep(500000);
    EXPECT_EQ(GetTickCount() - t, 500u);
    NdisMSleep(1);  // rounds up to a millisecond
    EXPECT_EQ(GetTickCount() - t, 501u);

    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    t = GetTickCount();
    EXPECT_FALSE(NdisWaitEvent(&e, 250));
    EXPECT_EQ(GetTickCount() - t, 250u);
    // A lambda without captures converts to the plain function pointer needed here, so the event
    // travels as the context.
    NdisMInitializeTimer(&a_->timer, a_->handle, [](PVOID, PVOID ctx, PVOID, PVOID) {
        NdisSetEvent(static_cast<PNDIS_EVENT>(ctx));
    }, &e);
    NdisMSetTimer(&a_->timer, 70);
    t = GetTickCount();
    EXPECT_TRUE(NdisWaitEvent(&e, 0));  // 0: no limit
    EXPECT_EQ(GetTickCount() - t, 70u);
    EXPECT_TRUE(NdisWaitEvent(&e, 10));  // stays set until reset
    NdisResetEvent(&e);
    // Polled through the Win32 handle, since a limit of 0 would make NdisWaitEvent wait without
    // end.
    EXPECT_EQ(WaitForSingleObject(e.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    NdisFreeEvent(&e);
    EXPECT_EQ(e.hEvent, nullptr);
}

// Faults a miniport leaves behind at Halt are reported by the platform; these
// tests read the fault log instead of failing on it.
class NdisFaultTest : public NdisTest {
protected:
    // Does the clean-up itself instead of calling NdisTest::TearDown, and shuts the device down
    // before its folder is removed.
    void TearDown() override {
        ce::Shutdown();
        ce::testing::RemoveTree(Root());
    }
    size_t Faults() { return ce::GetCounters().platformFaults; }
    // Looks at the newest entry alone, so the order of faulty calls in a test matters; an empty
    // log gives false.
    bool LastFaultHas(const std::string &text) {
        auto log = ce::FaultLog();
        return !log.empty() && log.back().find(text) != std::string::npos;
    }
};

TEST_F(NdisFaultTest, TimerLeftSetAfterHaltIsReportedAndNeverRuns) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    // A second timer the miniport never cancels.
    static NDIS_MINIPORT_TIMER stray;
    NdisMInitializeTimer(&stray, Mini()->handle, TimerFunction, nullptr);
    NdisMSetTimer(&stray, 500);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Faults(), 1u);
    EXPECT_TRUE(LastFaultHas("timer(s) still set after Halt"));
    // Runs past the 500 ms deadline, so a timer that survived Halt would have left a tick.
    Sleep(1000);
    std::lock_guard lk(Ctl().m);
    EXPECT_TRUE(Ctl().timerTicks.empty());
}

TEST_F(NdisFaultTest, SendsNotCompletedByHaltAreReported) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ce::ndis::ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    {
        std::lock_guard lk(Ctl().m);
        // holdSends keeps the send pending; with forgetQueued as well, Halt does not complete it.
        // HaltCompletesQueuedSends sets the first alone and does get a completion.
        Ctl().holdSends = Ctl().forgetQueued = true;
    }
    static ce::ndis::ProtocolHarness *harness;
    // The thread function cannot capture h, so it reaches it through this static, which must be
    // set before the thread starts.
    harness = &h;
    HANDLE sender = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        auto chain = ce::ndis::PacketChain({std::vector<uint8_t>(60, 1)});
        return static_cast<DWORD>(harness->SendAndWait(chain));  // no time limit
    }, nullptr, 0, nullptr);
    Sleep(100);
    // A zero timeout only polls: the sender must still be blocked in SendAndWait.
    EXPECT_EQ(WaitForSingleObject(sender, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    // The waiting protocol is released with ADAPTER_REMOVED.
    ASSERT_EQ(WaitForSingleObject(sender, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(sender, &code);
    CloseHandle(sender);
    EXPECT_EQ(code, static_cast<DWORD>(NDIS_STATUS_ADAPTER_REMOVED));
    // The release of the waiting sender does not count as a completion by the miniport.
    EXPECT_TRUE(h.SendCompletions().empty());
    EXPECT_EQ(Faults(), 1u);
    EXPECT_TRUE(LastFaultHas("never completed by Halt"));
}

TEST_F(NdisTest, HaltCompletesQueuedSends) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ce::ndis::ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    {
        std::lock_guard lk(Ctl().m);
        Ctl().holdSends = true;
    }
    auto chain = ce::ndis::PacketChain({std::vector<uint8_t>(60, 1)});
    EXPECT_EQ(h.Send(chain), NDIS_STATUS_PENDING);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    auto done = h.SendCompletions();
    ASSERT_EQ(done.size(), 1u);
    // The held send comes back once, as a failure, during Deregister.
    EXPECT_EQ(done[0].second, NDIS_STATUS_FAILURE);
}

TEST_F(NdisFaultTest, CallsWithAStaleAdapterHandleAreReported) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    // Copied while the adapter still exists; Mini() is not asked again after Deregister.
    NDIS_HANDLE h = Mini()->handle;
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    const size_t before = Faults();
    uint8_t frame[60] = {};
    // 14 header bytes and 46 of data make up the 60-byte frame.
    NdisMEthIndicateReceive(h, nullptr, frame, 14, frame + 14, 46, 46);
    NdisMIndicateStatus(h, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0);
    EXPECT_EQ(Faults(), before + 2);
    EXPECT_TRUE(LastFaultHas("NdisMIndicateStatus"));
}

}  // namespace
}  // namespace loopmini
