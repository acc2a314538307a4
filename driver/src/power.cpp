// Selective suspend and the bus-state protocol: the operations every I/O path
// calls, the stack's suspend and resume, the idle check, the activity thread
// (a table, DecideActivityStep, and a thin wait loop) and the one-shot
// full-power request.
#include <cstring>

#include "data_path.h"
#include "direct_ip.h"
#include "serial_port.h"

namespace wanbridge {

// Moves the USB port between suspended and active, and tells the I/O paths which state it is in.
// I/O paths ask for the port through EnsurePortResumed or report traffic through ReportActivity;
// both signal events on which ActivityThread waits. That thread turns a wake into a step, calls
// the USB stack through ZEQUSBPowerControl and then confirms the new state in the events. csPower
// guards the state changes, and gPowerAttached, which is tested under it, keeps them from
// happening after the module is removed. An idle timeout of zero switches selective suspend off.
DWORD gPowerAttached;

namespace {

// Set by SetDeviceStateInActive(TRUE) when it left hPortRemoteWakeup alone
// because no suspend notification had come yet; the notification then
// resets it (under csPower).
DWORD g_remoteWakeupResetPending;

bool SelectiveSuspendOn() { return gdwIdleTimeout != 0; }

}  // namespace

// Must run before anything that takes these locks, including the other functions here.
void InitializeLibraryLocks() {
    for (CRITICAL_SECTION *cs : {&csPower, &csAdapterRx, &csAdapterTx}) InitializeCriticalSection(cs);
    InitializeDirectIpLocks();
}

// Deletes in the reverse order of InitializeLibraryLocks; no thread may still hold or wait for a
// lock.
void DeleteLibraryLocks() {
    DeleteDirectIpLocks();
    for (CRITICAL_SECTION *cs : {&csAdapterTx, &csAdapterRx, &csPower}) DeleteCriticalSection(cs);
}

// Taking csPower makes a detach wait for a state change in progress; later ones then see the
// cleared flag. Attaching does not restore gdwIdleTimeout, so after a detach it has to be set
// again for selective suspend to work.
void MarkPowerAttached(bool attached) {
    EnterCriticalSection(&csPower);
    gPowerAttached = attached ? 1 : 0;
    g_remoteWakeupResetPending = 0;
    // After the removal nothing is suspended or resumed any more.
    if (!attached) gdwIdleTimeout = 0;
    LeaveCriticalSection(&csPower);
}

// Wakes the activity thread, which then starts its idle wait afresh. The first test spares the I/O
// path the lock when selective suspend is off; it is repeated under csPower because
// MarkPowerAttached may have cleared the timeout in between.
void ReportActivity() {
    if (!SelectiveSuspendOn()) return;
    EnterCriticalSection(&csPower);
    if (gPowerAttached && SelectiveSuspendOn() && hActivityEvent) SetEvent(hActivityEvent);
    LeaveCriticalSection(&csPower);
}

// Called twice per resume: with FALSE to request it, and with TRUE once the port is active. In
// between, hUSBResumeEvent and hUSBSuspendEvent are both set, which DecideActivityStep reads as a
// resume still to be carried out.
void SetDeviceStateActive(BOOL opCompleted) {
    if (!SelectiveSuspendOn()) return;
    EnterCriticalSection(&csPower);
    if (gPowerAttached) {
        DEBUGMSG(ZONE_POWER, (u"+Wanbridge SetDeviceStateActive: opCompleted = %d, threadID = 0x%x\r\n", opCompleted,
                              GetCurrentThreadId()));
        if (!opCompleted) {
            SetEvent(hUSBResumeEvent);
            // Covers the case where the port is already awake: the thread is then not waiting for
            // the resume event, and this one restarts its idle wait.
            SetEvent(hActivityEvent);
            DEBUGMSG(ZONE_POWER, (u"Wanbridge Setting Bus active, tickCnt = %d\r\n", GetTickCount()));
        } else {
            // Clearing this event is what lets the polling loop in EnsurePortResumed finish.
            ResetEvent(hUSBSuspendEvent);
            SetEvent(hPortRemoteWakeup);
            g_remoteWakeupResetPending = 0;
            DEBUGMSG(ZONE_POWER, (u"Wanbridge Bus active, tickCnt = %d\r\n", GetTickCount()));
        }
        DEBUGMSG(ZONE_POWER, (u"-Wanbridge SetDeviceStateActive: opCompleted = %d, threadID = 0x%x\r\n", opCompleted,
                              GetCurrentThreadId()));
    }
    LeaveCriticalSection(&csPower);
}

// The counterpart of SetDeviceStateActive: FALSE announces a suspend and TRUE confirms it. The
// announcement leaves hUSBResumeEvent alone, so until the confirmation both events are set.
void SetDeviceStateInActive(BOOL opCompleted) {
    if (!SelectiveSuspendOn()) return;
    EnterCriticalSection(&csPower);
    if (gPowerAttached) {
        DEBUGMSG(ZONE_POWER, (u"+Wanbridge SetDeviceStateInActive: opCompleted = %d, threadId = 0x%x\r\n",
                              opCompleted, GetCurrentThreadId()));
        if (!opCompleted) {
            SetEvent(hUSBSuspendEvent);
            DEBUGMSG(ZONE_POWER, (u"Wanbridge Setting Bus inactive, tickCnt = %d\r\n", GetTickCount()));
        } else {
            ResetEvent(hUSBResumeEvent);
            if (gSuspendNotified)
                ResetEvent(hPortRemoteWakeup);
            else
                g_remoteWakeupResetPending = 1;
            DEBUGMSG(ZONE_POWER, (u"Wanbridge Bus inactive, tickCnt = %d\r\n", GetTickCount()));
        }
        DEBUGMSG(ZONE_POWER, (u"-Wanbridge SetDeviceStateInActive: opCompleted = %d, threadID = 0x%x\r\n",
                              opCompleted, GetCurrentThreadId()));
    }
    LeaveCriticalSection(&csPower);
}

// Called when the stack reports the port suspended. It signals the activity thread but leaves
// hUSBResumeEvent as it is; the thread clears that when it processes the wake.
void OnSuspendedNotification() {
    EnterCriticalSection(&csPower);
    if (gPowerAttached) {
        // From now on the activity thread also waits for hPortRemoteWakeup while suspended, and
        // SetDeviceStateInActive(TRUE) resets that event directly.
        gSuspendNotified = 1;
        // A notification that comes after the bus was marked inactive finds
        // the port still marked awake: the activity thread would wake on it
        // again and again.
        if (g_remoteWakeupResetPending && hPortRemoteWakeup) ResetEvent(hPortRemoteWakeup);
        g_remoteWakeupResetPending = 0;
        if (hUSBSuspendEvent) SetEvent(hUSBSuspendEvent);
    }
    LeaveCriticalSection(&csPower);
}

void OnResumedNotification() {
    EnterCriticalSection(&csPower);
    if (gPowerAttached) {
        gSuspendNotified = 1;
        // The port is awake again, so a reset still owed from the last suspend would now clear a
        // valid mark.
        g_remoteWakeupResetPending = 0;
        if (hUSBResumeEvent) SetEvent(hUSBResumeEvent);
    }
    LeaveCriticalSection(&csPower);
}

// Suspends or resumes the interface through the USB stack, with csPower held across the call.
// SuspendInterface already owns the lock, which works because critical sections can be entered
// again by their owner. With bApply FALSE it just logs and returns FALSE.
BOOL ZEQUSBPowerControl(BOOL bApply, BOOL bSuspend, DWORD *pState) {
    EnterCriticalSection(&csPower);
    NKDbgPrintfW(u"+ZEQUSBPowerControl (%d,%d), tickCount = %d\r\n", bApply, bSuspend, GetTickCount());
    BOOL result = FALSE;
    if (bApply) {
        LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
        // Both stack functions have this signature, so one call site serves either direction. The
        // pointer stays null when the function table or its entry is missing.
        BOOL (*call)(USB_HANDLE, UCHAR) = nullptr;
        if (f) call = bSuspend ? f->lpSuspendDevice : f->lpResumeDevice;
        if (!call) {
            NKDbgPrintfW(bSuspend ? u"gModem.lpUSBDIFuncs->lpSuspendDevice is NULL\r\n"
                                  : u"gModem.lpUSBDIFuncs->lpResumeDevice is NULL\r\n");
        } else if (!gPowerAttached) {
            NKDbgPrintfW(u"ZEQUSBPowerControl: the module is gone.\r\n");
        } else {
            result = call(gModem.hDevice, gModem.bSuspendInterfaceNumber);
            if (result) {
                gInterfaceSwitch = 0;
                NKDbgPrintfW(bSuspend ? u"SupendDevice returns OK, on Interface Number = %d\r\n"
                                      : u"ResumeDevice returns OK, on Interface Number = %d\r\n",
                             gModem.bSuspendInterfaceNumber);
            } else if (gInterfaceSwitch) {
                // After a failure, and if gInterfaceSwitch is set, another interface number is
                // chosen for the next call. This call still returns FALSE; the caller has to
                // retry. Clearing the flag limits this to one switch until it is set again
                // elsewhere.
                const BYTE old = gModem.bSuspendInterfaceNumber;
                gModem.bSuspendInterfaceNumber = InterfaceAfterFailedPowerCall();
                NKDbgPrintfW(bSuspend
                                 ? u"SuspendDevice: Switch from oldInterfaceNumber = %d to newInterfaceNumber = %d\r\n"
                                 : u"ResumeDevice: Switch from oldInterfaceNumber = %d to newInterfaceNumber = %d\r\n",
                             old, gModem.bSuspendInterfaceNumber);
                gInterfaceSwitch = 0;
            }
        }
        if (!result)
            NKDbgPrintfW(u"ZEQUSBPowerControl failed to Set bSuspend = %d at bInterfaceNumber = %d\r\n", bSuspend,
                         gModem.bSuspendInterfaceNumber);
        // Reports the requested state; success is told by the return value alone.
        if (pState) *pState = bSuspend;
    }
    NKDbgPrintfW(u"-ZEQUSBPowerControl (%d,%d), tickCount = %d\r\n", bApply, bSuspend, GetTickCount());
    LeaveCriticalSection(&csPower);
    return result;
}

// Asks for the port and polls until the activity thread has resumed it. The caller must not hold
// csPower, since the thread needs it to resume and the wait would run out. FALSE means a timeout
// or a removal; with selective suspend off the answer is TRUE at once.
BOOL EnsurePortResumed(DWORD timeoutMs) {
    // Whole polls of 100 ms: a timeout of 250 allows 2. It should be at least 100, because with 0
    // polls allowed the function returns FALSE without looking at the port.
    const DWORD allowed = timeoutMs / 100;
    if (IsSet(hDeviceCloseEvent)) return FALSE;
    if (!SelectiveSuspendOn()) return TRUE;
    SetDeviceStateActive(FALSE);
    DWORD polls = 0;
    while (IsSet(hUSBSuspendEvent) && polls < allowed) {
        // Checked in each round so that a removal does not have to wait for the timeout.
        if (IsSet(hDeviceCloseEvent)) return FALSE;
        ++polls;
        NKDbgPrintfW(u"EnsurePortResumed: USB port still suspended, iter = %d, tickCount = %d\r\n", polls,
                     GetTickCount());
        Sleep(100);
        // Repeats the request because a suspend finishing meanwhile resets hUSBResumeEvent in
        // SetDeviceStateInActive(TRUE), which would lose the first one.
        SetDeviceStateActive(FALSE);
    }
    if (polls < allowed) return TRUE;
    NKDbgPrintfW(u"EnsurePortResumed timeout (= %d)\r\n", timeoutMs);
    return FALSE;
}

// Counts as busy while a response or transfer event is set or a request is still in the ring. A
// disabled channel is idle and its events are not looked at.
BOOL IsQmiChannelBusy() {
    if (!gModem.bQmiChannelEnabled) return FALSE;
    QmiChannel &q = gModem.qmi;
    HANDLE receiving[2] = {q.hResponseAvailableEvent, q.hTransferEvent};
    for (DWORD i = 0; i < 2; ++i)
        if (IsSet(receiving[i])) {
            NKDbgPrintfW(u"QMI channel receiving busy at %d.\r\n", i);
            return TRUE;
        }
    // The ring is queried only when it has a buffer.
    if (q.requestRing.pBuffer && q.requestRing.HasData()) {
        NKDbgPrintfW(u"QMI channel sending busy.\r\n");
        return TRUE;
    }
    return FALSE;
}

// Looks for pending work on the QMI channel and then along the list of modem channels, stopping at
// the first find. The result is a snapshot: to act on it without a state change in between, the
// caller holds csPower, as the idle suspend does.
BOOL HWIsDeviceBusy(ModemDevice *device) {
    if (IsQmiChannelBusy()) {
        NKDbgPrintfW(u"QMI channel is busy.\r\n");
        return TRUE;
    }
    for (ModemChannel *c = device->pFirstChannel; c; c = c->Flink) {
        // Keeps the first reason found for the log; null means that this channel is idle.
        LPCWSTR why = nullptr;
        if (IsSet(c->m_hBulkInPipeDataEvent))
            why = u"bulk IN transfer";
        else if (IsSet(c->hInterruptPipeDataEvent))
            why = u"interrupt transfer";
        else if (CircularBuffer *out = c->pCommportMdd ? PortOutBuffer(c->pCommportMdd, nullptr) : nullptr;
                 out && out->HasData())
            why = u"out buffer";
        else if (IsSet(SendQueueEventOf(c)))
            // No adapter lock here: the send path holds csAdapterTx across a
            // whole transfer, and this check runs under csPower.
            why = u"send queue";
        if (why) {
            NKDbgPrintfW(u"Wanbridge HWIsDeviceBusy: channel %d busy (%s).\r\n", c->dwInterfaceNumber, why);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- the activity thread ------------------------------------------------------------------------

ActivityStep DecideActivityStep(bool suspended, ActivityWake wake, DWORD devicePwrState, bool resumeEventSet,
                                bool suspendEventSet) {
    // Tested first, so a removal ends the thread in either state.
    if (wake == ActivityWake::Close) return ActivityStep::End;
    if (suspended) {
        if (wake == ActivityWake::Resume)
            return suspendEventSet ? ActivityStep::ResumeInterface : ActivityStep::AlreadyResumed;
        // A remote wake-up by itself does not resume the port; the thread waits for the resume
        // event.
        return ActivityStep::Rewait;
    }
    switch (wake) {
    case ActivityWake::Suspend:
        // In D0 with the resume event still set, the port counts as active and has to be suspended
        // here. Otherwise the suspend has already happened, or the device has left D0, and it is
        // just recorded.
        return devicePwrState == 0 && resumeEventSet ? ActivityStep::SuspendWhenIdle : ActivityStep::AcceptSuspend;
    // The idle time ran out. The interface is suspended only in D0; in D2 and D3 the thread merely
    // brings its record up to date.
    case ActivityWake::Timeout:
        switch (devicePwrState) {
        case 0:
            return ActivityStep::IdleSuspend;
        case 2:
            return ActivityStep::MarkSuspendedD2;
        case 3:
            return ActivityStep::MarkSuspendedD3;
        default:
            return ActivityStep::Nothing;
        }
    default:
        // Activity ends up here: waiting again starts the full idle timeout over, which is how
        // traffic postpones a suspend.
        return ActivityStep::Rewait;
    }
}

// Decides whether the system should be asked for full power: the device is in D2, saving power
// there is enabled, and the system state was read and is unattended. Either the flag or the
// state's name is enough for the last condition.
bool WantsFullPowerRequest(DWORD devicePwrState, DWORD savePowerInD2, bool stateRead, DWORD powerFlags,
                           const WCHAR *stateName, bool requestedThisWake) {
    if (devicePwrState != 2 || !savePowerInD2 || !stateRead || requestedThisWake) return false;
    if (powerFlags & POWER_STATE_UNATTENDED) return true;
    // Room for 50 characters and the terminator; a longer name is compared by its first 50. A null
    // name leaves an empty string, which does not match.
    WCHAR lower[51];
    DWORD n = 0;
    for (; stateName && stateName[n] && n < 50; ++n) {
        const WCHAR ch = stateName[n];
        // Lowers ASCII letters only, so "Unattended" and "UNATTENDED" both match.
        lower[n] = ch >= u'A' && ch <= u'Z' ? WCHAR(ch + 32) : ch;
    }
    lower[n] = 0;
    return wcsstr(lower, u"unattended") != nullptr;
}

// Runs on a thread of its own so that the activity thread does not have to wait for the system's
// power change.
DWORD HelpingOsThread(LPVOID) {
    const DWORD r = SetSystemPowerState(nullptr, POWER_STATE_ON | POWER_FORCE, 0);
    NKDbgPrintfW(u"Helping OS result = %d, tc = %d\r\n", r, GetTickCount());
    return 0;
}

namespace {

// The activity thread's private record, kept on its stack and used without a lock. Its suspended
// flag can lag behind the events, and DecideActivityStep exists to reconcile the two.
struct Activity {
    bool suspended = false;
    // INFINITE while suspended and the idle timeout while awake; Suspended and Awake keep it in
    // step with the flag.
    DWORD waitTime = INFINITE;
    BOOL lastCallOk = TRUE;
    // The debug zones at thread start, put back by FullPowerCheck after AcceptSuspend has switched
    // them all on.
    ULONG zoneMask = 0;
    // A full-power request was made since the port was last suspended.
    bool helped = false;

    void Suspended() {
        suspended = true;
        waitTime = INFINITE;
        helped = false;
    }
    void Awake() {
        suspended = false;
        waitTime = gdwIdleTimeout;
    }
    // Suspends the interface (csPower held by the caller).
    void SuspendInterface() {
        // Announced before the stack call, so that an I/O path calling EnsurePortResumed already
        // waits while the interface goes down.
        SetDeviceStateInActive(FALSE);
        lastCallOk = ZEQUSBPowerControl(TRUE, TRUE, nullptr);
        if (lastCallOk) {
            Suspended();
            SetDeviceStateInActive(TRUE);
        } else {
            // Withdraws the announcement after a failure. The thread's record stays awake, so a
            // later idle timeout can try again.
            SetDeviceStateActive(TRUE);
        }
    }
    void FullPowerCheck();
    void Step(ActivityStep step);
};

void Activity::FullPowerCheck() {
    if (gDevicePwrState == 2 && gSavePowerInD2) {
        WCHAR name[51] = {};
        DWORD flags = 0;
        const bool read = GetSystemPowerState(name, 51, &flags) == ERROR_SUCCESS;
        // Passes false for the earlier request because helped is tested separately below, where
        // that case gets its own trace message.
        if (WantsFullPowerRequest(gDevicePwrState, gSavePowerInD2, read, flags, name, false)) {
            if (helped) {
                // A resume that keeps failing is retried every 500 ms: the
                // platform was asked once for this wake.
                DEBUGMSG(ZONE_POWER, (u"Wanbridge full-power request already made for this wake, tc = %d\r\n",
                                      GetTickCount()));
            } else {
                NKDbgPrintfW(u"Modem interrupts during gDevicePwrState = D%d, dwPwrFlags = 0x%x, bufferPower = %s. "
                             u"Help OS to get back to D0 state, isPortSuspended = %d, tc = %d\r\n",
                             gDevicePwrState, flags, name, suspended, GetTickCount());
                // Closing the handle does not stop the thread; it merely gives up the reference,
                // since nobody waits for the result.
                if (HANDLE t = CreateThread(nullptr, 0, HelpingOsThread, nullptr, 0, nullptr)) CloseHandle(t);
                helped = true;
            }
        } else {
            NKDbgPrintfW(u"Can't resume system due to ... Power state: %s, Power Flags: %x\r\n", name, flags);
        }
        dpCurSettings.ulZoneMask = zoneMask;
    } else {
        NKDbgPrintfW(u"Not saving power in D2 ... gDevicePwrState: %d, g_IsSavePowerInD2: %d.\r\n", gDevicePwrState,
                     gSavePowerInD2);
    }
}

void Activity::Step(ActivityStep step) {
    switch (step) {
    case ActivityStep::End:
    case ActivityStep::Rewait:
    case ActivityStep::Nothing:
        break;
    case ActivityStep::IdleSuspend: {
        // The busy check and the suspend share one hold of csPower, so a resume request cannot
        // slip in between them; it waits and is seen afterwards.
        EnterCriticalSection(&csPower);
        NKDbgPrintfW(u"Wanbridge It's time to check if we can suspend due to inactivity. tick count = %d\r\n",
                     GetTickCount());
        const bool busy = HWIsDeviceBusy(&gModem) != FALSE;
        if (!busy) {
            DEBUGMSG(ZONE_POWER, (u"Wanbridge Inactivity and HWIsDeviceBusy returns false. Suspend port now\r\n"));
            SuspendInterface();
        }
        LeaveCriticalSection(&csPower);
        if (!busy) PulseDeviceResumedEvent();
        break;
    }
    case ActivityStep::MarkSuspendedD2:
        NKDbgPrintfW(u"Wanbridge Wait for port suspended still timeout while in D2 state. Fix it, tickCount = %d\r\n",
                     GetTickCount());
        // Changes just the thread's record; neither the events nor the stack is touched.
        Suspended();
        break;
    case ActivityStep::MarkSuspendedD3:
        // Runs both phases without a stack call, so the events also show the port as suspended.
        SetDeviceStateInActive(FALSE);
        Suspended();
        SetDeviceStateInActive(TRUE);
        break;
    case ActivityStep::SuspendWhenIdle:
        // The busy check is repeated with a pause (the threads that make the
        // device idle run meanwhile) and gives way to a removal.
        while (HWIsDeviceBusy(&gModem)) {
            // Anything but a timeout abandons the suspend; after a removal the main loop then
            // finds the close event and ends.
            if (WaitForSingleObject(hDeviceCloseEvent, kBusyRecheckMs) != WAIT_TIMEOUT) return;
        }
        EnterCriticalSection(&csPower);
        SuspendInterface();
        LeaveCriticalSection(&csPower);
        break;
    case ActivityStep::AcceptSuspend:
        // No ZEQUSBPowerControl here: the suspend is taken as done, and the events are brought
        // into line with it.
        Suspended();
        SetDeviceStateInActive(TRUE);
        if (gDevicePwrState == 2) dpCurSettings.ulZoneMask = 0xFFFFFFFF;
        break;
    case ActivityStep::AlreadyResumed:
        Awake();
        FullPowerCheck();
        break;
    case ActivityStep::ResumeInterface:
        if (!lastCallOk)
            NKDbgPrintfW(u"Wanbridge System want to resume the port. Call ZEQUSBPowerControl now, tc = %d\r\n",
                         GetTickCount());
        lastCallOk = ZEQUSBPowerControl(TRUE, FALSE, nullptr);
        if (lastCallOk) {
            Awake();
            SetDeviceStateActive(TRUE);
        } else {
            // The record stays suspended and the resume event stays set, so the loop comes back
            // for another attempt, possibly on the interface chosen by ZEQUSBPowerControl. The
            // pause keeps it from spinning.
            Sleep(500);
        }
        FullPowerCheck();
        break;
    }
}

}  // namespace

// Waits in one of two ways, depending on whether the port is suspended, and turns the result into
// a step. It returns at once when selective suspend is off, and otherwise runs until
// hDeviceCloseEvent is set.
DWORD ActivityThread(LPVOID) {
    Activity a;
    // Takes the starting state from the event, since the port may have been suspended before this
    // thread began.
    a.suspended = IsSet(hUSBSuspendEvent);
    a.waitTime = a.suspended ? INFINITE : gdwIdleTimeout;
    a.zoneMask = dpCurSettings.ulZoneMask;
    if (!SelectiveSuspendOn()) return 0;
    WaitWhileTerminalSuspended(INFINITE);
    for (;;) {
        DEBUGMSG(ZONE_POWER, (u"Wanbridge ActivityThread loop continue... isPortSuspended = %d, waitTime = %d, tick "
                              u"count = %d\r\n",
                              a.suspended, a.waitTime, GetTickCount()));
        ActivityWake wake;
        if (a.suspended) {
            if (a.waitTime != INFINITE) NKDbgPrintfW(u"Wanbridge Waiting for resume but waitTime = %d\r\n", a.waitTime);
            // When several events are set, the wait reports the lowest index, so a removal comes
            // before a resume. The wake-up event stands last so that a count of 2 can leave it out
            // until a notification has been seen.
            HANDLE waits[3] = {hDeviceCloseEvent, hUSBResumeEvent, hPortRemoteWakeup};
            const DWORD r = WaitForMultipleObjects(gSuspendNotified ? 3 : 2, waits, FALSE, a.waitTime);
            NKDbgPrintfW(u"ActivityThread Unblock because, dwResult = %d  \r\n", r);
            wake = r == WAIT_OBJECT_0       ? ActivityWake::Close
                   : r == WAIT_OBJECT_0 + 1 ? ActivityWake::Resume
                   : r == WAIT_OBJECT_0 + 2 ? ActivityWake::RemoteWakeup
                                            : ActivityWake::Other;
            if (wake == ActivityWake::RemoteWakeup)
                DEBUGMSG(ZONE_POWER, (u"!!!!!!!!!!hPortRemoteWakeup Signalled !!!!!!!! TickCount = %d\r\n",
                                      GetTickCount()));
            else if (wake == ActivityWake::Other)
                NKDbgPrintfW(u"Wanbridge Suspended wait for resume returns waitResult = 0x%x\r\n", r);
        } else {
            if (a.waitTime != gdwIdleTimeout)
                NKDbgPrintfW(u"Wanbridge Waiting for suspend but waitTime = %d\r\n", a.waitTime);
            // Suspend stands before activity, so steady traffic cannot hide a suspend request.
            HANDLE waits[3] = {hDeviceCloseEvent, hUSBSuspendEvent, hActivityEvent};
            const DWORD r = WaitForMultipleObjects(3, waits, FALSE, a.waitTime);
            NKDbgPrintfW(u"Wanbridge Wait for Suspend and Device out event results = 0x%x\r\n", r);
            wake = r == WAIT_OBJECT_0       ? ActivityWake::Close
                   : r == WAIT_OBJECT_0 + 1 ? ActivityWake::Suspend
                   : r == WAIT_OBJECT_0 + 2 ? ActivityWake::Activity
                   : r == WAIT_TIMEOUT      ? ActivityWake::Timeout
                                            : ActivityWake::Other;
            if (wake == ActivityWake::Activity)
                DEBUGMSG(ZONE_POWER, (u"Wanbridge Somebody just requests to send some data. Re-wait on this "
                                      u"auto-reset event\r\n"));
            else if (wake == ActivityWake::Other)
                NKDbgPrintfW(u"Wanbridge Resumed wait for suspend returns waitResult = 0x%x\r\n", r);
        }
        const ActivityStep step =
            DecideActivityStep(a.suspended, wake, gDevicePwrState, IsSet(hUSBResumeEvent), IsSet(hUSBSuspendEvent));
        if (step == ActivityStep::End) break;
        a.Step(step);
    }
    return 0;
}

}  // namespace wanbridge
