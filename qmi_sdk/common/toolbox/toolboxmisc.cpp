// ToolBox: command line, validity checks, mapped file, string buffer.
#include "ToolBox.h"

// ---- command line ------------------------------------------------------------------
CToolBoxCmdLine::CToolBoxCmdLine(const WCHAR *psCmdLine) { SetText(psCmdLine); }

// The two tables run in parallel: names[i] is served by handlers[i], and the name table ends with
// a null pointer, which is the only thing that stops the search in Parse. Both tables are kept by
// pointer, so they must stay alive for as long as Parse may run.
CToolBoxCmdLine::CToolBoxCmdLine(const WCHAR *psCmdLine, const WCHAR *const *ppsNames,
                                 const PFN_TOOLBOX_OPTION *ppfnHandlers, PFN_TOOLBOX_DEFAULT pfnDefault) {
    SetText(psCmdLine);
    m_ppsNames = ppsNames;
    m_ppfnHandlers = ppfnHandlers;
    m_pfnDefault = pfnDefault;
}

CToolBoxCmdLine::~CToolBoxCmdLine() {
    if (m_psText) LocalFree(m_psText);
}

// Replaces the private copy and puts the cursor at its start. A copy is needed because NextToken
// writes terminators and closes up quotes in the text itself. The result is true when no text is
// held afterwards, that is for a null argument or a failed allocation.
bool CToolBoxCmdLine::SetText(const WCHAR *psCmdLine) {
    if (m_psText) LocalFree(m_psText);
    m_psText = nullptr;
    m_psCursor = nullptr;
    if (psCmdLine) {
        size_t n = wcslen(psCmdLine) + 1;
        m_psText = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, n * sizeof(WCHAR)));
        if (m_psText) {
            std::memcpy(m_psText, psCmdLine, n * sizeof(WCHAR));
            m_psCursor = m_psText;
        }
    }
    return m_psText == nullptr;
}

// Cuts the next token out of the copy in place and returns a pointer into it, so a token lives
// only until the next SetText or the destructor. Blanks, CR and LF separate tokens; a tab does
// not. Quotes are dropped and protect separators inside them: -f"a b" x gives "-fa b", then "x".
// An empty pair of quotes gives an empty token, not null.
WCHAR *CToolBoxCmdLine::NextToken() {
    if (!m_psCursor || !*m_psCursor) return nullptr;
    WCHAR *p = m_psCursor;
    while (*p == u' ' || *p == u'\r' || *p == u'\n') ++p;
    if (!*p) {
        m_psCursor = p;
        return nullptr;
    }
    WCHAR *start = p;
    // The write position trails or equals the read position, since characters are only ever
    // dropped, so no unread character is overwritten.
    WCHAR *out = p;
    bool inDouble = false, inSingle = false;
    for (;;) {
        WCHAR c = *p;
        if (c == 0) {
            // The end of the text also ends a quote left open. The null cursor makes the next call
            // return null.
            m_psCursor = nullptr;
            break;
        }
        if (c == u' ' || c == u'\r' || c == u'\n') {
            if (inDouble || inSingle) {
                *out++ = c;
                ++p;
                continue;
            }
            // The cursor steps over the separator before the terminator is written, because
            // without quotes the terminator lands exactly on that separator.
            m_psCursor = p + 1;
            break;
        }
        // Each kind of quote is plain text inside the other: "it's" keeps its apostrophe.
        if (c == u'"' && !inSingle) {
            inDouble = !inDouble;
        } else if (c == u'\'' && !inDouble) {
            inSingle = !inSingle;
        } else {
            *out++ = c;
        }
        ++p;
    }
    *out = 0;
    return start;
}

// Hands tokens to the handlers in text order and stops at the first one that returns false; an
// option or plain token with no handler to take it also ends the parse with false. A command line
// without tokens gives true.
bool CToolBoxCmdLine::Parse() {
    bool result = true;
    WCHAR *token;
    while (result && (token = NextToken()) != nullptr) {
        if (token[0] != u'-' && token[0] != u'/') {
            result = m_pfnDefault ? m_pfnDefault(token) : false;
            continue;
        }
        const WCHAR *rest = token + 1;
        int match = -1;
        size_t nameLen = 0;
        for (int i = 0; m_ppsNames && m_ppsNames[i]; ++i) {
            size_t n = wcslen(m_ppsNames[i]);
            // Names match as prefixes without regard to case, and the rest of the token is the
            // option's value: with the name "log", "-LOG5" calls the handler with "5". The first
            // match wins, so a name that begins with another one has to stand before it in the
            // table.
            if (_wcsnicmp(rest, m_ppsNames[i], n) == 0) {
                match = i;
                nameLen = n;
                break;
            }
        }
        if (match >= 0) {
            PFN_TOOLBOX_OPTION handler = m_ppfnHandlers ? m_ppfnHandlers[match] : nullptr;
            result = handler ? handler(rest + nameLen, match) : false;
        } else {
            // An unknown option reaches the default handler without its leading '-' or '/', so the
            // handler cannot tell it from a plain token.
            result = m_pfnDefault ? m_pfnDefault(rest) : false;
        }
    }
    return result;
}

// ---- validity checks ---------------------------------------------------------------
// The platform answers pointer checks from what it knows of the address space
// and never touches the memory, so measuring a text this way cannot fault.
bool IsReadablePtr(const void *p, UINT_PTR cb) { return !IsBadReadPtr(p, cb); }
bool IsWritablePtr(void *p, UINT_PTR cb) { return !IsBadWritePtr(p, cb); }

bool IsReadableStringW(const WCHAR *psText) { return psText && !IsBadStringPtrW(psText, ~static_cast<UINT_PTR>(0)); }
bool IsReadableStringW(const WCHAR *psText, size_t cchMax) {
    return psText && !IsBadStringPtrW(psText, static_cast<UINT_PTR>(cchMax));
}
// The text has to be readable first, since wcslen walks it to find how many bytes, terminator
// included, must be writable.
bool IsWritableStringW(WCHAR *psText) {
    if (!IsReadableStringW(psText)) return false;
    return IsWritablePtr(psText, (wcslen(psText) + 1) * sizeof(WCHAR));
}
bool IsWritableStringW(WCHAR *psText, size_t cchMax) {
    if (!IsReadableStringW(psText, cchMax)) return false;
    return IsWritablePtr(psText, (wcsnlen(psText, cchMax) + 1) * sizeof(WCHAR));
}
bool IsReadableStringA(const char *psText) { return psText && !IsBadStringPtrA(psText, ~static_cast<UINT_PTR>(0)); }
bool IsWritableStringA(char *psText) {
    if (!IsReadableStringA(psText)) return false;
    return IsWritablePtr(psText, std::strlen(psText) + 1);
}

// ---- mapped file ---------------------------------------------------------------------
CToolBoxMappedFile::~CToolBoxMappedFile() {
    // Released in reverse order of creation. Open leaves its partial results to this destructor,
    // so each handle is tested on its own.
    if (m_pView) UnmapViewOfFile(m_pView);
    if (m_hMapping) CloseHandle(m_hMapping);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

// One attempt per object: a second call fails even when the first one did, so handles already held
// are never overwritten. An empty file fails too, because the platform refuses to map a file of
// length zero.
bool CToolBoxMappedFile::Open(const WCHAR *psPath) {
    if (m_bOpened) return false;
    m_bOpened = true;
    m_hFile = CreateFileW(psPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) return false;
    DWORD size = GetFileSize(m_hFile, nullptr);
    if (size == INVALID_FILE_SIZE) return false;
    m_hMapping = CreateFileMappingW(m_hFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m_hMapping) return false;
    m_pView = static_cast<const BYTE *>(MapViewOfFile(m_hMapping, FILE_MAP_READ, 0, 0, 0));
    if (!m_pView) return false;
    // Set only once the view exists, so a failed Open leaves the size as it was.
    m_dwSize = size;
    return true;
}

// ---- string buffer ---------------------------------------------------------------------
namespace {
// Largest capacity in characters: the byte size must stay within 31 bits.
constexpr uint64_t kMaxChars = 0x7FFFFFFEull / sizeof(WCHAR) - 1;
}  // namespace

// Makes room for n characters beyond the current length. Capacity leaves out the terminator, hence
// the +1 in each allocation. With length 10, n 5 and a grow step of 16 it asks for 31 characters
// and, if that fails, for exactly 15. On failure the buffer, its text and its capacity are
// unchanged.
bool CToolBoxStringBuffer::Reserve(DWORD n) {
    // Computed wide: length + n (+ grow step) cannot wrap.
    const uint64_t need = static_cast<uint64_t>(m_dwLength) + n;
    // Also taken for n = 0 on a buffer never allocated, which is why callers check for a null
    // buffer after a successful Reserve.
    if (m_dwCapacity >= need) return true;
    if (need > kMaxChars) return false;
    uint64_t first = need + static_cast<uint64_t>(m_iGrowStep);
    if (first > kMaxChars) first = need;
    if (m_psBuffer) {
        uint64_t reached = first;
        // The flag allows the block to move when it cannot grow in place, so pointers into the old
        // storage are stale after this call.
        void *p = LocalReAlloc(m_psBuffer, static_cast<SIZE_T>((first + 1) * sizeof(WCHAR)), LMEM_MOVEABLE);
        if (!p) {
            reached = need;
            p = LocalReAlloc(m_psBuffer, static_cast<SIZE_T>((need + 1) * sizeof(WCHAR)), LMEM_MOVEABLE);
        }
        if (!p) return false;
        m_psBuffer = static_cast<WCHAR *>(p);
        m_dwCapacity = static_cast<DWORD>(reached);
        return true;
    }
    DEBUGCHK(m_dwCapacity == 0 && m_dwLength == 0);
    uint64_t reached = first;
    void *p = LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>((first + 1) * sizeof(WCHAR)));
    if (!p) {
        reached = need;
        p = LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>((need + 1) * sizeof(WCHAR)));
    }
    if (!p) return false;
    m_psBuffer = static_cast<WCHAR *>(p);
    m_psBuffer[0] = 0;
    m_dwCapacity = static_cast<DWORD>(reached);
    return true;
}

bool CToolBoxStringBuffer::AppendInternal(const WCHAR *psChars, DWORD n) {
    // A text inside our own storage moves with it when Reserve reallocates.
    const bool inside = m_psBuffer && psChars >= m_psBuffer && psChars <= m_psBuffer + m_dwCapacity;
    const size_t offset = inside ? static_cast<size_t>(psChars - m_psBuffer) : 0;
    if (!Reserve(n)) return false;
    // Nothing to append to a buffer that was never allocated: it stays empty.
    if (!m_psBuffer) return true;
    if (inside) psChars = m_psBuffer + offset;
    // The source may overlap the target when it lies in this buffer. The terminator is written
    // afterwards, so it cannot damage the source before it is copied.
    std::memmove(m_psBuffer + m_dwLength, psChars, static_cast<size_t>(n) * sizeof(WCHAR));
    m_dwLength += n;
    m_psBuffer[m_dwLength] = 0;
    DEBUGCHK(m_dwLength <= m_dwCapacity);
    return true;
}

bool CToolBoxStringBuffer::Set(const WCHAR *psText) {
    if (!psText) return false;
    const size_t len = wcslen(psText);
    if (len > kMaxChars) return false;
    const DWORD n = static_cast<DWORD>(len);
    // Reserve from an empty content, but keep the old text until the new one fits.
    const DWORD saved = m_dwLength;
    // With length 0, Reserve measures the need as n alone, not old length plus n.
    m_dwLength = 0;
    if (!Reserve(n)) {
        m_dwLength = saved;
        return false;
    }
    // An empty text needs no storage: without a buffer the content is empty already.
    if (!m_psBuffer) return true;
    // Enough room for n from length 0 means the text, even one inside the
    // buffer, did not move.
    std::memmove(m_psBuffer, psText, static_cast<size_t>(n) * sizeof(WCHAR));
    m_dwLength = n;
    m_psBuffer[n] = 0;
    DEBUGCHK(m_dwLength <= m_dwCapacity);
    return true;
}

bool CToolBoxStringBuffer::Append(const WCHAR *psText) {
    if (!psText) return false;
    const size_t len = wcslen(psText);
    // Checked before the cast to DWORD, which could otherwise cut a huge length down to a small
    // one.
    if (len > kMaxChars) return false;
    return AppendInternal(psText, static_cast<DWORD>(len));
}

// The characters need no terminator and may contain zeros. Null is accepted only with n = 0 and is
// replaced by an empty text, so the copy never gets a null source.
bool CToolBoxStringBuffer::AppendN(const WCHAR *psChars, DWORD n) {
    if (!psChars && n) return false;
    return AppendInternal(psChars ? psChars : u"", n);
}

// Keeps the storage for reuse, whereas Free gives it back and returns to the state that Reserve
// expects before a first allocation.
void CToolBoxStringBuffer::Clear() {
    if (m_psBuffer) {
        m_psBuffer[0] = 0;
        m_dwLength = 0;
    } else {
        DEBUGCHK(m_dwCapacity == 0 && m_dwLength == 0);
    }
}

void CToolBoxStringBuffer::Free() {
    if (m_psBuffer) LocalFree(m_psBuffer);
    m_psBuffer = nullptr;
    m_dwCapacity = 0;
    m_dwLength = 0;
}
