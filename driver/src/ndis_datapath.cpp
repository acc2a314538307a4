// The miniport's data path: the send queue and WrpSend, the linearisation and
// completion of a packet, the receive indication and WrpTransferData, and the
// binding between the adapter and the network channel's data threads (the
// functions of seams.h the bulk threads call).
//
// Binding. The adapter pointer of the "PDP" channel (and of the QMI record)
// is written only with both binding locks held and read under one of them:
// the receive lock is held for the whole of a frame's indication, the send
// lock for the whole of one packet's send (take, copy, transmit, complete).
// The halt takes the adapter out under both before it frees anything, so no
// data thread ever reaches a released adapter. Lock order: send, then
// receive (an ARP answer is indicated inside a send).
#include <cstring>

#include "ndis_miniport.h"
#include "seams.h"

namespace wanbridge {

namespace {

CRITICAL_SECTION gSendBinding, gReceiveBinding;
bool gBindingReady;

// What the receive indication hands to TransferData: the frame being
// indicated, so concurrent indications (bulk-in thread, ARP answers) never
// share a slot.
struct ReceiveContext {
    const BYTE *payload;
    UINT length;
};

ModemChannel *NetworkChannel() { return FirstChannelWithFunction(u"PDP"); }

WrpAdapter *BoundAdapter(ModemChannel *c) { return c ? static_cast<WrpAdapter *>(c->pAdapter) : nullptr; }

}  // namespace

void MiniportBindingInit() {
    if (gBindingReady) return;
    InitializeCriticalSection(&gSendBinding);
    InitializeCriticalSection(&gReceiveBinding);
    gBindingReady = true;
}

void MiniportBindingRelease() {
    if (!gBindingReady) return;
    gBindingReady = false;
    DeleteCriticalSection(&gSendBinding);
    DeleteCriticalSection(&gReceiveBinding);
}

void BindAdapterContext(void *adapter) {
    ModemChannel *c = NetworkChannel();
    if (gBindingReady) {
        EnterCriticalSection(&gSendBinding);
        EnterCriticalSection(&gReceiveBinding);
    }
    if (c) {
        c->pAdapter = adapter;
        if (adapter) c->bAdapterReleased = 0;
    }
    gModem.qmi.pAdapter = adapter;
    if (gBindingReady) {
        LeaveCriticalSection(&gReceiveBinding);
        LeaveCriticalSection(&gSendBinding);
    }
}

void MiniportUnbind(WrpAdapter *a) {
    ModemChannel *c = NetworkChannel();
    if (gBindingReady) {
        EnterCriticalSection(&gSendBinding);
        EnterCriticalSection(&gReceiveBinding);
    }
    if (c && c->pAdapter == a) {
        c->pAdapter = nullptr;
        c->bAdapterReleased = 1;
    }
    if (gModem.qmi.pAdapter == a) gModem.qmi.pAdapter = nullptr;
    if (gBindingReady) {
        LeaveCriticalSection(&gReceiveBinding);
        LeaveCriticalSection(&gSendBinding);
    }
    // A bulk-out thread waiting on the queue's event wakes and finds the
    // adapter gone (the event is closed later; a waiter holds the object).
    NdisSetEvent(&a->SendQueueEvent);
}

// ---- seams for the network channel's data threads ----

BOOL MiniportIndicateFrame(ModemChannel *c, const BYTE *frame, DWORD length) {
    if (!gBindingReady) return FALSE;
    EnterCriticalSection(&gReceiveBinding);
    WrpAdapter *a = BoundAdapter(c);
    if (a) WrpIndicateReceive(a, frame, length);
    LeaveCriticalSection(&gReceiveBinding);
    return a != nullptr;
}

HANDLE MiniportSendEvent(ModemChannel *c, MiniportBinding *state) {
    HANDLE h = nullptr;
    MiniportBinding s = kMiniportNotBound;
    if (gBindingReady && c) {
        EnterCriticalSection(&gSendBinding);
        if (WrpAdapter *a = BoundAdapter(c)) {
            h = a->SendQueueEvent.hEvent;
            s = kMiniportBound;
        } else if (c->bAdapterReleased) {
            s = kMiniportReleased;
        }
        LeaveCriticalSection(&gSendBinding);
    }
    if (state) *state = s;
    return h;
}

MiniportSendResult MiniportSendNext(ModemChannel *c, MiniportTransmit transmit, void *context) {
    if (!gBindingReady) return kMiniportUnbound;
    EnterCriticalSection(&gSendBinding);
    MiniportSendResult result = kMiniportUnbound;
    if (WrpAdapter *a = BoundAdapter(c)) {
        result = kMiniportQueueEmpty;
        if (WrpListEntry *l = qlremovenext(&a->SendQueue, &a->SendQueueLock, &a->SendQueueEvent)) {
            PNDIS_PACKET p = LinkPacket(l);
            BYTE frame[kEthMaxFrame];
            UINT length = 0;
            BOOL ok = WrpBuildLinearEthPacket(p, frame, &length);
            if (ok) ok = transmit(c, frame, length, context);
            WrpIndicateSendComplete(a, p, ok);
            result = kMiniportPacketDone;
        }
    }
    LeaveCriticalSection(&gSendBinding);
    return result;
}

BOOL MiniportSendPending(ModemChannel *c) {
    if (!gBindingReady) return FALSE;
    // Held: a send is running right now.
    if (!TryEnterCriticalSection(&gSendBinding)) return TRUE;
    WrpAdapter *a = BoundAdapter(c);
    const BOOL pending = a && !WrpSendQueueEmpty(a);
    LeaveCriticalSection(&gSendBinding);
    return pending;
}

// ---- send queue ----

WrpListEntry *qlremovenext(WrpListEntry *head, PNDIS_SPIN_LOCK lock, PNDIS_EVENT event) {
    NdisAcquireSpinLock(lock);
    WrpListEntry *first = head->Flink;
    if (first == head) {
        NdisReleaseSpinLock(lock);
        return nullptr;
    }
    head->Flink = first->Flink;
    first->Flink->Blink = head;
    if (head->Flink == head) NdisResetEvent(event);
    NdisReleaseSpinLock(lock);
    first->Flink = first->Blink = nullptr;
    return first;
}

void qlinserttail(WrpListEntry *head, PNDIS_SPIN_LOCK lock, WrpListEntry *link, PNDIS_EVENT event) {
    NdisAcquireSpinLock(lock);
    link->Flink = head;
    link->Blink = head->Blink;
    head->Blink->Flink = link;
    head->Blink = link;
    NdisSetEvent(event);
    NdisReleaseSpinLock(lock);
}

BOOL WrpSendQueueEmpty(WrpAdapter *a) {
    NdisAcquireSpinLock(&a->SendQueueLock);
    const BOOL empty = a->SendQueue.Flink == &a->SendQueue;
    NdisReleaseSpinLock(&a->SendQueueLock);
    return empty;
}

NDIS_STATUS WrpSend(NDIS_HANDLE context, PNDIS_PACKET Packet, UINT) {
    auto *a = static_cast<WrpAdapter *>(context);
    if (hDeviceCloseEvent && WaitForSingleObject(hDeviceCloseEvent, 0) == WAIT_OBJECT_0) {
        WrpLog("WrpSend: Device has been removed, return success immediately.\n");
        return NDIS_STATUS_SUCCESS;
    }
    if (Load(a->PacketFilter) == 0) return NDIS_STATUS_SUCCESS;
    qlinserttail(&a->SendQueue, &a->SendQueueLock, PacketLink(Packet), &a->SendQueueEvent);
    return NDIS_STATUS_PENDING;
}

BOOL WrpBuildLinearEthPacket(PNDIS_PACKET packet, BYTE *frame, UINT *length) {
    *length = 0;
    PNDIS_BUFFER buffer = nullptr;
    UINT total = 0;
    NdisQueryPacket(packet, nullptr, nullptr, &buffer, &total);
    if (total < kEthHeader + 1 || total > kEthMaxFrame) return FALSE;
    UINT copied = 0;
    while (buffer) {
        PVOID address = nullptr;
        UINT n = 0;
        NdisQueryBuffer(buffer, &address, &n);
        if (!address) return FALSE;
        if (n != 0) {
            // By subtraction: copied + n may wrap.
            if (n > total - copied) return FALSE;
            std::memcpy(frame + copied, address, n);
            copied += n;
        }
        NdisGetNextBuffer(buffer, &buffer);
    }
    *length = total;
    return TRUE;
}

void WrpIndicateSendComplete(WrpAdapter *a, PNDIS_PACKET packet, BOOL ok) {
    NDIS_STATUS status;
    if (ok) {
        Bump(a->XmitOk);
        status = NDIS_STATUS_SUCCESS;
    } else {
        Bump(a->XmitError);
        status = NDIS_STATUS_FAILURE;
    }
    NDIS_SET_PACKET_STATUS(packet, status);
    NdisMSendComplete(a->MiniportAdapterHandle, packet, status);
}

// ---- receive ----

std::atomic<void (*)(WrpAdapter *)> gWrpIndicateHookForTest;

void WrpIndicateReceive(WrpAdapter *a, const BYTE *frame, UINT length) {
    // A frame must carry more than its header and fit a full Ethernet frame:
    // "length - 14" is not taken of anything shorter.
    if (!frame || length <= kEthHeader || length > kEthMaxFrame) return;
    if (Load(a->PacketFilter) == 0) {
        Bump(a->RcvDropped);
        return;
    }
    ReceiveContext rc{frame + kEthHeader, length - kEthHeader};
    Bump(a->RcvOk);
    if (auto hook = gWrpIndicateHookForTest.load(std::memory_order_relaxed)) hook(a);
    NdisMEthIndicateReceive(a->MiniportAdapterHandle, &rc, const_cast<BYTE *>(frame), kEthHeader,
                            const_cast<BYTE *>(rc.payload), rc.length, rc.length);
    NdisMEthIndicateReceiveComplete(a->MiniportAdapterHandle);
}

NDIS_STATUS WrpTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE, NDIS_HANDLE MiniportReceiveContext,
                            UINT ByteOffset, UINT BytesToTransfer) {
    *BytesTransferred = 0;
    const auto *rc = static_cast<const ReceiveContext *>(MiniportReceiveContext);
    if (!rc || !Packet) return NDIS_STATUS_FAILURE;
    if (ByteOffset > rc->length) return NDIS_STATUS_FAILURE;
    // By subtraction: offset + count may wrap.
    UINT count = BytesToTransfer;
    if (count > rc->length - ByteOffset) count = rc->length - ByteOffset;
    PNDIS_BUFFER first = nullptr;
    NdisQueryPacket(Packet, nullptr, nullptr, &first, nullptr);
    if (!first) return NDIS_STATUS_FAILURE;
    for (PNDIS_BUFFER b = first; b; NdisGetNextBuffer(b, &b))
        if (!b->VirtualAddress) return NDIS_STATUS_FAILURE;
    UINT copied = 0;
    for (PNDIS_BUFFER b = first; b && copied < count; NdisGetNextBuffer(b, &b)) {
        PVOID address = nullptr;
        UINT room = 0;
        NdisQueryBuffer(b, &address, &room);
        const UINT take = room < count - copied ? room : count - copied;
        std::memcpy(address, rc->payload + ByteOffset + copied, take);
        copied += take;
    }
    *BytesTransferred = copied;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace wanbridge
