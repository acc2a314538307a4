// The miniport's OID handlers with the information buffers a protocol hands
// over: WrpSetInfo reads settings from them, WrpQueryInfo writes answers into
// them (exactly sized, so a write past the given length is caught).
//
// Input: one byte (bit 0: set; bit 1: a query without a buffer but with its
// length, answered as if it had no room), one byte choosing the OID (an index into the
// identifiers below; 0xFF: the next four bytes are the OID), then the
// information buffer.
// Properties:
// - a set gives the status, BytesRead and BytesNeeded an independent reading
//   of the length rules gives, and changes exactly the fields of its OID to
//   the values read from the buffer (the rest of the adapter record stays);
// - a query changes nothing in the adapter, writes at most the buffer's
//   length, and either succeeds without BytesNeeded or refuses a short buffer
//   with BytesNeeded above its length and nothing written.
#include <cstring>
#include <vector>

#include "ndis_miniport.h"
#include "support.h"

using namespace wanbridge;

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

const NDIS_OID kOids[] = {
    OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_TRANSPORT_HEADER_OFFSET, OID_GEN_VLAN_ID,
    OID_802_3_MULTICAST_LIST,      OID_PNP_SET_POWER,         OID_GEN_SUPPORTED_LIST,          OID_GEN_XMIT_OK,
    OID_GEN_VENDOR_ID,             OID_GEN_VENDOR_DESCRIPTION, OID_GEN_DRIVER_VERSION,         OID_GEN_MEDIA_SENSE_COUNTS,
    OID_802_3_CURRENT_ADDRESS,     OID_PNP_CAPABILITIES,      OID_PNP_QUERY_POWER,             OID_GEN_LINK_SPEED,
    OID_GEN_MACHINE_NAME,          OID_GEN_RCV_ERROR,         OID_802_3_MAXIMUM_LIST_SIZE,     OID_GEN_MAC_OPTIONS};

uint32_t Le32At(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

WrpAdapter g_a;

void Reset() {
    std::memset(&g_a, 0, sizeof(g_a));
    g_a.PacketFilter = 0x0B;
    std::memcpy(g_a.MacAddress, kDefaultMac, 6);
    g_a.MulticastCount = 2;
    std::memset(g_a.MulticastList, 0x33, 12);
    g_a.XmitOk = 0x1122334455667788ull;
    g_a.CurrentRxRate = 3600000;
}

void CheckSet(NDIS_OID oid, const std::vector<uint8_t> &in) {
    Reset();
    static WrpAdapter want;
    std::memcpy(&want, &g_a, sizeof(want));
    const ULONG len = ULONG(in.size());
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG read = 0, needed = 0;
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (len != 4) {
                status = NDIS_STATUS_INVALID_LENGTH, needed = 4;
            } else {
                read = 4;
                if (Le32At(in.data()) & ~0x2Fu)
                    status = NDIS_STATUS_NOT_SUPPORTED;
                else
                    want.PacketFilter = Le32At(in.data());
            }
            break;
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (len < 4)
                status = NDIS_STATUS_INVALID_LENGTH, needed = 4;
            else
                want.CurrentLookahead = Le32At(in.data()), read = 4;
            break;
        case OID_GEN_TRANSPORT_HEADER_OFFSET:
            if (len < 4) {
                status = NDIS_STATUS_INVALID_LENGTH, needed = 4;
            } else {
                read = len;
                want.TransportProtocolType = USHORT(in[0] | in[1] << 8);
                want.TransportHeaderOffset = USHORT(in[2] | in[3] << 8);
            }
            break;
        case OID_GEN_VLAN_ID:
            if (len != 4)
                status = NDIS_STATUS_INVALID_LENGTH, needed = 4;
            else
                want.VlanId = Le32At(in.data()), read = 4;
            break;
        case OID_802_3_MULTICAST_LIST:
            needed = 6, read = len;
            if (len % 6) {
                status = NDIS_STATUS_INVALID_LENGTH;
            } else if (len > 192) {
                status = NDIS_STATUS_MULTICAST_FULL, needed = 192;
            } else {
                std::memset(want.MulticastList, 0, sizeof(want.MulticastList));
                if (len) std::memcpy(want.MulticastList, in.data(), len);
                want.MulticastCount = len / 6;
            }
            break;
        case OID_PNP_SET_POWER:
            if (len < 4) status = NDIS_STATUS_INVALID_LENGTH, needed = 4;
            break;
        default:
            status = NDIS_STATUS_NOT_SUPPORTED;
            break;
    }
    // Exactly sized (one byte when empty, given as length 0).
    std::vector<uint8_t> buffer(in.empty() ? 1 : in.size());
    if (!in.empty()) std::memcpy(buffer.data(), in.data(), in.size());
    ULONG gotRead = 99, gotNeeded = 99;
    FUZZ_CHECK(WrpSetInfo(&g_a, oid, buffer.data(), len, &gotRead, &gotNeeded) == status);
    FUZZ_CHECK(gotRead == read && gotNeeded == needed);
    FUZZ_CHECK(std::memcmp(&g_a, &want, sizeof(want)) == 0);
}

void CheckQuery(NDIS_OID oid, size_t length, bool noBuffer) {
    Reset();
    static WrpAdapter before;
    std::memcpy(&before, &g_a, sizeof(before));
    std::vector<uint8_t> buffer(length ? length : 1, 0xEE);
    ULONG written = 99, needed = 99;
    const NDIS_STATUS st =
        WrpQueryInfo(&g_a, oid, length && !noBuffer ? buffer.data() : nullptr, ULONG(length), &written, &needed);
    FUZZ_CHECK(std::memcmp(&g_a, &before, sizeof(before)) == 0);
    if (noBuffer) FUZZ_CHECK(written == 0);
    FUZZ_CHECK(written <= length);
    if (st == NDIS_STATUS_SUCCESS) {
        FUZZ_CHECK(needed == 0);
    } else if (st == NDIS_STATUS_INVALID_LENGTH || st == NDIS_STATUS_BUFFER_TOO_SHORT) {
        FUZZ_CHECK(written == 0 && needed > (noBuffer ? 0 : length));
        for (size_t i = 0; i < length; ++i) FUZZ_CHECK(buffer[i] == 0xEE);
    } else {
        FUZZ_CHECK(st == NDIS_STATUS_NOT_SUPPORTED && written == 0 && needed == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    fuzz::Reader r(data, size);
    const uint8_t mode = r.Byte();
    const bool set = mode & 1;
    const uint8_t pick = r.Byte();
    NDIS_OID oid;
    if (pick == 0xFF) {
        oid = r.U16();
        oid |= NDIS_OID(r.U16()) << 16;
    } else {
        oid = kOids[pick % (sizeof(kOids) / sizeof(kOids[0]))];
    }
    const std::vector<uint8_t> rest = r.Bytes(r.Left());
    if (set)
        CheckSet(oid, rest);
    else
        CheckQuery(oid, rest.size(), (mode & 2) != 0);
    fuzz::CheckPlatformHealthy();
    return 0;
}
