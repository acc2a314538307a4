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
    // A person ends a live run when they like; a driven one ends once its
    // driver closed the window, or it is given up.
    DWORD rc = 1;
    if (WaitForSingleObject(process, live ? INFINITE : kDrivenEndMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &rc);
    else
        std::printf("%s did not end within %u s of its driver's end\n", Narrow(program.image).c_str(),
                    static_cast<unsigned>(kDrivenEndMs / 1000));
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
