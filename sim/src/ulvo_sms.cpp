// The module's short-message codec (kit/sim/ulvo_sms.h).
#include "kit/sim/ulvo_sms.h"

#include <algorithm>

#include "kit/sim/ulvo_wire.h"

namespace kit::sim::ulvo::sms {

namespace {

// The GSM default alphabet, basic table (3GPP TS 23.038), by septet.
const char16_t kGsm7[] =
    u"@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r\u00C5\u00E5"
    u"\u0394_\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E\u001B\u00C6\u00E6\u00DF\u00C9"
    u" !\"#\u00A4%&'()*+,-./0123456789:;<=>?"
    u"\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1\u00DC\u00A7"
    u"\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0";
// The index in the table is the septet value, so one character lost or added would shift all that
// follow it. The length check catches that at build time.
static_assert(sizeof(kGsm7) / sizeof(kGsm7[0]) == 129, "128 septets and the terminator");

// Searches the table linearly for the character and returns its index, or -1 when the basic table
// does not have it. NUL also gives -1, because the loop stops before the terminator.
int Septet(char16_t c) {
    if (c == 0x1B) return -1;  // the escape septet carries no character of its own
    for (int i = 0; i < 128; ++i)
        if (kGsm7[i] == c) return i;
    return -1;
}

// Tells whether the alphabet can carry the whole text: 0 is the septet table, 1 is one octet per
// character, 2 is two octets. Empty text fits each of the three, and an alphabet above 2 fits
// nothing.
bool Fits(const std::u16string &t, uint8_t alphabet) {
    for (char16_t c : t) {
        if (alphabet == 0 && Septet(c) < 0) return false;
        if (alphabet == 1 && c > 0xFF) return false;
    }
    return alphabet <= 2;
}

// Tries the alphabets from the most compact to the widest, so the answer is the one that needs the
// least room. 2 is the fallback for text the others cannot carry.
uint8_t Possible(const std::u16string &t) { return Fits(t, 0) ? 0 : Fits(t, 1) ? 1 : 2; }

// Address field: length in digits, type (0x91 international, 0x81 unknown), BCD digits.
void PutAddress(std::vector<uint8_t> &b, const std::string &a) {
    bool intl = !a.empty() && a[0] == '+';
    std::string d;
    for (char c : a)
        if (c >= '0' && c <= '9') d.push_back(c);
    // The length counts digits, not octets, and leaves out the plus sign and any separators
    // dropped above. The reader needs it to tell a real last digit from the filler.
    b.push_back(uint8_t(d.size()));
    b.push_back(intl ? 0x91 : 0x81);
    for (size_t i = 0; i < d.size(); i += 2) {
        uint8_t lo = uint8_t(d[i] - '0');
        // The first digit of a pair goes in the low nibble, and an odd count is filled with 0xF:
        // "123" becomes 0x21 0xF3 with length 3.
        uint8_t hi = i + 1 < d.size() ? uint8_t(d[i + 1] - '0') : 0x0F;
        b.push_back(uint8_t(hi << 4 | lo));
    }
}

bool GetAddress(Reader &r, std::string *a) {
    uint8_t digits = 0, type = 0;
    std::vector<uint8_t> bcd;
    // The length is a digit count, so it is rounded up to octets: 3 digits take 2. More than 20
    // digits is refused before any are read.
    if (!r.U8(&digits) || !r.U8(&type) || digits > 20 || !r.Take((digits + 1u) / 2, &bcd)) return false;
    a->clear();
    if (type == 0x91) a->push_back('+');
    for (uint8_t i = 0; i < digits; ++i) {
        // Even positions are low nibbles and odd ones high, undoing the swap in PutAddress.
        // Nibbles above 9 are not decimal digits and come out as '?'.
        uint8_t v = (i % 2 ? bcd[i / 2] >> 4 : bcd[i / 2]) & 0x0F;
        a->push_back(v < 10 ? char('0' + v) : '?');
    }
    return true;
}

// User data with an optional header; returns the UDL.
uint8_t PutUserData(std::vector<uint8_t> &ud, const std::vector<uint8_t> &udh, const std::u16string &text, uint8_t alphabet) {
    if (alphabet == 0) {
        std::vector<uint8_t> bits;  // one entry per bit, LSB first
        auto push = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) bits.push_back(uint8_t(v >> i & 1));
        };
        // Text must start on a septet boundary, so the header is padded with zero bits up to a
        // multiple of 7. A 6-octet header is 48 bits and gets one fill bit, making 7 septets.
        for (uint8_t x : udh) push(x, 8);
        while (bits.size() % 7) bits.push_back(0);
        size_t headerSeptets = bits.size() / 7;
        for (char16_t c : text) push(uint32_t(Septet(c)), 7);
        // The buffer is zeroed first because the bits are ORed in. "AB" is septets 0x41 and 0x42,
        // 14 bits, which pack into the two octets 0x41 0x21.
        ud.assign((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) ud[i / 8] |= uint8_t(bits[i] << (i % 8));
        return uint8_t(headerSeptets + text.size());
    }
    ud = udh;
    for (char16_t c : text) {
        if (alphabet == 1) {
            ud.push_back(uint8_t(c));
        } else {
            ud.push_back(uint8_t(c >> 8));
            ud.push_back(uint8_t(c));
        }
    }
    return uint8_t(ud.size());
}

bool GetUserData(Reader &r, uint8_t dcs, bool udhi, Decoded *out) {
    uint8_t udl = 0;
    if (!r.U8(&udl)) return false;
    // Bits 2 and 3 of the coding scheme select the alphabet. The combination with both set is read
    // as the 7-bit one.
    uint8_t alphabet = (dcs & 0x0C) == 0x08 ? 2 : (dcs & 0x0C) == 0x04 ? 1 : 0;
    // For septets the length must be converted to octets, rounded up: 160 septets are 1120 bits,
    // so 140 octets are read.
    size_t octets = alphabet == 0 ? (udl * 7u + 7) / 8 : udl;
    std::vector<uint8_t> ud;
    if (!r.Take(octets, &ud)) return false;
    size_t headerOctets = 0;
    if (udhi) {
        // The first octet counts the header octets after itself, so the header takes one more than
        // its value and has to lie inside the user data.
        if (ud.empty() || size_t(ud[0]) + 1 > ud.size()) return false;
        headerOctets = size_t(ud[0]) + 1;
        // Walks the header's elements, each an identifier, a length and that many octets. An
        // element running past the header fails the decode, and identifiers other than 0x00 are
        // stepped over.
        for (size_t i = 1; i + 1 < headerOctets;) {
            uint8_t iei = ud[i], len = ud[i + 1];
            if (i + 2 + len > headerOctets) return false;
            if (iei == 0x00 && len == 3) {
                out->concatenated = true;
                out->concatReference = ud[i + 2];
                out->totalSegments = ud[i + 3];
                out->segment = ud[i + 4];
            }
            i += 2u + len;
        }
    }
    out->text.clear();
    if (alphabet == 0) {
        // Rounds the header's bits up to whole septets, matching the fill added when encoding: 6
        // octets give (48 + 6) / 7 = 7, and no header gives 0.
        size_t start = (headerOctets * 8 + 6) / 7;  // septets the header and its fill take
        for (size_t s = start; s < udl; ++s) {
            uint32_t v = 0;
            for (int k = 0; k < 7; ++k) {
                size_t bit = s * 7 + size_t(k);
                v |= uint32_t(ud[bit / 8] >> (bit % 8) & 1) << k;
            }
            out->text.push_back(kGsm7[v]);
        }
    } else if (alphabet == 1) {
        for (size_t i = headerOctets; i < ud.size(); ++i) out->text.push_back(ud[i]);
    } else {
        // Characters are big-endian pairs; a single octet left at the end is dropped.
        for (size_t i = headerOctets; i + 1 < ud.size(); i += 2) out->text.push_back(char16_t(ud[i] << 8 | ud[i + 1]));
    }
    return true;
}

uint8_t Dcs(uint8_t alphabet) { return alphabet == 2 ? 0x08 : alphabet == 1 ? 0x04 : 0x00; }

}  // namespace

// Builds one TPDU per segment and returns 0. If the text does not fit the requested alphabet, it
// returns 897 with no segments and puts an alphabet that would work in *possible, which is
// otherwise left untouched.
uint32_t EncodeSubmit(const SubmitOptions &o, const std::u16string &text, std::vector<std::vector<uint8_t>> *segments,
                      uint8_t *possible) {
    segments->clear();
    if (!Fits(text, o.alphabet)) {
        *possible = Possible(text);
        return 897;
    }
    const size_t single = o.alphabet == 0 ? 160 : o.alphabet == 1 ? 140 : 70;
    // Each part leaves room for the 6-octet concatenation header within 140 octets: 153 + 7
    // septets = 160, 134 + 6 = 140, and 67 * 2 + 6 = 140.
    const size_t part = o.alphabet == 0 ? 153 : o.alphabet == 1 ? 134 : 67;
    // Empty text still makes one message. 161 septets no longer fit a single one and give (161 +
    // 152) / 153 = 2 parts.
    size_t count = text.size() <= single ? 1 : (text.size() + part - 1) / part;
    static const uint8_t kVpf[4] = {0x00, 0x10, 0x08, 0x18};  // none, relative, enhanced, absolute
    for (size_t k = 0; k < count; ++k) {
        std::u16string piece = count == 1 ? text : text.substr(k * part, part);
        std::vector<uint8_t> udh;
        // The concatenation reference is the same in all parts so the receiver can group them;
        // part numbers start at 1.
        if (count > 1) udh = {0x05, 0x00, 0x03, o.reference, uint8_t(count), uint8_t(k + 1)};
        std::vector<uint8_t> t;
        t.push_back(uint8_t(0x01 | (o.rejectDuplicates ? 0x04 : 0) | kVpf[o.validityFormat & 3] |
                            (o.statusReport ? 0x20 : 0) | (count > 1 ? 0x40 : 0) | (o.replyPath ? 0x80 : 0)));
        // The message reference, unlike the concatenation reference, goes up with each part and
        // wraps after 255.
        t.push_back(uint8_t(o.reference + k));
        PutAddress(t, o.destination);
        t.push_back(0x00);  // TP-PID
        t.push_back(Dcs(o.alphabet));
        if ((o.validityFormat & 3) == 1) t.push_back(o.validity[0]);
        // The relative format takes a single octet, while the enhanced and absolute ones take the
        // whole field, which DecodeTpdu reads back as 7 octets.
        if ((o.validityFormat & 3) >= 2) t.insert(t.end(), o.validity.begin(), o.validity.end());
        std::vector<uint8_t> ud;
        t.push_back(PutUserData(ud, udh, piece, o.alphabet));
        t.insert(t.end(), ud.begin(), ud.end());
        segments->push_back(std::move(t));
    }
    return 0;
}

// Produces a single message, cutting longer text to what fits rather than splitting it. The
// timestamp octets are copied as given.
std::vector<uint8_t> EncodeDeliver(const std::string &originator, const std::u16string &whole,
                                   const std::array<uint8_t, 7> &timestamp, uint8_t alphabet) {
    // One message holds 160 septets, 140 octets or 70 UCS2 characters.
    const std::u16string text = whole.substr(0, alphabet == 0 ? 160 : alphabet == 1 ? 140 : 70);
    std::vector<uint8_t> t = {0x04};  // TP-MTI 0, no more messages
    PutAddress(t, originator);
    t.push_back(0x00);
    t.push_back(Dcs(alphabet));
    t.insert(t.end(), timestamp.begin(), timestamp.end());
    std::vector<uint8_t> ud;
    t.push_back(PutUserData(ud, {}, text, alphabet));
    t.insert(t.end(), ud.begin(), ud.end());
    return t;
}

// Parses one TPDU in field order, as each field's position depends on the lengths before it. On
// false, *out may hold the fields read up to that point.
bool DecodeTpdu(const std::vector<uint8_t> &tpdu, bool submit, Decoded *out) {
    *out = Decoded();
    Reader r(tpdu);
    uint8_t first = 0, pid = 0, dcs = 0;
    if (!r.U8(&first) || (first & 0x03) != (submit ? 1 : 0)) return false;
    out->submit = submit;
    out->replyPath = first & 0x80;
    out->statusReport = first & 0x20;
    const bool udhi = first & 0x40;
    if (submit) {
        uint8_t mr = 0;
        out->rejectDuplicates = first & 0x04;
        if (!r.U8(&mr) || !GetAddress(r, &out->address) || !r.U8(&pid) || !r.U8(&dcs)) return false;
        // Undoes kVpf from EncodeSubmit: relative is sent as 0x10, which shifts down to 2 and maps
        // back to 1.
        static const uint8_t kFormat[4] = {0, 2, 1, 3};  // TP-VPF 00 none, 01 enhanced, 10 relative, 11 absolute
        out->validityFormat = kFormat[first >> 3 & 3];
        std::vector<uint8_t> vp;
        size_t n = out->validityFormat == 0 ? 0 : out->validityFormat == 1 ? 1 : 7;
        if (!r.Take(n, &vp)) return false;
        // A relative validity fills only the first octet of the time field, and no validity leaves
        // it as reset.
        std::copy(vp.begin(), vp.end(), out->time.begin());
    } else {
        // The bit is inverted on the wire: set means that no more messages are waiting.
        out->moreMessages = !(first & 0x04);
        std::vector<uint8_t> scts;
        if (!GetAddress(r, &out->address) || !r.U8(&pid) || !r.U8(&dcs) || !r.Take(7, &scts)) return false;
        std::copy(scts.begin(), scts.end(), out->time.begin());
    }
    return GetUserData(r, dcs, udhi, out);
}

uint32_t EncodeCdma(const CdmaMessage &m, uint8_t alphabet, std::vector<uint8_t> *out, uint8_t *possible) {
    auto fits = [&](uint8_t a) {
        for (char16_t c : m.text)
            if ((a == 0 && c > 0x7F) || (a == 1 && c > 0xFF)) return false;
        return a <= 2;
    };
    if (!fits(alphabet)) {
        *possible = fits(0) ? 0 : fits(1) ? 1 : 2;
        return 897;
    }
    bool tooLong = false;
    // Appends an identifier, a one-octet length and the value. A value over 255 octets cannot
    // state its length, so the flag is raised and the result thrown away at the end.
    auto param = [&](std::vector<uint8_t> &b, uint8_t id, const std::vector<uint8_t> &v) {
        tooLong |= v.size() > 255;
        b.push_back(id);
        b.push_back(uint8_t(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    std::vector<uint8_t> bearer;
    param(bearer, 0x00, {m.reference});
    // The user data starts with the alphabet, then one big-endian pair per character for alphabet
    // 2 or one octet for the others.
    std::vector<uint8_t> user = {alphabet};
    for (char16_t c : m.text) {
        if (alphabet == 2) user.push_back(uint8_t(c >> 8));
        user.push_back(uint8_t(c));
    }
    param(bearer, 0x01, user);
    if (m.hasTime) param(bearer, 0x03, std::vector<uint8_t>(m.time.begin(), m.time.end()));
    if (m.hasAbsoluteValidity)
        param(bearer, 0x04, std::vector<uint8_t>(m.absoluteValidity.begin(), m.absoluteValidity.end()));
    if (m.hasRelativeValidity) param(bearer, 0x05, {m.relativeValidity});
    // Negative values mean the field is absent, so zero is still sent.
    if (m.priority >= 0) param(bearer, 0x08, {uint8_t(m.priority)});
    if (m.userAck >= 0) param(bearer, 0x0A, {uint8_t(m.userAck)});
    if (m.readAck >= 0) param(bearer, 0x0B, {uint8_t(m.readAck)});
    if (m.alert >= 0) param(bearer, 0x0C, {uint8_t(m.alert)});
    out->assign(1, 0x00);
    param(*out, 0x02, std::vector<uint8_t>(m.address.begin(), m.address.end()));
    // The bearer data is itself one parameter, so its 255-octet limit covers all the subparameters
    // together. With only the reference (3 octets) and the user data's 3 octets of overhead, 249
    // octets of text fit.
    param(*out, 0x08, bearer);
    if (tooLong) {
        out->clear();
        return kTooLong;
    }
    return 0;
}

bool DecodeCdma(const std::vector<uint8_t> &bytes, CdmaMessage *out) {
    *out = CdmaMessage();
    Reader r(bytes);
    uint8_t marker = 0;
    if (!r.U8(&marker) || marker != 0) return false;
    // Shared by the outer parameters and the nested bearer data. It stops with false when a
    // parameter is cut short or the callback refuses one; an empty list succeeds.
    auto walk = [](Reader &rd, auto &&each) {
        while (rd.left() > 0) {
            uint8_t id = 0, len = 0;
            std::vector<uint8_t> v;
            if (!rd.U8(&id) || !rd.U8(&len) || !rd.Take(len, &v)) return false;
            if (!each(id, v)) return false;
        }
        return true;
    };
    return walk(r, [&](uint8_t id, const std::vector<uint8_t> &v) {
        if (id == 0x02) out->address.assign(v.begin(), v.end());
        // Parameters other than the bearer data end here, so unknown ones are skipped without
        // failing the message.
        if (id != 0x08) return true;
        Reader b(v);
        return walk(b, [&](uint8_t sub, const std::vector<uint8_t> &w) {
            // Time fields must be exactly 7 octets; another size fails the whole decode, whereas
            // the one-octet fields below accept an empty value as absent.
            auto seven = [&](std::array<uint8_t, 7> *a) {
                if (w.size() != 7) return false;
                std::copy(w.begin(), w.end(), a->begin());
                return true;
            };
            switch (sub) {
            case 0x00: out->reference = w.empty() ? 0 : w[0]; break;
            case 0x01:
                if (w.empty()) return false;
                out->encoding = w[0];
                out->text.clear();
                // Encodings other than 2 are read as one octet per character, whatever their
                // value.
                if (w[0] == 2) {
                    for (size_t i = 1; i + 1 < w.size(); i += 2) out->text.push_back(char16_t(w[i] << 8 | w[i + 1]));
                } else {
                    for (size_t i = 1; i < w.size(); ++i) out->text.push_back(w[i]);
                }
                break;
            case 0x03: out->hasTime = seven(&out->time); return out->hasTime;
            case 0x04: out->hasAbsoluteValidity = seven(&out->absoluteValidity); return out->hasAbsoluteValidity;
            case 0x05: out->hasRelativeValidity = !w.empty(); out->relativeValidity = w.empty() ? 0 : w[0]; break;
            case 0x08: out->priority = w.empty() ? -1 : w[0]; break;
            case 0x0A: out->userAck = w.empty() ? -1 : w[0]; break;
            case 0x0B: out->readAck = w.empty() ? -1 : w[0]; break;
            case 0x0C: out->alert = w.empty() ? -1 : w[0]; break;
            default: break;
            }
            return true;
        });
    });
}

}  // namespace kit::sim::ulvo::sms
