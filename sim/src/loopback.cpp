/*
 * Echoes bulk OUT data on the bulk IN endpoint, and serves two vendor control requests: one sends
 * its data on the interrupt endpoint, the other returns a counting pattern.
 */
#include "kit/sim/loopback.h"

namespace kit::sim {

ControlReply LoopbackPersonality::OnControl(SimDevice &dev, const Setup &s, const std::vector<uint8_t> &data,
                                            std::vector<uint8_t> &reply) {
    if (s.bmRequestType == 0x40 && s.bRequest == kLoopbackSendInterrupt) {
        dev.SendIn(interruptIn_, data);
        return ControlReply::Ack;
    }
    if (s.bmRequestType == 0xC0 && s.bRequest == kLoopbackPattern) {
        // wValue gives the length; the bytes count from 0 to 255 and start over, so byte 256 is 0
        // again.
        reply.resize(s.wValue);
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i);
        return ControlReply::Ack;
    }
    return ControlReply::NotMine;
}

void LoopbackPersonality::OnBulkOut(SimDevice &dev, uint8_t, const std::vector<uint8_t> &data) {
    dev.SendIn(bulkIn_, data);
}

Descriptors LoopbackDescriptors(uint16_t vendorId, uint16_t productId, uint16_t bulkMaxPacket) {
    Descriptors d;
    d.vendorId = vendorId;
    d.productId = productId;
    InterfaceSpec i;
    i.number = 0;
    i.endpoints = {BulkIn(0x01, bulkMaxPacket), BulkOut(0x02, bulkMaxPacket), InterruptIn(0x03, 64)};
    d.interfaces.push_back(i);
    return d;
}

}  // namespace kit::sim
