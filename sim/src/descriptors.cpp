/*
 * Turns the descriptor structures into the bytes a host reads during enumeration, with 16-bit
 * fields low byte first. Extra descriptors are copied in as they are, and the configuration's
 * total length is filled in once everything has been appended.
 */
#include "kit/sim/descriptors.h"

namespace kit::sim {

namespace {
void Put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
}  // namespace

std::vector<uint8_t> Descriptors::DeviceBytes() const {
    std::vector<uint8_t> b;
    b.push_back(18);
    b.push_back(1);
    Put16(b, bcdUSB);
    b.push_back(deviceClass);
    b.push_back(deviceSubClass);
    b.push_back(deviceProtocol);
    b.push_back(maxPacket0);
    Put16(b, vendorId);
    Put16(b, productId);
    Put16(b, bcdDevice);
    b.push_back(0);  // iManufacturer
    b.push_back(0);  // iProduct
    b.push_back(0);  // iSerialNumber
    b.push_back(1);  // bNumConfigurations
    return b;
}

std::vector<uint8_t> Descriptors::ConfigurationBytes() const {
    std::vector<uint8_t> b;
    b.push_back(9);
    b.push_back(2);
    Put16(b, 0);  // wTotalLength, patched below
    uint8_t numInterfaces = 0;
    // Alternate settings share an interface number, so they don't count here: interface 0 with
    // alternates 0 and 1 counts once, though both descriptors are written below.
    for (const auto &i : interfaces)
        if (i.alternate == 0) ++numInterfaces;
    b.push_back(numInterfaces);
    b.push_back(configValue);
    b.push_back(0);  // iConfiguration
    b.push_back(configAttributes);
    b.push_back(maxPower);
    b.insert(b.end(), configExtra.begin(), configExtra.end());
    for (const auto &i : interfaces) {
        b.push_back(9);
        b.push_back(4);
        b.push_back(i.number);
        b.push_back(i.alternate);
        b.push_back(uint8_t(i.endpoints.size()));
        b.push_back(i.cls);
        b.push_back(i.subClass);
        b.push_back(i.protocol);
        b.push_back(0);  // iInterface
        // Placed between the interface and its endpoints, where class-specific descriptors belong.
        b.insert(b.end(), i.extra.begin(), i.extra.end());
        for (const auto &e : i.endpoints) {
            b.push_back(7);
            b.push_back(5);
            b.push_back(e.address);
            b.push_back(e.attributes);
            Put16(b, e.maxPacket);
            b.push_back(e.interval);
            b.insert(b.end(), e.extra.begin(), e.extra.end());
        }
    }
    // Counts the whole block, extras included: 300 bytes become 2C 01. The field has 16 bits, so
    // the total must stay below 65536.
    b[2] = uint8_t(b.size());
    b[3] = uint8_t(b.size() >> 8);
    return b;
}

// Returns the first match over all alternates, or null. The pointer refers into `interfaces` and
// lasts only while those lists are unchanged.
const EndpointSpec *Descriptors::FindEndpoint(uint8_t address) const {
    for (const auto &i : interfaces)
        for (const auto &e : i.endpoints)
            if (e.address == address) return &e;
    return nullptr;
}

}  // namespace kit::sim
