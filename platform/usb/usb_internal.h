// Private records of the USB host stack.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "ce/usb.h"
#include "ce/usb_bus.h"

namespace ce::usb::detail {

// A manual-reset flag that platform threads wait on through the kernel's
// waits (so the virtual clock sees the waiter as blocked). No handle.
class Signal : public ce::kern::Object {
public:
    explicit Signal(bool initial = false) : set_(initial) {}
    ce::kern::ObjectKind Kind() const override { return ce::kern::ObjectKind::Other; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ce::kern::ThreadRec *) const override { return set_; }
    void Set();
    void Reset();
    bool IsSet() const;
    // WAIT_OBJECT_0 or WAIT_TIMEOUT (a thread that was ended stops here).
    DWORD Wait(DWORD timeoutMs);
    // Also kWaitEnded for a thread that must stop (the caller cancels, then stops it).
    DWORD WaitOrEnd(DWORD timeoutMs);
    // Not cut short by the end of the thread.
    DWORD WaitUninterrupted(DWORD timeoutMs);

private:
    bool set_;
};

// Lets issues hand transfers to the model while the device is on the bus
// and lets the unplug wait until the issues inside have left: after Close no
// Submit reaches the model. An issue enters and leaves with one atomic
// operation each. An issue may stay inside for long (a model that answers on
// the issuing thread may wait on the platform clock), so Close blocks in a
// kernel wait, never on a lock of the host: virtual time sees the unplug
// blocked and moves on, and the answer can end.
class Gate {
public:
    // False once the gate is closed.
    bool Enter() {
        uint32_t v = word_.load(std::memory_order_relaxed);
        do {
            if (v & kClosed) return false;
        } while (!word_.compare_exchange_weak(v, v + kOne, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void Leave() {
        // The last issue out of a closed gate lets the unplug go.
        if (word_.fetch_sub(kOne, std::memory_order_acq_rel) == (kOne | kClosed)) left_->Set();
    }
    // Closes the gate and waits until every issue inside has left (the end
    // of the calling thread does not cut the wait short: the device leaves
    // the bus whole). Called once.
    void Close() {
        if (word_.fetch_or(kClosed, std::memory_order_acq_rel) != 0) left_->WaitUninterrupted(INFINITE);
    }

private:
    static constexpr uint32_t kClosed = 1, kOne = 2;
    std::atomic<uint32_t> word_{0};  // bit 0: closed; above it, the issues inside
    std::shared_ptr<Signal> left_ = std::make_shared<Signal>(false);
};

struct Device;
struct Pipe;

struct Transfer : Urb, std::enable_shared_from_this<Transfer> {
    void *handle = nullptr;
    std::shared_ptr<Device> dev;
    std::shared_ptr<Pipe> pipe;  // null for transfers on the default pipe by device handle
    LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
    LPVOID param = nullptr;
    // Guarded by dev->m. `complete` is also read without the lock: it is set
    // (release) after finalError and finalBytes, which never change again.
    std::atomic<bool> complete{false};
    bool closed = false;
    // Written under dev->m; read without it too (a close watching the
    // routine end before it blocks).
    std::atomic<bool> routineRunning{false};
    DWORD finalError = USB_NO_ERROR;
    DWORD finalBytes = 0;
    // Made only for a thread that has to wait (most transfers complete
    // without anyone blocking on them): set at completion / when the running
    // routine has returned.
    std::shared_ptr<Signal> done;
    std::shared_ptr<Signal> idle;
};

struct Pipe {
    std::shared_ptr<Device> dev;
    USB_ENDPOINT_DESCRIPTOR ep{};
};

struct QueuedEvent {
    enum Kind { Completion, Power, Wake, Close } kind;
    std::shared_ptr<Transfer> transfer;
    DWORD code = 0;
};

struct Device : BusPort, std::enable_shared_from_this<Device> {
    Device() { ce::kern::MakeAdaptive(m); }
    std::shared_ptr<DeviceModel> model;
    std::string name;
    void *handle = nullptr;  // USB_HANDLE given to drivers (set once enumerated)
    // Ids from the device descriptor, for bus events; set by enumeration,
    // read by Unplug, which may run while enumeration is still going on.
    std::atomic<uint16_t> vendorId{0};
    std::atomic<uint16_t> productId{0};

    // Entered while a transfer is handed to the model, closed (before
    // `gone` is set) while the device leaves the bus.
    Gate gate;
    std::mutex m;
    bool gone = false;
    std::vector<Transfer *> pending;  // in issue order
    std::shared_ptr<Signal> drained = std::make_shared<Signal>(false);  // gone and nothing pending
    std::vector<std::pair<LPDEVICE_NOTIFY_ROUTINE, LPVOID>> notify;
    std::deque<QueuedEvent> queue;
    std::shared_ptr<Signal> queued = std::make_shared<Signal>(false);
    std::shared_ptr<Signal> attached = std::make_shared<Signal>(false);
    std::shared_ptr<Signal> released = std::make_shared<Signal>(false);
    // Set when Plug has done its part (the model's OnAttach returned, the
    // stack's threads started and their handles stored): an unplug that
    // finds the device still being plugged waits for it first.
    std::shared_ptr<Signal> plugged = std::make_shared<Signal>(false);

    // Descriptor records (built once at enumeration, then read-only).
    LPCUSB_FUNCS funcs = nullptr;
    std::vector<uint8_t> configBytes;
    USB_DEVICE info{};
    USB_CONFIGURATION config{};
    std::vector<USB_INTERFACE> interfaces;
    std::deque<std::vector<USB_ENDPOINT>> endpoints;
    std::deque<std::vector<UCHAR>> extended;
    bool enumerated = false;

    HANDLE attachThread = nullptr;
    HANDLE eventThread = nullptr;
    DWORD eventThreadId = 0;
    std::vector<HMODULE> drivers;

    void Complete(Urb *urb) override;
    void PowerNotify(DWORD code) override;
    void RemoteWakeup() override;
};

}  // namespace ce::usb::detail
