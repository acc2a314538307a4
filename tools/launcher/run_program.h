// Runs one of the kit's programs on the booted device with a command line.
#pragma once

#include <functional>
#include <string>

namespace kit::sim::ulvo {
class UlvoModule;
}

namespace launcher {

// How a run of a program ended and what it showed.
struct RunOutcome {
    int code = 0;         // the program's exit code
    std::string shown;    // what the run showed, for its result line ("DEV total: 7, errors: 0"); may be empty
    std::string failure;  // what the UI driver could not do ("FirmwarePicker did not connect"); empty when it did its part
};

// Changes the simulated module of a dialog program's run before the program
// starts (its answers, its card); tests use it to make a run go wrong.
using ModuleSetup = std::function<void(kit::sim::ulvo::UlvoModule &)>;

// `program`: "Flashwright.exe", "ApiExerciser.exe" or an applet (any letter
// case). A program the launcher does not know gives exit code 2.
RunOutcome RunProgram(const std::string &program, const std::u16string &commandLine, const ModuleSetup &setup = {});
// Keeps the run's result line ("run Simwarden.exe: ended with exit code 0;
// card PIN state: verified", or "run X: FAILURE - <what the driver could not
// do>; ...") and returns the exit status: the program's exit code, or 1 when
// the driver failed and the program ended with 0.
int ReportRun(const std::string &program, const RunOutcome &outcome);
// Whether RunProgram knows `program`, and the names it knows, for messages.
bool IsKnownProgram(const std::string &program);
std::string KnownProgramNames();
// The programs whose dialog the UI driver can work (--auto): ApiExerciser and the applets.
bool IsDialogProgram(const std::string &program);

}  // namespace launcher
