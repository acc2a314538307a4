// Threads, forced termination, critical sections, TLS and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using KernelThreads = DeviceTest;

// Drives the platform's thread, wait, critical section, TLS and time calls and checks what one
// thread can observe of another: handle state, exit codes, mutex ownership and tick counts. Where
// a worker gets a pointer to a struct on the test's stack, the test waits for that worker before
// the struct goes out of scope. Handshakes use WaitersOn, atomic flags or suspended creation, so
// each step happens at a known point. Expected ticks are exact because waits advance a virtual
// clock, not real time. The date and time formatting test at the end runs without the fixture.
DWORD ReturnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST_F(KernelThreads, ThreadHandleSignalsAtExitWithItsCode) {
    DWORD tid = 0;
    // The parameter carries the number itself, not an address: 42 goes in as a pointer and
    // ReturnParam casts it back into the exit code. Starting suspended keeps the STILL_ACTIVE and
    // timeout checks below free of races.
    HANDLE t = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<LPVOID>(uintptr_t{42}), CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT) << "a suspended thread does not run";
    // Returns the previous suspend count, which is 1 from CREATE_SUSPENDED; the count drops to 0
    // and the thread starts.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
}

DWORD CallsExitThread(LPVOID) {
    ExitThread(9);
}

TEST_F(KernelThreads, ExitThreadEndsTheThreadWithTheCode) {
    HANDLE t = CreateThread(nullptr, 0, CallsExitThread, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(t);
}

struct Blocked {
    HANDLE never;
    bool cleanedUp = false;
};

DWORD BlocksForever(LPVOID p) {
    auto *b = static_cast<Blocked *>(p);
    // Its destructor would run on a normal return and on a stack unwind alike, so cleanedUp
    // staying false rules out both.
    struct Cleanup {
        Blocked *b;
        ~Cleanup() { b->cleanedUp = true; }
    } c{b};
    WaitForSingleObject(b->never, INFINITE);
    ADD_FAILURE() << "a terminated thread must not return from its wait";
    return 0;
}

TEST_F(KernelThreads, TerminateThreadStopsAWaitingThreadWithoutRunningItsCode) {
    expectedForcedTerminations_ = 1;
    Blocked b{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, BlocksForever, &b, 0, nullptr);
    while (ce::WaitersOn(b.never) == 0) Sleep(1);
    // The loop above ends only once the worker is parked on the event, so this hits a blocked
    // thread and not one still starting up.
    EXPECT_TRUE(TerminateThread(t, 0x55));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0) << "woken from its wait, it stops at once";
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0x55u);
    while (ce::GetCounters().liveThreads != 0) Sleep(1);
    // Checked only after liveThreads has reached 0, so a destructor running late could not slip in
    // behind the check.
    EXPECT_FALSE(b.cleanedUp) << "an ended thread's own code (its destructors) never runs again";
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 1u);
    EXPECT_TRUE(TerminateThread(t, 1)) << "terminating an ended thread changes nothing";
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 1u);
    CloseHandle(t);
    CloseHandle(b.never);
}

// A terminated thread that runs its own code (no platform call) until it
// is let go: its handle does not signal and its mutex stays owned until it
// actually stops, at its next platform call.
TEST_F(KernelThreads, TerminateThreadSignalsAndAbandonsWhenTheThreadStops) {
    expectedForcedTerminations_ = 1;
    struct Runner {
        HANDLE mutex;
        // Raised once the thread holds the mutex; the test spins on it before it terminates the
        // thread.
        std::atomic<bool> owns{false};
        std::atomic<bool> go{false};
        std::atomic<bool> ranOn{false};
        LONG calls = 0;
        static DWORD Run(LPVOID p) {
            auto *r = static_cast<Runner *>(p);
            WaitForSingleObject(r->mutex, INFINITE);
            r->owns = true;
            while (!r->go) {
            }  // its own code: no platform call
            // The first platform call after the terminate. If it were carried out, calls would be
            // 1 and ranOn would follow.
            InterlockedIncrement(&r->calls);  // stops here
            r->ranOn = true;
            return 1;
        }
    } r{CreateMutexW(nullptr, FALSE, nullptr)};
    struct Waiter {
        HANDLE thread;
        static DWORD Run(LPVOID p) { return WaitForSingleObject(static_cast<Waiter *>(p)->thread, INFINITE); }
    };
    // Suspended, so that the waiter is already registered on the handle before this thread can
    // run.
    HANDLE t = CreateThread(nullptr, 0, Runner::Run, &r, CREATE_SUSPENDED, nullptr);
    Waiter w{t};
    HANDLE waiter = CreateThread(nullptr, 0, Waiter::Run, &w, 0, nullptr);
    while (ce::WaitersOn(t) == 0) Sleep(1);
    ResumeThread(t);
    // Terminating before this flag is set could stop the thread before it owns the mutex, and then
    // there would be nothing to abandon.
    while (!r.owns) {
    }
    EXPECT_TRUE(TerminateThread(t, 0x66));
    // It still runs its own code: nobody may see it ended yet.
    EXPECT_EQ(ce::WaitersOn(t), 1u) << "the waiter on the handle was released while the thread still runs";
    // A zero timeout only polls: WAIT_TIMEOUT means the handle is not signalled.
    EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(r.mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "its mutex was abandoned early";
    // The later code 0x77 must not replace 0x66, which is checked once the thread has stopped.
    EXPECT_TRUE(TerminateThread(t, 0x77)) << "a second end changes nothing";
    r.go = true;
    EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
    DWORD waited = 0;
    // Waiter::Run returns its wait result as its exit code, so this reads how the wait on the
    // terminated thread ended.
    GetExitCodeThread(waiter, &waited);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(r.calls, 0) << "the call it stopped in did not run";
    EXPECT_FALSE(r.ranOn);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0x66u);
    EXPECT_EQ(WaitForSingleObject(r.mutex, 0), static_cast<DWORD>(WAIT_ABANDONED_0));
    // WAIT_ABANDONED_0 still makes the caller the owner, so the mutex has to be released.
    ReleaseMutex(r.mutex);
    while (ce::GetCounters().liveThreads != 0) Sleep(1);
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 1u);
    CloseHandle(waiter);
    CloseHandle(t);
    CloseHandle(r.mutex);
}

// A thread terminated in its own code that then returns without another
// platform call: the code TerminateThread gave is its exit code, not the
// one it returned. The terminate comes while the thread spins on a flag
// (no platform call), and only then is it let return.
TEST_F(KernelThreads, ATerminatedThreadThatReturnsBeforeItsNextPlatformCallKeepsTheGivenCode) {
    expectedForcedTerminations_ = 1;
    struct Returner {
        std::atomic<bool> spinning{false};
        std::atomic<bool> go{false};
        static DWORD Run(LPVOID p) {
            auto *r = static_cast<Returner *>(p);
            r->spinning = true;
            while (!r->go) {
            }  // its own code: no platform call
            return 7;  // returns with no platform call after the terminate
        }
    } r;
    HANDLE t = CreateThread(nullptr, 0, Returner::Run, &r, 0, nullptr);
    // Waits until the thread is in its own loop, so the terminate cannot catch it before Run has
    // begun.
    while (!r.spinning) {
    }
    EXPECT_TRUE(TerminateThread(t, 0x55));
    r.go = true;
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0x55u) << "the code the thread returned replaced the one TerminateThread gave";
    while (ce::GetCounters().liveThreads != 0) Sleep(1);
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 1u);
    CloseHandle(t);
}

TEST_F(KernelThreads, ASixtySecondWaitCostsNoRealTime) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // steady_clock measures real time while GetTickCount follows the virtual clock; the test
    // compares the two.
    auto start = std::chrono::steady_clock::now();
    DWORD t0 = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(ev, 60000), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount() - t0, 60000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    CloseHandle(ev);
}

struct Sleeper {
    DWORD ms;
    std::vector<std::pair<DWORD, DWORD>> *log;
    std::mutex *lock;
};

DWORD SleepThenLog(LPVOID p) {
    auto *s = static_cast<Sleeper *>(p);
    for (int i = 0; i < 3; ++i) {
        Sleep(s->ms);
        // Taken after the sleep and dropped at the end of each pass, so no worker sleeps while
        // holding it.
        std::lock_guard lk(*s->lock);
        s->log->emplace_back(GetTickCount(), s->ms);
    }
    return 0;
}

TEST_F(KernelThreads, SleepsInSeveralThreadsInterleaveInDeadlineOrder) {
    std::vector<std::pair<DWORD, DWORD>> log;
    std::mutex lock;
    Sleeper s[3] = {{300, &log, &lock}, {500, &log, &lock}, {700, &log, &lock}};
    HANDLE t[3];
    for (int i = 0; i < 3; ++i) t[i] = CreateThread(nullptr, 0, SleepThenLog, &s[i], 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, t, TRUE, INFINITE), WAIT_OBJECT_0);
    // Each worker logs at multiples of its own sleep: 300, 600, 900, then 500, 1000, 1500, then
    // 700, 1400, 2100. No two coincide, so the merged order is unique. The absolute values also
    // need the clock to stand at 0 when all three begin to sleep.
    std::vector<std::pair<DWORD, DWORD>> expect = {{300, 300}, {500, 500}, {600, 300}, {700, 700}, {900, 300},
                                                   {1000, 500}, {1400, 700}, {1500, 500}, {2100, 700}};
    EXPECT_EQ(log, expect);
    for (HANDLE h : t) CloseHandle(h);
}

TEST_F(KernelThreads, TickCountWrapsAt32Bits) {
    // The tick offset is a boot option, so the platform is shut down and booted again to apply it.
    ce::Shutdown();
    ce::BootOptions opts;
    opts.root = Root();
    opts.clock = ce::ClockMode::Virtual;
    opts.bootTickOffset = 0xFFFFFF00u;
    ce::Boot(opts);
    DWORD before = GetTickCount();
    Sleep(0x200);
    EXPECT_EQ(before, 0xFFFFFF00u);
    // 0xFFFFFF00 + 0x200 is 0x100000100, of which the low 32 bits are 0x100.
    EXPECT_EQ(GetTickCount(), 0x100u);
    // Unsigned subtraction also wraps, so the elapsed time comes out right across the overflow.
    EXPECT_EQ(GetTickCount() - before, 0x200u);
}

TEST_F(KernelThreads, WallClockAndFileTimesRoundTrip) {
    // One millisecond before the end of a leap day, so the Sleep(1) below carries through every
    // field into March 1, 00:00.
    ce::SetWallClock(2024, 2, 29, 23, 59, 59, 999);
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
    EXPECT_EQ(st.wMilliseconds, 999);
    Sleep(1);
    GetSystemTime(&st);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wHour, 0);
    // The bias is in minutes and is added to UTC here: 00:00 plus 120 gives 02:00. The opposite
    // sign, as in the Win32 Bias field, would give hour 22.
    ce::SetTimeZoneBias(120);
    SYSTEMTIME local;
    GetLocalTime(&local);
    EXPECT_EQ(local.wHour, 2);
    // The third field is the day of the week. It is left 0 although this day was a Thursday (4),
    // and the conversion must still succeed.
    SYSTEMTIME epoch{1970, 1, 0, 1, 0, 0, 0, 0};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
    // FILETIME counts 100 ns units from 1601-01-01: 134774 days * 86400 s * 10000000.
    EXPECT_EQ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
    // 2023 is not a leap year, so February 29 must be rejected.
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST_F(KernelThreads, CriticalSectionIsRecursiveAndBlocksOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // Brings the owner to two levels, so the first Leave below must not let the worker in.
    EnterCriticalSection(&cs);
    struct Ctx {
        CRITICAL_SECTION *cs;
        // Starts TRUE, so the FALSE expected later must have been written by the worker.
        BOOL tried;
        DWORD enteredAt;
    } ctx{&cs, TRUE, 0};
    auto body = [](LPVOID p) -> DWORD {
        auto *c = static_cast<Ctx *>(p);
        c->tried = TryEnterCriticalSection(c->cs);
        EnterCriticalSection(c->cs);
        c->enteredAt = GetTickCount();
        LeaveCriticalSection(c->cs);
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, body, &ctx, 0, nullptr);
    // Gives the worker time to fail its TryEnter and then block in EnterCriticalSection.
    Sleep(250);
    LeaveCriticalSection(&cs);
    Sleep(250);
    // Read before the final Leave; nothing sleeps in between, so the worker enters at this same
    // tick. Had the first Leave released the section, enteredAt would be 250 lower.
    DWORD leftAt = GetTickCount();
    LeaveCriticalSection(&cs);
    WaitForSingleObject(t, INFINITE);
    EXPECT_FALSE(ctx.tried);
    EXPECT_EQ(ctx.enteredAt, leftAt) << "entered only when the owner left both levels";
    CloseHandle(t);
    DeleteCriticalSection(&cs);
}

TEST_F(KernelThreads, MisusedCriticalSectionsAreReported) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    CRITICAL_SECTION never{};
    EnterCriticalSection(&never);
    LeaveCriticalSection(&never);
    // Four calls but two faults: each Enter and Leave pair on a bad section counts once.
    EXPECT_EQ(ce::GetCounters().platformFaults, 2u);
    auto log = ce::FaultLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("deleted"), std::string::npos);
    EXPECT_NE(log[1].find("not initialised"), std::string::npos);
    ce::Shutdown();  // the fixture would fail the test on the faults it expects
    ce::BootOptions opts;
    opts.root = Root();
    opts.clock = ce::ClockMode::Virtual;
    ce::Boot(opts);
}

TEST_F(KernelThreads, TlsValuesArePerThread) {
    DWORD i = TlsAlloc();
    ASSERT_NE(i, TLS_OUT_OF_INDEXES);
    EXPECT_TRUE(TlsSetValue(i, reinterpret_cast<LPVOID>(uintptr_t{1})));
    struct Ctx {
        DWORD index;
        // Starts at 99, so the null checked below must come from TlsGetValue in the new thread.
        LPVOID seen;
    } ctx{i, reinterpret_cast<LPVOID>(uintptr_t{99})};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *c = static_cast<Ctx *>(p);
            c->seen = TlsGetValue(c->index);
            // Stores another value in the same slot; the creating thread must still read its own 1
            // afterwards.
            TlsSetValue(c->index, p);
            return 0;
        },
        &ctx, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(ctx.seen, nullptr);
    EXPECT_EQ(TlsGetValue(i), reinterpret_cast<LPVOID>(uintptr_t{1}));
    EXPECT_TRUE(TlsFree(i));
    EXPECT_FALSE(TlsFree(i));
    std::vector<DWORD> all;
    for (DWORD k = TlsAlloc(); k != TLS_OUT_OF_INDEXES; k = TlsAlloc()) all.push_back(k);
    // Allocating until failure yields all 64 slots, which also shows that slot i was given back: a
    // leak would leave 63.
    EXPECT_EQ(all.size(), 64u);
    for (DWORD k : all) TlsFree(k);
}

TEST_F(KernelThreads, PrioritiesAreRecorded) {
    HANDLE t = CreateThread(nullptr, 0, ReturnParam, nullptr, CREATE_SUSPENDED, nullptr);
    // The scale runs from 0 (highest) to 255. The SetThreadPriority levels sit at its low end from
    // 248 up: normal is 248 + 3 = 251 and THREAD_PRIORITY_HIGHEST is 248 + 1 = 249.
    EXPECT_EQ(CeGetThreadPriority(t), 251);
    EXPECT_TRUE(CeSetThreadPriority(t, 100));
    EXPECT_EQ(CeGetThreadPriority(t), 100);
    EXPECT_FALSE(CeSetThreadPriority(t, 256));
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(CeGetThreadPriority(t), 249);
    ResumeThread(t);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

}  // namespace

namespace {

TEST(KernelDateFormat, DefaultLocaleFormatsAndPictures) {
    // The day of the week is passed as 0 (Sunday), yet Monday is expected: the formatter must
    // derive it from the date.
    SYSTEMTIME st{2026, 12, 0, 7, 15, 4, 9, 0};
    WCHAR buf[64];
    struct Case {
        bool date;
        DWORD flags;
        // Null selects the locale's own format as shaped by the flags; otherwise quoted text in
        // the picture is literal, so hh'h'mm tt gives 03h04 PM.
        const WCHAR *pic;
        const char16_t *expect;
    } cases[] = {
        {true, DATE_LONGDATE, nullptr, u"Monday, December 07, 2026"},
        {true, DATE_SHORTDATE, nullptr, u"12/7/2026"},
        {true, 0, u"yy-MM-dd ddd MMM 'at' ''", u"26-12-07 Mon Dec at '"},
        {false, 0, nullptr, u"3:04:09 PM"},
        {false, TIME_FORCE24HOURFORMAT | TIME_NOSECONDS, nullptr, u"15:04"},
        {false, 0, u"hh'h'mm tt", u"03h04 PM"},
    };
    for (const Case &c : cases) {
        int n = c.date ? GetDateFormatW(LOCALE_USER_DEFAULT, c.flags, &st, c.pic, buf, 64)
                       : GetTimeFormatW(LOCALE_USER_DEFAULT, c.flags, &st, c.pic, buf, 64);
        EXPECT_EQ(std::u16string(buf), std::u16string(c.expect));
        // The result counts the terminator: "3:04:09 PM" has 10 characters and returns 11.
        EXPECT_EQ(n, static_cast<int>(std::u16string(c.expect).size()) + 1);
    }
    // A zero buffer size asks for the needed length: 25 characters plus the terminator.
    EXPECT_EQ(GetDateFormatW(0, DATE_LONGDATE, &st, nullptr, nullptr, 0), 26);
    EXPECT_EQ(GetDateFormatW(0, DATE_LONGDATE, &st, nullptr, buf, 10), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
