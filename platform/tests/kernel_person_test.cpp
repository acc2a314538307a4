// A person in the loop on the virtual clock: while the live view takes keys
// or a thread reads the console, time keeps to real time instead of racing
// through every timed wait, and the reading thread counts as blocked, so
// the watchdog reports no stall however long the person takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using KernelPerson = ce::testing::DeviceTest;
using namespace std::chrono_literals;

// A platform thread woken by its own time-out every `periodMs` (a module's
// periodic indication, a program's timer) until `stop` is set.
struct Ticker {
    explicit Ticker(DWORD periodMs) : period(periodMs) {
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        while (ce::WaitersOn(stop) == 0) std::this_thread::yield();
    }
    ~Ticker() {
        SetEvent(stop);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(stop);
    }
    static DWORD WINAPI Run(LPVOID p) {
        auto *t = static_cast<Ticker *>(p);
        while (WaitForSingleObject(t->stop, t->period) == WAIT_TIMEOUT) ++t->wakeups;
        return 0;
    }
    DWORD period;
    HANDLE stop, thread;
    std::atomic<int> wakeups{0};
};

// Standard input from a pipe for the span of a test: what the person types.
struct TypedInput {
    TypedInput() {
        EXPECT_EQ(pipe(fds), 0);
        saved = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        clearerr(stdin);
    }
    ~TypedInput() {
        dup2(saved, STDIN_FILENO);
        close(saved);
        close(fds[0]);
        close(fds[1]);
        clearerr(stdin);
    }
    void Type(char c) { EXPECT_EQ(write(fds[1], &c, 1), 1); }
    int fds[2] = {-1, -1};
    int saved = -1;
};

// A platform thread that reads one character of the console; its exit code is the character.
HANDLE StartConsoleRead() {
    return CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return static_cast<DWORD>(std::getchar()); }, nullptr, 0, nullptr);
}

// Until the console read waits (bounded: fails rather than hangs).
bool AwaitPersonWait() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;)
        if (ce::PersonWaits() > 0) return true;
    return false;
}

// While a person is awaited and every platform thread waits, a wait that
// times out in a minute of virtual time is not reached at once: virtual time
// and the waiter's wake-ups stay put. Once the person is done, time jumps on
// as before.
TEST_F(KernelPerson, VirtualTimeAndWakeUpsStayPutWhileAPersonIsAwaited) {
    struct Case {
        const char *name;
        bool console;  // a read of the console, else the live view taking keys
    } cases[] = {{"the live view takes keys", false}, {"a thread reads the console", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TypedInput input;
        Ticker ticker(60000);
        HANDLE reader = nullptr;
        if (c.console) {
            reader = StartConsoleRead();
            ASSERT_TRUE(AwaitPersonWait());
        } else {
            ce::BeginPersonWait();
        }
        const uint64_t v0 = ce::NowMs();
        // The test's own thread waits too (for the person's key): every
        // platform thread waits now. The person looks twice, a few ms apart.
        HANDLE key = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        uint64_t seenMs[2];
        int seenWakeups[2];
        std::thread person([&] {
            while (ce::WaitersOn(key) == 0) std::this_thread::yield();
            for (int i = 0; i < 2; ++i) {
                seenMs[i] = ce::NowMs();
                seenWakeups[i] = ticker.wakeups;
                std::this_thread::sleep_for(2ms);
            }
            if (c.console) input.Type('\n');
            SetEvent(key);
        });
        EXPECT_EQ(WaitForSingleObject(key, INFINITE), WAIT_OBJECT_0);
        person.join();
        CloseHandle(key);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(seenMs[i], v0) << "look " << i;
            EXPECT_EQ(seenWakeups[i], 0) << "look " << i;
        }
        if (c.console) {
            DWORD got = 0;
            EXPECT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(GetExitCodeThread(reader, &got));
            EXPECT_EQ(got, static_cast<DWORD>('\n'));
            CloseHandle(reader);
        } else {
            ce::EndPersonWait();
        }
        EXPECT_EQ(ce::PersonWaits(), 0u);
        // The minute passes at once again.
        const auto real = std::chrono::steady_clock::now();
        Sleep(60000);
        EXPECT_GE(ce::NowMs(), v0 + 60000);
        EXPECT_LT(std::chrono::steady_clock::now() - real, 30s);
    }
}

// While a person is awaited, time still moves (a program's timers go on),
// but never faster than real time.
TEST_F(KernelPerson, APersonsPaceLetsVirtualTimeMoveAtMostWithRealTime) {
    const auto r0 = std::chrono::steady_clock::now();
    ce::BeginPersonWait();
    const uint64_t v0 = ce::NowMs();
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            for (int i = 0; i < 10; ++i) Sleep(1);
            return 0;
        },
        nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    const uint64_t v1 = ce::NowMs();
    const auto realUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - r0);
    ce::EndPersonWait();
    CloseHandle(t);
    EXPECT_GE(v1 - v0, 10u);
    EXPECT_LE(static_cast<int64_t>(v1 - v0) * 1000, realUs.count()) << "virtual time ran ahead of real time";
}

// A read of the console counts as blocked: however long the person takes
// (a minute of the watchdog's reckoning), no stall is reported.
TEST_F(KernelPerson, AReadOfTheConsoleIsNoStallHoweverLongThePersonTakes) {
    ce::SetStallWatchdog(5000);
    TypedInput input;
    HANDLE reader = StartConsoleRead();
    EXPECT_TRUE(AwaitPersonWait());
    std::string looks[3];
    std::thread person([&] {
        // The test's thread waits for the reader: only the reader could run.
        while (ce::WaitersOn(reader) == 0) std::this_thread::yield();
        ce::kern::StallWatch watch;
        const auto t0 = std::chrono::steady_clock::now();
        looks[0] = watch.Look(t0);
        looks[1] = watch.Look(t0 + 6s);
        looks[2] = watch.Look(t0 + 60s);
        input.Type('y');
    });
    EXPECT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
    person.join();
    for (auto &l : looks) EXPECT_EQ(l, "");
    DWORD got = 0;
    EXPECT_TRUE(GetExitCodeThread(reader, &got));
    EXPECT_EQ(got, static_cast<DWORD>('y'));
    CloseHandle(reader);
}

}  // namespace
