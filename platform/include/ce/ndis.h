// NDIS 5.1 miniport interface of the emulated platform, as a miniport driver
// includes it ("ndis.h"). Records and macros are the platform's own; the
// numbers (status values, object identifiers, media, flags) are those of the
// NDIS binary interface. Pointer-sized fields follow the host's pointers.
//
// What the platform implements behind these names is described in
// docs/architecture.md ("NDIS"); the protocol side used by tests and the
// launcher is ce/ndis_control.h.
#pragma once

#include <cstring>

#include "ce/kernel.h"
#include "ce/types.h"

// ---- basic types -----------------------------------------------------------
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
// Signed, so a status with the top bit set (0xC0000001) is negative once cast, while success,
// pending and the informational values stay at zero or above. Compare with the cast names, not raw
// literals: in a 64-bit long, 0xC0000001L is positive and would not match.
typedef LONG NDIS_STATUS, *PNDIS_STATUS;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef ULONG NDIS_ERROR_CODE, *PNDIS_ERROR_CODE;

// A counted string whose two lengths are in bytes, not characters. NDIS_STRING_CONST("MACAddress")
// gives Length 20 and MaximumLength 22: ten two-byte characters, then the terminator. Divide
// Length by sizeof(WCHAR) before using it as an index. A Buffer made by that macro points into a
// string literal behind a const_cast, so writing through it is undefined.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING, NDIS_STRING, *PNDIS_STRING;

// A constant NDIS_STRING from a narrow literal: NDIS_STRING_CONST("MACAddress").
#define NDIS_STRING_CONST(x) \
    { static_cast<USHORT>(sizeof(u"" x) - sizeof(WCHAR)), static_cast<USHORT>(sizeof(u"" x)), const_cast<PWSTR>(u"" x) }

// The driver object and registry path DriverEntry receives (opaque to the driver).
typedef struct _DRIVER_OBJECT {
    PVOID Reserved[4];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// ---- status values -----------------------------------------------------------
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
// Not zero, yet not a failure: the operation goes on and its result comes later. A miniport that
// returns this from its send handler keeps the packet until it calls NdisMSendComplete, so a plain
// test against NDIS_STATUS_SUCCESS must not take the failure path here.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001L)
#define NDIS_STATUS_NOT_COPIED ((NDIS_STATUS)0x00010002L)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
// This and the disconnect value are reported as the GeneralStatus of NdisMIndicateStatus rather
// than returned from a handler. The top bits are 01, so both are positive and can't be mistaken
// for errors by a sign test.
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#define NDIS_STATUS_OPEN_FAILED ((NDIS_STATUS)0xC0010007L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
// Goes with the BytesNeeded argument of the query and set handlers: the handler stores the size it
// wants there, so that the caller can repeat the request with a large enough buffer.
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)

// Error log codes (NdisWriteErrorLogEntry).
#define NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION ((NDIS_ERROR_CODE)0xC0001391L)
// NDIS_ERROR_CODE is unsigned while NDIS_STATUS is signed, so these codes go to the error log call
// and should not be mixed with handler return values.
#define NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER ((NDIS_ERROR_CODE)0xC0001393L)

// ---- media, hardware and media states ------------------------------------
typedef enum _NDIS_MEDIUM {
    // Zero is a real medium, so a zero-filled NDIS_MEDIUM reads as Ethernet and not as "unset".
    // The values are spelled out because they cross the binary interface as plain numbers;
    // inserting one in the middle must not shift the others.
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    NdisMediumArcnetRaw = 6,
    NdisMediumArcnet878_2 = 7,
    NdisMediumAtm = 8,
    NdisMediumWirelessWan = 9,
    NdisMediumIrda = 10,
    NdisMediumBpc = 11,
    NdisMediumCoWan = 12,
    NdisMedium1394 = 13,
    // One past the last medium, here 14; a bound for range checks, not a medium to report.
    NdisMediumMax
} NDIS_MEDIUM, *PNDIS_MEDIUM;

typedef enum _NDIS_HARDWARE_STATUS {
    NdisHardwareStatusReady = 0,
    NdisHardwareStatusInitializing = 1,
    NdisHardwareStatusReset = 2,
    NdisHardwareStatusClosing = 3,
    NdisHardwareStatusNotReady = 4
} NDIS_HARDWARE_STATUS;

// Connected is 0, the reverse of a boolean: testing the value as "is connected" gives the wrong
// answer. A query of OID_GEN_MEDIA_CONNECT_STATUS returns one of these.
typedef enum _NDIS_MEDIA_STATE { NdisMediaStateConnected = 0, NdisMediaStateDisconnected = 1 } NDIS_MEDIA_STATE;

typedef enum _NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
    NdisInterfaceTurboChannel = 4,
    NdisInterfacePci = 5,
    // The jump from 5 to 8 is part of the numbering, so this value must stay explicit; left to the
    // compiler it would become 6.
    NdisInterfacePcMcia = 8
} NDIS_INTERFACE_TYPE;

// The numbers run one ahead of the names: D0 is 1 and D3 is 4, because 0 is kept for
// "unspecified". Use the names, since storing 3 to mean D3 would select D2.
typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
    NdisDeviceStateMaximum = 5
} NDIS_DEVICE_POWER_STATE;

// Each field names the lowest power state from which that event can still wake the device.
// NdisDeviceStateUnspecified, which a zeroed record holds, says that this kind of wake-up is not
// supported.
typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES;

// 16 bytes: flags and the three wake-up states.
typedef struct _NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;

typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    // The device is already gone when this arrives, so a handler must not expect the hardware to
    // answer; the query events above and below come before the change instead.
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
    NdisDevicePnPEventMaximum = 6
} NDIS_DEVICE_PNP_EVENT;

// ---- packet filter, MAC options, attributes -----------------------------
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001u
// Filter values are single bits to be combined: directed, multicast and broadcast together are 0x1
// | 0x2 | 0x8 = 0xB. Test them with &, not ==. This bit accepts only the groups set through
// OID_802_3_MULTICAST_LIST, whereas the next one accepts every group address.
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002u
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004u
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008u
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010u
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020u

// Bits a miniport combines in its answer to OID_GEN_MAC_OPTIONS. They are promises about its
// receive and loopback behaviour that the protocol side may rely on, so set a bit only when the
// driver keeps it.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001u
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002u
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004u
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008u

// Bits for the AttributeFlags argument of NdisMSetAttributesEx, separate from the MAC options
// above although the low values coincide.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001u
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002u
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000004u
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008u
// A deserialized miniport does its own locking: its handlers can be entered at the same time from
// several threads, so shared queues and state need a spin lock. Value 0x10 is not declared here,
// so this bit doesn't follow from the one before it.
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020u

// Bytes in one Ethernet address. Address lists are packed without padding, so three multicast
// addresses take 18 bytes and a list whose length is not a multiple of 6 is malformed.
#define ETH_LENGTH_OF_ADDRESS 6

// ---- object identifiers ------------------------------------------------------
#define OID_GEN_SUPPORTED_LIST 0x00010101u
#define OID_GEN_HARDWARE_STATUS 0x00010102u
#define OID_GEN_MEDIA_SUPPORTED 0x00010103u
#define OID_GEN_MEDIA_IN_USE 0x00010104u
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105u
// Counts the payload without the link header, while OID_GEN_MAXIMUM_TOTAL_SIZE includes it. For
// standard Ethernet these are 1500 and 1514; swapping them makes the protocol side build frames
// that are too long or waste room.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106u
// The answer is in units of 100 bits per second: a 100 Mbit/s link reports 1,000,000.
#define OID_GEN_LINK_SPEED 0x00010107u
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108u
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109u
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010Au
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010Bu
#define OID_GEN_VENDOR_ID 0x0001010Cu
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010Du
// Set with a combination of the NDIS_PACKET_TYPE bits. A filter of 0 is valid and means that no
// received frames are wanted.
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010Eu
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010Fu
// The NDIS version the driver is written for, major number in the high byte: 5.1 is 0x0501. The
// driver's own release number belongs to OID_GEN_VENDOR_DRIVER_VERSION.
#define OID_GEN_DRIVER_VERSION 0x00010110u
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111u
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112u
#define OID_GEN_MAC_OPTIONS 0x00010113u
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114u
// The largest number of packets the miniport takes in one call of its send-packets handler.
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115u
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116u
#define OID_GEN_SUPPORTED_GUIDS 0x00010117u
#define OID_GEN_NETWORK_LAYER_ADDRESSES 0x00010118u
#define OID_GEN_TRANSPORT_HEADER_OFFSET 0x00010119u
#define OID_GEN_MEDIA_CAPABILITIES 0x00010201u
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202u
#define OID_GEN_MACHINE_NAME 0x0001021Au
#define OID_GEN_VLAN_ID 0x0001021Cu

// From here the general identifiers name running counters and statistics rather than properties or
// settings.
#define OID_GEN_XMIT_OK 0x00020101u
#define OID_GEN_RCV_OK 0x00020102u
#define OID_GEN_XMIT_ERROR 0x00020103u
#define OID_GEN_RCV_ERROR 0x00020104u
#define OID_GEN_RCV_NO_BUFFER 0x00020105u
#define OID_GEN_DIRECTED_BYTES_XMIT 0x00020201u
#define OID_GEN_DIRECTED_FRAMES_XMIT 0x00020202u
#define OID_GEN_MULTICAST_BYTES_XMIT 0x00020203u
#define OID_GEN_MULTICAST_FRAMES_XMIT 0x00020204u
#define OID_GEN_BROADCAST_BYTES_XMIT 0x00020205u
#define OID_GEN_BROADCAST_FRAMES_XMIT 0x00020206u
#define OID_GEN_DIRECTED_BYTES_RCV 0x00020207u
#define OID_GEN_DIRECTED_FRAMES_RCV 0x00020208u
#define OID_GEN_MULTICAST_BYTES_RCV 0x00020209u
#define OID_GEN_MULTICAST_FRAMES_RCV 0x0002020Au
#define OID_GEN_BROADCAST_BYTES_RCV 0x0002020Bu
#define OID_GEN_BROADCAST_FRAMES_RCV 0x0002020Cu
#define OID_GEN_RCV_CRC_ERROR 0x0002020Du
#define OID_GEN_TRANSMIT_QUEUE_LENGTH 0x0002020Eu
#define OID_GEN_GET_TIME_CAPS 0x0002020Fu
#define OID_GEN_GET_NETCARD_TIME 0x00020210u
#define OID_GEN_NETCARD_LOAD 0x00020211u
#define OID_GEN_DEVICE_PROFILE 0x00020212u
#define OID_GEN_INIT_TIME_MS 0x00020213u
#define OID_GEN_RESET_COUNTS 0x00020214u
#define OID_GEN_MEDIA_SENSE_COUNTS 0x00020215u

// The address burnt into the adapter; the next identifier is the one in use, which can differ when
// configuration overrides it. Both are ETH_LENGTH_OF_ADDRESS bytes.
#define OID_802_3_PERMANENT_ADDRESS 0x01010101u
#define OID_802_3_CURRENT_ADDRESS 0x01010102u
// A set replaces the whole list and doesn't add to it, so an empty list removes all groups. The
// entry count is the byte length divided by ETH_LENGTH_OF_ADDRESS: 24 bytes are four addresses.
#define OID_802_3_MULTICAST_LIST 0x01010103u
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104u
#define OID_802_3_MAC_OPTIONS 0x01010105u
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101u
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102u
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103u
#define OID_802_3_XMIT_DEFERRED 0x01020201u
#define OID_802_3_XMIT_MAX_COLLISIONS 0x01020202u
#define OID_802_3_RCV_OVERRUN 0x01020203u
#define OID_802_3_XMIT_UNDERRUN 0x01020204u
#define OID_802_3_XMIT_HEARTBEAT_FAILURE 0x01020205u
#define OID_802_3_XMIT_TIMES_CRS_LOST 0x01020206u
#define OID_802_3_XMIT_LATE_COLLISIONS 0x01020207u

#define OID_TCP_TASK_OFFLOAD 0xFC010201u

#define OID_PNP_CAPABILITIES 0xFD010100u
// The buffer carries an NDIS_DEVICE_POWER_STATE, so full power arrives as 1, not 0.
#define OID_PNP_SET_POWER 0xFD010101u
#define OID_PNP_QUERY_POWER 0xFD010102u
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103u
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104u
#define OID_PNP_ENABLE_WAKE_UP 0xFD010106u

// ---- buffers and packets -------------------------------------------------
// A buffer descriptor: one piece of a packet's data, chained through Next.
typedef struct _NDIS_BUFFER {
    // Null in the last descriptor of a chain; the loop in NdisQueryPacket stops on nothing else,
    // so a chain linked back to itself would never end.
    struct _NDIS_BUFFER *Next;
    PVOID VirtualAddress;
    UINT Length;
    UINT Reserved;
} NDIS_BUFFER, *PNDIS_BUFFER;

typedef struct _NDIS_PACKET_PRIVATE {
    // The counts and the total length in this record are not read by NdisQueryPacket, which works
    // them out from the chain each time. Changing a figure here therefore doesn't change what a
    // query reports.
    UINT PhysicalCount;
    UINT TotalLength;
    // First descriptor, null for a packet without data. Head and Tail describe one chain, so code
    // that adds or removes an end descriptor must keep the two in step.
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    PVOID Owner;  // the platform's record of the packet
    UINT Count;
    ULONG Flags;
} NDIS_PACKET_PRIVATE;

// Out-of-band data of a packet (the status a miniport stores before completing it).
typedef struct _NDIS_PACKET_OOB_DATA {
    // Gives each packet a result of its own, which matters for the send-packets handler because
    // that handler returns void. Store it before completing the packet: afterwards the packet
    // belongs to its sender again and may be reused.
    NDIS_STATUS Status;
    UINT HeaderSize;
} NDIS_PACKET_OOB_DATA;

typedef struct _NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    // The miniport's own area (a queued packet can be linked through it).
    alignas(PVOID) UCHAR MiniportReserved[2 * sizeof(PVOID)];
    // The areas are byte arrays, which need alignas so that a driver can overlay pointers or a
    // small record on them. Each size follows the host's pointers: 8 bytes here and 16 in
    // MiniportReserved on a 64-bit host. A larger overlay would run on into the next area, so
    // check its sizeof at compile time.
    alignas(PVOID) UCHAR MiniportReservedEx[sizeof(PVOID)];
    // Belongs to the platform; a miniport keeps its own data in the two areas before it.
    alignas(PVOID) UCHAR WrapperReserved[2 * sizeof(PVOID)];
    NDIS_PACKET_OOB_DATA Oob;
    // Belongs to the protocol side that made the packet; a miniport must leave it unchanged while
    // it holds the packet.
    alignas(PVOID) UCHAR ProtocolReserved[4 * sizeof(PVOID)];
} NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;

// An assignment expression that evaluates each argument once. It only records the status;
// completing the packet is a separate step.
#define NDIS_SET_PACKET_STATUS(_P, _S) ((_P)->Oob.Status = (_S))
#define NDIS_GET_PACKET_STATUS(_P) ((_P)->Oob.Status)
#define NDIS_SET_PACKET_HEADER_SIZE(_P, _S) ((_P)->Oob.HeaderSize = (_S))
#define NDIS_GET_PACKET_HEADER_SIZE(_P) ((_P)->Oob.HeaderSize)

// Packet and buffer queries. Every out-pointer may be NULL.
inline void NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                            PNDIS_BUFFER *FirstBuffer, PUINT TotalPacketLength) {
    // Head is handed out as it is, so the caller receives null for an empty packet.
    if (FirstBuffer) *FirstBuffer = Packet->Private.Head;
    // A caller that wants only the first buffer skips the walk along the chain.
    if (PhysicalBufferCount || BufferCount || TotalPacketLength) {
        UINT count = 0, total = 0;
        // Recounts from the descriptors. A 14-byte header followed by a 46-byte payload gives
        // count 2 and total 60; a packet without buffers gives 0 and 0. The chain must not change
        // during the walk, as no lock is taken here.
        for (PNDIS_BUFFER b = Packet->Private.Head; b; b = b->Next) {
            ++count;
            total += b->Length;
        }
        // Each descriptor counts as one physical piece, so this figure equals BufferCount even if
        // the data crosses a page boundary.
        if (PhysicalBufferCount) *PhysicalBufferCount = count;
        if (BufferCount) *BufferCount = count;
        if (TotalPacketLength) *TotalPacketLength = total;
    }
}
// Reads just this one descriptor; the packet's total needs NdisQueryPacket. Buffer itself must be
// valid.
inline void NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length) {
    if (VirtualAddress) *VirtualAddress = Buffer->VirtualAddress;
    if (Length) *Length = Buffer->Length;
}
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// The priority is unnamed and has no effect: the descriptor already holds a usable address, so
// nothing has to be mapped. The result is the same as that of NdisQueryBuffer, and a driver's null
// check on the address can stay.
inline void NdisQueryBufferSafe(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length, MM_PAGE_PRIORITY) {
    NdisQueryBuffer(Buffer, VirtualAddress, Length);
}
// Stores null after the last descriptor, which is what ends a driver's own walk along a packet.
inline void NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER *NextBuffer) {
    *NextBuffer = CurrentBuffer->Next;
}
#define NdisBufferLength(_B) ((_B)->Length)
#define NdisBufferVirtualAddress(_B) ((_B)->VirtualAddress)

// ---- memory helpers --------------------------------------------------------
#define NdisZeroMemory(_D, _L) std::memset((_D), 0, (_L))
// The arguments come as destination, length, fill, and the macro swaps the last two for memset.
// Calling it in memset's order would fill the wrong number of bytes.
#define NdisFillMemory(_D, _L, _F) std::memset((_D), (_F), (_L))
// Uses memmove, so source and destination may overlap, as when a payload is shifted within its own
// buffer.
#define NdisMoveMemory(_D, _S, _L) std::memmove((_D), (_S), (_L))
// True when the ranges are equal, unlike the bare memcmp result, which is zero then.
#define NdisEqualMemory(_A, _B, _L) (std::memcmp((_A), (_B), (_L)) == 0)

// ---- spin locks and events -------------------------------------------------
// A spin lock is a critical section of the platform (a kernel wait when taken).
typedef struct _NDIS_SPIN_LOCK {
    // Taking a contended lock can put the thread to sleep, so keep the guarded sections short and
    // release on every return path.
    CRITICAL_SECTION Lock;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

// An NDIS event is a manual-reset kernel event; `hEvent` may be waited on with
// the kernel's waits beside other handles.
typedef struct _NDIS_EVENT {
    // Manual reset means that the event stays set after a wait has succeeded: later waits return
    // at once until NdisResetEvent is called.
    HANDLE hEvent;
} NDIS_EVENT, *PNDIS_EVENT;

// ---- timers ------------------------------------------------------------------
typedef void (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                     PVOID SystemSpecific3);
// The record lives in the miniport's memory; the platform keeps the timer's
// state by its address.
typedef struct _NDIS_MINIPORT_TIMER {
    // Since the platform finds the timer by the address of this record, don't copy or move it
    // after initialization, and cancel the timer before freeing the memory that holds it.
    PNDIS_TIMER_FUNCTION MiniportTimerFunction;
    // Handed to the timer function as its second argument, FunctionContext; the object it points
    // to must outlive the last possible call.
    PVOID MiniportTimerContext;
    NDIS_HANDLE Miniport;
    PVOID Reserved;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

// ---- configuration -------------------------------------------------------------
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
    // A 16-bit byte count, so one binary value holds at most 65535 bytes.
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA, NDIS_BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    // Tells which union member is valid: IntegerData for the two integer types, StringData for
    // string and multi-string, BinaryData for binary. Check it before reading, because a string
    // read as IntegerData would give part of its length fields.
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// ---- miniport characteristics (NDIS 5.1) -----------------------------------------
typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// Undoes what Initialize set up. Timers must be cancelled and pending work finished before the
// adapter context is freed, or a late callback would use released memory.
typedef void (*W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// The choice of medium is returned as an index into MediumArray, not as the medium's value: with
// {NdisMedium802_5, NdisMedium802_3}, Ethernet is index 1 although its value is 0. Save
// MiniportAdapterHandle, as later NdisM calls need it; WrapperConfigurationContext is for
// NdisOpenConfiguration.
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle,
                                            NDIS_HANDLE WrapperConfigurationContext);
// On success BytesWritten holds the size of the answer; when the buffer is too small, BytesNeeded
// holds the size required. Check InformationBufferLength before writing anything.
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer, ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
// Setting *AddressingReset to TRUE says that the reset lost the packet filter and multicast list,
// so they have to be set again.
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
// Any result other than NDIS_STATUS_PENDING finishes the packet on return. After PENDING exactly
// one NdisMSendComplete must follow; completing a packet in both ways would hand it back twice.
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                 PVOID InformationBuffer, ULONG InformationBufferLength,
                                                 PULONG BytesRead, PULONG BytesNeeded);
// Fetches the part of a received frame that the lookahead didn't cover. MiniportReceiveContext is
// the value the miniport gave to NdisMEthIndicateReceive, and ByteOffset counts from the end of
// the frame header.
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                               NDIS_HANDLE MiniportAdapterContext,
                                               NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                               UINT BytesToTransfer);
typedef void (*W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
// Has no return value, so the result of each packet is reported through its own status and
// completion. The array order is the sending order and has to be kept.
typedef void (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                       UINT NumberOfPackets);
typedef void (*W_CANCEL_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
typedef void (*W_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_DEVICE_PNP_EVENT PnPEvent,
                                           PVOID InformationBuffer, ULONG InformationBufferLength);
typedef void (*W_MINIPORT_SHUTDOWN_HANDLER)(PVOID ShutdownContext);
typedef W_MINIPORT_SHUTDOWN_HANDLER ADAPTER_SHUTDOWN_HANDLER;

// Slots in the order of the record. The interrupt, reconfigure, allocate-complete
// and connection-oriented slots are not called by this platform (leave them empty).
typedef struct _NDIS51_MINIPORT_CHARACTERISTICS {
    // The record is matched by position, so slots must not be reordered or dropped. Zero the whole
    // record before filling it, so that handlers the driver lacks are null and not stray
    // addresses.
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    // Uncalled slots are plain PVOID: they keep the following handlers at their places without
    // needing a function type.
    PVOID DisableInterruptHandler;
    PVOID EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    PVOID HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    PVOID ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    PVOID ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
    // NDIS 4.0
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    PVOID AllocateCompleteHandler;
    // NDIS 5.0
    PVOID CoCreateVcHandler;
    PVOID CoDeleteVcHandler;
    PVOID CoActivateVcHandler;
    PVOID CoDeactivateVcHandler;
    PVOID CoSendPacketsHandler;
    PVOID CoRequestHandler;
    // NDIS 5.1
    W_CANCEL_SEND_PACKETS_HANDLER CancelSendPacketsHandler;
    W_PNP_EVENT_NOTIFY_HANDLER PnPEventNotifyHandler;
    W_MINIPORT_SHUTDOWN_HANDLER AdapterShutdownHandler;
    PVOID Reserved1;
    PVOID Reserved2;
    PVOID Reserved3;
    PVOID Reserved4;
} NDIS51_MINIPORT_CHARACTERISTICS;
// The unversioned name is the 5.1 record, so sizeof(NDIS_MINIPORT_CHARACTERISTICS) is the matching
// CharacteristicsLength for NdisMRegisterMiniport.
typedef NDIS51_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;

// The miniport's NDIS entry point, exported as "DriverEntry".
typedef NDIS_STATUS (*PNDIS_DRIVER_ENTRY)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

extern "C" {

// ---- wrapper and registration ------------------------------------------------------
CE_API void NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3);
// For a DriverEntry that fails after NdisInitializeWrapper: it gives the wrapper handle back
// before returning the error.
CE_API void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
// Called from DriverEntry with the handle from NdisInitializeWrapper. Fill in the characteristics
// first, and return a failure from DriverEntry if this call fails.
CE_API NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                         PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                         UINT CharacteristicsLength);
// The CE adapter registration: loads the miniport named by HKLM\Comm\<AdapterName>
// "ImagePath", runs its DriverEntry and then its Initialize for the instance,
// all before it returns. Deregistration halts the adapter.
CE_API void NdisRegisterAdapter(PNDIS_STATUS Status, LPCWSTR AdapterName, LPCWSTR AdapterInstanceName);
// Takes the instance name, not the adapter name that registration takes beside it. The result
// comes through Status, as the function returns void.
CE_API void NdisDeregisterAdapter(PNDIS_STATUS Status, LPCWSTR AdapterInstanceName);

// Call this early in Initialize: MiniportAdapterContext is the pointer the handlers later receive
// as their own state, so it must stay valid until the adapter has been halted.
CE_API void NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                 UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                                 NDIS_INTERFACE_TYPE AdapterType);
CE_API void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                                ADAPTER_SHUTDOWN_HANDLER ShutdownHandler);
// Call before freeing the ShutdownContext that was registered, or a later shutdown would be given
// a dangling pointer.
CE_API void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle);
// NumberOfErrorValues must equal the number of extra arguments, since a variadic function can't
// count them itself.
CE_API void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                   ULONG NumberOfErrorValues, ...);

// ---- configuration (valid during Initialize) ----------------------------------------
CE_API void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                  NDIS_HANDLE WrapperConfigurationContext);
// Check *Status before reading *ParameterValue. The record belongs to the configuration handle, so
// copy strings and binary data that are needed after NdisCloseConfiguration.
CE_API void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                                  NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                  NDIS_PARAMETER_TYPE ParameterType);
CE_API void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// ---- memory ------------------------------------------------------------------------
CE_API NDIS_STATUS NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length, ULONG Tag);
// Pass the length used for the allocation; a driver therefore has to remember the size of each
// variable-length block.
CE_API void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// ---- spin locks ----------------------------------------------------------------------
CE_API void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
CE_API void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
CE_API void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
CE_API void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
// Pair this with NdisDprReleaseSpinLock and the plain acquire with the plain release; don't mix
// the two families on one hold of the lock.
CE_API void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
CE_API void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// ---- events ------------------------------------------------------------------------
CE_API void NdisInitializeEvent(PNDIS_EVENT Event);
CE_API void NdisSetEvent(PNDIS_EVENT Event);
// Reset before starting the work that will set the event. Resetting after the start can erase a
// signal that has already come, and the wait then runs into its limit.
CE_API void NdisResetEvent(PNDIS_EVENT Event);
// TRUE when the event is set within MsToWait milliseconds (0: no limit).
CE_API BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);
CE_API void NdisFreeEvent(PNDIS_EVENT Event);

// ---- timers and sleeping ---------------------------------------------------------------
CE_API void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                                 PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
CE_API void NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
// Repeats until NdisMCancelTimer, unlike NdisMSetTimer, which runs the function once for each
// call.
CE_API void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod);
// *TimerCancelled: TRUE when the timer was still queued (its function will not run).
CE_API void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);
// Counts microseconds while the timers count milliseconds: a 10 ms pause is 10000 here.
CE_API void NdisMSleep(ULONG MicrosecondsToSleep);

// ---- indications and completions ---------------------------------------------------------
CE_API void NdisMIndicateStatus(NDIS_HANDLE MiniportHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                                UINT StatusBufferSize);
// Closes a run of NdisMIndicateStatus calls, so the protocol side can act once on the whole group.
CE_API void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportHandle);
// PacketSize leaves out the header: a 60-byte Ethernet frame has HeaderBufferSize 14 and
// PacketSize 46. When LookaheadBufferSize is smaller than PacketSize, the rest is fetched through
// the transfer-data handler, so the frame must stay available during this call.
CE_API void NdisMEthIndicateReceive(NDIS_HANDLE MiniportHandle, NDIS_HANDLE MiniportReceiveContext,
                                    PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                    UINT LookaheadBufferSize, UINT PacketSize);
CE_API void NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportHandle);
// Unlink the packet from the driver's queue before this call. Its sender may free or reuse it at
// once, so neither its fields nor a link kept in MiniportReserved may be read afterwards.
CE_API void NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);

}  // extern "C"
