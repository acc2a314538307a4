// ToolBoxDebug: log core (state, start-up, registry over-rides, line writers,
// rotation, close).
#include "toolboxdebug.h"

#include <atomic>
#include <cstring>
#include <optional>

const WCHAR *const psClassTypeNames[TBDCT_LAST + 1] = {
    u"TBDCT_NULL", u"TBDCT_ALL", u"TBDCT_ALL_FUNCTIONS", u"TBDCT_ALL_MEMORY", u"TBCT_INFO", u"TBCT_READ", nullptr,
};

namespace {
const int kHierNull[] = {0};
const int kHierAll[] = {1, 0};
const int kHierFunctions[] = {2, 1, 0};
const int kHierMemory[] = {3, 1, 0};
const int kHierInfo[] = {5, 4, 1, 0};
const int kHierRead[] = {1, 0};
}  // namespace

const int *const tbdcHierarchy[TBDCT_LAST + 1] = {
    kHierNull, kHierAll, kHierFunctions, kHierMemory, kHierInfo, kHierRead, nullptr,
};

namespace tbd {

const WCHAR *const kSwitchNames[TBDS_COUNT] = {
    u"OutputToFile",    u"OutputToDebug", u"OutputDateTimeInHeader",  u"OutputThreadID",
    u"OutputTickCount", u"UseAssertUI",   u"AssertsBreakIntoDebugger",
};
const WCHAR *const kLevelNames[4] = {u"TBDOL_TRACE", u"TBDOL_INFORMATION", u"TBDOL_ERROR", u"TBDOL_NONE"};
const WCHAR *const kDefaultInstance = u"ToolBoxDebug";

// The "enable encrypt" option XORs every byte of the log file with this one
// fixed byte. It only keeps the file from being read at a glance: it is
// obfuscation, not security, and anyone can undo it.
constexpr BYTE kScrambleMask = 0x5A;

// Settings and switches are read without a lock by every logging thread and
// written by the setters and the registry re-read: relaxed atomics keep that
// design free of data races.
std::atomic<bool> gInitialized{false};
std::atomic<const WCHAR *> gInstance{kDefaultInstance};
std::atomic<LONG> gMaxLogSize{100000000};
std::atomic<LONG> gFileLevel{TBDOL_NONE};
std::atomic<LONG> gDebugLevel{TBDOL_NONE};
std::atomic<bool> gClassEnable[TBDCT_LAST + 1];
std::atomic<bool> gSwitch[TBDS_COUNT] = {{true}, {false}, {true}, {true}, {false}, {true}, {true}};
std::atomic<DWORD> gScramble{0};
std::atomic<HANDLE> gAlterEvent{nullptr};
std::atomic<bool> gHaveFileName{false};
// Calls in progress that use the log's locks, file or event; TbdClose waits
// for them after it has cleared the open flag.
std::atomic<int> gUsers{0};

HANDLE gOutputFile = INVALID_HANDLE_VALUE;
WCHAR gFileNameUsed[MAX_PATH];
WCHAR gLogPath[MAX_PATH];
WCHAR gCommonKey[MAX_PATH];
WCHAR gInstanceKey[MAX_PATH];
WCHAR gAlterEventName[MAX_PATH];
LONGLONG gFrequency = 1;
CRITICAL_SECTION gcsLog;
CRITICAL_SECTION gcsFile;

inline bool Sw(int i) { return gSwitch[i].load(std::memory_order_relaxed); }
inline const WCHAR *Instance() { return gInstance.load(std::memory_order_relaxed); }

// Marks a call that uses the open log; ok() is false when the log is closed.
class LogUse {
public:
    LogUse() {
        gUsers.fetch_add(1);
        ok_ = gInitialized.load();
    }
    ~LogUse() { gUsers.fetch_sub(1); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

bool ReadBoolBoth(const WCHAR *key, const WCHAR *name, bool *value) {
    return ReadRegBool(HKEY_CURRENT_USER, key, name, value) || ReadRegBool(HKEY_LOCAL_MACHINE, key, name, value);
}
bool ReadDwordBoth(const WCHAR *key, const WCHAR *name, DWORD *value) {
    return ReadRegDword(HKEY_CURRENT_USER, key, name, value) || ReadRegDword(HKEY_LOCAL_MACHINE, key, name, value);
}
bool ReadStringBoth(const WCHAR *key, const WCHAR *name, WCHAR *buf, DWORD cch) {
    return ReadRegString(HKEY_CURRENT_USER, key, name, buf, cch) ||
           ReadRegString(HKEY_LOCAL_MACHINE, key, name, buf, cch);
}

// A wide text in the ANSI code page: the text's bytes only, never the
// terminator. Plain ASCII (which the code page keeps as it is) is copied on
// the stack; any other text goes through the conversion holder.
class AnsiBytes {
public:
    explicit AnsiBytes(const WCHAR *text) {
        size_t n = 0;
        for (; text[n]; ++n) {
            if (n == sizeof(ascii_) || text[n] >= 0x80) {
                Convert(text);
                return;
            }
            ascii_[n] = static_cast<char>(text[n]);
        }
        bytes_ = ascii_;
        count_ = static_cast<DWORD>(n);
    }
    AnsiBytes(const AnsiBytes &) = delete;
    AnsiBytes &operator=(const AnsiBytes &) = delete;
    // False when the conversion failed: nothing is to be written.
    bool ok() const { return bytes_ != nullptr; }
    const char *bytes() const { return bytes_; }
    DWORD count() const { return count_; }

private:
    void Convert(const WCHAR *text) {
        holder_.emplace(text);
        if (!holder_->HasText()) return;
        bytes_ = holder_->GetText();
        count_ = static_cast<DWORD>(std::strlen(bytes_));
    }
    char ascii_[1024];
    std::optional<CToolBoxAnsiText> holder_;
    const char *bytes_ = nullptr;
    DWORD count_ = 0;
};

// Writes a wide text to the log file in the ANSI code page.
void WriteText(HANDLE h, const WCHAR *text) {
    AnsiBytes ansi(text);
    if (ansi.ok() && ansi.count()) TbdWriteFile(h, ansi.bytes(), ansi.count());
}

bool FormatLongDate(WCHAR *buf, int cch) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &st, nullptr, buf, cch) > 0;
}

// " " + long date and " " + timestamp, each left out when it fails.
void WriteDateAndTime(HANDLE h) {
    WCHAR date[128];
    if (FormatLongDate(date, 128)) {
        WriteText(h, u" ");
        WriteText(h, date);
    }
    WCHAR ts[128];
    if (TbdFormatTimestamp(ts, 127)) {
        WriteText(h, u" ");
        WriteText(h, ts);
    }
}

const WCHAR *LevelText(LONG level, WCHAR *buf, int cch) {
    if (level >= 0 && level <= 3) return kLevelNames[level];
    StrPrintfW(buf, cch, u"%d", static_cast<int>(level));
    return buf;
}

void CloseLocks() {
    DeleteCriticalSection(&gcsLog);
    DeleteCriticalSection(&gcsFile);
}

void WaitForUsers() {
    while (gUsers.load() > 0) Sleep(1);
}

}  // namespace tbd

using namespace tbd;

#define TBD_REPORT(text) TbdAssert(false, text, __FILE__, __LINE__)

namespace {

// Writes `value` as exactly `digits` decimal digits (the value fits).
WCHAR *PutDigits(WCHAR *p, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// "0x" and eight lower-case hexadecimal digits, as " 0x%08x" prints them.
WCHAR *PutHex8(WCHAR *p, DWORD value) {
    *p++ = u'0';
    *p++ = u'x';
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = u"0123456789abcdef"[(value >> shift) & 0xF];
    return p;
}

}  // namespace

bool TbdFormatLocalTime(WCHAR *psBuffer) {
    if (psBuffer == nullptr) {
        TBD_REPORT("psBuffer != NULL");
        return false;
    }
    SYSTEMTIME st;
    GetLocalTime(&st);
    if (st.wHour > 99 || st.wMinute > 99 || st.wSecond > 99 || st.wMilliseconds > 999)
        return StrPrintfW(psBuffer, 13, u"%02d:%02d:%02d.%03d", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds) > 0;
    // "%02d:%02d:%02d.%03d" written digit by digit.
    WCHAR *p = PutDigits(psBuffer, st.wHour, 2);
    *p++ = u':';
    p = PutDigits(p, st.wMinute, 2);
    *p++ = u':';
    p = PutDigits(p, st.wSecond, 2);
    *p++ = u'.';
    p = PutDigits(p, st.wMilliseconds, 3);
    *p = 0;
    return true;
}

bool TbdFormatCounterSeconds(WCHAR *psBuffer, int cchBuffer, LONGLONG llCount, LONGLONG llFrequency) {
    if (!psBuffer || cchBuffer <= 0) return false;
    // With a microsecond counter (the platform's) the seconds are the count
    // with its decimal point moved: the same text as " %.6f" of the quotient
    // while a double holds the quotient to within half a microsecond
    // (below 2^33 seconds).
    if (llFrequency == 1000000 && llCount >= 0 && llCount < 8000000000000000LL) {
        WCHAR digits[24];
        int n = 0;
        unsigned long long whole = static_cast<unsigned long long>(llCount) / 1000000u;
        do {
            digits[n++] = static_cast<WCHAR>(u'0' + whole % 10);
            whole /= 10;
        } while (whole);
        const int len = 1 + n + 7;  // " ", the seconds, "." and six digits
        if (len > cchBuffer - 1) {  // too long: an empty buffer, as the print gives
            psBuffer[0] = 0;
            return false;
        }
        WCHAR *p = psBuffer;
        *p++ = u' ';
        while (n) *p++ = digits[--n];
        *p++ = u'.';
        p = PutDigits(p, static_cast<unsigned>(static_cast<unsigned long long>(llCount) % 1000000u), 6);
        *p = 0;
        return true;
    }
    double seconds = static_cast<double>(llCount) / static_cast<double>(llFrequency);
    return StrPrintfW(psBuffer, cchBuffer, u" %.6f", seconds) > 0;
}

bool TbdFormatTimestamp(WCHAR *psBuffer, int cchBuffer) {
    // The local time takes 13 characters; a null buffer is reported there.
    if (psBuffer && cchBuffer < 13) return false;
    if (!TbdFormatLocalTime(psBuffer)) return false;
    LARGE_INTEGER count;
    if (!QueryPerformanceCounter(&count)) return true;
    int n = static_cast<int>(wcslen(psBuffer));
    if (n >= cchBuffer || cchBuffer - n < 16) return true;
    return TbdFormatCounterSeconds(psBuffer + n, cchBuffer - n, count.QuadPart, gFrequency);
}

BOOL TbdWriteFile(HANDLE hFile, const void *pBytes, DWORD cbBytes) {
    DWORD written = 0;
    if (gScramble.load(std::memory_order_relaxed) != 1) return WriteFile(hFile, pBytes, cbBytes, &written, nullptr);
    BYTE *copy = cbBytes ? static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, cbBytes)) : nullptr;
    if (!copy) return WriteFile(hFile, pBytes, 0, &written, nullptr);
    const BYTE *src = static_cast<const BYTE *>(pBytes);
    for (DWORD i = 0; i < cbBytes; ++i) copy[i] = static_cast<BYTE>(src[i] ^ kScrambleMask);
    BOOL ok = WriteFile(hFile, copy, cbBytes, &written, nullptr);
    LocalFree(copy);
    return ok;
}

bool TbdInitialize(const WCHAR *psFileName, const WCHAR *psInstanceName, LONG lMaxLogSize, bool bCreateNew) {
    if (gInitialized.load()) return true;

    const WCHAR *instance = (psInstanceName && *psInstanceName) ? psInstanceName : kDefaultInstance;
    gInstance.store(instance);
    gMaxLogSize.store(lMaxLogSize > 0 ? lMaxLogSize : 100000000);
    gHaveFileName.store(false);
    gFileNameUsed[0] = 0;
    gLogPath[0] = 0;

    bool locks = false;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    LARGE_INTEGER freq;
    if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0) goto failed;
    gFrequency = freq.QuadPart;

    StrCopyW(gCommonKey, u"Software\\ToolBoxDebug", MAX_PATH);
    StrCopyW(gInstanceKey, u"Software\\ToolBoxDebug\\", MAX_PATH);
    StrCatW(gInstanceKey, instance, MAX_PATH);
    StrCopyW(gAlterEventName, u"ToolBoxDebug_AlterEvent_", MAX_PATH);
    {
        size_t prefix = wcslen(gAlterEventName);
        StrCatW(gAlterEventName, instance, MAX_PATH);
        for (WCHAR *p = gAlterEventName + prefix; *p; ++p) *p = towupper(*p);
    }
    InitializeCriticalSection(&gcsLog);
    InitializeCriticalSection(&gcsFile);
    locks = true;
    gInitialized.store(true);

    {
        HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, gAlterEventName);
        if (!hEvent) goto failed;
        gAlterEvent.store(hEvent);
    }

    if (!TbdAssert(tbdcHierarchy[TBDCT_LAST] == nullptr && psClassTypeNames[TBDCT_LAST] == nullptr,
                   "(0 == tbdcHierarchy[TBDCT_LAST]) && (0 == psClassTypeNames[TBDCT_LAST])", __FILE__, __LINE__) &&
        tbdcHierarchy[TBDCT_LAST] != nullptr)
        goto failed;

    for (auto &c : gClassEnable) c.store(false, std::memory_order_relaxed);
    TbdApplyRegistryOverrides();

    if (Sw(TBDS_OutputToFile)) {
        StrCopyW(gFileNameUsed, (psFileName && *psFileName) ? psFileName : u"ToolBoxDebug.txt", MAX_PATH);
        WCHAR regName[MAX_PATH];
        if (ReadStringBoth(gInstanceKey, u"OutputFileName", regName, MAX_PATH)) StrCopyW(gFileNameUsed, regName, MAX_PATH);
        gHaveFileName.store(true);

        if (wcsstr(gFileNameUsed, u":\\")) {
            StrCopyW(gLogPath, gFileNameUsed, MAX_PATH);
        } else {
            WCHAR exe[MAX_PATH];
            DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
            if (n >= MAX_PATH) n = MAX_PATH - 1;
            exe[n] = 0;
            WCHAR *slash = wcsrchr(exe, u'\\');
            if (slash) {
                slash[1] = 0;
                StrCopyW(gLogPath, exe, MAX_PATH);
                StrCatW(gLogPath, gFileNameUsed, MAX_PATH);
            } else {
                StrCopyW(gLogPath, gFileNameUsed, MAX_PATH);
            }
        }

        hFile = CreateFileW(gLogPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            bCreateNew ? CREATE_ALWAYS : OPEN_ALWAYS, 0, nullptr);

        DWORD encrypt = 0;
        if (ReadRegDword(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", u"enable encrypt", &encrypt))
            gScramble.store(encrypt == 1 ? 1u : 0u);

        if (hFile == INVALID_HANDLE_VALUE) goto failed;
        {
            CToolBoxAutoLock lock(&gcsLog);
            gOutputFile = hFile;
            SetFilePointer(hFile, 0, nullptr, FILE_END);
            WriteText(hFile, u"\r\n=======");
            WriteText(hFile, u" ");
            WriteText(hFile, instance);
            WriteText(hFile, u" -");
            if (Sw(TBDS_OutputDateTimeInHeader)) WriteDateAndTime(hFile);
            WriteText(hFile, u" =======\r\n");
        }
    }
    return true;

failed:
    gInitialized.store(false);
    WaitForUsers();
    TBD_REPORT("btbdInitialized");
    if (HANDLE h = gAlterEvent.exchange(nullptr)) CloseHandle(h);
    if (locks) CloseLocks();
    gOutputFile = INVALID_HANDLE_VALUE;
    gHaveFileName.store(false);
    // The log stays closed: the caller's instance text may go away now, and
    // later assertion boxes show the default caption rather than read it.
    gInstance.store(kDefaultInstance);
    return false;
}

void TbdClose() {
    // Closed to new callers first, then wait for those already inside, so
    // nobody enters a deleted lock (a line's alter-event poll, made before it
    // counts as a user, copes with the event's handle closing under it).
    if (!gInitialized.exchange(false)) return;
    WaitForUsers();

    if (HANDLE h = gAlterEvent.exchange(nullptr)) CloseHandle(h);
    HANDLE hFile = gOutputFile;
    if (hFile != INVALID_HANDLE_VALUE) {
        SetFilePointer(hFile, 0, nullptr, FILE_END);
        WriteText(hFile, u"\r\n=======\r\nLog Ended");
        if (Sw(TBDS_OutputDateTimeInHeader)) WriteDateAndTime(hFile);
        WriteText(hFile, u"\r\n\r\n");
    }
    CloseLocks();
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    gOutputFile = INVALID_HANDLE_VALUE;
    // The caller's instance text need not outlive the log: later assertion
    // boxes show the default caption rather than read it.
    gInstance.store(kDefaultInstance);
}

namespace {
// The registry over-rides, for a caller that holds a use of the open log: a
// TbdClose that starts meanwhile waits for that use, so this never finds the
// log closed (a use of its own could, and would report an assertion).
void ApplyRegistryOverridesInUse() {
    TbdLog(TBCT_INFO, TBDOL_INFORMATION, u"Apply TBD logging registry over-rides");
    TbdReadRegistrySettings(gCommonKey);
    TbdReadRegistrySettings(gInstanceKey);
}

// The alter-event poll of every log call; the caller holds a LogUse.
void PollAlterEvent() {
    HANDLE h = gAlterEvent.load(std::memory_order_relaxed);
    if (h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0) ApplyRegistryOverridesInUse();
}

// The poll of a line, made before the line counts as a user of the log (a
// filtered line then costs no shared counter): a TbdClose running at the same
// time may close the event under it. Such a poll fails (a closed handle never
// names another object) and keeps the caller's last error; a signal it takes
// is acted on only while the log is still open.
void PollAlterEventUnheld() {
    HANDLE h = gAlterEvent.load(std::memory_order_acquire);
    if (!h) return;
    const DWORD err = GetLastError();
    const DWORD r = WaitForSingleObject(h, 0);
    if (r == WAIT_OBJECT_0) {
        LogUse use;
        if (!use.ok()) return;
        if (gTbdAlterPollHook) gTbdAlterPollHook();
        ApplyRegistryOverridesInUse();
    } else if (r == WAIT_FAILED) {
        SetLastError(err);
    }
}
}  // namespace

void TbdCheckAlterEvent() {
    LogUse use;
    if (use.ok()) PollAlterEvent();
}

void TbdApplyRegistryOverrides() {
    LogUse use;
    if (!use.ok()) {
        TBD_REPORT("btbdInitialized");
        return;
    }
    ApplyRegistryOverridesInUse();
}

void TbdReadRegistrySettings(const WCHAR *psKey) {
    if (!psKey) return;
    const bool wasToFile = Sw(TBDS_OutputToFile);
    const bool wasDateTime = Sw(TBDS_OutputDateTimeInHeader);

    for (int i = TBDS_COUNT - 1; i >= 0; --i) {
        bool v;
        if (ReadBoolBoth(psKey, kSwitchNames[i], &v)) gSwitch[i].store(v, std::memory_order_relaxed);
    }
    if (!wasToFile && Sw(TBDS_OutputToFile) && !gHaveFileName.load()) {
        gSwitch[TBDS_OutputToFile].store(false, std::memory_order_relaxed);
        TbdLog(TBDCT_LAST, 3, u"TBD : \"OutputToFile\" can NOT be enabled from the registry if it was initially disabled");
    }
    if (Sw(TBDS_OutputDateTimeInHeader) != wasDateTime) {
        gSwitch[TBDS_OutputDateTimeInHeader].store(wasDateTime, std::memory_order_relaxed);
        TbdLog(TBDCT_LAST, 3, u"TBD : \"OutputDateTimeInHeader\" can NOT be enabled or disabled from the registry");
    }

    static const WCHAR *const kLevelValues[4] = {u"TraceLevel", u"TraceLevelAll", u"TraceLevelFile",
                                                 u"TraceLevelDebug"};
    for (int v = 0; v < 4; ++v) {
        WCHAR text[32];
        if (!ReadStringBoth(psKey, kLevelValues[v], text, 32) || text[0] == 0) continue;
        for (LONG level = 0; level < 4; ++level) {
            if (_wcsicmp(text, kLevelNames[level]) != 0) continue;
            if (v <= 1 || v == 2) gFileLevel.store(level, std::memory_order_relaxed);
            if (v <= 1 || v == 3) gDebugLevel.store(level, std::memory_order_relaxed);
            break;
        }
    }

    for (int c = TBDCT_ALL; c < TBDCT_LAST; ++c) {
        bool v;
        if (ReadBoolBoth(psKey, psClassTypeNames[c], &v)) gClassEnable[c].store(v, std::memory_order_relaxed);
    }

    DWORD size;
    if (ReadDwordBoth(psKey, u"MaxLogSize", &size) && static_cast<LONG>(size) > 0)
        gMaxLogSize.store(static_cast<LONG>(size), std::memory_order_relaxed);
}

namespace {

bool Passes(int iClass, int iLevel) {
    if (iClass < 0 || iClass > TBDCT_LAST) return false;
    const bool always = iClass == TBDCT_LAST;
    const bool level = iLevel >= gFileLevel.load(std::memory_order_relaxed) ||
                       iLevel >= gDebugLevel.load(std::memory_order_relaxed) || always;
    return level && (always || gClassEnable[iClass].load(std::memory_order_relaxed));
}

const WCHAR *LevelTag(int iLevel) {
    switch (iLevel) {
        case 0: return u" t :   ";
        case 1: return u" i :   ";
        case 2: return u" h : ";
        case 3: return u" E :   ";
        default: return u" ? : ";
    }
}

// Formats the message. An overlong text is emptied, or with `cut` kept as
// far as it fits; a failed format gives an empty message.
void FormatLogMessage(WCHAR *buf, int cch, const WCHAR *fmt, va_list ap, bool cut) {
    buf[0] = 0;
    if (!fmt) return;
    int r = _vsnwprintf(buf, static_cast<size_t>(cch), fmt, ap);
    if (r < 0 && !cut) buf[0] = 0;
    buf[cch - 1] = 0;
}

// A line being built in a fixed buffer: texts are appended as far as they
// fit, leaving room for the line end.
class LineText {
public:
    LineText(WCHAR *buf, size_t cch) : buf_(buf), cap_(cch - 3) { buf_[0] = 0; }
    void Add(const WCHAR *text) {
        while (*text && len_ < cap_) buf_[len_++] = *text++;
        buf_[len_] = 0;
    }
    // Appends the text written by `fill` into a small buffer.
    template <class F>
    void AddField(F fill) {
        WCHAR field[40];
        WCHAR *end = fill(field);
        *end = 0;
        Add(field);
    }
    // Ends the line with "\r\n" (a cut line keeps its end).
    void End() {
        buf_[len_++] = u'\r';
        buf_[len_++] = u'\n';
        buf_[len_] = 0;
    }

private:
    WCHAR *buf_;
    size_t cap_;
    size_t len_ = 0;
};

// Rotation, with the file lock held: copies the log to the backup and
// empties it. The log is emptied only once its bytes are in the backup: a
// failed copy keeps it (so does a backup name cut to fit that is the log's
// own name, which cannot be deleted or copied onto while the log is open).
void RotateLocked(HANDLE h) {
    WCHAR backup[MAX_PATH];
    StrCopyW(backup, gLogPath, MAX_PATH);
    StrCatW(backup, u"_BACKUP", MAX_PATH);
    DWORD attrs = GetFileAttributesW(backup);
    if (attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(backup, attrs & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(backup);
    if (!CopyFileW(gLogPath, backup, FALSE)) return;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
}

// A file position or size as the signed compare of the size check reads it.
LONG SizeOrError(DWORD value) { return value == INVALID_FILE_SIZE ? -1 : static_cast<LONG>(value); }

// File sink: moves to the end of the log file and writes the line there.
// With `check`, the end found by that move is the size the size check
// compares (rotating first when the limit is reached), so one line costs one
// look at the file's size. A line whose conversion fails is not written.
void FileSink(const WCHAR *line, bool check) {
    HANDLE h = gOutputFile;
    AnsiBytes ansi(line);
    CToolBoxAutoLock lock(&gcsFile);
    const DWORD end = SetFilePointer(h, 0, nullptr, FILE_END);
    if (check && SizeOrError(end) >= gMaxLogSize.load(std::memory_order_relaxed)) RotateLocked(h);
    if (ansi.ok() && ansi.count()) TbdWriteFile(h, ansi.bytes(), ansi.count());
}

bool FileSinkOpen() { return Sw(TBDS_OutputToFile) && gOutputFile != INVALID_HANDLE_VALUE; }

}  // namespace

void TbdLog(int iClass, int iLevel, const WCHAR *psFormat, ...) {
    if (!gInitialized.load()) return;
    PollAlterEventUnheld();
    // The switches are read without the lock: a line that does not pass costs
    // the poll above and nothing else. A passing one uses the log's locks and
    // file from here on, which a close waits for.
    if (!Passes(iClass, iLevel)) return;
    LogUse use;
    if (!use.ok()) return;
    CToolBoxAutoLock lock(&gcsLog);
    // With the file sink on, the size check is made where the line is
    // written (FileSink); otherwise here, before the line is built.
    const bool toFile = FileSinkOpen();
    if (!toFile) CheckLogFile();

    WCHAR message[1024];
    va_list ap;
    va_start(ap, psFormat);
    FormatLogMessage(message, 1024, psFormat, ap, false);
    va_end(ap);

    WCHAR buf[1024];
    LineText line(buf, 1024);
    line.Add(Instance());
    line.Add(u" ");
    WCHAR ts[128];
    if (TbdFormatTimestamp(ts, 127)) line.Add(ts);
    if (Sw(TBDS_OutputThreadID)) {
        line.AddField([](WCHAR *p) {
            *p++ = u' ';
            return PutHex8(p, GetCurrentThreadId());
        });
    }
    if (Sw(TBDS_OutputTickCount)) {
        line.AddField([](WCHAR *p) {
            *p++ = u'T', *p++ = u'C', *p++ = u' ';
            p = PutHex8(p, GetTickCount());
            *p++ = u' ', *p++ = u':', *p++ = u' ';
            return p;
        });
    }
    line.Add(LevelTag(iLevel));
    line.Add(message);
    line.End();

    if (toFile) FileSink(buf, true);
    if (Sw(TBDS_OutputToDebug)) OutputDebugStringW(buf);
}

void TbdLogHierarchical(int iClass, int iLevel, const WCHAR *psFormat, ...) {
    LogUse use;
    if (!use.ok()) return;
    PollAlterEvent();
    CToolBoxAutoLock lock(&gcsLog);
    if (iClass < 0 || iClass > TBDCT_LAST) return;
    const LONG fileLevel = gFileLevel.load(std::memory_order_relaxed);
    const bool always = iClass == TBDCT_LAST;
    if (!(iLevel >= fileLevel || iLevel >= gDebugLevel.load(std::memory_order_relaxed) || always)) return;
    if (!always) {
        bool on = false;
        for (const int *p = tbdcHierarchy[iClass]; p && *p; ++p) on = on || gClassEnable[*p].load(std::memory_order_relaxed);
        if (!on) return;
    }

    const int kSize = 10240;
    WCHAR *message = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, kSize * sizeof(WCHAR)));
    WCHAR *buf = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, kSize * sizeof(WCHAR)));
    if (message && buf) {
        va_list ap;
        va_start(ap, psFormat);
        FormatLogMessage(message, kSize, psFormat, ap, true);
        va_end(ap);

        LineText line(buf, kSize);
        line.Add(Instance());
        line.Add(u" : ");
        WCHAR ts[128];
        if (TbdFormatTimestamp(ts, 127)) line.Add(ts);
        WCHAR field[32];
        if (Sw(TBDS_OutputThreadID)) {
            StrPrintfW(field, 32, u"ID 0x%08x : ", GetCurrentThreadId());
            line.Add(field);
        }
        if (Sw(TBDS_OutputTickCount)) {
            StrPrintfW(field, 32, u"TC 0x%08x : ", GetTickCount());
            line.Add(field);
        }
        line.Add(iLevel == 0 ? u" t : " : iLevel == 1 ? u" i : " : iLevel == 3 ? u" E : " : u" ? : ");
        line.Add(message);
        line.End();

        if (iLevel >= fileLevel && FileSinkOpen()) FileSink(buf, false);
        if (Sw(TBDS_OutputToDebug)) OutputDebugStringW(buf);
    }
    if (message) LocalFree(message);
    if (buf) LocalFree(buf);
}

void CheckLogFile() {
    LogUse use;
    if (!use.ok()) return;
    CToolBoxAutoLock lock(&gcsFile);
    HANDLE h = gOutputFile;
    LONG size = h != INVALID_HANDLE_VALUE ? SizeOrError(GetFileSize(h, nullptr)) : -1;
    if (size >= gMaxLogSize.load(std::memory_order_relaxed)) RotateLocked(h);
}

void TbdSetTraceLevel(LONG lLevel, int iSelector) {
    LogUse use;
    if (!use.ok()) {
        TBD_REPORT("btbdInitialized");
        return;
    }
    TbdCheckAlterEvent();
    if (iSelector == 0 || iSelector == 1) gFileLevel.store(lLevel, std::memory_order_relaxed);
    if (iSelector == 0 || iSelector == 2) gDebugLevel.store(lLevel, std::memory_order_relaxed);
}

void TbdSetClassEnable(int tbtcType, bool bEnable) {
    LogUse use;
    if (!use.ok()) {
        TBD_REPORT("btbdInitialized");
        return;
    }
    TbdCheckAlterEvent();
    if (tbtcType < 0 || tbtcType >= TBDCT_LAST) {
        TBD_REPORT("tbtcType < TBDCT_LAST");
        return;
    }
    gClassEnable[tbtcType].store(bEnable, std::memory_order_relaxed);
    TbdLog(TBCT_INFO, TBDOL_INFORMATION, u"TBD : Class enable state change: %s = %s", psClassTypeNames[tbtcType],
           bEnable ? u"true" : u"false");
}

void TbdLogSettings() {
    LogUse use;
    if (!use.ok()) {
        TBD_REPORT("btbdInitialized");
        return;
    }
    TbdCheckAlterEvent();
    TbdLog(TBDCT_LAST, 0, u"TBD : ToolBoxDebug Settings");
    if (gHaveFileName.load())
        TbdLog(TBDCT_LAST, 0, u"TBD :   Output file name = \"%s\"", gFileNameUsed);
    else
        TbdLog(TBDCT_LAST, 0, u"TBD :   Output file name = [Not using output file]");
    for (int i = TBDS_COUNT - 1; i >= 0; --i)
        TbdLog(TBDCT_LAST, 0, u"TBD :   %s = %s", kSwitchNames[i], Sw(i) ? u"true" : u"false");
    WCHAR b1[16], b2[16];
    TbdLog(TBDCT_LAST, 0, u"TBD :   TraceLevelFile = %s", LevelText(gFileLevel.load(), b1, 16));
    TbdLog(TBDCT_LAST, 0, u"TBD :   TraceLevelDebug = %s", LevelText(gDebugLevel.load(), b2, 16));
    TbdLog(TBDCT_LAST, 0, u"TBD :   Trace classes:");
    for (int c = TBDCT_ALL; c < TBDCT_LAST; ++c)
        TbdLog(TBDCT_LAST, 0, u"TBD :     %s = %s", psClassTypeNames[c],
               gClassEnable[c].load(std::memory_order_relaxed) ? u"true" : u"false");
}

// ---- state for tests and tools --------------------------------------------------
bool TbdIsInitialized() { return gInitialized.load(); }
void (*gTbdAlterPollHook)() = nullptr;
bool TbdGetSwitch(int index) { return index >= 0 && index < TBDS_COUNT && Sw(index); }
void TbdSetSwitch(int index, bool bValue) {
    if (index >= 0 && index < TBDS_COUNT) gSwitch[index].store(bValue, std::memory_order_relaxed);
}
LONG TbdGetFileLevel() { return gFileLevel.load(std::memory_order_relaxed); }
LONG TbdGetDebugLevel() { return gDebugLevel.load(std::memory_order_relaxed); }
bool TbdGetClassEnable(int tbtcType) {
    return tbtcType >= 0 && tbtcType <= TBDCT_LAST && gClassEnable[tbtcType].load(std::memory_order_relaxed);
}
LONG TbdGetMaxLogSize() { return gMaxLogSize.load(std::memory_order_relaxed); }
const WCHAR *TbdGetLogPath() { return gLogPath; }
BYTE TbdScrambleMask() { return kScrambleMask; }
void TbdResetForTest() {
    if (gInitialized.load()) return;
    static const bool kInitial[TBDS_COUNT] = {true, false, true, true, false, true, true};
    for (int i = 0; i < TBDS_COUNT; ++i) gSwitch[i].store(kInitial[i]);
    for (auto &c : gClassEnable) c.store(false);
    gFileLevel.store(TBDOL_NONE);
    gDebugLevel.store(TBDOL_NONE);
    gMaxLogSize.store(100000000);
    gScramble.store(0);
    gInstance.store(kDefaultInstance);
}
