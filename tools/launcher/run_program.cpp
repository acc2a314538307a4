/*
 * Runs one named program to its end and turns the outcome into a result line and an exit status.
 * RunProgram hands ApiExerciser and the applets to their own drivers and runs Flashwright itself,
 * whose dialog is either shown by the live view or worked by a DialogWatch thread. The caller
 * passes the returned RunOutcome to ReportRun, which words the line. While the live view is up,
 * console and event lines are collected and printed once it has stopped.
 */
#include "run_program.h"

#include "applet_run.h"
#include "apx_run.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "ce/liveview.h"
#include "ce/ui.h"
#include "console.h"
#include "flows.h"
#include "fwstatus.h"
#include "launcher_common.h"
#include "windows.h"

namespace launcher {

namespace {

// The keys an installed device holds for the updater's status values.
void InstallStatusKeys() {
    for (const WCHAR *path : {kFwDownloadKey, kQdlKey}) {
        // Opens the key when it already exists, so a repeated run keeps the values in it.
        HKEY h = nullptr;
        DWORD disp = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp) ==
            ERROR_SUCCESS)
            RegCloseKey(h);
    }
}

bool HasGuiOption(const std::u16string &line) {
    // The "x " stands where the program name would. Only a whole argument counts: "-guide" does
    // not match.
    for (auto &arg : SplitCommandLine(u"x " + line))
        if (arg == u"-gui") return true;
    return false;
}

// Without the live view: keeps the dialog's latest rendering and, once the
// run has its final status, presses Close for the user.
struct DialogWatch {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::string last;
    // Set before the thread starts and from then on touched only by that thread, so it needs no
    // lock.
    bool pressClose = false;

    static DWORD WINAPI Run(LPVOID p) {
        auto *w = static_cast<DialogWatch *>(p);
        uint64_t seen = ~0ull;
        while (!w->stop.load()) {
            // Read before rendering: a change that comes in meanwhile differs from `seen` on the
            // next pass and is rendered then.
            uint64_t changes = ce::ui::ChangeCount();
            auto windows = ce::ui::TopLevelWindows(true);
            if (!windows.empty() && changes != seen) {
                seen = changes;
                std::string text = ce::ui::RenderWindow(windows.front());
                std::lock_guard lk(w->lock);
                if (!text.empty()) w->last = text;
            }
            // Control 1000 becoming enabled is the sign that the dialog can be closed. The window
            // is rendered once more before the key, as it may be gone afterwards.
            if (w->pressClose && !windows.empty() && IsWindowEnabled(GetDlgItem(windows.front(), 1000))) {
                Sleep(200);
                std::string text = ce::ui::RenderWindow(windows.front());
                {
                    std::lock_guard lk(w->lock);
                    if (!text.empty()) w->last = text;
                }
                ce::ui::PressKey(windows.front(), VK_RETURN);
                w->pressClose = false;
            }
            Sleep(100);
        }
        return 0;
    }
};

bool IsProgram(const std::string &program, const char *name) {
    // Letter case is ignored and ".exe" is optional: "flashwright" and "FLASHWRIGHT.EXE" both
    // match.
    return !strcasecmp(program.c_str(), name) || !strcasecmp(program.c_str(), (std::string(name) + ".exe").c_str());
}

}  // namespace

bool IsDialogProgram(const std::string &program) { return IsProgram(program, "ApiExerciser") || IsApplet(program); }

bool IsKnownProgram(const std::string &program) { return IsProgram(program, "Flashwright") || IsDialogProgram(program); }

std::string KnownProgramNames() {
    // A fixed text, so a program added to IsKnownProgram has to be added here too.
    return "Flashwright.exe, ApiExerciser.exe, FirmwarePicker.exe, Simwarden.exe, Presetdial.exe";
}

int ReportRun(const std::string &program, const RunOutcome &outcome) {
    // Flashwright's exit code is its update's result; a dialog program's
    // tells only how its dialog ended, so the line carries what it showed.
    const bool updater = IsProgram(program, "Flashwright");
    const std::string ended = "ended with exit code " + std::to_string(outcome.code) +
                              (updater && outcome.code == 0 ? " (success)" : "") +
                              (outcome.shown.empty() ? "" : "; " + outcome.shown);
    if (outcome.failure.empty()) {
        Result("run %s: %s", program.c_str(), ended.c_str());
        return outcome.code;
    }
    Result("run %s: FAILURE - %s; %s", program.c_str(), outcome.failure.c_str(), ended.c_str());
    // With a driver failure, code 0 becomes 1 while code 6 stays 6.
    return outcome.code != 0 ? outcome.code : 1;
}

RunOutcome RunProgram(const std::string &program, const std::u16string &commandLine, const ModuleSetup &setup) {
    const bool autoDrive = commandLine.find(u"--auto") != std::u16string::npos;
    if (IsProgram(program, "ApiExerciser")) return RunApiExerciserDemo(commandLine, autoDrive, setup);
    if (IsApplet(program)) return RunApplet(program, autoDrive, setup);
    if (!IsProgram(program, "Flashwright")) {
        std::fprintf(stderr, "celaunch: unknown program %s (one of %s)\n", program.c_str(), KnownProgramNames().c_str());
        // `failure` stays empty, so ReportRun gives a plain "ended with exit code 2".
        return {2, {}, {}};
    }
    InstallStatusKeys();
    const bool gui = HasGuiOption(commandLine);
    ce::ui::LiveView view;
    // The view is started only for -gui; when it does not start, DialogWatch takes over.
    const bool live = gui && view.Start();
    std::string console;
    std::mutex consoleLock;
    if (live) {
        // The terminal belongs to the live view: the console lines follow it,
        // event lines too (and show under its windows meanwhile).
        SetConsoleSink([&](const std::string &s) {
            std::lock_guard lk(consoleLock);
            console += s;
        });
        SetEventSink([&](const std::string &line) {
            // Called before the lock is taken, so consoleLock is not held while the view works.
            view.Event(line);
            std::lock_guard lk(consoleLock);
            console += line + "\n";
        });
    }
    DialogWatch watch;
    watch.pressClose = gui && !live;
    HANDLE hWatch = gui && !live ? CreateThread(nullptr, 0, DialogWatch::Run, &watch, 0, nullptr) : nullptr;

    std::printf("running \\Windows\\Flashwright.exe %s\n", std::string(commandLine.begin(), commandLine.end()).c_str());
    std::fflush(stdout);
    InstallFlashwrightParts();
    // Blocks until the updater ends, which is why the dialog is worked from another thread.
    int rc = RunFlashwright(commandLine);

    if (hWatch) {
        // The thread uses `watch` through a pointer, so it has to end before that local goes;
        // `last` can then be read without the lock.
        watch.stop.store(true);
        WaitForSingleObject(hWatch, INFINITE);
        CloseHandle(hWatch);
    }
    view.Stop();
    // Both sinks refer to locals of this function and must be gone before it returns.
    SetConsoleSink({});
    SetEventSink({});
    view.TakeEvents();  // already in the console lines
    if (live) std::fwrite(console.data(), 1, console.size(), stdout);
    if (!watch.last.empty()) std::printf("progress dialog:\n%s", watch.last.c_str());
    std::printf("Flashwright ended: %d\n", rc);
    return {rc, {}, {}};
}

}  // namespace launcher
