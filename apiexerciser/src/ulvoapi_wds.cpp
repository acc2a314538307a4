// The category "Wireless Data": data sessions, addresses, counters, bearer,
// dormancy, Mobile IP, default profiles, autoconnect, DNS and the data
// indications. Every test logs "Result: %04d"; the compare tests then ask the
// reference library and let its answer decide.
#include "ulvoapi_wds.h"

#include <cstring>

#include "addrparam.h"
#include "apitest.h"
#include "categories.h"
#include "settings.h"
#include "winsock.h"

// Holds the wireless data tests, the handlers for the data indications, the table that ties test
// names to functions and parameter lists, and the constructor that fills those lists with
// defaults. A typical test logs its name, reads its parameters by key, calls the library, logs the
// status and prints the outputs if the call succeeded. Where a reference function is found, the
// same call is made through it and its result replaces the verdict. State shared between tests is
// limited to the parameter lists and the session id. The callback tests only register a handler;
// the handler may log long after its test has returned.
ULVO_PROTOTYPES_WDS(ULVO_DEFINE_IMPORT)

using namespace apx;

namespace {

// Text buffers filled from parameters have exactly this size and are passed with sizeof. Text
// buffers the library fills are one byte longer while the library is told 255, so the last byte
// stays zero and ends the string even when all 255 are used.
constexpr size_t kTextSize = 255;  // the 8-bit text fields and parameters

// These lists live at file scope because the static table at the end stores their addresses. The
// constructor gives them their defaults. Both session start tests point to g_sessionStartParams,
// so a value changed for one of them applies to the other too.
CParamList g_sessionStartParams, g_stopParams, g_setDefaultProfileParams, g_setDefaultIPv6ProfileParams,
    g_setAutoconnectParams, g_setMobileIpParams, g_setActiveMipParams, g_setMipProfileParams, g_getMipProfileParams,
    g_getMipProfile2Params, g_setMipParametersParams, g_dataBearerCbParams, g_currentBearerCbParams,
    g_dormancyCbParams, g_byteTotalsCbParams, g_mipStatusCbParams, g_sessionStateCbParams,
    g_setEnhancedAutoconnectParams, g_setDnsParams, g_setDnsIPv6Params, g_getApnParams;

// The session id both start tests hand to the library (the worker thread's only).
ULONG g_sessionId = 0;

// This wording and the next each contain one %04d, so whoever logs them must supply exactly one
// int: the status the reference returned.
constexpr LPCWSTR kDifferentStatus = u"Reference returned a different status code: %04d";
constexpr LPCWSTR kOtherStatus = u"Reference returned status code: %04d";

// The cast makes the parsed number fit the library's unsigned parameters; there is no range check
// here, so a wrong number goes to the library as it is.
ULONG Decimal(const CParamList *p, LPCWSTR name) { return static_cast<ULONG>(ParamDecimal(p, name)); }
// Keeps the low eight bits only, so larger input wraps instead of being refused: 255 stays 255,
// 256 becomes 0 and 300 becomes 44.
BYTE Low8(const CParamList *p, LPCWSTR name) { return static_cast<BYTE>(ParamDecimal(p, name) & 0xFF); }

// Builds both the function type and the lookup string from one token, so they cannot disagree:
// REF(GetDNSSettings) becomes ReferenceFunction<PFN_GetDNSSettings>("GetDNSSettings"). It needs
// the name at compile time; OneValue and MipProfileTest, which receive or choose theirs at run
// time, do the lookup themselves.
#define REF(name) ReferenceFunction<PFN_##name>(#name)

// ---- single-value compare tests ----

// A getter of one u32: log name, its printing, the reference comparison of the value.
template <class Print>
BOOL OneValue(LPCWSTR logName, ULONG (*call)(ULONG *), const char *refName, Print print) {
    // The caller passes the library function and the reference's name separately, and both must
    // mean the same function, as nothing here checks that they belong together. The signature is
    // fixed to one ULONG output, so getters with other outputs need a test of their own.
    Line(kStatusCall, logName);
    ULONG value = 0;
    const ULONG status = call(&value);
    BOOL verdict = ResultLine(status);
    // The printer runs only after a successful call, so it never sees the initial 0 of a failed
    // one.
    if (verdict) print(value);
    if (auto ref = ReferenceFunction<ULONG (*)(ULONG *)>(refName)) {
        ULONG refValue = 0;
        // C++ does not fix the order in which function arguments are evaluated. With the call
        // written inside JudgeReference's argument list, refValue could be read while it was still
        // 0.
        const ULONG refStatus = ref(&refValue);  // before the outputs are compared
        verdict = JudgeReference(status, refStatus, refValue == value);
    }
    return verdict;
}

BOOL GetSessionStateTest(CParamList *) {
    return OneValue(u"FuncGetSessionState", &GetSessionState, "GetSessionState", [](ULONG s) {
        // The state is the index, and slot 0 is null because the named states begin at 1. The
        // range test below must follow the table's length. State 2 gives "Current Link Status:
        // Connected [0x0002]", while 0 or 5 gets the plain format with the number alone.
        static const LPCWSTR names[] = {nullptr, u"Current Link Status: Disconnected [0x%04x]",
                                        u"Current Link Status: Connected [0x%04x]",
                                        u"Current Link Status: Suspended [0x%04x]",
                                        u"Current Link Status: Authenicating [0x%04x]"};
        LineF(kStatusResult, s >= 1 && s <= 4 ? names[s] : u"Current Link Status: 0x%04x", static_cast<int>(s));
    });
}

BOOL GetIPAddressTest(CParamList *) {
    return OneValue(u"FuncGetIPAddress", &GetIPAddress, "GetIPAddress",
                    [](ULONG a) { AddressLine(kStatusResult, u"IP Address: %d.%d.%d.%d", a); });
}

LPCWSTR BearerName(ULONG t) {
    // Slot 0 only shifts the names so that the bearer number can be the index. A caller must
    // handle null: 4 gives WCDMA, but 0 and 10 give no name. A new entry at the end also needs the
    // upper limit 9 raised.
    static const LPCWSTR names[] = {nullptr,
                                    u"CDMA 1xRTT",
                                    u"CDMA 1xEV-DO",
                                    u"GPRS",
                                    u"WCDMA",
                                    u"CDMA 1xEV-DO RevA",
                                    u"EDGE",
                                    u"HSDPA DL, WCDMA UL",
                                    u"WCDMA DL, HSUPA UL",
                                    u"HSDPA DL, HSUPA UL"};
    return t >= 1 && t <= 9 ? names[t] : nullptr;
}

BOOL GetDataBearerTechnologyTest(CParamList *) {
    Line(kStatusCall, u"FuncGetDataBearerTechnology");
    ULONG value = 0;
    const ULONG status = GetDataBearerTechnology(&value);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        if (LPCWSTR name = BearerName(value)) {
            CString format;
            // The line is formatted in two steps. Here %s takes the name and %%d turns into %d, so
            // bearer 4 yields "Data Bearer: WCDMA [%d]", and LineF then fills in the 4. The names
            // must therefore contain no percent sign, or the second step would take it for a
            // conversion.
            format.Format(u"Data Bearer: %s [%%d]", name);
            LineF(kStatusResult, format.GetString(), static_cast<int>(value));
        } else {
            LineF(kStatusResult, u"Data Bearer: Unknown technology [%d]", static_cast<int>(value));
        }
    }
    if (auto ref = REF(GetDataBearerTechnology)) {
        ULONG refValue = 0;
        const ULONG refStatus = ref(&refValue);
        // The status is compared first, since values from two calls that ended differently say
        // nothing about each other.
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            verdict = FALSE;
        } else if (refValue == value) {
            Line(kStatusInfo, u"Response matches reference DLL");
            verdict = TRUE;
        } else {
            LineF(kStatusError, u"Comparing: refDataStatus: %d  dataStatus: %d", static_cast<int>(refValue),
                  static_cast<int>(value));
            verdict = TRUE;
        }
    }
    return verdict;
}

// Serves both the getter, which passes an empty prefix, and the indication handler, which passes
// "Notification - ". The kind is a parameter because the two log under different status kinds.
void DormancyLine(int kind, LPCWSTR prefix, ULONG s) {
    CString text;
    if (s == 1)
        text.Format(u"%sDormancy Status: Traffic Channel Dormant [%d]", prefix, static_cast<int>(s));
    else if (s == 2)
        text.Format(u"%sDormancy Status: Traffic Channel Active [%d]", prefix, static_cast<int>(s));
    else
        text.Format(u"%sDormancy Status: [%d]", prefix, static_cast<int>(s));
    Line(kind, text);
}

BOOL GetDormancyStateTest(CParamList *) {
    return OneValue(u"FuncGetDormancyState", &GetDormancyState, "GetDormancyState",
                    [](ULONG s) { DormancyLine(kStatusResult, u"", s); });
}

// The enhanced flag decides only what 2 means: with it the line says Paused, without it 2 falls
// through to the bare "AutoConnect: [2]". The values 0 and 1 read the same for both getters.
void AutoconnectLine(ULONG s, bool enhanced) {
    if (s == 0)
        LineF(kStatusResult, u"AutoConnect: Disabled [%d]", 0);
    else if (s == 1)
        LineF(kStatusResult, u"AutoConnect: Enabled [%d]", 1);
    else if (s == 2 && enhanced)
        LineF(kStatusResult, u"AutoConnect: Paused [%d] (resume on power cycle)", 2);
    else
        LineF(kStatusResult, u"AutoConnect: [%d]", static_cast<int>(s));
}

BOOL GetAutoconnectTest(CParamList *) {
    return OneValue(u"FuncGetAutoconnect", &GetAutoconnect, "GetAutoconnect",
                    [](ULONG s) { AutoconnectLine(s, false); });
}

BOOL GetLastMobileIPErrorTest(CParamList *) {
    return OneValue(u"FuncGetLastMobileIpError", &GetLastMobileIPError, "GetLastMobileIPError",
                    [](ULONG e) { LineF(kStatusResult, u"error: %d", static_cast<int>(e)); });
}

// ---- session start and stop ----

struct SessionStart {
    // Gathers the inputs and outputs of a start call in one object. The library is handed pointers
    // into it, so the object has to live until the call returns, and Report must come after the
    // call because it reads the failure code and g_sessionId that the call fills.
    char apn[kTextSize], user[kTextSize], password[kTextSize];
    ULONG ip, dns1, dns2, nbns1 = 0, nbns2 = 0, auth, technology, failure = 0;
    // Reads every input by key, and the keys have to exist under the same spelling in the defaults
    // the constructor of CUlvoApiWds sets.
    explicit SessionStart(const CParamList *p) {
        ParamToAnsi(p, u"ApnName", apn, sizeof(apn));
        ParamToAnsi(p, u"Username", user, sizeof(user));
        ParamToAnsi(p, u"Password", password, sizeof(password));
        ip = ParamAddress(p, u"IpAddress");
        dns1 = ParamAddress(p, u"PrimaryDns");
        dns2 = ParamAddress(p, u"SecondaryDns");
        auth = Decimal(p, u"Authentication");
        technology = Decimal(p, u"Technology");
    }
    BOOL Report(ULONG status) const {
        // Only the status is taken as proof of success. The failure reason is logged for a nonzero
        // status and the session id for 0, so neither is shown when it has no meaning.
        ResultLine(status);
        if (status != 0) {
            LineF(kStatusError, u"FailureReason: %d", static_cast<int>(failure));
            return FALSE;
        }
        LineF(kStatusResult, u"Session ID: %d", static_cast<int>(g_sessionId));
        return TRUE;
    }
};

BOOL StartDataSession2Test(CParamList *params) {
    Line(kStatusCall, u"FuncStartDataSession2");
    SessionStart s(params);
    // Numbers go in by address, also those that are pure input such as the technology. The session
    // id is written straight to the global, from where Report logs it.
    const ULONG status = StartDataSession2(&s.technology, &s.dns1, &s.dns2, &s.nbns1, &s.nbns2, s.apn, &s.ip, &s.auth,
                                          s.user, s.password, &g_sessionId, &s.failure);
    return s.Report(status);
}

BOOL StartDataSessionLTETest(CParamList *params) {
    Line(kStatusCall, u"FuncStartDataSessionLTE");
    SessionStart s(params);
    // The order is that of StartDataSession2 with three more arguments, which are passed as null:
    // two ahead of the APN and one after the IP address. When editing, count the positions,
    // because neighbouring pointers of the same type can be swapped without a compiler error.
    const ULONG status = StartDataSessionLTE(&s.technology, &s.dns1, &s.dns2, &s.nbns1, &s.nbns2, nullptr, nullptr,
                                            s.apn, &s.ip, nullptr, &s.auth, s.user, s.password, &g_sessionId,
                                            &s.failure);
    return s.Report(status);
}

BOOL StopDataSessionTest(CParamList *params) {
    Line(kStatusCall, u"FuncStopDataSession");
    // The id comes from the SessionId parameter and not from g_sessionId. An id logged by a start
    // test is used here only once it has been entered in that parameter.
    return ResultLine(StopDataSession(Decimal(params, u"SessionId")));
}

// ---- addresses and counters ----

BOOL GetIPAddressLTETest(CParamList *) {
    Line(kStatusCall, u"FuncGetIPAddressLTE");
    ULONG ip = 0;
    USHORT v6[8] = {};
    BYTE prefix = 0;
    const ULONG status = GetIPAddressLTE(&ip, v6, &prefix);
    if (!ResultLine(status)) return FALSE;
    AddressLine(kStatusResult, u"IPv4 Address: %d.%d.%d.%d", ip);
    // htons swaps the two bytes of each word on a little-endian machine and changes nothing on a
    // big-endian one. A group stored as the bytes 20 01 is read as 0x0120 on the former and
    // printed as 2001 after the swap. %X drops leading zeros, so 0x0db8 appears as DB8.
    LineF(kStatusResult, u"IPv6 Address: %X.%X.%X.%X.%X.%X.%X.%X", htons(v6[0]), htons(v6[1]), htons(v6[2]),
          htons(v6[3]), htons(v6[4]), htons(v6[5]), htons(v6[6]), htons(v6[7]));
    LineF(kStatusResult, u"IPv6 Address Prefix Length: %d-bit", static_cast<int>(prefix));
    return TRUE;
}

BOOL GetIPConfigurationTest(CParamList *) {
    Line(kStatusCall, u"FuncGetIPConfiguration");
    ULONG a[5] = {};
    // The position in the array ties each output to its label below: a[1] is printed as the
    // gateway and a[2] as the subnet mask. Arguments and labels must be reordered together.
    const ULONG status = GetIPConfiguration(&a[0], &a[1], &a[2], &a[3], &a[4]);
    if (!ResultLine(status)) return FALSE;
    static const LPCWSTR lines[] = {u"IP Address: %d.%d.%d.%d", u"Gateway Address: %d.%d.%d.%d",
                                    u"Subnet Mask: %d.%d.%d.%d", u"Primary DNS Address: %d.%d.%d.%d",
                                    u"Secondary DNS Address: %d.%d.%d.%d"};
    for (int i = 0; i < 5; ++i) AddressLine(kStatusResult, lines[i], a[i]);
    return TRUE;
}

BOOL GetPacketStatusTest(CParamList *) {
    Line(kStatusCall, u"FuncGetPacketStatus");
    // Holds three pairs, TX at the even index and RX after it. For i = 1 the loops below read c[2]
    // and c[3], the error packets; for i = 2 they read c[4] and c[5], the overflows.
    ULONG c[6] = {};
    const ULONG status = GetPacketStatus(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5]);
    BOOL verdict = ResultLine(status);
    static const LPCWSTR own[] = {u"Okay Packets: TX[%d] RX[%d]", u"Error Packets: TX[%d] RX[%d]",
                                  u"Overflow Packets: TX[%d] RX[%d]"};
    static const LPCWSTR both[] = {u"Comparing: Okay Packets: TX/RX  ZEQ[%d/%d] VOve[%d/%d]",
                                   u"Comparing: Error Packets: TX/RX  ZEQ[%d/%d] VOve[%d/%d]",
                                   u"Comparing: Overflow Packets: TX/RX  ZEQ[%d/%d] VOve[%d/%d]"};
    if (verdict)
        for (int i = 0; i < 3; ++i) LineF(kStatusResult, own[i], static_cast<int>(c[2 * i]), static_cast<int>(c[2 * i + 1]));
    if (auto ref = REF(GetPacketStatus)) {
        ULONG r[6] = {};
        const ULONG refStatus = ref(&r[0], &r[1], &r[2], &r[3], &r[4], &r[5]);
        // A different status fails at once, before the pairs are printed. With equal statuses the
        // counts are only logged next to each other and do not affect the verdict, as traffic may
        // change them between the two calls.
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            return FALSE;
        }
        for (int i = 0; i < 3; ++i)
            LineF(kStatusResult, both[i], static_cast<int>(c[2 * i]), static_cast<int>(c[2 * i + 1]),
                  static_cast<int>(r[2 * i]), static_cast<int>(r[2 * i + 1]));
        verdict = TRUE;
    }
    return verdict;
}

BOOL GetByteTotalsTest(CParamList *) {
    Line(kStatusCall, u"FuncGetByteTotals");
    ULONGLONG tx = 0, rx = 0;
    const ULONG status = GetByteTotals(&tx, &rx);
    BOOL verdict = ResultLine(status);
    // The totals are passed without a cast because %I64d takes a 64-bit argument. Casting them to
    // int, as the %d lines do, would make the arguments no longer fit the format.
    if (verdict) LineF(kStatusResult, u"Byte Totals: TX[%I64d] RX[%I64d]", tx, rx);
    if (auto ref = REF(GetByteTotals)) {
        ULONGLONG refTx = 0, refRx = 0;
        const ULONG refStatus = ref(&refTx, &refRx);
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            return FALSE;
        }
        // Both pairs are shown for the reader to judge; no equality is required, since bytes may
        // be transferred between the first call and the second.
        LineF(kStatusResult, u"Comparing: Byte Totals: TX/RX ZEQ[%I64d/%I64d] VOVE[%I64d/%I64d]", tx, rx, refTx, refRx);
        verdict = TRUE;
    }
    return verdict;
}

void CurrentBearerLines(ULONG networkType, ULONG ratMask, ULONG soMask) {
    // Here 0 is a named value, so the table has no empty slot at the front and the test is just
    // networkType <= 2. Type 2 gives "NetworkType: 0x02 - 3GPP" and type 3 only "NetworkType:
    // 0x03". A mask of 0 is spelled out as DO NOT CARE. The getter and the indication handler
    // share these lines.
    static const LPCWSTR types[] = {u"NetworkType: 0x%02x - UNKNOWN", u"NetworkType: 0x%02x - 3GPP2",
                                    u"NetworkType: 0x%02x - 3GPP"};
    LineF(kStatusResult, networkType <= 2 ? types[networkType] : u"NetworkType: 0x%02x", static_cast<int>(networkType));
    LineF(kStatusResult, ratMask == 0 ? u"RatMask: 0x%02x - DO NOT CARE" : u"RatMask: 0x%02x", static_cast<int>(ratMask));
    LineF(kStatusResult, soMask == 0 ? u"SoMask: 0x%02x - DO NOT CARE" : u"SoMask: 0x%02x", static_cast<int>(soMask));
}

BOOL ZeqGetCurrentDataBearerTechnologyTest(CParamList *) {
    Line(kStatusCall, u"FuncZeqGetCurrentDataBearerTechnology");
    ULONG type = 0, rat = 0, so = 0;
    // The outputs are complete before CurrentBearerLines reads them because the call is a
    // statement of its own inside the condition. There is no comparison with the reference in this
    // test, so the library's status alone decides.
    if (!ResultLine(ZeqGetCurrentDataBearerTechnology(&type, &rat, &so))) return FALSE;
    CurrentBearerLines(type, rat, so);
    return TRUE;
}

BOOL GetConnectionRateTest(CParamList *) {
    Line(kStatusCall, u"FuncGetConnectionRate");
    // The first two slots are the current TX and RX rates and the last two the maximum ones.
    ULONG r[4] = {};
    const ULONG status = GetConnectionRate(&r[0], &r[1], &r[2], &r[3]);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"Current Rate: Tx[%d] Rx[%d]", static_cast<int>(r[0]), static_cast<int>(r[1]));
        LineF(kStatusResult, u"MAX Rate: Tx[%d] Rx[%d]", static_cast<int>(r[2]), static_cast<int>(r[3]));
    }
    if (auto ref = REF(GetConnectionRate)) {
        ULONG q[4] = {};
        const ULONG refStatus = ref(&q[0], &q[1], &q[2], &q[3]);
        // Compares all four rates in one step, which works because an array of ULONG has no filler
        // between its elements. Both arrays start at zero, so a slot that neither call writes
        // counts as equal.
        verdict = JudgeReference(status, refStatus, std::memcmp(r, q, sizeof(r)) == 0);
    }
    return verdict;
}

BOOL GetSessionDurationTest(CParamList *) {
    Line(kStatusCall, u"FuncGetSessionDuration");
    ULONGLONG d = 0;
    const ULONG status = GetSessionDuration(&d);
    BOOL verdict = ResultLine(status);
    if (verdict) LineF(kStatusResult, u"Call Duration(msec): %I64d", d);
    if (auto ref = REF(GetSessionDuration)) {
        ULONGLONG refD = 0;
        const ULONG refStatus = ref(&refD);
        // Only the statuses have to agree. The duration of a running session grows between the two
        // calls, so the two numbers are logged and not compared.
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            return FALSE;
        }
        LineF(kStatusResult, u"Session Duration[milliseconds]: ZEQ[%I64d] Reference[%I64d]", d, refD);
        verdict = TRUE;
    }
    return verdict;
}

BOOL ZeqGoDormantTest(CParamList *) {
    Line(kStatusCall, u"FuncZeqGoDormant");
    return ResultLine(ZeqGoDormant());
}

// ---- default profiles ----

struct DefaultProfile {
    // One record for all outputs lets the test compare the library's answer with the reference's
    // in a single memcmp. The three text fields therefore count with their full length, including
    // whatever stands behind the end of the string.
    ULONG pdp, ip, dns1, dns2, auth;
    char name[kTextSize + 1], apn[kTextSize + 1], user[kTextSize + 1];  // one zero byte more than the library is told
};

ULONG CallDefaultProfile(PFN_GetDefaultProfile fn, DefaultProfile &p) {
    // Zeroing the whole record comes before the call so that bytes the function leaves alone are
    // equal in both records. Without it the memcmp in GetDefaultProfileTest would compare leftover
    // stack contents.
    std::memset(&p, 0, sizeof(p));
    // The leading 0 fixes the profile type, so this test has no parameter for it. Each text field
    // is preceded by its size, 255, which is one less than the real array.
    return fn(0, &p.pdp, &p.ip, &p.dns1, &p.dns2, &p.auth, kTextSize, p.name, kTextSize, p.apn, kTextSize, p.user);
}

BOOL GetDefaultProfileTest(CParamList *) {
    Line(kStatusCall, u"FuncGetDefaultProfile");
    DefaultProfile p;
    // The library and the reference go through the same helper, so both get identical arguments
    // and differ only in the function pointer.
    const ULONG status = CallDefaultProfile(&GetDefaultProfile, p);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"PDP Type: %d", static_cast<int>(p.pdp));
        LineF(kStatusResult, u"IPADDRESS: %x", static_cast<unsigned>(p.ip));
        LineF(kStatusResult, u"DNS: Primary[%x] Secondary[%x]", static_cast<unsigned>(p.dns1), static_cast<unsigned>(p.dns2));
        LineF(kStatusResult, u"Authentication: %x", static_cast<unsigned>(p.auth));
        LineF(kStatusResult, u"ProfileName: %s", WidenField(p.name, kTextSize).GetString());
        LineF(kStatusResult, u"ProfileApn: %s", WidenField(p.apn, kTextSize).GetString());
        LineF(kStatusResult, u"ProfileUserName: %s", WidenField(p.user, kTextSize).GetString());
    }
    if (auto ref = REF(GetDefaultProfile)) {
        DefaultProfile q;
        const ULONG refStatus = CallDefaultProfile(ref, q);
        // p is compared even when the calls failed, and it is well defined then because the helper
        // zeroed it.
        verdict = JudgeReference(status, refStatus, std::memcmp(&p, &q, sizeof(p)) == 0);
    }
    return verdict;
}

BOOL GetDefaultProfileLTETest(CParamList *) { return FALSE; }

BOOL GetDefaultIPv6ProfileTest(CParamList *) {
    Line(kStatusCall, u"FuncGetDefaultIPv6Profile");
    // Three IPv6 addresses of eight words each lie in one array, starting at 0, 8 and 16. One
    // memcmp over the array then covers all three, 48 bytes in total.
    USHORT block[24] = {};
    const ULONG status = GetDefaultIPv6Profile(0, block, block + 8, block + 16);
    BOOL verdict = ResultLine(status);
    if (auto ref = REF(GetDefaultIPv6Profile)) {
        USHORT refBlock[24] = {};
        const ULONG refStatus = ref(0, refBlock, refBlock + 8, refBlock + 16);
        verdict = JudgeReference(status, refStatus, std::memcmp(block, refBlock, sizeof(block)) == 0);
    }
    return verdict;
}

BOOL SetDefaultProfileTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetDefaultProfile");
    // These are local variables and not direct arguments because the library takes them by
    // address; only the profile type goes by value.
    ULONG pdp = Decimal(params, u"PDPType"), ip = ParamAddress(params, u"IpAddress");
    ULONG dns1 = ParamAddress(params, u"PrimaryDns"), dns2 = ParamAddress(params, u"SecondaryDns");
    ULONG auth = Decimal(params, u"Authentication");
    char name[kTextSize], user[kTextSize], password[kTextSize], apn[kTextSize];
    ParamToAnsi(params, u"ProfileName", name, sizeof(name));
    ParamToAnsi(params, u"Username", user, sizeof(user));
    ParamToAnsi(params, u"Password", password, sizeof(password));
    ParamToAnsi(params, u"ApnName", apn, sizeof(apn));
    // The text order here is name, APN, user, password, while the buffers above are filled in
    // another order. All four have the same type, so a mix-up would compile without complaint. The
    // password goes to the library and is not logged.
    return ResultLine(SetDefaultProfile(Decimal(params, u"ProfileType"), &pdp, &ip, &dns1, &dns2, &auth, name, apn,
                                        user, password));
}

BOOL SetDefaultIPv6ProfileTest(CParamList *) {
    Line(kStatusCall, u"FuncSetDefaultIPv6Profile");
    // The library is not called: the test logs the reason and fails whatever its parameters hold.
    Line(kStatusError, u"Not supported on WinCE");
    return FALSE;
}

// ---- autoconnect ----

// The set test of autoconnect: the reference's status alone decides when the
// reference has the function, but a failure of this library is never turned
// into a pass: both statuses must be 0.
BOOL AutoconnectVerdict(ULONG status, ULONG refStatus) {
    // A nonzero reference status is logged with its number and ends in failure, so the library's
    // own status matters only after the reference has returned 0.
    if (refStatus != 0) {
        LineF(kStatusError, kOtherStatus, static_cast<int>(refStatus));
        return FALSE;
    }
    Line(kStatusInfo, u"Response matches reference DLL");
    return status == 0;
}

BOOL SetAutoconnectTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetAutoconnect");
    const ULONG setting = Decimal(params, u"EnableAutoconnect");
    const ULONG status = SetAutoconnect(setting);
    BOOL verdict = ResultLine(status);
    // The reference makes a second set with the same value, so the order of the two calls does not
    // change which setting is requested. Nesting the call in the argument list is fine here, as
    // only its return value is used.
    if (auto ref = REF(SetAutoconnect)) verdict = AutoconnectVerdict(status, ref(setting));
    return verdict;
}

BOOL GetEnhancedAutoconnectTest(CParamList *) {
    Line(kStatusCall, u"FuncGetEnhancedAutoconnect");
    ULONG setting = 0, roaming = 0;
    const ULONG status = GetEnhancedAutoconnect(&setting, &roaming);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        // Passing true allows the Paused text for 2, which GetAutoconnectTest does not use.
        AutoconnectLine(setting, true);
        if (roaming == 0)
            LineF(kStatusResult, u"AutoConnect Roaming: Always allowed [%d]", 0);
        else if (roaming == 1)
            LineF(kStatusResult, u"AutoConnect Roaming: while in home service area only [%d]", 1);
        else
            LineF(kStatusResult, u"AutoConnect Roaming: [%d]", static_cast<int>(roaming));
    }
    if (auto ref = REF(GetEnhancedAutoconnect)) {
        ULONG s = 0, r = 0;
        const ULONG refStatus = ref(&s, &r);
        // Both outputs must agree. A match in the setting with a different roaming value counts as
        // a difference.
        verdict = JudgeReference(status, refStatus, s == setting && r == roaming);
    }
    return verdict;
}

BOOL SetEnhancedAutoconnectTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetEnhancedAutoconnect");
    const ULONG setting = Decimal(params, u"EnableAutoconnect");
    // Not const, because the library takes the roaming value through a pointer that is not const.
    ULONG roaming = Decimal(params, u"RoamAutoconnect");
    const ULONG status = SetEnhancedAutoconnect(setting, &roaming);
    BOOL verdict = ResultLine(status);
    if (auto ref = REF(SetEnhancedAutoconnect)) {
        // The parameter is read again, so the reference gets the value as entered even if the
        // first call changed its own copy through the pointer.
        ULONG refRoaming = Decimal(params, u"RoamAutoconnect");
        verdict = AutoconnectVerdict(status, ref(setting, &refRoaming));
    }
    return verdict;
}

// ---- DNS and APN ----

BOOL GetDNSSettingsTest(CParamList *) {
    Line(kStatusCall, u"FuncGetDNSSettings");
    ULONG dns1 = 0, dns2 = 0;
    const ULONG status = GetDNSSettings(&dns1, &dns2);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        AddressLine(kStatusResult, u"PrimaryDNS: %d.%d.%d.%d", dns1);
        AddressLine(kStatusResult, u"SecondaryDNS: %d.%d.%d.%d", dns2);
    }
    if (auto ref = REF(GetDNSSettings)) {
        // Separate variables keep the library's answer intact for the comparison that follows.
        ULONG r1 = 0, r2 = 0;
        const ULONG refStatus = ref(&r1, &r2);
        verdict = JudgeReference(status, refStatus, r1 == dns1 && r2 == dns2);
    }
    return verdict;
}

BOOL SetDNSSettingsTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetDNSSettings");
    ULONG dns1 = ParamAddress(params, u"PrimaryDns"), dns2 = ParamAddress(params, u"SecondaryDns");
    // The set function receives pointers and could write through them, so the requested addresses
    // are kept apart. They serve as fresh input for the reference and as the values to compare
    // with afterwards.
    const ULONG set1 = dns1, set2 = dns2;
    const ULONG status = SetDNSSettings(&dns1, &dns2);
    BOOL verdict = ResultLine(status);
    if (auto ref = REF(SetDNSSettings)) {
        ULONG r1 = set1, r2 = set2;
        const ULONG refStatus = ref(&r1, &r2);
        // This checks that the reference left the addresses it was given unchanged. It does not
        // read the stored settings back; GetDNSSettings does that.
        verdict = JudgeReference(status, refStatus, r1 == set1 && r2 == set2);
    }
    return verdict;
}

BOOL GetDNSIPv6SettingsTest(CParamList *) {
    Line(kStatusCall, u"FuncGetDNSIPv6Settings");
    // The addresses are compared with the reference but not printed, so a run without a reference
    // shows only the status.
    USHORT dns1[8] = {}, dns2[8] = {};
    const ULONG status = GetDNSIPv6Settings(dns1, dns2);
    BOOL verdict = ResultLine(status);
    if (auto ref = REF(GetDNSIPv6Settings)) {
        USHORT r1[8] = {}, r2[8] = {};
        const ULONG refStatus = ref(r1, r2);
        if (refStatus != status) {
            LineF(kStatusError, kDifferentStatus, static_cast<int>(refStatus));
            return FALSE;
        }
        // The two arrays are separate objects, so each needs its own memcmp of 16 bytes; a
        // difference in either one fails the test.
        if (std::memcmp(dns1, r1, sizeof(r1)) != 0 || std::memcmp(dns2, r2, sizeof(r2)) != 0) {
            Line(kStatusError, u"Response differes from reference DLL");
            return FALSE;
        }
        Line(kStatusInfo, u"Response matches reference DLL");
        verdict = TRUE;
    }
    return verdict;
}

BOOL SetDNSIPv6SettingsTest(CParamList *) {
    Line(kStatusCall, u"FuncSetDNSIPv6Settings");
    // As with the IPv6 profile setter, no library call is made and the verdict is a fixed failure.
    Line(kStatusError, u"not supported on WinCE");
    return FALSE;
}

BOOL ZeqGetApnTest(CParamList *params) {
    Line(kStatusCall, u"FuncZeqGetCdmaApn");
    // The array has 256 zeroed bytes while the library is told 255. Index goes through Low8, so an
    // entry above 255 would ask for a different index than the one typed.
    char apn[kTextSize + 1] = {};
    const ULONG status = ZeqGetApn(Decimal(params, u"ProfileType"), Low8(params, u"Index"), kTextSize, apn);
    if (!ResultLine(status)) return FALSE;
    LineF(kStatusResult, u"APN: %s", WidenField(apn, kTextSize).GetString());
    return TRUE;
}

// ---- Mobile IP ----

BOOL SetMobileIPTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetMobileIp");
    return ResultLine(SetMobileIP(Decimal(params, u"Mode")));
}

BOOL GetMobileIPTest(CParamList *) {
    Line(kStatusCall, u"FuncGetMobileIp");
    ULONG mode = 0;
    // The mode is printed only after success; a failed call returns before the initial 0 could be
    // taken for a mode.
    if (!ResultLine(GetMobileIP(&mode))) return FALSE;
    LineF(kStatusResult, u"MIP mode: %d", static_cast<int>(mode));
    return TRUE;
}

BOOL SetActiveMobileIPProfileTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetActiveMobileIpProfile");
    // The code is copied into a local buffer, handed to the library and not logged.
    char spc[kTextSize];
    ParamToAnsi(params, u"SPC", spc, sizeof(spc));
    return ResultLine(SetActiveMobileIPProfile(spc, Low8(params, u"Index")));
}

BOOL GetActiveMobileIPProfileTest(CParamList *) {
    Line(kStatusCall, u"FuncGetActiveMobileIpProfile");
    BYTE index = 0;
    const ULONG status = GetActiveMobileIPProfile(&index);
    BOOL verdict = ResultLine(status);
    if (verdict) LineF(kStatusResult, u"index: %d", static_cast<int>(index));
    if (auto ref = REF(GetActiveMobileIPProfile)) {
        BYTE refIndex = 0;
        const ULONG refStatus = ref(&refIndex);
        // The last argument replaces the usual wording for a differing status with kOtherStatus,
        // as the other Mobile IP getters with a comparison do, apart from
        // GetLastMobileIPErrorTest.
        verdict = JudgeReference(status, refStatus, refIndex == index, kOtherStatus);
    }
    return verdict;
}

BOOL SetMobileIPProfileTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetMobileIpProfile");
    char spc[kTextSize], nai[kTextSize], mnha[kTextSize], mnaaa[kTextSize];
    ParamToAnsi(params, u"SPC", spc, sizeof(spc));
    ParamToAnsi(params, u"NAI", nai, sizeof(nai));
    ParamToAnsi(params, u"MNHA", mnha, sizeof(mnha));
    ParamToAnsi(params, u"MNAAA", mnaaa, sizeof(mnaaa));
    // Values of one byte pass through Low8 and the rest through Decimal or ParamAddress. Except
    // for the index, all are sent by address, so they need variables of their own.
    BYTE enabled = Low8(params, u"Enabled"), revTun = Low8(params, u"RevTunneling");
    ULONG home = ParamAddress(params, u"Address"), ha1 = ParamAddress(params, u"PrimaryHA"),
          ha2 = ParamAddress(params, u"SecondaryHA");
    ULONG haSpi = Decimal(params, u"HASPI"), aaaSpi = Decimal(params, u"AAASPI");
    // The two flags and the three addresses are interleaved: enabled, home, both HA addresses,
    // then reverse tunnelling. The getters use the same order up to the second SPI, so a change
    // here should be checked against CallMipProfile.
    return ResultLine(SetMobileIPProfile(spc, Low8(params, u"Index"), &enabled, &home, &ha1, &ha2, &revTun, nai,
                                         &haSpi, &aaaSpi, mnha, mnaaa));
}

// The profile record (zeroed whole, so the comparison of two records byte
// for byte sees no stray filler); one NAI byte more than the library is told.
struct MipProfile {
    // The index is the one input in this record; the other fields are outputs. The two key states
    // are filled only by GetMobileIPProfile2 and stay zero with the older function, so they do not
    // disturb the comparison.
    BYTE index, enabled;
    ULONG home, ha1, ha2;
    BYTE revTun;
    char nai[kTextSize + 1];
    ULONG haSpi, aaaSpi, haKeyState, aaaKeyState;
};

ULONG CallMipProfile(bool two, FARPROC fn, MipProfile &p) {
    // The flag must describe the function behind fn, because it alone selects the type used for
    // the call. With the wrong flag the function would be called with two arguments too many or
    // too few, which is undefined behaviour. The pointer passes through void (*)() on its way, and
    // has to be cast to its real type before it is called.
    if (two)
        return reinterpret_cast<PFN_GetMobileIPProfile2>(reinterpret_cast<void (*)()>(fn))(
            p.index, &p.enabled, &p.home, &p.ha1, &p.ha2, &p.revTun, kTextSize, p.nai, &p.haSpi, &p.aaaSpi,
            &p.haKeyState, &p.aaaKeyState);
    return reinterpret_cast<PFN_GetMobileIPProfile>(reinterpret_cast<void (*)()>(fn))(
        p.index, &p.enabled, &p.home, &p.ha1, &p.ha2, &p.revTun, kTextSize, p.nai, &p.haSpi, &p.aaaSpi);
}

BOOL MipProfileTest(CParamList *params, bool two) {
    Line(kStatusCall, two ? u"FuncGetMobileIpProfile2" : u"FuncGetMobileIpProfile");
    MipProfile p;
    // Clearing must come before the index is stored, or it would erase the index again.
    std::memset(&p, 0, sizeof(p));
    p.index = Low8(params, u"Index");
    // The flag selects the function here, the log name above and the reference's name below; all
    // three must stay in step.
    const ULONG status = CallMipProfile(
        two, two ? reinterpret_cast<FARPROC>(&GetMobileIPProfile2) : reinterpret_cast<FARPROC>(&GetMobileIPProfile), p);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"index: %d", static_cast<int>(p.index));
        LineF(kStatusResult, u"enabled: %d", static_cast<int>(p.enabled));
        AddressLine(kStatusResult, u"address: %d.%d.%d.%d", p.home);
        AddressLine(kStatusResult, u"primaryHA: %d.%d.%d.%d", p.ha1);
        AddressLine(kStatusResult, u"secondaryHA: %d.%d.%d.%d", p.ha2);
        LineF(kStatusResult, u"revTunneling: %d", static_cast<int>(p.revTun));
        LineF(kStatusResult, u"NAI: %s", WidenField(p.nai, kTextSize).GetString());
        LineF(kStatusResult, u"HASPI: %i", static_cast<int>(p.haSpi));
        LineF(kStatusResult, u"AAASPI: %i", static_cast<int>(p.aaaSpi));
        // The key states exist only for the second variant; for the first they would be zeros the
        // library never reported.
        if (two) {
            LineF(kStatusResult, u"HA KEY STATE: %i", static_cast<int>(p.haKeyState));
            LineF(kStatusResult, u"AAA KEY STATE: %i", static_cast<int>(p.aaaKeyState));
        }
    }
    // The lookup returns an untyped FARPROC because the name depends on the flag. CallMipProfile
    // restores the type.
    if (FARPROC ref = ReferenceProc(two ? "GetMobileIPProfile2" : "GetMobileIPProfile")) {
        MipProfile q;
        std::memset(&q, 0, sizeof(q));
        // The reference must be asked for the same profile, and the index is also part of the
        // compared bytes. Left at 0, it would make the records differ for every other index.
        q.index = p.index;
        const ULONG refStatus = CallMipProfile(two, ref, q);
        verdict = JudgeReference(status, refStatus, std::memcmp(&p, &q, sizeof(p)) == 0, kOtherStatus);
    }
    return verdict;
}

// This and the next line only fix the flag, since a table entry has no room for an extra argument.
BOOL GetMobileIPProfileTest(CParamList *params) { return MipProfileTest(params, false); }
BOOL GetMobileIPProfile2Test(CParamList *params) { return MipProfileTest(params, true); }

BOOL SetMobileIPParametersTest(CParamList *params) {
    Line(kStatusCall, u"FuncSetMobileIpParameters");
    char spc[kTextSize];
    ParamToAnsi(params, u"SPC", spc, sizeof(spc));
    ULONG mode = Decimal(params, u"Mode");
    // Each of these bytes has its own key. The third is spelled ReRetryPeriod here and in the
    // defaults, while the getter logs the corresponding output as reRegPeriod, so the key cannot
    // be found by searching for the log text.
    BYTE limit = Low8(params, u"RetryLimit"), interval = Low8(params, u"RetryInterval"),
         period = Low8(params, u"ReRetryPeriod"), traffic = Low8(params, u"ReRegTraffic"),
         haAuth = Low8(params, u"HAAuthenticator"), bis = Low8(params, u"HA2002bis");
    return ResultLine(SetMobileIPParameters(spc, &mode, &limit, &interval, &period, &traffic, &haAuth, &bis));
}

// Groups the seven outputs so that they can be compared as one block. With a ULONG of four bytes
// the values take ten bytes and the compiler adds two of filler to keep arrays aligned.
struct MipParameters {
    ULONG mode;
    BYTE limit, interval, period, traffic, haAuth, bis;
};

BOOL GetMobileIPParametersTest(CParamList *) {
    Line(kStatusCall, u"FuncGetMobileIpParameters");
    MipParameters p;
    // Clears the filler along with the fields. Uncleared, it could make the memcmp below report a
    // difference although all seven values agree.
    std::memset(&p, 0, sizeof(p));
    const ULONG status = GetMobileIPParameters(&p.mode, &p.limit, &p.interval, &p.period, &p.traffic, &p.haAuth, &p.bis);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"mode: %d", static_cast<int>(p.mode));
        LineF(kStatusResult, u"retryLimit: %d", p.limit);
        LineF(kStatusResult, u"retryInterval: %d", p.interval);
        LineF(kStatusResult, u"reRegPeriod: %d", p.period);
        LineF(kStatusResult, u"reRegTraffic: %d", p.traffic);
        LineF(kStatusResult, u"HAAuthenticator: %d", p.haAuth);
        LineF(kStatusResult, u"HA2002bis: %d", p.bis);
    }
    if (auto ref = REF(GetMobileIPParameters)) {
        MipParameters q;
        std::memset(&q, 0, sizeof(q));
        const ULONG refStatus = ref(&q.mode, &q.limit, &q.interval, &q.period, &q.traffic, &q.haAuth, &q.bis);
        verdict = JudgeReference(status, refStatus, std::memcmp(&p, &q, sizeof(p)) == 0, kOtherStatus);
    }
    return verdict;
}

// ---- indications ----

void SessionStateCallback(ULONG state, ULONG reason) {
    Line(kStatusResult, u"SessionStateCallback");
    // Names are used for state 1 only, where the reason explains the disconnect: state 1 with
    // reason 3 logs "NoService[3]", while state 2 with reason 3 logs just the number. The index
    // check further down must match the table's range of 1 to 8.
    static const LPCWSTR reasons[] = {nullptr,   u"Unspecified", u"ClientEnded", u"NoService", u"Fade",
                                      u"RelNormal", u"AccInProg",  u"AccFail",     u"RedirOrHandoff"};
    CString text;
    const int s = static_cast<int>(state), r = static_cast<int>(reason);
    if (state == 1)
        text.Format(u"Notification - State: Disconnected[%d]  End Reason: %s[%d]", s,
                    reason >= 1 && reason <= 8 ? reasons[reason] : u"", r);
    else if (state == 2)
        text.Format(u"Notification - State: Connected[%d]  End Reason %d", s, r);
    else if (state == 3)
        text.Format(u"Notification - State: Suspended[%d]  End Reason %d", s, r);
    else if (state == 4)
        text.Format(u"Notification - State: Authenicating[%d]  End Reason %d", s, r);
    else
        text.Format(u"Notification - State: [%d]  End Reason %d", s, r);
    Line(kStatusIndication, text);
}

void DataBearerCallback(ULONG t) {
    Line(kStatusResult, u"DataBearerCallback");
    CString text;
    if (t == 4)
        text.Format(u"Notifiation - Data Bearer: WCDMA [%d]", static_cast<int>(t));
    else if (LPCWSTR name = BearerName(t))
        text.Format(u"Notification - Data Bearer: %s [%d]", name, static_cast<int>(t));
    else
        text.Format(u"Notification - Data Bearer: Unknown technology [%d]", static_cast<int>(t));
    Line(kStatusIndication, text);
}

void CurrentDataBearerCallback(ULONG networkType, ULONG ratMask, ULONG soMask) {
    Line(kStatusResult, u"CurrentDataBearerCallback");
    // The shared helper logs these lines as results, not as indications, so they look like the
    // getter's output; the line before them tells the two apart.
    CurrentBearerLines(networkType, ratMask, soMask);
}

void DormancyStatusCallback(ULONG s) {
    Line(kStatusResult, u"DormancyStatusCallback");
    DormancyLine(kStatusIndication, u"Notification - ", s);
}

void ByteTotalsCallback(ULONGLONG tx, ULONGLONG rx) {
    Line(kStatusResult, u"ByteTotalsCallback");
    // Like the other handlers, this one only logs what it is given and changes no variable of the
    // file, so it does not depend on which test is running when it is called.
    LineF(kStatusIndication, u"Notification - Byte Totals: tx[%I64d] rx[%I64d]", tx, rx);
}

void MobileIPStatusCallback(ULONG s) {
    Line(kStatusResult, u"MobileIPStatusCallback");
    LineF(kStatusIndication, u"Notification - MIP status: %04d", static_cast<int>(s));
}

// Any number other than 0 counts as on. All six registration tests use this and pass a null
// pointer in place of the handler when it is off.
bool Enabled(const CParamList *p) { return ParamDecimal(p, u"Enable") != 0; }

BOOL SetDataBearerCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetDataBearerCallback");
    // The handler is a plain function, so its address stays valid after the test returns. Nothing
    // takes the registration back at the end of the test; that needs another run with Enable set
    // to 0.
    return ResultLine(SetDataBearerCallback(Enabled(p) ? &DataBearerCallback : nullptr));
}

BOOL ZeqSetCurrentDataBearerCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncZeqSetCurrentDataBearerCallback");
    return ResultLine(ZeqSetCurrentDataBearerCallback(Enabled(p) ? &CurrentDataBearerCallback : nullptr));
}

BOOL SetDormancyStatusCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetDormancyStatusCallback");
    return ResultLine(SetDormancyStatusCallback(Enabled(p) ? &DormancyStatusCallback : nullptr));
}

BOOL SetByteTotalsCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetByteTotalsCallback");
    const bool on = Enabled(p);
    // The interval is read only when the handler is switched on and is sent as 0 otherwise. It
    // passes through Low8, so 255 is the longest interval and an entry of 256 would be sent as 0.
    return ResultLine(SetByteTotalsCallback(on ? &ByteTotalsCallback : nullptr, on ? Low8(p, u"Interval(sec)") : 0));
}

BOOL SetMobileIPStatusCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetMobileIPStatusCallback");
    return ResultLine(SetMobileIPStatusCallback(Enabled(p) ? &MobileIPStatusCallback : nullptr));
}

BOOL SetSessionStateCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetSessionStateCallback");
    return ResultLine(SetSessionStateCallback(Enabled(p) ? &SessionStateCallback : nullptr));
}

#undef REF

}  // namespace

// A row joins the name, the test and its parameter list. The rows with null belong to tests that
// leave their parameter pointer unnamed and so cannot read it; a test that starts to use
// parameters needs a list here and defaults in the constructor. The end marker has to stay the
// last row.
const ApiFuncEntry CUlvoApiWds::s_table[] = {
    {u"GetSessionState", GetSessionStateTest, nullptr},
    {u"StartDataSession2", StartDataSession2Test, &g_sessionStartParams},
    {u"StartDataSessionLTE", StartDataSessionLTETest, &g_sessionStartParams},
    {u"StopDataSession", StopDataSessionTest, &g_stopParams},
    {u"GetIPAddress", GetIPAddressTest, nullptr},
    {u"GetIPAddressLTE", GetIPAddressLTETest, nullptr},
    {u"GetIPConfiguration", GetIPConfigurationTest, nullptr},
    {u"GetPacketStatus", GetPacketStatusTest, nullptr},
    {u"GetByteTotals", GetByteTotalsTest, nullptr},
    {u"GetDataBearerTechnology", GetDataBearerTechnologyTest, nullptr},
    {u"ZeqGetCurrentDataBearerTechnology", ZeqGetCurrentDataBearerTechnologyTest, nullptr},
    {u"GetDormancyState", GetDormancyStateTest, nullptr},
    {u"GetConnectionRate", GetConnectionRateTest, nullptr},
    {u"GetDefaultProfile", GetDefaultProfileTest, nullptr},
    {u"GetDefaultProfileLTE", GetDefaultProfileLTETest, nullptr},
    {u"GetDefaultIPv6Profile", GetDefaultIPv6ProfileTest, nullptr},
    {u"SetDefaultProfile", SetDefaultProfileTest, &g_setDefaultProfileParams},
    {u"SetDefaultIPv6Profile", SetDefaultIPv6ProfileTest, &g_setDefaultIPv6ProfileParams},
    {u"GetSessionDuration", GetSessionDurationTest, nullptr},
    {u"GetAutoconnect", GetAutoconnectTest, nullptr},
    {u"SetAutoconnect", SetAutoconnectTest, &g_setAutoconnectParams},
    {u"SetMobileIP", SetMobileIPTest, &g_setMobileIpParams},
    {u"GetMobileIP", GetMobileIPTest, nullptr},
    {u"SetActiveMobileIPProfile", SetActiveMobileIPProfileTest, &g_setActiveMipParams},
    {u"GetActiveMobileIPProfile", GetActiveMobileIPProfileTest, nullptr},
    {u"SetMobileIPProfile", SetMobileIPProfileTest, &g_setMipProfileParams},
    {u"GetMobileIPProfile", GetMobileIPProfileTest, &g_getMipProfileParams},
    {u"GetMobileIPProfile2", GetMobileIPProfile2Test, &g_getMipProfile2Params},
    {u"SetMobileIPParameters", SetMobileIPParametersTest, &g_setMipParametersParams},
    {u"GetMobileIPParameters", GetMobileIPParametersTest, nullptr},
    {u"GetLastMobileIPError", GetLastMobileIPErrorTest, nullptr},
    {u"SetDataBearerCallback", SetDataBearerCallbackTest, &g_dataBearerCbParams},
    {u"ZeqSetCurrentDataBearerCallback", ZeqSetCurrentDataBearerCallbackTest, &g_currentBearerCbParams},
    {u"SetDormancyStatusCallback", SetDormancyStatusCallbackTest, &g_dormancyCbParams},
    {u"SetByteTotalsCallback", SetByteTotalsCallbackTest, &g_byteTotalsCbParams},
    {u"SetMobileIPStatusCallback", SetMobileIPStatusCallbackTest, &g_mipStatusCbParams},
    {u"SetSessionStateCallback", SetSessionStateCallbackTest, &g_sessionStateCbParams},
    {u"ZeqGoDormant", ZeqGoDormantTest, nullptr},
    {u"GetEnhancedAutoconnect", GetEnhancedAutoconnectTest, nullptr},
    {u"SetEnhancedAutoconnect", SetEnhancedAutoconnectTest, &g_setEnhancedAutoconnectParams},
    {u"GetDNSSettings", GetDNSSettingsTest, nullptr},
    {u"SetDNSSettings", SetDNSSettingsTest, &g_setDnsParams},
    {u"GetDNSIPv6Settings", GetDNSIPv6SettingsTest, nullptr},
    {u"SetDNSIPv6Settings", SetDNSIPv6SettingsTest, &g_setDnsIPv6Params},
    {u"ZeqGetApn", ZeqGetApnTest, &g_getApnParams},
    APX_END_OF_LIST,
};

// Hands over the reference library first and then sets the defaults. Every key must be spelled
// exactly as the test reads it, because nothing but the string connects the two and the compiler
// cannot notice a mismatch.
CUlvoApiWds::CUlvoApiWds(HMODULE reference) {
    SetReferenceLibrary(reference);
    // Fetched once and used for both the session start and the default profile, so the two
    // defaults agree.
    const CString password = SecretDefault(Secret::SessionPassword);
    const CString spc = SecretDefault(Secret::Spc);
    CParamList &s = g_sessionStartParams;
    s.SetParam(u"ApnName", u"internet.tavrel.example");
    s.SetParam(u"Username", u"fovopla0");
    s.SetParam(u"Password", password);
    s.SetParam(u"Technology", u"1");
    s.SetParam(u"Authentication", u"0");
    s.SetParam(u"IpAddress", u"0");
    s.SetParam(u"PrimaryDns", u"0");
    s.SetParam(u"SecondaryDns", u"0");
    s.SetParam(u"PrimaryNbns", u"0");
    s.SetParam(u"SecondaryNbns", u"0");
    g_stopParams.SetParam(u"SessionId", u"0");
    CParamList &d = g_setDefaultProfileParams;
    d.SetParam(u"ProfileName", u"Rogers");
    d.SetParam(u"ProfileType", u"0");
    d.SetParam(u"PDPType", u"0");
    d.SetParam(u"IpAddress", u"0");
    d.SetParam(u"PrimaryDns", u"0");
    d.SetParam(u"SecondaryDns", u"0");
    d.SetParam(u"ApnName", u"internet.tavrel.example");
    d.SetParam(u"Authentication", u"0");
    d.SetParam(u"Username", u"fovopla0");
    d.SetParam(u"Password", password);
    CParamList &d6 = g_setDefaultIPv6ProfileParams;
    d6.SetParam(u"ProfileType", u"0");
    d6.SetParam(u"IpAddressIPv6", u"0:0:0:0:0:0:0:0");
    d6.SetParam(u"PrimaryDnsIPv6", u"0:0:0:0:0:0:0:0");
    d6.SetParam(u"SecondaryDnsIPv6", u"0:0:0:0:0:0:0:0");
    g_setAutoconnectParams.SetParam(u"EnableAutoconnect", u"0");
    g_setMobileIpParams.SetParam(u"Mode", u"0");
    // This SPC default is a different secret from the one the profile and parameter setters share,
    // so the local variable spc must not be used here.
    g_setActiveMipParams.SetParam(u"SPC", SecretDefault(Secret::NetworkSpc));
    g_setActiveMipParams.SetParam(u"Index", u"1");
    CParamList &m = g_setMipProfileParams;
    m.SetParam(u"SPC", spc);
    m.SetParam(u"Index", u"1");
    m.SetParam(u"Enabled", u"0");
    m.SetParam(u"Address", u"0");
    m.SetParam(u"PrimaryHA", u"0");
    m.SetParam(u"SecondaryHA", u"0");
    m.SetParam(u"RevTunneling", u"0");
    m.SetParam(u"NAI", u"NAISTRING");
    m.SetParam(u"HASPI", u"1");
    m.SetParam(u"AAASPI", u"2");
    m.SetParam(u"MNHA", SecretDefault(Secret::MobileIpMnHa));
    m.SetParam(u"MNAAA", SecretDefault(Secret::MobileIpMnAaa));
    // The two profile getters have separate lists, so each keeps an index of its own.
    g_getMipProfileParams.SetParam(u"Index", u"0");
    g_getMipProfile2Params.SetParam(u"Index", u"0");
    CParamList &mp = g_setMipParametersParams;
    mp.SetParam(u"SPC", spc);
    // These seven keys share the default 0. The loop must list each one SetMobileIPParametersTest
    // reads apart from SPC, which is set before it.
    for (LPCWSTR name : {u"Mode", u"RetryLimit", u"RetryInterval", u"ReRetryPeriod", u"ReRegTraffic",
                         u"HAAuthenticator", u"HA2002bis"})
        mp.SetParam(name, u"0");
    // The callback tests default to Enable 1, so running one unchanged registers its handler.
    g_dataBearerCbParams.SetParam(u"Enable", u"1");
    g_currentBearerCbParams.SetParam(u"Enable", u"1");
    g_dormancyCbParams.SetParam(u"Enable", u"1");
    g_byteTotalsCbParams.SetParam(u"Interval(sec)", u"20");
    g_byteTotalsCbParams.SetParam(u"Enable", u"1");
    g_mipStatusCbParams.SetParam(u"Enable", u"1");
    g_sessionStateCbParams.SetParam(u"Enable", u"1");
    g_setEnhancedAutoconnectParams.SetParam(u"EnableAutoconnect", u"0");
    g_setEnhancedAutoconnectParams.SetParam(u"RoamAutoconnect", u"0");
    g_setDnsParams.SetParam(u"PrimaryDns", u"0");
    g_setDnsParams.SetParam(u"SecondaryDns", u"0");
    // IPv6 defaults are written as eight groups separated by colons, unlike the plain 0 used for
    // the IPv4 addresses.
    g_setDnsIPv6Params.SetParam(u"PrimaryDnsIPv6", u"0:0:0:0:0:0:0:0");
    g_setDnsIPv6Params.SetParam(u"SecondaryDnsIPv6", u"0:0:0:0:0:0:0:0");
    g_getApnParams.SetParam(u"ProfileType", u"0");
    g_getApnParams.SetParam(u"Index", u"3");
}

APX_CATEGORY_BODIES(CUlvoApiWds, u"Wireless Data")
