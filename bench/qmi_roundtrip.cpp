// QMI request/response round trips through the driver's QMI thread and the
// simulated module (SEND_ENCAPSULATED_COMMAND, RESPONSE_AVAILABLE on the
// interrupt endpoint, GET_ENCAPSULATED_RESPONSE, dispatch to the waiting
// requester), beside the platform's bare event ping-pong between two threads.
// The driver's code is linked in and runs on a USB handle the stack's test
// client driver took, so the benchmark reaches its CTL client directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "bench_device.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "seams.h"
#include "usbtest_driver.h"
#include "wanbridge.h"
#include "windows.h"

namespace {

using namespace wanbridge;

struct Device : kitbench::Device {
    Device() : kitbench::Device("qmibench") {}
};

struct QmiBench : Device {
    HMODULE client = nullptr;
    UsbTestState *st = nullptr;
    std::shared_ptr<kit::sim::SimDevice> dev;
    ModemChannel notify{};
    HANDLE interruptThread = nullptr;
    bool ready = false;

    QmiBench() {
        client = LoadLibraryW(u"usbtest_a.dll");
        auto fn = reinterpret_cast<PFN_USBTEST_STATE>(
            reinterpret_cast<void (*)()>(GetProcAddressW(client, u"UsbTestGetState")));
        st = fn ? fn() : nullptr;
        if (!st) return;
        const uint16_t pid = kit::ids::ProductOf(kit::ids::DeviceType::T9x15, kit::ids::Mode::Application);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"UsbTestA", u"usbtest_a.dll");
        dev = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15);
        ce::usb::Plug(dev);
        if (!ce::usb::WaitAttached(dev, 5000) || !st->funcs) return;

        // The driver's module-wide state as the attach leaves it.
        std::memset(static_cast<void *>(&gModem), 0, sizeof(gModem));
        new (&gModem.qmi.requestRing) CircularBuffer();
        gModem.hDevice = st->device;
        gModem.lpUSBDIFuncs = st->funcs;
        InitializeCriticalSection(&csMemory);
        InitializeCriticalSection(&csDump);
        hDriverActiveEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        LPCUSB_CONFIGURATION cfg = st->funcs->lpGetDeviceInfo(st->device)->lpActiveConfig;
        gModem.dwNumOfInterfaces = cfg->dwNumInterfaces;
        for (DWORD i = 0; i < cfg->dwNumInterfaces; ++i) {
            const USB_INTERFACE &itf = cfg->lpInterfaces[i];
            if (itf.Descriptor.bInterfaceNumber != 8) continue;
            for (DWORD e = 0; e < itf.Descriptor.bNumEndpoints; ++e)
                if ((itf.lpEndpoints[e].Descriptor.bmAttributes & 3) == USB_ENDPOINT_TYPE_INTERRUPT)
                    notify.pInterruptEndpoint = &itf.lpEndpoints[e];
        }
        if (!notify.pInterruptEndpoint || !InitializeQMIChannel(8)) return;
        notify.pModem = &gModem;
        notify.dwInterfaceNumber = 8;
        notify.hInterruptPipe = OpenInterruptPipe(&notify.pInterruptEndpoint->Descriptor);
        notify.hInterruptPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        notify.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetEvent(hDriverActiveEvent);
        interruptThread = CreateThread(nullptr, 0, InterruptThread, &notify, 0, nullptr);
        ready = notify.hInterruptPipe && interruptThread;
    }
    ~QmiBench() {
        if (gModem.qmi.pCtlService) {
            SetEvent(notify.hStopEvent);
            SetEvent(hDeviceCloseEvent);
            if (interruptThread) {
                WaitForSingleObject(interruptThread, INFINITE);
                CloseHandle(interruptThread);
            }
            CleanupQMIChannel();
            if (notify.hInterruptPipe) st->funcs->lpClosePipe(notify.hInterruptPipe);
            CloseAndClear(&notify.hInterruptPipeDataEvent);
            CloseAndClear(&notify.hStopEvent);
            CloseAndClear(&hDriverActiveEvent);
            CloseAndClear(&hDeviceCloseEvent);
            DeleteCriticalSection(&csMemory);
            DeleteCriticalSection(&csDump);
        }
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (client) FreeLibrary(client);
    }
};

void BM_QmiRoundTrip(benchmark::State &state) {
    QmiBench b;
    if (!b.ready) {
        state.SkipWithError("no QMI channel (is usbtest_a.dll built?)");
        return;
    }
    CtlService &ctl = *gModem.qmi.pCtlService;
    for (auto _ : state) {
        if (!ctl.SetPowerSaveMode(0)) {
            state.SkipWithError("request not answered");
            break;
        }
    }
}
BENCHMARK(BM_QmiRoundTrip)->UseRealTime();

void BM_PlatformEventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(BM_PlatformEventPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
