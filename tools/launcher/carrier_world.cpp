/*
 * Sets up the state a Presetdial run starts from. DemoCarriers supplies two carriers,
 * PrepareCarrierWorld writes them to the store and registry, and RunCarrierA loads the first one
 * into the simulated module. Passing one CarrierWorld to both calls keeps the store and the module
 * in agreement. FindPresetdialDialog is for after the program has been started.
 */
#include "carrier_world.h"

#include <string>

#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "presetdial.h"

namespace launcher {

namespace {

namespace rig = applets::rig;

rig::CarrierImages Carrier(const char *folder, uint32_t index, const char *name, const char *modemId,
                           const char *priId) {
    rig::CarrierImages c;
    c.folder = folder;
    c.index = index;
    c.name = name;
    c.modemId = rig::IdOf(modemId);
    c.priId = rig::IdOf(priId);
    c.modemBuild = std::string("M-") + folder;
    c.priBuild = std::string("P-") + folder;
    c.modemSize = 256 * 1024;
    c.priSize = 32 * 1024;
    return c;
}

}  // namespace

// The store lists each carrier under the name Presetdial shows for the
// module's current carrier (from the letter after "UQSU" in its modem image
// id), so the list and the current carrier agree.
CarrierWorld DemoCarriers() {
    return {Carrier("ATT", 3, "AT&T", "UQSUA-AMSS-3", "PRI-ATT-3"),
            Carrier("VZ", 5, "Verizon", "UQSUV-AMSS-5", "PRI-VZ-5")};
}

std::string CarrierListEntry(const std::string &folder, uint32_t index, const std::string &name) {
    return folder + "," + std::to_string(index) + "," + name + ";";
}

bool PrepareCarrierWorld(const CarrierWorld &world) {
    std::string list;
    // For the demo carriers this gives "ATT,3,AT&T;VZ,5,Verizon;".
    for (const auto *c : {&world.a, &world.b}) list += CarrierListEntry(c->folder, c->index, c->name);
    // The chain stops at the first failure, so the registry names the store only once it has been
    // written.
    return rig::WriteStore(kCarrierStoreRoot, {world.a, world.b}, list) &&
           rig::SetQdlText(u"FwRootLocation", kCarrierStoreRoot) && rig::SetQdlDword(u"ForceFWDownload", 0);
}

void RunCarrierA(rig::ModuleRig &module, const CarrierWorld &world) {
    const auto &a = world.a;
    module.Ulvo()->With([&](kit::sim::ulvo::UlvoState &s) {
        s.images = {{0, 0, 0, a.modemId, a.modemBuild}, {1, 0, 0, a.priId, a.priBuild}};
        // The preference is 2, 0, the bytes of the modem id and a closing 0; the PRI id is not
        // part of it.
        s.preference = {2, 0};
        s.preference.insert(s.preference.end(), a.modemId.begin(), a.modemId.end());
        s.preference.push_back(0);
    });
}

HWND FindPresetdialDialog() {
    for (int i = 0; i < 1000; ++i) {
        // The dialog is recognised by the text of its Switch button, so other top-level windows
        // are passed over.
        for (HWND h : ce::ui::TopLevelWindows(true))
            if (ce::ui::Driver(h).Text(presetdial::IDC_SWITCH) == u"Switch") return h;
        Sleep(10);
    }
    return nullptr;
}

}  // namespace launcher
