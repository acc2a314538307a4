// The miniport's life cycle and link state: DriverEntry, WrpInitialize and
// WrpHalt, the QMI start and stop, the media state that follows the module's
// WDS packet-service status (with the 500 ms reconfiguration delay), the link
// rates from the WDS event reports, the MAC address from the configuration
// and the trace file "ndislog.txt".
#include <cstdarg>
#include <cstring>

#include "ndis_miniport.h"
#include "seams.h"

namespace wanbridge {

namespace {

NDIS_HANDLE gNdisWrapperHandle;
// Holds 0 or 1. WrpInitialize takes the single slot, and a refused initialize or the end of
// WrpHalt gives it back.
std::atomic<BYTE> gCardCount;
// The current adapter record, or null. WrpInitialize publishes it before the record is fully set
// up, and DeregisterAdapter clears it just before freeing the memory.
std::atomic<WrpAdapter *> gAdapter;
// Null selects the driver's own table. Qmi() checks this at each use, so a table set here must
// outlive the calls made through it.
const MiniportQmi *gQmi;

// Guards gTraceFile, which is INVALID_HANDLE_VALUE while no trace is open.
CRITICAL_SECTION gTraceLock;
HANDLE gTraceFile = INVALID_HANDLE_VALUE;
// True only while gTraceLock is initialised. The trace functions test it before entering the lock,
// because WrpLog may be called outside that time.
bool gLibraryReady;

const MiniportQmi &Qmi() { return gQmi ? *gQmi : DefaultMiniportQmi(); }

// ---- the driver's own QMI clients ----
BOOL DefGetManufacturer(char *buffer, DWORD size) {
    DmsService *d = gModem.qmi.pDmsService;
    return d && d->DmsGetDeviceManufacturer(buffer, size);
}
BOOL DefGetMsisdn(char *buffer, DWORD size) {
    DmsService *d = gModem.qmi.pDmsService;
    return d && d->DmsGetDeviceMsisdn(buffer, size);
}
// The dispatch holds csClients while it calls a WDS callback, so a change of
// the callback made under it waits for a running one.
void DefRegisterPacketStatus(WdsIndicationCallback callback, void *context) {
    // Without initialised locks csClients cannot be entered, so the registration is skipped
    // without a report. The same happens when there is no WDS client.
    QmiChannel &q = gModem.qmi;
    if (!q.bLocksInitialized) return;
    EnterCriticalSection(&q.csClients);
    if (q.pWdsService) q.pWdsService->RegisterPacketStatusCallback(callback, context);
    LeaveCriticalSection(&q.csClients);
}
// Takes csClients for the same reason as the packet status registration: once a null callback is
// set here, no event report is still running on the old context.
void DefRegisterEventReport(WdsIndicationCallback callback, void *context) {
    QmiChannel &q = gModem.qmi;
    if (!q.bLocksInitialized) return;
    EnterCriticalSection(&q.csClients);
    if (q.pWdsService) q.pWdsService->RegisterEventReportCallback(callback, context);
    LeaveCriticalSection(&q.csClients);
}
BOOL DefGetChannelRate(DWORD *currentRx, DWORD *currentTx, DWORD *maxRx, DWORD *maxTx) {
    WdsService *w = gModem.qmi.pWdsService;
    // With no WDS client the four outputs are still written, so the caller gets zeros rather than
    // indeterminate values along with FALSE.
    if (!w) {
        *currentRx = *currentTx = *maxRx = *maxTx = 0;
        return FALSE;
    }
    return w->WdsGetCurrentChannelRate(currentRx, currentTx, maxRx, maxTx);
}
BOOL DefSetEventReportAsync(DWORD enable, QmiAnswerCallback callback, void *context) {
    WdsService *w = gModem.qmi.pWdsService;
    return w && w->WdsSetEventReportAsync(enable, callback, context);
}
BOOL DefGetPacketServiceStatus(DWORD *status) {
    WdsService *w = gModem.qmi.pWdsService;
    *status = 0;
    return w && w->WdsGetPacketServiceStatus(status);
}
void DefSetDtr(DWORD value) {
    SendInitControlRequests(gModem.qmi.dwInterfaceNumber, ZQ_MODEM_SET_CONTROL_LINE_STATE, value);
}

// The entries are matched to the table's fields by position, so their order must follow the
// declaration of MiniportQmi.
const MiniportQmi kDefaultQmi = {DefGetManufacturer,     DefGetMsisdn,      DefRegisterPacketStatus,
                                 DefRegisterEventReport, DefGetChannelRate, DefSetEventReportAsync,
                                 DefGetPacketServiceStatus, DefSetDtr};

void Indicate(WrpAdapter *a, NDIS_STATUS status) {
    NdisMIndicateStatus(a->MiniportAdapterHandle, status, nullptr, 0);
}

// Returns raw memory or null. No constructor runs, so WrpInitialize must zero the record and set
// up its locks, events and list head before use.
WrpAdapter *WrpAllocateMemory() {
    PVOID p = nullptr;
    if (NdisAllocateMemoryWithTag(&p, sizeof(WrpAdapter), kWrpAdapterTag) != NDIS_STATUS_SUCCESS || !p)
        return nullptr;
    WrpLog("Allocate Mem for Adapter!");
    return static_cast<WrpAdapter *>(p);
}

void WrpFreeMemory(WrpAdapter *a) { NdisFreeMemory(a, sizeof(WrpAdapter), 0); }

void ReadConfigurationInfo(NDIS_HANDLE handle, NDIS_HANDLE configurationContext, UCHAR mac[6]) {
    WrpLog("+ReadConfigurationInfo\n");
    // The default address goes in first. Each failure below leaves it in place, since
    // ConvertMacAddress writes to mac only after it has accepted the value.
    std::memcpy(mac, kDefaultMac, 6);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE config = nullptr;
    NdisOpenConfiguration(&status, &config, configurationContext);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER, 1, ULONG(0x101));
        WrpLog("-ReadConfigurationInfo\n");
        return;
    }
    NDIS_STRING keyword = NDIS_STRING_CONST("MACAddress");
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NdisReadConfiguration(&status, &value, config, &keyword, NdisParameterString);
    // The checks run left to right: the string member is read only once the parameter is known to
    // exist and to be a string. Its Length counts bytes, so 24 bytes give the 12 characters that
    // the conversion needs.
    if (status != NDIS_STATUS_SUCCESS || !value || value->ParameterType != NdisParameterString ||
        !ConvertMacAddress(value->ParameterData.StringData.Buffer,
                           value->ParameterData.StringData.Length / sizeof(WCHAR), mac)) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER, 1, ULONG(0x10B));
    }
    NdisCloseConfiguration(config);
    WrpLog("-ReadConfigurationInfo\n");
}

void RegisterAdapter(WrpAdapter *a, NDIS_HANDLE handle) {
    WrpLog("+registerAdapter\n");
    NdisMRegisterAdapterShutdownHandler(handle, a, WrpShutDown);
    a->ShutdownHandlerRegistered = 1;
    NdisMSetAttributesEx(handle, a, 0, 0, NdisInterfaceInternal);
    // This second call sets the attributes that stay in force: a hang check interval of 4 seconds
    // and deserialized operation. NDIS then does not serialize calls into the handlers, so the
    // send queue and the reconfiguration state need their own locks.
    NdisMSetAttributesEx(handle, a, 4, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
    WrpLog("-registerAdapter\n");
}

// The last step of a halt. The WDS callbacks and the timer must already be stopped, because both
// use ReconfigLock and the record that are released here.
void DeregisterAdapter(WrpAdapter *a) {
    WrpLog("+deregisterAdapter\n");
    if (a->ShutdownHandlerRegistered) NdisMDeregisterAdapterShutdownHandler(a->MiniportAdapterHandle);
    NdisFreeSpinLock(&a->ReconfigLock);
    // The done event is a kernel event: it goes with the record.
    NdisFreeEvent(&a->ReconfigDoneEvent);
    // Cleared before the memory is freed, so WrpCurrentAdapter does not hand out a pointer to a
    // freed record.
    gAdapter = nullptr;
    WrpFreeMemory(a);
    WrpLog("-deregisterAdapter\n");
}

// Cancels a pending reconfiguration; waits for a timer function that runs.
void CancelReconfiguration(WrpAdapter *a) {
    NdisAcquireSpinLock(&a->ReconfigLock);
    const bool armed = a->ReconfigTimerArmed != 0;
    BOOLEAN cancelled = FALSE;
    // Cancelling under the lock keeps the armed flag and the timer in step. If the timer function
    // has already finished, it has cleared the flag and there is nothing to cancel or wait for.
    if (armed) NdisMCancelTimer(&a->ReconfigTimer, &cancelled);
    NdisReleaseSpinLock(&a->ReconfigLock);
    if (armed && !cancelled) {
        // The wait is made without the lock, because the timer function needs ReconfigLock before
        // it can set the event. It is bounded: with a delay of 500 it lasts at most 5000 ms.
        NdisWaitEvent(&a->ReconfigDoneEvent, 10 * a->ReconfigDelay);
        NdisResetEvent(&a->ReconfigDoneEvent);
    }
    // Taking the lock again also waits until a timer function that has set the event has left its
    // locked section.
    NdisAcquireSpinLock(&a->ReconfigLock);
    a->ReconfigTimerArmed = 0;
    NdisReleaseSpinLock(&a->ReconfigLock);
}

// Sends the status without the matching status-complete call, which the caller makes once at its
// end. The counters are zeroed here, so they start afresh after each disconnect, while
// DisconnectCount itself is kept.
void IndicateDisconnected(WrpAdapter *a) {
    Store(a->MediaDisconnected, ULONG(1));
    Indicate(a, NDIS_STATUS_MEDIA_DISCONNECT);
    Bump(a->DisconnectCount);
    ZeroStatistics(a);
}

}  // namespace

const MiniportQmi &DefaultMiniportQmi() { return kDefaultQmi; }
void SetMiniportQmiForTest(const MiniportQmi *qmi) { gQmi = qmi; }

void MiniportLibraryInit() {
    // A repeated call does nothing, so the critical section is not initialised twice. The ready
    // flag is set last, after the lock and the globals it vouches for.
    if (gLibraryReady) return;
    InitializeCriticalSection(&gTraceLock);
    gTraceFile = INVALID_HANDLE_VALUE;
    gCardCount = 0;
    gAdapter = nullptr;
    gLibraryReady = true;
}

void MiniportLibraryRelease() {
    if (!gLibraryReady) return;
    gLibraryReady = false;
    WrpCloseTrace();
    DeleteCriticalSection(&gTraceLock);
}

WrpAdapter *WrpCurrentAdapter() { return gAdapter; }
BYTE WrpGetCardCount() { return gCardCount; }

void ZeroStatistics(WrpAdapter *a) {
    Store(a->XmitOk, ULONGLONG(0));
    Store(a->RcvOk, ULONGLONG(0));
    Store(a->XmitError, ULONGLONG(0));
    Store(a->RcvDropped, ULONGLONG(0));
}

// ---- trace file ----

void WrpOpenTrace() {
    if (!gLibraryReady) return;
    EnterCriticalSection(&gTraceLock);
    // Opening an open trace does nothing. If the file cannot be created, the handle stays invalid
    // and WrpLog goes on with debug output alone.
    if (gTraceFile == INVALID_HANDLE_VALUE) {
        gTraceFile = CreateFileW(u"\\ndislog.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (gTraceFile != INVALID_HANDLE_VALUE) {
            static const char kStartup[] = "Startup\r\n";
            DWORD written = 0;
            // The size less one leaves out the terminating zero, so 9 bytes are written.
            WriteFile(gTraceFile, kStartup, sizeof(kStartup) - 1, &written, nullptr);
        }
    }
    LeaveCriticalSection(&gTraceLock);
}

void WrpCloseTrace() {
    if (!gLibraryReady) return;
    EnterCriticalSection(&gTraceLock);
    if (gTraceFile != INVALID_HANDLE_VALUE) CloseHandle(gTraceFile);
    gTraceFile = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&gTraceLock);
}

// Formats once, writes the text to the trace file if one is open, then sends it to the debugger.
// Text beyond 2047 characters is cut off.
void WrpLog(const char *format, ...) {
    char text[2048 + 2];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, 2048, format, ap);
    va_end(ap);
    if (n < 0) return;
    // On truncation vsnprintf returns the length the full text would have had, so n cannot serve
    // as the byte count. The real length is measured in the buffer.
    size_t length = strnlen(text, 2047);
    if (gLibraryReady) {
        EnterCriticalSection(&gTraceLock);
        if (gTraceFile != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(gTraceFile, text, DWORD(length), &written, nullptr);
        }
        LeaveCriticalSection(&gTraceLock);
    }
    // Only the debugger copy gets the carriage return, as the file was written above. A full text
    // of 2047 characters grows to 2048 and its terminator lands at index 2048, which is why the
    // buffers hold 2048 + 2.
    if (length && text[length - 1] == '\n') {
        text[length - 1] = '\r';
        text[length++] = '\n';
        text[length] = 0;
    }
    WCHAR wide[2048 + 2];
    // The loop runs to length inclusive so that the terminator is copied too. The cast through
    // unsigned char keeps bytes above 0x7F from being sign-extended.
    for (size_t i = 0; i <= length; ++i) wide[i] = WCHAR(static_cast<unsigned char>(text[i]));
    OutputDebugStringW(wide);
}

// ---- MAC address ----

BOOL ConvertMacAddress(const WCHAR *value, UINT chars, UCHAR mac[6]) {
    // Values shorter than the 12 digits the conversion reads are refused
    // like overlong ones: the default address stays.
    if (!value || chars > 13 || chars < 12) return FALSE;
    // Maps a character to 0..15 without rejecting any: 'a' is 0x61 - 0x57 = 10, 'F' is 0x46 - 0x37
    // = 15 and '5' is 0x35 - 0x30 = 5. Larger results are clamped to 15, so 'z' also gives 15, and
    // one digit cannot spill into the other half of the byte.
    auto nibble = [](WCHAR w) -> UCHAR {
        unsigned c = w > 0xFF ? unsigned('?') : unsigned(w);
        unsigned v;
        if (c >= 0x61)
            v = c - 0x57;
        else if (c > 0x40)
            v = c - 0x37;
        else if (c >= 0x30)
            v = c - 0x30;
        else
            v = c;
        return UCHAR(v > 15 ? 15 : v);
    };
    // Each pair of characters makes one byte, high digit first: "0A" gives (0 << 4) | 10 = 0x0A. A
    // thirteenth character is accepted but not read.
    for (int i = 0; i < 6; ++i) mac[i] = UCHAR((nibble(value[2 * i]) << 4) | nibble(value[2 * i + 1]));
    return TRUE;
}

// ---- WDS indications ----

BOOL ParsePacketStatusIndication(const BYTE *message, DWORD length, PacketStatus *out) {
    // Nine bytes is the smallest usable message: a 4-byte header, a 3-byte TLV header and the two
    // value bytes.
    if (!message || length < 9) return FALSE;
    // The length field counts what follows the 4-byte header. The end is capped at the bytes
    // received, so an overstated field cannot lead the walk past the buffer.
    DWORD end = 4 + DWORD(Le16(message + 2));
    if (end > length) end = length;
    for (DWORD at = 4; at + 3 <= end;) {
        const BYTE type = message[at];
        const DWORD tlvLength = Le16(message + at + 1);
        // The loop condition guarantees at + 3 <= end, so the subtraction cannot wrap. With end 9
        // and at 4 a TLV may hold 2 bytes: the status at offset 7 and the reconfigure flag at
        // offset 8.
        if (tlvLength > end - at - 3) return FALSE;
        if (type == 0x01) {
            if (tlvLength < 2) return FALSE;
            out->status = message[at + 3];
            out->reconfigure = message[at + 4];
            return TRUE;
        }
        at += 3 + tlvLength;
    }
    return FALSE;
}

// FALSE means the header does not match the length. TRUE with complete unset means the walk
// stopped early, and rates found before that point are still valid. The outputs are reset first,
// so they are defined on every return.
BOOL ParseEventReportIndication(const BYTE *message, DWORD length, EventReportRates *out) {
    out->haveRates = FALSE;
    out->txRate = out->rxRate = 0;
    out->complete = FALSE;
    // Unlike the packet status parser, this one wants the length field to match exactly: a 15-byte
    // message must carry 11.
    if (!message || length < 4 || DWORD(Le16(message + 2)) != length - 4) return FALSE;
    DWORD at = 4;
    while (at < length) {
        const BYTE type = message[at];
        DWORD step;
        if (type >= 0x10 && type <= 0x15)
            step = 7;
        else if (type == 0x16)
            step = 11;
        else
            return TRUE;  // unknown type: the walk stops
        if (step > length - at) return TRUE;  // truncated: the walk stops
        // The step is fixed by the type and the TLV's own length field is not consulted. For a TLV
        // at offset 4, the 11 bytes are type and length at 4 to 6, the transmit rate at 7 to 10
        // and the receive rate at 11 to 14.
        if (type == 0x16) {
            out->haveRates = TRUE;
            out->txRate = Le32(message + at + 3);
            out->rxRate = Le32(message + at + 7);
        }
        at += step;
    }
    out->complete = TRUE;
    return TRUE;
}

void WrpWdsEventReportInd(void *context, const BYTE *message, DWORD length) {
    auto *a = static_cast<WrpAdapter *>(context);
    EventReportRates r;
    if (!ParseEventReportIndication(message, length, &r)) {
        WrpLog("WrpWdsEventReportInd: incomplete stats.\n");
        return;
    }
    if (r.haveRates) {
        // All ones stands for no current value here, so the maximum stored by WrpQmiInitialize
        // takes its place. Rates are stored even if the walk stopped after them.
        Store(a->CurrentTxRate, r.txRate == 0xFFFFFFFFu ? Load(a->MaxTxRate) : r.txRate);
        Store(a->CurrentRxRate, r.rxRate == 0xFFFFFFFFu ? Load(a->MaxRxRate) : r.rxRate);
    }
    if (!r.complete) {
        // Where the walk stopped: an unknown type, or a TLV cut short.
        DWORD at = 4;
        while (at < length) {
            const BYTE type = message[at];
            // Repeats the step table of ParseEventReportIndication for logging only. The two must
            // change together, or the log would name the wrong TLV.
            const DWORD step = type >= 0x10 && type <= 0x15 ? 7 : type == 0x16 ? 11 : 0;
            if (step == 0) {
                WrpLog("WrpWdsEventReportInd: unknown TLV type 0x%x.\n", type);
                break;
            }
            if (step > length - at) {
                WrpLog("WrpWdsEventReportInd: truncated TLV type 0x%x.\n", type);
                break;
            }
            at += step;
        }
    }
}

// Turns one indication into one media state. Only status 2 counts as connected, and with the
// reconfigure byte set the connect is delayed and left to the timer.
void WrpWdsGetPacketServiceStatusInd(void *context, const BYTE *message, DWORD length) {
    auto *a = static_cast<WrpAdapter *>(context);
    PacketStatus ps;
    if (!ParsePacketStatusIndication(message, length, &ps)) {
        WrpLog("WrpWdsGetPacketServiceStatusInd: malformed indication of %u bytes dropped.\n", unsigned(length));
        return;
    }
    // A new status replaces a pending reconfiguration. Otherwise the old timer could still report
    // a connect after the disconnect indicated below.
    CancelReconfiguration(a);
    if (ps.status != 2) {
        IndicateDisconnected(a);
    } else if (ps.reconfigure) {
        IndicateDisconnected(a);
        NdisAcquireSpinLock(&a->ReconfigLock);
        a->ReconfigTimerArmed = 1;
        // A timer that ran to its end without a canceller leaves the event set. Clearing it before
        // the new timer starts keeps a later wait from returning on that old signal.
        NdisResetEvent(&a->ReconfigDoneEvent);
        NdisMSetTimer(&a->ReconfigTimer, a->ReconfigDelay);
        NdisReleaseSpinLock(&a->ReconfigLock);
    } else {
        Store(a->MediaDisconnected, ULONG(0));
        Indicate(a, NDIS_STATUS_MEDIA_CONNECT);
        Bump(a->ConnectCount);
    }
    WrpLog(Load(a->MediaDisconnected) ? "WrpWdsGetPacketServiceStatusInd: NDIS DISCONNECTED\n"
                                      : "WrpWdsGetPacketServiceStatusInd: NDIS CONNECTED\n");
    // Closes whichever status was indicated above. In the reconfigure case that is the disconnect,
    // and the timer function closes its own connect.
    NdisMIndicateStatusComplete(a->MiniportAdapterHandle);
}

void WrpWdsSetEventReportResp(void *, const BYTE *response, DWORD length) {
    // The answer: control flags, transaction id, message id, length, TLVs;
    // the result code is the first u16 of TLV 0x02. The adapter is not
    // touched: the answer may come after a halt.
    if (!response || length < 7) return;
    const DWORD end = length;
    // The TLVs start after 1 + 2 + 2 + 2 = 7 header bytes. A result TLV placed first therefore has
    // its code at offsets 10 and 11.
    for (DWORD at = 7; at + 3 <= end;) {
        const DWORD tlvLength = Le16(response + at + 1);
        if (tlvLength > end - at - 3) return;
        if (response[at] == 0x02 && tlvLength >= 2) {
            const WORD result = Le16(response + at + 3);
            if (result != 0) WrpLog("WrpWdsSetEventReportResp: failed with result code %d\n", int(result));
            return;
        }
        at += 3 + tlvLength;
    }
}

// Completes a reconfiguration by indicating the delayed connect. It holds ReconfigLock throughout,
// so a canceller sees the timer either still armed or completely done.
void WrpReconfigTimerDpc(PVOID, PVOID context, PVOID, PVOID) {
    auto *a = static_cast<WrpAdapter *>(context);
    NdisAcquireSpinLock(&a->ReconfigLock);
    Store(a->MediaDisconnected, ULONG(0));
    Indicate(a, NDIS_STATUS_MEDIA_CONNECT);
    NdisMIndicateStatusComplete(a->MiniportAdapterHandle);
    Bump(a->ConnectCount);
    WrpLog("WrpReconfigTimerDpc: NDIS CONNECTED\n");
    a->ReconfigTimerArmed = 0;
    // Set after the connect is indicated and the flag cleared, because a canceller woken by it
    // goes on to change the media state or tear the adapter down.
    NdisSetEvent(&a->ReconfigDoneEvent);
    NdisReleaseSpinLock(&a->ReconfigLock);
}

// ---- QMI start and stop ----

BOOL WrpQmiInitialize(WrpAdapter *a) {
    // The block below is left by break on a fatal failure. It does not undo the callbacks
    // registered so far: WrpInitialize calls WrpHalt on FALSE, and that clears them.
    const MiniportQmi &q = Qmi();
    WrpLog("+WrpQmiInitialize\n");
    ZeroStatistics(a);
    BOOL result = FALSE;
    do {
        if (!q.GetManufacturer(a->Manufacturer, sizeof(a->Manufacturer))) {
            WrpLog("WrpQmiInitialize: failed to get Device manufacturer \n");
            break;
        }
        if (!q.GetMsisdn(a->Msisdn, sizeof(a->Msisdn)))
            WrpLog("WrpQmiInitialize: failed to get Device MSISDN, not fatal \n");
        // Registered before the status is queried further down, so a change that comes in between
        // still reaches the callback.
        q.RegisterPacketStatus(WrpWdsGetPacketServiceStatusInd, a);
        DWORD currentRx = 0, currentTx = 0, maxRx = 0, maxTx = 0;
        if (!q.GetChannelRate(&currentRx, &currentTx, &maxRx, &maxTx)) {
            Store(a->CurrentRxRate, ULONG(0));
            Store(a->CurrentTxRate, ULONG(0));
            Store(a->MaxRxRate, ULONG(0));
            Store(a->MaxTxRate, ULONG(0));
            WrpLog("WrpQmiInitialize: WdsGetCurrentChannelRate failed \n");
            break;
        }
        // Zero and all ones both count as no current rate: with a current value of 0 and a maximum
        // of 7200000, 7200000 is stored.
        Store(a->CurrentRxRate, (currentRx == 0 || currentRx == 0xFFFFFFFFu) ? maxRx : currentRx);
        Store(a->CurrentTxRate, (currentTx == 0 || currentTx == 0xFFFFFFFFu) ? maxTx : currentTx);
        Store(a->MaxRxRate, ULONG(maxRx));
        Store(a->MaxTxRate, ULONG(maxTx));
        WrpLog("WrpQmiInitialize CurrentRxRate %u CurrentTxRate %u\n", unsigned(Load(a->CurrentRxRate)),
               unsigned(Load(a->CurrentTxRate)));
        // Comes after the maximum rates are stored, since the callback falls back on them when a
        // report carries all ones.
        q.RegisterEventReport(WrpWdsEventReportInd, a);
        // The module's answer arrives later in WrpWdsSetEventReportResp, which only logs an error
        // code. A refusal there does not fail the initialize.
        if (!q.SetEventReportAsync(1, WrpWdsSetEventReportResp, a)) {
            WrpLog("WrpQmiInitialize: WdsSetEventReportAsync failed \n");
            break;
        }
        DWORD status = 0;
        if (!q.GetPacketServiceStatus(&status)) {
            WrpLog("WrpQmiInitialize: WdsGetPacketServiceStatus failed \n");
            break;
        }
        // With any other status the adapter stays disconnected, as WrpInitialize indicated, until
        // a packet status indication brings it up.
        if (status == 2) {
            NKDbgPrintfW(u"WrpQmiInitialize:link already up!!\r\n");
            Store(a->MediaDisconnected, ULONG(0));
            Indicate(a, NDIS_STATUS_MEDIA_CONNECT);
            NdisMIndicateStatusComplete(a->MiniportAdapterHandle);
            Bump(a->ConnectCount);
        }
        result = TRUE;
    } while (false);
    // DTR is dropped and raised again on the failure paths too, as each break leads here.
    q.SetDtr(0);
    q.SetDtr(1);
    WrpLog("-WrpQmiInitialize\n");
    return result;
}

// With the driver's own table each call waits for a running callback, so afterwards none of them
// can touch the adapter or arm the timer.
void WrpQmiShutdown(WrpAdapter *) {
    const MiniportQmi &q = Qmi();
    WrpLog("+WrpQmiShutdown\n");
    q.RegisterPacketStatus(nullptr, nullptr);
    q.RegisterEventReport(nullptr, nullptr);
    WrpLog("-WrpQmiShutdown\n");
}

// ---- registration by the attach thread and the removal ----

DWORD RegisterNdisAdapter(LPCWSTR driverName, LPCWSTR instanceName) {
    // NDIS returns the status through the pointer. It starts as a failure so that the result is
    // defined before the call.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRegisterAdapter(&status, driverName, instanceName);
    return DWORD(status);
}

DWORD DeregisterNdisAdapter(LPCWSTR instanceName) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisDeregisterAdapter(&status, instanceName);
    return DWORD(status);
}

// ---- handlers ----

extern "C" CE_API NDIS_STATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // A zero timeout only polls the event: the driver refuses to load unless it exists and is
    // already signalled.
    if (!hDriverActiveEvent || WaitForSingleObject(hDriverActiveEvent, 0) != WAIT_OBJECT_0)
        return NDIS_STATUS_FAILURE;
    NdisInitializeWrapper(&gNdisWrapperHandle, DriverObject, RegistryPath, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    // Handlers not assigned below stay null and so count as not provided. Sends therefore arrive
    // one packet at a time through WrpSend.
    NdisZeroMemory(&c, sizeof(c));
    c.MajorNdisVersion = 5;
    c.MinorNdisVersion = 1;
    c.CheckForHangHandler = WrpCheckForHang;
    c.HaltHandler = WrpHalt;
    c.InitializeHandler = WrpInitialize;
    c.QueryInformationHandler = WrpQueryInfo;
    c.ResetHandler = WrpReset;
    c.SendHandler = WrpSend;
    c.SetInformationHandler = WrpSetInfo;
    c.TransferDataHandler = WrpTransferData;
    c.PnPEventNotifyHandler = WrpPnPEventNotify;
    c.AdapterShutdownHandler = WrpShutDown;
    if (NdisMRegisterMiniport(gNdisWrapperHandle, &c, sizeof(c)) != NDIS_STATUS_SUCCESS) {
        // The wrapper set up above must be terminated when registration fails, since the driver
        // will not stay loaded to use it.
        NdisTerminateWrapper(gNdisWrapperHandle, nullptr);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// FALSE reports the adapter as working, so this handler does not ask NDIS for a reset.
BOOLEAN WrpCheckForHang(NDIS_HANDLE) { return FALSE; }

NDIS_STATUS WrpReset(PBOOLEAN AddressingReset, NDIS_HANDLE) {
    WrpLog("+WrpReset\n");
    // FALSE tells NDIS that the reset lost no addressing state, so it need not set the packet
    // filter and addresses again.
    if (AddressingReset) *AddressingReset = FALSE;
    WrpLog("-WrpReset\n");
    return NDIS_STATUS_SUCCESS;
}

void WrpPnPEventNotify(NDIS_HANDLE, NDIS_DEVICE_PNP_EVENT PnPEvent, PVOID, ULONG) {
    if (unsigned(PnPEvent) > 5) WrpLog("WrpPnPEventNotify: unknown PnP event %x \n", unsigned(PnPEvent));
}

void WrpShutDown(PVOID) {
    WrpLog("+WrpShutDown\n");
    WrpLog("-WrpShutDown\n");
}

NDIS_STATUS WrpInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray,
                          UINT MediumArraySize, NDIS_HANDLE MiniportAdapterHandle,
                          NDIS_HANDLE WrapperConfigurationContext) {
    const DWORD start = GetTickCount();
    // One adapter at a time: a further initialize fails here, before it can touch the trace file
    // or the globals of the running one.
    if (gCardCount != 0) {
        *OpenErrorStatus = NDIS_STATUS_RESOURCES;
        return NDIS_STATUS_OPEN_FAILED;
    }
    gCardCount = 1;
    WrpOpenTrace();
    WrpLog("+WrpInitialize\n");
    // Undoes the card count and the trace, which is all there is to undo until the record exists.
    // Later failures must go through WrpHalt instead.
    auto refuse = [](NDIS_STATUS status) {
        WrpLog("-WrpInitialize: nstatus is %#x\n", unsigned(status));
        gCardCount = 0;
        WrpCloseTrace();
        return status;
    };
    UINT medium = 0;
    while (medium < MediumArraySize && MediumArray[medium] != NdisMedium802_3) ++medium;
    if (medium >= MediumArraySize) {
        NdisWriteErrorLogEntry(MiniportAdapterHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, ULONG(0x100));
        *OpenErrorStatus = NDIS_STATUS_UNSUPPORTED_MEDIA;
        return refuse(NDIS_STATUS_OPEN_FAILED);
    }
    *SelectedMediumIndex = medium;
    WrpAdapter *a = WrpAllocateMemory();
    if (!a) {
        NdisWriteErrorLogEntry(MiniportAdapterHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, ULONG(0x105));
        *OpenErrorStatus = NDIS_STATUS_RESOURCES;
        return refuse(NDIS_STATUS_OPEN_FAILED);
    }
    NdisZeroMemory(a, sizeof(*a));
    // The lock, event and timer are set up before any callback is registered, since a packet
    // status indication uses all three.
    NdisAllocateSpinLock(&a->ReconfigLock);
    NdisInitializeEvent(&a->ReconfigDoneEvent);
    NdisMInitializeTimer(&a->ReconfigTimer, MiniportAdapterHandle, WrpReconfigTimerDpc, a);
    a->ReconfigTimerArmed = 0;
    a->ReconfigDelay = 500;
    a->VlanId = 0;
    NdisAllocateSpinLock(&a->ReceiveLock);
    // An empty queue is a head linked to itself, which is what qlremovenext compares against. Null
    // links would not be recognised as empty.
    a->SendQueue.Flink = a->SendQueue.Blink = &a->SendQueue;
    NdisAllocateSpinLock(&a->SendQueueLock);
    NdisInitializeEvent(&a->SendQueueEvent);
    gAdapter = a;
    // Must not be zero: WrpSend would then complete packets without queueing them, and
    // WrpIndicateReceive would drop each frame.
    Store(a->PacketFilter, ULONG(0x0B));
    ReadConfigurationInfo(MiniportAdapterHandle, WrapperConfigurationContext, a->MacAddress);
    a->MiniportAdapterHandle = MiniportAdapterHandle;
    RegisterAdapter(a, MiniportAdapterHandle);
    a->ConnectCount = a->DisconnectCount = 0;
    // The adapter starts as disconnected, so a link that is already up is reported as a connect by
    // WrpQmiInitialize.
    Store(a->MediaDisconnected, ULONG(1));
    Indicate(a, NDIS_STATUS_MEDIA_DISCONNECT);
    NdisMIndicateStatusComplete(MiniportAdapterHandle);
    a->PmInitialized = 1;  // the power-management start does nothing
    // Bound before the QMI start, which may indicate a connect at once, so the data path is in
    // place when NDIS begins to send.
    MiniportBind(a);
    if (!WrpQmiInitialize(a)) {
        // WrpHalt undoes everything done so far, including the card count and the trace file. It
        // frees the record, so a must not be used after this call.
        WrpHalt(a);
        WrpLog("-WrpInitialize: nstatus is %#x\n", unsigned(NDIS_STATUS_OPEN_FAILED));
        return NDIS_STATUS_OPEN_FAILED;
    }
    a->InitTimeMs = GetTickCount() - start;
    WrpLog("-WrpInitialize\n");
    WrpLog("-WrpInitialize: nstatus is %#x\n", unsigned(NDIS_STATUS_SUCCESS));
    return NDIS_STATUS_SUCCESS;
}

// Also the cleanup path of a failed WrpInitialize. The order is users first, then the timer, then
// queued packets, and last the locks and memory they all relied on.
void WrpHalt(NDIS_HANDLE context) {
    auto *a = static_cast<WrpAdapter *>(context);
    WrpLog("+WrpHalt\n");
    // The network channel's threads let go of the adapter first: receive
    // indications and a send in progress end, a waiting bulk-out thread wakes
    // and finds the adapter gone.
    MiniportUnbind(a);
    // The WDS callbacks go before the timer is cancelled: an indication in
    // between could arm it again.
    WrpQmiShutdown(a);
    NdisAcquireSpinLock(&a->ReconfigLock);
    if (a->ReconfigTimerArmed == 1) {
        BOOLEAN cancelled = FALSE;
        NdisMCancelTimer(&a->ReconfigTimer, &cancelled);
        // Released before the wait: a timer function already running needs this lock to finish and
        // set the event.
        NdisReleaseSpinLock(&a->ReconfigLock);
        if (!cancelled) {
            const BOOLEAN stopped = NdisWaitEvent(&a->ReconfigDoneEvent, 10 * a->ReconfigDelay);
            NdisResetEvent(&a->ReconfigDoneEvent);
            WrpLog("WrpHalt: ReconfigTimer stopped ret = %d.\n", int(stopped));
        }
        // Also waits for a timer function still leaving the lock.
        NdisAcquireSpinLock(&a->ReconfigLock);
        a->ReconfigTimerArmed = 0;
        NdisReleaseSpinLock(&a->ReconfigLock);
        WrpLog("WrpHalt: : ReconfigTimer cancelled.\n");
    } else {
        WrpLog("WrpHalt: : ReconfigTimer idling.\n");
        NdisReleaseSpinLock(&a->ReconfigLock);
    }
    // Packets still queued are completed: NDIS expects every pended send back.
    while (WrpListEntry *l = qlremovenext(&a->SendQueue, &a->SendQueueLock, &a->SendQueueEvent))
        WrpIndicateSendComplete(a, LinkPacket(l), FALSE);
    a->PmInitialized = 0;  // the power-management stop does nothing
    // Freed only after the unbind and the emptied queue, because qlremovenext uses both the event
    // and the lock.
    NdisFreeEvent(&a->SendQueueEvent);
    NdisFreeSpinLock(&a->SendQueueLock);
    NdisFreeSpinLock(&a->ReceiveLock);
    WrpLog("Free Mem for Adapter!\n");
    DeregisterAdapter(a);
    // Half a second, in microseconds. The card count is still 1 during the sleep, so a new
    // initialize is refused until it ends.
    NdisMSleep(500000);
    gCardCount = 0;
    WrpLog("-WrpHalt\n");
    // Closed last, so that the line logged just above still reaches the file.
    WrpCloseTrace();
}

}  // namespace wanbridge
