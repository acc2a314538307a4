// The applets in the launcher. FirmwarePicker and Simwarden run against a
// module in application mode behind Wanbridge that answers the modem API
// library's vendor service; Presetdial against the carrier world (a firmware
// store with two carriers and a module that switches between them through
// download mode). Driven, each does one thing a person would: FirmwarePicker
// shows the stored images and reads the RF SAR state, Simwarden verifies the
// card's PIN, Presetdial shows the carriers and the current one.
#include "applet_run.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "carrier_world.h"
#include "ce/ui_driver.h"
#include "dialog_program.h"
#include "firmwarepicker.h"
#include "launcher_common.h"
#include "presetdial.h"
#include "simwarden.h"
#include "ulvo_app_module.h"

namespace launcher {

namespace {

using ce::ui::Driver;

void PrintScreen(const Driver &d) {
    d.Sync();
    std::fputs(d.Render().c_str(), stdout);
}

void PrintItems(const char *what, const std::vector<std::u16string> &items) {
    std::printf("%s:\n", what);
    for (auto &i : items) std::printf("  %s\n", Narrow(i).c_str());
}

// ---- FirmwarePicker: once connected, the stored images; then Get reads the RF SAR state.
void DriveFirmwarePicker(HWND top) {
    using namespace firmwarepicker;
    Driver d(top);
    if (!WaitUntil([&] { return d.Text(IDC_STATUS) == u"Connected to Device"; }, 30000))
        std::puts("FirmwarePicker did not connect");
    PrintScreen(d);
    PrintItems("modem images", d.Items(IDC_AMSS_LIST));
    PrintItems("carrier configurations", d.Items(IDC_UQCN_LIST));
    d.Click(IDC_SAR_GET);
    std::printf("RF SAR: %s\n", Narrow(d.Text(IDC_SAR)).c_str());
    PrintScreen(d);
    d.Press(VK_ESCAPE);
}

int RunFirmwarePickerApplet(bool autoDrive) {
    using namespace firmwarepicker;
    UlvoAppModule module;
    // The module stores both demo carriers' images and runs carrier A's; its
    // SAR state is not the default, so the read shows the module's value.
    const CarrierWorld w = DemoCarriers();
    module.Ulvo()->With([&](kit::sim::ulvo::UlvoState &s) {
        s.images = {{0, 0, 0, w.a.modemId, w.a.modemBuild}, {0, 1, 0, w.b.modemId, w.b.modemBuild},
                    {1, 0, 0, w.a.priId, w.a.priBuild}, {1, 1, 0, w.b.priId, w.b.priBuild}};
        s.executing[0] = s.executing[1] = 0;
        s.rfSar = 1;
    });
    RegisterFirmwarePickerResources();
    return RunDialogProgram({kImagePath, u"",
                             [](const std::u16string &cmd) { return FirmwarePickerMain(nullptr, cmd.c_str()); },
                             [] { return Driver::WaitForWindow(u"FirmwarePicker"); }, DriveFirmwarePicker},
                            autoDrive);
}

// ---- Simwarden: the card asks for its PIN; the driver enters it and presses Verify.
void DriveSimwarden(HWND top, const std::string &pin) {
    using namespace simwarden;
    Driver d(top);
    const bool asks = WaitUntil([&] { return d.Text(IDC_ACTION) == u"Verify" && d.Visible(IDC_FIRST); }, 30000);
    PrintScreen(d);
    if (asks) {
        std::printf("entering the card's PIN (%zu digits), Verify\n", pin.size());
        d.Focus(IDC_FIRST);
        d.Type(std::u16string(pin.begin(), pin.end()));
        d.Click(IDC_ACTION);
    } else {
        std::puts("Simwarden does not ask for the PIN");
    }
    if (IsWindow(top)) d.Press(VK_ESCAPE);
}

int RunSimwardenApplet(bool autoDrive) {
    using namespace simwarden;
    UlvoAppModule module;
    const std::string pin = module.Ulvo()->State().pin;
    RegisterSimwardenResources();
    const int rc = RunDialogProgram({kImagePath, u"",
                                     [](const std::u16string &cmd) { return SimwardenMain(nullptr, cmd.c_str()); },
                                     [] { return Driver::WaitForWindow(u"Simwarden"); },
                                     [&](HWND top) { DriveSimwarden(top, pin); }},
                                    autoDrive);
    static const char *const kStates[] = {"unknown", "locked", "verified", "disabled", "blocked", "permanently blocked"};
    const unsigned state = module.Ulvo()->State().pinState;
    std::printf("card PIN state: %s\n", state < 6 ? kStates[state] : "unknown");
    return rc;
}

// ---- Presetdial: the carriers of the store and the module's current carrier.
void DrivePresetdial(HWND top) {
    using namespace presetdial;
    Driver d(top);
    PrintScreen(d);
    PrintItems("carriers", d.Items(IDC_CARRIER_LIST));
    std::printf("current carrier: %s\n", Narrow(d.Text(IDC_CURRENT_CARRIER)).c_str());
    d.Click(IDCANCEL);
}

int RunPresetdialApplet(bool autoDrive) {
    using namespace presetdial;
    const CarrierWorld world = DemoCarriers();
    if (!WriteCarrierStore(world)) {
        std::puts("could not prepare the firmware store");
        return 1;
    }
    std::printf("firmware store %s: carrier.txt with %s and %s\n", Narrow(kCarrierStoreRoot).c_str(),
                world.a.name.c_str(), world.b.name.c_str());
    applets::rig::ModuleRig module;
    if (!module.Plug()) {
        std::puts("the module did not come up");
        return 1;
    }
    RunCarrierA(module, world);
    RegisterPresetdialResources();
    const int rc = RunDialogProgram({kImagePath, u"",
                                     [](const std::u16string &cmd) { return PresetdialMain(nullptr, cmd.c_str()); },
                                     FindPresetdialDialog, DrivePresetdial},
                                    autoDrive);
    // A switch chosen at the terminal restarts the module: it comes back first.
    module.Ulvo()->WaitActions();
    if (!module.WaitBackInApplicationMode(120000)) std::puts("the module did not come back in application mode");
    if (module.Returns() > 0) std::puts("the module came back after a download");
    module.Unplug();
    return rc;
}

struct Applet {
    const char *name;
    int (*run)(bool autoDrive);
};
constexpr Applet kApplets[] = {{"FirmwarePicker", RunFirmwarePickerApplet},
                               {"Simwarden", RunSimwardenApplet},
                               {"Presetdial", RunPresetdialApplet}};

const Applet *Find(const std::string &program) {
    for (const Applet &a : kApplets)
        if (!strcasecmp(program.c_str(), a.name) || !strcasecmp(program.c_str(), (std::string(a.name) + ".exe").c_str()))
            return &a;
    return nullptr;
}

}  // namespace

bool IsApplet(const std::string &program) { return Find(program) != nullptr; }

int RunApplet(const std::string &program, bool autoDrive) {
    const Applet *applet = Find(program);
    if (!applet) return 2;
    const int rc = applet->run(autoDrive);
    std::printf("%s ended: %d\n", applet->name, rc);
    return rc;
}

}  // namespace launcher
