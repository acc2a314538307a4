// The category "ZEQ-OMA-DM": the maker's OMA device-management interface
// (start and shut down, sessions, selection, settings, event report with its
// FOTA and alert indications). The reference library has none of these: every
// test's verdict is its own status.
#include "ulvoapi_zeqoma.h"

#include "apitest.h"
#include "categories.h"

// The header expands this list with the declaring macro and this line with the defining one, so
// both come from the same rows and cannot disagree. It stands before the anonymous namespace, at
// the global scope in which the header declared the names.
ULVO_PROTOTYPES_ZEQOMA(ULVO_DEFINE_IMPORT)

using namespace apx;

namespace {

// Each test entered with a list has one of its own, so SessionType for starting and SessionType
// for cancelling are set independently. The constructor puts nothing into g_getSettingsParams and
// g_eventReportParams, as their tests read no parameter.
CParamList g_startParams, g_cancelParams, g_selectionParams, g_getSettingsParams, g_setSettingsParams,
    g_eventReportParams;

// Only the low eight bits reach the library, without a range check: 255 stays 255, 256 becomes 0
// and 300 becomes 44.
BYTE Low8(const CParamList *p, LPCWSTR name) { return static_cast<BYTE>(ParamDecimal(p, name) & 0xFF); }

// Zero alone counts as a pass. The status is printed as a signed number of at least four digits,
// so 14 shows as 0014 and a value with the top bit set shows as negative.
BOOL ReturnStatus(ULONG status) {
    LineF(kStatusResult, u"Return: %04d", static_cast<int>(status));
    return status == 0;
}

BOOL InitApiTest(CParamList *) {
    Line(kStatusCall, u"FuncZEQOMADMInitApi");
    return ReturnStatus(ZEQOMADMInitApi());
}

BOOL ShutdownApiTest(CParamList *) {
    Line(kStatusCall, u"FuncZEQOMADMShutdownApi");
    return ReturnStatus(ZEQOMADMShutdownApi());
}

BOOL SessionStartTest(CParamList *p) {
    Line(kStatusCall, u"FuncZEQOMADMSessionStart");
    return ReturnStatus(ZEQOMADMSessionStart(Low8(p, u"SessionType")));
}

// The success line follows only a zero status; after any other, the returned number is the last
// line this test writes.
BOOL SessionCancelTest(CParamList *p) {
    Line(kStatusCall, u"FuncZEQOMADMSessionCancel");
    if (!ReturnStatus(ZEQOMADMSessionCancel(Low8(p, u"SessionType")))) return FALSE;
    Line(kStatusResult, u"ZEQOMADM Session Cancel successful");
    return TRUE;
}

BOOL SelectionTest(CParamList *p) {
    Line(kStatusCall, u"FuncZEQOMADMSelection");
    return ReturnStatus(ZEQOMADMSelection(Low8(p, u"UserInput")));
}

// All three arguments go by value, so no setting can come back through them and the status is all
// there is to report.
BOOL GetSettingsTest(CParamList *) {
    Line(kStatusCall, u"FuncZEQOMADMGetSettings");
    return ReturnStatus(ZEQOMADMGetSettings(0xFFFFFFFF, 0xFF, 0xFF));
}

BOOL SetSettingsTest(CParamList *p) {
    Line(kStatusCall, u"FuncZEQOMADMSetSettings");
    return ReturnStatus(ZEQOMADMSetSettings(Low8(p, u"FWAutoLoad"), Low8(p, u"FWAutoUpdate")));
}

// A counted text after its label: each byte as the character of the same
// code, zero bytes skipped.
void TextLine(LPCWSTR label, USHORT length, const BYTE *text) {
    CString line(label);
    // The length bounds the loop, not a terminator: the hex bytes 41 00 42 give "AB". A null text
    // leaves just the label, whatever the length says.
    for (USHORT i = 0; i < length && text; ++i)
        if (text[i] != 0) line += static_cast<WCHAR>(text[i]);
    Line(kStatusIndication, line);
}

void FotaCallback(BYTE state, BYTE inputRequired, USHORT inputTimeout, ULONG downloadSize, ULONG downloadComplete,
                  USHORT updateStatus, BYTE severity, USHORT versionLength, BYTE *version, USHORT nameLength,
                  BYTE *name, USHORT descriptionLength, BYTE *description) {
    Line(kStatusIndication, u"ZEQOMADM_EVENT_IND, TLV-0x10");
    LineF(kStatusIndication, u"State: %d", state);
    LineF(kStatusIndication, u"User Input Req: %d, User Input Timeout: %d", inputRequired, inputTimeout);
    // The ULONGs are cast because %d takes an int, while BYTE and USHORT arguments are promoted to
    // int by themselves. A size above 2147483647 prints as negative.
    LineF(kStatusIndication, u"FW Download Size: %d, FW Download Complete: %d", static_cast<int>(downloadSize),
          static_cast<int>(downloadComplete));
    LineF(kStatusIndication, u"Update Status: %d, Severity: %d", updateStatus, severity);
    LineF(kStatusIndication, u"Version Length: %d", versionLength);
    TextLine(u"Version:", versionLength, version);
    LineF(kStatusIndication, u"Name Length: %d", nameLength);
    TextLine(u"Package Name:", nameLength, name);
    LineF(kStatusIndication, u"Description Length: %d", descriptionLength);
    TextLine(u"Description:", descriptionLength, description);
}

void AlertCallback(BYTE sessionType, BYTE inputRequired, USHORT inputTimeout, USHORT length, BYTE *message) {
    Line(kStatusIndication, u"ZEQOMADM_EVENT_IND, TLV-0x11");
    LineF(kStatusIndication, u"Session Type: %d", sessionType);
    LineF(kStatusIndication, u"User Input Req: %d, User Input Timeout: %d", inputRequired, inputTimeout);
    LineF(kStatusIndication, u"Alert Message Length: %d", length);
    TextLine(u"Alert Message:", length, message);
}

BOOL RegistrationResult(ULONG status) {
    return ResultLine(status);
}

// Both handlers are registered before event reporting is requested, so an indication that follows
// at once finds its receiver. The first failure ends the test, and a FOTA handler registered by
// then is not taken back.
BOOL SetEventReportTest(CParamList *) {
    Line(kStatusCall, u"FuncSetZEQOMADMFotaCallback");
    if (!RegistrationResult(SetZEQOMADMFotaCallback(&FotaCallback))) return FALSE;
    Line(kStatusCall, u"FuncSetZEQOMADMAlertCallback");
    if (!RegistrationResult(SetZEQOMADMAlertCallback(&AlertCallback))) return FALSE;
    Line(kStatusCall, u"FuncZEQOMADMSetEventReport");
    return ReturnStatus(ZEQOMADMSetEventReport());
}

}  // namespace

// An entry joins a test's name, its function and its default list, null where the test has none.
// The entries hold the lists' addresses, so values the constructor sets later are seen through
// this constant table. The end mark has to stay last, as a scan of the table has no other count to
// go by.
const ApiFuncEntry CUlvoApiZeqOma::s_table[] = {
    {u"ZEQOMADMInitApi", InitApiTest, nullptr},
    {u"ZEQOMADMShutdownApi", ShutdownApiTest, nullptr},
    {u"ZEQOMADMSessionStart", SessionStartTest, &g_startParams},
    {u"ZEQOMADMSessionCancel", SessionCancelTest, &g_cancelParams},
    {u"ZEQOMADMSelection", SelectionTest, &g_selectionParams},
    {u"ZEQOMADMGetSettings", GetSettingsTest, &g_getSettingsParams},
    {u"ZEQOMADMSetSettings", SetSettingsTest, &g_setSettingsParams},
    {u"ZEQOMADMSetEventReport", SetEventReportTest, &g_eventReportParams},
    APX_END_OF_LIST,
};

CUlvoApiZeqOma::CUlvoApiZeqOma(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_startParams.SetParam(u"SessionType", u"0");
    g_cancelParams.SetParam(u"SessionType", u"0");
    g_selectionParams.SetParam(u"UserInput", u"0");
    g_setSettingsParams.SetParam(u"FWAutoLoad", u"0");
    g_setSettingsParams.SetParam(u"FWAutoUpdate", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiZeqOma, u"ZEQ-OMA-DM")
