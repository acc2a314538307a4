// The module's side of the radio-interface (direct-IP) data path on the QMI
// interface: Ethernet frames to and from the host, with or without TLP
// framing, the module's ARP requests, and a DHCP server that answers the
// host's discover with an offer (op 2, yiaddr, siaddr = the server, the magic
// cookie, option 53) and its request with an ACK or a NAK.
//
// Frame builders are free functions so tests and fuzz seeds use the same
// bytes. Every multi-byte field is written byte by byte, big-endian as on
// the wire.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kit/sim/app_network.h"

namespace kit::sim {

using Ipv4 = std::array<uint8_t, 4>;

namespace dip {
inline constexpr uint8_t kModuleMac[6] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x00};
inline constexpr uint8_t kHostMac[6] = {0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00};

// The one's-complement sum of 16-bit big-endian words (RFC 1071), folded and complemented.
uint16_t InternetChecksum(const uint8_t *bytes, size_t length, uint32_t initial = 0);
// The UDP checksum of an IPv4 packet (pseudo header included); 0 when it is not UDP.
uint16_t UdpChecksum(const std::vector<uint8_t> &ipPacket);

// An Ethernet frame from the module: host MAC, module MAC, EtherType, payload.
std::vector<uint8_t> EthernetFrom(uint16_t etherType, const std::vector<uint8_t> &payload);
// An IPv4 packet (20-byte header with its checksum) around `payload`.
std::vector<uint8_t> Ipv4Packet(uint8_t protocol, const Ipv4 &source, const Ipv4 &destination,
                                const std::vector<uint8_t> &payload);
// The module's ARP request: who has `target`, tell `sender`.
std::vector<uint8_t> ArpRequest(const Ipv4 &sender, const Ipv4 &target);
// A DHCP reply of `type` (2 offer, 5 ACK, 6 NAK) to the transaction `xid`
// (4 bytes as sent), as an Ethernet frame.
std::vector<uint8_t> DhcpReply(uint8_t type, const uint8_t xid[4], const Ipv4 &yiaddr, const Ipv4 &server);

// What a host frame is: a DHCP message type (0 none) and its transaction id.
struct HostDhcp {
    uint8_t type = 0;
    uint8_t xid[4] = {};
    Ipv4 requested{}, serverId{};
};
HostDhcp ParseHostDhcp(const std::vector<uint8_t> &frame);
}  // namespace dip

// The function on the QMI interface in RIL mode.
class DirectIpFunction : public NetworkFunction {
public:
    struct Options {
        bool tlp = false;        // frame what the module sends with TLP headers
        bool answerDhcp = true;  // offer on a discover, ACK/NAK on a request
        bool nak = false;        // a NAK instead of the ACK
        Ipv4 offered{10, 0, 0, 5};
        Ipv4 server{10, 0, 0, 1};
    };
    // Sends through `module` on its QMI interface.
    DirectIpFunction(AppModePersonality &module, Options o) : module_(module), opt_(o) {}

    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override;

    // One Ethernet frame to the host (TLP-framed when so set).
    void SendFrame(const std::vector<uint8_t> &frame);
    // Several frames in one transfer (TLP only).
    void SendFrames(const std::vector<std::vector<uint8_t>> &frames);
    int Discovers() const;
    int Requests() const;
    // Host frames that are neither ARP nor DHCP (the RIL's packets).
    std::vector<std::vector<uint8_t>> DataFrames() const;
    size_t DataCount() const;

private:
    AppModePersonality &module_;
    Options opt_;
    mutable std::mutex dm_;
    int discovers_ = 0, requests_ = 0;
    std::vector<std::vector<uint8_t>> data_;
};

}  // namespace kit::sim
