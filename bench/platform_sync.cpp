// Baseline costs of the platform's synchronisation beside the C++ standard
// library doing the same: an uncontended event set + wait, a ping-pong
// between two threads, and a critical-section enter/leave.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ce/platform.h"
#include "bench_device.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using kitbench::Device;

// The event is set by the same thread just before: the wait never blocks (a
// time-out costs nothing on that path).
void Platform_EventSetWait(benchmark::State &state) {
    Device d;
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(ev);
        if (WaitForSingleObject(ev, kitbench::kWaitLimitMs) != WAIT_OBJECT_0) {
            state.SkipWithError("the event just set was not signalled");
            break;
        }
    }
    CloseHandle(ev);
}
BENCHMARK(Platform_EventSetWait);

// As above: the flag is set under the lock just before, so the wait never
// blocks (and wait_for would read the clock first).
void Std_EventSetWait(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    for (auto _ : state) {
        {
            std::lock_guard lk(m);
            flag = true;
        }
        cv.notify_one();
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return flag; });
        flag = false;
    }
}
BENCHMARK(Std_EventSetWait);

void Platform_EventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(Platform_EventPingPong)->UseRealTime();

// Both threads wait with no time-out, as measured: the watchdog bounds them.
void Std_PingPong(benchmark::State &state) {
    kitbench::Watchdog watchdog("the other thread's answer in the std ping-pong (or its end)");
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0: main, 1: other, 2: stop
    std::thread other([&] {
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lk(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lk, [&] { return turn == 0; });
        watchdog.Beat();
    }
    {
        std::lock_guard lk(m);
        turn = 2;
    }
    cv.notify_all();
    other.join();
}
BENCHMARK(Std_PingPong)->UseRealTime();

void Platform_CriticalSection(benchmark::State &state) {
    Device d;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(Platform_CriticalSection);

void Std_RecursiveMutex(benchmark::State &state) {
    std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(Std_RecursiveMutex);

}  // namespace

BENCHMARK_MAIN();
