// The handle table and the namespace of named objects.
//
// A handle encodes a slot index and the slot's generation. Closing a handle
// bumps the generation, so a closed or stale handle never names a newer
// object. Lock order: the kernel lock may be held when the table lock is
// taken, never the other way round.
#include <deque>
#include <map>

#include "kernel_internal.h"

namespace ce::kern {

namespace {

constexpr uint32_t kIndexBits = 22;
constexpr uint32_t kMaxSlots = 1u << kIndexBits;

struct Slot {
    std::shared_ptr<Object> obj;
    uint32_t gen = 1;
    DWORD owner = 0;
};

struct Table {
    Table() { MakeAdaptive(lock); }
    std::mutex lock;
    std::vector<Slot> slots = std::vector<Slot>(1);  // slot 0 is never used
    std::deque<uint32_t> freeSlots;                   // reused oldest first
    uint64_t open = 0;
};

Table &T() {
    static Table *t = new Table;
    return *t;
}

HANDLE Encode(uint32_t index, uint32_t gen) {
    uint64_t v = ((static_cast<uint64_t>(gen) << kIndexBits) | index) << 2;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

bool Decode(HANDLE h, uint32_t *index, uint32_t *gen) {
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    if (v == 0 || (v & 3) != 0) return false;
    v >>= 2;
    *index = static_cast<uint32_t>(v & (kMaxSlots - 1));
    *gen = static_cast<uint32_t>(v >> kIndexBits);
    return *index != 0;
}

void AfterRemove(const std::shared_ptr<Object> &obj, DWORD owner) {
    int left = --obj->handleCount_;
    obj->OnHandleClosed(owner);
    if (left == 0) obj->OnLastHandleClosed();
}

// Every removal of a handle moves the epoch on; a thread's cache of looked-up
// objects is valid only for the epoch it was filled in.
std::atomic<uint64_t> g_closeEpoch{1};

bool Cacheable(const Object &o) {
    ObjectKind k = o.Kind();
    return k == ObjectKind::Event || k == ObjectKind::Mutex || k == ObjectKind::Semaphore;
}

std::map<std::u16string, std::weak_ptr<Object>> &Names() {
    static auto *m = new std::map<std::u16string, std::weak_ptr<Object>>;
    return *m;
}

}  // namespace

HANDLE InsertHandleFor(DWORD processId, std::shared_ptr<Object> obj) {
    if (!obj) return nullptr;
    Table &t = T();
    std::lock_guard lk(t.lock);
    uint32_t index;
    if (!t.freeSlots.empty() && (t.freeSlots.size() > 64 || t.slots.size() >= kMaxSlots)) {
        index = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else if (t.slots.size() < kMaxSlots) {
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
    } else {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    Slot &s = t.slots[index];
    obj->handleCount_++;
    s.obj = std::move(obj);
    s.owner = processId;
    t.open++;
    return Encode(index, s.gen);
}

HANDLE InsertHandle(std::shared_ptr<Object> obj) { return InsertHandleFor(Self()->currentProcess, std::move(obj)); }

std::shared_ptr<Object> Lookup(HANDLE h) {
    uint32_t index, gen;
    if (!Decode(h, &index, &gen)) return nullptr;
    Table &t = T();
    std::lock_guard lk(t.lock);
    if (index >= t.slots.size()) return nullptr;
    Slot &s = t.slots[index];
    if (s.gen != gen || !s.obj) return nullptr;
    return s.obj;
}

Object *LookupSync(HANDLE h, std::shared_ptr<Object> *hold) {
    ThreadRec *self = SelfIfKnown();
    if (!self) {  // a Linux thread the platform does not know yet is not adopted by a lookup
        *hold = Lookup(h);
        return hold->get();
    }
    LookupCache &c = self->lookups;
    uint64_t epoch = g_closeEpoch.load(std::memory_order_acquire);
    if (c.epoch == epoch) [[likely]] {
        for (int i = 0; i < LookupCache::kSize; ++i)
            if (c.handle[i] == h && h) return c.obj[i].get();
    }
    std::shared_ptr<Object> o = Lookup(h);
    if (!o) return nullptr;
    if (!Cacheable(*o)) {
        *hold = std::move(o);
        return hold->get();
    }
    if (c.epoch != epoch) {
        for (int i = 0; i < LookupCache::kSize; ++i) {
            c.handle[i] = nullptr;
            c.obj[i].reset();
        }
        c.epoch = epoch;
    }
    int slot = c.next;
    c.next = (c.next + 1) % LookupCache::kSize;
    c.handle[slot] = h;
    c.obj[slot] = std::move(o);
    return c.obj[slot].get();
}

std::shared_ptr<Object> RemoveHandle(HANDLE h) {
    uint32_t index, gen;
    std::shared_ptr<Object> obj;
    DWORD owner = 0;
    if (Decode(h, &index, &gen)) {
        Table &t = T();
        std::lock_guard lk(t.lock);
        if (index < t.slots.size() && t.slots[index].gen == gen && t.slots[index].obj) {
            Slot &s = t.slots[index];
            obj = std::move(s.obj);
            s.obj.reset();
            owner = s.owner;
            s.gen++;
            if (s.gen >= (1u << 30)) s.gen = 1;
            t.freeSlots.push_back(index);
            t.open--;
            g_closeEpoch.fetch_add(1, std::memory_order_release);
        }
    }
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    AfterRemove(obj, owner);
    return obj;
}

uint64_t OpenHandleCount() {
    Table &t = T();
    std::lock_guard lk(t.lock);
    return t.open;
}

uint64_t OpenHandleCountOf(DWORD processId) {
    Table &t = T();
    std::lock_guard lk(t.lock);
    uint64_t n = 0;
    for (auto &s : t.slots)
        if (s.obj && s.owner == processId) n++;
    return n;
}

// Closes every handle owned by `processId` (or all handles when `all`).
void CloseHandlesWhere(bool all, DWORD processId) {
    std::vector<std::pair<std::shared_ptr<Object>, DWORD>> closed;
    {
        Table &t = T();
        std::lock_guard lk(t.lock);
        for (uint32_t i = 1; i < t.slots.size(); ++i) {
            Slot &s = t.slots[i];
            if (!s.obj || (!all && s.owner != processId)) continue;
            closed.emplace_back(std::move(s.obj), s.owner);
            s.obj.reset();
            s.gen++;
            t.freeSlots.push_back(i);
            t.open--;
        }
        g_closeEpoch.fetch_add(1, std::memory_order_release);
    }
    for (auto &[obj, owner] : closed) AfterRemove(obj, owner);
}

void CloseAllHandles() { CloseHandlesWhere(true, 0); }

std::shared_ptr<Object> FindNamed(const std::u16string &name) {
    auto &m = Names();
    auto it = m.find(name);
    if (it == m.end()) return nullptr;
    auto o = it->second.lock();
    if (!o) m.erase(it);
    return o;
}

void RegisterNamed(const std::shared_ptr<Object> &obj) { Names()[obj->Name()] = obj; }

void UnregisterNamed(Object *obj) {
    auto &m = Names();
    auto it = m.find(obj->Name());
    if (it == m.end()) return;
    // Compared without locking the entry: a shared_ptr made here could be the
    // last one and run an object's destructor under the kernel lock.
    std::weak_ptr<Object> self = obj->weak_from_this();
    if (!it->second.owner_before(self) && !self.owner_before(it->second)) m.erase(it);
}

void ClearNamespace() {
    std::lock_guard lk(K().lock);
    Names().clear();
}

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

BOOL CloseHandle(HANDLE h) {
    Checkpoint();
    if (h == GetCurrentThread() || h == GetCurrentProcess()) return TRUE;
    return RemoveHandle(h) ? TRUE : FALSE;
}

BOOL DuplicateHandle(HANDLE, HANDLE hSource, HANDLE, LPHANDLE lpTarget, DWORD, BOOL, DWORD) {
    Checkpoint();
    // The pseudo handles of the current thread and process give real handles.
    auto o = ResolvePseudo(hSource);
    if (!o) o = Lookup(hSource);
    if (!o || !lpTarget) {
        SetLastError(o ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpTarget = InsertHandle(o);
    return *lpTarget != nullptr;
}

}  // extern "C"
