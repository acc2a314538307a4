// Flashwright's shell: status reporting (console, dialog, registry, events),
// the single-instance mutex, the update thread and the program entry.
#pragma once

#include <string>
#include <vector>

#include "update_request.h"
#include "windows.h"

inline constexpr const WCHAR *kFwDownloadKey = u"Software\\Tavrel Inc\\FwDownload";
inline constexpr const WCHAR *kQdlKey = u"Software\\Tavrel Inc\\QDL";
inline constexpr const WCHAR *kStartEventName = u"Global\\ZeqFwDwn_Start";
inline constexpr const WCHAR *kCompleteEventName = u"Global\\ZeqFwDwn_Complete";
inline constexpr const WCHAR *kInstanceMutexName = u"Global\\TavrelPxn";

// Holder of one open registry key.
class CRegistryKey {
public:
    CRegistryKey() = default;
    ~CRegistryKey();
    CRegistryKey(const CRegistryKey &) = delete;
    CRegistryKey &operator=(const CRegistryKey &) = delete;
    bool Open(HKEY root, const WCHAR *path, REGSAM access);
    bool WriteDword(const WCHAR *name, DWORD value);

private:
    HKEY m_hKey = nullptr;
};

struct UpdateThreadParams {
    int argc;
    WCHAR **argv;
    HWND hDlg;
};

// Registered window messages.
extern UINT TAVREL_WM_FWUPDATE_STATUS;
extern UINT TAVREL_WM_FWUPDATE_STATE;
extern UINT TAVREL_WM_FWUPDATE_PROGRESS;
void RegisterFwUpdateMessages();

extern HWND g_hDlg;
extern HINSTANCE g_hInstance;

bool SetFwDownloadValue(const WCHAR *name, DWORD value);
bool SetFwDownloadErr(DWORD code);
bool InitFwDownloadValues();
bool SignalFwUpdateBeginEvent();
bool SignalFwUpdateCompleteEvent();
bool IsAnotherInstanceRunning();
void CloseInstanceMutex();
bool GetFileVersionText(const WCHAR *modulePath, char *buffer, size_t size);
void OpenUpdateLog(const WCHAR *fileName);
void ReportStatus(DWORD code);
void ReportProgress(DWORD done, DWORD total);
// The final status code stored for a run's result (1 success, else 5000 + r,
// or the module's own result code for a failed final status check).
DWORD FinalStatusCode(DWORD result, DWORD secondary, const UpdateInfo &info);
void PrintFinalReport(DWORD result, const UpdateInfo &info);
DWORD WINAPI FWUpdateThread(LPVOID param);

// Texts of the status codes: log line, console line, status-list line.
struct StatusText {
    const WCHAR *log;
    const char *console;
    const WCHAR *list;
};
const StatusText *GetStatusText(DWORD code);

// The progress dialog (template 102) and its procedure.
BOOL ProgressDialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
void RegisterProgressDialog(HINSTANCE hInstance);

// The program entry and its adapter over the platform's process start.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
int FlashwrightMain(const std::u16string &commandLine);
// CE path under which the program runs.
inline constexpr const char16_t *kFlashwrightImage = u"\\Windows\\Flashwright.exe";
// Registers the program's resources (version, dialog template) with the platform.
void RegisterFlashwrightResources();

// Runs Flashwright as an emulated process on the booted device with the
// given command line (arguments after the program name) and returns its
// exit code.
int RunFlashwright(const std::u16string &commandLine);
// Joins Linux arguments into one command line (arguments holding a blank are quoted).
std::u16string JoinArguments(int argc, char **argv, int first);
