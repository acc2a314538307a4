// Shared internals of the device manager, message queues, power manager,
// device notifications and IP helper (platform/devices only).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/devices.h"
#include "ce/internal/object.h"
#include "ce/internal/stream.h"
#include "ce/msgqueue.h"

namespace ce::devices::detail {

class QueueEnd;

// The queue itself; its ends (handles) hold it. All fields are guarded by the
// kernel lock.
class QueueCore : public kern::Object {
public:
    kern::ObjectKind Kind() const override { return kern::ObjectKind::MsgQueue; }

    struct Message {
        std::vector<BYTE> data;
        DWORD flags = 0;
    };
    DWORD flags = 0;
    DWORD maxMessages = 0;  // 0 = no limit
    DWORD cbMaxMessage = 0;
    DWORD peakMessages = 0;
    std::deque<Message> messages;
    std::vector<std::weak_ptr<QueueEnd>> ends;
    unsigned readers = 0;
    unsigned writers = 0;
    bool named = false;

    bool HasRoom() const { return maxMessages == 0 || messages.size() < maxMessages; }
    // Re-evaluates the waiters of every end (kernel lock held).
    void SignalEnds(bool readEnds, bool writeEnds);
};

// One end of a queue (the object behind a queue handle).
class QueueEnd : public kern::Object {
public:
    QueueEnd(std::shared_ptr<QueueCore> core, bool read) : core_(std::move(core)), read_(read) {}
    kern::ObjectKind Kind() const override { return kern::ObjectKind::MsgQueue; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const kern::ThreadRec *) const override;
    void OnLastHandleClosed() override;

    const std::shared_ptr<QueueCore> &Core() const { return core_; }
    bool IsRead() const { return read_; }

private:
    std::shared_ptr<QueueCore> core_;
    bool read_;
    bool closed_ = false;
};

// Queue behind a handle that must be a read end (the queues the platform
// writes notifications into). Null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<QueueCore> ReadQueueOf(HANDLE hMsgQ);

// Platform-side write: never blocks; a message that does not fit the queue's
// free slots is dropped. Returns true when queued.
bool PostToQueue(const std::shared_ptr<QueueCore> &q, const void *data, DWORD size, DWORD flags = 0);

// A handle returned by the notification requests (power, device). Closing it
// (or StopXxxNotifications) runs `onClose` once.
class NotificationReg : public kern::Object {
public:
    explicit NotificationReg(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
    kern::ObjectKind Kind() const override { return kern::ObjectKind::Notification; }
    void OnLastHandleClosed() override { Stop(); }
    void Stop();
    int tag = 0;  // which service made it (power 1, device 2)

private:
    std::function<void()> onClose_;
    bool stopped_ = false;
};

// Little-endian stores for the records the platform builds byte by byte.
inline void PutU32(std::vector<BYTE> &b, size_t at, DWORD v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}
inline void PutU16(std::vector<BYTE> &b, size_t at, WORD v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<BYTE>(v);
    b[at + 1] = static_cast<BYTE>(v >> 8);
}

// Device notifications: announces `name` under the given classes (a listener
// of all classes gets one record, with the first class).
// `underLock`, when given, runs first under the notification lock and decides
// whether the announcement happens (so that a device's state change and its
// announcement are seen together by a concurrent request).
void Announce(const std::vector<GUID> &classes, const std::u16string &name, bool attached,
              const std::function<bool()> &underLock = {});

}  // namespace ce::devices::detail

namespace ce::devices::detail {

struct StreamEntries {
    PFN_STREAM_INIT Init = nullptr;
    PFN_STREAM_DEINIT Deinit = nullptr;
    PFN_STREAM_PREDEINIT PreDeinit = nullptr;
    PFN_STREAM_OPEN Open = nullptr;
    PFN_STREAM_CLOSE Close = nullptr;
    PFN_STREAM_PRECLOSE PreClose = nullptr;
    PFN_STREAM_READ Read = nullptr;
    PFN_STREAM_WRITE Write = nullptr;
    PFN_STREAM_SEEK Seek = nullptr;
    PFN_STREAM_IOCONTROL IOControl = nullptr;
    PFN_STREAM_POWER PowerUp = nullptr;
    PFN_STREAM_POWER PowerDown = nullptr;
};

// An activated stream device. Handles opened on it keep it (and its library)
// alive after deactivation; their calls then fail.
class Device : public kern::Object {
public:
    ~Device() override;
    kern::ObjectKind Kind() const override { return kern::ObjectKind::Other; }
    // Waited on by DeactivateDevice until no Open or Close is running in the driver.
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const kern::ThreadRec *) const override { return closing == 0 && opening == 0; }

    std::u16string name, prefix, key, activeKey, dll;
    DWORD index = 0;
    HMODULE lib = nullptr;
    StreamEntries fn;
    DWORD_PTR context = 0;
    HANDLE handle = nullptr;
    std::vector<GUID> classes;  // announced classes (stream class first)
    bool powerManaged = false;

    // Kernel-lock guarded.
    bool pending = true;  // Init not yet returned
    bool active = false;  // between a successful Init and deactivation
    int closing = 0;      // Close calls now inside the driver
    int opening = 0;      // Open calls now inside the driver
    DWORD openHandles = 0;

    // Power manager's view (guarded by its transition gate).
    bool capsKnown = false;
    BYTE deviceDx = 0;  // DX_MASK bits from IOCTL_POWER_CAPABILITIES
    int powerState = 0;  // D0..D4 last set
};

// A lock that blocks through the kernel's waits (so the virtual clock sees
// the waiting thread as idle); for sections that call drivers.
class KernelGate : public kern::Object {
public:
    kern::ObjectKind Kind() const override { return kern::ObjectKind::Other; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const kern::ThreadRec *) const override { return !busy_; }
    void Acquire();
    void Release();

private:
    bool busy_ = false;
};

// Handle object of an open stream device.
class DeviceHandle : public kern::StreamObject {
public:
    DeviceHandle(std::shared_ptr<Device> dev, DWORD_PTR openContext, DWORD owner)
        : dev_(std::move(dev)), open_(openContext), owner_(owner) {}
    BOOL Read(void *buf, DWORD len, DWORD *done) override;
    BOOL Write(const void *buf, DWORD len, DWORD *done) override;
    DWORD Seek(LONG distance, LONG *high, DWORD method) override;
    BOOL IoControl(DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned) override;
    void OnLastHandleClosed() override { Release(); }
    // Calls the driver's PreClose and Close once (nothing when the device is gone).
    void Release();

    const std::shared_ptr<Device> &Dev() const { return dev_; }
    DWORD Owner() const { return owner_; }
    bool Closed() const { return closed_; }

private:
    bool Usable();  // sets ERROR_INVALID_HANDLE_STATE when not
    std::shared_ptr<Device> dev_;
    DWORD_PTR open_;
    DWORD owner_;
    bool closed_ = false;  // kernel lock
};

// Active devices in activation order.
std::vector<std::shared_ptr<Device>> ActiveDevices();
// Opens the device for the platform's own use (no handle-table entry).
std::shared_ptr<DeviceHandle> OpenInternal(const std::shared_ptr<Device> &dev, DWORD access, DWORD share);

// Power manager: resets its state at boot.
void PowerOnBoot();
void NotifyOnBoot();
void AdaptersOnBoot();

}  // namespace ce::devices::detail
