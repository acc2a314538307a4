// The stream devices applications open on the driver: the QMI client device
// ("QMI1:", qmi_device.cpp) and the virtual serial ports ("ZEQn:",
// zeq_port.cpp), and the serial-port behaviour both share
// (serial_emulation.cpp): the port record, the serial device controls, wait
// masks and comm events, the line state and the receive hand-over.
#pragma once

#include "wanbridge.h"

namespace wanbridge {

struct CommportMdd;

// The head every open handle of both devices has.
struct OpenHandle {
    CommportMdd *pOwner;
    OpenHandle *pNext;
    OpenHandle *pPrev;
    DWORD dwAccess;
    DWORD dwShareMode;
    CRITICAL_SECTION csHandle;  // guards dwBusy and bClosing
    DWORD dwBusy;
    HANDLE hCommEvent;
    DWORD dwEventMask;
    volatile LONG dwEventData;
    volatile LONG bAbort;
    // Set by close before it waits for dwBusy to fall: no call enters the
    // handle afterwards.
    BOOL bClosing;
};

struct QmiOpenInfo : OpenHandle {
    CircularBuffer rxQueue;
    DWORD dwServiceType;
    BYTE bClientId;
};

struct CommportMdd {
    HANDLE hPortOpenEvent;
    DWORD dwWaitMask;
    COMMPROP prop;
    DCB dcb;
    COMMTIMEOUTS timeouts;
    COMSTAT comstat;
    CRITICAL_SECTION csCommEvent;
    DWORD dwLineState;
    CRITICAL_SECTION csOpen;
    OpenHandle *pOpenHead;
    DWORD dwOpenCount;
    HANDLE hReceiveEvent;
    CircularBuffer inBuffer;  // serial ports only
    // ---- device-specific tail
    BOOL bIsQmi;
    CircularBuffer outBuffer;  // serial ports: the send buffer
    DWORD dwCreationTick;
    DWORD bDtrForwarding;
    ModemChannel *pChannel;  // serial ports
    QmiChannel *pQmi;        // QMI_
};

inline constexpr DWORD kPortBufferSize = 65536;
inline constexpr DWORD kQmiReceiveQueueSize = 2048;
inline constexpr DWORD kZeqHandleSlots = 8;
inline constexpr DWORD kQmiMinSdu = 6;
inline constexpr DWORD kQmiMaxSdu = kQmiThreadBufferSize - 6;
inline constexpr DWORD kIoctlQmiGetClientId = 0x0022343C;
inline constexpr DWORD kIoctlGetModeCode = 0xE3220028;
inline constexpr DWORD kIoctlSendVendorParameters = 0xE322002C;
inline constexpr DWORD kIoctlVendorCommand1 = 0xE3220030;
inline constexpr DWORD kIoctlZeqSuspend = 0xE3220004;
inline constexpr DWORD kIoctlZeqResume = 0xE3220008;
inline constexpr DWORD kIoctlZeqGetUsbPowerStatus = 0xE3220024;

// Counts and masks that are written under a lock but read without one.
inline DWORD AtomicRead(const DWORD &v) {
    return DWORD(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(const_cast<DWORD *>(&v)), 0, 0));
}
inline void AtomicWrite(DWORD &v, DWORD x) { InterlockedExchange(reinterpret_cast<volatile LONG *>(&v), LONG(x)); }

// ---- module-wide values of the stream devices -------------------------------------
extern DWORD gOpenedPortCnt;    // under csOpenClose
extern DWORD gDevicePwrState;   // 0..4, under csPower
extern DWORD NmeaPortOpen;

// ---- serial emulation (serial_emulation.cpp) ---------------------------------------
void SetDefaultDcb(DCB *dcb);
void SetDefaultCommProp(COMMPROP *prop);
// Common Init of both devices' port records (events, locks, defaults).
BOOL InitCommportMdd(CommportMdd *p);
// Both devices' Init: a cleared record with its rings constructed and
// InitCommportMdd done; null (logged as `device` Init of the channel
// `function`) when memory or events are short.
CommportMdd *NewCommportMdd(LPCWSTR function, LPCWSTR device);
void DestroyCommportMdd(CommportMdd *p);
// A new handle's head: event fields zero, a new comm event, its lock.
BOOL InitOpenHandle(OpenHandle *h, CommportMdd *owner, DWORD access, DWORD share);
// Under the open lock: links at the head of the list; the first open resets
// the receive event and sets the port-open event.
void LinkOpenHandle(CommportMdd *p, OpenHandle *h);
// Under the open lock: unlinks (with the comm-event lock held as well).
void UnlinkOpenHandle(CommportMdd *p, OpenHandle *h);
// Raises the busy count unless the handle is closing.
BOOL EnterHandleCall(OpenHandle *h);
void LeaveHandleCall(OpenHandle *h);
// Ends the handle's waits and waits (no lock held) until no call is inside
// it any more; `closing` also keeps every later call out.
void EndHandleCalls(OpenHandle *h, LPCWSTR portName, bool closing = true);
// The ZEQ_ handle table (one lock for all ports).
BOOL ZeqHandleInTable(OpenHandle *h);
// Raises events on a port (takes the comm-event lock).
void RaisePortEvents(CommportMdd *p, DWORD events);
// The serial device controls 0x001B0004..0x001B005C.
BOOL HandleSerialIoctl(OpenHandle *h, DWORD code, const BYTE *in, DWORD inSize, BYTE *out, DWORD outSize,
                       DWORD *returned);
BOOL VspAddToReadQueue(CommportMdd *p, const BYTE *data, DWORD count);
// Validity of a handle for the wait (device-specific).
BOOL HandleStillValid(OpenHandle *h);
// Decodes a CDC SERIAL_STATE notification's state bits into the line state
// (MS_ bits) the port keeps.
DWORD LineStateFromSerialState(WORD state);

// Test seam: when set, called on the calling thread at these points of a
// handle call, so a test can hold the thread there.
enum class PortHookPoint {
    HandleEntered,  // the handle was found valid and its busy count raised
    WaitLoopTop,    // WaitCommEvent, before the comm event is reset
};
extern void (*gPortTestHook)(PortHookPoint point, OpenHandle *h);
inline void PortHook(PortHookPoint point, OpenHandle *h) {
    if (gPortTestHook) gPortTestHook(point, h);
}

// ---- power requests shared by both devices -------------------------------------------
BOOL HandlePowerIoctl(OpenHandle *h, DWORD code, BYTE *out, DWORD outSize, DWORD *returned, bool serialPort);
BOOL IsPowerIoctl(DWORD code);
// The three vendor requests (mode code, vendor parameters, command 1); false
// when `code` is none of them.
bool HandleVendorIoctl(DWORD code, const BYTE *in, DWORD inSize, BYTE *out, DWORD outSize, BOOL *result);
// The first open of any handle wakes the bus while selective suspend is on.
void WakeBusForFirstOpen();
// Sleeps until tick 60 000 when the system is still starting.
void WaitForSystemReadiness(DWORD access, LPCWSTR deviceText, LPCWSTR portName);
BOOL DeviceGone();

// ---- QMI device (qmi_device.cpp) ---------------------------------------------------------
DWORD QmuxHeaderWrite(QmiChannel *q, const BYTE *sdu, WORD length, BYTE clientId, BYTE serviceType);
// Service type of a share mode, or -1 when no bit selects one.
int QmiServiceFromShareMode(DWORD shareMode);

// ---- serial ports (zeq_port.cpp) -------------------------------------------------------------
// The send buffer of a port record.
CircularBuffer *ZeqOutBuffer(void *port);

}  // namespace wanbridge
