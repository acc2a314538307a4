// The serial-port behaviour of the QMI client device and the serial ports:
// port records, the serial device controls, wait masks and comm events, the
// modem line state and the hand-over of received bytes.
#include <cstring>
#include <new>

#include "seams.h"
#include "serial_port.h"

namespace wanbridge {

// Gives the QMI client device and the serial ports one serial-port behaviour, built on a port
// record and one OpenHandle per open. HandleSerialIoctl answers the device controls, and a wait
// made there sleeps on the handle's own event. Received blocks enter through VspAddToReadQueue and
// line changes through UpdatePortLineState; both end in EvaluateEventFlag, which stores the flags
// in each interested handle and wakes it. The handle list changes with csOpen and csCommEvent both
// held, so holding either is enough to walk it. A close has to run EndHandleCalls before the
// handle goes away, because a waiter may still be inside.
void (*gPortTestHook)(PortHookPoint, OpenHandle *);

void SetDefaultDcb(DCB *d) {
    std::memset(d, 0, sizeof(*d));
    d->DCBlength = sizeof(DCB);
    d->BaudRate = 115200;
    // Flag word 0x11 is fBinary (bit 0) plus fDtrControl = 1 (bits 4 and 5), with fRtsControl 0.
    // Neither line is in handshake mode, so a serial port accepts DTR and RTS requests until a
    // SET_DCB says otherwise.
    SetDcbFlags(*d, 0x11);
    d->ByteSize = 8;
    d->XonChar = 0x11;
    d->XoffChar = 0x13;
}

void SetDefaultCommProp(COMMPROP *p) {
    std::memset(p, 0, sizeof(*p));
    p->wPacketLength = 0xFFFF;
    p->wPacketVersion = 0xFFFF;
    p->dwServiceMask = SP_SERIALCOMM;
    p->dwMaxTxQueue = 16;
    p->dwMaxRxQueue = 16;
    // COMMPROP takes a BAUD_ flag here, not a rate: 0x20000 is BAUD_115200, which agrees with the
    // default DCB.
    p->dwMaxBaud = 0x20000;
    p->dwProvSubType = PST_RS232;
    p->dwProvCapabilities = 0x1FF;
    p->dwSettableParams = 0x7F;
    p->dwSettableBaud = 0x1007FFFB;
    p->wSettableData = 0x000F;
    p->wSettableStopParity = 0x1F05;
}

// On failure nothing is left to undo but the record's memory: both events are closed again, and
// the locks are created only once both events exist.
BOOL InitCommportMdd(CommportMdd *p) {
    SetDefaultDcb(&p->dcb);
    SetDefaultCommProp(&p->prop);
    // Manual reset: LinkOpenHandle sets it when the count goes from 0 to 1 and UnlinkOpenHandle
    // resets it when the count returns to 0, so it stays signalled for every waiter while the port
    // is open.
    p->hPortOpenEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p->hReceiveEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!p->hPortOpenEvent || !p->hReceiveEvent) {
        CloseAndClear(&p->hPortOpenEvent);
        CloseAndClear(&p->hReceiveEvent);
        return FALSE;
    }
    InitializeCriticalSection(&p->csOpen);
    InitializeCriticalSection(&p->csCommEvent);
    p->dwCreationTick = GetTickCount();
    return TRUE;
}

CommportMdd *NewCommportMdd(LPCWSTR function, LPCWSTR device) {
    auto *p = static_cast<CommportMdd *>(ZEQCreateMemory(sizeof(CommportMdd)));
    if (!p) {
        NKDbgPrintfW(u"Error allocating memory for pMdd for %s channel, %s failed\r\n", function, device);
        return nullptr;
    }
    // Clear first, then construct: the memory comes raw from the allocator, and a later memset
    // would wipe what the ring constructors set up.
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    new (&p->inBuffer) CircularBuffer();
    new (&p->outBuffer) CircularBuffer();
    if (!InitCommportMdd(p)) {
        NKDbgPrintfW(u"Failed to create events for pMdd for %s channel, %s failed.\r\n", function, device);
        ZEQFreeMemory(p);
        return nullptr;
    }
    return p;
}

// Undoes InitCommportMdd only. The record's memory and its rings stay with the caller, and no
// thread may still hold or wait for either lock.
void DestroyCommportMdd(CommportMdd *p) {
    CloseAndClear(&p->hPortOpenEvent);
    CloseAndClear(&p->hReceiveEvent);
    DeleteCriticalSection(&p->csOpen);
    DeleteCriticalSection(&p->csCommEvent);
}

// Leaves pNext and pPrev alone; LinkOpenHandle sets them. After a FALSE return csHandle does not
// exist, so the handle must not reach EnterHandleCall or EndHandleCalls.
BOOL InitOpenHandle(OpenHandle *h, CommportMdd *owner, DWORD access, DWORD share) {
    h->pOwner = owner;
    h->dwAccess = access;
    h->dwShareMode = share;
    h->dwBusy = 0;
    h->dwEventMask = 0;
    h->dwEventData = 0;
    h->bAbort = 0;
    h->bClosing = FALSE;
    // Auto-reset: the signal is used up by the wait it ends. What happened is told by dwEventData
    // and bAbort, never by the event alone.
    h->hCommEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h->hCommEvent) return FALSE;
    InitializeCriticalSection(&h->csHandle);
    return TRUE;
}

void LinkOpenHandle(CommportMdd *p, OpenHandle *h) {
    // The event walk holds only the comm-event lock.
    EnterCriticalSection(&p->csCommEvent);
    h->pPrev = nullptr;
    h->pNext = p->pOpenHead;
    if (p->pOpenHead) p->pOpenHead->pPrev = h;
    p->pOpenHead = h;
    LeaveCriticalSection(&p->csCommEvent);
    const DWORD open = AtomicRead(p->dwOpenCount);
    if (open == 0) {
        ResetEvent(p->hReceiveEvent);
        SetEvent(p->hPortOpenEvent);
    }
    // The count rises last. VspAddToReadQueue turns data away while it is 0, so the reset of
    // hReceiveEvent above does not wipe out the signal for a block accepted for this open.
    AtomicWrite(p->dwOpenCount, open + 1);
}

void UnlinkOpenHandle(CommportMdd *p, OpenHandle *h) {
    EnterCriticalSection(&p->csCommEvent);
    // A null pPrev means either the head or a handle that is not in the list. The compare with
    // pOpenHead keeps the second kind from replacing the head.
    if (h->pPrev) h->pPrev->pNext = h->pNext;
    else if (p->pOpenHead == h) p->pOpenHead = h->pNext;
    if (h->pNext) h->pNext->pPrev = h->pPrev;
    h->pNext = h->pPrev = nullptr;
    LeaveCriticalSection(&p->csCommEvent);
    const DWORD open = AtomicRead(p->dwOpenCount);
    if (open > 0) {
        AtomicWrite(p->dwOpenCount, open - 1);
        if (open == 1) ResetEvent(p->hPortOpenEvent);
    }
}

// The closing test and the increment share one csHandle section, so a close either sees this call
// in dwBusy or the call is refused. Pair each TRUE with one LeaveHandleCall, and call none after
// FALSE.
BOOL EnterHandleCall(OpenHandle *h) {
    EnterCriticalSection(&h->csHandle);
    const BOOL ok = !h->bClosing;
    if (ok) ++h->dwBusy;
    LeaveCriticalSection(&h->csHandle);
    return ok;
}

// Signals nobody when the count reaches 0: EndHandleCalls polls dwBusy.
void LeaveHandleCall(OpenHandle *h) {
    EnterCriticalSection(&h->csHandle);
    --h->dwBusy;
    LeaveCriticalSection(&h->csHandle);
}

// Must not run inside a counted call on the same handle, since its own count would keep dwBusy
// above 0 for ever. With `closing` false new calls may still enter, and the handle's mask stays 0
// until the next SET_WAIT_MASK.
void EndHandleCalls(OpenHandle *h, LPCWSTR portName, bool closing) {
    for (DWORD pass = 1;; ++pass) {
        EnterCriticalSection(&h->csHandle);
        if (closing) h->bClosing = TRUE;
        const DWORD busy = h->dwBusy;
        // Repeated on each pass because a call already inside can undo it: WaitCommEvent clears
        // bAbort as it starts, and a SET_WAIT_MASK can store a new mask. The next pass, 10 ms
        // later, ends such a wait.
        AtomicWrite(h->dwEventMask, 0);
        InterlockedExchange(&h->bAbort, 1);
        SetEvent(h->hCommEvent);
        LeaveCriticalSection(&h->csHandle);
        if (busy == 0) return;
        // Logged once, after 2047 sleeps of 10 ms, so about 20 seconds in. The loop then goes on
        // waiting without a limit.
        if (pass == 2048)
            NKDbgPrintfW(u"%s Waiting for Event to free on port 0x%X\r\n", portName,
                         DWORD(reinterpret_cast<UINT_PTR>(h)));
        Sleep(10);
    }
}

namespace {

// Raises events with the comm-event lock held.
void EvaluateEventFlag(CommportMdd *p, DWORD events) {
    if (AtomicRead(p->dwOpenCount) == 0) {
        DEBUGMSG(ZONE_EVENT || ZONE_ERROR, (u" EvaluateEventFlag - Port %s was closed\r\n",
                                            p->bIsQmi ? u"QMI" : (p->pChannel ? p->pChannel->Function : u"")));
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    // dwWaitMask is the union of the handles' masks and serves only as a quick filter; the test of
    // each handle's own mask below decides who is woken.
    if (!(events & AtomicRead(p->dwWaitMask))) return;
    for (OpenHandle *h = p->pOpenHead; h; h = h->pNext) {
        // Once the device is gone, events are dropped for every handle. Waiters are ended by
        // hDeviceCloseEvent in WaitCommEvent instead.
        if (DeviceGone()) {
            DEBUGMSG(ZONE_EVENT, (u"EvaluateEventFlag: Device been removed. NOOP for port %s\r\n",
                                  p->bIsQmi ? u"QMI" : (p->pChannel ? p->pChannel->Function : u"")));
            continue;
        }
        if (!(AtomicRead(h->dwEventMask) & events)) continue;
        // The waiter takes the flags with an interlocked exchange: every
        // access here is interlocked too, the first read included.
        LONG old = InterlockedCompareExchange(&h->dwEventData, 0, 0), seen;
        while ((seen = InterlockedCompareExchange(&h->dwEventData, LONG(DWORD(old) | events), old)) != old) old = seen;
        // Signalled after the flags are stored, so the woken thread finds them. Events raised
        // before it runs merge: EV_RXCHAR (0x1) and then EV_RING (0x100) leave 0x101. Bits outside
        // the handle's mask are stored too, which is why the waiter masks them again.
        SetEvent(h->hCommEvent);
    }
}

LPCWSTR PortName(CommportMdd *p) {
    if (!p) return u"";
    if (p->bIsQmi) return p->pQmi ? p->pQmi->Function : u"QMI";
    return p->pChannel ? p->pChannel->Function : u"";
}

void InvalidParameter() {
    SetLastError(ERROR_INVALID_PARAMETER);
    DEBUGMSG(ZONE_IOCTL, (u" Invalid parameter\r\n"));
}

// Blocks until an event in the handle's mask arrives, bAbort is raised or the device closes. The
// caller must have entered the handle through EnterHandleCall, otherwise a close would not wait
// for this thread.
BOOL WaitCommEvent(OpenHandle *h, DWORD *result) {
    CommportMdd *p = h->pOwner;
    const bool qmi = p && p->bIsQmi;
    if (!HandleStillValid(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!p || AtomicRead(p->dwOpenCount) == 0) {
        *result = 0;
        NKDbgPrintfW(u"-WaitCommEvent - device not open (x%X, %d) \r\n", DWORD(reinterpret_cast<UINT_PTR>(p)),
                     p ? AtomicRead(p->dwOpenCount) : 0);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *result = 0;
    // With an empty mask no event could ever end the wait, so it is refused instead of blocking.
    const DWORD mask = AtomicRead(h->dwEventMask);
    if (mask == 0) {
        NKDbgPrintfW(qmi ? u"-QmiWaitCommEvent - Mask already clear\r\n" : u"-VspWaitCommEvent - Mask already clear\r\n");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // SET_WAIT_MASK leaves bAbort at 1 even when nobody is waiting. Without this clearing, the
    // first wait after each new mask would end at once with result 0.
    InterlockedExchange(&h->bAbort, 0);
    HANDLE waits[2] = {hDeviceCloseEvent, h->hCommEvent};
    DWORD waitResult = WAIT_OBJECT_0 + 1;
    bool closed = false;
    while (AtomicRead(p->dwOpenCount) > 0) {
        PortHook(PortHookPoint::WaitLoopTop, h);
        ResetEvent(h->hCommEvent);
        // A SET_WAIT_MASK or close between the clearing above and this reset
        // left only the flag behind.
        if (InterlockedCompareExchange(&h->bAbort, 0, 0)) break;
        // Flags stored before the reset above are found here without sleeping; flags stored after
        // it leave the event set, so the wait below returns. That order is what prevents a lost
        // wake-up. The exchange takes all flags at once, and those outside the mask are discarded:
        // 0x101 under mask 0x1 reports 0x1 and the rest is gone.
        DWORD data = DWORD(InterlockedExchange(&h->dwEventData, 0));
        if (data & AtomicRead(h->dwEventMask)) {
            *result = data & AtomicRead(h->dwEventMask);
            break;
        }
        waitResult = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Index 0 is the device close event and wins when both are signalled, as the lowest index
        // is returned. A failed wait lands here too and is treated as a close, so the loop cannot
        // spin on a bad handle.
        if (waitResult != WAIT_OBJECT_0 + 1) {
            closed = true;
            break;
        }
        // Abort is tested before the flags: a wait ended by a new mask reports 0 and leaves
        // pending flags for the next wait.
        if (InterlockedCompareExchange(&h->bAbort, 0, 0)) {
            *result = 0;
            break;
        }
        data = DWORD(InterlockedExchange(&h->dwEventData, 0));
        if (data & AtomicRead(h->dwEventMask)) {
            *result = data & AtomicRead(h->dwEventMask);
            break;
        }
    }
    if (closed || !HandleStillValid(h) || AtomicRead(p->dwOpenCount) == 0) {
        NKDbgPrintfW(u"-WaitCommEvent - device was closed, dwWaitResult = 0x%x\r\n", waitResult);
        *result = 0;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // TRUE with result 0 means that bAbort ended the wait, for example through a new mask set by
    // another thread.
    return TRUE;
}

// Sends DTR alone, as 1 or 0, and only on ports with bDtrForwarding, which need a valid pChannel.
// The outcome of the request is not passed back, so the caller reports success either way.
void SendDtr(OpenHandle *h, bool on) {
    CommportMdd *p = h->pOwner;
    if (p->bDtrForwarding) {
        SendInitControlRequests(p->pChannel->dwInterfaceNumber, ZQ_MODEM_SET_CONTROL_LINE_STATE, on ? 1 : 0);
    } else {
        NKDbgPrintfW(on ? u"Ignore SET_DTR command for Port %s\r\n" : u"Ignore CLR_DTR command for Port %s\r\n",
                     PortName(p));
    }
}

}  // namespace

// For callers that do not hold csCommEvent; UpdatePortLineState already does and calls
// EvaluateEventFlag directly.
void RaisePortEvents(CommportMdd *p, DWORD events) {
    if (!p) return;
    EnterCriticalSection(&p->csCommEvent);
    EvaluateEventFlag(p, events);
    LeaveCriticalSection(&p->csCommEvent);
}

// Bit 0 becomes RLSD, bit 1 DSR and bit 3 RING; other bits are ignored. State 0x3 gives MS_RLSD_ON
// | MS_DSR_ON, that is 0x80 | 0x20 = 0xA0.
DWORD LineStateFromSerialState(WORD state) {
    DWORD s = 0;
    if (state & 1) s |= MS_RLSD_ON;
    if (state & 2) s |= MS_DSR_ON;
    if (state & 8) s |= MS_RING_ON;
    return s;
}

// A case that finds its buffers missing or too small leaves the switch with `break` and ends in
// ERROR_INVALID_PARAMETER at the bottom; all other outcomes return directly. *returned is written
// only by cases that fill `out`.
BOOL HandleSerialIoctl(OpenHandle *h, DWORD code, const BYTE *in, DWORD inSize, BYTE *out, DWORD outSize,
                       DWORD *returned) {
    CommportMdd *p = h->pOwner;
    const bool qmi = p->bIsQmi;
    switch (code) {
    // Accepted so that applications can go on, but nothing is sent to the module.
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
        return TRUE;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR: {
        const bool set = code == IOCTL_SERIAL_SET_DTR;
        // The QMI device has no DTR line to drive, and in handshake mode the line is not the
        // application's to set, so both are refused.
        if (qmi || p->dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
            NKDbgPrintfW(set ? u" IOCTL_SERIAL_SET_DTR while DTR_CONTROL_HANDSHAKE disabled\r\n"
                             : u" IOCTL_SERIAL_CLR_DTR with DTR_CONTROL_HANDSHAKE disabled\r\n");
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        SendDtr(h, set);
        return TRUE;
    }
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS: {
        const bool set = code == IOCTL_SERIAL_SET_RTS;
        if (p->dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            NKDbgPrintfW(set ? u"%s IOCTL_SERIAL_SET_RTS with RTS_CONTROL_HANDSHAKE\r\n"
                             : u"%s IOCTL_SERIAL_CLR_RTS with RTS_CONTROL_HANDSHAKE\r\n",
                         PortName(p));
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DEBUGMSG(ZONE_IOCTL, (set ? u"%s IOCTL_SERIAL_SET_RTS\r\n" : u"%s IOCTL_SERIAL_CLR_RTS\r\n", PortName(p)));
        return TRUE;
    }
    case IOCTL_SERIAL_GET_WAIT_MASK:
        if (!out || outSize < 4 || !returned) break;
        Put32(out, AtomicRead(h->dwEventMask));
        *returned = 4;
        return TRUE;
    case IOCTL_SERIAL_SET_WAIT_MASK: {
        if (!in || inSize < 4) break;
        // csOpen keeps the list still for the walk below and lets one mask change run at a time.
        // Otherwise two handles setting masks together could store a union that lacks one of them.
        EnterCriticalSection(&p->csOpen);
        AtomicWrite(h->dwEventMask, Le32(in));
        // The new mask is stored before the abort is raised, so a thread that wakes and waits
        // again already uses it.
        InterlockedExchange(&h->bAbort, 1);
        SetEvent(h->hCommEvent);
        // The union is rebuilt from all handles, not just extended, so bits nobody wants any more
        // drop out: masks 0x1 and 0x20 give 0x21.
        DWORD all = 0;
        for (OpenHandle *o = p->pOpenHead; o; o = o->pNext) all |= AtomicRead(o->dwEventMask);
        AtomicWrite(p->dwWaitMask, all);
        DEBUGMSG(ZONE_EVENT, (u" SetWaitMask - mask x%X, global mask x%X\r\n", h->dwEventMask, all));
        LeaveCriticalSection(&p->csOpen);
        return TRUE;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
        if (!out || outSize < 4 || !returned) {
            SetLastError(ERROR_INVALID_PARAMETER);
            NKDbgPrintfW(u" Invalid parameter\r\n");
            return FALSE;
        }
        DWORD result = 0;
        // Can block indefinitely. No lock is held here, so another thread can still set a mask or
        // close the handle and so end the wait. On failure the output is still written, as 0.
        const BOOL ok = WaitCommEvent(h, &result);
        Put32(out, result);
        *returned = 4;
        if (!ok) NKDbgPrintfW(u" COM_IOControl - Error in WaitCommEvent\r\n");
        return ok;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        if (!out || outSize < 16 || !returned) break;
        // Sixteen bytes: the error word, then a COMSTAT of flags, bytes received and bytes to
        // send. For QMI the received count is 0, as received messages are queued per handle in
        // rxQueue, and the last field counts the channel's request ring.
        Put32(out, 0);
        Put32(out + 4, 0);  // the status flags: never written
        if (qmi) {
            Put32(out + 8, 0);
            Put32(out + 12, p->pQmi ? p->pQmi->requestRing.GetDataLength() : 0);
        } else {
            Put32(out + 8, p->inBuffer.GetDataLength());
            Put32(out + 12, p->outBuffer.GetDataLength());
        }
        *returned = 16;
        return TRUE;
    }
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        if (!out || outSize < 4 || !returned) {
            SetLastError(ERROR_INVALID_PARAMETER);
            NKDbgPrintfW(u"ApVsp GetMDMStatus Invalid parameter\r\n");
            return FALSE;
        }
        // UpdatePortLineState writes the line state under this lock.
        EnterCriticalSection(&p->csCommEvent);
        Put32(out, p->dwLineState);
        LeaveCriticalSection(&p->csCommEvent);
        *returned = 4;
        return TRUE;
    case IOCTL_SERIAL_GET_PROPERTIES:
        if (!out || outSize < sizeof(COMMPROP) || !returned) break;
        std::memcpy(out, &p->prop, sizeof(COMMPROP));
        *returned = sizeof(COMMPROP);
        return TRUE;
    case IOCTL_SERIAL_SET_TIMEOUTS:
        if (!in || inSize < sizeof(COMMTIMEOUTS)) break;
        std::memcpy(&p->timeouts, in, sizeof(COMMTIMEOUTS));
        DEBUGMSG(ZONE_IOCTL, (u" IOCTL_SERIAL_SET_COMMTIMEOUTS (%d,%d,%d,%d,%d)\r\n", p->timeouts.ReadIntervalTimeout,
                              p->timeouts.ReadTotalTimeoutMultiplier, p->timeouts.ReadTotalTimeoutConstant,
                              p->timeouts.WriteTotalTimeoutMultiplier, p->timeouts.WriteTotalTimeoutConstant));
        return TRUE;
    case IOCTL_SERIAL_GET_TIMEOUTS:
        if (!out || outSize < sizeof(COMMTIMEOUTS) || !returned) break;
        std::memcpy(out, &p->timeouts, sizeof(COMMTIMEOUTS));
        *returned = sizeof(COMMTIMEOUTS);
        return TRUE;
    case IOCTL_SERIAL_PURGE: {
        if (!in || inSize < 4) break;
        const DWORD flags = Le32(in);
        // Only the two clear flags act, and only on serial ports, whose rings these are. The abort
        // flags end no pending call.
        if (!qmi) {
            if (flags & PURGE_RXCLEAR) p->inBuffer.Reset();
            if (flags & PURGE_TXCLEAR) p->outBuffer.Reset();
        }
        return TRUE;
    }
    // Logged and accepted; the rings keep their size.
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        if (!in || inSize < 8) break;
        DEBUGMSG(ZONE_IOCTL, (u" IOCTL_SERIAL_SET_QUEUE_SIZE (%d,%d,%d,%d,%d)\r\n", Le32(in), Le32(in + 4), 0, 0, 0));
        return TRUE;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (!in || inSize < 1) break;
        DEBUGMSG(ZONE_IOCTL, (u" IOCTL_SERIAL_IMMEDIATE_CHAR 0x%X\r\n", in[0]));
        return TRUE;
    case IOCTL_SERIAL_GET_DCB:
        if (!out || outSize < sizeof(DCB) || !returned) break;
        std::memcpy(out, &p->dcb, sizeof(DCB));
        *returned = sizeof(DCB);
        return TRUE;
    case IOCTL_SERIAL_SET_DCB:
        if (!in || inSize < sizeof(DCB)) break;
        // Takes effect at once inside the driver: the DTR and RTS cases test the new handshake
        // modes, and VspAddToReadQueue looks for the new EvtChar. Nothing goes to the module.
        std::memcpy(&p->dcb, in, sizeof(DCB));
        return TRUE;
    case IOCTL_SERIAL_ENABLE_IR:
        DEBUGMSG(ZONE_IOCTL || ZONE_WARN, (u"IOCTL Enable IR\r\n"));
        DEBUGMSG(ZONE_IOCTL || ZONE_WARN, (u"ApVsp:IR mode failed\r\n"));
        return FALSE;
    case IOCTL_SERIAL_DISABLE_IR:
        DEBUGMSG(ZONE_IOCTL, (u"IOCTL Disable IR\r\n"));
        return TRUE;
    // Unknown codes succeed without output, and *returned stays as the caller set it.
    default:
        return TRUE;
    }
    InvalidParameter();
    return FALSE;
}

// TRUE means the block is dealt with, which includes dropping it after the retries. FALSE means
// the port is closed, has no receive ring, or the block is empty.
BOOL VspAddToReadQueue(CommportMdd *p, const BYTE *data, DWORD count) {
    if (!p) return FALSE;
    if (AtomicRead(p->dwOpenCount) == 0) {
        // Bytes left from an earlier open are thrown away, so the next application does not read
        // them as fresh data.
        const DWORD held = p->inBuffer.GetDataLength();
        if (held) {
            NKDbgPrintfW(u"InBuffer of %s channel has %d bytes.  ResetBuffer now.\r\n", PortName(p), held);
            p->inBuffer.Reset();
        }
        return FALSE;
    }
    if (p->inBuffer.GetLength() == 0 || count == 0) {
        NKDbgPrintfW(u"Fail on VspAddToReadQueue bcos InBufferSize = %d, dwBytesIn = %d\r\n", p->inBuffer.GetLength(),
                     count);
        return FALSE;
    }
    ReportActivity();
    // Each of the first five failures wakes the readers to make room and sleeps 500 ms; the sixth
    // gives up. A full ring can therefore hold the calling thread for about 2.5 seconds.
    for (int attempt = 1; !p->inBuffer.Write(data, count); ++attempt) {
        NKDbgPrintfW(u"Fail to write %d bytes to InBuffer for port %s\r\n", count, PortName(p));
        if (attempt == 6) return TRUE;  // given up: the block is dropped
        RaisePortEvents(p, EV_RXFLAG | EV_RXCHAR);
        SetEvent(p->hReceiveEvent);
        Sleep(500);
    }
    if (AtomicRead(p->dwWaitMask) & EV_RXFLAG) {
        const BYTE flag = BYTE(p->dcb.EvtChar);
        // The mask is read again for each byte, so the scan stops as soon as no handle wants
        // EV_RXFLAG. Several matches in a block may merge into one wake-up.
        for (DWORD i = 0; i < count && (AtomicRead(p->dwWaitMask) & EV_RXFLAG); ++i)
            if (data[i] == flag) RaisePortEvents(p, EV_RXFLAG);
    }
    // A reader may have emptied the ring already, and then there is nothing to announce.
    if ((AtomicRead(p->dwWaitMask) & EV_RXCHAR) && p->inBuffer.GetDataLength()) {
        RaisePortEvents(p, EV_RXCHAR);
        SetEvent(p->hReceiveEvent);
    }
    return TRUE;
}

void UpdatePortLineState(void *port, BOOL dcd, BOOL dsr, BOOL ring, DWORD interfaceNumber) {
    auto *p = static_cast<CommportMdd *>(port);
    if (!p) return;
    // Held from reading the old state until the events are raised, so two changes cannot be
    // compared with the same old value or reported out of order.
    EnterCriticalSection(&p->csCommEvent);
    const DWORD old = p->dwLineState;
    const DWORD now = (dsr ? MS_DSR_ON : 0) | (ring ? MS_RING_ON : 0) | (dcd ? MS_RLSD_ON : 0);
    p->dwLineState = now;
    DWORD events = 0;
    if ((old ^ now) & MS_CTS_ON) {
        events |= EV_CTS;
        DEBUGMSG(ZONE_EVENT, (u"CTS state is %x. AB = 0x%x\r\n", (now & MS_CTS_ON) != 0, now));
    }
    if ((old ^ now) & MS_DSR_ON) {
        events |= EV_DSR;
        DEBUGMSG(ZONE_EVENT, (u"DSR state is %x\r\n", (now & MS_DSR_ON) != 0));
    }
    if ((old ^ now) & MS_RING_ON) {
        events |= EV_RING;
        DEBUGMSG(ZONE_EVENT, (u"RING state is %x\r\n", (now & MS_RING_ON) != 0));
    }
    if ((old ^ now) & MS_RLSD_ON) {
        events |= EV_RLSD;
        NKDbgPrintfW(u"DCD state is %x [0 = CLR, 1 = SET] at interface %d, tickCount = %d\r\n",
                     (now & MS_RLSD_ON) != 0, interfaceNumber, GetTickCount());
    }
    // All changes go out in one call. From DSR (0x20) to RLSD (0x80) the difference is 0xA0, so a
    // handle waiting for both gets EV_DSR | EV_RLSD, 0x30, from a single wait.
    if (events) EvaluateEventFlag(p, events);
    LeaveCriticalSection(&p->csCommEvent);
}

}  // namespace wanbridge
