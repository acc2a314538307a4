// Events, mutexes, semaphores and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using KernelSync = DeviceTest;

// Checks what waits return and consume for events, mutexes, semaphores and the kernel's WaitLock,
// mostly on the virtual clock and once on the real one. Waiter is the common tool: Start blocks a
// second thread on an object, WaitForWaiters holds the test until that thread is counted as
// waiting, the test then signals, and Join ends the thread so that its result can be read.
// Skipping the middle step would let a pulse or set come before the wait it is meant for. Polls
// with a time-out of zero serve as probes, but they take an auto-reset signal or a mutex when they
// succeed.
struct Waiter {
    HANDLE object;
    DWORD timeout = INFINITE;
    // A value none of the expected wait codes has, so a result that was never written fails the
    // comparison.
    std::atomic<DWORD> result{0xDEAD};
    HANDLE thread = nullptr;

    static DWORD Run(LPVOID p) {
        auto *w = static_cast<Waiter *>(p);
        w->result = WaitForSingleObject(w->object, w->timeout);
        return 0;
    }
    // The thread keeps a pointer to this object, so it must neither move nor be destroyed before
    // Join.
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    void Join() {
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
};

// A started thread is not yet a waiting one; this closes the gap. With n of 0 it returns at once.
void WaitForWaiters(HANDLE h, size_t n) {
    while (ce::WaitersOn(h) < n) Sleep(1);
}

// The first case traced: three auto-reset events, the last two set. Index 1 is the lowest one set,
// so it is returned and reset, while event 2 stays set, giving {false, false, true} afterwards. In
// the third case the winner is manual-reset and therefore stays set.
TEST_F(KernelSync, WaitAnyLowestSignalledIndexWinsAndOnlyItIsConsumed) {
    struct Case {
        bool manual[3];
        bool state[3];
        DWORD expect;
        bool after[3];
    };
    const Case cases[] = {
        {{false, false, false}, {false, true, true}, WAIT_OBJECT_0 + 1, {false, false, true}},
        {{true, false, false}, {true, true, false}, WAIT_OBJECT_0 + 0, {true, true, false}},
        {{false, true, false}, {false, true, true}, WAIT_OBJECT_0 + 1, {false, true, true}},
        {{false, false, false}, {false, false, false}, WAIT_TIMEOUT, {false, false, false}},
    };
    for (const Case &c : cases) {
        HANDLE h[3];
        for (int i = 0; i < 3; ++i) h[i] = CreateEventW(nullptr, c.manual[i], c.state[i], nullptr);
        EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), c.expect);
        for (int i = 0; i < 3; ++i) {
            // The probe may itself reset an auto-reset event, which does no harm as the event is
            // closed next.
            EXPECT_EQ(WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0, c.after[i]) << "event " << i;
            CloseHandle(h[i]);
        }
    }
}

TEST_F(KernelSync, WaitAllTakesEverythingAtOnceOrNothing) {
    HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // This probe takes a's signal, so a has to be set again for the successful wait-all below.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a partial wait-all must not consume";
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // Wait-any finds neither event set, which proves that the wait-all consumed both.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(KernelSync, PulseReleasesOnlyTheThreadsWaitingNow) {
    for (bool manual : {true, false}) {
        for (int n : {0, 1, 3}) {
            HANDLE ev = CreateEventW(nullptr, manual, FALSE, nullptr);
            // Sized once: the atomic member makes a Waiter immovable, and the threads point into
            // the vector.
            std::vector<Waiter> w(n);
            for (auto &x : w) {
                x.object = ev;
                // Waiters the pulse doesn't release must still end, or Join would hang; with three
                // on an auto-reset event, two leave by this time-out.
                x.timeout = 5000;
                x.Start();
            }
            WaitForWaiters(ev, n);
            PulseEvent(ev);
            for (auto &x : w) x.Join();
            int released = 0;
            for (auto &x : w) released += x.result == WAIT_OBJECT_0;
            // Manual reset releases all n waiters; auto reset releases one at most, so 3 waiters
            // give 1 and 0 give 0.
            EXPECT_EQ(released, manual ? n : std::min(n, 1)) << "manual=" << manual << " waiters=" << n;
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "a pulse leaves the event reset";
            CloseHandle(ev);
        }
    }
}

TEST_F(KernelSync, AutoResetSetWakesOneWaiterAtATime) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<Waiter> w(3);
    for (auto &x : w) {
        x.object = ev;
        x.Start();
    }
    WaitForWaiters(ev, 3);
    // One set takes the count of waiters from 3 to 2 and no further.
    SetEvent(ev);
    while (ce::WaitersOn(ev) != 2) Sleep(1);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the released waiter consumed the signal";
    // With two threads still blocked, each set goes to a different one; if the second were lost on
    // an event already set, the last Join would never return.
    SetEvent(ev);
    SetEvent(ev);
    for (auto &x : w) x.Join();
    CloseHandle(ev);
}

// A zero-time wait on a reset event is answered without the kernel lock; every
// other case (a set event, other objects, stale handles) takes the full path.
TEST_F(KernelSync, ZeroTimeWaitTakesWhatIsSignalledAndOnlyThat) {
    // Auto-reset: the poll consumes the signal; manual-reset: it stays until reset.
    HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    HANDLE manualEv = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
    // Two polls left the manual-reset event set, so only an explicit reset makes the next one time
    // out.
    ResetEvent(manualEv);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_TIMEOUT);
    // A set from another thread is seen by the next poll.
    struct Setter {
        static DWORD Run(LPVOID p) { return SetEvent(static_cast<HANDLE>(p)) ? 0 : 1; }
    };
    // t is waited for before the poll, so the set has certainly happened by then.
    HANDLE t = CreateThread(nullptr, 0, Setter::Run, autoEv, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    // A pulse with nobody waiting leaves nothing for a later poll.
    PulseEvent(manualEv);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_TIMEOUT);

    // Other objects: a semaphore's count, a mutex abandoned by its owner's end.
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    struct Owner {
        // Takes the mutex and returns without releasing it; the wait code becomes the thread's
        // exit code.
        static DWORD Run(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }
    };
    t = CreateThread(nullptr, 0, Owner::Run, mutex, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));

    // A closed handle fails, also right after it was polled.
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    CloseHandle(autoEv);
    // The handle was polled just before it was closed, so an answer remembered from that poll
    // would show up here as a time-out instead of a failure.
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // A poll counts as a wait for the virtual clock: polling that alternates
    // Sleep(0) with zero-time waits does not move time.
    Waiter w;
    w.object = manualEv;
    // Gives the virtual clock a time-out it could jump to; if the polling below were taken for
    // idleness, the tick count would move.
    w.timeout = 5000;
    w.Start();
    WaitForWaiters(manualEv, 1);
    DWORD before = GetTickCount();
    for (int i = 0; i < 30; ++i) {
        Sleep(0);
        EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_TIMEOUT);
    }
    // Exact equality: 30 rounds of polling must not cost a single tick.
    EXPECT_EQ(GetTickCount(), before);
    SetEvent(manualEv);
    w.Join();
    EXPECT_EQ(w.result, WAIT_OBJECT_0);
    CloseHandle(manualEv);
    CloseHandle(sem);
    CloseHandle(mutex);
}

TEST_F(KernelSync, NamedObjectsAreSharedAndLiveUntilTheLastHandle) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"ZEQ_test_event");
    // A create that makes a new object leaves the last error at 0, which is how callers tell it
    // from one that opened an existing object.
    EXPECT_EQ(GetLastError(), 0u);
    // Asks for the opposite of the first create, auto-reset and set, so the checks below can see
    // whether these arguments had any effect.
    HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"ZEQ_test_event");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_NE(b, nullptr);
    // Two handle values for one object: what is set through b is seen through a.
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the second create ignores its arguments";
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // A second success is possible only if the first wait didn't reset the event, so the type
    // given at its creation still holds.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "still manual reset";
    CloseHandle(a);
    // The handle a is already closed, so b alone keeps the name alive; c then becomes one more
    // handle that has to close before the name is free.
    HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ZEQ_test_event");
    ASSERT_NE(c, nullptr) << "alive while one handle remains";
    CloseHandle(b);
    CloseHandle(c);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ZEQ_test_event"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE d = CreateEventW(nullptr, FALSE, FALSE, u"ZEQ_test_event");
    EXPECT_EQ(GetLastError(), 0u) << "a new object after the last close";
    // A name held by an object of another kind is refused.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"ZEQ_test_event"), nullptr);
    CloseHandle(d);
}

TEST_F(KernelSync, ClosedHandlesFailAndNeverAliasNewObjects) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(a));
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(a));
    std::vector<HANDLE> fresh;
    // Creating and closing over and over invites reuse of the slot that a had; a reused slot must
    // still yield a different handle value.
    for (int i = 0; i < 500; ++i) {
        fresh.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        EXPECT_NE(fresh.back(), a);
        CloseHandle(fresh.back());
    }
    // Run after all 500 are closed, so a handle that aliased a later object would have had its
    // chance to show.
    for (HANDLE h : fresh) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
    EXPECT_EQ(ce::GetCounters().openHandles, 0u);
}

TEST_F(KernelSync, MutexIsRecursiveAndOwnedByOneThread) {
    // Creation with ownership counts as the first acquisition and the wait below as the second, so
    // two releases succeed and the third fails.
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // A zero time-out from another thread: it must be refused, where the owner's own repeated wait
    // succeeds.
    Waiter other{m, 0};
    other.Start();
    other.Join();
    EXPECT_EQ(other.result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // Now the mutex is free, so this thread gets it and ends still owning it, which sets up the
    // abandoned result below.
    Waiter again{m, 0};
    again.Start();
    again.Join();
    EXPECT_EQ(again.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0) << "its owner ended without releasing it";
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST_F(KernelSync, ProcessEndAbandonsItsMutexesAndClosesItsHandles) {
    HANDLE seen = CreateMutexW(nullptr, FALSE, u"ZEQ_single_instance");
    DWORD pid = 0;
    int code = ce::RunProcess(u"\\Windows\\prog.exe", u"", [&](const std::u16string &) {
        pid = GetCurrentProcessId();
        // The request for initial ownership is ignored because the name exists already, so the
        // release below has to fail.
        HANDLE m = CreateMutexW(nullptr, TRUE, u"ZEQ_single_instance");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_FALSE(ReleaseMutex(m)) << "opening an existing mutex does not take it";
        // Takes the mutex for real and keeps it, so that the end of the process has something to
        // abandon.
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        CreateEventW(nullptr, TRUE, FALSE, nullptr);  // left open on purpose
        EXPECT_NE(m, nullptr);
        // The mutex handle and the event make two; `seen` belongs to the process outside and isn't
        // counted.
        EXPECT_EQ(ce::OpenHandlesOf(pid), 2u);
        return 7;
    });
    EXPECT_EQ(code, 7);
    EXPECT_NE(pid, GetCurrentProcessId());
    EXPECT_EQ(ce::OpenHandlesOf(pid), 0u);
    // The wait goes through the outer handle, which the end of the inner process left open.
    EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_ABANDONED_0);
    ReleaseMutex(seen);
    CloseHandle(seen);
}

TEST_F(KernelSync, SemaphoreCountsAndReportsThePreviousCount) {
    // The count starts at 1 with a limit of 3. The wait takes it to 0, a release of 2 reports 0
    // and makes it 2, another 2 would make 4 and is refused whole, and a release of 1 reports 2
    // and fills it to 3.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
    LONG prev = -1;
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 2);
    const struct {
        LONG count;
        DWORD error;
    } refused[] = {{1, ERROR_TOO_MANY_POSTS}, {0, ERROR_INVALID_PARAMETER}, {-1, ERROR_INVALID_PARAMETER}};
    for (const auto &r : refused) {
        // A mark no count can equal, so a write on the failure path would be noticed.
        prev = -7;
        EXPECT_FALSE(ReleaseSemaphore(s, r.count, &prev)) << r.count;
        EXPECT_EQ(GetLastError(), r.error) << r.count;
        EXPECT_EQ(prev, -7) << "untouched on failure";
    }
    // An initial count above the maximum is refused at creation.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 4, 3, nullptr), nullptr);
    CloseHandle(s);
}


// On the real clock a blocked waiter watches its wait for a moment before it
// sleeps: waits satisfied while it watches, after it slept, by a pulse and
// by their time-out all end as before.
struct KernelSyncRealClock : DeviceTest {
    void Configure(ce::BootOptions &o) override { o.clock = ce::ClockMode::Real; }
};

// A WaitLock held across a wait on the platform clock: the threads that find
// it held count as blocked (virtual time moves on and the holder's wait
// ends), and they take it one at a time, each in turn.
TEST_F(KernelSync, WaitLockWaitersCountAsBlockedAndTakeItOneAtATime) {
    struct Shared {
        // Guards the three plain counters below, which need no atomics as long as the lock keeps
        // its promise.
        ce::kern::WaitLock lock;
        // Manual-reset, so the later workers' sets of it change nothing.
        HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        int inside = 0, overlaps = 0, entries = 0;
        ~Shared() { CloseHandle(holding); }
    } s;
    struct Worker {
        Shared *s;
        DWORD holdMs;
        std::atomic<bool> done{false};
        HANDLE thread = nullptr;
        static DWORD Run(LPVOID p) {
            auto *w = static_cast<Worker *>(p);
            {
                std::lock_guard lk(w->s->lock);
                // Reads the old count while raising it: 0 means the thread is alone, anything else
                // adds one overlap.
                w->s->overlaps += w->s->inside++ != 0;
                SetEvent(w->s->holding);
                // Sleeps with the lock held on purpose, so that the others find it taken and have
                // to wait on the platform clock.
                Sleep(w->holdMs);
                --w->s->inside;
                ++w->s->entries;
            }
            // Set after the guard's scope has closed, so a worker reported as done has already
            // given the lock back.
            w->done = true;
            return 0;
        }
        void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    };
    const DWORD start = GetTickCount();
    Worker holder{&s, 2000};
    holder.Start();
    // The long holder must have the lock before the others start, or one of them could get in
    // first.
    ASSERT_EQ(WaitForSingleObject(s.holding, 1000), WAIT_OBJECT_0);
    EXPECT_FALSE(s.lock.try_lock());
    Worker others[3] = {{&s, 10}, {&s, 10}, {&s, 10}};
    for (Worker &w : others) w.Start();
    EXPECT_TRUE(ce::testing::AwaitWithMovingTime(holder.done, 2000)) << "virtual time stopped";
    for (Worker &w : others) EXPECT_TRUE(ce::testing::AwaitWithMovingTime(w.done, 10)) << "virtual time stopped";
    // All four threads have ended before the plain counters are read.
    for (Worker *w : {&holder, &others[0], &others[1], &others[2]}) {
        EXPECT_EQ(WaitForSingleObject(w->thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(w->thread);
    }
    EXPECT_EQ(s.entries, 4);
    EXPECT_EQ(s.overlaps, 0);
    // The holds can't overlap, so their times add up: 2000 + 3 × 10 = 2030 ms at least.
    EXPECT_GE(GetTickCount() - start, 2030u);
    // The last worker must have left the lock free; the test takes it once and gives it back.
    ASSERT_TRUE(s.lock.try_lock());
    s.lock.unlock();
}

// Two auto-reset events passed back and forth between two threads. The test sets `ping` and waits
// for `pong`, Answer does the reverse, and both loop `rounds` times, so the number must be set
// before the thread starts.
struct PingPong {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int rounds = 0;
    static DWORD Answer(LPVOID p) {
        auto *s = static_cast<PingPong *>(p);
        for (int i = 0; i < s->rounds; ++i) {
            // A lost wake-up ends in a time-out and exit code 1 instead of a hang.
            if (WaitForSingleObject(s->ping, 10000) != WAIT_OBJECT_0) return 1;
            SetEvent(s->pong);
        }
        return 0;
    }
    ~PingPong() {
        CloseHandle(ping);
        CloseHandle(pong);
    }
};

TEST_F(KernelSyncRealClock, WaitsWokenWhileWatchingAfterSleepingByAPulseAndByTime) {
    PingPong s;
    s.rounds = 2000;
    HANDLE t = CreateThread(nullptr, 0, PingPong::Answer, &s, 0, nullptr);
    int answered = 0;
    for (int i = 0; i < s.rounds; ++i) {
        SetEvent(s.ping);
        // Waiting for each answer before the next ping keeps at most one signal pending, so no set
        // falls on an event already set.
        answered += WaitForSingleObject(s.pong, 10000) == WAIT_OBJECT_0;
    }
    EXPECT_EQ(answered, s.rounds) << "no wake-up is lost between two threads waiting on each other";
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);

    // Set long after the waiter went to sleep.
    Waiter late{s.ping, 10000};
    late.Start();
    WaitForWaiters(s.ping, 1);
    Sleep(20);
    SetEvent(s.ping);
    late.Join();
    EXPECT_EQ(late.result, WAIT_OBJECT_0);

    // A pulse reaches a waiter at once, watching or sleeping.
    for (int i = 0; i < 20; ++i) {
        Waiter w{s.pong, 10000};
        w.Start();
        WaitForWaiters(s.pong, 1);
        // Odd rounds give the waiter time to go to sleep, even rounds pulse as soon as it is
        // counted, so both kinds of waiting get pulsed.
        if (i % 2) Sleep(2);
        PulseEvent(s.pong);
        w.Join();
        EXPECT_EQ(w.result, WAIT_OBJECT_0) << "pulse " << i;
    }
    // None of the 20 pulses may leave the event set.
    EXPECT_EQ(WaitForSingleObject(s.pong, 0), WAIT_TIMEOUT);

    // Short time-outs still take their time and no more than the clock's step.
    for (DWORD ms : {1u, 2u, 5u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(s.pong, ms), WAIT_TIMEOUT);
        // One millisecond of grace for the clock's step: a wait of 5 must last at least 4.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms - 1)) << ms;
    }
}

}  // namespace
