// The miniport's data path: the send queue and WrpSend, the linearisation and
// completion of a packet, the receive indication and WrpTransferData, and the
// miniport's side of the network data seam (seams.h: the function table the
// network channel's data threads call, installed when the adapter binds).
//
// Binding. The adapter initializes and binds with BindAdapterContext(a); its
// halt unbinds with BindAdapterContext(nullptr), which takes both adapter
// locks (csAdapterTx, then csAdapterRx): it returns once no frame is being
// indicated and no packet sent. The idle check reads only the send queue's
// event, through the handle the bind kept (closed last, in the halt). The
// halt then sets the send queue's event, so a bulk-out thread waiting on it
// wakes and finds the adapter gone, and only then frees anything. An ARP
// answer is indicated inside a send (Tx, then Rx).
#include <cstring>

#include "ndis_miniport.h"
#include "seams.h"

namespace wanbridge {

namespace {

// What the receive indication hands to TransferData: the frame being
// indicated, so concurrent indications (bulk-in thread, ARP answers) never
// share a slot.
struct ReceiveContext {
    const BYTE *payload;
    UINT length;
};

HANDLE PathSendQueueEvent(void *adapter) { return static_cast<WrpAdapter *>(adapter)->SendQueueEvent.hEvent; }

void *PathTakeSendPacket(void *adapter) {
    auto *a = static_cast<WrpAdapter *>(adapter);
    WrpListEntry *l = qlremovenext(&a->SendQueue, &a->SendQueueLock, &a->SendQueueEvent);
    return l ? LinkPacket(l) : nullptr;
}

BOOL PathBuildLinearPacket(void *, void *packet, BYTE *frame, DWORD *length) {
    if (*length < kEthMaxFrame) {
        *length = 0;
        return FALSE;
    }
    UINT n = 0;
    const BOOL ok = WrpBuildLinearEthPacket(static_cast<PNDIS_PACKET>(packet), frame, &n);
    *length = n;
    return ok;
}

void PathSendComplete(void *adapter, void *packet, BOOL success) {
    WrpIndicateSendComplete(static_cast<WrpAdapter *>(adapter), static_cast<PNDIS_PACKET>(packet), success);
}

void PathIndicateReceive(void *adapter, const BYTE *frame, DWORD length) {
    WrpIndicateReceive(static_cast<WrpAdapter *>(adapter), frame, length);
}

const NdisDataPath kMiniportDataPath = {PathSendQueueEvent, PathTakeSendPacket,   PathBuildLinearPacket,
                                        PathSendComplete,   PathIndicateReceive};

}  // namespace

void MiniportBind(WrpAdapter *a) {
    SetNdisDataPath(&kMiniportDataPath);
    BindAdapterContext(a);
}

void MiniportUnbind(WrpAdapter *a) {
    // Waits for an indication and a send still using the adapter.
    BindAdapterContext(nullptr);
    // A bulk-out thread waiting on the queue's event wakes and finds the
    // adapter gone (the event is closed later; a waiter holds the object).
    NdisSetEvent(&a->SendQueueEvent);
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
