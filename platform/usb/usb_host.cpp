// USB host stack: devices on the bus, the function table given to client
// drivers, transfers and their completion, device notifications.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "ce/device_control.h"
#include "ce/internal/object.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/power.h"
#include "ce/registry.h"
#include "ce/usb.h"
#include "ce/usb_bus.h"
#include "usb_internal.h"

namespace ce::usb::detail {

void Signal::Set() {
    std::lock_guard lk(ce::kern::KernelLock());
    set_ = true;
    ce::kern::Signalled(this);
}

void Signal::Reset() {
    std::lock_guard lk(ce::kern::KernelLock());
    set_ = false;
}

bool Signal::IsSet() const {
    std::lock_guard lk(ce::kern::KernelLock());
    return set_;
}

DWORD Signal::Wait(DWORD timeoutMs) { return ce::kern::WaitObject(this, timeoutMs); }
DWORD Signal::WaitOrEnd(DWORD timeoutMs) { return ce::kern::WaitObjectOrEnd(this, timeoutMs); }
DWORD Signal::WaitUninterrupted(DWORD timeoutMs) { return ce::kern::WaitObjectUninterrupted(this, timeoutMs); }

namespace {

struct Stack {
    Stack() { ce::kern::MakeAdaptive(m); }
    std::mutex m;
    std::unordered_map<void *, std::shared_ptr<Device>> devices;  // handles given to drivers
    std::unordered_map<void *, std::shared_ptr<Pipe>> pipes;
    std::unordered_map<void *, std::shared_ptr<Transfer>> transfers;
    std::map<DeviceModel *, std::shared_ptr<Device>> current;  // model -> its attachment on the bus
    std::vector<std::shared_ptr<Device>> all;                  // attachments whose threads are not reaped
    std::function<void(const BusEvent &)> listener;
    // Returns booked before this count last moved are called off: UnplugAll
    // moves it as it starts; a booking made while one runs is born called off.
    uint64_t returnsEpoch = 1;
    int unplugAlls = 0;  // UnplugAll calls under way
    uintptr_t nextHandle = 0x10000;  // handle values are never reused
    void *NewHandle() {
        nextHandle += 4;
        return reinterpret_cast<void *>(nextHandle);
    }
};

Stack &S() {
    static Stack *s = new Stack;  // outlives every thread that may still call in
    return *s;
}

// The system has suspended the bus (the platform's bus power hook).
std::atomic<bool> g_busSuspended{false};

bool BusSuspendedNow() { return g_busSuspended.load(); }

// System suspend and resume reach every device on the bus, as on a handheld.
void BusPowerHook(bool suspend) {
    std::vector<std::shared_ptr<DeviceModel>> models;
    {
        std::lock_guard lk(S().m);
        g_busSuspended = suspend;
        for (auto &[m, d] : S().current) models.push_back(d->model);
    }
    for (auto &m : models) m->BusPower(suspend);
}

void Emit(BusEvent ev) {
    std::function<void(const BusEvent &)> l;
    {
        std::lock_guard lk(S().m);
        l = S().listener;
    }
    if (l) l(ev);
}

std::shared_ptr<Device> LookupDevice(USB_HANDLE h) {
    std::lock_guard lk(S().m);
    auto it = S().devices.find(h);
    if (it == S().devices.end()) return nullptr;
    return it->second;
}

std::shared_ptr<Pipe> LookupPipe(USB_PIPE h) {
    std::lock_guard lk(S().m);
    auto it = S().pipes.find(h);
    if (it == S().pipes.end()) return nullptr;
    return it->second;
}

std::shared_ptr<Transfer> LookupTransfer(USB_TRANSFER h) {
    std::lock_guard lk(S().m);
    auto it = S().transfers.find(h);
    if (it == S().transfers.end()) return nullptr;
    return it->second;
}

// Finishes a transfer with the device lock held: final status, waiters, the
// completion routine's turn on the device's event thread.
void FinishLocked(Device &d, Transfer *t, DWORD error) {
    if (t->complete) return;
    // A short IN transfer is an error unless the issuer accepted it; the bytes stay counted.
    if (error == USB_NO_ERROR && t->in && t->actual < t->length && !t->shortOk) error = USB_DATA_UNDERRUN_ERROR;
    t->finalError = error;
    t->finalBytes = std::min(t->actual, t->length);
    t->complete.store(true, std::memory_order_release);
    if (auto it = std::find(d.pending.begin(), d.pending.end(), t); it != d.pending.end()) d.pending.erase(it);
    if (d.pending.empty() && d.gone) d.drained->Set();
    if (t->done) t->done->Set();
    if (t->routine && !t->closed) {
        d.queue.push_back({QueuedEvent::Completion, t->shared_from_this(), 0});
        d.queued->Set();
    }
}

void Finish(Device &d, Transfer *t, DWORD error) {
    std::lock_guard lk(d.m);
    FinishLocked(d, t, error);
}

void CallNotify(Device &d, DWORD code) {
    std::vector<std::pair<LPDEVICE_NOTIFY_ROUTINE, LPVOID>> routines;
    {
        std::lock_guard lk(d.m);
        routines = d.notify;
    }
    for (auto &[fn, param] : routines) fn(param, code, nullptr, nullptr, nullptr, nullptr);
}

// Blocks until the transfer is complete: a synchronous issue waits here, and
// so does an abort that has to wait for a completion under way.
// Waits until the transfer is complete. Returns false when the waiting thread
// was ended meanwhile (never with `uninterrupted`): the caller takes the
// transfer back before the thread stops.
bool WaitTransfer(Transfer &t, bool uninterrupted = false) {
    if (t.complete.load(std::memory_order_acquire)) return true;
    std::shared_ptr<Signal> done;
    {
        std::lock_guard lk(t.dev->m);
        if (t.complete) return true;
        if (!t.done) t.done = std::make_shared<Signal>(false);
        done = t.done;
    }
    if (uninterrupted) {
        done->WaitUninterrupted(INFINITE);
        return true;
    }
    return done->WaitOrEnd(INFINITE) != ce::kern::kWaitEnded;
}

// Takes a transfer back from the model (abort). Waits for a completion the
// model is delivering unless `noWait`.
void AbortOne(const std::shared_ptr<Transfer> &t, bool noWait) {
    Device &d = *t->dev;
    {
        std::lock_guard lk(d.m);
        if (t->complete) return;
    }
    if (d.model->Cancel(t.get()))
        Finish(d, t.get(), USB_CANCELED_ERROR);
    else if (!noWait)
        WaitTransfer(*t, true);  // the model is delivering it: a moment
}

USB_TRANSFER Issue(const std::shared_ptr<Device> &d, const std::shared_ptr<Pipe> &pipe, TransferType type,
                   uint8_t endpoint, const uint8_t *setup, DWORD flags, DWORD length, LPVOID buffer,
                   LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID param) {
    if (length && !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<Transfer>();
    t->type = type;
    t->endpoint = endpoint;
    t->in = (flags & USB_IN_TRANSFER) != 0;
    if (setup) std::memcpy(t->setup, setup, 8);
    t->buffer = static_cast<uint8_t *>(buffer);
    t->length = length;
    t->shortOk = (flags & USB_SHORT_TRANSFER_OK) != 0;
    t->dev = d;
    t->pipe = pipe;
    t->routine = routine;
    t->param = param;
    // The gate closes before the device is `gone`: an issue that enters
    // finds it on the bus and hands its transfer over before the unplug goes on.
    if (!d->gate.Enter()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    {
        std::lock_guard lk(d->m);
        d->pending.push_back(t.get());
    }
    {
        std::lock_guard lk(S().m);
        t->handle = S().NewHandle();
        S().transfers[t->handle] = t;
    }
    d->model->Submit(t.get());
    d->gate.Leave();
    // A model that had the data has completed the transfer inside Submit.
    if (!routine && !(flags & USB_NO_WAIT) && !WaitTransfer(*t)) {
        // The issuing thread was ended: the transfer is taken back before the
        // thread stops, so the device never moves data for a caller that is gone.
        AbortOne(t, false);
        {
            std::lock_guard lk(S().m);
            S().transfers.erase(t->handle);
        }
        ce::kern::StopIfEnded();
    }
    return static_cast<USB_TRANSFER>(t->handle);
}

void SetupBytes(uint8_t out[8], UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength) {
    out[0] = bmRequestType;
    out[1] = bRequest;
    out[2] = uint8_t(wValue);
    out[3] = uint8_t(wValue >> 8);
    out[4] = uint8_t(wIndex);
    out[5] = uint8_t(wIndex >> 8);
    out[6] = uint8_t(wLength);
    out[7] = uint8_t(wLength >> 8);
}

void SetupFromRequest(uint8_t out[8], const USB_DEVICE_REQUEST *r) {
    SetupBytes(out, r->bmRequestType, r->bRequest, r->wValue, r->wIndex, r->wLength);
}

// ---- the function table's entries ------------------------------------------

LPCUSB_DEVICE FnGetDeviceInfo(USB_HANDLE h) {
    auto d = LookupDevice(h);
    if (!d || !d->enumerated) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &d->info;
}

BOOL FnRegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE fn, LPVOID param) {
    auto d = LookupDevice(h);
    if (!d || !fn) {
        SetLastError(d ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lk(d->m);
    d->notify.emplace_back(fn, param);
    return TRUE;
}

BOOL FnUnRegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE fn, LPVOID param) {
    auto d = LookupDevice(h);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lk(d->m);
    auto it = std::find(d->notify.begin(), d->notify.end(), std::make_pair(fn, param));
    if (it == d->notify.end()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    d->notify.erase(it);
    return TRUE;
}

USB_TRANSFER FnGetDescriptor(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags, UCHAR bType,
                             UCHAR bIndex, WORD wLanguage, WORD wLength, LPVOID buffer) {
    auto d = LookupDevice(h);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint8_t setup[8];
    SetupBytes(setup, USB_REQUEST_DEVICE_TO_HOST | USB_REQUEST_STANDARD | USB_REQUEST_FOR_DEVICE,
               USB_REQUEST_GET_DESCRIPTOR, USHORT((bType << 8) | bIndex), wLanguage, wLength);
    return Issue(d, nullptr, TransferType::Control, 0, setup, flags | USB_IN_TRANSFER, wLength, buffer, fn, param);
}

const USB_ENDPOINT_DESCRIPTOR *FindEndpoint(const Device &d, UCHAR address) {
    for (const auto &iface : d.interfaces)
        for (DWORD i = 0; i < iface.Descriptor.bNumEndpoints; ++i)
            if (iface.lpEndpoints[i].Descriptor.bEndpointAddress == address) return &iface.lpEndpoints[i].Descriptor;
    return nullptr;
}

USB_PIPE FnOpenPipe(USB_HANDLE h, LPCUSB_ENDPOINT_DESCRIPTOR desc) {
    auto d = LookupDevice(h);
    if (!d || !desc) {
        SetLastError(d ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    {
        std::lock_guard lk(d->m);
        if (d->gone) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
    }
    auto p = std::make_shared<Pipe>();
    p->dev = d;
    if (desc->bEndpointAddress == 0) {
        p->ep.bLength = 7;
        p->ep.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
        p->ep.bmAttributes = USB_ENDPOINT_TYPE_CONTROL;
        p->ep.wMaxPacketSize = d->info.Descriptor.bMaxPacketSize0;
    } else {
        const USB_ENDPOINT_DESCRIPTOR *ep = FindEndpoint(*d, desc->bEndpointAddress);
        if (!ep) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        p->ep = *ep;
    }
    std::lock_guard lk(S().m);
    void *ph = S().NewHandle();
    S().pipes[ph] = p;
    return static_cast<USB_PIPE>(ph);
}

std::vector<std::shared_ptr<Transfer>> PendingOf(Device &d, const Pipe *pipe, bool defaultPipe) {
    std::vector<std::shared_ptr<Transfer>> out;
    std::lock_guard lk(d.m);
    for (Transfer *t : d.pending) {
        bool match = pipe ? t->pipe.get() == pipe : (defaultPipe ? t->endpoint == 0 : true);
        if (match) out.push_back(t->shared_from_this());
    }
    return out;
}

BOOL FnAbortPipeTransfers(USB_PIPE h, DWORD flags) {
    auto p = LookupPipe(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (auto &t : PendingOf(*p->dev, p.get(), false)) AbortOne(t, (flags & USB_NO_WAIT) != 0);
    return TRUE;
}

BOOL FnClosePipe(USB_PIPE h) {
    if (!FnAbortPipeTransfers(h, 0)) return FALSE;
    std::lock_guard lk(S().m);
    S().pipes.erase(h);
    return TRUE;
}

BOOL FnResetPipe(USB_PIPE h) {
    auto p = LookupPipe(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    p->dev->model->ResetEndpoint(p->ep.bEndpointAddress);
    return TRUE;
}

BOOL FnResetDefaultPipe(USB_HANDLE h) {
    auto d = LookupDevice(h);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (auto &t : PendingOf(*d, nullptr, true))
        if (!t->pipe || t->pipe->ep.bEndpointAddress == 0) AbortOne(t, false);
    d->model->ResetEndpoint(0);
    return TRUE;
}

USB_TRANSFER FnIssueVendorTransfer(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags,
                                   LPCUSB_DEVICE_REQUEST req, LPVOID buffer, ULONG) {
    auto d = LookupDevice(h);
    if (!d || !req) {
        SetLastError(d ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint8_t setup[8];
    SetupFromRequest(setup, req);
    return Issue(d, nullptr, TransferType::Control, 0, setup, flags, req->wLength, buffer, fn, param);
}

// The pipe's endpoint must be of `type` and its direction must agree with the flags.
std::shared_ptr<Pipe> PipeFor(USB_PIPE h, UCHAR type, DWORD flags) {
    auto p = LookupPipe(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool in = (flags & USB_IN_TRANSFER) != 0;
    if ((p->ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) != type ||
        (type != USB_ENDPOINT_TYPE_CONTROL && USB_ENDPOINT_DIRECTION_IN(p->ep.bEndpointAddress) != in)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return p;
}

USB_TRANSFER FnIssueControlTransfer(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags,
                                    LPCVOID header, DWORD size, LPVOID buffer, ULONG) {
    auto p = PipeFor(h, USB_ENDPOINT_TYPE_CONTROL, flags);
    if (!p) return nullptr;
    if (!header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint8_t setup[8];
    SetupFromRequest(setup, static_cast<const USB_DEVICE_REQUEST *>(header));
    return Issue(p->dev, p, TransferType::Control, p->ep.bEndpointAddress, setup, flags, size, buffer, fn, param);
}

USB_TRANSFER FnIssueBulkTransfer(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags, DWORD size,
                                 LPVOID buffer, ULONG) {
    auto p = PipeFor(h, USB_ENDPOINT_TYPE_BULK, flags);
    if (!p) return nullptr;
    return Issue(p->dev, p, TransferType::Bulk, p->ep.bEndpointAddress, nullptr, flags, size, buffer, fn, param);
}

USB_TRANSFER FnIssueInterruptTransfer(USB_PIPE h, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags,
                                      DWORD size, LPVOID buffer, ULONG) {
    auto p = PipeFor(h, USB_ENDPOINT_TYPE_INTERRUPT, flags);
    if (!p) return nullptr;
    return Issue(p->dev, p, TransferType::Interrupt, p->ep.bEndpointAddress, nullptr, flags, size, buffer, fn,
                 param);
}

BOOL FnIsTransferComplete(USB_TRANSFER h) {
    auto t = LookupTransfer(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return t->complete.load(std::memory_order_acquire) ? TRUE : FALSE;
}

BOOL FnGetTransferStatus(USB_TRANSFER h, LPDWORD bytes, LPDWORD error) {
    auto t = LookupTransfer(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool complete = t->complete.load(std::memory_order_acquire);
    if (bytes) *bytes = complete ? t->finalBytes : 0;
    if (error) *error = complete ? t->finalError : USB_NOT_COMPLETE_ERROR;
    return TRUE;
}

BOOL FnAbortTransfer(USB_TRANSFER h, DWORD flags) {
    auto t = LookupTransfer(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    AbortOne(t, (flags & USB_NO_WAIT) != 0);
    return TRUE;
}

// Waits until the transfer's running routine has returned. A routine is
// short as a rule (it sets the event its issuer waits for, which then closes
// the transfer at once): the close watches it end for a moment before it
// blocks, which spares a hand-off back from the event thread.
std::atomic<CloseWatchSeam> g_closeWatchSeam{nullptr};

void WaitRoutineReturned(Transfer &t) {
    if (CloseWatchSeam seam = g_closeWatchSeam.load(std::memory_order_acquire))
        seam(t.routineRunning);
    else
        ce::kern::SpinWhile(t.routineRunning, true, 20);
    // The routine may have returned during the watch: its end then found no
    // one to tell, so the close must not block.
    std::shared_ptr<Signal> idle;
    {
        std::lock_guard lk(t.dev->m);
        if (!t.routineRunning) return;
        if (!t.idle) t.idle = std::make_shared<Signal>(false);
        idle = t.idle;
    }
    idle->Wait(INFINITE);
}

BOOL FnCloseTransfer(USB_TRANSFER h) {
    auto t = LookupTransfer(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Device &d = *t->dev;
    bool pending, routineRunning;
    {
        std::lock_guard lk(d.m);
        t->closed = true;  // from now on its routine is not called, not even for this abort
        pending = !t->complete;
        // A routine already running finishes before the close returns (unless
        // the routine itself closes its transfer); one not yet started never runs.
        routineRunning = t->routineRunning && GetCurrentThreadId() != d.eventThreadId;
    }
    if (pending) AbortOne(t, false);
    if (routineRunning) WaitRoutineReturned(*t);
    std::lock_guard lk(S().m);
    S().transfers.erase(h);
    return TRUE;
}

BOOL PowerCall(USB_HANDLE h, UCHAR iface, bool suspend) {
    auto d = LookupDevice(h);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lk(d->m);
        if (d->gone) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
    }
    PowerAnswer a = suspend ? d->model->Suspend(iface) : d->model->Resume(iface);
    if (!a.ok) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (a.notifyInline) CallNotify(*d, suspend ? USB_SUSPENDED_DEVICE : USB_RESUMED_DEVICE);
    return TRUE;
}

BOOL FnSuspendDevice(USB_HANDLE h, UCHAR iface) { return PowerCall(h, iface, true); }
BOOL FnResumeDevice(USB_HANDLE h, UCHAR iface) { return PowerCall(h, iface, false); }

// ---- enumeration --------------------------------------------------------------

// One control transfer issued and waited for by the stack itself.
bool ControlSync(const std::shared_ptr<Device> &d, const uint8_t setup[8], bool in, uint8_t *buf, DWORD len,
                 DWORD *got) {
    USB_TRANSFER h = Issue(d, nullptr, TransferType::Control, 0, setup, (in ? USB_IN_TRANSFER : 0) | USB_SHORT_TRANSFER_OK,
                           len, buf, nullptr, nullptr);
    if (!h) return false;
    DWORD bytes = 0, err = 0;
    FnGetTransferStatus(h, &bytes, &err);
    FnCloseTransfer(h);
    if (got) *got = bytes;
    return err == USB_NO_ERROR;
}

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

void ParseDeviceDescriptor(const uint8_t *b, USB_DEVICE_DESCRIPTOR &d) {
    d.bLength = b[0];
    d.bDescriptorType = b[1];
    d.bcdUSB = Le16(b + 2);
    d.bDeviceClass = b[4];
    d.bDeviceSubClass = b[5];
    d.bDeviceProtocol = b[6];
    d.bMaxPacketSize0 = b[7];
    d.idVendor = Le16(b + 8);
    d.idProduct = Le16(b + 10);
    d.bcdDevice = Le16(b + 12);
    d.iManufacturer = b[14];
    d.iProduct = b[15];
    d.iSerialNumber = b[16];
    d.bNumConfigurations = b[17];
}

// Builds the configuration, interface and endpoint records from the
// configuration descriptor's bytes.
bool ParseConfiguration(Device &d) {
    const std::vector<uint8_t> &c = d.configBytes;
    if (c.size() < 9 || c[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
    USB_CONFIGURATION_DESCRIPTOR &cd = d.config.Descriptor;
    cd.bLength = c[0];
    cd.bDescriptorType = c[1];
    cd.wTotalLength = Le16(&c[2]);
    cd.bNumInterfaces = c[4];
    cd.bConfigurationValue = c[5];
    cd.iConfiguration = c[6];
    cd.bmAttributes = c[7];
    cd.MaxPower = c[8];

    struct IfaceBuild {
        USB_INTERFACE_DESCRIPTOR desc{};
        std::vector<UCHAR> ext;
        std::vector<USB_ENDPOINT_DESCRIPTOR> eps;
        std::vector<std::vector<UCHAR>> epExt;
    };
    std::vector<UCHAR> configExt;
    std::vector<IfaceBuild> ifs;
    size_t pos = c[0];
    while (pos + 2 <= c.size()) {
        uint8_t len = c[pos], type = c[pos + 1];
        if (len < 2 || pos + len > c.size()) break;
        const uint8_t *b = &c[pos];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9) {
            IfaceBuild ib;
            ib.desc = {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]};
            ifs.push_back(std::move(ib));
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 && !ifs.empty()) {
            USB_ENDPOINT_DESCRIPTOR e{b[0], b[1], b[2], b[3], Le16(b + 4), b[6]};
            ifs.back().eps.push_back(e);
            ifs.back().epExt.emplace_back();
        } else if (ifs.empty()) {
            configExt.insert(configExt.end(), b, b + len);
        } else if (ifs.back().eps.empty()) {
            ifs.back().ext.insert(ifs.back().ext.end(), b, b + len);
        } else {
            ifs.back().epExt.back().insert(ifs.back().epExt.back().end(), b, b + len);
        }
        pos += len;
    }
    auto keep = [&d](std::vector<UCHAR> &bytes) -> const UCHAR * {
        if (bytes.empty()) return nullptr;
        bytes.push_back(0);  // ends a walk by bLength
        d.extended.push_back(std::move(bytes));
        return d.extended.back().data();
    };
    d.config.dwCount = sizeof(USB_CONFIGURATION);
    d.config.lpbExtended = keep(configExt);
    for (auto &ib : ifs) {
        d.endpoints.emplace_back();
        auto &eps = d.endpoints.back();
        for (size_t i = 0; i < ib.eps.size(); ++i) {
            USB_ENDPOINT e{};
            e.dwCount = sizeof(USB_ENDPOINT);
            e.Descriptor = ib.eps[i];
            e.lpbExtended = keep(ib.epExt[i]);
            eps.push_back(e);
        }
        USB_INTERFACE in{};
        in.dwCount = sizeof(USB_INTERFACE);
        in.Descriptor = ib.desc;
        in.Descriptor.bNumEndpoints = UCHAR(eps.size());  // what was actually described
        in.lpbExtended = keep(ib.ext);
        in.lpEndpoints = eps.empty() ? nullptr : eps.data();
        d.interfaces.push_back(in);
    }
    d.config.dwNumInterfaces = DWORD(d.interfaces.size());
    d.config.lpInterfaces = d.interfaces.empty() ? nullptr : d.interfaces.data();
    d.info.dwCount = sizeof(USB_DEVICE);
    d.info.lpConfigs = &d.config;
    d.info.lpActiveConfig = &d.config;
    return true;
}

bool Enumerate(const std::shared_ptr<Device> &d) {
    uint8_t setup[8];
    uint8_t dev[18] = {};
    DWORD got = 0;
    SetupBytes(setup, 0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, 18);
    if (!ControlSync(d, setup, true, dev, 18, &got) || got < 18 || dev[1] != USB_DEVICE_DESCRIPTOR_TYPE) return false;
    ParseDeviceDescriptor(dev, d->info.Descriptor);
    d->vendorId = d->info.Descriptor.idVendor;
    d->productId = d->info.Descriptor.idProduct;
    uint8_t head[9] = {};
    SetupBytes(setup, 0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, 9);
    if (!ControlSync(d, setup, true, head, 9, &got) || got < 9) return false;
    uint16_t total = Le16(head + 2);
    if (total < 9) return false;
    d->configBytes.assign(total, 0);
    SetupBytes(setup, 0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, total);
    if (!ControlSync(d, setup, true, d->configBytes.data(), total, &got)) return false;
    d->configBytes.resize(got);
    if (!ParseConfiguration(*d)) return false;
    SetupBytes(setup, 0x00, USB_REQUEST_SET_CONFIGURATION, d->config.Descriptor.bConfigurationValue, 0, 0);
    return ControlSync(d, setup, false, nullptr, 0, nullptr);
}

// ---- driver matching ---------------------------------------------------------

std::u16string Dec(unsigned v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

struct Candidate {
    std::u16string name;
    std::u16string dll;
};

std::vector<Candidate> DriversOf(const std::u16string &group) {
    std::vector<Candidate> out;
    std::u16string path = std::u16string(USB_LOAD_CLIENTS_KEY) + u"\\" + group;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD n = 256;
        if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY dk;
        if (RegOpenKeyExW(k, name, 0, KEY_READ, &dk) != ERROR_SUCCESS) continue;
        WCHAR dll[MAX_PATH] = {};
        DWORD type = 0, cb = sizeof(dll) - sizeof(WCHAR);
        if (RegQueryValueExW(dk, USB_DRIVER_DLL_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(dll), &cb) ==
                ERROR_SUCCESS &&
            type == REG_SZ && dll[0])
            out.push_back({std::u16string(name, n), std::u16string(dll)});
        RegCloseKey(dk);
    }
    RegCloseKey(k);
    return out;
}

// Offers the device (or one interface) to the drivers of a group; true when one accepted.
bool Offer(const std::shared_ptr<Device> &d, const std::u16string &group, LPCUSB_INTERFACE iface,
           const USB_DRIVER_SETTINGS &settings) {
    for (const Candidate &c : DriversOf(group)) {
        HMODULE mod = LoadLibraryW(c.dll.c_str());
        if (!mod) continue;
        auto attach = reinterpret_cast<LPUSB_DEVICE_ATTACH>(reinterpret_cast<void (*)()>(GetProcAddressW(mod, USB_DEVICE_ATTACH_PROC)));
        BOOL accept = FALSE;
        size_t registered;
        {
            std::lock_guard lk(d->m);
            registered = d->notify.size();
        }
        BOOL ok = attach ? attach(static_cast<USB_HANDLE>(d->handle), d->funcs, iface, c.name.c_str(), &accept,
                                  &settings, 0)
                         : FALSE;
        BusEvent ev{ok && accept ? BusEvent::DriverAccepted : BusEvent::DriverRefused, d->name, c.name,
                    d->info.Descriptor.idVendor, d->info.Descriptor.idProduct};
        if (ok && accept) {
            std::lock_guard lk(d->m);
            d->drivers.push_back(mod);
        } else {
            // A driver that refuses is unloaded: forget the routines it
            // registered during this attach so no notification reaches it.
            {
                std::lock_guard lk(d->m);
                if (d->notify.size() > registered) d->notify.resize(registered);
            }
            FreeLibrary(mod);
        }
        Emit(ev);
        if (ok && accept) return true;
    }
    return false;
}

void MatchDrivers(const std::shared_ptr<Device> &d) {
    const USB_DEVICE_DESCRIPTOR &dd = d->info.Descriptor;
    USB_DRIVER_SETTINGS s{};
    s.dwCount = sizeof(s);
    s.dwVendorId = dd.idVendor;
    s.dwProductId = dd.idProduct;
    s.dwReleaseNumber = USB_NO_INFO;
    s.dwDeviceClass = s.dwDeviceSubClass = s.dwDeviceProtocol = USB_NO_INFO;
    s.dwInterfaceClass = s.dwInterfaceSubClass = s.dwInterfaceProtocol = USB_NO_INFO;
    if (Offer(d, DeviceGroup(dd.idVendor, dd.idProduct), nullptr, s)) return;
    bool any = false;
    for (const USB_INTERFACE &in : d->interfaces) {
        if (in.Descriptor.bAlternateSetting != 0) continue;
        const auto &id = in.Descriptor;
        for (int vendorSpecific = 1; vendorSpecific >= 0; --vendorSpecific) {
            bool taken = false;
            for (int depth = 3; depth >= 1 && !taken; --depth) {
                int sc = depth >= 2 ? id.bInterfaceSubClass : -1;
                int pr = depth >= 3 ? id.bInterfaceProtocol : -1;
                std::u16string g = vendorSpecific ? InterfaceGroup(dd.idVendor, dd.idProduct, id.bInterfaceClass, sc, pr)
                                                  : ClassGroup(id.bInterfaceClass, sc, pr);
                USB_DRIVER_SETTINGS is = s;
                if (!vendorSpecific) is.dwVendorId = is.dwProductId = USB_NO_INFO;
                is.dwInterfaceClass = id.bInterfaceClass;
                is.dwInterfaceSubClass = sc < 0 ? USB_NO_INFO : DWORD(sc);
                is.dwInterfaceProtocol = pr < 0 ? USB_NO_INFO : DWORD(pr);
                taken = Offer(d, g, &in, is);
            }
            if (taken) {
                any = true;
                break;
            }
        }
    }
    bool none;
    {
        std::lock_guard lk(d->m);
        none = d->drivers.empty();
    }
    if (!any && none) Emit({BusEvent::NoDriver, d->name, u"", dd.idVendor, dd.idProduct});
}

DWORD AttachThread(LPVOID p) {
    auto d = static_cast<Device *>(p)->shared_from_this();
    if (Enumerate(d)) {
        d->enumerated = true;
        {
            std::lock_guard lk(S().m);
            d->handle = S().NewHandle();
            S().devices[d->handle] = d;
        }
        MatchDrivers(d);
    } else {
        Emit({BusEvent::NoDriver, d->name, u"", 0, 0});
    }
    d->attached->Set();
    return 0;
}

// The device's event thread: completion routines, later power notifications,
// and at last the close notification.
DWORD EventThread(LPVOID p) {
    auto d = static_cast<Device *>(p)->shared_from_this();
    for (;;) {
        d->queued->Wait(INFINITE);
        QueuedEvent ev;
        {
            std::lock_guard lk(d->m);
            if (d->queue.empty()) {
                d->queued->Reset();
                continue;
            }
            ev = std::move(d->queue.front());
            d->queue.pop_front();
            if (ev.kind == QueuedEvent::Completion) {
                if (ev.transfer->closed) continue;
                ev.transfer->routineRunning = true;
            }
        }
        if (ev.kind == QueuedEvent::Completion) {
            ev.transfer->routine(ev.transfer->param);
            std::lock_guard lk(d->m);
            ev.transfer->routineRunning = false;
            if (ev.transfer->idle) ev.transfer->idle->Set();
        } else if (ev.kind == QueuedEvent::Power) {
            CallNotify(*d, ev.code);
        } else if (ev.kind == QueuedEvent::Wake) {
            // A remote wake-up: the platform resumes, not fully (nobody
            // pressed a key). The resume calls the bus hook, which wakes the bus.
            if (BusSuspendedNow()) SetSystemPowerState(nullptr, POWER_STATE_UNATTENDED, 0);
        } else {
            // The close waits for the attach to have returned. (Not through the
            // attach thread's handle: Plug may not have stored it yet when a
            // model pulls itself during enumeration.)
            d->attached->Wait(INFINITE);
            if (d->enumerated) CallNotify(*d, USB_CLOSE_DEVICE);
            std::vector<HMODULE> mods;
            {
                std::lock_guard lk(d->m);
                mods.swap(d->drivers);
                d->notify.clear();
            }
            for (HMODULE m : mods) FreeLibrary(m);
            {
                std::lock_guard lk(S().m);
                S().devices.erase(d->handle);
            }
            Emit({BusEvent::Released, d->name, u"", d->vendorId, d->productId});
            d->released->Set();
            return 0;
        }
    }
}

HANDLE StartStackThread(LPTHREAD_START_ROUTINE fn, Device *d, DWORD *tid) {
    ce::kern::KernelModeScope kernel;
    return CreateThread(nullptr, 0, fn, d, 0, tid);
}

// Closes the thread handles of attachments whose handling has ended.
void Reap(bool all) {
    std::vector<std::shared_ptr<Device>> done;
    {
        std::lock_guard lk(S().m);
        auto &v = S().all;
        for (auto it = v.begin(); it != v.end();) {
            if (all || (*it)->released->IsSet()) {
                done.push_back(*it);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &d : done) {
        d->released->Wait(INFINITE);
        ce::kern::KernelModeScope kernel;
        for (HANDLE h : {d->eventThread, d->attachThread}) {
            if (!h) continue;
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        d->eventThread = d->attachThread = nullptr;
    }
}

}  // namespace

void Device::Complete(Urb *urb) { Finish(*this, static_cast<Transfer *>(urb), urb->error); }

void Device::PowerNotify(DWORD code) {
    std::lock_guard lk(m);
    if (gone) return;
    queue.push_back({QueuedEvent::Power, nullptr, code});
    queued->Set();
}

void Device::RemoteWakeup() {
    if (!BusSuspendedNow()) return;
    std::lock_guard lk(m);
    if (gone) return;
    queue.push_back({QueuedEvent::Wake, nullptr, 0});
    queued->Set();
}

}  // namespace ce::usb::detail

namespace ce::usb {

using namespace detail;

static USB_FUNCS MakeFuncs(bool suspend) {
    USB_FUNCS f{};
    f.dwCount = sizeof(USB_FUNCS);
    f.lpGetDeviceInfo = FnGetDeviceInfo;
    f.lpRegisterNotificationRoutine = FnRegisterNotificationRoutine;
    f.lpUnRegisterNotificationRoutine = FnUnRegisterNotificationRoutine;
    f.lpGetDescriptor = FnGetDescriptor;
    f.lpOpenPipe = FnOpenPipe;
    f.lpClosePipe = FnClosePipe;
    f.lpResetPipe = FnResetPipe;
    f.lpResetDefaultPipe = FnResetDefaultPipe;
    f.lpAbortPipeTransfers = FnAbortPipeTransfers;
    f.lpIssueVendorTransfer = FnIssueVendorTransfer;
    f.lpIssueControlTransfer = FnIssueControlTransfer;
    f.lpIssueBulkTransfer = FnIssueBulkTransfer;
    f.lpIssueInterruptTransfer = FnIssueInterruptTransfer;
    f.lpIsTransferComplete = FnIsTransferComplete;
    f.lpGetTransferStatus = FnGetTransferStatus;
    f.lpAbortTransfer = FnAbortTransfer;
    f.lpCloseTransfer = FnCloseTransfer;
    if (suspend) {
        f.lpSuspendDevice = FnSuspendDevice;
        f.lpResumeDevice = FnResumeDevice;
    }
    return f;
}

// `booking`: null for a plain plug, else a booked return (0: called off).
static bool PlugOnce(std::shared_ptr<DeviceModel> model, const uint64_t *booking) {
    if (!model) return false;
    Reap(false);
    auto d = std::make_shared<Device>();
    d->model = model;
    d->name = model->Name();
    // Drivers keep the table's address: one static table per kind of device.
    static const USB_FUNCS withSuspend = MakeFuncs(true), withoutSuspend = MakeFuncs(false);
    d->funcs = model->SupportsSuspend() ? &withSuspend : &withoutSuspend;
    {
        std::lock_guard lk(S().m);
        // Checked where UnplugAll takes its list: a return either comes
        // before it (and is on the list) or is called off.
        if (booking && *booking != S().returnsEpoch) return false;
        if (S().current.count(model.get())) return false;
        S().current[model.get()] = d;
        S().all.push_back(d);
    }
    // From here an unplug may find the device; it waits for `plugged`.
    model->OnAttach(d.get());
    Emit({BusEvent::Plugged, d->name, u"", 0, 0});
    d->eventThread = StartStackThread(EventThread, d.get(), &d->eventThreadId);
    d->attachThread = StartStackThread(AttachThread, d.get(), nullptr);
    d->plugged->Set();
    return true;
}

bool Plug(std::shared_ptr<DeviceModel> model) { return PlugOnce(std::move(model), nullptr); }

uint64_t BookReturn() {
    std::lock_guard lk(S().m);
    return S().unplugAlls ? 0 : S().returnsEpoch;
}

bool PlugReturn(std::shared_ptr<DeviceModel> model, uint64_t booking) { return PlugOnce(std::move(model), &booking); }

bool Unplug(const std::shared_ptr<DeviceModel> &model) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lk(S().m);
        auto it = S().current.find(model.get());
        if (it == S().current.end()) return false;
        d = it->second;
        S().current.erase(it);
    }
    // A plug still under way finishes first (a kernel wait; the plug waits
    // for nothing the unplug holds): the model's OnDetach follows its
    // OnAttach, and the stack's threads are there to be told and reaped.
    d->plugged->WaitUninterrupted(INFINITE);
    // Issues inside hand their transfers over first (a model may answer on
    // the issuing thread, and take its time).
    d->gate.Close();
    {
        std::lock_guard lk(d->m);
        d->gone = true;
        if (d->pending.empty()) d->drained->Set();  // else the last completion sets it
    }
    // Every pending transfer fails before the drivers hear of the removal.
    for (auto &t : PendingOf(*d, nullptr, false))
        if (model->Cancel(t.get())) Finish(*d, t.get(), USB_DEVICE_NOT_RESPONDING_ERROR);
    model->OnDetach();
    if (d->drained->Wait(5000) != WAIT_OBJECT_0) {
        ReportFault("usb: a device model kept transfers after it left the bus");
        std::lock_guard lk(d->m);
        while (!d->pending.empty()) FinishLocked(*d, *d->pending.begin(), USB_DEVICE_NOT_RESPONDING_ERROR);
    }
    Emit({BusEvent::Unplugged, d->name, u"", d->vendorId, d->productId});
    {
        std::lock_guard lk(d->m);
        d->queue.push_back({QueuedEvent::Close, nullptr, 0});
        d->queued->Set();
    }
    return true;
}

bool BusSuspended() { return BusSuspendedNow(); }

CloseWatchSeam SetCloseWatchSeam(CloseWatchSeam seam) { return g_closeWatchSeam.exchange(seam); }

bool WaitAttached(const std::shared_ptr<DeviceModel> &model, DWORD timeoutMs) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lk(S().m);
        auto it = S().current.find(model.get());
        if (it != S().current.end()) {
            d = it->second;
        } else {
            // A module that is quick enough can be offered, served and gone
            // before the caller asks: its latest plug answers.
            for (auto &x : S().all)
                if (x->model == model) d = x;
        }
        if (!d) return false;
    }
    return d->attached->Wait(timeoutMs) == WAIT_OBJECT_0;
}

bool WaitDetached(const std::shared_ptr<DeviceModel> &model, DWORD timeoutMs) {
    std::vector<std::shared_ptr<Device>> mine;
    {
        std::lock_guard lk(S().m);
        auto cur = S().current.find(model.get());
        for (auto &d : S().all)
            if (d->model == model && (cur == S().current.end() || cur->second != d)) mine.push_back(d);
    }
    for (auto &d : mine)
        if (d->released->Wait(timeoutMs) != WAIT_OBJECT_0) return false;
    return true;
}

void UnplugAll() {
    std::vector<std::shared_ptr<DeviceModel>> models;
    {
        std::lock_guard lk(S().m);
        // Every return booked so far is called off, and so is every one
        // booked until this call returns (a module leaving during its unplug).
        ++S().returnsEpoch;
        ++S().unplugAlls;
        for (auto &[m, d] : S().current) models.push_back(d->model);
    }
    for (auto &m : models) Unplug(m);
    Reap(true);
    std::lock_guard lk(S().m);
    --S().unplugAlls;
}

void SetBusListener(std::function<void(const BusEvent &)> listener) {
    std::lock_guard lk(S().m);
    S().listener = std::move(listener);
}

std::u16string DeviceGroup(uint16_t vendorId, uint16_t productId) {
    return Dec(vendorId) + u"_" + Dec(productId) + u"\\" + USB_DEFAULT_GROUP + u"\\" + USB_DEFAULT_GROUP;
}

static std::u16string ClassTriple(int c, int sc, int p) {
    std::u16string s = Dec(unsigned(c));
    if (sc >= 0) {
        s += u"_" + Dec(unsigned(sc));
        if (p >= 0) s += u"_" + Dec(unsigned(p));
    }
    return s;
}

std::u16string InterfaceGroup(uint16_t vendorId, uint16_t productId, int c, int sc, int p) {
    return Dec(vendorId) + u"_" + Dec(productId) + u"\\" + USB_DEFAULT_GROUP + u"\\" + ClassTriple(c, sc, p);
}

std::u16string ClassGroup(int c, int sc, int p) {
    return std::u16string(USB_DEFAULT_GROUP) + u"\\" + USB_DEFAULT_GROUP + u"\\" + ClassTriple(c, sc, p);
}

bool RegisterClientDriver(const std::u16string &group, const std::u16string &driverName, const std::u16string &dll) {
    std::u16string path = std::u16string(USB_LOAD_CLIENTS_KEY) + u"\\" + group + u"\\" + driverName;
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(k, USB_DRIVER_DLL_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE *>(dll.c_str()),
                            DWORD((dll.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

bool InstallDriver(const std::u16string &libFile) {
    HMODULE mod = LoadLibraryW(libFile.c_str());
    if (!mod) return false;
    auto install = reinterpret_cast<LPUSB_INSTALL_DRIVER>(
        reinterpret_cast<void (*)()>(GetProcAddressW(mod, USB_INSTALL_DRIVER_PROC)));
    BOOL r = install ? install(libFile.c_str()) : FALSE;
    FreeLibrary(mod);
    return r != FALSE;
}

}  // namespace ce::usb

namespace {
// A device that shuts down takes its modules off the bus first, so their
// drivers stop their threads the normal way.
ce::kern::BootHookRegistrar g_usbBootHook{{80, nullptr, [] { ce::usb::UnplugAll(); }}};
// The stack takes part in system suspend and resume from every boot on.
ce::kern::BootHookRegistrar g_usbPowerHook{{81,
                                            [] {
                                                ce::usb::detail::g_busSuspended = false;
                                                ce::devices::SetBusPowerHook(ce::usb::detail::BusPowerHook);
                                            },
                                            [] { ce::devices::SetBusPowerHook({}); }}};
}  // namespace
