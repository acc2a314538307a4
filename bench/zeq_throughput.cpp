// Throughput of a ZEQ_ serial port through Wanbridge and the simulated module:
// WriteFile of 64 KB blocks to the module's bulk OUT, bulk IN blocks to
// ReadFile, beside a plain memcpy of the same blocks. The port's send buffer
// holds one block and refuses a write it cannot hold whole: the writer, as a
// program would, lets the port drain for a few yields before it tries again
// (retrying at once would take the buffer's locks from the draining thread).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_serial.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace {

constexpr DWORD kBlock = 64 * 1024;

class Module {
public:
    Module() {
        root_ = (std::filesystem::temp_directory_path() / "zeqbench").string();
        std::filesystem::remove_all(root_);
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
        ce::usb::WaitAttached(dev_, 120000);
        for (int i = 0; i < 2000 && port_ == INVALID_HANDLE_VALUE; ++i) {
            port_ = CreateFileW(u"ZEQ4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (port_ == INVALID_HANDLE_VALUE) Sleep(5);
        }
        Sleep(200);  // the attach thread starts the bulk threads
    }
    ~Module() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        ce::Shutdown();
        std::filesystem::remove_all(root_);
    }
    HANDLE Port() const { return port_; }
    kit::sim::AppModePersonality &Pers() { return *pers_; }
    kit::sim::SinkFunction &Sink() { return *sink_; }

private:
    std::string root_;
    std::shared_ptr<kit::sim::AppModePersonality> pers_;
    std::shared_ptr<kit::sim::SinkFunction> sink_;
    std::shared_ptr<kit::sim::SimDevice> dev_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

Module &TheModule() {
    static Module m;
    return m;
}

void BM_ZeqWrite(benchmark::State &state) {
    Module &m = TheModule();
    if (m.Port() == INVALID_HANDLE_VALUE) {
        state.SkipWithError("ZEQ4: not available");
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
    }
    while (m.Sink().Bytes() - base < written) Sleep(0);  // all of it reached the module
    state.SetBytesProcessed(int64_t(written));
}
BENCHMARK(BM_ZeqWrite)->UseRealTime();

void BM_ZeqRead(benchmark::State &state) {
    Module &m = TheModule();
    if (m.Port() == INVALID_HANDLE_VALUE) {
        state.SkipWithError("ZEQ4: not available");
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
