// Events, mutexes and semaphores.
#include <algorithm>

#include "kernel_internal.h"

namespace ce::kern {

// Named kernel objects leave the namespace when their last handle closes,
// even while a wait still holds the object: a later create of the name makes
// a new object instead of reviving the closed one.
class NamedKernelObject : public Object {
public:
    void OnLastHandleClosed() override {
        if (Name().empty()) return;
        std::lock_guard lk(K().lock);
        if (handleCount_ == 0) UnregisterNamed(this);
    }
};

class EventObject : public NamedKernelObject {
public:
    EventObject(bool manual, bool state) : manual_(manual), state_(state) {}
    ObjectKind Kind() const override { return ObjectKind::Event; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *) const override { return state_; }
    void Consume(ThreadRec *) override {
        if (!manual_) state_ = false;
    }
    bool manual_;
    bool state_;
};

// Its owner's record lists it weakly, so it needs no destructor and may die
// anywhere, also under the kernel lock.
class MutexObject : public NamedKernelObject {
public:
    ObjectKind Kind() const override { return ObjectKind::Mutex; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *t) const override { return owner == nullptr || owner == t; }
    void Consume(ThreadRec *t) override {
        lastAbandoned = false;
        if (owner == t) {
            count++;
            return;
        }
        owner = t;
        count = 1;
        t->ownedMutexes.push_back(weak_from_this());
        if (abandoned) {
            abandoned = false;
            lastAbandoned = true;
        }
    }
    bool ConsumeWasAbandoned() const override { return lastAbandoned; }
    ThreadRec *owner = nullptr;
    DWORD count = 0;
    bool abandoned = false;
    bool lastAbandoned = false;
};

class SemaphoreObject : public NamedKernelObject {
public:
    SemaphoreObject(LONG count, LONG max) : count_(count), max_(max) {}
    ObjectKind Kind() const override { return ObjectKind::Semaphore; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *) const override { return count_ > 0; }
    void Consume(ThreadRec *) override { count_--; }
    LONG count_;
    LONG max_;
};

void AbandonMutexes(ThreadRec *t) {
    auto owned = std::move(t->ownedMutexes);
    t->ownedMutexes.clear();
    for (auto &w : owned) {
        auto m = std::static_pointer_cast<MutexObject>(w.lock());
        if (!m || m->owner != t) continue;
        m->owner = nullptr;
        m->count = 0;
        m->abandoned = true;
        Signalled(m.get());
    }
}

namespace {

// Creates or opens a named object of type T. The handle is inserted under
// the kernel lock, so the name never names an object without handles that a
// concurrent create could mistake for a closed one. `make` runs under the
// kernel lock too.
template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
    ThreadRec *self = Self();
    std::shared_ptr<Object> obj;  // released after the lock: object destructors never run under it
    HANDLE h = nullptr;
    DWORD err = ERROR_SUCCESS;
    {
        std::lock_guard lk(K().lock);
        if (name && *name) {
            std::u16string n(name);
            if (n.size() >= MAX_PATH) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            obj = FindNamed(n);
            if (obj && obj->handleCount_ == 0) obj.reset();  // last handle closed: the name is free
            if (obj) {
                if (!std::dynamic_pointer_cast<T>(obj)) {
                    err = ERROR_INVALID_HANDLE;
                } else {
                    err = ERROR_ALREADY_EXISTS;
                    h = InsertHandleFor(self->currentProcess, obj);
                }
            } else {
                obj = make(self);
                obj->SetName(n);
                RegisterNamed(obj);
                h = InsertHandleFor(self->currentProcess, obj);
            }
        } else {
            obj = make(self);
            h = InsertHandleFor(self->currentProcess, obj);
        }
    }
    if (err == ERROR_INVALID_HANDLE) {
        SetLastError(err);
        return nullptr;
    }
    if (!h) return nullptr;
    SetLastError(err);
    return h;
}

template <class T>
std::shared_ptr<T> Get(HANDLE h) {
    auto o = LookupAs<T>(h);
    if (!o) SetLastError(ERROR_INVALID_HANDLE);
    return o;
}

}  // namespace

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    Checkpoint();
    return CreateNamed<EventObject>(lpName, [&](ThreadRec *) {
        return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
    });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    Checkpoint();
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadRec *self = Self();
    std::shared_ptr<Object> obj;
    HANDLE h = nullptr;
    {
        std::lock_guard lk(K().lock);
        obj = FindNamed(lpName);
        if (std::dynamic_pointer_cast<EventObject>(obj) && obj->handleCount_ > 0)
            h = InsertHandleFor(self->currentProcess, obj);
    }
    if (!h) SetLastError(ERROR_FILE_NOT_FOUND);
    return h;
}

static BOOL EventOp(HANDLE h, int op) {
    Checkpoint();
    std::shared_ptr<Object> hold;
    Object *o = LookupSync(h, &hold);
    if (!o || o->Kind() != ObjectKind::Event) {  // only events say Event: no dynamic cast needed
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto *e = static_cast<EventObject *>(o);
    std::lock_guard lk(K().lock);
    switch (op) {
    case 0:  // set
        e->state_ = true;
        Signalled(e);
        break;
    case 1:  // reset
        e->state_ = false;
        break;
    case 2:  // pulse: release the threads waiting now, then leave it reset
        e->state_ = true;
        Signalled(e);
        e->state_ = false;
        break;
    }
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return EventOp(h, 0); }
BOOL ResetEvent(HANDLE h) { return EventOp(h, 1); }
BOOL PulseEvent(HANDLE h) { return EventOp(h, 2); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    Checkpoint();
    // Like the platform, the initial-owner flag counts only for a new mutex:
    // opening an existing one by name never takes it. A new one is owned
    // from the moment it exists, so no other thread can take it first.
    return CreateNamed<MutexObject>(lpName, [&](ThreadRec *self) {
        auto m = std::make_shared<MutexObject>();
        if (bInitialOwner) m->Consume(self);
        return m;
    });
}

BOOL ReleaseMutex(HANDLE h) {
    Checkpoint();
    auto m = Get<MutexObject>(h);
    if (!m) return FALSE;
    ThreadRec *self = Self();
    std::lock_guard lk(K().lock);
    if (m->owner != self) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->count == 0) {
        m->owner = nullptr;
        auto &v = self->ownedMutexes;
        v.erase(std::remove_if(v.begin(), v.end(), [&](auto &w) { return w.lock() == m; }), v.end());
        Signalled(m.get());
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    Checkpoint();
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(
        lpName, [&](ThreadRec *) { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); });
}

BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LPLONG lpPreviousCount) {
    Checkpoint();
    auto s = Get<SemaphoreObject>(h);
    if (!s) return FALSE;
    std::lock_guard lk(K().lock);
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lReleaseCount > s->max_ - s->count_) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount) *lpPreviousCount = s->count_;
    s->count_ += lReleaseCount;
    Signalled(s.get());
    return TRUE;
}

}  // extern "C"
