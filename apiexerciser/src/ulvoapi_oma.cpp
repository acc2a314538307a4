// The category "OMA-DM": sessions, the pending network-initiated alert and
// its answer, the provisioning and PRL-update features, and the two OMA-DM
// indications; getters and setters that the reference library also offers
// are compared with it.
#include "apitest.h"
#include "categories.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace {

// Runs the OMA-DM calls as table-driven tests that log the call, its status and its outputs, and
// return a pass or fail verdict. The constructor stores the reference library and fills the
// parameter lists with defaults; the table then ties a test to the list it reads. A test first
// judges its own call by status 0. Where a reference function is looked up and found, it is called
// too and JudgeReference replaces that first verdict. Starting and cancelling a session and
// registering the two callbacks are judged without the reference. The two handlers log whatever
// the library reports after registration.
CParamList g_startParams;
CParamList g_selectionParams;
CParamList g_provisioningParams;
CParamList g_prlUpdateParams;
CParamList g_alertParams;
CParamList g_stateParams;

// Pads the status to four digits, so status 7 is logged as "Return: 0007". The cast to int matches
// %d, and a status above 0x7FFFFFFF would show as negative.
void Return(ULONG status) { LineF(kStatusResult, u"Return: %04d", static_cast<int>(status)); }

// The verdict is the library's own status; the reference is not asked, so one run of the test
// requests one session.
BOOL StartSession(CParamList *params) {
    Line(kStatusCall, u"FuncOMADMStartSession");
    const ULONG status = OMADMStartSession(static_cast<ULONG>(ParamDecimal(params, u"SessionType")));
    Return(status);
    return status == 0;
}

BOOL CancelSession(CParamList *) {
    Line(kStatusCall, u"FuncOMADMCancelSession");
    const ULONG status = OMADMCancelSession();
    Return(status);
    if (status != 0) return FALSE;
    Line(kStatusResult, u"OMADM CAncel session successful");
    return TRUE;
}

// Holds one full set of outputs so that the library and the reference can be called in the same
// way with separate storage. The zero defaults give both calls the same starting point: if neither
// writes a state, both still hold 0. Call keeps the pointer order in one place.
struct SessionInfo {
    ULONG state = 0, type = 0, failure = 0;
    BYTE retries = 0;
    USHORT pause = 0, remaining = 0;
    ULONG Call(PFN_OMADMGetSessionInfo fn) { return fn(&state, &type, &failure, &retries, &pause, &remaining); }
};

BOOL GetSessionInfo(CParamList *) {
    Line(kStatusCall, u"FuncOMADMGetSessionInfo");
    SessionInfo info;
    const ULONG status = info.Call(&OMADMGetSessionInfo);
    Return(status);
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"SessionState: %i", static_cast<int>(info.state));
        LineF(kStatusResult, u"SessionType: %i", static_cast<int>(info.type));
        LineF(kStatusResult, u"FailureReason: %i", static_cast<int>(info.failure));
        LineF(kStatusResult, u"RetryCount: %i", static_cast<int>(info.retries));
        LineF(kStatusResult, u"SessionPause: %i", static_cast<int>(info.pause));
        LineF(kStatusResult, u"TimeRemaining: %i", static_cast<int>(info.remaining));
        verdict = TRUE;
    }
    if (auto ref = ReferenceFunction<PFN_OMADMGetSessionInfo>("OMADMGetSessionInfo")) {
        SessionInfo refInfo;
        const ULONG refStatus = refInfo.Call(ref);
        // Overrides the verdict from the library's own status. Of the six outputs only the state
        // takes part in the comparison; different retry counts or remaining times do not count as
        // a mismatch.
        verdict = JudgeReference(status, refStatus, refInfo.state == info.state);
    }
    return verdict;
}

BOOL GetPendingNia(CParamList *) {
    Line(kStatusCall, u"FuncOMADMGetPendingNIA");
    // Starts from all-ones values instead of zero, so that a type or id of 0 in the log was really
    // written by the call. The reference outputs start from the same values, and outputs that both
    // calls leave untouched therefore compare equal.
    ULONG type = 0xFFFFFFFF;
    USHORT id = 0xFFFF;
    const ULONG status = OMADMGetPendingNIA(&type, &id);
    Return(status);
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"Session Type: %i Session Id: %i", static_cast<int>(type), static_cast<int>(id));
        verdict = TRUE;
    }
    if (auto ref = ReferenceFunction<PFN_OMADMGetPendingNIA>("OMADMGetPendingNIA")) {
        ULONG refType = 0xFFFFFFFF;
        USHORT refId = 0xFFFF;
        const ULONG refStatus = ref(&refType, &refId);
        // The session id is fetched from the reference but not compared; a matching type is
        // enough.
        verdict = JudgeReference(status, refStatus, refType == type);
    }
    return verdict;
}

// A setter of one value, compared with the reference library's by status.
template <class Fn>
BOOL SetOne(LPCWSTR callLine, Fn own, const char *name, ULONG value, LPCWSTR success) {
    Line(kStatusCall, callLine);
    const ULONG status = own(value);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict && success) Line(kStatusResult, success);
    // A setter has no outputs to compare, hence the constant true. With a reference present the
    // same value is sent a second time, through the other library, and the success line above has
    // already been logged by then, even if the statuses turn out to differ.
    if (auto ref = ReferenceFunction<ULONG (*)(ULONG)>(name)) verdict = JudgeReference(status, ref(value), true);
    return verdict;
}

BOOL SendSelection(CParamList *params) {
    Line(kStatusCall, u"FuncOMADMSendSelection");
    const ULONG selection = static_cast<ULONG>(ParamDecimal(params, u"Selection"));
    // The id is cut to 16 bits, so an entry of 65537 would be sent as 1. The same narrowed id goes
    // to the reference, which keeps the two calls comparable.
    const USHORT id = static_cast<USHORT>(ParamDecimal(params, u"SessionId"));
    const ULONG status = OMADMSendSelection(selection, id);
    Return(status);
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_OMADMSendSelection>("OMADMSendSelection"))
        verdict = JudgeReference(status, ref(selection, id), true);
    return verdict;
}

BOOL GetFeatureSettings(CParamList *) {
    Line(kStatusCall, u"FuncOMADMGetFeatureSettings");
    ULONG provisioning = 0, prlUpdate = 0;
    const ULONG status = OMADMGetFeatureSettings(&provisioning, &prlUpdate);
    Return(status);
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"Provisioning: %i, PRL update: %i", static_cast<int>(provisioning),
              static_cast<int>(prlUpdate));
        verdict = TRUE;
    }
    // Both outputs must match when the library's call succeeded: 1 and 0 against 1 and 1 is a
    // mismatch. When it failed, the outputs are ignored and the statuses decide.
    if (auto ref = ReferenceFunction<PFN_OMADMGetFeatureSettings>("OMADMGetFeatureSettings")) {
        ULONG refProvisioning = 0, refPrlUpdate = 0;
        const ULONG refStatus = ref(&refProvisioning, &refPrlUpdate);
        // A shared failure is not compared further.
        verdict = JudgeReference(status, refStatus,
                                 status != 0 || (refProvisioning == provisioning && refPrlUpdate == prlUpdate));
    }
    return verdict;
}

BOOL SetProvisioning(CParamList *params) {
    return SetOne(u"FuncOMADMSetProvisioningFeature", &OMADMSetProvisioningFeature, "OMADMSetProvisioningFeature",
                  static_cast<ULONG>(ParamDecimal(params, u"Provisioning")), u"Provisioning set successfully");
}

BOOL SetPrlUpdate(CParamList *params) {
    return SetOne(u"FuncOMADMSetPRLUpdateFeature", &OMADMSetPRLUpdateFeature, "OMADMSetPRLUpdateFeature",
                  static_cast<ULONG>(ParamDecimal(params, u"PrlUpdate")), u"PRL Update set successfully");
}

// Invoked by the library and not through the table, so it has no verdict to return; its log line
// is its whole effect.
void AlertHandler(ULONG sessionType, USHORT sessionId) {
    LineF(kStatusIndication, u"Session Type: %d, Session Id: %d", static_cast<int>(sessionType),
          static_cast<int>(sessionId));
}

void StateHandler(ULONG sessionState, ULONG failureReason) {
    LineF(kStatusIndication, u"Session State: %d, Failure reason: %d", static_cast<int>(sessionState),
          static_cast<int>(failureReason));
}

// Any Enable value other than 0 registers the handler, including 2 or -1; 0 passes a null pointer
// instead. The verdict covers the registration call, not whether an alert ever arrives.
BOOL SetAlertCallback(CParamList *params) {
    Line(kStatusCall, u"FuncSetOMADMAlertCallback");
    const ULONG status = SetOMADMAlertCallback(ParamDecimal(params, u"Enable") != 0 ? &AlertHandler : nullptr);
    return ResultLine(status);
}

BOOL SetStateCallback(CParamList *params) {
    Line(kStatusCall, u"FuncSetOMADMStateCallback");
    const ULONG status = SetOMADMStateCallback(ParamDecimal(params, u"Enable") != 0 ? &StateHandler : nullptr);
    return ResultLine(status);
}

}  // namespace

// A row joins the displayed name, the test and the parameter list handed to it. Rows with nullptr
// belong to tests that leave their argument unnamed and never read it; a test that starts reading
// parameters needs a list here as well. New rows go before APX_END_OF_LIST.
const ApiFuncEntry CUlvoApiOma::s_table[] = {
    {u"OMADMStartSession", StartSession, &g_startParams},
    {u"OMADMCancelSession", CancelSession, nullptr},
    {u"OMADMGetSessionInfo", GetSessionInfo, nullptr},
    {u"OMADMGetPendingNIA", GetPendingNia, nullptr},
    {u"OMADMSendSelection", SendSelection, &g_selectionParams},
    {u"OMADMGetFeatureSettings", GetFeatureSettings, nullptr},
    {u"OMADMSetProvisioningFeature", SetProvisioning, &g_provisioningParams},
    {u"OMADMSetPRLUpdateFeature", SetPrlUpdate, &g_prlUpdateParams},
    {u"SetOMADMAlertCallback", SetAlertCallback, &g_alertParams},
    {u"SetOMADMStateCallback", SetStateCallback, &g_stateParams},
    APX_END_OF_LIST,
};

// The names given here are the keys the tests look up, so a renamed key has to change in both
// places. The lists are file-level objects, not members: constructing a second instance would set
// the same lists again. Enable defaults to 1, so an unedited callback test registers its handler.
CUlvoApiOma::CUlvoApiOma(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_startParams.SetParam(u"SessionType", u"0");
    g_selectionParams.SetParam(u"Selection", u"0");
    g_selectionParams.SetParam(u"SessionId", u"0");
    g_provisioningParams.SetParam(u"Provisioning", u"0");
    g_prlUpdateParams.SetParam(u"PrlUpdate", u"0");
    g_alertParams.SetParam(u"Enable", u"1");
    g_stateParams.SetParam(u"Enable", u"1");
}

APX_CATEGORY_BODIES(CUlvoApiOma, u"OMA-DM")
