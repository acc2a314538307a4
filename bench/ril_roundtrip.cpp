// IP packets through Wanbridge's RIL mode: the simulated module sends an
// IPv4 frame on the QMI interface's bulk IN (no TLP framing), the driver
// hands it to the RIL stand-in's receive callback in a pool packet, the
// stand-in sends it straight back through RilNdisSendPacket, and the module
// receives it on bulk OUT. One iteration is one packet there and back.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_device.h"
#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "kit/sim/app_direct_ip.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/ril_client.h"
#include "windows.h"

namespace {

struct RilModule : kitbench::Device {
    RilModule() : kitbench::Device("rilbench") {
        kit::sim::LoadWanbridgeRegistry();
        HKEY k = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB", 0, 0, &k);
        RegDeleteValueW(k, u"UseNdisConfiguration");
        RegCloseKey(k);
        ce::devices::LoadBuiltInDrivers();
        pers = std::make_shared<kit::sim::AppModePersonality>();
        net = std::make_shared<kit::sim::DirectIpFunction>(*pers, kit::sim::DirectIpFunction::Options{});
        pers->SetFunction(kit::sim::kQmiInterface, net);
        dev = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x00, pers);
        dev->SetRecording(false);  // the round trip is what counts, not what the host sent
        ce::usb::Plug(dev);
        if (!ce::usb::WaitAttached(dev, 120000)) {
            error = "the module did not attach within 120 s";
            return;
        }
        ril = std::make_unique<kit::sim::RilClient>();
        if (!kitbench::PollUntil([this] { return ril->Open(); }, 10000, 5)) {
            error = "ZQD1: could not be opened within 10 s of the module's attach";
            return;
        }
        if (!ril->GetFunctions(1) || !ril->SetCallbacks()) {
            error = "ZQD1: did not give its functions or take the callbacks";
            return;
        }
        ril->OnReceive([](kit::sim::RilClient &c, const std::vector<uint8_t> &ip) { c.Send(ip); });
        Sleep(1000);  // the direct-IP threads pass their start pauses
    }
    ~RilModule() {
        kitbench::Watchdog watchdog("the RIL client's and the module's end");
        ril.reset();
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
    std::shared_ptr<kit::sim::AppModePersonality> pers;
    std::shared_ptr<kit::sim::DirectIpFunction> net;
    std::shared_ptr<kit::sim::SimDevice> dev;
    std::unique_ptr<kit::sim::RilClient> ril;
    const char *error = nullptr;  // what is missing for a round trip
};

RilModule &TheModule() {
    kitbench::Watchdog watchdog("the module's plug and ZQD1:");  // the first call sets it up
    static RilModule m;
    return m;
}

void BM_RilPacketRoundTrip(benchmark::State &state) {
    // The loop waits for the packet's return with no time-out, as measured.
    kitbench::Watchdog watchdog("a packet's return from the RIL to the module");
    RilModule &m = TheModule();
    if (m.error) {
        state.SkipWithError(m.error);
        return;
    }
    const auto frame = kit::sim::dip::EthernetFrom(
        0x0800, kit::sim::dip::Ipv4Packet(17, {10, 0, 0, 1}, {10, 0, 0, 5},
                                          std::vector<uint8_t>(size_t(state.range(0)), 0x5A)));
    size_t back = m.net->DataCount();
    for (auto _ : state) {
        m.net->SendFrame(frame);
        ++back;
        while (m.net->DataCount() < back) Sleep(0);
        watchdog.Beat();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size() - 14));
}
BENCHMARK(BM_RilPacketRoundTrip)->Arg(64)->Arg(1400)->UseRealTime();

void BM_EventPingPong(benchmark::State &state) { kitbench::RunEventPingPong(state); }
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
