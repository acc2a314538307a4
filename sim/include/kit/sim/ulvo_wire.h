// How the library stand-ins reach the module: the vendor QMI service and the
// transport under the libraries.
//
// Vendor service kService (0xE2; QMI1: opens it with share-mode bit
// 0x00400000). Service messages (2-byte transaction id):
//   0x0001 Stage   TLV 0x01 bytes: appended to the client's staged inputs
//   0x0002 Call    TLV 0x01 u16 ordinal, u8 library (1 UlvoApi, 2 reference);
//                  TLV 0x02 the last part of the inputs (after the staged ones).
//                  Answer: TLV 0x10 u32 length of the outputs; TLV 0x11 the
//                  outputs from offset 0 (at most kChunk bytes)
//   0x0003 Fetch   TLV 0x01 u32 offset. Answer: TLV 0x11 the outputs from there
//   0x0004 Handler indication: TLV 0x01 u16 ordinal of the registration;
//                  TLV 0x02 the handler's arguments (u32 per value, u64 for a
//                  64-bit one, u32 length + bytes per text)
// A QMI error answer (result 1, error e) reaches the caller as status 1000 + e.
#pragma once

#include <cstdint>
#include <vector>

namespace kit::sim::ulvo {

inline constexpr uint8_t kService = 0xE2;
inline constexpr uint32_t kShareMode = 0x00400000;  // QMI1: share-mode bit of service 0xE2
inline constexpr uint16_t kMsgStage = 0x0001, kMsgCall = 0x0002, kMsgFetch = 0x0003, kMsgHandler = 0x0004;
inline constexpr size_t kChunk = 1536;  // bytes of call data per message (QMI1: queues 2048 per client)

// Statuses the library gives without the module (its own numbers).
inline constexpr uint32_t kStatusNotConnected = 3;   // no connection (or the connect found no module)
inline constexpr uint32_t kStatusNoAnswer = 4;       // the module did not answer within the call time-out
inline constexpr uint32_t kStatusDeviceGone = 5;     // the module went away during the call
inline constexpr uint32_t kStatusBadArgument = 6;    // a required pointer was NULL
inline constexpr uint32_t kStatusBadAnswer = 7;      // the answer could not be read
inline constexpr uint32_t kStatusCancelled = 9;      // CancelPendingRequest ended the call in progress
inline constexpr uint32_t kStatusPlaceholder = 1071; // the placeholder export
inline constexpr uint32_t kCallTimeoutMs = 10000;
inline constexpr uint32_t kRemovalCode = 1;          // removal code given to the removal handler

// The path under a library: one QMI client of the vendor service.
class Transport {
public:
    virtual ~Transport() = default;
    // Opens the client; false when there is no module (or no vendor service).
    virtual bool Open() = 0;
    // Sends one service message (SDU: flags, u16 transaction id, u16 message id, u16 length, TLVs).
    virtual bool Send(const std::vector<uint8_t> &sdu) = 0;
    // Waits for the next SDU from the module: 1 got one, -1 the client is
    // closed or the module went away. Close from another thread ends a wait.
    virtual int Receive(std::vector<uint8_t> *sdu) = 0;
    virtual void Close() = 0;
};

// Set through the libraries' export "UlvoSimSetTransport" (tests): each
// connect makes its transport with `make(context)`; null brings back QMI1:.
using MakeTransport = Transport *(*)(void *context);
using SetTransportFn = void (*)(MakeTransport make, void *context);

// Little-endian helpers for the wire.
inline void PutU8(std::vector<uint8_t> &b, uint8_t v) { b.push_back(v); }
inline void PutU16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void PutU32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Bounded reader: every read fails (and stays failed) past the end.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const std::vector<uint8_t> &b) : p_(b.data()), n_(b.size()) {}
    bool U8(uint8_t *v) {
        if (!Need(1)) return false;
        *v = p_[i_++];
        return true;
    }
    bool U16(uint16_t *v) {
        if (!Need(2)) return false;
        *v = uint16_t(p_[i_] | p_[i_ + 1] << 8);
        i_ += 2;
        return true;
    }
    bool U32(uint32_t *v) {
        if (!Need(4)) return false;
        *v = uint32_t(p_[i_]) | uint32_t(p_[i_ + 1]) << 8 | uint32_t(p_[i_ + 2]) << 16 | uint32_t(p_[i_ + 3]) << 24;
        i_ += 4;
        return true;
    }
    bool Take(size_t n, std::vector<uint8_t> *out) {
        if (!Need(n)) return false;
        out->assign(p_ + i_, p_ + i_ + n);
        i_ += n;
        return true;
    }
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? n_ - i_ : 0; }

private:
    bool Need(size_t n) {
        if (!ok_ || n > n_ - i_) ok_ = false;
        return ok_;
    }
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
    bool ok_ = true;
};

// SDU helpers: a service message with 2-byte transaction id.
struct Sdu {
    uint8_t flags = 0;
    uint16_t txId = 0;
    uint16_t msgId = 0;
    struct Tlv {
        uint8_t type;
        std::vector<uint8_t> value;
    };
    std::vector<Tlv> tlvs;
    const std::vector<uint8_t> *Find(uint8_t type) const {
        for (auto &t : tlvs)
            if (t.type == type) return &t.value;
        return nullptr;
    }
};
std::vector<uint8_t> EncodeSdu(const Sdu &s);
// False unless the bytes are exactly one SDU whose TLVs fill its length.
bool DecodeSdu(const uint8_t *p, size_t n, Sdu *out);
// Bytes of the first SDU in a stream (0: not complete yet).
size_t SduLength(const uint8_t *p, size_t n);

}  // namespace kit::sim::ulvo
