// Lifetimes at the kernel's edges: names after the last close, processes
// whose threads outlive their main thread, threads that end owning locks,
// forced ends of threads that are not running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using KernelLifetime = DeviceTest;

// Exercises object and thread lifetimes at their ends: a name whose last handle closes during a
// wait, locks whose owner has ended, processes that end around a blocked thread, and forced ends
// of suspended or sleeping threads. Where the order matters, a test polls ce::WaitersOn or a flag
// until the other thread is really blocked or running, and only then closes, returns or
// terminates. Results are read back through wait codes, exit codes and the platform's counters.
// The threads are handed pointers to objects on the test's stack, so a test must see a thread end
// before those objects go away.
struct TimedWaiter {
    HANDLE object;
    DWORD timeout;
    // No wait result used here has this value, so a waiter that never finished can't pass for a
    // timed-out one.
    std::atomic<DWORD> result{0xDEAD};
    static DWORD Run(LPVOID p) {
        auto *w = static_cast<TimedWaiter *>(p);
        w->result = WaitForSingleObject(w->object, w->timeout);
        return 0;
    }
};

TEST_F(KernelLifetime, ANameIsFreeOnceItsLastHandleClosesEvenWhileAWaitHoldsTheObject) {
    HANDLE old = CreateEventW(nullptr, TRUE, FALSE, u"ZEQ_life_event");
    // Nobody can set the event once its only handle is closed, so the finite time-out is what ends
    // this wait.
    TimedWaiter w{old, 1000};
    HANDLE t = CreateThread(nullptr, 0, TimedWaiter::Run, &w, 0, nullptr);
    while (ce::WaitersOn(old) == 0) Sleep(1);
    // The waiter must already be blocked here; closed any earlier, the handle would be stale when
    // the wait began and the wait would fail instead of timing out.
    ASSERT_TRUE(CloseHandle(old));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ZEQ_life_event"), nullptr);
    // Created set, where the old event was reset, so the zero-time wait below tells a new object
    // from a revived one.
    HANDLE fresh = CreateEventW(nullptr, TRUE, TRUE, u"ZEQ_life_event");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), 0u) << "the closed object was revived by name";
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0) << "the new object has the new arguments";
    // The thread writes into w on this stack, so it has to end before the result is read.
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(w.result.load(), WAIT_TIMEOUT) << "the old waiter is not woken by the new object";
    CloseHandle(t);
    CloseHandle(fresh);
}

TEST_F(KernelLifetime, AMutexOwnedByAnEndingNonPlatformThreadIsAbandoned) {
    HANDLE m = nullptr;
    // The second argument makes the creating thread the owner. It is a std::thread, not one from
    // CreateThread, and it ends without a release.
    std::thread([&] { m = CreateMutexW(nullptr, TRUE, nullptr); }).join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    // An abandoned wait still hands over ownership, so this release succeeds.
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(KernelLifetime, ACriticalSectionLeftByAnEndedThreadStaysHeld) {
    // Entering without leaving is the caller's fault; what must not happen
    // is a later thread finding itself the owner.
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            EnterCriticalSection(static_cast<CRITICAL_SECTION *>(p));
            return 0;
        },
        &cs, 0, nullptr);
    // The owner must be gone before the attempts below start, else they would only show ordinary
    // contention.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // Several threads one after another, each ended before the next begins, give a reused thread
    // identity a chance to be mistaken for the dead owner.
    for (int i = 0; i < 8; ++i) {
        HANDLE u = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD { return TryEnterCriticalSection(static_cast<CRITICAL_SECTION *>(p)); }, &cs, 0,
            nullptr);
        WaitForSingleObject(u, INFINITE);
        // Neither TRUE nor FALSE, so a failed query of the exit code shows up as a mismatch.
        DWORD entered = 99;
        GetExitCodeThread(u, &entered);
        EXPECT_EQ(entered, static_cast<DWORD>(FALSE)) << "thread " << i;
        CloseHandle(u);
    }
    DeleteCriticalSection(&cs);
}

// ---- processes -----------------------------------------------------------

struct Worker {
    // Nobody sets this event; only the end of the process gets the worker out of its wait.
    HANDLE never = nullptr;
    HANDLE forKernel = nullptr;  // the worker's handle, owned by the platform
    std::atomic<bool> cleaned{false};
};

// Blocks for good with a live local object on its stack. If the thread were unwound or resumed
// when its process ends, the destructor would set `cleaned` or the failure after the wait would be
// recorded.
DWORD WorkerBody(LPVOID p) {
    auto *w = static_cast<Worker *>(p);
    struct Cleanup {
        Worker *w;
        ~Cleanup() {
            // Would take a moment and open a handle, if it ever ran.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CreateEventW(nullptr, TRUE, FALSE, nullptr);
            w->cleaned = true;
        }
    } cleanup{w};
    WaitForSingleObject(w->never, INFINITE);
    ADD_FAILURE() << "the process's end must end its threads";
    return 0;
}

TEST_F(KernelLifetime, AProcessEndsWhenItsLastThreadIsGone) {
    Worker w;
    DWORD pid = 0;
    int code = ce::RunProcess(u"\\Windows\\worker.exe", u"", [&](const std::u16string &) {
        pid = GetCurrentProcessId();
        w.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, WorkerBody, &w, 0, nullptr);
        {
            // A handle made in this scope belongs to the platform, not the process, so it outlives
            // the process and lets the test query the dead worker afterwards.
            ce::kern::KernelModeScope kernel;
            DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &w.forKernel, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        }
        while (ce::WaitersOn(w.never) == 0) Sleep(1);
        // The main thread returns while the worker is still blocked; 3 becomes the code of both
        // the process and the worker. The handles t and w.never are left for the process's end to
        // close.
        return 3;
    });
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(w.cleaned) << "an ended thread's own code (its destructors) never runs again";
    EXPECT_EQ(ce::GetCounters().liveThreads, 0u);
    EXPECT_EQ(ce::OpenHandlesOf(pid), 0u) << "a handle of the process was left behind";
    EXPECT_EQ(WaitForSingleObject(w.forKernel, 0), WAIT_OBJECT_0);
    DWORD threadCode = 0;
    EXPECT_TRUE(GetExitCodeThread(w.forKernel, &threadCode));
    EXPECT_EQ(threadCode, 3u) << "a thread ended by its process's end has the process's code";
    CloseHandle(w.forKernel);
}

TEST_F(KernelLifetime, EveryWayOutOfAProcessMainThreadEndsTheProcessAlike) {
    enum class Way { Return, ExitThread, TerminateSelf };
    for (Way way : {Way::Return, Way::ExitThread, Way::TerminateSelf}) {
        // Created outside the process, so this handle survives each round and can show how the
        // mutex was left.
        HANDLE seen = CreateMutexW(nullptr, FALSE, u"ZEQ_life_mutex");
        DWORD pid = 0;
        int code = ce::RunProcess(u"\\Windows\\prog.exe", u"", [&](const std::u16string &) -> int {
            pid = GetCurrentProcessId();
            WaitForSingleObject(seen, 0);  // owned through the creator's handle: not closed at the end
            CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Both calls end the main thread with 5, the value the plain return gives, so one
            // expectation fits the three ways.
            if (way == Way::ExitThread) ExitThread(5);
            if (way == Way::TerminateSelf) TerminateThread(GetCurrentThread(), 5);
            return 5;
        });
        EXPECT_EQ(code, 5) << int(way);
        EXPECT_EQ(ce::OpenHandlesOf(pid), 0u) << int(way);
        // Abandoned rather than simply free: the main thread still owned the mutex when it ended.
        EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_ABANDONED_0) << int(way);
        ReleaseMutex(seen);
        CloseHandle(seen);
    }
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 0u) << "ending oneself is not a forced end";
}

// ---- forced ends of threads that do not run ------------------------------

TEST_F(KernelLifetime, TerminatingASuspendedOrSleepingThreadEndsItAtOnce) {
    struct Case {
        DWORD flags;
        DWORD sleep;
    } cases[] = {{CREATE_SUSPENDED, 0}, {0, INFINITE}, {0, 60000}};
    // Three cases, so three forced ends are announced to the fixture.
    expectedForcedTerminations_ = std::size(cases);
    for (const Case &c : cases) {
        // Static because a lambda that serves as a plain thread function can't capture; it is
        // therefore reset for each case.
        static std::atomic<int> bodyRuns;
        bodyRuns = 0;
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                bodyRuns++;
                // The sleep time travels in the pointer argument itself, which points to nothing.
                Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
                return 1;
            },
            reinterpret_cast<LPVOID>(uintptr_t{c.sleep}), c.flags, nullptr);
        DWORD before = GetTickCount();
        if (c.sleep) {
            while (bodyRuns == 0) Sleep(1);
            Sleep(10);  // returns only once the sleeper blocks: time moves when every thread waits
        }
        // Differs from the body's own return value of 1, so the exit code tells who ended the
        // thread.
        EXPECT_TRUE(TerminateThread(t, 0x77));
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0x77u);
        EXPECT_EQ(bodyRuns, c.sleep ? 1 : 0) << "a suspended thread's body never runs";
        EXPECT_LT(GetTickCount() - before, 1000u) << "the sleep was cut short";
        while (ce::GetCounters().liveThreads != 0) Sleep(1);
        CloseHandle(t);
    }
}

TEST_F(KernelLifetime, AnObjectTwiceInOneWait) {
    HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE twice[2] = {ev, ev};
    // Wait-all refuses a repeated handle outright and leaves the signal in place, which the
    // wait-any below then finds.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Wait-any accepts the repeat and reports the lower of the two indices.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "consumed once";
    CloseHandle(ev);
}

}  // namespace
