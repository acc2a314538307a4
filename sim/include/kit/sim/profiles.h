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

// The application-mode interfaces (the same on every type) and the Function
// the kit's registry profile gives each (kit/sim/registry_profile.h).
struct AppInterface {
    uint8_t number;
    const char *function;
    uint8_t bulkIn, bulkOut, interruptIn;  // endpoint addresses; 0 = none
};
inline constexpr AppInterface kAppInterfaces[] = {
    {0, "DM", 0x81, 0x01, 0},
    {2, "NMEA", 0x82, 0x02, 0},
    {3, "ATPPP", 0x83, 0x03, 0},
    {8, "PDP", 0x88, 0x08, 0x89},
};
inline constexpr uint8_t kQmiInterface = 8;           // carries QMI and the network data
inline constexpr uint8_t kNotificationEndpoint = 0x89;

struct ModuleProfile {
    kit::ids::DeviceType type;
    const char *name;
    bool receiveFraming;      // application mode: MDLM detail data capabilities bit 2
    bool selectiveSuspend;    // offers SuspendDevice/ResumeDevice
    PowerNotify powerNotify;  // how suspend and resume are reported
};

const ModuleProfile &ProfileOf(kit::ids::DeviceType type);
Descriptors ModuleDescriptors(kit::ids::DeviceType type, kit::ids::Mode mode);
// Boot-and-hold (and the module's other serial download modes): only the
// diagnostic interface 0 (bulk IN 0x81, bulk OUT 0x01) under the type's
// application-mode product id, so the application-mode driver offers it as
// the diagnostic serial port.
Descriptors BootHoldDescriptors(kit::ids::DeviceType type);

// A module of the given type in the given mode, with the personality for that
// mode (null: none, every class or vendor request stalls).
std::shared_ptr<SimDevice> MakeModule(kit::ids::DeviceType type, kit::ids::Mode mode,
                                      std::shared_ptr<Personality> personality);

}  // namespace kit::sim
