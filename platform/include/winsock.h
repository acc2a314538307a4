// The sockets library's address helpers: dotted IPv4 text to a network-order
// address, and the byte-order conversions between host and network order.
#pragma once

#include <cstdint>

#include "ce/types.h"

inline constexpr ULONG INADDR_NONE = 0xFFFFFFFFu;
inline constexpr ULONG INADDR_ANY = 0;

inline uint16_t htons(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint16_t ntohs(uint16_t v) { return htons(v); }
inline ULONG htonl(ULONG v) {
    const uint32_t x = static_cast<uint32_t>(v);
    return static_cast<ULONG>((x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24));
}
inline ULONG ntohl(ULONG v) { return htonl(v); }

// "a.b.c.d", "a.b.c" (c 16 bits), "a.b" (b 24 bits) or "a" (32 bits); each part
// decimal, octal (leading 0) or hexadecimal (0x). Anything else, an empty
// text or a part out of range gives INADDR_NONE. The result is in network order.
inline ULONG inet_addr(const char *cp) {
    if (!cp || !*cp) return INADDR_NONE;
    uint64_t parts[4] = {};
    int n = 0;
    const char *p = cp;
    for (;;) {
        if (n == 4) return INADDR_NONE;
        unsigned base = 10;
        if (*p == '0') {
            base = 8;
            if (p[1] == 'x' || p[1] == 'X') {
                base = 16;
                p += 2;
                if (!*p || *p == '.') return INADDR_NONE;
            }
        }
        if (!*p || *p == '.') return INADDR_NONE;
        uint64_t v = 0;
        for (; *p && *p != '.'; ++p) {
            unsigned d;
            if (*p >= '0' && *p <= '9') d = static_cast<unsigned>(*p - '0');
            else if (*p >= 'a' && *p <= 'f') d = static_cast<unsigned>(*p - 'a' + 10);
            else if (*p >= 'A' && *p <= 'F') d = static_cast<unsigned>(*p - 'A' + 10);
            else return INADDR_NONE;
            if (d >= base) return INADDR_NONE;
            v = v * base + d;
            if (v > 0xFFFFFFFFull) return INADDR_NONE;
        }
        parts[n++] = v;
        if (!*p) break;
        ++p;  // the dot
    }
    uint64_t host = 0;
    for (int i = 0; i < n - 1; ++i) {
        if (parts[i] > 0xFF) return INADDR_NONE;
        host |= parts[i] << (24 - 8 * i);
    }
    const uint64_t lastMax = 0xFFFFFFFFull >> (8 * (n - 1));
    if (parts[n - 1] > lastMax) return INADDR_NONE;
    host |= parts[n - 1];
    return htonl(static_cast<ULONG>(host));
}
