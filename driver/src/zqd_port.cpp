// The ZQD_ device: the radio interface layer's hand-over (function-pointer
// exchange, one open handle), the radio-interface context and its two pools
// (92 send contexts with XOFF/XON flow control, 92 receive packets), and the
// two functions the RIL calls.
#include <cstring>
#include <new>

#include "direct_ip.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__.
// Either one switches on the real poison macros below.
#define WANBRIDGE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WANBRIDGE_ASAN 1
#endif
#ifdef WANBRIDGE_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer the macros do nothing but still use their arguments, so callers compile
// the same way in both builds.
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace wanbridge {

namespace testing {
// Picks the allocation in ZQD_Init that is made to fail: 1 the context, 2 the send pool, 3 the
// packet pool. At its initial 0 none fails.
int gZqdFailAllocation;
// Counts contexts and both kinds of pool. It goes up when one is created and down when it is
// destroyed, so after ZQD_Deinit it is back where it was before the matching ZQD_Init.
LONG gZqdLiveObjects;
}  // namespace testing

namespace {

bool FailAllocation(int which) { return testing::gZqdFailAllocation == which; }

// Accepts p only if it is the exact start of one of the array's elements. With 92 elements of 100
// bytes, offsets 0, 100 and 9100 pass, while 50 (inside an element) and 9200 (one past the end) do
// not. The element is written only on success.
template <typename T>
bool InArray(const T *array, DWORD count, const void *p, const T **element) {
    const auto base = reinterpret_cast<UINT_PTR>(array);
    const auto at = reinterpret_cast<UINT_PTR>(p);
    // The lower bound is tested first, so at - base cannot wrap when the remainder is taken.
    if (at < base || at >= base + count * sizeof(T) || (at - base) % sizeof(T) != 0) return false;
    *element = reinterpret_cast<const T *>(at);
    return true;
}

// The pools' lists (free elements, queued sends): doubly linked through
// pNext/pPrev, taken from the head, added at the tail (the list's lock held).
template <typename T>
void LinkAll(T *items, DWORD count, T *&head, T *&tail) {
    // Overwrites both links of each item, so the items must not be on another list. The count must
    // be at least 1, because the tail is taken from items[count - 1].
    for (DWORD i = 0; i < count; ++i) {
        items[i].pPrev = i ? &items[i - 1] : nullptr;
        items[i].pNext = i + 1 < count ? &items[i + 1] : nullptr;
    }
    head = &items[0];
    tail = &items[count - 1];
}

// Takes the oldest element, or returns null from an empty list. Used on the free lists and on the
// send queue, where it gives first in, first out together with PutTail.
template <typename T>
T *TakeHead(T *&head, T *&tail) {
    T *e = head;
    if (!e) return nullptr;
    head = e->pNext;
    // When the last element leaves, the tail has to be cleared too. Otherwise the next PutTail
    // would hang its element on one that is no longer in the list, and the head would stay null.
    if (head)
        head->pPrev = nullptr;
    else
        tail = nullptr;
    // An element outside a list carries no links, so nothing can walk from it into the list it has
    // left.
    e->pNext = e->pPrev = nullptr;
    return e;
}

// The element must not be on a list already, since its links are overwritten. For the free lists,
// adding at the tail means a returned element is handed out again only after the others that are
// free.
template <typename T>
void PutTail(T *e, T *&head, T *&tail) {
    e->pNext = nullptr;
    e->pPrev = tail;
    if (tail)
        tail->pNext = e;
    else
        head = e;
    tail = e;
}

// The first bytes of a buffer for the log: at most what it holds.
void FirstBytes(const BYTE *bytes, DWORD count, BYTE out[3]) {
    // All three output bytes are set, with 0 where the buffer is null or too short: a two-byte
    // buffer 45 00 gives 45 00 00.
    for (DWORD i = 0; i < 3; ++i) out[i] = bytes && i < count ? bytes[i] : 0;
}

}  // namespace

// ---- RilPacketPool ---------------------------------------------------------------------------------

RilPacketPool::RilPacketPool() {
    InterlockedIncrement(&testing::gZqdLiveObjects);
    InitializeCriticalSection(&cs_);
    std::memset(static_cast<void *>(elements_), 0, sizeof(elements_));
    for (DWORD i = 0; i < kRilPoolSize; ++i) {
        RilPacketElement &e = elements_[i];
        // A placeholder until Allocate writes the real context id into the packet it hands out.
        e.packet.dwContextId = 0xFFFFFFFF;
        e.packet.dwSize = sizeof(RilNdisPacket);
        e.packet.cBufferCount = 1;
        e.packet.NDISBuffer[0].pbyBytes = e.data;
        e.packet.NDISBuffer[0].cByteCount = RILNDIS_MAX_IP_PACKET;
        // In sanitizer builds any access to the guard bytes is reported, so a write that runs out
        // of the element's buffer into them shows up where it happens.
        POOL_POISON(e.guard, kRilGuardBytes);
    }
    LinkAll(elements_, kRilPoolSize, freeHead_, freeTail_);
}

RilPacketPool::~RilPacketPool() {
    // The marks are lifted before the pool's memory is given back, so that none outlives the pool.
    for (auto &e : elements_) POOL_UNPOISON(e.guard, kRilGuardBytes);
    DeleteCriticalSection(&cs_);
    InterlockedDecrement(&testing::gZqdLiveObjects);
}

// The pool deletes itself when the count reaches zero. It must therefore come from new, and a
// caller must not touch it after its own Release.
void RilPacketPool::AddRef() { InterlockedIncrement(&refs_); }
void RilPacketPool::Release() {
    if (InterlockedDecrement(&refs_) == 0) delete this;
}

// Hands out a free element's packet with its header set up, or null when all elements are in use.
// The caller gives it back with Free; the RIL does that through RilNdisReceivePacketDone.
RilNdisPacket *RilPacketPool::Allocate() {
    EnterCriticalSection(&cs_);
    RilPacketElement *e = TakeHead(freeHead_, freeTail_);
    if (!e) {
        LeaveCriticalSection(&cs_);
        NKDbgPrintfW(u"RilPacketPool::Allocate NULL\r\n");
        return nullptr;
    }
    e->dwInUse = 1;
    ++inUse_;
    DEBUGMSG(ZONE_READ, (u"RilPacketPool::m_InUseCount %d\r\n", inUse_));
    // The header is written afresh on each hand-out, because the last user may have changed the
    // buffer pointer or the count. This is also where an id set by SetContextId reaches packets
    // built earlier.
    e->packet.dwContextId = contextId_;
    e->packet.dwSize = sizeof(RilNdisPacket);
    e->packet.cBufferCount = 1;
    e->packet.NDISBuffer[0].pbyBytes = e->data;
    e->packet.NDISBuffer[0].cByteCount = RILNDIS_MAX_IP_PACKET;
    LeaveCriticalSection(&cs_);
    return &e->packet;
}

// Returns a packet to the pool. A pointer that is null, foreign or not in use is logged and
// refused with false, and the lists stay as they were.
bool RilPacketPool::Free(RilNdisPacket *packet) {
    const RilPacketElement *found = nullptr;
    // The packet lies inside its element, so stepping back by its offset gives the element's
    // address, which InArray can then check.
    const BYTE *element = reinterpret_cast<const BYTE *>(packet) - offsetof(RilPacketElement, packet);
    EnterCriticalSection(&cs_);
    // The dwInUse test stops a second Free of the same packet. Linking an element that is already
    // on the free list would break the chain and could hand it to two users.
    if (!packet || !InArray(elements_, kRilPoolSize, element, &found) || !found->dwInUse) {
        LeaveCriticalSection(&cs_);
        NKDbgPrintfW(u"RilPacketPool::Free: 0x%x is not a packet of this pool in use, ignored.\r\n",
                     DWORD(reinterpret_cast<UINT_PTR>(packet)));
        return false;
    }
    auto *e = const_cast<RilPacketElement *>(found);
    e->dwInUse = 0;
    PutTail(e, freeHead_, freeTail_);
    --inUse_;
    DEBUGMSG(ZONE_READ, (u"RilPacketPool::m_InUseCount %d\r\n", inUse_));
    LeaveCriticalSection(&cs_);
    return true;
}

// Affects packets allocated from now on; those already handed out keep the id they were given.
void RilPacketPool::SetContextId(DWORD id) {
    EnterCriticalSection(&cs_);
    contextId_ = id;
    LeaveCriticalSection(&cs_);
}

DWORD RilPacketPool::InUse() {
    EnterCriticalSection(&cs_);
    const DWORD n = inUse_;
    LeaveCriticalSection(&cs_);
    return n;
}

// Goes from a packet to the ethRoom of the same element. It neither locks nor checks, so the
// packet must be one that a RilPacketPool handed out.
BYTE *RilPacketPool::FrameOf(RilNdisPacket *packet) {
    auto *e = reinterpret_cast<RilPacketElement *>(reinterpret_cast<BYTE *>(packet) -
                                                   offsetof(RilPacketElement, packet));
    return e->ethRoom;
}

// ---- RilOutContextPool -----------------------------------------------------------------------------

RilOutContextPool::RilOutContextPool() {
    InterlockedIncrement(&testing::gZqdLiveObjects);
    // Three locks split the state. csFree_ covers the free list, inUse_ and xoffSent_; csQueue_
    // covers the send queue, its event and devicePresent_; csStatus_ covers the callback, its
    // context and contextId_. Where two are needed, csStatus_ is taken before csFree_.
    InitializeCriticalSection(&csFree_);
    InitializeCriticalSection(&csQueue_);
    InitializeCriticalSection(&csStatus_);
    std::memset(static_cast<void *>(contexts_), 0, sizeof(contexts_));
    LinkAll(contexts_, kRilPoolSize, freeHead_, freeTail_);
    // A manual-reset event, not signalled at first. It stays set while sends are waiting, and
    // DequeueSend resets it when the queue runs empty.
    queueEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

RilOutContextPool::~RilOutContextPool() {
    if (queueEvent_) CloseHandle(queueEvent_);
    DeleteCriticalSection(&csStatus_);
    DeleteCriticalSection(&csQueue_);
    DeleteCriticalSection(&csFree_);
    InterlockedDecrement(&testing::gZqdLiveObjects);
}

void RilOutContextPool::SendStatus(DWORD flow) {
    // csStatus_ held.
    if (!pfnStatus_) return;
    NKDbgPrintfW(flow == RILNDIS_XOFF ? u"RilOutContextPool sending XOFF\r\n" : u"RilOutContextPool sending XON\r\n");
    // The status lives on this stack frame, so the callback may use the pointer only until it
    // returns.
    RILNDIS_STATUS status{contextId_, sizeof(RILNDIS_STATUS), RILNDIS_STATUS_FLOW, flow};
    pfnStatus_(statusContext_, &status);
}

// Takes a send context and starts flow control when too many are out. The callback runs with
// csStatus_ held, and on the RilNdisSendPacket path with csDirectIp too, so it must not wait for
// another thread that needs either lock.
RilOutContext *RilOutContextPool::Allocate() {
    EnterCriticalSection(&csStatus_);
    EnterCriticalSection(&csFree_);
    RilOutContext *c = TakeHead(freeHead_, freeTail_);
    if (!c) {
        LeaveCriticalSection(&csFree_);
        LeaveCriticalSection(&csStatus_);
        NKDbgPrintfW(u"RilOutContextPool::Allocate NULL\r\n");
        return nullptr;
    }
    c->dwInUse = 1;
    ++inUse_;
    DEBUGMSG(ZONE_WRITE, (u"RilOutContextPool::m_InUseCount %d\r\n", inUse_));
    bool xoff = false;
    // xoffSent_ makes XOFF go out once per crossing, not for each further context. If
    // kRilXoffAbove were 60, the 61st context in use would send it and the 62nd would not.
    if (!xoffSent_ && inUse_ > kRilXoffAbove) {
        xoffSent_ = 1;
        xoff = true;
        NKDbgPrintfW(u"RilOutContextPool m_InUseCount %d\r\n", inUse_);
    }
    LeaveCriticalSection(&csFree_);
    // csFree_ is already released, so InUse and XoffSent do not wait for the callback. csStatus_
    // is still held, which keeps a concurrent Free from getting its XON out ahead of this XOFF.
    if (xoff) SendStatus(RILNDIS_XOFF);
    LeaveCriticalSection(&csStatus_);
    return c;
}

// Returns a context to the free list and ends flow control once enough are back. It refuses null,
// foreign and already freed pointers in the same way as RilPacketPool::Free.
bool RilOutContextPool::Free(RilOutContext *context) {
    const RilOutContext *found = nullptr;
    EnterCriticalSection(&csStatus_);
    EnterCriticalSection(&csFree_);
    if (!context || !InArray(contexts_, kRilPoolSize, context, &found) || !found->dwInUse) {
        LeaveCriticalSection(&csFree_);
        LeaveCriticalSection(&csStatus_);
        NKDbgPrintfW(u"RilOutContextPool::Free: 0x%x is not a context of this pool in use, ignored.\r\n",
                     DWORD(reinterpret_cast<UINT_PTR>(context)));
        return false;
    }
    context->dwInUse = 0;
    // Only the pointers are forgotten. Nothing is completed or closed here.
    context->pPacket = nullptr;
    context->hTransfer = nullptr;
    PutTail(context, freeHead_, freeTail_);
    --inUse_;
    DEBUGMSG(ZONE_WRITE, (u"RilOutContextPool::m_InUseCount %d\r\n", inUse_));
    bool xon = false;
    // XON goes out only after an XOFF, and only when the count has dropped below its own limit.
    // The separate limit keeps the state from flipping with each context when the count hovers
    // around one value.
    if (xoffSent_ && inUse_ < kRilXonBelow) {
        xoffSent_ = 0;
        xon = true;
        NKDbgPrintfW(u"RilOutContextPool m_InUseCount %d\r\n", inUse_);
    }
    LeaveCriticalSection(&csFree_);
    if (xon) SendStatus(RILNDIS_XON);
    LeaveCriticalSection(&csStatus_);
    return true;
}

// Hands a filled context to the sending side. It must be in use and not queued, since the queue
// and the free list share the same links.
void RilOutContextPool::QueueSend(RilOutContext *context) {
    EnterCriticalSection(&csQueue_);
    PutTail(context, queueHead_, queueTail_);
    // With no device the context just waits in the queue. SetDevicePresent raises the event for it
    // later.
    if (devicePresent_) SetEvent(queueEvent_);
    LeaveCriticalSection(&csQueue_);
}

// Gives the oldest queued context, or null. It does not look at devicePresent_, and the context
// stays in use until the caller passes it to Free.
RilOutContext *RilOutContextPool::DequeueSend() {
    EnterCriticalSection(&csQueue_);
    RilOutContext *c = TakeHead(queueHead_, queueTail_);
    // The test and the reset happen under the queue's lock. Otherwise a QueueSend in between could
    // set the event and have it cleared again, leaving its context unnoticed.
    if (!queueHead_) ResetEvent(queueEvent_);
    LeaveCriticalSection(&csQueue_);
    return c;
}

bool RilOutContextPool::QueueEmpty() {
    EnterCriticalSection(&csQueue_);
    const bool empty = queueHead_ == nullptr;
    LeaveCriticalSection(&csQueue_);
    return empty;
}

void RilOutContextPool::SetDevicePresent(bool present) {
    EnterCriticalSection(&csQueue_);
    devicePresent_ = present ? 1 : 0;
    // Contexts queued while the device was away raised no signal, so it is made up for here.
    if (present && queueHead_) SetEvent(queueEvent_);
    LeaveCriticalSection(&csQueue_);
}

bool RilOutContextPool::DevicePresent() {
    EnterCriticalSection(&csQueue_);
    const bool present = devicePresent_ != 0;
    LeaveCriticalSection(&csQueue_);
    return present;
}

// Waits for a status call running on another thread. After it returns, no other thread is still
// inside the old callback through this pool.
void RilOutContextPool::SetStatusCallback(PFN_NDIS_STATUS callback, PVOID context) {
    EnterCriticalSection(&csStatus_);
    pfnStatus_ = callback;
    statusContext_ = context;
    LeaveCriticalSection(&csStatus_);
}

// Uses csStatus_ because SendStatus reads the id under that lock.
void RilOutContextPool::SetContextId(DWORD id) {
    EnterCriticalSection(&csStatus_);
    contextId_ = id;
    LeaveCriticalSection(&csStatus_);
}

// A snapshot: the count can change as soon as the lock is released.
DWORD RilOutContextPool::InUse() {
    EnterCriticalSection(&csFree_);
    const DWORD n = inUse_;
    LeaveCriticalSection(&csFree_);
    return n;
}

bool RilOutContextPool::XoffSent() {
    EnterCriticalSection(&csFree_);
    const bool x = xoffSent_ != 0;
    LeaveCriticalSection(&csFree_);
    return x;
}

void RilOutContextPool::AddRef() { InterlockedIncrement(&refs_); }
void RilOutContextPool::Release() {
    if (InterlockedDecrement(&refs_) == 0) delete this;
}

// ---- the RIL's functions --------------------------------------------------------------------------

void RilNdisSendPacket(RilNdisPacket *packet) {
    if (!packet) {
        NKDbgPrintfW(u"Wanbridge RilNdisSendPacket: no packet, dropped\r\n");
        return;
    }
    // Held from looking up the context until the frame is queued. ZQD_Deinit clears pRilContext
    // under the same lock, so it cannot release the pool in the middle of a send.
    EnterCriticalSection(&csDirectIp);
    RilNdisContext *ctx = gDirectIp.pRilContext;
    RilOutContextPool *pool = ctx ? ctx->pOutPool : nullptr;
    if (!pool) {
        LeaveCriticalSection(&csDirectIp);
        NKDbgPrintfW(u"Wanbridge RilNdisSendPacket: no radio-interface context, packet dropped\r\n");
        return;
    }
    // This only logs. The packet still goes through the steps below and waits in the queue.
    if (IsSet(hDeviceCloseEvent) || !pool->DevicePresent())
        NKDbgPrintfW(u"RilNdisSendPacket trying to send data after modem removed. data queued.\r\n");
    ReportActivity();
    if (ZONE_WRITE) {
        BYTE b[3];
        FirstBytes(packet->cBufferCount ? packet->NDISBuffer[0].pbyBytes : nullptr,
                   packet->cBufferCount ? packet->NDISBuffer[0].cByteCount : 0, b);
        NKDbgPrintfW(u"Wanbridge RilNdisSendPacket %2.2x %2.2x %2.2x\r\n", b[0], b[1], b[2]);
    }
    // May call the RIL's status callback with XOFF before it returns.
    RilOutContext *oc = pool->Allocate();
    if (!oc) {
        LeaveCriticalSection(&csDirectIp);
        NKDbgPrintfW(u"Wanbridge RilNdisSendPacket: allocate out context failed\r\n");
        return;
    }
    oc->pPacket = packet;
    oc->hTransfer = nullptr;
    // Builds an Ethernet II header in front of the IP data: destination (the module), source (the
    // host), then type 0x0800 for IPv4.
    std::memcpy(oc->frame, kModuleMac, 6);
    std::memcpy(oc->frame + 6, kHostMac, 6);
    oc->frame[12] = 0x08;
    oc->frame[13] = 0x00;
    // Where the next buffer goes, and the frame's length so far. After a 14-byte header, buffers
    // of 20 and 40 bytes land at offsets 14 and 34 and give a length of 74. It never passes
    // kEthMaxFrame, so the subtraction in the size check cannot wrap.
    DWORD length = kEthHeader;
    for (DWORD i = 0; i < packet->cBufferCount; ++i) {
        const RILNDIS_BUFFER &b = packet->NDISBuffer[i];
        if (!b.pbyBytes) {
            // Each way out after Allocate has to give the context back, or it would count as in
            // use for good and push the pool towards XOFF.
            pool->Free(oc);
            LeaveCriticalSection(&csDirectIp);
            NKDbgPrintfW(u"Wanbridge RilNdisSendPacket: buffer %d has no bytes, packet dropped\r\n", i);
            return;
        }
        // Checked before adding: a huge count cannot wrap past the limit.
        if (b.cByteCount > kEthMaxFrame - length) {
            pool->Free(oc);
            LeaveCriticalSection(&csDirectIp);
            NKDbgPrintfW(u"Wanbridge RilNdisSendPacket: packet too large\r\n");
            return;
        }
        std::memcpy(oc->frame + length, b.pbyBytes, b.cByteCount);
        length += b.cByteCount;
    }
    // Set before queueing, because another thread may take the context the moment it is in the
    // queue. After QueueSend this function no longer touches it.
    oc->dwFrameLength = length;
    DEBUGMSG(ZONE_WRITE, (u"Wanbridge RilNdisSendPacket: len %d thread 0x%8.8x\r\n", length, GetCurrentThreadId()));
    pool->QueueSend(oc);
    LeaveCriticalSection(&csDirectIp);
}

void RilNdisReceivePacketDone(RilNdisPacket *packet) {
    if (!packet) return;
    // Logged before the packet is freed, since afterwards the pool may already have handed it out
    // again.
    if (ZONE_READ) {
        BYTE b[3];
        FirstBytes(packet->cBufferCount ? packet->NDISBuffer[0].pbyBytes : nullptr,
                   packet->cBufferCount ? packet->NDISBuffer[0].cByteCount : 0, b);
        NKDbgPrintfW(u"Wanbridge RilNdisReceivePacketDone %2.2x %2.2x %2.2x\r\n", b[0], b[1], b[2]);
    }
    EnterCriticalSection(&csDirectIp);
    RilNdisContext *ctx = gDirectIp.pRilContext;
    // The pool checks the pointer itself, so a packet returned twice is logged and ignored.
    if (ctx && ctx->pPacketPool)
        ctx->pPacketPool->Free(packet);
    else
        NKDbgPrintfW(u"Wanbridge RilNdisReceivePacketDone: no radio-interface context, packet ignored\r\n");
    LeaveCriticalSection(&csDirectIp);
}

}  // namespace wanbridge

using namespace wanbridge;

namespace {

// Also takes a half-built context, so ZQD_Init can use it on each failure path. It leaves
// csContext alone: ZQD_Init fails before creating it, and ZQD_Deinit deletes it first.
void FreeContextParts(RilNdisContext *ctx) {
    if (ctx->pOutPool) ctx->pOutPool->Release();
    if (ctx->pPacketPool) ctx->pPacketPool->Release();
    ctx->pOutPool = nullptr;
    ctx->pPacketPool = nullptr;
    InterlockedDecrement(&testing::gZqdLiveObjects);
    LocalFree(ctx);
}

}  // namespace

extern "C" {

CE_API DWORD_PTR ZQD_Init(LPCWSTR, LPCVOID) {
    DEBUGMSG(ZONE_INIT, (u"Enter ZQD_Init\r\n"));
    // LPTR zero-fills the block. FreeContextParts relies on that when the first pool fails and
    // pPacketPool has not been set yet.
    auto *ctx = FailAllocation(1) ? nullptr : static_cast<RilNdisContext *>(LocalAlloc(LPTR, sizeof(RilNdisContext)));
    if (!ctx) {
        NKDbgPrintfW(u"Error allocating memory for pMdd, ZQD_Init failed\r\n");
        return 0;
    }
    InterlockedIncrement(&testing::gZqdLiveObjects);
    ctx->pOutPool = FailAllocation(2) ? nullptr : new (std::nothrow) RilOutContextPool();
    // A pool can exist and still not be valid. It is then released by FreeContextParts like a
    // complete one.
    if (!ctx->pOutPool || !ctx->pOutPool->Valid()) {
        NKDbgPrintfW(u"Error allocating memory for RilOutContextPool, ZQD_Init failed.\r\n");
        FreeContextParts(ctx);
        return 0;
    }
    ctx->pPacketPool = FailAllocation(3) ? nullptr : new (std::nothrow) RilPacketPool();
    if (!ctx->pPacketPool) {
        NKDbgPrintfW(u"Error allocating memory for RilPacketPool, ZQD_Init failed.\r\n");
        FreeContextParts(ctx);
        return 0;
    }
    InitializeCriticalSection(&ctx->csContext);
    ctx->pOpen = nullptr;
    ctx->pfnNdisTransmitCompleteCB = nullptr;
    ctx->pfnNdisReceivingPacketCB = nullptr;
    ctx->pfnNdisStatusCB = nullptr;
    ctx->pRilCallbackContext = nullptr;
    ctx->pSpare = nullptr;
    ctx->pOutPool->SetStatusCallback(nullptr, nullptr);
    // The context is published last. From here on the RIL's functions can find it and use both
    // pools.
    EnterCriticalSection(&csDirectIp);
    ctx->pChannel = &gDirectIp;
    gDirectIp.pRilContext = ctx;
    LeaveCriticalSection(&csDirectIp);
    // Signalled after the pointer is in place, so a thread woken by the event finds the context.
    if (hRilContextEvent) SetEvent(hRilContextEvent);
    DEBUGMSG(ZONE_INIT || ZONE_FUNCTION, (u"Done ZQD_Init\r\n"));
    // This value comes back as the context argument of ZQD_Open and ZQD_Deinit; 0 means failure.
    return reinterpret_cast<DWORD_PTR>(ctx);
}

CE_API BOOL ZQD_Close(DWORD_PTR handle);

CE_API BOOL ZQD_Deinit(DWORD_PTR context) {
    NKDbgPrintfW(u"ZQD_Deinit()\r\n");
    auto *ctx = reinterpret_cast<RilNdisContext *>(context);
    if (!ctx) return TRUE;
    // First the direct-IP channel lets go of the context: its threads and
    // the RIL's calls use the pools only under csDirectIp.
    EnterCriticalSection(&csDirectIp);
    // Cleared only if it is still this context, so that one registered later by another ZQD_Init
    // stays in place.
    if (gDirectIp.pRilContext == ctx) gDirectIp.pRilContext = nullptr;
    LeaveCriticalSection(&csDirectIp);
    // The same event announces arrival and departure. A woken thread has to read pRilContext to
    // tell which it was.
    if (hRilContextEvent) SetEvent(hRilContextEvent);
    EnterCriticalSection(&ctx->csContext);
    // A handle still open is freed here together with its context, and must not be used
    // afterwards.
    if (ZQD_OPEN_INFO *open = ctx->pOpen) {
        NKDbgPrintfW(u" Deinit - Closing Handle 0x%X\r\n", DWORD(reinterpret_cast<UINT_PTR>(open)));
        DeleteCriticalSection(&open->cs);
        LocalFree(open);
        ctx->pOpen = nullptr;
    }
    LeaveCriticalSection(&ctx->csContext);
    // The section is left before it is deleted, and deleted before the memory that holds it is
    // freed.
    DeleteCriticalSection(&ctx->csContext);
    FreeContextParts(ctx);
    return TRUE;
}

// Gives out the one open handle of a context. It returns 0 when the driver is not active, the
// device is being removed, a handle is already open or memory runs out.
CE_API DWORD_PTR ZQD_Open(DWORD_PTR context, DWORD access, DWORD share) {
    NKDbgPrintfW(u"ZQD_Open()\r\n");
    auto *ctx = reinterpret_cast<RilNdisContext *>(context);
    if (!IsSet(hDriverActiveEvent) || !ctx) return 0;
    if (IsSet(hDeviceCloseEvent)) {
        NKDbgPrintfW(u"ZQD_Open: Failed to open port as device is removed.\r\n");
        return 0;
    }
    WCHAR name[64];
    _snwprintf(name, 64, u"ZQD_Open %s", ctx->pChannel ? ctx->pChannel->ch.Function : u"");
    NKDbgPrintfW(u"Enter %s Code: %08x Mode: %08x\r\n", name, access, share);
    EnterCriticalSection(&ctx->csContext);
    // Tested under csContext together with the assignment below, so two callers at once cannot
    // both get a handle.
    if (ctx->pOpen) {
        LeaveCriticalSection(&ctx->csContext);
        return 0;
    }
    auto *open = static_cast<ZQD_OPEN_INFO *>(LocalAlloc(LPTR, sizeof(ZQD_OPEN_INFO)));
    if (!open) {
        LeaveCriticalSection(&ctx->csContext);
        NKDbgPrintfW(u"Error allocating memory for ZQD_OPEN_INFO, ZQD_Open failed\r\n");
        return 0;
    }
    open->pContext = ctx;
    open->dwInProgress = 0;
    InitializeCriticalSection(&open->cs);
    // ZQD_Close and ZQD_IOControl compare the handle they are given with this pointer.
    ctx->pOpen = open;
    NKDbgPrintfW(u"%s x%X, x%X\r\n", name, DWORD(reinterpret_cast<UINT_PTR>(open)), DWORD(context));
    LeaveCriticalSection(&ctx->csContext);
    return reinterpret_cast<DWORD_PTR>(open);
}

CE_API BOOL ZQD_Close(DWORD_PTR handle) {
    NKDbgPrintfW(u"ZQD_Close()\r\n");
    auto *open = reinterpret_cast<ZQD_OPEN_INFO *>(handle);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        NKDbgPrintfW(u"ZQD_Close: Invalid open handle.\r\n");
        return FALSE;
    }
    RilNdisContext *ctx = open->pContext;
    if (!ctx) return TRUE;
    EnterCriticalSection(&ctx->csContext);
    // Only the context's current handle can be closed. Check and release share one hold of
    // csContext, so neither an open nor the handle check in ZQD_IOControl can fall between them.
    if (ctx->pOpen != open) {
        LeaveCriticalSection(&ctx->csContext);
        SetLastError(ERROR_INVALID_HANDLE);
        NKDbgPrintfW(u"ZQD_Close: Invalid open handle.\r\n");
        return FALSE;
    }
    WCHAR prefix[96];
    _snwprintf(prefix, 96, u"USB ZQD_Close Port %s: %x\r\n", ctx->pChannel ? ctx->pChannel->ch.Function : u"",
               DWORD(handle));
    NKDbgPrintfW(u"%s handle x%X, x%X\r\n", prefix, DWORD(handle), DWORD(reinterpret_cast<UINT_PTR>(ctx)));
    NKDbgPrintfW(u"%s Close all threads with com port instance %X\r\n", prefix, DWORD(handle));
    DeleteCriticalSection(&open->cs);
    LocalFree(open);
    ctx->pOpen = nullptr;
    LeaveCriticalSection(&ctx->csContext);
    return TRUE;
}

// The stream calls carry no data and report failure with -1. Packets travel through the functions
// exchanged in ZQD_IOControl.
CE_API DWORD ZQD_Read(DWORD_PTR, LPVOID, DWORD) { return DWORD(-1); }
CE_API DWORD ZQD_Write(DWORD_PTR, LPCVOID, DWORD) { return DWORD(-1); }
CE_API DWORD ZQD_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }

CE_API BOOL ZQD_IOControl(DWORD_PTR handle, DWORD code, PBYTE in, DWORD inLength, PBYTE out, DWORD outLength,
                          PDWORD returned) {
    NKDbgPrintfW(u"ZQD_IOControl(): port 0x%xIoctl code = 0x%x \r\n", DWORD(handle), code);
    if (IsSet(hDeviceCloseEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        NKDbgPrintfW(u"ZQD_IOControl: Trying to IOCTL when device is removed. Return FALSE.\r\n");
        return FALSE;
    }
    auto *open = reinterpret_cast<ZQD_OPEN_INFO *>(handle);
    RilNdisContext *ctx = open ? open->pContext : nullptr;
    bool valid = false;
    if (ctx && ctx->pChannel) {
        // The check and the count of running calls are one step under csContext. The order is
        // csContext first, then the handle's own lock; at the end only the latter is needed.
        EnterCriticalSection(&ctx->csContext);
        valid = ctx->pOpen == open;
        if (valid) {
            EnterCriticalSection(&open->cs);
            ++open->dwInProgress;
            LeaveCriticalSection(&open->cs);
        }
        LeaveCriticalSection(&ctx->csContext);
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL result = TRUE;
    switch (code) {
    // The caller passes its context id and gets the two functions it may call. The id goes to both
    // pools, which stamp it on received packets and on flow status.
    case IOCTL_RILNDIS_GET_FN_PTR: {
        if (!in || inLength < sizeof(DWORD) || !out || outLength < sizeof(RILNDIS_FN_PTRS)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            result = FALSE;
            break;
        }
        const DWORD id = Le32(in);
        const RILNDIS_FN_PTRS fns{RilNdisSendPacket, RilNdisReceivePacketDone};
        // Copied bytewise, as a caller's byte buffer need not be aligned for function pointers.
        std::memcpy(out, &fns, sizeof(fns));
        if (returned) *returned = sizeof(fns);
        ctx->pPacketPool->SetContextId(id);
        ctx->pOutPool->SetContextId(id);
        break;
    }
    // The reverse direction: the RIL hands over its callbacks and the context value that goes with
    // them.
    case IOCTL_RILNDIS_SET_CB_FN_PTR: {
        if (!in || inLength < sizeof(RILNDIS_CB_PTRS)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            result = FALSE;
            break;
        }
        RILNDIS_CB_PTRS cb;
        std::memcpy(&cb, in, sizeof(cb));
        EnterCriticalSection(&csDirectIp);
        ctx->pfnNdisTransmitCompleteCB = cb.pfnNdisTransmitCompleteCB;
        ctx->pfnNdisReceivingPacketCB = cb.pfnNdisReceivingPacketCB;
        ctx->pfnNdisStatusCB = cb.pfnNdisStatusCB;
        ctx->pRilCallbackContext = cb.pRilCallbackContext;
        LeaveCriticalSection(&csDirectIp);
        // The send pool keeps its own copy under csStatus_, so it can report flow changes without
        // reading the context. It is set after csDirectIp has been released.
        ctx->pOutPool->SetStatusCallback(cb.pfnNdisStatusCB, cb.pRilCallbackContext);
        // Checked only after storing. A call with all fields null therefore clears the callbacks
        // and still returns FALSE.
        if (!cb.pfnNdisTransmitCompleteCB || !cb.pfnNdisReceivingPacketCB || !cb.pfnNdisStatusCB ||
            !cb.pRilCallbackContext) {
            SetLastError(ERROR_INVALID_PARAMETER);
            result = FALSE;
        }
        break;
    }
    // An unknown code is logged at most; the call still returns TRUE.
    default:
        DEBUGMSG(ZONE_IOCTL || ZONE_WARN, (u" Unknown IOCTL command %x\r\n", code));
        break;
    }
    EnterCriticalSection(&open->cs);
    --open->dwInProgress;
    LeaveCriticalSection(&open->cs);
    // Bits 2 to 13 of a control code hold the function number. Code 0x222004 shifted by 2 is
    // 0x88801, and the mask leaves 0x801, logged as 2049.
    if (!result) NKDbgPrintfW(u"IOCTL Code %d Function: %d Status:%d\r\n", code, (code >> 2) & 0xFFF, result);
    return result;
}

}  // extern "C"
