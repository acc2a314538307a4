// The hand-over between the radio interface layer (RIL) and Wanbridge's
// ZQD_ device: device-control codes, the records exchanged and the
// functions each side calls. The RIL opens "ZQD1:", fetches the driver's two
// functions with IOCTL_RILNDIS_GET_FN_PTR, hands over its three callbacks and
// a context with IOCTL_RILNDIS_SET_CB_FN_PTR and from then on calls directly.
//
// Layouts. The records keep their fields in order; pointer fields are
// pointer-sized, so on a 64-bit host the sizes are:
//   IOCTL_RILNDIS_GET_FN_PTR   in: u32 context id (>= 4 bytes);
//                              out: two function pointers (RILNDIS_FN_PTRS,
//                              16 bytes; returned length 16)
//   IOCTL_RILNDIS_SET_CB_FN_PTR in: four pointer-sized words (RILNDIS_CB_PTRS,
//                              32 bytes)
//   RilNdisPacket              u32 context id, u32 size, u32 buffer count,
//                              then per buffer a byte pointer and a u32 count
//                              (RILNDIS_BUFFER, 16 bytes with its padding);
//                              size = sizeof(RilNdisPacket) with one
//                              descriptor (32 bytes)
//   RILNDIS_STATUS             four u32: context id, 16, 2, 0 XOFF / 1 XON
// A packet of several buffers is laid out as RilNdisPacket with its
// descriptor array extended past the first (RilNdisPacketOf<N>).
#pragma once

#include <cstddef>

#include "windows.h"

inline constexpr DWORD IOCTL_RILNDIS_GET_FN_PTR = 0x001B00A0;
inline constexpr DWORD IOCTL_RILNDIS_SET_CB_FN_PTR = 0x001B00A4;

inline constexpr DWORD RILNDIS_STATUS_FLOW = 2;
inline constexpr DWORD RILNDIS_XOFF = 0;
inline constexpr DWORD RILNDIS_XON = 1;

// The largest IP packet the driver sends (1514-byte Ethernet frame).
inline constexpr DWORD RILNDIS_MAX_IP_PACKET = 1500;

struct RILNDIS_BUFFER {
    BYTE *pbyBytes;
    DWORD cByteCount;
};

struct RilNdisPacket {
    DWORD dwContextId;
    DWORD dwSize;
    DWORD cBufferCount;
    RILNDIS_BUFFER NDISBuffer[1];
};

// A packet with room for N buffer descriptors (the RIL's own sends).
template <DWORD N>
struct RilNdisPacketOf {
    DWORD dwContextId;
    DWORD dwSize;
    DWORD cBufferCount;
    RILNDIS_BUFFER NDISBuffer[N];
    RilNdisPacket *Packet() { return reinterpret_cast<RilNdisPacket *>(this); }
};
static_assert(offsetof(RilNdisPacketOf<2>, NDISBuffer) == offsetof(RilNdisPacket, NDISBuffer));

struct RILNDIS_STATUS {
    DWORD dwContextId;
    DWORD dwSize;
    DWORD dwStatusType;
    DWORD dwFlowControl;  // RILNDIS_XOFF or RILNDIS_XON
};

typedef void (*PFN_NDIS_SEND_PACKET)(RilNdisPacket *packet);
typedef void (*PFN_NDIS_RECEIVE_PACKET_DONE)(RilNdisPacket *packet);
typedef void (*PFN_NDIS_TRANSMIT_COMPLETE)(PVOID context, RilNdisPacket *packet);
typedef void (*PFN_NDIS_RECEIVING_PACKET)(PVOID context, RilNdisPacket *packet);
typedef void (*PFN_NDIS_STATUS)(PVOID context, RILNDIS_STATUS *status);

// IOCTL_RILNDIS_GET_FN_PTR's output.
struct RILNDIS_FN_PTRS {
    PFN_NDIS_SEND_PACKET pfnNdisSendPacket;
    PFN_NDIS_RECEIVE_PACKET_DONE pfnNdisReceivePacketDone;
};

// IOCTL_RILNDIS_SET_CB_FN_PTR's input.
struct RILNDIS_CB_PTRS {
    PFN_NDIS_TRANSMIT_COMPLETE pfnNdisTransmitCompleteCB;
    PFN_NDIS_RECEIVING_PACKET pfnNdisReceivingPacketCB;
    PFN_NDIS_STATUS pfnNdisStatusCB;
    PVOID pRilCallbackContext;
};
