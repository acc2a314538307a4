// What the launcher shows of Wanbridge's network adapter while a module in
// application mode is plugged in network mode: the platform's adapter list
// and device notifications, and the link following a simulated connect and
// disconnect of the module's packet-data connection.
#pragma once

#include "kit/sim/app_mode.h"

namespace launcher {

void ShowNetworkAdapter(kit::sim::AppModePersonality &module);

}  // namespace launcher
