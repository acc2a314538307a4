// The module's device types as USB profiles: descriptors per mode, with the
// ids of kit/device_ids.h.
//
// Application mode: a composite vendor-class device with one interface per
// function: 0 diagnostics, 2 NMEA, 3 AT/PPP (bulk IN/OUT each) and 8 the
// QMI/network interface (interrupt IN for notifications, bulk IN/OUT, and the
// MDLM and MDLM-detail class descriptors whose data capabilities announce the
// receive framing on the newer types). Download mode: one vendor-class
// interface with a bulk IN and a bulk OUT endpoint.
#pragma once

#include <memory>

#include "kit/device_ids.h"
#include "kit/sim/device.h"

namespace kit::sim {

struct ModuleProfile {
    kit::ids::DeviceType type;
    const char *name;
    bool receiveFraming;      // application mode: MDLM detail data capabilities bit 2
    bool selectiveSuspend;    // offers SuspendDevice/ResumeDevice
    PowerNotify powerNotify;  // how suspend and resume are reported
};

const ModuleProfile &ProfileOf(kit::ids::DeviceType type);
Descriptors ModuleDescriptors(kit::ids::DeviceType type, kit::ids::Mode mode);

// A module of the given type in the given mode, with the personality for that
// mode (null: none, every class or vendor request stalls).
std::shared_ptr<SimDevice> MakeModule(kit::ids::DeviceType type, kit::ids::Mode mode,
                                      std::shared_ptr<Personality> personality);

}  // namespace kit::sim
