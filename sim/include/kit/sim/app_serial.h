// The module's serial interfaces in application mode, as interface
// functions for AppModePersonality::SetFunction: the AT/PPP channel (echo
// and "OK", carrier detect that drops when the host clears DTR), the NMEA
// channel ($GPS_START / $GPS_STOP and sentences while tracking) and a data
// sink/loopback for throughput measurements. The diagnostic interface keeps
// an empty slot that the download protocols fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kit/sim/app_mode.h"

namespace kit::sim {

// SERIAL_STATE bits (CDC): DCD 0x01, DSR 0x02, ring 0x08.
inline constexpr uint16_t kSerialDcd = 0x01, kSerialDsr = 0x02, kSerialRing = 0x08;

class AtFunction : public InterfaceFunction {
public:
    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override;
    void OnControlLineState(AppPort &port, uint16_t bits) override;
    // Raises carrier detect (a data call) and DSR: a SERIAL_STATE notification.
    void SetCarrier(AppPort &port, bool on);
    std::string Received() const;
    uint16_t LineState() const { return state_; }
    uint16_t ControlLines() const { return lines_; }

private:
    mutable std::mutex m_;
    std::string received_, line_;
    std::atomic<uint16_t> state_{kSerialDsr};
    std::atomic<uint16_t> lines_{0};
};

class NmeaFunction : public InterfaceFunction {
public:
    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override;
    // One sentence while tracking (false when not tracking).
    bool Emit(AppPort &port);
    bool Tracking() const { return tracking_; }
    std::vector<std::string> Commands() const;
    static std::string Sentence(unsigned n);

private:
    mutable std::mutex m_;
    std::vector<std::string> commands_;
    std::atomic<bool> tracking_{false};
    unsigned count_ = 0;
};

// Counts what the host sends; with `loopback` it sends it back.
class SinkFunction : public InterfaceFunction {
public:
    explicit SinkFunction(bool loopback = false) : loopback_(loopback) {}
    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override;
    uint64_t Bytes() const { return bytes_; }

private:
    bool loopback_;
    std::atomic<uint64_t> bytes_{0};
};

}  // namespace kit::sim
