// celaunch --run ApiExerciser.exe: ApiExerciser against a simulated module.
#pragma once

#include <string>

#include "run_program.h"

namespace launcher {
// With `autoDrive` the UI driver connects and runs the device connectivity
// tests; the outcome carries the totals lines of the status list and what
// the driver could not do.
RunOutcome RunApiExerciserDemo(const std::u16string &commandLine, bool autoDrive, const ModuleSetup &setup = {});
}
