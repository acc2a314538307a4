// Wanbridge's TLP receive deframer (TlpParse) over a fuzzed sequence of bulk
// IN transfers, and the network channel's receive routing
// (ParseAndAddToReadQueue with and without TLP framing) into a recording
// miniport.
//
// Input: one byte of set-up (bit 0: the transfers also go through the
// network channel's routing without TLP framing), then records of u16 length
// + bytes, each one transfer handed over in an exactly sized block.
// Properties:
// - the frames and errors equal those of an independent reading of the
//   framing written here (a header of sync 0xF800 and an 11-bit length, low
//   byte first; 15 to 1514 bytes; a frame split across at most two
//   transfers; an error drops the rest of the transfer and a partial frame);
// - every frame is 15 to 1514 bytes; a frame handed over in place lies inside
//   its transfer, any other is the deframer's own buffer;
// - the routing hands the miniport exactly the same frames; without TLP
//   framing exactly the transfers of 15 to 1514 bytes.
#include <cstring>
#include <vector>

#include "data_path.h"
#include "support.h"

using namespace wanbridge;

namespace {

using Bytes = std::vector<uint8_t>;

// The framing read independently: the stream of one transfer at a time.
struct Model {
    enum { Header0, Header1, Body } state = Header0;
    unsigned low = 0, length = 0;
    Bytes partial;
    bool split = false;  // the current frame began in an earlier transfer
    std::vector<Bytes> frames;
    std::vector<TlpError> errors;

    void Transfer(const Bytes &t) {
        size_t i = 0;
        while (i < t.size()) {
            if (state == Header0) {
                low = t[i++];
                state = Header1;
                continue;
            }
            if (state == Header1) {
                const unsigned h = low | unsigned(t[i++]) << 8;
                state = Header0;
                if ((h >> 11) != 0x1F) {
                    errors.push_back(TlpError::BadSync);
                    return;
                }
                length = h & 0x7FF;
                if (length > 1514) {
                    errors.push_back(TlpError::TooLarge);
                    return;
                }
                if (length < 15) {
                    errors.push_back(TlpError::TooSmall);
                    return;
                }
                partial.clear();
                split = false;
                state = Body;
                continue;
            }
            // Body: a frame that began in this transfer may end here or in the
            // next; one continued from an earlier transfer must end here.
            const size_t want = length - partial.size();
            const size_t have = t.size() - i;
            if (have >= want) {
                partial.insert(partial.end(), t.begin() + long(i), t.begin() + long(i + want));
                i += want;
                frames.push_back(partial);
                partial.clear();
                state = Header0;
            } else if (split) {
                errors.push_back(TlpError::SpansThree);
                partial.clear();
                state = Header0;
                return;
            } else {
                partial.insert(partial.end(), t.begin() + long(i), t.end());
                i = t.size();
            }
        }
        // A frame still open at the end of a transfer must end in the next
        // one that brings bytes.
        if (state == Body) split = true;
    }
};

struct Sink : TlpSink {
    const BYTE *lo = nullptr, *hi = nullptr;
    const TlpReceiveState *state = nullptr;
    std::vector<Bytes> frames;
    std::vector<TlpError> errors;
    void Frame(const BYTE *f, DWORD n) override {
        FUZZ_CHECK(n >= 15 && n <= 1514);
        const bool inPlace = f >= lo && f + n <= hi;
        FUZZ_CHECK(inPlace || f == state->buffer);
        frames.emplace_back(f, f + n);
    }
    void Error(TlpError e) override { errors.push_back(e); }
};

// The recording miniport behind the NDIS data seam.
std::vector<Bytes> g_indicated;
HANDLE NoEvent(void *) { return nullptr; }
void *NoPacket(void *) { return nullptr; }
BOOL NoBuild(void *, void *, BYTE *, DWORD *) { return FALSE; }
void NoComplete(void *, void *, BOOL) {}
void Indicate(void *, const BYTE *f, DWORD n) { g_indicated.emplace_back(f, f + n); }
const NdisDataPath kRecorder = {NoEvent, NoPacket, NoBuild, NoComplete, Indicate};
int g_adapter;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    InitializeLibraryLocks();
    SetNdisDataPath(&kRecorder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const uint8_t setup = r.Byte();
    std::vector<Bytes> transfers;
    while (!r.Empty() && transfers.size() < 64) transfers.push_back(r.Bytes(r.U16() % 4096));

    // The deframer against the model, each transfer in a block of its own size.
    TlpReceiveState s{};
    Sink sink;
    sink.state = &s;
    Model model;
    for (const Bytes &t : transfers) {
        std::vector<BYTE> block(t.begin(), t.end());
        const BYTE *p = block.empty() ? nullptr : block.data();
        sink.lo = p;
        sink.hi = p ? p + block.size() : nullptr;
        TlpParse(s, p, DWORD(block.size()), sink);
        model.Transfer(t);
    }
    FUZZ_CHECK(sink.frames == model.frames);
    FUZZ_CHECK(sink.errors == model.errors);

    // The network channel's routing gives the miniport the same frames.
    ModemChannel c{};
    c.pAdapter = &g_adapter;
    std::memcpy(c.Function, u"PDP", sizeof(u"PDP"));
    const bool tlp = (setup & 1) == 0;
    gModem.DataCapabilities = tlp ? 4 : 0;
    ResetTlpReceiveState();
    g_indicated.clear();
    std::vector<Bytes> expected;
    for (const Bytes &t : transfers) {
        std::vector<BYTE> block(t.begin(), t.end());
        ParseAndAddToReadQueue(block.empty() ? nullptr : block.data(), DWORD(block.size()), &c);
        if (!tlp && t.size() >= 15 && t.size() <= 1514) expected.push_back(t);
    }
    FUZZ_CHECK(g_indicated == (tlp ? model.frames : expected));
    fuzz::CheckPlatformHealthy();
    return 0;
}
