// The card status record and the PIN fields of the requests.
#include "simwarden.h"

namespace simwarden {

CardPin ReadCardPin(const uint8_t *r, size_t size) {
    CardPin p;
    if (size < kCardStatusSize) return p;
    const unsigned slot = r[2], app = r[3];  // high byte, low byte
    if ((slot == 0xFF && app == 0xFF) || slot > 1 || app > 3) return p;
    const uint8_t *s = r + 9 + slot * 1082;
    const uint8_t *a = s + 6 + app * 269;
    p.found = true;
    p.state = a[262] ? s[1] : a[263];
    p.pinRetries = a[264];
    p.pukRetries = a[265];
    return p;
}

void Wipe(void *p, size_t n) {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n--) *b++ = 0;
}

size_t PinBytes(const WCHAR *text, uint8_t *field) {
    // At most the field's 255 characters are converted (one byte each in the
    // system code page).
    int chars = lstrlenW(text);
    if (chars > int(kPinField)) chars = int(kPinField);
    char buf[kPinField] = {};
    int n = chars ? WideCharToMultiByte(CP_ACP, 0, text, chars, buf, int(kPinField), nullptr, nullptr) : 0;
    size_t len = n > 0 ? size_t(n) : 0;
    for (size_t i = 0; i < len; ++i) field[i] = uint8_t(buf[i]);
    Wipe(buf, sizeof buf);
    return len;
}

}  // namespace simwarden
