// Flashwright's program entry and its progress dialog.
#include <vector>

#include "ce/ui.h"
#include "console.h"
#include "fwstatus.h"
#include "modem.h"
#include "toolboxdebug.h"

namespace {
// The template gives its controls these ids, and the dialog procedure and WinMain find them again
// through GetDlgItem, so both sides must use the same constants.
constexpr int kProgressDialogId = 102;
constexpr int IDC_CLOSE = 1000;
constexpr int IDC_STATUS_LIST = 1001;
constexpr int IDC_PROGRESS = 1002;
constexpr int IDC_FINAL_STATUS = 1003;

// Builds the dialog in code, with positions and sizes in dialog units. Close starts disabled;
// ProgressDialogProc enables it once a status other than 0 arrives.
ce::ui::DialogTemplate ProgressDialogTemplate() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | WS_VISIBLE | DS_SETFONT;
    t.cx = 228;
    t.cy = 214;
    t.caption = u"PXN";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    t.items = {
        {u"EDIT", u"", IDC_FINAL_STATUS, 7, 14, 214, 14, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_VISIBLE},
        {u"LISTBOX", u"", IDC_STATUS_LIST, 7, 32, 214, 137, LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_BORDER | WS_VSCROLL | WS_VISIBLE},
        {u"msctls_progress32", u"", IDC_PROGRESS, 7, 174, 214, 14, WS_BORDER | WS_VISIBLE},
        {u"BUTTON", u"Close", IDC_CLOSE, 88, 192, 50, 14, BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP | WS_VISIBLE},
    };
    return t;
}
}  // namespace

// CreateDialogParamW in WinMain asks for this id under the same instance handle, so the template
// has to be registered before a run with -gui.
void RegisterProgressDialog(HINSTANCE hInstance) {
    ce::ui::RegisterDialogTemplate(hInstance, kProgressDialogId, ProgressDialogTemplate());
}

void RegisterFlashwrightResources() {
    ce::system::VersionInfo v;
    v.fileVersion[0] = 1;
    v.fileVersion[1] = 0;
    v.fileVersion[2] = 0;
    v.fileVersion[3] = 1;
    ce::system::RegisterVersionInfo(u"Flashwright.exe", v);
    ce::ui::RegisterDialogTemplate(u"Flashwright.exe", kProgressDialogId, ProgressDialogTemplate());
}

// Turns the update messages into control changes. It returns TRUE for what it handled and FALSE to
// leave a message to the dialog manager.
BOOL ProgressDialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The test against 0 keeps message 0 from matching an identifier that still holds 0, since
    // WinMain creates the dialog before it calls RegisterFwUpdateMessages.
    if (msg == TAVREL_WM_FWUPDATE_STATUS && msg != 0) {
        const DWORD code = static_cast<DWORD>(wParam);
        WCHAR text[64];
        switch (code) {
        case 0: StrCopyW(text, u"Firmware download incomplete", static_cast<size_t>(64)); break;
        case 1: StrCopyW(text, u"Firmware download successful", static_cast<size_t>(64)); break;
        case 5001: StrCopyW(text, u"Firmware file not found!", static_cast<size_t>(64)); break;
        case 5082: StrCopyW(text, u"Module mode check failed.", static_cast<size_t>(64)); break;
        default: StrPrintfW(text, 64, u"Firmware download error:%d", code); break;
        }
        // Status 0 leaves Close disabled; any other code, success or error, enables it.
        if (code != 0) {
            HWND close = GetDlgItem(hDlg, IDC_CLOSE);
            EnableWindow(close, TRUE);
            // The dialog's only button: with nothing else focused it takes
            // the focus, so that it shows it and Enter and Space press it.
            HWND focus = GetFocus();
            if (!focus || !IsChild(hDlg, focus)) SetFocus(close);
        }
        SetDlgItemTextW(hDlg, IDC_FINAL_STATUS, text);
        return TRUE;
    }
    if (msg == TAVREL_WM_FWUPDATE_STATE && msg != 0) {
        // wParam carries the address of the text, so the text must still exist when this message
        // is handled. The list box keeps its own copy.
        SendDlgItemMessageW(hDlg, IDC_STATUS_LIST, LB_ADDSTRING, 0, static_cast<LPARAM>(wParam));
        return TRUE;
    }
    if (msg == TAVREL_WM_FWUPDATE_PROGRESS && msg != 0) {
        HWND bar = GetDlgItem(hDlg, IDC_PROGRESS);
        // The range goes in before the position, because the bar limits a position to its current
        // range. The total travels as a 16-bit value, so it must not exceed 65535.
        PostMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, static_cast<WORD>(lParam)));
        PostMessageW(bar, PBM_SETPOS, wParam, 0);
        return TRUE;
    }
    switch (msg) {
    case WM_INITDIALOG: return TRUE;
    case WM_COMMAND:
        // The control id is not looked at: a notification code of 0, which a button click has,
        // closes the dialog. List box and edit notifications carry other codes.
        if (HIWORD(wParam) == 0) PostMessageW(hDlg, WM_CLOSE, 0, 0);
        return TRUE;
    // DestroyWindow brings WM_DESTROY, whose quit message makes GetMessageW return 0 and so ends
    // the loop in WinMain.
    case WM_CLOSE: DestroyWindow(hDlg); return TRUE;
    case WM_DESTROY: PostQuitMessage(0); return TRUE;
    default: return FALSE;
    }
}

int WinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int) {
    g_hInstance = hInstance;
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // lpCmdLine lacks the program name, so it is put back as argument 0, quoted because its path
    // may hold spaces. With an empty command line the split yields just that one argument, and
    // argc is 1.
    std::u16string joined = u"\"" + std::u16string(path) + u"\" " + std::u16string(lpCmdLine ? lpCmdLine : u"");
    std::vector<std::u16string> args = SplitCommandLine(joined);
    // These pointers lead into the strings of args, so args must not change or go away while the
    // thread uses them. The closing null is not counted in argc.
    std::vector<WCHAR *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    // Matched before the update thread lower-cases the arguments.
    CCmdLine cmd;
    cmd.Parse(args);
    g_bQuiet.store(cmd.HasOption(u"-silent"));
    HWND hDlg = nullptr;
    if (cmd.HasOption(u"-gui")) {
        InitCommonControls();
        hDlg = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(kProgressDialogId), nullptr, ProgressDialogProc, 0);
        if (!hDlg) {
            DWORD err = GetLastError();
            WCHAR text[64];
            StrPrintfW(text, 64, u"CreateDialogParam error 0x%x", err);
            MessageBoxW(nullptr, text, u"CreateDialogParam", MB_ICONEXCLAMATION);
            return static_cast<int>(err);
        }
        SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    } else if (!g_bQuiet.load()) {
        TbdLog(TBCT_INFO, 1, u"Running in no GUI mode");
    }
    // The window handle and the message identifiers are set before the thread starts, so that it
    // finds them ready.
    g_hDlg = hDlg;
    RegisterFwUpdateMessages();

    UpdateThreadParams params{argc, argv.data(), hDlg};
    HANDLE hThread = CreateThread(nullptr, 0, FWUpdateThread, &params, 0, nullptr);
    if (!hThread) {
        DWORD err = GetLastError();
        if (hDlg)
            MessageBoxW(nullptr, u"Failed to create work thread", u"Firmware Update Tool", MB_ICONEXCLAMATION);
        else if (!g_bQuiet.load())
            TbdLog(TBCT_INFO, 3, u"ERROR:failed to create FWUpdateThread");
        return static_cast<int>(err);
    }
    if (hDlg) {
        HWND bar = GetDlgItem(hDlg, IDC_PROGRESS);
        PostMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        PostMessageW(bar, PBM_SETPOS, 0, 0);
        ShowWindow(hDlg, SW_SHOW);
        UpdateWindow(hDlg);
        SetDlgItemTextW(hDlg, IDC_FINAL_STATUS, u"Firmware update incomplete");
        MSG msg;
        for (;;) {
            BOOL r = GetMessageW(&msg, nullptr, 0, 0);
            if (r == 0) break;
            if (r < 0) {
                // The run cannot be followed any more: the program ends here.
                DWORD err = GetLastError();
                CloseHandle(hThread);
                return static_cast<int>(err);
            }
            // IsDialogMessageW handles the keyboard moves between controls and dispatches what it
            // takes, so only the remaining messages are dispatched here.
            if (!IsDialogMessageW(hDlg, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // Closing the dialog does not end the program: it waits here for the thread, which works with
    // params and argv from this stack frame. The thread's exit code becomes the program's.
    WaitForSingleObject(hThread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(hThread, &code);
    CloseHandle(hThread);
    g_hDlg = nullptr;
    return static_cast<int>(code);
}

int FlashwrightMain(const std::u16string &commandLine) {
    // WinMain takes a writable string, so it gets a local copy that lives until WinMain returns.
    std::u16string line = commandLine;
    return WinMain(GetModuleHandleW(nullptr), nullptr, line.data(), SW_SHOW);
}
