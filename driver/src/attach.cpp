// Where Wanbridge meets the platform: the entry point, the USB client exports
// and the attach of a module in application mode.
#include <cstring>

#include "data_path.h"
#include "kit/device_ids.h"
#include "ndis_miniport.h"
#include "seams.h"
#include "wanbridge.h"

extern "C" {
// The names belong to the bits of the zone mask, from bit 0 up. 0xD05B sets bits 0, 1, 3, 4, 6,
// 12, 14 and 15, so Init, (De)Attach, Write HIP, Read HIP, Power, Info, Warnings and Errors start
// enabled.
DBGPARAM dpCurSettings = {
    u"wanbridgedll",
    {u"Init", u"(De)Attach", u"Interrupt Pipe", u"Write HIP", u"Read HIP", u"IoControl", u"Power", u"Event",
     u"HW Control", u"Read", u"Write", u"IO data", u"Info", u"Function", u"Warnings", u"Errors"},
    0xD05B};
}

namespace wanbridge {

// The one module the driver serves at a time. A non-null hDevice marks it as claimed, which is
// what USBDeviceAttach tests.
ModemDevice gModem;
// Static storage, because the attach thread is given its address and can still be running after
// USBDeviceAttach has returned.
AttachSettings gAttachSettings;
WCHAR gSettingsPath[256];
// hDriverActiveEvent is made by DllEntry and lasts as long as the library; the others in this list
// are made anew for a module by CreateModuleEvents.
HANDLE hDriverActiveEvent, hDeviceCloseEvent, hUSBSuspendEvent, hUSBResumeEvent, hActivityEvent, hDeviceResumedEvent,
    hPortRemoteWakeup, hArpResponseEvent, hDhcpDiscoverEvent, hDhcpRequestEvent;
HANDLE hHardwarePresentEvent, hHardwareAbsentEvent;
CRITICAL_SECTION csPower, csOpenClose;
DWORD gUseNdisConfiguration, gOnWindowsMobile;
std::atomic<DWORD> g_IsTerminalSuspended;
DWORD gdwIdleTimeout, gdwResumeDetectInterval, gSavePowerInD2, gDefaultTransferSize, gDriverHandleARP,
    gQmiFilteringSupport, gQmiFilterCnt, gQmiFilter[kQmiFilterEntries], gEnableDataBundle, gDeviceRemoteWakeup;
DWORD gInterfaceSwitch, gTlpParserState, gSuspendNotified;
// Thread start and thread creation are reached through pointers, so either can be replaced; a
// creator that returns null sends USBDeviceAttach down its undo path.
LPTHREAD_START_ROUTINE gAttachThreadStart = USBDeviceAttachThread;
HANDLE (*gpfnCreateThread)(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) = CreateThread;

namespace {

// Keeps a repeated DLL_PROCESS_ATTACH from making the locks and events twice. The detach clears
// it, so a later load sets them up again.
bool g_loadedOnce;

bool SameText(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a, b) == 0; }

// Adds at the tail, so the list keeps the order in which the interfaces were scanned, and
// FirstChannelWithFunction finds the earliest match. The first channel gets a null Blink and
// becomes both ends of the list.
void AppendChannel(ModemChannel *c) {
    c->Blink = gModem.pLastChannel;
    c->Flink = nullptr;
    if (gModem.pLastChannel)
        gModem.pLastChannel->Flink = c;
    else
        gModem.pFirstChannel = c;
    gModem.pLastChannel = c;
}

// Logs a found MDLM detail descriptor.
void LogDiscriminator(BYTE discriminator, BYTE control, BYTE data) {
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Discriminator 0x%x ControlCapabilities 0x%x DataCapabilities 0x%x\r\n",
                 discriminator, control, data);
}

// Copies the ATPPP port's Index and FriendlyName for the radio interface layer.
void PublishAtPort(LPCWSTR portKey) {
    WCHAR target[128];
    _snwprintf(target, 128, u"%s\\%s", kMakerKey, u"RIL\\CDMAData");
    // Each value is written only after it was read, so a port key without an Index or FriendlyName
    // leaves what the target already holds.
    DWORD index = 0;
    if (GetRegistryDword(HKEY_LOCAL_MACHINE, portKey, u"Index", &index) == ERROR_SUCCESS)
        SetRegistryDword(HKEY_CURRENT_USER, target, u"Index", index);
    WCHAR unimodem[160];
    _snwprintf(unimodem, 160, u"%s\\Unimodem", portKey);
    // 100 bytes are read; one more character keeps the name terminated.
    WCHAR name[51] = {};
    if (GetRegistryString(HKEY_LOCAL_MACHINE, unimodem, u"FriendlyName", name, 100) == ERROR_SUCCESS) {
        name[50] = 0;
        // The size is in bytes and counts the terminator: a name of five characters is stored as
        // 12 bytes.
        SetRegistryString(HKEY_CURRENT_USER, target, u"FriendlyName", name, DWORD((wcslen(name) + 1) * sizeof(WCHAR)));
    }
}

// Reads the interface's values and, by its Function, loads its stream device.
void SetUpChannel(ModemChannel *c, LPCUSB_INTERFACE iface) {
    const DWORD n = c->dwInterfaceNumber;
    // The low two bits of bmAttributes are the transfer type, and the direction comes from the
    // address. If an interface has several endpoints of one kind, the last one stays in the
    // channel; an interrupt OUT endpoint matches no branch and is passed over.
    for (DWORD e = 0; e < iface->Descriptor.bNumEndpoints && iface->lpEndpoints; ++e) {
        LPCUSB_ENDPOINT ep = &iface->lpEndpoints[e];
        const BYTE addr = ep->Descriptor.bEndpointAddress, type = ep->Descriptor.bmAttributes & 3;
        if (type == USB_ENDPOINT_TYPE_BULK && USB_ENDPOINT_DIRECTION_IN(addr)) {
            c->pBulkInEndpoint = ep;
            c->dwBulkInAddress = addr;
            NKDbgPrintfW(u"Endpoint %x bulk in\r\n", addr);
        } else if (type == USB_ENDPOINT_TYPE_BULK) {
            c->pBulkOutEndpoint = ep;
            c->dwBulkOutAddress = addr;
            NKDbgPrintfW(u"Endpoint %x bulk out\r\n", addr);
        } else if (type == USB_ENDPOINT_TYPE_INTERRUPT && USB_ENDPOINT_DIRECTION_IN(addr)) {
            c->pInterruptEndpoint = ep;
            c->dwInterruptAddress = addr;
            NKDbgPrintfW(u"Endpoint %x interrupt\r\n", addr);
        }
    }
    WCHAR key[160];
    // The interface's own settings sit in a subkey named by its number in decimal, below the
    // module's key; interface 3 reads from "<module path>\3".
    _snwprintf(key, 160, u"%s\\%d", gAttachSettings.ModuleSettingPath, n);
    // At most 16 bytes with the terminator: seven characters.
    WCHAR function[8] = {};
    // A value that fills all 16 bytes without a terminator passes the read but leaves wcsnlen at
    // 8, so it is handled like a missing one. What passes has at most seven characters.
    if (GetRegistryString(HKEY_LOCAL_MACHINE, key, u"Function", function, 16) != ERROR_SUCCESS ||
        wcsnlen(function, 8) >= 8) {
        wcscpy(c->Function, u"UNSUPPORTED");
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to retrieve channel function for interface %d.\r\n", n);
    } else {
        wcscpy(c->Function, function);
    }
    // These three are optional, so no result is checked; USBDeviceAttach zeroed the record before
    // handing it over.
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearInEPFeature", &c->ClearInEPFeature);
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearOutEPFeature", &c->ClearOutEPFeature);
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearIntEPFeature", &c->ClearIntEPFeature);
    // The separate flag tells a configured value of 0 from a value that is absent, which
    // SetControlLineState alone could not show.
    if (GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"SetControlLineState", &c->SetControlLineState) == ERROR_SUCCESS) {
        c->bControlLineStateConfigured = 1;
    } else {
        c->SetControlLineState = 0;
        c->bControlLineStateConfigured = 0;
        NKDbgPrintfW(u"Unable to retrieve ControlLineState info from %s.", key);
        NKDbgPrintfW(u"ControlLineState is not set by default.");
    }
    if (GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"SetLineCoding", &c->SetLineCoding) != ERROR_SUCCESS) {
        c->SetLineCoding = 0;
        NKDbgPrintfW(u"Unable to retrieve LineCoding info from %s.", key);
        NKDbgPrintfW(u"LineCoding is not set by default.");
    }

    WCHAR portKey[128];
    // The Function text completes the name of the port's registry key: "ATPPP" leads to
    // "ZQUlvoATPPP" under the maker key.
    _snwprintf(portKey, 128, u"%s\\%s%s", kMakerKey, u"ZQUlvo", c->Function);
    // The channel stays in the list, with its endpoints recorded but no stream device behind it.
    if (SameText(c->Function, u"UNSUPPORTED")) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: skipping interface %d\r\n", n);
        return;
    }
    // A PDP channel gets no stream device here; its endpoints and settings stay in the list, where
    // FirstChannelWithFunction can find them.
    if (SameText(c->Function, u"PDP")) return;
    const bool atPort = SameText(c->Function, u"ATPPP");
    if (!atPort)
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Activating generic serial interface on USB interface %d from registry "
                     u"%s\r\n",
                     n, portKey);
    // The channel itself goes along as the activation parameter, which the device manager passes
    // to the stream driver's init. Endpoints and line settings must therefore be filled in before
    // this call. On failure the channel remains listed with a null handle.
    c->m_hPortDeviceHandle = ActivateDeviceEx(portKey, nullptr, 0, c);
    if (!c->m_hPortDeviceHandle) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: ActivateDevice FAIL, PortRegistry = %s\r\n", portKey);
        return;
    }
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: %s channel activated.\r\n", c->Function);
    if (atPort) PublishAtPort(portKey);
}

// Fills the driver-wide settings from the current user's key, with a fallback for what is absent.
// It has to run before the interface scan, which uses gUseNdisConfiguration to decide where the
// QMI interface goes.
void ReadGeneralSettings() {
    DWORD v = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"UseNdisConfiguration", &v) == ERROR_SUCCESS) {
        gUseNdisConfiguration = v;
    } else {
        WCHAR platform[64] = {};
        // The buffer starts empty, and any name other than "PocketPC" (compared without case)
        // selects the NDIS configuration, an empty one included.
        SystemParametersInfoW(SPI_GETPLATFORMTYPE, 64, platform, 0);
        if (SameText(platform, u"PocketPC")) {
            gUseNdisConfiguration = 0;
            gOnWindowsMobile = 1;
            NKDbgPrintfW(u"Wanbridge UseNdisConfiguration not found in registry, using RIL configuration on %s\r\n",
                         platform);
        } else {
            gUseNdisConfiguration = 1;
            gOnWindowsMobile = 0;
            NKDbgPrintfW(u"Wanbridge UseNdisConfiguration not found in registry, using NDIS configuration on %s\r\n",
                         platform);
        }
    }
    gDriverHandleARP = 0;
    GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"DriverHandleARP", &gDriverHandleARP);
    if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"MaxAllocateSizePerChunk", &gdwMaxAllocateSizePerChunk) !=
        ERROR_SUCCESS) {
        gdwMaxAllocateSizePerChunk = kDefaultMaxAllocateSizePerChunk;
        NKDbgPrintfW(u"Wanbridge Using Default gdwMaxAllocateSizePerChunk\r\n");
    }
    gQmiFilteringSupport = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"QmiFilteringSupport", &gQmiFilteringSupport) !=
        ERROR_SUCCESS)
        NKDbgPrintfW(u"Fail to read QmiFilteringSupport. Assume does not support\r\n");
    // The filter table is loaded whatever value QmiFilteringSupport has.
    ReadQmiFilters();
}

}  // namespace

// Builds "<maker>\USB\<vendor>_<product>" followed by one part for the device class and one for
// the interface class. Vendor 10, product 20, no device class information and interface class 255,
// 1, 2 end in "\USB\10_20\Default\255_1_2". A result longer than the caller's buffer is cut to
// chars - 1 characters and terminated; with chars 0 nothing is written.
void BuildModuleSettingPath(LPWSTR buffer, DWORD chars, LPCUSB_DRIVER_SETTINGS s) {
    WCHAR path[512];
    int n = _snwprintf(path, 512, u"%s\\%s\\%d_%d", kMakerKey, u"USB", s->dwVendorId, s->dwProductId);
    // Only the first number of a triple is tested for USB_NO_INFO; if it is set, "Default"
    // replaces all three.
    auto triple = [&](DWORD a, DWORD b, DWORD c) {
        // n is the length so far, or 512 once a part was cut. Stopping here keeps 512 - n from
        // reaching zero or wrapping, and path + n inside the array.
        if (n < 0 || n >= 512) return;
        int m = a == USB_NO_INFO ? _snwprintf(path + n, 512 - n, u"\\Default")
                                 : _snwprintf(path + n, 512 - n, u"\\%d_%d_%d", int(a), int(b), int(c));
        n = m < 0 ? 512 : n + m;
    };
    triple(s->dwDeviceClass, s->dwDeviceSubClass, s->dwDeviceProtocol);
    triple(s->dwInterfaceClass, s->dwInterfaceSubClass, s->dwInterfaceProtocol);
    path[511] = 0;
    if (!chars) return;
    // wcsncpy adds no terminator when the path fills the space, hence the explicit one after it.
    wcsncpy(buffer, path, chars - 1);
    buffer[chars - 1] = 0;
}

// Walks the descriptors by their bLength within `length` bytes.
void WalkMdlmDescriptors(const BYTE *config, DWORD length, BYTE *controlCaps, BYTE *dataCaps,
                         void (*found)(BYTE, BYTE, BYTE)) {
    // Remembers whether the descriptor just before was an MDLM one (subtype 0x12), since a detail
    // descriptor counts only directly after it. Any descriptor in between, even another detail,
    // clears the flag.
    bool afterMdlm = false;
    DWORD at = 0;
    // Two bytes must remain, because the length and the type are both read before the length can
    // be checked.
    while (at + 2 <= length) {
        const BYTE len = config[at];
        // A length of zero would never move the position on, and the loop would not end.
        if (len == 0) break;
        if (len > length - at) break;  // a descriptor that runs past the end is not read
        // 0x24 is the class-specific interface type of the USB communications class. The subtype
        // is the third byte, so a descriptor shorter than three bytes is not looked at as one.
        const bool cs = config[at + 1] == 0x24 && len >= 3;
        const BYTE subtype = cs ? config[at + 2] : 0;
        // Bytes up to offset 5 are read, hence a length of at least 6. The bits are ORed in, so
        // the caller must zero both bytes first. The bytes 06 24 13 00 01 02 after an MDLM
        // descriptor add 0x01 to the control capabilities and 0x02 to the data capabilities; the
        // callback gets discriminator 0 and the totals collected so far.
        if (cs && subtype == 0x13 && afterMdlm && len > 5) {
            *controlCaps |= config[at + 4];
            *dataCaps |= config[at + 5];
            if (found) found(config[at + 3], *controlCaps, *dataCaps);
        }
        afterMdlm = cs && subtype == 0x12;
        at += len;
    }
}

void ReadQmiFilters() {
    gQmiFilterCnt = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, u"QmiFilterCnt", &gQmiFilterCnt) != ERROR_SUCCESS) {
        gQmiFilterCnt = 0;
        NKDbgPrintfW(u"Fail to read QmiFilterCnt.\r\n");
    }
    // The table holds 15 entries: a larger count is cut to 15.
    if (gQmiFilterCnt > kQmiFilterEntries) {
        NKDbgPrintfW(u"QmiFilterCnt %d is more than %d, using %d.\r\n", gQmiFilterCnt, kQmiFilterEntries,
                     kQmiFilterEntries);
        gQmiFilterCnt = kQmiFilterEntries;
    }
    for (DWORD i = 0; i < gQmiFilterCnt; ++i) {
        // Sixteen characters are enough: the longest name, "QmiFilter14", takes eleven and a
        // terminator.
        WCHAR name[16];
        _snwprintf(name, 16, u"QmiFilter%d", i);
        if (GetRegistryDword(HKEY_CURRENT_USER, gSettingsPath, name, &gQmiFilter[i]) == ERROR_SUCCESS)
            NKDbgPrintfW(u"QmiFilter%d = 0x%x\r\n", i, gQmiFilter[i]);
        else
            NKDbgPrintfW(u"Fail to read QmiFilter%d.\r\n", i);
    }
}

// All are manual-reset except hActivityEvent, which resets itself when a wait is satisfied. Only
// hPortRemoteWakeup starts signaled. An event added here also belongs in the list of
// CloseModuleEvents, or its handle stays open after the module is gone.
void CreateModuleEvents() {
    hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hPortRemoteWakeup = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    hUSBSuspendEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hUSBResumeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hActivityEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hDeviceResumedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hArpResponseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hDhcpDiscoverEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hDhcpRequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CloseModuleEvents() {
    // Works on the addresses of the globals, so the handles themselves are cleared. The two events
    // that DllEntry makes are not in this list, because they outlast a module.
    for (HANDLE *h : {&hDeviceCloseEvent, &hPortRemoteWakeup, &hUSBSuspendEvent, &hUSBResumeEvent, &hActivityEvent,
                      &hDeviceResumedEvent, &hArpResponseEvent, &hDhcpDiscoverEvent, &hDhcpRequestEvent})
        CloseAndClear(h);
}

// Compares without case and returns null when no channel matches. A channel whose stream device
// failed to activate is still found, so callers must be ready for a null m_hPortDeviceHandle.
ModemChannel *FirstChannelWithFunction(LPCWSTR function) {
    for (ModemChannel *c = gModem.pFirstChannel; c; c = c->Flink)
        if (SameText(c->Function, function)) return c;
    return nullptr;
}

}  // namespace wanbridge

using namespace wanbridge;

extern "C" {

CE_API BOOL DllEntry(HANDLE hinst, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // One-time set-up of what lasts as long as the library; the detach branch takes it down.
        // The lines after this block run on every process attach.
        if (!g_loadedOnce) {
            g_loadedOnce = true;
            DEBUGREGISTER(hinst);
            // Set before any attach can happen, since ReadGeneralSettings and ReadQmiFilters read
            // from this path.
            _snwprintf(gSettingsPath, 256, u"%s\\%s", kMakerKey, u"USB");
            InitializeCriticalSection(&csDump);
            InitializeLibraryLocks();
            hDriverActiveEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Manual-reset, and signaled from the start unless the terminal is already marked as
            // suspended.
            hHostAwakeEvent = CreateEventW(nullptr, TRUE, g_IsTerminalSuspended ? FALSE : TRUE, nullptr);
            MiniportLibraryInit();
        }
        NKDbgPrintfW(u"+Tavrel CE Driver: DllEntry\r\n");
        ResetOpenPortTable();
    } else if (reason == DLL_PROCESS_DETACH) {
        // Events, library, port table and request ring are released first and the locks deleted
        // after them, so no release step runs with its lock already gone.
        CloseAndClear(&hDriverActiveEvent);
        CloseAndClear(&hHostAwakeEvent);
        MiniportLibraryRelease();
        ReleaseOpenPortTable();
        gModem.qmi.requestRing.Destroy();
        DeleteLibraryLocks();
        DeleteCriticalSection(&csDump);
        g_loadedOnce = false;
        // Logged last, so the counter shows what is left after all the releases above.
        NKDbgPrintfW(u"-Tavrel CE Driver: DllExit, gMemoryCounter = %d\r\n", gMemoryCounter);
    }
    return TRUE;
}

// Does nothing but log the name and report failure, so the driver cannot be installed through this
// export.
CE_API BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
    NKDbgPrintfW(u"USBInstallDriver is called for driver %s\r\n", szDriverLibFile ? szDriverLibFile : u"");
    return FALSE;
}

// Claims the device in gModem, checks its ids, class and configuration, then reads the descriptors
// and the registry settings, makes the module's lock and events, starts QMI and builds the channel
// list. What remains goes to the attach thread. Failures up to the descriptor read release the
// claim and return FALSE; later ones in QMI or a single channel are logged and the attach carries
// on, and only a missing attach thread undoes everything.
CE_API BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                            LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl, LPCUSB_DRIVER_SETTINGS lpDriverSettings,
                            DWORD dwUnused) {
    // Cleared before any check, so each early FALSE return also leaves control declined.
    if (fAcceptControl) *fAcceptControl = FALSE;
    NKDbgPrintfW(u"Wanbridge %s USBDeviceAttach() called, tickCount = %d\r\n", kDriverVersion, GetTickCount());
    WanbridgeDisplayMemoryStatus();
    if (!fAcceptControl || !lpUsbFuncs || !lpDriverSettings) return FALSE;

    // A further interface of the module already attached.
    if (gModem.hDevice && gModem.hDevice == hDevice) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach() returns AcceptControl right away!\r\n");
        *fAcceptControl = TRUE;
        return TRUE;
    }
    // Wait out a previous instance.
    for (int i = 0; i < 30 && IsSet(hDriverActiveEvent); ++i) Sleep(2000);
    // The loop above sleeps at most 30 times 2 seconds, so an attach can block for about a minute;
    // this new test decides whether the earlier instance has gone.
    if (IsSet(hDriverActiveEvent)) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach failed because previous driver instance is still loaded\r\n");
        return FALSE;
    }
    // Tested again after the wait, now for any device: gModem holds one module, so this call sets
    // up nothing further.
    if (gModem.hDevice) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach() returns AcceptControl right away!\r\n");
        *fAcceptControl = TRUE;
        return TRUE;
    }

    // The claim. From here on a failure has to go through refuse, or the next attach would find
    // the device taken.
    gModem.hDevice = hDevice;
    gModem.lpUSBDIFuncs = lpUsbFuncs;
    gTlpParserState = 0;
    ResetTlpReceiveState();
    // Gives back only the claim on gModem. Whatever else was set up by then must be undone by the
    // failing path itself.
    auto refuse = [] {
        gModem.hDevice = nullptr;
        return FALSE;
    };
    LPCUSB_DEVICE info = lpUsbFuncs->lpGetDeviceInfo(hDevice);
    if (!info) {
        NKDbgPrintfW(u"Wanbridge Error in GetDeviceInfo\r\n");
        return refuse();
    }
    const USB_DEVICE_DESCRIPTOR &dd = info->Descriptor;
    if (dd.idVendor != kit::ids::kVendorId || !kit::ids::IsAppProduct(dd.idProduct)) {
        LogUnsupportedModem(dd.idVendor, dd.idProduct);
        return refuse();
    }
    // Accepts the communications class (2), vendor-specific (0xFF) and 0, which in USB means that
    // the class is given by each interface.
    if (dd.bDeviceClass != 2 && dd.bDeviceClass != 0xFF && dd.bDeviceClass != 0) {
        NKDbgPrintfW(u"Wanbridge Invalid Device Class\r\n");
        return refuse();
    }
    LPCUSB_CONFIGURATION config = info->lpActiveConfig;
    if (!config || !config->lpInterfaces || config->dwNumInterfaces == 0 || !config->lpInterfaces[0].lpEndpoints) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Missing Configuration Descriptor Info!\r\n");
        return refuse();
    }

    // Made ahead of the first ZEQCreateMemory. The two failure paths below delete it themselves,
    // because refuse does not.
    InitializeCriticalSection(&csMemory);
    // wTotalLength covers the configuration descriptor with all interface, endpoint and
    // class-specific descriptors behind it, so a single read brings everything the MDLM walk
    // needs.
    const WORD total = config->Descriptor.wTotalLength;
    BYTE *configDesc = static_cast<BYTE *>(ZEQCreateMemory(total));
    if (!configDesc) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to allocate pConfigDesc!\r\n");
        DeleteCriticalSection(&csMemory);
        return refuse();
    }
    DWORD transferred = 0;
    if (!UsbGetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configDesc, total, &transferred)) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: GetDescriptor failed\r\n");
        ZEQFreeMemory(configDesc);
        DeleteCriticalSection(&csMemory);
        return refuse();
    }
    gModem.Attributes = config->Descriptor.bmAttributes;
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: bmAttributes 0x%x\r\n", gModem.Attributes);
    // Zeroed first because the walk only adds bits; otherwise those of an earlier module would
    // remain.
    gModem.ControlCapabilities = gModem.DataCapabilities = 0;
    // The walk is limited to what arrived: with a total of 200 and 150 transferred it stops at 150
    // and does not read the unfilled rest.
    WalkMdlmDescriptors(configDesc, transferred < total ? transferred : total, &gModem.ControlCapabilities,
                        &gModem.DataCapabilities, LogDiscriminator);
    ZEQFreeMemory(configDesc);

    // Clears what an earlier attach left, so DisableQMIChannel is 0 before its optional registry
    // value is read.
    std::memset(&gAttachSettings, 0, sizeof(gAttachSettings));
    gAttachSettings.hDevice = hDevice;
    gAttachSettings.lpUsbFuncs = lpUsbFuncs;
    gAttachSettings.lpInterface = lpInterface;
    gAttachSettings.szUniqueDriverId = szUniqueDriverId;
    gAttachSettings.fAcceptControl = fAcceptControl;
    gAttachSettings.lpDriverSettings = lpDriverSettings;
    gAttachSettings.dwUnused = dwUnused;
    BuildModuleSettingPath(gAttachSettings.ModuleSettingPath, 128, lpDriverSettings);
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: ModuleSettingPath %s\r\n", gAttachSettings.ModuleSettingPath);

    const LPCWSTR moduleKey = gAttachSettings.ModuleSettingPath;
    GetRegistryDword(HKEY_LOCAL_MACHINE, moduleKey, u"DisableQMIChannel", &gAttachSettings.DisableQMIChannel);
    gModem.bQmiVersionsRead = 0;
    DWORD qmiInterface = 0;
    // QMI needs an interface of its own, so a module with a single interface runs without it even
    // if the registry does not disable it.
    if (gAttachSettings.DisableQMIChannel || config->dwNumInterfaces == 1) {
        gModem.bQmiChannelEnabled = 0;
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Qmi channel disabled dwNumInterfaces %d, DisableQMIChannel %d\r\n",
                     config->dwNumInterfaces, gAttachSettings.DisableQMIChannel);
    } else {
        gModem.bQmiChannelEnabled = 1;
        GetRegistryDword(HKEY_LOCAL_MACHINE, moduleKey, u"QMIChannel", &qmiInterface);
        // Interface numbers are one byte in the descriptor, so only the low byte is kept for
        // comparison: 0x105 becomes 5.
        qmiInterface &= 0xFF;
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Qmi channel no:%d\r\n", qmiInterface);
    }
    gEnableDataBundle = gDeviceRemoteWakeup = 0;
    GetRegistryDword(HKEY_LOCAL_MACHINE, moduleKey, u"EnableDataBundle", &gEnableDataBundle);
    GetRegistryDword(HKEY_LOCAL_MACHINE, moduleKey, u"DeviceRemoteWakeup", &gDeviceRemoteWakeup);
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: EnableDataBundle %d, DeviceRemoteWakeup %d\r\n", gEnableDataBundle,
                 gDeviceRemoteWakeup);
    gModem.dwNumOfInterfaces = config->dwNumInterfaces;

    ReadGeneralSettings();

    // A null lpInterface means the driver was offered the whole device and not one interface; the
    // first interface is then examined.
    LPCUSB_INTERFACE offered = lpInterface ? lpInterface : &config->lpInterfaces[0];
    if (offered->Descriptor.bInterfaceClass == 2 || offered->Descriptor.bInterfaceClass == 0xFF)
        gModem.bSuspendInterfaceNumber = offered->Descriptor.bInterfaceNumber;
    else
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: ignoring non COMMUNICATION INTERFACE CLASS %u\r\n",
                     offered->Descriptor.bInterfaceClass);

    // The lock and the events exist before QMI, the stream devices, the removal notice and the
    // attach thread come into play.
    InitializeCriticalSection(&csOpenClose);
    gSuspendNotified = 0;
    CreateModuleEvents();
    MarkPowerAttached(true);

    if (gModem.bQmiChannelEnabled && !InitializeQMIChannel(qmiInterface)) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to initialize QMI channel.\r\n");
        // InitializeQMIChannel undid what it had set up: the module runs without QMI.
        gModem.bQmiChannelEnabled = 0;
    }

    // Starts an empty list; AppendChannel relies on both ends being null for the first entry.
    gModem.pFirstChannel = gModem.pLastChannel = nullptr;
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: dwNumOfInterfaces %d\r\n", gModem.dwNumOfInterfaces);
    for (DWORD i = 0; i < config->dwNumInterfaces; ++i) {
        LPCUSB_INTERFACE iface = &config->lpInterfaces[i];
        // An interface with alternate settings appears once per setting under the same number;
        // only setting 0 gets a channel.
        if (iface->Descriptor.bAlternateSetting != 0) continue;
        const DWORD number = iface->Descriptor.bInterfaceNumber;
        // With the RIL configuration (gUseNdisConfiguration 0) the QMI interface carries DirectIp
        // and gets no ModemChannel. If QMI is off or failed to start, or the NDIS configuration is
        // used, the same interface becomes an ordinary channel below.
        if (gModem.bQmiChannelEnabled && number == qmiInterface && gUseNdisConfiguration == 0) {
            NKDbgPrintfW(u"Wanbridge USBDeviceAttach: initializing DirectIp channel.\r\n");
            if (!InitializeDirectIpChannel(iface, gAttachSettings.ModuleSettingPath))
                NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to initialize DirectIp channel.\r\n");
            continue;
        }
        auto *c = static_cast<ModemChannel *>(ZEQCreateMemory(sizeof(ModemChannel)));
        // Running out of memory costs only this interface; the scan goes on with the next.
        if (!c) {
            NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to allocate memory for interface %d.\r\n", number);
            continue;
        }
        // SetUpChannel writes only the endpoints it finds, so the zeroes are what marks the others
        // as absent.
        std::memset(c, 0, sizeof(*c));
        c->dwInterfaceNumber = number;
        // Listed before it is set up, so the channel can be reached through gModem even when
        // SetUpChannel returns early.
        AppendChannel(c);
        SetUpChannel(c, iface);
    }
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Done scanning all %d USB interfaces\r\n", gModem.dwNumOfInterfaces);

    // The removal notice is registered before the attach thread starts, so a
    // module pulled at any point of the attach thread is stopped.
    if (!lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, USBDeviceNotifications, &gModem))
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to register the device notification routine.\r\n");
    *fAcceptControl = TRUE;
    // Started last, when the settings and the channel list it may use are complete.
    gModem.hAttachThread = gpfnCreateThread(nullptr, 0, gAttachThreadStart, &gAttachSettings, 0, nullptr);
    if (!gModem.hAttachThread) {
        NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Failed to create the attach thread, error %d.\r\n", GetLastError());
        // Unregistered before the stop sequence is called by hand, so that a removal arriving now
        // does not start it a second time.
        lpUsbFuncs->lpUnRegisterNotificationRoutine(hDevice, USBDeviceNotifications, &gModem);
        *fAcceptControl = FALSE;
        // Undo the attach: the stop sequence tears down what exists.
        USBDeviceNotifications(&gModem, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);
        return FALSE;
    }
    NKDbgPrintfW(u"Wanbridge USBDeviceAttach: Done, %d\r\n", TRUE);
    return TRUE;
}

}  // extern "C"

CE_DLL_ENTRY(DllEntry);
