// A trivial personality for testing the USB stack: bulk OUT comes back on
// bulk IN, and two vendor requests drive the control and interrupt paths.
#pragma once

#include "kit/sim/device.h"

namespace kit::sim {

// Vendor requests of the loopback device.
inline constexpr uint8_t kLoopbackSendInterrupt = 0x01;  // 0x40: the OUT data stage goes out on the interrupt endpoint
inline constexpr uint8_t kLoopbackPattern = 0x02;        // 0xC0: answers wValue bytes 0, 1, 2 ... (cut to wLength)

class LoopbackPersonality : public Personality {
public:
    explicit LoopbackPersonality(uint8_t bulkIn = 0x81, uint8_t interruptIn = 0x83)
        : bulkIn_(bulkIn), interruptIn_(interruptIn) {}
    ControlReply OnControl(SimDevice &dev, const Setup &s, const std::vector<uint8_t> &data,
                           std::vector<uint8_t> &reply) override;
    // Each OUT transfer comes back as one IN write (a zero-length one as a zero-length packet).
    void OnBulkOut(SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;

private:
    uint8_t bulkIn_, interruptIn_;
};

// One vendor-class interface: bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83.
Descriptors LoopbackDescriptors(uint16_t vendorId, uint16_t productId, uint16_t bulkMaxPacket = 512);

}  // namespace kit::sim
