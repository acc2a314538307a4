// The driver's code linked into a test or benchmark and run on a handle the
// USB stack's test client driver took of a simulated module in application
// mode: the client library, the plug, and the module-wide state as the
// attach leaves it (events with the port awake, locks).
#pragma once

#include <cstring>
#include <memory>
#include <new>

#include "ce/usb_bus.h"
#include "data_path.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "usbtest_driver.h"

namespace wanbridge::rig {

// Loads the test client driver ("usbtest_a.dll"); null when it is missing.
inline UsbTestState *LoadTestClient(HMODULE *lib) {
    *lib = LoadLibraryW(u"usbtest_a.dll");
    if (!*lib) return nullptr;
    auto fn =
        reinterpret_cast<PFN_USBTEST_STATE>(reinterpret_cast<void (*)()>(GetProcAddressW(*lib, u"UsbTestGetState")));
    return fn ? fn() : nullptr;
}

// Plugs a 9x15 module in application mode that the test client takes.
inline std::shared_ptr<kit::sim::SimDevice> PlugAppModule(UsbTestState *st,
                                                           std::shared_ptr<kit::sim::AppModePersonality> pers) {
    const uint16_t pid = kit::ids::ProductOf(kit::ids::DeviceType::T9x15, kit::ids::Mode::Application);
    ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"UsbTestA", u"usbtest_a.dll");
    auto dev = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15, std::move(pers));
    if (!ce::usb::Plug(dev) || !ce::usb::WaitAttached(dev, 5000) || !st->funcs) return nullptr;
    return dev;
}

// gModem on the handle, the tracked-memory and dump locks, the library's
// locks, the driver-active event and the module-wide events as the attach
// makes them (port awake, no suspend, no resume asked).
inline void PrepareModuleState(USB_HANDLE device, LPCUSB_FUNCS funcs) {
    std::memset(static_cast<void *>(&gModem), 0, sizeof(gModem));
    new (&gModem.qmi.requestRing) CircularBuffer();
    gModem.hDevice = device;
    gModem.lpUSBDIFuncs = funcs;
    gMemoryCounter = 0;
    gdwMaxAllocateSizePerChunk = kDefaultMaxAllocateSizePerChunk;
    InitializeCriticalSection(&csMemory);
    InitializeCriticalSection(&csDump);
    InitializeLibraryLocks();
    hDriverActiveEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hHostAwakeEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CreateModuleEvents();
    SetTerminalSuspended(false);
    gdwIdleTimeout = 0;
    gdwResumeDetectInterval = 500;
    ResetTlpReceiveState();
}

// What PrepareModuleState made (for a run that ends without the driver's
// own removal, which closes the events and deletes csMemory itself).
inline void ReleaseModuleState() {
    CloseAndClear(&hDriverActiveEvent);
    CloseAndClear(&hHostAwakeEvent);
    CloseModuleEvents();
    DeleteLibraryLocks();
    DeleteCriticalSection(&csMemory);
    DeleteCriticalSection(&csDump);
}

// The endpoint of interface `n` of the given type (USB_ENDPOINT_TYPE_*) and direction.
inline LPCUSB_ENDPOINT FindEndpoint(UsbTestState *st, uint8_t n, uint8_t type, bool in) {
    LPCUSB_CONFIGURATION cfg = st->funcs->lpGetDeviceInfo(st->device)->lpActiveConfig;
    for (DWORD i = 0; i < cfg->dwNumInterfaces; ++i) {
        const USB_INTERFACE &itf = cfg->lpInterfaces[i];
        if (itf.Descriptor.bInterfaceNumber != n) continue;
        for (DWORD e = 0; e < itf.Descriptor.bNumEndpoints; ++e) {
            const USB_ENDPOINT_DESCRIPTOR &d = itf.lpEndpoints[e].Descriptor;
            if ((d.bmAttributes & 3) == type && bool(USB_ENDPOINT_DIRECTION_IN(d.bEndpointAddress)) == in)
                return &itf.lpEndpoints[e];
        }
    }
    return nullptr;
}

}  // namespace wanbridge::rig
