// The resilient wrapper ports "WMPn:": each wraps the ZEQ_ port its registry
// key names and keeps serving its caller across the module's drop-off and
// return around a suspend and resume: the power monitor closes the ZEQ_ port
// silently when the module leaves right after a resume and re-opens it (with
// the caller's access, share mode and wait mask) when it is back; calls wait
// meanwhile. A removal no resume explains closes the port for good and pulses
// KX_EJECTED (and KX_INSERTED while the module is present).
#include "wmp_port.h"

#include <cstdarg>
#include <cstring>

#include "serial_port.h"

namespace wanbridge {

namespace {

std::atomic<DWORD> g_dwLastDeviceResumedTickCount;  // the newest resume any monitor saw (logs)

// Every line ends with a line break, whatever the debug zones.
void WmpLog(const WCHAR *format, ...) {
    // _vsnwprintf may use 718 of the 720 characters. A text beyond that gives a negative result
    // and leaves no terminator, so index 717, the last place it may have filled, is overwritten
    // with one.
    WCHAR line[720];
    va_list ap;
    va_start(ap, format);
    const int n = _vsnwprintf(line, 718, format, ap);
    va_end(ap);
    if (n < 0) line[717] = 0;
    // The finished text is passed as an argument and not as the format, so a percent sign inside
    // it, from a registry path for instance, is printed and not interpreted.
    NKDbgPrintfW(u"%s\r\n", line);
}

UINT_PTR H(HANDLE h) { return reinterpret_cast<UINT_PTR>(h); }

// Fills in the line settings that the port gets whatever its caller asks for: Open applies them to
// a new handle, and IoControl sends them in place of the caller's DCB. The zero fill also sets
// Parity and StopBits, where 0 means no parity and one stop bit.
void SetImposedDcb(DCB *d) {
    std::memset(d, 0, sizeof(*d));
    d->DCBlength = sizeof(DCB);
    d->BaudRate = 115000;
    // The sum is 0x0001 for fBinary, 0x0010 for the DTR value 1 in bits 4 and 5, 0x1000 for the
    // RTS value 1 in bits 12 and 13, and 0x4000 for fAbortOnError.
    SetDcbFlags(*d, 0x5011);  // fBinary, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, fAbortOnError
    d->ByteSize = 8;
}

// Gives the name of a serial control code for the debug line. The table must keep the numeric
// order of the codes, because the position is computed and not searched.
const WCHAR *SerialIoctlName(DWORD code) {
    static const WCHAR *const kNames[] = {
        u"IOCTL_SERIAL_SET_BREAK_ON",  u"IOCTL_SERIAL_SET_BREAK_OFF",  u"IOCTL_SERIAL_SET_DTR",
        u"IOCTL_SERIAL_CLR_DTR",       u"IOCTL_SERIAL_SET_RTS",        u"IOCTL_SERIAL_CLR_RTS",
        u"IOCTL_SERIAL_SET_XOFF",      u"IOCTL_SERIAL_SET_XON",        u"IOCTL_SERIAL_GET_WAIT_MASK",
        u"IOCTL_SERIAL_SET_WAIT_MASK", u"IOCTL_SERIAL_WAIT_ON_MASK",   u"IOCTL_SERIAL_GET_COMMSTATUS",
        u"IOCTL_SERIAL_GET_MODEMSTATUS", u"IOCTL_SERIAL_GET_PROPERTIES", u"IOCTL_SERIAL_SET_TIMEOUTS",
        u"IOCTL_SERIAL_GET_TIMEOUTS",  u"IOCTL_SERIAL_PURGE",          u"IOCTL_SERIAL_SET_QUEUE_SIZE",
        u"IOCTL_SERIAL_IMMEDIATE_CHAR", u"IOCTL_SERIAL_GET_DCB",       u"IOCTL_SERIAL_SET_DCB",
    };
    // Codes lie 4 apart since the two lowest bits hold the transfer method. A code with either bit
    // set, or outside the table's range, must stop here or the index below would be wrong.
    if (code < IOCTL_SERIAL_SET_BREAK_ON || code > IOCTL_SERIAL_SET_DCB || (code & 3)) return u"Unknown SER_IOCTL";
    // IOCTL_SERIAL_SET_DTR lies 8 above IOCTL_SERIAL_SET_BREAK_ON, so it gives 8 / 4 = 2, the
    // third name.
    return kNames[(code - IOCTL_SERIAL_SET_BREAK_ON) / 4];
}

}  // namespace

// Decides how Transfer and IoControl treat a failed call: with these errors they raise a removal
// notice and try again while going on over a suspend is enabled. An error added here is therefore
// no longer returned to the caller in that mode.
bool IsModuleGoneError(DWORD error) {
    return error == ERROR_INVALID_HANDLE || error == ERROR_GEN_FAILURE || error == ERROR_INVALID_HANDLE_STATE ||
           error == ERROR_DEVICE_REMOVED;
}

// ---- capture file ------------------------------------------------------------------------

void CaptureTimeNow(DWORD *seconds, BYTE *tenths) {
    // Seconds and tenths are taken from this one reading, so they belong to the same moment even
    // when the clock ticks over during the conversion.
    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    // A FILETIME counts steps of 100 ns since 1601. Dividing by 10000000 gives seconds, and
    // 11644473600 is the number of seconds from 1601 to 1970, so the result is Unix time in UTC.
    // For the tenths, 987 ms gives 9.
    const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    *seconds = DWORD(t / 10000000ULL - 11644473600ULL);
    *tenths = BYTE(st.wMilliseconds / 100);
}

// The name depends on the port index alone and CREATE_ALWAYS empties an existing file, so a new
// capture replaces the previous one of the same port. If the file can't be created the object
// still works, but Append then writes nothing.
PPP4cap::PPP4cap(DWORD portIndex) {
    InitializeCriticalSection(&cs);
    _snwprintf(szFile, 64, u"\\SS_LogPort%d.bin", portIndex);
    szFile[63] = 0;
    hFile = CreateFileW(szFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

PPP4cap::~PPP4cap() {
    CloseFile();
    DeleteCriticalSection(&cs);
}

// Takes the same lock as Append, so a record being written is finished before the handle goes. The
// handle is then marked invalid, which turns later appends into no-ops and lets the destructor
// call this a second time after RetireCapture.
void PPP4cap::CloseFile() {
    EnterCriticalSection(&cs);
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    hFile = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&cs);
}

// Writes a header and its data under one lock, so that a reader thread and a writer thread can't
// mix their records. Write errors are ignored: a full disk must not make the port's own transfer
// fail.
void PPP4cap::Append(const BYTE *record, DWORD length, const BYTE *data, DWORD dataLength) {
    EnterCriticalSection(&cs);
    if (hFile != INVALID_HANDLE_VALUE) {
        SetFilePointer(hFile, 0, nullptr, FILE_END);
        DWORD n = 0;
        WriteFile(hFile, record, length, &n, nullptr);
        if (dataLength) WriteFile(hFile, data, dataLength, &n, nullptr);
        // Flushing after each record costs time but keeps what was captured so far if the system
        // stops.
        FlushFileBuffers(hFile);
    }
    LeaveCriticalSection(&cs);
}

// Writes a bare time record: the byte 0x07 and the seconds with the high byte first, so 0x12345678
// becomes 07 12 34 56 78. Open passes 0 for addSeconds; ReOpenLocked passes 86400, which puts the
// stamp a day ahead of the clock.
void PPP4cap::WriteTime(DWORD addSeconds) {
    DWORD seconds;
    BYTE tenths;
    CaptureTimeNow(&seconds, &tenths);
    seconds += addSeconds;
    const BYTE r[5] = {0x07, BYTE(seconds >> 24), BYTE(seconds >> 16), BYTE(seconds >> 8), BYTE(seconds)};
    Append(r, sizeof(r), nullptr, 0);
}

// Writes a block as one or more records, each with the time, the tenths, the direction and its
// length. The clock is read once, so the parts of a long block share one time. The lock is
// released between parts, so another thread's record may come between them.
void PPP4cap::WriteData(BYTE direction, const BYTE *data, DWORD length) {
    DWORD seconds;
    BYTE tenths;
    CaptureTimeNow(&seconds, &tenths);
    // The length field has 16 bits: longer blocks take several records.
    do {
        // A block of 70000 bytes becomes a record of 65535 bytes and one of 4465.
        const DWORD part = length > 0xFFFF ? 0xFFFF : length;
        const BYTE r[11] = {0x07,        BYTE(seconds >> 24), BYTE(seconds >> 16), BYTE(seconds >> 8),
                            BYTE(seconds), 0x06,              tenths,              direction,
                            BYTE(part >> 8), BYTE(part)};
        // Ten bytes make up the header: five for the time record, two for the tenths, one for the
        // direction and two for the length, high byte first. The array's last element is not
        // written.
        Append(r, 10, data, part);
        data += part;
        length -= part;
    } while (length);
}

// ---- power monitor ---------------------------------------------------------------------------

CEPowerControl::CEPowerControl(PowerNotifyCallback callback, BOOL goOnOverSuspend, HANDLE externalResumeEvent,
                               void *context)
    : hStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hMonitorThread(nullptr),
      m_hDeviceArrivalEvent(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"activelow_zeqmdmreset_signal")),
      hRemovalEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      pfnNotify(callback),
      m_IsJustResumed(0),
      bGoOnOverSuspend(goOnOverSuspend),
      m_hReadQ(nullptr),
      m_hExternalResumeEvent(nullptr),
      m_dwLastDeviceResumedTickCount(0),
      bResumeRecorded(0),
      pContext(context) {
    // The lock and the resume source must be ready before the thread starts at the end of this
    // constructor, since the thread uses them at once.
    InitializeCriticalSection(&csLock);
    // The monitor learns of a resume from one source: the event its owner passes in or, without
    // one, its own message queue for PBT_RESUME. CommDevice passes its event, which PowerUp sets.
    if (goOnOverSuspend && !externalResumeEvent) {
        MSGQUEUEOPTIONS o = {};
        o.dwSize = sizeof(o);
        o.dwMaxMessages = 3;
        o.cbMaxMessage = 216;
        o.bReadAccess = TRUE;
        m_hReadQ = CreateMsgQueue(nullptr, &o);
        if (!m_hReadQ)
            WmpLog(u"Fail to Create m_hRead msg queue, err = %d", GetLastError());
        else if (!RequestPowerNotifications(m_hReadQ, PBT_RESUME))
            WmpLog(u"Fail to register for PBT_RESUME notification, err = %d", GetLastError());
    } else if (externalResumeEvent) {
        // The event stays the property of the caller; the destructor doesn't close it.
        m_hExternalResumeEvent = externalResumeEvent;
    }
    // A lambda without captures can serve as the thread function, and the object travels as the
    // thread's parameter. The object must therefore outlive the thread, which the destructor
    // ensures by waiting.
    hMonitorThread = CreateThread(
        nullptr, 0, [](LPVOID self) -> DWORD { return static_cast<CEPowerControl *>(self)->MonitorSystemPowerState(); },
        this, 0, nullptr);
    // Windows CE priorities run from 0 to 255 with lower numbers more urgent, so 107 puts this
    // thread ahead of ordinary application threads.
    if (hMonitorThread) CeSetThreadPriority(hMonitorThread, 107);
}

// Stops the thread and waits for its end, however long that takes. The thread may be inside a
// notice that needs the owner's csPort, so deleting the monitor while holding csPort, or from the
// monitor thread itself, would hang.
CEPowerControl::~CEPowerControl() {
    if (hStopEvent) SetEvent(hStopEvent);
    if (hMonitorThread) {
        // The limited wait serves just to log a slow exit. The endless one after it is needed
        // because the thread still uses the handles and the lock released below.
        if (WaitForSingleObject(hMonitorThread, kThreadStopTimeoutMs) != WAIT_OBJECT_0) {
            WmpLog(u"CCEPowerControl m_hMonitorThread failed to exit");
            WaitForSingleObject(hMonitorThread, INFINITE);
        }
        CloseHandle(hMonitorThread);
    }
    CloseAndClear(&hStopEvent);
    CloseAndClear(&m_hDeviceArrivalEvent);
    CloseAndClear(&hRemovalEvent);
    if (m_hReadQ) CloseMsgQueue(m_hReadQ);
    DeleteCriticalSection(&csLock);
}

void CEPowerControl::RemovalNotice() {
    // A resume and the first failed call can come almost together. The pause gives the thread time
    // to record the resume first, so that the removal is judged as part of it.
    if (m_hReadQ || m_hExternalResumeEvent) Sleep(200);
    // The event is manual-reset, so several failing calls that report the same removal add up to
    // one notice until the thread resets it.
    SetEvent(hRemovalEvent);
}

void CEPowerControl::NoteResume() {
    m_dwLastDeviceResumedTickCount = GetTickCount();
    // The flag tells a recorded resume from none, since 0 is also a possible tick count.
    bResumeRecorded = 1;
    g_dwLastDeviceResumedTickCount = m_dwLastDeviceResumedTickCount;
}

bool CEPowerControl::JustResumedNow() {
    // The unsigned difference stays right when the tick count wraps: a resume at 0xFFFFFF00 and a
    // current count of 0x100 give 0x200, or 512 ms. From 30000 ms on, the resume no longer
    // explains a removal.
    return bResumeRecorded && GetTickCount() - m_dwLastDeviceResumedTickCount < 30000;
}

// Takes one message off the queue without waiting and returns true just for a resume, which it
// also records. Callers run it once the queue handle is signalled.
bool CEPowerControl::ReadPowerMessage() {
    BYTE message[648];
    DWORD read = 0, flags = 0;
    if (!ReadMsgQueue(m_hReadQ, message, sizeof(message), &read, 0, &flags)) {
        WmpLog(u"ReadMsgQueue: ERROR:%d", GetLastError());
        return false;
    }
    // The kind is read from the first four bytes; a message shorter than 16 bytes is dropped
    // before that.
    if (read < 16) return false;
    WmpLog(u"Processing power notifications");
    const DWORD kind = Le32(message);
    if (kind == PBT_RESUME) {
        WmpLog(u"PBT_RESUME, tickCount = %d", GetTickCount());
        NoteResume();
        return true;
    }
    WmpLog(u"Unhandled Power Message:%d", kind);
    return false;
}

// The monitor thread's loop has two states. In kOut it waits for the module's arrival, in kIn for
// a removal notice or a resume, and the stop event ends it in both. The notices call back into
// CommDevice on this thread, so while a port opens or closes there, the loop handles nothing else.
DWORD CEPowerControl::MonitorSystemPowerState() {
    if (bGoOnOverSuspend && !m_hReadQ && !m_hExternalResumeEvent) {
        WmpLog(u"CEPowerControl:Invalid usage. Stop MonitorSystemPowerState thread");
        return 0;
    }
    enum { kOut, kIn } state;
    // Open creates the monitor while it holds csPort, so a first arrival notice waits in ReOpen
    // until that open is done. It then finds the port open and just sets the mask again, or is
    // refused because the open failed.
    if (IsSet(m_hDeviceArrivalEvent)) {
        WmpLog(u"CEPowerControl:Thread begin: Notify Device IN");
        pfnNotify(TRUE, m_IsJustResumed, pContext);
        ResetEvent(hRemovalEvent);
        state = kIn;
    } else if (IsSet(hRemovalEvent)) {
        WmpLog(u"CEPowerControl:Thread begin: Notify Device OUT");
        pfnNotify(FALSE, m_IsJustResumed, pContext);
        state = kOut;
    } else {
        WmpLog(u"CEPowerControl:Both Device Arrival and Removal event not set");
        state = kOut;
    }
    // The external resume event stays set until the port re-opens: once a
    // resume was taken from it, it is left out of the wait.
    bool externalArmed = true;
    for (;;) {
        if (state == kOut) {
            // Without a presence event only the stop (or the time-out) ends the wait.
            HANDLE waits[2] = {hStopEvent, m_hDeviceArrivalEvent};
            // The 20 seconds apply just after a removal that a resume explains, when the module is
            // expected back. After another removal the thread waits without a limit.
            const DWORD got =
                WaitForMultipleObjects(m_hDeviceArrivalEvent ? 2 : 1, waits, FALSE, m_IsJustResumed ? 20000 : INFINITE);
            // Stop stands first in the array so that it wins when both events are set. This line
            // swaps the two results for the tests below: arrival, 1, becomes 0, and stop, 0,
            // becomes 1. A time-out or a failure passes unchanged.
            const DWORD r = got == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : got == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : got;
            if (r == WAIT_OBJECT_0) {
                EnterCriticalSection(&csLock);
                WmpLog(u"CEPowerControl:Thread loop: Notify Device IN, tickCount = %d, m_hReadQ = 0x%x, "
                       u"m_hExternalResumeEvent = 0x%x",
                       GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
                // The port is re-opened before the removal event is reset, so notices from calls
                // that failed on the old handle are dropped and don't count against the new one.
                pfnNotify(TRUE, m_IsJustResumed, pContext);
                ResetEvent(hRemovalEvent);
                m_IsJustResumed = 0;
                // Forgetting the resume here keeps it from explaining a second removal within its
                // 30 seconds.
                m_dwLastDeviceResumedTickCount = 0;
                bResumeRecorded = 0;
                LeaveCriticalSection(&csLock);
                externalArmed = true;
                state = kIn;
            } else if (r == WAIT_TIMEOUT) {
                WmpLog(u"CEPowerControl:m_dwLastDeviceResumedTickCount = %d, port removed but couldn't detect port "
                       u"arrival. Notify power down, tickCount = %d",
                       m_dwLastDeviceResumedTickCount, GetTickCount());
                ResetEvent(hRemovalEvent);
                // The module did not come back: a removal for good.
                m_IsJustResumed = 0;
                // This notice ends in Close(FALSE), which clears the go-on flag and the resume
                // event. Calls held in ResumeHold then go on and fail with ERROR_INVALID_HANDLE.
                // The state stays kOut, now without a time limit, and a later arrival is refused
                // by ReOpenLocked.
                pfnNotify(FALSE, FALSE, pContext);
            } else {
                if (r != WAIT_OBJECT_0 + 1)
                    WmpLog(u"CEPowerControl:Wait during DEVICEOUT returns unhandled result = %d", r);
                break;
            }
            continue;
        }
        // When several handles are set, the lowest index wins: a removal is handled before a stop,
        // and both come before a resume. A resume passed over this way is still picked up by the
        // wait further down.
        HANDLE waits[3] = {hRemovalEvent, hStopEvent, nullptr};
        DWORD n = 2;
        if (m_hReadQ)
            waits[n++] = m_hReadQ;
        else if (m_hExternalResumeEvent && externalArmed)
            waits[n++] = m_hExternalResumeEvent;
        const DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
        if (n == 3 && r == WAIT_OBJECT_0 + 2) {
            WmpLog(u"CEPowerControl: Tick count just_resumed_event, tickCount = %d, m_hReadQ = 0x%x, "
                   u"m_hExternalResumeEvent = 0x%x",
                   GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
            if (m_hReadQ) {
                // The result isn't needed: a resume has been recorded inside the call, another
                // message changes nothing, and the state remains kIn.
                ReadPowerMessage();
            } else {
                NoteResume();
                // The event is manual-reset, so leaving it in the wait would make the loop spin
                // until the port is open again.
                externalArmed = false;
            }
            continue;
        }
        if (r != WAIT_OBJECT_0) {
            if (r != WAIT_OBJECT_0 + 1) WmpLog(u"CEPowerControl:Wait during DEVICEIN returns unhandled result = %d", r);
            break;
        }
        // A removal notice.
        m_IsJustResumed = JustResumedNow() ? 1 : 0;
        WmpLog(u"CEPowerControl:Thread loop, processing DEVICE OUT...tickCount = %d, m_hReadQ = 0x%x, "
               u"m_hExternalResumeEvent =0x%x",
               GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
        // A removal notice is just a failed call's report, so the presence event decides. It gets
        // up to 20 polls of 10 ms, about 200 ms, to drop.
        bool present = IsSet(m_hDeviceArrivalEvent);
        for (int poll = 0; present && poll < 20; ++poll) {
            Sleep(10);
            present = IsSet(m_hDeviceArrivalEvent);
        }
        // One more look after 10 ms, so that a short dip of the signal isn't taken for a removal.
        if (!present) {
            Sleep(10);
            present = IsSet(m_hDeviceArrivalEvent);
        }
        if (!present) {
            // The module may drop off before word of the resume arrives. Up to 2 seconds are spent
            // waiting for it, because the answer decides between a silent close and one for good.
            if (!m_IsJustResumed) {
                bool resumed = false;
                if (m_hReadQ) {
                    const DWORD start = GetTickCount();
                    while (!resumed) {
                        // Messages other than a resume don't extend the wait: each round gets what
                        // is left of the 2000 ms. If 500 ms have passed, the next wait lasts 1500
                        // ms at most.
                        const DWORD spent = GetTickCount() - start;
                        if (spent >= 2000 || WaitForSingleObject(m_hReadQ, 2000 - spent) != WAIT_OBJECT_0) break;
                        resumed = ReadPowerMessage();
                    }
                } else if (m_hExternalResumeEvent && externalArmed) {
                    // This is reached just while the event is armed. A resume already taken from
                    // it, and by now over 30 seconds old, must not be counted again because the
                    // event is still set.
                    resumed = WaitForSingleObject(m_hExternalResumeEvent, 2000) == WAIT_OBJECT_0;
                    if (resumed) NoteResume();
                }
                if (resumed) {
                    WmpLog(u"CEPowerControl: Handling Port Removal. BTW, device seems to resume too, tickCount = %d, "
                           u"m_hReadQ = 0x%x, m_hExternalResumeEvent = 0x%x",
                           GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
                    m_IsJustResumed = 1;
                }
            }
            WmpLog(u"CEPowerControl:Thread loop: Notify Device OUT, m_IsJustResumed = %d, tickCount = %d, m_hReadQ = "
                   u"0x%x, m_hExternalResumeEvent = 0x%x",
                   m_IsJustResumed, GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
            // The second argument becomes Close's silent flag: after a resume the port closes
            // quietly and can come back, otherwise it closes for good. The removal event stays
            // set, which does no harm since kOut doesn't wait on it.
            pfnNotify(FALSE, m_IsJustResumed, pContext);
            externalArmed = true;
            state = kOut;
            continue;
        }
        if (m_IsJustResumed)
            WmpLog(u"CEPowerControl:Couldn't see device removal on PBT_RESUME. Fake the device removal and arrival, "
                   u"tickCount = %d, m_hReadQ = 0x%x, m_hExternalResumeEvent = 0x%x",
                   GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
        else
            WmpLog(u"CEPowerControl:dwWaitResultNegation for m_hDeviceArrivalEvent = %d, dwWaitResult = %d, "
                   u"m_dwLastDeviceResumedTickCount = %d, tickCount = %d. Thread loop, DEVICE not really out, "
                   u"m_hReadQ = 0x%x, m_hExternalResumeEvent = 0x%x",
                   WAIT_TIMEOUT, WAIT_OBJECT_0, m_dwLastDeviceResumedTickCount, GetTickCount(), H(m_hReadQ),
                   H(m_hExternalResumeEvent));
        // The module is present although calls failed, so its old handle is replaced by a close
        // and an open in a row. Without a recent resume the close is for good, and ReOpen then
        // refuses the arrival notice that follows.
        pfnNotify(FALSE, m_IsJustResumed, pContext);
        const BOOL ready = pfnNotify(TRUE, m_IsJustResumed, pContext);
        externalArmed = true;
        // If the re-open fails after a resume, the removal event is left set on purpose: the next
        // wait returns at once and the close and open are tried again. That ends when an open
        // succeeds, the module leaves or the resume is over 30 seconds old. Without a resume there
        // is nothing to retry.
        if (ready || !m_IsJustResumed) {
            ResetEvent(hRemovalEvent);
        } else {
            WmpLog(u"CEPowerControl:USB device didn't go away. So keep waiting, isJustResume = %d, tickCount = %d, "
                   u"m_hReadQ = 0x%x, m_hExternalResumeEvent = 0x%x",
                   m_IsJustResumed, GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
        }
    }
    WmpLog(u"CEPowerControl:MonitorSystemPowerState exit! tickCount = %d, m_hReadQ = 0x%x, m_hExternalResumeEvent = "
           u"0x%x",
           GetTickCount(), H(m_hReadQ), H(m_hExternalResumeEvent));
    return 0;
}

// ---- the wrapper port ------------------------------------------------------------------------------

CommDevice::CommDevice(LPCWSTR activeKey)
    : hComm(INVALID_HANDLE_VALUE),
      dwAccess(0),
      dwShareMode(0),
      m_fEventMask(0),
      pPowerMonitor(nullptr),
      bLastDtrDropDone(0),
      m_bGoOnOverSuspend(1),
      m_dwWMPPortIndex(kWmpNoIndex),
      m_dwZEQPortIndex(kWmpNoIndex),
      m_hDeviceJustResumedEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_eDataLog(0),
      pCaptureLog(nullptr),
      pRetiredCapture(nullptr) {
    std::memset(&dcb, 0, sizeof(dcb));
    InitializeCriticalSection(&csPort);
    std::memset(theBuiltInKeyPath, 0, sizeof(theBuiltInKeyPath));
    // At most 600 bytes; a text that fills them has no room for its
    // terminator and is refused.
    DWORD error = activeKey ? GetRegistryString(HKEY_LOCAL_MACHINE, activeKey, u"Key", theBuiltInKeyPath,
                                                sizeof(theBuiltInKeyPath))
                            : ERROR_INVALID_PARAMETER;
    if (error == ERROR_SUCCESS && theBuiltInKeyPath[kWmpKeyChars - 1] != 0) error = ERROR_MORE_DATA;
    // A constructor can't return an error, so a missing key or value leaves an index at
    // kWmpNoIndex. The device then exists, but Open refuses it.
    if (error != ERROR_SUCCESS) {
        std::memset(theBuiltInKeyPath, 0, sizeof(theBuiltInKeyPath));
        WmpLog(u"Fail to read theBuiltInKeyPath from %s, error = %d", activeKey ? activeKey : u"", error);
    } else if (GetRegistryDword(HKEY_LOCAL_MACHINE, theBuiltInKeyPath, u"ZEQIndex", &m_dwZEQPortIndex) !=
               ERROR_SUCCESS) {
        m_dwZEQPortIndex = kWmpNoIndex;
        WmpLog(u"Fail to read Index from theBuiltInKeyPath = %s", theBuiltInKeyPath);
    } else if (GetRegistryDword(HKEY_LOCAL_MACHINE, theBuiltInKeyPath, u"Index", &m_dwWMPPortIndex) ==
               ERROR_SUCCESS) {
        WmpLog(u"Port index is [WMP = %d, ZEQ = %d]", m_dwWMPPortIndex, m_dwZEQPortIndex);
    } else {
        m_dwWMPPortIndex = kWmpNoIndex;
    }
    hEjectEvent = CreateEventW(nullptr, TRUE, FALSE, u"KX_EJECTED");
    hInsertEvent = CreateEventW(nullptr, TRUE, FALSE, u"KX_INSERTED");
    // This is the name the monitor opens as its arrival event. Creating it here, before Open can
    // start a monitor, makes sure that there is an event to find.
    hPresenceEvent = CreateEventW(nullptr, TRUE, FALSE, u"activelow_zeqmdmreset_signal");
}

// Doesn't delete a monitor: DetachMonitorAndCapture must have run before, or the monitor's thread
// would go on calling into a destroyed device.
CommDevice::~CommDevice() {
    delete pCaptureLog.exchange(nullptr);
    delete pRetiredCapture;
    CloseAndClear(&m_hDeviceJustResumedEvent);
    CloseAndClear(&hEjectEvent);
    CloseAndClear(&hInsertEvent);
    CloseAndClear(&hPresenceEvent);
    DeleteCriticalSection(&csPort);
}

void CommDevice::TraceBytes(LPCWSTR format, const void *data, DWORD length) {
    // Bit 0 of m_eDataLog turns on these traces, bit 1 the capture file in Open. A block of 6
    // bytes shows its byte 5 and two zeros.
    if (!(m_eDataLog & 1)) return;
    // Bytes 5 to 7 where the block has them.
    const BYTE *b = static_cast<const BYTE *>(data);
    WmpLog(format, m_dwWMPPortIndex, length > 5 ? b[5] : 0, length > 6 ? b[6] : 0, length > 7 ? b[7] : 0);
}

// Opens the ZEQ_ port with the stored access and share mode and returns the handle without storing
// it; the caller does that. The pause comes between attempts and not after the last, so three
// failures add 2 seconds of waiting.
HANDLE CommDevice::OpenZeqPort(DWORD attempts) {
    WCHAR name[16];
    _snwprintf(name, 16, u"ZEQ%d:", m_dwZEQPortIndex);
    for (DWORD retry = 1; retry <= attempts; ++retry) {
        HANDLE h = CreateFileW(name, dwAccess, dwShareMode, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        WmpLog(u"WMP%d Open err = %d, retryCnt = %d", m_dwWMPPortIndex, GetLastError(), retry);
        if (retry < attempts) Sleep(1000);
    }
    return INVALID_HANDLE_VALUE;
}

// Call this without csPort held, because the destructor waits for a thread that may need that
// lock. Open and DetachMonitorAndCapture therefore take the pointer out under the lock and delete
// the object after leaving it. A null pointer is fine.
void CommDevice::DestroyMonitor(CEPowerControl *monitor) { delete monitor; }

// Serves the caller's open and the monitor's re-open. If the ZEQ_ port is open already, its handle
// is returned and the access and share mode given here are ignored. A failed first open takes back
// the monitor and capture it set up.
HANDLE CommDevice::Open(DWORD access, DWORD share, BOOL reopen) {
    if (m_dwWMPPortIndex == kWmpNoIndex || m_dwZEQPortIndex == kWmpNoIndex) {
        WmpLog(u"CommDevice::Open failed bcos m_dwWMPPortIndex == %d, m_dwZEQPortIndex = %d", m_dwWMPPortIndex,
               m_dwZEQPortIndex);
        return INVALID_HANDLE_VALUE;
    }
    EnterCriticalSection(&csPort);
    // Without a monitor, as when GoOnOverSuspend is 0, a later open by the caller counts as a
    // first one again and reads the settings anew. That is why the capture is created just when
    // there is none yet.
    const bool first = !pPowerMonitor.load() && !reopen;
    if (first) {
        DWORD goOn = 1, dataLog = 0;
        GetRegistryDword(HKEY_LOCAL_MACHINE, theBuiltInKeyPath, u"GoOnOverSuspend", &goOn);
        GetRegistryDword(HKEY_LOCAL_MACHINE, theBuiltInKeyPath, u"SS_Log", &dataLog);
        m_bGoOnOverSuspend = goOn;
        m_eDataLog = dataLog;
        WmpLog(u"m_eDataLog for WMP%d = %d", m_dwWMPPortIndex, dataLog);
        if ((dataLog & 2) && !pCaptureLog.load()) {
            auto *capture = new PPP4cap(m_dwWMPPortIndex);
            if (!capture->IsOpen()) {
                WmpLog(u"LogFile = %s not openned", capture->FileName());
            } else {
                capture->WriteTime(0);
            }
            // The object is kept even if its file couldn't be opened; its writes then do nothing.
            pCaptureLog = capture;
            WmpLog(u"PPP4cap for port number %d created", m_dwWMPPortIndex);
        }
        // The monitor's thread starts at once, but its notices wait for csPort and so can't touch
        // the port before this open is complete.
        if (goOn) pPowerMonitor = new CEPowerControl(NotifyCallback, TRUE, m_hDeviceJustResumedEvent, this);
    }
    if (hComm.load() == INVALID_HANDLE_VALUE) {
        // Stored before the open because OpenZeqPort uses them, and kept so that ReOpenLocked can
        // ask for the same access later.
        dwAccess = access;
        dwShareMode = share;
        SetImposedDcb(&dcb);
        HANDLE h = OpenZeqPort(3);
        if (h != INVALID_HANDLE_VALUE) {
            WmpLog(u"WMP%d Open succeeded", m_dwWMPPortIndex);
            SetCommState(h, &dcb);
            hComm = h;
        }
    }
    HANDLE result = hComm.load();
    CEPowerControl *monitor = nullptr;
    PPP4cap *capture = nullptr;
    if (result == INVALID_HANDLE_VALUE && first) {
        // Nobody holds the port: the monitor must not open it in the
        // background, nor the capture file stay open.
        monitor = pPowerMonitor.exchange(nullptr);
        capture = pCaptureLog.exchange(nullptr);
        // Cleared before the lock is released: an arrival notice waiting for csPort then finds
        // re-opening switched off, and the monitor can be stopped.
        m_bGoOnOverSuspend = 0;
    }
    LeaveCriticalSection(&csPort);
    DestroyMonitor(monitor);
    RetireCapture(capture);
    return result;
}

HANDLE CommDevice::ReOpen() {
    EnterCriticalSection(&csPort);
    HANDLE h = ReOpenLocked();
    LeaveCriticalSection(&csPort);
    return h;
}

// Needs csPort held by the caller; Open enters it again, which a critical section allows on the
// same thread. Returns null when re-opening is switched off and INVALID_HANDLE_VALUE when the open
// fails, and NotifyCallback treats both as not ready.
HANDLE CommDevice::ReOpenLocked() {
    if (!m_bGoOnOverSuspend) {
        WmpLog(u"Fail ReOpen WMP%d because m_bGoOnOverSuspend = FALSE", m_dwWMPPortIndex);
        return nullptr;
    }
    HANDLE h = Open(dwAccess, dwShareMode, TRUE);
    if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    if (m_eDataLog & 1) WmpLog(u"WMP%d ReOpen about to SetCommMask, m_fEventMask = 0x%x", m_dwWMPPortIndex, m_fEventMask.load());
    // The mask belongs to the handle that was closed, so the one IoControl saved is set on the new
    // handle. A failure is logged, and the port still counts as open.
    if (!SetCommMask(h, m_fEventMask))
        WmpLog(u"WMP%d ReOpen->SetCommMask failed, error = 0x%x", m_dwWMPPortIndex, GetLastError());
    WmpLog(u"WMP%d ReOpen: Unblock IOCTL with m_fEventMask = 0x%x", m_dwWMPPortIndex, m_fEventMask.load());
    // This lets the calls in ResumeHold continue. It comes after the mask is set, so that a held
    // wait for events doesn't reach the new handle before its mask.
    ResetEvent(m_hDeviceJustResumedEvent);
    if (PPP4cap *capture = pCaptureLog.load()) capture->WriteTime(86400);
    return h;
}

// Runs on the monitor's thread. The monitor uses the result of an arrival notice to decide whether
// to try again after a faked removal; a removal notice reports TRUE whatever happened.
BOOL CommDevice::NotifyCallback(BOOL deviceIn, BOOL justResumed, void *context) {
    auto *d = static_cast<CommDevice *>(context);
    if (deviceIn) {
        WmpLog(u"WMP%d is ready to communicate", d->m_dwWMPPortIndex);
        HANDLE h = d->ReOpen();
        const BOOL ready = h != nullptr && h != INVALID_HANDLE_VALUE;
        WmpLog(u"WMP%d communication readiness = %d", d->m_dwWMPPortIndex, ready);
        return ready;
    }
    WmpLog(u"WMP%d is NOT ready to communicate, isJustResumed = %d", d->m_dwWMPPortIndex, justResumed);
    d->Close(justResumed ? TRUE : FALSE);
    return TRUE;
}

// Ends a data call by dropping DTR before the port closes. Close calls it with csPort held. If the
// present handle no longer takes the command, the port is opened afresh for it, and whatever
// handle is left in hComm is closed by Close.
void CommDevice::DropDtrOnClose() {
    HANDLE h = hComm.load();
    bool done = false;
    if (h != INVALID_HANDLE_VALUE && EscapeCommFunction(h, CLRDTR)) {
        WmpLog(u"WMP%d CLRDTR normally", m_dwWMPPortIndex);
        DWORD status = 0;
        // Carrier is checked up to six times with 700 ms between, so 3.5 seconds of waiting at
        // most. A status that can't be read also ends the wait, as there is no more to learn from
        // this handle.
        for (int check = 1; check <= 6; ++check) {
            if (!GetCommModemStatus(h, &status) || !(status & MS_RLSD_ON)) {
                done = true;
                break;
            }
            if (check == 6) break;
            WmpLog(u"DTR dropped. Modem still in a data call (dwMdmStatus = 0x%x). Waiting ..., tc = %d", status,
                   GetTickCount());
            Sleep(700);
        }
        if (!done)
            WmpLog(u"DTR dropped. Modem still in a data call (dwMdmStatus = 0x%x). Give up! tc = %d", status,
                   GetTickCount());
    } else {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            hComm = INVALID_HANDLE_VALUE;
        }
        // The costly way, with 2 seconds before each of up to three attempts, is skipped when the
        // previous close managed its drop. The flag then ends up 0, so the close after this one
        // may take it again.
        if (!bLastDtrDropDone) {
            for (DWORD retry = 1; retry <= 3; ++retry) {
                Sleep(2000);
                HANDLE again = OpenZeqPort(1);
                if (again == INVALID_HANDLE_VALUE) continue;
                SetCommState(again, &dcb);
                hComm = again;
                const BOOL ok = EscapeCommFunction(again, CLRDTR);
                WmpLog(u"WMP%d Force CLRDTR works around, bRet = %d, retryCount = %d", m_dwWMPPortIndex, ok, retry);
                if (ok) {
                    done = true;
                    break;
                }
                // On the third attempt the handle stays in hComm and is left for Close.
                if (retry < 3) {
                    WmpLog(u"ReOpen WMP%d passed but CLRDTR failed! Close the port, retryCount = %d", m_dwWMPPortIndex,
                           retry);
                    CloseHandle(again);
                    hComm = INVALID_HANDLE_VALUE;
                }
            }
        }
    }
    bLastDtrDropDone = done ? 1 : 0;
}

// A silent close drops just the handle and keeps what ReOpen needs. The other kind also switches
// off re-opening, so that the port stays closed until the caller opens it again.
BOOL CommDevice::Close(BOOL silent) {
    EnterCriticalSection(&csPort);
    WmpLog(u"Close WMP%d, bSilent = %d", m_dwWMPPortIndex, silent);
    if (!silent) {
        // The events are pulsed just while a monitor is attached. WMP_Close detaches it first, so
        // an ordinary close by the caller doesn't look like a removal.
        if (hEjectEvent && hComm.load() != INVALID_HANDLE_VALUE && pPowerMonitor.load()) {
            WmpLog(u"Pulse EjectCardEvent, tickCount = %d", GetTickCount());
            // PulseEvent releases the threads waiting at this moment and leaves the event unset; a
            // thread that starts waiting later sees nothing.
            PulseEvent(hEjectEvent);
            if (IsSet(hPresenceEvent)) {
                WmpLog(u"Pulse InsertCardEvent, tickCount = %d", GetTickCount());
                PulseEvent(hInsertEvent);
            } else {
                WmpLog(u"Don't fake InsertCardEvent since DevicePresence not signaled");
            }
        }
        // Must be cleared before the handle is closed below. That close makes a waiting read or
        // write fail, and with the flag still set the call would try again when it should return.
        m_bGoOnOverSuspend = 0;
        m_eDataLog = 0;
        if (m_dwWMPPortIndex == 9) DropDtrOnClose();
    }
    if (HANDLE h = hComm.exchange(INVALID_HANDLE_VALUE); h != INVALID_HANDLE_VALUE) CloseHandle(h);
    WmpLog(u"WMP%d closed!", m_dwWMPPortIndex);
    if (!silent) {
        // Calls held in ResumeHold stop waiting and find the invalid handle.
        ResetEvent(m_hDeviceJustResumedEvent);
        // The pause is taken with csPort held, so a following open can't reach the ZEQ_ port until
        // 2 seconds have passed.
        Sleep(2000);
    }
    LeaveCriticalSection(&csPort);
    return TRUE;
}

// Must run before a close requested by the caller, and not under csPort. Once it returns the
// monitor's thread has ended, so nothing re-opens the port behind that close.
void CommDevice::DetachMonitorAndCapture() {
    EnterCriticalSection(&csPort);
    CEPowerControl *monitor = pPowerMonitor.exchange(nullptr);
    PPP4cap *capture = pCaptureLog.exchange(nullptr);
    LeaveCriticalSection(&csPort);
    DestroyMonitor(monitor);
    RetireCapture(capture);
}

void CommDevice::RetireCapture(PPP4cap *capture) {
    if (!capture) return;
    // A read or write that took the capture object before it left the device
    // may still append to it: its file closes now, the object stays until
    // the next one retires or the device goes.
    capture->CloseFile();
    EnterCriticalSection(&csPort);
    PPP4cap *older = pRetiredCapture;
    pRetiredCapture = capture;
    LeaveCriticalSection(&csPort);
    // One retired object is kept at a time. The older one is deleted outside the lock, since its
    // destructor needs nothing of the device.
    delete older;
}

// Passes a removal to the monitor, if there is one. Transfer and IoControl pass FALSE after a
// failed call. ResumeHold passes TRUE, which gives notice just while a resume is pending and the
// old handle is still open, as the monitor has not acted on it yet.
void CommDevice::CardRemovedNotify(BOOL onlyWhileResuming) {
    // The lock keeps the monitor from being detached and deleted while its notice runs, which
    // includes that notice's 200 ms pause.
    EnterCriticalSection(&csPort);
    if (CEPowerControl *monitor = pPowerMonitor.load()) {
        if (!onlyWhileResuming || (IsSet(m_hDeviceJustResumedEvent) && hComm.load() != INVALID_HANDLE_VALUE))
            monitor->RemovalNotice();
    }
    LeaveCriticalSection(&csPort);
    Sleep(10);
}

// Sets the event that both wakes the monitor and makes new calls wait in ResumeHold. It stays set
// until ReOpenLocked or a close for good resets it.
void CommDevice::PowerUp() {
    SetEvent(m_hDeviceJustResumedEvent);
    WmpLog(u"Set m_hDeviceJustResumedEvent = 0x%x for WMP%d", H(m_hDeviceJustResumedEvent), m_dwWMPPortIndex);
}

// Holds a call back while a resume is pending and returns true once it may go on. That doesn't
// promise an open port: after a close for good the event is clear too, so callers must still check
// the handle.
bool CommDevice::ResumeHold(LPCWSTR operation) {
    if (!m_bGoOnOverSuspend || !pPowerMonitor.load() || !IsSet(m_hDeviceJustResumedEvent)) return true;
    // A pass checks three times with 500 ms between, so 1 second, and then nudges the monitor,
    // which adds 10 ms or, with a notice, 210 ms. Fourteen passes take about 14 to 17 seconds,
    // plus time spent waiting for csPort.
    for (int pass = 1; pass <= 14; ++pass) {
        for (int poll = 0; poll < 3; ++poll) {
            if (!IsSet(m_hDeviceJustResumedEvent)) return true;
            if (poll < 2) Sleep(500);
        }
        WmpLog(u"WMP%d m_hDeviceJustResumedEvent still set! for %s. Keep waiting. tc = %d", m_dwWMPPortIndex, operation,
               GetTickCount());
        CardRemovedNotify(TRUE);
    }
    WmpLog(u"WMP%d m_hDeviceJustResumedEvent still set! for %s. Giveup. tc = %d", m_dwWMPPortIndex, operation,
           GetTickCount());
    return false;
}

namespace {

// Holds what differs between the two directions of Transfer. The format texts must fit the
// arguments given there: step, invalid, notify and close take the port index, trace takes the
// index and three bytes, and operation is a plain name.
struct TransferTexts {
    BYTE direction;
    LPCWSTR operation, step, invalid, trace, notify, close;
};
const TransferTexts kReadTexts = {kWmpCaptureRead,
                                  u"CommDevice::Read",
                                  u"WMP%d Readfile Step 1",
                                  u"WMP%d Read fail bcos invalid handle",
                                  u"WMP%d Readfile (b[5,6,7] = 0x%x 0x%x 0x%x)",
                                  u"WMP%d Call CardRemovedNotify from Readfile",
                                  u"WMP%d calls Close (FALSE) from Readfile"};
const TransferTexts kWriteTexts = {kWmpCaptureWrite,
                                   u"CommDevice::Write",
                                   u"WMP%d Writefile Step 1",
                                   u"WMP%d Write fail bcos invalid handle",
                                   u"WMP%d Writefile (b[5,6,7] = 0x%x 0x%x 0x%x)",
                                   u"WMP%d Call CardRemovedNotify from Data Writefile",
                                   u"WMP%d calls Close (FALSE) from Writefile"};

}  // namespace

// Does the work of Read and Write. It returns the number of bytes moved or -1, and repeats the
// call from the start, with the full length, when the module vanished and may come back.
DWORD CommDevice::Transfer(bool write, void *buffer, DWORD length) {
    const TransferTexts &t = write ? kWriteTexts : kReadTexts;
    for (;;) {
        if (m_eDataLog & 1) WmpLog(t.step, m_dwWMPPortIndex);
        if (!ResumeHold(t.operation)) return DWORD(-1);
        // The handle is read afresh in each round, because the monitor may have replaced it while
        // the call was held.
        HANDLE h = hComm.load();
        if (h == INVALID_HANDLE_VALUE) {
            WmpLog(t.invalid, m_dwWMPPortIndex);
            SetLastError(ERROR_INVALID_HANDLE);
            return DWORD(-1);
        }
        DWORD done = 0;
        // No lock is held while the call waits: a close by the monitor ends it
        // with an error.
        if (write ? WriteFile(h, buffer, length, &done, nullptr) : ReadFile(h, buffer, length, &done, nullptr)) {
            // Trace and capture use the count really moved. For a read, the rest of the buffer
            // holds nothing that came from the port.
            TraceBytes(t.trace, buffer, done);
            PPP4cap *capture = pCaptureLog.load();
            if (capture && done) capture->WriteData(t.direction, static_cast<const BYTE *>(buffer), done);
            return done;
        }
        // Saved at once, since the logging and closing below may change the thread's last error;
        // it is put back before returning.
        const DWORD error = GetLastError();
        if (IsModuleGoneError(error) && m_bGoOnOverSuspend) {
            WmpLog(t.notify, m_dwWMPPortIndex);
            CardRemovedNotify(FALSE);
            // The next round waits in ResumeHold if a resume is pending. If the monitor finds a
            // removal for good, the go-on flag is cleared and the handle invalid, and so the loop
            // ends.
            continue;
        }
        // With re-opening switched off there is nothing to wait for, so a failure of whatever kind
        // closes the port for good.
        if (!m_bGoOnOverSuspend) {
            WmpLog(t.close, m_dwWMPPortIndex);
            Close(FALSE);
        }
        SetLastError(error);
        return DWORD(-1);
    }
}

DWORD CommDevice::Read(void *buffer, DWORD length) { return Transfer(false, buffer, length); }

// The cast just fits the shared signature; on the write path the buffer is read and not changed.
DWORD CommDevice::Write(const void *data, DWORD length) { return Transfer(true, const_cast<void *>(data), length); }

// Forwards a control code to the ZEQ_ port with the same hold and retry as Transfer, but remembers
// the wait mask, replaces line settings and watches for a lost carrier on the way.
BOOL CommDevice::IoControl(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    for (;;) {
        if (m_eDataLog & 1) WmpLog(u"WMP%d IoControl step 1", m_dwWMPPortIndex);
        if (!ResumeHold(u"CommDevice::IoControl")) return FALSE;
        HANDLE h = hComm.load();
        if (h == INVALID_HANDLE_VALUE) {
            WmpLog(u"WMP%d IOCTL fail bcos invalid handle", m_dwWMPPortIndex);
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (m_eDataLog & 1) WmpLog(u"WMP%d IoControl step 2", m_dwWMPPortIndex);
        DEBUGMSG(ZONE_IOCTL, (u"WMP%d %s\r\n", m_dwWMPPortIndex, SerialIoctlName(code)));
        // Saved before the call is made: should the module vanish during it, ReOpenLocked already
        // sets the new mask. An input under 4 bytes holds no mask and is passed on without being
        // saved.
        if (code == IOCTL_SERIAL_SET_WAIT_MASK && in && inSize >= 4) m_fEventMask = Le32(in);
        PBYTE input = in;
        DWORD inputSize = inSize;
        DCB imposed;
        // The caller's DCB is not looked at, so its baud rate or flow control has no effect even
        // though the call succeeds.
        if (code == IOCTL_SERIAL_SET_DCB) {
            SetImposedDcb(&imposed);
            input = reinterpret_cast<PBYTE>(&imposed);
            inputSize = sizeof(imposed);
        }
        BOOL ok = FALSE;
        DWORD error = 0;
        int attempt = 1;
        // Repeats just a call that failed without giving an error, four attempts in all. The last
        // error is set to 0 first, or a code left from earlier would be taken for this call's.
        for (;; ++attempt) {
            SetLastError(0);
            ok = DeviceIoControl(h, code, input, inputSize, out, outSize, returned, nullptr);
            error = ok ? 0 : GetLastError();
            if (ok || error != 0 || attempt == 4) break;
        }
        if (m_eDataLog & 1) WmpLog(u"WMP%d IoControl dwCode = 0x%x step 4, retVal = %d", m_dwWMPPortIndex, code, ok);
        if (ok) {
            // EV_RLSD reports a change of carrier in either direction, so the modem status is read
            // to see whether it was lost. The caller gets its event in both cases.
            if (code == IOCTL_SERIAL_WAIT_ON_MASK && out && outSize >= 4 && (Le32(out) & EV_RLSD)) {
                DWORD status = 0;
                if (GetCommModemStatus(h, &status) && !(status & MS_RLSD_ON)) {
                    WmpLog(u"WMP%d detects DCD drop. Expect upper app to close port!", m_dwWMPPortIndex);
                    if (m_dwZEQPortIndex == 9) EscapeCommFunction(h, CLRDTR);
                }
            }
            return TRUE;
        }
        WmpLog(u"WMP%d IoControl dwCode = 0x%x, retVal = %d, winError = 0x%x, retryCount = %d", m_dwWMPPortIndex, code,
               ok, error, attempt);
        if (m_eDataLog & 1)
            WmpLog(u"WMP%d IoControl dwCode = 0x%x step 5, retVal = %d, GLE = 0x%x", m_dwWMPPortIndex, code, ok, error);
        // Only the errors of a vanished module count as a removal: a wait
        // that fails for its own reasons (a mask of 0) keeps its error.
        if (IsModuleGoneError(error)) {
            if (m_bGoOnOverSuspend) {
                WmpLog(u"WMP%d Call CardRemovedNotify from ioctrl", m_dwWMPPortIndex);
                CardRemovedNotify(FALSE);
                continue;
            }
            WmpLog(u"WMP%d calls Close (FALSE) from ioctrl", m_dwWMPPortIndex);
            // The port is closed for good, and the caller sees ERROR_INVALID_HANDLE whichever of
            // the module-gone errors came up.
            Close(FALSE);
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        SetLastError(error);
        return FALSE;
    }
}

}  // namespace wanbridge

using namespace wanbridge;

extern "C" {

// The returned pointer is the device value handed to the other entry points. It is 0 when memory
// runs out, which the device manager takes as a failed load. Bad registry settings don't show here
// but at the first open.
CE_API DWORD_PTR WMP_Init(LPCWSTR activeKey, LPCVOID) {
    WmpLog(u"WMP_Init called ");
    auto *d = new (std::nothrow) CommDevice(activeKey);
    return reinterpret_cast<DWORD_PTR>(d);
}

CE_API BOOL WMP_Close(DWORD_PTR device);

CE_API BOOL WMP_Deinit(DWORD_PTR device) {
    WmpLog(u"WMP_Deinit: ");
    auto *d = reinterpret_cast<CommDevice *>(device);
    if (!d) return TRUE;
    // A port nobody opened has nothing to close.
    if (d->pPowerMonitor.load() || d->pCaptureLog.load() || d->Comm() != INVALID_HANDLE_VALUE) WMP_Close(device);
    // By now WMP_Close has ended the monitor's thread, which held this pointer as its context.
    delete d;
    return TRUE;
}

// The open value is the device itself, so several opens share one port, one handle and one wait
// mask.
CE_API DWORD_PTR WMP_Open(DWORD_PTR device, DWORD access, DWORD share) {
    WmpLog(u"WMP_Open: ");
    auto *d = reinterpret_cast<CommDevice *>(device);
    if (!d) return 0;
    return d->Open(access, share, FALSE) == INVALID_HANDLE_VALUE ? 0 : device;
}

CE_API BOOL WMP_Close(DWORD_PTR device) {
    WmpLog(u"Upper layer calls WMP_Close: ");
    auto *d = reinterpret_cast<CommDevice *>(device);
    if (!d) return FALSE;
    // The order matters: with the monitor still attached, Close would signal a removal to
    // listeners.
    d->DetachMonitorAndCapture();
    return d->Close(FALSE);
}

CE_API DWORD WMP_Read(DWORD_PTR device, LPVOID buffer, DWORD length) {
    auto *d = reinterpret_cast<CommDevice *>(device);
    return d ? d->Read(buffer, length) : DWORD(-1);
}

CE_API DWORD WMP_Write(DWORD_PTR device, LPCVOID data, DWORD length) {
    auto *d = reinterpret_cast<CommDevice *>(device);
    return d ? d->Write(data, length) : DWORD(-1);
}

// A serial stream has no position, so this fails with the error Windows defines for seeking on a
// device.
CE_API DWORD WMP_Seek(DWORD_PTR, LONG, DWORD) {
    SetLastError(ERROR_SEEK_ON_DEVICE);
    return DWORD(-1);
}

CE_API BOOL WMP_IOControl(DWORD_PTR device, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                          PDWORD returned) {
    auto *d = reinterpret_cast<CommDevice *>(device);
    return d ? d->IoControl(code, in, inSize, out, outSize, returned) : FALSE;
}

// Nothing is prepared for the suspend; the work starts with WMP_PowerUp and the first sign that
// the module is gone.
CE_API void WMP_PowerDown(DWORD_PTR) { WmpLog(u"WMP_PowerDown: "); }

CE_API void WMP_PowerUp(DWORD_PTR device) {
    WmpLog(u"WMP_PowerUp: ");
    if (auto *d = reinterpret_cast<CommDevice *>(device)) d->PowerUp();
}

}  // extern "C"
