// What the QMI client device and the serial ports share besides the serial
// emulation: the power device controls, the bus wake-up of the first open,
// the wait for system readiness and the module-wide counts.
#include <cstring>

#include "seams.h"
#include "serial_port.h"

namespace wanbridge {

// Moves the device between power states on request, answers the vendor controls and does the bus
// wake-up and start-up delay for opens. HandlePowerIoctl turns a requested D-state into host
// sleep, suspend of the interface and QMI power-save settings, then records it in gDevicePwrState,
// written under csPower. gOpenedPortCnt, read under csOpenClose, tells it whether handles other
// than the requesting one are open, and tells WakeBusForFirstOpen whether the bus may be asleep.
DWORD gOpenedPortCnt;
DWORD gDevicePwrState;
DWORD NmeaPortOpen;

// Polls without blocking. A missing event or a failed wait counts as gone, so callers stop using
// the device when in doubt.
BOOL DeviceGone() {
    if (!hDeviceCloseEvent) return TRUE;
    DWORD r = WaitForSingleObject(hDeviceCloseEvent, 0);
    return r != WAIT_TIMEOUT;
}

// Has to run before the new open is counted: with gOpenedPortCnt already at 1 it would return
// without waking anything. The lock is released before the power calls.
void WakeBusForFirstOpen() {
    EnterCriticalSection(&csOpenClose);
    const DWORD open = gOpenedPortCnt;
    LeaveCriticalSection(&csOpenClose);
    if (open != 0 || gdwIdleTimeout == 0) return;
    // Reported in two steps: FALSE before the resume is tried, and TRUE only when it succeeded.
    SetDeviceStateActive(FALSE);
    if (ZEQUSBPowerControl(TRUE, FALSE, nullptr)) SetDeviceStateActive(TRUE);
}

// Opens without read or write access are not delayed, nor are those on a system without the
// start-up shortcut. An open at tick 45000 sleeps the remaining 15000 ms.
void WaitForSystemReadiness(DWORD access, LPCWSTR deviceText, LPCWSTR portName) {
    if (!(access & (GENERIC_READ | GENERIC_WRITE))) return;
    const DWORD now = GetTickCount();
    if (now >= 60000) return;
    if (GetFileAttributesW(u"\\Windows\\StartUp\\Welcome.lnk") == INVALID_FILE_ATTRIBUTES) return;
    NKDbgPrintfW(deviceText, portName, now);
    Sleep(60000 - now);
}

// The return value says only whether the code belongs here; success or failure of the request is
// in *result.
bool HandleVendorIoctl(DWORD code, const BYTE *in, DWORD inSize, BYTE *out, DWORD outSize, BOOL *result) {
    if (code == kIoctlGetModeCode) {
        DWORD mode = 0;
        *result = out && outSize >= 4 && UsbGetModeCode(&mode);
        if (*result) Put32(out, mode);
    } else if (code == kIoctlSendVendorParameters) {
        DWORD values[9];
        *result = in && inSize >= 36;
        if (*result) {
            // Nine 32-bit values from a 36-byte input; the last one is read at offset 32.
            for (int i = 0; i < 9; ++i) values[i] = Le32(in + 4 * i);
            *result = UsbSendVendorParameters(values);
        }
    } else if (code == kIoctlVendorCommand1) {
        *result = UsbVendorCommand1();
    } else {
        return false;
    }
    return true;
}

BOOL IsPowerIoctl(DWORD code) {
    return code == IOCTL_POWER_CAPABILITIES || code == IOCTL_POWER_GET || code == IOCTL_POWER_SET;
}

namespace {

// The control-service object, or null (with a log line) when the QMI channel
// is off or its set-up failed.
CtlService *ControlService() {
    CtlService *ctl = gModem.bQmiChannelEnabled ? gModem.qmi.pCtlService : nullptr;
    if (!ctl) NKDbgPrintfW(u"Wanbridge: QMI channel not available, QMI power-save request skipped.\r\n");
    return ctl;
}

void SetPowerSaveModeIfFiltering(DWORD mode) {
    // Tested before ControlService, so that no "not available" line is logged when filtering is
    // off.
    if (!gQmiFilteringSupport) return;
    if (CtlService *ctl = ControlService()) ctl->SetPowerSaveMode(mode);
}

void FilterStepD2(bool serialPort) {
    if (!gQmiFilteringSupport) return;
    CtlService *ctl = ControlService();
    if (!ctl) return;
    if (serialPort) {
        // The count is limited to the table's size so that the loop cannot run past its end.
        const DWORD n = gQmiFilterCnt < kQmiFilterEntries ? gQmiFilterCnt : kQmiFilterEntries;
        for (DWORD i = 0; i < n; ++i) {
            // The low byte is the id and the next byte goes in as the second argument: an entry of
            // 0x092E would send 0x09 and 0x002E, the pair the QMI device uses below.
            const WORD id = WORD(gQmiFilter[i] & 0xFF);
            DWORD error = 0;
            if (ctl->ConfigPowerSaveSetting(1, BYTE(gQmiFilter[i] >> 8), 1, &id, &error))
                NKDbgPrintfW(u"Set QMIFiltering success.\r\n");
            else
                NKDbgPrintfW(u"Set QMIFiltering failed, %d\r\n", error);
        }
    } else {
        const WORD id = 0x002E;
        DWORD error = 0;
        if (ctl->ConfigPowerSaveSetting(1, 0x09, 1, &id, &error))
            NKDbgPrintfW(u"Set QMIFiltering ok\r\n");
        else
            NKDbgPrintfW(u"Set QMIFiltering failed, %d\r\n", error);
    }
    // Sent even when settings above failed, since failures are only logged. The pause then delays
    // the caller's host sleep and suspend by one second.
    ctl->SetPowerSaveMode(1);
    Sleep(1000);
}

// A failure is logged and not returned, so the state change goes on regardless. `dx` is used only
// in the message.
void HostSleep(DWORD state, DWORD dx) {
    if (!UsbSetHostSleepPowerState(state))
        NKDbgPrintfW(state == HOST_SLEEP_TOTALLY
                         ? u"Fail UsbSetHostSleepPowerState (HOST_SLEEP_TOTALLY) when handling D%d\r\n"
                         : u"Fail UsbSetHostSleepPowerState (HOST_SLEEP_NONE) when handling D%d\r\n",
                     dx);
}

}  // namespace

// The power manager reads the answer as its 48-byte record.
static_assert(sizeof(POWER_CAPABILITIES) == 48);

// Any code other than the first two is handled as IOCTL_POWER_SET, so callers have to filter with
// IsPowerIoctl first.
BOOL HandlePowerIoctl(OpenHandle *, DWORD code, BYTE *out, DWORD outSize, DWORD *returned, bool serialPort) {
    if (code == IOCTL_POWER_CAPABILITIES) {
        if (!out || outSize < sizeof(POWER_CAPABILITIES)) return TRUE;
        if (returned) {
            POWER_CAPABILITIES caps;
            std::memset(&caps, 0, sizeof(caps));
            // D0, D2 and D3 give 1 | 4 | 8 = 0x0D, the value logged below.
            caps.DeviceDx = DX_MASK(D0) | DX_MASK(D2) | DX_MASK(D3);
            caps.WakeFromDx = DX_MASK(D2) | DX_MASK(D3);
            for (int i = 0; i < 5; ++i) caps.Power[i] = caps.Latency[i] = 0xFFFFFFFF;
            std::memcpy(out, &caps, sizeof(caps));
            *returned = sizeof(caps);
        }
        EnterCriticalSection(&csPower);
        gDevicePwrState = 0;
        LeaveCriticalSection(&csPower);
        NKDbgPrintfW(serialPort ? u"ZeqComp returns Dx=0x%x for IOCTL_POWER_CAPABILITIES\r\n"
                                : u"Wanbridge returns Dx=0x%x for IOCTL_POWER_CAPABILITIES\r\n",
                     0x0D);
        return TRUE;
    }
    if (code == IOCTL_POWER_GET) {
        if (out && outSize >= 4) {
            Put32(out, gDevicePwrState & 0xFF);
            if (returned) *returned = 4;
        }
        return TRUE;
    }
    // IOCTL_POWER_SET
    const DWORD prev = gDevicePwrState;
    if (!out || outSize < 4) {
        NKDbgPrintfW(u"IOCTL_POWER_SET failed bcos %d < %d\r\n", outSize, 4);
        return FALSE;
    }
    // The wanted state arrives in the output buffer, and only its first byte is read.
    const DWORD want = out[0];
    NKDbgPrintfW(u"ZEQUSB about to handle IOCTRL_POWER_SET (D%d state), prevState (D%d) tickCount = %d\r\n", want,
                 prev, GetTickCount());
    EnterCriticalSection(&csOpenClose);
    // Leaves out the handle this request came through. Signed, so a count of 0 gives -1 and not a
    // huge number.
    const LONG others = LONG(gOpenedPortCnt) - 1;
    LeaveCriticalSection(&csOpenClose);
    if (want == prev) {
        NKDbgPrintfW(u"D%d state received but the last state was already D%d\r\n", want, prev);
        // The state can read D0 while host sleep is still on (the
        // capabilities request resets the state): clear it all the same.
        if (want == 0 && g_IsTerminalSuspended) HostSleep(HOST_SLEEP_NONE, want);
    } else {
        if (want == 2 || want == 3) {
            // The new state holds before the port is suspended: the activity
            // thread reads it when the suspend reaches it.
            EnterCriticalSection(&csPower);
            gDevicePwrState = want;
            LeaveCriticalSection(&csPower);
        }
        if (want == 3) {
            HostSleep(HOST_SLEEP_TOTALLY, want);
            EnterCriticalSection(&csPower);
            if (!serialPort) SetDeviceStateInActive(TRUE);
            SetDeviceStateInActive(FALSE);
            LeaveCriticalSection(&csPower);
        } else if (want == 2) {
            FilterStepD2(serialPort);
            // Suspends only when coming from D0 with another handle open. From D3 to D2 just the
            // filter step runs and the state is recorded.
            if (prev == 0 && others > 0) {
                if (gSavePowerInD2) HostSleep(HOST_SLEEP_TOTALLY, want);
                if (gdwIdleTimeout != 0) {
                    EnterCriticalSection(&csPower);
                    ZEQUSBPowerControl(TRUE, TRUE, nullptr);
                    if (!serialPort) SetDeviceStateInActive(TRUE);
                    SetDeviceStateInActive(FALSE);
                    LeaveCriticalSection(&csPower);
                }
            }
        } else if (want == 0 && (others > 0 || g_IsTerminalSuspended)) {
            // Host sleep is cleared whenever it is on, also when only the
            // power manager's handle is open.
            HostSleep(HOST_SLEEP_NONE, want);
            SetPowerSaveModeIfFiltering(0);
        } else {
            // Reached for D0 when no other handle is open and host sleep is off, and for states
            // that are not advertised, such as D1.
            SetPowerSaveModeIfFiltering(0);
            NKDbgPrintfW(u"Unhandled D%d state\r\n", want);
        }
        // D1 and values above 3 are not recorded, so the compare below fails and the request
        // returns FALSE. D0 is recorded only here, after its work is done.
        if (want != 1 && want <= 3) {
            EnterCriticalSection(&csPower);
            gDevicePwrState = want;
            LeaveCriticalSection(&csPower);
        }
    }
    if (returned) *returned = 4;
    const BOOL ok = gDevicePwrState == want;
    NKDbgPrintfW(u"ZEQUSB Handled IOCTRL_POWER_SET (D%d state), (prevDState = D%d), actualOpennedPortCnt = %d => "
                 u"status = %d, tickCount = %d\r\n",
                 want, prev, others, ok, GetTickCount());
    return ok;
}

}  // namespace wanbridge
