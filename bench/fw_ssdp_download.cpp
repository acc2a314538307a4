// The updater's streaming download: image bytes per second from a file on the
// device through CSsdpProtocol, Wanbridge's ZEQ5: and the USB host stack into
// the simulated module in streaming download mode (open with the 400-byte
// header, then the unframed write of the data in 64 KB pieces and its
// answer), beside reading the same file alone and memcpy of the same bytes.
//
// The device runs on the real clock, so the ZEQ5: port's own pacing counts
// (a write to the "DM" port waits for an empty send buffer: a 1 ms poll, and
// 100 ms sleeps while the previous block drains). With --virtual the device
// runs on the virtual clock: those waits cost no real time and the figure is
// the data path's own cost (file, protocol, driver, host stack, module).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "fwstatus.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "protocol_streaming.h"
#include "windows.h"

namespace {

constexpr DWORD kHeader = 400;
constexpr DWORD kData = 16 * 1024 * 1024;
const WCHAR *const kImage = u"\\bench.cwe";
bool g_virtual = false;

class Rig {
public:
    Rig() : device_("fwssdpbench", g_virtual ? ce::ClockMode::Virtual : ce::ClockMode::Real) {
        kit::sim::LoadWanbridgeRegistry();
        HKEY h = nullptr;
        DWORD disp = 0;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFwDownloadKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp);
        RegCloseKey(h);
        WriteImage();
        // The module counts the image's bytes (their number is compared); the
        // recorder keeps nothing.
        kit::sim::SerialModuleOptions options;
        options.start = kit::sim::serial::Mode::Streaming;
        options.keepImageData = false;
        module_ = kit::sim::MakeSerialModule(options);
        module_->Device()->SetRecording(false);
        ce::usb::Plug(module_->Device());
        if (!ce::usb::WaitAttached(module_->Device(), 30000)) {
            error_ = "the module did not attach within 30 s";
            return;
        }
        if (!kitbench::PollUntil([] { return kitbench::DeviceListed(u"ZEQ5:"); }, 30000, 10)) {
            error_ = "Wanbridge's ZEQ5: did not appear within 30 s of the module's attach";
            return;
        }
        InitTransactions();
        // The attach thread starts the bulk threads a little after the port appears.
        CDeviceInfo port(u"ZEQ5:");
        for (int i = 0; i < 50 && !ready_; ++i) {
            ready_ = ssdp_.SearchProtocol({&port}) == 0;
            if (!ready_) Sleep(100);
        }
        if (!ready_) error_ = "the module did not answer on ZEQ5: within 5 s";
        file_ = CreateFileW(kImage, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (!error_ && file_ == INVALID_HANDLE_VALUE) error_ = "the image file could not be opened";
        buffer_.resize(CSsdpProtocol::kChunk);
    }
    ~Rig() {
        kitbench::Watchdog watchdog("the updater's and the module's end");
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        ssdp_.Shutdown();
        FreeTransactions();
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
    // What is missing for a download (nullptr: nothing).
    const char *Error() const { return error_; }

    // One image: open (header from the file), the unframed write of the rest.
    bool Download() {
        OpenUnframedRequest open;
        open.imageSize = kHeader + kData;
        open.headerLength = kHeader;
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        DWORD got = 0;
        ReadFile(file_, open.header, kHeader, &got, nullptr);
        OpenUnframedResponse opened;
        if (ssdp_.OpenUnframedData(&open, &opened) != 0) return false;
        UnframedWriteResult written;
        return ssdp_.UnframedWriteData(file_, buffer_.data(), kData, &written) == 0;
    }
    // The file alone, in the same pieces.
    DWORD ReadFileOnly() {
        SetFilePointer(file_, kHeader, nullptr, FILE_BEGIN);
        DWORD total = 0, got = 0;
        while (ReadFile(file_, buffer_.data(), DWORD(buffer_.size()), &got, nullptr) && got > 0) total += got;
        return total;
    }
    void Forget() {
        module_->ClearRecords();
        module_->ClearImages();
    }
    uint64_t Received() const {
        uint64_t n = 0;
        for (auto &i : module_->Images()) n += i.received;
        return n;
    }

private:
    static void WriteImage() {
        std::vector<BYTE> b(kHeader + kData);
        for (size_t i = 0; i < b.size(); ++i) b[i] = BYTE(i * 131 + (i >> 12));
        std::memcpy(b.data() + 268, "SPKG", 4);
        HANDLE h = CreateFileW(kImage, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(h, b.data(), DWORD(b.size()), &n, nullptr);
        CloseHandle(h);
    }

    kitbench::Device device_;
    std::shared_ptr<kit::sim::SerialModule> module_;
    CSsdpProtocol ssdp_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::vector<BYTE> buffer_;
    bool ready_ = false;
    const char *error_ = nullptr;
};

Rig &TheRig() {
    kitbench::Watchdog watchdog("the module's plug and its answer on ZEQ5:");  // the first call sets it up
    static Rig rig;
    return rig;
}

void BM_SsdpImageThroughZeq5(benchmark::State &state) {
    kitbench::Watchdog watchdog("the streaming download through ZEQ5:");
    Rig &r = TheRig();
    if (r.Error()) {
        state.SkipWithError(r.Error());
        return;
    }
    for (auto _ : state) {
        if (!r.Download()) {
            state.SkipWithError("download failed");
            break;
        }
        state.PauseTiming();
        watchdog.Beat();
        const bool kept = r.Received() == kData;
        r.Forget();
        state.ResumeTiming();
        if (!kept) {
            state.SkipWithError("the module did not keep the image");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kData);
}
BENCHMARK(BM_SsdpImageThroughZeq5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageFileRead(benchmark::State &state) {
    Rig &r = TheRig();
    for (auto _ : state) benchmark::DoNotOptimize(r.ReadFileOnly());
    state.SetBytesProcessed(int64_t(state.iterations()) * kData);
}
BENCHMARK(BM_ImageFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State &state) {
    std::vector<char> a(kData, 'a'), b(kData);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kData);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kData);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // --virtual: the device on the virtual clock (see above).
    int n = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--virtual") == 0)
            g_virtual = true;
        else
            argv[n++] = argv[i];
    }
    argc = n;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
