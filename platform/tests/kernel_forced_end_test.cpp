// Forced ends of threads (TerminateThread, the end of their program): the
// ended thread never runs its own code again, whatever it was doing. Then
// the virtual clock under polling and its watchdog, and pseudo handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "devices_test_util.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using KernelForcedEnd = DeviceTest;

void WaitUntilGone() {
    while (ce::GetCounters().liveThreads != 0) Sleep(1);
}

// A thread that only makes non-blocking platform calls stops at the next one.
struct Spinner {
    void (*op)(Spinner *);
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> returned{0};
    LONG value = 0;
    DWORD tls = 0;
    CRITICAL_SECTION cs;
    HANDLE event = nullptr;
    static DWORD Run(LPVOID p) {
        auto *s = static_cast<Spinner *>(p);
        for (;;) {
            s->entered++;
            s->op(s);
            s->returned++;
        }
    }
};

TEST_F(KernelForcedEnd, ASpinningThreadStopsAtItsNextPlatformCallOfAnyKind) {
    struct Case {
        const char *name;
        void (*op)(Spinner *);
    } cases[] = {
        {"InterlockedIncrement", [](Spinner *s) { InterlockedIncrement(&s->value); }},
        {"InterlockedCompareExchange", [](Spinner *s) { InterlockedCompareExchange(&s->value, 1, 0); }},
        {"GetTickCount", [](Spinner *) { GetTickCount(); }},
        {"TlsGetValue", [](Spinner *s) { TlsGetValue(s->tls); }},
        {"Enter/LeaveCriticalSection",
         [](Spinner *s) {
             EnterCriticalSection(&s->cs);
             LeaveCriticalSection(&s->cs);
         }},
        {"SetEvent", [](Spinner *s) { SetEvent(s->event); }},
        {"Sleep(0)", [](Spinner *) { Sleep(0); }},
    };
    expectedForcedTerminations_ = std::size(cases);
    for (const Case &c : cases) {
        Spinner s;
        s.op = c.op;
        s.tls = TlsAlloc();
        InitializeCriticalSection(&s.cs);
        s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, Spinner::Run, &s, 0, nullptr);
        while (s.returned < 1000) {
        }
        EXPECT_TRUE(TerminateThread(t, 0x21)) << c.name;
        // Real time, bounded: a thread that never stops fails the test instead of hanging it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ce::GetCounters().liveThreads != 0 && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(ce::GetCounters().liveThreads, 0u) << c.name << " did not stop";
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << c.name << ": its handle signals once it stopped";
        // It stopped inside a call, and its loop never went on.
        EXPECT_EQ(s.entered.load(), s.returned.load() + 1) << c.name;
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0x21u) << c.name;
        CloseHandle(t);
        CloseHandle(s.event);
        DeleteCriticalSection(&s.cs);  // (the stopped spinner may still own it: it never touches it again)
        TlsFree(s.tls);
    }
}

// ---- critical sections ---------------------------------------------------------

struct CsWaiter {
    CRITICAL_SECTION *cs;
    std::atomic<bool> entered{false};
    static DWORD Run(LPVOID p) {
        auto *w = static_cast<CsWaiter *>(p);
        EnterCriticalSection(w->cs);
        w->entered = true;
        LeaveCriticalSection(w->cs);
        return 0;
    }
};

TEST_F(KernelForcedEnd, AThreadEndedWhileWaitingToEnterNeverReturnsFromEnter) {
    expectedForcedTerminations_ = 1;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    CsWaiter w{&cs};
    HANDLE t = CreateThread(nullptr, 0, CsWaiter::Run, &w, 0, nullptr);
    Sleep(10);  // returns once the waiter blocks in the section's wait
    EXPECT_TRUE(TerminateThread(t, 1));
    WaitUntilGone();
    EXPECT_FALSE(w.entered) << "EnterCriticalSection returned to an ended thread";
    LeaveCriticalSection(&cs);
    // The stopped waiter neither holds the section nor is handed it.
    CsWaiter later{&cs};
    HANDLE u = CreateThread(nullptr, 0, CsWaiter::Run, &later, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(u, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(later.entered);
    CloseHandle(u);
    CloseHandle(t);
    DeleteCriticalSection(&cs);
}

// Contention: the uncontended path is skipped and the section is handed to
// the waiters one after another in their arrival order, each entering only
// when the owner has left.
TEST_F(KernelForcedEnd, ContendedSectionIsHandedToWaitersInArrivalOrder) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    struct Ctx {
        CRITICAL_SECTION *cs;
        std::string *order;
        char name;
    };
    std::string order;
    Ctx ctx[3] = {{&cs, &order, 'a'}, {&cs, &order, 'b'}, {&cs, &order, 'c'}};
    HANDLE t[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto *c = static_cast<Ctx *>(p);
                EnterCriticalSection(c->cs);
                *c->order += c->name;
                Sleep(5);  // others pile up behind the owner
                LeaveCriticalSection(c->cs);
                return 0;
            },
            &ctx[i], 0, nullptr);
        Sleep(1);  // each blocks before the next starts
    }
    order += '0';
    LeaveCriticalSection(&cs);
    EXPECT_EQ(WaitForMultipleObjects(3, t, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(order, "0abc");
    for (HANDLE h : t) CloseHandle(h);
    DeleteCriticalSection(&cs);
}

// ---- program ends --------------------------------------------------------------

class ProgramEnd : public devtest::DevicesTest {
protected:
    // Waits for a program's end and closes its handle: its exit code, or -1
    // when the end never completes (virtual time: a minute costs nothing, and
    // the test fails instead of hanging).
    static int64_t EndCodeOf(HANDLE proc) {
        DWORD code = 0;
        bool ended = WaitForSingleObject(proc, 60000) == WAIT_OBJECT_0 && GetExitCodeProcess(proc, &code);
        CloseHandle(proc);
        return ended ? int64_t{code} : -1;
    }
};

TEST_F(ProgramEnd, AThreadInsideADriverFinishesTheCallThenStops) {
    HANDLE dev = Activate();
    ASSERT_NE(dev, nullptr);
    struct Worker {
        HANDLE file;
        std::atomic<bool> ranOn{false};
        static DWORD Run(LPVOID p) {
            auto *w = static_cast<Worker *>(p);
            BYTE buf[8];
            DWORD got = 0;
            ReadFile(w->file, buf, sizeof buf, &got, nullptr);
            w->ranOn = true;
            return 0;
        }
    } w{};
    HANDLE proc = ce::StartProcess(u"\\Windows\\reader.exe", u"", [&](const std::u16string &) {
        w.file = Open();
        HANDLE t = CreateThread(nullptr, 0, Worker::Run, &w, 0, nullptr);
        CloseHandle(t);
        for (;;) {
            auto names = ctl.Names();
            if (std::find(names.begin(), names.end(), "Read") != names.end()) break;
            Sleep(1);
        }
        Sleep(1);  // the reader blocks inside the driver
        return 4;
    });
    ASSERT_EQ(EndCodeOf(proc), 4) << "the program's end never completed";
    EXPECT_FALSE(w.ranOn) << "the ended thread ran its own code after the driver call";
    EXPECT_EQ(ce::GetCounters().liveThreads, 0u);
    // The read ended inside the driver (its busy count dropped) before the close.
    auto names = ctl.Names();
    auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("ReadDone"), at("CloseDone"));
    EXPECT_LT(at("CloseDone"), static_cast<long>(names.size()));
    EXPECT_TRUE(DeactivateDevice(dev));
}

// A thread that returns just as its program ends, after the end asked it to
// stop and after the main thread is gone, is the last of the program: it runs
// the program's clean-up (here the close of a device handle, a driver call)
// to the end, and the program's end completes.
TEST_F(ProgramEnd, TheLastThreadReturningAsItsProgramEndsRunsTheCleanUpToTheEnd) {
    HANDLE dev = Activate();
    ASSERT_NE(dev, nullptr);
    struct Worker {
        uint64_t others;  // live platform threads outside the program
        HANDLE started = nullptr;
        std::atomic<bool> pastItsCalls{false};
        static DWORD Run(LPVOID p) {
            auto *w = static_cast<Worker *>(p);
            SetEvent(w->started);
            w->pastItsCalls = true;
            // No platform call from here on: the program's end asks this
            // thread to stop, its main thread ends, and only then does it return.
            while (ce::GetCounters().liveThreads > w->others + 1) std::this_thread::yield();
            return 0;
        }
    } w{ce::GetCounters().liveThreads};
    HANDLE proc = ce::StartProcess(u"\\Windows\\lastone.exe", u"", [&](const std::u16string &) {
        HANDLE file = Open();  // closed by the program's clean-up
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        w.started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, Worker::Run, &w, 0, nullptr));
        WaitForSingleObject(w.started, INFINITE);
        while (!w.pastItsCalls) {
        }
        return 8;
    });
    ASSERT_EQ(EndCodeOf(proc), 8) << "the program's end never completed";
    EXPECT_EQ(ce::GetCounters().liveThreads, w.others);
    auto names = ctl.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), "CloseDone"), names.end()) << "the device handle was not closed";
    EXPECT_TRUE(DeactivateDevice(dev));
}

// A program is seen ended only once every thread of it is gone: a worker
// held between its end and the removal of its record (through the seam)
// while the main thread ends and closes the program keeps the program from
// signalling until the worker's record is gone.
namespace endseam {
std::atomic<DWORD> heldId{0};
std::atomic<bool> held{false}, release{false};
void Hold(DWORD id) {
    if (id != heldId.load()) return;
    held = true;
    while (!release) std::this_thread::yield();
}
}  // namespace endseam

TEST_F(ProgramEnd, TheProgramSignalsOnlyAfterTheRecordOfEveryThreadIsGone) {
    using namespace endseam;
    held = release = false;
    heldId = 0;
    const uint64_t others = ce::GetCounters().liveThreads;
    const auto previous = ce::kern::SetThreadEndSeam(Hold);
    HANDLE proc = ce::StartProcess(u"\\Windows\\twoends.exe", u"", [&](const std::u16string &) {
        DWORD id = 0;
        HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, &id);
        heldId = id;
        ResumeThread(t);
        CloseHandle(t);
        while (!held) std::this_thread::yield();  // the worker sits in its end
        return 5;
    });
    // The main thread ends and runs the clean-up; only the held worker's record is left.
    while (!held) std::this_thread::yield();
    while (ce::GetCounters().liveThreads > others + 1) std::this_thread::yield();
    EXPECT_EQ(WaitForSingleObject(proc, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the program signalled its end while one of its threads was still alive";
    release = true;
    EXPECT_EQ(EndCodeOf(proc), 5);
    EXPECT_EQ(ce::GetCounters().liveThreads, others);
    ce::kern::SetThreadEndSeam(previous);
}

// A thread ended while it waits inside a destructor (noexcept) stops there:
// nothing is thrown through it.
TEST_F(KernelForcedEnd, AThreadEndedInsideADestructorStopsThere) {
    struct Holder {
        HANDLE never;
        ~Holder() { WaitForSingleObject(never, INFINITE); }
    };
    static HANDLE never;
    never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int code = ce::RunProcess(u"\\Windows\\dtor.exe", u"", [&](const std::u16string &) {
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                Holder h{never};
                return 0;
            },
            nullptr, 0, nullptr);
        CloseHandle(t);
        while (ce::WaitersOn(never) == 0) Sleep(1);
        return 6;
    });
    EXPECT_EQ(code, 6);
    EXPECT_EQ(ce::GetCounters().liveThreads, 0u);
    CloseHandle(never);
}

// A program ends with its main thread stopped by another thread: the end
// completes once every thread of it has exited or stopped.
TEST_F(KernelForcedEnd, AProgramWhoseMainThreadIsTerminatedEnds) {
    expectedForcedTerminations_ = 1;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE mainThread = nullptr;
    HANDLE proc = ce::StartProcess(u"\\Windows\\victim.exe", u"", [&](const std::u16string &) {
        {
            ce::kern::KernelModeScope kernel;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        }
        WaitForSingleObject(never, INFINITE);
        ADD_FAILURE() << "the terminated main thread returned from its wait";
        return 1;
    });
    while (ce::WaitersOn(never) == 0) Sleep(1);
    ASSERT_NE(mainThread, nullptr);
    EXPECT_TRUE(TerminateThread(mainThread, 0x99));
    EXPECT_EQ(WaitForSingleObject(proc, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(proc, &code);
    EXPECT_EQ(code, 0x99u);
    WaitUntilGone();
    CloseHandle(proc);
    CloseHandle(mainThread);
    CloseHandle(never);
}

// ---- pseudo handles --------------------------------------------------------------

TEST_F(KernelForcedEnd, PseudoHandlesOfTheCurrentThreadAndProcessDuplicateToRealHandles) {
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    struct Seen {
        HANDLE thread = nullptr, process = nullptr;
        DWORD processWait = 0, processCode = 0, pid = 0, handlesBefore = 0, handlesAfter = 0;
    } seen;
    HANDLE proc = ce::StartProcess(u"\\Windows\\dup.exe", u"", [&](const std::u16string &) {
        {
            ce::kern::KernelModeScope kernel;  // this copy outlives the program
            EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &seen.thread,
                                        0, FALSE, DUPLICATE_SAME_ACCESS));
        }
        seen.pid = GetCurrentProcessId();
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &seen.process, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        seen.processWait = WaitForSingleObject(seen.process, 0);
        GetExitCodeProcess(seen.process, &seen.processCode);
        return 12;
    });
    EXPECT_EQ(WaitForSingleObject(proc, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.processWait, static_cast<DWORD>(WAIT_TIMEOUT)) << "a running process is not signalled";
    EXPECT_EQ(seen.processCode, static_cast<DWORD>(STILL_ACTIVE)) << "the copy names the running program";
    ASSERT_NE(seen.thread, nullptr);
    ASSERT_NE(seen.process, nullptr);
    EXPECT_NE(seen.thread, GetCurrentThread());
    EXPECT_EQ(ce::OpenHandlesOf(seen.pid), 0u) << "the program's copy closes with the program";
    EXPECT_EQ(WaitForSingleObject(seen.thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(seen.thread, &code));
    EXPECT_EQ(code, 12u);
    CloseHandle(seen.thread);
    CloseHandle(proc);
}

}  // namespace

// ---- virtual time under polling ---------------------------------------------

namespace {

using KernelPolling = ce::testing::DeviceTest;

// Another platform thread that waits for good (until `ev` is set): the
// polling thread is then the only one running, with no deadline pending.
HANDLE StartWaitingForGood(HANDLE ev) {
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }, ev, 0,
        nullptr);
    while (ce::WaitersOn(ev) == 0) Sleep(1);
    return t;
}

TEST_F(KernelPolling, PollingWhileEveryOtherThreadIsBlockedLetsVirtualTimeMove) {
    struct Flag {
        std::atomic<bool> set{false};
        static DWORD Run(LPVOID p) {
            Sleep(500);
            static_cast<Flag *>(p)->set = true;
            return 0;
        }
    };
    // Sleep(0) until another thread's timed wait has passed.
    Flag f;
    HANDLE t = CreateThread(nullptr, 0, Flag::Run, &f, 0, nullptr);
    DWORD start = GetTickCount();
    for (long i = 0; !f.set && i < 200000; ++i) Sleep(0);  // bounded: fails rather than hangs
    ASSERT_TRUE(f.set) << "virtual time did not move under Sleep(0)";
    EXPECT_GE(GetTickCount() - start, 500u);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // GetTickCount read in a loop while a timed wait is pending elsewhere.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Waiter {
        HANDLE ev;
        static DWORD Run(LPVOID p) { return WaitForSingleObject(static_cast<Waiter *>(p)->ev, 2000); }
    } w{never};
    t = CreateThread(nullptr, 0, Waiter::Run, &w, 0, nullptr);
    start = GetTickCount();
    for (long i = 0; GetTickCount() - start < 1500 && i < 20000000; ++i) {
    }
    EXPECT_GE(GetTickCount() - start, 1500u) << "virtual time did not move under GetTickCount";
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(never);
}

// Polling while no wait anywhere has a time-out: time cannot move, and
// nothing else runs to change what is polled for. Once the thread has
// polled so for the watchdog's interval, the stall is reported once, naming
// the polling thread.
TEST_F(KernelPolling, PollingWithNoDeadlinePendingIsReportedAsAStall) {
    ce::SetStallWatchdog(100);
    struct Case {
        const char *name;
        void (*poll)();
    } cases[] = {
        {"GetTickCount", [] { GetTickCount(); }},
        {"QueryPerformanceCounter",
         [] {
             LARGE_INTEGER c;
             QueryPerformanceCounter(&c);
         }},
        {"Sleep(0)", [] { Sleep(0); }},
    };
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = StartWaitingForGood(never);
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", GetCurrentThreadId());
    // The polling stalls reported (the watchdog may add its own report of a
    // thread the host did not run for an interval).
    auto stalls = [] {
        std::vector<std::string> v;
        for (auto &f : ce::FaultLog())
            if (f.find("has polled for") != std::string::npos) v.push_back(f);
        return v;
    };
    for (const Case &c : cases) {
        DWORD start = GetTickCount();
        size_t before = stalls().size();
        // Real time, bounded (a loaded host yields slowly): 60 s without a
        // report fails; then polling on for a few more intervals reports
        // nothing more.
        using Clock = std::chrono::steady_clock;
        auto until = Clock::now() + std::chrono::seconds(60);
        while (stalls().size() == before && Clock::now() < until) c.poll();
        for (auto more = Clock::now() + std::chrono::milliseconds(300); Clock::now() < more;) c.poll();
        EXPECT_EQ(GetTickCount(), start) << c.name;
        auto log = stalls();
        ASSERT_EQ(log.size(), before + 1) << c.name << ": reported once";
        EXPECT_NE(log.back().find("virtual clock stalled"), std::string::npos) << log.back();
        EXPECT_NE(log.back().find(id), std::string::npos) << log.back();
        Sleep(1);  // the next instant: a new stall is reported again
    }
    SetEvent(never);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(never);
    ce::Shutdown();  // the fixture would fail the test on the faults it expects
    ce::BootOptions opts;
    opts.root = Root();
    opts.clock = ce::ClockMode::Virtual;
    ce::Boot(opts);
}

// A loop that yields a few hundred times ends by itself, however slowly a
// loaded host runs it: outlasting the interval alone is no stall.
TEST_F(KernelPolling, AShortYieldingLoopThatOutlastsTheIntervalIsNoStall) {
    ce::SetStallWatchdog(300);  // long: a loaded host may leave a thread unscheduled for tens of ms
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = StartWaitingForGood(never);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        Sleep(0);
        // Work between the yields, with platform calls that are no polls (a
        // host busy with other work makes the loop as slow).
        for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1200);
             std::chrono::steady_clock::now() < until;)
            GetCurrentThreadId();
    }
    ASSERT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
    for (auto &f : ce::FaultLog()) EXPECT_EQ(f.find("has polled for"), std::string::npos) << f;
    SetEvent(never);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(never);
}

TEST_F(KernelPolling, ThreadsThatRunWithoutPlatformCallsAreReportedByName) {
    ce::SetStallWatchdog(40);
    struct Silent {
        std::atomic<bool> go{false};
        std::atomic<bool> started{false};
        static DWORD Run(LPVOID p) {
            auto *s = static_cast<Silent *>(p);
            s->started = true;
            while (!s->go) {
            }  // runs, but never reaches the platform
            return 0;
        }
    } s;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, Silent::Run, &s, 0, &tid);
    while (!s.started) {
    }
    std::vector<std::string> log;
    for (int i = 0; i < 5000 && log.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log = ce::FaultLog();
    }
    s.go = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    ASSERT_EQ(log.size(), 1u);
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", tid);
    EXPECT_NE(log[0].find("virtual clock stalled"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(id), std::string::npos) << log[0];
    ce::Shutdown();  // the fixture would fail the test on the fault it expects
    ce::BootOptions opts;
    opts.root = Root();
    opts.clock = ce::ClockMode::Virtual;
    ce::Boot(opts);
}

}  // namespace

// ---- the uncontended paths and what they skip -------------------------------------

namespace {

using KernelFastPaths = ce::testing::DeviceTest;

// Handles looked up without the table's lock are still checked against every
// close, by this thread or another one.
TEST_F(KernelFastPaths, AHandleClosedElsewhereFailsAtOnceInTheThreadThatUsedIt) {
    struct Ctx {
        HANDLE ev;
        HANDLE go;
        HANDLE done;
        BOOL before = FALSE, after = TRUE;
        DWORD error = 0;
    } c{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *c = static_cast<Ctx *>(p);
            c->before = SetEvent(c->ev);  // looked up once: remembered by this thread
            SetEvent(c->done);
            WaitForSingleObject(c->go, INFINITE);
            c->after = SetEvent(c->ev);
            c->error = GetLastError();
            return 0;
        },
        &c, 0, nullptr);
    WaitForSingleObject(c.done, INFINITE);
    EXPECT_TRUE(CloseHandle(c.ev));
    HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // may take the freed slot
    SetEvent(c.go);
    WaitForSingleObject(t, INFINITE);
    EXPECT_TRUE(c.before);
    EXPECT_FALSE(c.after) << "a closed handle still reached its event";
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // In one thread: set, close, set again.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
    EXPECT_FALSE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
    CloseHandle(fresh);
    CloseHandle(t);
    CloseHandle(c.go);
    CloseHandle(c.done);
}

}  // namespace
