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
#include <cstdio>
#include <vector>

#include "kernel_internal.h"

namespace ce::kern {

namespace {

constexpr DWORD kLive = 0xC51A11CEu;
constexpr DWORD kDeleted = 0xDEADC51Au;

class CsObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Other; }
    bool Waitable() const override { return true; }
    // A waiter is satisfied once the section was handed to it.
    bool IsSignalledFor(const ThreadRec *t) const override { return Owner() == t->id; }
    void Consume(ThreadRec *) override { count = 1; }
    // Owner by thread id (never reused), not by record: the record of a
    // thread that ended inside the section is freed and its memory may hold
    // a new thread's record, which must not find itself the owner.
    // One word: the owner in the low half, the threads in the slow path
    // (changed under the kernel lock) in the high half, so a leaving owner
    // frees the section and learns whether anyone waits in one operation and
    // touches nothing more when nobody does (the section may be deleted by
    // the next owner at once).
    std::atomic<uint64_t> state{0};
    DWORD count = 0;                // the owner's recursion depth (owner only)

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
    o->count = 0;
    if (o->Release() == 0) [[likely]]
        return;
    // A thread is on its way to wait (or waits): under the kernel lock it is
    // either queued by now or will find the section free itself.
    std::lock_guard lk(K().lock);
    if (o->Owner() == 0) HandOff(o);
}

}  // namespace

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    cs->Magic = kLive;
    cs->LockCount = 0;
    cs->OwnerThread = 0;
    cs->Impl = new CsObject;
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
    delete o;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "EnterCriticalSection");
    if (!o) return;
    ThreadRec *self = Me();
    const DWORD me = self->id;
    if (o->Owner() == me) {
        cs->LockCount = ++o->count;
        return;
    }
    if (o->TryTake(me, std::memory_order_acquire)) [[likely]] {
        o->count = 1;
        cs->LockCount = 1;
        cs->OwnerThread = me;
        return;
    }
    // Contended: wait in the kernel until the section is handed over.
    DWORD r;
    {
        std::unique_lock lk(K().lock);
        o->state.fetch_add(CsObject::kOneWaiter, std::memory_order_seq_cst);
        if (o->TryTake(me, std::memory_order_seq_cst)) {
            o->count = 1;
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
            o->count = 0;
            o->Release();
            HandOff(o);
            r = kWaitEnded;
        }
    }
    // Never returns without ownership: a thread ended while it waited stops here.
    if (r != WAIT_OBJECT_0) StopSelf(self);
    cs->LockCount = o->count;
    cs->OwnerThread = me;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "TryEnterCriticalSection");
    if (!o) return FALSE;
    const DWORD me = Me()->id;
    if (o->Owner() == me) {
        cs->LockCount = ++o->count;
        return TRUE;
    }
    if (!o->TryTake(me, std::memory_order_acquire)) return FALSE;
    o->count = 1;
    cs->LockCount = 1;
    cs->OwnerThread = me;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    Checkpoint();
    CsObject *o = Impl(cs, "LeaveCriticalSection");
    if (!o) return;
    const DWORD me = Me()->id;
    if (o->Owner() != me || o->count == 0) {
        ce::ReportFault("LeaveCriticalSection by a thread that does not own the section");
        return;
    }
    if (--o->count > 0) {
        cs->LockCount = o->count;
        return;
    }
    Leave(cs, o);
}

}  // extern "C"
