/*
 * Builds network traffic for the host and records what the host sends. Ethernet frames get a
 * two-byte header, are joined into one stream and cut into pieces, which SendTransfers sends as
 * separate transfers; PdpFunction keeps each OUT transfer and can echo it.
 */
#include "kit/sim/app_network.h"

#include <algorithm>

namespace kit::sim {

namespace tlp {

std::vector<uint8_t> Header(uint16_t length, uint16_t sync) {
    // The top five bits come from `sync`, the low eleven from the length: 0x05EA with sync 0xF800
    // gives 0xFDEA, sent as EA FD. A length of 2048 would be written as 0.
    const uint16_t h = uint16_t((sync & 0xF800) | (length & 0x07FF));
    return {uint8_t(h & 0xFF), uint8_t(h >> 8)};
}

std::vector<uint8_t> Frame(const std::vector<uint8_t> &ethernet) {
    std::vector<uint8_t> out = Header(uint16_t(ethernet.size()));
    out.insert(out.end(), ethernet.begin(), ethernet.end());
    return out;
}

std::vector<uint8_t> Stream(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<uint8_t> out;
    for (auto &f : frames) {
        std::vector<uint8_t> one = Frame(f);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t> &bytes, const std::vector<size_t> &sizes) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    for (size_t n : sizes) {
        // A size past the end is clamped, so 8 bytes cut by 3 and 10 give 3 and 5. Later sizes
        // then give empty pieces; bytes left over form a last piece.
        n = std::min(n, bytes.size() - at);
        out.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
    }
    if (at < bytes.size()) out.emplace_back(bytes.begin() + long(at), bytes.end());
    return out;
}

std::vector<std::vector<uint8_t>> Chunk(const std::vector<uint8_t> &bytes, size_t chunk) {
    std::vector<std::vector<uint8_t>> out;
    // `chunk` must not be zero or the loop never advances. 1000 bytes by 512 give 512 and 488.
    for (size_t at = 0; at < bytes.size(); at += chunk)
        out.emplace_back(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + chunk)));
    return out;
}

}  // namespace tlp

std::vector<uint8_t> EthernetFrame(size_t length, uint8_t seed) {
    static const uint8_t kHead[14] = {0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00, 0x02, 0x50, 0xF3, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::vector<uint8_t> f(length);
    // The payload counts up from the seed and wraps at 256; lengths below 14 cut the header short.
    for (size_t i = 0; i < length; ++i) f[i] = i < 14 ? kHead[i] : uint8_t(seed + i);
    return f;
}

void SendTransfers(AppModePersonality &module, uint8_t interfaceNumber,
                   const std::vector<std::vector<uint8_t>> &pieces) {
    for (auto &p : pieces) module.SendData(interfaceNumber, p, true);
}

std::vector<std::vector<uint8_t>> PdpFunction::Received() const {
    std::lock_guard lk(m_);
    return received_;
}

size_t PdpFunction::ReceivedCount() const {
    std::lock_guard lk(m_);
    return received_.size();
}

void PdpFunction::SetEcho(Echo echo) {
    std::lock_guard lk(m_);
    echo_ = echo;
}

void PdpFunction::OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) {
    Echo echo;
    {
        std::lock_guard lk(m_);
        received_.push_back(data);
        echo = echo_;
    }
    // An empty transfer is recorded but not echoed. `echo` was copied so that Send runs without
    // the lock.
    if (data.empty() || echo == Echo::None) return;
    port.Send(echo == Echo::Tlp ? TlpFrame(data) : data);
}

}  // namespace kit::sim
