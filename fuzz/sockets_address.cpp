// The sockets library's dotted-address parser (inet_addr) of the platform.
//
// Properties:
// - A plain dotted quad of decimal numbers without leading zeros is accepted
//   exactly when each number is at most 255, and gives those four octets,
//   the first in the most significant byte of the host-order value.
// - Any accepted text gives a value whose dotted-quad form parses back to the
//   same value.
// - Texts with characters other than digits, letters a-f, x and dots are
//   refused.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "winsock.h"

namespace {

// An independent reading of "d.d.d.d" (decimal, no leading zeros): -1 when not of that form.
int64_t PlainQuad(const std::string &s) {
    uint64_t value = 0;
    int parts = 0;
    size_t i = 0;
    bool tooLarge = false;
    while (true) {
        size_t start = i;
        uint64_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) n = n * 10 + uint64_t(s[i++] - '0');
        const size_t digits = i - start;
        if (digits == 0 || digits > 3 || (digits > 1 && s[start] == '0')) return -1;
        tooLarge = tooLarge || n > 255;
        value = value << 8 | (n & 0xFF);
        if (++parts == 4) return i != s.size() ? -1 : tooLarge ? -2 : int64_t(value);
        if (i >= s.size() || s[i] != '.') return -1;
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    const ULONG net = inet_addr(text.c_str());
    const ULONG host = ntohl(net);
    const int64_t plain = PlainQuad(text);
    if (plain >= 0 && (host != uint32_t(plain))) __builtin_trap();
    if (plain == -2 && net != INADDR_NONE) __builtin_trap();
    for (char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                             c == 'X' || c == '.';
        if (!allowed && net != INADDR_NONE) __builtin_trap();
    }
    if (net != INADDR_NONE) {
        char quad[16];
        std::snprintf(quad, sizeof(quad), "%u.%u.%u.%u", unsigned(host >> 24), unsigned(host >> 16 & 0xFF),
                      unsigned(host >> 8 & 0xFF), unsigned(host & 0xFF));
        if (inet_addr(quad) != net) __builtin_trap();
    }
    return 0;
}
