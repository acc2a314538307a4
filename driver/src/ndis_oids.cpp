// The miniport's object identifiers: WrpQueryInfo answers from constants and
// the adapter record, WrpSetInfo takes six settings. Neither pends nor talks
// to the module. Values are written little-endian byte by byte.
#include <cstdio>
#include <cstring>

#include "ndis_miniport.h"

namespace wanbridge {

namespace {

// Lets NDIS read and change the miniport's settings and statistics. A request first gets a
// printable name from GetOidName, whose table is generated from this macro's list; the name serves
// the trace line that LogStatus writes when a request is refused. A query then switches on the
// identifier and passes its value to an Answer, which checks the caller's room and sets either the
// written or the needed count. A set request checks the length of its bytes, decodes them and
// stores the result in the adapter record. Values shared with other threads go through Load and
// Store.
#define WRP_OID_NAMES(X)                                                                                          \
    X(OID_GEN_SUPPORTED_LIST) X(OID_GEN_HARDWARE_STATUS) X(OID_GEN_MEDIA_SUPPORTED) X(OID_GEN_MEDIA_IN_USE)       \
    X(OID_GEN_MAXIMUM_LOOKAHEAD) X(OID_GEN_MAXIMUM_FRAME_SIZE) X(OID_GEN_LINK_SPEED)                              \
    X(OID_GEN_TRANSMIT_BUFFER_SPACE) X(OID_GEN_RECEIVE_BUFFER_SPACE) X(OID_GEN_TRANSMIT_BLOCK_SIZE)               \
    X(OID_GEN_RECEIVE_BLOCK_SIZE) X(OID_GEN_VENDOR_ID) X(OID_GEN_VENDOR_DESCRIPTION)                              \
    X(OID_GEN_CURRENT_PACKET_FILTER) X(OID_GEN_CURRENT_LOOKAHEAD) X(OID_GEN_DRIVER_VERSION)                       \
    X(OID_GEN_MAXIMUM_TOTAL_SIZE) X(OID_GEN_PROTOCOL_OPTIONS) X(OID_GEN_MAC_OPTIONS)                              \
    X(OID_GEN_MEDIA_CONNECT_STATUS) X(OID_GEN_MAXIMUM_SEND_PACKETS) X(OID_GEN_VENDOR_DRIVER_VERSION)              \
    X(OID_GEN_SUPPORTED_GUIDS) X(OID_GEN_NETWORK_LAYER_ADDRESSES) X(OID_GEN_TRANSPORT_HEADER_OFFSET)              \
    X(OID_GEN_MEDIA_CAPABILITIES) X(OID_GEN_PHYSICAL_MEDIUM) X(OID_GEN_MACHINE_NAME) X(OID_GEN_VLAN_ID)           \
    X(OID_GEN_XMIT_OK) X(OID_GEN_RCV_OK) X(OID_GEN_XMIT_ERROR) X(OID_GEN_RCV_ERROR) X(OID_GEN_RCV_NO_BUFFER)      \
    X(OID_GEN_DIRECTED_BYTES_XMIT) X(OID_GEN_DIRECTED_FRAMES_XMIT) X(OID_GEN_MULTICAST_BYTES_XMIT)                \
    X(OID_GEN_MULTICAST_FRAMES_XMIT) X(OID_GEN_BROADCAST_BYTES_XMIT) X(OID_GEN_BROADCAST_FRAMES_XMIT)             \
    X(OID_GEN_DIRECTED_BYTES_RCV) X(OID_GEN_DIRECTED_FRAMES_RCV) X(OID_GEN_MULTICAST_BYTES_RCV)                   \
    X(OID_GEN_MULTICAST_FRAMES_RCV) X(OID_GEN_BROADCAST_BYTES_RCV) X(OID_GEN_BROADCAST_FRAMES_RCV)                \
    X(OID_GEN_RCV_CRC_ERROR) X(OID_GEN_TRANSMIT_QUEUE_LENGTH) X(OID_GEN_GET_TIME_CAPS)                            \
    X(OID_GEN_GET_NETCARD_TIME) X(OID_GEN_NETCARD_LOAD) X(OID_GEN_DEVICE_PROFILE) X(OID_GEN_INIT_TIME_MS)         \
    X(OID_GEN_RESET_COUNTS) X(OID_GEN_MEDIA_SENSE_COUNTS) X(OID_802_3_PERMANENT_ADDRESS)                          \
    X(OID_802_3_CURRENT_ADDRESS) X(OID_802_3_MULTICAST_LIST) X(OID_802_3_MAXIMUM_LIST_SIZE)                       \
    X(OID_802_3_MAC_OPTIONS) X(OID_802_3_RCV_ERROR_ALIGNMENT) X(OID_802_3_XMIT_ONE_COLLISION)                     \
    X(OID_802_3_XMIT_MORE_COLLISIONS) X(OID_802_3_XMIT_DEFERRED) X(OID_802_3_XMIT_MAX_COLLISIONS)                 \
    X(OID_802_3_RCV_OVERRUN) X(OID_802_3_XMIT_UNDERRUN) X(OID_802_3_XMIT_HEARTBEAT_FAILURE)                       \
    X(OID_802_3_XMIT_TIMES_CRS_LOST) X(OID_802_3_XMIT_LATE_COLLISIONS) X(OID_TCP_TASK_OFFLOAD)                    \
    X(OID_PNP_CAPABILITIES) X(OID_PNP_SET_POWER) X(OID_PNP_QUERY_POWER) X(OID_PNP_ADD_WAKE_UP_PATTERN)            \
    X(OID_PNP_REMOVE_WAKE_UP_PATTERN) X(OID_PNP_ENABLE_WAKE_UP)

struct OidName {
    NDIS_OID oid;
    const char *name;
};
// Pairs the identifier's value with its own spelling, so a name cannot drift from its constant:
// OID_GEN_XMIT_OK becomes {OID_GEN_XMIT_OK, "OID_GEN_XMIT_OK"}.
#define WRP_OID_ENTRY(o) {o, #o},
const OidName kOidNames[] = {WRP_OID_NAMES(WRP_OID_ENTRY)};
#undef WRP_OID_ENTRY
// An identifier added to or dropped from the macro stops the build here until the count is
// adjusted.
static_assert(sizeof(kOidNames) / sizeof(kOidNames[0]) == 77);

// The answer to OID_GEN_SUPPORTED_LIST. It is merely reported: the switches in WrpQueryInfo and
// WrpSetInfo decide what is handled, so a new identifier needs an entry here as well as a case
// there. Some entries, such as OID_GEN_TRANSPORT_HEADER_OFFSET, are handled by the set request
// alone.
const ULONG kSupportedList[] = {
    OID_GEN_SUPPORTED_LIST,          OID_GEN_HARDWARE_STATUS,        OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,            OID_GEN_MAXIMUM_LOOKAHEAD,      OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,      OID_GEN_MAXIMUM_TOTAL_SIZE,     OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,      OID_GEN_MAC_OPTIONS,            OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,    OID_GEN_VENDOR_DRIVER_VERSION,  OID_GEN_DRIVER_VERSION,
    OID_GEN_MAXIMUM_SEND_PACKETS,    OID_PNP_CAPABILITIES,           OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,       OID_802_3_MULTICAST_LIST,       OID_802_3_MAXIMUM_LIST_SIZE,
    OID_GEN_CURRENT_PACKET_FILTER,   OID_GEN_PHYSICAL_MEDIUM,        OID_GEN_VENDOR_ID,
    OID_PNP_QUERY_POWER,             OID_GEN_VENDOR_DESCRIPTION,     OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS,    OID_GEN_MEDIA_SENSE_COUNTS,     OID_GEN_INIT_TIME_MS,
    OID_GEN_XMIT_OK,                 OID_GEN_BROADCAST_FRAMES_XMIT,  OID_GEN_RCV_OK,
    OID_GEN_BROADCAST_FRAMES_RCV,    OID_GEN_XMIT_ERROR,             OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,           OID_802_3_MAC_OPTIONS,          OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,    OID_802_3_XMIT_MORE_COLLISIONS, OID_GEN_VLAN_ID,
    OID_GEN_LINK_SPEED,              OID_GEN_TRANSPORT_HEADER_OFFSET, OID_GEN_MACHINE_NAME,
    OID_PNP_SET_POWER};
// 46 identifiers of 4 bytes make 184.
static_assert(sizeof(kSupportedList) == 184);

// The vendor description with its terminating zero (a text NDIS hands on).
const char kVendorDescription[] = "Tavrel Ulvo Adapter";

// Returns silently on success, so both handlers can call it unconditionally at their end.
void LogStatus(const char *prefix, const char *name, NDIS_STATUS status) {
    if (status == NDIS_STATUS_SUCCESS) return;
    if (status == NDIS_STATUS_NOT_SUPPORTED)
        WrpLog("%s  %s not supported\n", prefix, name);
    else if (status == NDIS_STATUS_INVALID_LENGTH)
        WrpLog("%s  %s invalid length\n", prefix, name);
    else if (status == NDIS_STATUS_PENDING)
        WrpLog("%s  %s pending\n", prefix, name);
    else
        WrpLog("%s  %s Error Status %x", prefix, name, unsigned(status));
}

// Writes answers into the caller's buffer and keeps the counts.
struct Answer {
    BYTE *buffer;
    // Zero when the caller gave no buffer, so the size checks below also keep a null buffer from
    // being written.
    ULONG room;
    // Both counts were zeroed by WrpQueryInfo; a method therefore sets just the one that applies
    // to its outcome.
    PULONG written;
    PULONG needed;

    // Copies all of the data or nothing. With 4 bytes of room for a 6-byte MAC address, needed
    // becomes 6, written stays 0 and shortStatus is returned, so the caller can retry with a
    // larger buffer.
    NDIS_STATUS Bytes(const void *data, ULONG size, NDIS_STATUS shortStatus = NDIS_STATUS_INVALID_LENGTH) {
        if (room < size) {
            *needed = size;
            return shortStatus;
        }
        // An empty answer, such as a multicast list without entries, may come with a null buffer;
        // memcpy must not be given that even for zero bytes.
        if (size) std::memcpy(buffer, data, size);
        *written = size;
        return NDIS_STATUS_SUCCESS;
    }
    // Builds the value in a byte array, so the caller's buffer needs no particular alignment.
    NDIS_STATUS U32(ULONG v) {
        BYTE b[4];
        Put32(b, v);
        return Bytes(b, 4);
    }
    // Fits a 64-bit counter to the caller's room: 8 bytes or more get the whole value, 4 to 7
    // bytes get the low half, and less is refused with 8 as the needed size. A count of
    // 0x100000005 thus reads as 5 through a 4-byte buffer, which means that such a caller sees the
    // counter wrap at 2^32.
    NDIS_STATUS Counter(ULONGLONG v) {
        BYTE b[8];
        Put32(b, ULONG(v));
        Put32(b + 4, ULONG(v >> 32));
        if (room >= 8) return Bytes(b, 8);
        if (room >= 4) return Bytes(b, 4);
        *needed = 8;
        return NDIS_STATUS_INVALID_LENGTH;
    }
};

}  // namespace

// Searches the table linearly and returns a static string, or formats an unknown identifier as
// hexadecimal into scratch. In the second case the result lives just as long as the caller's
// buffer, which needs 11 bytes for the longest text: "0x", eight digits and the terminating zero.
const char *GetOidName(NDIS_OID oid, char *scratch, size_t scratchSize) {
    for (const OidName &n : kOidNames)
        if (n.oid == oid) return n.name;
    snprintf(scratch, scratchSize, "0x%x", unsigned(oid));
    return scratch;
}

// Runs to completion in the calling thread. Each case leaves its status in st instead of
// returning, so that the common end can trace a refusal. The context must be the adapter record;
// it is not checked.
NDIS_STATUS WrpQueryInfo(NDIS_HANDLE context, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                         PULONG BytesWritten, PULONG BytesNeeded) {
    auto *a = static_cast<WrpAdapter *>(context);
    char scratch[16];
    const char *name = GetOidName(Oid, scratch, sizeof(scratch));
    // The counts are written on nearly every path below, so a request without them is refused
    // before the first write.
    if (!BytesWritten || !BytesNeeded) {
        WrpLog("WrpQueryInfo: invalid pointer!\n");
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    *BytesWritten = *BytesNeeded = 0;
    // A missing buffer has no room.
    Answer ans{static_cast<BYTE *>(InformationBuffer), InformationBuffer ? InformationBufferLength : 0, BytesWritten,
               BytesNeeded};
    NDIS_STATUS st;
    switch (Oid) {
        case OID_GEN_SUPPORTED_LIST: {
            BYTE list[sizeof(kSupportedList)];
            // Converted entry by entry because the answer must be little-endian whatever the byte
            // order of the constants in memory.
            for (size_t i = 0; i < sizeof(kSupportedList) / 4; ++i) Put32(list + 4 * i, kSupportedList[i]);
            st = ans.Bytes(list, sizeof(list));
            break;
        }
        case OID_GEN_HARDWARE_STATUS:
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE:
        case OID_GEN_PHYSICAL_MEDIUM:
        case OID_802_3_MAC_OPTIONS:
            st = ans.U32(0);
            break;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_CURRENT_LOOKAHEAD:
            // The Ethernet payload without its header; the sizes answered with 1514 below add the
            // 14 header bytes (kEthHeader).
            st = ans.U32(1500);
            break;
        case OID_GEN_LINK_SPEED: {
            const ULONG rx = Load(a->CurrentRxRate), tx = Load(a->CurrentTxRate);
            // NDIS expects one speed in units of 100 bit/s, so the faster direction is reported:
            // rates of 7200000 down and 5760000 up give 72000.
            st = ans.U32((rx > tx ? rx : tx) / 100);
            break;
        }
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
        case OID_GEN_RECEIVE_BUFFER_SPACE:
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
        case OID_GEN_RECEIVE_BLOCK_SIZE:
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
            st = ans.U32(1514);
            break;
        case OID_GEN_VENDOR_ID:
            // The first three bytes of a MAC address identify its manufacturer; with kDefaultMac
            // they are 00 A0 C6.
            st = ans.Bytes(a->MacAddress, 3);
            break;
        case OID_GEN_VENDOR_DESCRIPTION:
            st = ans.Bytes(kVendorDescription, sizeof(kVendorDescription));
            break;
        case OID_GEN_CURRENT_PACKET_FILTER:
            st = ans.U32(Load(a->PacketFilter));
            break;
        case OID_GEN_DRIVER_VERSION: {
            BYTE v[2];
            // NDIS 5.1, major version in the high byte. The answer is two bytes long, 01 05 in
            // memory, unlike the 4-byte values around it.
            Put16(v, 0x0501);
            st = ans.Bytes(v, 2);
            break;
        }
        case OID_GEN_PROTOCOL_OPTIONS:
            st = ans.U32(3);
            break;
        case OID_GEN_MAC_OPTIONS:
            // These flags are promises about other handlers. TRANSFERS_NOT_PEND holds only while
            // WrpTransferData finishes synchronously, and RECEIVE_SERIALIZED only while receive
            // indications do not overlap; a change there must be matched here. NO_LOOPBACK leaves
            // looping packets back to NDIS.
            st = ans.U32(NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_RECEIVE_SERIALIZED |
                         NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK);
            break;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            // The field can be passed on unconverted because NDIS uses 0 for connected and 1 for
            // disconnected.
            st = ans.U32(Load(a->MediaDisconnected));
            break;
        case OID_GEN_MAXIMUM_SEND_PACKETS:
            st = ans.U32(1);
            break;
        case OID_GEN_VENDOR_DRIVER_VERSION:
            st = ans.U32(0x00020000);
            break;
        case OID_GEN_VLAN_ID:
            st = ans.U32(a->VlanId);
            break;
        case OID_GEN_XMIT_OK:
        // Shares the counter of all sent frames; no separate broadcast count is kept. The receive
        // side below does the same.
        case OID_GEN_BROADCAST_FRAMES_XMIT:
            st = ans.Counter(Load(a->XmitOk));
            break;
        case OID_GEN_RCV_OK:
        case OID_GEN_BROADCAST_FRAMES_RCV:
            st = ans.Counter(Load(a->RcvOk));
            break;
        case OID_GEN_XMIT_ERROR:
            st = ans.Counter(Load(a->XmitError));
            break;
        case OID_GEN_RCV_ERROR:
            st = ans.Counter(Load(a->RcvDropped));
            break;
        case OID_GEN_RCV_NO_BUFFER:
        case OID_802_3_RCV_ERROR_ALIGNMENT:
        case OID_802_3_XMIT_ONE_COLLISION:
        case OID_802_3_XMIT_MORE_COLLISIONS:
            // Not counted by this driver, but still answered in the caller's counter width.
            st = ans.Counter(0);
            break;
        case OID_GEN_INIT_TIME_MS:
            st = ans.U32(a->InitTimeMs);
            break;
        case OID_GEN_MEDIA_SENSE_COUNTS: {
            BYTE v[4];
            // Disconnects fill the low word and connects the high word: 2 disconnects and 3
            // connects give 02 00 03 00, which reads as 0x00030002.
            Put16(v, Load(a->DisconnectCount));
            Put16(v + 2, Load(a->ConnectCount));
            st = ans.Bytes(v, 4);
            break;
        }
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS:
            st = ans.Bytes(a->MacAddress, 6);
            break;
        case OID_802_3_MULTICAST_LIST:
            // Sized by the current count, so two entries give 12 bytes and an empty list succeeds
            // with none.
            st = ans.Bytes(a->MulticastList, a->MulticastCount * 6);
            break;
        case OID_802_3_MAXIMUM_LIST_SIZE:
            st = ans.U32(kMulticastMax);
            break;
        case OID_PNP_CAPABILITIES: {
            // Zeros announce no wake-up abilities. This is the one answer with its own status for
            // a short buffer.
            const BYTE none[16] = {};
            st = ans.Bytes(none, 16, NDIS_STATUS_BUFFER_TOO_SHORT);
            break;
        }
        case OID_PNP_QUERY_POWER:
            // Agrees to the power change without writing data; both counts stay 0.
            st = NDIS_STATUS_SUCCESS;
            break;
        default:
            st = NDIS_STATUS_NOT_SUPPORTED;
            break;
    }
    LogStatus("WrpQueryInfo:", name, st);
    return st;
}

// Accepts or refuses the filter as a whole: 0x0B passes, while 0x1B is refused because bit 0x10
// lies outside the mask 0x2F, and the previous filter stays in force.
NDIS_STATUS SetPacketFilter(WrpAdapter *a, ULONG filter) {
    if (filter & ~ULONG(0x2F)) {
        WrpLog("SetPacketFilter: unsupported type\n");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The data path reads the filter on other threads without a lock.
    Store(a->PacketFilter, filter);
    return NDIS_STATUS_SUCCESS;
}

// Replaces the whole list. Both length checks come before the first change, so a refused request
// leaves the old list intact. A length of 13 is not a multiple of 6 and is invalid; 198 bytes are
// 33 addresses, one too many, and the needed size becomes 192. Zero length clears the list.
NDIS_STATUS SetMulticastList(WrpAdapter *a, const void *buffer, ULONG length, PULONG BytesRead, PULONG BytesNeeded) {
    *BytesNeeded = 6;
    *BytesRead = length;
    if (length % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
    if (length > kMulticastMax * 6) {
        *BytesNeeded = kMulticastMax * 6;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    // Clears the slots behind a list that is shorter than the one before.
    std::memset(a->MulticastList, 0, sizeof(a->MulticastList));
    if (length) std::memcpy(a->MulticastList, buffer, length);
    a->MulticastCount = length / 6;
    return NDIS_STATUS_SUCCESS;
}

// Decodes a setting and stores it in the adapter record. Unlike a query, it also refuses a null
// InformationBuffer outright, since the settings it handles are read from that buffer.
NDIS_STATUS WrpSetInfo(NDIS_HANDLE context, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                       PULONG BytesRead, PULONG BytesNeeded) {
    auto *a = static_cast<WrpAdapter *>(context);
    char scratch[16];
    const char *name = GetOidName(Oid, scratch, sizeof(scratch));
    if (!InformationBuffer || !BytesRead || !BytesNeeded) {
        LogStatus("WrpSetInfo:", name, NDIS_STATUS_FAILURE);
        return NDIS_STATUS_FAILURE;
    }
    *BytesRead = *BytesNeeded = 0;
    const BYTE *in = static_cast<const BYTE *>(InformationBuffer);
    const ULONG len = InformationBufferLength;
    // Shared by the settings that carry a 4-byte value; BytesRead stays 0 because nothing was
    // consumed.
    auto tooShort = [&] {
        *BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    };
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    switch (Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            // Exactly 4 bytes here and for the VLAN id, whereas the lookahead and the transport
            // header offset accept longer buffers and ignore the rest.
            if (len != 4) {
                st = tooShort();
                break;
            }
            *BytesRead = 4;
            // BytesRead is already set, so a filter refused for its bits still reports 4 bytes as
            // read.
            st = SetPacketFilter(a, Le32(in));
            break;
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (len < 4) {
                st = tooShort();
                break;
            }
            a->CurrentLookahead = Le32(in);
            *BytesRead = 4;
            break;
        case OID_GEN_TRANSPORT_HEADER_OFFSET:
            if (len < 4) {
                st = tooShort();
                break;
            }
            *BytesRead = len;
            // Two 16-bit values share the first four bytes: 02 00 0E 00 gives protocol type 2 and
            // header offset 14.
            a->TransportProtocolType = Le16(in);
            a->TransportHeaderOffset = Le16(in + 2);
            break;
        case OID_GEN_VLAN_ID:
            if (len != 4) {
                st = tooShort();
                break;
            }
            a->VlanId = Le32(in);
            *BytesRead = 4;
            break;
        case OID_802_3_MULTICAST_LIST:
            // Sets both counts itself, replacing the zeros written above.
            st = SetMulticastList(a, in, len, BytesRead, BytesNeeded);
            break;
        case OID_PNP_SET_POWER:
            // Checks the length and otherwise accepts the request without changing the adapter
            // record.
            if (len < 4) st = tooShort();
            break;
        default:
            st = NDIS_STATUS_NOT_SUPPORTED;
            break;
    }
    LogStatus("WrpSetInfo:", name, st);
    return st;
}

}  // namespace wanbridge
