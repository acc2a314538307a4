// The miniport's readers of the module's WDS indications: the packet-service
// status (connection status and reconfiguration flag) and the event report
// (transfer counters and channel rates), as the QMI thread hands them over
// (message id, length, TLVs; exactly sized).
//
// Input: one byte choosing the indication (bit 0: event report), then the
// message.
// Properties:
// - a status is accepted exactly when an independent walk of the TLVs within
//   the message (and within its own length) finds TLV 0x01 with at least two
//   bytes, and it gives those two bytes;
// - an event report is read exactly when its length field equals the bytes
//   after the 4-byte header; the rates equal those of an independent walk
//   with fixed TLV sizes that stops at an unknown or cut TLV;
// - through the indication handler, the adapter's rates change only to what
//   the walk read (the maximum for 0xFFFFFFFF) and nothing else changes.
#include <cstring>
#include <vector>

#include "ndis_miniport.h"
#include "support.h"

using namespace wanbridge;

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

uint32_t Le32At(const std::vector<uint8_t> &m, size_t at) {
    return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 | uint32_t(m[at + 3]) << 24;
}

void CheckStatus(const std::vector<uint8_t> &m) {
    bool expect = false;
    uint8_t status = 0, reconfigure = 0;
    if (m.size() >= 9) {
        size_t end = 4 + (size_t(m[2]) | size_t(m[3]) << 8);
        if (end > m.size()) end = m.size();
        size_t at = 4;
        while (at + 3 <= end) {
            const size_t len = size_t(m[at + 1]) | size_t(m[at + 2]) << 8;
            if (at + 3 + len > end) break;
            if (m[at] == 0x01) {
                if (len >= 2) {
                    expect = true;
                    status = m[at + 3];
                    reconfigure = m[at + 4];
                }
                break;
            }
            at += 3 + len;
        }
    }
    PacketStatus ps{0xAA, 0xAA};
    const BOOL got = ParsePacketStatusIndication(m.data(), DWORD(m.size()), &ps);
    FUZZ_CHECK((got != FALSE) == expect);
    if (expect) FUZZ_CHECK(ps.status == status && ps.reconfigure == reconfigure);
}

void CheckEventReport(const std::vector<uint8_t> &m) {
    const bool accepted = m.size() >= 4 && (size_t(m[2]) | size_t(m[3]) << 8) == m.size() - 4;
    bool rates = false, complete = accepted;
    uint32_t tx = 0, rx = 0;
    for (size_t at = 4; accepted && at < m.size();) {
        const uint8_t type = m[at];
        const size_t step = type >= 0x10 && type <= 0x15 ? 7 : type == 0x16 ? 11 : 0;
        if (step == 0 || at + step > m.size()) {
            complete = false;
            break;
        }
        if (type == 0x16) {
            rates = true;
            tx = Le32At(m, at + 3);
            rx = Le32At(m, at + 7);
        }
        at += step;
    }
    EventReportRates r{};
    FUZZ_CHECK((ParseEventReportIndication(m.data(), DWORD(m.size()), &r) != FALSE) == accepted);
    FUZZ_CHECK((r.haveRates != FALSE) == rates);
    FUZZ_CHECK((r.complete != FALSE) == complete);
    if (rates) FUZZ_CHECK(r.txRate == tx && r.rxRate == rx);

    // The handler on an adapter record: only the current rates may change.
    static WrpAdapter a;
    std::memset(&a, 0x5A, sizeof(a));
    a.MaxTxRate = 111, a.MaxRxRate = 222, a.CurrentTxRate = 1, a.CurrentRxRate = 2;
    WrpAdapter before = a;
    WrpWdsEventReportInd(&a, m.data(), DWORD(m.size()));
    FUZZ_CHECK(a.CurrentTxRate == (rates ? (tx == 0xFFFFFFFFu ? 111u : tx) : 1u));
    FUZZ_CHECK(a.CurrentRxRate == (rates ? (rx == 0xFFFFFFFFu ? 222u : rx) : 2u));
    before.CurrentTxRate = a.CurrentTxRate, before.CurrentRxRate = a.CurrentRxRate;
    FUZZ_CHECK(std::memcmp(&before, &a, sizeof(a)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Exactly sized: a read past the message is caught.
    std::vector<uint8_t> m(data + 1, data + size);
    if (data[0] & 1)
        CheckEventReport(m);
    else
        CheckStatus(m);
    fuzz::CheckPlatformHealthy();
    return 0;
}
