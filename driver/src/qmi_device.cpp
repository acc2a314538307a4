// The QMI client device "QMI1:": one QMI client of one service per open
// handle. A write carries one service message (SDU) without the QMUX header;
// answers and indications for the handle's client come back through its
// receive queue.
#include <cstring>

#include "seams.h"
#include "serial_port.h"

namespace wanbridge {

namespace {

struct ShareBit {
    DWORD bit;
    BYTE service;
};
// Maps a bit of the share mode given to QMI_Open to a QMI service number. The order matters: when
// several bits are set, the first match in the table decides, so 0xC0000000 selects service 0 and
// not 1.
constexpr ShareBit kShareBits[] = {
    {0x80000000, 0x00}, {0x40000000, 0x01}, {0x20000000, 0x02}, {0x10000000, 0x03}, {0x08000000, 0x04},
    {0x04000000, 0x05}, {0x02000000, 0x06}, {0x01000000, 0xE0}, {0x00800000, 0xE1}, {0x00400000, 0xE2},
    {0x00100000, 0x11}, {0x00080000, 0x09}, {0x00040000, 0xF1}, {0x00020000, 0x0C}, {0x00010000, 0xF4},
    {0x00008000, 0x0B}, {0x00004000, 0xF5},
};

// Null while no QMI client device exists, so callers test the result before using it.
CommportMdd *QmiPort() { return static_cast<CommportMdd *>(gModem.qmi.pMdd); }

// The handle is linked in the device's open list and not closing: raises
// its busy count.
BOOL EnterQmiHandle(QmiOpenInfo *h) {
    CommportMdd *p = QmiPort();
    if (!p || !h) return FALSE;
    BOOL ok = FALSE;
    // The pointer is only compared with the list until it is found there, so a stale handle is not
    // dereferenced. The lock keeps it linked until its busy count is raised.
    EnterCriticalSection(&p->csOpen);
    for (OpenHandle *o = p->pOpenHead; o; o = o->pNext)
        if (o == h) {
            ok = EnterHandleCall(h);
            break;
        }
    LeaveCriticalSection(&p->csOpen);
    if (ok) PortHook(PortHookPoint::HandleEntered, h);
    return ok;
}

// The line is used as the format string itself, without arguments, so it must not contain format
// specifiers. A null line sets the error silently.
BOOL Fail(DWORD error, LPCWSTR line) {
    SetLastError(error);
    if (line) NKDbgPrintfW(line);
    return FALSE;
}

}  // namespace

// Returns the service number, or -1 if no known bit is set. Ordinary low sharing bits do not
// disturb it: 0x20000003 gives service 2.
int QmiServiceFromShareMode(DWORD share) {
    for (const ShareBit &b : kShareBits)
        if (share & b.bit) return b.service;
    return -1;
}

// Queues one message for QMIThread and returns its size with the header, or 0 if nothing was
// queued. An SDU of 12 bytes gets a length field of 17, the header without its first byte plus the
// SDU, and returns 18.
DWORD QmuxHeaderWrite(QmiChannel *q, const BYTE *sdu, WORD length, BYTE clientId, BYTE serviceType) {
    if (serviceType == 0xFF) return 0;
    BYTE header[6];
    header[0] = 1;
    Put16(header + 1, WORD(length + 5));
    header[3] = 0;
    header[4] = serviceType;
    header[5] = clientId;
    // Header and body go in with one call, because QMIThread reads the body right after the header
    // and relies on the length to find the next message. The caller holds csQmiWrite, so two
    // writers cannot mix their messages.
    if (!q->requestRing.WriteTwo(header, 6, sdu, length)) return 0;
    return DWORD(length) + 6;
}

// Ports other than the QMI device are looked up in the handle table; for the QMI device an open
// count above zero is enough. The owner is read from the handle before any test, so the memory of
// h must still be allocated.
BOOL HandleStillValid(OpenHandle *h) {
    CommportMdd *p = h->pOwner;
    if (!p || !p->bIsQmi) {
        return !DeviceGone() && ZeqHandleInTable(h);
    }
    if (DeviceGone()) return FALSE;
    EnterCriticalSection(&p->csOpen);
    const BOOL ok = p->dwOpenCount > 0;
    LeaveCriticalSection(&p->csOpen);
    return ok;
}

// Runs on the QMI thread. A handle gets the message if its service matches and its client id is
// equal or the message is a broadcast. With service 1 handles of ids 4 and 5, client 5 reaches the
// second and a broadcast reaches both.
void DeliverToQmiClients(BYTE service, BYTE clientId, bool broadcast, const BYTE *message, DWORD length) {
    CommportMdd *p = QmiPort();
    if (!p) return;
    bool delivered = false;
    // Held for the whole walk: QMI_Close unlinks a handle under this lock before it destroys the
    // queue, so each queue found here still exists.
    EnterCriticalSection(&p->csOpen);
    for (OpenHandle *o = p->pOpenHead; o; o = o->pNext) {
        auto *h = static_cast<QmiOpenInfo *>(o);
        if (h->dwServiceType != service || (h->bClientId != clientId && !broadcast)) continue;
        // A queue that does not take the message costs only that handle its copy; the others are
        // still served.
        if (h->rxQueue.Write(message, length))
            delivered = true;
        else
            NKDbgPrintfW(u"ZQ Ulvo - ProcessClientMsg: Failed to write msg to client %d queue.\r\n", h->bClientId);
    }
    // Raised once after the walk and not per handle, since the events belong to the device that
    // the handles share.
    if (delivered) RaisePortEvents(p, EV_RXCHAR);
    LeaveCriticalSection(&p->csOpen);
}

}  // namespace wanbridge

using namespace wanbridge;

extern "C" {

// The context is the channel itself. The returned record is what QMI_Open and QMI_Deinit get back
// as their context, and 0 reports failure.
CE_API DWORD_PTR QMI_Init(LPCWSTR, LPCVOID context) {
    auto *q = static_cast<QmiChannel *>(const_cast<void *>(context));
    if (!q) return 0;
    auto *p = NewCommportMdd(q->Function, u"QMI_Init");
    if (!p) return 0;
    p->bIsQmi = TRUE;
    p->pQmi = q;
    // Done last: through this pointer the QMI thread and the handle calls find the device, so the
    // record must already be marked and tied to its channel.
    q->pMdd = p;
    return reinterpret_cast<DWORD_PTR>(p);
}

CE_API BOOL QMI_Close(DWORD_PTR handle);

CE_API BOOL QMI_Deinit(DWORD_PTR context) {
    auto *p = reinterpret_cast<CommportMdd *>(context);
    if (!p) return TRUE;
    // Closes the first handle until the list is empty, which relies on QMI_Close unlinking it. The
    // lock covers only the look at the head, because QMI_Close waits for calls in progress and
    // these may need it. The channel must still point to this record here, since QMI_Close finds
    // the device through it.
    for (;;) {
        EnterCriticalSection(&p->csOpen);
        OpenHandle *h = p->pOpenHead;
        LeaveCriticalSection(&p->csOpen);
        if (!h) break;
        QMI_Close(reinterpret_cast<DWORD_PTR>(h));
    }
    // Nothing routes to this record any more.
    if (p->pQmi && p->pQmi->pMdd == p) p->pQmi->pMdd = nullptr;
    DestroyCommportMdd(p);
    ZEQFreeMemory(p);
    return TRUE;
}

// Turns the share mode into a service, obtains a client id for it from the module and links a
// handle that carries both. Each failure returns 0, and one after the id was obtained gives the id
// back if the device is still there.
CE_API DWORD_PTR QMI_Open(DWORD_PTR context, DWORD access, DWORD share) {
    auto *p = reinterpret_cast<CommportMdd *>(context);
    if (!IsSet(hDriverActiveEvent) || !p) return 0;
    if (DeviceGone()) {
        NKDbgPrintfW(u"QMI_Open: Failed to open port as device is removed.\r\n");
        return 0;
    }
    const int service = QmiServiceFromShareMode(share);
    if (service < 0) {
        NKDbgPrintfW(u"QMI_Open: Unrecognized QMI service type: %d.\r\n", share & ~3u);
        return 0;
    }
    QmiChannel *q = p->pQmi;
    // The table is indexed by service number and zeroed for each module by InitializeQMIChannel.
    // An entry with four zero version fields therefore means that the service was not reported.
    const QmiVersionEntry &v = q->versions[service];
    if (!v.major && !v.minor && !v.addendumMajor && !v.addendumMinor) {
        NKDbgPrintfW(u"ZQ Ulvo: QMI service type %d is not supported.\r\n", service);
        return 0;
    }
    BYTE clientId = 0;
    // Makes up to six attempts. Removal, a missing control service and the errors 0x1F and 5 end
    // the loop at once, as in StartService.
    for (int attempt = 1;; ++attempt) {
        DWORD error = 0;
        CtlService *ctl = q->pCtlService;
        if (ctl && ctl->GetClientID(BYTE(service), &clientId, &error)) {
            NKDbgPrintfW(u"QMI_Open: got clientID %d after %d retries. ServiceType %d.\r\n", clientId, attempt - 1,
                         service);
            break;
        }
        if (DeviceGone()) {
            NKDbgPrintfW(u"QMI_Open: Device removed when getting client ID for service %d.\r\n", service);
            return 0;
        }
        if (!ctl || error == 0x1F || error == 5 || attempt == 6) {
            NKDbgPrintfW(u"QMI_Open: Failed to get client ID for service %d, error code: 0x%x.\r\n", service, error);
            return 0;
        }
    }
    WakeBusForFirstOpen();
    auto *h = static_cast<QmiOpenInfo *>(ZEQCreateMemory(sizeof(QmiOpenInfo)));
    if (h) {
        // The block is raw memory, so the zeroing gives the plain fields their start values and
        // the queue then needs its constructor run in place.
        std::memset(static_cast<void *>(h), 0, sizeof(*h));
        new (&h->rxQueue) CircularBuffer();
    }
    if (!h || !InitOpenHandle(h, p, access, share)) {
        NKDbgPrintfW(u"Error allocating memory for QMI_OPEN_INFO, QMI_Open failed\r\n");
        if (h) ZEQFreeMemory(h);
        // The module has already assigned the id, and without a handle no later close would return
        // it.
        if (!DeviceGone() && q->pCtlService) q->pCtlService->ReleaseClientID(BYTE(service), clientId);
        return 0;
    }
    // DeliverToQmiClients matches on these two fields, so they are set before the handle is
    // linked.
    h->dwServiceType = DWORD(service);
    h->bClientId = clientId;
    // The readiness wait and the queue come before the handle is linked: a
    // linked handle is complete, and Deinit frees only linked ones.
    WaitForSystemReadiness(access, u"QMI_Open, %s port waiting for system readiness. tc =%d\r\n", q->Function);
    h->rxQueue.Initialize(kQmiReceiveQueueSize, 0);
    EnterCriticalSection(&p->csOpen);
    // From here on messages can arrive in the queue, and Read, Write and IOControl accept the
    // handle.
    LinkOpenHandle(p, h);
    LeaveCriticalSection(&p->csOpen);
    EnterCriticalSection(&csOpenClose);
    // The counter is global, so it has a lock of its own instead of the device's. QMI_Close takes
    // the count back.
    ++gOpenedPortCnt;
    LeaveCriticalSection(&csOpenClose);
    return reinterpret_cast<DWORD_PTR>(h);
}

// Works in a fixed order: give the client id back, let the calls inside the handle end, unlink it,
// and only then destroy its parts. A pointer that is not in the open list fails with
// ERROR_INVALID_HANDLE and is not dereferenced.
CE_API BOOL QMI_Close(DWORD_PTR handle) {
    auto *h = reinterpret_cast<QmiOpenInfo *>(handle);
    if (!h) return Fail(ERROR_INVALID_HANDLE, u"QMI_Close: Invalid open handle.\r\n");
    CommportMdd *p = QmiPort();
    // Only a handle of the device's open list is touched.
    bool linked = false;
    if (p) {
        EnterCriticalSection(&p->csOpen);
        for (OpenHandle *o = p->pOpenHead; o; o = o->pNext)
            if (o == h) linked = true;
        if (linked && p->dwOpenCount == 0) {
            LeaveCriticalSection(&p->csOpen);
            return Fail(ERROR_INVALID_HANDLE, u"QMI_Close: Invalid open count.\r\n");
        }
        LeaveCriticalSection(&p->csOpen);
    }
    if (!linked) return Fail(ERROR_INVALID_HANDLE, u"QMI_Close: Invalid open handle.\r\n");
    // Nothing is released for a service 0 handle, nor when the module or the control service is
    // gone.
    if (h->dwServiceType != 0 && !DeviceGone() && p->pQmi->pCtlService &&
        !p->pQmi->pCtlService->ReleaseClientID(BYTE(h->dwServiceType), h->bClientId)) {
        // The module keeps the client id; the handle is freed all the same.
        NKDbgPrintfW(u"QMI_Close: Failed to release client ID %d of service %d.\r\n", h->bClientId,
                     h->dwServiceType);
    }
    // The waits end and the calls inside the handle leave without the open
    // lock held: SET_WAIT_MASK on another handle needs it meanwhile.
    EndHandleCalls(h, p->pQmi->Function);
    // After this the QMI thread no longer finds the handle, so no new message can reach the queue
    // that is destroyed next.
    EnterCriticalSection(&p->csOpen);
    UnlinkOpenHandle(p, h);
    LeaveCriticalSection(&p->csOpen);
    // The same lock QMI_Read holds while it takes data out of a queue.
    EnterCriticalSection(&p->pQmi->csQmiRead);
    h->rxQueue.Destroy();
    LeaveCriticalSection(&p->pQmi->csQmiRead);
    CloseAndClear(&h->hCommEvent);
    EnterCriticalSection(&csOpenClose);
    if (gOpenedPortCnt) --gOpenedPortCnt;
    LeaveCriticalSection(&csOpenClose);
    // The handle was built in raw memory, so its queue, event and lock are taken down one by one
    // before the block is freed.
    DeleteCriticalSection(&h->csHandle);
    ZEQFreeMemory(h);
    return TRUE;
}

// Returns the bytes read, 0 if the queue is still empty after a short wait, and -1 with the last
// error set if the call cannot be served.
CE_API DWORD QMI_Read(DWORD_PTR handle, LPVOID buffer, DWORD count) {
    auto *h = reinterpret_cast<QmiOpenInfo *>(handle);
    if (DeviceGone()) {
        SetLastError(ERROR_INVALID_HANDLE);
        NKDbgPrintfW(u"QMI_Read: Trying to read when device is removed. Return -1 bytes.\r\n");
        return DWORD(-1);
    }
    // From here every return has to pass LeaveHandleCall, or a later QMI_Close would wait for this
    // call.
    if (!EnterQmiHandle(h)) {
        Fail(ERROR_INVALID_HANDLE, u"QMI_Read: Port Not Open\r\n");
        return DWORD(-1);
    }
    CommportMdd *p = h->pOwner;
    if (!buffer) {
        LeaveHandleCall(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    // The event is shared by the handles of the device, so it may have been set for another
    // handle, or already reset by one. The queue is therefore checked whatever the wait returned,
    // and the wait only gives data up to 50 ms to arrive.
    if (WaitForSingleObject(p->hReceiveEvent, 50) == WAIT_OBJECT_0) ResetEvent(p->hReceiveEvent);
    DWORD got = 0;
    EnterCriticalSection(&p->pQmi->csQmiRead);
    // Testing for data first makes an empty queue a normal result of 0 instead of a logged read
    // failure.
    if (h->rxQueue.HasData() && !h->rxQueue.Read(buffer, count, &got)) {
        NKDbgPrintfW(u"%s Failed to read the QMI data.\r\n", u"Wanbridge QMI_Read:");
        got = 0;
    }
    LeaveCriticalSection(&p->pQmi->csQmiRead);
    if (got) dumpBytesData(ZONE_READ, u"QMI_Read", static_cast<const BYTE *>(buffer), got);
    LeaveHandleCall(h);
    return got;
}

// Success means the message is queued, not that the module has it; QMIThread sends it later. The
// result includes the 6 header bytes, so a 12-byte SDU returns 18.
CE_API DWORD QMI_Write(DWORD_PTR handle, LPCVOID data, DWORD count) {
    auto *h = reinterpret_cast<QmiOpenInfo *>(handle);
    if (DeviceGone()) {
        SetLastError(ERROR_INVALID_HANDLE);
        NKDbgPrintfW(u"QMI_Write: Trying to write when device is removed. Return -1 bytes.\r\n");
        return DWORD(-1);
    }
    if (!EnterQmiHandle(h)) {
        Fail(ERROR_INVALID_HANDLE, u"QMI_Write: Port Not Open\r\n");
        return DWORD(-1);
    }
    CommportMdd *p = h->pOwner;
    // One SDU: at least its header, and no more than the QMI thread's buffer
    // holds behind the QMUX header.
    if (!data || count < kQmiMinSdu || count > kQmiMaxSdu) {
        LeaveHandleCall(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    dumpBytesData(ZONE_WRITE, u"QMI_Write", static_cast<const BYTE *>(data), count);
    // Nothing is queued while the terminal is suspended. The caller gets ERROR_WRITE_FAULT and has
    // to send the message again.
    if (g_IsTerminalSuspended) {
        LeaveHandleCall(h);
        SetLastError(ERROR_WRITE_FAULT);
        NKDbgPrintfW(u"QMI_Write %s not allowed while gDevicePwrState = D%d, g_IsTerminalSuspended = %d\r\n",
                     p->pQmi->Function, gDevicePwrState, g_IsTerminalSuspended.load());
        return DWORD(-1);
    }
    // The handles of the device feed one ring, so their writes are taken one at a time. The client
    // id and service come from the handle, not from the caller's data.
    EnterCriticalSection(&p->pQmi->csQmiWrite);
    const DWORD r = QmuxHeaderWrite(p->pQmi, static_cast<const BYTE *>(data), WORD(count), h->bClientId,
                                    BYTE(h->dwServiceType));
    LeaveCriticalSection(&p->pQmi->csQmiWrite);
    LeaveHandleCall(h);
    // A message that could not be queued gives 0, which sets it apart from the -1 of a refused
    // call.
    if (r == 0) {
        NKDbgPrintfW(u"QMI_Write: Failed to write QMI message.\r\n");
        return 0;
    }
    ReportActivity();
    return r;
}

// The device is a message stream without a position, so seeking fails.
CE_API DWORD QMI_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }

CE_API BOOL QMI_IOControl(DWORD_PTR handle, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                          PDWORD returned) {
    auto *h = reinterpret_cast<QmiOpenInfo *>(handle);
    if (DeviceGone()) return Fail(ERROR_INVALID_HANDLE, nullptr);
    // Answered before the handle is looked up, so this notification succeeds even with a handle
    // that is no longer linked. The first two words are read only if at least 8 bytes came with
    // it.
    if (code == IOCTL_PSL_NOTIFY) {
        if (in && inSize >= 8 && Le32(in) == 16 && Le32(in + 4) == DLL_PROCESS_EXITING)
            NKDbgPrintfW(u"Process is exiting.\r\n");
        return TRUE;
    }
    if (!EnterQmiHandle(h)) return Fail(ERROR_INVALID_HANDLE, nullptr);
    BOOL result = TRUE;
    // Takes the whole range between the two codes as serial requests and passes them to the shared
    // serial handler. The later branches see only codes outside it.
    if (code >= IOCTL_SERIAL_SET_BREAK_ON && code <= IOCTL_SERIAL_DISABLE_IR) {
        result = HandleSerialIoctl(h, code, in, inSize, out, outSize, returned);
    } else if (code == kIoctlQmiGetClientId) {
        if (!out || outSize < 1 || !returned) {
            result = FALSE;
        } else {
            // The one-byte id assigned in QMI_Open, the same one QMI_Write puts into the header of
            // each message.
            out[0] = h->bClientId;
            *returned = 1;
        }
    } else if (HandleVendorIoctl(code, in, inSize, out, outSize, &result)) {
    } else if (IsPowerIoctl(code)) {
        result = HandlePowerIoctl(h, code, out, outSize, returned, false);
    } else {
        // An unknown code is only logged; the result keeps its initial TRUE.
        DEBUGMSG(ZONE_IOCTL || ZONE_WARN, (u" Unknown IOCTL_SERIAL command %x\r\n", code));
    }
    // The function number sits in bits 2 to 13 of a control code, hence the shift and the mask.
    if (!result) NKDbgPrintfW(u"IOCTL Code %d Function: %d Status:%d\r\n", code, (code >> 2) & 0xFFF, result);
    LeaveHandleCall(h);
    return result;
}

}  // extern "C"
