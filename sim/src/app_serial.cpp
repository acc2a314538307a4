/*
 * Plays the serial-type interfaces: an AT port that echoes and answers OK, an NMEA port that sends
 * numbered sentences while tracking is on, and a sink that counts bytes and may loop them back.
 * Replies leave through the AppPort after the lock on the received data is released.
 */
#include "kit/sim/app_serial.h"

#include <cstdio>

namespace kit::sim {

void AtFunction::OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> answer(data.begin(), data.end());  // echo
    {
        std::lock_guard lk(m_);
        for (uint8_t b : data) {
            received_.push_back(char(b));
            if (b == '\r') {
                // `line_` lives on between transfers, so "A" followed by "T\r" gets one OK, while
                // a bare carriage return is only echoed.
                if (!line_.empty()) {
                    static const char ok[] = "\r\nOK\r\n";
                    answer.insert(answer.end(), ok, ok + 6);
                }
                line_.clear();
            } else if (b != '\n') {
                line_.push_back(char(b));
            }
        }
    }
    // Echo and results go out as one write: "AT\r" is answered with "AT\r\r\nOK\r\n".
    port.Send(std::move(answer));
}

void AtFunction::OnControlLineState(AppPort &port, uint16_t bits) {
    const uint16_t old = lines_.exchange(bits);
    // DTR cleared: the module ends a data call and drops carrier detect.
    if ((old & 1) && !(bits & 1) && (state_ & kSerialDcd)) {
        state_ = uint16_t(state_ & ~kSerialDcd);
        port.SerialState(state_);
    }
}

void AtFunction::SetCarrier(AppPort &port, bool on) {
    // Carrier on also raises DSR; carrier off clears DCD alone.
    state_ = uint16_t(on ? (state_ | kSerialDcd | kSerialDsr) : (state_ & ~kSerialDcd));
    port.SerialState(state_);
}

std::string AtFunction::Received() const {
    std::lock_guard lk(m_);
    return received_;
}

std::string NmeaFunction::Sentence(unsigned n) {
    char body[96];
    // The counter fills the last four digits of the time field: 7 gives 120007.00, and 10000
    // starts again at 120000.00.
    std::snprintf(body, sizeof(body), "GPGGA,12%04u.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", n % 10000);
    uint8_t sum = 0;
    // The checksum is the XOR of the characters between `$` and `*`, neither included.
    for (const char *p = body; *p; ++p) sum ^= uint8_t(*p);
    char line[128];
    std::snprintf(line, sizeof(line), "$%s*%02X\r\n", body, sum);
    return line;
}

void NmeaFunction::OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) {
    std::string text(data.begin(), data.end());
    {
        std::lock_guard lk(m_);
        commands_.push_back(text);
    }
    // Searching backwards from position 0 tests for a prefix, so trailing text is accepted. A
    // start sends one sentence at once.
    if (text.rfind("$GPS_START", 0) == 0) {
        tracking_ = true;
        Emit(port);
    } else if (text.rfind("$GPS_STOP", 0) == 0) {
        tracking_ = false;
    }
}

bool NmeaFunction::Emit(AppPort &port) {
    if (!tracking_) return false;
    unsigned n;
    {
        std::lock_guard lk(m_);
        // Taken under the lock so that concurrent calls get different numbers; stopping doesn't
        // reset it.
        n = count_++;
    }
    std::string s = Sentence(n);
    port.Send(std::vector<uint8_t>(s.begin(), s.end()));
    return true;
}

std::vector<std::string> NmeaFunction::Commands() const {
    std::lock_guard lk(m_);
    return commands_;
}

void SinkFunction::OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) {
    bytes_ += data.size();
    if (loopback_) port.Send(data);
}

}  // namespace kit::sim
