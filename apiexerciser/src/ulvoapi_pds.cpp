// The category "Position Determination": PDS state and defaults, time
// injection, XTRA, A-GPS configuration, tracking, resets, the positioning
// states and the two position indications. Status lines are "Return: %d" at
// kind result whatever the status.
#include "ulvoapi_pds.h"

#include <cstring>

#include "addrparam.h"
#include "apitest.h"
#include "categories.h"

// Defines the imports for position determination and exercises them through a table of tests. A
// test logs its call, reads text parameters, calls the library and takes status 0 as its first
// verdict; if the reference library has the matching function, Judge decides instead, from the
// statuses and sometimes the outputs. Getters and setters of like shape share helpers that receive
// the function, its reference name and the log text. The callback, LTE and A-GPS protocol tests
// rest on the library's status alone. The constructor must run before the table is used, as it
// sets the reference library and the default parameters.
ULVO_PROTOTYPES_PDS(ULVO_DEFINE_IMPORT)

using namespace apx;

namespace {

// These lists live as long as the program and are shared by pointer with the table.
// g_positionStateParams serves the XTRA data, XTRA time and WiFi setters together, so a value
// edited for one of them applies to the other two.
CParamList g_setStateParams, g_injectParams, g_setDefaultsParams, g_setXtraDownloadParams, g_setXtraNetworkParams,
    g_setAgpsParams, g_setServiceTrackingParams, g_setPortTrackingParams, g_resetParams, g_positionStateParams,
    g_nmeaCbParams, g_stateCbParams, g_lteGetAgpsParams, g_lteSetAgpsParams, g_setProtocolParams;

constexpr LPCWSTR kDifferentStatus = u"Reference returned a different status code: %d";

// Goes through a signed LONG, so negative entries survive until the caller casts: -1 becomes
// 0xFFFFFFFF as a ULONG, 0xFFFF as a USHORT and 0xFF as a BYTE.
LONG Decimal(const CParamList *p, LPCWSTR name) { return static_cast<LONG>(ParamDecimal(p, name)); }

// Logs and judges in one step. Callers use the result both as the starting verdict and as the
// condition for printing outputs, which are meaningful only on status 0.
BOOL ReturnStatus(ULONG status) {
    LineF(kStatusResult, u"Return: %d", static_cast<int>(status));
    return status == 0;
}

// The reference step: statuses first, then the outputs when they are `equal`.
BOOL Judge(ULONG status, ULONG refStatus, bool equal) { return JudgeReference(status, refStatus, equal, kDifferentStatus); }

// Builds the pointer type and the lookup string from one token: REF(GetPDSState) becomes
// ReferenceFunction<PFN_GetPDSState>("GetPDSState"). The two therefore cannot drift apart. Helpers
// that receive the name as a string at run time cannot use it and call ReferenceFunction directly.
#define REF(name) ReferenceFunction<PFN_##name>(#name)

// Shared by the plain and the LTE A-GPS tests, for getters and setters alike. The address is
// handed over whole, and the format expects its four parts.
void AgpsLines(ULONG address, ULONG port) {
    AddressLine(kStatusResult, u"ServerAddress: %d.%d.%d.%d", address);
    LineF(kStatusResult, u"ServerPort: %d", static_cast<int>(port));
}

// ---- compare tests ----

BOOL GetPdsStateTest(CParamList *) {
    Line(kStatusCall, u"FuncGetPDSState");
    // The all-ones start separates "not written" from a genuine 0. The reference step starts from
    // the same values, so the comparison does not depend on different initial contents.
    ULONG enabled = 0xFFFFFFFF, tracking = 0xFFFFFFFF;
    const ULONG status = GetPDSState(&enabled, &tracking);
    BOOL verdict = ReturnStatus(status);
    if (verdict)
        LineF(kStatusResult, u"Enabled status: %s, Tracking status: %d", enabled ? u"Enabled" : u"Disabled",
              static_cast<int>(tracking));
    if (auto ref = REF(GetPDSState)) {
        ULONG e = 0xFFFFFFFF, t = 0xFFFFFFFF;
        const ULONG refStatus = ref(&e, &t);
        // Compares the enabled flag alone. The tracking status of the reference is received
        // because the call needs somewhere to write it, but a difference there does not fail the
        // test.
        verdict = Judge(status, refStatus, e == enabled);
    }
    return verdict;
}

BOOL GetPdsDefaultsTest(CParamList *) {
    Line(kStatusCall, u"FuncGetPDSDefaults");
    ULONG op = 0, interval = 0, accuracy = 0;
    BYTE timeout = 0;
    const ULONG status = GetPDSDefaults(&op, &timeout, &interval, &accuracy);
    BOOL verdict = ReturnStatus(status);
    if (verdict)
        LineF(kStatusResult, u"Operation: %d, Timeout: %d, Interval: %d, Accuracy: %d", static_cast<int>(op), timeout,
              static_cast<int>(interval), static_cast<int>(accuracy));
    if (auto ref = REF(GetPDSDefaults)) {
        ULONG o = 0, i = 0, a = 0;
        BYTE t = 0;
        const ULONG refStatus = ref(&o, &t, &i, &a);
        if (status == 0)
            LineF(kStatusResult, u"RefOperation: %d, RefTimeout: %d, RefInterval: %d, RefAccuracy: %d",
                  static_cast<int>(o), t, static_cast<int>(i), static_cast<int>(a));
        // All four defaults have to agree. The comparison is evaluated whatever the statuses are,
        // and since both sets start at zero, outputs that neither call wrote count as equal.
        verdict = Judge(status, refStatus, o == op && t == timeout && i == interval && a == accuracy);
    }
    return verdict;
}

BOOL GetXtraAutomaticDownloadTest(CParamList *) {
    Line(kStatusCall, u"FuncGetXTRAAutomaticDownload");
    ULONG enabled = 0;
    USHORT interval = 0;
    const ULONG status = GetXTRAAutomaticDownload(&enabled, &interval);
    BOOL verdict = ReturnStatus(status);
    if (verdict)
        LineF(kStatusResult, u"Enabled status: %s, Interval: %d", enabled ? u"true" : u"false", interval);
    // The reference writes to its own variables; reusing enabled and interval would make the
    // comparison below test a value against itself.
    if (auto ref = REF(GetXTRAAutomaticDownload)) {
        ULONG e = 0;
        USHORT i = 0;
        const ULONG refStatus = ref(&e, &i);
        verdict = Judge(status, refStatus, e == enabled && i == interval);
    }
    return verdict;
}

BOOL GetXtraNetworkTest(CParamList *) {
    Line(kStatusCall, u"FuncGetXTRANetwork");
    ULONG pref = 0;
    const ULONG status = GetXTRANetwork(&pref);
    BOOL verdict = ReturnStatus(status);
    if (verdict) LineF(kStatusResult, u"Preference: %d", static_cast<int>(pref));
    if (auto ref = REF(GetXTRANetwork)) {
        ULONG q = 0;
        const ULONG refStatus = ref(&q);
        verdict = Judge(status, refStatus, q == pref);
    }
    return verdict;
}

BOOL GetXtraValidityTest(CParamList *) {
    Line(kStatusCall, u"FuncGetXTRAValidity");
    USHORT v[3] = {};
    const ULONG status = GetXTRAValidity(&v[0], &v[1], &v[2]);
    BOOL verdict = ReturnStatus(status);
    if (verdict) LineF(kStatusResult, u"GPSWeek: %i, GPSWeekOffset: %i, Duration: %i", v[0], v[1], v[2]);
    if (auto ref = REF(GetXTRAValidity)) {
        USHORT q[3] = {};
        const ULONG refStatus = ref(&q[0], &q[1], &q[2]);
        // Comparing bytes is the same as comparing the three values here, because an array of
        // USHORT has no padding. The size covers all three elements, six bytes.
        verdict = Judge(status, refStatus, std::memcmp(v, q, sizeof(v)) == 0);
    }
    return verdict;
}

BOOL GetAgpsConfigTest(CParamList *) {
    Line(kStatusCall, u"FuncGetAGPSConfig");
    ULONG address = 0, port = 0;
    const ULONG status = GetAGPSConfig(&address, &port);
    BOOL verdict = ReturnStatus(status);
    if (verdict) AgpsLines(address, port);
    if (auto ref = REF(GetAGPSConfig)) {
        ULONG a = 0, p = 0;
        const ULONG refStatus = ref(&a, &p);
        // Address and port must both match; the raw numbers are compared, not the dotted text in
        // the log.
        verdict = Judge(status, refStatus, a == address && p == port);
    }
    return verdict;
}

// Serves the service and the port getter, whose differences are the name and the words for the two
// states. Both are passed through PFN_GetServiceAutomaticTracking, so both must keep that exact
// signature.
BOOL TrackingTest(LPCWSTR logName, PFN_GetServiceAutomaticTracking own, const char *refName, LPCWSTR on, LPCWSTR off) {
    Line(kStatusCall, logName);
    ULONG tracking = 255;
    const ULONG status = own(&tracking);
    // Status and state share one line that is printed whatever the outcome. The state word
    // describes the device only when the status beside it is 0.
    LineF(kStatusResult, u"Return: %d, Tracking State: %s", static_cast<int>(status), tracking ? on : off);
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_GetServiceAutomaticTracking>(refName)) {
        ULONG q = 255;
        const ULONG refStatus = ref(&q);
        // Compares the raw numbers, so 1 against 2 is a mismatch even though both are logged with
        // the same word.
        verdict = Judge(status, refStatus, q == tracking);
    }
    return verdict;
}

BOOL GetServiceAutomaticTrackingTest(CParamList *) {
    return TrackingTest(u"FuncGetServiceAutomaticTracking", &GetServiceAutomaticTracking, "GetServiceAutomaticTracking",
                        u"Started", u"Not Started");
}

BOOL GetPortAutomaticTrackingTest(CParamList *) {
    return TrackingTest(u"FuncGetPortAutomaticTracking", &GetPortAutomaticTracking, "GetPortAutomaticTracking",
                        u"Enabled", u"Disabled");
}

// The three positioning state getters share the type PFN_GetXTRADataState. The parameter line is
// used as a format and must hold exactly one %d for the state.
BOOL PositionStateTest(LPCWSTR logName, PFN_GetXTRADataState own, const char *refName, LPCWSTR line) {
    Line(kStatusCall, logName);
    ULONG state = 0;
    const ULONG status = own(&state);
    BOOL verdict = ReturnStatus(status);
    if (verdict) LineF(kStatusResult, line, static_cast<int>(state));
    // The reference writes into the same state variable, which is harmless because the library's
    // value has already been logged and only the statuses are compared. To compare the states as
    // well, the reference would need a variable of its own.
    if (auto ref = ReferenceFunction<PFN_GetXTRADataState>(refName)) verdict = Judge(status, ref(&state), true);
    return verdict;
}

BOOL GetXtraDataStateTest(CParamList *) {
    return PositionStateTest(u"FuncGetXTRADataState", &GetXTRADataState, "GetXTRADataState",
                             u"State of XTRA Data Positioning: %d");
}
BOOL GetXtraTimeStateTest(CParamList *) {
    return PositionStateTest(u"FuncGetXTRATimeState", &GetXTRATimeState, "GetXTRATimeState",
                             u"State of XTRA Time Positioning: %d");
}
BOOL GetWiFiStateTest(CParamList *) {
    return PositionStateTest(u"FuncGetWiFiState", &GetWiFiState, "GetWiFiState", u"State of WiFi Positioning: %d");
}

// ---- set tests ----

// The reference step of a set test: statuses only.
template <class Call>
BOOL SetJudge(BOOL verdict, ULONG status, const char *name, Call callRef) {
    // callRef runs only if the reference exports the name; otherwise the verdict passed in is
    // returned unchanged. The lambdas capture the caller's locals by reference, which holds
    // because they are invoked before this function returns.
    if (FARPROC ref = ReferenceProc(name)) return Judge(status, callRef(ref), true);
    return verdict;
}

// Turns the untyped procedure address into a callable pointer. The step through void (*)() uses
// the function type that GCC accepts as a neutral intermediate for such casts. The compiler cannot
// check F against the real function, so a wrong type here shows up only as a broken call at run
// time.
template <class F>
F As(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

BOOL SetPdsStateTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetPDSState");
    const ULONG value = static_cast<ULONG>(Decimal(p, u"PDS State"));
    const ULONG status = SetPDSState(value);
    BOOL verdict = ReturnStatus(status);
    if (verdict) LineF(kStatusResult, u"Value set: %d", static_cast<int>(value));
    // The reference reads the state back instead of setting it again, so this checks that the
    // value written through one library is visible through the other. The match is exact: writing
    // 2 and reading 1 is a mismatch. The status of the set call is compared with that of the
    // reference's get call.
    if (auto ref = REF(GetPDSState)) {
        ULONG e = 0xFFFFFFFF, t = 0xFFFFFFFF;
        const ULONG refStatus = ref(&e, &t);
        verdict = Judge(status, refStatus, e == value);
    }
    return verdict;
}

BOOL InjectTimeTest(CParamList *p) {
    Line(kStatusCall, u"FuncPDSInjectTimeReference");
    // The entry is read as a signed number and widened with its sign, so -1 becomes a ULONGLONG
    // with every bit set. The log line below prints it as a signed 64-bit number and shows -1
    // again.
    const ULONGLONG time = static_cast<ULONGLONG>(static_cast<LONGLONG>(Decimal(p, u"System Time")));
    const USHORT disc = static_cast<USHORT>(Decimal(p, u"System Discontinuities"));
    const ULONG status = PDSInjectTimeReference(time, disc);
    BOOL verdict = ReturnStatus(status);
    if (verdict) LineF(kStatusResult, u"Value set: %I64d", time);
    return SetJudge(verdict, status, "PDSInjectTimeReference",
                    [&](FARPROC f) { return As<PFN_PDSInjectTimeReference>(f)(time, disc); });
}

BOOL SetPdsDefaultsTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetPDSDefaults");
    const ULONG op = static_cast<ULONG>(Decimal(p, u"Operation"));
    // Narrowed to one byte: an entry of 300 would be sent as 44. The reference receives the
    // narrowed value too.
    const BYTE timeout = static_cast<BYTE>(Decimal(p, u"Timeout"));
    const ULONG interval = static_cast<ULONG>(Decimal(p, u"Interval"));
    const ULONG accuracy = static_cast<ULONG>(Decimal(p, u"Accuracy"));
    const ULONG status = SetPDSDefaults(op, timeout, interval, accuracy);
    return SetJudge(ReturnStatus(status), status, "SetPDSDefaults",
                    [&](FARPROC f) { return As<PFN_SetPDSDefaults>(f)(op, timeout, interval, accuracy); });
}

BOOL SetXtraAutomaticDownloadTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetXTRAAutomaticDownload");
    const ULONG enabled = static_cast<ULONG>(Decimal(p, u"Enabled"));
    // Narrowed to 16 bits, so 65536 would be sent as 0.
    const USHORT interval = static_cast<USHORT>(Decimal(p, u"Interval"));
    const ULONG status = SetXTRAAutomaticDownload(enabled, interval);
    // ReturnStatus is an argument here and therefore runs before SetJudge is entered, which keeps
    // the library's status line ahead of anything the reference step logs.
    return SetJudge(ReturnStatus(status), status, "SetXTRAAutomaticDownload",
                    [&](FARPROC f) { return As<PFN_SetXTRAAutomaticDownload>(f)(enabled, interval); });
}

// The set tests of one u32 value.
BOOL SetOne(LPCWSTR logName, ULONG (*own)(ULONG), const char *refName, ULONG value) {
    Line(kStatusCall, logName);
    const ULONG status = own(value);
    BOOL verdict = ReturnStatus(status);
    // The reference setter is really called with the same value, so the setting is applied twice.
    // It must take one ULONG and return one, since the cast in the lookup fixes that signature.
    if (auto ref = ReferenceFunction<ULONG (*)(ULONG)>(refName)) verdict = Judge(status, ref(value), true);
    return verdict;
}

BOOL SetXtraNetworkTest(CParamList *p) {
    return SetOne(u"FuncSetXTRANetwork", &SetXTRANetwork, "SetXTRANetwork", static_cast<ULONG>(Decimal(p, u"Preference")));
}

BOOL ForceXtraDownloadTest(CParamList *) {
    Line(kStatusCall, u"FuncForceXTRADownload");
    const ULONG status = ForceXTRADownload();
    BOOL verdict = ReturnStatus(status);
    // With a reference present, a run of this test requests the download twice, once through each
    // library.
    if (auto ref = REF(ForceXTRADownload)) verdict = Judge(status, ref(), true);
    return verdict;
}

BOOL SetAgpsConfigTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetAGPSConfig");
    const ULONG address = ParamAddress(p, u"ServerAddress"), port = static_cast<ULONG>(Decimal(p, u"ServerPort"));
    const ULONG status = SetAGPSConfig(address, port);
    BOOL verdict = ReturnStatus(status);
    // Echoes the parsed parameters, not values read back from the device. This shows how the
    // address text was understood, but it does not prove what was stored.
    if (verdict) AgpsLines(address, port);
    if (auto ref = REF(SetAGPSConfig)) verdict = Judge(status, ref(address, port), true);
    return verdict;
}

BOOL SetServiceAutomaticTrackingTest(CParamList *p) {
    return SetOne(u"FuncSetServiceAutomaticTracking", &SetServiceAutomaticTracking, "SetServiceAutomaticTracking",
                  static_cast<ULONG>(Decimal(p, u"Auto Tracking")));
}

BOOL SetPortAutomaticTrackingTest(CParamList *p) {
    return SetOne(u"FuncSetPortAutomaticTracking", &SetPortAutomaticTracking, "SetPortAutomaticTracking",
                  static_cast<ULONG>(Decimal(p, u"Auto Tracking")));
}

BOOL ResetPdsDataTest(CParamList *p) {
    Line(kStatusCall, u"FuncResetPDSData");
    // Kept in variables because the function takes the masks by pointer. They are logged before
    // the call, so the line shows what was requested even if the call changes them.
    ULONG gps = ParamHex(p, u"GPS Data Mask"), cell = ParamHex(p, u"Cell Data Mask");
    LineF(kStatusResult, u"GPSMask: 0x%08x, CellMask: 0x%08x", static_cast<unsigned>(gps), static_cast<unsigned>(cell));
    const ULONG status = ResetPDSData(&gps, &cell);
    BOOL verdict = ReturnStatus(status);
    if (auto ref = REF(ResetPDSData)) {
        // Parsed again from the parameters instead of reusing gps and cell, which the first call
        // was free to modify through its pointers. Both libraries thus start from the same masks.
        ULONG g = ParamHex(p, u"GPS Data Mask"), c = ParamHex(p, u"Cell Data Mask");
        verdict = Judge(status, ref(&g, &c), true);
    }
    return verdict;
}

BOOL SetPositionState(CParamList *p, LPCWSTR logName, LPCWSTR line, ULONG (*own)(ULONG), const char *refName) {
    Line(kStatusCall, logName);
    // Read as hexadecimal but logged as decimal: an entry of 10 is sent as 16 and appears as 16.
    // The key must match the constructor's spelling letter for letter, so change both together or
    // neither.
    const ULONG value = ParamHex(p, u"Position Meshod state");
    // Logged before the setter runs, as part of the call and not of the result, so the requested
    // value is on record even when the call fails.
    LineF(kStatusCall, line, static_cast<int>(value));
    const ULONG status = own(value);
    BOOL verdict = ReturnStatus(status);
    if (auto ref = ReferenceFunction<ULONG (*)(ULONG)>(refName)) verdict = Judge(status, ref(value), true);
    return verdict;
}

BOOL SetXtraDataStateTest(CParamList *p) {
    return SetPositionState(p, u"FuncSetXTRADataState", u"XTRA Data Positioning State: %d", &SetXTRADataState,
                            "SetXTRADataState");
}
BOOL SetXtraTimeStateTest(CParamList *p) {
    return SetPositionState(p, u"FuncSetXTRATimeState", u"XTRA Time Positioning State: %d", &SetXTRATimeState,
                            "SetXTRATimeState");
}
BOOL SetWiFiStateTest(CParamList *p) {
    return SetPositionState(p, u"FuncSetWiFiState", u"WiFi Positioning State: %d", &SetWiFiState, "SetWiFiState");
}

// ---- indications ----

void NmeaCallback(CHAR *sentence, ULONG mode) {
    const size_t length = sentence ? std::strlen(sentence) : 0;
    LineF(kStatusIndication, u"Mode: %u NMEA String: %s", static_cast<unsigned>(mode),
          WidenField(sentence ? sentence : "", length).GetString());
}

void PdsStateCallback(ULONG enabled, ULONG tracking) {
    LineF(kStatusIndication, u"PDS State: %d ; Tracking Status: %d", static_cast<int>(enabled), static_cast<int>(tracking));
}

// Differs from ReturnStatus in that a failed registration is logged at kind error, and the line
// starts with "Result".
BOOL RegistrationResult(ULONG status) {
    LineF(status == 0 ? kStatusResult : kStatusError, u"Result: %d", static_cast<int>(status));
    return status == 0;
}

// Any nonzero Enable passes the handler and 0 passes null. A pass means that the registration was
// accepted; sentences arrive later through NmeaCallback and do not influence the verdict.
BOOL SetNmeaPlusCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetNMEAPlusCallback");
    return RegistrationResult(SetNMEAPlusCallback(Decimal(p, u"Enable") != 0 ? &NmeaCallback : nullptr));
}

BOOL SetPdsStateCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetPDSStateCallback");
    return RegistrationResult(SetPDSStateCallback(Decimal(p, u"Enable") != 0 ? &PdsStateCallback : nullptr));
}

// ---- unpaired ----

BOOL LteGetAgpsConfigTest(CParamList *p) {
    Line(kStatusCall, u"FuncLTEGetAGPSConfig");
    ULONG address = 0, port = 0;
    // The mode is an input that follows the two outputs in the argument list. On failure the test
    // returns before printing, so the zero address and port are not shown as if they were a
    // reading.
    if (!ReturnStatus(LTEGetAGPSConfig(&address, &port, static_cast<ULONG>(Decimal(p, u"Network Mode"))))) return FALSE;
    AgpsLines(address, port);
    return TRUE;
}

BOOL LteSetAgpsConfigTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetLTEAGPSConfig");
    const ULONG address = ParamAddress(p, u"ServerAddress"), port = static_cast<ULONG>(Decimal(p, u"ServerPort"));
    const ULONG mode = static_cast<ULONG>(Decimal(p, u"Network Mode"));
    // Address, port and mode are echoed from the parameters, and only after the call reports
    // success.
    if (!ReturnStatus(LTESetAGPSConfig(address, port, mode))) return FALSE;
    AgpsLines(address, port);
    LineF(kStatusResult, u"NetworkMode: %d", static_cast<int>(mode));
    return TRUE;
}

BOOL GetAgpsProtocolTest(CParamList *) {
    Line(kStatusCall, u"FuncGetAGPSProtocol");
    ULONG mode = 0;
    const ULONG status = GetAGPSProtocol(&mode);
    // Logged directly because this pair of tests uses the word "Result" where ReturnStatus would
    // print "Return". The line appears for failures too, before the early exit.
    LineF(kStatusResult, u"Result: %d", static_cast<int>(status));
    if (status != 0) return FALSE;
    LineF(kStatusResult, u"Network Mode: %d", static_cast<int>(mode));
    return TRUE;
}

BOOL SetAgpsProtocolTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetAGPSProtocol");
    const ULONG status = SetAGPSProtocol(static_cast<ULONG>(Decimal(p, u"Network Mode")));
    LineF(kStatusResult, u"Result: %d", static_cast<int>(status));
    return status == 0;
}

#undef REF

}  // namespace

// The third column must name the list whose keys the test reads; a wrong list still compiles,
// because all lists have the same type. nullptr is used where the test ignores its argument. Keep
// APX_END_OF_LIST last, as it closes the table.
const ApiFuncEntry CUlvoApiPds::s_table[] = {
    {u"GetPDSState", GetPdsStateTest, nullptr},
    {u"SetPDSState", SetPdsStateTest, &g_setStateParams},
    {u"PDSInjectTimeReference", InjectTimeTest, &g_injectParams},
    {u"GetPDSDefaults", GetPdsDefaultsTest, nullptr},
    {u"SetPDSDefaults", SetPdsDefaultsTest, &g_setDefaultsParams},
    {u"GetXTRAAutomaticDownload", GetXtraAutomaticDownloadTest, nullptr},
    {u"SetXTRAAutomaticDownload", SetXtraAutomaticDownloadTest, &g_setXtraDownloadParams},
    {u"GetXTRANetwork", GetXtraNetworkTest, nullptr},
    {u"SetXTRANetwork", SetXtraNetworkTest, &g_setXtraNetworkParams},
    {u"GetXTRAValidity", GetXtraValidityTest, nullptr},
    {u"ForceXTRADownload", ForceXtraDownloadTest, nullptr},
    {u"GetAGPSConfig", GetAgpsConfigTest, nullptr},
    {u"SetAGPSConfig", SetAgpsConfigTest, &g_setAgpsParams},
    {u"GetServiceAutomaticTracking", GetServiceAutomaticTrackingTest, nullptr},
    {u"SetServiceAutomaticTracking", SetServiceAutomaticTrackingTest, &g_setServiceTrackingParams},
    {u"GetPortAutomaticTracking", GetPortAutomaticTrackingTest, nullptr},
    {u"SetPortAutomaticTracking", SetPortAutomaticTrackingTest, &g_setPortTrackingParams},
    {u"ResetPDSData", ResetPdsDataTest, &g_resetParams},
    {u"GetXTRADataState", GetXtraDataStateTest, nullptr},
    {u"SetXTRADataState", SetXtraDataStateTest, &g_positionStateParams},
    {u"GetXTRATimeState", GetXtraTimeStateTest, nullptr},
    {u"SetXTRATimeState", SetXtraTimeStateTest, &g_positionStateParams},
    {u"GetWiFiState", GetWiFiStateTest, nullptr},
    {u"SetWiFiState", SetWiFiStateTest, &g_positionStateParams},
    {u"SetNMEAPlusCallback", SetNmeaPlusCallbackTest, &g_nmeaCbParams},
    {u"SetPDSStateCallback", SetPdsStateCallbackTest, &g_stateCbParams},
    {u"LTEGetAGPSConfig", LteGetAgpsConfigTest, &g_lteGetAgpsParams},
    {u"LTESetAGPSConfig", LteSetAgpsConfigTest, &g_lteSetAgpsParams},
    {u"GetAGPSProtocol", GetAgpsProtocolTest, nullptr},
    {u"SetAGPSProtocol", SetAgpsProtocolTest, &g_setProtocolParams},
    APX_END_OF_LIST,
};

// Seeds the values that the tests see until they are edited. The keys, including their spaces and
// capitals, must equal the strings used in the tests, because nothing checks the pairing at
// compile time.
CUlvoApiPds::CUlvoApiPds(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_setStateParams.SetParam(u"PDS State", u"0");
    g_injectParams.SetParam(u"System Time", u"00000000000000000");
    g_injectParams.SetParam(u"System Discontinuities", u"0");
    // Gives the four inputs of SetPdsDefaultsTest the same default; an input added to that test
    // needs its name in this list.
    for (LPCWSTR name : {u"Operation", u"Timeout", u"Interval", u"Accuracy"}) g_setDefaultsParams.SetParam(name, u"0");
    g_setXtraDownloadParams.SetParam(u"Enabled", u"0");
    g_setXtraDownloadParams.SetParam(u"Interval", u"0");
    g_setXtraNetworkParams.SetParam(u"Preference", u"0");
    g_setAgpsParams.SetParam(u"ServerAddress", u"0");
    g_setAgpsParams.SetParam(u"ServerPort", u"0");
    // Both tracking setters use the key "Auto Tracking", but in separate lists, so unlike the
    // positioning states they can hold different values.
    g_setServiceTrackingParams.SetParam(u"Auto Tracking", u"1");
    g_setPortTrackingParams.SetParam(u"Auto Tracking", u"1");
    g_resetParams.SetParam(u"GPS Data Mask", u"0x00000000");
    g_resetParams.SetParam(u"Cell Data Mask", u"0x00000000");
    // One default for the three positioning setters, since their table rows point at this same
    // list.
    g_positionStateParams.SetParam(u"Position Meshod state", u"1");
    g_nmeaCbParams.SetParam(u"Enable", u"1");
    g_stateCbParams.SetParam(u"Enable", u"1");
    // "Network Mode" occurs in three separate lists, for the LTE getter, the LTE setter and the
    // protocol setter. Setting it for one test leaves the others as they were.
    g_lteGetAgpsParams.SetParam(u"Network Mode", u"0");
    g_lteSetAgpsParams.SetParam(u"ServerAddress", u"0");
    g_lteSetAgpsParams.SetParam(u"ServerPort", u"0");
    g_lteSetAgpsParams.SetParam(u"Network Mode", u"0");
    g_setProtocolParams.SetParam(u"Network Mode", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiPds, u"Position Determination")
