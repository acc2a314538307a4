// The QMI channel: messages to the module as SEND_ENCAPSULATED_COMMAND on the
// default pipe, answers and indications fetched with GET_ENCAPSULATED_RESPONSE
// after a RESPONSE_AVAILABLE notification, all on the one QMI thread, and the
// routing of what arrives.
#include <cstring>

#include "seams.h"
#include "wanbridge.h"

namespace wanbridge {

namespace {

// Bytes in front of each message on the pipe: a marker, a little-endian length, the control flags,
// the service and the client id. The length leaves out the marker byte, so a message of 18 bytes
// carries 17. That is why the code below keeps adding or subtracting one.
constexpr DWORD kQmuxHeader = 6;

bool g_channelSetUp;  // the channel's locks, events and ring exist

// The flag makes this harmless before the locks exist and on a second call. After
// CleanupQMIChannel it has to run, through ReleaseQMIChannelLocks, before the channel is
// initialized again, because InitializeQMIChannel sets the sections up unconditionally.
void DestroyChannelLocks() {
    QmiChannel &q = gModem.qmi;
    if (q.bLocksInitialized) {
        DeleteCriticalSection(&q.csQmiRead);
        DeleteCriticalSection(&q.csQmiWrite);
        DeleteCriticalSection(&q.csDefaultPipe);
        DeleteCriticalSection(&q.csPendingResponses);
        DeleteCriticalSection(&q.csClients);
        q.bLocksInitialized = FALSE;
    }
}

// Everything of the channel; its locks too unless `keepLocks` (the QMI
// client device's handles use them until the device is deactivated).
void DestroyChannelParts(bool keepLocks = false) {
    QmiChannel &q = gModem.qmi;
    CloseAndClear(&q.hTransferEvent);
    CloseAndClear(&q.hAbortEvent);
    q.requestRing.Destroy();
    if (q.pThreadTmpBuf) {
        ZEQFreeMemory(q.pThreadTmpBuf);
        q.pThreadTmpBuf = nullptr;
    }
    CloseAndClear(&q.hResponseAvailableEvent);
    if (!keepLocks) DestroyChannelLocks();
    g_channelSetUp = false;
}

// Reads and throws away `count` bytes of the request ring.
void DiscardFromRing(CircularBuffer &ring, DWORD count) {
    // One read may return less than asked, hence the loop. A read that fails or brings nothing
    // ends it, so an empty ring cannot keep the QMI thread here.
    while (count) {
        DWORD got = 0;
        if (!ring.Read(nullptr, count, &got) || got == 0) break;
        count -= got;
    }
}

}  // namespace

// Gives the usable size of a received message, or 0 when it is too short to parse. The smaller of
// the transferred and the declared size counts: with 64 bytes transferred and a length field of 17
// the result is 18.
DWORD ReceivedQmiLength(const BYTE *buffer, DWORD transferred) {
    if (transferred < kQmuxHeader) return 0;
    DWORD declared = DWORD(Le16(buffer + 1)) + 1;
    DWORD n = transferred < declared ? transferred : declared;
    // The message header behind the QMUX header is 6 bytes for service 0 and 7 for the others,
    // whose transaction id is one byte wider. Twelve bytes are therefore enough for service 0,
    // while service 2 needs 13 and gets 0 for the same transfer.
    DWORD need = kQmuxHeader + (buffer[4] == 0 ? 6 : 7);
    return n < need ? 0 : n;
}

// Decides from the ids alone, without touching any state. With wdsClientId 3, a service 1 message
// for client 3 goes to WDS only, one for client 4 goes to the open handles only, and one for
// client 0xFF goes to both.
QmiRoute RouteQmiMessage(BYTE service, BYTE clientId, BYTE dmsClientId, BYTE wdsClientId) {
    QmiRoute r{};
    if (service == 0) {
        r.toCtl = true;
        return r;
    }
    const bool broadcast = clientId == 0xFF;
    const bool ownDms = service == 2 && clientId == dmsClientId;
    const bool ownWds = service == 1 && clientId == wdsClientId;
    r.toDms = service == 2 && (ownDms || broadcast);
    r.toWds = service == 1 && (ownWds || broadcast);
    // A message for one of the driver's own ids stays inside the driver. A broadcast still reaches
    // the handles, even if an own id happens to compare equal to it.
    r.toClients = !(ownDms || ownWds) || broadcast;
    return r;
}

// Builds the channel in the order the QMI thread needs it: buffer, ring, events and locks, then
// the control service, and the thread last. Both failure exits take down what exists by then, so
// FALSE leaves nothing to clean up.
BOOL InitializeQMIChannel(DWORD interfaceNumber) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge InitializeQMIChannel:";
    QmiChannel &q = gModem.qmi;
    NKDbgPrintfW(u"Wanbridge +InitializeQMIChannel\r\n");
    q.dwInterfaceNumber = interfaceNumber & 0xFF;
    q.pModem = &gModem;
    // The QMI client device of an earlier module is gone: route nothing to it.
    q.pMdd = nullptr;
    // A fresh table for every module.
    std::memset(q.versions, 0, sizeof(q.versions));
    std::memset(q.addendumLabel, 0, sizeof(q.addendumLabel));
    // Manual reset, because one signal may stand for several waiting responses. QMIThread resets
    // it only when the pending count has come down to zero.
    q.hResponseAvailableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    q.pThreadTmpBuf = static_cast<BYTE *>(ZEQCreateMemory(kQmiThreadBufferSize));
    if (!q.pThreadTmpBuf) {
        NKDbgPrintfW(u"Wanbridge InitializeQMIChannel: Failed to allocate memory for pThreadTmpBuf.\r\n");
        DestroyChannelParts();
        return FALSE;
    }
    std::memset(q.pThreadTmpBuf, 0, kQmiThreadBufferSize);
    DWORD qmiData = 0;
    // Bit 0 turns on the dump of received messages and bit 1 that of sent ones, so 3 gives both. A
    // missing value or a clear bit leaves the flag as it was.
    if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"QMIData", &qmiData) == ERROR_SUCCESS) {
        if (qmiData & 1) q.bDumpIn = 1;
        if (qmiData & 2) q.bDumpOut = 1;
    }
    q.requestRing.Initialize(kQmiRingSize, 1);
    q.hTransferEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Manual reset as well: once CleanupQMIChannel has set it, it stays set for any transfer wait
    // the thread still enters.
    q.hAbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&q.csPendingResponses);
    InitializeCriticalSection(&q.csDefaultPipe);
    InitializeCriticalSection(&q.csQmiRead);
    InitializeCriticalSection(&q.csQmiWrite);
    InitializeCriticalSection(&q.csClients);
    // Set only after the last section is initialized. HandleCdcNotification and StopService test
    // this flag before they enter a lock.
    q.bLocksInitialized = TRUE;
    q.dwPendingResponses = 0;
    g_channelSetUp = true;
    q.pCtlService = new CtlService();
    q.pCtlService->Bind(&q, 0);
    // From here the thread may use the channel, so nothing it reads may be set up after this call.
    // On failure no thread exists, and the control service can be deleted without a lock.
    if (!StartQmiThread()) {
        NKDbgPrintfW(u"%s Failed to start the QMI thread.\r\n", kPrefix);
        delete q.pCtlService;
        q.pCtlService = nullptr;
        DestroyChannelParts();
        return FALSE;
    }
    NKDbgPrintfW(u"Wanbridge -InitializeQMIChannel\r\n");
    return TRUE;
}

extern HANDLE (*gpfnCreateThread)(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

HANDLE StartQmiThread() {
    // The handle is kept in the channel, where CleanupQMIChannel hands it to StopThread. A null
    // handle doubles as the failure result for InitializeQMIChannel.
    gModem.qmi.hQmiThread = gpfnCreateThread(nullptr, 0, QMIThread, &gModem.qmi, 0, nullptr);
    return gModem.qmi.hQmiThread;
}

// The thread has to end before the services are deleted and the buffer and ring are freed, since
// it uses them all. The control service goes last, as the other two got their client ids from it.
void CleanupQMIChannel() {
    QmiChannel &q = gModem.qmi;
    NKDbgPrintfW(u"Wanbridge +CleanupQMIChannel\r\n");
    DeletePublishedQmiVersions();
    // Ends a transfer wait that could otherwise last ten seconds. A thread idling in its first
    // wait does not watch this event; it leaves on hDeviceCloseEvent.
    if (q.hAbortEvent) SetEvent(q.hAbortEvent);
    StopThread(&q.hQmiThread, u"Wanbridge QmiThread exit timeout\r\n");
    // The QMI thread has ended: nothing dispatches to the clients any more.
    StopWdsService();
    StopDmsService();
    if (q.pCtlService) {
        q.pCtlService->Shutdown();
        delete q.pCtlService;
        q.pCtlService = nullptr;
    }
    // The locks stay until the QMI client device is gone (ReleaseQMIChannelLocks):
    // a read or close on one of its handles may still be inside them.
    DestroyChannelParts(true);
    NKDbgPrintfW(u"Wanbridge -CleanupQMIChannel\r\n");
}

void ReleaseQMIChannelLocks() { DestroyChannelLocks(); }

// Runs one transfer at a time, in either direction, through the single buffer pThreadTmpBuf. Since
// only this thread fills and sends from it, the buffer needs no lock.
DWORD QMIThread(LPVOID param) {
    QmiChannel &q = *static_cast<QmiChannel *>(param);
    NKDbgPrintfW(u"Wanbridge QMIThread: ThreadID = 0x%x, DataEvent = 0x%x\r\n", GetCurrentThreadId(),
                 DWORD(reinterpret_cast<UINT_PTR>(q.hTransferEvent)));
    HANDLE start[2] = {hDriverActiveEvent, hDeviceCloseEvent};
    // Only the driver becoming active lets the thread go on; removal, a failed wait or 60 seconds
    // without either event ends it. If both events are set, the lower index is reported and the
    // check at the top of the loop catches the removal.
    if (WaitForMultipleObjects(2, start, FALSE, 60000) != WAIT_OBJECT_0) {
        NKDbgPrintfW(u"Wanbridge QMIThread exits, tickCount = %d\r\n", GetTickCount());
        return 0;
    }
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    BYTE *buf = q.pThreadTmpBuf;
    while (IsSet(hDriverActiveEvent)) {
        if (IsSet(hDeviceCloseEvent)) {
            DEBUGMSG(ZONE_INIT, (u"Wanbridge QMIThread: USB Device Out\r\n"));
            break;
        }
        // The lowest signalled index is reported, so a signalled ring is served ahead of a waiting
        // response. Removal cannot be starved by this, because the loop tests hDeviceCloseEvent
        // again before each wait.
        HANDLE waits[3] = {q.requestRing.hDataEvent, hDeviceCloseEvent, q.hResponseAvailableEvent};
        DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        USB_DEVICE_REQUEST setup{};
        DWORD flags = 0;
        bool prepared = false, response = false;
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"Wanbridge QMIThread: Device removal when waiting for new QMI requests.\r\n");
            break;
        } else if (r == WAIT_OBJECT_0 + 2) {
            EnterCriticalSection(&q.csPendingResponses);
            // A class request to the interface, device to host: GET_ENCAPSULATED_RESPONSE. It
            // offers the whole buffer, and the short transfer flag lets a smaller answer complete
            // without an error.
            setup = {0xA1, 0x01, 0, WORD(q.dwInterfaceNumber), WORD(kQmiThreadBufferSize)};
            flags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
            // One fetch answers one notification. With two pending, the first round goes from 2 to
            // 1 and leaves the event set, and the second goes to 0 and resets it. The lock keeps
            // HandleCdcNotification from counting up between the test and the reset, which would
            // lose that wakeup.
            if (q.dwPendingResponses) --q.dwPendingResponses;
            if (q.dwPendingResponses == 0) ResetEvent(q.hResponseAvailableEvent);
            LeaveCriticalSection(&q.csPendingResponses);
            prepared = response = true;
        } else if (r == WAIT_OBJECT_0) {
            DWORD got = 0;
            // The header is read alone, because only its length field tells how much body follows
            // in the ring. Reading nothing at all is not logged.
            q.requestRing.Read(buf, kQmuxHeader, &got);
            if (got != kQmuxHeader) {
                if (got)
                    NKDbgPrintfW(u"Wanbridge QMIThread: Failed to read QMI request, dwBytesToRead: %d, dwBytesRead: "
                                 u"%d\r\n",
                                 kQmuxHeader, got);
            } else {
                const DWORD L = Le16(buf + 1);
                // Five header bytes follow the marker and are counted in L, so a smaller value
                // would make the body length below wrap around.
                if (L < kQmuxHeader - 1) {
                    NKDbgPrintfW(u"Wanbridge QMIThread: Failed to read QMI request, dwBytesToRead: %d, dwBytesRead: "
                                 u"%d\r\n",
                                 L, 0);
                } else if (L + 1 > kQmiThreadBufferSize) {
                    // Too long for the transfer buffer: take its body out of the
                    // ring so the next request starts where it should.
                    NKDbgPrintfW(u"Wanbridge QMIThread: QMI request of %d bytes is too long, dropped.\r\n", L + 1);
                    DiscardFromRing(q.requestRing, L - (kQmuxHeader - 1));
                } else {
                    // With L = 17 the whole message is 18 bytes, and 12 of them are still in the
                    // ring behind the header.
                    const DWORD want = L - (kQmuxHeader - 1);
                    DWORD more = 0;
                    if (want) q.requestRing.Read(buf + kQmuxHeader, want, &more);
                    if (more != want) {
                        NKDbgPrintfW(u"Wanbridge QMIThread: Failed to read QMI request, dwBytesToRead: %d, "
                                     u"dwBytesRead: %d\r\n",
                                     want, more);
                    } else {
                        // The counterpart request, host to device: SEND_ENCAPSULATED_COMMAND, with
                        // the full message including the marker byte as its data.
                        setup = {0x21, 0x00, 0, WORD(q.dwInterfaceNumber), WORD(L + 1)};
                        flags = USB_OUT_TRANSFER | USB_SHORT_TRANSFER_OK;
                        prepared = true;
                    }
                }
            }
        } else {
            NKDbgPrintfW(u"Wanbridge QMIThread: Thread wait failed when waiting for new QMI requests, code: %08x.\r\n",
                         r);
        }
        // A failed wait or an unusable request ends the round here, before the port is resumed or
        // a transfer is opened.
        if (!prepared) continue;

        DEBUGMSG(ZONE_POWER, (u"%s Before calling EnsurePortResumed.\r\n", u"Wanbridge QMIThread:"));
        EnsurePortResumed(1000);
        DEBUGMSG(ZONE_POWER, (u"%s After calling EnsurePortResumed.\r\n", u"Wanbridge QMIThread:"));
        // The wait is bounded: after 30 seconds of suspension the thread logs it and tries the
        // transfer all the same.
        if (g_IsTerminalSuspended) {
            WaitWhileTerminalSuspended(30000);
            if (g_IsTerminalSuspended) NKDbgPrintfW(u"Wanbridge QMIThread: Failed to wait terminal resume.\r\n");
        }

        // A completion left over from before must not be taken for the end of the transfer issued
        // next.
        ResetEvent(q.hTransferEvent);
        USB_TRANSFER t = f->lpIssueVendorTransfer(gModem.hDevice, TransferCompletionRoutine, &q.hTransferEvent, flags,
                                                  &setup, buf, 0);
        // Nothing was issued, so there is nothing to abort or close. A request already taken from
        // the ring is not put back.
        if (!t) continue;
        // The abort event stands first, so it wins when the transfer completes at the same moment.
        HANDLE tw[2] = {q.hAbortEvent, q.hTransferEvent};
        DWORD w = WaitForMultipleObjects(2, tw, FALSE, 10000);
        // Assumed until the transfer is known to have completed without error. Timeout, shutdown
        // and a bad status thus all reach the abort below without handling of their own.
        bool abort = true;
        if (w == WAIT_OBJECT_0) {
            NKDbgPrintfW(u"Wanbridge QMIThread: Transfer aborted.\r\n");
        } else if (w == WAIT_OBJECT_0 + 1) {
            DWORD bytes = 0, status = 0;
            if (!f->lpIsTransferComplete(t)) {
                NKDbgPrintfW(u"Wanbridge QMIThread: Incomplete write transfer.\r\n");
            } else if (!f->lpGetTransferStatus(t, &bytes, &status) || status != USB_NO_ERROR) {
                NKDbgPrintfW(u"Wanbridge QMIThread: Transfer status error = %08x.\r\n", status);
            } else {
                abort = false;
                if (response) {
                    const DWORD n = ReceivedQmiLength(buf, bytes);
                    if (q.bDumpIn) dumpBytesData(1, u"QMIThread: In\r\n", buf, n ? n : bytes);
                    // Receivers get pointers into buf, which the next round overwrites, so they
                    // must have used or copied the data by the time the dispatch returns. No other
                    // transfer runs meanwhile.
                    if (n)
                        DispatchQMIMsg(buf, n);
                    else
                        NKDbgPrintfW(u"Wanbridge QMIThread: Short QMI message of %d bytes dropped.\r\n", bytes);
                } else if (q.bDumpOut) {
                    dumpBytesData(1, u"QMIThread: Out\r\n", buf, Le16(buf + 1) + 1u);
                }
            }
        } else {
            NKDbgPrintfW(u"Wanbridge QMIThread: Wait object failed, transfer abort.\r\n");
        }
        // The abort does not wait for the cancellation. If it is refused, the default pipe is
        // reset so that the next round can use it.
        if (abort && !f->lpAbortTransfer(t, USB_NO_WAIT)) {
            NKDbgPrintfW(u"Wanbridge QMIThread: Abort transfer failed. Reset default pipe.\r\n");
            f->lpResetDefaultPipe(gModem.hDevice);
        }
        f->lpCloseTransfer(t);
        // On every path: the idle check reads a set event as a transfer in
        // progress.
        ResetEvent(q.hTransferEvent);
    }
    NKDbgPrintfW(u"Wanbridge QMIThread exits, tickCount = %d\r\n", GetTickCount());
    return 0;
}

// Checks the QMUX header, strips it and hands the rest to the receivers RouteQmiMessage names.
// QMIThread has already cut the length to the declared size, so padding behind the message is not
// passed on.
void DispatchQMIMsg(const BYTE *message, DWORD length) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge DispatchQMIMsg:";
    QmiChannel &q = gModem.qmi;
    if (IsSet(hDeviceCloseEvent)) {
        NKDbgPrintfW(u"QMI data received and discarded due to the device removal.\r\n");
        return;
    }
    // Keeps the header accesses in bounds and the subtraction for sduLength from wrapping.
    if (length < kQmuxHeader) return;
    WCHAR title[64];
    if (message[0] != 1) {
        NKDbgPrintfW(u"%s Received IfType = %d, data dumped. %d bytes at address 0x%x\r\n", kPrefix, message[0], length,
                     DWORD(reinterpret_cast<UINT_PTR>(message)));
        _snwprintf(title, 64, u"DispatchQMIMsg: ThreadId=0x%x data discarded.\r\n", GetCurrentThreadId());
        dumpBytesData(1, title, message, length);
        return;
    }
    // 0x80 marks a message coming from the module's side; QmuxHeaderWrite sends 0 here. Anything
    // else is dumped and dropped.
    if (message[3] != 0x80) {
        NKDbgPrintfW(u"%s Received CtlFlags data = %d, data dumped. %d bytes at address 0x%x\r\n", kPrefix, message[3],
                     length, DWORD(reinterpret_cast<UINT_PTR>(message)));
        _snwprintf(title, 64, u"DispatchQMIMsg: ThreadId=0x%x data discarded.\r\n", GetCurrentThreadId());
        dumpBytesData(1, title, message, length);
        return;
    }
    const BYTE service = message[4], client = message[5];
    const BYTE *sdu = message + kQmuxHeader;
    const DWORD sduLength = length - kQmuxHeader;
    // Held across Receive, so StopService cannot take a service out of its slot and delete it
    // while a message is being handled. Ids and pointers are read under the same lock StartService
    // writes them under.
    EnterCriticalSection(&q.csClients);
    const QmiRoute route = RouteQmiMessage(service, client, q.bDmsClientId, q.bWdsClientId);
    if (route.toCtl) {
        if (q.pCtlService) q.pCtlService->Receive(sdu, sduLength);
        LeaveCriticalSection(&q.csClients);
        return;
    }
    if (route.toDms && q.pDmsService) q.pDmsService->Receive(sdu, sduLength);
    if (route.toWds && q.pWdsService) q.pWdsService->Receive(sdu, sduLength);
    LeaveCriticalSection(&q.csClients);
    // Done after csClients is released, because the delivery takes the device's own open lock. The
    // two locks are not nested here.
    if (route.toClients && q.hQmiDevice) DeliverToQmiClients(service, client, client == 0xFF, sdu, sduLength);
}

// Reads the 8-byte notification header: type, code, value, index and data length. Class
// notifications from an interface (0xA1) with a code of 0x01 wake the QMI thread, those with 0x20
// update a port's modem lines, and others are ignored.
void HandleCdcNotification(ModemDevice *modem, const BYTE *data, DWORD length) {
    if (length < 8) {
        NKDbgPrintfW(u"Wanbridge HandleCdcNotification: notification of %d bytes is too short, dropped.\r\n", length);
        return;
    }
    const BYTE type = data[0], code = data[1];
    const WORD value = Le16(data + 2), index = Le16(data + 4), dataLength = Le16(data + 6);
    if (type != 0xA1) return;
    if (code == 0x01) {
        QmiChannel &q = modem->qmi;
        if (!q.bLocksInitialized) return;
        EnterCriticalSection(&q.csPendingResponses);
        // The count and the event change under one lock, matching the decrement and reset in
        // QMIThread.
        ++q.dwPendingResponses;
        SetEvent(q.hResponseAvailableEvent);
        LeaveCriticalSection(&q.csPendingResponses);
    } else if (code == 0x20 && value == 0 && dataLength == 2 && index < modem->dwNumOfInterfaces) {
        // The two state bytes follow the 8-byte header. The declared length was tested above, but
        // the bytes must also have arrived before data[8] is read.
        if (length < 10) {
            NKDbgPrintfW(u"Wanbridge HandleCdcNotification: SERIAL_STATE of %d bytes is too short, dropped.\r\n",
                         length);
            return;
        }
        // Bit 0 is the receive carrier, bit 1 the transmit carrier and bit 3 the ring signal. A
        // state of 0x0A therefore passes false, true, true. The search ends at the first channel
        // with this interface, whether or not it has a port.
        const BYTE state = data[8];
        for (ModemChannel *c = modem->pFirstChannel; c; c = c->Flink) {
            if (c->dwInterfaceNumber != index) continue;
            if (c->pCommportMdd)
                UpdatePortLineState(c->pCommportMdd, (state & 1) != 0, (state & 2) != 0, (state & 8) != 0, index);
            break;
        }
    }
}

namespace {

// Gets a client id from the control service, then creates the service and binds it to that id.
// `retries` counts the attempts after the first, so 5 allows six calls. Removal of the device is
// checked after each failure.
template <typename Service>
BOOL StartService(BYTE serviceType, int retries, LPCWSTR name, LPCWSTR function, BYTE *clientIdSlot,
                  Service **slot) {
    QmiChannel &q = gModem.qmi;
    BYTE clientId = 0;
    DWORD error = 0;
    int failed = 0;
    while (!q.pCtlService || !q.pCtlService->GetClientID(serviceType, &clientId, &error)) {
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"%s: Device removed when getting client ID.\r\n", function);
            return FALSE;
        }
        // General failure (0x1F) and access denied (5) are final and not retried, and without a
        // control service there is nobody to ask.
        if (!q.pCtlService || error == 0x1F || error == 5 || failed >= retries) {
            NKDbgPrintfW(u"Wanbridge GetClientID(%s) failed, error code: 0x%x.\r\n", name, error);
            return FALSE;
        }
        ++failed;
    }
    NKDbgPrintfW(u"Wanbridge GetClientID(%s) after %d retries.\r\n", name, failed);
    Service *s = new Service();
    // Pointer and id become visible together, and before Bind, so messages for this id can already
    // be routed while Bind runs. If Bind fails, the object stays in its slot and StopService frees
    // it.
    EnterCriticalSection(&q.csClients);
    *slot = s;
    *clientIdSlot = clientId;
    LeaveCriticalSection(&q.csClients);
    if (!s->Bind(&q, clientId)) {
        NKDbgPrintfW(u"Wanbridge Failed to initialize %s service.\r\n", name);
        return FALSE;
    }
    return TRUE;
}

// Empties the slot under the lock first, so DispatchQMIMsg either finishes with the service or no
// longer finds it. Shutdown and delete then run without the lock. An empty slot is fine, so a
// service that was not started can be stopped too.
template <typename Service>
void StopService(BYTE *clientIdSlot, Service **slot) {
    QmiChannel &q = gModem.qmi;
    Service *s = nullptr;
    if (q.bLocksInitialized) EnterCriticalSection(&q.csClients);
    s = *slot;
    *slot = nullptr;
    *clientIdSlot = 0;
    if (q.bLocksInitialized) LeaveCriticalSection(&q.csClients);
    if (s) {
        s->Shutdown();
        delete s;
    }
}

}  // namespace

BOOL StartDmsService() { return StartService<DmsService>(2, 5, u"DMS", u"StartDmsService", &gModem.qmi.bDmsClientId, &gModem.qmi.pDmsService); }
BOOL StartWdsService() { return StartService<WdsService>(1, 50, u"WDS", u"StartWdsService", &gModem.qmi.bWdsClientId, &gModem.qmi.pWdsService); }
void StopDmsService() { StopService(&gModem.qmi.bDmsClientId, &gModem.qmi.pDmsService); }
void StopWdsService() { StopService(&gModem.qmi.bWdsClientId, &gModem.qmi.pWdsService); }

}  // namespace wanbridge
