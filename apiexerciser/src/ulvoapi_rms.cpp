// The category "Remote Management": the module's SMS wake setting, compared
// with what the reference library reads.
#include "apitest.h"
#include "categories.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace {

// Runs the two SMS wake tests: each calls the library, logs the returned status and, if the
// reference library offers GetSMSWake, lets the comparison replace the first verdict. The
// constructor fills this parameter list, which SetWake later reads by the same key names.
CParamList g_setWakeParams;

void ShowWake(ULONG enabled, ULONG mask) {
    LineF(kStatusResult, u"SMS Wake: %s", enabled ? u"Enabled" : u"Disabled");
    if (enabled)
        LineF(kStatusResult, u"SMS Wake Mask: %d", static_cast<int>(mask));
    else
        Line(kStatusResult, u"SMS Wake Mask not applicable when Wake is disabled");
}

BOOL GetWake(CParamList *) {
    Line(kStatusCall, u"FuncGetSMSWake");
    ULONG enabled = 0, mask = 0;
    const ULONG status = GetSMSWake(&enabled, &mask);
    LineF(kStatusResult, u"Return: %4d", static_cast<int>(status));
    BOOL verdict = FALSE;
    // The outputs are shown only after status 0; otherwise they may still hold their initial
    // zeros, which would read as "Disabled".
    if (status == 0) {
        ShowWake(enabled, mask);
        verdict = TRUE;
    }
    // Without a reference function the verdict from the library's own status stands.
    if (auto ref = ReferenceFunction<PFN_GetSMSWake>("GetSMSWake")) {
        ULONG refEnabled = 0, refMask = 0;
        const ULONG refStatus = ref(&refEnabled, &refMask);
        verdict = JudgeReference(status, refStatus, refEnabled == enabled && refMask == mask);
    }
    return verdict;
}

// The reference side reads the setting back with its GetSMSWake; only the
// enabled value is compared, with the number as it was set.
BOOL SetWake(CParamList *params) {
    Line(kStatusCall, u"FuncSetSMSWake");
    const ULONG enabled = static_cast<ULONG>(ParamDecimal(params, u"Enabled"));
    const ULONG mask = static_cast<ULONG>(ParamDecimal(params, u"WakeMask"));
    const ULONG status = SetSMSWake(enabled, mask);
    LineF(kStatusResult, u"Return: %4d", static_cast<int>(status));
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_GetSMSWake>("GetSMSWake")) {
        ULONG refEnabled = 0, refMask = 0;
        // The status is fetched in its own statement so that refEnabled is filled before it is
        // compared below.
        const ULONG refStatus = ref(&refEnabled, &refMask);
        verdict = JudgeReference(status, refStatus, refEnabled == enabled);
    }
    return verdict;
}

}  // namespace

const ApiFuncEntry CUlvoApiRms::s_table[] = {
    {u"GetSMSWake", GetWake, nullptr},
    {u"SetSMSWake", SetWake, &g_setWakeParams},
    APX_END_OF_LIST,
};

// The keys must match those SetWake asks for, letter for letter, because the lookup is by name.
CUlvoApiRms::CUlvoApiRms(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_setWakeParams.SetParam(u"Enabled", u"0");
    g_setWakeParams.SetParam(u"WakeMask", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiRms, u"Remote Management")
