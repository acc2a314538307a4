// celaunch --run FirmwarePicker.exe | Simwarden.exe | Presetdial.exe: the
// applets against a simulated module suited to each.
#pragma once

#include <string>

#include "run_program.h"

namespace launcher {

// True for an applet's program name ("Simwarden.exe" or "Simwarden", any letter case).
bool IsApplet(const std::string &program);
// Plugs the applet's module, runs the applet as its emulated process (live on
// the terminal, or worked by the UI driver without one or with `autoDrive`),
// takes the module off the bus and prints "<Applet> ended: <code>". The
// outcome carries what the applet showed (the image lists, the card's PIN
// state, the carriers) and what the driver could not do.
RunOutcome RunApplet(const std::string &program, bool autoDrive, const ModuleSetup &setup = {});

}  // namespace launcher
