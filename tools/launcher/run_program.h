// Runs one of the kit's programs on the booted device with a command line.
#pragma once

#include <string>

namespace launcher {

// `program`: "Flashwright.exe" (any letter case). Returns the program's exit
// code, or 2 for a program the launcher does not know.
int RunProgram(const std::string &program, const std::u16string &commandLine);
// Whether RunProgram knows `program`, and the names it knows, for messages.
bool IsKnownProgram(const std::string &program);
std::string KnownProgramNames();
// The programs whose dialog the UI driver can work (--auto): ApiExerciser and the applets.
bool IsDialogProgram(const std::string &program);

}  // namespace launcher
