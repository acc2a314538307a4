// The direct-IP channel of RIL mode: the QMI interface's bulk pipes carry
// Ethernet frames for the radio interface layer. Set-up and stop, the three
// USB threads (the shared IN loop of data_path.cpp), the receive handlers,
// and the link-layer work the driver does itself: ARP answers and the DHCP
// exchange with the module.
#include <cstring>
#include <utility>

#include "direct_ip.h"
#include "serial_port.h"

namespace wanbridge {

// Runs the radio layer's data path over one USB interface. Received bytes come from the shared IN
// loop into ParseAndAddToRil or DeliverHeldPacket, which pass IP packets to the RIL's receive
// callback; an ARP request, or in the packet path a DHCP offer, instead fills a driver frame and
// sets an event. BulkOutDirectIpThread waits on those events and on the RIL's send queue, and
// sends one item per pass. csDirectIp guards what these paths share: the RIL context, the held
// packet and the ARP and DHCP frames. InitializeDirectIpLocks has to run before any of this, and
// CleanupDirectIpChannel stops the threads before it closes their events.
DirectIpChannel gDirectIp;
CRITICAL_SECTION csDirectIp;
// An auto-reset event among the OUT thread's waits. Waking on it does no work of its own: it only
// starts a new pass, which looks up the queue event of the context now linked.
HANDLE hRilContextEvent;

namespace {

constexpr DWORD kStartWaitMs = 60000;
constexpr DWORD kDefaultInPriority = 106;
constexpr DWORD kDefaultOutPriority = 251;
// Used both when no receive packet can be had and after a failed wait in the OUT thread, so
// neither loop spins.
constexpr DWORD kNoPacketPauseMs = 100;

// The DHCP frames as the driver keeps them (see the offsets below).
struct DhcpFrames {
    BYTE discover[kDhcpFrameLength];
    BYTE request[kDhcpFrameLength];
};

// Writes what both DHCP frames share: Ethernet header at 0, IP at 14, UDP at 34, BOOTP at 42,
// options from 282. The checksums are passed in, not computed, so a change to any byte they cover
// needs new constants in MakeDhcpFrames. Bytes not set here stay zero, among them the source IP
// address.
void FillCommon(BYTE *f, WORD ipId, WORD ipChecksum, WORD udpChecksum, BYTE xidLast, BYTE messageType) {
    std::memset(f, 0, kDhcpFrameLength);
    std::memset(f, 0xFF, 6);
    std::memcpy(f + 6, kHostMac, 6);
    f[12] = 0x08;
    f[14] = 0x45;
    // The IP length is 0x0148 = 328; with the 14-byte Ethernet header that makes a frame of 342
    // bytes. The UDP length at offset 38 must follow it: 328 - 20 = 308 = 0x0134.
    f[16] = 0x01;
    f[17] = 0x48;
    f[18] = BYTE(ipId >> 8);
    f[19] = BYTE(ipId);
    f[22] = 0x80;
    f[23] = 0x11;
    // Worked for the discover frame: the other header words 4500, 0148, 0000, 0000, 8011 and the
    // broadcast address add up to C659 in ones' complement, whose inverse is 39A6. The request's
    // identification is one higher, so its checksum is one lower, 39A5.
    f[24] = BYTE(ipChecksum >> 8);
    f[25] = BYTE(ipChecksum);
    std::memset(f + 30, 0xFF, 4);
    f[35] = 68;
    f[37] = 67;
    f[38] = 0x01;
    f[39] = 0x34;
    f[40] = BYTE(udpChecksum >> 8);
    f[41] = BYTE(udpChecksum);
    f[42] = 1;
    f[43] = 1;
    f[44] = 6;
    f[46] = 0xB1;
    f[47] = 0x65;
    f[48] = 0xE5;
    f[49] = xidLast;
    // The BOOTP broadcast flag: the host has no address yet, so it asks for the answer as a
    // broadcast.
    f[52] = 0x80;
    std::memcpy(f + 70, kHostMac, 6);
    // The DHCP cookie sits 236 bytes into the BOOTP part (42 + 236 = 278). Option 53, the message
    // type, follows at once and ends at 284, which is why callers append their options at 285.
    f[278] = 0x63;
    f[279] = 0x82;
    f[280] = 0x53;
    f[281] = 0x63;
    f[282] = 53;
    f[283] = 1;
    f[284] = messageType;
}

BYTE *PutClientIdAndRequestList(BYTE *p) {
    // Option 61 carries hardware type 1 and the same six bytes as kHostMac, so the two have to
    // change together. Option 55 lists seven wanted parameters, and 0xFF ends the options; the
    // zeros after it are padding.
    static constexpr BYTE kTail[] = {61, 7, 1, 0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00, 55, 7, 1, 3, 6, 15, 44, 46, 47, 0xFF};
    std::memcpy(p, kTail, sizeof(kTail));
    return p + sizeof(kTail);
}

DhcpFrames MakeDhcpFrames() {
    DhcpFrames d{};
    FillCommon(d.discover, 0x0000, 0x39A6, 0xC31E, 0xCC, 1);
    PutClientIdAndRequestList(d.discover + 285);
    FillCommon(d.request, 0x0001, 0x39A5, 0xD8AD, 0xCD, 3);
    // Option 54 has its value at 285 + 2 = 287 and option 50 at 291 + 2 = 293, the two places
    // FillDhcpRequest overwrites. The twelve bytes end at 297, where the common tail begins;
    // moving an option means changing all of these offsets.
    static constexpr BYTE kServerAndAddress[] = {54, 4, 10, 45, 249, 193, 50, 4, 10, 45, 249, 195};
    std::memcpy(d.request + 285, kServerAndAddress, sizeof(kServerAndAddress));
    PutClientIdAndRequestList(d.request + 297);
    return d;
}

// Must stay defined above g_dhcpFrameInit: objects in one source file are constructed in order of
// definition, and that constructor copies from this one.
const DhcpFrames kDhcpInitial = MakeDhcpFrames();

}  // namespace

BYTE DhcpDiscoverFrame[kDhcpFrameLength];
// Unlike the discover frame, this one changes at run time: each offer in the packet path rewrites
// its addresses, so it is read and written under csDirectIp once the threads run.
BYTE DhcpRequestFrame[kDhcpFrameLength];

namespace {
struct DhcpFrameInit {
    DhcpFrameInit() {
        std::memcpy(DhcpDiscoverFrame, kDhcpInitial.discover, kDhcpFrameLength);
        std::memcpy(DhcpRequestFrame, kDhcpInitial.request, kDhcpFrameLength);
    }
} g_dhcpFrameInit;
}  // namespace

// The lock and the event outlast a single channel, because the context can be linked or read while
// no device is set up.
void InitializeDirectIpLocks() {
    InitializeCriticalSection(&csDirectIp);
    hRilContextEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void DeleteDirectIpLocks() {
    // No thread may still use the lock or wait on the event when this runs.
    if (hRilContextEvent) CloseHandle(hRilContextEvent);
    hRilContextEvent = nullptr;
    DeleteCriticalSection(&csDirectIp);
}

// Turns the stored request into the answer to one offer: the offered address goes into option 50
// and the server's into option 54. The caller holds csDirectIp, since the OUT thread copies the
// frame under it.
void FillDhcpRequest(const BYTE yiaddr[4], const BYTE siaddr[4]) {
    // The stored UDP checksum no longer fits once the addresses change. Over IPv4 a zero checksum
    // means that none was computed, so the frame stays valid; the IP header is untouched and keeps
    // its own checksum.
    DhcpRequestFrame[40] = 0;
    DhcpRequestFrame[41] = 0;
    std::memcpy(DhcpRequestFrame + 287, siaddr, 4);
    std::memcpy(DhcpRequestFrame + 293, yiaddr, 4);
}

// ---- what the module sent ------------------------------------------------------------------------

ModuleFrameInfo ClassifyModuleFrame(const BYTE *frame, DWORD length) {
    // Filled in step by step: each early return hands back what was established so far, so an IPv4
    // frame that fails a DHCP test still counts as Ipv4 and goes on to the RIL.
    ModuleFrameInfo info;
    if (length < kEthHeader) return info;
    if (frame[12] == 0x08 && frame[13] == 0x06) {
        // Bytes 20 and 21 hold the ARP operation, 1 for a request. A shorter ARP frame keeps the
        // kind that ModuleFrameInfo starts with.
        if (length >= kArpFrameLength)
            info.kind = frame[20] == 0x00 && frame[21] == 0x01 ? ModuleFrameInfo::ArpRequest : ModuleFrameInfo::ArpOther;
        return info;
    }
    if (frame[12] != 0x08 || frame[13] != 0x00) return info;
    info.kind = ModuleFrameInfo::Ipv4;
    // A DHCP reply: every field is read only within the bytes received.
    const BYTE *ip = frame + kEthHeader;
    const DWORD ipLength = length - kEthHeader;
    // At least a minimal IP header, version 4, protocol 17 (UDP).
    if (ipLength < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return info;
    // The low nibble counts 32-bit words: 5 gives 20 bytes.
    const DWORD ihl = DWORD(ip[0] & 0x0F) * 4;
    constexpr DWORD kBootpCookie = 236;
    // With a 20-byte IP header this is 20 + 8 + 236 + 4 + 3 = 271, so a DHCP reply needs a frame
    // of at least 285 bytes. This single check covers every read below.
    const DWORD need = ihl + 8 + kBootpCookie + 4 + 3;  // UDP header, BOOTP to the cookie, option 53
    if (ihl < 20 || ipLength < need) return info;
    const BYTE *udp = ip + ihl;
    // Source port 67 and destination port 68: server to client.
    if (udp[0] != 0 || udp[1] != 67 || udp[2] != 0 || udp[3] != 68) return info;
    const BYTE *bootp = udp + 8;
    static constexpr BYTE kCookie[4] = {0x63, 0x82, 0x53, 0x63};
    if (bootp[0] != 2 || std::memcmp(bootp + kBootpCookie, kCookie, 4) != 0) return info;
    // Option 53 is looked for only as the first option; a reply that puts another option before it
    // is passed on as plain IPv4.
    if (bootp[kBootpCookie + 4] != 53 || bootp[kBootpCookie + 5] != 1) return info;
    info.dhcpReply = true;
    info.dhcpType = bootp[kBootpCookie + 6];
    // The addresses at their places for a 20-byte IP header.
    std::memcpy(info.yiaddr, ip + 44, 4);
    // 20 bytes of IP and 8 of UDP put BOOTP at 28; yiaddr is at 16 in it (44) and siaddr at 20
    // (48).
    std::memcpy(info.siaddr, ip + 48, 4);
    return info;
}

namespace {

void AnswerModuleArp(const BYTE *request) {
    // csDirectIp held: the OUT thread copies the frame under it.
    NKDbgPrintfW(u"Wanbridge: Received ARP request.\r\n");
    // There is one reply buffer: a second request that comes before the OUT thread has copied the
    // frame replaces the first answer. The frame is complete before the event is set, so the woken
    // thread finds it ready.
    BuildArpReply(request, ArpReplyFrame);
    SetEvent(hArpResponseEvent);
}

}  // namespace

// The receive handler for deframed TLP data. It copies each frame's payload into a fresh pool
// packet, because the frame lies in the transfer buffer or the deframer's own buffer, both of
// which are reused. Everything that is not ARP goes to the RIL without a look at its EtherType.
void EthernetFrameHandlerRil(const BYTE *frame, DWORD length, ModemChannel *) {
    // csDirectIp held (ParseAndAddToRil).
    if (IsArpFrame(frame, length)) {
        // IsArpFrame has already required 42 bytes, so both bytes are within the frame. ARP of any
        // kind stops here and never reaches the RIL.
        if (frame[20] == 0x00 && frame[21] == 0x01) AnswerModuleArp(frame);
        return;
    }
    RilNdisContext *ctx = gDirectIp.pRilContext;
    if (!ctx || !ctx->pfnNdisReceivingPacketCB) {
        NKDbgPrintfW(u"Wanbridge: EthernetFrameHandlerRil no receive callback\r\n");
        return;
    }
    RilNdisPacket *packet = ctx->pPacketPool->Allocate();
    if (!packet) {
        NKDbgPrintfW(u"Wanbridge: EthernetFrameHandlerRil packet pool empty\r\n");
        return;
    }
    const DWORD n = length - kEthHeader;  // the deframer hands over 15 to 1514 bytes
    std::memcpy(packet->NDISBuffer[0].pbyBytes, frame + kEthHeader, n);
    packet->NDISBuffer[0].cByteCount = n;
    DEBUGMSG(ZONE_READ, (u"Wanbridge pfnNdisReceivingPacketCB %2.2x %2.2x %2.2x\r\n", frame[14], frame[15], frame[16]));
    // From here the packet belongs to the RIL. The callback runs with csDirectIp held, so it must
    // not wait for another thread that needs this lock.
    ctx->pfnNdisReceivingPacketCB(ctx->pRilCallbackContext, packet);
}

void ParseAndAddToRil(const BYTE *bytes, DWORD length, ModemChannel *channel) {
    ReportActivity();
    // Held over the whole transfer: the deframer may call the handler several times, and the
    // context must not change between those calls.
    EnterCriticalSection(&csDirectIp);
    // The same bit picks the IN thread in InitializeDirectIpChannel. Without TLP a transfer is one
    // bare frame, and a length outside 15 to 1514 is dropped without a message.
    if (gModem.DataCapabilities & 4)
        ParseTlpTransfer(bytes, length, channel, EthernetFrameHandlerRil);
    else if (length >= kEthMinFrame && length <= kEthMaxFrame)
        EthernetFrameHandlerRil(bytes, length, channel);
    LeaveCriticalSection(&csDirectIp);
}

// The receive handler for transfers that went straight into a RIL packet, so nothing is copied.
// Ownership shows in *held: it becomes null when the RIL takes the packet, and otherwise the
// packet stays held and the next transfer overwrites it.
void EthernetFrameHandlerRilPacket(DirectIpChannel *channel, RilNdisPacket **held, DWORD received) {
    // csDirectIp held; received is 14 to 1514.
    ReportActivity();
    RilNdisPacket *packet = *held;
    const BYTE *frame = RilPacketPool::FrameOf(packet);
    // The RIL sees only what follows the Ethernet header: 1514 bytes received give a count of
    // 1500, and 14 give 0.
    packet->NDISBuffer[0].cByteCount = received - kEthHeader;
    const ModuleFrameInfo info = ClassifyModuleFrame(frame, received);
    if (info.dhcpReply) {
        // Type 2 is an offer, answered by the OUT thread with the request just filled in. Type 5,
        // the acknowledgement, needs nothing from the driver. Replies of every type still go on to
        // the RIL below as IPv4.
        if (info.dhcpType == 2) {
            FillDhcpRequest(info.yiaddr, info.siaddr);
            SetEvent(hDhcpRequestEvent);
        } else if (info.dhcpType != 5) {
            NKDbgPrintfW(u"EthernetFrameHandlerRilPacket unexpected DHCP message 0x%x\r\n", info.dhcpType);
        }
    }
    if (info.kind == ModuleFrameInfo::ArpRequest) {
        AnswerModuleArp(frame);
        return;
    }
    if (info.kind == ModuleFrameInfo::ArpOther) return;
    if (info.kind == ModuleFrameInfo::Ipv4) {
        RilNdisContext *ctx = channel->pRilContext;
        // The context may have been replaced while the transfer ran. A packet must go back to the
        // pool it came from, so it is not given to a context with another pool; it stays held and
        // HeldPacketBuffer exchanges it before the next transfer.
        if (!ctx || !ctx->pfnNdisReceivingPacketCB || ctx->pPacketPool != channel->pHeldPool) {
            NKDbgPrintfW(u"Wanbridge: EthernetFrameHandlerRil no receive callback\r\n");
            return;
        }
        *held = nullptr;
        // *held is cleared before the call, so the packet no longer counts as the driver's once
        // the RIL has it; DeliverHeldPacket then drops the pool reference.
        ctx->pfnNdisReceivingPacketCB(ctx->pRilCallbackContext, packet);
        return;
    }
    NKDbgPrintfW(u"Wanbridge: EthernetFrameHandlerRil unhandled ethernet type 0x%2.2x 0x%2.2x\r\n",
                 received > 13 ? frame[12] : 0, received > 13 ? frame[13] : 0);
}

// ---- the IN threads ---------------------------------------------------------------------------------

namespace {

// Up to 60 s for the driver to become active; a removal in the meantime
// ends the wait at once (the stop would otherwise end the thread by force).
bool WaitDriverActive(LPCWSTR exitLine) {
    HANDLE waits[3] = {hDriverActiveEvent, hDeviceCloseEvent, gDirectIp.ch.hStopEvent};
    // The stop event is last in the array so that it can be left out when it is null.
    const DWORD n = waits[2] ? 3 : 2;
    // When several events are set the wait reports the lowest index, so an active driver would
    // hide a removal; the close event is therefore tested again. A time-out, a stop or a failed
    // wait gives false.
    if (WaitForMultipleObjects(n, waits, FALSE, kStartWaitMs) == WAIT_OBJECT_0 && !IsSet(hDeviceCloseEvent)) return true;
    if (exitLine) NKDbgPrintfW(exitLine, GetTickCount());
    return false;
}

void DeliverTlp(ModemChannel *c, const BYTE *bytes, DWORD n) { ParseAndAddToRil(bytes, n, c); }

// Gives the held packet back to its pool (csDirectIp held).
void ReturnHeldPacket(DirectIpChannel *d) {
    // The packet is freed before the reference is released, since that reference may be the last
    // thing keeping the pool alive. With nothing held the function does nothing, so calling it
    // twice does no harm.
    if (d->pHeldPacket) d->pHeldPool->Free(d->pHeldPacket);
    if (d->pHeldPool) d->pHeldPool->Release();
    d->pHeldPacket = nullptr;
    d->pHeldPool = nullptr;
}

// The packet the next transfer goes into: the one held, or a new one.
BYTE *HeldPacketBuffer(ModemChannel *) {
    DirectIpChannel *d = &gDirectIp;
    EnterCriticalSection(&csDirectIp);
    RilNdisContext *ctx = d->pRilContext;
    RilPacketPool *pool = ctx ? ctx->pPacketPool : nullptr;
    // This also covers a context that went away: the pool is then null, the old packet goes back
    // and no new one is taken.
    if (d->pHeldPacket && d->pHeldPool != pool) ReturnHeldPacket(d);  // the context changed
    if (!d->pHeldPacket && pool) {
        if ((d->pHeldPacket = pool->Allocate()) != nullptr) {
            // The USB transfer writes into the packet without the lock, so the pool needs its own
            // reference to outlive a context unlinked in the meantime.
            pool->AddRef();
            d->pHeldPool = pool;
        }
    }
    BYTE *buffer = d->pHeldPacket ? RilPacketPool::FrameOf(d->pHeldPacket) : nullptr;
    LeaveCriticalSection(&csDirectIp);
    // Null makes the IN loop skip this pass. The pause is taken outside the lock, so that the RIL
    // can meanwhile return packets or link a context.
    if (!buffer) {
        NKDbgPrintfW(u"Wanbridge: BulkInDirectIpNoTlpThread Failed to allocate RilNdisPacket.\r\n");
        Sleep(kNoPacketPauseMs);
    }
    return buffer;
}

// The bytes are already in the held packet, the buffer the loop got from HeldPacketBuffer, so only
// the length matters here.
void DeliverHeldPacket(ModemChannel *, const BYTE *, DWORD n) {
    DirectIpChannel *d = &gDirectIp;
    EnterCriticalSection(&csDirectIp);
    if (d->pHeldPacket) {
        // The handler subtracts the header length from an unsigned count; a shorter transfer would
        // wrap to a huge packet size.
        if (n < kEthHeader) {
            // No whole Ethernet header: the transfer is dropped, the packet kept.
            NKDbgPrintfW(u"Wanbridge BulkInDirectIpNoTlpThread: transfer of %d bytes is no Ethernet frame, dropped.\r\n",
                         n);
        } else {
            EthernetFrameHandlerRilPacket(d, &d->pHeldPacket, n);
            if (!d->pHeldPacket) {
                // The packet is the RIL's now; the pool keeps the reference it held.
                d->pHeldPool->Release();
                d->pHeldPool = nullptr;
            }
        }
    }
    LeaveCriticalSection(&csDirectIp);
}

void EndHeldPacket(ModemChannel *) {
    EnterCriticalSection(&csDirectIp);
    ReturnHeldPacket(&gDirectIp);
    LeaveCriticalSection(&csDirectIp);
}

}  // namespace

DWORD BulkInDirectIpThread(LPVOID param) {
    auto *d = static_cast<DirectIpChannel *>(param);
    if (!WaitDriverActive(u"Wanbridge BulkinDirectIpThread exits, tickCount = %d\r\n")) return 0;
    InThreadSpec spec = BulkInSpec(&d->ch, DeliverTlp);
    spec.threadName = u"BulkInDirectIpThread";
    RunInThread(&d->ch, spec);
    return 0;
}

DWORD BulkInDirectIpNoTlpThread(LPVOID param) {
    auto *d = static_cast<DirectIpChannel *>(param);
    NKDbgPrintfW(u"Wanbridge BulkInDirectIpNoTlpThread %s\r\n", d->ch.Function);
    if (!WaitDriverActive(u"Wanbridge BulkinDirectIpNoTlpThread exits, tickCount = %d\r\n")) return 0;
    InThreadSpec spec = BulkInSpec(&d->ch, DeliverHeldPacket);
    // One transfer carries one frame, and the frame must fit the held packet; the usual bulk size
    // of up to 8192 bytes would run past it.
    spec.transferSize = kEthMaxFrame;
    spec.passBuffer = HeldPacketBuffer;
    // Returns the packet still waiting for data when the loop ends by itself.
    spec.atEnd = EndHeldPacket;
    spec.threadName = u"BulkInDirectIpNoTlpThread";
    RunInThread(&d->ch, spec);
    return 0;
}

DWORD InterruptDirectIpThread(LPVOID param) {
    auto *d = static_cast<DirectIpChannel *>(param);
    EnterCriticalSection(&csDirectIp);
    const bool noContext = d->pRilContext == nullptr;
    LeaveCriticalSection(&csDirectIp);
    if (noContext) NKDbgPrintfW(u"Wanbridge pMdd is NULL for %s interrupt channel.\r\n", d->ch.Function);
    // Signalled before the wait below, so that whoever waits for this thread is not held up until
    // the driver becomes active.
    if (d->ch.hInterruptThreadReadyEvent) SetEvent(d->ch.hInterruptThreadReadyEvent);
    if (!WaitDriverActive(nullptr)) return 0;
    InThreadSpec spec = InterruptSpec(&d->ch);
    spec.readyEvent = nullptr;  // set above, before the wait for the driver
    spec.endMessage = u"Wanbridge: InterruptDirectIp Thread Exit, tickCount = %d\r\n";
    spec.threadName = u"InterruptDirectIp Thread";
    RunInThread(&d->ch, spec);
    return 0;
}

// ---- the OUT thread -------------------------------------------------------------------------------

void ReleasePendingRilPackets(DirectIpChannel *d) {
    // csDirectIp held.
    RilNdisContext *ctx = d->pRilContext;
    if (!ctx) return;
    // Each queued packet is reported complete although it was not sent, because that is how the
    // RIL gets its packet back. An entry without a packet, or a context without the callback, is
    // only freed.
    while (RilOutContext *oc = ctx->pOutPool->DequeueSend()) {
        if (oc->pPacket && ctx->pfnNdisTransmitCompleteCB) {
            DEBUGMSG(ZONE_WRITE, (u"Wanbridge TransmitRilPacketComplete pfnNdisTransmitCompleteCB %2.2x %2.2x %2.2x\r\n",
                                  oc->frame[14], oc->frame[15], oc->frame[16]));
            ctx->pfnNdisTransmitCompleteCB(ctx->pRilCallbackContext, oc->pPacket);
        }
        ctx->pOutPool->Free(oc);
        NKDbgPrintfW(u"Pending out packets released.\r\n");
    }
}

namespace {

// Names for what woke the OUT thread. The array index would not do, because every position shifts
// by one when there is no queue event.
enum class OutWake { Queue, Close, Arp, Discover, Request, Context, Failed };

// One RIL send: taken under csDirectIp, sent without it (the pool is held
// by a reference), completed and freed under it again. False when the
// thread is to end.
bool SendQueuedRilPacket(DirectIpChannel *d, const OutPipe &out) {
    EnterCriticalSection(&csDirectIp);
    RilNdisContext *ctx = d->pRilContext;
    RilOutContextPool *pool = ctx ? ctx->pOutPool : nullptr;
    RilOutContext *oc = pool ? pool->DequeueSend() : nullptr;
    // The entry is used without the lock during the transfer, so this reference keeps its pool
    // alive even if the context is unlinked.
    if (oc) pool->AddRef();
    LeaveCriticalSection(&csDirectIp);
    // The queue can be empty or the context gone by the time the thread gets here; that is no
    // error, and the thread goes on.
    if (!oc) return true;
    TransmitResult sent = TransmitResult::Sent;
    // While the terminal is suspended the packet is dropped, not kept: it is still completed
    // below, and `sent` keeps its first value so the thread continues.
    if (g_IsTerminalSuspended) {
        NKDbgPrintfW(u"%s Data transfer not allowed while gDevicePwrState = D%d, g_IsTerminalSuspended = %d\r\n",
                     u"Wanbridge BulkOutDirectIpThread:", gDevicePwrState, g_IsTerminalSuspended.load());
    } else {
        EnsurePortResumed(1000);
        sent = TransmitWithZeroLengthPacket(out, oc->frame, oc->dwFrameLength);
    }
    EnterCriticalSection(&csDirectIp);
    // Read again, since the context may have changed during the send. The pool comparison shows
    // whether it is still the one the packet came from; a different context is not told of a
    // packet it never queued.
    ctx = d->pRilContext;
    if (oc->pPacket && ctx && ctx->pOutPool == pool && ctx->pfnNdisTransmitCompleteCB) {
        DEBUGMSG(ZONE_WRITE, (u"Wanbridge TransmitRilPacketComplete pfnNdisTransmitCompleteCB %2.2x %2.2x %2.2x\r\n",
                              oc->frame[14], oc->frame[15], oc->frame[16]));
        ctx->pfnNdisTransmitCompleteCB(ctx->pRilCallbackContext, oc->pPacket);
    }
    // The context goes back whether or not a completion callback is set.
    pool->Free(oc);
    LeaveCriticalSection(&csDirectIp);
    // Comes after the Free above, because this may be the last reference to the pool.
    pool->Release();
    // A lost transfer costs only this packet; an incomplete one ends the thread.
    return sent != TransmitResult::Incomplete;
}

bool SendDriverFrame(const OutPipe &out, HANDLE event, LPCWSTR line, const BYTE *frame, DWORD length) {
    NKDbgPrintfW(line);
    // Reset before the frame is copied: one stored after this point sets the event again and is
    // sent on the next pass. Resetting after the copy could wipe out that signal and lose the
    // frame.
    ResetEvent(event);
    EnsurePortResumed(1000);
    // The copy lets the transfer run without csDirectIp while the receive side rewrites the shared
    // frame. Its size is the limit for `length`; both the 42-byte ARP reply and the DHCP frames
    // fit.
    BYTE copy[kDhcpFrameLength];
    EnterCriticalSection(&csDirectIp);
    std::memcpy(copy, frame, length);
    LeaveCriticalSection(&csDirectIp);
    return TransmitWithZeroLengthPacket(out, copy, length) != TransmitResult::Incomplete;
}

}  // namespace

DWORD BulkOutDirectIpThread(LPVOID param) {
    auto *d = static_cast<DirectIpChannel *>(param);
    if (!WaitDriverActive(u"Wanbridge BulkOutDirectIpThread exits, tickCount = %d\r\n")) return 0;
    const OutPipe out = OutPipeOf(&d->ch);
    for (;;) {
        // Both events are tested on every pass because the wait favours the lowest index: a busy
        // send queue comes first in the array and could otherwise hide a removal.
        if (!IsSet(hDriverActiveEvent)) break;
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"Wanbridge BulkOutDirectIpThread: USB Device Out\r\n");
            break;
        }
        // The queue event of the context in force (none while ZQD_ is not
        // loaded: the thread then waits for the others and for a context).
        EnterCriticalSection(&csDirectIp);
        HANDLE queue = d->pRilContext ? d->pRilContext->pOutPool->QueueEvent() : nullptr;
        LeaveCriticalSection(&csDirectIp);
        HANDLE waits[6];
        OutWake kinds[6];
        DWORD n = 0;
        if (queue) {
            waits[n] = queue;
            kinds[n++] = OutWake::Queue;
        }
        // The order is a priority when several are set: removal, then ARP, then the DHCP frames,
        // all after the RIL's queue.
        const std::pair<HANDLE, OutWake> rest[] = {{hDeviceCloseEvent, OutWake::Close},
                                                   {hArpResponseEvent, OutWake::Arp},
                                                   {hDhcpDiscoverEvent, OutWake::Discover},
                                                   {hDhcpRequestEvent, OutWake::Request},
                                                   {hRilContextEvent, OutWake::Context}};
        for (const auto &w : rest) {
            waits[n] = w.first;
            kinds[n++] = w.second;
        }
        const DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
        // WAIT_FAILED is far above n, so it ends up as Failed and never as an index into `kinds`.
        const OutWake wake = r < WAIT_OBJECT_0 + n ? kinds[r - WAIT_OBJECT_0] : OutWake::Failed;
        bool goOn = true;
        switch (wake) {
        case OutWake::Queue:
            goOn = SendQueuedRilPacket(d, out);
            break;
        case OutWake::Close:
            EnterCriticalSection(&csDirectIp);
            // The counterpart of the call at the end of InitializeDirectIpChannel: the pool learns
            // that the device is gone.
            if (d->pRilContext) d->pRilContext->pOutPool->SetDevicePresent(false);
            LeaveCriticalSection(&csDirectIp);
            NKDbgPrintfW(u"Wanbridge BulkOutDirectIpThread exits because hDeviceCloseEvent is set\r\n");
            return 0;
        case OutWake::Arp:
            goOn = SendDriverFrame(out, hArpResponseEvent, u"Wanbridge: BulkOutDirectIpThread sending ARP response.\r\n",
                                   ArpReplyFrame, kArpFrameLength);
            break;
        case OutWake::Discover:
            goOn = SendDriverFrame(out, hDhcpDiscoverEvent,
                                   u"Wanbridge: BulkOutDirectIpThread sending DHCP discovery.\r\n", DhcpDiscoverFrame,
                                   kDhcpFrameLength);
            break;
        case OutWake::Request:
            goOn = SendDriverFrame(out, hDhcpRequestEvent, u"Wanbridge: BulkOutDirectIpThread sending DHCP request.\r\n",
                                   DhcpRequestFrame, kDhcpFrameLength);
            break;
        case OutWake::Context:
            break;  // the next pass reads the context again
        case OutWake::Failed:
            NKDbgPrintfW(u"Wanbridge BulkOutDirectIpThread waits for multiple outport failed, waitResult = %d, err = %d, "
                         u"thread context = 0x%x\r\n",
                         r, GetLastError(), GetCurrentThreadId());
            // A wait that fails at once would spin: give the others a turn.
            Sleep(kNoPacketPauseMs);
            break;
        }
        // A break inside the switch leaves only the switch, so goOn carries the decision to end
        // the loop.
        if (!goOn) break;
    }
    NKDbgPrintfW(u"Wanbridge: BulkOutDirectIpThread Channel #%d Exit, tickCount = %d\r\n", d->ch.dwInterfaceNumber,
                 GetTickCount());
    return 0;
}

// ---- set-up and stop ---------------------------------------------------------------------------------

namespace {

void SetDirectIpPriority(DirectIpChannel *d, HANDLE thread, LPCWSTR valueName, DWORD fallback, LPCWSTR what,
                         LPCWSTR moduleSettingPath) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge InitializeDirectIpChannel:";
    WCHAR key[160];
    // Settings are kept per interface: interface 8 reads from the subkey "8" under the module's
    // path.
    _snwprintf(key, 160, u"%s\\%d", moduleSettingPath, d->ch.dwInterfaceNumber);
    DWORD priority = fallback;
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, valueName, &priority);
    if (CeSetThreadPriority(thread, int(priority)))
        NKDbgPrintfW(u"%s Channel %d %s thread priority is set to %d.\r\n", kPrefix, d->ch.dwInterfaceNumber, what,
                     priority);
    else
        NKDbgPrintfW(u"%s Failed to set channel %d %s thread priority to %d.\r\n", kPrefix, d->ch.dwInterfaceNumber,
                     what, priority);
}

// Manual reset, initially not set. The stop event depends on this: once set, it stays set for
// every thread that waits on it.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

// Builds the channel in a fixed order: record, endpoints, pipes, events, settings, threads, and
// last the link to the RIL context. A pipe that fails to open is logged and its thread is not
// started; the result is TRUE all the same.
BOOL InitializeDirectIpChannel(LPCUSB_INTERFACE iface, LPCWSTR moduleSettingPath) {
    NKDbgPrintfW(u"Wanbridge +InitializeDirectIpChannel\r\n");
    DirectIpChannel *d = &gDirectIp;
    ModemChannel &c = d->ch;
    // The record is cleared; the context ZQD_Init linked stays.
    EnterCriticalSection(&csDirectIp);
    // Wipes every handle in the record, so an earlier set-up must have gone through
    // CleanupDirectIpChannel first. The context and the held packet lie outside this part.
    std::memset(static_cast<void *>(&c), 0, sizeof(c));
    c.pModem = &gModem;
    c.dwInterfaceNumber = DWORD(-1);
    LeaveCriticalSection(&csDirectIp);
    // Without an interface bSetUp is not set, so a channel that was never set up has nothing to
    // clean up.
    if (!iface) return TRUE;
    const USB_INTERFACE_DESCRIPTOR &id = iface->Descriptor;
    NKDbgPrintfW(u"Wanbridge InitializeDirectIpChannel: Interface Number=0x%x, #EndPoint=0x%x, Interface Class=0x%x, "
                 u"Interface SubClass=0x%x, InterfacProtocol=0x%x\r\n",
                 id.bInterfaceNumber, id.bNumEndpoints, id.bInterfaceClass, id.bInterfaceSubClass,
                 id.bInterfaceProtocol);
    c.dwInterfaceNumber = id.bInterfaceNumber;
    for (DWORD e = 0; iface->lpEndpoints && e < id.bNumEndpoints; ++e) {
        LPCUSB_ENDPOINT ep = &iface->lpEndpoints[e];
        const USB_ENDPOINT_DESCRIPTOR &ed = ep->Descriptor;
        const bool in = USB_ENDPOINT_DIRECTION_IN(ed.bEndpointAddress);
        // The low two attribute bits give the transfer type. If an interface has several endpoints
        // of one kind and direction, the last one is used.
        if ((ed.bmAttributes & 3) == USB_ENDPOINT_TYPE_BULK) {
            if (in) {
                c.pBulkInEndpoint = ep;
                c.dwBulkInAddress = ed.bEndpointAddress;
            } else {
                c.pBulkOutEndpoint = ep;
                c.dwBulkOutAddress = ed.bEndpointAddress;
            }
        } else if ((ed.bmAttributes & 3) == USB_ENDPOINT_TYPE_INTERRUPT && in) {
            c.pInterruptEndpoint = ep;
            c.dwInterruptAddress = ed.bEndpointAddress;
        }
    }
    if (c.pBulkOutEndpoint && !(c.hBulkOutPipe = OpenBulkOutPipe(&c.pBulkOutEndpoint->Descriptor)))
        NKDbgPrintfW(u"Wanbridge InitializeDirectIpChannel: Failed to open output pipe\r\n");
    if (c.pBulkInEndpoint && !(c.hBulkInPipe = OpenBulkInPipe(&c.pBulkInEndpoint->Descriptor)))
        NKDbgPrintfW(u"Wanbridge InitializeDirectIpChannel: Failed to open input pipe\r\n");
    if (c.pInterruptEndpoint && !(c.hInterruptPipe = OpenInterruptPipe(&c.pInterruptEndpoint->Descriptor)))
        NKDbgPrintfW(u"Wanbridge InitializeDirectIpChannel: Failed to open interrupt pipe\r\n");
    c.m_hBulkInPipeDataEvent = NewEvent();
    c.m_hBulkOutPipeDataEvent = NewEvent();
    c.hInterruptPipeDataEvent = NewEvent();
    c.hStopEvent = NewEvent();
    if (c.hInterruptPipe) c.hInterruptThreadReadyEvent = NewEvent();
    if (c.hBulkInPipe) c.hBulkInThreadReadyEvent = NewEvent();

    WCHAR key[160];
    _snwprintf(key, 160, u"%s\\%d", moduleSettingPath ? moduleSettingPath : u"", c.dwInterfaceNumber);
    // One character longer than the read allows and zeroed first, so the text stays terminated at
    // full length.
    WCHAR function[kFunctionChars + 1] = {};
    GetRegistryString(HKEY_LOCAL_MACHINE, key, u"Function", function, sizeof(WCHAR) * kFunctionChars);
    // Sixteen characters at most, always terminated.
    std::memcpy(c.Function, function, sizeof(WCHAR) * (kFunctionChars - 1));
    c.Function[kFunctionChars - 1] = 0;
    // The interrupt thread names the Function in its messages: it starts once the text is in place.
    if (c.hInterruptPipe) c.hInterruptThread = CreateThread(nullptr, 0, InterruptDirectIpThread, d, 0, nullptr);
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearInEPFeature", &c.ClearInEPFeature);
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearOutEPFeature", &c.ClearOutEPFeature);
    GetRegistryDword(HKEY_LOCAL_MACHINE, key, u"ClearIntEPFeature", &c.ClearIntEPFeature);
    // The bulk endpoints are cleared before their threads exist, so no transfer of this channel is
    // under way on them.
    if (c.ClearInEPFeature) {
        NKDbgPrintfW(u"Clearing NDIS IN EP %x", c.dwBulkInAddress);
        SendInitControlRequests(c.dwBulkInAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c.ClearOutEPFeature) {
        NKDbgPrintfW(u"Clearing NDIS OUT EP %x", c.dwBulkOutAddress);
        SendInitControlRequests(c.dwBulkOutAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c.ClearIntEPFeature) {
        NKDbgPrintfW(u"Clearing NDIS INT EP %x", c.dwInterruptAddress);
        SendInitControlRequests(c.dwInterruptAddress, ZQ_MODEM_CLEAR_EP_FEATURE, 0);
    }
    if (c.hBulkInPipe) {
        c.hBulkInThread = CreateThread(nullptr, 0,
                                       (gModem.DataCapabilities & 4) ? BulkInDirectIpThread : BulkInDirectIpNoTlpThread,
                                       d, 0, nullptr);
        if (c.hBulkInThread)
            SetDirectIpPriority(d, c.hBulkInThread, u"InThreadPriority", kDefaultInPriority, u"bulkin",
                                moduleSettingPath ? moduleSettingPath : u"");
    }
    if (c.hBulkOutPipe) {
        c.hBulkOutThread = CreateThread(nullptr, 0, BulkOutDirectIpThread, d, 0, nullptr);
        if (c.hBulkOutThread)
            SetDirectIpPriority(d, c.hBulkOutThread, u"OutThreadPriority", kDefaultOutPriority, u"bulkout",
                                moduleSettingPath ? moduleSettingPath : u"");
    }
    EnterCriticalSection(&csDirectIp);
    d->bSetUp = TRUE;
    if (RilNdisContext *ctx = d->pRilContext) {
        // Packets queued before this device was set up are handed back first. Marking the device
        // present comes after, under the same lock, so that this sweep does not catch new sends.
        if (!ctx->pOutPool->QueueEmpty()) ReleasePendingRilPackets(d);
        ctx->pOutPool->SetDevicePresent(true);
    }
    LeaveCriticalSection(&csDirectIp);
    NKDbgPrintfW(u"Wanbridge -InitializeDirectIpChannel\r\n");
    return TRUE;
}

void CleanupDirectIpChannel() {
    DirectIpChannel *d = &gDirectIp;
    ModemChannel &c = d->ch;
    // Makes a second call, or one without a set-up, do nothing.
    if (!d->bSetUp) return;
    NKDbgPrintfW(u"Wanbridge +CleanupDirectIpChannel\r\n");
    NKDbgPrintfW(u"Wanbridge: Device Out Channel = %d\r\n", c.dwInterfaceNumber);
    // Set before the threads are waited for, so that their transfers and waits end without running
    // into the time-out.
    if (c.hStopEvent) SetEvent(c.hStopEvent);
    StopThread(&c.hBulkInThread, u"Wanbridge BulkInDirectIpThread, channel %d exit timeout\r\n", c.dwInterfaceNumber);
    StopThread(&c.hBulkOutThread, u"Wanbridge BulkOutDirectIpThread, channel %d exit timeout\r\n", c.dwInterfaceNumber);
    StopThread(&c.hInterruptThread, u"Wanbridge InterruptThread, channel %d exit timeout\r\n", c.dwInterfaceNumber);
    // Only now, with the threads stopped, may these handles close: the threads wait on them until
    // they end.
    for (HANDLE *h : {&c.hBulkInThreadReadyEvent, &c.hInterruptThreadReadyEvent, &c.m_hBulkInPipeDataEvent,
                      &c.m_hBulkOutPipeDataEvent, &c.hInterruptPipeDataEvent, &c.hStopEvent})
        CloseAndClear(h);
    c.hBulkInPipe = c.hBulkOutPipe = c.hInterruptPipe = nullptr;
    EnterCriticalSection(&csDirectIp);
    d->bSetUp = FALSE;
    // A thread ended by force may have left its packet held.
    ReturnHeldPacket(d);
    LeaveCriticalSection(&csDirectIp);
    NKDbgPrintfW(u"Wanbridge -CleanupDirectIpChannel\r\n");
}

}  // namespace wanbridge
