// Helpers of the tests (apitest.h).
#include "apitest.h"

#include <cstring>

namespace apx {

void LineF(int kind, LPCWSTR format, ...) {
    CString text;
    va_list ap;
    va_start(ap, format);
    text.FormatV(format, ap);
    va_end(ap);
    Line(kind, text);
}

void ReturnLine(ULONG status, LPCWSTR format) {
    // The cast gives %d the int it expects, so a status above 0x7FFFFFFF prints as a negative
    // number.
    LineF(status == 0 ? kStatusResult : kStatusError, format, static_cast<int>(status));
}

long ParamDecimal(const CParamList *params, LPCWSTR name) {
    CString v = params->GetValue(name);
    return wcstol(v.GetString(), nullptr, 10);
}

ULONG ParamHex(const CParamList *params, LPCWSTR name) {
    // Base 16 also accepts a leading "0x", and reading stops at the first character that is no hex
    // digit: "1Fg" gives 31.
    CString v = params->GetValue(name);
    return wcstoul(v.GetString(), nullptr, 16);
}

BOOL ParamToAnsi(const CString &value, char *buffer, size_t size) {
    if (!buffer || size == 0) return FALSE;
    std::memset(buffer, 0, size);
    if (size == 1) return value.IsEmpty();
    // The conversion may fill only size - 1 bytes, so the last one stays the zero written by
    // memset.
    const int room = static_cast<int>(size - 1);
    // Characters that fit: the whole text, else the longest head that converts within the room.
    int chars = value.GetLength();
    for (;;) {
        if (chars == 0) return value.IsEmpty();
        // Measured before converting because a character can take several bytes in a multi-byte
        // code page. With an explicit length no terminator is counted.
        int need = WideCharToMultiByte(CP_ACP, 0, value.GetString(), chars, nullptr, 0, nullptr, nullptr);
        if (need > 0 && need <= room) {
            WideCharToMultiByte(CP_ACP, 0, value.GetString(), chars, buffer, room, nullptr, nullptr);
            buffer[size - 1] = 0;
            return chars == value.GetLength();
        }
        if (need <= 0) return FALSE;
        // A character needs at least one byte, so the first cut goes straight to the room; after
        // that one character is dropped at a time. Six plain letters with size 5 are tried at 6,
        // then fit at 4, and the result is FALSE.
        chars = chars > room ? room : chars - 1;
    }
}

size_t FieldLength(const void *field, size_t size) {
    const char *p = static_cast<const char *>(field);
    const void *end = std::memchr(p, 0, size);
    return end ? static_cast<size_t>(static_cast<const char *>(end) - p) : size;
}

CString WidenField(const void *field, size_t size) {
    const int len = static_cast<int>(FieldLength(field, size));
    if (len == 0) return CString();
    int need = MultiByteToWideChar(CP_ACP, 0, static_cast<const char *>(field), len, nullptr, 0);
    if (need <= 0) return CString();
    CString out;
    LPWSTR buf = out.GetBuffer(need);
    MultiByteToWideChar(CP_ACP, 0, static_cast<const char *>(field), len, buf, need);
    // The length is given because the conversion of a counted text writes no terminator.
    out.ReleaseBuffer(need);
    return out;
}

// Bytes behind the terminator do not count. Two fields without one are compared over their full
// size.
bool FieldTextEqual(const void *a, const void *b, size_t size) {
    const size_t la = FieldLength(a, size), lb = FieldLength(b, size);
    return la == lb && std::memcmp(a, b, la) == 0;
}

// A different status settles the verdict before the outputs are considered. Two equal failure
// codes with equal outputs pass, as only agreement is judged here.
BOOL JudgeReference(ULONG status, ULONG refStatus, bool outputsEqual, LPCWSTR differentStatus) {
    if (status != refStatus) {
        LineF(kStatusError, differentStatus, static_cast<int>(refStatus));
        return FALSE;
    }
    if (outputsEqual) {
        Line(kStatusInfo, u"Response matches reference DLL");
        return TRUE;
    }
    Line(kStatusError, u"Response differs from reference DLL");
    return FALSE;
}

// The two statuses come in the opposite order from JudgeReference, so they are swapped in the
// call.
void ReportReference(ULONG refStatus, ULONG status, bool outputsEqual) { (void)JudgeReference(status, refStatus, outputsEqual); }

}  // namespace apx
