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
#include "wanbridge_rig.h"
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
        st = rig::LoadTestClient(&client);
        if (!st) return;
        dev = rig::PlugAppModule(st, std::make_shared<kit::sim::AppModePersonality>());
        if (!dev) return;
        dev->SetRecording(false);  // the answers are what counts, not what the host sent
        // The driver's module-wide state as the attach leaves it.
        rig::PrepareModuleState(st->device, st->funcs);
        gModem.dwNumOfInterfaces = st->funcs->lpGetDeviceInfo(st->device)->lpActiveConfig->dwNumInterfaces;
        notify.pInterruptEndpoint = rig::FindEndpoint(st, 8, USB_ENDPOINT_TYPE_INTERRUPT, true);
        if (!notify.pInterruptEndpoint || !InitializeQMIChannel(8)) return;
        notify.pModem = &gModem;
        notify.dwInterfaceNumber = 8;
        notify.hInterruptPipe = OpenInterruptPipe(&notify.pInterruptEndpoint->Descriptor);
        notify.hInterruptPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        notify.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetEvent(hDriverActiveEvent);
        notify.hInterruptThreadReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        interruptThread = CreateThread(nullptr, 0, InterruptThread, &notify, 0, nullptr);
        // The thread reads the interrupt pipe after its start-up pause.
        ready = notify.hInterruptPipe && interruptThread &&
                WaitForSingleObject(notify.hInterruptThreadReadyEvent, 5000) == WAIT_OBJECT_0;
    }
    ~QmiBench() {
        if (gModem.qmi.pCtlService) {
            SetEvent(notify.hStopEvent);
            SetEvent(hDeviceCloseEvent);
            if (interruptThread) {
                if (WaitForSingleObject(interruptThread, kitbench::kWaitLimitMs) != WAIT_OBJECT_0)
                    kitbench::GiveUp("the interrupt thread's end", kitbench::kWaitLimitMs);
                CloseHandle(interruptThread);
            }
            CleanupQMIChannel();
            if (notify.hInterruptPipe) st->funcs->lpClosePipe(notify.hInterruptPipe);
            CloseAndClear(&notify.hInterruptPipeDataEvent);
            CloseAndClear(&notify.hStopEvent);
            CloseAndClear(&notify.hInterruptThreadReadyEvent);
            rig::ReleaseModuleState();
        }
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (client) FreeLibrary(client);
    }
};

void BM_QmiRoundTrip(benchmark::State &state) {
    kitbench::Watchdog watchdog("a QMI answer (or the module's plug, the interrupt thread's start or end)");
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
        watchdog.Beat();
    }
}
BENCHMARK(BM_QmiRoundTrip)->UseRealTime();

void BM_PlatformEventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(BM_PlatformEventPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
