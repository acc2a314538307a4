// Shared pieces of the benchmarks: a device booted in a temporary root for
// the benchmark's life, the bounds on their waits, and the platform's bare
// event ping-pong between two threads (the anchor several benchmarks print
// beside their figures).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ce/device_control.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace kitbench {

struct Device {
    explicit Device(const char *prefix = "kitbench", ce::ClockMode clock = ce::ClockMode::Real) {
        root = ce::testing::MakeTempDir(prefix);
        ce::BootOptions o;
        o.root = root;
        o.clock = clock;
        ce::Boot(o);
    }
    ~Device() {
        ce::Shutdown();
        ce::testing::RemoveTree(root);
    }
    std::string root;
};

// Every wait of a benchmark is bounded: one that does not end says what it
// waited for instead of hanging the run (another run on the same machine, a
// module that stopped answering). kWaitLimitMs bounds a single wait.
inline constexpr DWORD kWaitLimitMs = 60000;

// Ends the program, saying what it waited for: a wait did not end and the
// threads that did not answer cannot be stopped safely.
[[noreturn]] inline void GiveUp(const char *what, unsigned long ms) {
    std::fprintf(stderr, "%s: gave up after %lu s waiting for %s\n", program_invocation_short_name, ms / 1000, what);
    std::_Exit(1);
}

// Polls `done` every `everyMs` of device time (0: a yield) until it holds;
// false after `limitMs`. On the virtual clock the polls move the clock.
template <class Done>
bool PollUntil(Done done, DWORD limitMs, DWORD everyMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= limitMs) return false;
        Sleep(everyMs);
    }
    return true;
}

// Bounds the waits that a time-out cannot bound without adding to what is
// measured (a blocking platform wait with a time-out takes the timed path; a
// synchronous transfer, WaitCommEvent or the driver's and updater's own calls
// take none from the benchmark): a thread of its own gives up (GiveUp) when
// the benchmark has not moved on (Beat, once an iteration: one store) for
// twice kWaitLimitMs of real time, so the single waits bounded directly fail
// first with their own message. Declared first, it covers a benchmark's
// set-up, its loop and its tear-down. It makes no platform call.
class Watchdog {
public:
    explicit Watchdog(const char *what, std::chrono::milliseconds limit = std::chrono::milliseconds(2 * kWaitLimitMs))
        : what_(what), limit_(limit), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void Beat() { beats_.store(beats_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

private:
    void Watch() {
        const auto step = std::max(limit_ / 16, std::chrono::milliseconds(100));
        uint64_t seen = beats_.load(std::memory_order_relaxed);
        auto since = std::chrono::steady_clock::now();
        std::unique_lock lk(m_);
        while (!cv_.wait_for(lk, step, [this] { return stop_; })) {
            const auto now = std::chrono::steady_clock::now();
            if (const uint64_t beats = beats_.load(std::memory_order_relaxed); beats != seen) {
                seen = beats;
                since = now;
            } else if (now - since >= limit_) {
                GiveUp(what_, static_cast<unsigned long>(limit_.count()));
            }
        }
    }

    const char *const what_;
    std::atomic<uint64_t> beats_{0};
    const std::chrono::milliseconds limit_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is set
};

// Whether the device manager lists the stream device `name` ("ZEQ5:").
inline bool DeviceListed(std::u16string_view name) {
    for (auto &d : ce::devices::ListDevices())
        if (d.name == name) return true;
    return false;
}

struct PingPong {
    HANDLE ping, pong;
    std::atomic<bool> stop{false};
};

inline DWORD Ponger(LPVOID p) {
    auto *pp = static_cast<PingPong *>(p);
    for (;;) {
        WaitForSingleObject(pp->ping, INFINITE);
        if (pp->stop) return 0;
        SetEvent(pp->pong);
    }
}

// One iteration: set the other thread's event and wait for its answer (with
// no time-out, as measured: the watchdog bounds both threads' waits).
inline void RunEventPingPong(benchmark::State &state) {
    Watchdog watchdog("the other thread's answer in the event ping-pong");
    Device d;
    PingPong pp{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, Ponger, &pp, 0, nullptr);
    for (auto _ : state) {
        SetEvent(pp.ping);
        WaitForSingleObject(pp.pong, INFINITE);
        watchdog.Beat();
    }
    pp.stop = true;
    SetEvent(pp.ping);
    if (WaitForSingleObject(t, kWaitLimitMs) != WAIT_OBJECT_0) GiveUp("the ping-pong thread's end", kWaitLimitMs);
    CloseHandle(t);
    CloseHandle(pp.ping);
    CloseHandle(pp.pong);
}

}  // namespace kitbench
