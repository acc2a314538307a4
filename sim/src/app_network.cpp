#include "kit/sim/app_network.h"

namespace kit::sim {

std::vector<uint8_t> TlpFrame(const std::vector<uint8_t> &frame) {
    const uint16_t header = uint16_t(0xF800 | (frame.size() & 0x07FF));
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 2);
    out.push_back(uint8_t(header & 0xFF));
    out.push_back(uint8_t(header >> 8));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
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
    if (data.empty() || echo == Echo::None) return;
    port.Send(echo == Echo::Tlp ? TlpFrame(data) : data);
}

}  // namespace kit::sim
