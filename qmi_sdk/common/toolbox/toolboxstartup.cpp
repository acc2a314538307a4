// ToolBoxDebug: start-up from a TbdConfig record, version lines, trace scope
// and the assertion reporter.
#include "toolboxdebug.h"

namespace tbd {
// State of the log core that TbdAssert reads directly. These declarations are not in the header,
// so their types have to be kept equal to the definitions by hand.
extern std::atomic<const WCHAR *> gInstance;
extern std::atomic<LONG> gFileLevel;
extern std::atomic<LONG> gDebugLevel;
extern std::atomic<bool> gSwitch[TBDS_COUNT];
}  // namespace tbd

// Null and empty count as plain because they mean "no file": TbdInitializeFromConfig then passes a
// null path on. The early return also guarantees at least one character for the len - 1 index
// below.
bool TbdIsPlainFileName(const WCHAR *psFileName) {
    if (!psFileName || !*psFileName) return true;
    for (const WCHAR *p = psFileName; *p; ++p) {
        if (*p == u'\\' || *p == u'/') return false;
    }
    if (wcscmp(psFileName, u".") == 0 || wcscmp(psFileName, u"..") == 0) return false;
    const size_t len = wcslen(psFileName);
    // Drive prefix ("C:...").
    if (len >= 2 && psFileName[1] == u':' && iswalpha(psFileName[0])) return false;
    // Device names: "COM1:" alone or as a prefix, and any name ending in a colon.
    if (psFileName[len - 1] == u':') return false;
    // Three letters, a digit and a colon, with more text behind it: "LPT1:x" is refused here,
    // while "LPT1:" alone was caught by the check above.
    if (len >= 5 && psFileName[4] == u':' && iswalpha(psFileName[0]) && iswalpha(psFileName[1]) &&
        iswalpha(psFileName[2]) && iswdigit(psFileName[3]))
        return false;
    return true;
}

// The folder is a single backslash, so the name "a.log" becomes "\a.log". Two characters are the
// least that hold it with its terminator.
bool TbdGetLogFolder(WCHAR *psBuffer, int cchBuffer) {
    if (!psBuffer || cchBuffer < 2) return false;
    StrCopyW(psBuffer, u"\\", cchBuffer);
    return true;
}

bool TbdInitializeFromConfig(const WCHAR *psFileName, const WCHAR *psInstanceName, bool bCreateNew,
                             const TbdConfig *pConfig, HMODULE hModule) {
    // The name comes from outside text (a command-line option, for one): it
    // must name a file in the log folder, never another file or a device.
    // A refused name leaves the log closed, as any log that cannot be opened;
    // the program runs on without it.
    if (!TbdIsPlainFileName(psFileName)) return true;

    // These values apply when there is no record: no class enabled, level TBDOL_NONE and the
    // executable's own version logged.
    LONG level = TBDOL_NONE;
    bool classes[4] = {false, false, false, false};
    DWORD maxLogSize = 100000;
    bool ownVersion = true;
    if (pConfig) {
        level = pConfig->level;
        classes[0] = pConfig->bAllFunctions;
        classes[1] = pConfig->bAllMemory;
        classes[2] = pConfig->bInfo;
        classes[3] = pConfig->bRead;
        maxLogSize = pConfig->dwMaxLogSize;
        ownVersion = pConfig->bLogOwnVersion;
    }

    WCHAR path[MAX_PATH];
    if (!TbdGetLogFolder(path, MAX_PATH)) return false;
    if (psFileName && *psFileName) {
        StrCatW(path, psFileName, MAX_PATH);
        // The result is not looked at: a log that fails to open does not fail the start-up, and
        // the steps below run all the same.
        TbdInitialize(path, psInstanceName, static_cast<LONG>(maxLogSize), bCreateNew);
    } else {
        TbdInitialize(nullptr, psInstanceName, static_cast<LONG>(maxLogSize), bCreateNew);
    }

    TbdSetClassEnable(TBDCT_ALL_FUNCTIONS, classes[0]);
    TbdSetClassEnable(TBDCT_ALL_MEMORY, classes[1]);
    TbdSetClassEnable(TBCT_INFO, classes[2]);
    TbdSetClassEnable(TBCT_READ, classes[3]);
    TbdSetTraceLevel(level, 0);
    // Must follow the setters above, or the values of the record would replace those read from the
    // registry.
    TbdApplyRegistryOverrides();
    // Once the record and the registry are applied, so the line passes the
    // filter whenever they let information lines of class 4 through.
    TbdLog(TBCT_INFO, TBDOL_INFORMATION, u"Default logging level:");

    // Picks one module: the executable, else the given handle, else the library named in the
    // record. The null test comes first because the last branch reads pConfig.
    if (!pConfig || ownVersion) {
        TbdLogModuleVersion(nullptr);
    } else if (hModule) {
        TbdLogModuleVersion(hModule);
    } else if (!TbdLogLibraryVersion(pConfig->szLibraryName)) {
        // The library was not found by its bare name, so it is tried once more with the full path
        // in the executable's folder. A second failure is only logged.
        WCHAR folder[MAX_PATH];
        if (TbdGetModuleFolder(folder, MAX_PATH)) {
            StrCatW(folder, u"\\", MAX_PATH);
            StrCatW(folder, pConfig->szLibraryName, MAX_PATH);
            TbdLogLibraryVersion(folder);
        }
    }
    return true;
}

void TbdUninitialize() { TbdClose(); }

bool TbdLogModuleVersion(HMODULE hModule) {
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(hModule, path, MAX_PATH);
    // A path that does not fit is reported as the full buffer size; the clamp keeps the terminator
    // inside the array.
    if (n >= MAX_PATH) n = MAX_PATH - 1;
    path[n] = 0;
    UINT major = 0, minor = 0, build = 0, revision = 0;
    DWORD dummy = 0;
    DWORD size = n ? GetFileVersionInfoSizeW(path, &dummy) : 0;
    if (size) {
        void *info = LocalAlloc(LMEM_FIXED, size);
        if (info) {
            VS_FIXEDFILEINFO *ffi = nullptr;
            UINT len = 0;
            if (GetFileVersionInfoW(path, 0, size, info) &&
                VerQueryValueW(info, u"\\", reinterpret_cast<LPVOID *>(&ffi), &len) && ffi &&
                len >= sizeof(VS_FIXEDFILEINFO)) {
                // Each DWORD packs two 16-bit numbers: 0x00020005 and 0x0001000A print as
                // 2.5.1.10. They are taken out here because ffi points into info, which is freed
                // next.
                major = HIWORD(ffi->dwFileVersionMS);
                minor = LOWORD(ffi->dwFileVersionMS);
                build = HIWORD(ffi->dwFileVersionLS);
                revision = LOWORD(ffi->dwFileVersionLS);
            }
            LocalFree(info);
        }
    }
    WCHAR version[64];
    StrPrintfW(version, 64, u"%u.%u.%u.%u", major, minor, build, revision);
    TbdLog(TBDCT_LAST, TBDOL_INFORMATION, u"Version: %s", version);
    return true;
}

// Loads the library just to reach its version and releases that one reference again, so a module
// already in use stays loaded. Loading runs the library's own start-up code.
bool TbdLogLibraryVersion(const WCHAR *psLibrary) {
    if (!psLibrary) return false;
    HMODULE h = LoadLibraryW(psLibrary);
    if (!h) {
        TbdLog(TBCT_INFO, 3, u"Failed to load library: %s", psLibrary);
        return false;
    }
    TbdLogModuleVersion(h);
    FreeLibrary(h);
    return true;
}

// Writes the executable's folder without the closing backslash: "C:\app\x.exe" gives "C:\app". A
// short buffer gets a truncated folder and the result is still true. The process id and path are
// logged first, even if the buffer is then refused.
bool TbdGetModuleFolder(WCHAR *psBuffer, int cchBuffer) {
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0) return false;
    if (n >= MAX_PATH) n = MAX_PATH - 1;
    path[n] = 0;
    TbdLog(TBCT_INFO, TBDOL_INFORMATION, u"ProcessId = 0x%08x", GetCurrentProcessId());
    TbdLog(TBCT_INFO, TBDOL_INFORMATION, u"%s", path);
    const WCHAR *slash = wcsrchr(path, u'\\');
    if (!slash || !psBuffer || cchBuffer <= 0) return false;
    size_t folder = static_cast<size_t>(slash - path);
    size_t copy = folder < static_cast<size_t>(cchBuffer) - 1 ? folder : static_cast<size_t>(cchBuffer) - 1;
    std::memcpy(psBuffer, path, copy * sizeof(WCHAR));
    psBuffer[copy] = 0;
    return true;
}

CTbdTraceScope::CTbdTraceScope(const WCHAR *psName, LONG *plTotalTime, LONG *plCalls)
    : m_plTotalTime(plTotalTime), m_plCalls(plCalls) {
    // The name is copied, cut to MAX_PATH - 1 characters, so the caller's text need not outlive
    // the constructor. The two counters are kept by pointer and must outlive the scope.
    StrCopyW(m_szName, psName ? psName : u"", MAX_PATH);
    TbdLog(TBDCT_ALL_FUNCTIONS, 2, u"+ %s", m_szName);
    // Taken after the entry line, so the time spent writing that line is not counted.
    m_dwStart = GetTickCount();
}

CTbdTraceScope::~CTbdTraceScope() {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. It is read before the exit line is written.
    const DWORD duration = GetTickCount() - m_dwStart;
    const LONG calls = m_plCalls ? InterlockedIncrement(m_plCalls) : 0;
    // The exchange returns the total before the addition, so the duration is added once more to
    // get this call's own total. Interlocked calls let several threads share one pair of counters;
    // a null counter is reported as 0.
    const LONG total = m_plTotalTime ? InterlockedExchangeAdd(m_plTotalTime, static_cast<LONG>(duration)) +
                                           static_cast<LONG>(duration)
                                     : 0;
    TbdLog(TBDCT_ALL_FUNCTIONS, 2, u"- %s (Duration = %dms - Total time = %dms - Total calls = %d)", m_szName,
           static_cast<int>(duration), static_cast<int>(total), static_cast<int>(calls));
}

bool TbdAssert(bool bExpression, const char *psExpression, const char *psFile, int iLine) {
    // Done for true expressions too, so every assertion is also a point where changed registry
    // settings are picked up.
    TbdCheckAlterEvent();
    if (bExpression) return bExpression;
    // Silent only when both thresholds are above 3; TBDOL_NONE, which is 3, still lets the report
    // through.
    if (tbd::gFileLevel.load(std::memory_order_relaxed) > 3 && tbd::gDebugLevel.load(std::memory_order_relaxed) > 3)
        return bExpression;

    MessageBeep(0xFFFFFFFF);
    // The format takes wide texts. The holders live to the end of the function because the message
    // box uses them again, and a null argument shows as an empty text.
    CToolBoxWideText file(psFile);
    CToolBoxWideText expression(psExpression);
    TbdLog(TBDCT_LAST, 3, u"TBD : ASSERT FAILURE in \"%s\" at line %d : %s", file.GetText(), iLine,
           expression.GetText());

    // The message box takes precedence: with it on, only the answer Yes breaks, and the break
    // switch is not consulted.
    if (tbd::gSwitch[TBDS_UseAssertUI].load(std::memory_order_relaxed)) {
        // Each append is bounded, so a very long path or expression cuts off the end of the
        // message, the question included.
        WCHAR text[1024];
        WCHAR number[16];
        StrPrintfW(number, 16, u"%d", iLine);
        StrCopyW(text, u"ASSERT FAILURE\r\nFile: ", 1024);
        StrCatW(text, file.GetText(), 1024);
        StrCatW(text, u"\r\nLine: ", 1024);
        StrCatW(text, number, 1024);
        StrCatW(text, u"\r\nExpression: ", 1024);
        StrCatW(text, expression.GetText(), 1024);
        StrCatW(text, u"\r\nBreak into the debugger?", 1024);
        int answer = MessageBoxW(nullptr, text, tbd::gInstance.load(std::memory_order_relaxed), 0x10134);
        if (answer == IDYES) DebugBreak();
    } else if (tbd::gSwitch[TBDS_AssertsBreakIntoDebugger].load(std::memory_order_relaxed)) {
        DebugBreak();
    }
    return bExpression;
}
