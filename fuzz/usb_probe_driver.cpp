// A client driver that hands the records of every device offered to it to
// the fuzz program, then refuses the device.
#include "usb_probe.h"
#include "windows.h"

namespace {
FUZZ_USB_OBSERVER g_observer;
}

extern "C" CE_API void FuzzUsbProbeSetObserver(FUZZ_USB_OBSERVER observer) { g_observer = observer; }

extern "C" CE_API BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                       LPCWSTR, LPBOOL fAcceptControl, LPCUSB_DRIVER_SETTINGS, DWORD) {
    *fAcceptControl = FALSE;
    if (g_observer) g_observer(lpUsbFuncs->lpGetDeviceInfo(hDevice), lpInterface);
    return TRUE;
}
