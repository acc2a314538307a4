// Control interface of the emulated device: boot and shut down, the clock's
// modes, emulated processes, and the counters tests assert on. Used by the
// launcher, the programs' start-up code and the tests; never by driver code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ce/types.h"

namespace ce {

enum class ClockMode {
    Real,     // programs: waits take real time
    Virtual,  // tests: the clock jumps to the next deadline when every platform thread is blocked
};

struct BootOptions {
    std::string root;              // device root folder on Linux (created if missing)
    ClockMode clock = ClockMode::Real;
    std::string registryFile;      // registry text file relative to root ("" = none, in memory only)
    bool loadRegistry = true;      // load registryFile at boot when it exists
    std::string platformType = "PocketPC";  // SPI_GETPLATFORMTYPE answer
    uint32_t bootTickOffset = 0;   // GetTickCount at boot (to test wrap-around)
};

// Boots the emulated device. Only one device runs at a time in a Linux process.
// A root that PrepareRoot refuses is reported as a platform fault (the device
// then reaches no file); programs check it with PrepareRoot before they boot.
CE_API void Boot(const BootOptions &opts);
// Makes `root` ready to hold a device: creates the folder (and its parents)
// when missing and checks that it can be written. Empty when it can; else
// what is wrong with it ("it is a file, not a folder"). Never throws.
CE_API std::string PrepareRoot(const std::string &root);
// Ends the device: saves the registry (when a file is set), closes every handle left.
CE_API void Shutdown();
// Ends the device from a Linux thread outside its run, as an interrupt of the
// Linux process asks (SIGINT, SIGTERM, SIGHUP). The interrupt hooks run first
// (a live view gives the terminal back). Then every other Linux thread that
// uses the platform (a program's main thread waiting for its run) stops for
// good at its next wait: it is woken from the one it is in and never returns
// from it (inside a driver's entry point, it stops as that call returns). The
// programs still running end as a program's end does, with `exitCode`
// (given up after 5 s of platform time); the registry is saved,
// `beforeShutdown` runs, and the device shuts down as Shutdown does (the
// registry saved again). The caller ends the Linux process after it: the
// threads it stopped never run again.
CE_API void ShutdownInterrupted(DWORD exitCode, const std::function<void()> &beforeShutdown = {});
// Adds a hook ShutdownInterrupted runs first, on its caller's thread.
CE_API void AddInterruptHook(std::function<void()> hook);
CE_API bool IsBooted();
CE_API const BootOptions &CurrentBoot();

// ---- clock ----
CE_API ClockMode GetClockMode();
// Virtual mode: milliseconds of virtual time since boot.
CE_API uint64_t NowMs();
// Moves virtual time forward by `ms` (tests), waking what falls due.
CE_API void AdvanceVirtualTime(uint64_t ms);
// Sets the wall-clock date (UTC) the device reports from now on.
CE_API void SetWallClock(int year, int month, int day, int hour, int minute, int second, int ms = 0);
// Minutes east of UTC for local time (default 0).
CE_API void SetTimeZoneBias(int minutesEast);
// Virtual mode: when platform threads count as running but none of them
// makes a platform call for this long in real time (default 5000 ms, 20000
// in sanitizer builds, set again at each boot), a platform fault naming them
// is reported.
CE_API void SetStallWatchdog(uint32_t ms);
// A person takes part from BeginPersonWait to EndPersonWait (the live view
// while it takes keys; a read of the console does the same for its span).
// On the virtual clock, time then moves at most as fast as real time: while
// every platform thread waits, a deadline is reached when real time has
// come as far since the first of these spans began, so the device's timers
// keep a person's pace instead of racing ahead. Spans may overlap; any
// thread. Without one, time jumps to the next deadline at once again.
CE_API void BeginPersonWait();
CE_API void EndPersonWait();
// The spans open now, reads of the console included (tests use it to know
// that a read waits).
CE_API size_t PersonWaits();

// ---- emulated processes ----
// Runs `entry` as the main thread of a new emulated process named by the CE
// path `imagePath` (what GetModuleFileNameW answers) and waits for its end.
// When the process ends its handles are closed and the mutexes it owns abandoned.
using ProcessMain = std::function<int(const std::u16string &commandLine)>;
CE_API int RunProcess(const std::u16string &imagePath, const std::u16string &commandLine, ProcessMain entry);
// Starts the process and returns its handle (waitable; exit code via GetExitCodeProcess).
CE_API HANDLE StartProcess(const std::u16string &imagePath, const std::u16string &commandLine, ProcessMain entry);
// CE path of the image of the calling thread's process (empty for the platform itself).
CE_API std::u16string CurrentProcessImage();
// Hooks run when an emulated process ends, before its handles are closed
// (the device manager uses one to deliver the process-exit notification).
CE_API void AddProcessExitHook(std::function<void(DWORD processId)> hook);

// ---- counters for tests ----
struct Counters {
    uint64_t openHandles;         // handles open in the whole table
    uint64_t forcedTerminations;  // TerminateThread calls that ended a running thread
    uint64_t platformFaults;      // misuse the platform reported (deleted critical section, ...)
    uint64_t liveThreads;         // platform threads not yet ended
};
CE_API Counters GetCounters();
CE_API uint64_t OpenHandlesOf(DWORD processId);
// Number of threads blocked in a wait on the object `h` names (tests use it
// to know that waiters have arrived before they signal).
CE_API size_t WaitersOn(HANDLE h);
// Reports misuse of the platform by the code under test: printed to stderr and counted.
CE_API void ReportFault(const char *what);
// Last fault texts (for tests' failure messages).
CE_API std::vector<std::string> FaultLog();

}  // namespace ce
