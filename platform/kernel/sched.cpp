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
#include <thread>

#include "kernel_internal.h"

namespace ce::kern {

Kernel &K() {
    static Kernel *k = new Kernel;  // never destroyed: detached threads may outlive main
    return *k;
}

std::mutex &KernelLock() { return K().lock; }

namespace {

thread_local ThreadRec *t_self = nullptr;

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
        if (rec->counted) {
            rec->counted = false;
            k.running--;
        }
        k.threads.erase(rec->id);
        MaybeAdvance();
        lk.unlock();
        delete rec;
        t_self = nullptr;
    }
};
thread_local AdoptedHolder t_adopted;

void Complete(WaitBlock *wb, DWORD result) {
    Kernel &k = K();
    for (Object *o : wb->objects) {
        auto &q = o->waitQueue_;
        q.erase(std::remove(q.begin(), q.end(), wb), q.end());
    }
    if (wb->deadline != kNoDeadline) k.timed.erase(wb);
    wb->result = result;
    wb->done = true;
    MakeRunnable(wb->thread);
}

// Kernel lock held. Consumes and returns true when the wait can complete now.
bool TrySatisfy(ThreadRec *t, const std::vector<Object *> &objs, bool waitAll, DWORD *result) {
    if (objs.empty()) return false;
    if (waitAll) {
        for (Object *o : objs)
            if (!o->IsSignalledFor(t)) return false;
        bool abandoned = false;
        for (Object *o : objs) {
            o->Consume(t);
            abandoned = abandoned || o->ConsumeWasAbandoned();
        }
        *result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        return true;
    }
    for (size_t i = 0; i < objs.size(); ++i) {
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
    if (t_self) return t_self;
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
        if (!k.warnedStall && !k.threads.empty()) {
            k.warnedStall = true;
            std::fprintf(stderr, "virtual clock: every platform thread is blocked with no time-out\n");
        }
        return;
    }
    uint64_t next = (*k.timed.begin())->deadline;
    if (next > k.virtualNow) k.virtualNow = next;
    TimeOutDue(k.virtualNow);
}

void Signalled(Object *obj) {
    if (obj->waitQueue_.empty()) return;
    std::vector<WaitBlock *> q = obj->waitQueue_;
    for (WaitBlock *wb : q) {
        if (wb->done) continue;
        DWORD r;
        if (TrySatisfy(wb->thread, wb->objects, wb->waitAll, &r)) Complete(wb, r);
    }
}

void CheckTerminated(ThreadRec *self) {
    if (self->terminated && !self->unwinding && !self->adopted) {
        self->unwinding = true;
        throw ThreadUnwind{};
    }
}

void MarkTerminated(ThreadRec *t) {
    t->terminated = true;
    if (t->wait && !t->wait->done) Complete(t->wait, WAIT_FAILED);
    if (t->suspended) {
        t->suspended = false;
        MakeRunnable(t);
    }
    t->cv.notify_one();
}

DWORD BlockOn(std::unique_lock<std::mutex> &lk, ThreadRec *self, const std::vector<Object *> &objs, bool waitAll,
              DWORD timeoutMs) {
    Kernel &k = K();
    if (self->terminated && !self->adopted) return WAIT_FAILED;
    DWORD result;
    if (TrySatisfy(self, objs, waitAll, &result)) return result;
    if (timeoutMs == 0) return WAIT_TIMEOUT;

    WaitBlock wb;
    wb.thread = self;
    wb.objects = objs;
    wb.waitAll = waitAll;
    wb.seq = ++k.waitSeq;
    wb.deadline = timeoutMs == INFINITE ? kNoDeadline : ClockNowMs() + timeoutMs;
    for (Object *o : objs) o->waitQueue_.push_back(&wb);
    if (wb.deadline != kNoDeadline) k.timed.insert(&wb);
    self->wait = &wb;
    StopRunning(self);
    while (!wb.done) {
        if (k.mode == ClockMode::Real && wb.deadline != kNoDeadline) {
            auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(k.realBootNs)) +
                      std::chrono::milliseconds(wb.deadline);
            if (self->cv.wait_until(lk, at) == std::cv_status::timeout && !wb.done) Complete(&wb, WAIT_TIMEOUT);
        } else {
            self->cv.wait(lk);
        }
    }
    self->wait = nullptr;
    return wb.result;
}

DWORD WaitObject(Object *obj, DWORD timeoutMs) {
    ThreadRec *self = Self();
    CheckTerminated(self);
    DWORD r;
    {
        std::unique_lock lk(K().lock);
        r = BlockOn(lk, self, {obj}, false, timeoutMs);
    }
    CheckTerminated(self);
    return r;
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
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Object>> hold;
    std::vector<Object *> objs;
    hold.reserve(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        auto o = Lookup(lpHandles[i]);
        if (!o || !o->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs.push_back(o.get());
        hold.push_back(std::move(o));
    }
    if (bWaitAll) {
        auto sorted = objs;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    ThreadRec *self = Self();
    CheckTerminated(self);
    DWORD r;
    {
        std::unique_lock lk(K().lock);
        r = BlockOn(lk, self, objs, bWaitAll != FALSE, dwMilliseconds);
    }
    CheckTerminated(self);
    if (r == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    return r;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds) { return WaitForMultipleObjects(1, &h, FALSE, dwMilliseconds); }

void Sleep(DWORD dwMilliseconds) {
    ThreadRec *self = Self();
    CheckTerminated(self);
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    {
        std::unique_lock lk(K().lock);
        BlockOn(lk, self, {}, false, dwMilliseconds);
    }
    CheckTerminated(self);
}

}  // extern "C"
