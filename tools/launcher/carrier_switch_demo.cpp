#include "carrier_switch_demo.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "carrier_rig.h"
#include "carrier_world.h"
#include "ce/debug.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "ce/usb_bus.h"
#include "launcher_common.h"
#include "presetdial.h"
#include "windows.h"

namespace launcher {

namespace {

namespace rig = applets::rig;
constexpr const char16_t *kRoot = kCarrierStoreRoot;

}  // namespace

int RunCarrierSwitchDemo(const std::string &moduleType) {
    const kit::ids::TypeIds *ids = FindModuleType(moduleType);
    if (!ids) {
        std::fprintf(stderr, "celaunch: unknown module type %s\n", moduleType.c_str());
        return 2;
    }
    std::printf("== carrier switch demo: Presetdial moves a %s module to another carrier ==\n", ids->name);
    const CarrierWorld world = DemoCarriers();
    const auto &a = world.a;
    const auto &b = world.b;
    if (!WriteCarrierStore(world)) {
        Result("carrier switch demo: FAILURE - could not prepare the firmware store");
        return 1;
    }
    std::printf("firmware store %s: carrier.txt with %s and %s\n", Narrow(kRoot).c_str(), a.name.c_str(), b.name.c_str());
    std::mutex outLock;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(outLock);
        PrintBusEvent(e);
    });
    rig::ModuleRig module;
    if (!module.Plug(ids->type)) {
        Result("carrier switch demo: FAILURE - the module did not come up");
        return 1;
    }
    RunCarrierA(module, world);
    presetdial::RegisterPresetdialResources();
    ce::system::ClearMessageBoxes();

    // Presetdial: choose carrier B and switch.
    HANDLE process = ce::StartProcess(presetdial::kImagePath, u"",
                                      [](const std::u16string &) { return presetdial::PresetdialMain(nullptr, u""); });
    HWND top = FindPresetdialDialog();
    if (!top) {
        Result("carrier switch demo: FAILURE - Presetdial's dialog did not come");
        return 1;
    }
    ce::ui::Driver d(top);
    d.Sync();
    std::printf("Presetdial:\n%s", d.Render().c_str());
    auto rows = d.Items(presetdial::IDC_CARRIER_LIST);
    int row = int(std::find(rows.begin(), rows.end(), std::u16string(b.name.begin(), b.name.end())) - rows.begin());
    d.ChooseComboItem(presetdial::IDC_CARRIER_LIST, row);
    std::printf("chosen: %s; Switch\n", Narrow(d.Text(presetdial::IDC_CARRIER_LIST)).c_str());
    d.Click(presetdial::IDC_SWITCH);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    PrintMessageBoxes();
    std::u16string location;
    uint32_t index = 0;
    rig::GetQdlText(u"FirmwareLocation", &location);
    rig::GetQdlDword(u"CarrierIndex", &index);
    std::printf("QDL: FirmwareLocation %s, CarrierIndex %u\n", Narrow(location).c_str(), index);

    // Download mode, Bootpipe, and back.
    const DWORD start = GetTickCount();
    while (module.Returns() < 1 && GetTickCount() - start < 120000) Sleep(20);
    const bool back = module.Returns() >= 1 && module.WaitBackInApplicationMode(30000);
    bool same = false;
    if (auto flashed = module.Flashed()) {
        auto images = flashed->Images();
        namespace dl = kit::sim::dl;
        same = images[dl::kImageAmss] == rig::StoreFile(kRoot, b, "amss.mbn") &&
               images[dl::kImageUqcn] == rig::StoreFile(kRoot, b, "uqcn.mbn") &&
               (ids->downloadProduct == kit::ids::kOlderDownloadProduct ||
                images[dl::kImageApps] == rig::StoreFile(kRoot, b, "apps.mbn"));
        std::printf("module received: amss %zu, apps %zu, uqcn %zu bytes, %s the store's files of %s\n",
                    images[dl::kImageAmss].size(), images[dl::kImageApps].size(), images[dl::kImageUqcn].size(),
                    same ? "identical to" : "NOT identical to", b.name.c_str());
    }
    std::u16string carrier;
    if (back) {
        process = ce::StartProcess(presetdial::kImagePath, u"",
                                   [](const std::u16string &) { return presetdial::PresetdialMain(nullptr, u""); });
        if (HWND again = FindPresetdialDialog()) {
            ce::ui::Driver d2(again);
            d2.Sync();
            carrier = d2.Text(presetdial::IDC_CURRENT_CARRIER);
            std::printf("Presetdial after the switch:\n%s", d2.Render().c_str());
            d2.Click(IDCANCEL);
        }
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    ce::usb::SetBusListener(nullptr);
    module.Unplug();
    if (back && same && carrier == u"Verizon") {
        Result("carrier switch demo: SUCCESS - the module came back from download mode holding the chosen "
               "carrier's images, each identical to its file, and Presetdial shows it as the current carrier");
        return 0;
    }
    Result("carrier switch demo: FAILURE - %s", !back ? "the module did not come back" : !same ? "the images differ"
                                                                                               : "the carrier is not shown");
    return 1;
}

}  // namespace launcher
