// Runs one of the kit's dialog programs as an emulated process, shown live on
// the terminal or worked by the UI driver.
#pragma once

#include <functional>
#include <string>

#include "ce/platform.h"
#include "windows.h"

namespace launcher {

struct DialogProgram {
    std::u16string image;  // \Windows\<Name>.exe
    std::u16string commandLine;
    ce::ProcessMain entry;
    std::function<HWND()> findWindow;  // the program's window, null when it did not come
    std::function<void(HWND)> drive;   // works the window as a person would, and closes it
};

// With a terminal and without `autoDrive` the program's windows are shown
// live (the person at the terminal ends it), its message boxes too, each
// when the program shows it, and the program waits for the person's answer;
// otherwise `drive` works its window and the boxes are answered at once.
// Once it ended, the message boxes it showed are printed. Returns its exit
// code (1 when it did not start, or when a driven program did not end within
// kDrivenEndMs of platform time: it is then left to the device's shutdown).
constexpr DWORD kDrivenEndMs = 120000;
int RunDialogProgram(const DialogProgram &program, bool autoDrive);

// Polls (100 ms, platform clock) until `done` answers true; false after `ms`.
bool WaitUntil(const std::function<bool()> &done, DWORD ms);

}  // namespace launcher
