#pragma once

#include <functional>
#include <string>

namespace applets::rig {
class ModuleRig;
}

namespace launcher {

// Carrier switch demo: a firmware store with two carriers, a module in
// application mode, Presetdial worked by the UI driver (choose the second
// carrier, Switch); the module restarts in download mode, Bootpipe flashes
// the carrier's images, the module comes back running them and Presetdial,
// run again, shows the new carrier. The store and every registry value the
// switch relies on are set first; every wait is bounded. A switch Presetdial
// refuses (its dialog stays, with an error box) ends the demo with the box's
// text, a module that does not come back from download mode within the
// bound with that. Exit status 0 on success, 1 on failure. `beforeSwitch`,
// when set, runs once the store and the module are ready, before Presetdial
// starts (tests change the world or the module there).
int RunCarrierSwitchDemo(const std::string &moduleType,
                         const std::function<void(applets::rig::ModuleRig &)> &beforeSwitch = {});

// How long the demo waits for the module to come back from download mode
// after the switch, and then to be up in application mode.
inline constexpr unsigned kCarrierSwitchDownloadMs = 120000, kCarrierSwitchBackMs = 30000;

}  // namespace launcher
