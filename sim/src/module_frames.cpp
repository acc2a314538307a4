/*
 * Builds and takes apart the flagged, checksummed frames of the simulated module. On the way out a
 * body gets its checksum, then the escaping, then the flags; on the way in FlagSplitter cuts a
 * stream at the flags, Unescape restores the bytes and CheckedBody verifies them. The streaming
 * functions build payloads without a command byte, which Frame adds, and WriteHeader reads the one
 * header that travels without flags.
 */
#include "kit/sim/module_frames.h"

#include <algorithm>

namespace kit::sim::frames {

// The CRC-16 of HDLC and PPP: reflected polynomial 0x8408, start value 0xFFFF, result inverted.
// The text "123456789" gives 0x906E.
uint16_t Fcs16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(~crc);
}

// Keeps the flag value out of the frame's inside, so a flag can only mean a boundary. A 0x7E
// becomes the escape byte and 0x5E.
std::vector<uint8_t> Escape(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> out;
    out.reserve(body.size() + 8);
    for (uint8_t b : body) {
        if (b == kFlag || b == kEscape) {
            out.push_back(kEscape);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

bool Unescape(const uint8_t *data, size_t len, std::vector<uint8_t> &out) {
    out.clear();
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = data[i];
        if (b == kEscape) {
            // An escape at the very end has no byte to restore, so the input was cut.
            if (i + 1 >= len) return false;
            b = uint8_t(data[++i] ^ 0x20);
        }
        out.push_back(b);
    }
    return true;
}

// Appends the checksum low byte first. It covers the unescaped body, so escaping has to come
// afterwards and then protects the checksum bytes too.
std::vector<uint8_t> WithFcs(const std::vector<uint8_t> &body, bool breakCheck) {
    std::vector<uint8_t> out = body;
    uint16_t fcs = Fcs16(body.data(), body.size());
    // Flips one bit in each checksum byte, so the result can never match.
    if (breakCheck) fcs ^= 0x0101;
    out.push_back(uint8_t(fcs & 0xFF));
    out.push_back(uint8_t(fcs >> 8));
    return out;
}

std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t> &payload, bool breakCheck) {
    std::vector<uint8_t> body{command};
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> esc = Escape(WithFcs(body, breakCheck));
    std::vector<uint8_t> out{kFlag};
    out.insert(out.end(), esc.begin(), esc.end());
    out.push_back(kFlag);
    return out;
}

// Like Frame but with a closing flag only.
std::vector<uint8_t> DmFrame(uint8_t command, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> body{command};
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out = Escape(WithFcs(body));
    out.push_back(kFlag);
    return out;
}

// Flags and escapes a message without a checksum; CheckedBody is not meant for its content.
std::vector<uint8_t> Unchecked(const std::vector<uint8_t> &message) {
    std::vector<uint8_t> esc = Escape(message);
    std::vector<uint8_t> out{kFlag};
    out.insert(out.end(), esc.begin(), esc.end());
    out.push_back(kFlag);
    return out;
}

bool CheckedBody(const std::vector<uint8_t> &u, std::vector<uint8_t> &body) {
    // Two checksum bytes and at least one body byte. On failure body keeps its old contents.
    if (u.size() < 3) return false;
    const size_t n = u.size() - 2;
    if (Fcs16(u.data(), n) != uint16_t(u[n] | u[n + 1] << 8)) return false;
    body.assign(u.begin(), u.begin() + long(n));
    return true;
}

void FlagSplitter::Add(const uint8_t *data, size_t len) {
    buf_.insert(buf_.end(), data, data + len);
}

// Hands out the bytes before the next flag, still escaped and with their checksum. From 7E 01 02
// 7E 03 it returns 01 02 and keeps 03 for a later Add to complete.
bool FlagSplitter::Next(std::vector<uint8_t> &segment) {
    for (;;) {
        auto start = buf_.begin();
        while (start != buf_.end() && *start == kFlag) ++start;
        auto end = std::find(start, buf_.end(), kFlag);
        if (end == buf_.end()) {
            buf_.erase(buf_.begin(), start);  // leading flags are used up
            // Without a closing flag the buffer could grow forever, so past the limit everything
            // is dropped and the overflow counted.
            if (buf_.size() > limit_) {
                buf_.clear();
                ++overflows_;
            }
            return false;
        }
        segment.assign(start, end);
        buf_.erase(buf_.begin(), end + 1);
        if (!segment.empty()) return true;
    }
}

std::vector<uint8_t> FlagSplitter::TakeRaw(size_t n) {
    std::vector<uint8_t> out;
    TakeRawInto(&out, n);
    return out;
}

// Takes up to n bytes without regard to flags and returns how many there were. A null target just
// discards them.
size_t FlagSplitter::TakeRawInto(std::vector<uint8_t> *to, size_t n) {
    n = std::min(n, buf_.size());
    if (to) to->insert(to->end(), buf_.begin(), buf_.begin() + long(n));
    buf_.erase(buf_.begin(), buf_.begin() + long(n));
    return n;
}

void PutLe16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void PutLe32(std::vector<uint8_t> &v, uint32_t x) {
    // 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void PutBe16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void PutBe32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) {
    // Each byte is widened before its shift, since shifting a promoted int by 24 could reach the
    // sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace kit::sim::frames

namespace kit::sim::streaming {

using namespace kit::sim::frames;

std::vector<uint8_t> HelloAnswer(const std::string &magic, uint8_t version, uint8_t compatible) {
    std::vector<uint8_t> p(magic.begin(), magic.end());
    // The text is padded with zeros, or cut, to 32 bytes, which fixes the offsets of the fields
    // behind it.
    p.resize(32, 0);
    p.push_back(version);
    p.push_back(compatible);
    PutLe32(p, 0x10000);  // largest block
    PutLe32(p, 0);        // flash base
    const std::string id = "SIMFLASH";
    p.push_back(uint8_t(id.size()));
    p.insert(p.end(), id.begin(), id.end());
    PutLe16(p, 1);  // window size
    PutLe16(p, 0);  // no sector sizes
    p.push_back(0x30);
    return p;
}

std::vector<uint8_t> OpenAnswer(uint16_t status) {
    std::vector<uint8_t> p;
    PutLe16(p, status);
    p.push_back(1);
    PutLe32(p, 0);
    return p;
}

// The status comes last here, unlike in the open and done answers, so code that patches it must
// count from the end.
std::vector<uint8_t> WriteAnswer(uint16_t status) {
    std::vector<uint8_t> p;
    PutLe16(p, 0);
    PutLe32(p, 0);
    PutLe16(p, status);
    return p;
}

std::vector<uint8_t> DoneAnswer(uint16_t status, uint8_t image, const std::string &text) {
    std::vector<uint8_t> p;
    PutLe16(p, status);
    p.push_back(image);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

std::vector<uint8_t> ErrorMessage(uint32_t code, const std::string &text) {
    std::vector<uint8_t> p;
    PutLe32(p, code);
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// Eleven covered bytes, with the count at offsets 7 to 10, then the checksum at 11 and 12. count
// is set only on success.
bool WriteHeader(const uint8_t *p, size_t len, uint32_t &count) {
    if (len < 13 || Fcs16(p, 11) != Le16(p + 11)) return false;
    count = Le32(p + 7);
    return true;
}

}  // namespace kit::sim::streaming
