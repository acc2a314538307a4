// Throughput of a ZEQ_ serial port through Wanbridge and the simulated module:
// WriteFile of 64 KB blocks to the module's bulk OUT, bulk IN blocks to
// ReadFile, beside a plain memcpy of the same blocks. The port's send buffer
// holds one block and refuses a write it cannot hold whole: the writer, as a
// program would, lets the port drain for a few yields before it tries again
// (retrying at once would take the buffer's locks from the draining thread).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_serial.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace {

constexpr DWORD kBlock = 64 * 1024;

// A module behind Wanbridge on a device in a folder of its own.
class Module {
public:
    Module() {
        root_ = ce::testing::MakeTempDir("zeqbench");
        ce::BootOptions o;
        o.root = root_;
        ce::Boot(o);
        kit::sim::LoadWanbridgeRegistry();
        pers_ = std::make_shared<kit::sim::AppModePersonality>();
        sink_ = std::make_shared<kit::sim::SinkFunction>();
        pers_->SetFunction(3, sink_);
        dev_ = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15, pers_);
        dev_->SetRecording(false);  // the sink counts what arrives; nothing else is compared
        ce::usb::Plug(dev_);
        if (!ce::usb::WaitAttached(dev_, 120000)) {
            error_ = "the module did not attach within 120 s";
            return;
        }
        auto open = [this] {
            port_ = CreateFileW(u"ZEQ4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return port_ != INVALID_HANDLE_VALUE;
        };
        if (!kitbench::PollUntil(open, 10000, 5)) {
            error_ = "ZEQ4: could not be opened within 10 s of the module's attach";
            return;
        }
        Sleep(200);  // the attach thread starts the bulk threads
    }
    ~Module() {
        kitbench::Watchdog watchdog("the module's removal and the device's shutdown");
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        ce::Shutdown();
        ce::testing::RemoveTree(root_);
    }
    // What is missing for the port's use (nullptr: nothing).
    const char *Error() const { return error_; }
    HANDLE Port() const { return port_; }
    kit::sim::AppModePersonality &Pers() { return *pers_; }
    kit::sim::SinkFunction &Sink() { return *sink_; }

private:
    std::string root_;
    std::shared_ptr<kit::sim::AppModePersonality> pers_;
    std::shared_ptr<kit::sim::SinkFunction> sink_;
    std::shared_ptr<kit::sim::SimDevice> dev_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    const char *error_ = nullptr;
};

Module &TheModule() {
    kitbench::Watchdog watchdog("the module's plug and ZEQ4:");  // the first call sets it up
    static Module m;
    return m;
}

void BM_ZeqWrite(benchmark::State &state) {
    // The loop retries a refused write with no time-out, as measured.
    kitbench::Watchdog watchdog("ZEQ4: to take a 64 KB write");
    Module &m = TheModule();
    if (m.Error()) {
        state.SkipWithError(m.Error());
        return;
    }
    std::vector<char> block(kBlock, 'x');
    uint64_t written = 0;
    const uint64_t base = m.Sink().Bytes();
    for (auto _ : state) {
        DWORD n = 0;
        while (!WriteFile(m.Port(), block.data(), kBlock, &n, nullptr) || n == 0)
            for (int i = 0; i < 16; ++i) Sleep(0);  // the full buffer refused it: let the port drain
        written += n;
        watchdog.Beat();
    }
    // All of it reached the module.
    if (!kitbench::PollUntil([&] { return m.Sink().Bytes() - base >= written; }, kitbench::kWaitLimitMs, 0))
        state.SkipWithError("the bytes written to ZEQ4: did not all reach the module within 60 s");
    state.SetBytesProcessed(int64_t(written));
}
BENCHMARK(BM_ZeqWrite)->UseRealTime();

void BM_ZeqRead(benchmark::State &state) {
    // WaitCommEvent takes no time-out.
    kitbench::Watchdog watchdog("data on ZEQ4: (the module's 64 KB block)");
    Module &m = TheModule();
    if (m.Error()) {
        state.SkipWithError(m.Error());
        return;
    }
    SetCommMask(m.Port(), EV_RXCHAR);
    std::vector<uint8_t> block(kBlock, 'y');
    std::vector<char> buf(kBlock);
    uint64_t got = 0;
    for (auto _ : state) {
        m.Pers().SendData(3, block);
        DWORD have = 0;
        while (have < kBlock) {
            DWORD n = 0;
            if (!ReadFile(m.Port(), buf.data(), kBlock - have, &n, nullptr)) break;
            if (n == 0) {
                DWORD ev = 0;
                WaitCommEvent(m.Port(), &ev, nullptr);
            }
            have += n;
        }
        got += have;
        watchdog.Beat();
    }
    state.SetBytesProcessed(int64_t(got));
}
BENCHMARK(BM_ZeqRead)->UseRealTime();

void BM_Memcpy64K(benchmark::State &state) {
    std::vector<char> a(kBlock, 'a'), b(kBlock);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kBlock);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Memcpy64K);

}  // namespace

BENCHMARK_MAIN();
