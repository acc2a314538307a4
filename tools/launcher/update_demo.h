// The update demo: Flashwright updates the firmware of a simulated module
// that runs in application mode behind Wanbridge.
#pragma once

#include <string>

namespace launcher {

// Runs on a booted device; returns Flashwright's exit code (0 success), or 2
// for an unknown module type.
int RunUpdateDemo(const std::string &moduleType);

}  // namespace launcher
