/*
 * Describes the simulated modules: a table of traits per device type, and the USB descriptors for
 * each mode built from it. MakeModule joins both with a personality into a ready SimDevice.
 */
#include "kit/sim/profiles.h"

namespace kit::sim {

using kit::ids::DeviceType;
using kit::ids::Mode;

namespace {
// ProfileOf uses the enum value as index, so the rows must stay in the order of DeviceType and a
// new type needs its row at the matching place.
const ModuleProfile kProfiles[] = {
    {DeviceType::T9x00, "9x00", false, true, PowerNotify::Inline},
    {DeviceType::T9x15, "9x15", true, true, PowerNotify::Inline},
    {DeviceType::T9x25, "9x25", true, true, PowerNotify::Inline},
    {DeviceType::T9x30, "9x30", true, true, PowerNotify::Later},
    {DeviceType::Ulvo3000, "u3k", false, false, PowerNotify::Inline},
    {DeviceType::Ulvo5000, "u5k", true, true, PowerNotify::Later},
};

// The IN and OUT endpoints share one index.
InterfaceSpec Serial(uint8_t number, uint8_t epIndex) {
    InterfaceSpec i;
    i.number = number;
    i.endpoints = {BulkIn(epIndex), BulkOut(epIndex)};
    return i;
}
}  // namespace

const ModuleProfile &ProfileOf(DeviceType type) { return kProfiles[static_cast<int>(type)]; }

Descriptors ModuleDescriptors(DeviceType type, Mode mode) {
    Descriptors d;
    d.vendorId = kit::ids::kVendorId;
    d.productId = kit::ids::ProductOf(type, mode);
    // In download mode a single serial interface is all there is.
    if (mode == Mode::Download) {
        d.interfaces.push_back(Serial(0, 1));
        return d;
    }
    d.interfaces.push_back(Serial(0, 1));  // diagnostics
    d.interfaces.push_back(Serial(2, 2));  // NMEA
    d.interfaces.push_back(Serial(3, 3));  // AT / PPP
    InterfaceSpec net;
    net.number = 8;
    // MDLM functional descriptor (version 1.00, a GUID of our own), then the
    // MDLM detail descriptor: discriminator 0, control and data capabilities.
    net.extra = {21, 0x24, 0x12, 0x00, 0x01};
    // Five bytes are already there; these 16 complete the descriptor's stated length of 21.
    for (int i = 0; i < 16; ++i) net.extra.push_back(uint8_t(0x5C + i));
    // Becomes the last byte of the six-byte detail descriptor and tells the host whether received
    // data is framed.
    uint8_t dataCaps = ProfileOf(type).receiveFraming ? 0x04 : 0x00;
    net.extra.insert(net.extra.end(), {6, 0x24, 0x13, 0x00, 0x01, dataCaps});
    net.endpoints = {InterruptIn(9, 64, 9), BulkIn(8), BulkOut(8)};
    d.interfaces.push_back(net);
    return d;
}

// Carries the application product id but only the first serial interface, so the host sees the
// usual id without the network function.
Descriptors BootHoldDescriptors(DeviceType type) {
    Descriptors d;
    d.vendorId = kit::ids::kVendorId;
    d.productId = kit::ids::ProductOf(type, Mode::Application);
    d.interfaces.push_back(Serial(0, 1));
    return d;
}

std::shared_ptr<SimDevice> MakeModule(DeviceType type, Mode mode, std::shared_ptr<Personality> personality) {
    const ModuleProfile &p = ProfileOf(type);
    auto dev = std::make_shared<SimDevice>(std::string("module ") + p.name, ModuleDescriptors(type, mode),
                                           std::move(personality));
    dev->SetSuspendSupport(p.selectiveSuspend);
    dev->SetPowerNotify(p.powerNotify, 20);
    return dev;
}

}  // namespace kit::sim
