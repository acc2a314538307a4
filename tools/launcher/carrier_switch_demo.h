#pragma once

#include <string>

namespace launcher {

// Carrier switch demo: a firmware store with two carriers, a module in
// application mode, Presetdial worked by the UI driver (choose the second
// carrier, Switch); the module restarts in download mode, Bootpipe flashes
// the carrier's images, the module comes back running them and Presetdial,
// run again, shows the new carrier. Exit status 0 on success.
int RunCarrierSwitchDemo(const std::string &moduleType);

}  // namespace launcher
