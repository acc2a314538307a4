// The second half of the life cycle: the attach thread that brings the module
// up, and the stop sequence that the USB stack's close notice runs.
#include <cstring>

#include "data_path.h"
#include "seams.h"
#include "wanbridge.h"

namespace wanbridge {

// Brings an attached module into service on its own thread and takes it down again when the USB
// stack reports the device closed. The attach thread walks the channel list in gModem to open
// pipes and create events, starts the data threads and QMI clients, and announces the module last.
// The close notice runs StopModule, which sets hDeviceCloseEvent, waits for the attach thread and
// then releases what was built. The attach thread checks that event between stages and returns
// without undoing its work, so the stop sequence must accept a module that is only partly set up.
// The remaining functions bind the miniport's adapter to the data path and pass on packet-status
// indications.
HANDLE hActivityThread;

namespace {

// Windows CE treats a lower number as more urgent, so by default bulk IN at 106 preempts bulk OUT
// at 251. These apply when the registry gives no value for the interface.
constexpr DWORD kDefaultInPriority = 106;
constexpr DWORD kDefaultOutPriority = 251;

bool Closing() { return IsSet(hDeviceCloseEvent); }

// Manual reset and initially not signalled: once set, the event stays set for every waiter until
// someone resets it.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// The value is looked up under the module's settings path plus the interface number, so each
// interface can have its own priorities. The thread is already running when this is called, and a
// failure is only logged: the thread then carries on at the priority it had.
void SetPriority(ModemChannel *c, HANDLE thread, LPCWSTR valueName, DWORD fallback, LPCWSTR what) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge USBDeviceAttachThread:";
    WCHAR key[160];
    _snwprintf(key, 160, u"%s\\%d", gAttachSettings.ModuleSettingPath, c->dwInterfaceNumber);
    DWORD priority = fallback;
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, valueName, &priority);
    if (CeSetThreadPriority(thread, int(priority)))
        NKDbgPrintfW(u"%s Channel %d %s thread priority is set to %d.\r\n", kPrefix, c->dwInterfaceNumber, what,
                     priority);
    else
        NKDbgPrintfW(u"%s Failed to set channel %d %s thread priority to %d.\r\n", kPrefix, c->dwInterfaceNumber, what,
                     priority);
}

HANDLE StartThread(LPTHREAD_START_ROUTINE fn, void *param) { return CreateThread(nullptr, 0, fn, param, 0, nullptr); }

// Sends the channel's control requests first and opens its pipes afterwards. A pipe that fails to
// open leaves a null handle and does not stop the attach; the later stages test that handle, so
// the channel still gets threads for the pipes that did open.
void PrepareChannel(ModemChannel *c) {
    c->pModem = &gModem;
    // Null marks a thread as not started. StopThread skips null handles, so a stop that arrives
    // before StartChannelThreads has nothing to wait for here.
    c->hBulkInThread = c->hBulkOutThread = c->hInterruptThread = nullptr;
    if (c->ClearInEPFeature && c->pBulkInEndpoint) {
        NKDbgPrintfW(u"Clearing IN EP %x", c->dwBulkInAddress);
        SendInitControlRequests(c->dwBulkInAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c->ClearOutEPFeature && c->pBulkOutEndpoint) {
        NKDbgPrintfW(u"Clearing OUT EP %x", c->dwBulkOutAddress);
        SendInitControlRequests(c->dwBulkOutAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c->ClearIntEPFeature && c->pInterruptEndpoint) {
        NKDbgPrintfW(u"Clearing INT EP %x", c->dwInterruptAddress);
        SendInitControlRequests(c->dwInterruptAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c->SetControlLineState) {
        if (SendInitControlRequests(c->dwInterfaceNumber, ZQ_MODEM_SET_CONTROL_LINE_STATE, 1))
            NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Set line control state to %s channel succeeded.\r\n", c->Function);
        else
            NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to set line control state to %s channel.\r\n", c->Function);
    }
    if (c->pBulkOutEndpoint && !(c->hBulkOutPipe = OpenBulkOutPipe(&c->pBulkOutEndpoint->Descriptor)))
        DEBUGMSG(ZONE_ERROR, (u"Wanbridge USBDeviceAttachThread: Failed to open output pipe\r\n"));
    if (c->pBulkInEndpoint && !(c->hBulkInPipe = OpenBulkInPipe(&c->pBulkInEndpoint->Descriptor)))
        DEBUGMSG(ZONE_ERROR, (u"Wanbridge USBDeviceAttachThread: Failed to open input pipe\r\n"));
    if (c->pInterruptEndpoint && !(c->hInterruptPipe = OpenInterruptPipe(&c->pInterruptEndpoint->Descriptor)))
        DEBUGMSG(ZONE_ERROR, (u"Wanbridge USBDeviceAttachThread: Failed to open interrupt pipe\r\n"));
    // These must exist before StartChannelThreads hands the record to its threads. If the device
    // closes while the channels are being prepared, later records never get here, which is why
    // StopModule tests hStopEvent before setting it.
    c->m_hBulkInPipeDataEvent = NewEvent();
    c->m_hBulkOutPipeDataEvent = NewEvent();
    c->hInterruptPipeDataEvent = NewEvent();
    c->hStopEvent = NewEvent();
}

// A thread is started only where both the endpoint and its opened pipe exist. Only the two bulk
// threads get a configured priority; the interrupt thread keeps the one it was created with.
void StartChannelThreads(ModemChannel *c) {
    if (c->pInterruptEndpoint && c->hInterruptPipe) c->hInterruptThread = StartThread(InterruptThread, c);
    if (c->pBulkInEndpoint && c->hBulkInPipe) {
        c->hBulkInThread = StartThread(BulkInThread, c);
        if (c->hBulkInThread) SetPriority(c, c->hBulkInThread, u"InThreadPriority", kDefaultInPriority, u"bulkin");
    }
    if (c->pBulkOutEndpoint && c->hBulkOutPipe) {
        // The PDP channel is the exception: with NDIS its OUT side is served by
        // BulkOutMiniportThread, and without NDIS no OUT thread is started here at all. The handle
        // then stays null from PrepareChannel, and the priority step below is skipped.
        if (_wcsicmp(c->Function, u"PDP") != 0) {
            c->hBulkOutThread = StartThread(BulkOutThread, c);
        } else if (gUseNdisConfiguration) {
            NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: gUseNdisConfiguration=1, creating BulkOutMiniportThread\r\n");
            c->hBulkOutThread = StartThread(BulkOutMiniportThread, c);
        }
        if (c->hBulkOutThread)
            SetPriority(c, c->hBulkOutThread, u"OutThreadPriority", kDefaultOutPriority, u"bulkout");
    }
}

// Must run before hDriverActiveEvent is set, because the attach thread also decides from
// gdwIdleTimeout whether to start the activity thread. A module with a single interface never has
// its IdleTimeout read, so its timeout ends up 0 and no activity thread is created.
void ReadPowerSettings() {
    gdwIdleTimeout = 0;
    gInterfaceSwitch = 1;
    DWORD idle = 0, interval = 0;
    bool idleFound = false, intervalFound = false;
    if (gModem.dwNumOfInterfaces == 1) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Disabling selective suspend, setting gdwIdleTimeout=0 because "
                     u"the module is in not in normal operation mode\r\n");
    } else {
        idleFound = GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"IdleTimeout", &idle) == ERROR_SUCCESS;
    }
    // The default is stored before the read, whose result is not checked; gDefaultTransferSize
    // below works the same way. The two timing values do keep the result, because
    // NormalisePowerSettings treats a missing value differently from a small one.
    gSavePowerInD2 = 1;
    GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"SavePowerInD2", &gSavePowerInD2);
    gDefaultTransferSize = 0;
    GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"DefaultTransferSize", &gDefaultTransferSize);
    intervalFound =
        GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"ResumeDetectInterval", &interval) == ERROR_SUCCESS;
    if (!intervalFound) NKDbgPrintfW(u"Wanbridge Using Default gdwResumeDetectInterval\r\n");
    NormalisePowerSettings(idle, idleFound && gModem.dwNumOfInterfaces != 1, interval, intervalFound, &gdwIdleTimeout,
                           &gdwResumeDetectInterval);
    NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: gdwIdleTimeout = %d, gdwResumeDetectInterval = %d\r\n",
                 gdwIdleTimeout, gdwResumeDetectInterval);
}

// Runs as the last stage of the attach, so a program woken by these events finds the channels and
// QMI clients already started. The events are named, and CreateEventW opens an existing object if
// another process created it first.
void PublishPresence() {
    gModem.hInsertedEvent = CreateEventW(nullptr, TRUE, FALSE, u"KX_INSERTED");
    gModem.hEjectedEvent = CreateEventW(nullptr, TRUE, FALSE, u"KX_EJECTED");
    // A pulse releases only the threads waiting at this moment and leaves the event reset. A
    // program that starts later has to look at the hardware-present event, which stays set while
    // the module is attached.
    if (gModem.hInsertedEvent) PulseEvent(gModem.hInsertedEvent);
    hHardwarePresentEvent = CreateEventW(nullptr, TRUE, FALSE, u"ZeqUsbHardwarePresent");
    hHardwareAbsentEvent = CreateEventW(nullptr, TRUE, FALSE, u"ZeqUsbHardwareAbsent");
    // The two events are used as a pair with opposite states, so neither is touched unless both
    // exist. StopModule makes the same test before it reverses them.
    if (hHardwarePresentEvent && hHardwareAbsentEvent) {
        SetEvent(hHardwarePresentEvent);
        ResetEvent(hHardwareAbsentEvent);
    } else {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Failed to create device availability events.\r\n");
    }
    gModem.hResetSignal = CreateEventW(nullptr, TRUE, FALSE, u"activelow_zeqmdmreset_signal");
    if (!gModem.hResetSignal)
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Failed to create device notification event.\r\n");
    else if (SetEvent(gModem.hResetSignal))
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Set device notification event successfully.\r\n");
    else
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Failed to set device notification event. Error code: %d\r\n",
                     GetLastError());
}

// Activates the QMI port device, asks for the service versions, and then starts the clients that
// the configuration needs. Without the versions neither branch at the end is taken, and the attach
// continues with no NDIS adapter and no WDS client.
void StartQmiClients() {
    QmiChannel &q = gModem.qmi;
    wcscpy(q.Function, u"QMI");
    WCHAR key[128];
    _snwprintf(key, 128, u"%s\\%s%s", kMakerKey, u"ZQUlvo", u"QMI");
    q.hQmiDevice = ActivateDeviceEx(key, nullptr, 0, &q);
    if (q.hQmiDevice)
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: %s channel activated.\r\n", q.Function);
    else
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: ActivateDevice FAIL, PortRegistry = %s\r\n", key);
    // Counts failed attempts, not calls: success on the third try logs 2 retries. The close event
    // is checked before each attempt, so a removal does not have to sit through all ten.
    int failed = 0;
    for (; failed < 10; ++failed) {
        if (Closing()) break;
        if (q.pCtlService && q.pCtlService->GetQmiVersions()) {
            gModem.bQmiVersionsRead = 1;
            break;
        }
    }
    if (gModem.bQmiVersionsRead)
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Got QMI service versions from the modem after %d retries.\r\n",
                     failed);
    else
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: Failed to get QMI version info.\r\n");
    if (Closing()) return;

    if (gUseNdisConfiguration && gModem.bQmiVersionsRead) {
        if (!StartDmsService() || !StartWdsService() || Closing()) return;
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: registering NDIS adapter\r\n");
        DWORD status = RegisterNdisAdapter(u"ZQUlvoUSBNDIS", u"ZQUlvoUSBNDIS1");
        // A failed registration undoes the two services in the reverse of their start order.
        // bNdisRegistered stays clear, so StopModule will not try to deregister the adapter or
        // stop the services again.
        if (status != 0) {
            NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: NdisRegisterAdapter failed, nstatus %x\r\n", status);
            StopWdsService();
            StopDmsService();
        } else {
            SetRegistryString(HKEY_CURRENT_USER, kMakerKey, u"MiniportName", u"ZQUlvoUSBNDIS1",
                              DWORD(sizeof(u"ZQUlvoUSBNDIS1")));
            // This flag is what makes StopModule remove MiniportName, deregister the adapter and
            // stop both services, so it is set only once all of these are in place.
            gModem.bNdisRegistered = 1;
            NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: NDIS configuration registered.\r\n");
        }
    } else if (gOnWindowsMobile && gModem.bQmiVersionsRead) {
        if (StartWdsService()) {
            // The client pointer is tested and used under csClients, so that it cannot be
            // withdrawn between the test and the call by code that takes the same lock. With the
            // versions read, this branch is reached only when NDIS is off.
            EnterCriticalSection(&q.csClients);
            if (q.pWdsService) q.pWdsService->RegisterPacketStatusCallback(DirectIpPacketStatusCallback, &gModem);
            LeaveCriticalSection(&q.csClients);
        }
    }
}

// Closing a named event does not change its state for other processes that still hold it, so the
// final state has to be set first. Reset withdraws a standing signal; pulse wakes the current
// waiters and leaves the event reset.
void CloseNamed(HANDLE *h, bool reset, bool pulse) {
    if (!*h) return;
    if (reset) ResetEvent(*h);
    if (pulse) PulseEvent(*h);
    CloseAndClear(h);
}

// Takes records off the head, moving the list on before each one is freed so the link is never
// read from released memory. An empty list is fine. The channels' threads must have ended, since
// each was started with a pointer to its record.
void FreeChannels() {
    while (ModemChannel *c = gModem.pFirstChannel) {
        gModem.pFirstChannel = c->Flink;
        if (gModem.pFirstChannel) gModem.pFirstChannel->Blink = nullptr;
        ZEQFreeMemory(c);
    }
    gModem.pLastChannel = nullptr;
}

// Runs inside the USB stack's notification and returns only when the module is gone, so its
// duration is the sum of the thread waits. The order matters: stop the attach thread, announce the
// removal, stop the users of the channels, then free the records and delete the locks. Handles may
// be null at every step.
void StopModule() {
    NKDbgPrintfW(u"Wanbridge: !!! Device removed !!! \r\n");
    NKDbgPrintfW(u"Signal driver that device has been removed.\r\n");
    if (hDeviceCloseEvent) SetEvent(hDeviceCloseEvent);
    // The attach thread ends at its next check of the close event; nothing
    // below may run while it still walks the records or publishes.
    StopThread(&gModem.hAttachThread, u"Wanbridge USBDeviceAttachThread exit timeout\r\n");

    NKDbgPrintfW(u"Signal API that device has been removed.\r\n");
    // The states are switched before the handles are closed, so programs with their own handles to
    // these events see the removal.
    if (hHardwarePresentEvent && hHardwareAbsentEvent) {
        ResetEvent(hHardwarePresentEvent);
        SetEvent(hHardwareAbsentEvent);
    }
    CloseAndClear(&hHardwarePresentEvent);
    CloseAndClear(&hHardwareAbsentEvent);
    CloseNamed(&gModem.hInsertedEvent, true, false);
    CloseNamed(&gModem.hEjectedEvent, false, true);
    if (gModem.hResetSignal) {
        CloseNamed(&gModem.hResetSignal, true, false);
        NKDbgPrintfW(u"Wanbridge: Closed handle on device notification event.\r\n");
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMakerKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, u"DeviceID");
        RegCloseKey(key);
    }
    // Takes NDIS down in the reverse of its set-up: the adapter was registered after both services
    // were running, so it is deregistered before they stop. The services are stopped whatever the
    // deregistration returns.
    if (gModem.bNdisRegistered) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kMakerKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, u"MiniportName");
            RegCloseKey(key);
        }
        NKDbgPrintfW(u"Wanbridge Calling NdisDeregisterAdapter\r\n");
        DWORD status = DeregisterNdisAdapter(u"ZQUlvoUSBNDIS1");
        if (status == 0) {
            NKDbgPrintfW(u"Wanbridge NdisDeregisterAdapter OK\r\n");
            gModem.bNdisRegistered = 0;
        } else {
            NKDbgPrintfW(u"Wanbridge NdisDeregisterAdapter failed nstatus = %d\r\n", status);
        }
        StopWdsService();
        StopDmsService();
    }
    StopThread(&hActivityThread, u"Wanbridge hActivityThread exit timeout\r\n");
    for (ModemChannel *c = gModem.pFirstChannel; c; c = c->Flink) {
        NKDbgPrintfW(u"Wanbridge: Device Out Channel = %d\r\n", c->dwInterfaceNumber);
        // One event serves all three threads of the channel, so they can wind down together while
        // the waits below run one after another. Their events are closed only after those waits,
        // because a running thread may still be waiting on them.
        if (c->hStopEvent) SetEvent(c->hStopEvent);
        StopThread(&c->hBulkInThread, u"Wanbridge BulkInThread, channel %d exit timeout\r\n", c->dwInterfaceNumber);
        StopThread(&c->hBulkOutThread, u"Wanbridge BulkOutThread, channel %d exit timeout\r\n", c->dwInterfaceNumber);
        StopThread(&c->hInterruptThread, u"Wanbridge InterruptThread, channel %d exit timeout\r\n",
                   c->dwInterfaceNumber);
        CloseAndClear(&c->hBulkInThreadReadyEvent);
        CloseAndClear(&c->hBulkOutThreadReadyEvent);
        CloseAndClear(&c->hInterruptThreadReadyEvent);
        CloseAndClear(&c->hStopEvent);
        CloseAndClear(&c->m_hBulkInPipeDataEvent);
        CloseAndClear(&c->m_hBulkOutPipeDataEvent);
        CloseAndClear(&c->hInterruptPipeDataEvent);
        // The stack closes the pipes with the device.
        c->hBulkInPipe = c->hBulkOutPipe = c->hInterruptPipe = nullptr;
    }
    // A separate pass, so that the threads of every channel have ended before the first port
    // device is deactivated.
    for (ModemChannel *c = gModem.pFirstChannel; c; c = c->Flink) {
        if (c->m_hPortDeviceHandle && !DeactivateDevice(c->m_hPortDeviceHandle))
            DEBUGMSG(ZONE_ATTACH, (u"Wanbridge: Failed to DeactivateDevice m_hPortDeviceHandle = %d\r\n",
                                   DWORD(reinterpret_cast<UINT_PTR>(c->m_hPortDeviceHandle))));
        c->m_hPortDeviceHandle = nullptr;
    }
    if (gUseNdisConfiguration == 0) CleanupDirectIpChannel();
    if (gModem.bQmiChannelEnabled) CleanupQMIChannel();
    if (gModem.qmi.hQmiDevice) {
        if (!DeactivateDevice(gModem.qmi.hQmiDevice)) NKDbgPrintfW(u"Wanbridge Deactivate QMI1: failed\r\n");
        gModem.qmi.hQmiDevice = nullptr;
    }
    ReleaseQMIChannelLocks();
    // Channel records go back while the memory lock still exists.
    gModem.hDevice = nullptr;
    FreeChannels();
    // csPower outlives the module: a late ReportActivity (a radio-interface
    // send) finds the flag clear and touches nothing.
    MarkPowerAttached(false);
    DeleteCriticalSection(&csMemory);
    DeleteCriticalSection(&csOpenClose);
    CloseModuleEvents();
    gModem.bQmiChannelEnabled = 0;
    // StartQmiClients only ever sets this flag to 1. If it were left set, a later attach would
    // take the versions as read even after all its attempts had failed.
    gModem.bQmiVersionsRead = 0;
    // Reset here, not closed: the handle is also given out by GetDriverActiveEvent, and its
    // holders wait on it again until the next attach sets it.
    if (hDriverActiveEvent) ResetEvent(hDriverActiveEvent);
    WanbridgeDisplayMemoryStatus();
    NKDbgPrintfW(u"Wanbridge: Device Removed @ tc = %d, gMemoryCounter = %d bytes\r\n", GetTickCount(), gMemoryCounter);
}

}  // namespace

// Turns raw registry values into a usable pair. An idle time that is missing or under 200 becomes
// 0, which means no suspending, and 200 to 2999 is raised to 3000. A missing interval becomes 500,
// and one under 100 becomes 100. For example, idle 250 with interval 50 gives 3000 and 100.
void NormalisePowerSettings(DWORD idle, bool idleFound, DWORD interval, bool intervalFound, DWORD *idleOut,
                            DWORD *intervalOut) {
    if (!idleFound || idle < 200)
        idle = 0;
    else if (idle < 3000)
        idle = 3000;
    if (!intervalFound)
        interval = 500;
    else if (interval < 100)
        interval = 100;
    // The idle time must be longer than the resume-detect interval: idle 5000 with interval 6000
    // becomes 60000. Zero is excluded, because otherwise a disabled timeout would be raised to ten
    // intervals and switch suspending on.
    if (idle != 0 && idle <= interval) idle = 10 * interval;
    *idleOut = idle;
    *intervalOut = interval;
}

// Clearing the handle makes a second call harmless, which lets the stop sequence run over handles
// that were never created or are already closed.
void CloseAndClear(HANDLE *h) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
}

// The caller must already have signalled whatever makes the thread return; this only waits. A
// thread that has not ended within kThreadStopTimeoutMs is terminated where it stands and gets no
// chance to release locks or memory. The argument fills the %d in those timeout lines that have
// one.
void StopThread(HANDLE *thread, LPCWSTR timeoutLine, DWORD arg) {
    if (!*thread) return;
    if (WaitForSingleObject(*thread, kThreadStopTimeoutMs) != WAIT_OBJECT_0) {
        NKDbgPrintfW(timeoutLine, arg);
        TerminateThread(*thread, 0);
    }
    CloseAndClear(thread);
}

// Each early return leaves handles, threads and pipes as they are, because StopModule waits for
// this thread and then releases them. A new stage should therefore store what it creates where
// StopModule can find it, and be followed by another check of the close event.
DWORD USBDeviceAttachThread(LPVOID param) {
    auto *settings = static_cast<AttachSettings *>(param);
    LPCUSB_FUNCS f = settings->lpUsbFuncs;
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(settings->hDevice);
    if (!info) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: GetDeviceInfo failed, attach ends.\r\n");
        return 0;
    }
    SetTerminalSuspended(true);
    for (ModemChannel *c = gModem.pFirstChannel; c && !Closing(); c = c->Flink) PrepareChannel(c);
    if (Closing()) return 0;

    // The settings are read before the driver is marked active: the direct-IP
    // threads, started at attach, run as soon as it is.
    ReadPowerSettings();
    SetEvent(hDriverActiveEvent);
    // The activity thread needs a non-zero idle time and a USB stack that offers both suspend and
    // resume; with any of these missing it is not started.
    if (gdwIdleTimeout && f->lpSuspendDevice && f->lpResumeDevice) hActivityThread = StartThread(ActivityThread, &gModem);
    if (gdwIdleTimeout && !hActivityThread)
        NKDbgPrintfW(u"Wanbridge: Error %08x In ActivityThread CreateThread\r\n", GetLastError());
    // A pass of its own, so that the ready events of all channels exist before the first data
    // thread starts in the loop below.
    for (ModemChannel *c = gModem.pFirstChannel; c; c = c->Flink) {
        if (c->pInterruptEndpoint && c->hInterruptPipe) c->hInterruptThreadReadyEvent = NewEvent();
        if (c->pBulkInEndpoint && c->hBulkInPipe) c->hBulkInThreadReadyEvent = NewEvent();
        if (c->pBulkOutEndpoint && c->hBulkOutPipe) c->hBulkOutThreadReadyEvent = NewEvent();
    }
    for (ModemChannel *c = gModem.pFirstChannel; c; c = c->Flink) StartChannelThreads(c);
    if (Closing()) return 0;

    if (gModem.bQmiChannelEnabled) {
        if (gDeviceRemoteWakeup) {
            NKDbgPrintfW(u"Enabling device remote wakeup 0\r\n");
            SendInitControlRequests(0, ZQ_MODEM_SET_DEVICE_REMOTE_WAKEUP, 0);
        }
        if (gEnableDataBundle) {
            NKDbgPrintfW(u"Enabling data bundle 1\r\n");
            SendInitControlRequests(0, ZQ_MODEM_ENABLE_DATA_BUNDLE, 1);
        }
    }
    UsbSetHostSleepPowerState(HOST_SLEEP_NONE);
    if (Closing()) return 0;

    if (gModem.bQmiChannelEnabled) StartQmiClients();
    if (Closing()) return 0;

    WCHAR id[32];
    // Each number is padded to four hex digits: vendor 0x12AB and product 0x34 give
    // VID_12AB&PID_0034. The size passed on is in bytes and includes the terminator, here 18
    // characters or 36 bytes.
    _snwprintf(id, 32, u"VID_%4.4X&PID_%4.4X", info->Descriptor.idVendor, info->Descriptor.idProduct);
    SetRegistryString(HKEY_CURRENT_USER, kMakerKey, u"DeviceID", id, DWORD((wcslen(id) + 1) * sizeof(WCHAR)));
    if (Closing()) return 0;
    PublishPresence();
    NKDbgPrintfW(u"Wanbridge USBDeviceAttachThread: exit\r\n");
    return 0;
}

// TRUE is returned only for the close notice, after the whole stop sequence has finished. The
// suspend and resume notices are passed to the power code and return FALSE, as do unknown codes.
BOOL USBDeviceNotifications(LPVOID context, DWORD code, LPDWORD *, LPDWORD *, LPDWORD *, LPDWORD *) {
    switch (code) {
        case USB_SUSPENDED_DEVICE:
            OnSuspendedNotification();
            DEBUGMSG(ZONE_POWER, (u"Received USB_SUSPENDED_DEVICE, tc = %d\r\n", GetTickCount()));
            return FALSE;
        case USB_RESUMED_DEVICE:
            OnResumedNotification();
            DEBUGMSG(ZONE_POWER, (u"Received USB_RESUMED_DEVICE, tc = %d\r\n", GetTickCount()));
            return FALSE;
        case USB_CLOSE_DEVICE:
            StopModule();
            return TRUE;
        default:
            NKDbgPrintfW(u"Wanbridge Unhandled USB notification dwCode = %d\r\n", code);
            return FALSE;
    }
}

HANDLE GetDriverActiveEvent() { return hDriverActiveEvent; }

BYTE InterfaceAfterFailedPowerCall() {
    // Nothing sets an alternate interface: keep the current one then.
    return gModem.pAlternateInterface ? gModem.pAlternateInterface->Descriptor.bInterfaceNumber
                                      : gModem.bSuspendInterfaceNumber;
}

void BindAdapterContext(void *adapter) {
    // The data threads use the adapter under these locks, so an unbind (the
    // miniport's halt) returns only when no use is left. The idle check reads
    // only the send queue's event, through the handle kept here (a handle the
    // halt has closed reads as not signalled).
    EnterCriticalSection(&csAdapterTx);
    // Both locks are held together, transmit before receive, and released in reverse. Other code
    // that needs both has to take them in this order or it can deadlock with a bind.
    EnterCriticalSection(&csAdapterRx);
    if (ModemChannel *c = FirstChannelWithFunction(u"PDP")) {
        c->pAdapter = adapter;
        const NdisDataPath *ndis = GetNdisDataPath();
        // The idle check reads this handle without either lock, so the store is atomic to keep
        // that read whole. It becomes null on an unbind or when no NDIS data path is installed.
        std::atomic_ref<HANDLE>(c->hSendQueueEvent)
            .store(adapter && ndis ? ndis->SendQueueEvent(adapter) : nullptr, std::memory_order_relaxed);
    }
    gModem.qmi.pAdapter = adapter;
    LeaveCriticalSection(&csAdapterRx);
    LeaveCriticalSection(&csAdapterTx);
}

// Reads byte 7 of the indication, so eight bytes are the minimum and a 7-byte one is dropped. It
// does no more than set the DHCP discover event, which leaves the work to whoever waits on it and
// keeps the WDS client's callback short.
void DirectIpPacketStatusCallback(void *, const BYTE *message, DWORD length) {
    if (length < 8) {
        NKDbgPrintfW(u"Wanbridge DirectIpPacketStatusCallback: indication of %d bytes is too short, dropped.\r\n",
                     length);
        return;
    }
    if (message[7] == 2 && hDhcpDiscoverEvent) SetEvent(hDhcpDiscoverEvent);
}

}  // namespace wanbridge
