/*
 * Takes a simulated module through one carrier switch and turns the result into an exit code. The
 * store is prepared and the module put on carrier A before Presetdial is driven through its dialog
 * to pick carrier B. The demo then waits out the trip through download mode, compares the received
 * images with the store's files, and starts Presetdial again to read back the current carrier. The
 * bus listener and the module span the whole run, so both the failure and the success path clear
 * the one and unplug the other.
 */
#include "carrier_switch_demo.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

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
// How long Presetdial may take to end after Switch or Cancel, and the
// module to go through download mode and back.
constexpr DWORD kPresetdialEndMs = 30000, kDownloadMs = kCarrierSwitchDownloadMs, kBackMs = kCarrierSwitchBackMs;

// The caller owns the returned handle and must check it for null; EndPresetdial closes it, or the
// caller does when the program ended by itself.
HANDLE StartPresetdial() {
    return ce::StartProcess(presetdial::kImagePath, u"",
                            [](const std::u16string &) { return presetdial::PresetdialMain(nullptr, u""); });
}

// The error boxes Presetdial showed since the last ClearMessageBoxes, from
// the `from`th box on ("\"Filename/Path Not Found\"").
std::string ErrorBoxes(size_t from = 0) {
    // With boxes "A" and "B" captioned Error this gives "A", "B" in quotes; a `from` at or past
    // the number of boxes gives an empty string, which callers read as no error.
    std::string boxes;
    const auto all = ce::system::MessageBoxes();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].caption == u"Error") boxes += (boxes.empty() ? "\"" : ", \"") + Narrow(all[i].text) + "\"";
    return boxes;
}

// Cancels Presetdial's dialog when it is still there and waits (bounded) for
// the program to end; false when it did not end.
bool EndPresetdial(HANDLE process, HWND dialog) {
    // A null dialog skips the Cancel, so a program whose window never came is only waited for.
    if (dialog && IsWindow(dialog)) ce::ui::Driver(dialog).Click(IDCANCEL);
    const bool ended = WaitForSingleObject(process, kPresetdialEndMs) == WAIT_OBJECT_0;
    if (!ended) std::puts("Presetdial did not end");
    // The handle is closed even after a timeout, so `process` must not be used once this function
    // has been called.
    CloseHandle(process);
    return ended;
}

}  // namespace

// Returns 0 for a proven switch, 1 for a failure along the way and 2 for an unknown module type,
// which is rejected before the store or the bus is touched. `beforeSwitch` may be empty; it gets
// the module already running carrier A.
int RunCarrierSwitchDemo(const std::string &moduleType, const std::function<void(rig::ModuleRig &)> &beforeSwitch) {
    const kit::ids::TypeIds *ids = FindModuleType(moduleType);
    if (!ids) {
        std::fprintf(stderr, "celaunch: unknown module type %s\n", moduleType.c_str());
        return 2;
    }
    std::printf("== carrier switch demo: Presetdial moves a %s module to another carrier ==\n", ids->name);
    const CarrierWorld world = DemoCarriers();
    const auto &a = world.a;
    const auto &b = world.b;
    if (!PrepareCarrierWorld(world)) {
        Result("carrier switch demo: FAILURE - could not prepare the firmware store");
        return 1;
    }
    std::printf("firmware store %s: carrier.txt with %s and %s\n", Narrow(kRoot).c_str(), a.name.c_str(), b.name.c_str());
    std::mutex outLock;
    // The listener holds a reference to the local `outLock`, so it must be removed before this
    // function returns.
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(outLock);
        PrintBusEvent(e);
    });
    rig::ModuleRig module;
    // Ends the demo with a failure: the module goes off the bus first.
    auto fail = [&](const std::string &why) {
        // Clearing the listener first also keeps this last unplug out of the printed events.
        ce::usb::SetBusListener(nullptr);
        module.Unplug();
        Result("carrier switch demo: FAILURE - %s", why.c_str());
        return 1;
    };
    if (!module.Plug(ids->type)) return fail("the module did not come up");
    RunCarrierA(module, world);
    if (beforeSwitch) beforeSwitch(module);
    presetdial::RegisterPresetdialResources();
    // Boxes left from earlier would otherwise be reported as Presetdial's own errors.
    ce::system::ClearMessageBoxes();

    // Presetdial: choose carrier B and switch.
    HANDLE process = StartPresetdial();
    if (!process) return fail("Presetdial did not start");
    HWND top = FindPresetdialDialog();
    if (!top) {
        EndPresetdial(process, nullptr);
        PrintMessageBoxes();
        return fail("Presetdial's dialog did not come");
    }
    ce::ui::Driver d(top);
    d.Sync();
    std::printf("Presetdial:\n%s", d.Render().c_str());
    const auto rows = d.Items(presetdial::IDC_CARRIER_LIST);
    // The name is widened char by char, which matches the list only for ASCII names.
    const auto wanted = std::find(rows.begin(), rows.end(), std::u16string(b.name.begin(), b.name.end()));
    if (wanted == rows.end()) {
        std::string listed;
        for (auto &r : rows) listed += (listed.empty() ? "" : ", ") + Narrow(r);
        // Collected before the dialog is cancelled, so the reason holds just the errors shown up
        // to now.
        const std::string boxes = ErrorBoxes();
        EndPresetdial(process, top);
        PrintMessageBoxes();
        return fail("Presetdial does not list " + b.name + " (its carriers: " + (listed.empty() ? "none" : listed) +
                    ")" + (boxes.empty() ? "" : "; it showed " + boxes));
    }
    d.ChooseComboItem(presetdial::IDC_CARRIER_LIST, int(wanted - rows.begin()));
    std::printf("chosen: %s; Switch\n", Narrow(d.Text(presetdial::IDC_CARRIER_LIST)).c_str());
    // Only boxes from this index on count as a refusal; with 2 shown already, the search starts at
    // the third.
    const size_t boxesBefore = ce::system::MessageBoxes().size();
    d.Click(presetdial::IDC_SWITCH);
    // Presetdial ends after a switch it made; one it refused leaves its
    // dialog open with an error box.
    const DWORD asked = GetTickCount();
    bool ended = false;
    std::string refused;
    while (GetTickCount() - asked < kPresetdialEndMs) {
        // The end of the process is tested before the boxes, so a program that showed an error and
        // still ended counts as ended here; the images and the carrier decide later.
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (!(refused = ErrorBoxes(boxesBefore)).empty()) break;
        Sleep(20);
    }
    if (!ended) {
        EndPresetdial(process, top);
        PrintMessageBoxes();
        return fail(refused.empty() ? "Presetdial did not end after Switch"
                                    : "Presetdial refused the switch to " + b.name + ": " + refused);
    }
    CloseHandle(process);
    PrintMessageBoxes();
    std::u16string location;
    uint32_t index = 0;
    // These two values are only printed; the verdict does not depend on them.
    rig::GetQdlText(u"FirmwareLocation", &location);
    rig::GetQdlDword(u"CarrierIndex", &index);
    std::printf("QDL: FirmwareLocation %s, CarrierIndex %u\n", Narrow(location).c_str(), index);

    // Download mode, Bootpipe, and back; a module that never comes back ends the wait too.
    const DWORD start = GetTickCount();
    while (module.Returns() < 1 && GetTickCount() - start < kDownloadMs) Sleep(20);
    // Read again after the loop, so a return during the last sleep still counts. Without a return
    // the wait for application mode is skipped.
    const bool returned = module.Returns() >= 1;
    const bool back = returned && module.WaitBackInApplicationMode(kBackMs);
    bool same = false;
    // With nothing flashed `same` stays false and the demo cannot succeed.
    if (auto flashed = module.Flashed()) {
        auto images = flashed->Images();
        namespace dl = kit::sim::dl;
        // The apps image is left out of the comparison for the older download product; amss and
        // uqcn must match for each type.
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
        // A second start reads the carrier afresh from the module. If the program or its dialog
        // does not come, `carrier` stays empty and the check below fails.
        if ((process = StartPresetdial())) {
            HWND again = FindPresetdialDialog();
            if (again) {
                ce::ui::Driver d2(again);
                d2.Sync();
                carrier = d2.Text(presetdial::IDC_CURRENT_CARRIER);
                std::printf("Presetdial after the switch:\n%s", d2.Render().c_str());
            }
            EndPresetdial(process, again);
            PrintMessageBoxes();
        }
    }
    if (back && same && carrier == std::u16string(b.name.begin(), b.name.end())) {
        ce::usb::SetBusListener(nullptr);
        module.Unplug();
        Result("carrier switch demo: SUCCESS - the module came back from download mode holding the chosen "
               "carrier's images, each identical to its file, and Presetdial shows it as the current carrier");
        return 0;
    }
    // Failures are reported in the order of the stages, so a module that never returned is named
    // as such even when the images differ too.
    if (!returned)
        return fail("the module did not come back from download mode within " + std::to_string(kDownloadMs / 1000) +
                    " s of the switch");
    if (!back)
        return fail("the module came back but was not up in application mode within " +
                    std::to_string(kBackMs / 1000) + " s");
    return fail(!same ? "the images differ" : "the carrier is not shown");
}

}  // namespace launcher
