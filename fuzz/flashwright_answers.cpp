// The answer parsers of Flashwright's framed serial protocols (SSDP, SDP,
// DMSS download, DM, HIP), fed through the read path (ReadNotify: decode
// into the transaction) exactly as the read thread hands a read over.
//
// Input: byte 0 picks the protocol, byte 1 the request the answer is for,
// the rest (at most 2048 bytes, one read) is the answer.
//
// Properties: the result is the one an independent reading of the decoded
// answer's code predicts (68 for an answer to another request or an unknown
// code, 73 for a NAK, 30 for an open with status 7, ...); an SSDP answer
// record tells a status word received exactly when the answer to its request
// holds the word ahead of the frame's check and flag; texts kept from the
// module stay terminated within their caps (511, 255, 31); the maximum write
// size never exceeds 1017; parsing the same answer twice gives the same
// result.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol_dmss.h"
#include "protocol_streaming.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

template <class P>
struct Open : P {
    void Attach(Transaction *t) { this->m_pTransaction.store(t); }
    void SetCommand(BYTE c) { this->m_bCommand = c; }
};

struct Ssdp : Open<CSsdpProtocol> {
    OpenUnframedResponse open;
    UnframedWriteResult write;
    DoneTransferResponse done;
    Ssdp() {
        m_pOpenResponse = &open;
        m_pWriteResult = &write;
        m_pDoneResponse = &done;
    }
};
struct Dmss : Open<CDmssDlProtocol> {
    DmssParameters params;
    Dmss() { m_pParams = &params; }
};

bool Terminated(const char *s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const BYTE which = data[0] % 5;
    const BYTE command = data[1];
    const BYTE *answer = data + 2;
    const DWORD n = DWORD(std::min<size_t>(size - 2, 2048));
    if (n == 0) return 0;

    Transaction t;
    // What the read path stores: the decoded frame (independently: the first
    // byte tells whether it is a frame at all).
    std::vector<BYTE> decoded(4096);
    DWORD dn = HdlcTranslate(decoded.data(), answer, n, false);
    auto at = [&](DWORD i) -> BYTE { return i < dn ? decoded[i] : 0; };

    for (int pass = 0; pass < 2; ++pass) {
        DWORD rc = 0, expect = 0;
        switch (which) {
        case 0: {
            static const BYTE cmds[] = {0x01, 0x25, 0x27, 0x29};
            Ssdp p;
            p.SetCommand(cmds[command % 4]);
            p.Attach(&t);
            p.ReadNotify(answer, n);
            FUZZ_CHECK(t.received == dn);
            rc = p.ParseResponse(&t);
            BYTE code = at(1);
            WORD status = WORD(at(2) | at(3) << 8);
            BYTE cur = cmds[command % 4];
            if (dn < 2 || at(0) != 0x7E) expect = 68;
            else if (code == 0x02) expect = cur == 0x01 ? 0 : 68;
            else if (code == 0x26) expect = cur != 0x25 ? 68 : status == 0 ? 0 : status == 7 ? 30 : 68;
            else if (code == 0x28) {
                WORD ws = WORD(at(8) | at(9) << 8);
                expect = cur != 0x27 ? 68 : ws == 0 ? 0 : 68;
            } else if (code == 0x2A) expect = cur != 0x29 ? 68 : status == 0 ? 0 : 68;
            else expect = 68;
            // A status word counts as received only in the answer to the
            // request, whole ahead of the frame's check and closing flag.
            const bool framed = dn >= 2 && at(0) == 0x7E;
            const bool openWord = framed && code == 0x26 && cur == 0x25 && dn >= 2 + 2 + 3;
            const bool writeWord = framed && code == 0x28 && cur == 0x27 && dn >= 8 + 2 + 3;
            const bool doneWord = framed && code == 0x2A && cur == 0x29 && dn >= 2 + 2 + 3;
            FUZZ_CHECK(p.open.statusReceived == openWord);
            FUZZ_CHECK(p.write.statusReceived == writeWord);
            FUZZ_CHECK(p.done.statusReceived == doneWord);
            if (openWord) FUZZ_CHECK(p.open.status == status);
            if (writeWord) FUZZ_CHECK(p.write.status == WORD(at(8) | at(9) << 8));
            if (doneWord) FUZZ_CHECK(p.done.status == status);
            FUZZ_CHECK(Terminated(p.GetModuleText(), 512));
            FUZZ_CHECK(Terminated(p.done.text, 256));
            FUZZ_CHECK(Terminated(p.GetHelloResponse().text, 256));
            break;
        }
        case 1: {
            static const BYTE cmds[] = {0x01, 0x07, 0x0B, 0x15, 0x17, 0x19, 0x1B};
            Open<CSdpProtocol> p;
            BYTE cur = cmds[command % 7];
            p.SetCommand(cur);
            p.Attach(&t);
            p.ReadNotify(answer, n);
            rc = p.ParseResponse(&t);
            DWORD i = at(0) == 0x7E ? 1 : 0;
            BYTE code = at(i);
            expect = (code == cur + 1 && code != 0x0D && code != 0x0E) ? 0 : 68;
            FUZZ_CHECK(strlen(p.GetModuleText()) <= 511);
            break;
        }
        case 2: {
            static const BYTE cmds[] = {0x05, 0x06, 0x07, 0x0A, 0x0C, 0x0F, 0x70};
            Dmss p;
            BYTE cur = cmds[command % 7];
            p.SetCommand(cur);
            p.Attach(&t);
            p.ReadNotify(answer, n);
            rc = p.ParseResponse(&t);
            DWORD i = at(0) == 0x7E ? 1 : 0;
            BYTE code = at(i);
            if (code == 0x02 || code == 0x08) expect = 0;
            else if (code == 0x03) expect = 73;
            else if (code == 0x0D) expect = cur == 0x0C ? 0 : 68;
            else expect = 68;
            FUZZ_CHECK(strlen(p.GetVersionText()) <= 31);
            FUZZ_CHECK(p.params.maxWriteSize <= 1017);
            if (code == 0x08 && cur == 0x07) {
                WORD w = WORD(at(i + 3) << 8 | at(i + 4));
                FUZZ_CHECK(p.params.maxWriteSize == (w > 1017 ? 1017 : w));
            }
            break;
        }
        case 3: {
            static const BYTE cmds[] = {0x00, 0x1C, 0x29, 0x3A};
            Open<CDmProtocol> p;
            BYTE cur = cmds[command % 4];
            p.SetCommand(cur);
            p.Attach(&t);
            p.ReadNotify(answer, n);
            rc = p.ParseResponse(&t);
            expect = at(0) == cur ? 0 : 68;
            WCHAR dir[12];
            if (p.GetVersionDir(dir, 12)) FUZZ_CHECK(std::char_traits<char16_t>::length(dir) <= 11);
            break;
        }
        default: {
            Open<CHipProtocol> p;
            p.Attach(&t);
            p.ReadNotify(answer, n);
            rc = p.ParseResponse(&t);
            expect = (dn >= 4 && at(3) == 0x43) ? 0 : 68;
            BYTE flag = p.GetBootHoldFlag();
            FUZZ_CHECK(flag == 0 || flag == 1);
            if (rc == 0 && dn > 4 && at(4) <= 1) FUZZ_CHECK(flag == at(4));
            break;
        }
        }
        FUZZ_CHECK(rc == expect);
    }
    ::fuzz::CheckPlatformHealthy();
    return 0;
}
