// Presetdial's readers of outside text: carrier.txt entries, the image ids of
// the registry and the request built from them, the module's preference
// reply, and the module's device id in the registry. First byte: which one;
// then the input.
//   0: folder length byte, folder, carrier.txt bytes (at most 255 read)
//   1: registry id text; 2: two build ids (length byte, text, rest) and ids
//   3: the preference reply
//   4: the device id's characters: each byte one character, 0xFF followed by
//      two bytes (low first) one character beyond 8 bits
// Properties: each reader equals an independent reading of the same bytes,
// and nothing is read past the bytes given.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "presetdial.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

std::string Text(const std::vector<uint8_t> &b) {
    std::string s(b.begin(), b.end());
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

void CarrierTxt(fuzz::Reader &r) {
    size_t n = r.Byte() % 16;
    std::string folder = Text(r.Bytes(n));
    std::vector<uint8_t> file = r.Rest();
    if (file.size() > 255) file.resize(255);
    // The buffer holds exactly the bytes read: a reader going past them is caught by the sanitizer.
    std::vector<char> buf(file.begin(), file.end());
    presetdial::CarrierEntry e;
    auto got = presetdial::FindCarrier(buf.data(), buf.size(), folder.c_str(), &e);
    std::string text = Text(file);
    size_t at = folder.empty() ? std::string::npos : text.find(folder);
    if (at == std::string::npos) {
        FUZZ_CHECK(got == presetdial::CarrierFind::NotFound);
        return;
    }
    size_t c1 = text.find(',', at);
    size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    size_t semi = c2 == std::string::npos ? c2 : text.find(';', c2 + 1);
    if (semi == std::string::npos) {
        FUZZ_CHECK(got == presetdial::CarrierFind::Malformed);
        return;
    }
    FUZZ_CHECK(got == presetdial::CarrierFind::Found);
    std::string name = text.substr(c2 + 1, semi - c2 - 1);
    FUZZ_CHECK(e.name.size() == name.size());  // one character per byte in the system code page
    std::string num = text.substr(c1 + 1, c2 - c1 - 1);
    size_t i = num.find_first_not_of(" \t");
    bool neg = false;
    uint32_t v = 0;
    if (i != std::string::npos && (num[i] == '-' || num[i] == '+')) neg = num[i++] == '-';
    for (; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i) v = v * 10 + uint32_t(num[i] - '0');
    FUZZ_CHECK(e.index == (neg ? 0u - v : v));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void RegistryId(fuzz::Reader &r) {
    std::vector<uint8_t> b = r.Rest();
    std::vector<char> buf(b.begin(), b.end());
    uint8_t id[16];
    bool ok = presetdial::ParseImageId(buf.data(), buf.size(), id);
    std::string t = Text(b);
    bool want = t.size() == 32;
    for (char c : t) want = want && IsHex(c);
    FUZZ_CHECK(ok == want);
    if (!ok) return;
    static const char *digits = "0123456789ABCDEF";
    for (size_t k = 0; k < 16; ++k) {
        FUZZ_CHECK(digits[id[k] >> 4] == std::toupper(t[2 * k]));
        FUZZ_CHECK(digits[id[k] & 15] == std::toupper(t[2 * k + 1]));
    }
}

void Request(fuzz::Reader &r) {
    std::string m = Text(r.Bytes(r.Byte()));
    std::string p = Text(r.Bytes(r.Byte()));
    std::vector<uint8_t> ids = r.Bytes(32);
    ids.resize(32, 0);
    uint8_t out[256];
    size_t n = presetdial::BuildPreferenceRequest(ids.data(), m, ids.data() + 16, p, out, sizeof out);
    if (37 + m.size() + p.size() > sizeof out) {
        FUZZ_CHECK(n == 0);
        return;
    }
    FUZZ_CHECK(n == 37 + m.size() + p.size());
    // Read back as the module does.
    FUZZ_CHECK(out[0] == 2 && out[1] == 0 && std::memcmp(out + 2, ids.data(), 16) == 0 && out[18] == m.size());
    FUZZ_CHECK(std::memcmp(out + 19, m.data(), m.size()) == 0);
    size_t k = 19 + m.size();
    FUZZ_CHECK(out[k] == 1 && std::memcmp(out + k + 1, ids.data() + 16, 16) == 0 && out[k + 17] == p.size());
    FUZZ_CHECK(std::memcmp(out + k + 18, p.data(), p.size()) == 0);
}

void Preference(fuzz::Reader &r) {
    std::vector<uint8_t> b = r.Rest();
    if (b.size() > 255) b.resize(255);
    std::u16string got = presetdial::CarrierNameFromPreference(b.data(), b.size());
    std::string t = b.size() > 2 ? Text(std::vector<uint8_t>(b.begin() + 2, b.end())) : std::string();
    size_t at = t.find("UQSU");
    std::u16string want;
    if (at == std::string::npos) {
        want = u"Unknown";
    } else if (at + 4 < t.size()) {
        switch (t[at + 4]) {
        case 'A': want = u"AT&T"; break;
        case 'C': want = u"China Telecom"; break;
        case 'G': want = u"Roger"; break;
        case 'S': want = u"Sprint"; break;
        case 'V': want = u"Verizon"; break;
        default: break;
        }
    }
    FUZZ_CHECK(got == want);
}

void DeviceId(fuzz::Reader &r) {
    std::u16string chars;
    while (r.Left()) {
        uint8_t b = r.Byte();
        chars.push_back(b == 0xFF ? char16_t(r.U16()) : char16_t(b));
    }
    // The buffer holds exactly the characters given: a reader going past them is caught by the sanitizer.
    std::vector<char16_t> buf(chars.begin(), chars.end());
    uint16_t vendor = 0xEEEE, product = 0xEEEE;
    bool ok = presetdial::ParseDeviceId(buf.data(), buf.size(), &vendor, &product);
    // Read independently: the text up to its first zero must be
    // "VID_" 4 hex digits "&PID_" 4 hex digits.
    std::u16string t = chars.substr(0, chars.find(u'\0'));
    auto hex = [&](size_t at, unsigned *v) {
        *v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            char16_t c = t[k];
            if (c > 0x7F || !IsHex(char(c))) return false;
            *v = *v * 16 + unsigned(std::string("0123456789abcdef").find(char(std::tolower(char(c)))));
        }
        return true;
    };
    unsigned v = 0, p = 0;
    bool want = t.size() == 17 && t.compare(0, 4, u"VID_") == 0 && t.compare(8, 5, u"&PID_") == 0 && hex(4, &v) &&
                hex(13, &p);
    FUZZ_CHECK(ok == want);
    if (ok) {
        FUZZ_CHECK(vendor == v && product == p);
    } else {
        FUZZ_CHECK(vendor == 0xEEEE && product == 0xEEEE);  // nothing written on a refusal
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    switch (r.Byte() % 5) {
    case 0: CarrierTxt(r); break;
    case 1: RegistryId(r); break;
    case 2: Request(r); break;
    case 3: Preference(r); break;
    default: DeviceId(r); break;
    }
    return 0;
}
