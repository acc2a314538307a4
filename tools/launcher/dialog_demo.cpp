// The dialog demo: an emulated program with a modeless progress dialog and
// a worker thread that reports into it as an updater would.
#include "dialog_demo.h"

#include <cstdio>

#include "ce/liveview.h"
#include "launcher_common.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "windows.h"

namespace launcher {

namespace {

constexpr int kEdit = 1003, kList = 1001, kBar = 1002, kClose = 1000;

ce::ui::DialogTemplate DemoTemplate() {
    ce::ui::DialogTemplate t;
    t.style = DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 228;
    t.cy = 214;
    t.caption = u"Dialog demo";
    t.items = {
        {u"EDIT", u"", kEdit, 7, 14, 214, 14, ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_VISIBLE},
        {u"LISTBOX", u"", kList, 7, 32, 214, 137, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_VISIBLE | WS_TABSTOP},
        {u"msctls_progress32", u"", kBar, 7, 174, 214, 14, WS_BORDER | WS_VISIBLE},
        {u"BUTTON", u"Close", kClose, 88, 192, 50, 14, BS_PUSHBUTTON | WS_DISABLED | WS_VISIBLE | WS_TABSTOP},
    };
    return t;
}

// Shared by DemoMain and its worker thread. It lives on DemoMain's stack, so DemoMain must not
// return before the worker has ended.
struct Demo {
    HWND dlg = nullptr;
    bool autoClose = false;
};

BOOL CALLBACK DemoProc(HWND h, UINT m, WPARAM wp, LPARAM) {
    switch (m) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        // Esc arrives as IDCANCEL and closes the dialog at any time. Other clicks, including the
        // IDOK that Enter can produce, count only once the worker has enabled Close.
        if (HIWORD(wp) == BN_CLICKED && (LOWORD(wp) == IDCANCEL || IsWindowEnabled(GetDlgItem(h, kClose))))
            PostMessageW(h, WM_CLOSE, 0, 0);
        return TRUE;
    case WM_CLOSE:
        // The dialog is modeless, so it is destroyed rather than ended with EndDialog; WM_DESTROY
        // then posts the quit message that stops DemoMain's loop.
        DestroyWindow(h);
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

// Runs beside the dialog's thread. Each sent message blocks until DemoMain's loop lets it through,
// so that loop must keep running. Returns 1 when the dialog vanished under it.
DWORD Worker(LPVOID p) {
    auto *d = static_cast<Demo *>(p);
    const char16_t *steps[] = {u"Checking modem mode ...", u"Switching device to boot & hold mode ...",
                               u"Checking device running in boot & hold mode ...", u"Downloading firmware ...",
                               u"Resetting device ..."};
    for (const char16_t *s : steps) {
        // LB_ADDSTRING answers the new index, which is 0 for the first string, so a zero counts as
        // failure only when the window is gone too.
        if (!SendDlgItemMessageW(d->dlg, kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)) && !IsWindow(d->dlg))
            return 1;
        // Five passes of 4 add 20 for each step, so the five steps fill the bar to exactly 100.
        for (int pct = 0; pct < 20; pct += 4) {
            Sleep(150);
            if (!PostMessageW(GetDlgItem(d->dlg, kBar), PBM_DELTAPOS, 4, 0)) return 1;
        }
    }
    SetDlgItemTextW(d->dlg, kEdit, u"Firmware download successful");
    EnableWindow(GetDlgItem(d->dlg, kClose), TRUE);
    if (d->autoClose) {
        Sleep(200);  // the posted progress is handled by then
        std::fputs(ce::ui::RenderWindow(d->dlg).c_str(), stdout);
        PostMessageW(d->dlg, WM_CLOSE, 0, 0);
    }
    return 0;
}

int DemoMain(bool autoClose) {
    InitCommonControls();
    Demo d;
    d.autoClose = autoClose;
    d.dlg = ce::ui::CreateDialogFromTemplate(nullptr, DemoTemplate(), nullptr, DemoProc, 0);
    if (!d.dlg) return static_cast<int>(GetLastError());
    SetWindowPos(d.dlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Range and first text are set before the worker exists, so they cannot overwrite what it
    // reports.
    SendDlgItemMessageW(d.dlg, kBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SetDlgItemTextW(d.dlg, kEdit, u"Firmware update incomplete");
    HANDLE t = CreateThread(nullptr, 0, Worker, &d, 0, nullptr);
    MSG m;
    // GetMessageW gives 0 on quit and -1 on error; both end the loop.
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
        if (!IsDialogMessageW(d.dlg, &m)) DispatchMessageW(&m);
    // Closing early ends the loop while the worker may still be using d; it notices the missing
    // window at its next report.
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return static_cast<int>(code);
}

}  // namespace

int RunDialogDemo(bool autoClose) {
    ce::ui::LiveView view;
    // Without a live view nobody can press Close, so DemoMain is then told to close by itself.
    bool live = !autoClose && view.Start();
    int rc = ce::RunProcess(u"\\Windows\\DialogDemo.exe", u"", [&](const std::u16string &) {
        return DemoMain(!live);
    });
    view.Stop();
    if (rc == 0)
        Result("dialog demo: SUCCESS - the worker filled the progress dialog to its end");
    else
        Result("dialog demo: FAILURE - the worker stopped early (%d)", rc);
    return rc;
}

}  // namespace launcher
