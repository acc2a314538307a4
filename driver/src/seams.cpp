// Minimal bodies of what the driver's other parts provide (see seams.h): the
// stream devices load and unload without serving callers yet, the interrupt
// thread hands the module's notifications to the QMI channel (in RIL mode the
// direct-IP channel runs one on the QMI interface), the activity thread waits
// for the stop, the network channel's bulk-out thread sends the miniport's
// queued packets.
#include <cstring>

#include "seams.h"

namespace wanbridge {


DWORD InterruptThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    if (c->hInterruptThreadReadyEvent) SetEvent(c->hInterruptThreadReadyEvent);
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    const WORD size = c->pInterruptEndpoint ? c->pInterruptEndpoint->Descriptor.wMaxPacketSize : 64;
    BYTE buffer[1024];
    const DWORD room = size < sizeof(buffer) ? size : sizeof(buffer);
    for (;;) {
        if (IsSet(hDeviceCloseEvent) || IsSet(c->hStopEvent)) break;
        ResetEvent(c->hInterruptPipeDataEvent);
        USB_TRANSFER t = f->lpIssueInterruptTransfer(c->hInterruptPipe, TransferCompletionRoutine,
                                                     &c->hInterruptPipeDataEvent,
                                                     USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, room, buffer, 0);
        if (!t) break;
        HANDLE waits[3] = {c->hStopEvent, hDeviceCloseEvent, c->hInterruptPipeDataEvent};
        DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        DWORD bytes = 0, status = 0;
        if (r == WAIT_OBJECT_0 + 2 && f->lpGetTransferStatus(t, &bytes, &status) && status == USB_NO_ERROR) {
            HandleCdcNotification(c->pModem, buffer, bytes);
        } else if (r != WAIT_OBJECT_0 + 2) {
            f->lpAbortTransfer(t, 0);
        }
        f->lpCloseTransfer(t);
        if (r == WAIT_OBJECT_0 + 2 && status != USB_NO_ERROR) break;
    }
    return 0;
}

namespace {
// One frame on the bulk OUT pipe, waited for at most 10 s.
BOOL SendFrameOnPipe(ModemChannel *c, const BYTE *frame, DWORD length, void *) {
    EnsurePortResumed(1000);
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    ResetEvent(c->m_hBulkOutPipeDataEvent);
    USB_TRANSFER t = f->lpIssueBulkTransfer(c->hBulkOutPipe, TransferCompletionRoutine, &c->m_hBulkOutPipeDataEvent,
                                            USB_OUT_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, length,
                                            const_cast<BYTE *>(frame), 0);
    if (!t) return FALSE;
    HANDLE waits[3] = {c->hStopEvent, hDeviceCloseEvent, c->m_hBulkOutPipeDataEvent};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, 10000);
    DWORD bytes = 0, status = USB_NOT_COMPLETE_ERROR;
    if (r == WAIT_OBJECT_0 + 2)
        f->lpGetTransferStatus(t, &bytes, &status);
    else
        f->lpAbortTransfer(t, 0);
    f->lpCloseTransfer(t);
    return r == WAIT_OBJECT_0 + 2 && status == USB_NO_ERROR;
}
}  // namespace

// The network channel's bulk-out thread in its minimal form: the adapter's
// queued packets one frame per transfer (no ARP answers, no zero-length
// packets); it ends when the adapter is released.
DWORD BulkOutMiniportThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    MiniportBinding state = kMiniportNotBound;
    while (!MiniportSendEvent(c, &state)) {
        if (state == kMiniportReleased || IsSet(hDeviceCloseEvent) || IsSet(c->hStopEvent)) return 0;
        Sleep(100);
    }
    if (c->hBulkOutThreadReadyEvent) SetEvent(c->hBulkOutThreadReadyEvent);
    for (;;) {
        if (!IsSet(hDriverActiveEvent) || IsSet(hDeviceCloseEvent)) break;
        HANDLE queued = MiniportSendEvent(c, &state);
        if (!queued) break;
        HANDLE waits[3] = {queued, hDeviceCloseEvent, c->hStopEvent};
        const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        // A failed wait: the event was closed by the halt (checked below).
        if (r != WAIT_OBJECT_0 && r != WAIT_FAILED) break;
        if (MiniportSendNext(c, SendFrameOnPipe, nullptr) == kMiniportUnbound) break;
    }
    return 0;
}

DWORD ActivityThread(LPVOID) {
    WaitForSingleObject(hDeviceCloseEvent, INFINITE);
    return 0;
}

BOOL EnsurePortResumed(DWORD) { return TRUE; }

void ReportActivity() {}
void SetDeviceStateActive(BOOL) {}
void SetDeviceStateInActive(BOOL) {}
BOOL ZEQUSBPowerControl(BOOL bApply, BOOL, DWORD *) { return bApply; }

BOOL GpsTrackingActive() { return FALSE; }

// The direct-IP channel's notification side: the QMI interface's interrupt
// endpoint, read by an interrupt thread, so the QMI channel works in RIL mode.
namespace {
ModemChannel *g_directIp;
}  // namespace

BOOL InitializeDirectIpChannel(LPCUSB_INTERFACE iface, LPCWSTR) {
    LPCUSB_ENDPOINT notify = nullptr;
    for (DWORD e = 0; iface && iface->lpEndpoints && e < iface->Descriptor.bNumEndpoints; ++e) {
        const USB_ENDPOINT_DESCRIPTOR &d = iface->lpEndpoints[e].Descriptor;
        if ((d.bmAttributes & 3) == USB_ENDPOINT_TYPE_INTERRUPT && USB_ENDPOINT_DIRECTION_IN(d.bEndpointAddress))
            notify = &iface->lpEndpoints[e];
    }
    if (!notify) return FALSE;
    auto *c = static_cast<ModemChannel *>(ZEQCreateMemory(sizeof(ModemChannel)));
    if (!c) return FALSE;
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->pModem = &gModem;
    c->dwInterfaceNumber = iface->Descriptor.bInterfaceNumber;
    c->pInterruptEndpoint = notify;
    c->dwInterruptAddress = notify->Descriptor.bEndpointAddress;
    c->hInterruptPipe = OpenInterruptPipe(&notify->Descriptor);
    c->hInterruptPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (c->hInterruptPipe) c->hInterruptThread = CreateThread(nullptr, 0, InterruptThread, c, 0, nullptr);
    g_directIp = c;
    return c->hInterruptThread != nullptr;
}

void CleanupDirectIpChannel() {
    ModemChannel *c = g_directIp;
    if (!c) return;
    g_directIp = nullptr;
    if (c->hStopEvent) SetEvent(c->hStopEvent);
    StopThread(&c->hInterruptThread, u"Wanbridge InterruptThread, channel %d exit timeout\r\n", c->dwInterfaceNumber);
    CloseAndClear(&c->hInterruptPipeDataEvent);
    CloseAndClear(&c->hStopEvent);
    c->hInterruptPipe = nullptr;
    ZEQFreeMemory(c);
}


}  // namespace wanbridge

