// Flashwright's shell: status reporting, registry values, events, the
// single-instance mutex, the final report and the update thread.
#include <cstring>
#include <string>

#include "console.h"
#include "fwstatus.h"
#include "modem.h"
#include "toolboxdebug.h"

// Runs one firmware update from command line to exit code and tells the outside world how it goes.
// FWUpdateThread drives the run: it parses the options, claims the single-instance mutex, opens
// the log, starts the download and closes down. Along the way it publishes state through registry
// values, two named events, and either messages to the dialog or console text. The status and
// progress functions are handed to the download as callbacks, and g_hDlg decides which of the two
// outputs they use. The instance mutex handle is shared state that must be closed at the end of a
// run.
UINT TAVREL_WM_FWUPDATE_STATUS = 0;
UINT TAVREL_WM_FWUPDATE_STATE = 0;
UINT TAVREL_WM_FWUPDATE_PROGRESS = 0;
// Null means there is no dialog: status and progress then go to the console alone, and no window
// message is posted or sent.
HWND g_hDlg = nullptr;
HINSTANCE g_hInstance = nullptr;

namespace {
// Held from IsAnotherInstanceRunning until CloseInstanceMutex, because the named mutex exists just
// as long as some process has a handle to it.
HANDLE g_hInstanceMutex = nullptr;
// One time and call counter pair for each of the two event functions, handed to their trace
// scopes.
LONG g_lBeginTime, g_lBeginCalls, g_lCompleteTime, g_lCompleteCalls;
}  // namespace

// Windows gives the same number to every caller that registers the same string, so sender and
// dialog agree without a shared constant. Until this has run the three numbers are 0, which is
// WM_NULL, so it has to come before the first status or progress message.
void RegisterFwUpdateMessages() {
    TAVREL_WM_FWUPDATE_STATUS = RegisterWindowMessageW(u"TAVREL_WM_FWUPDATE_STATUS");
    TAVREL_WM_FWUPDATE_STATE = RegisterWindowMessageW(u"TAVREL_WM_FWUPDATE_STATE");
    TAVREL_WM_FWUPDATE_PROGRESS = RegisterWindowMessageW(u"TAVREL_WM_FWUPDATE_PROGRESS");
}

// ---- registry ------------------------------------------------------------------------------------

CRegistryKey::~CRegistryKey() {
    // The helpers below keep the key in a local object and rely on this to close it on every
    // return path.
    if (m_hKey) RegCloseKey(m_hKey);
}

// An object can be opened again: the earlier key is closed first, so its handle does not leak.
// After a failure m_hKey is null, which makes WriteDword refuse and the destructor do nothing.
bool CRegistryKey::Open(HKEY root, const WCHAR *path, REGSAM access) {
    if (m_hKey) {
        RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
    LONG rc = RegOpenKeyExW(root, path, 0, access, &m_hKey);
    if (rc != ERROR_SUCCESS) {
        m_hKey = nullptr;
        TbdLog(TBCT_INFO, 1, u"Failed to open %s in 32-bit registry view - %i", path, rc);
        return false;
    }
    return true;
}

bool CRegistryKey::WriteDword(const WCHAR *name, DWORD value) {
    if (!m_hKey) {
        TbdLog(TBCT_INFO, 3, u"Registry key not opened");
        return false;
    }
    LONG rc = RegSetValueExW(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    if (rc != ERROR_SUCCESS) {
        TbdLog(TBCT_INFO, 1, u"Failed to write %s in 32-bit registry view - %i", name, rc);
        return false;
    }
    return true;
}

// Opens and closes the key for each value, so no handle stays open during a long download. The &&
// keeps WriteDword from running when the open failed.
bool SetFwDownloadValue(const WCHAR *name, DWORD value) {
    CRegistryKey key;
    return key.Open(HKEY_LOCAL_MACHINE, kFwDownloadKey, KEY_WRITE) && key.WriteDword(name, value);
}

// Tells the dialog and the registry the same code. The message is posted, so the update thread
// does not wait for the dialog, and the return value speaks for the registry write alone. The
// thread calls this with 0 at the start and with the result of FinalStatusCode at the end.
bool SetFwDownloadErr(DWORD code) {
    if (g_hDlg) PostMessageW(g_hDlg, TAVREL_WM_FWUPDATE_STATUS, code, 0);
    CRegistryKey key;
    return key.Open(HKEY_LOCAL_MACHINE, kQdlKey, KEY_WRITE) && key.WriteDword(u"FwDownloadErr", code);
}

bool InitFwDownloadValues() {
    // The order matters, and UpdateInProgress is in the list twice on purpose of that order: it is
    // cleared first and set to 1 last. A program polling the registry therefore does not see a
    // running update next to values left from the previous run.
    const std::pair<const WCHAR *, DWORD> values[] = {
        {u"UpdateInProgress", 0}, {u"State", 1},        {u"BytesDownloaded", 0}, {u"TotalBytes", 0},
        {u"FileCount", 0x11111111}, {u"DownloadTime", 0}, {u"UpdateTime", 0},    {u"Error", 0},
        {u"UpdateInProgress", 1},
    };
    // The first failed write ends the loop, so UpdateInProgress does not become 1 unless the
    // values before it were written.
    for (auto &v : values)
        if (!SetFwDownloadValue(v.first, v.second)) return false;
    return true;
}

// ---- events and the mutex -----------------------------------------------------------------------------

namespace {
bool PulseNamedEvent(const WCHAR *name) {
    // Creates the event or opens the existing one of that name. Manual reset (TRUE) lets every
    // thread waiting on it go, where an auto-reset event would release just one.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name);
    if (!h) {
        TbdLog(TBCT_INFO, 3, u"Failed to OpenEvent for %s", name);
        return false;
    }
    SetEvent(h);
    // The event stays set for 100 ms so that waiting threads can wake. A listener that starts to
    // wait after the reset misses this pulse, so it has to be waiting beforehand.
    Sleep(100);
    ResetEvent(h);
    TbdLog(TBCT_INFO, 1, u"Pulsed event for %s", name);
    CloseHandle(h);
    return true;
}
}  // namespace

bool SignalFwUpdateBeginEvent() {
    CTbdTraceScope scope(u"SignalFwUpdateBeginEvent", &g_lBeginTime, &g_lBeginCalls);
    return PulseNamedEvent(kStartEventName);
}

bool SignalFwUpdateCompleteEvent() {
    CTbdTraceScope scope(u"SignalFwUpdateCompleteEvent", &g_lCompleteTime, &g_lCompleteCalls);
    return PulseNamedEvent(kCompleteEventName);
}

// Tests whether the name already existed, not who owns the mutex. When it did exist, CreateMutexW
// still returns a valid handle, so CloseInstanceMutex is due after either answer. GetLastError has
// to be read before any other call can overwrite it.
bool IsAnotherInstanceRunning() {
    g_hInstanceMutex = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    // A mutex that cannot be created means no other instance.
    return g_hInstanceMutex && GetLastError() == ERROR_ALREADY_EXISTS;
}

// Clearing the handle makes a second call harmless, as is a call after a failed creation.
void CloseInstanceMutex() {
    if (g_hInstanceMutex) {
        CloseHandle(g_hInstanceMutex);
        g_hInstanceMutex = nullptr;
    }
}

// ---- version, log ----------------------------------------------------------------------------------------

bool GetFileVersionText(const WCHAR *modulePath, char *buffer, size_t size) {
    WCHAR path[MAX_PATH];
    if (modulePath) {
        StrCopyW(path, modulePath, static_cast<size_t>(MAX_PATH));
    } else if (!GetModuleFileNameW(nullptr, path, MAX_PATH)) {
        return false;
    }
    DWORD handle = 0;
    // A size of 0 covers both a missing file and a file without a version resource; the caller
    // then gets false and the buffer is left as it was.
    DWORD cb = GetFileVersionInfoSizeW(path, &handle);
    if (cb == 0) return false;
    std::vector<BYTE> data(cb);
    if (!GetFileVersionInfoW(path, 0, cb, data.data())) return false;
    VS_FIXEDFILEINFO *info = nullptr;
    UINT len = 0;
    // The backslash asks for the root block, the fixed version numbers. The pointer returned lies
    // inside data, so it must not be used after the vector is gone.
    if (!VerQueryValueW(data.data(), u"\\", reinterpret_cast<LPVOID *>(&info), &len) || !info) return false;
    snprintf(buffer, size, "%u.%u.%u.%u", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
             info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    return true;
}

void OpenUpdateLog(const WCHAR *fileName) {
    TbdConfig config{};
    config.level = 1;
    config.bAllFunctions = true;
    config.bAllMemory = true;
    config.bInfo = true;
    config.bRead = false;
    config.dwMaxLogSize = 100000;
    config.hRegRoot = HKEY_CURRENT_USER;
    config.bLogOwnVersion = true;
    StrCopyW(config.szLibraryName, u"PXN", static_cast<size_t>(MAX_PATH));
    TbdInitializeFromConfig(fileName, u"PXN", true, &config, nullptr);
    // The run goes on without its log; the console says so, once.
    if (!TbdIsInitialized()) {
        // The log lives in the program's folder.
        WCHAR program[MAX_PATH] = {};
        // The return value is 0 on failure and MAX_PATH when the path was cut off. The next line
        // handles both: 0 leaves an empty string, so the file name is shown alone, and MAX_PATH
        // puts the terminator in the last element.
        const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
        program[n < MAX_PATH ? n : MAX_PATH - 1] = 0;
        // Cuts behind the last backslash and keeps it, so the file name can be appended directly.
        if (WCHAR *slash = wcsrchr(program, u'\\')) slash[1] = 0;
        std::string path;
        // The console text is narrow, so both parts are copied character by character and
        // everything outside ASCII becomes a question mark.
        for (const WCHAR *text : {static_cast<const WCHAR *>(program), fileName})
            for (const WCHAR *c = text; c && *c; ++c) path.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
        ConsolePrint(CONSOLE_ERROR, "Cannot open the log file %s, the run goes on without a log.\r\n", path.c_str());
    }
}

// ---- status and progress -------------------------------------------------------------------------------------

const StatusText *GetStatusText(DWORD code) {
    // The position in the table is the status code less one, so a new text belongs at the end,
    // together with a new upper limit in the return below. Each entry holds the log text, the
    // console text with its line end, and the dialog text.
    static const StatusText texts[] = {
        {u"Checking modem mode", "Checking modem mode ... \r\n", u"Checking modem mode ..."},
        {u"Disabling selective suspend", "Disabling selective suspend ...\r\n", u"Disabling selective suspend ..."},
        {u"Verifying image file", "Verifying image file ...\r\n", u"Verifying image file ..."},
        {u"Checking device running in application mode", "Checking device running in application mode ...\r\n",
         u"Checking device running in application mode ..."},
        {u"Switching device to boot & hold mode", "Switching device to boot & hold mode ...\r\n",
         u"Switching device to boot & hold mode ..."},
        {u"Switching device to streaming mode", "Switching device to streaming mode ...\r\n",
         u"Switching device to streaming mode ..."},
        {u"Checking device running in boot & hold mode", "Checking device running in boot & hold mode ...\r\n",
         u"Checking device running in boot & hold mode ..."},
        {u"Preparing for download process", "Preparing for download process ...\r\n",
         u"Preparing for download process ..."},
        {u"Downloading the flash programmer file", "Downloading the flash programmer file ...\r\n",
         u"Downloading the flash programmer file ..."},
        {u"Launching the flash programmer", "Launching the flash programmer ...\r\n",
         u"Launching the flash programmer ..."},
        {u"Downloading the partition table file", "Downloading the partition table file ...\r\n",
         u"Downloading the partition table file ..."},
        {u"Downloading the device boot loader", "Downloading the device boot loader ...\r\n",
         u"Downloading the device boot loader ..."},
        {u"Downloading the fail safe boot loader", "Downloading the fail safe boot loader ...\r\n",
         u"Downloading the fail safe boot loader ..."},
        {u"Downloading the OS boot loader", "Downloading the OS boot loader ...\r\n",
         u"Downloading the OS boot loader ..."},
        {u"Downloading the secondary boot loader 1", "Downloading the secondary boot loader 1 ...\r\n",
         u"Downloading the secondary boot loader 1 ..."},
        {u"Downloading the secondary boot loader 2", "Downloading the secondary boot loader 2 ...\r\n",
         u"Downloading the secondary boot loader 2 ..."},
        {u"Downloading the resource power management", "Downloading the resource power management ...\r\n",
         u"Downloading the resource power management ..."},
        {u"Downloading the application boot loader", "Downloading the application boot loader ...\r\n",
         u"Downloading the application boot loader ..."},
        {u"Resetting the device", "Resetting device ...\r\n", u"Resetting device ..."},
        {u"Downloading firmware", "Downloading firmware ...\r\n", u"Downloading firmware ..."},
        {u"Flashing firmware", "Flashing firmware ...\r\n", u"Flashing firmware ..."},
    };
    // Code 1 gives the first entry and 21 the last; 0 and anything above 21 give null, which
    // ReportStatus takes as nothing to report.
    return code >= 1 && code <= 21 ? &texts[code - 1] : nullptr;
}

void ReportStatus(DWORD code) {
    const StatusText *t = GetStatusText(code);
    if (!t) return;
    // The text is passed as the format itself, so the table's log texts must not contain a percent
    // sign.
    TbdLog(TBCT_INFO, 1, t->log);
    ConsolePrint(CONSOLE_STATUS, "%s", t->console);
    // Sends a pointer, not a copy. It stays valid because the table is static, and SendMessageW
    // returns only after the dialog has handled the message.
    if (g_hDlg) SendMessageW(g_hDlg, TAVREL_WM_FWUPDATE_STATE, reinterpret_cast<WPARAM>(t->list), 0);
}

void ReportProgress(DWORD done, DWORD total) {
    if (g_hDlg) {
        // Floating point avoids the overflow that done * 100 would hit in 32 bits above about 42
        // MB. The cast to int drops the fraction, so 2 of 3 is sent as 66.
        float pct = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
        SendMessageW(g_hDlg, TAVREL_WM_FWUPDATE_PROGRESS, static_cast<WPARAM>(static_cast<int>(pct)), 100);
        return;
    }
    if (g_bQuiet.load()) return;
    // The console gets one dot per call while data remains and a line end when done reaches total;
    // a done beyond total prints nothing.
    if (done < total)
        ConsolePrint(CONSOLE_PROGRESS, ".");
    else if (done == total)
        ConsolePrint(CONSOLE_PROGRESS, "\r\n");
}

// ---- final report ---------------------------------------------------------------------------------------------

DWORD FinalStatusCode(DWORD result, DWORD secondary, const UpdateInfo &info) {
    // Success is 1 because 0 is already used at the start of a run for an update that is not
    // complete.
    if (result == 0) return 1;
    // The module's own result stands only for a failed final status check
    // that the module answered with a failure code of this run.
    if (result == 84 && secondary == 207 && info.status.dwResult != 0 && info.status.dwResult != 1)
        return info.status.dwResult;
    // The offset keeps the program's own errors apart from 0 and 1: result 51 becomes 5051.
    return 5000 + result;
}

void PrintFinalReport(DWORD result, const UpdateInfo &info) {
    // Fetched before the result is looked at, because the success branch needs the secondary code
    // too, to tell a confirmed update from one whose final status is unknown.
    DWORD secondary = 0;
    const WCHAR *primaryText = GetErrorText(1, &secondary);
    if (result != 0) {
        const WCHAR *secondaryText = GetErrorText(0, nullptr);
        ConsolePrint(CONSOLE_STATUS, "Firmware download failed.\r\n");
        ConsolePrint(CONSOLE_STATUS, "Primary error code: %d - %S.\r\n", result,
                     primaryText ? primaryText : u"Unknown error");
        ConsolePrint(CONSOLE_STATUS, "Secondary error code: %d - %S.\r\n", secondary,
                     secondaryText ? secondaryText : u"Unknown error");
        // Only a status word that the module sent is shown.
        if (DeviceStatusReported())
            ConsolePrint(CONSOLE_STATUS, "Device error code: 0x%x - %S.\r\n", info.dwDeviceError,
                         GetDeviceErrorText(secondary, info.dwDeviceError));
        // For this device type two secondary codes have a remedy the user can apply, so a hint
        // follows the bare error codes.
        if (info.dwDeviceType == DEV_U5K && result == 51) {
            if (secondary == 205)
                ConsolePrint(CONSOLE_STATUS,
                             "This device is not a U5K device.  Please use Non-Ulvo option to download ONE SPKG "
                             "image.\r\n");
            else if (secondary == 206)
                ConsolePrint(CONSOLE_STATUS,
                             "This device does not have Ulvo feature enabled.  Please enable Ulvo feature and "
                             "retry.\r\n");
        }
        if ((info.dwDeviceType == DEV_9X15 || info.dwDeviceType == DEV_U5K) && result == 84) {
            ConsolePrint(CONSOLE_STATUS, "Final firmware update failure report - Result code: 0x%x\r\n",
                         info.status.dwResult);
            // The module's texts need not be terminated within their fields.
            char ref[sizeof info.status.szRefString + 1] = {};
            // Both buffers are zeroed and one byte longer than their fields, so a field filled to
            // its last byte still ends in a zero after the copy.
            char logText[sizeof info.status.szLogString + 1] = {};
            std::memcpy(ref, info.status.szRefString, sizeof info.status.szRefString);
            std::memcpy(logText, info.status.szLogString, sizeof info.status.szLogString);
            // An empty reference string suppresses the whole line, image type and reference data
            // included.
            if (ref[0])
                ConsolePrint(CONSOLE_STATUS, "Details - Image type: 0x%x, Ref data: 0x%x, Ref string: %s\r\n",
                             info.status.bImageType, info.status.dwRefData, ref);
            if (logText[0]) ConsolePrint(CONSOLE_STATUS, "Log string: %s\r\n", logText);
        }
        return;
    }
    // A zero result with neither file marked for download means there was nothing to do, so no
    // success message is printed.
    if (!info.bDownloadFile1 && !info.bDownloadFile2) {
        ConsolePrint(CONSOLE_INFO, "No need to download any firmware images.\r\n");
        return;
    }
    ConsolePrint(CONSOLE_STATUS, "Firmware image download succeeded.\r\n");
    if (info.dwDeviceType == DEV_9X15 || info.dwDeviceType == DEV_9X30 || info.dwDeviceType == DEV_U5K) {
        // The download itself succeeded here; these codes say why the final status could not be
        // read. Any other secondary code is reported as a success.
        switch (secondary) {
        case 208:
            ConsolePrint(CONSOLE_STATUS, "Final Firmware update Status unknown as UlvoApi does not support this "
                                         "feature.\r\n");
            break;
        case 205:
            ConsolePrint(CONSOLE_STATUS, "Final Firmware update Status unknown as device does not support checking "
                                         "the status.\r\n");
            break;
        case 204:
            ConsolePrint(CONSOLE_STATUS, "Final Firmware update Status unknown as UlvoApiWrapper not initialized.  "
                                         "Does UlvoApi.dll exist at the same folder as PXN?\r\n");
            break;
        default: ConsolePrint(CONSOLE_STATUS, "Final Firmware update succeeded.\r\n"); break;
        }
    }
}

// ---- the update thread ---------------------------------------------------------------------------------------

DWORD WINAPI FWUpdateThread(LPVOID param) {
    auto *params = static_cast<UpdateThreadParams *>(param);
    const int argc = params->argc;
    WCHAR **argv = params->argv;
    // Used below for the closing prompt and WM_CLOSE, whereas the reporting functions look at
    // g_hDlg.
    const HWND hDlg = params->hDlg;

    // 1. Lower case, in place.
    for (int i = 0; i < argc; ++i)
        for (WCHAR *c = argv[i]; *c; ++c) *c = towlower(*c);

    // 2. Options; the log file name comes from the port, kept to a plain name.
    CCmdLine cmd;
    // Has to follow the lowering, since the options are looked up in lower case. The lowering
    // changes the caller's strings, so they must be writable, and file paths among the arguments
    // are lowered as well.
    cmd.Parse(argc, argv);
    const std::u16string logName = LogFileNameForPort(cmd.GetValue(u"-p", 0));
    bool logOpen = false;

    // 3. The request.
    UpdateInfo info;
    InitUpdateInfo(&info);
    DWORD result = 0;
    bool mutexTaken = false;

    // 4. Version; -v ends the run whether or not a version could be read.
    char version[64];
    if (GetFileVersionText(nullptr, version, sizeof version)) ConsolePrint(CONSOLE_STATUS, "PXN version: %s\r\n", version);
    if (cmd.HasOption(u"-v")) {
        // Quiet mode also suppresses the "Press Enter" prompt at the end, so -v returns at once.
        g_bQuiet.store(true);
        goto end;
    }

    // 5. One instance at a time; the running one's log stays untouched.
    if (!cmd.HasOption(u"-multi")) {
        // Set before the check because the handle has to be closed even when another instance is
        // found.
        mutexTaken = true;
        if (IsAnotherInstanceRunning()) {
            TbdLog(TBCT_INFO, 1, u"Another PXN instance has been running, exit this instance");
            ConsolePrint(CONSOLE_STATUS, "Another PXN instance has been running, exit this instance now ...\r\n");
            // Leaves ahead of every registry write and event, so the state published by the
            // running instance is not disturbed.
            result = 6;
            goto end;
        }
    }
    // Opened after the instance check, since a second instance on the same port would use the same
    // log name.
    OpenUpdateLog(logName.c_str());
    logOpen = true;

    {
        // 6.
        TbdLog(TBCT_INFO, 1, u"ArgC: %d", argc);
        for (int i = 0; i < argc; ++i) TbdLog(TBCT_INFO, 1, u"ArgV[%d]: %s", i, argv[i]);
        // This and the later initialised variables live in the inner block because C++ does not
        // let a goto jump past their initialisation into their scope.
        const DWORD start = GetTickCount();

        // 7.
        if (cmd.HasOption(u"-h")) {
            // Help ends the run with result 0, before any registry value or event is touched.
            PrintUsage();
            goto end;
        }

        // 8.
        if (cmd.HasOption(u"-reset")) info.bResetOnly = 1;
        // A reset-only run skips the initial values, the begin event and both callbacks, but the
        // steps from 9 on apply to it too.
        if (!info.bResetOnly) {
            InitFwDownloadValues();
            if (!SignalFwUpdateBeginEvent()) TbdLog(TBCT_INFO, 1, u"Failed to set global event %s", kStartEventName);
            if (SetFwDownloadErr(0))
                TbdLog(TBCT_INFO, 1, u"FW update status initialized to INCOMPLETE state");
            else
                TbdLog(TBCT_INFO, 1, u"Failed to set initial FW update status in registry");
            RegisterStatusCallback(ReportStatus);
            TbdLog(TBCT_INFO, 1, u"Registered status report callback");
            RegisterProgressCallback(ReportProgress);
            TbdLog(TBCT_INFO, 1, u"Registered update progress callback");
            if (cmd.HasOption(u"-q")) info.bResetBeforeDownload = 0;
            if (cmd.HasOption(u"-ssdp")) info.bStartWithSsdp = 1;
            // State goes from 1 in the initial values to 2 here and to 3 just before the download
            // starts.
            SetFwDownloadValue(u"State", 2);
        }

        // 9.
        WCHAR modulePath[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
        // Results other than 0, 1, 2 and 8 print no message below, but like those they reach the
        // registry in steps 12 and 13.
        result = ParseUpdateOptions(argc, argv, modulePath, &info);

        // 10.
        if (result == 0) {
            // -r turns the final status check off.
            const bool finalCheck = !cmd.HasOption(u"-r");
            SetFwDownloadValue(u"State", 3);
            result = StartFwDownload(&info, finalCheck);
            PrintFinalReport(result, info);
        } else if (result == 1) {
            ConsolePrint(CONSOLE_STATUS, "Firmware download failed - folder or file does not exist.\r\n");
            TbdLog(TBCT_INFO, 3, u"Download failed, folder or file not exist");
        } else if (result == 8) {
            ConsolePrint(CONSOLE_STATUS, "Firmware download failed - firmware and PRI version mismatch.\r\n");
            TbdLog(TBCT_INFO, 3, u"Download failed, firmware and PRI version mismatch");
        } else if (result == 2) {
            ConsolePrint(CONSOLE_STATUS, "Firmware download failed - invalid arguments.\r\n");
            PrintUsage();
            TbdLog(TBCT_INFO, 3, u"Download failed, invalid arguments");
        }

        // 11.
        const DWORD elapsed = GetTickCount() - start;
        TbdLog(TBCT_INFO, 1, u"Total time elapsed: %d ms", elapsed);
        ConsolePrint(CONSOLE_INFO, "Total time elapsed: %d ms.\r\n", elapsed);
        SetFwDownloadValue(u"UpdateTime", elapsed);

        // 12.
        DWORD secondary = 0;
        GetErrorText(0, &secondary);
        const DWORD code = FinalStatusCode(result, secondary, info);
        if (SetFwDownloadErr(code))
            TbdLog(TBCT_INFO, 1, u"FW update status in registry set to %d - 0x%x", code, code);
        else
            TbdLog(TBCT_INFO, 1, u"Failed to set final FW update status in registry");

        // 13.
        SetFwDownloadValue(u"Error", result);
        SetFwDownloadValue(u"UpdateInProgress", 0);
        if (!SignalFwUpdateCompleteEvent())
            TbdLog(TBCT_INFO, 1, u"Failed to set global event %s", kCompleteEventName);
    }

end:
    // 14.
    if (!g_bQuiet.load() && !hDlg && !cmd.HasOption(u"-a")) {
        // The mutex is still held during this wait, so a window left at the prompt continues to
        // block a second instance.
        ConsolePrint(CONSOLE_PROGRESS, "Press Enter to continue ... ");
        ConsoleReadChar();
    }
    // Posted rather than sent, so the thread can finish without waiting for the dialog to close.
    if (cmd.HasOption(u"-a") && hDlg) PostMessageW(hDlg, WM_CLOSE, 0, 0);
    if (mutexTaken) CloseInstanceMutex();
    TbdLog(TBCT_INFO, 1, u"FWUpdateThread exit:%d", result);
    // The log closes after the exit line is written, and only if this run opened it; the -v and
    // second-instance exits come here without one.
    if (logOpen) TbdUninitialize();
    return result;
}
