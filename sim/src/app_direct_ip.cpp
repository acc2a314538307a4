/*
 * Answers the host's DHCP over raw Ethernet frames and records the other traffic it sends. A frame
 * from the host is parsed first: a discover or request is counted and, if enabled, answered, ARP
 * is dropped, and the rest is stored. Replies are built from the inside out, BOOTP in UDP in IPv4
 * in Ethernet, since each outer length and checksum needs the finished inner bytes. The counters
 * and stored frames share dm_, which is released before a reply is sent.
 */
#include "kit/sim/app_direct_ip.h"

#include <cstring>

namespace kit::sim {

namespace dip {

namespace {
void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void PutIp(std::vector<uint8_t> &v, size_t at, const Ipv4 &a) { std::memcpy(v.data() + at, a.data(), 4); }
}  // namespace

// Sums big-endian 16-bit words, with an odd last byte as the high half of a word. The carry is
// folded until none is left, because one fold can carry again: 0x2FFFF gives 0x10001, then 0x0002,
// and the result is 0xFFFD.
uint16_t InternetChecksum(const uint8_t *bytes, size_t length, uint32_t initial) {
    uint32_t sum = initial;
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (length & 1) sum += uint32_t(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

uint16_t UdpChecksum(const std::vector<uint8_t> &ip) {
    if (ip.size() < 28 || ip[9] != 17) return 0;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    const size_t udpLength = size_t(ip[ihl + 4] << 8 | ip[ihl + 5]);
    std::vector<uint8_t> pseudo(ip.begin() + 12, ip.begin() + 20);
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(uint8_t(udpLength >> 8));
    pseudo.push_back(uint8_t(udpLength));
    std::vector<uint8_t> udp(ip.begin() + long(ihl), ip.begin() + long(ihl + udpLength));
    // The checksum field counts as zero, so the result does not depend on what the packet holds
    // there.
    udp[6] = udp[7] = 0;
    pseudo.insert(pseudo.end(), udp.begin(), udp.end());
    const uint16_t c = InternetChecksum(pseudo.data(), pseudo.size());
    // In UDP over IPv4 a zero field means that no checksum was made, so a computed 0 goes out as
    // its equivalent 0xFFFF.
    return c == 0 ? 0xFFFF : c;
}

std::vector<uint8_t> EthernetFrom(uint16_t etherType, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f(14);
    std::memcpy(f.data(), kHostMac, 6);
    std::memcpy(f.data() + 6, kModuleMac, 6);
    Put16(f, 12, etherType);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<uint8_t> Ipv4Packet(uint8_t protocol, const Ipv4 &source, const Ipv4 &destination,
                                const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p(20);
    p[0] = 0x45;
    Put16(p, 2, uint16_t(20 + payload.size()));
    p[8] = 64;
    p[9] = protocol;
    PutIp(p, 12, source);
    PutIp(p, 16, destination);
    // Covers the header only, and must come after its other fields are set and while bytes 10 and
    // 11 are still zero.
    Put16(p, 10, InternetChecksum(p.data(), 20));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> ArpRequest(const Ipv4 &sender, const Ipv4 &target) {
    std::vector<uint8_t> a(28);
    Put16(a, 0, 1);
    Put16(a, 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    Put16(a, 6, 1);
    std::memcpy(a.data() + 8, kModuleMac, 6);
    PutIp(a, 14, sender);
    PutIp(a, 24, target);
    std::vector<uint8_t> f = EthernetFrom(0x0806, a);
    std::memset(f.data(), 0xFF, 6);  // broadcast
    return f;
}

std::vector<uint8_t> DhcpReply(uint8_t type, const uint8_t xid[4], const Ipv4 &yiaddr, const Ipv4 &server) {
    std::vector<uint8_t> b(236);
    b[0] = 2;
    b[1] = 1;
    b[2] = 6;
    std::memcpy(b.data() + 4, xid, 4);
    Put16(b, 10, 0x8000);
    // A NAK (type 6) offers no address, so yiaddr stays zero.
    if (type != 6) PutIp(b, 16, yiaddr);
    PutIp(b, 20, server);
    std::memcpy(b.data() + 28, kHostMac, 6);
    const uint8_t options[] = {0x63, 0x82, 0x53, 0x63, 53, 1, type, 54, 4, server[0], server[1], server[2], server[3],
                               51, 4, 0, 0, 0x0E, 0x10, 1, 4, 255, 255, 255, 0, 255};
    b.insert(b.end(), options, options + sizeof(options));
    // Pads with zeros to the traditional BOOTP minimum: 236 fixed bytes and 26 of options make
    // 262, so 38 are added.
    b.resize(300);
    std::vector<uint8_t> udp(8);
    Put16(udp, 0, 67);
    Put16(udp, 2, 68);
    Put16(udp, 4, uint16_t(8 + b.size()));
    udp.insert(udp.end(), b.begin(), b.end());
    std::vector<uint8_t> ip = Ipv4Packet(17, server, Ipv4{255, 255, 255, 255}, udp);
    // Computed only now because the pseudo-header takes its addresses from the IP header. The
    // field is at 26: 20 bytes of IP header plus 6 into UDP.
    const uint16_t c = UdpChecksum(ip);
    ip[26] = uint8_t(c >> 8);
    ip[27] = uint8_t(c);
    return EthernetFrom(0x0800, ip);
}

HostDhcp ParseHostDhcp(const std::vector<uint8_t> &f) {
    HostDhcp d;
    if (f.size() < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) return d;
    const size_t udp = 14 + size_t(f[14] & 15) * 4;
    // Checked again because the size test above assumes a 20-byte IP header; with 24 bytes, the
    // frame needs 286 instead of 282.
    if (udp + 8 + 240 > f.size() || f[udp + 1] != 68 || f[udp + 3] != 67) return d;
    const size_t bootp = udp + 8;
    if (f[bootp] != 1 || f[bootp + 236] != 0x63 || f[bootp + 239] != 0x63) return d;
    std::memcpy(d.xid, f.data() + bootp + 4, 4);
    // Padding (0) is a lone byte without a length. An option that runs past the frame ends the
    // walk, and the values found before it are kept.
    for (size_t at = bootp + 240; at < f.size() && f[at] != 255;) {
        const uint8_t code = f[at];
        if (code == 0) {
            ++at;
            continue;
        }
        if (at + 1 >= f.size()) break;
        const size_t len = f[at + 1];
        if (at + 2 + len > f.size()) break;
        const uint8_t *v = f.data() + at + 2;
        if (code == 53 && len == 1) d.type = v[0];
        if (code == 50 && len == 4) std::memcpy(d.requested.data(), v, 4);
        if (code == 54 && len == 4) std::memcpy(d.serverId.data(), v, 4);
        at += 2 + len;
    }
    return d;
}

}  // namespace dip

void DirectIpFunction::SendFrame(const std::vector<uint8_t> &frame) {
    module_.SendData(kQmiInterface, opt_.tlp ? tlp::Frame(frame) : frame, true);
}

void DirectIpFunction::SendFrames(const std::vector<std::vector<uint8_t>> &frames) {
    module_.SendData(kQmiInterface, tlp::Stream(frames), true);
}

void DirectIpFunction::OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) {
    NetworkFunction::OnBulkOut(port, data);
    if (data.empty()) return;
    const dip::HostDhcp d = dip::ParseHostDhcp(data);
    if (d.type == 1) {
        {
            // Counted even when answerDhcp is off, so unanswered attempts show too.
            std::lock_guard lk(dm_);
            ++discovers_;
        }
        if (opt_.answerDhcp) SendFrame(dip::DhcpReply(2, d.xid, opt_.offered, opt_.server));
        return;
    }
    if (d.type == 3) {
        {
            std::lock_guard lk(dm_);
            ++requests_;
        }
        if (opt_.answerDhcp) SendFrame(dip::DhcpReply(opt_.nak ? 6 : 5, d.xid, opt_.offered, opt_.server));
        return;
    }
    // Other DHCP types and frames too short for an Ethernet header pass this test and are stored
    // as data.
    if (data.size() >= 14 && data[12] == 0x08 && data[13] == 0x06) return;
    std::lock_guard lk(dm_);
    data_.push_back(data);
}

int DirectIpFunction::Discovers() const {
    std::lock_guard lk(dm_);
    return discovers_;
}

int DirectIpFunction::Requests() const {
    std::lock_guard lk(dm_);
    return requests_;
}

size_t DirectIpFunction::DataCount() const {
    std::lock_guard lk(dm_);
    return data_.size();
}

std::vector<std::vector<uint8_t>> DirectIpFunction::DataFrames() const {
    std::lock_guard lk(dm_);
    return data_;
}

}  // namespace kit::sim
