// The framework demo: a modal dialog program on the application framework,
// shown live on the terminal; without one (or with --auto) the UI driver
// works it as a person would and its rendering is printed.
#include <cstdio>

#include "ce/liveview.h"
#include "launcher_common.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "dialog_demo.h"
#include "fw_demo.h"
#include "windows.h"

namespace launcher {

namespace {

// Ticks a category, edits a value, presses Execute and prints each screen.
void Drive(HWND top) {
    using namespace fwdemo;
    ce::ui::Driver d(top);
    d.Sync();
    d.TickTreeItem(IDC_TREE, u"Alpha");
    d.ClickTreeItem(IDC_TREE, u"Alpha");
    d.ClickCell(IDC_PARAMS, 1, 1);
    d.Type(u"-x");
    std::fputs(d.Render().c_str(), stdout);
    d.Press(VK_RETURN);
    d.Click(IDC_EXECUTE);
    std::fputs(d.Render().c_str(), stdout);
    d.CaptionOk();
}

}  // namespace

int RunFrameworkDemo(bool autoClose) {
    fwdemo::RegisterDemo();
    ce::ui::LiveView view;
    bool live = !autoClose && view.Start();
    HANDLE p = ce::StartProcess(u"\\Windows\\FwDemo.exe", u"", [](const std::u16string &) {
        fwdemo::CDemoApp app(u"FwDemo");
        AfxWinMain(nullptr, u"");
        return static_cast<int>(app.result);
    });
    if (!p) return 1;
    if (!live) {
        HWND top = ce::ui::Driver::WaitForWindow(u"Demo");
        if (top) Drive(top);
    }
    WaitForSingleObject(p, INFINITE);
    DWORD rc = 0;
    GetExitCodeProcess(p, &rc);
    CloseHandle(p);
    view.Stop();
    if (rc == IDOK)
        Result("framework demo: SUCCESS - the dialog ended through its OK");
    else
        Result("framework demo: FAILURE - the dialog ended with %lu, not through its OK", static_cast<unsigned long>(rc));
    return rc == IDOK ? 0 : 1;
}

}  // namespace launcher
