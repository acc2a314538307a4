// Kernel object model shared by the platform's modules (not for deliverables).
//
// Every handle-backed object derives from ce::kern::Object. All state that
// waits look at is guarded by the one kernel lock (ce::kern::KernelLock()).
// A waitable object answers IsSignalledFor() and Consume() under that lock;
// whoever changes its state calls Signalled() with the lock held so that
// blocked waiters are re-evaluated.
//
// Anything in the platform or the simulator that blocks must block through
// the kernel's waits (WaitForSingleObject and friends, or kern::BlockOn), never
// on a std::condition_variable of its own: the virtual clock counts a thread
// as idle only while it is blocked in a kernel wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "ce/types.h"

namespace ce::kern {

// Makes a std::mutex that nobody has used yet one that a contended lock
// first retries for a short while before it sleeps (glibc's adaptive mutex).
// The platform's hot locks are held for a few hundred nanoseconds at a time;
// a thread that finds one taken would otherwise pay a sleep and a wake-up of
// the host, each a system call, at every hand-off between two threads.
inline void MakeAdaptive(std::mutex &m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
}

struct ThreadRec;
struct WaitBlock;

enum class ObjectKind {
    Event,
    Mutex,
    Semaphore,
    Thread,
    Process,
    File,
    FileMapping,
    FindFile,
    RegistryKey,
    MsgQueue,
    Device,
    Notification,
    Other,
};

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;
    virtual ObjectKind Kind() const = 0;

    // Waitable objects override these three; all are called with the kernel lock held.
    virtual bool Waitable() const { return false; }
    virtual bool IsSignalledFor(const ThreadRec * /*waiter*/) const { return false; }
    virtual void Consume(ThreadRec * /*waiter*/) {}
    // True when the last Consume took an abandoned mutex (WAIT_ABANDONED).
    virtual bool ConsumeWasAbandoned() const { return false; }

    // Called (without the kernel lock) when the last handle to the object closes.
    virtual void OnLastHandleClosed() {}
    // Called (without the kernel lock) when one handle to the object is closed;
    // `owner` is the process that owned the handle.
    virtual void OnHandleClosed(DWORD /*owner*/) {}

    // Named objects share one namespace (events, mutexes, semaphores, mappings, queues).
    const std::u16string &Name() const { return name_; }
    void SetName(std::u16string n) { name_ = std::move(n); }

    // Waiters currently blocked on this object, oldest first (kernel lock).
    std::vector<WaitBlock *> waitQueue_;
    // Open handles naming this object (maintained by the handle table).
    std::atomic<int> handleCount_{0};

private:
    std::u16string name_;
};

// The kernel lock. Keep critical sections under it short; never call
// driver or user code while holding it.
std::mutex &KernelLock();

// Re-evaluates waiters of `obj` after its state changed. Kernel lock held.
void Signalled(Object *obj);

// Handle table.
CE_API HANDLE InsertHandle(std::shared_ptr<Object> obj);
// Inserts a handle owned by the given emulated process.
CE_API HANDLE InsertHandleFor(DWORD processId, std::shared_ptr<Object> obj);
CE_API std::shared_ptr<Object> Lookup(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(Lookup(h));
}
// Removes the handle; returns the object it named (null and ERROR_INVALID_HANDLE if stale).
CE_API std::shared_ptr<Object> RemoveHandle(HANDLE h);

// Named object namespace (case-sensitive, as on the platform). Returns the
// existing object of that name or null. Kernel lock held.
std::shared_ptr<Object> FindNamed(const std::u16string &name);
void RegisterNamed(const std::shared_ptr<Object> &obj);
void UnregisterNamed(Object *obj);

// Blocks the calling thread until the object is signalled for it or the
// time-out passes, like WaitForSingleObject on an object that has no handle.
// A thread that was ended (TerminateThread, its process's end) stops here
// for good: the call never returns to it.
CE_API DWORD WaitObject(Object *obj, DWORD timeoutMs);

// Result of WaitObjectOrEnd for a thread that must stop.
constexpr DWORD kWaitEnded = 0xFFFFFFFEu;
// Like WaitObject, but a thread that must stop gets kWaitEnded instead of
// stopping: the caller takes back what it holds for the thread (a transfer
// on the caller's buffer, a queued request) and then calls StopIfEnded().
CE_API DWORD WaitObjectOrEnd(Object *obj, DWORD timeoutMs);
// A wait that the end of the thread does not cut short (finishing a
// cancellation that completes at once).
CE_API DWORD WaitObjectUninterrupted(Object *obj, DWORD timeoutMs);
// Stops the calling thread for good when it was ended.
CE_API void StopIfEnded();

// Marks the rest of a scope as a call inside a driver's entry point (the
// device manager's stream calls). The end of the thread's process waits for
// the call to return (IOCTL_PSL_NOTIFY tells the driver to let it go); the
// end takes effect when the scope closes. A thread whose end was asked
// before the call stops on entering the scope, before the driver is called.
class CE_API DriverCall {
public:
    DriverCall();
    ~DriverCall();
    DriverCall(const DriverCall &) = delete;
    DriverCall &operator=(const DriverCall &) = delete;
};

// The rest of a scope waits for a person (a read of the console, the live
// view's key read): the calling platform thread counts as blocked, as in a
// kernel wait, so no stall is reported however long the person takes, and
// a person takes part meanwhile (ce::BeginPersonWait: virtual time keeps to
// real time). A Linux thread the platform does not know stays unknown. Not
// a platform call: a thread ended meanwhile stops at its next one.
class CE_API PersonRead {
public:
    PersonRead();
    ~PersonRead();
    PersonRead(const PersonRead &) = delete;
    PersonRead &operator=(const PersonRead &) = delete;

private:
    bool blocked_ = false;
};

// What the virtual clock's watchdog does on each of its looks (its own Linux
// thread looks every quarter interval, in real time): notes the running
// platform threads' call counts. Looks that find the same counts for the
// interval (ce::SetStallWatchdog) answer the fault text naming the threads,
// once per stall; any other look answers empty. Tests look at the instants
// they choose.
class CE_API StallWatch {
public:
    std::string Look(std::chrono::steady_clock::time_point now);

private:
    std::map<DWORD, uint32_t> seen_;
    std::chrono::steady_clock::time_point quietSince_{};
    bool reported_ = false;
};

// Runs the rest of a scope as the device manager's own process (kernel mode):
// handles created by driver code during a call from a program belong to the
// platform, not to the calling program.
class CE_API KernelModeScope {
public:
    KernelModeScope();
    ~KernelModeScope();
    KernelModeScope(const KernelModeScope &) = delete;
    KernelModeScope &operator=(const KernelModeScope &) = delete;

private:
    DWORD saved_;
};

// Boot hooks: each platform module registers what it does when the emulated
// device boots and shuts down. Lower `order` boots first and shuts down last.
struct BootHook {
    int order;
    std::function<void()> onBoot;
    std::function<void()> onShutdown;
};
CE_API void RegisterBootHook(BootHook hook);
// Registers a hook at load time: `static ce::kern::BootHookRegistrar r{{10, boot, shutdown}};`
struct BootHookRegistrar {
    explicit BootHookRegistrar(BootHook h) { RegisterBootHook(std::move(h)); }
};

// A lock for state of the platform or the simulator that may be held across
// a wait on the platform clock (a simulated module's answer that takes its
// time, say). Uncontended, taking and leaving it are one atomic operation
// each, as for a std::mutex; a thread that finds it held blocks in a kernel
// wait, so virtual time sees it blocked and moves on (on a std::mutex it
// would count as running, and time would stop for good). Not recursive.
// Like a std::mutex, taking it is no platform call: an ended thread stops at
// its next one, and the end of a thread does not cut its wait short.
class CE_API WaitLock {
public:
    WaitLock() = default;
    WaitLock(const WaitLock &) = delete;
    WaitLock &operator=(const WaitLock &) = delete;
    void lock() {
        if (!try_lock()) LockSlow();
    }
    bool try_lock() {
        uint32_t v = state_.load(std::memory_order_relaxed);
        while (!(v & kHeld))
            if (state_.compare_exchange_weak(v, v | kHeld, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void unlock() {
        if (state_.fetch_and(~kHeld, std::memory_order_seq_cst) != kHeld) WakeWaiters();
    }

private:
    // What a blocked thread waits on: signalled while the lock is free.
    class Free : public Object {
    public:
        explicit Free(const WaitLock &lock) : lock_(lock) {}
        ObjectKind Kind() const override { return ObjectKind::Other; }
        bool Waitable() const override { return true; }
        bool IsSignalledFor(const ThreadRec *) const override {
            return !(lock_.state_.load(std::memory_order_seq_cst) & kHeld);
        }

    private:
        const WaitLock &lock_;
    };
    void LockSlow();
    void WakeWaiters();
    static constexpr uint32_t kHeld = 1, kWaiter = 2;
    std::atomic<uint32_t> state_{0};  // bit 0: held; above it, the threads blocked or about to block
    Free free_{*this};
};

// Spins without blocking, for up to `limitUs` microseconds of real time,
// while `flag` holds `value` (another thread is about to change it); on a
// host with one core it returns at once. The caller then checks again and
// blocks if it must.
CE_API void SpinWhile(const std::atomic<bool> &flag, bool value, unsigned limitUs);

// Test seam: called in a thread's end after its process's clean-up and just
// before its record goes (its live count drops), with the thread's id. No
// platform call may be made from it. Returns the previous seam.
using ThreadEndSeam = void (*)(DWORD threadId);
CE_API ThreadEndSeam SetThreadEndSeam(ThreadEndSeam seam);

// The emulated process id of the platform itself (device manager, USB stack, drivers).
constexpr DWORD kKernelProcessId = 0x00400002u;

}  // namespace ce::kern
