// The module's network interface in application mode ("PDP"): the Ethernet
// frames the host sends on the bulk OUT endpoint, and frames the module
// sends on bulk IN, one frame per transfer or with the module's TLP framing
// (each frame behind a 2-byte little-endian header: 0xF800 | length).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kit/sim/app_mode.h"

namespace kit::sim {

// A TLP header and frame.
std::vector<uint8_t> TlpFrame(const std::vector<uint8_t> &frame);

class PdpFunction : public InterfaceFunction {
public:
    enum class Echo { None, Plain, Tlp };
    explicit PdpFunction(Echo echo = Echo::None) : echo_(echo) {}

    // Every bulk OUT transfer of the host, in order.
    std::vector<std::vector<uint8_t>> Received() const;
    size_t ReceivedCount() const;
    void SetEcho(Echo echo);

    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override;

private:
    mutable std::mutex m_;
    Echo echo_;
    std::vector<std::vector<uint8_t>> received_;
};

}  // namespace kit::sim
