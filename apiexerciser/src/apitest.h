// Helpers of the tests of every category: status lines, parameter parsing,
// bounded 8-bit text in and out, and the reference comparison of the test
// shapes.
#pragma once

#include "apilists.h"
#include "statusctrl.h"

namespace apx {

// Status lines (dropped when no status list exists).
inline void Line(int kind, LPCWSTR text) { CStatusCtrl::Add(text, kind); }
void LineF(int kind, LPCWSTR format, ...);
// "Return: %04d" with kind result on 0 and error otherwise (the common rule).
void ReturnLine(ULONG status, LPCWSTR format = u"Return: %04d");
// The same line under "Result" by default, then the verdict of the status alone (0 passes).
inline BOOL ResultLine(ULONG status, LPCWSTR format = u"Result: %04d") {
    ReturnLine(status, format);
    return status == 0;
}

// Parameters: a missing one reads as empty text (and as the number 0).
long ParamDecimal(const CParamList *params, LPCWSTR name);
ULONG ParamHex(const CParamList *params, LPCWSTR name);

// The parameter as 8-bit text (default code page) in `buffer` of `size`
// bytes: the whole buffer is cleared and the text always ends within it, cut
// to size - 1 bytes when it is longer. FALSE when it had to be cut.
BOOL ParamToAnsi(const CString &value, char *buffer, size_t size);
inline BOOL ParamToAnsi(const CParamList *params, LPCWSTR name, char *buffer, size_t size) {
    return ParamToAnsi(params->GetValue(name), buffer, size);
}

// An 8-bit text output of the library read within its field: up to the first
// terminator or the end of the field, whichever comes first, widened with the
// default code page. A field the library left unterminated is never read past.
CString WidenField(const void *field, size_t size);
// The same as 8-bit bytes (for comparisons of texts up to their terminator).
size_t FieldLength(const void *field, size_t size);
bool FieldTextEqual(const void *a, const void *b, size_t size);

// The reference step of a compare test. `status` is this library's status,
// `refStatus` the reference library's, `outputsEqual` whether the outputs the
// category compares agree. Adds the verdict line and returns the verdict;
// `differentStatus` is the line of a different status (given the reference's).
BOOL JudgeReference(ULONG status, ULONG refStatus, bool outputsEqual,
                    LPCWSTR differentStatus = u"Reference returned a different status code: %04d");
// The same for a step whose lines are printed but which does not decide the
// verdict (the test's own status does).
void ReportReference(ULONG refStatus, ULONG status, bool outputsEqual);

}  // namespace apx
