// What Presetdial reads from outside: carrier.txt, the image ids and the
// module's device id in the registry, and the module's preference reply.
#include <cstring>

#include "presetdial.h"

namespace presetdial {

namespace {
// The text's length: up to its first zero byte, at most `len`.
size_t TextLength(const char *text, size_t len) {
    // Returning early keeps a null `text` of length 0 away from memchr, which needs a valid
    // pointer even for no bytes.
    if (len == 0) return 0;
    const void *z = std::memchr(text, 0, len);
    return z ? static_cast<size_t>(static_cast<const char *>(z) - text) : len;
}

// Gives the offset of the first match at or after `from`, or `len` when there is none, so callers
// test for `>= len`. In "ab,c" a comma is found at 2, and a semicolon gives 4. A `from` past the
// last possible match skips the loop and also gives `len`.
size_t Find(const char *text, size_t len, size_t from, const char *what, size_t n) {
    if (n == 0 || n > len) return len;
    for (size_t i = from; i + n <= len; ++i)
        if (std::memcmp(text + i, what, n) == 0) return i;
    return len;
}
}  // namespace

// The entry begins where the folder's name first occurs and runs through two commas to a
// semicolon. For folder "ATT" and text "ATT,3,AT&T;" the commas are at 3 and 5 and the semicolon
// at 10, so the index is 3 and the name the four bytes from 6. `out` is written once the whole
// entry is delimited.
CarrierFind FindCarrier(const char *text, size_t len, const char *folder, CarrierEntry *out) {
    len = TextLength(text, len);
    size_t n = std::strlen(folder);
    size_t at = Find(text, len, 0, folder, n);
    if (n == 0 || at >= len) return CarrierFind::NotFound;
    size_t c1 = Find(text, len, at, ",", 1);
    size_t c2 = c1 < len ? Find(text, len, c1 + 1, ",", 1) : len;
    size_t semi = c2 < len ? Find(text, len, c2 + 1, ";", 1) : len;
    // A separator that is missing passes `len` on to the later searches, so this one test covers
    // all three.
    if (semi >= len) return CarrierFind::Malformed;
    // The index as the C run time reads a decimal number: optional blanks and
    // sign, then digits, up to the first other character.
    size_t i = c1 + 1;
    while (i < c2 && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < c2 && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint32_t v = 0;
    // Unsigned arithmetic wraps on a number too large for 32 bits. Without a digit the index is 0.
    for (; i < c2 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10u + uint32_t(text[i] - '0');
    // Negated as unsigned: "-1" is stored as 0xFFFFFFFF.
    out->index = negative ? 0u - v : v;
    size_t nameLen = semi - (c2 + 1);
    // With its terminator, a name of 255 characters just fills the 256 of CarrierSlot's
    // displayName.
    if (nameLen > 255) nameLen = 255;
    out->name.assign(nameLen, u'\0');
    int got = MultiByteToWideChar(CP_ACP, 0, text + c2 + 1, static_cast<int>(nameLen),
                                  reinterpret_cast<LPWSTR>(out->name.data()), static_cast<int>(nameLen));
    // A name that cannot be converted becomes empty, and the entry still counts as found.
    out->name.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return CarrierFind::Found;
}

// Two digits make one byte, the high half first: "3F" gives 3 << 4 | 15 = 0x3F. On false, `id` may
// already hold the bytes before the bad digit.
bool ParseImageId(const char *text, size_t len, uint8_t id[16]) {
    if (TextLength(text, len) != 32) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        id[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool ParseDeviceId(const char16_t *text, size_t len, uint16_t *vendor, uint16_t *product) {
    static const char16_t kForm[] = u"VID_hhhh&PID_hhhh";  // h: a hexadecimal digit
    // Less the terminator, the form is 17 characters long.
    constexpr size_t kChars = sizeof kForm / sizeof kForm[0] - 1;
    // A longer buffer is accepted when a zero directly follows the form, so a zero-filled array
    // can be passed with its full size.
    if (len < kChars || (len > kChars && text[kChars] != 0)) return false;
    uint32_t ids[2] = {0, 0};
    for (size_t i = 0; i < kChars; ++i) {
        const char16_t c = text[i];
        if (kForm[i] != u'h') {
            if (c != kForm[i]) return false;
            continue;
        }
        int v = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (v < 0) return false;
        // The vendor's digits stand at 4 to 7 and the product's at 13 to 16, so 8 parts them.
        uint32_t &id = ids[i < 8 ? 0 : 1];
        id = id << 4 | uint32_t(v);
    }
    *vendor = uint16_t(ids[0]);
    *product = uint16_t(ids[1]);
    return true;
}

size_t BuildPreferenceRequest(const uint8_t modemId[16], const std::string &modemBuild, const uint8_t priId[16],
                              const std::string &priBuild, uint8_t *out, size_t capacity) {
    // One leading byte, then for both entries a type, a 16-byte id and a length byte: 1 + 2 * 18 =
    // 37, plus the build texts.
    const size_t size = 37 + modemBuild.size() + priBuild.size();
    // A build's length has to fit its one byte. The refusal comes before the first write to `out`.
    if (modemBuild.size() > 255 || priBuild.size() > 255 || size > capacity) return 0;
    size_t k = 0;
    out[k++] = 2;
    const struct {
        uint8_t type;
        const uint8_t *id;
        const std::string *build;
    } entries[] = {{0, modemId, &modemBuild}, {1, priId, &priBuild}};
    for (auto &e : entries) {
        out[k++] = e.type;
        std::memcpy(out + k, e.id, 16);
        k += 16;
        out[k++] = uint8_t(e.build->size());
        std::memcpy(out + k, e.build->data(), e.build->size());
        k += e.build->size();
    }
    return k;
}

// The name hangs on the letter after the first "UQSU" past the two leading bytes: "UQSUV" gives
// Verizon. Without the marker the answer is "Unknown"; a marker with nothing or another letter
// after it gives an empty name.
std::u16string CarrierNameFromPreference(const uint8_t *reply, size_t len) {
    if (len <= 2) return u"Unknown";
    const char *text = reinterpret_cast<const char *>(reply) + 2;
    size_t n = TextLength(text, len - 2);
    size_t at = Find(text, n, 0, "UQSU", 4);
    if (at >= n) return u"Unknown";
    if (at + 4 >= n) return u"";
    switch (text[at + 4]) {
    case 'A': return u"AT&T";
    case 'C': return u"China Telecom";
    case 'G': return u"Roger";
    case 'S': return u"Sprint";
    case 'V': return u"Verizon";
    default: return u"";
    }
}

}  // namespace presetdial
