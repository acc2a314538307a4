// Device notifications: DEVDETAIL records into the listeners' message queues.
#include <algorithm>

#include "ce/device_control.h"
#include "ce/kernel.h"
#include "devices_internal.h"

namespace ce::devices::detail {

namespace {

// id is the key for removal. With all set, cls plays no part in matching.
struct Listener {
    int id;
    bool all;
    GUID cls;
    std::shared_ptr<QueueCore> queue;
};

struct Announced {
    GUID cls;
    std::u16string name;
};

struct State {
    std::mutex lock;  // outermost: taken before the device list's and the kernel lock
    std::vector<Listener> listeners;
    std::vector<Announced> others;  // attached devices announced through AnnounceDevice
    int nextId = 1;
};

State &S() {
    static auto *s = new State;
    return *s;
}

// Releases the kernel lock before returning, because PostToQueue takes it again and it isn't
// recursive.
DWORD QueueLimit(const std::shared_ptr<QueueCore> &q) {
    std::lock_guard lk(kern::KernelLock());
    return q->cbMaxMessage;
}

// DEVDETAIL: class (16), reserved (4), attached (4), name bytes (4), name with
// terminator; the name is cut to what the queue's message size allows.
void Post(const Listener &l, const GUID &cls, const std::u16string &name, bool attached) {
    constexpr size_t kHeader = 28;
    const DWORD limit = QueueLimit(l.queue);
    if (limit < kHeader + 2) return;
    // Leaves space for the terminator. A limit of 64 gives (64 - 28) / 2 - 1 = 17 characters, a
    // record of exactly 64 bytes; the smallest accepted limit, 30, gives an empty name.
    const size_t maxChars = (limit - kHeader) / 2 - 1;
    const size_t n = std::min(name.size(), maxChars);
    std::vector<BYTE> b;
    PutU32(b, 0, cls.Data1);
    PutU16(b, 4, cls.Data2);
    PutU16(b, 6, cls.Data3);
    for (int i = 0; i < 8; ++i) b.push_back(cls.Data4[i]);
    PutU32(b, 16, 0);
    PutU32(b, 20, attached ? 1 : 0);
    // Counts bytes including the terminator, so a 4-character name is stored as 10.
    PutU32(b, 24, static_cast<DWORD>((n + 1) * 2));
    for (size_t i = 0; i < n; ++i) PutU16(b, kHeader + 2 * i, name[i]);
    PutU16(b, kHeader + 2 * n, 0);
    // The result is ignored: a listener whose queue is full misses this record and doesn't hold up
    // the others.
    PostToQueue(l.queue, b.data(), static_cast<DWORD>(b.size()));
}

// Needs the notification lock. A listener to everything gets one record under the first class,
// even for a device with several; the others get one for each entry equal to their class.
void PostAll(const std::vector<GUID> &classes, const std::u16string &name, bool attached) {
    for (auto &l : S().listeners) {
        if (l.all) {
            Post(l, classes.front(), name, attached);
            continue;
        }
        for (auto &c : classes)
            if (IsEqualGUID(c, l.cls)) Post(l, c, name, attached);
    }
}

bool IsZero(const GUID &g) {
    static const GUID zero{};
    return IsEqualGUID(g, zero);
}

}  // namespace

// underLock runs with the notification lock held, so a change made there and its announcement are
// one step to a registering listener. Returning false cancels the announcement. It must not take
// this lock itself.
void Announce(const std::vector<GUID> &classes, const std::u16string &name, bool attached,
              const std::function<bool()> &underLock) {
    std::lock_guard lk(S().lock);
    if (underLock && !underLock()) return;
    if (!classes.empty()) PostAll(classes, name, attached);
}

// nextId is left running, so a registration from before the boot can't remove a newer listener by
// a reused id.
void NotifyOnBoot() {
    std::lock_guard lk(S().lock);
    S().listeners.clear();
    S().others.clear();
}

}  // namespace ce::devices::detail

using namespace ce;
using namespace ce::devices::detail;

namespace ce::devices {

void AnnounceDevice(const GUID &devClass, const std::u16string &name, bool attached) {
    std::lock_guard lk(S().lock);
    auto &o = S().others;
    // Removing first keeps one entry per name and class when an arrival is repeated, though each
    // call is still posted.
    o.erase(std::remove_if(o.begin(), o.end(),
                           [&](auto &a) { return a.name == name && IsEqualGUID(a.cls, devClass); }),
            o.end());
    if (attached) o.push_back({devClass, name});
    PostAll({devClass}, name, attached);
}

}  // namespace ce::devices

extern "C" {

CE_API HANDLE RequestDeviceNotifications(LPCGUID devclass, HANDLE hMsgQ, BOOL fAll) {
    auto q = ReadQueueOf(hMsgQ);
    if (!q) return nullptr;
    Listener l{0, !devclass || IsZero(*devclass), devclass ? *devclass : GUID{}, q};
    int id;
    {
        std::lock_guard lk(S().lock);
        l.id = id = S().nextId++;
        S().listeners.push_back(l);
        if (fAll) {
            // Devices that exist now, as arrivals (the device list is read
            // under the notification lock, so none is missed or doubled).
            std::vector<Listener> just{l};
            // With the list swapped for one holding just the newcomer, PostAll replays to it
            // alone. The second swap brings back the full list, which already includes it.
            std::swap(S().listeners, just);
            for (auto &d : ActiveDevices()) PostAll(d->classes, d->name, true);
            for (auto &a : S().others) PostAll({a.cls}, a.name, true);
            std::swap(S().listeners, just);
        }
    }
    // Captures only the id, and finds nothing to erase if a boot has already cleared the list.
    auto reg = std::make_shared<NotificationReg>([id] {
        std::lock_guard lk(S().lock);
        auto &v = S().listeners;
        v.erase(std::remove_if(v.begin(), v.end(), [id](auto &x) { return x.id == id; }), v.end());
    });
    reg->tag = 2;
    HANDLE h = kern::InsertHandle(reg);
    // Without a handle nobody could end the registration, so the listener is removed here, after
    // the notification lock is released because the callback takes it.
    if (!h) reg->Stop();
    return h;
}

CE_API BOOL StopDeviceNotifications(HANDLE h) {
    auto reg = kern::LookupAs<NotificationReg>(h);
    // The tag separates these registrations from other NotificationReg objects, which are refused.
    if (!reg || reg->tag != 2) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(h);
}

}  // extern "C"
