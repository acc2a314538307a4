// The category "Specific Absorption Rate": sets and reads the module's RF SAR
// state; no comparison with the reference library.
#include "apitest.h"
#include "categories.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace {

// Runs the set and get tests of the RF SAR state, where the library's status alone decides: 0
// passes, anything else fails. The constructor puts the default into this list, and SetState reads
// it back under the same key.
CParamList g_setStateParams;

BOOL SetState(CParamList *params) {
    Line(kStatusCall, u"FuncSetRfSarState");
    const ULONG state = static_cast<ULONG>(ParamDecimal(params, u"RF SAR State"));
    const ULONG status = SetRfSarState(state);
    LineF(kStatusCall, u"SetRfSarState - %i - Return: %04d", static_cast<int>(state), static_cast<int>(status));
    return status == 0;
}

BOOL GetState(CParamList *) {
    Line(kStatusCall, u"FuncGetRfSarState");
    ULONG state = 0;
    const ULONG status = GetRfSarState(&state);
    LineF(kStatusResult, u"Return: %04d ", static_cast<int>(status));
    // A failed call leaves before the state is printed, so the initial 0 is not logged as if it
    // had been read.
    if (status != 0) return FALSE;
    LineF(kStatusResult, u"RF SAR state: %d", static_cast<int>(state));
    return TRUE;
}

}  // namespace

const ApiFuncEntry CUlvoApiSar::s_table[] = {
    {u"SetRfSarState", SetState, &g_setStateParams},
    {u"GetRfSarState", GetState, nullptr},
    APX_END_OF_LIST,
};

CUlvoApiSar::CUlvoApiSar(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_setStateParams.SetParam(u"RF SAR State", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiSar, u"Specific Absorption Rate")
