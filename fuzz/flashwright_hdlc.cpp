// Flashwright's HDLC codec on the diagnostic port (HdlcTranslate), fed with
// what the module may send.
//
// Properties: input that does not begin with 0x7E comes back unchanged;
// decoding never grows a frame, keeps the opening flag and gives the same
// result in place; an encoded frame holds no 0x7E between its flags; a frame
// the encoder accepts (4096 bytes at most after escaping) decodes back to
// exactly what was encoded, and one it refuses is longer than 4096 bytes
// escaped (counted independently).
#include <cstring>
#include <vector>

#include "protocol.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 6000) return 0;
    std::vector<BYTE> in(data, data + size);
    std::vector<BYTE> out(8192, 0xCC);
    DWORD n = HdlcTranslate(out.data(), in.data(), DWORD(in.size()), false);
    if (size > kMaxFrameBytes) {
        FUZZ_CHECK(n == 0 || in[0] == 0x7E);
    } else if (size > 0 && in[0] != 0x7E) {
        FUZZ_CHECK(n == size && memcmp(out.data(), in.data(), size) == 0);
    } else if (size > 0) {
        FUZZ_CHECK(n >= 1 && n <= size && out[0] == 0x7E);
        std::vector<BYTE> inPlace(in);
        inPlace.resize(8192);
        DWORD m = HdlcTranslate(inPlace.data(), inPlace.data(), DWORD(size), false);
        FUZZ_CHECK(m == n && memcmp(inPlace.data(), out.data(), n) == 0);
    }

    // Encode a frame 7E <bytes> 7E and decode it again.
    std::vector<BYTE> frame{0x7E};
    for (BYTE c : in) frame.push_back(c);
    frame.push_back(0x7E);
    size_t escaped = 2;
    for (BYTE c : in) escaped += (c == 0x7E || c == 0x7D) ? 2 : 1;
    std::vector<BYTE> enc(frame.size() * 2 + 16);
    DWORD e = HdlcTranslate(enc.data(), frame.data(), DWORD(frame.size()), true);
    if (escaped > kMaxFrameBytes) {
        FUZZ_CHECK(e == 0);
        return 0;
    }
    FUZZ_CHECK(e == escaped);
    for (DWORD i = 1; i + 1 < e; ++i) FUZZ_CHECK(enc[i] != 0x7E);
    std::vector<BYTE> dec(8192);
    DWORD d = HdlcTranslate(dec.data(), enc.data(), e, false);
    FUZZ_CHECK(d == frame.size() && memcmp(dec.data(), frame.data(), d) == 0);
    ::fuzz::CheckPlatformHealthy();
    return 0;
}
