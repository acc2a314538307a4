// Minimal bodies of what the driver's other parts provide (see seams.h): in
// RIL mode the direct-IP channel runs an interrupt thread on the QMI
// interface (so the QMI channel works). The data threads live in
// data_path.cpp, power in power.cpp, the miniport in ndis_*.cpp.
#include <cstring>

#include "seams.h"

namespace wanbridge {


BOOL GpsTrackingActive() { return FALSE; }

// The direct-IP channel's notification side: the QMI interface's interrupt
// endpoint, read by an interrupt thread, so the QMI channel works in RIL mode.
// Its data side is to come: its bulk IN thread is RunInThread with
// BulkInSpec and a sink of its own (data_path.h), its sends TransmitBytes on
// its OutPipe.
namespace {
ModemChannel *g_directIp;

// The channel is set up by the attach itself, before the attach thread marks
// the driver active: the data threads' loop runs only once it is.
DWORD DirectIpInterruptThread(LPVOID param) {
    HANDLE start[2] = {hDriverActiveEvent, hDeviceCloseEvent};
    if (WaitForMultipleObjects(2, start, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    return InterruptThread(param);
}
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
    wcscpy(c->Function, u"QMI");
    if (c->hInterruptPipe) c->hInterruptThread = CreateThread(nullptr, 0, DirectIpInterruptThread, c, 0, nullptr);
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

