// The NDIS miniport of the network mode: the adapter record WrpAdapter, the
// miniport handlers (Wrp...), the send queue, the receive indication, the
// media state that follows the module's packet-data connection, the OIDs
// (ndis_oids.cpp) and the trace file "ndislog.txt".
//
//   ndis_miniport.cpp  DriverEntry, Initialize/Halt, QMI start and stop, link
//                      state, send queue and completions, receive and
//                      TransferData, MAC address, trace file, the binding to
//                      the network channel's data threads (seams.h)
//   ndis_oids.cpp      WrpQueryInfo, WrpSetInfo, GetOidName
#pragma once

#include <atomic>
#include <cstdint>

#include "ce/ndis.h"
#include "wanbridge.h"
#include "data_path.h"

namespace wanbridge {

// Link of a queued packet (the first two pointer-sized words of its
// MiniportReserved area) and the queue head.
struct WrpListEntry {
    WrpListEntry *Flink;
    WrpListEntry *Blink;
};

inline constexpr ULONG kWrpAdapterTag = 0x4D4F4351;
inline constexpr UINT kEthHeader = 14;
inline constexpr UINT kMulticastMax = 32;

struct WrpAdapter {
    NDIS_HANDLE MiniportAdapterHandle;
    ULONG PacketFilter;  // read by the data path: through Relaxed()
    UCHAR ShutdownHandlerRegistered;
    UCHAR PmInitialized;
    WrpListEntry SendQueue;
    NDIS_SPIN_LOCK SendQueueLock;
    NDIS_EVENT SendQueueEvent;
    NDIS_SPIN_LOCK ReceiveLock;
    UCHAR MacAddress[6];
    const UCHAR *LookaheadBuffer;
    ULONG LookaheadLength;
    char Manufacturer[64];
    char Msisdn[64];
    ULONG CurrentRxRate;
    ULONG CurrentTxRate;
    ULONG MaxRxRate;
    ULONG MaxTxRate;
    ULONG MediaDisconnected;
    USHORT ConnectCount;
    USHORT DisconnectCount;
    NDIS_SPIN_LOCK ReconfigLock;
    NDIS_MINIPORT_TIMER ReconfigTimer;
    ULONG ReconfigTimerArmed;
    ULONG ReconfigDelay;
    NDIS_EVENT ReconfigDoneEvent;
    ULONGLONG XmitOk;
    ULONGLONG RcvOk;
    ULONGLONG XmitError;
    ULONGLONG RcvDropped;
    ULONG MulticastCount;
    UCHAR MulticastList[kMulticastMax][6];
    ULONG CurrentLookahead;
    USHORT TransportProtocolType;
    USHORT TransportHeaderOffset;
    ULONG VlanId;
    ULONG InitTimeMs;
};

// Fields written on one thread and read on others without a lock (counters,
// rates, media state, packet filter) are accessed as relaxed atomics.
template <class T>
inline T Load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <class T>
inline void Store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
inline void Bump(T &field) {
    std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed);
}
void ZeroStatistics(WrpAdapter *a);

// ---- the driver's QMI clients as the miniport uses them (tests replace them) ----
struct MiniportQmi {
    BOOL (*GetManufacturer)(char *buffer, DWORD size);
    BOOL (*GetMsisdn)(char *buffer, DWORD size);
    // Registers (callback, context) or, with nulls, unregisters. Taken under
    // the QMI channel's client lock, which the dispatcher holds while it
    // calls a callback: once unregistering returns, no callback runs.
    void (*RegisterPacketStatus)(WdsIndicationCallback callback, void *context);
    void (*RegisterEventReport)(WdsIndicationCallback callback, void *context);
    BOOL (*GetChannelRate)(DWORD *currentRx, DWORD *currentTx, DWORD *maxRx, DWORD *maxTx);
    BOOL (*SetEventReportAsync)(DWORD enable, QmiAnswerCallback callback, void *context);
    BOOL (*GetPacketServiceStatus)(DWORD *status);
    // DTR on the QMI interface (value 0 or 1).
    void (*SetDtr)(DWORD value);
};
const MiniportQmi &DefaultMiniportQmi();
// Null restores the driver's own clients.
void SetMiniportQmiForTest(const MiniportQmi *qmi);

// ---- library-wide state (DllEntry) ----
void MiniportLibraryInit();
void MiniportLibraryRelease();

// ---- handlers ----
extern "C" CE_API NDIS_STATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
BOOLEAN WrpCheckForHang(NDIS_HANDLE context);
void WrpHalt(NDIS_HANDLE context);
NDIS_STATUS WrpInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray,
                          UINT MediumArraySize, NDIS_HANDLE MiniportAdapterHandle,
                          NDIS_HANDLE WrapperConfigurationContext);
NDIS_STATUS WrpReset(PBOOLEAN AddressingReset, NDIS_HANDLE context);
NDIS_STATUS WrpSend(NDIS_HANDLE context, PNDIS_PACKET Packet, UINT Flags);
NDIS_STATUS WrpTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE context,
                            NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer);
void WrpPnPEventNotify(NDIS_HANDLE context, NDIS_DEVICE_PNP_EVENT PnPEvent, PVOID InformationBuffer,
                       ULONG InformationBufferLength);
void WrpShutDown(PVOID context);
NDIS_STATUS WrpQueryInfo(NDIS_HANDLE context, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                         PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS WrpSetInfo(NDIS_HANDLE context, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                       PULONG BytesRead, PULONG BytesNeeded);
NDIS_STATUS SetPacketFilter(WrpAdapter *a, ULONG filter);
NDIS_STATUS SetMulticastList(WrpAdapter *a, const void *buffer, ULONG length, PULONG BytesRead,
                             PULONG BytesNeeded);
const char *GetOidName(NDIS_OID oid, char *scratch, size_t scratchSize);

BOOL WrpQmiInitialize(WrpAdapter *a);
void WrpQmiShutdown(WrpAdapter *a);

// ---- send queue and the data path ----
WrpListEntry *qlremovenext(WrpListEntry *head, PNDIS_SPIN_LOCK lock, PNDIS_EVENT event);
void qlinserttail(WrpListEntry *head, PNDIS_SPIN_LOCK lock, WrpListEntry *link, PNDIS_EVENT event);
// Installs the miniport's functions as the network data seam and binds `a`
// to the network channel and the QMI record (initialize).
void MiniportBind(WrpAdapter *a);
// Takes the adapter out of both and wakes the bulk-out thread (halt).
void MiniportUnbind(WrpAdapter *a);
inline WrpListEntry *PacketLink(PNDIS_PACKET p) { return reinterpret_cast<WrpListEntry *>(p->MiniportReserved); }
inline PNDIS_PACKET LinkPacket(WrpListEntry *l) {
    return reinterpret_cast<PNDIS_PACKET>(reinterpret_cast<BYTE *>(l) - offsetof(NDIS_PACKET, MiniportReserved));
}
BOOL WrpBuildLinearEthPacket(PNDIS_PACKET packet, BYTE *frame, UINT *length);
void WrpIndicateSendComplete(WrpAdapter *a, PNDIS_PACKET packet, BOOL ok);
void WrpIndicateReceive(WrpAdapter *a, const BYTE *frame, UINT length);

// ---- WDS callbacks and the reconfiguration timer ----
void WrpWdsEventReportInd(void *adapter, const BYTE *message, DWORD length);
void WrpWdsGetPacketServiceStatusInd(void *adapter, const BYTE *message, DWORD length);
void WrpWdsSetEventReportResp(void *adapter, const BYTE *response, DWORD length);
void WrpReconfigTimerDpc(PVOID s1, PVOID adapter, PVOID s2, PVOID s3);

// Pure parsers of the two WDS indications (also the fuzz target's subjects).
struct PacketStatus {
    BYTE status;
    BYTE reconfigure;
};
// The connection status and reconfiguration flag of a packet-service-status
// indication (`message` from its message id on): TLV 0x01 looked up by type
// within the message's bytes, with at least its two value bytes. FALSE when
// the indication is malformed.
BOOL ParsePacketStatusIndication(const BYTE *message, DWORD length, PacketStatus *out);
struct EventReportRates {
    BOOL haveRates;
    DWORD txRate;
    DWORD rxRate;
    BOOL complete;  // walked to the end without an unknown or truncated TLV
};
// Walks an event-report indication as the miniport reads it: the message's
// own length must be the bytes after its 4-byte header; the channel-rate TLV
// 0x16 gives the rates; a TLV that does not fit the remaining bytes or an
// unknown type ends the walk. FALSE when the length check fails (nothing read).
BOOL ParseEventReportIndication(const BYTE *message, DWORD length, EventReportRates *out);

// ---- MAC address ----
inline constexpr UCHAR kDefaultMac[6] = {0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00};
// The value's conversion; FALSE (nothing written) for values of more than 13
// or fewer than 12 characters.
BOOL ConvertMacAddress(const WCHAR *value, UINT chars, UCHAR mac[6]);

// ---- trace file ----
void WrpLog(const char *format, ...);
void WrpOpenTrace();
void WrpCloseTrace();

// ---- test views ----
// Called by WrpIndicateReceive just before NDIS gets the frame (tests make a
// second indication there).
extern std::atomic<void (*)(WrpAdapter *)> gWrpIndicateHookForTest;
WrpAdapter *WrpCurrentAdapter();
BYTE WrpGetCardCount();

}  // namespace wanbridge
