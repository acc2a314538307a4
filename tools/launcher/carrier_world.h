// The carrier world the launcher's Presetdial runs share: a firmware store
// with two carriers and a module running the first one's images.
#pragma once

#include <cstdint>
#include <string>

#include "carrier_rig.h"
#include "windows.h"

namespace launcher {

inline constexpr const char16_t *kCarrierStoreRoot = u"\\IPSM\\Images\\Tavrel";

struct CarrierWorld {
    applets::rig::CarrierImages a, b;  // "Carrier A" (folder ATT), "Carrier B" (folder VZ)
};
CarrierWorld DemoCarriers();
// One entry of carrier.txt as Presetdial reads it: folder, image set and
// display name, each entry ended by a semicolon ("ATT,3,AT&T;").
std::string CarrierListEntry(const std::string &folder, uint32_t index, const std::string &name);
// Writes the store (carrier.txt naming both carriers, their image sets and
// their image ids under the QDL key) and sets the values a run relies on:
// `FwRootLocation` names the store and `ForceFWDownload` is 0, whatever an
// earlier run of the device left there.
bool PrepareCarrierWorld(const CarrierWorld &world);
// The module holds and runs carrier A's images.
void RunCarrierA(applets::rig::ModuleRig &module, const CarrierWorld &world);
// The carrier dialog of the running Presetdial (null after about 10 s).
HWND FindPresetdialDialog();

}  // namespace launcher
