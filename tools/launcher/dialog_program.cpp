#include "dialog_program.h"

#include <cstdio>

#include "ce/liveview.h"
#include "ce/sysinfo.h"
#include "launcher_common.h"

namespace launcher {

int RunDialogProgram(const DialogProgram &program, bool autoDrive) {
    ce::ui::LiveView view;
    const bool live = !autoDrive && view.Start();
    // The terminal belongs to the live view: event lines go under its
    // windows and are printed once it ended.
    if (live) SetEventSink([&view](const std::string &line) { view.Event(line); });
    CreateDirectoryW(u"\\Windows", nullptr);
    std::printf("running %s\n", Narrow(program.image).c_str());
    std::fflush(stdout);
    ce::system::ClearMessageBoxes();
    HANDLE process = ce::StartProcess(program.image, program.commandLine, program.entry);
    if (!process) return 1;
    if (!live) {
        if (HWND top = program.findWindow()) program.drive(top);
    }
    WaitForSingleObject(process, INFINITE);
    DWORD rc = 0;
    GetExitCodeProcess(process, &rc);
    CloseHandle(process);
    view.Stop();
    SetEventSink({});
    for (auto &line : view.TakeEvents()) std::printf("%s\n", line.c_str());
    PrintMessageBoxes();
    return static_cast<int>(rc);
}

bool WaitUntil(const std::function<bool()> &done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= ms) return false;
        Sleep(100);
    }
    return true;
}

}  // namespace launcher
