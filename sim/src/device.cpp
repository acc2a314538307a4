#include "kit/sim/device.h"

#include <algorithm>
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
};
std::mutex g_threadsLock;
std::vector<ThreadEntry> g_threads;

void AddThread(HANDLE t, HANDLE cancel, HANDLE wake, std::weak_ptr<ce::usb::DeviceModel> device = {}) {
    std::lock_guard lk(g_threadsLock);
    g_threads.push_back({t, cancel, wake, std::move(device)});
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
};

SimDevice::SimDevice(std::string name, Descriptors descriptors, std::shared_ptr<Personality> personality)
    : name_(std::move(name)), desc_(std::move(descriptors)), personality_(std::move(personality)) {}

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
    std::lock_guard lk(m_);
    if (!session_ || session_->stop) return;
    PushWriteLocked(*session_, endpoint, std::move(data), end);
    // Under the lock: the event lives as long as the session is current. The
    // engine itself (a personality answering) looks at its queues again anyway.
    if (t_engineOf != session_.get()) SetEvent(session_->wake);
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
    }
    {
        std::lock_guard lk(m_);
        s->port = port;
        s->desc = desc_;
        s->pers = personality_;
        session_ = s;
    }
    auto *arg = new std::pair<SimDevice *, std::shared_ptr<Session>>(this, s);
    s->thread = StartThread(EngineMain, arg, &s->threadId);
    AddThread(s->thread, nullptr, s->wake, weak_from_this());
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
    }
}

bool SimDevice::TransferFaultLocked(int endpoint) const {
    for (const Fault &f : faults_)
        if ((f.kind == Fault::Kind::Stall || f.kind == Fault::Kind::Fail || f.kind == Fault::Kind::Delay ||
             f.kind == Fault::Kind::Pull) &&
            (f.endpoint < 0 || f.endpoint == endpoint))
            return true;
    return false;
}

void SimDevice::Submit(Urb *urb) {
    std::unique_lock lk(m_);
    Session *s = session_.get();
    if (!s) return;  // the stack never submits off the bus
    if (urb->type == ce::usb::TransferType::Control) {
        s->control.push_back(urb);
        SetEvent(s->wake);
        return;
    }
    Session::Ep &ep = s->EpFor(urb->endpoint);
    // Fast path: an IN transfer that the queued packets finish completes here,
    // on the issuing thread, when the engine would do nothing else with it:
    // nothing ahead of it on the endpoint (queued or being completed), the
    // device awake, the endpoint not halted and no fault rule that could act
    // on the transfer (the engine applies those).
    if (urb->in && !s->stop && !s->Asleep() && ep.urbs.empty() && ep.completing == 0 && !ep.halted &&
        ep.CanFinish(urb->length) && !TransferFaultLocked(urb->endpoint)) {
        ep.Fill(urb);
        ce::usb::BusPort *port = s->port;  // valid until OnDetach, which waits for the stack's issues
        lk.unlock();
        port->Complete(urb);
        return;
    }
    ep.urbs.push_back(urb);
    SetEvent(s->wake);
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
};

DWORD ReenumMain(LPVOID p) {
    std::unique_ptr<ReenumArgs> a(static_cast<ReenumArgs *>(p));
    ce::usb::Unplug(a->dev);
    if (WaitForSingleObject(a->cancel, a->delayMs) == WAIT_TIMEOUT) ce::usb::Plug(a->dev);
    return 0;
}
}  // namespace

void SimDevice::Reenumerate(uint32_t delayMs) {
    auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
    HANDLE cancel;
    {
        ce::kern::KernelModeScope kernel;
        cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    HANDLE t = StartThread(ReenumMain, new ReenumArgs{self, delayMs, cancel}, nullptr);
    AddThread(t, cancel, nullptr);
}

void SimDevice::Reenumerate(Descriptors next, std::shared_ptr<Personality> personality, uint32_t delayMs) {
    SetIdentity(std::move(next), std::move(personality));
    Reenumerate(delayMs);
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

void SimDevice::Engine(std::shared_ptr<Session> s) {
    t_engineOf = s.get();
    if (s->pers) s->pers->OnAttach(*this);
    // A pull rule is matched (lock held) before the transfer completes, so a
    // rule added once the transfer is complete counts from the next one; the
    // module leaves after the completion.
    auto takePull = [&](int endpoint) {
        Fault f;
        return !s->stop && TakeFault({Fault::Kind::Pull}, endpoint, nullptr, f);
    };
    auto pullNow = [&] { ce::usb::Unplug(shared_from_this()); };
    std::unique_lock lk(m_);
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
            // Control transfers.
            if (!s->control.empty()) {
                Urb *u = s->control.front();
                s->control.pop_front();
                bool fresh = !s->delayDone.erase(u);
                Setup st = ParseSetup(u->setup);
                std::vector<uint8_t> out;
                if (!u->in && u->length) out.assign(u->buffer, u->buffer + u->length);
                Fault f;
                bool faulted = fresh && TakeFault({Fault::Kind::Stall, Fault::Kind::Fail, Fault::Kind::Delay}, 0,
                                                  u->setup, f);
                if (fresh) {
                    Record r{Record::Setup, 0};
                    std::memcpy(r.setup, u->setup, 8);
                    r.data = out;
                    r.enumeration = !s->configured;
                    records_.push_back(std::move(r));
                }
                if (faulted && f.kind == Fault::Kind::Delay) {
                    s->delayed.push_back({now + f.delayMs, u});
                    continue;
                }
                if (faulted) {
                    u->error = f.kind == Fault::Kind::Stall ? USB_STALL_ERROR : f.error;
                    u->actual = 0;
                } else {
                    std::vector<uint8_t> reply;
                    bool configured = s->configured;
                    std::map<uint8_t, bool> haltChange;
                    ControlReply cr = Standard(*s, st, reply, configured, haltChange);
                    s->configured = configured;
                    for (auto &[a, h] : haltChange) s->EpFor(a).halted = h;
                    if (cr == ControlReply::NotMine) {
                        auto pers = s->pers;
                        lk.unlock();
                        cr = pers ? pers->OnControl(*this, st, out, reply) : ControlReply::Stall;
                        lk.lock();
                        if (cr == ControlReply::NotMine) cr = ControlReply::Stall;
                    } else if (cr == ControlReply::Ack && s->pers) {
                        auto pers = s->pers;
                        lk.unlock();
                        pers->OnStandardRequest(*this, st);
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
                bool pull = takePull(0);
                lk.unlock();
                s->port->Complete(u);
                if (pull) pullNow();
                lk.lock();
                continue;
            }

            // Data endpoints.
            bool worked = false;
            for (auto &[addr, ep] : s->eps) {
                if (ep.urbs.empty()) continue;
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
                    std::vector<uint8_t> data(u->buffer, u->buffer + u->length);
                    Record r{Record::Out, address};
                    r.length = u->length;
                    if (recordOutData_) r.data = data;
                    records_.push_back(std::move(r));
                    bool drop = faulted && f.kind == Fault::Kind::Drop;
                    if (faulted && f.kind == Fault::Kind::Corrupt && f.offset < data.size()) data[f.offset] ^= f.mask;
                    auto pers = s->pers;
                    lk.unlock();
                    // The personality may add a pull rule for this very transfer.
                    if (pers && !drop) pers->OnBulkOut(*this, address, data);
                    lk.lock();
                    bool pull = takePull(address);
                    lk.unlock();
                    u->actual = u->length;
                    u->error = USB_NO_ERROR;
                    s->port->Complete(u);
                    if (pull) pullNow();
                    lk.lock();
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
                    if (pers) pers->OnInRequest(*this, address, left);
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
    if (s->pers) s->pers->OnDetach(*this);
}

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
    }
    // The drivers of what was unplugged here let go as well.
    if (unplugged) ce::usb::UnplugAll();
}

}  // namespace kit::sim

namespace {
// After the bus has let go of its devices, collect the simulator's threads.
ce::kern::BootHookRegistrar g_simBootHook{{70, nullptr, [] { kit::sim::Quiesce(); }}};
}  // namespace
