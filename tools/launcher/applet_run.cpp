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
#include <functional>
#include <vector>

#include "carrier_world.h"
#include "ce/sysinfo.h"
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

// Adds `what` to a "; "-separated list.
void Add(std::string &list, const std::string &what) { list += (list.empty() ? "" : "; ") + what; }

// The message boxes shown so far ("Error: Could not open carrier.txt"), for a failure's reason.
std::string BoxesSoFar() {
    std::string boxes;
    for (auto &b : ce::system::MessageBoxes())
        boxes += (boxes.empty() ? "" : ", ") + ("\"" + Narrow(b.caption) + ": " + Narrow(b.text) + "\"");
    return boxes;
}

// The window a driven run works; a window that did not come is the driver's failure.
std::function<HWND()> FindOrFail(std::function<HWND()> find, const char *name, RunOutcome &out) {
    return [find = std::move(find), name, &out] {
        HWND top = find();
        if (!top) Add(out.failure, std::string(name) + "'s window did not come");
        return top;
    };
}

// ---- FirmwarePicker: once connected, the stored images; then Get reads the RF SAR state.
void DriveFirmwarePicker(HWND top, RunOutcome &out) {
    using namespace firmwarepicker;
    Driver d(top);
    if (!WaitUntil([&] { return d.Text(IDC_STATUS) == u"Connected to Device"; }, 30000)) {
        std::puts("FirmwarePicker did not connect");
        Add(out.failure, "FirmwarePicker did not connect");
    }
    PrintScreen(d);
    const auto modem = d.Items(IDC_AMSS_LIST), pri = d.Items(IDC_UQCN_LIST);
    PrintItems("modem images", modem);
    PrintItems("carrier configurations", pri);
    d.Click(IDC_SAR_GET);
    const std::string sar = Narrow(d.Text(IDC_SAR));
    std::printf("RF SAR: %s\n", sar.c_str());
    PrintScreen(d);
    out.shown = std::to_string(modem.size()) + " modem image(s), " + std::to_string(pri.size()) +
                " carrier configuration(s); RF SAR: " + sar;
    d.Press(VK_ESCAPE);
}

RunOutcome RunFirmwarePickerApplet(bool autoDrive, const ModuleSetup &setup) {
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
    if (setup) setup(*module.Ulvo());
    RegisterFirmwarePickerResources();
    RunOutcome out;
    out.code = RunDialogProgram({kImagePath, u"",
                                 [](const std::u16string &cmd) { return FirmwarePickerMain(nullptr, cmd.c_str()); },
                                 FindOrFail([] { return Driver::WaitForWindow(u"FirmwarePicker"); }, "FirmwarePicker", out),
                                 [&out](HWND top) { DriveFirmwarePicker(top, out); }},
                                autoDrive);
    return out;
}

// ---- Simwarden: the card asks for its PIN; the driver enters it and presses Verify.
void DriveSimwarden(HWND top, const std::string &pin, RunOutcome &out) {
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
        Add(out.failure, "Simwarden does not ask for the PIN");
    }
    if (IsWindow(top)) d.Press(VK_ESCAPE);
}

RunOutcome RunSimwardenApplet(bool autoDrive, const ModuleSetup &setup) {
    using namespace simwarden;
    UlvoAppModule module;
    if (setup) setup(*module.Ulvo());
    const std::string pin = module.Ulvo()->State().pin;
    RegisterSimwardenResources();
    RunOutcome out;
    bool driven = false;
    out.code = RunDialogProgram({kImagePath, u"",
                                 [](const std::u16string &cmd) { return SimwardenMain(nullptr, cmd.c_str()); },
                                 FindOrFail([] { return Driver::WaitForWindow(u"Simwarden"); }, "Simwarden", out),
                                 [&](HWND top) {
                                     driven = true;
                                     DriveSimwarden(top, pin, out);
                                 }},
                                autoDrive);
    static const char *const kStates[] = {"unknown", "locked", "verified", "disabled", "blocked", "permanently blocked"};
    const unsigned state = module.Ulvo()->State().pinState;
    const char *name = state < 6 ? kStates[state] : "unknown";
    std::printf("card PIN state: %s\n", name);
    out.shown = std::string("card PIN state: ") + name;
    // The driver's part is a verified card; at the terminal it is the person's choice.
    if (driven && out.failure.empty() && state != 2) Add(out.failure, "the card's PIN was not verified");
    return out;
}

// ---- Presetdial: the carriers of the store and the module's current carrier.
void DrivePresetdial(HWND top, RunOutcome &out) {
    using namespace presetdial;
    Driver d(top);
    PrintScreen(d);
    const auto carriers = d.Items(IDC_CARRIER_LIST);
    PrintItems("carriers", carriers);
    const std::string current = Narrow(d.Text(IDC_CURRENT_CARRIER));
    std::printf("current carrier: %s\n", current.c_str());
    std::string names;
    for (auto &c : carriers) names += (names.empty() ? "" : ", ") + Narrow(c);
    out.shown = "carriers: " + (names.empty() ? std::string("none") : names) + "; current carrier: " +
                (current.empty() ? std::string("none") : current);
    if (carriers.empty()) {
        const std::string boxes = BoxesSoFar();
        Add(out.failure, "Presetdial lists no carriers" + (boxes.empty() ? "" : " (" + boxes + ")"));
    }
    d.Click(IDCANCEL);
}

RunOutcome RunPresetdialApplet(bool autoDrive, const ModuleSetup &setup) {
    using namespace presetdial;
    const CarrierWorld world = DemoCarriers();
    if (!PrepareCarrierWorld(world)) {
        std::puts("could not prepare the firmware store");
        return {1, {}, "could not prepare the firmware store"};
    }
    std::printf("firmware store %s: carrier.txt with %s and %s\n", Narrow(kCarrierStoreRoot).c_str(),
                world.a.name.c_str(), world.b.name.c_str());
    applets::rig::ModuleRig module;
    if (!module.Plug()) {
        std::puts("the module did not come up");
        return {1, {}, "the module did not come up"};
    }
    RunCarrierA(module, world);
    if (setup) setup(*module.Ulvo());
    RegisterPresetdialResources();
    RunOutcome out;
    out.code = RunDialogProgram({kImagePath, u"",
                                 [](const std::u16string &cmd) { return PresetdialMain(nullptr, cmd.c_str()); },
                                 FindOrFail(FindPresetdialDialog, "Presetdial", out),
                                 [&out](HWND top) { DrivePresetdial(top, out); }},
                                autoDrive);
    // A switch chosen at the terminal restarts the module: it comes back first.
    module.Ulvo()->WaitActions();
    if (!module.WaitBackInApplicationMode(120000)) std::puts("the module did not come back in application mode");
    if (module.Returns() > 0) std::puts("the module came back after a download");
    module.Unplug();
    return out;
}

struct Applet {
    const char *name;
    RunOutcome (*run)(bool autoDrive, const ModuleSetup &setup);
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

RunOutcome RunApplet(const std::string &program, bool autoDrive, const ModuleSetup &setup) {
    const Applet *applet = Find(program);
    if (!applet) return {2, {}, {}};
    RunOutcome out = applet->run(autoDrive, setup);
    std::printf("%s ended: %d\n", applet->name, out.code);
    return out;
}

}  // namespace launcher
