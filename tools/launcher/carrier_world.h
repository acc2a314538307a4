// The carrier world the launcher's Presetdial runs share: a firmware store
// with two carriers and a module running the first one's images.
#pragma once

#include "carrier_rig.h"
#include "windows.h"

namespace launcher {

inline constexpr const char16_t *kCarrierStoreRoot = u"\\IPSM\\Images\\Tavrel";

struct CarrierWorld {
    applets::rig::CarrierImages a, b;  // "Carrier A" (folder ATT), "Carrier B" (folder VZ)
};
CarrierWorld DemoCarriers();
// Writes the store: carrier.txt naming both carriers and their image sets.
bool WriteCarrierStore(const CarrierWorld &world);
// The module holds and runs carrier A's images.
void RunCarrierA(applets::rig::ModuleRig &module, const CarrierWorld &world);
// The carrier dialog of the running Presetdial (null after about 10 s).
HWND FindPresetdialDialog();

}  // namespace launcher
