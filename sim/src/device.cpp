#include "kit/sim/device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "ce/internal/object.h"
#include "ce/kernel.h"

namespace kit::sim {

using ce::usb::Urb;

namespace {

// Threads of the simulator that Quiesce waits for.
struct ThreadEntry {
    HANDLE thread;
    HANDLE cancel;  // re-enumeration: set to call off the return; else null
    HANDLE wake;    // engine: its wake-up event, closed after the thread ended
    std::weak_ptr<ce::usb::DeviceModel> device;  // engine: the module it serves
    HANDLE callSem = nullptr;  // engine: its session's personality lock, closed with `wake`
};
std::mutex g_threadsLock;
std::vector<ThreadEntry> g_threads;

void AddThread(HANDLE t, HANDLE cancel, HANDLE wake, std::weak_ptr<ce::usb::DeviceModel> device = {},
               HANDLE callSem = nullptr) {
    std::lock_guard lk(g_threadsLock);
    g_threads.push_back({t, cancel, wake, std::move(device), callSem});
}

// Removes the entry of `t` and returns true when it was there.
bool TakeThread(HANDLE t) {
    std::lock_guard lk(g_threadsLock);
    for (auto it = g_threads.begin(); it != g_threads.end(); ++it)
        if (it->thread == t) {
            g_threads.erase(it);
            return true;
        }
    return false;
}

HANDLE StartThread(LPTHREAD_START_ROUTINE fn, void *arg, DWORD *tid) {
    ce::kern::KernelModeScope kernel;
    return CreateThread(nullptr, 0, fn, arg, 0, tid);
}

// The session whose engine runs on this thread (null elsewhere).
thread_local const void *t_engineOf = nullptr;

std::atomic<Seam> g_seam{nullptr};

void AtSeam(SeamPoint point, bool back = false) {
    if (Seam seam = g_seam.load()) seam(point, back);
}

bool Due(uint32_t due, uint32_t now) { return int32_t(now - due) >= 0; }

Setup ParseSetup(const uint8_t *b) {
    return {b[0], b[1], uint16_t(b[2] | (b[3] << 8)), uint16_t(b[4] | (b[5] << 8)), uint16_t(b[6] | (b[7] << 8))};
}

}  // namespace

struct SimDevice::Session {
    ce::usb::BusPort *port = nullptr;
    Descriptors desc;
    std::shared_ptr<Personality> pers;
    HANDLE wake = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    bool stop = false;
    bool configured = false;
    bool suspended = false;     // SuspendDevice
    bool busSuspended = false;  // the system suspended the bus
    bool wakeAsked = false;     // a remote wake-up was signalled and not answered yet
    // The personality's OnAttach has returned: transfers may be served on
    // the threads that issue them (never before the personality is ready).
    bool ready = false;
    int controlBusy = 0;   // a control transfer is being served (engine or issuing thread)
    // A pull rule matched: until the module has left, every transfer goes to
    // the engine's queue (none is served in between), and the engine unplugs.
    bool pullDue = false;
    // The personality's lock: its calls come one at a time, from the engine
    // or from an issuing thread (see PersonalityCall).
    HANDLE callSem = nullptr;
    std::atomic<int> callCount{0};
    std::atomic<DWORD> callOwner{0};
    int callDepth = 0;
    bool Asleep() const { return suspended || busSuspended; }
    bool HasQueuedIn() const {
        for (auto &[a, ep] : eps)
            if ((a & 0x80) && !ep.writes.empty()) return true;
        return false;
    }
    std::deque<Urb *> control;
    // IN data waits as the device's writes, each cut into packets of `mps`
    // as it is read: full packets, then the short rest. An empty write is one
    // zero-length packet.
    struct Write {
        std::vector<uint8_t> bytes;
        size_t pos = 0;  // start of the next packet
    };
    struct Ep {
        uint16_t mps = 64;
        std::deque<Urb *> urbs;
        std::deque<Write> writes;
        int completing = 0;  // transfers taken off `urbs` whose Complete has not returned
        bool halted = false;
        bool holding = false;  // a merged write waits for its partner
        std::vector<uint8_t> hold;

        // True when the queued packets finish a transfer with `room` bytes left
        // (a short or zero-length packet, a full buffer or an overrun).
        bool CanFinish(uint32_t room) const {
            for (const Write &w : writes) {
                size_t rest = w.bytes.size() - w.pos;
                size_t full = rest / mps * mps;
                if (rest == 0 || room <= full || rest > full) return true;
                room -= uint32_t(full);
            }
            return false;
        }
        // Moves packets into the transfer; true when it is finished.
        bool Fill(Urb *u) {
            while (!writes.empty()) {
                Write &w = writes.front();
                size_t rest = w.bytes.size() - w.pos;
                uint32_t room = u->length - u->actual;
                bool done;
                if (rest == 0) {  // zero-length packet
                    done = true;
                } else if (size_t whole = std::min<size_t>(rest / mps, room / mps) * mps) {
                    // Full packets that fit, in one copy.
                    std::memcpy(u->buffer + u->actual, w.bytes.data() + w.pos, whole);
                    u->actual += uint32_t(whole);
                    w.pos += whole;
                    done = u->actual == u->length;
                } else {
                    size_t pkt = std::min<size_t>(rest, mps);
                    if (pkt > room) {  // the packet does not fit: overrun, the packet is gone
                        if (room) std::memcpy(u->buffer + u->actual, w.bytes.data() + w.pos, room);
                        u->actual += room;
                        u->error = USB_DATA_OVERRUN_ERROR;
                        done = true;
                    } else {
                        std::memcpy(u->buffer + u->actual, w.bytes.data() + w.pos, pkt);
                        u->actual += uint32_t(pkt);
                        done = pkt < mps || u->actual == u->length;
                    }
                    w.pos += pkt;
                }
                if (w.pos >= w.bytes.size()) writes.pop_front();
                if (done) return true;
            }
            return false;
        }
    };
    std::map<uint8_t, Ep> eps;
    struct Held {
        uint32_t due;
        Urb *urb;
    };
    std::vector<Held> delayed;
    std::set<Urb *> delayDone;  // delayed once, now handled without faults
    std::set<Urb *> seen;       // IN transfers whose faults were looked at
    std::set<Urb *> asked;      // IN transfers the personality was asked to feed
    std::vector<std::pair<uint32_t, DWORD>> powerLater;

    Ep &EpFor(uint8_t address) {
        auto it = eps.find(address);
        if (it != eps.end()) return it->second;
        Ep &e = eps[address];
        if (const EndpointSpec *spec = desc.FindEndpoint(address)) e.mps = spec->maxPacket ? spec->maxPacket : 1;
        return e;
    }
    void Forget(Urb *u) {
        delayDone.erase(u);
        seen.erase(u);
        asked.erase(u);
    }
    // A delayed transfer of the endpoint waits to be served.
    bool DelayedOn(uint8_t address) const {
        for (const Held &h : delayed)
            if (h.urb->type != ce::usb::TransferType::Control && h.urb->endpoint == address) return true;
        return false;
    }
    bool DelayedControl() const {
        for (const Held &h : delayed)
            if (h.urb->type == ce::usb::TransferType::Control) return true;
        return false;
    }
};

namespace {

// Holds the session's personality lock for a personality call. A thread that
// finds it held blocks in a kernel wait (a semaphore), so virtual time sees
// it blocked; the uncontended path is one atomic operation each way. The
// holder may call the personality again (nested calls count).
class PersonalityCall {
public:
    explicit PersonalityCall(SimDevice::Session &s) : s_(s) {
        const DWORD me = GetCurrentThreadId();
        if (s_.callOwner.load(std::memory_order_relaxed) == me) {
            ++s_.callDepth;
            return;
        }
        if (s_.callCount.fetch_add(1, std::memory_order_acq_rel) > 0) WaitForSingleObject(s_.callSem, INFINITE);
        s_.callOwner.store(me, std::memory_order_relaxed);
        s_.callDepth = 1;
    }
    ~PersonalityCall() {
        if (--s_.callDepth > 0) return;
        s_.callOwner.store(0, std::memory_order_relaxed);
        if (s_.callCount.fetch_sub(1, std::memory_order_acq_rel) > 1) ReleaseSemaphore(s_.callSem, 1, nullptr);
    }
    PersonalityCall(const PersonalityCall &) = delete;
    PersonalityCall &operator=(const PersonalityCall &) = delete;

private:
    SimDevice::Session &s_;
};

// The bytes of an OUT transfer as the personality is handed them: one
// buffer per thread, so a transfer costs a copy and no allocation.
std::vector<uint8_t> &OutBytes(const Urb *u) {
    thread_local std::vector<uint8_t> bytes;
    bytes.assign(u->buffer, u->buffer + u->length);
    return bytes;
}

}  // namespace

SimDevice::SimDevice(std::string name, Descriptors descriptors, std::shared_ptr<Personality> personality)
    : name_(std::move(name)), desc_(std::move(descriptors)), personality_(std::move(personality)) {
    ce::kern::MakeAdaptive(m_);
}

SimDevice::~SimDevice() = default;

void SimDevice::SetIdentity(Descriptors descriptors, std::shared_ptr<Personality> personality) {
    std::lock_guard lk(m_);
    desc_ = std::move(descriptors);
    personality_ = std::move(personality);
}

Descriptors SimDevice::CurrentDescriptors() const {
    std::lock_guard lk(m_);
    return session_ ? session_->desc : desc_;
}

std::shared_ptr<Personality> SimDevice::CurrentPersonality() const {
    std::lock_guard lk(m_);
    return session_ ? session_->pers : personality_;
}

void SimDevice::SetSuspendSupport(bool supported) {
    std::lock_guard lk(m_);
    suspendSupported_ = supported;
}

void SimDevice::SetPowerNotify(PowerNotify mode, uint32_t laterMs) {
    std::lock_guard lk(m_);
    powerNotify_ = mode;
    powerLaterMs_ = laterMs;
}

void SimDevice::AddFault(const Fault &f) {
    std::lock_guard lk(m_);
    faults_.push_back(f);
}

void SimDevice::ClearFaults() {
    std::lock_guard lk(m_);
    faults_.clear();
}

bool SimDevice::TakeFault(std::initializer_list<Fault::Kind> kinds, int endpoint, const uint8_t *setup, Fault &out) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault &f = *it;
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) continue;
        if (f.endpoint >= 0 && f.endpoint != endpoint) continue;
        if (setup && f.requestType >= 0 && f.requestType != setup[0]) continue;
        if (setup && f.request >= 0 && f.request != setup[1]) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        out = f;
        if (f.times > 0 && --f.times == 0) faults_.erase(it);
        return true;
    }
    return false;
}

// ---- IN data ------------------------------------------------------------------

void SimDevice::PushWriteLocked(Session &s, uint8_t endpoint, std::vector<uint8_t> data, bool end) {
    Session::Ep &ep = s.EpFor(endpoint);
    if (ep.holding) {
        ep.hold.insert(ep.hold.end(), data.begin(), data.end());
        data.swap(ep.hold);
        ep.hold.clear();
        ep.holding = false;
    } else {
        Fault f;
        if (TakeFault({Fault::Kind::Drop, Fault::Kind::Split, Fault::Kind::Merge, Fault::Kind::Corrupt}, endpoint,
                      nullptr, f)) {
            switch (f.kind) {
            case Fault::Kind::Drop:
                return;
            case Fault::Kind::Merge:
                ep.hold = std::move(data);
                ep.holding = true;
                return;
            case Fault::Kind::Corrupt:
                if (f.offset < data.size()) data[f.offset] ^= f.mask;
                break;
            case Fault::Kind::Split:
                if (f.at > 0 && f.at < data.size()) {
                    std::vector<uint8_t> tail(data.begin() + f.at, data.end());
                    data.resize(f.at);
                    PushWriteLocked(s, endpoint, std::move(data), true);
                    data = std::move(tail);
                }
                break;
            default:
                break;
            }
        }
    }
    bool zlp = end && data.size() % ep.mps == 0;  // a zero-length packet ends the transfer
    if (!data.empty()) ep.writes.push_back({std::move(data), 0});
    if (zlp) ep.writes.emplace_back();
}

void SimDevice::SendIn(uint8_t endpoint, std::vector<uint8_t> data, bool end) {
    std::unique_lock lk(m_);
    if (!session_ || session_->stop) return;
    std::shared_ptr<Session> keep = session_;  // the engine may end while the lock is let go
    Session &s = *keep;
    PushWriteLocked(s, endpoint, std::move(data), end);
    // A transfer waiting on the endpoint that the queued packets now finish
    // completes here, on the writer's thread, when the engine would do
    // nothing else with it (as for the IN fast path in Submit); the rest is
    // the engine's.
    Session::Ep &ep = s.EpFor(endpoint);
    const bool direct = (endpoint & 0x80) && s.ready && !s.pullDue && !s.Asleep() && !ep.halted &&
                        !TransferFaultLocked(endpoint) && !s.DelayedOn(endpoint);
    while (direct && !s.stop && !ep.urbs.empty() && ep.completing == 0) {
        Urb *u = ep.urbs.front();
        if (!ep.CanFinish(u->length - u->actual)) break;
        ep.urbs.pop_front();
        s.Forget(u);
        ep.Fill(u);
        ++ep.completing;
        ce::usb::BusPort *port = s.port;
        lk.unlock();
        port->Complete(u);
        lk.lock();
        --ep.completing;
    }
    if (s.stop || (direct && ep.urbs.empty())) return;
    // Under the lock: the event lives as long as the session is current. The
    // engine itself (a personality answering) looks at its queues again anyway.
    if (t_engineOf != &s) SetEvent(s.wake);
}

size_t SimDevice::QueuedInBytes(uint8_t endpoint) const {
    std::lock_guard lk(m_);
    if (!session_) return 0;
    auto it = session_->eps.find(endpoint);
    if (it == session_->eps.end()) return 0;
    size_t n = 0;
    for (auto &w : it->second.writes) n += w.bytes.size() - w.pos;
    return n;
}

// ---- bus side ---------------------------------------------------------------------

void SimDevice::OnAttach(ce::usb::BusPort *port) {
    auto s = std::make_shared<Session>();
    {
        ce::kern::KernelModeScope kernel;
        s->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        s->callSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    }
    // The session is published whole: its engine thread made (it waits for
    // its wake-up before it does anything) and known to Quiesce, so an unplug
    // that takes the session finds the thread to stop and wait for.
    auto *arg = new std::pair<SimDevice *, std::shared_ptr<Session>>(this, s);
    s->thread = StartThread(EngineMain, arg, &s->threadId);
    AddThread(s->thread, nullptr, s->wake, weak_from_this(), s->callSem);
    {
        std::lock_guard lk(m_);
        s->port = port;
        s->desc = desc_;
        s->pers = personality_;
        session_ = s;
    }
    AtSeam(SeamPoint::Published);
    // The engine starts. Under the lock: an unplug that took the session
    // meanwhile has woken it already and closes the event once it has ended.
    std::lock_guard lk(m_);
    if (session_ == s) SetEvent(s->wake);
}

void SimDevice::OnDetach() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(m_);
        s = session_;
        session_.reset();
        if (!s) return;
        s->stop = true;
        s->control.clear();
        s->delayed.clear();
        s->powerLater.clear();
        for (auto &[a, ep] : s->eps) ep.urbs.clear();
    }
    SetEvent(s->wake);
    // The engine itself may pull the module; it then ends on its own and
    // Quiesce collects it.
    if (GetCurrentThreadId() != s->threadId && TakeThread(s->thread)) {
        ce::kern::KernelModeScope kernel;
        WaitForSingleObject(s->thread, INFINITE);
        CloseHandle(s->thread);
        CloseHandle(s->wake);
        CloseHandle(s->callSem);
    }
}

bool SimDevice::TransferFaultLocked(int endpoint) const {
    // Drop and Corrupt act on the transfers of an OUT endpoint (on the writes of an IN one).
    const bool out = endpoint != 0 && !(endpoint & 0x80);
    for (const Fault &f : faults_)
        if ((f.kind == Fault::Kind::Stall || f.kind == Fault::Kind::Fail || f.kind == Fault::Kind::Delay ||
             f.kind == Fault::Kind::Pull ||
             (out && (f.kind == Fault::Kind::Drop || f.kind == Fault::Kind::Corrupt))) &&
            (f.endpoint < 0 || f.endpoint == endpoint))
            return true;
    return false;
}

void SimDevice::Submit(Urb *urb) {
    std::unique_lock lk(m_);
    Session *s = session_.get();
    if (!s) return;  // the stack never submits off the bus
    // Fast paths: a transfer the engine would serve at once, with nothing
    // else to do first, is served here on the issuing thread (the personality
    // called under its lock, the completion handed to the stack): the
    // personality ready, the device awake, no unplug due, nothing ahead of
    // the transfer on its endpoint (queued, delayed or being served) and no
    // fault rule that could act on it (the engine applies those).
    const bool open = s->ready && !s->stop && !s->pullDue && !s->Asleep();
    if (urb->type == ce::usb::TransferType::Control) {
        if (open && s->control.empty() && s->controlBusy == 0 && !s->DelayedControl() && !TransferFaultLocked(0)) {
            ServeControlLocked(*s, urb, lk, true, false, 0);
            return;
        }
        s->control.push_back(urb);
        SetEvent(s->wake);
        return;
    }
    Session::Ep &ep = s->EpFor(urb->endpoint);
    if (open && ep.urbs.empty() && ep.completing == 0 && !ep.halted && !TransferFaultLocked(urb->endpoint) &&
        !s->DelayedOn(urb->endpoint)) {
        if (!urb->in) {
            DeliverOutLocked(*s, urb, lk, false, false);
            return;
        }
        if (ep.CanFinish(urb->length)) {  // IN: the queued packets finish it
            ep.Fill(urb);
            ce::usb::BusPort *port = s->port;  // valid until OnDetach, which waits for the stack's issues
            lk.unlock();
            port->Complete(urb);
            return;
        }
        // IN with too little queued: the transfer takes what there is, waits
        // at the head of its queue and the personality is asked here (once,
        // as the engine asks); an answer that finishes it completes it inside SendIn.
        ep.Fill(urb);
        ep.urbs.push_back(urb);
        s->asked.insert(urb);
        auto pers = s->pers;
        const uint8_t address = urb->endpoint;
        const uint32_t left = urb->length - urb->actual;
        lk.unlock();
        if (pers) {
            PersonalityCall call(*s);
            pers->OnInRequest(*this, address, left);
        }
        return;
    }
    ep.urbs.push_back(urb);
    SetEvent(s->wake);
}

bool SimDevice::DeliverOutLocked(Session &s, Urb *u, std::unique_lock<std::mutex> &lk, bool engine, bool drop,
                                 const Fault *corrupt) {
    const uint8_t address = u->endpoint;
    Session::Ep &ep = s.EpFor(address);
    RecordLocked(Record{Record::Out, address}, u->buffer, u->length);
    std::vector<uint8_t> &data = OutBytes(u);
    if (corrupt && corrupt->offset < data.size()) data[corrupt->offset] ^= corrupt->mask;
    auto pers = s.pers;
    ++ep.completing;  // a transfer issued on the endpoint meanwhile waits in its queue
    lk.unlock();
    if (pers && !drop) {
        PersonalityCall call(s);
        // The personality may add a pull rule for this very transfer.
        pers->OnBulkOut(*this, address, data);
    }
    lk.lock();
    Fault f;
    const bool pull = !s.stop && TakeFault({Fault::Kind::Pull}, address, nullptr, f);
    // Until the module has left, later transfers wait in the engine's queue.
    // Off the engine the unplug is the engine's: the issuing thread is inside
    // the stack's issue, which an unplug waits for.
    if (pull) s.pullDue = true;
    u->actual = u->length;
    u->error = USB_NO_ERROR;
    ce::usb::BusPort *port = s.port;
    lk.unlock();
    port->Complete(u);
    lk.lock();
    --ep.completing;
    if (!engine && (pull || !ep.urbs.empty())) SetEvent(s.wake);
    if (!engine) lk.unlock();
    return pull;
}

bool SimDevice::Cancel(Urb *urb) {
    std::lock_guard lk(m_);
    Session *s = session_.get();
    if (!s) return false;
    auto drop = [&](std::deque<Urb *> &q) {
        auto it = std::find(q.begin(), q.end(), urb);
        if (it == q.end()) return false;
        q.erase(it);
        return true;
    };
    bool found = drop(s->control);
    for (auto &[a, ep] : s->eps)
        if (!found) found = drop(ep.urbs);
    if (!found) {
        auto it = std::find_if(s->delayed.begin(), s->delayed.end(), [&](auto &h) { return h.urb == urb; });
        if (it != s->delayed.end()) {
            s->delayed.erase(it);
            found = true;
        }
    }
    if (found) s->Forget(urb);
    return found;
}

void SimDevice::ResetEndpoint(uint8_t address) {
    std::lock_guard lk(m_);
    if (session_) session_->EpFor(address).halted = false;
}

bool SimDevice::SupportsSuspend() const {
    std::lock_guard lk(m_);
    return suspendSupported_;
}

ce::usb::PowerAnswer SimDevice::PowerChange(bool suspend, uint8_t interfaceNumber) {
    ce::usb::PowerAnswer a;
    std::lock_guard lk(m_);
    Fault f;
    if (TakeFault({suspend ? Fault::Kind::FailSuspend : Fault::Kind::FailResume}, interfaceNumber, nullptr, f) ||
        !session_) {
        powerCalls_.push_back({suspend, interfaceNumber, false});
        return {false, false};
    }
    powerCalls_.push_back({suspend, interfaceNumber, true});
    session_->suspended = suspend;
    session_->wakeAsked = false;
    a.notifyInline = powerNotify_ == PowerNotify::Inline;
    if (powerNotify_ == PowerNotify::Later)
        session_->powerLater.push_back(
            {GetTickCount() + powerLaterMs_, suspend ? USB_SUSPENDED_DEVICE : USB_RESUMED_DEVICE});
    SetEvent(session_->wake);
    return a;
}

ce::usb::PowerAnswer SimDevice::Suspend(uint8_t interfaceNumber) { return PowerChange(true, interfaceNumber); }

ce::usb::PowerAnswer SimDevice::Resume(uint8_t interfaceNumber) { return PowerChange(false, interfaceNumber); }

void SimDevice::BusPower(bool suspended) {
    std::lock_guard lk(m_);
    if (!session_) return;
    session_->busSuspended = suspended;
    session_->wakeAsked = false;
    SetEvent(session_->wake);
}

bool SimDevice::BusSuspended() const {
    std::lock_guard lk(m_);
    return session_ && session_->busSuspended;
}

void SimDevice::SetRemoteWakeup(bool enabled) {
    std::lock_guard lk(m_);
    remoteWakeup_ = enabled;
    if (session_) SetEvent(session_->wake);
}

std::vector<PowerCall> SimDevice::PowerCalls() const {
    std::lock_guard lk(m_);
    return powerCalls_;
}

bool SimDevice::OnBus() const {
    std::lock_guard lk(m_);
    return session_ != nullptr;
}

bool SimDevice::Suspended() const {
    std::lock_guard lk(m_);
    return session_ && session_->suspended;
}

// ---- re-enumeration ------------------------------------------------------------------

namespace {
struct ReenumArgs {
    std::shared_ptr<SimDevice> dev;
    uint32_t delayMs;
    HANDLE cancel;
    uint64_t booking;  // the return, booked with the stack when it was asked for
};

DWORD ReenumMain(LPVOID p) {
    std::unique_ptr<ReenumArgs> a(static_cast<ReenumArgs *>(p));
    AtSeam(SeamPoint::Leaving);
    ce::usb::Unplug(a->dev);
    AtSeam(SeamPoint::Away);
    bool back = false;
    // An UnplugAll since the booking has called the return off.
    if (WaitForSingleObject(a->cancel, a->delayMs) == WAIT_TIMEOUT) back = ce::usb::PlugReturn(a->dev, a->booking);
    AtSeam(SeamPoint::Returned, back);
    return 0;
}
}  // namespace

// Booked as it is asked for, on the personality's thread: an UnplugAll that
// is under way (waiting for this very call to return) or comes before the
// return calls it off.
void SimDevice::Reenumerate(uint32_t delayMs) { Reenumerate(delayMs, ce::usb::BookReturn()); }

void SimDevice::Reenumerate(uint32_t delayMs, uint64_t booking) {
    auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
    HANDLE cancel;
    {
        ce::kern::KernelModeScope kernel;
        cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    HANDLE t = StartThread(ReenumMain, new ReenumArgs{self, delayMs, cancel, booking}, nullptr);
    AddThread(t, cancel, nullptr);
}

void SimDevice::Reenumerate(Descriptors next, std::shared_ptr<Personality> personality, uint32_t delayMs) {
    Reenumerate(std::move(next), std::move(personality), delayMs, ce::usb::BookReturn());
}

void SimDevice::Reenumerate(Descriptors next, std::shared_ptr<Personality> personality, uint32_t delayMs,
                            uint64_t booking) {
    SetIdentity(std::move(next), std::move(personality));
    Reenumerate(delayMs, booking);
}

// ---- recorder ----------------------------------------------------------------------

std::vector<Record> SimDevice::Records() const {
    std::lock_guard lk(m_);
    return records_;
}

void SimDevice::ClearRecords() {
    std::lock_guard lk(m_);
    records_.clear();
}

void SimDevice::RecordOutData(bool keep) {
    std::lock_guard lk(m_);
    recordOutData_ = keep;
}

void SimDevice::SetRecording(bool on) {
    std::lock_guard lk(m_);
    recording_ = on;
}

void SimDevice::CapRecords(size_t records) {
    std::lock_guard lk(m_);
    recordCap_ = records;
}

void SimDevice::RecordLocked(Record r, const uint8_t *bytes, uint32_t length) {
    if (!recording_ || (recordCap_ && records_.size() >= recordCap_)) return;
    if (r.kind == Record::Out) {
        r.length = length;
        if (recordOutData_) r.data.assign(bytes, bytes + length);
    } else if (length) {
        r.data.assign(bytes, bytes + length);
    }
    records_.push_back(std::move(r));
}

std::string SimDevice::RecordText(bool includeEnumeration) const {
    std::string out;
    char buf[64];
    for (const Record &r : Records()) {
        if (r.enumeration && !includeEnumeration) continue;
        if (r.kind == Record::Setup) {
            out += "SETUP";
            for (uint8_t b : r.setup) {
                std::snprintf(buf, sizeof buf, " %02X", b);
                out += buf;
            }
            if (!r.data.empty()) {
                out += " DATA";
                for (uint8_t b : r.data) {
                    std::snprintf(buf, sizeof buf, " %02X", b);
                    out += buf;
                }
            }
        } else if (r.length == 0) {
            std::snprintf(buf, sizeof buf, "OUT %02X ZLP", r.endpoint);
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "OUT %02X len=%u", r.endpoint, unsigned(r.length));
            out += buf;
        }
        out += "\n";
    }
    return out;
}

// ---- engine ----------------------------------------------------------------------------

DWORD SimDevice::EngineMain(LPVOID p) {
    std::unique_ptr<std::pair<SimDevice *, std::shared_ptr<Session>>> a(
        static_cast<std::pair<SimDevice *, std::shared_ptr<Session>> *>(p));
    a->first->Engine(a->second);
    return 0;
}

namespace {
ControlReply Standard(SimDevice::Session &s, const Setup &st, std::vector<uint8_t> &reply, bool &configured,
                      std::map<uint8_t, bool> &haltChange) {
    uint8_t type = st.bmRequestType & 0x60;
    if (type != 0) return ControlReply::NotMine;
    switch (st.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        switch (st.wValue >> 8) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            reply = s.desc.DeviceBytes();
            return ControlReply::Ack;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if ((st.wValue & 0xFF) != 0) return ControlReply::Stall;
            reply = s.desc.ConfigurationBytes();
            return ControlReply::Ack;
        case USB_STRING_DESCRIPTOR_TYPE:
            if ((st.wValue & 0xFF) != 0) return ControlReply::Stall;
            reply = {4, 3, 0x09, 0x04};  // languages: English (US)
            return ControlReply::Ack;
        default:
            return ControlReply::Stall;
        }
    case USB_REQUEST_SET_CONFIGURATION:
        configured = true;
        return ControlReply::Ack;
    case USB_REQUEST_GET_CONFIGURATION:
        reply = {uint8_t(configured ? s.desc.configValue : 0)};
        return ControlReply::Ack;
    case USB_REQUEST_SET_INTERFACE:
        return ControlReply::Ack;
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        if ((st.bmRequestType & 0x1F) == USB_REQUEST_FOR_ENDPOINT && st.wValue == USB_FEATURE_ENDPOINT_STALL)
            haltChange[uint8_t(st.wIndex)] = st.bRequest == USB_REQUEST_SET_FEATURE;
        return ControlReply::Ack;
    case USB_REQUEST_GET_STATUS: {
        uint8_t halted = 0;
        if ((st.bmRequestType & 0x1F) == USB_REQUEST_FOR_ENDPOINT) {
            auto it = s.eps.find(uint8_t(st.wIndex));
            halted = it != s.eps.end() && it->second.halted;
        }
        reply = {halted, 0};
        return ControlReply::Ack;
    }
    default:
        return ControlReply::NotMine;
    }
}
}  // namespace

SimDevice::Served SimDevice::ServeControlLocked(Session &s, Urb *u, std::unique_lock<std::mutex> &lk, bool fresh,
                                                bool engine, uint32_t now) {
    Setup st = ParseSetup(u->setup);
    std::vector<uint8_t> out;
    if (!u->in && u->length) out.assign(u->buffer, u->buffer + u->length);
    Fault f;
    const bool faulted =
        fresh && TakeFault({Fault::Kind::Stall, Fault::Kind::Fail, Fault::Kind::Delay}, 0, u->setup, f);
    if (fresh) {
        Record r{Record::Setup, 0};
        std::memcpy(r.setup, u->setup, 8);
        r.enumeration = !s.configured;
        RecordLocked(std::move(r), out.data(), uint32_t(out.size()));
    }
    if (faulted && f.kind == Fault::Kind::Delay) {  // only the engine meets rules
        s.delayed.push_back({now + f.delayMs, u});
        return Served::Delayed;
    }
    ++s.controlBusy;
    if (faulted) {
        u->error = f.kind == Fault::Kind::Stall ? USB_STALL_ERROR : f.error;
        u->actual = 0;
    } else {
        std::vector<uint8_t> reply;
        bool configured = s.configured;
        std::map<uint8_t, bool> haltChange;
        ControlReply cr = Standard(s, st, reply, configured, haltChange);
        s.configured = configured;
        for (auto &[a, h] : haltChange) s.EpFor(a).halted = h;
        if (cr == ControlReply::NotMine) {
            auto pers = s.pers;
            lk.unlock();
            if (pers) {
                PersonalityCall call(s);
                cr = pers->OnControl(*this, st, out, reply);
            } else {
                cr = ControlReply::Stall;
            }
            lk.lock();
            if (cr == ControlReply::NotMine) cr = ControlReply::Stall;
        } else if (cr == ControlReply::Ack && s.pers) {
            auto pers = s.pers;
            lk.unlock();
            {
                PersonalityCall call(s);
                pers->OnStandardRequest(*this, st);
            }
            lk.lock();
        }
        if (cr == ControlReply::Stall) {
            u->error = USB_STALL_ERROR;
            u->actual = 0;
        } else if (u->in) {
            size_t n = std::min<size_t>({reply.size(), st.wLength, u->length});
            if (n) std::memcpy(u->buffer, reply.data(), n);
            u->actual = uint32_t(n);
            u->error = USB_NO_ERROR;
        } else {
            u->actual = u->length;
            u->error = USB_NO_ERROR;
        }
    }
    const bool pull = !s.stop && TakeFault({Fault::Kind::Pull}, 0, nullptr, f);
    // Later transfers wait; off the engine the unplug is the engine's (see DeliverOutLocked).
    if (pull) s.pullDue = true;
    ce::usb::BusPort *port = s.port;
    lk.unlock();
    port->Complete(u);
    lk.lock();
    --s.controlBusy;
    if (!engine) {
        if (pull || !s.control.empty()) SetEvent(s.wake);
        lk.unlock();
    }
    return pull ? Served::Pull : Served::Done;
}

void SimDevice::Engine(std::shared_ptr<Session> s) {
    t_engineOf = s.get();
    // Let go once the session is current (see OnAttach). A session that was
    // unplugged before its engine started never reached the personality.
    WaitForSingleObject(s->wake, INFINITE);
    {
        std::lock_guard lk(m_);
        if (s->stop) return;
    }
    if (s->pers) {
        PersonalityCall call(*s);
        s->pers->OnAttach(*this);
    }
    // A pull rule is matched (lock held) before the transfer completes, so a
    // rule added once the transfer is complete counts from the next one; the
    // module leaves after the completion.
    auto takePull = [&](int endpoint) {
        Fault f;
        const bool pull = !s->stop && TakeFault({Fault::Kind::Pull}, endpoint, nullptr, f);
        if (pull) s->pullDue = true;
        return pull;
    };
    auto pullNow = [&] {
        AtSeam(SeamPoint::Pulling);
        ce::usb::Unplug(shared_from_this());
    };
    std::unique_lock lk(m_);
    s->ready = true;
    // Takes the transfer at the head of the endpoint's queue and completes it
    // (lock released meanwhile). While `completing` counts it, a transfer
    // issued on the endpoint goes to the queue instead of the fast path, so
    // completions on an endpoint keep their order.
    auto finish = [&](Session::Ep &ep, Urb *u, bool pullRule) {
        ep.urbs.pop_front();
        s->Forget(u);
        bool pull = pullRule && takePull(u->endpoint);
        ++ep.completing;
        lk.unlock();
        s->port->Complete(u);
        lk.lock();
        --ep.completing;
        if (pull) {
            lk.unlock();
            pullNow();
            lk.lock();
        }
    };
    while (!s->stop) {
        uint32_t now = GetTickCount();
        uint32_t wait = INFINITE;
        auto until = [&](uint32_t due) { wait = std::min<uint32_t>(wait, Due(due, now) ? 0 : due - now); };

        // A pull rule matched on an issuing thread: the module leaves now. (One
        // matched here has been acted on: the module has left or is leaving.)
        if (s->pullDue) {
            s->pullDue = false;
            lk.unlock();
            pullNow();
            lk.lock();
            continue;
        }

        // Later power notifications.
        auto pw = std::find_if(s->powerLater.begin(), s->powerLater.end(), [&](auto &p) { return Due(p.first, now); });
        if (pw != s->powerLater.end()) {
            DWORD code = pw->second;
            s->powerLater.erase(pw);
            lk.unlock();
            s->port->PowerNotify(code);
            lk.lock();
            continue;
        }
        for (auto &p : s->powerLater) until(p.first);

        // Remote wake-up: asleep with IN data to send.
        if (remoteWakeup_ && s->Asleep() && !s->wakeAsked && s->HasQueuedIn()) {
            s->wakeAsked = true;
            // With the bus the platform is woken first (its resume wakes the
            // bus); from a selective suspend the device resumes and tells the host.
            const bool bus = s->busSuspended;
            if (!bus) s->suspended = false;
            lk.unlock();
            if (bus)
                s->port->RemoteWakeup();
            else
                s->port->PowerNotify(USB_RESUMED_DEVICE);
            lk.lock();
            continue;
        }

        // Delayed transfers that fall due go back to the head of their queue.
        for (auto it = s->delayed.begin(); it != s->delayed.end();) {
            if (Due(it->due, now)) {
                Urb *u = it->urb;
                s->delayDone.insert(u);
                if (u->type == ce::usb::TransferType::Control)
                    s->control.push_front(u);
                else
                    s->EpFor(u->endpoint).urbs.push_front(u);
                it = s->delayed.erase(it);
            } else {
                until(it->due);
                ++it;
            }
        }

        if (!s->Asleep()) {
            // Control transfers (one at a time: none while an issuing thread serves one).
            if (!s->control.empty() && s->controlBusy == 0) {
                Urb *u = s->control.front();
                s->control.pop_front();
                const bool fresh = !s->delayDone.erase(u);
                if (ServeControlLocked(*s, u, lk, fresh, true, now) == Served::Pull) {
                    lk.unlock();
                    pullNow();
                    lk.lock();
                }
                continue;
            }

            // Data endpoints.
            bool worked = false;
            for (auto &[addr, ep] : s->eps) {
                // An endpoint whose transfer an issuing thread serves comes next time.
                if (ep.urbs.empty() || ep.completing) continue;
                Urb *u = ep.urbs.front();
                uint8_t address = addr;
                bool fresh = !s->delayDone.count(u) && !s->seen.count(u);
                if (ep.halted) {
                    u->error = USB_STALL_ERROR;
                    finish(ep, u, false);
                    worked = true;
                    break;
                }
                Fault f;
                bool faulted = false;
                if (fresh) {
                    s->seen.insert(u);
                    // Drop and Corrupt of an IN endpoint act on its writes, not on its transfers.
                    faulted = u->in ? TakeFault({Fault::Kind::Stall, Fault::Kind::Fail, Fault::Kind::Delay}, address,
                                                nullptr, f)
                                    : TakeFault({Fault::Kind::Stall, Fault::Kind::Fail, Fault::Kind::Delay,
                                                 Fault::Kind::Drop, Fault::Kind::Corrupt},
                                                address, nullptr, f);
                }
                if (faulted && f.kind == Fault::Kind::Delay) {
                    ep.urbs.pop_front();
                    s->seen.erase(u);
                    s->delayed.push_back({now + f.delayMs, u});
                    worked = true;
                    break;
                }
                if (faulted && (f.kind == Fault::Kind::Stall || f.kind == Fault::Kind::Fail)) {
                    if (f.kind == Fault::Kind::Stall) ep.halted = true;
                    u->error = f.kind == Fault::Kind::Stall ? USB_STALL_ERROR : f.error;
                    finish(ep, u, true);
                    worked = true;
                    break;
                }
                if (!u->in) {
                    ep.urbs.pop_front();
                    s->Forget(u);
                    const bool drop = faulted && f.kind == Fault::Kind::Drop;
                    const bool corrupt = faulted && f.kind == Fault::Kind::Corrupt;
                    if (DeliverOutLocked(*s, u, lk, true, drop, corrupt ? &f : nullptr)) {
                        lk.unlock();
                        pullNow();
                        lk.lock();
                    }
                    worked = true;
                    break;
                }
                // IN: move packets into the transfer.
                if (ep.Fill(u)) {
                    finish(ep, u, true);
                    worked = true;
                    break;
                }
                if (!s->asked.count(u)) {
                    s->asked.insert(u);
                    auto pers = s->pers;
                    uint32_t left = u->length - u->actual;
                    lk.unlock();
                    if (pers) {
                        PersonalityCall call(*s);
                        pers->OnInRequest(*this, address, left);
                    }
                    lk.lock();
                    worked = true;
                    break;
                }
            }
            if (worked) continue;
        }

        HANDLE wake = s->wake;
        lk.unlock();
        WaitForSingleObject(wake, wait);
        lk.lock();
    }
    lk.unlock();
    if (s->pers) {
        PersonalityCall call(*s);
        s->pers->OnDetach(*this);
    }
}

Seam SetSeam(Seam seam) { return g_seam.exchange(seam); }

void Quiesce() {
    // Every return still to come is called off first: one falling due while
    // an earlier thread is waited for would put its module back on the bus.
    {
        std::lock_guard lk(g_threadsLock);
        for (auto &e : g_threads)
            if (e.cancel) SetEvent(e.cancel);
    }
    bool unplugged = false;
    for (;;) {
        ThreadEntry e;
        {
            std::lock_guard lk(g_threadsLock);
            if (g_threads.empty()) break;
            e = g_threads.front();
            g_threads.erase(g_threads.begin());
        }
        ce::kern::KernelModeScope kernel;
        if (e.cancel) SetEvent(e.cancel);
        // A module that came back after the bus let go of its devices (its
        // return fell due during the unplug) leaves now: its engine ends with it.
        if (auto d = e.device.lock()) unplugged = ce::usb::Unplug(d) || unplugged;
        WaitForSingleObject(e.thread, INFINITE);
        CloseHandle(e.thread);
        if (e.cancel) CloseHandle(e.cancel);
        if (e.wake) CloseHandle(e.wake);
        if (e.callSem) CloseHandle(e.callSem);
    }
    // The drivers of what was unplugged here let go as well.
    if (unplugged) ce::usb::UnplugAll();
}

}  // namespace kit::sim

namespace {
// After the bus has let go of its devices, collect the simulator's threads.
ce::kern::BootHookRegistrar g_simBootHook{{70, nullptr, [] { kit::sim::Quiesce(); }}};
}  // namespace
