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

// Adds `what` to a "; "-separated list.
void Add(std::string &list, const std::string &what) { list += (list.empty() ? "" : "; ") + what; }

// Ticks the device connectivity category but the disconnect and the crash
// request, gives DUZAZO2kConnect the module's device ID, runs it and prints
// the screens. `out` gets the totals lines the run showed and what the
// driver could not do.
void Drive(HWND top, RunOutcome &out) {
    ce::ui::Driver d(top);
    d.Sync();
    if (!WaitForStatus(d, u"Ready; use API functions to connect to device")) {
        std::puts("ApiExerciser did not get ready");
        Add(out.failure, "ApiExerciser did not get ready");
    }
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
    if (!WaitForStatus(d, u"Execution complete")) {
        std::puts("the run did not complete");
        Add(out.failure, "the run did not complete");
    }
    d.Sync();
    Sleep(200);
    std::fputs(d.Render().c_str(), stdout);
    std::puts("status list:");
    const int rows = d.Rows(IDC_STATUS_LIST);
    for (int i = 0; i < rows; ++i) {
        const std::string text = Narrow(d.Cell(IDC_STATUS_LIST, i, 2));
        std::printf("  %-2s %s\n", Narrow(d.Cell(IDC_STATUS_LIST, i, 1)).c_str(), text.c_str());
        // The engine's totals lines ("DEV total: 7, errors: 0"), one per category that ran.
        if (text.find(" total: ") != std::string::npos) Add(out.shown, text);
        // The category's connection to the module: without it its tests say nothing.
        if (text.rfind("DUZAZOConnect failed", 0) == 0)
            Add(out.failure, "ApiExerciser could not connect to the module (" + text + ")");
    }
    if (out.shown.empty()) Add(out.failure, "the status list shows no totals");
    d.CaptionOk();
}

}  // namespace

RunOutcome RunApiExerciserDemo(const std::u16string &commandLine, bool autoDrive, const ModuleSetup &setup) {
    RunOutcome out;
    {
        UlvoAppModule module;
        if (!module.Ready()) Add(out.failure, "the module's QMI1: did not appear");
        module.Ulvo()->With(apxrig::SetDefaultCard);  // the card the program's defaults expect
        if (setup) setup(*module.Ulvo());
        RegisterApiExerciserResources();
        out.code = RunDialogProgram({kApiExerciserImage, commandLine, ApiExerciserMain,
                                     [&out] {
                                         HWND top = ce::ui::Driver::WaitForWindow(u"ApiExerciser");
                                         if (!top) Add(out.failure, "ApiExerciser's window did not come");
                                         return top;
                                     },
                                     [&out](HWND top) { Drive(top, out); }},
                                    autoDrive);
        std::printf("module calls: %zu (connects %u)\n", module.Ulvo()->Calls().size(), module.Ulvo()->State().connects);
    }
    std::printf("ApiExerciser ended: %d\n", out.code);
    return out;
}

}  // namespace launcher
