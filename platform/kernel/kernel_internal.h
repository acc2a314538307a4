// Private state of the kernel: threads, waits, the scheduler's view of which
// threads run, and the clock.
#pragma once

#include <array>
#include <atomic>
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

class ThreadObject;
class MutexObject;

// Thrown through a thread's own frames to end it (ExitThread, TerminateThread,
// the end of its process). Caught by the thread's start routine wrapper.
struct ThreadUnwind {};

struct ThreadRec {
    DWORD id = 0;
    DWORD processId = kKernelProcessId;      // process the thread belongs to
    DWORD currentProcess = kKernelProcessId;  // process whose handles it creates now
    bool adopted = false;                     // a Linux thread not made by CreateThread
    bool counted = false;                     // counted in Scheduler::running
    bool suspended = false;
    // TerminateThread or process end asked it to go. Written under the kernel
    // lock, read by the thread itself at its platform calls without it.
    std::atomic<bool> terminated{false};
    bool unwinding = false;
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
    // Run by the ending thread under the kernel lock once it no longer counts as live.
    std::function<void()> onFinished;
};

struct WaitBlock {
    ThreadRec *thread = nullptr;
    std::vector<Object *> objects;
    bool waitAll = false;
    uint64_t deadline = kNoDeadline;  // clock ms (virtual or real since boot)
    uint64_t seq = 0;
    bool done = false;
    DWORD result = WAIT_FAILED;
};

struct DeadlineOrder {
    bool operator()(const WaitBlock *a, const WaitBlock *b) const {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
    }
};

// Kernel-wide state, guarded by KernelLock() unless noted.
struct Kernel {
    std::mutex lock;
    std::map<DWORD, ThreadRec *> threads;       // every registered thread
    std::set<WaitBlock *, DeadlineOrder> timed;  // blocked waits with a deadline
    uint64_t waitSeq = 0;
    int running = 0;                             // registered threads not blocked
    DWORD nextThreadId = 0x1000;
    uint64_t liveThreads = 0;
    uint64_t forcedTerminations = 0;
    bool warnedStall = false;

    // Live threads of each emulated process. The process ends (handles
    // closed, object signalled) when its main thread has ended and the last
    // of its threads is gone; `finish` does that work in the last thread.
    struct ProcessThreads {
        int live = 0;
        bool ending = false;
        std::function<void()> finish;
    };
    std::map<DWORD, ProcessThreads> processes;

    // clock
    ClockMode mode = ClockMode::Real;
    std::atomic<uint64_t> virtualNow{0};  // ms since boot, virtual mode
    uint64_t realBootNs = 0;          // steady clock at boot, real mode
    int64_t wallAtBoot100ns = 0;      // FILETIME at boot (UTC)
    int biasMinutesEast = 0;
    uint32_t bootTickOffset = 0;
};

class ThreadObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Thread; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *) const override { return ended; }
    ThreadRec *rec = nullptr;  // null once the thread is gone (kernel lock)
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD suspendCount = 0;
};

Kernel &K();

// Current thread's record, registering an adopted thread on first use.
ThreadRec *Self();
// Clock in ms since boot (virtual or real). Kernel lock not needed.
uint64_t ClockNowMs();
// Kernel lock held: a satisfied waiter becomes runnable.
void MakeRunnable(ThreadRec *t);
// Kernel lock held: the calling thread stops counting as running; may move virtual time.
void StopRunning(ThreadRec *t);
// Kernel lock held: in virtual mode, when no thread runs, move time to the next deadline.
void MaybeAdvance();
// Blocks the current thread on `objs` (kernel lock held by `lk`). Returns the wait result.
DWORD BlockOn(std::unique_lock<std::mutex> &lk, ThreadRec *self, const std::vector<Object *> &objs, bool waitAll,
              DWORD timeoutMs);
// Throws ThreadUnwind when the current thread was told to end.
void CheckTerminated(ThreadRec *self);
// Kernel lock held: ends the thread's ownership of mutexes (abandoning them).
void AbandonMutexes(ThreadRec *t);
// Kernel lock held: marks a thread to end; wakes it from a wait.
void MarkTerminated(ThreadRec *t);
// Exit code recorded for the thread (ExitThread, TerminateThread, its process's end), or `fallback`.
DWORD RecordedExitCode(ThreadRec *t, DWORD fallback);

// Kernel lock held: completes every timed wait due at `now`.
void TimeOutDue(uint64_t now);

void ResetClock(const BootOptions &opts);
void ShutdownThreads();
void CloseAllHandles();
void ClearNamespace();

}  // namespace ce::kern
