// Bulk IN throughput from the simulated device through the USB host stack to
// a client, beside a plain memcpy of the same sizes: the stack's own cost.
//
// BM_UsbBulkIn: the device streams: it keeps data queued ahead of the host's
// reads, as a module does while it sends. The benchmark writes the device's
// data itself (SendIn, 256 KB whenever less than a transfer is left, counted
// in the time), so every transfer finds its data waiting and no thread is
// involved but the caller's. BM_UsbBulkInOnDemand: the device answers each
// transfer only when asked (OnInRequest on the device's engine thread: a
// hand-off there and back per transfer).
//
// BM_UsbBulkOut: one synchronous bulk OUT transfer of the argument's size (0:
// a zero-length packet) taken by the device's personality, as a driver's
// write does; BM_PlatformEventPingPong, the platform's bare hand-off between
// two threads, is its anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ce/loader.h"
#include "ce/platform.h"
#include "bench_device.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/sim/loopback.h"
#include "usbtest_driver.h"

namespace {

// Answers an IN transfer that finds nothing queued with a full buffer of data.
class Source : public kit::sim::Personality {
public:
    void OnInRequest(kit::sim::SimDevice &dev, uint8_t ep, uint32_t length) override {
        if (block_.size() != length) block_.assign(length, 0xA5);
        dev.SendIn(ep, block_, false);
    }

private:
    std::vector<uint8_t> block_;
};

constexpr size_t kBacklog = 256 * 1024;

struct Bench {
    std::string root;
    HMODULE driver = nullptr;
    UsbTestState *st = nullptr;
    std::shared_ptr<kit::sim::SimDevice> dev;
    USB_PIPE in = nullptr;
    USB_PIPE out = nullptr;
    const char *error = nullptr;  // why there are no pipes

    explicit Bench(bool onDemand, std::shared_ptr<kit::sim::Personality> personality = nullptr) {
        root = ce::testing::MakeTempDir("usbbench");
        ce::BootOptions o;
        o.root = root;
        ce::Boot(o);
        driver = LoadLibraryW(u"usbtest_a.dll");
        auto fn = reinterpret_cast<PFN_USBTEST_STATE>(
            reinterpret_cast<void (*)()>(GetProcAddressW(driver, u"UsbTestGetState")));
        st = fn ? fn() : nullptr;
        dev = std::make_shared<kit::sim::SimDevice>("bench", kit::sim::LoopbackDescriptors(0x7A5C, 0x0F02),
                                                    personality ? personality
                                                    : onDemand  ? std::make_shared<Source>()
                                                                : std::make_shared<kit::sim::Personality>());
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(0x7A5C, 0x0F02), u"UsbTestA", u"usbtest_a.dll");
        dev->SetRecording(false);  // the benchmarks compare nothing the host sent
        ce::usb::Plug(dev);
        if (!ce::usb::WaitAttached(dev, 5000)) {
            error = "the device did not attach within 5 s";
            return;
        }
        error = "no pipe (is usbtest_a.dll built?)";
        if (st && st->funcs) {
            USB_ENDPOINT_DESCRIPTOR e{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};
            in = st->funcs->lpOpenPipe(st->device, &e);
            USB_ENDPOINT_DESCRIPTOR o{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, USB_ENDPOINT_TYPE_BULK, 512, 0};
            out = st->funcs->lpOpenPipe(st->device, &o);
            if (in && out) error = nullptr;
        }
    }
    ~Bench() {
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (driver) FreeLibrary(driver);
        ce::Shutdown();
        ce::testing::RemoveTree(root);
    }
};

// The transfers below are synchronous (the stack waits for their end with no
// time-out, as measured): the watchdog bounds them.
void RunBulkIn(benchmark::State &state, bool streaming) {
    kitbench::Watchdog watchdog("a bulk IN transfer's end (or the device's plug, its removal)");
    Bench b(!streaming);
    if (b.error) {
        state.SkipWithError(b.error);
        return;
    }
    const DWORD size = DWORD(state.range(0));
    std::vector<uint8_t> buf(size);
    const std::vector<uint8_t> backlog(std::max<size_t>(size, kBacklog) / size * size, 0xA5);
    size_t queued = 0;  // every transfer takes `size` bytes of it
    for (auto _ : state) {
        if (streaming && queued < size) {
            b.dev->SendIn(0x81, backlog, false);
            queued += backlog.size();
        }
        queued -= streaming ? size : 0;
        USB_TRANSFER t = b.st->funcs->lpIssueBulkTransfer(b.in, nullptr, nullptr,
                                                          USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, size, buf.data(), 0);
        DWORD bytes = 0, err = 0;
        b.st->funcs->lpGetTransferStatus(t, &bytes, &err);
        b.st->funcs->lpCloseTransfer(t);
        if (bytes != size || err) {
            state.SkipWithError("short transfer");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
        watchdog.Beat();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_UsbBulkIn(benchmark::State &state) { RunBulkIn(state, true); }
BENCHMARK(BM_UsbBulkIn)->Arg(512)->Arg(16 * 1024)->UseRealTime();

void BM_UsbBulkInOnDemand(benchmark::State &state) { RunBulkIn(state, false); }
BENCHMARK(BM_UsbBulkInOnDemand)->Arg(512)->Arg(16 * 1024)->UseRealTime();

// Takes the OUT data as a sink does: counts it.
class Sink : public kit::sim::Personality {
public:
    void OnBulkOut(kit::sim::SimDevice &, uint8_t, const std::vector<uint8_t> &data) override { bytes += data.size(); }
    std::atomic<uint64_t> bytes{0};
};

void BM_UsbBulkOut(benchmark::State &state) {
    kitbench::Watchdog watchdog("a bulk OUT transfer's end (or the device's plug, its removal)");
    auto sink = std::make_shared<Sink>();
    Bench b(false, sink);
    if (b.error) {
        state.SkipWithError(b.error);
        return;
    }
    const DWORD size = DWORD(state.range(0));
    std::vector<uint8_t> buf(size, 0x5A);
    for (auto _ : state) {
        USB_TRANSFER t =
            b.st->funcs->lpIssueBulkTransfer(b.out, nullptr, nullptr, USB_OUT_TRANSFER, size, buf.data(), 0);
        DWORD bytes = 0, err = 0;
        b.st->funcs->lpGetTransferStatus(t, &bytes, &err);
        b.st->funcs->lpCloseTransfer(t);
        if (bytes != size || err) {
            state.SkipWithError("OUT transfer failed");
            break;
        }
        watchdog.Beat();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_UsbBulkOut)->Arg(8192)->Arg(0)->UseRealTime();

void BM_PlatformEventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(BM_PlatformEventPingPong)->UseRealTime();

void BM_Memcpy(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> src(size, 0xA5), dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(16 * 1024);

}  // namespace

BENCHMARK_MAIN();
