// Shared pieces of the benchmarks: a device booted in a temporary root for
// the benchmark's life, and the platform's bare event ping-pong between two
// threads (the anchor several benchmarks print beside their figures).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <string_view>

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

// One iteration: set the other thread's event and wait for its answer.
inline void RunEventPingPong(benchmark::State &state) {
    Device d;
    PingPong pp{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, Ponger, &pp, 0, nullptr);
    for (auto _ : state) {
        SetEvent(pp.ping);
        WaitForSingleObject(pp.pong, INFINITE);
    }
    pp.stop = true;
    SetEvent(pp.ping);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(pp.ping);
    CloseHandle(pp.pong);
}

}  // namespace kitbench
