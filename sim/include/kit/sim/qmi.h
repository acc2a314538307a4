// QMI messages as the module sends and receives them on the control pipe,
// written and read byte by byte, little-endian.
//
//   QMUX header (6 bytes)
//     u8  interface type      1
//     u16 length              bytes after the interface type byte (5 + SDU)
//     u8  control flags       0 from the host, 0x80 from the module
//     u8  service type        0 CTL, 1 WDS, 2 DMS, ...
//     u8  client id           0xFF = broadcast; 0 for CTL
//   SDU header: CTL 6 bytes, every other service 7 bytes
//     u8  control flags       CTL: 0 request, 1 response, 2 indication
//                             others: 0 request, 2 response, 4 indication
//     u8 (CTL) / u16 (others) transaction id
//     u16 message id
//     u16 TLV length
//   TLVs: u8 type, u16 length, value. Every response starts with the result
//   TLV 0x02 (u16 result, u16 QMI error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit::sim::qmi {

// Service types.
inline constexpr uint8_t kCtl = 0;
inline constexpr uint8_t kWds = 1;
inline constexpr uint8_t kDms = 2;
inline constexpr uint8_t kBroadcast = 0xFF;

inline constexpr uint8_t kQmuxInterfaceType = 1;
inline constexpr uint8_t kQmuxFromModule = 0x80;
inline constexpr size_t kQmuxHeaderSize = 6;

// SDU control flags.
inline constexpr uint8_t kCtlRequest = 0, kCtlResponse = 1, kCtlIndication = 2;
inline constexpr uint8_t kSvcRequest = 0, kSvcResponse = 2, kSvcIndication = 4;

// Messages.
inline constexpr uint16_t kCtlGetVersionInfo = 0x0021;
inline constexpr uint16_t kCtlGetClientId = 0x0022;
inline constexpr uint16_t kCtlReleaseClientId = 0x0023;
inline constexpr uint16_t kCtlSetPowerSaveConfig = 0x0029;
inline constexpr uint16_t kCtlSetPowerSaveMode = 0x002A;
inline constexpr uint16_t kDmsGetManufacturer = 0x0021;
inline constexpr uint16_t kDmsGetMsisdn = 0x0024;
inline constexpr uint16_t kWdsSetEventReport = 0x0001;  // also the event-report indication
inline constexpr uint16_t kWdsEventReport = 0x0001;
inline constexpr uint16_t kWdsGetPacketServiceStatus = 0x0022;  // also the status indication
inline constexpr uint16_t kWdsPacketServiceStatus = 0x0022;
inline constexpr uint16_t kWdsGetChannelRate = 0x0023;

// TLV types.
inline constexpr uint8_t kTlvResult = 0x02;

// Result codes and the QMI errors the module answers with.
inline constexpr uint16_t kResultSuccess = 0;
inline constexpr uint16_t kResultFailure = 1;
inline constexpr uint16_t kErrNone = 0x0000;
inline constexpr uint16_t kErrMalformedMessage = 0x0001;
inline constexpr uint16_t kErrInternal = 0x0003;
inline constexpr uint16_t kErrClientIdsExhausted = 0x0005;
inline constexpr uint16_t kErrInvalidServiceType = 0x001F;
inline constexpr uint16_t kErrInvalidClientId = 0x0022;
inline constexpr uint16_t kErrMissingArgument = 0x0011;
inline constexpr uint16_t kErrInvalidOperation = 0x0046;  // 70
inline constexpr uint16_t kErrNotSupported = 0x0047;      // 71

// SDU header size of a service: 6 for CTL, 7 for the others.
constexpr size_t SduHeaderSize(uint8_t service) { return service == kCtl ? 6 : 7; }

// Response and indication flags of a service.
constexpr uint8_t ResponseFlags(uint8_t service) { return service == kCtl ? kCtlResponse : kSvcResponse; }
constexpr uint8_t IndicationFlags(uint8_t service) { return service == kCtl ? kCtlIndication : kSvcIndication; }

struct Tlv {
    uint8_t type = 0;
    std::vector<uint8_t> value;
    bool operator==(const Tlv &) const = default;
};

// Little-endian value builder: Bytes().U8(1).U16(0x1234).U32(7).Text("abc").
class Bytes {
public:
    Bytes &U8(uint8_t v);
    Bytes &U16(uint16_t v);
    Bytes &U32(uint32_t v);
    Bytes &Text(const std::string &s);  // the characters, no terminator
    Bytes &Raw(const std::vector<uint8_t> &b);
    operator std::vector<uint8_t>() const { return b_; }
    const std::vector<uint8_t> &Get() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

// The result TLV: 02, 04 00, result, error.
Tlv ResultTlv(uint16_t result, uint16_t error);

// One decoded QMI message.
struct Message {
    // QMUX header
    uint8_t ifType = kQmuxInterfaceType;
    uint16_t qmuxLength = 0;
    uint8_t qmuxFlags = 0;
    uint8_t service = 0;
    uint8_t client = 0;
    // SDU header
    uint8_t flags = 0;
    uint16_t txId = 0;
    uint16_t msgId = 0;
    uint16_t tlvLength = 0;
    std::vector<Tlv> tlvs;
    std::vector<uint8_t> raw;  // the bytes as they travelled

    const Tlv *Find(uint8_t type) const;
    // Result TLV fields (0xFFFF when there is no result TLV).
    uint16_t Result() const;
    uint16_t Error() const;
};

// Encodes a whole message: QMUX header (with `qmuxFlags`), SDU header (the
// transaction id in 1 byte for CTL, 2 for the others) and the TLVs in order.
std::vector<uint8_t> Encode(uint8_t service, uint8_t client, uint8_t flags, uint16_t txId, uint16_t msgId,
                            const std::vector<Tlv> &tlvs, uint8_t qmuxFlags = kQmuxFromModule);

// Decodes a whole message. False (with the reason) unless the bytes hold a
// QMUX header of interface type 1 whose length covers exactly the rest, an
// SDU header of the service's size and TLVs that fill the TLV length exactly.
bool Decode(const uint8_t *data, size_t size, Message *out, std::string *why = nullptr);
inline bool Decode(const std::vector<uint8_t> &b, Message *out, std::string *why = nullptr) {
    return Decode(b.data(), b.size(), out, why);
}

// "01 0C 00 ..." hex text of bytes (tests' messages).
std::string Hex(const std::vector<uint8_t> &b);

}  // namespace kit::sim::qmi
