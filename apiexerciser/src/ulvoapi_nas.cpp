// The category "Network Access": the serving system, signal strengths, home
// network, preferences, CDMA parameters, RF information, PLMN mode and name,
// scans, registration and attach, and the network indications. Every list
// the library returns is printed for at most the capacity of its array.
#include "ulvoapi_nas.h"

#include <cstring>

#include "apitest.h"
#include "categories.h"
#include "settings.h"

// Runs one test for each library function of this category: the table at the end maps a function
// name to its test and, where it takes input, to a parameter list that the constructor fills with
// defaults. A getter test zeroes its buffers, calls the library, prints the result and, if a
// reference library offers the same function, repeats the call there and lets that comparison
// replace the verdict. Setter tests read their values from the parameter list. Callback tests
// register a handler or, when disabled, a null pointer; the handlers print later, outside the test
// that registered them.
ULVO_PROTOTYPES_NAS(ULVO_DEFINE_IMPORT)

using namespace apx;

namespace {

// The size the library is told for a name. The buffers hold one byte more, 256, so a name that
// fills all 255 bytes still ends in a zero.
constexpr size_t kNameSize = 255;
// These are BYTE because a count variable starts out with the capacity and is passed by address:
// it tells the library how many entries fit and comes back with how many there are. A capacity
// above 255 would not fit.
constexpr BYTE kIfCapacity = 16, kCapsCapacity = 32, kRfCapacity = 10, kScanCapacity = 10;
constexpr ULONG kStrengthCapacity = 32;
// Byte sizes of the packed records the library writes. An RF instance is three 32-bit values, 12
// bytes; a RAT entry is two 16-bit values and one 32-bit value, 8 bytes. A scan entry has 20 bytes
// of numbers and a 255-byte name from offset 20, which ends at 275, within its 276 bytes.
constexpr size_t kRfInstanceSize = 12, kScanEntrySize = 276, kRatEntrySize = 8, kPlmnBuffer = 255;

// File-wide lists shared by the table, which holds their addresses, and the constructor, which
// fills them. A test receives its list through the table and does not name it, so a wrong pairing
// in the table shows up only when the test runs.
CParamList g_setPrefParams, g_setCdmaParams, g_setAccolcParams, g_registrationParams, g_attachParams, g_plmnNameParams,
    g_signalCbParams, g_roamingCbParams, g_dataCapsCbParams, g_rfInfoCbParams, g_luRejectCbParams, g_plmnModeCbParams,
    g_ecioCbParams, g_snirCbParams, g_errorRateCbParams, g_rsrqCbParams, g_signalInfoCbParams;

constexpr LPCWSTR kDifferentStatus = u"Reference returned a different status code: %04d";

// Parameters are kept as text; these three helpers turn one into a number of the width that the
// library call takes.
ULONG Integer(const CParamList *p, LPCWSTR name) { return static_cast<ULONG>(ParamDecimal(p, name)); }
// Larger numbers are cut to their low 16 bits without a message: 65538 is sent as 2.
USHORT Low16(const CParamList *p, LPCWSTR name) { return static_cast<USHORT>(ParamDecimal(p, name) & 0xFFFF); }
// Keeps the low 8 bits, so 300 is sent as 44.
BYTE Low8(const CParamList *p, LPCWSTR name) { return static_cast<BYTE>(ParamDecimal(p, name) & 0xFF); }

// A network name of a 255-byte field, shown up to its first zero.
void NameLine(LPCWSTR format, const char *field) { LineF(kStatusResult, format, WidenField(field, kNameSize).GetString()); }

// Gives the reference library's function as a typed pointer, which tests as false when there is
// none, and the comparison is then skipped. The name is used for both the pointer type and the
// lookup text, so the two cannot drift apart.
#define REF(name) ReferenceFunction<PFN_##name>(#name)

// ---- serving system ----

struct ServingNetworkRecord {
    // Filled through pointers by both serving system calls. Clear writes zeros over the whole
    // object, so members must stay plain data; a CString here would be destroyed by it.
    ULONG reg, cs, ps, ran;
    BYTE ifCount;
    BYTE ifs[kIfCapacity];
    ULONG roaming;
    USHORT mcc, mnc;
    char name[kNameSize + 1];  // one zero byte more than the library is told
    USHORT sid, nid;
    // Must run before each library call: it sets ifCount to the capacity of ifs and removes old
    // bytes that SameEleven would otherwise compare.
    void Clear() {
        std::memset(this, 0, sizeof(*this));
        ifCount = kIfCapacity;
    }
    // Compares the full arrays, including entries beyond ifCount and bytes after the end of the
    // name. That works because both records start from zeros, so bytes that neither library wrote
    // are equal. sid and nid are left out, as CallServing does not fill them.
    bool SameEleven(const ServingNetworkRecord &o) const {
        return reg == o.reg && cs == o.cs && ps == o.ps && ran == o.ran && ifCount == o.ifCount &&
               std::memcmp(ifs, o.ifs, sizeof(ifs)) == 0 && roaming == o.roaming && mcc == o.mcc && mnc == o.mnc &&
               std::memcmp(name, o.name, sizeof(name)) == 0;
    }
};

// Takes the function as a pointer so that the library and the reference get exactly the same
// request. The name size passed is 255, which leaves the last byte of r.name at zero.
ULONG CallServing(PFN_GetServingNetwork fn, ServingNetworkRecord &r) {
    r.Clear();
    return fn(&r.reg, &r.cs, &r.ps, &r.ran, &r.ifCount, r.ifs, &r.roaming, &r.mcc, &r.mnc, kNameSize, r.name);
}

void ServingLines(const ServingNetworkRecord &r) {
    // ULONG values are cast to int here and below because a variable argument list does not
    // convert them to what %d expects; the BYTE and USHORT members are promoted to int by the
    // language.
    LineF(kStatusResult, u"RegState: %04d CSDomain: %04d PSDomain: %04d", static_cast<int>(r.reg), static_cast<int>(r.cs),
          static_cast<int>(r.ps));
    LineF(kStatusResult, u"Roaming: %04d MCC: %04d MNC: %04d", static_cast<int>(r.roaming), r.mcc, r.mnc);
    LineF(kStatusResult, u"RAN: %d", static_cast<int>(r.ran));
    LineF(kStatusResult, u"Number of Radio Interfaces received: %d", r.ifCount);
    // The count comes from the library and is printed as received, but the loop also stops at the
    // array's end: a count of 20 prints 20 above and lists 16 interfaces.
    for (BYTE i = 0; i < r.ifCount && i < kIfCapacity; ++i) LineF(kStatusResult, u"RadioIface %d is %04d", i + 1, r.ifs[i]);
    NameLine(u"Network: %s", r.name);
}

// Without a reference function the caller's verdict is returned unchanged; with one, the judgement
// of the two calls replaces it, even if the first call succeeded.
BOOL ServingCompare(BOOL verdict, ULONG status, const ServingNetworkRecord &r) {
    if (auto ref = REF(GetServingNetwork)) {
        // Left uninitialised on purpose of brevity nowhere else needed: CallServing clears it
        // before the call.
        ServingNetworkRecord q;
        const ULONG refStatus = CallServing(ref, q);
        // The reference has no CDMA ids: the eleven fields both fill are compared.
        verdict = JudgeReference(status, refStatus, r.SameEleven(q));
    }
    return verdict;
}

BOOL GetServingNetworkTest(CParamList *) {
    Line(kStatusCall, u"FuncGetServingNetwork");
    ServingNetworkRecord r;
    const ULONG status = CallServing(&GetServingNetwork, r);
    BOOL verdict = ResultLine(status);
    if (verdict) ServingLines(r);
    return ServingCompare(verdict, status, r);
}

// Calls the library directly because this function has two more outputs than CallServing can pass,
// sid and nid. The reference is still asked for GetServingNetwork, so a match says nothing about
// those two values.
BOOL ZeqGetServingNetworkTest(CParamList *) {
    Line(kStatusCall, u"FuncZeqGetServingNetwork");
    ServingNetworkRecord r;
    // Needed here since CallServing is bypassed; without it ifCount would be passed to the library
    // with a random capacity.
    r.Clear();
    const ULONG status = ZeqGetServingNetwork(&r.reg, &r.cs, &r.ps, &r.ran, &r.ifCount, r.ifs, &r.roaming, &r.mcc,
                                              &r.mnc, kNameSize, r.name, &r.sid, &r.nid);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        ServingLines(r);
        LineF(kStatusResult, u"CDMA System ID: %d Network ID: %d ", r.sid, r.nid);
    }
    return ServingCompare(verdict, status, r);
}

BOOL GetServingNetworkCapabilitiesTest(CParamList *) {
    Line(kStatusCall, u"FuncGetServingNetworkCapabilities");
    BYTE count = kCapsCapacity, caps[kCapsCapacity] = {};
    const ULONG status = GetServingNetworkCapabilities(&count, caps);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"Number of Capabilities received: %d", count);
        for (BYTE i = 0; i < count && i < kCapsCapacity; ++i) LineF(kStatusResult, u"Capability %d is %04d", i + 1, caps[i]);
    }
    if (auto ref = REF(GetServingNetworkCapabilities)) {
        BYTE refCount = kCapsCapacity, refCaps[kCapsCapacity] = {};
        const ULONG refStatus = ref(&refCount, refCaps);
        // The whole 32-byte arrays are compared, not just the first count entries. Both start as
        // zeros, so unused tails agree unless a library writes there.
        verdict = JudgeReference(status, refStatus, refCount == count && std::memcmp(caps, refCaps, sizeof(caps)) == 0);
    }
    return verdict;
}

BOOL GetSignalStrengthsTest(CParamList *) {
    Line(kStatusCall, u"FuncGetSignalStrengths");
    ULONG count = kStrengthCapacity, ifs[kStrengthCapacity] = {};
    // Strengths are signed bytes, so -93 keeps its sign when promoted to int for printing. Entry i
    // of this array belongs to entry i of ifs, and the two must keep the same capacity because one
    // count covers both.
    INT8S strengths[kStrengthCapacity] = {};
    const ULONG status = GetSignalStrengths(&count, strengths, ifs);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"#Sigstrengths: %d", static_cast<int>(count));
        for (ULONG i = 0; i < count && i < kStrengthCapacity; ++i)
            LineF(kStatusResult, u"SignalStrength: %d, RadioIF: %d", strengths[i], static_cast<int>(ifs[i]));
    }
    if (auto ref = REF(GetSignalStrengths)) {
        ULONG refCount = kStrengthCapacity, refIfs[kStrengthCapacity] = {};
        INT8S refStrengths[kStrengthCapacity] = {};
        const ULONG refStatus = ref(&refCount, refStrengths, refIfs);
        // Count, strengths and interfaces must all agree. Signal levels are measured anew by the
        // second call, so a level that changes between the calls counts as a difference.
        verdict = JudgeReference(status, refStatus,
                                 refCount == count && std::memcmp(strengths, refStrengths, sizeof(strengths)) == 0 &&
                                     std::memcmp(ifs, refIfs, sizeof(ifs)) == 0);
    }
    return verdict;
}

// Compared as raw memory by GetHomeNetworkTest, so it must hold plain data and be cleared as a
// whole before a call, which CallHome does.
struct HomeNetwork {
    USHORT mcc, mnc, sid, nid;
    char name[kNameSize + 1];
};

// Clears and fills the record for either library. As with the serving system, the name size given
// is one less than the buffer, so the text stays terminated.
ULONG CallHome(PFN_GetHomeNetwork fn, HomeNetwork &h) {
    std::memset(&h, 0, sizeof(h));
    return fn(&h.mcc, &h.mnc, kNameSize, h.name, &h.sid, &h.nid);
}

BOOL GetHomeNetworkTest(CParamList *) {
    Line(kStatusCall, u"FuncGetHomeNetwork");
    HomeNetwork h;
    const ULONG status = CallHome(&GetHomeNetwork, h);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"MCC: %d, MNC: %d, SID: %04d, NID: %04d", h.mcc, h.mnc, h.sid, h.nid);
        NameLine(u"Network: %s", h.name);
    }
    if (auto ref = REF(GetHomeNetwork)) {
        HomeNetwork q;
        const ULONG refStatus = CallHome(ref, q);
        // This test judges the reference itself instead of calling JudgeReference. Different
        // statuses fail at once, before any data is compared.
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            return FALSE;
        }
        // Reached with equal statuses, including equal failures. If both calls fail with the same
        // status and write nothing, both records are still all zeros, so the test prints the match
        // and returns TRUE although ResultLine was given a failing status.
        if (std::memcmp(&h, &q, sizeof(h)) == 0) {
            Line(kStatusInfo, u"Response matches reference DLL");
            return TRUE;
        }
        // The difference is reported only for successful calls; after two equal failures with
        // unlike records the test returns FALSE without this line.
        if (status == 0) Line(kStatusError, u"Response differs from reference DLL");
        return FALSE;
    }
    return verdict;
}

BOOL GetNetworkPreferenceTest(CParamList *) {
    Line(kStatusCall, u"FuncGetNetworkPreference");
    // Filled in the order technology preference, duration, persistent preference. One array lets
    // the comparison cover all three with a single memcmp.
    ULONG v[3] = {};
    const ULONG status = GetNetworkPreference(&v[0], &v[1], &v[2]);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"Tech Pref: %02d, Duration: %04x", static_cast<int>(v[0]), static_cast<unsigned>(v[1]));
        LineF(kStatusResult, u"Persistent Preference: %04d", static_cast<int>(v[2]));
    }
    if (auto ref = REF(GetNetworkPreference)) {
        ULONG q[3] = {};
        const ULONG refStatus = ref(&q[0], &q[1], &q[2]);
        verdict = JudgeReference(status, refStatus, std::memcmp(v, q, sizeof(v)) == 0);
    }
    return verdict;
}

// The seven bytes are followed by padding before the first ULONG. CallCdma clears the whole
// object, padding included, because the test compares two of these with memcmp and stray padding
// bytes would count as a difference.
struct CdmaParameters {
    BYTE b[7];
    ULONG u[4];
};

// Passes the fields in the library's order, which is the meaning of each index: b[0] to b[6] are
// SCI, SCM, RegHomeSID, RegForeignSID, RegForeignNID, ForceRev0 and CustomSCP, and u[0] to u[3]
// are Protocol, Broadcast, Application and Roaming.
ULONG CallCdma(PFN_GetCDMANetworkParameters fn, CdmaParameters &c) {
    std::memset(&c, 0, sizeof(c));
    return fn(&c.b[0], &c.b[1], &c.b[2], &c.b[3], &c.b[4], &c.b[5], &c.b[6], &c.u[0], &c.u[1], &c.u[2], &c.u[3]);
}

BOOL GetCdmaNetworkParametersTest(CParamList *) {
    Line(kStatusCall, u"FuncGetCDMANetworkParameters");
    CdmaParameters c;
    const ULONG status = CallCdma(&GetCDMANetworkParameters, c);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        // The output groups differ from the call order: b[5] is printed beside b[0] and b[1].
        // Check the index against CallCdma when moving a field.
        LineF(kStatusResult, u"SCI[%d] SCM[%d] ForceRev0[%d]", c.b[0], c.b[1], c.b[5]);
        LineF(kStatusResult, u"RegHomeSID[%d] RegForeignSID[%d] RegForeignNID[%d]", c.b[2], c.b[3], c.b[4]);
        LineF(kStatusResult, u"CustomSCP[%d] Protocol[%d] Broadcast[%d] Application[%d]", c.b[6],
              static_cast<int>(c.u[0]), static_cast<int>(c.u[1]), static_cast<int>(c.u[2]));
        LineF(kStatusResult, u"Roaming[%d]", static_cast<int>(c.u[3]));
    }
    if (auto ref = REF(GetCDMANetworkParameters)) {
        CdmaParameters q;
        const ULONG refStatus = CallCdma(ref, q);
        verdict = JudgeReference(status, refStatus, std::memcmp(&c, &q, sizeof(c)) == 0);
    }
    return verdict;
}

BOOL GetAccolcTest(CParamList *) {
    Line(kStatusCall, u"FuncGetACCOLC");
    // Starts at zero, as does q below, so two calls that fail without writing compare as equal
    // values and the statuses decide.
    BYTE v = 0;
    const ULONG status = GetACCOLC(&v);
    BOOL verdict = ResultLine(status);
    if (verdict) LineF(kStatusResult, u"ACCOLC[%d]", v);
    if (auto ref = REF(GetACCOLC)) {
        BYTE q = 0;
        const ULONG refStatus = ref(&q);
        verdict = JudgeReference(status, refStatus, q == v);
    }
    return verdict;
}

BOOL GetAnaaaStatusTest(CParamList *) {
    Line(kStatusCall, u"FuncGetANAAAAuthenticationStatus");
    ULONG v = 0;
    const ULONG status = GetANAAAAuthenticationStatus(&v);
    // Passes its own format for the result line, with the status padded by spaces to four places.
    BOOL verdict = ResultLine(status, u"Result: %4d");
    if (verdict) LineF(kStatusResult, u"ANAAAStatus:%d ", static_cast<int>(v));
    if (auto ref = REF(GetANAAAAuthenticationStatus)) {
        ULONG q = 0;
        const ULONG refStatus = ref(&q);
        verdict = JudgeReference(status, refStatus, q == v);
    }
    return verdict;
}

// Reads four bytes, lowest first, whatever the byte order or alignment of the machine: 2E 01 00 00
// gives 302. Each byte is widened to ULONG before the shift, since a byte of 80 or more shifted by
// 24 as an int would run into the sign bit.
ULONG U32At(const BYTE *b) { return ULONG(b[0]) | ULONG(b[1]) << 8 | ULONG(b[2]) << 16 | ULONG(b[3]) << 24; }
// The 16-bit counterpart: D0 02 gives 720. The shift is done in int, where 16 bits fit.
USHORT U16At(const BYTE *b) { return static_cast<USHORT>(b[0] | b[1] << 8); }

BOOL GetRfInfoTest(CParamList *) {
    Line(kStatusCall, u"FuncGetRFInfo");
    // A plain byte array rather than an array of structs, so the layout does not depend on how the
    // compiler pads; the fields are taken out with U32At at offsets 0, 4 and 8.
    BYTE count = kRfCapacity, instances[kRfCapacity * kRfInstanceSize] = {};
    const ULONG status = GetRFInfo(&count, instances);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"num instances[%d]", count);
        for (BYTE i = 0; i < count && i < kRfCapacity; ++i) {
            // Instance 2, for example, starts at byte 24. The loop's second bound keeps this
            // inside the 120-byte buffer for whatever count came back.
            const BYTE *r = instances + i * kRfInstanceSize;
            LineF(kStatusResult, u"IF #%i [%d]", i, static_cast<int>(U32At(r)));
            LineF(kStatusResult, u"Class [%d]", static_cast<int>(U32At(r + 4)));
            LineF(kStatusResult, u"Channel [%d]", static_cast<int>(U32At(r + 8)));
        }
    }
    if (auto ref = REF(GetRFInfo)) {
        // The count the first call left, but never more than the array holds.
        BYTE refCount = count < kRfCapacity ? count : kRfCapacity;
        BYTE refInstances[sizeof(instances)] = {};
        const ULONG refStatus = ref(&refCount, refInstances);
        // Just the instance bytes are compared; refCount plays no part in the verdict. Both
        // buffers are zeroed and equally large, so a missing instance shows up as zeros against
        // data.
        verdict = JudgeReference(status, refStatus, std::memcmp(instances, refInstances, sizeof(instances)) == 0);
    }
    return verdict;
}

// Prints its own success and error lines instead of using ResultLine, so the verdict is taken
// straight from the status, where 0 means success.
BOOL GetPlmnModeTest(CParamList *) {
    Line(kStatusCall, u"FuncGetPLMNMode");
    ULONG mode = 0;
    const ULONG status = GetPLMNMode(&mode);
    BOOL verdict = status == 0;
    if (verdict)
        LineF(kStatusResult, u"PLMN Mode: %i Return: %04d ", static_cast<int>(mode), 0);
    else
        LineF(kStatusResult, u"FuncGetPLMNMode ERROR[%d]", static_cast<int>(status));
    if (auto ref = REF(GetPLMNMode)) {
        ULONG q = 0;
        const ULONG refStatus = ref(&q);
        verdict = JudgeReference(status, refStatus, q == mode);
    }
    return verdict;
}

// Has two callers: the test below prints fetched values with it, and the library calls it as the
// handler registered by ZeqSetSignalStrengthInfoCallbackTest. Its parameter list must therefore
// keep the form of that handler, and indications printed here carry the result status rather than
// the indication one. lteSnr is the one unsigned strength and is shown as 0 to 255.
void SignalInfoLines(INT8S cdmaRssi, LONG cdmaEcio, INT8S hdrRssi, LONG hdrEcio, LONG hdrSinr, LONG hdrIo, INT8S gsmRssi,
                     INT8S wcdmaRssi, LONG wcdmaEcio, INT8S lteRssi, INT8S lteRsrq, SHORT lteRsrp, BYTE lteSnr) {
    LineF(kStatusResult, u"CDMA RSSI: %i, ECIO: %i", cdmaRssi, static_cast<int>(cdmaEcio));
    LineF(kStatusResult, u"HDR RSSI: %i, ECIO: %i, SINR: %i, IO: %i", hdrRssi, static_cast<int>(hdrEcio),
          static_cast<int>(hdrSinr), static_cast<int>(hdrIo));
    LineF(kStatusResult, u"GSM RSSI: %i", gsmRssi);
    LineF(kStatusResult, u"WCDMA RSSI: %i, ECIO: %i", wcdmaRssi, static_cast<int>(wcdmaEcio));
    LineF(kStatusResult, u"LTE RSSI: %i, RSRQ: %i, RSRP: %i, SNR: %i", lteRssi, lteRsrq, lteRsrp, lteSnr);
}

// There is no reference comparison here; the status alone decides. The thirteen outputs are passed
// in the same order as SignalInfoLines takes them.
BOOL ZeqGetSignalStrengthInfoTest(CParamList *) {
    Line(kStatusCall, u"FuncZeqGetSignalStrengthInfo");
    INT8S cdmaRssi = 0, hdrRssi = 0, gsmRssi = 0, wcdmaRssi = 0, lteRssi = 0, lteRsrq = 0;
    LONG cdmaEcio = 0, hdrEcio = 0, hdrSinr = 0, hdrIo = 0, wcdmaEcio = 0;
    SHORT lteRsrp = 0;
    BYTE lteSnr = 0;
    const ULONG status = ZeqGetSignalStrengthInfo(&cdmaRssi, &cdmaEcio, &hdrRssi, &hdrEcio, &hdrSinr, &hdrIo, &gsmRssi,
                                                  &wcdmaRssi, &wcdmaEcio, &lteRssi, &lteRsrq, &lteRsrp, &lteSnr);
    if (!ResultLine(status)) return FALSE;
    SignalInfoLines(cdmaRssi, cdmaEcio, hdrRssi, hdrEcio, hdrSinr, hdrIo, gsmRssi, wcdmaRssi, wcdmaEcio, lteRssi, lteRsrq,
                    lteRsrp, lteSnr);
    return TRUE;
}

// ---- scans, registration, attach, PLMN name ----

void ScanLines(BYTE count, const BYTE *entries) {
    // The count is printed as received, while the loop stops at the ten entries the callers'
    // buffers hold.
    LineF(kStatusResult, u"#NumInstances: %04d", count);
    for (BYTE i = 0; i < count && i < kScanCapacity; ++i) {
        // Entry 3 starts at byte 828. Within an entry the two codes are 16-bit at offsets 0 and 2,
        // the four flags are 32-bit at 4, 8, 12 and 16, and the name begins at 20.
        const BYTE *e = entries + i * kScanEntrySize;
        LineF(kStatusResult, u"NetworkScanResult: %d", i);
        LineF(kStatusResult, u"Mcc: %d, Mnc: %d, InUse: %d, Roaming: %d, Forbidden: %d, Preferred: %d", U16At(e),
              U16At(e + 2), static_cast<int>(U32At(e + 4)), static_cast<int>(U32At(e + 8)),
              static_cast<int>(U32At(e + 12)), static_cast<int>(U32At(e + 16)));
        // The name field may be filled to its last byte, so it is copied into a zeroed buffer that
        // is one byte longer, which guarantees a terminator.
        char name[kNameSize + 1] = {};
        std::memcpy(name, e + 20, kNameSize);
        NameLine(u"Network: %s", name);
    }
}

BOOL PerformNetworkScanTest(CParamList *) {
    Line(kStatusCall, u"PerformNetworkScan");
    Line(kStatusCall, u"Please wait a moment...");
    // Ten entries of 276 bytes, 2760 in all, and the same again for the reference, all on the
    // stack. The count tells the library how many entries fit.
    BYTE count = kScanCapacity, entries[kScanCapacity * kScanEntrySize] = {};
    const ULONG status = PerformNetworkScan(&count, entries);
    BOOL verdict = ResultLine(status);
    if (verdict) ScanLines(count, entries);
    if (auto ref = REF(PerformNetworkScan)) {
        Line(kStatusCall, u"Performing scan with reference DLL, please wait a moment...");
        BYTE refCount = kScanCapacity, refEntries[sizeof(entries)] = {};
        const ULONG refStatus = ref(&refCount, refEntries);
        // Only the first entry is compared, 276 of the 2760 bytes, and the counts are not.
        // Differences from the second network on do not affect the verdict.
        verdict = JudgeReference(status, refStatus, std::memcmp(entries, refEntries, kScanEntrySize) == 0);
    }
    return verdict;
}

BOOL PerformNetworkRatScanTest(CParamList *) {
    Line(kStatusCall, u"FuncPerformNetworkRATScan");
    Line(kStatusCall, u"Please wait a moment...");
    BYTE count = kScanCapacity, entries[kScanCapacity * kScanEntrySize] = {};
    // The RAT list has its own count and need not be as long as the network list, so each is
    // bounded by its own count when printed.
    BYTE ratCount = kScanCapacity, rats[kScanCapacity * kRatEntrySize] = {};
    const ULONG status = PerformNetworkRATScan(&count, entries, &ratCount, rats);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        ScanLines(count, entries);
        LineF(kStatusResult, u"#NumRATInstances: %04d", ratCount);
        for (BYTE i = 0; i < ratCount && i < kScanCapacity; ++i) {
            const BYTE *r = rats + i * kRatEntrySize;
            LineF(kStatusResult, u"No. %d: Mcc: %d, Mnc: %d, RAT: %d", i, U16At(r), U16At(r + 2), static_cast<int>(U32At(r + 4)));
        }
    }
    if (auto ref = REF(PerformNetworkRATScan)) {
        Line(kStatusCall, u"Performing scan with reference DLL, please wait a moment...");
        BYTE refCount = kScanCapacity, refEntries[sizeof(entries)] = {};
        BYTE refRatCount = kScanCapacity, refRats[sizeof(rats)] = {};
        const ULONG refStatus = ref(&refCount, refEntries, &refRatCount, refRats);
        // The networks are compared by their first entry, as in the plain scan, but the RAT list
        // over its full 80 bytes. A change in any RAT entry thus fails the match while a change in
        // the second network does not.
        verdict = JudgeReference(status, refStatus,
                                 std::memcmp(entries, refEntries, kScanEntrySize) == 0 &&
                                     std::memcmp(rats, refRats, sizeof(rats)) == 0);
    }
    return verdict;
}

// The statuses alone, against a fixed request to the reference.
BOOL StatusesOnly(ULONG status, ULONG refStatus) { return JudgeReference(status, refStatus, true); }

// The entered values go to the library under test; MCC, MNC and RAT are cut to 16 bits on the way.
BOOL InitiateNetworkRegistrationTest(CParamList *p) {
    Line(kStatusCall, u"FuncInitiateNetworkRegistration");
    const ULONG status = InitiateNetworkRegistration(Integer(p, u"RegType"), Low16(p, u"MCC"), Low16(p, u"MNC"),
                                                     Low16(p, u"RAT"));
    BOOL verdict = ResultLine(status);
    if (verdict) Line(kStatusResult, u"Network registration initiated successfully");
    // The reference gets type 1 with zeros whatever was entered, and this second request is issued
    // after the first. The outputs are not compared because there are none.
    if (auto ref = REF(InitiateNetworkRegistration)) verdict = StatusesOnly(status, ref(1, 0, 0, 0));
    return verdict;
}

BOOL InitiateDomainAttachTest(CParamList *p) {
    Line(kStatusCall, u"FuncInitiateDomainAttach");
    const ULONG status = InitiateDomainAttach(Integer(p, u"Action"));
    BOOL verdict = ResultLine(status);
    if (verdict) Line(kStatusResult, u"Network attach/detach initiated");
    // The reference is asked for action 2, which equals the constructor's default but does not
    // follow a value entered by the user.
    if (auto ref = REF(InitiateDomainAttach)) verdict = StatusesOnly(status, ref(2));
    return verdict;
}

// One name of the PLMN name record (three header bytes, its length, its text), read within the record.
void PlmnName(const BYTE *record, size_t end, size_t &pos, bool header, LPCWSTR nameFormat) {
    // Stays zero when no header is read, and also for header bytes that lie beyond the record.
    BYTE head[3] = {};
    if (header) {
        // pos advances on each round, even past the end, where zero is stored instead of reading;
        // the check after the loop then catches it.
        for (int i = 0; i < 3; ++i) head[i] = pos < end ? record[pos] : 0, ++pos;
    }
    // Nothing is left for a length byte. Setting pos to end brings it back into range, and a
    // following call finds the record used up as well.
    if (pos >= end) {
        pos = end;
        return;
    }
    const BYTE length = record[pos++];
    if (length != 0) {
        char name[kNameSize + 1] = {};
        // With end 255, pos 250 and a length of 20, five bytes are copied. A length is at most
        // 255, so the text fits the 256-byte buffer with its terminator.
        const size_t take = pos + length <= end ? length : end - pos;  // never past the record
        std::memcpy(name, record + pos, take);
        NameLine(nameFormat, name);
        if (header)
            LineF(kStatusResult, u"Coding: 0x%x, Country initials: 0x%x, Spare bits:0x%x", head[0], head[1], head[2]);
    }
    // Moves by the stated length, not the copied one. In the example above pos becomes 270, which
    // the end check of the next call handles.
    pos += length;
}

BOOL GetPlmnNameTest(CParamList *p) {
    Line(kStatusCall, u"FuncGetPLMNName");
    const USHORT mcc = Low16(p, u"MCC"), mnc = Low16(p, u"MNC");
    // Goes in as the buffer size and comes back as the record's size.
    ULONG size = kPlmnBuffer;
    BYTE record[kPlmnBuffer] = {};
    const ULONG status = GetPLMNName(mcc, mnc, &size, record);
    BOOL verdict = status == 0;
    if (!verdict) {
        LineF(kStatusResult, u"FuncGetPLMNName ERROR[%d]", static_cast<int>(status));
    } else {
        LineF(kStatusResult, u"PLMN Name Size: %i Return: %04d ", static_cast<int>(size), 0);
        // The returned size is not used as a bound on its own: a value above 255 is held to the
        // buffer, so parsing cannot read beyond it.
        const size_t end = size < kPlmnBuffer ? size : kPlmnBuffer;
        // Used as it stands only when the record has fewer than two bytes; the calls below then
        // find nothing to read and print nothing.
        size_t pos = 1;
        // The service provider name: its coding scheme at byte 0, its length at byte 1.
        if (end > 1) {
            const BYTE l1 = record[1];
            if (l1 != 0) {
                char name[kNameSize + 1] = {};
                // end is at least 2 here, so end - 2 cannot wrap. A length of 255 in a full record
                // gives 2 + 255 = 257, over the end, and 253 bytes are taken.
                const size_t take = 2u + l1 <= end ? l1 : end - 2;
                std::memcpy(name, record + 2, take);
                LineF(kStatusResult, u"Service Provider Name: %s, CodeScheme: %d ", WidenField(name, kNameSize).GetString(),
                      record[0]);
            }
            // The short name's header follows the text directly: with a length of 8 the text fills
            // bytes 2 to 9, the header is at 10 to 12, the next length at 13. A zero length still
            // moves past the two leading bytes.
            pos = 2 + l1;
        }
        // The order matters: pos is passed by reference, and the long name is found only where the
        // short name left off.
        PlmnName(record, end, pos, true, u"PLMN Short Name: %s");
        PlmnName(record, end, pos, true, u"PLMN Long Name: %s");
    }
    if (auto ref = REF(GetPLMNName)) {
        // The reference is asked with size 0 and no buffer, and only the size it reports takes
        // part in the comparison, not the names.
        ULONG refSize = 0;
        const ULONG refStatus = ref(mcc, mnc, &refSize, nullptr);
        verdict = JudgeReference(status, refStatus, refSize == size);
    }
    return verdict;
}

// ---- set tests ----

BOOL SetNetworkPreferenceTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetNetworkPreference");
    const ULONG pref = Integer(p, u"TechnologyPref"), duration = Integer(p, u"Duration");
    // The values are shown before the call, so they are in the log even if the call fails.
    LineF(kStatusResult, u"TechPref: %d, Duration: %d", static_cast<int>(pref), static_cast<int>(duration));
    if (!ResultLine(SetNetworkPreference(pref, duration))) return FALSE;
    Line(kStatusResult, u"Technology preferences set successfully");
    return TRUE;
}

// The SPC in its 7-byte buffer; longer texts are refused.
bool SpcParam(const CParamList *p, char (&spc)[7]) {
    // The array is taken by reference, so sizeof gives 7 and not a pointer's size: six characters
    // and the closing zero.
    if (ParamToAnsi(p, u"SPC", spc, sizeof(spc))) return true;
    Line(kStatusError, u"SPC is longer than 6 characters");
    return false;
}

BOOL SetCdmaNetworkParametersTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetCDMANetworkParameters");
    char spc[7];
    // Stops before the library is called, so a code that does not fit is not sent in shortened
    // form.
    if (!SpcParam(p, spc)) return FALSE;
    BYTE forceRev0 = Low8(p, u"ForceRev0"), customScp = Low8(p, u"CustomSCP");
    ULONG protocol = Integer(p, u"Protocol"), broadcast = Integer(p, u"Broadcast"),
          application = Integer(p, u"Application"), roaming = Integer(p, u"Roaming");
    // The six settings are passed by address, so they need to be variables; the SPC and the
    // addresses refer to locals that live until the call returns.
    if (!ResultLine(SetCDMANetworkParameters(spc, &forceRev0, &customScp, &protocol, &broadcast, &application, &roaming))) {
        Line(kStatusError, u"Network Paramters set failed");
        return FALSE;
    }
    Line(kStatusResult, u"Network Paramters set successfully");
    return TRUE;
}

BOOL SetAccolcTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetACCOLC");
    char spc[7];
    if (!SpcParam(p, spc)) return FALSE;
    const BYTE accolc = Low8(p, u"ACCOLC");
    // One star for each character of the entered text, so the log shows how long the code is but
    // not the code itself: four characters appear as ****.
    const CString masked(u'*', p->GetValue(u"SPC").GetLength());
    LineF(kStatusCall, u"SPC[%s] accolc[%d]", masked.GetString(), accolc);
    if (!ResultLine(SetACCOLC(spc, accolc))) return FALSE;
    Line(kStatusResult, u"ACCOLC set successfully");
    return TRUE;
}

// ---- indications ----

void SignalStrengthCallback(INT8S strength, ULONG radioIf) {
    // Handlers run on a thread of the library, so this line can appear between the lines of
    // another test.
    LineF(kStatusIndication, u"Signal strength: %d, radioInterface %d", strength, static_cast<int>(radioIf));
}
void RoamingCallback(ULONG roaming) { LineF(kStatusIndication, u"Roaming %04d", static_cast<int>(roaming)); }
void DataCapsCallback(BYTE count, ULONG *caps) {
    LineF(kStatusIndication, u"DataCapsSize: %i", count);
    // A null list prints the count alone. Each capability is a ULONG of which the low byte is
    // shown.
    for (BYTE i = 0; i < count && caps; ++i) LineF(kStatusIndication, u"Cap #%i: %i", i, static_cast<int>(caps[i] & 0xFF));
}
void RfInfoCallback(ULONG radioIf, ULONG bandClass, ULONG channel) {
    LineF(kStatusIndication, u"RadioInterface: %04d ActiveBandClass: %04d ActiveChannel: %04d", static_cast<int>(radioIf),
          static_cast<int>(bandClass), static_cast<int>(channel));
    // Besides printing the indication, this handler tries a library call from inside the callback
    // and logs how it ends.
    Line(kStatusCall, u"Calling FuncGetRFInfo from callback thread");
    BYTE count = kRfCapacity, instances[kRfCapacity * kRfInstanceSize] = {};
    const ULONG status = GetRFInfo(&count, instances);
    // The status kinds are the reverse of the usual ones: a call that succeeds on this thread is
    // logged as an error, and a nonzero status as a normal result.
    LineF(status == 0 ? kStatusError : kStatusResult, u"Result: %04d", static_cast<int>(status));
}
void LuRejectCallback(ULONG domain, ULONG cause) {
    LineF(kStatusIndication, u"ServiceDomain: %04d RejectCause: %04d", static_cast<int>(domain), static_cast<int>(cause));
}
void PlmnModeCallback(ULONG mode) { LineF(kStatusIndication, u"PLMN Mode: %04d", static_cast<int>(mode)); }
void EcioCallback(INT8S ecio, ULONG radioIf) {
    // The minus sign is part of the format and the value is halved in whole numbers, so 13 is
    // shown as -6 dBm.
    LineF(kStatusIndication, u"ECIO: -%d dBm, RadioIf: 0x%04x", ecio / 2, static_cast<unsigned>(radioIf));
}
void SnirCallback(ULONG level) { LineF(kStatusIndication, u"SNIR level: %d", static_cast<int>(level)); }
void ErrorRateCallback(ULONG rate, ULONG radioIf) {
    LineF(kStatusIndication, u"Error rate: %d, RadioIf: 0x%04x", static_cast<int>(rate), static_cast<unsigned>(radioIf));
}
void RsrqCallback(INT8S rsrq, ULONG radioIf) {
    LineF(kStatusIndication, u"RSRQ: %d, RadioIf: 0x%04x", rsrq, static_cast<unsigned>(radioIf));
}

// Any number other than 0 enables; the callback tests use this to choose between their handler and
// a null pointer.
bool On(const CParamList *p) { return ParamDecimal(p, u"Enable") != 0; }

// Five levels in rising order, within the range of a signed byte. The array has static storage, so
// its address stays valid after the test that passes it has returned.
INT8S g_thresholds[5] = {-106, -100, -93, -86, -80};

BOOL SetSignalStrengthCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetSignalStrengthCallback");
    const bool on = On(p);
    // The count of 5 must match g_thresholds, as the library has no other way to know its length.
    // Disabling passes a null handler, no thresholds and a null array together.
    return ResultLine(SetSignalStrengthCallback(on ? &SignalStrengthCallback : nullptr, on ? 5 : 0, on ? g_thresholds : nullptr));
}
BOOL SetRoamingIndicatorCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetRoamingIndicatorCallback");
    // The result reports whether the registration was accepted, not whether an indication arrived;
    // the same holds for the callback tests that follow.
    return ResultLine(SetRoamingIndicatorCallback(On(p) ? &RoamingCallback : nullptr));
}
BOOL SetDataCapabilitiesCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetDataCapabilitiesCallback");
    return ResultLine(SetDataCapabilitiesCallback(On(p) ? &DataCapsCallback : nullptr));
}
BOOL SetRfInfoCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetRFInfoCallback");
    return ResultLine(SetRFInfoCallback(On(p) ? &RfInfoCallback : nullptr));
}
BOOL SetLuRejectCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetLURejectCallback");
    return ResultLine(SetLURejectCallback(On(p) ? &LuRejectCallback : nullptr));
}
BOOL SetPlmnModeCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetPLMNModeCallback");
    return ResultLine(SetPLMNModeCallback(On(p) ? &PlmnModeCallback : nullptr));
}
// Gives 0 when the callback is being disabled, whatever was entered; otherwise the low byte, so
// 258 becomes 2.
BYTE Threshold(const CParamList *p) { return On(p) ? Low8(p, u"Threshold") : 0; }
BOOL ZeqSetEcioCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetEcioCallback");
    return ResultLine(ZeqSetEcioCallback(On(p) ? &EcioCallback : nullptr, Threshold(p)));
}
BOOL ZeqSetSnirCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetSnirCallback");
    return ResultLine(ZeqSetSnirCallback(On(p) ? &SnirCallback : nullptr, Threshold(p)));
}
BOOL ZeqSetErrorRateCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetErrorRateCallback");
    // This setter takes no threshold, and its parameter list is accordingly given none by the
    // constructor.
    return ResultLine(ZeqSetErrorRateCallback(On(p) ? &ErrorRateCallback : nullptr));
}
BOOL ZeqSetRsrqCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetRsrqCallback");
    return ResultLine(ZeqSetRsrqCallback(On(p) ? &RsrqCallback : nullptr, Threshold(p)));
}
BOOL ZeqSetSignalStrengthInfoCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetSignalStrengthInfoCallback");
    // The handler is the same function that prints the fetched values, so there is no separate
    // callback to keep in step.
    return ResultLine(ZeqSetSignalStrengthInfoCallaback(On(p) ? &SignalInfoLines : nullptr));
}

#undef REF

}  // namespace

// Each row joins the shown function name, its test and its parameter list, with a null pointer
// where the test ignores its argument. A test that reads parameters needs the list holding the
// names it asks for. New rows go before the end marker, which closes the list.
const ApiFuncEntry CUlvoApiNas::s_table[] = {
    {u"GetServingNetwork", GetServingNetworkTest, nullptr},
    {u"GetServingNetworkCapabilities", GetServingNetworkCapabilitiesTest, nullptr},
    {u"ZeqGetServingNetwork", ZeqGetServingNetworkTest, nullptr},
    {u"GetSignalStrengths", GetSignalStrengthsTest, nullptr},
    {u"PerformNetworkScan", PerformNetworkScanTest, nullptr},
    {u"PerformNetworkRATScan", PerformNetworkRatScanTest, nullptr},
    {u"InitiateNetworkRegistration", InitiateNetworkRegistrationTest, &g_registrationParams},
    {u"InitiateDomainAttach", InitiateDomainAttachTest, &g_attachParams},
    {u"GetHomeNetwork", GetHomeNetworkTest, nullptr},
    {u"GetNetworkPreference", GetNetworkPreferenceTest, nullptr},
    {u"SetNetworkPreference", SetNetworkPreferenceTest, &g_setPrefParams},
    {u"SetCDMANetworkParameters", SetCdmaNetworkParametersTest, &g_setCdmaParams},
    {u"GetCDMANetworkParameters", GetCdmaNetworkParametersTest, nullptr},
    {u"SetACCOLC", SetAccolcTest, &g_setAccolcParams},
    {u"GetACCOLC", GetAccolcTest, nullptr},
    {u"GetANAAAAuthenticationStatus", GetAnaaaStatusTest, nullptr},
    {u"GetRFInfo", GetRfInfoTest, nullptr},
    {u"GetPLMNMode", GetPlmnModeTest, nullptr},
    {u"GetPLMNName", GetPlmnNameTest, &g_plmnNameParams},
    {u"ZeqGetSignalStrengthInfo", ZeqGetSignalStrengthInfoTest, nullptr},
    {u"SetSignalStrengthCallback", SetSignalStrengthCallbackTest, &g_signalCbParams},
    {u"SetRoamingIndicatorCallback", SetRoamingIndicatorCallbackTest, &g_roamingCbParams},
    {u"SetDataCapabilitiesCallback", SetDataCapabilitiesCallbackTest, &g_dataCapsCbParams},
    {u"SetRFInfoCallback", SetRfInfoCallbackTest, &g_rfInfoCbParams},
    {u"SetLURejectCallback", SetLuRejectCallbackTest, &g_luRejectCbParams},
    {u"SetPLMNModeCallback", SetPlmnModeCallbackTest, &g_plmnModeCbParams},
    {u"ZeqSetEcioCallback", ZeqSetEcioCallbackTest, &g_ecioCbParams},
    {u"ZeqSetSnirCallback", ZeqSetSnirCallbackTest, &g_snirCbParams},
    {u"ZeqSetErrorRateCallback", ZeqSetErrorRateCallbackTest, &g_errorRateCbParams},
    {u"ZeqSetRsrqCallback", ZeqSetRsrqCallbackTest, &g_rsrqCbParams},
    {u"ZeqSetSignalStrengthInfoCallaback", ZeqSetSignalStrengthInfoCallbackTest, &g_signalInfoCbParams},
    APX_END_OF_LIST,
};

// Sets the reference library for later comparisons and fills the file-wide lists. The parameter
// names must match, letter for letter, those the tests read. As the lists are shared, a second
// object would write to the same ones.
CUlvoApiNas::CUlvoApiNas(HMODULE reference) {
    SetReferenceLibrary(reference);
    // The default code comes from the settings and is given to both tests that send an SPC.
    const CString spc = SecretDefault(Secret::NetworkSpc);
    g_setPrefParams.SetParam(u"TechnologyPref", u"0");
    g_setPrefParams.SetParam(u"Duration", u"1");
    g_setCdmaParams.SetParam(u"SPC", spc);
    for (LPCWSTR name : {u"ForceRev0", u"CustomSCP", u"Protocol", u"Broadcast", u"Application", u"Roaming"})
        g_setCdmaParams.SetParam(name, u"0");
    g_setAccolcParams.SetParam(u"SPC", spc);
    g_setAccolcParams.SetParam(u"ACCOLC", u"0");
    // Defaults are text and are turned into numbers when the test runs, so an edited value takes
    // the same path as these.
    g_registrationParams.SetParam(u"RegType", u"2");
    g_registrationParams.SetParam(u"MCC", u"302");
    g_registrationParams.SetParam(u"MNC", u"720");
    g_registrationParams.SetParam(u"RAT", u"4");
    g_attachParams.SetParam(u"Action", u"2");
    g_plmnNameParams.SetParam(u"MCC", u"302");
    g_plmnNameParams.SetParam(u"MNC", u"720");
    // Enabled by default, so a first run registers the handler; setting the value to 0 and running
    // the test again passes the null pointer.
    for (CParamList *l : {&g_signalCbParams, &g_roamingCbParams, &g_dataCapsCbParams, &g_rfInfoCbParams,
                          &g_luRejectCbParams, &g_plmnModeCbParams, &g_ecioCbParams, &g_snirCbParams,
                          &g_errorRateCbParams, &g_rsrqCbParams, &g_signalInfoCbParams})
        l->SetParam(u"Enable", u"1");
    // Added for just the three tests that call Threshold; the others in the loop above do not read
    // it.
    for (CParamList *l : {&g_ecioCbParams, &g_snirCbParams, &g_rsrqCbParams}) l->SetParam(u"Threshold", u"2");
}

APX_CATEGORY_BODIES(CUlvoApiNas, u"Network Access")
