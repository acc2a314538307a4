// Threads' run state, blocking waits and the virtual clock's advance.
//
// One kernel lock guards every waitable object's state and every wait. A
// thread counts as running from its creation (or, for a Linux thread the
// platform did not create, from its first platform call) until it blocks in a
// wait; whoever satisfies its wait makes it count as running again before it
// is woken, so "no thread runs" is exact. In virtual mode that moment moves
// the clock to the earliest deadline among the blocked waits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include <unistd.h>

#include "kernel_internal.h"

namespace ce::kern {

std::mutex &KernelLock() { return K().lock; }

thread_local ThreadRec *t_self __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Unregisters an adopted Linux thread when it ends.
struct AdoptedHolder {
    ThreadRec *rec = nullptr;
    ~AdoptedHolder() {
        if (!rec) return;
        Kernel &k = K();
        std::unique_lock lk(k.lock);
        // Mutexes it still owns are abandoned, as for a platform thread:
        // otherwise they would keep naming a record that is freed below.
        AbandonMutexes(rec);
        if (rec->object) {  // a handle was made for it (DuplicateHandle of GetCurrentThread)
            rec->object->ended = true;
            rec->object->exitCode = 0;
            rec->object->rec = nullptr;
            Signalled(rec->object.get());
        }
        if (rec->counted) {
            rec->counted = false;
            k.running--;
        }
        k.threads.erase(rec->id);
        MaybeAdvance();
        auto obj = std::move(rec->object);
        lk.unlock();
        obj.reset();
        delete rec;
        t_self = nullptr;
    }
};
thread_local AdoptedHolder t_adopted;

void Complete(WaitBlock *wb, DWORD result) {
    Kernel &k = K();
    for (size_t i = 0; i < wb->count; ++i) {
        Object *o = wb->objects[i];
        auto &q = o->waitQueue_;
        q.erase(std::remove(q.begin(), q.end(), wb), q.end());
    }
    if (wb->deadline != kNoDeadline) k.timed.erase(wb);
    wb->result = result;
    wb->done = true;
    MakeRunnable(wb->thread);
}

// Kernel lock held. Consumes and returns true when the wait can complete now.
bool TrySatisfy(ThreadRec *t, Object *const *objs, size_t n, bool waitAll, DWORD *result) {
    if (n == 0) return false;
    if (waitAll) {
        for (size_t i = 0; i < n; ++i)
            if (!objs[i]->IsSignalledFor(t)) return false;
        bool abandoned = false;
        for (size_t i = 0; i < n; ++i) {
            objs[i]->Consume(t);
            abandoned = abandoned || objs[i]->ConsumeWasAbandoned();
        }
        *result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        return true;
    }
    for (size_t i = 0; i < n; ++i) {
        if (objs[i]->IsSignalledFor(t)) {
            objs[i]->Consume(t);
            *result = (objs[i]->ConsumeWasAbandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

void TimeOutDue(uint64_t now) {
    Kernel &k = K();
    while (!k.timed.empty() && (*k.timed.begin())->deadline <= now) Complete(*k.timed.begin(), WAIT_TIMEOUT);
}

void SetSelf(ThreadRec *rec) { t_self = rec; }

ThreadRec *Self() {
    if (ThreadRec *s = t_self) {
        s->calls.store(s->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return s;
    }
    Kernel &k = K();
    auto *rec = new ThreadRec;
    rec->adopted = true;
    std::lock_guard lk(k.lock);
    rec->id = k.nextThreadId;
    k.nextThreadId += 4;
    rec->counted = true;
    k.running++;
    k.threads[rec->id] = rec;
    t_self = rec;
    t_adopted.rec = rec;
    return rec;
}

void MakeRunnable(ThreadRec *t) {
    Kernel &k = K();
    if (!t->counted && !t->suspended) {
        t->counted = true;
        k.running++;
    }
    t->cv.notify_one();
}

void StopRunning(ThreadRec *t) {
    Kernel &k = K();
    if (t->counted) {
        t->counted = false;
        k.running--;
    }
    MaybeAdvance();
}

void MaybeAdvance() {
    Kernel &k = K();
    if (k.mode != ClockMode::Virtual || k.running > 0) return;
    if (k.timed.empty()) {
        // Waiting for a person with nothing else to do is no deadlock.
        if (!k.warnedStall && !k.threads.empty() && k.personWaits == 0) {
            k.warnedStall = true;
            std::fprintf(stderr, "virtual clock: every platform thread is blocked with no time-out\n");
        }
        return;
    }
    uint64_t next = (*k.timed.begin())->deadline;
    if (next > k.virtualNow) {
        // A person's pace: the waiter whose deadline it is moves time once
        // real time has come that far (BlockOn).
        if (next > PaceLimitMs()) return;
        k.virtualNow = next;
    }
    TimeOutDue(k.virtualNow);
}

uint64_t PaceLimitMs() {
    Kernel &k = K();
    if (k.personWaits == 0) return kNoDeadline;
    const auto real = std::chrono::steady_clock::now() - k.paceFromReal;
    return k.paceFromMs + static_cast<uint64_t>(std::max<int64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(real).count(), 0));
}

void BeginPersonWaitLocked() {
    Kernel &k = K();
    if (k.personWaits++ > 0) return;
    k.paceFromMs = k.virtualNow;
    k.paceFromReal = std::chrono::steady_clock::now();
    // Timed waiters asleep until someone moves time now sleep until their
    // deadline's real time instead.
    if (k.mode == ClockMode::Virtual)
        for (WaitBlock *wb : k.timed) wb->thread->cv.notify_one();
}

void EndPersonWaitLocked() {
    Kernel &k = K();
    if (k.personWaits == 0 || --k.personWaits > 0) return;
    MaybeAdvance();  // time moves at once again
}

void Signalled(Object *obj) {
    if (obj->waitQueue_.empty()) return;
    std::vector<WaitBlock *> q = obj->waitQueue_;
    for (WaitBlock *wb : q) {
        if (wb->done) continue;
        DWORD r;
        if (TrySatisfy(wb->thread, wb->objects, wb->count, wb->waitAll, &r)) Complete(wb, r);
    }
}

void MarkTerminated(ThreadRec *t, bool deferrable) {
    if (t->adopted || t->stopping) return;
    if (!t->endRequested) t->deferrable = deferrable;
    t->deferrable = t->deferrable && deferrable;
    t->endRequested = true;
    if (t->deferrable && t->driverDepth > 0) return;  // takes effect when the driver call returns
    t->stopNow = true;
    if (t->wait && !t->wait->done && t->wait->interruptible) Complete(t->wait, kWaitEnded);
    if (t->suspended) {
        t->suspended = false;
        MakeRunnable(t);
    }
    t->cv.notify_one();
}

void StopAdoptedThreads(const ThreadRec *taker) {
    for (auto &[id, rec] : K().threads) {
        if (!rec->adopted || rec == taker || rec->stopping) continue;
        // Inside a driver's entry point it finishes that call first, so the
        // driver's own bookkeeping stays right (as for a program's end).
        rec->endRequested = true;
        rec->deferrable = true;
        rec->parkAtWait = true;
        if (rec->driverDepth == 0 && rec->wait && !rec->wait->done && rec->wait->interruptible) {
            rec->stopNow = true;
            Complete(rec->wait, kWaitEnded);
        }
    }
}

namespace {

// An adopted thread stopped by StopAdoptedThreads: it has no end of its own
// to run (no handle of its own to signal, no process), so it lets go of what
// the platform holds for it and parks. Its record stays with the parked
// Linux thread.
[[noreturn]] void ParkAdopted(ThreadRec *self) {
    Kernel &k = K();
    {
        std::lock_guard lk(k.lock);
        self->stopNow = false;
        self->stopping = true;
        AbandonMutexes(self);
        if (self->counted) {
            self->counted = false;
            k.running--;
        }
        k.threads.erase(self->id);
        MaybeAdvance();
    }
    for (;;) ::pause();
}

// A blocked waiter first watches its wait for a short while (real time, on
// either clock) with the kernel lock let go: a hand-off between two threads that
// each wait for the other (a transfer's completion routine on the bus's
// event thread, then the issuing thread) then costs no sleep and wake-up of
// the host. The wait counts as blocked all along; only then does it sleep.
constexpr unsigned kSpinBeforeSleepUs = 50;

void SpinBeforeSleep(std::unique_lock<std::mutex> &lk, const WaitBlock &wb) {
    lk.unlock();
    SpinWhile(wb.done, false, kSpinBeforeSleepUs);
    lk.lock();
}

}  // namespace

void SpinWhile(const std::atomic<bool> &flag, bool value, unsigned limitUs) {
    static const bool manyCores = std::thread::hardware_concurrency() > 1;
    if (!manyCores) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(limitUs);
    for (unsigned i = 1; flag.load(std::memory_order_acquire) == value; ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

DWORD BlockOn(std::unique_lock<std::mutex> &lk, ThreadRec *self, Object *const *objs, size_t n, bool waitAll,
              DWORD timeoutMs, bool interruptible) {
    Kernel &k = K();
    if (interruptible && self->stopNow) return kWaitEnded;
    if (interruptible && self->parkAtWait && self->driverDepth == 0) [[unlikely]] {
        self->stopNow = true;
        return kWaitEnded;
    }
    self->polls = 0;
    self->pollStallSince = {};
    DWORD result;
    if (TrySatisfy(self, objs, n, waitAll, &result)) return result;
    if (timeoutMs == 0) return WAIT_TIMEOUT;

    WaitBlock wb;
    wb.thread = self;
    wb.objects = objs;
    wb.count = n;
    wb.waitAll = waitAll;
    wb.interruptible = interruptible;
    wb.seq = ++k.waitSeq;
    wb.deadline = timeoutMs == INFINITE ? kNoDeadline : ClockNowMs() + timeoutMs;
    for (size_t i = 0; i < n; ++i) objs[i]->waitQueue_.push_back(&wb);
    if (wb.deadline != kNoDeadline) k.timed.insert(&wb);
    self->wait = &wb;
    StopRunning(self);
    SpinBeforeSleep(lk, wb);
    while (!wb.done) {
        if (k.mode == ClockMode::Real && wb.deadline != kNoDeadline) {
            auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(k.realBootNs)) +
                      std::chrono::milliseconds(wb.deadline);
            if (self->cv.wait_until(lk, at) == std::cv_status::timeout && !wb.done) Complete(&wb, WAIT_TIMEOUT);
        } else if (k.personWaits > 0 && wb.deadline != kNoDeadline) {
            // A person takes part: virtual time reaches this deadline no
            // sooner than real time does, and this waiter moves it then
            // (unless a thread runs: its next wait does).
            auto at = k.paceFromReal +
                      std::chrono::milliseconds(wb.deadline > k.paceFromMs ? wb.deadline - k.paceFromMs : 0);
            if (std::chrono::steady_clock::now() < at) {
                self->cv.wait_until(lk, at);
            } else {
                MaybeAdvance();
                if (!wb.done) self->cv.wait(lk);
            }
        } else {
            self->cv.wait(lk);
        }
    }
    self->wait = nullptr;
    return wb.result;
}

namespace {

DWORD WaitOne(Object *obj, DWORD timeoutMs, bool interruptible) {
    ThreadRec *self = Self();
    std::unique_lock lk(K().lock);
    return BlockOn(lk, self, &obj, 1, false, timeoutMs, interruptible);
}

}  // namespace

DWORD WaitObject(Object *obj, DWORD timeoutMs) {
    DWORD r = WaitOne(obj, timeoutMs, true);
    if (r == kWaitEnded) StopSelf(Self());
    return r;
}

DWORD WaitObjectOrEnd(Object *obj, DWORD timeoutMs) { return WaitOne(obj, timeoutMs, true); }

DWORD WaitObjectUninterrupted(Object *obj, DWORD timeoutMs) { return WaitOne(obj, timeoutMs, false); }

void StopIfEnded() { Checkpoint(); }

PersonRead::PersonRead() {
    Kernel &k = K();
    ThreadRec *self = SelfIfKnown();
    std::lock_guard lk(k.lock);
    BeginPersonWaitLocked();
    if (self && self->counted) {
        blocked_ = true;
        StopRunning(self);
    }
}

PersonRead::~PersonRead() {
    Kernel &k = K();
    std::lock_guard lk(k.lock);
    if (ThreadRec *self = SelfIfKnown(); blocked_ && self && !self->counted) {
        self->counted = true;
        k.running++;
    }
    EndPersonWaitLocked();
}

DriverCall::DriverCall() {
    ThreadRec *self = Self();
    {
        std::lock_guard lk(K().lock);
        if (!self->stopNow || self->stopping) {
            self->driverDepth++;
            return;
        }
    }
    StopSelf(self);
}

DriverCall::~DriverCall() {
    ThreadRec *self = Self();
    {
        std::lock_guard lk(K().lock);
        if (--self->driverDepth > 0 || !self->endRequested || self->stopping) return;
        self->stopNow = true;
    }
    StopSelf(self);
}

[[noreturn]] void StopSelf(ThreadRec *self) {
    if (self->adopted) ParkAdopted(self);
    {
        std::lock_guard lk(K().lock);
        self->stopping = true;
        self->stopNow = false;
    }
    EndThread(self, RecordedExitCode(self, 0));
    // The thread's frames are never run again: it parks for good.
    for (;;) ::pause();
}

// Rounds of polls (1000 weight each: a thousand clock reads, ten yields)
// that a polling stall takes at the least.
constexpr uint32_t kStallRounds = 1000;

void NotePoll(ThreadRec *self, uint32_t weight) {
    Kernel &k = K();
    uint64_t now = k.virtualNow.load(std::memory_order_relaxed);
    if (self->pollAt != now) {
        self->pollAt = now;
        self->polls = 0;
        self->pollStallSince = {};
        self->pollStallRounds = 0;
        self->pollStalled = false;
    }
    self->polls += weight;
    if (self->polls < 1000) return;
    self->polls = 0;
    // Polling while every other platform thread is blocked: nothing else can
    // change what it polls for except time, so time moves to the next deadline.
    std::string stalled;
    uint32_t forMs;
    {
        std::lock_guard lk(k.lock);
        if (k.mode != ClockMode::Virtual || k.running != 1 || !self->counted) {
            self->pollStallSince = {};
            return;
        }
        if (!k.timed.empty()) {
            self->pollStallSince = {};
            uint64_t next = (*k.timed.begin())->deadline;
            if (next > k.virtualNow) {
                if (next > PaceLimitMs()) return;  // a person's pace: not yet
                k.virtualNow = next;
            }
            TimeOutDue(k.virtualNow);
            return;
        }
        // No deadline to move to. A loop that only reads the clock or yields
        // a few thousand times as it works ends by itself, however slowly the
        // host runs it; one that polls for the watchdog's interval of real
        // time and kStallRounds rounds can never end: reported once per stall.
        auto realNow = std::chrono::steady_clock::now();
        if (self->pollStallSince == std::chrono::steady_clock::time_point{}) {
            self->pollStallSince = realNow;
            self->pollStallRounds = 0;
        }
        ++self->pollStallRounds;
        forMs = k.watchdogMs;
        if (self->pollStalled || self->pollStallRounds < kStallRounds ||
            realNow - self->pollStallSince < std::chrono::milliseconds(forMs))
            return;
        self->pollStalled = true;
        stalled = ThreadName(self);
    }
    ce::ReportFault(("virtual clock stalled: thread " + stalled + " has polled for " + std::to_string(forMs) +
                     " ms while every other thread waits with no time-out, so time cannot move")
                        .c_str());
}

uint64_t ClockNowMs() {
    Kernel &k = K();
    if (k.mode == ClockMode::Virtual) return k.virtualNow.load(std::memory_order_relaxed);
    uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    return (now - k.realBootNs) / 1000000u;
}

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    Checkpoint();
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    DWORD r;
    {
        // Holds only the objects named (no array of 64 to build and tear down).
        struct Holds {
            alignas(std::shared_ptr<Object>) unsigned char raw[MAXIMUM_WAIT_OBJECTS * sizeof(std::shared_ptr<Object>)];
            DWORD n = 0;
            std::shared_ptr<Object> *at(DWORD i) { return reinterpret_cast<std::shared_ptr<Object> *>(raw) + i; }
            ~Holds() {
                for (DWORD i = 0; i < n; ++i) at(i)->~shared_ptr();
            }
        } hold;
        Object *objs[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < nCount; ++i) {
            new (hold.at(i)) std::shared_ptr<Object>(LookupWaitable(lpHandles[i]));
            hold.n = i + 1;
            objs[i] = hold.at(i)->get();
            if (!objs[i]) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        if (bWaitAll && nCount > 1) {
            Object *sorted[MAXIMUM_WAIT_OBJECTS];
            std::copy(objs, objs + nCount, sorted);
            std::sort(sorted, sorted + nCount);
            if (std::adjacent_find(sorted, sorted + nCount) != sorted + nCount) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
        ThreadRec *self = SelfIfKnown();
        if (!self) self = Self();
        std::unique_lock lk(K().lock);
        r = BlockOn(lk, self, objs, nCount, bWaitAll != FALSE, dwMilliseconds);
    }
    // The objects are let go before a thread that must stop stops.
    if (r == kWaitEnded) StopSelf(Self());
    if (r == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    return r;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds) {
    Checkpoint();
    DWORD r;
    {
        std::shared_ptr<Object> hold;
        Object *o;
        if (h == kPseudoThread || h == kPseudoProcess) {
            hold = ResolvePseudo(h);
            o = hold.get();
        } else {
            o = LookupSync(h, &hold);
        }
        if (!o || !o->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        ThreadRec *self = SelfIfKnown();
        if (!self) self = Self();
        // A poll of a reset event times out without the kernel lock (as
        // BlockOn would: the poll count starts again, nothing is consumed).
        if (dwMilliseconds == 0 && !self->stopNow.load(std::memory_order_relaxed) && EventSurelyUnsignalled(o)) {
            self->polls = 0;
            return WAIT_TIMEOUT;
        }
        Object *objs[1] = {o};
        std::unique_lock lk(K().lock);
        r = BlockOn(lk, self, objs, 1, false, dwMilliseconds);
    }
    if (r == kWaitEnded) StopSelf(Self());
    if (r == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    return r;
}

void Sleep(DWORD dwMilliseconds) {
    Checkpoint();
    ThreadRec *self = Self();
    if (dwMilliseconds == 0) {
        if (K().mode == ce::ClockMode::Virtual) NotePoll(self, 100);
        std::this_thread::yield();
        Checkpoint();
        return;
    }
    DWORD r;
    {
        std::unique_lock lk(K().lock);
        r = BlockOn(lk, self, nullptr, 0, false, dwMilliseconds);
    }
    if (r == kWaitEnded) StopSelf(self);
}

}  // extern "C"
