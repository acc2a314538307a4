/*
 * Encodes and decodes QMI messages in their QMUX wrapping, low byte first. Bytes chains appends to
 * build TLV values, Encode wraps TLVs with both headers, and Decode reverses that, checking each
 * length against the bytes present.
 */
#include "kit/sim/qmi.h"

#include <cstdio>

namespace kit::sim::qmi {

namespace {
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
void Put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Returns false so that a check can fail in one statement; the reason is optional and why may be
// null.
bool Fail(std::string *why, const char *text) {
    if (why) *why = text;
    return false;
}
}  // namespace

Bytes &Bytes::U8(uint8_t v) {
    b_.push_back(v);
    return *this;
}
Bytes &Bytes::U16(uint16_t v) {
    Put16(b_, v);
    return *this;
}
Bytes &Bytes::U32(uint32_t v) {
    Put16(b_, uint16_t(v));
    Put16(b_, uint16_t(v >> 16));
    return *this;
}
Bytes &Bytes::Text(const std::string &s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
}
Bytes &Bytes::Raw(const std::vector<uint8_t> &b) {
    b_.insert(b_.end(), b.begin(), b.end());
    return *this;
}

Tlv ResultTlv(uint16_t result, uint16_t error) { return {kTlvResult, Bytes().U16(result).U16(error)}; }

const Tlv *Message::Find(uint8_t type) const {
    for (const Tlv &t : tlvs)
        if (t.type == type) return &t;
    return nullptr;
}

// 0xFFFF stands for a missing or too short result TLV, so it can't be mistaken for success.
uint16_t Message::Result() const {
    const Tlv *t = Find(kTlvResult);
    return t && t->value.size() >= 4 ? Le16(&t->value[0]) : 0xFFFF;
}

uint16_t Message::Error() const {
    const Tlv *t = Find(kTlvResult);
    return t && t->value.size() >= 4 ? Le16(&t->value[2]) : 0xFFFF;
}

std::vector<uint8_t> Encode(uint8_t service, uint8_t client, uint8_t flags, uint16_t txId, uint16_t msgId,
                            const std::vector<Tlv> &tlvs, uint8_t qmuxFlags) {
    std::vector<uint8_t> body;
    for (const Tlv &t : tlvs) {
        body.push_back(t.type);
        Put16(body, uint16_t(t.value.size()));
        body.insert(body.end(), t.value.begin(), t.value.end());
    }
    std::vector<uint8_t> m;
    m.push_back(kQmuxInterfaceType);
    // The QMUX length leaves out only the first byte of the message. A CTL message without TLVs
    // has 5 + 6 = 11 here and 12 bytes in all.
    Put16(m, uint16_t(5 + SduHeaderSize(service) + body.size()));
    m.push_back(qmuxFlags);
    m.push_back(service);
    m.push_back(client);
    m.push_back(flags);
    // CTL transaction ids have one byte, those of other services two: 0x0123 goes out as 23 for
    // CTL and as 23 01 otherwise.
    if (service == kCtl)
        m.push_back(uint8_t(txId));
    else
        Put16(m, txId);
    Put16(m, msgId);
    Put16(m, uint16_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Copies its progress to out after each header, so a failed message still shows the fields read so
// far. Input shorter than the QMUX header leaves out untouched.
bool Decode(const uint8_t *p, size_t n, Message *out, std::string *why) {
    Message m;
    m.raw.assign(p, p + n);
    if (n < kQmuxHeaderSize) return Fail(why, "shorter than a QMUX header");
    m.ifType = p[0];
    m.qmuxLength = Le16(p + 1);
    m.qmuxFlags = p[3];
    m.service = p[4];
    m.client = p[5];
    *out = m;
    if (m.ifType != kQmuxInterfaceType) return Fail(why, "interface type is not 1");
    if (size_t(m.qmuxLength) + 1 != n) return Fail(why, "QMUX length does not match the bytes");
    const size_t sdu = SduHeaderSize(m.service);
    if (n < kQmuxHeaderSize + sdu) return Fail(why, "shorter than the SDU header");
    const uint8_t *s = p + kQmuxHeaderSize;
    m.flags = s[0];
    size_t at = 1;
    if (m.service == kCtl) {
        m.txId = s[at++];
    } else {
        m.txId = Le16(s + at);
        at += 2;
    }
    m.msgId = Le16(s + at);
    m.tlvLength = Le16(s + at + 2);
    at += 4;
    *out = m;
    // TLVs must fill the rest exactly; leftover bytes fail just as missing ones do.
    if (kQmuxHeaderSize + sdu + m.tlvLength != n) return Fail(why, "TLV length does not match the bytes");
    const uint8_t *t = s + at;
    const uint8_t *end = p + n;
    while (t < end) {
        if (end - t < 3) return Fail(why, "TLV header cut");
        Tlv tlv;
        tlv.type = t[0];
        uint16_t len = Le16(t + 1);
        // Compares with what remains before reading, so t never moves past end. TLVs gathered
        // before a failure are not handed out.
        if (size_t(end - t - 3) < len) return Fail(why, "TLV value cut");
        tlv.value.assign(t + 3, t + 3 + len);
        m.tlvs.push_back(std::move(tlv));
        t += 3 + len;
    }
    *out = std::move(m);
    return true;
}

std::string Hex(const std::vector<uint8_t> &b) {
    std::string s;
    // Just enough for a space, two digits and the closing zero.
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

}  // namespace kit::sim::qmi
