// RIL mode: the direct-IP channel on the QMI interface's bulk pipes
// (direct_ip.cpp) and the ZQD_ hand-over device with its two pools
// (zqd_port.cpp). The records exchanged with the RIL are in
// wanbridge_rilndis.h.
//
// Locks: csDirectIp (library lifetime) guards gDirectIp.pRilContext and every
// use of the context's callbacks and pools by the direct-IP threads and the
// RIL's calls; ZQD_Deinit unlinks the context under it before it destroys
// anything. Then the context lock (open handle), a handle's lock, the out
// pool's status lock (status decisions and their delivery, in order), its
// free-list and queue locks, the packet pool's lock, in that order.
#pragma once

#include "data_path.h"
#include "wanbridge_rilndis.h"

namespace wanbridge {

inline constexpr DWORD kRilPoolSize = 92;
inline constexpr DWORD kEthHeader = 14;
inline constexpr DWORD kRilXoffAbove = 80;  // XOFF once 81 or more are in use
inline constexpr DWORD kRilXonBelow = 40;   // XON once 39 or fewer are in use

// ---- pools --------------------------------------------------------------------------------------
inline constexpr DWORD kRilGuardBytes = 16;

struct RilPacketElement {
    RilPacketElement *pNext, *pPrev;
    DWORD dwInUse;  // 1 while the packet is out of the pool
    RilNdisPacket packet;
    BYTE ethRoom[kEthHeader];  // the Ethernet header of a frame received into the packet
    BYTE data[1502];
    BYTE guard[kRilGuardBytes];  // poisoned under ASan: a write past the data room is caught
};

class RilPacketPool {
public:
    RilPacketPool();
    virtual ~RilPacketPool();
    RilNdisPacket *Allocate();
    // False (nothing changed) for a pointer that is not an element's packet
    // currently out of this pool.
    bool Free(RilNdisPacket *packet);
    void SetContextId(DWORD id);
    DWORD InUse();
    // The element's Ethernet room in front of a packet's data (the receive buffer).
    static BYTE *FrameOf(RilNdisPacket *packet);
    // References: the context's, and one per packet the bulk IN thread holds
    // across passes; the last release deletes the pool.
    void AddRef();
    void Release();
    const RilPacketElement *Elements() const { return elements_; }

private:
    RilPacketElement elements_[kRilPoolSize];
    RilPacketElement *freeHead_ = nullptr, *freeTail_ = nullptr;
    CRITICAL_SECTION cs_;
    DWORD contextId_ = 0xFFFFFFFF;
    DWORD inUse_ = 0;
    LONG refs_ = 1;
};

struct RilOutContext {
    RilOutContext *pNext, *pPrev;
    RilNdisPacket *pPacket;
    void *hTransfer;
    DWORD dwFrameLength;
    DWORD dwInUse;  // 1 from Allocate to Free
    BYTE frame[kEthMaxFrame];
};

class RilOutContextPool {
public:
    RilOutContextPool();
    virtual ~RilOutContextPool();
    bool Valid() const { return queueEvent_ != nullptr; }
    RilOutContext *Allocate();
    bool Free(RilOutContext *context);
    void QueueSend(RilOutContext *context);
    RilOutContext *DequeueSend();
    bool QueueEmpty();
    HANDLE QueueEvent() const { return queueEvent_; }
    void SetDevicePresent(bool present);
    bool DevicePresent();
    void SetStatusCallback(PFN_NDIS_STATUS callback, PVOID context);
    void SetContextId(DWORD id);
    DWORD InUse();
    bool XoffSent();
    // As the packet pool's: the context's reference and one per send the
    // bulk OUT thread has in flight.
    void AddRef();
    void Release();

private:
    void SendStatus(DWORD flow);

    RilOutContext contexts_[kRilPoolSize];
    RilOutContext *freeHead_ = nullptr, *freeTail_ = nullptr;
    CRITICAL_SECTION csFree_;
    RilOutContext *queueHead_ = nullptr, *queueTail_ = nullptr;
    CRITICAL_SECTION csQueue_;
    HANDLE queueEvent_ = nullptr;
    DWORD inUse_ = 0;
    DWORD xoffSent_ = 0;
    DWORD devicePresent_ = 0;  // under csQueue_
    PFN_NDIS_STATUS pfnStatus_ = nullptr;
    PVOID statusContext_ = nullptr;
    DWORD contextId_ = 0xFFFFFFFF;
    // Held from a flow-control decision through its delivery, so the RIL
    // sees XOFF and XON in the order they were decided.
    CRITICAL_SECTION csStatus_;
    LONG refs_ = 1;
};

// ---- the radio-interface context and the open handle -----------------------------------------------
struct RilNdisContext;

struct ZQD_OPEN_INFO {
    RilNdisContext *pContext;
    CRITICAL_SECTION cs;
    DWORD dwInProgress;
};

struct DirectIpChannel;

struct RilNdisContext {
    CRITICAL_SECTION csContext;
    ZQD_OPEN_INFO *pOpen;
    PFN_NDIS_TRANSMIT_COMPLETE pfnNdisTransmitCompleteCB;
    PFN_NDIS_RECEIVING_PACKET pfnNdisReceivingPacketCB;
    PFN_NDIS_STATUS pfnNdisStatusCB;
    PVOID pRilCallbackContext;
    PVOID pSpare;
    RilPacketPool *pPacketPool;
    RilOutContextPool *pOutPool;
    DirectIpChannel *pChannel;
};

// ---- the direct-IP channel ----------------------------------------------------------------------
struct DirectIpChannel {
    // Function, endpoints and their addresses, interface number, pipes,
    // threads, ready, stop and completion events: the data threads' record.
    ModemChannel ch;
    RilNdisContext *pRilContext;  // set by ZQD_Init, kept across attaches
    BOOL bSetUp;                  // between InitializeDirectIpChannel and CleanupDirectIpChannel
    RilPacketPool *pHeldPool;     // the pool of the packet the no-TLP IN thread holds
    RilNdisPacket *pHeldPacket;
};

extern DirectIpChannel gDirectIp;
extern CRITICAL_SECTION csDirectIp;
// Set when ZQD_Init or ZQD_Deinit changed the context (the OUT thread
// re-reads its queue event).
extern HANDLE hRilContextEvent;
void InitializeDirectIpLocks();
void DeleteDirectIpLocks();

// The driver's frames to the module.
inline constexpr DWORD kDhcpFrameLength = 342;
extern BYTE DhcpDiscoverFrame[kDhcpFrameLength];
extern BYTE DhcpRequestFrame[kDhcpFrameLength];

// Receive handlers.
void ParseAndAddToRil(const BYTE *bytes, DWORD length, ModemChannel *channel);
void EthernetFrameHandlerRil(const BYTE *frame, DWORD length, ModemChannel *channel);
// `frame` is the whole received frame (header in the 14 bytes before the
// packet's data), `received` the transfer's byte count. Sets *held to null
// when the packet went to the RIL.
void EthernetFrameHandlerRilPacket(DirectIpChannel *channel, RilNdisPacket **held, DWORD received);

// What a frame from the module is, read within `length` bytes (no TLP:
// also the DHCP reply's message type and addresses).
struct ModuleFrameInfo {
    enum Kind { Other, ArpRequest, ArpOther, Ipv4 } kind = Other;
    bool dhcpReply = false;  // an IPv4 DHCP reply with option 53 of length 1
    BYTE dhcpType = 0;
    BYTE yiaddr[4] = {};
    BYTE siaddr[4] = {};
};
ModuleFrameInfo ClassifyModuleFrame(const BYTE *frame, DWORD length);
// Fills DhcpRequestFrame from an offer (UDP checksum 0).
void FillDhcpRequest(const BYTE yiaddr[4], const BYTE siaddr[4]);

void ReleasePendingRilPackets(DirectIpChannel *channel);
DWORD BulkInDirectIpThread(LPVOID channel);
DWORD BulkInDirectIpNoTlpThread(LPVOID channel);
DWORD BulkOutDirectIpThread(LPVOID channel);
DWORD InterruptDirectIpThread(LPVOID channel);

// ---- the RIL's functions and the ZQD_ device --------------------------------------------------------
void RilNdisSendPacket(RilNdisPacket *packet);
void RilNdisReceivePacketDone(RilNdisPacket *packet);

namespace testing {
// ZQD_Init fails its Nth allocation (1 the context, 2 the out pool, 3 the
// packet pool); 0 none.
extern int gZqdFailAllocation;
// Live contexts and pools (both kinds).
extern LONG gZqdLiveObjects;
}  // namespace testing

}  // namespace wanbridge

extern "C" {
CE_API DWORD_PTR ZQD_Init(LPCWSTR registryPath, LPCVOID busContext);
CE_API BOOL ZQD_Deinit(DWORD_PTR context);
CE_API DWORD_PTR ZQD_Open(DWORD_PTR context, DWORD access, DWORD share);
CE_API BOOL ZQD_Close(DWORD_PTR handle);
CE_API DWORD ZQD_Read(DWORD_PTR handle, LPVOID buffer, DWORD count);
CE_API DWORD ZQD_Write(DWORD_PTR handle, LPCVOID buffer, DWORD count);
CE_API DWORD ZQD_Seek(DWORD_PTR handle, LONG amount, DWORD type);
CE_API BOOL ZQD_IOControl(DWORD_PTR handle, DWORD code, PBYTE in, DWORD inLength, PBYTE out, DWORD outLength,
                          PDWORD returned);
}
