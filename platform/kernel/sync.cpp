// Events, mutexes and semaphores.
#include <algorithm>

#include "kernel_internal.h"

namespace ce::kern {

class EventObject : public Object {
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

class MutexObject : public Object {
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
        t->ownedMutexes.push_back(this);
        if (abandoned) {
            abandoned = false;
            lastAbandoned = true;
        }
    }
    bool ConsumeWasAbandoned() const override { return lastAbandoned; }
    ~MutexObject() override {
        // A mutex can die while owned (its last handle closed by its owner).
        if (owner) {
            std::lock_guard lk(K().lock);
            if (owner) {
                auto &v = owner->ownedMutexes;
                v.erase(std::remove(v.begin(), v.end(), this), v.end());
            }
        }
    }
    ThreadRec *owner = nullptr;
    DWORD count = 0;
    bool abandoned = false;
    bool lastAbandoned = false;
};

class SemaphoreObject : public Object {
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
    for (MutexObject *m : owned) {
        m->owner = nullptr;
        m->count = 0;
        m->abandoned = true;
        Signalled(m);
    }
}

namespace {

// Creates or opens a named object of type T. Kernel lock taken here.
template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
    std::shared_ptr<Object> obj;
    DWORD err = ERROR_SUCCESS;
    {
        std::lock_guard lk(K().lock);
        if (name && *name) {
            std::u16string n(name);
            if (n.size() >= MAX_PATH) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            if (auto existing = FindNamed(n)) {
                if (!std::dynamic_pointer_cast<T>(existing)) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return nullptr;
                }
                obj = existing;
                err = ERROR_ALREADY_EXISTS;
            } else {
                obj = make();
                obj->SetName(n);
                RegisterNamed(obj);
            }
        } else {
            obj = make();
        }
    }
    HANDLE h = InsertHandle(obj);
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
    return CreateNamed<EventObject>(lpName, [&] {
        return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
    });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Object> obj;
    {
        std::lock_guard lk(K().lock);
        obj = FindNamed(lpName);
    }
    if (!std::dynamic_pointer_cast<EventObject>(obj)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return InsertHandle(obj);
}

static BOOL EventOp(HANDLE h, int op) {
    auto e = Get<EventObject>(h);
    if (!e) return FALSE;
    std::lock_guard lk(K().lock);
    switch (op) {
    case 0:  // set
        e->state_ = true;
        Signalled(e.get());
        break;
    case 1:  // reset
        e->state_ = false;
        break;
    case 2:  // pulse: release the threads waiting now, then leave it reset
        e->state_ = true;
        Signalled(e.get());
        e->state_ = false;
        break;
    }
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return EventOp(h, 0); }
BOOL ResetEvent(HANDLE h) { return EventOp(h, 1); }
BOOL PulseEvent(HANDLE h) { return EventOp(h, 2); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    ThreadRec *self = Self();
    HANDLE h = CreateNamed<MutexObject>(lpName, [] { return std::make_shared<MutexObject>(); });
    // Like the platform, the initial-owner flag counts only for a new mutex:
    // opening an existing one by name never takes it.
    if (h && bInitialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
        auto m = LookupAs<MutexObject>(h);
        std::lock_guard lk(K().lock);
        m->Consume(self);
    }
    return h;
}

BOOL ReleaseMutex(HANDLE h) {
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
        v.erase(std::remove(v.begin(), v.end(), m.get()), v.end());
        Signalled(m.get());
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(
        lpName, [&] { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); });
}

BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LPLONG lpPreviousCount) {
    auto s = Get<SemaphoreObject>(h);
    if (!s) return FALSE;
    std::lock_guard lk(K().lock);
    if (lReleaseCount <= 0 || lReleaseCount > s->max_ - s->count_) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount) *lpPreviousCount = s->count_;
    s->count_ += lReleaseCount;
    Signalled(s.get());
    return TRUE;
}

}  // extern "C"
