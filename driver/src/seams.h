// What the life cycle and the QMI channel take from the driver's other parts:
// the QMI client device and the serial ports (stream devices), the per-channel
// data threads, power management, the direct-IP channel and the NDIS
// miniport. seams.cpp holds minimal bodies (the stream devices load and
// unload, the interrupt thread hands notifications to the QMI channel, the
// other threads only wait for their stop) that the parts themselves replace.
#pragma once

#include "wanbridge.h"

namespace wanbridge {

// ---- stream devices -----------------------------------------------------------------
// Empties the table of the open serial-port contexts (DllEntry).
void ResetOpenPortTable();
// Deletes the table's lock (library unload).
void ReleaseOpenPortTable();
// The QMI client device's handles: delivers one service message to every
// open handle of `service` whose client id is `clientId` (or to all of
// them for a broadcast), under the device's handle-list lock.
void DeliverToQmiClients(BYTE service, BYTE clientId, bool broadcast, const BYTE *message, DWORD length);
// The out-buffer of a serial port and its channel (null when none).
CircularBuffer *PortOutBuffer(void *commportMdd, ModemChannel **channel);
// Serial-port line state from a SERIAL_STATE notification (serial_emulation.cpp).
void UpdatePortLineState(void *commportMdd, BOOL dcd, BOOL dsr, BOOL ring, DWORD interfaceNumber);

// ---- data threads (one set per channel) --------------------------------------------------
DWORD InterruptThread(LPVOID channel);
DWORD BulkInThread(LPVOID channel);
DWORD BulkOutThread(LPVOID channel);
DWORD BulkOutMiniportThread(LPVOID channel);

// ---- power --------------------------------------------------------------------------------
DWORD ActivityThread(LPVOID modem);
BOOL EnsurePortResumed(DWORD waitMs);
// Something used the bus (selective suspend restarts its idle time).
void ReportActivity();
void SetDeviceStateActive(BOOL opCompleted);
void SetDeviceStateInActive(BOOL opCompleted);
// Suspends (bSuspend) or resumes the module's interface; with bApply FALSE
// it changes nothing and returns FALSE.
BOOL ZEQUSBPowerControl(BOOL bApply, BOOL bSuspend, DWORD *state);
// The NMEA port's GPS-tracking flag.
BOOL GpsTrackingActive();

// ---- direct IP (RIL mode) ----------------------------------------------------------------------
BOOL InitializeDirectIpChannel(LPCUSB_INTERFACE iface, LPCWSTR moduleSettingPath);
void CleanupDirectIpChannel();

// ---- NDIS ----------------------------------------------------------------------------------------
// 0 (NDIS_STATUS_SUCCESS) or a failure status.
DWORD RegisterNdisAdapter(LPCWSTR driverName, LPCWSTR instanceName);
DWORD DeregisterNdisAdapter(LPCWSTR instanceName);

// ---- the miniport and the network ("PDP") channel's data threads (ndis_datapath.cpp) ----
// The data threads reach the channel's adapter only through these calls:
// each holds the adapter for its duration, and the miniport's halt takes the
// adapter out of the channel (waiting for a call inside) before it frees it.
// Lock order: a receive call may run inside a send's transmit callback (an
// ARP answer), never the reverse.
void MiniportBindingInit();
void MiniportBindingRelease();
// Receive: one Ethernet frame (14-byte header included) from the bulk-IN
// path to the channel's adapter; the frame need live only for the call.
// FALSE when no adapter is bound (the frame is dropped).
BOOL MiniportIndicateFrame(ModemChannel *c, const BYTE *frame, DWORD length);
// Transmit. The bulk-out thread waits until the channel's adapter is bound,
// then waits on its send-queue event beside its stop events and sends the
// queued packets; it ends when the adapter was released.
enum MiniportBinding { kMiniportNotBound, kMiniportBound, kMiniportReleased };
// The send-queue event to wait on (null unless bound). The halt sets it
// before it closes it, so a waiting thread wakes and finds the adapter gone.
HANDLE MiniportSendEvent(ModemChannel *c, MiniportBinding *state);
// Sends one frame on the bulk OUT pipe: TRUE when it went out.
typedef BOOL (*MiniportTransmit)(ModemChannel *c, const BYTE *frame, DWORD length, void *context);
enum MiniportSendResult { kMiniportUnbound, kMiniportQueueEmpty, kMiniportPacketDone };
// Takes the next queued packet, copies it into one frame of at most 1514
// bytes and calls `transmit` with it, then completes the packet: success when
// transmit returned TRUE, failure when it returned FALSE or the packet could
// not be made one frame (transmit is not called then).
MiniportSendResult MiniportSendNext(ModemChannel *c, MiniportTransmit transmit, void *context);
// TRUE while the channel's adapter has packets queued or a send runs (the
// bus is busy).
BOOL MiniportSendPending(ModemChannel *c);

}  // namespace wanbridge
