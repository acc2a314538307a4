// Critical sections: recursive locks whose blocking goes through the kernel's
// waits, so a thread waiting to enter counts as idle for the virtual clock.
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
    bool IsSignalledFor(const ThreadRec *t) const override { return owner == 0 || owner == t->id; }
    void Consume(ThreadRec *t) override {
        owner = t->id;
        count++;
    }
    // Owner by thread id (never reused), not by record: the record of a
    // thread that ended inside the section is freed and its memory may hold
    // a new thread's record, which must not find itself the owner.
    DWORD owner = 0;
    DWORD count = 0;
};

// Sections repaired after a fault stay reachable here (never freed).
std::vector<CsObject *> &Repaired() {
    static auto *v = new std::vector<CsObject *>;
    return *v;
}

CsObject *Impl(LPCRITICAL_SECTION cs, const char *op) {
    if (cs && cs->Magic == kLive && cs->Impl) return static_cast<CsObject *>(cs->Impl);
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s on a critical section that is %s", op,
                  !cs ? "null" : cs->Magic == kDeleted ? "deleted" : "not initialised");
    ce::ReportFault(msg);
    if (!cs) return nullptr;
    // Keep the program alive: give the section a fresh lock.
    auto *o = new CsObject;
    {
        std::lock_guard lk(K().lock);
        Repaired().push_back(o);
    }
    cs->Impl = o;
    cs->Magic = kLive;
    return o;
}

}  // namespace

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->Magic = kLive;
    cs->LockCount = 0;
    cs->OwnerThread = 0;
    cs->Impl = new CsObject;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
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
        if (!o->waitQueue_.empty()) {
            ce::ReportFault("DeleteCriticalSection while threads wait to enter it");
            return;  // leave it alive rather than free memory under the waiters
        }
    }
    cs->Magic = kDeleted;
    cs->Impl = nullptr;
    delete o;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsObject *o = Impl(cs, "EnterCriticalSection");
    if (!o) return;
    ThreadRec *self = Self();
    for (;;) {
        DWORD r;
        {
            std::unique_lock lk(K().lock);
            r = BlockOn(lk, self, {o}, false, INFINITE);
            if (r == WAIT_OBJECT_0) {
                cs->LockCount = o->count;
                cs->OwnerThread = self->id;
                return;
            }
        }
        CheckTerminated(self);
        if (self->unwinding) return;  // a thread being ended does not block again
    }
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsObject *o = Impl(cs, "TryEnterCriticalSection");
    if (!o) return FALSE;
    ThreadRec *self = Self();
    std::lock_guard lk(K().lock);
    if (!o->IsSignalledFor(self)) return FALSE;
    o->Consume(self);
    cs->LockCount = o->count;
    cs->OwnerThread = self->id;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CsObject *o = Impl(cs, "LeaveCriticalSection");
    if (!o) return;
    ThreadRec *self = Self();
    std::lock_guard lk(K().lock);
    if (o->owner != self->id || o->count == 0) {
        ce::ReportFault("LeaveCriticalSection by a thread that does not own the section");
        return;
    }
    if (--o->count == 0) {
        o->owner = 0;
        cs->OwnerThread = 0;
        Signalled(o);
    }
    cs->LockCount = o->count;
}

}  // extern "C"
