// A USB client driver for the stack's tests: takes every device it is
// offered, registers for notifications and records what the stack did.
// Included by usbtest_a.cpp and usbtest_b.cpp (two drivers, two libraries)
// and by the tests, which reach the record through UsbTestGetState().
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/usb.h"
#include "ce/usb_bus.h"

struct UsbTestNote {
    DWORD code;    // USB_CLOSE_DEVICE ... or kUsbTestRoutine for a completion routine
    DWORD thread;  // thread it ran on
};
inline constexpr DWORD kUsbTestRoutine = 0x100;

struct UsbTestState {
    std::mutex m;
    int attaches = 0;
    int installs = 0;
    USB_HANDLE device = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    std::vector<LPCUSB_INTERFACE> interfaces;  // lpInterface of each attach
    USB_DRIVER_SETTINGS settings{};
    std::u16string uniqueId;
    DWORD attachThread = 0;
    std::vector<UsbTestNote> notes;
    // A transfer whose state the close notification records.
    USB_TRANSFER watch = nullptr;
    BOOL watchCompleteAtClose = FALSE;
    // Registers for notifications and then refuses the device.
    bool refuse = false;
    DWORD watchErrorAtClose = 0;
    // Suspended and resumed notifications are also handed to this routine
    // (a driver's code linked into a test), outside the record's lock.
    LPDEVICE_NOTIFY_ROUTINE forwardPower = nullptr;
    LPVOID forwardParam = nullptr;
};

typedef UsbTestState *(*PFN_USBTEST_STATE)();

// Completion routine that tests pass with a UsbTestState as its parameter.
inline DWORD UsbTestRoutine(LPVOID p) {
    auto *st = static_cast<UsbTestState *>(p);
    std::lock_guard lk(st->m);
    st->notes.push_back({kUsbTestRoutine, GetCurrentThreadId()});
    return 0;
}

// The record of a loaded test driver library (null when it has none).
inline UsbTestState *UsbTestStateOf(HMODULE lib) {
    auto fn = lib ? reinterpret_cast<PFN_USBTEST_STATE>(
                        reinterpret_cast<void (*)()>(GetProcAddressW(lib, u"UsbTestGetState")))
                  : nullptr;
    return fn ? fn() : nullptr;
}

// A completion routine held until `release` is set (it sets `entered` first);
// with `self` set it closes its own transfer before it returns.
struct UsbTestHeldRoutine {
    HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    LPCUSB_FUNCS funcs = nullptr;
    USB_TRANSFER self = nullptr;
    std::atomic<bool> returned{false};
    UsbTestHeldRoutine() = default;
    UsbTestHeldRoutine(const UsbTestHeldRoutine &) = delete;
    UsbTestHeldRoutine &operator=(const UsbTestHeldRoutine &) = delete;
    ~UsbTestHeldRoutine() {
        CloseHandle(entered);
        CloseHandle(release);
    }
    static DWORD Run(LPVOID p) {
        auto *h = static_cast<UsbTestHeldRoutine *>(p);
        SetEvent(h->entered);
        WaitForSingleObject(h->release, INFINITE);
        if (h->self) h->funcs->lpCloseTransfer(h->self);
        h->returned = true;
        return 0;
    }
};

// Closes a transfer (a thread's procedure) and notes whether its held
// routine had returned by then.
struct UsbTestCloser {
    LPCUSB_FUNCS funcs;
    USB_TRANSFER t;
    UsbTestHeldRoutine *routine;
    bool routineHadReturned = false;
    static DWORD Run(LPVOID p) {
        auto *c = static_cast<UsbTestCloser *>(p);
        c->funcs->lpCloseTransfer(c->t);
        c->routineHadReturned = c->routine->returned;
        return 0;
    }
};

#ifdef USBTEST_DRIVER_NAME
static UsbTestState g_state;

static BOOL UsbTestNotify(LPVOID p, DWORD code, LPDWORD *, LPDWORD *, LPDWORD *, LPDWORD *) {
    auto *st = static_cast<UsbTestState *>(p);
    if (code == USB_SUSPENDED_DEVICE || code == USB_RESUMED_DEVICE) {
        LPDEVICE_NOTIFY_ROUTINE fn;
        LPVOID param;
        {
            std::lock_guard lk(st->m);
            fn = st->forwardPower;
            param = st->forwardParam;
        }
        if (fn) fn(param, code, nullptr, nullptr, nullptr, nullptr);
    }
    std::lock_guard lk(st->m);
    st->notes.push_back({code, GetCurrentThreadId()});
    if (code == USB_CLOSE_DEVICE && st->watch) {
        st->watchCompleteAtClose = st->funcs->lpIsTransferComplete(st->watch);
        DWORD bytes = 0;
        st->funcs->lpGetTransferStatus(st->watch, &bytes, &st->watchErrorAtClose);
    }
    return TRUE;
}

extern "C" CE_API UsbTestState *UsbTestGetState() { return &g_state; }

extern "C" CE_API BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                       LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                       LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD) {
    *fAcceptControl = FALSE;
    if (!lpUsbFuncs->lpGetDeviceInfo(hDevice)) return FALSE;
    std::lock_guard lk(g_state.m);
    if (g_state.refuse) {
        lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, UsbTestNotify, &g_state);
        ++g_state.attaches;
        return FALSE;
    }
    if (g_state.device != hDevice) {
        lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, UsbTestNotify, &g_state);
        g_state.notes.clear();
        g_state.interfaces.clear();
    }
    ++g_state.attaches;
    g_state.device = hDevice;
    g_state.funcs = lpUsbFuncs;
    g_state.interfaces.push_back(lpInterface);
    g_state.settings = *lpDriverSettings;
    g_state.uniqueId = szUniqueDriverId;
    g_state.attachThread = GetCurrentThreadId();
    *fAcceptControl = TRUE;
    return TRUE;
}

extern "C" CE_API BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
    {
        std::lock_guard lk(g_state.m);
        ++g_state.installs;
    }
    return ce::usb::RegisterClientDriver(ce::usb::ClassGroup(0xFE), USBTEST_DRIVER_NAME, szDriverLibFile);
}
#endif
