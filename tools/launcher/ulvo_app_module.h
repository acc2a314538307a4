// A simulated module for the programs that use the modem API library: a 9x15
// in application mode behind Wanbridge, whose QMI side also answers the
// library's vendor service (the library reaches it through QMI1:).
#pragma once

#include <memory>

#include "kit/sim/device.h"
#include "kit/sim/ulvo_module.h"

namespace launcher {

class UlvoAppModule {
public:
    // Plugs the module and waits for Wanbridge's QMI1: (printing both steps).
    UlvoAppModule();
    // Takes the module off the bus.
    ~UlvoAppModule();
    UlvoAppModule(const UlvoAppModule &) = delete;
    UlvoAppModule &operator=(const UlvoAppModule &) = delete;

    const std::shared_ptr<kit::sim::ulvo::UlvoModule> &Ulvo() const { return ulvo_; }
    // Whether QMI1: appeared (the library can reach the module).
    bool Ready() const { return ready_; }

private:
    std::shared_ptr<kit::sim::ulvo::UlvoModule> ulvo_;
    std::shared_ptr<kit::sim::SimDevice> device_;
    bool ready_ = false;
};

}  // namespace launcher
