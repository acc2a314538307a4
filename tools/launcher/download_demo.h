// The download demo: a simulated module in download mode flashed by Bootpipe.
#pragma once

#include <string>

namespace launcher {

struct DownloadDemoOptions {
    std::string moduleType = "9x15";  // device type name of kit/device_ids.h
    bool verbose = false;             // show every line of the driver's debug output
};

// Runs on a booted device; returns the exit status (0 success).
int RunDownloadDemo(const DownloadDemoOptions &opt);

}  // namespace launcher
