/*
 * Plays the USB personality of a module in application mode: it answers class and vendor control
 * requests, passes QMI messages through a response queue with notifications, and hands bulk
 * traffic to the function registered for each interface. OnAttach builds the interface table from
 * the descriptors, then starts the timer thread, then tells the functions; OnDetach first makes
 * the device unreachable and then stops the thread. Data for the host goes through SendIn on the
 * device currently on the bus. `m_` guards the personality's state and the transport has its own
 * lock; interface functions and the QMI module are called with `m_` released, because their
 * answers take it again.
 */
#include "kit/sim/app_mode.h"

#include <algorithm>
#include <deque>

#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "kit/sim/profiles.h"

namespace kit::sim {

namespace app {

std::vector<uint8_t> ResponseAvailable(uint8_t interfaceNumber) {
    // bmRequestType, bNotification, wValue, wIndex, wLength
    return {0xA1, kResponseAvailable, 0x00, 0x00, interfaceNumber, 0x00, 0x00, 0x00};
}

// The same eight-byte header with wLength 2, followed by the bits low byte first: 0x0103 is sent
// as 03 01.
std::vector<uint8_t> SerialState(uint8_t interfaceNumber, uint16_t bits) {
    return {0xA1, kSerialState, 0x00, 0x00, interfaceNumber, 0x00, 0x02, 0x00, uint8_t(bits), uint8_t(bits >> 8)};
}

}  // namespace app

namespace {
// The signed difference keeps the test right when the tick count wraps: due 0xFFFFFFF0 and now
// 0x10 differ by 0x20, so the time has come. It holds while the two are less than 2^31 ms apart.
bool Due(uint32_t due, uint32_t now) { return int32_t(now - due) >= 0; }
}  // namespace

// The QMI transport: the queue GET_ENCAPSULATED_RESPONSE reads, the
// RESPONSE_AVAILABLE notifications and the module's clock (one platform
// thread per stay on the bus, running what QmiModule scheduled).
struct AppModePersonality::Transport : qmi::QmiTransport {
    explicit Transport(AppModePersonality &owner) : owner(owner) {}

    // Queues the response before announcing it, so a host that reacts to the notification at once
    // finds the bytes. With no device on the bus the message is dropped.
    void Deliver(qmi::Outgoing out) override {
        auto dev = owner.DeviceOnBus();
        if (!dev) return;
        std::vector<uint8_t> note = app::ResponseAvailable(owner.opt_.qmiInterface);
        // `notifyLength` can only shorten the notification: 4 sends its first four bytes, 8 or
        // more sends it whole.
        if (out.notifyLength < note.size()) note.resize(out.notifyLength);
        {
            std::lock_guard lk(m);
            queue.push_back(std::move(out.bytes));
        }
        // SendIn may complete a waiting transfer on this very thread, so the queue's lock is
        // already released here.
        dev->SendIn(owner.NotificationEndpoint(), std::move(note));
    }

    void Schedule(uint32_t delayMs, std::function<void()> fn) override {
        std::lock_guard lk(m);
        // Stop clears `running` under this lock before it closes `wake`, so past this check the
        // event handle is still open. Work scheduled off the bus is discarded.
        if (!running) return;
        timers.push_back({GetTickCount() + delayMs, seq++, std::move(fn)});
        // The new timer may be earlier than the one Main sleeps for; waking it makes it work out
        // its wait again.
        SetEvent(wake);
    }

    // Takes the oldest response. On an empty queue `out` stays as it was, which OnControl turns
    // into a zero-length answer.
    bool Pop(std::vector<uint8_t> &out) {
        std::lock_guard lk(m);
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    size_t Queued() {
        std::lock_guard lk(m);
        return queue.size();
    }

    void Start() {
        // Held until the thread handle is stored: Main takes the same lock first, so it can't read
        // `wake` or `running` too early.
        std::lock_guard lk(m);
        queue.clear();
        timers.clear();
        ce::kern::KernelModeScope kernel;
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        running = true;
        thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    }

    // Called on the engine thread as the module leaves the bus.
    void Stop() {
        HANDLE t, w;
        {
            std::lock_guard lk(m);
            running = false;
            timers.clear();
            queue.clear();
            // Both handles move to locals because the wait below must run without the lock. A
            // second Stop finds them null and does nothing more.
            t = thread;
            w = wake;
            thread = nullptr;
            if (w) SetEvent(w);
        }
        ce::kern::KernelModeScope kernel;
        if (t) {
            // Main needs the lock to see `running` cleared, so it must be free here. A callback
            // already under way finishes first; calling Stop from a callback would make the thread
            // wait for itself.
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        // Closed only once the thread has ended, since Main waits on its own copy of this handle.
        if (w) CloseHandle(w);
        std::lock_guard lk(m);
        wake = nullptr;
    }

    // Runs due timers one at a time, earliest first, until Stop clears `running`. The lock is
    // released around each callback, so a callback can schedule more work or deliver a response.
    static DWORD WINAPI Main(LPVOID p) {
        auto *self = static_cast<Transport *>(p);
        std::unique_lock lk(self->m);
        HANDLE w = self->wake;
        while (self->running) {
            uint32_t now = GetTickCount();
            auto it = std::min_element(self->timers.begin(), self->timers.end(), [](const Timer &a, const Timer &b) {
                // Compares by signed difference so the order survives a tick wrap; timers due in
                // the same millisecond run in the order they were scheduled.
                return int32_t(a.due - b.due) < 0 || (a.due == b.due && a.seq < b.seq);
            });
            if (it != self->timers.end() && Due(it->due, now)) {
                // Moved out and erased before the lock is released, because `it` is no longer
                // reliable once other threads can add timers.
                std::function<void()> fn = std::move(it->fn);
                self->timers.erase(it);
                lk.unlock();
                fn();
                lk.lock();
                continue;
            }
            // The timer isn't due yet, so the difference is positive: due 1500 at tick 1200 waits
            // 300 ms. Without timers only the event ends the wait.
            DWORD wait = it == self->timers.end() ? INFINITE : it->due - now;
            lk.unlock();
            // The event resets itself but stays signalled until waited for, so a Schedule or Stop
            // that comes between the unlock and this wait isn't lost.
            WaitForSingleObject(w, wait);
            lk.lock();
        }
        return 0;
    }

    struct Timer {
        uint32_t due;
        uint64_t seq;
        std::function<void()> fn;
    };
    AppModePersonality &owner;
    std::mutex m;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<Timer> timers;
    uint64_t seq = 0;
    bool running = false;
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;
};

void AppPort::Send(std::vector<uint8_t> data, bool end) { owner_.SendData(if_, std::move(data), end); }
void AppPort::SerialState(uint16_t bits) { owner_.SendSerialState(if_, bits); }

AppModePersonality::AppModePersonality(AppModeOptions options, std::shared_ptr<qmi::QmiModule> qmi)
    : opt_(options), qmi_(std::move(qmi)), transport_(std::make_shared<Transport>(*this)) {
    // Start values only: SetModeCode and the NMEA mode request change them later, and OnAttach
    // doesn't restore them.
    modeCode_ = opt_.modeCode;
    nmeaMode_ = opt_.nmeaMode;
    qmi_->SetTransport(transport_);
}

// The transport refers back to this object and is shared with the QMI module, so it is withdrawn
// before the members are destroyed.
AppModePersonality::~AppModePersonality() { qmi_->SetTransport(nullptr); }

// Replaces an earlier function of the interface. One registered while the module is on the bus
// gets requests from then on, but its OnAttach waits for the next attach.
void AppModePersonality::SetFunction(uint8_t interfaceNumber, std::shared_ptr<InterfaceFunction> function) {
    std::lock_guard lk(m_);
    functions_[interfaceNumber] = std::move(function);
}

// Returns shared ownership, so the caller can use the function after the lock is released even if
// SetFunction replaces it meanwhile.
std::shared_ptr<InterfaceFunction> AppModePersonality::Function(uint8_t interfaceNumber) const {
    std::lock_guard lk(m_);
    auto it = functions_.find(interfaceNumber);
    return it == functions_.end() ? nullptr : it->second;
}

std::vector<uint8_t> AppModePersonality::LineCoding(uint8_t interfaceNumber) const {
    std::lock_guard lk(m_);
    auto it = ifs_.find(interfaceNumber);
    // OnDetach leaves the interface table alone, so after an unplug this still gives the last
    // value set; the default stands in for an interface the table doesn't have.
    return it == ifs_.end() ? app::kDefaultLineCoding : it->second.lineCoding;
}

uint16_t AppModePersonality::ControlLineState(uint8_t interfaceNumber) const {
    std::lock_guard lk(m_);
    auto it = ifs_.find(interfaceNumber);
    return it == ifs_.end() ? 0 : it->second.controlLines;
}

bool AppModePersonality::RemoteWakeupEnabled() const {
    std::lock_guard lk(m_);
    return remoteWakeup_;
}

bool AppModePersonality::DataBundleEnabled() const {
    std::lock_guard lk(m_);
    return dataBundle_;
}

std::vector<uint16_t> AppModePersonality::VendorParameters() const {
    std::lock_guard lk(m_);
    return vendorParams_;
}

int AppModePersonality::VendorCommand1Count() const {
    std::lock_guard lk(m_);
    return vendorCommand1_;
}

uint16_t AppModePersonality::NmeaMode() const {
    std::lock_guard lk(m_);
    return nmeaMode_;
}

int AppModePersonality::HostSleepState() const {
    std::lock_guard lk(m_);
    // -1 until the host has sent the sleep request in this stay on the bus, then 0 or 1.
    return hostSleep_;
}

void AppModePersonality::SetModeCode(uint16_t code) {
    std::lock_guard lk(m_);
    modeCode_ = code;
}

std::vector<AppRequest> AppModePersonality::Requests() const {
    std::lock_guard lk(m_);
    // The log runs on across attaches. It holds remote wake-up changes, line coding and line state
    // settings and accepted vendor requests; QMI messages and line coding reads leave no entry.
    return requests_;
}

size_t AppModePersonality::QueuedResponses() const { return transport_->Queued(); }

std::shared_ptr<SimDevice> AppModePersonality::DeviceOnBus() const {
    std::lock_guard lk(m_);
    // Null when the module is off the bus or the device is gone. The cast is sound because
    // OnAttach fills `dev_` from a SimDevice.
    return std::static_pointer_cast<SimDevice>(dev_.lock());
}

uint8_t AppModePersonality::NotificationEndpoint() const {
    std::lock_guard lk(m_);
    auto it = ifs_.find(opt_.qmiInterface);
    return it != ifs_.end() && it->second.interruptIn ? it->second.interruptIn : kNotificationEndpoint;
}

uint8_t AppModePersonality::BulkInOf(uint8_t interfaceNumber) const {
    std::lock_guard lk(m_);
    auto it = ifs_.find(interfaceNumber);
    return it == ifs_.end() ? 0 : it->second.bulkIn;
}

int AppModePersonality::InterfaceOfEndpoint(uint8_t endpoint) const {
    std::lock_guard lk(m_);
    for (auto &[n, st] : ifs_)
        if (st.bulkIn == endpoint || st.bulkOut == endpoint || st.interruptIn == endpoint) return n;
    return -1;
}

// Uses the interface's own interrupt endpoint, or the QMI notification endpoint if it has none.
// The lock ends before that fallback because NotificationEndpoint takes it itself.
void AppModePersonality::SendSerialState(uint8_t interfaceNumber, uint16_t bits) {
    auto dev = DeviceOnBus();
    if (!dev) return;
    uint8_t ep;
    {
        std::lock_guard lk(m_);
        auto it = ifs_.find(interfaceNumber);
        ep = it != ifs_.end() && it->second.interruptIn ? it->second.interruptIn : 0;
    }
    dev->SendIn(ep ? ep : NotificationEndpoint(), app::SerialState(interfaceNumber, bits));
}

void AppModePersonality::SendNotification(std::vector<uint8_t> bytes) {
    if (auto dev = DeviceOnBus()) dev->SendIn(NotificationEndpoint(), std::move(bytes));
}

// Drops the data when the module is off the bus or the interface has no bulk IN endpoint. With
// `end` set, data that fills its last packet is followed by a zero-length one, such as 1024 bytes
// on a 512-byte endpoint.
void AppModePersonality::SendData(uint8_t interfaceNumber, std::vector<uint8_t> bytes, bool end) {
    auto dev = DeviceOnBus();
    uint8_t ep = BulkInOf(interfaceNumber);
    if (dev && ep) dev->SendIn(ep, std::move(bytes), end);
}

void AppModePersonality::OnAttach(SimDevice &dev) {
    Descriptors d = dev.CurrentDescriptors();
    std::vector<std::pair<uint8_t, std::shared_ptr<InterfaceFunction>>> fns;
    {
        std::lock_guard lk(m_);
        // A module that comes on the bus starts from its power-on state.
        ifs_.clear();
        for (const InterfaceSpec &i : d.interfaces) {
            if (i.alternate != 0) continue;
            // Creates the entry even for an interface without endpoints; OnControl stalls class
            // requests for numbers missing here.
            IfState &st = ifs_[i.number];
            for (const EndpointSpec &e : i.endpoints) {
                // Bit 7 of the address means IN, and the low two attribute bits give the type, 2
                // for bulk and 3 for interrupt: address 0x81 with attributes 2 becomes `bulkIn`.
                // If several endpoints match, the last one stays.
                bool in = e.address & 0x80;
                if ((e.attributes & 3) == 2 && in) st.bulkIn = e.address;
                if ((e.attributes & 3) == 2 && !in) st.bulkOut = e.address;
                if ((e.attributes & 3) == 3 && in) st.interruptIn = e.address;
            }
            auto f = functions_.find(i.number);
            if (f != functions_.end() && f->second) fns.push_back({i.number, f->second});
        }
        remoteWakeup_ = false;
        dataBundle_ = false;
        hostSleep_ = -1;
        dev_ = dev.weak_from_this();
    }
    // Runs before the functions are told, since Schedule refuses work until the transport is
    // running.
    transport_->Start();
    for (auto &[n, f] : fns) {
        AppPort port(*this, dev, n);
        f->OnAttach(port);
    }
}

void AppModePersonality::OnDetach(SimDevice &) {
    {
        std::lock_guard lk(m_);
        // Cleared first, so a timer callback that is still finishing finds no device to send to.
        // Stop then waits for it, and the QMI module hears of the detach with no callback running.
        dev_.reset();
    }
    transport_->Stop();
    qmi_->OnDetach();
}

void AppModePersonality::OnStandardRequest(SimDevice &, const Setup &s) {
    // SET_FEATURE / CLEAR_FEATURE DEVICE_REMOTE_WAKEUP to the device.
    if (s.bmRequestType == 0x00 && s.wValue == USB_FEATURE_REMOTE_WAKEUP &&
        (s.bRequest == USB_REQUEST_SET_FEATURE || s.bRequest == USB_REQUEST_CLEAR_FEATURE)) {
        std::lock_guard lk(m_);
        remoteWakeup_ = s.bRequest == USB_REQUEST_SET_FEATURE;
        requests_.push_back({s, {}});
    }
}

ControlReply AppModePersonality::OnControl(SimDevice &dev, const Setup &s, const std::vector<uint8_t> &data,
                                           std::vector<uint8_t> &reply) {
    // Bits 5 and 6 hold the request type and the low five the recipient: 0xA1 gives 0x20 and 1, a
    // class request to an interface; 0xC0 gives 0x40 and 0, a vendor request to the device.
    const uint8_t type = s.bmRequestType & 0x60;
    if (type == 0x20 && (s.bmRequestType & 0x1F) == USB_REQUEST_FOR_INTERFACE) {
        const uint8_t ifn = uint8_t(s.wIndex);
        std::shared_ptr<InterfaceFunction> fn;
        {
            std::lock_guard lk(m_);
            // The interface number must fill wIndex alone: 0x0103 stalls even when interface 3
            // exists.
            if (!ifs_.count(ifn) || (s.wIndex >> 8)) return ControlReply::Stall;
            auto f = functions_.find(ifn);
            if (f != functions_.end()) fn = f->second;
        }
        const bool qmiIf = ifn == opt_.qmiInterface;
        switch (s.bRequest) {
        case app::kSendEncapsulatedCommand:
            if (s.bmRequestType != 0x21 || !qmiIf) return ControlReply::Stall;
            // Called without `m_`, because an answer delivered from inside this call looks up the
            // device under that lock.
            qmi_->OnRequest(data);
            return ControlReply::Ack;
        case app::kGetEncapsulatedResponse:
            if (s.bmRequestType != 0xA1 || !qmiIf) return ControlReply::Stall;
            transport_->Pop(reply);  // nothing queued: a zero-length answer
            return ControlReply::Ack;
        case app::kSetLineCoding: {
            if (s.bmRequestType != 0x21 || data.size() != 7) return ControlReply::Stall;
            {
                std::lock_guard lk(m_);
                ifs_[ifn].lineCoding = data;
                requests_.push_back({s, data});
            }
            // The new coding is stored and the lock released by now, so the function can read it
            // back or send through its port.
            if (fn) {
                AppPort port(*this, dev, ifn);
                fn->OnLineCoding(port, data);
            }
            return ControlReply::Ack;
        }
        case app::kGetLineCoding: {
            if (s.bmRequestType != 0xA1) return ControlReply::Stall;
            std::lock_guard lk(m_);
            reply = ifs_[ifn].lineCoding;
            return ControlReply::Ack;
        }
        case app::kSetControlLineState: {
            if (s.bmRequestType != 0x21) return ControlReply::Stall;
            {
                std::lock_guard lk(m_);
                ifs_[ifn].controlLines = s.wValue;
                requests_.push_back({s, data});
            }
            if (fn) {
                AppPort port(*this, dev, ifn);
                fn->OnControlLineState(port, s.wValue);
            }
            return ControlReply::Ack;
        }
        default:
            return ControlReply::Stall;
        }
    }
    if (type == 0x40 && (s.bmRequestType & 0x1F) == USB_REQUEST_FOR_DEVICE) {
        const bool in = s.bmRequestType & 0x80;
        // Held for the whole switch, which calls no function. A `break` leads to the log entry
        // below; a stall returns before it and leaves no entry.
        std::lock_guard lk(m_);
        switch (s.bRequest) {
        case app::kVendorDataBundle:
            if (!in) return ControlReply::Stall;
            if (s.wValue == 1) {
                dataBundle_ = true;
                reply = {0x01};
            } else if (s.wValue == 0) {
                // The host sends the nine parameters in an OUT data stage
                // (with a device-to-host request type); an IN stage reads them.
                if (!data.empty()) {
                    if (data.size() != 18) return ControlReply::Stall;
                    // The size check above keeps these indexes in range. Each value comes low byte
                    // first, so 34 12 is stored as 0x1234.
                    for (size_t i = 0; i < 9; ++i) vendorParams_[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
                } else {
                    for (uint16_t v : vendorParams_) {
                        reply.push_back(uint8_t(v));
                        reply.push_back(uint8_t(v >> 8));
                    }
                }
            } else {
                return ControlReply::Stall;
            }
            break;
        case app::kVendorModeCode:
            if (!in) return ControlReply::Stall;
            reply = {uint8_t(modeCode_), uint8_t(modeCode_ >> 8)};
            break;
        case app::kVendorCommand1:
            if (in) return ControlReply::Stall;
            ++vendorCommand1_;
            break;
        case app::kVendorGetNmeaMode:
            if (!in) return ControlReply::Stall;
            reply = {uint8_t(nmeaMode_), uint8_t(nmeaMode_ >> 8)};
            break;
        case app::kVendorSetNmeaMode:
            if (in) return ControlReply::Stall;
            nmeaMode_ = s.wValue;
            break;
        case app::kVendorHostSleep:
            if (in || s.wValue > 1) return ControlReply::Stall;
            hostSleep_ = s.wValue;
            break;
        default:
            return ControlReply::Stall;
        }
        requests_.push_back({s, data});
        return ControlReply::Ack;
    }
    return ControlReply::Stall;
}

void AppModePersonality::OnBulkOut(SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) {
    int ifn = InterfaceOfEndpoint(endpoint);
    // Traffic for an endpoint outside the interface table, or for an interface without a function,
    // is ignored.
    if (ifn < 0) return;
    if (auto fn = Function(uint8_t(ifn))) {
        AppPort port(*this, dev, uint8_t(ifn));
        fn->OnBulkOut(port, data);
    }
}

void AppModePersonality::OnInRequest(SimDevice &dev, uint8_t endpoint, uint32_t length) {
    int ifn = InterfaceOfEndpoint(endpoint);
    if (ifn < 0) return;
    if (auto fn = Function(uint8_t(ifn))) {
        AppPort port(*this, dev, uint8_t(ifn));
        fn->OnInRequest(port, length);
    }
}

std::shared_ptr<SimDevice> MakeAppModule(kit::ids::DeviceType type, std::shared_ptr<AppModePersonality> personality) {
    if (!personality) personality = std::make_shared<AppModePersonality>();
    return MakeModule(type, kit::ids::Mode::Application, std::move(personality));
}

}  // namespace kit::sim
