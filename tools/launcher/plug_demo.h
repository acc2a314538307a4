// Plugging a simulated module into the emulated device and showing what the
// bus and the device manager make of it.
#pragma once

#include <string>

namespace launcher {

// `spec` is "TYPE[:MODE]" (TYPE as in kit/device_ids.h, MODE "app" or
// "download", default app). Runs on a booted device; returns the exit status.
// `atCommand` (not empty): typed into the AT port (ZEQ4:) while attached,
// and the module's answer shown.
int RunPlug(const std::string &spec, const std::string &atCommand = "");

}  // namespace launcher
