// The 16-bit frame check of the HDLC-like framing that the module's download
// protocols use (FCS-16 of RFC 1662: reflected polynomial 0x8408, register
// preset to 0xFFFF, sent complemented, low byte first), and the framing
// helpers built on it. Shared by the download-mode driver and the updater.
#pragma once

#include <cstddef>
#include <cstdint>

// Table-driven update of the check register over `len` bytes; returns the
// register (not complemented). Start with kit::hdlc::kCrcInit.
uint16_t ComputeCrc16(uint16_t crc, const uint8_t *data, size_t len);

namespace kit::hdlc {

inline constexpr uint16_t kCrcInit = 0xFFFF;
// Register left after the check bytes of a good frame have been run through it.
inline constexpr uint16_t kCrcGood = 0xF0B8;
inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEscape = 0x7D;
inline constexpr uint8_t kEscapeXor = 0x20;

// The 256-entry byte table of RFC 1662 (exposed for tests; the check runs 16
// bytes a step on tables derived from it).
extern const uint16_t kCrcTable[256];

// The check as sent: complement of the register run over the bytes.
uint16_t Fcs(const uint8_t *data, size_t len);
// Stores `fcs` at `out` low byte first.
inline void PutFcs(uint8_t *out, uint16_t fcs) {
    out[0] = uint8_t(fcs & 0xFF);
    out[1] = uint8_t(fcs >> 8);
}
// True when `data` (content followed by its two check bytes) leaves the good
// register value. Fewer than three bytes never pass.
bool CheckFcs(const uint8_t *data, size_t len);

// Escapes `len` bytes into `out` (0x7E -> 7D 5E, 0x7D -> 7D 5D). Returns the
// bytes written, or 0 when `cap` is too small (nothing meaningful written).
size_t Escape(const uint8_t *data, size_t len, uint8_t *out, size_t cap);
// Undoes the escaping. False when an escape byte ends the input or `out`
// cannot hold the result.
bool Unescape(const uint8_t *data, size_t len, uint8_t *out, size_t cap, size_t *outLen);

}  // namespace kit::hdlc
