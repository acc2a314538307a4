// celaunch --run ApiExerciser.exe: plugs a simulated module in application
// mode (Wanbridge attaches it; the module answers the modem API library's
// vendor service) and runs ApiExerciser on the device. With a terminal its
// dialog is shown live (F10 presses the caption's OK); without one, or with
// --auto, the UI driver connects and runs the device connectivity category
// and the screens are printed.
#include "apx_run.h"

#include <cstdio>

#include "ce/ui_driver.h"
#include "default_card.h"
#include "dialog_program.h"
#include "exerciserdlg.h"
#include "launcher_common.h"
#include "ulvo_app_module.h"
#include "windows.h"

namespace launcher {

namespace {

// Waits until the status list shows `line` (up to 60 s); false when it did not.
bool WaitForStatus(const ce::ui::Driver &d, const std::u16string &line) {
    return WaitUntil(
        [&] {
            const int rows = d.Rows(IDC_STATUS_LIST);
            for (int i = 0; i < rows; ++i)
                if (d.Cell(IDC_STATUS_LIST, i, 1) + d.Cell(IDC_STATUS_LIST, i, 2) == line) return true;
            return false;
        },
        60000);
}

// Ticks the device connectivity category but the disconnect and the crash
// request, gives DUZAZO2kConnect the module's device ID, runs it and prints the screens.
void Drive(HWND top) {
    ce::ui::Driver d(top);
    d.Sync();
    if (!WaitForStatus(d, u"Ready; use API functions to connect to device")) std::puts("ApiExerciser did not get ready");
    std::fputs(d.Render().c_str(), stdout);
    d.TickTreeItem(IDC_FUNC_TREE, u"Device Connectivity");
    d.TickTreeItem(IDC_FUNC_TREE, u"Device Connectivity/DUZAZODisconnect");
    d.TickTreeItem(IDC_FUNC_TREE, u"Device Connectivity/InvokeApiCrash");
    d.ClickTreeItem(IDC_FUNC_TREE, u"Device Connectivity/DUZAZO2kConnect");
    d.ClickCell(IDC_PARAM_LIST, 0, 1);
    d.Press(VK_BACK);  // the default "0" goes
    d.Type(u"ULVO-SIM-0001");
    d.Press(VK_RETURN);
    d.Click(IDC_EXECUTE);
    if (!WaitForStatus(d, u"Execution complete")) std::puts("the run did not complete");
    d.Sync();
    Sleep(200);
    std::fputs(d.Render().c_str(), stdout);
    std::puts("status list:");
    const int rows = d.Rows(IDC_STATUS_LIST);
    for (int i = 0; i < rows; ++i)
        std::printf("  %-2s %s\n", Narrow(d.Cell(IDC_STATUS_LIST, i, 1)).c_str(),
                    Narrow(d.Cell(IDC_STATUS_LIST, i, 2)).c_str());
    d.CaptionOk();
}

}  // namespace

int RunApiExerciserDemo(const std::u16string &commandLine, bool autoDrive) {
    int rc;
    {
        UlvoAppModule module;
        module.Ulvo()->With(apxrig::SetDefaultCard);  // the card the program's defaults expect
        RegisterApiExerciserResources();
        rc = RunDialogProgram({kApiExerciserImage, commandLine, ApiExerciserMain,
                               [] { return ce::ui::Driver::WaitForWindow(u"ApiExerciser"); }, Drive},
                              autoDrive);
        std::printf("module calls: %zu (connects %u)\n", module.Ulvo()->Calls().size(), module.Ulvo()->State().connects);
    }
    std::printf("ApiExerciser ended: %d\n", rc);
    return rc;
}

}  // namespace launcher
