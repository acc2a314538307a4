// The miniport's receive path: Ethernet frames handed to the network
// channel's adapter as the bulk-in thread hands them (ParseAndAddToReadQueue
// through the data seam), indicated through the platform's NDIS layer to a
// bound protocol (counting only), beside a memcpy of the same frames. Frames
// of 1514 and 64 bytes; the TLP variant deframes 16 KB transfers of
// TLP-framed 1514-byte frames, each frame handed over in place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_device.h"
#include "ce/ndis_control.h"
#include "kit/sim/registry_profile.h"
#include "data_path.h"
#include "ndis_miniport.h"

namespace {

using namespace wanbridge;

BOOL Ok(char *b, DWORD n) {
    strncpy(b, "Tavrel Inc", n);
    return TRUE;
}
BOOL Rates(DWORD *a, DWORD *b, DWORD *c, DWORD *d) {
    *a = *b = *c = *d = 1000000;
    return TRUE;
}
BOOL Report(DWORD, QmiAnswerCallback, void *) { return TRUE; }
BOOL Status(DWORD *s) {
    *s = 2;
    return TRUE;
}
void NoRegister(WdsIndicationCallback, void *) {}
void NoDtr(DWORD) {}
const MiniportQmi kQmi = {Ok, Ok, NoRegister, NoRegister, Rates, Report, Status, NoDtr};

// One adapter registered through the NDIS layer with a protocol bound.
struct Adapter {
    kitbench::Device device{"ndisbench"};
    ModemChannel pdp{};
    ce::ndis::ProtocolHarness harness;
    Adapter() {
        InitializeCriticalSection(&csMemory);
        InitializeCriticalSection(&csDump);
        InitializeLibraryLocks();
        hDriverActiveEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        ResetTlpReceiveState();
        MiniportLibraryInit();
        SetMiniportQmiForTest(&kQmi);
        std::memcpy(pdp.Function, u"PDP", sizeof(u"PDP"));
        pdp.pModem = &gModem;
        gModem.pFirstChannel = gModem.pLastChannel = &pdp;
        kit::sim::SetRegString(HKEY_LOCAL_MACHINE, u"Comm\\ZQUlvoUSBNDIS", u"ImagePath", u"Wanbridge.dll");
        ce::ndis::RegisterBuiltinMiniport(u"Wanbridge.dll", DriverEntry);
        NDIS_STATUS st;
        NdisRegisterAdapter(&st, u"ZQUlvoUSBNDIS", u"ZQUlvoUSBNDIS1");
        harness.Bind(u"ZQUlvoUSBNDIS1", {NdisMedium802_3});
        harness.SetRecordReceives(false);
    }
    ~Adapter() {
        harness.Unbind();
        NDIS_STATUS st;
        NdisDeregisterAdapter(&st, u"ZQUlvoUSBNDIS1");
        gModem.pFirstChannel = gModem.pLastChannel = nullptr;
        SetMiniportQmiForTest(nullptr);
        MiniportLibraryRelease();
        CloseHandle(hDriverActiveEvent);
        hDriverActiveEvent = nullptr;
        gModem.DataCapabilities = 0;
        DeleteLibraryLocks();
        DeleteCriticalSection(&csDump);
        DeleteCriticalSection(&csMemory);
    }
};

std::vector<uint8_t> Frame(size_t n) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i);
    return f;
}

void BM_IndicateFrame(benchmark::State &state) {
    Adapter a;
    const auto f = Frame(size_t(state.range(0)));
    for (auto _ : state) ParseAndAddToReadQueue(f.data(), DWORD(f.size()), &a.pdp);
    if (a.harness.ReceiveCount() != uint64_t(state.iterations())) state.SkipWithError("frames lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(f.size()));
}
BENCHMARK(BM_IndicateFrame)->Arg(1514)->Arg(64);

// 16 KB transfers, each holding ten 1514-byte frames behind TLP headers.
void BM_IndicateTlpTransfer(benchmark::State &state) {
    Adapter a;
    const auto f = Frame(1514);
    std::vector<uint8_t> transfer;
    for (int i = 0; i < 10; ++i) {
        transfer.push_back(uint8_t(0xEA));
        transfer.push_back(uint8_t(0xFD));  // 0xF800 | 1514
        transfer.insert(transfer.end(), f.begin(), f.end());
    }
    gModem.DataCapabilities |= 4;  // TLP framing
    for (auto _ : state) ParseAndAddToReadQueue(transfer.data(), DWORD(transfer.size()), &a.pdp);
    if (a.harness.ReceiveCount() != uint64_t(state.iterations()) * 10) state.SkipWithError("frames lost");
    state.SetItemsProcessed(state.iterations() * 10);
    state.SetBytesProcessed(state.iterations() * 10 * 1514);
}
BENCHMARK(BM_IndicateTlpTransfer);

void BM_Memcpy(benchmark::State &state) {
    const auto f = Frame(size_t(state.range(0)));
    std::vector<uint8_t> dst(f.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), f.data(), f.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(f.size()));
}
BENCHMARK(BM_Memcpy)->Arg(1514)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
