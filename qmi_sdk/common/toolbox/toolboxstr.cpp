// ToolBox: bounded texts, registry values, text holders and small helpers.
#include "ToolBox.h"

#include <cstdarg>
#include <cstdlib>

namespace {

size_t LenA(const char *s) { return s ? std::strlen(s) : 0; }
size_t LenW(const WCHAR *s) { return s ? wcslen(s) : 0; }

// Copies as much as fits and always terminates. len + 1 counts the terminator: with cap 4, "ab"
// copies 3 elements, terminator included, while "abcdef" copies "abc" and the last position is
// zeroed. A null text empties the buffer; a null buffer or zero cap does nothing.
template <class C>
C *CopyBounded(C *buf, const C *text, size_t cap, size_t len) {
    if (!buf || cap == 0) return buf;
    size_t n = len + 1 < cap - 1 ? len + 1 : cap - 1;
    if (text && n) std::memmove(buf, text, n * sizeof(C));
    if (!text && n) buf[0] = 0;
    buf[cap - 1] = 0;
    return buf;
}

// The text already in the buffer is measured within the capacity only: an
// unterminated buffer leaves no room and is terminated at its last position.
template <class C>
C *CatBounded(C *buf, const C *text, size_t cap, size_t len) {
    if (!buf || cap == 0) return buf;
    size_t b = 0;
    while (b < cap && buf[b]) ++b;
    // cap is at least 1 here, so cap - 1 cannot wrap. With cap 8, "abc" plus "defgh" has room for
    // 4 and gives "abcdefg".
    if (b < cap - 1 && text) {
        size_t room = cap - b - 1;
        size_t n = len < room ? len : room;
        std::memmove(buf + b, text, n * sizeof(C));
        buf[b + n] = 0;
    }
    buf[cap - 1] = 0;
    return buf;
}

}  // namespace

WCHAR *StrCopyW(WCHAR *psBuffer, const WCHAR *psText, int cchBuffer) {
    // A non-positive size is turned away before the cast, since -1 as size_t would be an enormous
    // capacity. The buffer is then returned untouched.
    return cchBuffer <= 0 ? psBuffer : CopyBounded(psBuffer, psText, static_cast<size_t>(cchBuffer), LenW(psText));
}
WCHAR *StrCopyW(WCHAR *psBuffer, const WCHAR *psText, size_t cchBuffer) {
    return CopyBounded(psBuffer, psText, cchBuffer, LenW(psText));
}
WCHAR *StrCatW(WCHAR *psBuffer, const WCHAR *psText, int cchBuffer) {
    return cchBuffer <= 0 ? psBuffer : CatBounded(psBuffer, psText, static_cast<size_t>(cchBuffer), LenW(psText));
}
WCHAR *StrCatW(WCHAR *psBuffer, const WCHAR *psText, size_t cchBuffer) {
    return CatBounded(psBuffer, psText, cchBuffer, LenW(psText));
}
char *StrCopyA(char *psBuffer, const char *psText, int cchBuffer) {
    return cchBuffer <= 0 ? psBuffer : CopyBounded(psBuffer, psText, static_cast<size_t>(cchBuffer), LenA(psText));
}
char *StrCatA(char *psBuffer, const char *psText, int cchBuffer) {
    return cchBuffer <= 0 ? psBuffer : CatBounded(psBuffer, psText, static_cast<size_t>(cchBuffer), LenA(psText));
}

// All or nothing, unlike the copy and append helpers, which truncate: text that does not fit
// leaves an empty buffer and returns 0. An empty result and a null format also return 0, so 0
// alone does not mean failure.
int StrVPrintfW(WCHAR *psBuffer, int cchBuffer, const WCHAR *psFormat, va_list args) {
    if (!psBuffer || cchBuffer <= 0) return 0;
    // One position is held back for the terminator, which the library leaves out when the text
    // fills the count exactly: with a buffer of 4, "abc" returns 3 and is terminated below, while
    // "abcd" returns a negative value.
    int r = psFormat ? _vsnwprintf(psBuffer, static_cast<size_t>(cchBuffer - 1), psFormat, args) : -1;
    if (r > 0) {
        psBuffer[cchBuffer - 1] = 0;
        return r;
    }
    psBuffer[0] = 0;
    return 0;
}

int StrPrintfW(WCHAR *psBuffer, int cchBuffer, const WCHAR *psFormat, ...) {
    va_list ap;
    va_start(ap, psFormat);
    int r = StrVPrintfW(psBuffer, cchBuffer, psFormat, ap);
    va_end(ap);
    return r;
}

int StrPrintfW(WCHAR *psBuffer, size_t cchBuffer, const WCHAR *psFormat, ...) {
    va_list ap;
    va_start(ap, psFormat);
    // Clamped because StrVPrintfW takes an int; a larger size could turn negative in the cast and
    // be refused.
    int cap = cchBuffer > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(cchBuffer);
    int r = StrVPrintfW(psBuffer, cap, psFormat, ap);
    va_end(ap);
    return r;
}

// Same contract as StrVPrintfW: a text that does not fit gives an empty buffer and 0.
int StrPrintfA(char *psBuffer, int cchBuffer, const char *psFormat, ...) {
    if (!psBuffer || cchBuffer <= 0) return 0;
    va_list ap;
    va_start(ap, psFormat);
    int r = psFormat ? _vsnprintf(psBuffer, static_cast<size_t>(cchBuffer - 1), psFormat, ap) : -1;
    va_end(ap);
    if (r > 0) {
        psBuffer[cchBuffer - 1] = 0;
        return r;
    }
    psBuffer[0] = 0;
    return 0;
}

// ---- registry ----------------------------------------------------------------
namespace {

// Creates the key when it does not exist, so even a read can leave an empty key behind, and it
// fails where the caller may not create one. A non-null result must be closed by the caller.
HKEY OpenKey(HKEY root, const WCHAR *subKey, REGSAM access) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    WCHAR emptyClass[1] = {0};
    if (RegCreateKeyExW(root, subKey, 0, emptyClass, 0, access, nullptr, &h, &disposition) != ERROR_SUCCESS)
        return nullptr;
    return h;
}

}  // namespace

// Writes the output only on success, so a caller can preset a default and ignore the result.
bool ReadRegDword(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, DWORD *pdwValue) {
    if (!pdwValue) return false;
    HKEY h = OpenKey(hRoot, psSubKey, KEY_READ);
    if (!h) return false;
    DWORD value = 0, type = 0, size = sizeof(DWORD);
    LONG r = RegQueryValueExW(h, psValue, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(h);
    // The value is accepted by its size, not its type: any four-byte value passes, a shorter one
    // fails here and a longer one already fails in the query.
    if (r != ERROR_SUCCESS || size != sizeof(DWORD)) return false;
    *pdwValue = value;
    return true;
}

bool WriteRegDword(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, DWORD dwValue) {
    HKEY h = OpenKey(hRoot, psSubKey, KEY_WRITE);
    if (!h) return false;
    // REG_DWORD data is little-endian, and the shifts produce that order on any processor:
    // 0x12345678 is stored as 78 56 34 12.
    BYTE bytes[4] = {static_cast<BYTE>(dwValue), static_cast<BYTE>(dwValue >> 8), static_cast<BYTE>(dwValue >> 16),
                     static_cast<BYTE>(dwValue >> 24)};
    LONG r = RegSetValueExW(h, psValue, 0, REG_DWORD, bytes, 4);
    RegCloseKey(h);
    return r == ERROR_SUCCESS;
}

// Any nonzero DWORD reads as true, although WriteRegBool stores only 1 or 0. The output is
// untouched on failure.
bool ReadRegBool(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, bool *pbValue) {
    if (!pbValue) return false;
    DWORD v;
    if (!ReadRegDword(hRoot, psSubKey, psValue, &v)) return false;
    *pbValue = v != 0;
    return true;
}

bool WriteRegBool(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, bool bValue) {
    return WriteRegDword(hRoot, psSubKey, psValue, bValue ? 1 : 0);
}

// Succeeds only when the stored value is exactly cbData bytes long; otherwise the caller's data
// stays as it was.
bool ReadRegBinary(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, void *pData, DWORD cbData) {
    if (!pData) return false;
    HKEY h = OpenKey(hRoot, psSubKey, KEY_READ);
    if (!h) return false;
    // Read into a scratch block: a value of another size must not touch the
    // caller's buffer.
    BYTE *scratch = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, cbData ? cbData : 1));
    if (!scratch) {
        RegCloseKey(h);
        return false;
    }
    DWORD type = 0, size = cbData;
    LONG r = RegQueryValueExW(h, psValue, nullptr, &type, scratch, &size);
    RegCloseKey(h);
    const bool ok = r == ERROR_SUCCESS && size == cbData;
    if (ok && cbData) std::memcpy(pData, scratch, cbData);
    LocalFree(scratch);
    return ok;
}

bool WriteRegBinary(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, const void *pData, DWORD cbData) {
    if (!pData) return false;
    HKEY h = OpenKey(hRoot, psSubKey, KEY_WRITE);
    if (!h) return false;
    LONG r = RegSetValueExW(h, psValue, 0, REG_BINARY, static_cast<const BYTE *>(pData), cbData);
    RegCloseKey(h);
    return r == ERROR_SUCCESS;
}

// Unlike the other readers it reads straight into the caller's buffer, so earlier contents do not
// survive a failed read reliably. The type of the value is not checked.
bool ReadRegString(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, WCHAR *psBuffer, DWORD cchBuffer) {
    if (!psBuffer || cchBuffer == 0) return false;
    HKEY h = OpenKey(hRoot, psSubKey, KEY_READ);
    if (!h) return false;
    DWORD type = 0;
    // The registry counts bytes, the caller characters. The limit keeps the doubling from
    // overflowing for huge buffers.
    DWORD size = cchBuffer > 0x7FFFFFFFu / 2 ? 0x7FFFFFFEu : cchBuffer * 2;
    LONG r = RegQueryValueExW(h, psValue, nullptr, &type, reinterpret_cast<BYTE *>(psBuffer), &size);
    RegCloseKey(h);
    // A value stored without its terminator ends where its data ends.
    if (r == ERROR_SUCCESS && size / 2 < cchBuffer) psBuffer[size / 2] = 0;
    psBuffer[cchBuffer - 1] = 0;
    return r == ERROR_SUCCESS;
}

bool WriteRegString(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, const WCHAR *psText) {
    if (!psText) return false;
    HKEY h = OpenKey(hRoot, psSubKey, KEY_WRITE);
    if (!h) return false;
    // Counts the terminator in the size, as string values are expected to be stored with it.
    DWORD cb = static_cast<DWORD>((wcslen(psText) + 1) * 2);
    LONG r = RegSetValueExW(h, psValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(psText), cb);
    RegCloseKey(h);
    return r == ERROR_SUCCESS;
}

// ---- text holders ------------------------------------------------------------------
CToolBoxTextHolder::~CToolBoxTextHolder() {
    // The single release point for the blocks that the derived constructors allocate; they must
    // therefore come from LocalAlloc.
    if (m_pBlock) LocalFree(m_pBlock);
}

// Converts up to the first chStop, or the whole text when chStop is zero or does not occur. The
// first conversion call only measures, the second fills the block. On any failure no block is kept
// and GetText answers an empty text.
CToolBoxAnsiText::CToolBoxAnsiText(const WCHAR *psText, WCHAR chStop) {
    if (!psText) return;
    const WCHAR *stop = chStop ? wcschr(psText, chStop) : nullptr;
    // The stop character is counted in, so that its converted place can take the terminator: "a;b"
    // with ';' converts 2 characters and the last byte becomes zero, leaving "a". Without a stop
    // the +1 covers the text's own terminator.
    int n = stop ? static_cast<int>(stop - psText) + 1 : static_cast<int>(wcslen(psText)) + 1;
    int size = WideCharToMultiByte(CP_ACP, 0, psText, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(size)));
    if (!block) return;
    if (WideCharToMultiByte(CP_ACP, 0, psText, n, block, size, nullptr, nullptr) <= 0) {
        LocalFree(block);
        return;
    }
    block[size - 1] = 0;
    m_pBlock = block;
}

CToolBoxAnsiText::CToolBoxAnsiText(const char *psText, char chStop) {
    if (!psText) return;
    const char *stop = chStop ? std::strchr(psText, chStop) : nullptr;
    // No conversion here, so the length leaves the stop character out and the terminator gets a
    // place of its own.
    size_t n = stop ? static_cast<size_t>(stop - psText) : std::strlen(psText);
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, n + 1));
    if (!block) return;
    std::memcpy(block, psText, n);
    block[n] = 0;
    m_pBlock = block;
}

// The pointer belongs to the holder and dies with it; the fallback means a caller never receives
// null.
const char *CToolBoxAnsiText::GetText() const { return m_pBlock ? static_cast<const char *>(m_pBlock) : ""; }

CToolBoxWideText::CToolBoxWideText(const char *psText, char chStop) {
    if (!psText) return;
    const char *stop = chStop ? std::strchr(psText, chStop) : nullptr;
    // Works as in the narrowing constructor: the stop character or terminator is converted too,
    // and its place is overwritten with zero.
    int n = stop ? static_cast<int>(stop - psText) + 1 : static_cast<int>(std::strlen(psText)) + 1;
    int size = MultiByteToWideChar(CP_ACP, 0, psText, n, nullptr, 0);
    if (size <= 0) return;
    WCHAR *block = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(size) * 2));
    if (!block) return;
    if (MultiByteToWideChar(CP_ACP, 0, psText, n, block, size) <= 0) {
        LocalFree(block);
        return;
    }
    block[size - 1] = 0;
    m_pBlock = block;
}

CToolBoxWideText::CToolBoxWideText(const WCHAR *psText, WCHAR chStop) {
    if (!psText) return;
    const WCHAR *stop = chStop ? wcschr(psText, chStop) : nullptr;
    size_t n = stop ? static_cast<size_t>(stop - psText) : wcslen(psText);
    WCHAR *block = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, (n + 1) * 2));
    if (!block) return;
    std::memcpy(block, psText, n * 2);
    block[n] = 0;
    m_pBlock = block;
}

const WCHAR *CToolBoxWideText::GetText() const { return m_pBlock ? static_cast<const WCHAR *>(m_pBlock) : u""; }

CToolBoxByteText::CToolBoxByteText(const WCHAR *psText) {
    if (!psText || !*psText) return;
    size_t n = wcslen(psText);
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, n + 1));
    if (!block) return;
    // Uses no code page: values up to 255 keep their number as one byte and others become '?'. The
    // result therefore has exactly as many bytes as the text has WCHARs.
    for (size_t i = 0; i < n; ++i) block[i] = psText[i] <= 255 ? static_cast<char>(psText[i]) : '?';
    block[n] = 0;
    m_pBlock = block;
}

CToolBoxByteText::CToolBoxByteText(const char *psText) {
    if (!psText) return;
    size_t n = std::strlen(psText);
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, n + 1));
    if (!block) return;
    std::memcpy(block, psText, n + 1);
    m_pBlock = block;
}

CToolBoxVisibleWideText::CToolBoxVisibleWideText(const WCHAR *psText, WCHAR chCr, WCHAR chLf) {
    if (!psText) return;
    size_t len = wcslen(psText), r = 0, f = 0;
    // The first pass only counts. Both passes must test chCr before chLf, or equal marks would be
    // counted one way and written another.
    for (size_t i = 0; i < len; ++i) {
        if (psText[i] == chCr) ++r;
        else if (psText[i] == chLf) ++f;
    }
    // Each mark replaces one character by four, so it adds three: "a", CR, LF needs 3 + 3 + 3 + 1
    // = 10 places for "a<cr><lf>" and its terminator.
    WCHAR *block = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, (len + 3 * r + 3 * f + 1) * 2));
    if (!block) return;
    WCHAR *out = block;
    for (size_t i = 0; i < len; ++i) {
        const WCHAR *mark = psText[i] == chCr ? u"<cr>" : psText[i] == chLf ? u"<lf>" : nullptr;
        if (mark) {
            for (int k = 0; k < 4; ++k) *out++ = mark[k];
        } else {
            *out++ = psText[i];
        }
    }
    *out = 0;
    m_pBlock = block;
}

// Makes bytes printable in two passes that must classify them alike: CR and LF marks first, then
// printable ASCII, then the rest as "[xx]" or '?'. Bytes 41 0d 07, with 0d as CR and escaping on,
// give "A<cr>[07]", 9 characters from 3 + 3 + 3.
CToolBoxVisibleBytes::CToolBoxVisibleBytes(const BYTE *pBytes, DWORD cbBytes, bool bEscape, BYTE bCr, BYTE bLf) {
    if (!pBytes) return;
    uint64_t r = 0, f = 0, u = 0;
    for (DWORD i = 0; i < cbBytes; ++i) {
        BYTE b = pBytes[i];
        if (b == bCr) ++r;
        else if (b == bLf) ++f;
        else if (b < 32 || b > 126) ++u;
    }
    // Without escaping, an unprintable byte becomes a single '?' and adds nothing. The sum is 64
    // bits wide, so the limit below sees the true size before it is cast.
    uint64_t size = cbBytes + 3 * r + 3 * f + (bEscape ? 3 * u : 0);
    if (size + 1 > 0x7FFFFFFFu) return;
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(size + 1)));
    if (!block) return;
    char *out = block;
    static const char kHex[] = "0123456789abcdef";
    for (DWORD i = 0; i < cbBytes; ++i) {
        BYTE b = pBytes[i];
        if (b == bCr) {
            std::memcpy(out, "<cr>", 4);
            out += 4;
        } else if (b == bLf) {
            std::memcpy(out, "<lf>", 4);
            out += 4;
        } else if (b >= 32 && b <= 126) {
            *out++ = static_cast<char>(b);
        } else if (bEscape) {
            *out++ = '[';
            *out++ = kHex[b >> 4];
            *out++ = kHex[b & 15];
            *out++ = ']';
        } else {
            *out++ = '?';
        }
    }
    *out = 0;
    m_pBlock = block;
}

CToolBoxHexDump::CToolBoxHexDump(const BYTE *pBytes, DWORD cbBytes) {
    if (!pBytes) return;
    // Three characters a byte, plus a generous share for line breaks and the terminator: 17 bytes
    // reserve 51 + 2 + 2 = 55 and use 53.
    uint64_t size = static_cast<uint64_t>(cbBytes) * 3 + cbBytes / 8 + 2;
    if (size > 0x7FFFFFFFu) return;
    char *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(size)));
    if (!block) return;
    static const char kHex[] = "0123456789abcdef";
    char *out = block;
    for (DWORD i = 0; i < cbBytes; ++i) {
        // The break goes before bytes 16, 32 and so on, so the text never ends in a newline,
        // though it does end in a blank.
        if (i != 0 && i % 16 == 0) *out++ = '\n';
        *out++ = kHex[pBytes[i] >> 4];
        *out++ = kHex[pBytes[i] & 15];
        *out++ = ' ';
    }
    *out = 0;
    m_pBlock = block;
}

// ---- others ----------------------------------------------------------------------
const WCHAR *CToolBoxResString::Load(HINSTANCE hInstance, UINT uId) {
    // Without a buffer the platform answers the address of the resource's own text.
    m_psText = reinterpret_cast<const WCHAR *>(LoadStringW(hInstance, uId, nullptr, 0));
    DEBUGCHK(m_psText != nullptr);
    return GetText();
}

// A resource that was not found reads as an empty text instead of null.
const WCHAR *CToolBoxResString::GetText() const { return m_psText ? m_psText : u""; }

// Scales one rand() value onto lo..hi, both included. For 1 to 6, r = 0 gives 1 and r = 32767
// gives 1 + 5 = 6. There are only 32768 different draws, so a wider range has values that never
// come up. The sequence depends on the seed of the C library.
int RandomInRange(int lo, int hi) {
    DEBUGCHK(lo <= hi);
    // The mask keeps the draw within 15 bits where rand() returns more, which the division by
    // 32768 relies on to stay below 1.
    const int r = std::rand() & 0x7FFF;
    // The range is computed wide: hi - lo + 1 does not fit 32 bits for wide ranges.
    const int64_t range = static_cast<int64_t>(hi) - lo + 1;
    int64_t result = lo + static_cast<int64_t>(r / 32768.0 * static_cast<double>(range));
    if (lo <= hi && result > hi) result = hi;
    DEBUGCHK(lo <= result && result <= hi);
    return static_cast<int>(result);
}

// The time is UTC and comes from a SYSTEMTIME, so it is no finer than a millisecond.
bool GetSystemFileTime(FILETIME *pft) {
    if (!pft) return false;
    SYSTEMTIME st;
    GetSystemTime(&st);
    return SystemTimeToFileTime(&st, pft) != FALSE;
}
