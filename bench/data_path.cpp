// Network receive throughput: bulk IN transfers from the simulated module
// through the USB host stack, Wanbridge's IN-thread loop (its own thread,
// the completion event, the transfer status) and the TLP deframer to a sink
// that counts the frames, beside a memcpy of the same bytes.
//
// BM_NetworkReceive/<transfer bytes>: each iteration the module queues 1 MB
// of TLP-framed 1514-byte frames as one write (the host's transfers fill
// whole; the last one ends short) and the benchmark waits until the sink has
// seen every frame. 8192 is the driver's transfer size; 16384 the goal's.
// bytes_per_second is the wall-clock rate, bytes_per_cpu_second the bytes
// per second of the whole process's CPU time.
// BM_TlpDeframe: the deframer alone over the same stream cut into transfers.
// BM_Memcpy: the same bytes copied once; BM_PlatformEventPingPong: the
// anchor the other benchmarks print.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "ce/usb_bus.h"
#include "data_path.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_network.h"
#include "usbtest_driver.h"
#include "wanbridge_rig.h"

namespace {

using namespace wanbridge;

constexpr size_t kStreamBytes = 1 << 20;

std::vector<uint8_t> MakeStream(size_t *frames) {
    std::vector<std::vector<uint8_t>> list;
    size_t total = 0;
    while (total + 1516 <= kStreamBytes) {
        list.push_back(kit::sim::EthernetFrame(1514, uint8_t(list.size())));
        total += 1516;
    }
    *frames = list.size();
    return kit::sim::tlp::Stream(list);
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Sink {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    uint64_t target = 0;
    HANDLE reached = nullptr;
};

HANDLE SinkQueueEvent(void *) { return nullptr; }
void *SinkTake(void *) { return nullptr; }
BOOL SinkBuild(void *, void *, BYTE *, DWORD *) { return FALSE; }
void SinkComplete(void *, void *, BOOL) {}
void SinkIndicate(void *a, const BYTE *, DWORD length) {
    auto *s = static_cast<Sink *>(a);
    s->bytes += length;
    if (++s->frames == s->target) SetEvent(s->reached);
}
const NdisDataPath kSink = {SinkQueueEvent, SinkTake, SinkBuild, SinkComplete, SinkIndicate};

struct InArgs {
    ModemChannel *c;
    DWORD size;
};

DWORD InThread(LPVOID p) {
    auto *a = static_cast<InArgs *>(p);
    InThreadSpec spec =
        BulkInSpec(a->c, [](ModemChannel *c, const BYTE *b, DWORD n) { ParseAndAddToReadQueue(b, n, c); });
    spec.transferSize = a->size;
    RunInThread(a->c, spec);
    return 0;
}

struct NetBench : kitbench::Device {
    HMODULE client = nullptr;
    UsbTestState *st = nullptr;
    std::shared_ptr<kit::sim::AppModePersonality> pers;
    std::shared_ptr<kit::sim::SimDevice> dev;
    ModemChannel channel{};
    Sink sink;
    InArgs args{};
    HANDLE thread = nullptr;
    bool ready = false;

    explicit NetBench(DWORD transferSize) : kitbench::Device("netbench") {
        st = rig::LoadTestClient(&client);
        if (!st) return;
        pers = std::make_shared<kit::sim::AppModePersonality>();
        dev = rig::PlugAppModule(st, pers);
        if (dev) dev->SetRecording(false);  // the sink counts the frames; nothing the host sent is compared
        if (!dev) return;
        rig::PrepareModuleState(st->device, st->funcs);
        SetEvent(hDriverActiveEvent);
        gModem.DataCapabilities = 4;  // TLP framing
        SetNdisDataPath(&kSink);
        sink.reached = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        channel.pBulkInEndpoint = rig::FindEndpoint(st, 8, USB_ENDPOINT_TYPE_BULK, true);
        if (!channel.pBulkInEndpoint) return;
        channel.pModem = &gModem;
        channel.dwInterfaceNumber = 8;
        std::memcpy(channel.Function, u"PDP", sizeof(u"PDP"));
        channel.pAdapter = &sink;
        channel.hBulkInPipe = OpenBulkInPipe(&channel.pBulkInEndpoint->Descriptor);
        channel.m_hBulkInPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        channel.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        args = {&channel, transferSize};
        thread = CreateThread(nullptr, 0, InThread, &args, 0, nullptr);
        ready = channel.hBulkInPipe && thread;
        Sleep(600);  // the thread's start-up pause
    }
    ~NetBench() {
        if (thread) {
            SetEvent(hDeviceCloseEvent);
            SetEvent(channel.hStopEvent);
            if (WaitForSingleObject(thread, kitbench::kWaitLimitMs) != WAIT_OBJECT_0)
                kitbench::GiveUp("the IN thread's end", kitbench::kWaitLimitMs);
            CloseHandle(thread);
        }
        if (st && st->funcs && channel.hBulkInPipe) st->funcs->lpClosePipe(channel.hBulkInPipe);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (sink.reached) {
            SetNdisDataPath(nullptr);
            for (HANDLE *h : {&channel.m_hBulkInPipeDataEvent, &channel.hStopEvent, &sink.reached}) CloseAndClear(h);
            rig::ReleaseModuleState();
        }
        if (client) FreeLibrary(client);
    }
};

void BM_NetworkReceive(benchmark::State &state) {
    kitbench::Watchdog watchdog("the network receive path (the module's plug, the frames, the IN thread's end)");
    NetBench b(DWORD(state.range(0)));
    if (!b.ready) {
        state.SkipWithError("no IN pipe (is usbtest_a.dll built?)");
        return;
    }
    size_t frames = 0;
    const std::vector<uint8_t> stream = MakeStream(&frames);
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        b.sink.target = b.sink.frames.load() + frames;
        b.dev->SendIn(0x88, stream, true);
        if (WaitForSingleObject(b.sink.reached, 30000) != WAIT_OBJECT_0) {
            state.SkipWithError("frames missing: not every frame of the stream reached the sink within 30 s");
            break;
        }
        watchdog.Beat();
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["frames"] = double(b.sink.frames.load());
    // What the path costs the machine: bytes per second of CPU time of every
    // thread of the process (the IN thread, the bus's event thread, the
    // module's side), whatever number of cores that was spread over.
    if (cpu > 0) state.counters["bytes_per_cpu_second"] = double(state.iterations()) * double(stream.size()) / cpu;
}
BENCHMARK(BM_NetworkReceive)->Arg(8192)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlpDeframe(benchmark::State &state) {
    size_t frames = 0;
    const std::vector<uint8_t> stream = MakeStream(&frames);
    const auto transfers = kit::sim::tlp::Chunk(stream, size_t(state.range(0)));
    struct Count : TlpSink {
        uint64_t n = 0;
        void Frame(const BYTE *, DWORD len) override { n += len; }
    } sink;
    TlpReceiveState s{};
    for (auto _ : state) {
        for (const auto &t : transfers) TlpParse(s, t.data(), DWORD(t.size()), sink);
        benchmark::DoNotOptimize(sink.n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_TlpDeframe)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> from(kStreamBytes, 0x5A), to(kStreamBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// The anchor: one platform event round trip between two threads (a received
// transfer costs the IN thread a hand-off to the stack's event thread, which
// runs the completion routine, and back).
void BM_PlatformEventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(BM_PlatformEventPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
