// The whole firmware update by Flashwright against the simulated module
// through Wanbridge (module in application mode: DM switch, DMSS, streaming
// download of the image, done final), in bytes of image per second from the
// device's store into the module, beside a memcpy of the same image. The
// device runs on the virtual clock, so the fixed waits of the flow (port
// polling, the module's return) cost no real time: what is measured is the
// work of the updater, the driver and the simulated module, from a module
// that is up (its driver started) to the updater's end, the module's two
// re-enumerations included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_device.h"
#include "ce/usb_bus.h"
#include "console.h"
#include "flows.h"
#include "fwstatus.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"

namespace {

// The benchmarks' argument: the image's data in KB (after its 400-byte header).
size_t ImageData(const benchmark::State &state) { return size_t(state.range(0)) * 1024; }

std::vector<uint8_t> Image(size_t data) {
    std::vector<uint8_t> f(400 + data);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    std::memcpy(&f[268], "SPKG9X15", 8);
    return f;
}

void BM_FlashwrightUpdate(benchmark::State &state) {
    kitbench::Watchdog watchdog("the update by Flashwright (or the module's plug, its removal)");
    kitbench::Device device("fwupdatebench", ce::ClockMode::Virtual);
    kit::sim::LoadWanbridgeRegistry();
    for (const WCHAR *path : {kFwDownloadKey, kQdlKey}) {
        HKEY h = nullptr;
        DWORD disp = 0;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp);
        RegCloseKey(h);
    }
    InstallFlashwrightParts();
    SetConsoleSink([](const std::string &) {});
    CreateDirectoryW(u"\\Windows", nullptr);
    CreateDirectoryW(u"\\img", nullptr);
    const size_t dataBytes = ImageData(state);
    const std::vector<uint8_t> image = Image(dataBytes);
    HANDLE h = CreateFileW(u"\\img\\fw.spk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, image.data(), DWORD(image.size()), &n, nullptr);
    CloseHandle(h);

    uint64_t bytes = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        // The module counts the image's bytes (their number is compared) and
        // records no transfers.
        kit::sim::SerialModuleOptions options;
        options.keepImageData = false;
        auto module = kit::sim::MakeSerialModule(options);
        module->Device()->SetRecording(false);
        ce::usb::Plug(module->Device());
        // An update starts on a module that is up: the driver's start-up
        // after the plug runs out before the clock starts.
        const char *notUp = !ce::usb::WaitAttached(module->Device(), 120000) ? "the module did not attach within 120 s"
                            : !kitbench::PollUntil([] { return kitbench::DeviceListed(u"ZEQ5:"); },
                                                   kitbench::kWaitLimitMs, 10)
                                ? "Wanbridge's ZEQ5: did not appear within 60 s of the module's attach"
                                : nullptr;
        if (notUp) {
            state.SkipWithError(notUp);
            break;
        }
        Sleep(5000);
        watchdog.Beat();
        state.ResumeTiming();
        const int rc = RunFlashwright(u"-d 9x15 -fd \\img -f fw.spk -r -a");
        state.PauseTiming();
        auto images = module->Images();
        ok = ok && rc == 0 && images.size() == 1 && images[0].received == dataBytes;
        bytes += dataBytes;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        state.ResumeTiming();
    }
    if (!ok && !state.error_occurred()) state.SkipWithError("the update failed");
    state.SetBytesProcessed(int64_t(bytes));
    SetConsoleSink({});
}
// 64 KB shows what a run costs besides the image's bytes.
BENCHMARK(BM_FlashwrightUpdate)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_MemcpyImage(benchmark::State &state) {
    const size_t dataBytes = ImageData(state);
    std::vector<uint8_t> a(dataBytes, 0x5A), b(dataBytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), dataBytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dataBytes));
}
BENCHMARK(BM_MemcpyImage)->Arg(64)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
