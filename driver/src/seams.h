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

// The network data path's view of the miniport. The miniport installs its
// functions once (SetNdisDataPath) and binds its adapter context to the
// network channel with BindAdapterContext(adapter) when it initializes and
// BindAdapterContext(nullptr) in its halt, before it frees the adapter (the
// unbind waits for a data thread using it). Every function gets the bound
// adapter context.
struct NdisDataPath {
    // The send queue's event: signalled while packets wait (the idle check
    // reads it), closed only after the unbind.
    HANDLE (*SendQueueEvent)(void *adapter);
    // Takes the first packet (null when none) and resets the event when the
    // queue becomes empty.
    void *(*TakeSendPacket)(void *adapter);
    // Copies a packet into one frame; *length holds the room and gets the
    // frame's length. FALSE when it does not fit or cannot be read.
    BOOL (*BuildLinearPacket)(void *adapter, void *packet, BYTE *frame, DWORD *length);
    // Completes a packet taken from the queue: success, or a failed send
    // (the miniport completes it with NDIS_STATUS_FAILURE and counts a
    // transmit error).
    void (*SendComplete)(void *adapter, void *packet, BOOL success);
    // One received Ethernet frame (15 to 1514 bytes) for the platform.
    void (*IndicateReceive)(void *adapter, const BYTE *frame, DWORD length);
};
// Installs the miniport's functions (null: none; received frames are then
// dropped and the network OUT thread waits for an adapter).
void SetNdisDataPath(const NdisDataPath *path);
const NdisDataPath *GetNdisDataPath();

}  // namespace wanbridge
