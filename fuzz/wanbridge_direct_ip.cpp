// Wanbridge's RIL-mode receive path: Ethernet frames from the module on the
// direct-IP channel, without TLP framing (EthernetFrameHandlerRilPacket on a
// held pool packet: ARP requests, DHCP offers and ACKs, IPv4 to the RIL,
// other types dropped) and with it (ParseAndAddToRil: TLP deframing, ARP
// answered, everything else copied into a new packet for the RIL).
//
// Input: a mode byte (bit 0: TLP framing), then length-prefixed transfers.
// Properties after every transfer:
// - without TLP: a transfer reaches the RIL exactly when it holds a whole
//   Ethernet header with EtherType 08 00, with the length received less 14;
//   an ARP answer is made exactly for an ARP request of at least 42 bytes and
//   equals an independently built reply; a DHCP request is prepared exactly
//   when an independent reading finds an offer within the bytes received,
//   and carries its yiaddr and siaddr;
// - with TLP: every packet the RIL gets holds 1 to 1500 bytes;
// - the RIL's packets all go back and the pool is whole (0 in use).
#include <cstring>
#include <vector>

#include "direct_ip.h"
#include "support.h"

extern "C" DBGPARAM dpCurSettings;

using namespace wanbridge;

namespace {

RilNdisContext *g_ctx;
std::vector<RilNdisPacket *> g_got;

void Receiving(PVOID, RilNdisPacket *p) { g_got.push_back(p); }
void Done(PVOID, RilNdisPacket *) {}
void Status(PVOID, RILNDIS_STATUS *) {}

// An offer as an outside reader sees it: IPv4 with a header of IHL words,
// UDP 67 to 68, BOOTP op 2, cookie, option 53 length 1 value 2, all within n.
bool IsOffer(const std::vector<uint8_t> &f, size_t n, uint8_t *yi, uint8_t *si) {
    if (n < 14 + 20 || f[12] != 8 || f[13] != 0) return false;
    const size_t ihl = size_t(f[14] & 15) * 4;
    if ((f[14] >> 4) != 4 || f[14 + 9] != 17 || ihl < 20) return false;
    const size_t u = 14 + ihl, b = u + 8;
    if (b + 243 > n) return false;
    if (f[u] != 0 || f[u + 1] != 67 || f[u + 2] != 0 || f[u + 3] != 68 || f[b] != 2) return false;
    if (f[b + 236] != 0x63 || f[b + 237] != 0x82 || f[b + 238] != 0x53 || f[b + 239] != 0x63) return false;
    if (f[b + 240] != 53 || f[b + 241] != 1 || f[b + 242] != 2) return false;
    std::memcpy(yi, f.data() + 14 + 44, 4);
    std::memcpy(si, f.data() + 14 + 48, 4);
    return true;
}

void CheckArpReply(const std::vector<uint8_t> &req) {
    static const uint8_t head[14] = {0x02, 0x50, 0xF3, 0, 0, 0, 0x00, 0xA0, 0xC6, 0, 0, 0, 0x08, 0x06};
    FUZZ_CHECK(std::memcmp(ArpReplyFrame, head, 14) == 0);
    FUZZ_CHECK(std::memcmp(ArpReplyFrame + 14, req.data() + 14, 6) == 0);
    FUZZ_CHECK(ArpReplyFrame[20] == 0 && ArpReplyFrame[21] == 2);
    FUZZ_CHECK(std::memcmp(ArpReplyFrame + 28, req.data() + 38, 4) == 0);
    FUZZ_CHECK(std::memcmp(ArpReplyFrame + 32, req.data() + 22, 6) == 0);
    FUZZ_CHECK(std::memcmp(ArpReplyFrame + 38, req.data() + 28, 4) == 0);
}

void ReturnAll() {
    for (RilNdisPacket *p : g_got) RilNdisReceivePacketDone(p);
    g_got.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    dpCurSettings.ulZoneMask = 0;
    InitializeDirectIpLocks();
    hArpResponseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hDhcpRequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_ctx = reinterpret_cast<RilNdisContext *>(ZQD_Init(nullptr, nullptr));
    g_ctx->pfnNdisReceivingPacketCB = Receiving;
    g_ctx->pfnNdisTransmitCompleteCB = Done;
    g_ctx->pfnNdisStatusCB = Status;
    g_ctx->pRilCallbackContext = g_ctx;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const bool tlp = r.Byte() & 1;
    gModem.DataCapabilities = tlp ? 4 : 0;
    ResetTlpReceiveState();
    for (const std::vector<uint8_t> &t : fuzz::Chunks(r, 4096, 32)) {
        ResetEvent(hArpResponseEvent);
        ResetEvent(hDhcpRequestEvent);
        if (tlp) {
            ParseAndAddToRil(t.data(), DWORD(t.size()), &gDirectIp.ch);
            for (RilNdisPacket *p : g_got) {
                FUZZ_CHECK(p->NDISBuffer[0].cByteCount >= 1 && p->NDISBuffer[0].cByteCount <= 1500);
            }
        } else {
            if (t.size() < 14 || t.size() > kEthMaxFrame) continue;  // the thread drops these
            RilNdisPacket *held = g_ctx->pPacketPool->Allocate();
            FUZZ_CHECK(held != nullptr);
            std::memcpy(RilPacketPool::FrameOf(held), t.data(), t.size());
            // The frame buffer beyond what was received holds stale bytes.
            std::memset(RilPacketPool::FrameOf(held) + t.size(), 0x63, kEthMaxFrame - t.size());
            const size_t n = t.size();
            std::vector<uint8_t> whole(RilPacketPool::FrameOf(held), RilPacketPool::FrameOf(held) + kEthMaxFrame);
            uint8_t yi[4], si[4];
            const bool offer = IsOffer(whole, n, yi, si);
            EnterCriticalSection(&csDirectIp);
            gDirectIp.pHeldPool = g_ctx->pPacketPool;
            RilNdisPacket *h = held;
            EthernetFrameHandlerRilPacket(&gDirectIp, &h, DWORD(n));
            gDirectIp.pHeldPool = nullptr;
            LeaveCriticalSection(&csDirectIp);
            const bool ipv4 = t[12] == 8 && t[13] == 0;
            FUZZ_CHECK((h == nullptr) == ipv4);
            if (ipv4) {
                FUZZ_CHECK(g_got.size() == 1 && g_got[0] == held);
                FUZZ_CHECK(held->NDISBuffer[0].cByteCount == n - 14);
            } else {
                FUZZ_CHECK(g_got.empty());
                g_ctx->pPacketPool->Free(held);
            }
            const bool arpRequest = n >= 42 && t[12] == 8 && t[13] == 6 && t[20] == 0 && t[21] == 1;
            FUZZ_CHECK((WaitForSingleObject(hArpResponseEvent, 0) == WAIT_OBJECT_0) == arpRequest);
            if (arpRequest) CheckArpReply(t);
            FUZZ_CHECK((WaitForSingleObject(hDhcpRequestEvent, 0) == WAIT_OBJECT_0) == offer);
            if (offer) {
                FUZZ_CHECK(std::memcmp(DhcpRequestFrame + 287, si, 4) == 0);
                FUZZ_CHECK(std::memcmp(DhcpRequestFrame + 293, yi, 4) == 0);
            }
        }
        ReturnAll();
        FUZZ_CHECK(g_ctx->pPacketPool->InUse() == 0);
    }
    return 0;
}
