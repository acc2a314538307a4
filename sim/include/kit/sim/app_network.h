// The module's network interface in application mode ("PDP", the QMI/network
// interface 8): the Ethernet frames the host sends on the bulk OUT endpoint,
// frames the module sends on bulk IN (one frame per transfer or with the
// module's TLP framing), exact control of the host's IN transfer boundaries.
//
// TLP framing: every Ethernet frame is preceded by a 2-byte header, least
// significant byte first, whose top five bits are the sync 0xF800 and whose
// low 11 bits are the frame's length. Headers and frames may be split across
// IN transfers anywhere.
//
// Transfer boundaries: each piece handed to SendTransfers is one device
// write that ends the host's transfer (a short packet, or a zero-length
// packet when it fills whole packets: then the host sees an extra empty
// transfer after it, as on a real bus). A piece longer than the host's
// transfer is cut by the host at its transfer size.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kit/sim/app_mode.h"

namespace kit::sim {

namespace tlp {
inline constexpr uint16_t kSync = 0xF800;
// The header for `length` with the given top bits (kSync for a good one).
std::vector<uint8_t> Header(uint16_t length, uint16_t sync = kSync);
// Header and frame.
std::vector<uint8_t> Frame(const std::vector<uint8_t> &ethernet);
// The frames one after another, each with its header.
std::vector<uint8_t> Stream(const std::vector<std::vector<uint8_t>> &frames);
// Cuts `bytes` into pieces of the given sizes; bytes left over form one last piece.
std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t> &bytes, const std::vector<size_t> &sizes);
// Cuts `bytes` into pieces of `chunk` bytes (the last one shorter).
std::vector<std::vector<uint8_t>> Chunk(const std::vector<uint8_t> &bytes, size_t chunk);
}  // namespace tlp

// A TLP header and frame (tlp::Frame).
inline std::vector<uint8_t> TlpFrame(const std::vector<uint8_t> &frame) { return tlp::Frame(frame); }

// A test Ethernet frame of `length` bytes: destination and source MAC, an
// IPv4 EtherType, then bytes counting up from `seed`.
std::vector<uint8_t> EthernetFrame(size_t length, uint8_t seed);

// Each piece as one IN transfer on the interface's bulk IN endpoint.
void SendTransfers(AppModePersonality &module, uint8_t interfaceNumber,
                   const std::vector<std::vector<uint8_t>> &pieces);

// The network interface's function: keeps every bulk OUT transfer the host
// sent (zero-length ones as empty) and may send each non-empty one back
// (plain or TLP-framed).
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
using NetworkFunction = PdpFunction;

}  // namespace kit::sim
