// Private state of the kernel: threads, waits, the scheduler's view of which
// threads run, and the clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "ce/platform.h"

namespace ce::kern {

constexpr uint64_t kNoDeadline = UINT64_MAX;
// What GetCurrentThread() and GetCurrentProcess() return.
inline const HANDLE kPseudoThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x41));
inline const HANDLE kPseudoProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x42));

class ThreadObject;
class MutexObject;

// A thread's last synchronisation objects looked up by handle: a hit costs
// no lock and no reference count. Only events, mutexes and semaphores are
// kept (their destructors do nothing, so dropping an entry anywhere is
// harmless); the whole cache is valid for one epoch of handle removals.
struct LookupCache {
    static constexpr int kSize = 4;
    uint64_t epoch = 0;
    HANDLE handle[kSize] = {};
    std::shared_ptr<Object> obj[kSize];
    int next = 0;
};

struct ThreadRec {
    DWORD id = 0;
    DWORD processId = kKernelProcessId;      // process the thread belongs to
    DWORD currentProcess = kKernelProcessId;  // process whose handles it creates now
    bool adopted = false;                     // a Linux thread not made by CreateThread
    bool counted = false;                     // counted in Scheduler::running
    bool suspended = false;
    // The thread must stop at its next platform call. Set under the kernel
    // lock (only for platform threads), read by the thread itself without it.
    std::atomic<bool> stopNow{false};
    // Kernel lock: an end was asked for (TerminateThread, its process's end,
    // shutdown); `deferrable` while only the process's end asked, which waits
    // for the thread to leave the driver it is in (`driverDepth`).
    bool endRequested = false;
    bool deferrable = false;
    int driverDepth = 0;
    // Kernel lock: an adopted thread stops at its next wait (outside a
    // driver), never at a mere platform call (StopAdoptedThreads).
    bool parkAtWait = false;
    bool stopping = false;                    // the thread runs its end (no further stops)
    // Platform calls made (the watchdog reads it). Written by the thread only.
    std::atomic<uint32_t> calls{0};
    int priority = 251;
    std::condition_variable cv;
    WaitBlock *wait = nullptr;
    std::shared_ptr<ThreadObject> object;     // null for adopted threads
    // Mutexes the thread owns. Weak: a mutex may die while owned (its owner
    // closed its last handle), and a dead one needs no abandoning.
    std::vector<std::weak_ptr<Object>> ownedMutexes;
    // Sized once at registration: other threads clear slots (TlsAlloc) under
    // the kernel lock while the owner reads and writes its own without it.
    std::array<void *, 64> tls{};
    // Run by the thread (without the kernel lock) when it ends, by return or
    // by a stop, with its exit code (a process's main thread ends its process).
    std::function<void(DWORD)> atEnd;
    LookupCache lookups;  // the thread's own (no lock)
    // Polling without blocking (Sleep(0), clock reads) in virtual mode: since
    // when (real time) it polls with no deadline pending, and whether that
    // stall at `pollAt` was reported.
    uint64_t pollAt = 0;
    uint32_t polls = 0;
    std::chrono::steady_clock::time_point pollStallSince{};
    bool pollStalled = false;
    uint32_t pollStallRounds = 0;  // rounds of polls since pollStallSince
};

struct WaitBlock {
    ThreadRec *thread = nullptr;
    Object *const *objects = nullptr;  // the waiter's array, alive while it waits
    size_t count = 0;
    bool waitAll = false;
    bool interruptible = true;  // an end of the thread completes it with kWaitEnded
    uint64_t deadline = kNoDeadline;  // clock ms (virtual or real since boot)
    uint64_t seq = 0;
    // Set under the kernel lock; read without it by a waiter that spins
    // before it sleeps.
    std::atomic<bool> done{false};
    DWORD result = WAIT_FAILED;
};

struct DeadlineOrder {
    bool operator()(const WaitBlock *a, const WaitBlock *b) const {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
    }
};

// Kernel-wide state, guarded by KernelLock() unless noted.
struct Kernel {
    Kernel() { MakeAdaptive(lock); }
    std::mutex lock;
    std::map<DWORD, ThreadRec *> threads;       // every registered thread
    std::set<WaitBlock *, DeadlineOrder> timed;  // blocked waits with a deadline
    uint64_t waitSeq = 0;
    int running = 0;                             // registered threads not blocked
    DWORD nextThreadId = 0x1000;
    uint64_t liveThreads = 0;
    uint64_t forcedTerminations = 0;
    bool warnedStall = false;
    uint32_t watchdogMs = 5000;  // virtual mode: report running threads silent for this long

    // Threads of each emulated process. The process ends when its main
    // thread has ended and the last of its threads is gone: the last thread
    // to enter its end runs `finish` (closes the handles) while it still
    // counts; the object signals (`ended`) once every thread's record is gone,
    // so whoever sees the process ended sees none of its threads alive.
    struct ProcessThreads {
        int live = 0;     // threads not yet in their end
        int records = 0;  // threads whose record is not yet gone
        bool ending = false;
        bool cleanedUp = false;
        std::function<void()> finish;
        std::function<void()> ended;
    };
    std::map<DWORD, ProcessThreads> processes;

    // clock
    ClockMode mode = ClockMode::Real;
    std::atomic<uint64_t> virtualNow{0};  // ms since boot, virtual mode
    uint64_t realBootNs = 0;          // steady clock at boot, real mode
    int64_t wallAtBoot100ns = 0;      // FILETIME at boot (UTC)
    int biasMinutesEast = 0;
    uint32_t bootTickOffset = 0;
    // Spans in which a person takes part (the live view taking keys, a read
    // of the console). While one is open, virtual time moves at most as fast
    // as real time from the instants the first one began (virtual, real).
    int personWaits = 0;
    uint64_t paceFromMs = 0;
    std::chrono::steady_clock::time_point paceFromReal{};
};

class ThreadObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Thread; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *) const override { return ended; }
    ThreadRec *rec = nullptr;  // null once the thread is gone (kernel lock)
    bool ended = false;
    // TerminateThread recorded `exitCode`, which stays; the thread has not stopped yet.
    bool terminated = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD suspendCount = 0;
};

// The kernel (never destroyed: detached threads may outlive main).
inline Kernel &K() {
    static Kernel *k = new Kernel;
    return *k;
}

// Current thread's record, registering an adopted thread on first use.
ThreadRec *Self();
// The calling thread's record (thread-local, initial-exec for cheap checks).
extern thread_local ThreadRec *t_self __attribute__((tls_model("initial-exec")));
inline ThreadRec *SelfIfKnown() { return t_self; }
// Clock in ms since boot (virtual or real). Kernel lock not needed.
uint64_t ClockNowMs();
// Kernel lock held: a satisfied waiter becomes runnable.
void MakeRunnable(ThreadRec *t);
// Kernel lock held: the calling thread stops counting as running; may move virtual time.
void StopRunning(ThreadRec *t);
// Kernel lock held: in virtual mode, when no thread runs, move time to the
// next deadline (no further than a person's pace allows, PaceLimitMs).
void MaybeAdvance();
// Kernel lock held: the virtual time a person's pace allows now (kNoDeadline
// while no person takes part).
uint64_t PaceLimitMs();
// Kernel lock held: a span in which a person takes part begins or ends.
void BeginPersonWaitLocked();
void EndPersonWaitLocked();
// Blocks the current thread on `objs` (kernel lock held by `lk`). Returns the
// wait result, or kWaitEnded when the thread must stop (unless `interruptible`
// is false: then the end does not cut the wait short).
DWORD BlockOn(std::unique_lock<std::mutex> &lk, ThreadRec *self, Object *const *objs, size_t n, bool waitAll,
              DWORD timeoutMs, bool interruptible = true);
// Stops the calling thread for good: its end runs (handle signalled, mutexes
// abandoned, its process told) and the Linux thread parks (an adopted one
// only parks: StopAdoptedThreads). Kernel lock not held.
[[noreturn]] void StopSelf(ThreadRec *self);
// ThreadSanitizer builds: tells the sanitizer the calling thread, which is
// ending, let go of the critical sections it holds (they stay owned by it);
// nothing elsewhere.
void ForgetHeldSectionsForSanitizer();
// A platform call: counts it for the watchdog and stops the thread when it was ended.
inline void Checkpoint() {
    ThreadRec *s = SelfIfKnown();
    if (!s) return;
    s->calls.store(s->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (s->stopNow.load(std::memory_order_relaxed)) [[unlikely]]
        StopSelf(s);
}
// Kernel lock held: ends the thread's ownership of mutexes (abandoning them).
void AbandonMutexes(ThreadRec *t);
// Kernel lock held: asks a thread to end. A deferrable end (its process
// ended) waits while the thread is inside a driver; otherwise the thread is
// woken from its wait and stops at its next platform call.
void MarkTerminated(ThreadRec *t, bool deferrable);
// Kernel lock held: every Linux thread the platform adopted, but `taker`,
// stops for good at its next wait that an end cuts short (woken from one it
// is in), or, inside a driver's entry point, as that call returns; never at
// a mere platform call, where it may be halfway through the platform's own
// work (a plug starting its threads). It runs no end of its own: it lets go
// of its mutexes and parks (ShutdownInterrupted).
void StopAdoptedThreads(const ThreadRec *taker);
// Exit code recorded for the thread (ExitThread, TerminateThread, its process's end), or `fallback`.
DWORD RecordedExitCode(ThreadRec *t, DWORD fallback);
// Runs the end of a platform thread (its atEnd, its process's accounting,
// then its record's removal). The record is freed.
void EndThread(ThreadRec *rec, DWORD code);
// The object a handle names, without a lock or a reference count for events,
// mutexes and semaphores (the calling thread's cache keeps them alive until
// its next lookup); other objects are kept in `*hold`. Null when stale.
Object *LookupSync(HANDLE h, std::shared_ptr<Object> *hold);
// The waitable object a handle names, with the pseudo handles of the
// current thread and process resolved (null when there is none).
std::shared_ptr<Object> LookupWaitable(HANDLE h);
// The object a pseudo handle (GetCurrentThread/GetCurrentProcess) stands for, or null.
std::shared_ptr<Object> ResolvePseudo(HANDLE h);
// The current process's object (one is made for the platform's own process).
std::shared_ptr<Object> CurrentProcessObject();
// Virtual mode: the calling thread polls (Sleep(0), clock reads) without blocking.
void NotePoll(ThreadRec *self, uint32_t weight);

// True when `o` is an event that is reset right now (read without the kernel
// lock): a zero-time wait on it times out, and takes nothing.
bool EventSurelyUnsignalled(Object *o);

// Kernel lock held: completes every timed wait due at `now`.
void TimeOutDue(uint64_t now);

void ResetClock(const BootOptions &opts);
// A thread as faults name it: "0x1004 (process 0x00A00012)". Kernel lock held.
std::string ThreadName(const ThreadRec *rec);
// The virtual clock's watchdog (a Linux thread, not a platform thread).
void StartWatchdog();
void StopWatchdog();
void ShutdownThreads();
void CloseAllHandles();
void ClearNamespace();

}  // namespace ce::kern
