// ToolBox: general utilities shared by the kit's programs.
//
//   - bounded text copies, appends and prints (wide and ANSI)
//   - single-value registry readers and writers
//   - text holders (converted or decorated copies of a text)
//   - a string-resource holder, RandomInRange, GetSystemFileTime
//   - a growable array that several threads may use at once, and sorted
//     pointer and text arrays built on it
//   - a thread pool with three urgency queues, a thread object, a countdown event
//   - a command-line parser, pointer and text validity checks, a read-only
//     mapped file and a growable wide-text buffer
//
// Nothing here stops the program on a failed check: conditions are checked
// with the platform's DEBUGCHK, which reports and carries on. Every buffer
// argument comes with its capacity in characters, terminator included; texts
// are always terminated and cut to their buffers.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>
#include <type_traits>

// ---------------------------------------------------------------------------
// Bounded texts. Each returns its buffer. A capacity of 0 leaves the buffer
// untouched (the print functions return 0).
// ---------------------------------------------------------------------------
WCHAR *StrCopyW(WCHAR *psBuffer, const WCHAR *psText, int cchBuffer);
WCHAR *StrCopyW(WCHAR *psBuffer, const WCHAR *psText, size_t cchBuffer);
WCHAR *StrCatW(WCHAR *psBuffer, const WCHAR *psText, int cchBuffer);
WCHAR *StrCatW(WCHAR *psBuffer, const WCHAR *psText, size_t cchBuffer);
char *StrCopyA(char *psBuffer, const char *psText, int cchBuffer);
char *StrCatA(char *psBuffer, const char *psText, int cchBuffer);
// Formats with at most capacity - 1 characters. Returns the length of the
// text, or 0 (buffer emptied) when nothing was written, the text did not fit
// or the format failed.
int StrPrintfW(WCHAR *psBuffer, int cchBuffer, const WCHAR *psFormat, ...);
int StrPrintfW(WCHAR *psBuffer, size_t cchBuffer, const WCHAR *psFormat, ...);
int StrPrintfA(char *psBuffer, int cchBuffer, const char *psFormat, ...);
int StrVPrintfW(WCHAR *psBuffer, int cchBuffer, const WCHAR *psFormat, va_list args);

// ---------------------------------------------------------------------------
// Registry values. The sub-key is opened with create semantics (a missing
// sub-key is created, even by a reader), one value is read or written, and the
// key is closed. A reader leaves its output untouched on failure.
// ---------------------------------------------------------------------------
bool ReadRegDword(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, DWORD *pdwValue);
bool WriteRegDword(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, DWORD dwValue);
bool ReadRegBool(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, bool *pbValue);
bool WriteRegBool(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, bool bValue);
bool ReadRegBinary(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, void *pData, DWORD cbData);
bool WriteRegBinary(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, const void *pData, DWORD cbData);
// Reads at most cchBuffer characters (2 * cchBuffer bytes); whenever the key
// could be opened, position cchBuffer - 1 is terminated, also after a failure.
bool ReadRegString(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, WCHAR *psBuffer, DWORD cchBuffer);
bool WriteRegString(HKEY hRoot, const WCHAR *psSubKey, const WCHAR *psValue, const WCHAR *psText);

// ---------------------------------------------------------------------------
// Text holders: each owns one LocalAlloc block with its result, or none when
// the input was null or the conversion or allocation failed. Built once, not
// copied.
// ---------------------------------------------------------------------------
class CToolBoxTextHolder {
public:
    CToolBoxTextHolder() = default;
    ~CToolBoxTextHolder();
    CToolBoxTextHolder(const CToolBoxTextHolder &) = delete;
    CToolBoxTextHolder &operator=(const CToolBoxTextHolder &) = delete;

protected:
    void *m_pBlock = nullptr;
};

// ANSI text (ANSI code page) from a wide text, or a copy of an ANSI text, up
// to (not including) the first stop character when one is given.
class CToolBoxAnsiText : public CToolBoxTextHolder {
public:
    CToolBoxAnsiText(const WCHAR *psText, WCHAR chStop = 0);
    CToolBoxAnsiText(const char *psText, char chStop = 0);
    // The text, or an empty text when there is none.
    const char *GetText() const;
    operator const char *() const { return GetText(); }
    bool HasText() const { return m_pBlock != nullptr; }
};

// Wide text from an ANSI text, or a copy of a wide text, up to (not
// including) the first stop character when one is given.
class CToolBoxWideText : public CToolBoxTextHolder {
public:
    CToolBoxWideText(const char *psText, char chStop = 0);
    CToolBoxWideText(const WCHAR *psText, WCHAR chStop = 0);
    const WCHAR *GetText() const;
    operator const WCHAR *() const { return GetText(); }
    bool HasText() const { return m_pBlock != nullptr; }
};

// 8-bit text, one byte per character ('?' for characters above 255); an
// empty wide text gives no result. Or a copy of an ANSI text.
class CToolBoxByteText : public CToolBoxTextHolder {
public:
    explicit CToolBoxByteText(const WCHAR *psText);
    explicit CToolBoxByteText(const char *psText);
    const char *Result() const { return static_cast<const char *>(m_pBlock); }
};

// Copy of a wide text with each carriage-return character written "<cr>" and
// each line-feed character "<lf>".
class CToolBoxVisibleWideText : public CToolBoxTextHolder {
public:
    CToolBoxVisibleWideText(const WCHAR *psText, WCHAR chCr = u'\r', WCHAR chLf = u'\n');
    const WCHAR *Result() const { return static_cast<const WCHAR *>(m_pBlock); }
};

// ANSI text of a byte block: the carriage-return byte as "<cr>", the line-feed
// byte as "<lf>", printable bytes as they are, others as "[%02x]" (escape flag)
// or "?".
class CToolBoxVisibleBytes : public CToolBoxTextHolder {
public:
    CToolBoxVisibleBytes(const BYTE *pBytes, DWORD cbBytes, bool bEscape, BYTE bCr = '\r', BYTE bLf = '\n');
    const char *Result() const { return static_cast<const char *>(m_pBlock); }
};

// "%02x " per byte, a line feed before every sixteenth byte after the first line.
class CToolBoxHexDump : public CToolBoxTextHolder {
public:
    CToolBoxHexDump(const BYTE *pBytes, DWORD cbBytes);
    const char *Result() const { return static_cast<const char *>(m_pBlock); }
};

// A string resource of a module: the resource's own text, not a copy.
class CToolBoxResString {
public:
    CToolBoxResString() = default;
    CToolBoxResString(HINSTANCE hInstance, UINT uId) { Load(hInstance, uId); }
    const WCHAR *Load(HINSTANCE hInstance, UINT uId);
    const WCHAR *GetText() const;
    operator const WCHAR *() const { return GetText(); }

private:
    const WCHAR *m_psText = nullptr;
};

// A number in lo..hi from the run-time library's 15-bit rand() (0..32767);
// seed it with srand() for a repeatable sequence.
int RandomInRange(int lo, int hi);
// The current system time (UTC) as a FILETIME; the conversion's success.
bool GetSystemFileTime(FILETIME *pft);

// ---------------------------------------------------------------------------
// Critical-section guards.
// ---------------------------------------------------------------------------
class CToolBoxAutoLock {
public:
    explicit CToolBoxAutoLock(CRITICAL_SECTION *pcs, bool bTry = false) : m_pcs(pcs) {
        if (bTry) {
            m_bHeld = TryEnterCriticalSection(pcs) != FALSE;
        } else {
            EnterCriticalSection(pcs);
            m_bHeld = true;
        }
    }
    ~CToolBoxAutoLock() {
        if (m_bHeld) LeaveCriticalSection(m_pcs);
    }
    bool IsHeld() const { return m_bHeld; }
    CToolBoxAutoLock(const CToolBoxAutoLock &) = delete;
    CToolBoxAutoLock &operator=(const CToolBoxAutoLock &) = delete;

private:
    CRITICAL_SECTION *m_pcs;
    bool m_bHeld = false;
};

// Leaves a critical section the caller holds, and enters it again at the end
// of the scope (so a wait can run without the lock).
class CToolBoxAutoUnlock {
public:
    explicit CToolBoxAutoUnlock(CRITICAL_SECTION *pcs) : m_pcs(pcs) { LeaveCriticalSection(pcs); }
    ~CToolBoxAutoUnlock() { EnterCriticalSection(m_pcs); }
    CToolBoxAutoUnlock(const CToolBoxAutoUnlock &) = delete;
    CToolBoxAutoUnlock &operator=(const CToolBoxAutoUnlock &) = delete;

private:
    CRITICAL_SECTION *m_pcs;
};

// ---------------------------------------------------------------------------
// CToolBoxArray: a growable array that several threads may use at once.
//
// Elements are plain blocks of bytes, copied in and out by value and compared
// byte for byte (so callers must zero-fill elements that have padding; work
// items are compared field by field).
// Two locks: the data lock is held for every access; the write lock is held
// across every structural change (Add, InsertAt, RemoveAt, Remove, RemoveAll,
// Swap) and by a caller between Lock and Unlock. Lock order: write, then data.
// While an enumeration is open (LockEnum ... UnlockEnum) structural changes
// are refused, so pointers from GetPtrAt and FindPtr stay valid; SetAt is
// still allowed.
// ---------------------------------------------------------------------------
template <class T>
class CToolBoxArray {
    static_assert(std::is_trivially_copyable_v<T>, "CToolBoxArray holds plain blocks of bytes");

public:
    typedef bool (*PFN_PREDICATE)(const T *pElement, void *pContext);

    explicit CToolBoxArray(int iGrowStep);
    virtual ~CToolBoxArray();
    CToolBoxArray(const CToolBoxArray &) = delete;
    CToolBoxArray &operator=(const CToolBoxArray &) = delete;

    virtual bool Add(const T &element);
    virtual bool InsertAt(const T &element, int index);
    virtual bool RemoveAt(int index);
    virtual bool Remove(const T &element);
    virtual bool RemoveAll();
    virtual bool Swap(int index1, int index2);
    virtual int GetCount();
    virtual bool LockEnum();
    // True when no enumeration is left open.
    virtual bool UnlockEnum();
    virtual bool Lock();
    virtual bool Unlock();
    // A copy of the element, or an element of all zero bytes for an index outside.
    virtual T GetAt(int index);
    virtual bool SetAt(const T &element, int index);
    virtual int Find(const T &element);
    virtual int FindIf(PFN_PREDICATE pfnPredicate, void *pContext);
    // Only inside an enumeration: a pointer into the storage, valid until UnlockEnum.
    virtual T *GetPtrAt(int index);
    // Only inside an enumeration: the last element equal to the argument.
    virtual T *FindPtr(const T &element);

    // Capacity in elements (for tests and diagnostics).
    int GetCapacity();

protected:
    // Makes room for one more element; both locks held by the caller.
    virtual bool Grow();
    int FindLocked(const T &element) const;
    void RemoveAtLocked(int index);

    CRITICAL_SECTION m_csData;
    CRITICAL_SECTION m_csWrite;
    T *m_pItems = nullptr;
    int m_iCount = 0;
    int m_iCapacity = 0;
    int m_iGrowStep = 1;
    int m_iEnumCount = 0;
};

// ---------------------------------------------------------------------------
// Sorted arrays of pointers. The pointed-to data stays with its owner.
// ---------------------------------------------------------------------------
class CToolBoxSortedArrayBase : public CToolBoxArray<void *> {
public:
    explicit CToolBoxSortedArrayBase(int iGrowStep);
    ~CToolBoxSortedArrayBase() override;

    // Refused: each reports and changes nothing.
    bool RemoveAt(int index) override;
    bool RemoveAll() override;
    bool Swap(int index1, int index2) override;
    void *GetAt(int index) override;
    int FindIf(PFN_PREDICATE pfnPredicate, void *pContext) override;
    void **GetPtrAt(int index) override;

    bool AddNonNull(void *p);
    bool InsertNonNull(void *p, int index);
    void *GetValueAt(int index);
    int FindValue(void *p);

private:
    LONG m_lBusy = 0;
    HANDLE m_hEvent = nullptr;
};

class CToolBoxSortedPtrArray {
public:
    CToolBoxSortedPtrArray() : m_array(10) {}
    virtual ~CToolBoxSortedPtrArray() = default;
    // Appends a non-null pointer (no sorting here); *pIndex receives the first
    // position holding it.
    virtual bool Add(void *p, int *pIndex = nullptr);
    virtual void *GetAt(int index);
    virtual int GetCount();

protected:
    CToolBoxSortedArrayBase m_array;
};

// Pointers to wide texts in ascending order of wcscmp (case-sensitive) or
// _wcsicmp.
class CToolBoxSortedStringArray : public CToolBoxSortedPtrArray {
public:
    explicit CToolBoxSortedStringArray(bool bCaseSensitive);
    // Inserts in order; an equal text goes before the equal ones already present
    // when duplicates are allowed, and is refused otherwise.
    virtual bool AddSorted(const WCHAR *psText, bool bAllowDuplicates);
    // Index of an element comparing equal, or -1.
    int FindSorted(const WCHAR *psText);
    const WCHAR *GetTextAt(int index) { return static_cast<const WCHAR *>(GetAt(index)); }

private:
    int (*m_pfnCompare)(const WCHAR *, const WCHAR *);
};

// ---------------------------------------------------------------------------
// Thread pool: callbacks queued under three urgencies (2 before 1 before 0)
// run on a growing set of worker threads. Destruction runs every queued item,
// then ends and joins every worker; once destruction has begun, new work is
// refused (a running callback cannot queue more or start a worker).
// ---------------------------------------------------------------------------
typedef void (*PFN_TOOLBOX_WORK)(void *pParameter);

enum URGENCY { URGENCY_LOW = 0, URGENCY_NORMAL = 1, URGENCY_HIGH = 2 };

struct ToolBoxWorkItem {
    DWORD dwId;
    PFN_TOOLBOX_WORK pfnCallback;
    void *pParameter;
};

class CToolBoxThreadPool {
public:
    explicit CToolBoxThreadPool(DWORD dwMaxThreads = 0);
    ~CToolBoxThreadPool();
    CToolBoxThreadPool(const CToolBoxThreadPool &) = delete;
    CToolBoxThreadPool &operator=(const CToolBoxThreadPool &) = delete;

    bool QueueWorkItem(DWORD *pdwId, PFN_TOOLBOX_WORK pfnCallback, void *pParameter, int urgency);
    bool CancelWorkItem(DWORD dwId);
    DWORD GetQueuedCount();
    bool AddWorkerThread();

    bool IsValid() const { return m_bValid; }
    // Workers started so far.
    int GetThreadCount() { return m_threads.GetCount(); }

private:
    static DWORD WorkerProc(LPVOID pv);
    bool AddWorkerThreadLocked();
    DWORD QueuedLocked();

    bool m_bValid = false;
    DWORD m_dwMaxThreads;
    CToolBoxArray<HANDLE> m_threads;
    HANDLE m_hSemaphore = nullptr;
    HANDLE m_hStopEvent = nullptr;
    std::atomic<LONG> m_lBusy{0};
    DWORD m_dwNextId = 0;
    bool m_bStopping = false;
    CToolBoxArray<ToolBoxWorkItem> m_queue2;
    CToolBoxArray<ToolBoxWorkItem> m_queue1;
    CToolBoxArray<ToolBoxWorkItem> m_queue0;
    CRITICAL_SECTION m_cs;
};

// A thread with a stop event handed to its procedure.
typedef DWORD (*PFN_TOOLBOX_THREAD)(void *pParameter, HANDLE hStopEvent);

class CToolBoxThread {
public:
    CToolBoxThread(PFN_TOOLBOX_THREAD pfnProc, void *pParameter, DWORD dwStopTimeout);
    ~CToolBoxThread();
    CToolBoxThread(const CToolBoxThread &) = delete;
    CToolBoxThread &operator=(const CToolBoxThread &) = delete;

    // Starts the thread. Refused (false, nothing changes) while a thread
    // started before has not been stopped with Stop.
    bool Start();
    // Sets the stop event and waits up to the stop timeout for the thread.
    // True when it ended in time (or none was running). A thread that did not
    // end keeps running with its own handle to the stop event, which stays valid.
    bool Stop();
    HANDLE GetThreadHandle() const { return m_hThread; }

private:
    static DWORD ThreadEntry(LPVOID pv);

    PFN_TOOLBOX_THREAD m_pfnProc;
    void *m_pParameter;
    DWORD m_dwStopTimeout;
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
};

// An event that becomes signalled after it was signalled a set number of
// times; it cannot be re-armed.
//
// Destruction: the destructor sets the event, so every thread blocked in Wait
// wakes, and then waits until each of them has left Wait before the lock and
// the event go away. A Wait that begins while the destructor runs is refused
// (false). Calling Wait after the destructor has returned is a caller error.
class CToolBoxCountdownEvent {
public:
    CToolBoxCountdownEvent();
    ~CToolBoxCountdownEvent();
    CToolBoxCountdownEvent(const CToolBoxCountdownEvent &) = delete;
    CToolBoxCountdownEvent &operator=(const CToolBoxCountdownEvent &) = delete;

    bool Init(LONG lTarget);
    void Signal();
    bool Wait(DWORD dwTimeout);

private:
    LONG m_lCount = 0;
    CRITICAL_SECTION m_cs;
    HANDLE m_hEvent = nullptr;
    LONG m_lTarget = 0;
    bool m_bInitialized = false;
    // Waiters between entering and leaving Wait; m_hIdle is set while there are none.
    LONG m_lWaiters = 0;
    bool m_bDestroying = false;
    HANDLE m_hIdle = nullptr;
};

// ---------------------------------------------------------------------------
// Command-line parser.
// ---------------------------------------------------------------------------
typedef bool (*PFN_TOOLBOX_OPTION)(const WCHAR *psValue, int index);
typedef bool (*PFN_TOOLBOX_DEFAULT)(const WCHAR *psToken);

class CToolBoxCmdLine {
public:
    CToolBoxCmdLine() = default;
    explicit CToolBoxCmdLine(const WCHAR *psCmdLine);
    CToolBoxCmdLine(const WCHAR *psCmdLine, const WCHAR *const *ppsNames, const PFN_TOOLBOX_OPTION *ppfnHandlers,
                    PFN_TOOLBOX_DEFAULT pfnDefault);
    ~CToolBoxCmdLine();
    CToolBoxCmdLine(const CToolBoxCmdLine &) = delete;
    CToolBoxCmdLine &operator=(const CToolBoxCmdLine &) = delete;

    // Takes a copy of the text and puts the cursor at its start.
    // NOTE the inverted result: TRUE when NO text is held afterwards (null text
    // or failed allocation), FALSE when the copy was made.
    bool SetText(const WCHAR *psCmdLine);
    // The next token (terminated, inside the parser's copy) or null.
    WCHAR *NextToken();
    // Hands every token to its handler: options ("-" or "/") to the first table
    // name that matches their leading characters without regard to case (a
    // longer name that begins with a shorter one must stand first), the rest
    // to the default handler. True when every token was handled successfully.
    bool Parse();

private:
    WCHAR *m_psText = nullptr;
    WCHAR *m_psCursor = nullptr;
    const WCHAR *const *m_ppsNames = nullptr;
    const PFN_TOOLBOX_OPTION *m_ppfnHandlers = nullptr;
    PFN_TOOLBOX_DEFAULT m_pfnDefault = nullptr;
};

// ---------------------------------------------------------------------------
// Validity checks: never fault.
// ---------------------------------------------------------------------------
bool IsReadablePtr(const void *p, UINT_PTR cb);
bool IsWritablePtr(void *p, UINT_PTR cb);
bool IsReadableStringW(const WCHAR *psText);
bool IsReadableStringW(const WCHAR *psText, size_t cchMax);
bool IsWritableStringW(WCHAR *psText);
bool IsWritableStringW(WCHAR *psText, size_t cchMax);
bool IsReadableStringA(const char *psText);
bool IsWritableStringA(char *psText);

// ---------------------------------------------------------------------------
// Read-only memory-mapped file: one Open attempt per object.
// ---------------------------------------------------------------------------
class CToolBoxMappedFile {
public:
    CToolBoxMappedFile() = default;
    ~CToolBoxMappedFile();
    CToolBoxMappedFile(const CToolBoxMappedFile &) = delete;
    CToolBoxMappedFile &operator=(const CToolBoxMappedFile &) = delete;

    bool Open(const WCHAR *psPath);

    bool m_bOpened = false;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    HANDLE m_hMapping = nullptr;
    const BYTE *m_pView = nullptr;
    DWORD m_dwSize = 0;
};

// ---------------------------------------------------------------------------
// Growable wide-text buffer. Invariant: length <= capacity, and a buffer, when
// there is one, holds a terminated text of that length. Texts handed to Set,
// Append and AppendN may lie inside the buffer itself.
// ---------------------------------------------------------------------------
class CToolBoxStringBuffer {
public:
    explicit CToolBoxStringBuffer(int iGrowStep = 0) : m_iGrowStep(iGrowStep < 0 ? 0 : iGrowStep) {}
    ~CToolBoxStringBuffer() { Free(); }
    CToolBoxStringBuffer(const CToolBoxStringBuffer &) = delete;
    CToolBoxStringBuffer &operator=(const CToolBoxStringBuffer &) = delete;

    // Replaces the content; on failure the old content stays as it was.
    bool Set(const WCHAR *psText);
    bool Append(const WCHAR *psText);
    bool AppendN(const WCHAR *psChars, DWORD n);
    void Clear();
    void Free();
    // Room for n more characters (plus the terminator).
    bool Reserve(DWORD n);

    const WCHAR *GetText() const { return m_psBuffer ? m_psBuffer : u""; }
    DWORD GetLength() const { return m_dwLength; }
    DWORD GetCapacity() const { return m_dwCapacity; }

private:
    bool AppendInternal(const WCHAR *psChars, DWORD n);

    int m_iGrowStep;
    WCHAR *m_psBuffer = nullptr;
    DWORD m_dwCapacity = 0;
    DWORD m_dwLength = 0;
};

#include "ToolBoxArray.inl"
