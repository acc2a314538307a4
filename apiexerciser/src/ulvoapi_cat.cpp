// The category "CAT": the card application toolkit of the SIM (terminal
// response, envelope command, the toolkit's event indications). None of its
// tests compares with the reference library.
#include <cstring>
#include <vector>

#include "ansitext.h"
#include "apitest.h"
#include "categories.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace {

// The most bytes a terminal response or an envelope command carries.
constexpr size_t kCatBufferSize = 256;

CParamList g_terminalResponseParams;
CParamList g_envelopeParams;
CParamList g_eventParams;

// The length the library is told: refused (with an error line) outside
// 0..256, the buffer's size, so the library never reads past the buffer.
bool CheckedLength(const CParamList *params, LPCWSTR name, ULONG *length) {
    const long value = ParamDecimal(params, name);
    if (value < 0 || value > static_cast<long>(kCatBufferSize)) {
        LineF(kStatusError, u"%s out of range (0 to %d): %s", name, static_cast<int>(kCatBufferSize),
              params->GetValue(name).GetString());
        return false;
    }
    *length = static_cast<ULONG>(value);
    return true;
}

// The text with its terminator into the buffer, at most `length` bytes; the
// rest of the buffer keeps what it holds. No terminator beyond the length.
void CopyText(const CString &value, ULONG length, BYTE *buffer) {
    const std::vector<CHAR> text = AnsiWhole(value);
    size_t n = text.size() < length ? text.size() : length;
    if (n > kCatBufferSize) n = kCatBufferSize;
    if (n) std::memcpy(buffer, text.data(), n);
}

BOOL SendTerminalResponse(CParamList *params) {
    Line(kStatusCall, u"FuncCATSendTerminalResponse");
    BYTE buffer[kCatBufferSize];
    std::memset(buffer, '0', sizeof(buffer));
    const ULONG refId = static_cast<ULONG>(ParamDecimal(params, u"UIM Ref ID"));
    ULONG length = 0;
    if (!CheckedLength(params, u"Terminal Response Length", &length)) return FALSE;
    CopyText(params->GetValue(u"Terminal Response"), length, buffer);
    const ULONG status = CATSendTerminalResponse(refId, length, buffer);
    LineF(kStatusResult, u"Return: %4d", static_cast<int>(status));
    return status == 0;
}

BOOL SendEnvelopeCommand(CParamList *params) {
    Line(kStatusCall, u"FuncCATSendEnvelopeCommand");
    // "Envelope Command" gives both the command type (as a number) and the command bytes (as text).
    const ULONG type = static_cast<ULONG>(ParamDecimal(params, u"Envelope Command"));
    ULONG length = 0;
    if (!CheckedLength(params, u"Envelope Command Length", &length)) return FALSE;
    BYTE buffer[kCatBufferSize] = {};
    CopyText(params->GetValue(u"Envelope Command"), length, buffer);
    const ULONG status = CATSendEnvelopeCommand(type, length, buffer);
    LineF(kStatusResult, u"Return: %04d", static_cast<int>(status));
    return status == 0;
}

void CatEventHandler(ULONG eventId, ULONG eventLength, BYTE *) {
    LineF(kStatusIndication, u"Event ID: %d, Event Length: %d", static_cast<int>(eventId), static_cast<int>(eventLength));
}

BOOL SetEventCallback(CParamList *params) {
    Line(kStatusCall, u"FuncSetCATEventCallback");
    const bool enable = ParamDecimal(params, u"Enable") != 0;
    const ULONG mask = enable ? ParamHex(params, u"Event Mask") : 0;
    ULONG errorMask = 0;
    const ULONG status = SetCATEventCallback(enable ? &CatEventHandler : nullptr, mask, &errorMask);
    return ResultLine(status, u"Result: %d");
}

}  // namespace

const ApiFuncEntry CUlvoApiCat::s_table[] = {
    {u"CATSendTerminalResponse", SendTerminalResponse, &g_terminalResponseParams},
    {u"CATSendEnvelopeCommand", SendEnvelopeCommand, &g_envelopeParams},
    {u"SetCATEventCallback", SetEventCallback, &g_eventParams},
    APX_END_OF_LIST,
};

CUlvoApiCat::CUlvoApiCat(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_terminalResponseParams.SetParam(u"UIM Ref ID", u"0");
    g_terminalResponseParams.SetParam(u"Terminal Response Length", u"0");
    g_terminalResponseParams.SetParam(u"Terminal Response", u"0");
    g_envelopeParams.SetParam(u"Envelope Command", u"0");
    g_envelopeParams.SetParam(u"Envelope Command Length", u"0");
    g_envelopeParams.SetParam(u"Envelope Command", u"0");
    g_eventParams.SetParam(u"Event Mask", u"0");
    g_eventParams.SetParam(u"Enable", u"1");
}

APX_CATEGORY_BODIES(CUlvoApiCat, u"CAT")
