// The virtual clock's watchdog. Virtual time moves only when no platform
// thread runs; a thread that counts as running but never reaches the
// platform (blocked in a lock of its own, a Linux thread that called the
// platform once and then waits elsewhere) would freeze it silently. The
// watchdog, a plain Linux thread that is no platform thread, looks at the
// running threads' call counts in real time and reports a platform fault
// naming them when none has made a platform call for the set interval.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "kernel_internal.h"

namespace ce::kern {

std::string StallWatch::Look(std::chrono::steady_clock::time_point now) {
    uint32_t intervalMs;
    std::map<DWORD, uint32_t> counts;  // running thread -> its call count
    std::string names;
    {
        Kernel &k = K();
        std::lock_guard lk(k.lock);
        intervalMs = k.watchdogMs;
        for (auto &[id, rec] : k.threads)
            if (rec->counted) counts[id] = rec->calls.load(std::memory_order_relaxed);
        if (k.mode != ClockMode::Virtual || counts.empty() || counts != seen_) {
            seen_ = std::move(counts);
            quietSince_ = now;
            reported_ = false;
            return {};
        }
        if (reported_ || now - quietSince_ < std::chrono::milliseconds(intervalMs)) return {};
        reported_ = true;
        for (auto &[id, calls] : seen_) {
            if (!names.empty()) names += ", ";
            names += ThreadName(k.threads[id]);
        }
    }
    char msg[512];
    std::snprintf(msg, sizeof msg,
                  "virtual clock stalled: thread%s %s count%s as running but made no platform call for %u ms",
                  seen_.size() > 1 ? "s" : "", names.c_str(), seen_.size() > 1 ? "" : "s", intervalMs);
    return msg;
}

namespace {

struct Watchdog {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

Watchdog &W() {
    static auto *w = new Watchdog;
    return *w;
}

void Run() {
    Watchdog &w = W();
    StallWatch watch;
    std::unique_lock wl(w.m);
    while (!w.stop) {
        uint32_t intervalMs;
        {
            std::lock_guard lk(K().lock);
            intervalMs = K().watchdogMs;
        }
        w.cv.wait_for(wl, std::chrono::milliseconds(std::max<uint32_t>(1, std::min<uint32_t>(intervalMs / 4, 250))));
        if (w.stop) break;
        const std::string fault = watch.Look(std::chrono::steady_clock::now());
        if (!fault.empty()) ce::ReportFault(fault.c_str());
    }
}

}  // namespace

std::string ThreadName(const ThreadRec *rec) {
    char name[96];
    if (rec->adopted)
        std::snprintf(name, sizeof name, "0x%X (a Linux thread the platform adopted)", rec->id);
    else
        std::snprintf(name, sizeof name, "0x%X (process 0x%08X)", rec->id, rec->processId);
    return name;
}

void StartWatchdog() {
    Watchdog &w = W();
    std::lock_guard lk(w.m);
    if (w.thread.joinable()) return;
    w.stop = false;
    w.thread = std::thread(Run);
}

void StopWatchdog() {
    Watchdog &w = W();
    std::thread t;
    {
        std::lock_guard lk(w.m);
        w.stop = true;
        t = std::move(w.thread);
    }
    w.cv.notify_all();
    if (t.joinable()) t.join();
}

}  // namespace ce::kern

namespace ce {

void SetStallWatchdog(uint32_t ms) {
    std::lock_guard lk(kern::K().lock);
    kern::K().watchdogMs = ms;
}

}  // namespace ce
