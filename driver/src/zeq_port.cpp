// The virtual serial ports "ZEQn:", one per serial interface of the module.
// A port moves bytes between its callers and two 64 KB buffers; the channel's
// bulk threads move them between the buffers and the module.
#include <cstring>

#include "seams.h"
#include "serial_port.h"

namespace wanbridge {

namespace {

// Handles opened through ZEQ_Open sit here from open to close, and a caller's handle is looked up
// by pointer value before it is dereferenced, so one already closed is refused. g_csZeqTable
// guards the slots. g_zeqTableLock tells whether that critical section exists, so it is tested
// before entering it.
OpenHandle *g_zeqTable[kZeqHandleSlots];
CRITICAL_SECTION g_csZeqTable;
bool g_zeqTableLock;

// Compares without regard to case, for the letters a to z only. The loop stops at the end of the
// shorter text, so the last comparison is equal only when both end together: "dm" matches "DM",
// but "DM" against "DMX" compares the terminator with X and fails.
bool SameText(LPCWSTR a, LPCWSTR b) {
    for (; *a && *b; ++a, ++b) {
        WCHAR x = *a >= u'a' && *a <= u'z' ? WCHAR(*a - 32) : *a;
        WCHAR y = *b >= u'a' && *b <= u'z' ? WCHAR(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool IsFunction(CommportMdd *p, LPCWSTR f) { return p && p->pChannel && SameText(p->pChannel->Function, f); }

LPCWSTR PortFunction(CommportMdd *p) { return p && p->pChannel ? p->pChannel->Function : u""; }

// The handle is in the table and not closing: raises its busy count.
BOOL EnterZeqHandle(OpenHandle *h) {
    if (!h || !g_zeqTableLock) return FALSE;
    BOOL ok = FALSE;
    EnterCriticalSection(&g_csZeqTable);
    for (OpenHandle *slot : g_zeqTable)
        if (slot == h) {
            // The busy count is raised while the table lock is still held. TakeOutOfTable needs
            // the same lock, so a close cannot remove the handle between finding it and counting
            // the call. Each success must be paired with LeaveHandleCall.
            ok = EnterHandleCall(h);
            break;
        }
    LeaveCriticalSection(&g_csZeqTable);
    if (ok) PortHook(PortHookPoint::HandleEntered, h);
    return ok;
}

// Returns true to one caller per handle. When two closes race, the loser finds no slot and must
// not touch the handle again, since the winner goes on to free it.
bool TakeOutOfTable(OpenHandle *h) {
    bool found = false;
    EnterCriticalSection(&g_csZeqTable);
    for (OpenHandle *&slot : g_zeqTable)
        if (slot == h) {
            slot = nullptr;
            found = true;
        }
    LeaveCriticalSection(&g_csZeqTable);
    return found;
}

constexpr const WCHAR *kGpsKey = u"Software\\Tavrel Inc\\wanbridge\\GPSSettings";

bool GpsValue(LPCWSTR name, DWORD *v) { return GetRegistryDword(HKEY_LOCAL_MACHINE, kGpsKey, name, v) == ERROR_SUCCESS; }

// One request to the radio interface layer's device; false when "RIL1:"
// could not be opened.
bool SendToRil(DWORD code, const BYTE *in, DWORD size) {
    HANDLE ril = CreateFileW(u"RIL1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (ril == INVALID_HANDLE_VALUE) return false;
    BYTE out[4] = {};
    DWORD returned = 0;
    DeviceIoControl(ril, code, const_cast<BYTE *>(in), size, out, sizeof(out), &returned, nullptr);
    CloseHandle(ril);
    return true;
}

void PassGpsSettings() {
    DWORD op, timeout, interval, accuracy;
    // The group is sent only when all four values can be read. The && chain stops at the first
    // missing one, so the variables still unset are never used.
    if (GpsValue(u"Operation", &op) && GpsValue(u"Timeout", &timeout) && GpsValue(u"Interval", &interval) &&
        GpsValue(u"Accuracy", &accuracy)) {
        // Layout: operation in bytes 0-3, timeout in byte 4, zeros in 5-7, interval from 8,
        // accuracy from 12. Only the low byte of the timeout travels, so 300 would be sent as 44.
        BYTE in[16] = {};
        Put32(in, op);
        in[4] = BYTE(timeout);
        Put32(in + 8, interval);
        Put32(in + 12, accuracy);
        if (SendToRil(0x8002, in, sizeof(in))) NKDbgPrintfW(u"ZEQ_OPEN: GPS set to Registry Settings\r\n");
    }
    NKDbgPrintfW(u"NMEA sentence set to Registry Settings\r\n");
    DWORD config, port, reporting, mask;
    if (GpsValue(u"NMEAConfig", &config) && GpsValue(u"NMEAPort", &port) && GpsValue(u"NMEAReporting", &reporting) &&
        GpsValue(u"NMEAMask", &mask)) {
        // Bytes 0-2 the three settings, byte 3 zero, then the address of the
        // 16-bit mask, pointer-sized on this platform (4 bytes on the 32-bit
        // handhelds, 8 here), little endian. The mask lives for the call.
        WORD mask16 = WORD(mask);
        BYTE in[4 + sizeof(void *)] = {};
        in[0] = BYTE(config);
        in[1] = BYTE(port);
        in[2] = BYTE(reporting);
        const UINT_PTR address = reinterpret_cast<UINT_PTR>(&mask16);
        // Writes the lowest address byte first: 0x12345678 puts 78 56 34 12 into in[4] to in[7],
        // and on a 64-bit platform four more bytes follow.
        for (size_t i = 0; i < sizeof(void *); ++i) in[4 + i] = BYTE(address >> (8 * i));
        if (SendToRil(0x8003, in, sizeof(in))) NKDbgPrintfW(u"ZEQ_OPEN: NMEA sentence set to Registry Settings\r\n");
    }
    DWORD xtra;
    if (GpsValue(u"GpsXtra", &xtra)) {
        BYTE in[4];
        Put32(in, xtra);
        if (SendToRil(0x8001, in, sizeof(in))) NKDbgPrintfW(u"ZEQ_OPEN: GPSOneXtra set to Registry Setting\r\n");
    }
}

// The registry settings go out first, then the sync command and the open flag, and only then is
// tracking looked at. Failures here are logged and do not fail the open.
void OpenNmea(CommportMdd *p, DWORD access) {
    PassGpsSettings();
    SendSyncGPSCommand(p, 0);
    AtomicWrite(NmeaPortOpen, 1);
    NKDbgPrintfW(u"Openning NMEA port, tickCount = %d\r\n", GetTickCount());
    // A handle opened without read access does not start tracking; the settings and the flag above
    // apply to it all the same.
    if (!(access & GENERIC_READ)) return;
    NKDbgPrintfW(u"Is NMEA tracking?, tickCount = %d\r\n", GetTickCount());
    WORD mode = 0;
    if (!UsbGetNmeaMode(&mode)) {
        NKDbgPrintfW(u"ZEQ_OPEN failed to Get NMEA mode\r\n");
    } else if (mode != 0) {
        NKDbgPrintfW(u"NMEA is tracking!, tickCount = %d\r\n", GetTickCount());
    } else {
        NKDbgPrintfW(u"NMEA is NOT tracking! Track now, tickCount = %d\r\n", GetTickCount());
        if (!UsbSetNmeaMode(1)) {
            // The mode is read back after a successful set, because the module may accept the
            // request and still report no session.
            NKDbgPrintfW(u"ZEQ_OPEN failed to Set NMEA mode\r\n");
        } else if (UsbGetNmeaMode(&mode) && mode == 0) {
            NKDbgPrintfW(u"Modem issues: Set NMEA starts return OK but get NMEA mode still returns NO SESSION\r\n");
        }
    }
}

void CloseNmea(CommportMdd *p) {
    // With the module gone the GPS stop has no channel to go through.
    if (DeviceGone()) {
        AtomicWrite(NmeaPortOpen, 0);
        NKDbgPrintfW(u"Closing NMEA port after removal, GPS stop skipped, tickCount = %d\r\n", GetTickCount());
        return;
    }
    SendSyncGPSCommand(p, 1);
    AtomicWrite(NmeaPortOpen, 0);
    NKDbgPrintfW(u"Closing NMEA port, tickCount = %d\r\n", GetTickCount());
    // The stop is sent when the mode reads 1 and also when it cannot be read, so that an unknown
    // state does not leave the module tracking. If the mode was read as any other value, no
    // request is made.
    WORD mode = 0;
    if (!UsbGetNmeaMode(&mode)) {
        NKDbgPrintfW(u"ZEQ_Close failed to Get NMEA mode\r\n");
        NKDbgPrintfW(u"ZEQ_Close Sending UsbSetNmeaMode(0) anyway...\r\n");
        UsbSetNmeaMode(0);
    } else if (mode == 1) {
        NKDbgPrintfW(u"NMEA is tracking! Stop now, tickCount = %d\r\n", GetTickCount());
        if (!UsbSetNmeaMode(0))
            NKDbgPrintfW(u"ZEQ_Close failed to Set NMEA mode\r\n");
        else if (UsbGetNmeaMode(&mode) && mode == 1)
            NKDbgPrintfW(u"Modem issues: Set NMEA STOP return OK but get NMEA mode still returns TRACKING\r\n");
    }
}

// Writes to the DM port only once its out buffer has drained. Returns the full count or 0, never a
// partial count, and gives up after 50 polls, which is about five seconds if each poll finds data
// still queued.
DWORD WriteDm(CommportMdd *p, const void *data, DWORD count) {
    // The close event comes first because WaitForMultipleObjects reports the lowest signalled
    // index: with both events set, the removed device wins over the waiting data.
    HANDLE waits[2] = {hDeviceCloseEvent, p->outBuffer.hDataEvent};
    for (int poll = 0; poll < 50; ++poll) {
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, 1);
        if (r == WAIT_OBJECT_0) {
            NKDbgPrintfW(u"ZEQ_Write: Failed because device is out.\r\n");
            return 0;
        }
        // A signalled data event is taken to mean that earlier bytes are still queued, so the loop
        // sleeps and polls again. The timeout is the good case here: neither event was set within
        // 1 ms, and the write goes ahead.
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"ZEQ_Write: Wait for DM empty buffer, dwCount: %d\r\n", count);
            Sleep(100);
            continue;
        }
        if (r != WAIT_TIMEOUT) {
            NKDbgPrintfW(u"ZEQ_Write: Failed due to unexpected wait result 0x%x.\r\n", r);
            return 0;
        }
        if (!p->outBuffer.Write(data, count)) {
            NKDbgPrintfW(u"ZEQ_Write: Write DM buffer failed.\r\n");
            return 0;
        }
        return count;
    }
    return 0;
}

// Handles the exit notice of the process that owns the handle. The handle stays in the table and
// in the port's list, so ZEQ_Close can still find and free it.
void ProcessExiting(OpenHandle *h) {
    CommportMdd *p = h->pOwner;
    EnterCriticalSection(&p->csOpen);
    const bool only = p->dwOpenCount == 1;
    LeaveCriticalSection(&p->csOpen);
    // The line state is dropped to 0 and raised to 1 only when this is the port's sole open
    // handle; with others open, the drop would disturb their connection. The count is read under
    // csOpen, but the requests go out after the lock is released.
    if (only && p->bDtrForwarding) {
        SendInitControlRequests(p->pChannel->dwInterfaceNumber, ZQ_MODEM_SET_CONTROL_LINE_STATE, 0);
        SendInitControlRequests(p->pChannel->dwInterfaceNumber, ZQ_MODEM_SET_CONTROL_LINE_STATE, 1);
        DEBUGMSG(ZONE_INIT, (u"\nZEQUSB: ProcessExiting DTR\r\n"));
    }
    EndHandleCalls(h, PortFunction(p), false);
    SetDeviceStateInActive(FALSE);
}

}  // namespace

// Looks the handle up without raising its busy count, so the answer holds only for the moment of
// the lock. A caller that goes on to use the handle for a transfer needs EnterZeqHandle instead.
BOOL ZeqHandleInTable(OpenHandle *h) {
    if (!h || !g_zeqTableLock) return FALSE;
    bool found = false;
    EnterCriticalSection(&g_csZeqTable);
    for (OpenHandle *slot : g_zeqTable)
        if (slot == h) found = true;
    LeaveCriticalSection(&g_csZeqTable);
    return found;
}

void ResetOpenPortTable() {
    // The critical section is created on the first call only. Later calls just empty the slots and
    // do not free the handles that were in them.
    if (!g_zeqTableLock) {
        InitializeCriticalSection(&g_csZeqTable);
        g_zeqTableLock = true;
    }
    EnterCriticalSection(&g_csZeqTable);
    for (OpenHandle *&slot : g_zeqTable) slot = nullptr;
    LeaveCriticalSection(&g_csZeqTable);
}

void ReleaseOpenPortTable() {
    if (!g_zeqTableLock) return;
    // The flag is cleared before the section is deleted, so later lookups and opens return early
    // instead of entering a deleted section. A second release does nothing.
    g_zeqTableLock = false;
    DeleteCriticalSection(&g_csZeqTable);
}

CircularBuffer *PortOutBuffer(void *port, ModemChannel **channel) {
    auto *p = static_cast<CommportMdd *>(port);
    // The channel is reported even when the result is null, as it is for a QMI port.
    if (channel) *channel = p ? p->pChannel : nullptr;
    return p && !p->bIsQmi ? &p->outBuffer : nullptr;
}

}  // namespace wanbridge

using namespace wanbridge;

extern "C" {

// The context is the ModemChannel this port serves. The returned value is the port itself, which
// comes back as the context of ZEQ_Open and ZEQ_Deinit; 0 means failure.
CE_API DWORD_PTR ZEQ_Init(LPCWSTR, LPCVOID context) {
    auto *c = static_cast<ModemChannel *>(const_cast<void *>(context));
    if (!c) return 0;
    auto *p = NewCommportMdd(c->Function, u"ZEQ_Init");
    if (!p) return 0;
    p->pChannel = c;
    p->bDtrForwarding = c->bControlLineStateConfigured;
    // If inBuffer fails, outBuffer is not initialized at all, yet both are destroyed below, so
    // Destroy must accept a buffer in that state.
    if (!p->inBuffer.Initialize(kPortBufferSize, 0) || !p->outBuffer.Initialize(kPortBufferSize, 1)) {
        p->inBuffer.Destroy();
        p->outBuffer.Destroy();
        DestroyCommportMdd(p);
        ZEQFreeMemory(p);
        return 0;
    }
    // The channel learns of the port only once both buffers exist, so a failed start leaves no
    // pointer to freed memory in it.
    c->pCommportMdd = p;
    return reinterpret_cast<DWORD_PTR>(p);
}

CE_API BOOL ZEQ_Close(DWORD_PTR handle);

CE_API BOOL ZEQ_Deinit(DWORD_PTR context) {
    auto *p = reinterpret_cast<CommportMdd *>(context);
    if (!p) return TRUE;
    // Closes the remaining handles one at a time from the head of the list. csOpen is released
    // before each ZEQ_Close, so it is not held while the close stops GPS or ends running calls.
    for (;;) {
        EnterCriticalSection(&p->csOpen);
        OpenHandle *h = p->pOpenHead;
        LeaveCriticalSection(&p->csOpen);
        if (!h) break;
        if (!ZEQ_Close(reinterpret_cast<DWORD_PTR>(h))) {
            // Not in the table (an earlier close is finishing it): unlink here.
            EnterCriticalSection(&p->csOpen);
            // The head is compared again because the lock was free in between: a handle that has
            // meanwhile been unlinked is left alone. Without this step the loop could keep meeting
            // the same head.
            if (p->pOpenHead == h) UnlinkOpenHandle(p, h);
            LeaveCriticalSection(&p->csOpen);
        }
    }
    // The pointer is cleared only if it still names this port, so that another port registered on
    // the channel keeps its link.
    if (p->pChannel && p->pChannel->pCommportMdd == p) p->pChannel->pCommportMdd = nullptr;
    p->inBuffer.Destroy();
    p->outBuffer.Destroy();
    DestroyCommportMdd(p);
    ZEQFreeMemory(p);
    return TRUE;
}

CE_API DWORD_PTR ZEQ_Open(DWORD_PTR context, DWORD access, DWORD share) {
    auto *p = reinterpret_cast<CommportMdd *>(context);
    if (!IsSet(hDriverActiveEvent) || !p || !g_zeqTableLock) return 0;
    WakeBusForFirstOpen();
    auto *h = static_cast<OpenHandle *>(ZEQCreateMemory(sizeof(OpenHandle)));
    if (h) std::memset(static_cast<void *>(h), 0, sizeof(*h));
    // InitOpenHandle runs on zeroed memory and only when the allocation succeeded; the branch
    // below therefore serves both failures and frees only what exists.
    if (!h || !InitOpenHandle(h, p, access, share)) {
        NKDbgPrintfW(u"Error allocating memory for pMdd, ZEQ_Init failed\r\n");
        if (h) ZEQFreeMemory(h);
        return 0;
    }
    // Lock order is csOpen first, then the table lock; code that needs both must keep it to avoid
    // a deadlock. Holding both makes the handle enter the port's list and the table as one step,
    // or neither if no slot is free.
    EnterCriticalSection(&p->csOpen);
    EnterCriticalSection(&g_csZeqTable);
    OpenHandle **slot = nullptr;
    for (OpenHandle *&s : g_zeqTable)
        if (!s) {
            slot = &s;
            break;
        }
    if (slot) {
        LinkOpenHandle(p, h);
        *slot = h;
    }
    LeaveCriticalSection(&g_csZeqTable);
    LeaveCriticalSection(&p->csOpen);
    if (!slot) {
        NKDbgPrintfW(u"ZEQ_Open: all %d handles of the serial ports are in use, open of %s refused.\r\n",
                     kZeqHandleSlots, PortFunction(p));
        // The handle was not linked or counted yet, so undoing it takes only its event, its
        // critical section and its memory.
        CloseAndClear(&h->hCommEvent);
        DeleteCriticalSection(&h->csHandle);
        ZEQFreeMemory(h);
        return 0;
    }
    EnterCriticalSection(&csOpenClose);
    ++gOpenedPortCnt;
    LeaveCriticalSection(&csOpenClose);
    // The handle is already in the table and counted during this wait. The NMEA setup comes after
    // it because it sends requests to the module.
    WaitForSystemReadiness(access, u"ZEQ_Open, %s port waiting for system readiness. tc =%d\r\n", PortFunction(p));
    if (IsFunction(p, u"NMEA")) OpenNmea(p, access);
    return reinterpret_cast<DWORD_PTR>(h);
}

// The order matters: stop GPS if needed, take the handle out so that no new call can enter, end
// the calls already running, and only then destroy its event and lock and free it. A zero handle
// counts as closed.
CE_API BOOL ZEQ_Close(DWORD_PTR handle) {
    auto *h = reinterpret_cast<OpenHandle *>(handle);
    if (!h) return TRUE;
    // Membership is checked before pOwner is read, because a stale handle may point to freed
    // memory.
    if (!ZeqHandleInTable(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    CommportMdd *p = h->pOwner;
    if (!p) return TRUE;
    if (IsFunction(p, u"NMEA")) CloseNmea(p);
    // Another close may have finished since the first check; only the one that empties the slot
    // goes on to free the handle.
    if (!TakeOutOfTable(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    EndHandleCalls(h, PortFunction(p));
    EnterCriticalSection(&p->csOpen);
    CloseAndClear(&h->hCommEvent);
    DeleteCriticalSection(&h->csHandle);
    UnlinkOpenHandle(p, h);
    LeaveCriticalSection(&p->csOpen);
    EnterCriticalSection(&csOpenClose);
    // The test keeps the count from wrapping below zero.
    if (gOpenedPortCnt) --gOpenedPortCnt;
    LeaveCriticalSection(&csOpenClose);
    ZEQFreeMemory(h);
    return TRUE;
}

// Returns the bytes copied, 0 when nothing is buffered, or -1 with the last error set. It does not
// wait for the requested count.
CE_API DWORD ZEQ_Read(DWORD_PTR handle, LPVOID buffer, DWORD count) {
    auto *h = reinterpret_cast<OpenHandle *>(handle);
    // The device test comes first, so when it fails no busy count has been raised and none needs
    // releasing. Past this point every return must go through LeaveHandleCall.
    if (DeviceGone() || !EnterZeqHandle(h)) {
        NKDbgPrintfW(u"ZEQ_Read: Port Not Open\r\n");
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    CommportMdd *p = h->pOwner;
    if (!buffer) {
        LeaveHandleCall(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    // Waits at most 50 ms and then looks in the buffer whether or not the event came. The reset
    // comes before the read, so a signal raised during the read stays set for the next call.
    if (WaitForSingleObject(p->hReceiveEvent, 50) == WAIT_OBJECT_0) ResetEvent(p->hReceiveEvent);
    DWORD got = 0;
    if (p->inBuffer.HasData() && !p->inBuffer.Read(buffer, count, &got)) got = 0;
    if (got) dumpBytesData(ZONE_READ, u"ZEQ_Read", static_cast<const BYTE *>(buffer), got);
    LeaveHandleCall(h);
    return got;
}

CE_API DWORD ZEQ_Write(DWORD_PTR handle, LPCVOID data, DWORD count) {
    auto *h = reinterpret_cast<OpenHandle *>(handle);
    if (DeviceGone() || !EnterZeqHandle(h)) {
        DEBUGMSG(ZONE_WRITE, (u"ZEQ_Write: Port Not Open\r\n"));
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    CommportMdd *p = h->pOwner;
    if (!data) {
        LeaveHandleCall(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    dumpBytesData(ZONE_WRITE, u"ZEQ_Write", static_cast<const BYTE *>(data), count);
    // Nothing is queued while the terminal is suspended; the caller gets a write fault and has to
    // send the data again later.
    if (g_IsTerminalSuspended) {
        LeaveHandleCall(h);
        SetLastError(ERROR_WRITE_FAULT);
        NKDbgPrintfW(u"ZEQ_Write %s not allowed while gDevicePwrState = D%d, g_IsTerminalSuspended = %d\r\n",
                     PortFunction(p), gDevicePwrState, g_IsTerminalSuspended.load());
        return DWORD(-1);
    }
    // For ports other than DM the count means that the bytes are in the out buffer, not that the
    // module has received them. A full failure gives 0, while -1 is kept for a refused call.
    DWORD result = count;
    if (IsFunction(p, u"DM")) {
        result = WriteDm(p, data, count);
    } else if (!p->outBuffer.Write(data, count)) {
        NKDbgPrintfW(u"ZEQ_Write %s - Write to buffer failed\r\n", PortFunction(p));
        result = 0;
    }
    LeaveHandleCall(h);
    // Only accepted bytes count as activity; a failed or zero-length write does not.
    if (result) ReportActivity();
    return result;
}

CE_API DWORD ZEQ_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }

CE_API BOOL ZEQ_PowerUp(DWORD_PTR) {
    DEBUGMSG(ZONE_INIT, (u"ZEQUSB: ZEQ_PowerUp()\r\n"));
    return TRUE;
}

CE_API BOOL ZEQ_PowerDown(DWORD_PTR) {
    DEBUGMSG(ZONE_INIT, (u"ZEQUSB: ZEQ_PowerDown()\r\n"));
    return TRUE;
}

CE_API BOOL ZEQ_IOControl(DWORD_PTR handle, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                          PDWORD returned) {
    auto *h = reinterpret_cast<OpenHandle *>(handle);
    // Handled before the device test, so the calls of an exiting process are ended even when the
    // module is gone. The size check covers the two 32-bit words read from the input.
    if (code == IOCTL_PSL_NOTIFY) {
        if (in && inSize >= 8 && Le32(in) == 16 && Le32(in + 4) == DLL_PROCESS_EXITING) {
            DEBUGMSG(ZONE_IOCTL, (u"Process is exiting.\r\n"));
            if (!ZeqHandleInTable(h)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return TRUE;
            }
            ProcessExiting(h);
        }
        return TRUE;
    }
    if (DeviceGone() || !EnterZeqHandle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL result = TRUE;
    // The range test relies on the serial codes lying between these two values; codes inside it
    // never reach the branches below.
    if (code >= IOCTL_SERIAL_SET_BREAK_ON && code <= IOCTL_SERIAL_DISABLE_IR) {
        result = HandleSerialIoctl(h, code, in, inSize, out, outSize, returned);
    } else if (IsPowerIoctl(code)) {
        result = HandlePowerIoctl(h, code, out, outSize, returned, true);
    } else if (code == kIoctlZeqSuspend) {
        SetDeviceStateInActive(FALSE);
        DEBUGMSG(ZONE_INIT, (u"*******ZEQUsbIOControl Suspend*******\r\n"));
        result = FALSE;
    } else if (code == kIoctlZeqResume) {
        EnsurePortResumed(1000);
        DEBUGMSG(ZONE_INIT, (u"*******ZEQUsbIOControl Resume*******\r\n"));
        result = FALSE;
    } else if (code == kIoctlZeqGetUsbPowerStatus) {
        if (!out) {
            SetLastError(ERROR_INVALID_PARAMETER);
            DEBUGMSG(ZONE_IOCTL, (u"ZEQUsbIoControl: IOCTL_ZEQ_GET_USB_POWER_STATUS Invalid Out parameter\r\n"));
            result = FALSE;
        } else {
            DWORD state = 0;
            result = ZEQUSBPowerControl(FALSE, FALSE, &state);
        }
    } else if (HandleVendorIoctl(code, in, inSize, out, outSize, &result)) {
    } else {
        DEBUGMSG(ZONE_IOCTL || ZONE_WARN, (u" Unknown IOCTL_SERIAL command %x\r\n", code));
    }
    // Bits 2 to 13 of a control code hold its function number: 0x1B0004 shifted right by 2 is
    // 0x6C001, and the mask leaves 1.
    if (!result) NKDbgPrintfW(u"IOCTL Code %d Function: %d Status:%d\r\n", code, (code >> 2) & 0xFFF, result);
    LeaveHandleCall(h);
    return result;
}

}  // extern "C"
