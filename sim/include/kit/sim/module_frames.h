// The module's side of the HDLC-like framing its download and diagnostic
// protocols use, and the streaming download answers that its USB download
// mode and its serial streaming mode have in common.
//
// The frame check is computed here bit by bit (FCS-16: reflected polynomial
// 0x8408, register preset 0xFFFF, sent complemented, low byte first),
// independently of the drivers' table, so tests of the drivers compare two
// separate computations.
//
// Forms the module meets:
//   full frame     7E <command payload FCS, escaped> 7E
//   DM form        <command payload FCS, escaped> 7E        (no opening flag)
//   unchecked      7E <message, escaped> 7E                 (HIP: no FCS)
// Escaping: 7E -> 7D 5E, 7D -> 7D 5D between the flags, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit::sim::frames {

inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEscape = 0x7D;

// The check as sent (complemented register), bit by bit.
uint16_t Fcs16(const uint8_t *data, size_t len);
// Escapes 7E and 7D.
std::vector<uint8_t> Escape(const std::vector<uint8_t> &body);
// Undoes the escaping; false when an escape byte ends the input.
bool Unescape(const uint8_t *data, size_t len, std::vector<uint8_t> &out);
// `body` followed by its check, low byte first (unescaped).
std::vector<uint8_t> WithFcs(const std::vector<uint8_t> &body, bool breakCheck = false);
// Full frame: flag, command, payload, check, flag; escaped between the flags.
std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t> &payload, bool breakCheck = false);
// DM form: command, payload, check, escaped, then one closing flag.
std::vector<uint8_t> DmFrame(uint8_t command, const std::vector<uint8_t> &payload);
// Unchecked form: flag, message escaped, flag.
std::vector<uint8_t> Unchecked(const std::vector<uint8_t> &message);
// Unescaped content (command, payload, check) of a checked segment: true when
// the content has at least three bytes and its check is good; `body` then
// holds command and payload without the check.
bool CheckedBody(const std::vector<uint8_t> &unescaped, std::vector<uint8_t> &body);

// Cuts a byte stream at flags: each non-empty run of bytes between two flags
// (or before the first flag) is one segment, still escaped. Bytes after the
// last flag wait for more. When Next finds no flag in more than `limit`
// waiting bytes it drops them (counted in Overflows), so a stream without
// flags cannot grow without bound; raw data taken with TakeRaw is never
// dropped.
class FlagSplitter {
public:
    explicit FlagSplitter(size_t limit = 16384) : limit_(limit) {}
    void Add(const uint8_t *data, size_t len);
    // The next complete segment, if any.
    bool Next(std::vector<uint8_t> &segment);
    // Bytes waiting (no closing flag yet).
    const std::vector<uint8_t> &Pending() const { return buf_; }
    // Takes up to `n` raw bytes from the front (for unframed data).
    std::vector<uint8_t> TakeRaw(size_t n);
    // The same, appended to `to` (dropped when `to` is null); returns how many.
    size_t TakeRawInto(std::vector<uint8_t> *to, size_t n);
    void Clear() { buf_.clear(); }
    unsigned Overflows() const { return overflows_; }

private:
    size_t limit_;
    std::vector<uint8_t> buf_;
    unsigned overflows_ = 0;
};

// Little- and big-endian writers and readers (byte by byte).
void PutLe16(std::vector<uint8_t> &v, uint16_t x);
void PutLe32(std::vector<uint8_t> &v, uint32_t x);
void PutBe16(std::vector<uint8_t> &v, uint16_t x);
void PutBe32(std::vector<uint8_t> &v, uint32_t x);
uint16_t Le16(const uint8_t *p);
uint32_t Le32(const uint8_t *p);
uint16_t Be16(const uint8_t *p);
uint32_t Be32(const uint8_t *p);

}  // namespace kit::sim::frames

// Payloads of the streaming download answers (without command byte and
// check), shared by the USB download mode and the serial streaming mode.
namespace kit::sim::streaming {

// Hello answer: 32-byte magic (zero-filled), version, compatible version,
// u32 largest block 0x10000, u32 flash base 0, counted flash id "SIMFLASH",
// u16 window 1, u16 sector count 0, feature byte 0x30.
std::vector<uint8_t> HelloAnswer(const std::string &magic, uint8_t version, uint8_t compatible);
// Open answer: u16 status, u8 1, u32 0.
std::vector<uint8_t> OpenAnswer(uint16_t status);
// Write answer: u16 0, u32 0, u16 status.
std::vector<uint8_t> WriteAnswer(uint16_t status);
// Done answer: u16 status, u8 image type, text, 0.
std::vector<uint8_t> DoneAnswer(uint16_t status, uint8_t image, const std::string &text);
// Error message: u32 code, text (no terminator).
std::vector<uint8_t> ErrorMessage(uint32_t code, const std::string &text);
// The unframed write header (13 bytes: 0x27, u16 0, u32 0, u32 count, check
// over the first 11 bytes): true when its check is good; `count` the data bytes.
bool WriteHeader(const uint8_t *p, size_t len, uint32_t &count);

}  // namespace kit::sim::streaming
