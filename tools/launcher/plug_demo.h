// Plugging a simulated module into the emulated device and showing what the
// bus and the device manager make of it.
#pragma once

#include <string>

namespace launcher {

// `spec` is "TYPE[:MODE]" (TYPE as in kit/device_ids.h, MODE "app" or
// "download", default app). Runs on a booted device; returns the exit status.
int RunPlug(const std::string &spec);

}  // namespace launcher
