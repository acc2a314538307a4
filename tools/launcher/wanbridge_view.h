// What the launcher shows of Wanbridge while a module in application mode is
// plugged: the driver's own lines about the attach and the removal, and the
// values it publishes for other software.
#pragma once

#include <memory>

namespace launcher {

class WanbridgeView {
public:
    WanbridgeView();   // starts collecting the driver's debug output
    ~WanbridgeView();
    // Waits (up to 30 s) until the driver published the module's presence.
    bool WaitAttached();
    // The attach lines, the published service versions and values.
    void ShowAttached();
    // The removal lines.
    void ShowRemoved();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace launcher
