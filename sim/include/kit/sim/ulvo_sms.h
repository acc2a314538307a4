// The simulated module's short-message codec behind the library stand-in's
// text functions (WCDMAEncodeMOTextMsg, WCDMADecodeMTTextMsg,
// WCDMADecodeMOTextMsg, CDMAEncodeMOTextMsg, CDMADecodeMTTextMsg).
//
// GSM/WCDMA messages (format 6) are 3GPP TPDUs without SMSC information:
// SMS-SUBMIT (first octet's TP-MTI 1) and SMS-DELIVER (TP-MTI 0), the
// default 7-bit alphabet (basic table), 8-bit data and UCS2, concatenation by
// the 8-bit reference information element (00 03 ref total seq).
//
// CDMA messages (format 0) use the module's own layout:
//   u8 0x00, then parameters (u8 id, u8 length, value):
//     0x02 address (8-bit digits)
//     0x08 bearer data, sub-parameters of the same form:
//       0x00 message reference (1 byte)
//       0x01 user data: u8 encoding (0 7-bit ASCII, 1 8-bit, 2 UCS2 big-endian), the text bytes
//       0x03 time stamp (7 bytes: year in century, month, day, hour, minute, second, zone)
//       0x04 absolute validity period (7 bytes)   0x05 relative validity period (1 byte)
//       0x08 priority (1)   0x0A user acknowledgement (1)   0x0B read acknowledgement (1)
//       0x0C alert (1)
// Alphabets asked of the encoders: 0 7-bit (GSM default alphabet / ASCII for
// CDMA), 1 8-bit, 2 UCS2. A text that the asked alphabet cannot carry is
// refused with the alphabet that can (status 897).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kit::sim::ulvo::sms {

struct SubmitOptions {
    uint8_t reference = 0;        // TP-MR, and the concatenation reference
    std::string destination;      // "+" and digits, or digits
    bool rejectDuplicates = false, statusReport = false, replyPath = false;
    uint8_t validityFormat = 0;   // 0 none, 1 relative, 2 enhanced, 3 absolute
    std::array<uint8_t, 7> validity{};
    uint8_t alphabet = 0;
};

// Encodes `text` into SMS-SUBMIT segments. 0, or 897 with `*possible` the
// alphabet that can carry the text.
uint32_t EncodeSubmit(const SubmitOptions &o, const std::u16string &text, std::vector<std::vector<uint8_t>> *segments,
                      uint8_t *possible);

struct Decoded {
    bool submit = false;
    std::string address;                  // originating (DELIVER) or destination (SUBMIT)
    std::u16string text;
    bool moreMessages = false, replyPath = false, statusReport = false, rejectDuplicates = false;
    uint8_t validityFormat = 0;
    std::array<uint8_t, 7> time{};        // DELIVER: time stamp (BCD fields, month binary); SUBMIT: validity
    bool concatenated = false;
    uint32_t concatReference = 0;
    uint8_t totalSegments = 0, segment = 0;
};
// False when the bytes are no TPDU of the kind (`submit`) asked for.
bool DecodeTpdu(const std::vector<uint8_t> &tpdu, bool submit, Decoded *out);

// An SMS-DELIVER TPDU (for messages arriving at the module); the text is cut
// to what one message holds.
std::vector<uint8_t> EncodeDeliver(const std::string &originator, const std::u16string &text,
                                   const std::array<uint8_t, 7> &timestamp, uint8_t alphabet = 0);

struct CdmaMessage {
    std::string address;
    std::u16string text;
    uint8_t reference = 0;
    uint8_t encoding = 0;
    bool hasTime = false, hasAbsoluteValidity = false, hasRelativeValidity = false;
    std::array<uint8_t, 7> time{}, absoluteValidity{};
    uint8_t relativeValidity = 0;
    int priority = -1, alert = -1, userAck = -1, readAck = -1;  // -1: absent
};
// 0, 897 with `*possible`, or kTooLong when a parameter would pass 255 bytes.
inline constexpr uint32_t kTooLong = 1;
uint32_t EncodeCdma(const CdmaMessage &m, uint8_t alphabet, std::vector<uint8_t> *out, uint8_t *possible);
bool DecodeCdma(const std::vector<uint8_t> &bytes, CdmaMessage *out);

}  // namespace kit::sim::ulvo::sms
