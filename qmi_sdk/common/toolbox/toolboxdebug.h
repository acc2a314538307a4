// ToolBoxDebug ("TBD"): the process's debug log, its start-up from a
// TbdConfig record, the function trace scope and the assertion reporter.
//
// One log per process. The program opens it once (TbdInitializeFromConfig)
// before other threads log, and closes it once (TbdUninitialize) after they
// stopped. Any thread may write lines with TbdLog. Each line carries a class
// and a level, is filtered by the class switches and the two thresholds, and
// goes to the log file (kept under MaxLogSize by a single "_BACKUP"
// generation) and/or the debugger output.
//
// Registry over-rides: "Software\ToolBoxDebug" then
// "Software\ToolBoxDebug\<instance>" (the latter wins), each read in
// HKEY_CURRENT_USER first and HKEY_LOCAL_MACHINE when that read fails. Setting
// the event "ToolBoxDebug_AlterEvent_<INSTANCE>" makes the process read them
// again at its next log call.
#pragma once

#include "ToolBox.h"

// Levels
#define TBDOL_TRACE 0
#define TBDOL_INFORMATION 1
#define TBDOL_ERROR 2
#define TBDOL_NONE 3

// Message classes
enum TBD_CLASS_TYPE {
    TBDCT_NULL = 0,
    TBDCT_ALL = 1,
    TBDCT_ALL_FUNCTIONS = 2,
    TBDCT_ALL_MEMORY = 3,
    TBCT_INFO = 4,
    TBCT_READ = 5,
    TBDCT_LAST = 6,  // the class count; lines of this class are always written
};

// Switch indexes
enum TBD_SWITCH {
    TBDS_OutputToFile = 0,
    TBDS_OutputToDebug = 1,
    TBDS_OutputDateTimeInHeader = 2,
    TBDS_OutputThreadID = 3,
    TBDS_OutputTickCount = 4,
    TBDS_UseAssertUI = 5,
    TBDS_AssertsBreakIntoDebugger = 6,
    TBDS_COUNT = 7,
};

extern const WCHAR *const psClassTypeNames[TBDCT_LAST + 1];
extern const int *const tbdcHierarchy[TBDCT_LAST + 1];

// Start-up record; the caller owns it, it is read only during the call.
struct TbdConfig {
    LONG level;              // both thresholds
    bool bAllFunctions;      // class TBDCT_ALL_FUNCTIONS
    bool bAllMemory;         // class TBDCT_ALL_MEMORY
    bool bInfo;              // class TBCT_INFO
    bool bRead;              // class TBCT_READ
    DWORD dwMaxLogSize;      // bytes
    HKEY hRegRoot;           // carried only: the log always reads HKCU, then HKLM
    bool bLogOwnVersion;     // log the version of the running executable
    WCHAR szLibraryName[MAX_PATH];  // module whose version is logged otherwise
};

// ---- log core --------------------------------------------------------------
// The instance name is referenced, not copied: it must live until TbdClose
// (a start-up that fails lets go of it before it returns false).
bool TbdInitialize(const WCHAR *psFileName, const WCHAR *psInstanceName, LONG lMaxLogSize, bool bCreateNew);
void TbdClose();
void TbdLog(int iClass, int iLevel, const WCHAR *psFormat, ...);
void TbdLogHierarchical(int iClass, int iLevel, const WCHAR *psFormat, ...);
void TbdApplyRegistryOverrides();
void TbdReadRegistrySettings(const WCHAR *psKey);
// Selector: 0 both thresholds, 1 file threshold, 2 debug threshold.
void TbdSetTraceLevel(LONG lLevel, int iSelector);
void TbdSetClassEnable(int tbtcType, bool bEnable);
void TbdLogSettings();
void CheckLogFile();
void TbdCheckAlterEvent();
BOOL TbdWriteFile(HANDLE hFile, const void *pBytes, DWORD cbBytes);
// "%02d:%02d:%02d.%03d" of the local time; the buffer holds at least 13 characters.
bool TbdFormatLocalTime(WCHAR *psBuffer);
bool TbdFormatTimestamp(WCHAR *psBuffer, int cchBuffer);
// " %.6f" of count / frequency (the seconds part of the timestamp).
bool TbdFormatCounterSeconds(WCHAR *psBuffer, int cchBuffer, LONGLONG llCount, LONGLONG llFrequency);

// ---- start-up, version, scope, assertion ------------------------------------
// Opens the log in the program's folder with a file name that must stay in
// that folder: a name holding a path separator, "." or "..", or a drive or
// device prefix is refused and the log stays closed, as when the file cannot
// be opened; the program runs on without it. The result is true in either
// case; false only when the log folder cannot be had.
bool TbdInitializeFromConfig(const WCHAR *psFileName, const WCHAR *psInstanceName, bool bCreateNew,
                             const TbdConfig *pConfig, HMODULE hModule);
void TbdUninitialize();
bool TbdGetLogFolder(WCHAR *psBuffer, int cchBuffer);
bool TbdLogModuleVersion(HMODULE hModule);
bool TbdLogLibraryVersion(const WCHAR *psLibrary);
bool TbdGetModuleFolder(WCHAR *psBuffer, int cchBuffer);
// True when the name may be used as a log file name inside the log folder.
bool TbdIsPlainFileName(const WCHAR *psFileName);

// Reports a false expression (log line, message box or debugger break as the
// switches say); never stops the program. Returns the expression value.
bool TbdAssert(bool bExpression, const char *psExpression, const char *psFile, int iLine);

// Entry and exit lines of a traced method, with its per-method totals.
class CTbdTraceScope {
public:
    CTbdTraceScope(const WCHAR *psName, LONG *plTotalTime, LONG *plCalls);
    ~CTbdTraceScope();
    CTbdTraceScope(const CTbdTraceScope &) = delete;
    CTbdTraceScope &operator=(const CTbdTraceScope &) = delete;

private:
    WCHAR m_szName[MAX_PATH];
    DWORD m_dwStart;
    LONG *m_plTotalTime;
    LONG *m_plCalls;
};

// ---- state for tests and tools ------------------------------------------------
bool TbdIsInitialized();
// Test seam: called by a line's alter-event poll once it has found the event
// signalled and holds its use of the open log, before the over-rides apply.
extern void (*gTbdAlterPollHook)();
bool TbdGetSwitch(int index);
void TbdSetSwitch(int index, bool bValue);
LONG TbdGetFileLevel();
LONG TbdGetDebugLevel();
bool TbdGetClassEnable(int tbtcType);
LONG TbdGetMaxLogSize();
const WCHAR *TbdGetLogPath();
// Puts switches, thresholds, class switches, size limit and scramble flag
// back to their initial values (the log must be closed).
void TbdResetForTest();
// The one-byte mask of the "enable encrypt" option.
BYTE TbdScrambleMask();
