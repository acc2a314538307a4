// celaunch --run ApiExerciser.exe: plugs a simulated module in application
// mode (Wanbridge attaches it; the module answers the modem API library's
// vendor service) and runs ApiExerciser on the device. With a terminal its
// dialog is shown live (F10 presses the caption's OK); without one, or with
// --auto, the UI driver connects and runs the device connectivity category
// and the screens are printed.
#include "apx_run.h"

#include <cstdio>
#include <memory>

#include "ce/liveview.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "ce/usb_bus.h"
#include "exerciserdlg.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_serial.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/ulvo_module.h"
#include "launcher_common.h"
#include "windows.h"

namespace launcher {

namespace {

// Waits until the status list shows `line` (up to 60 s); false when it did not.
bool WaitForStatus(const ce::ui::Driver &d, const std::u16string &line) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 60000) {
        const int rows = d.Rows(IDC_STATUS_LIST);
        for (int i = 0; i < rows; ++i)
            if (d.Cell(IDC_STATUS_LIST, i, 1) + d.Cell(IDC_STATUS_LIST, i, 2) == line) return true;
        Sleep(100);
    }
    return false;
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
    // The module: application mode, with the modem API library's vendor service.
    if (!kit::sim::LoadWanbridgeRegistry())
        std::fprintf(stderr, "celaunch: the registry profile %s did not load whole\n", kit::sim::WanbridgeRegistryFile());
    auto personality = std::make_shared<kit::sim::AppModePersonality>();
    personality->SetFunction(3, std::make_shared<kit::sim::AtFunction>());
    personality->SetFunction(2, std::make_shared<kit::sim::NmeaFunction>());
    auto ulvo = kit::sim::ulvo::UlvoModule::Install(personality->QmiPtr());
    auto device = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15, personality);
    std::printf("plugging a 9x15 module in application mode\n");
    ce::usb::Plug(device);
    ce::usb::WaitAttached(device, 30000);
    // Wanbridge makes QMI1:, through which the library reaches the module.
    const DWORD start = GetTickCount();
    HANDLE probe = INVALID_HANDLE_VALUE;
    while (GetTickCount() - start < 30000) {
        probe = CreateFileW(u"QMI1:", GENERIC_READ | GENERIC_WRITE, 0x00400000, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe != INVALID_HANDLE_VALUE) break;
        Sleep(100);
    }
    if (probe == INVALID_HANDLE_VALUE) {
        std::puts("QMI1: did not appear");
    } else {
        CloseHandle(probe);
        std::puts("QMI1: ready");
    }

    ce::ui::LiveView view;
    const bool live = !autoDrive && view.Start();
    RegisterApiExerciserResources();
    CreateDirectoryW(u"\\Windows", nullptr);
    std::printf("running \\Windows\\ApiExerciser.exe\n");
    std::fflush(stdout);
    HANDLE process = ce::StartProcess(kApiExerciserImage, commandLine, ApiExerciserMain);
    if (!process) return 1;
    if (!live) {
        HWND top = ce::ui::Driver::WaitForWindow(u"ApiExerciser");
        if (top) Drive(top);
    }
    WaitForSingleObject(process, INFINITE);
    DWORD rc = 0;
    GetExitCodeProcess(process, &rc);
    CloseHandle(process);
    view.Stop();
    std::printf("module calls: %zu (connects %u)\n", ulvo->Calls().size(), ulvo->State().connects);
    ce::usb::Unplug(device);
    ce::usb::WaitDetached(device, 30000);
    std::printf("ApiExerciser ended: %lu\n", static_cast<unsigned long>(rc));
    return static_cast<int>(rc);
}

}  // namespace launcher
