// Device-side descriptors of a simulated USB device, and their bytes as the
// device sends them (written byte by byte, little-endian).
#pragma once

#include <cstdint>
#include <vector>

namespace kit::sim {

struct EndpointSpec {
    uint8_t address = 0;     // with the direction bit (0x80 = IN)
    uint8_t attributes = 2;  // 2 bulk, 3 interrupt
    uint16_t maxPacket = 512;
    uint8_t interval = 0;
    std::vector<uint8_t> extra;  // class-specific descriptors following the endpoint
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0xFF;
    uint8_t subClass = 0xFF;
    uint8_t protocol = 0xFF;
    std::vector<uint8_t> extra;  // class-specific descriptors before the endpoints
    std::vector<EndpointSpec> endpoints;
};

struct Descriptors {
    uint16_t bcdUSB = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacket0 = 64;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t configValue = 1;
    uint8_t configAttributes = 0xA0;  // bus powered, remote wake-up
    uint8_t maxPower = 250;           // 500 mA
    std::vector<uint8_t> configExtra;  // class-specific descriptors before the first interface
    std::vector<InterfaceSpec> interfaces;

    std::vector<uint8_t> DeviceBytes() const;         // 18 bytes
    std::vector<uint8_t> ConfigurationBytes() const;  // the whole configuration, wTotalLength bytes
    const EndpointSpec *FindEndpoint(uint8_t address) const;
};

inline EndpointSpec BulkIn(uint8_t address, uint16_t maxPacket = 512) { return {uint8_t(address | 0x80), 2, maxPacket, 0, {}}; }
inline EndpointSpec BulkOut(uint8_t address, uint16_t maxPacket = 512) { return {uint8_t(address & 0x7F), 2, maxPacket, 0, {}}; }
inline EndpointSpec InterruptIn(uint8_t address, uint16_t maxPacket = 64, uint8_t interval = 9) {
    return {uint8_t(address | 0x80), 3, maxPacket, interval, {}};
}

}  // namespace kit::sim
