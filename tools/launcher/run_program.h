// Runs one of the kit's programs on the booted device with a command line.
#pragma once

#include <string>

namespace launcher {

// `program`: "Flashwright.exe" (any letter case). Returns the program's exit
// code, or 2 for a program the launcher does not know.
int RunProgram(const std::string &program, const std::u16string &commandLine);

}  // namespace launcher
