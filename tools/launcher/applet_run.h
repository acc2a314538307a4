// celaunch --run FirmwarePicker.exe | Simwarden.exe | Presetdial.exe: the
// applets against a simulated module suited to each.
#pragma once

#include <string>

namespace launcher {

// True for an applet's program name ("Simwarden.exe" or "Simwarden", any letter case).
bool IsApplet(const std::string &program);
// Plugs the applet's module, runs the applet as its emulated process (live on
// the terminal, or worked by the UI driver without one or with `autoDrive`),
// takes the module off the bus and prints "<Applet> ended: <code>". Returns
// the applet's exit code.
int RunApplet(const std::string &program, bool autoDrive);

}  // namespace launcher
