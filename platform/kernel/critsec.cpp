// Critical sections: recursive locks whose blocking goes through the kernel's
// waits, so a thread waiting to enter counts as idle for the virtual clock.
//
// Uncontended entering and leaving are atomic operations on the owner (a
// thread id, 0 when free) and a recursion count only the owner touches. A
// thread that finds the section taken counts itself as a waiter and blocks
// in a kernel wait; a leaving owner that sees waiters hands the section to
// the oldest of them under the kernel lock (owner set to the waiter's id, so
// no newcomer can take it in between), keeping the kernel's arrival order.
// Entering, leaving or deleting a section that was deleted or never
// initialised is a fault of the caller: it is reported loudly.
//
// Under ThreadSanitizer every section is announced as a recursive mutex (its
// implementation object is the mutex), so the sanitizer's lock-order check
// covers every CRITICAL_SECTION of every program and driver: two sections
// taken in opposite orders on two threads are reported even when they never
// met in time. The section's own atomics run inside the annotated lock and
// unlock; the kernel's wait of a contended enter and the hand-off of a
// contended leave are diverted, so the sanitizer sees the kernel lock there
// as everywhere else.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "kernel_internal.h"

#if defined(__SANITIZE_THREAD__)
#define CE_CS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CE_CS_TSAN 1
#endif
#endif
#ifdef CE_CS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ce::kern {

namespace {

#ifdef CE_CS_TSAN
// The sections the calling thread holds, as the sanitizer sees them (each
// once, however deep): a thread that ends holding sections (stopped for good,
// or returning without leaving them) keeps them owned, but the sanitizer is
// told it let them go, or deleting one later would read as destroying a
// locked mutex.
thread_local std::vector<void *> t_held;

inline void TsanCreate(void *o) { __tsan_mutex_create(o, __tsan_mutex_write_reentrant | __tsan_mutex_not_static); }
inline void TsanDestroy(void *o) { __tsan_mutex_destroy(o, __tsan_mutex_not_static); }
inline void TsanPreLock(void *o, unsigned flags = 0) { __tsan_mutex_pre_lock(o, flags); }
inline void TsanPostLock(void *o, unsigned flags = 0) {
    __tsan_mutex_post_lock(o, flags, 0);
    if (!(flags & __tsan_mutex_try_lock_failed) && std::find(t_held.begin(), t_held.end(), o) == t_held.end())
        t_held.push_back(o);
}
// `last`: the owner leaves its outermost entry.
inline void TsanPreUnlock(void *o, bool last) {
    if (last) std::erase(t_held, o);
    __tsan_mutex_pre_unlock(o, 0);
}
inline void TsanPostUnlock(void *o) { __tsan_mutex_post_unlock(o, 0); }
inline void TsanPreDivert(void *o) { __tsan_mutex_pre_divert(o, 0); }
inline void TsanPostDivert(void *o) { __tsan_mutex_post_divert(o, 0); }
constexpr unsigned kTsanTry = __tsan_mutex_try_lock;
constexpr unsigned kTsanTryFailed = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
#else
inline void TsanCreate(void *) {}
inline void TsanDestroy(void *) {}
inline void TsanPreLock(void *, unsigned = 0) {}
inline void TsanPostLock(void *, unsigned = 0) {}
inline void TsanPreUnlock(void *, bool) {}
inline void TsanPostUnlock(void *) {}
inline void TsanPreDivert(void *) {}
inline void TsanPostDivert(void *) {}
constexpr unsigned kTsanTry = 0;
constexpr unsigned kTsanTryFailed = 0;
#endif

constexpr DWORD kLive = 0xC51A11CEu;
constexpr DWORD kDeleted = 0xDEADC51Au;

class CsObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Other; }
    bool Waitable() const override { return true; }
    // A waiter is satisfied once the section was handed to it.
    bool IsSignalledFor(const ThreadRec *t) const override { return Owner() == t->id; }
    void Consume(ThreadRec *) override { SetDepth(1); }
    // Owner by thread id (never reused), not by record: the record of a
    // thread that ended inside the section is freed and its memory may hold
    // a new thread's record, which must not find itself the owner.
    // One word: the owner in the low half, the threads in the slow path
    // (changed under the kernel lock) in the high half, so a leaving owner
    // frees the section and learns whether anyone waits in one operation and
    // touches nothing more when nobody does (the section may be deleted by
    // the next owner at once).
    std::atomic<uint64_t> state{0};
    // The owner's recursion depth: the owner's alone, but written by the
    // hand-off (under the kernel lock) for the waiter it hands the section
    // to; relaxed atomic accesses, plain moves, that the sanitizer sees as
    // atomic whichever side of its lock annotations they fall on.
    std::atomic<DWORD> depth{0};
    DWORD Depth() const { return depth.load(std::memory_order_relaxed); }
    void SetDepth(DWORD d) { depth.store(d, std::memory_order_relaxed); }

    static constexpr uint64_t kOneWaiter = uint64_t(1) << 32;
    static constexpr uint64_t kWaitersMask = ~uint64_t(0xFFFFFFFFu);
    DWORD Owner() const { return DWORD(state.load(std::memory_order_relaxed)); }
    uint64_t Waiters() const { return state.load(std::memory_order_seq_cst) >> 32; }
    // Takes the section for `id` when it is free (waiters left as they are).
    bool TryTake(DWORD id, std::memory_order order) {
        uint64_t cur = state.load(std::memory_order_relaxed);
        while (DWORD(cur) == 0)
            if (state.compare_exchange_weak(cur, cur | id, order, std::memory_order_relaxed)) return true;
        return false;
    }
    // Frees the section; returns the number of threads in the slow path then.
    uint64_t Release() { return state.fetch_and(kWaitersMask, std::memory_order_seq_cst) >> 32; }
};

// Sections repaired after a fault stay reachable here (never freed).
std::vector<CsObject *> &Repaired() {
    static auto *v = new std::vector<CsObject *>;
    return *v;
}

// A section that is not live: reported, and given a fresh lock to keep the program alive.
[[gnu::noinline]] CsObject *Repair(LPCRITICAL_SECTION cs, const char *op) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s on a critical section that is %s", op,
                  !cs ? "null" : cs->Magic == kDeleted ? "deleted" : "not initialised");
    ce::ReportFault(msg);
    if (!cs) return nullptr;
    auto *o = new CsObject;
    TsanCreate(o);
    {
        std::lock_guard lk(K().lock);
        Repaired().push_back(o);
    }
    cs->Impl = o;
    cs->Magic = kLive;
    return o;
}

inline CsObject *Impl(LPCRITICAL_SECTION cs, const char *op) {
    if (cs && cs->Magic == kLive && cs->Impl) [[likely]]
        return static_cast<CsObject *>(cs->Impl);
    return Repair(cs, op);
}

inline ThreadRec *Me() {
    ThreadRec *s = SelfIfKnown();
    return s ? s : Self();
}

// Kernel lock held, section free (owner 0): gives it to the oldest waiter, if any.
void HandOff(CsObject *o) {
    for (WaitBlock *wb : o->waitQueue_) {
        if (wb->done) continue;
        if (o->TryTake(wb->thread->id, std::memory_order_acq_rel)) Signalled(o);
        return;
    }
}

void Leave(LPCRITICAL_SECTION cs, CsObject *o) {
    cs->OwnerThread = 0;
    cs->LockCount = 0;
    o->SetDepth(0);
    if (o->Release() == 0) [[likely]]
        return;
    // A thread is on its way to wait (or waits): under the kernel lock it is
    // either queued by now or will find the section free itself.
    TsanPreDivert(o);
    {
        std::lock_guard lk(K().lock);
        if (o->Owner() == 0) HandOff(o);
    }
    TsanPostDivert(o);
}

}  // namespace

void ForgetHeldSectionsForSanitizer() {
#ifdef CE_CS_TSAN
    for (void *o : t_held) {
        __tsan_mutex_pre_unlock(o, __tsan_mutex_recursive_unlock);
        __tsan_mutex_post_unlock(o, 0);
    }
    t_held.clear();
#endif
}

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    cs->Magic = kLive;
    cs->LockCount = 0;
    cs->OwnerThread = 0;
    cs->Impl = new CsObject;
    TsanCreate(cs->Impl);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    if (!cs || cs->Magic != kLive || !cs->Impl) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "DeleteCriticalSection on a section that is %s",
                      cs && cs->Magic == kDeleted ? "already deleted" : "not initialised");
        ce::ReportFault(msg);
        return;
    }
    auto *o = static_cast<CsObject *>(cs->Impl);
    {
        std::lock_guard lk(K().lock);
        if (!o->waitQueue_.empty() || o->Waiters() != 0) {
            ce::ReportFault("DeleteCriticalSection while threads wait to enter it");
            return;  // leave it alive rather than free memory under the waiters
        }
    }
    cs->Magic = kDeleted;
    cs->Impl = nullptr;
    TsanDestroy(o);
    delete o;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "EnterCriticalSection");
    if (!o) return;
    ThreadRec *self = Me();
    const DWORD me = self->id;
    TsanPreLock(o);
    if (o->Owner() == me) {
        o->SetDepth(o->Depth() + 1);
        cs->LockCount = o->Depth();
        TsanPostLock(o);
        return;
    }
    if (o->TryTake(me, std::memory_order_acquire)) [[likely]] {
        o->SetDepth(1);
        cs->LockCount = 1;
        cs->OwnerThread = me;
        TsanPostLock(o);
        return;
    }
    // Contended: wait in the kernel until the section is handed over.
    DWORD r;
    TsanPreDivert(o);
    {
        std::unique_lock lk(K().lock);
        o->state.fetch_add(CsObject::kOneWaiter, std::memory_order_seq_cst);
        if (o->TryTake(me, std::memory_order_seq_cst)) {
            o->SetDepth(1);
            r = WAIT_OBJECT_0;
        } else {
            CsObject *one = o;
            Object *objs[1] = {one};
            r = BlockOn(lk, self, objs, 1, false, INFINITE);
        }
        o->state.fetch_sub(CsObject::kOneWaiter, std::memory_order_relaxed);
        if (r == WAIT_OBJECT_0 && self->stopNow) {
            // Ended as the section came to it: it never returns to its code,
            // so it passes the section on rather than keep it for ever.
            o->SetDepth(0);
            o->Release();
            HandOff(o);
            r = kWaitEnded;
        }
    }
    // Never returns without ownership: a thread ended while it waited stops here.
    if (r != WAIT_OBJECT_0) StopSelf(self);
    TsanPostDivert(o);
    cs->LockCount = o->Depth();
    cs->OwnerThread = me;
    TsanPostLock(o);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "TryEnterCriticalSection");
    if (!o) return FALSE;
    const DWORD me = Me()->id;
    TsanPreLock(o, kTsanTry);
    if (o->Owner() == me) {
        o->SetDepth(o->Depth() + 1);
        cs->LockCount = o->Depth();
        TsanPostLock(o, kTsanTry);
        return TRUE;
    }
    if (!o->TryTake(me, std::memory_order_acquire)) {
        TsanPostLock(o, kTsanTryFailed);
        return FALSE;
    }
    o->SetDepth(1);
    cs->LockCount = 1;
    cs->OwnerThread = me;
    TsanPostLock(o, kTsanTry);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "LeaveCriticalSection");
    if (!o) return;
    const DWORD me = Me()->id;
    if (o->Owner() != me || o->Depth() == 0) {
        ce::ReportFault("LeaveCriticalSection by a thread that does not own the section");
        return;
    }
    TsanPreUnlock(o, o->Depth() == 1);
    o->SetDepth(o->Depth() - 1);
    if (o->Depth() > 0) {
        cs->LockCount = o->Depth();
        TsanPostUnlock(o);
        return;
    }
    Leave(cs, o);
    TsanPostUnlock(o);
}

}  // extern "C"
