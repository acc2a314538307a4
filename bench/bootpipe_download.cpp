// Firmware bytes per second from the image files into the simulated module
// through Bootpipe and the USB host, beside a plain file read + copy of the
// same bytes, and the speed of the 16-bit frame check.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_device.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "kit/crc16.h"
#include "kit/device_ids.h"
#include "kit/sim/download_mode.h"
#include "windows.h"

namespace {

constexpr size_t kSizes[] = {4u << 20, 1u << 20, 64u << 10};  // amss, apps, uqcn
const char *const kFiles[] = {"amss.mbn", "apps.mbn", "uqcn.mbn"};

std::vector<uint8_t> Sample(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto &b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// A booted device with the firmware store, the carrier selection and Bootpipe
// registered, in a folder of its own (another run on the machine has its own).
class StoreDevice {
public:
    StoreDevice() {
        root_ = ce::testing::MakeTempDir("bootpipebench");
        ce::BootOptions opts;
        opts.root = root_;
        ce::Boot(opts);
        std::filesystem::create_directories(root_ + "/Storage/Fw/ATT/2");
        for (int i = 0; i < 3; ++i) {
            auto bytes = Sample(kSizes[i], uint32_t(i + 1));
            std::ofstream(root_ + "/Storage/Fw/ATT/2/" + kFiles[i], std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
            total_ += bytes.size();
        }
        HKEY k;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr);
        const char16_t loc[] = u"\\Storage\\Fw\\ATT";
        DWORD index = 2;
        RegSetValueExW(k, u"FirmwareLocation", 0, REG_SZ, reinterpret_cast<const BYTE *>(loc), sizeof(loc));
        RegSetValueExW(k, u"CarrierIndex", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&index), sizeof(index));
        RegCloseKey(k);
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, kit::ids::kDownloadProduct),
                                      u"Bootpipe", u"Bootpipe.dll");
        // Keep the driver loaded across the runs.
        driver_ = LoadLibraryW(u"Bootpipe.dll");
    }
    ~StoreDevice() {
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (driver_) FreeLibrary(driver_);
        ce::Shutdown();
        ce::testing::RemoveTree(root_);
    }
    size_t Total() const { return total_; }
    bool Loaded() const { return driver_ != nullptr; }

private:
    std::string root_;
    size_t total_ = 0;
    HMODULE driver_ = nullptr;
};

// Arg 0: the module's recorder is off (the benchmark compares nothing the
// host sent: the module's own check of the images is what counts); arg 1: it
// keeps every byte, as by default.
void BM_BootpipeDownload(benchmark::State &state) {
    const bool keepOutBytes = state.range(0) != 0;
    // Above the two bounded waits of an iteration together.
    kitbench::Watchdog watchdog("the download into the module in download mode (or the device's start or end)",
                                std::chrono::milliseconds(3 * kitbench::kWaitLimitMs));
    StoreDevice device;
    if (!device.Loaded()) {
        state.SkipWithError("Bootpipe.dll not found");
        return;
    }
    for (auto _ : state) {
        auto module = std::make_shared<kit::sim::DownloadModePersonality>();
        auto dev = kit::sim::MakeDownloadModule(kit::ids::DeviceType::T9x15, module);
        dev->SetRecording(keepOutBytes);
        ce::usb::Plug(dev);
        // The module leaves the bus when the download ends (to restart).
        if (!kitbench::PollUntil([&] { return !dev->OnBus(); }, kitbench::kWaitLimitMs, 1)) {
            state.SkipWithError("the module in download mode did not leave the bus within 60 s (its download did "
                                "not end)");
            break;
        }
        if (!ce::usb::WaitDetached(dev, kitbench::kWaitLimitMs)) {
            state.SkipWithError("the module's removal did not end within 60 s");
            break;
        }
        watchdog.Beat();
        if (!module->Finished()) {
            state.SkipWithError("download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(device.Total()));
    state.SetLabel(keepOutBytes ? "recorder keeps OUT bytes" : "recorder off");
}
BENCHMARK(BM_BootpipeDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read from the same files in 0xFFFF-byte chunks and copied once.
void BM_FileReadAndCopy(benchmark::State &state) {
    StoreDevice device;
    std::vector<uint8_t> buffer(0xFFFF), sink(0xFFFF);
    for (auto _ : state) {
        for (const char *name : kFiles) {
            std::u16string path = u"\\Storage\\Fw\\ATT\\2\\";
            path += std::u16string(name, name + std::strlen(name));
            HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD got = 0;
            while (ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr) && got) {
                std::memcpy(sink.data(), buffer.data(), got);
                benchmark::DoNotOptimize(sink.data());
            }
            CloseHandle(h);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(device.Total()));
}
BENCHMARK(BM_FileReadAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame check over 64 B, 64 KB and 1 MB, beside the byte-table update
// (one byte a step) over the same bytes as the anchor.
void BM_ComputeCrc16(benchmark::State &state) {
    auto data = Sample(size_t(state.range(0)), 7);
    for (auto _ : state) benchmark::DoNotOptimize(ComputeCrc16(0xFFFF, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeCrc16)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

void BM_Crc16ByteTable(benchmark::State &state) {
    auto data = Sample(size_t(state.range(0)), 7);
    for (auto _ : state) {
        uint16_t crc = 0xFFFF;
        const uint8_t *p = data.data();
        benchmark::DoNotOptimize(p);
        for (size_t i = 0; i < data.size(); ++i) crc = uint16_t(kit::hdlc::kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16ByteTable)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
