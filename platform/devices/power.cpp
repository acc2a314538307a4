// Power manager: system power states, power notifications, device power
// requests, and the emulated system's suspend and resume.
#include <algorithm>
#include <cstring>

#include "ce/device_control.h"
#include "ce/internal/modules.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "devices_internal.h"

namespace ce::devices::detail {

namespace {

// Moves the emulated system between the entries of a fixed table of power states. The entry points
// that change state hold the gate for the whole change, and Suspend, Resume and Transition then
// run under it. A transition records the new state, asks the power-managed devices to follow, then
// posts a broadcast to the queues whose filter matches. The mutex in State guards only the fields
// and is let go before drivers, queues or the bus hook are called, so those may call back in.
// Listeners join through RequestPowerNotifications and leave when their registration is stopped.
struct StateDef {
    const char16_t *name;
    DWORD flag;
    int dx;  // device state asked of power-managed devices
};
// The order matters: Suspend uses index 4 and Resume index 0 directly, and StateByFlags returns
// the first entry that matches.
const StateDef kStates[] = {
    {u"on", POWER_STATE_ON, D0},
    {u"useridle", POWER_STATE_USERIDLE, D1},
    {u"systemidle", POWER_STATE_IDLE, D2},
    {u"unattended", POWER_STATE_UNATTENDED, D2},
    {u"suspend", POWER_STATE_SUSPEND, D3},
};

struct Listener {
    int id;
    DWORD filter;
    std::shared_ptr<QueueCore> queue;
};

// `suspended` is kept apart from `current`: Suspend sets it after the PowerDown calls, and Resume
// clears it after the PowerUp calls but before the state goes back to "on".
struct State {
    std::mutex lock;  // short sections only
    const StateDef *current = &kStates[0];
    bool suspended = false;
    std::vector<Listener> listeners;
    int nextId = 1;
    std::function<void(bool)> busHook;
};

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit.
State &S() {
    static auto *s = new State;
    return *s;
}

// Serialises transitions (they call drivers, which may wait).
KernelGate &Gate() {
    static auto *g = new std::shared_ptr<KernelGate>(std::make_shared<KernelGate>());
    return **g;
}

struct GateHold {
    GateHold() { Gate().Acquire(); }
    ~GateHold() { Gate().Release(); }
};

// POWER_BROADCAST: Message, Flags, Length, then Length bytes of state name;
// never shorter than the 16-byte structure.
void Broadcast(DWORD message, DWORD flags, const char16_t *name) {
    // Works on a copy, so no lock is held while posting. The copied shared pointers keep the
    // queues alive, and a listener removed meanwhile may still get this message.
    std::vector<Listener> ls;
    {
        std::lock_guard lk(S().lock);
        ls = S().listeners;
    }
    for (auto &l : ls) {
        if (!(l.filter & message)) continue;
        DWORD limit;
        {
            std::lock_guard lk(kern::KernelLock());
            limit = l.queue->cbMaxMessage;
        }
        std::u16string n = name ? name : u"";
        std::vector<BYTE> b;
        PutU32(b, 0, message);
        PutU32(b, 4, flags);
        size_t chars = name ? n.size() + 1 : 0;
        if (limit < 16) continue;
        // For "suspend", chars is 8 with the terminator, so 28 bytes are wanted. With a limit of
        // 20 it becomes (20 - 12) / 2 = 4, which sends "sus" plus a terminator and a Length of 8.
        if (12 + chars * 2 > limit) chars = (limit - 12) / 2;  // cut, keeping a terminator
        PutU32(b, 8, static_cast<DWORD>(chars * 2));
        for (size_t i = 0; i < chars; ++i) PutU16(b, 12 + 2 * i, i + 1 < chars ? n[i] : 0);
        if (b.size() < sizeof(POWER_BROADCAST)) b.resize(sizeof(POWER_BROADCAST), 0);
        PostToQueue(l.queue, b.data(), static_cast<DWORD>(b.size()));
    }
}

// Looks from the wanted state towards D0, so a device never ends in a deeper state than asked. If
// it supports D0 and D3 and D2 is wanted, the result is D0. A zero mask means nothing is known,
// and the wish passes unchanged.
int SupportedState(const Device &d, int want) {
    if (d.deviceDx == 0) return want;
    for (int s = want; s >= 0; --s)
        if (d.deviceDx & DX_MASK(s)) return s;
    return D0;
}

// Device power requests to the power-managed devices, through a handle the
// power manager opens for each request as a program would.
void SetDevicePower(int dx) {
    for (auto &dev : ActiveDevices()) {
        if (!dev->powerManaged) continue;
        auto h = OpenInternal(dev, 0, 0);
        if (!h) continue;
        // Asked until it succeeds once; a failed query is tried again at the next transition.
        if (!dev->capsKnown) {
            POWER_CAPABILITIES caps{};
            DWORD ret = 0;
            if (h->IoControl(IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof(caps), &ret)) {
                dev->capsKnown = true;
                dev->deviceDx = caps.DeviceDx;
            }
        }
        int target = SupportedState(*dev, dx);
        // powerState changes only when the driver accepts, so a refused request is repeated at the
        // next transition to that state.
        if (target != dev->powerState) {
            CEDEVICE_POWER_STATE st = static_cast<CEDEVICE_POWER_STATE>(target);
            DWORD ret = 0;
            if (h->IoControl(IOCTL_POWER_SET, nullptr, 0, &st, sizeof(st), &ret)) dev->powerState = target;
        }
        h->Release();
    }
}

// The state is stored first, so a driver that reads it during its request sees the new one.
// Listeners are told after the devices have been asked.
void Transition(const StateDef *to) {
    {
        std::lock_guard lk(S().lock);
        S().current = to;
    }
    SetDevicePower(to->dx);
    Broadcast(PBT_TRANSITION, to->flag, to->name);
}

void Suspend() {
    {
        std::lock_guard lk(S().lock);
        if (S().suspended) return;
    }
    Transition(&kStates[4]);
    auto devs = ActiveDevices();
    // Goes down in the reverse of the order Resume uses, so the last device in the list stops
    // first and starts last.
    for (auto it = devs.rbegin(); it != devs.rend(); ++it)
        if ((*it)->fn.PowerDown) {
            kern::KernelModeScope km;
            (*it)->fn.PowerDown((*it)->context);
        }
    // Copied under the lock but called outside it, so the hook may itself use IsSystemSuspended or
    // SetBusPowerHook.
    std::function<void(bool)> hook;
    {
        std::lock_guard lk(S().lock);
        S().suspended = true;
        hook = S().busHook;
    }
    if (hook) hook(true);
}

// Mirrors Suspend: the bus comes back before the drivers are powered up. Listeners get PBT_RESUME
// first, then the transition to "on".
void Resume() {
    std::function<void(bool)> hook;
    {
        std::lock_guard lk(S().lock);
        if (!S().suspended) return;
        hook = S().busHook;
    }
    if (hook) hook(false);
    for (auto &d : ActiveDevices())
        if (d->fn.PowerUp) {
            kern::KernelModeScope km;
            d->fn.PowerUp(d->context);
        }
    {
        std::lock_guard lk(S().lock);
        S().suspended = false;
    }
    Broadcast(PBT_RESUME, 0, nullptr);
    Transition(&kStates[0]);
}

const StateDef *StateByName(std::u16string_view n) {
    for (auto &s : kStates)
        if (fs::EqualNoCase(s.name, n)) return &s;
    return nullptr;
}

const StateDef *StateByFlags(DWORD flags) {
    for (auto &s : kStates)
        if (flags & s.flag) return &s;
    return nullptr;
}

}  // namespace

// Resets without calling drivers or listeners. nextId keeps counting, so a stop callback left from
// before cannot remove a newer listener with the same id.
void PowerOnBoot() {
    std::lock_guard lk(S().lock);
    S().current = &kStates[0];
    S().suspended = false;
    S().listeners.clear();
}

}  // namespace ce::devices::detail

using namespace ce;
using namespace ce::devices::detail;

namespace ce::devices {

void SuspendSystem() {
    GateHold g;
    Suspend();
}

void ResumeSystem() {
    GateHold g;
    Resume();
}

bool IsSystemSuspended() {
    std::lock_guard lk(S().lock);
    return S().suspended;
}

void SetBusPowerHook(std::function<void(bool suspend)> hook) {
    std::lock_guard lk(S().lock);
    S().busHook = std::move(hook);
}

}  // namespace ce::devices

extern "C" {

CE_API DWORD GetSystemPowerState(LPWSTR pBuffer, DWORD dwBufChars, PDWORD pdwFlags) {
    const StateDef *st;
    {
        std::lock_guard lk(S().lock);
        st = S().current;
    }
    if (pBuffer) {
        std::u16string_view n(st->name);
        // "on" needs room for 3 characters. When the buffer is too small, the flags are not
        // written either.
        if (dwBufChars < n.size() + 1) return ERROR_INSUFFICIENT_BUFFER;
        std::copy(n.begin(), n.end(), pBuffer);
        pBuffer[n.size()] = 0;
    }
    if (pdwFlags) *pdwFlags = st->flag;
    return ERROR_SUCCESS;
}

CE_API DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD dwStateFlags, DWORD) {
    // A name takes precedence over the flags, which are then ignored.
    const StateDef *to = pwsSystemState ? StateByName(pwsSystemState) : StateByFlags(dwStateFlags);
    if (!to) return pwsSystemState ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    GateHold g;
    if (to->flag == POWER_STATE_SUSPEND) {
        Suspend();
        return ERROR_SUCCESS;
    }
    bool suspended;
    {
        std::lock_guard lk(S().lock);
        suspended = S().suspended;
    }
    if (suspended) Resume();
    // Resume already ends in "on", so asking for "on" while suspended needs no second transition.
    // Asking for "useridle" while suspended passes through "on" first.
    if (to->flag != POWER_STATE_ON || !suspended) Transition(to);
    return ERROR_SUCCESS;
}

CE_API HANDLE RequestPowerNotifications(HANDLE hMsgQ, DWORD Flags) {
    auto q = ReadQueueOf(hMsgQ);
    if (!q) return nullptr;
    if (Flags == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int id;
    {
        std::lock_guard lk(S().lock);
        id = S().nextId++;
        S().listeners.push_back({id, Flags, q});
    }
    auto reg = std::make_shared<NotificationReg>([id] {
        std::lock_guard lk(S().lock);
        auto &v = S().listeners;
        v.erase(std::remove_if(v.begin(), v.end(), [id](auto &x) { return x.id == id; }), v.end());
    });
    // Marks the registration as a power one; StopPowerNotifications rejects handles with another
    // tag.
    reg->tag = 1;
    HANDLE h = kern::InsertHandle(reg);
    // Without a handle nobody could end the registration, so the listener is taken out again here.
    if (!h) reg->Stop();
    return h;
}

CE_API DWORD StopPowerNotifications(HANDLE h) {
    auto reg = kern::LookupAs<NotificationReg>(h);
    if (!reg || reg->tag != 1) return ERROR_INVALID_HANDLE;
    CloseHandle(h);
    return ERROR_SUCCESS;
}

}  // extern "C"
