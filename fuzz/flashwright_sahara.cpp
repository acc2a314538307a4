// Flashwright's Sahara packet parser (ProcessCommand and ParseResponse),
// fed with the module's packets as the read path stores them (raw).
//
// Input: byte 0 chooses the image length (0 to 255 times 97 bytes), the rest
// is one read (at most 2048 bytes).
//
// Properties: the result is what an independent reading of the packet's
// little-endian words predicts (0 for a Hello of 48 bytes in mode 0 and for a
// read of the expected image inside it, 86 for another image, 87 for a Hello
// in another mode, 88 for an end of image with status 0, else 68); a served
// read lies inside the image, checked in 64 bits; whenever the result is not
// 0 nothing is to be sent; the done answer is accepted exactly for (6, 12)
// and (8, 8).
#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol_sahara.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {
struct Open : CSaharaProtocol {
    void Attach(Transaction *t) { m_pTransaction.store(t); }
    void Serve(DWORD id, const BYTE *data, DWORD length) {
        m_dwExpectedImageId = id;
        m_pImage = data;
        m_dwImageLength = length;
    }
    bool Reply(const BYTE **bytes, DWORD *length) { return GetReplyBytes(bytes, length); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const DWORD imageLength = DWORD(data[0]) * 97;
    std::vector<BYTE> image(imageLength + 1);
    const BYTE *packet = data + 1;
    const DWORD n = DWORD(std::min<size_t>(size - 1, 2048));
    if (n == 0) return 0;
    auto word = [&](DWORD i) -> DWORD {
        if (4 * i + 4 > n) return DWORD(0);  // a word cut short reads as 0
        DWORD v = 0;
        for (DWORD b = 0; b < 4; ++b) v |= DWORD(packet[4 * i + b]) << (8 * b);
        return v;
    };

    Transaction t;
    Open p;
    p.Attach(&t);
    p.Serve(13, image.data(), imageLength);
    p.ReadNotify(packet, n);
    FUZZ_CHECK(t.received == n && t.buffer.GetSize() == n);
    DWORD rc = p.ProcessCommand(&t);

    DWORD cmd = word(0), len = word(1), expect = 68;
    if (cmd == 1 && len == 48) expect = word(5) == 0 ? 0 : 87;
    else if (cmd == 3 && len == 20) {
        if (word(2) != 13) expect = 86;
        else expect = (uint64_t(word(3)) + word(4) <= imageLength) ? 0 : 68;
    } else if (cmd == 4 && len == 16) expect = word(3) == 0 ? 88 : 68;
    FUZZ_CHECK(rc == expect);

    const BYTE *bytes = nullptr;
    DWORD length = 0;
    if (rc != 0) {
        FUZZ_CHECK(p.GetCurrentCommand() == 0);
        FUZZ_CHECK(!p.Reply(&bytes, &length));
    } else if (cmd == 3) {
        FUZZ_CHECK(p.Reply(&bytes, &length));
        FUZZ_CHECK(bytes >= image.data() && uint64_t(bytes - image.data()) + length <= imageLength);
    } else {
        FUZZ_CHECK(p.GetCurrentCommand() == 2);
    }

    // The same bytes as an answer to done or reset.
    rc = p.ParseResponse(&t);
    FUZZ_CHECK(rc == (((cmd == 6 && len == 12) || (cmd == 8 && len == 8)) ? 0u : 68u));
    ::fuzz::CheckPlatformHealthy();
    return 0;
}
