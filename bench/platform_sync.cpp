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

void Platform_EventSetWait(benchmark::State &state) {
    Device d;
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(ev);
        benchmark::DoNotOptimize(WaitForSingleObject(ev, INFINITE));
    }
    CloseHandle(ev);
}
BENCHMARK(Platform_EventSetWait);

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

void Std_PingPong(benchmark::State &state) {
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
