// The options every program of the kit reads before it boots its emulated
// device: --root DIR, --virtual, --help. The whole command line is checked
// first, so a bad one or --help boots nothing and creates no device folder.
#pragma once

#include <string>

#include "ce/platform.h"

namespace kit {

struct ProgramArgs {
    const char *program;  // "presetdial": the name messages begin with
    const char *usage;    // the usage text --help prints (without a final newline)
    // Arguments that are not --root/--virtual/--help and do not begin with
    // "--" stop the reading and are the program's own (from `first` on);
    // false: every argument must be one of the device options.
    bool takesOwnArguments = false;
    // The program shows a dialog on the terminal: without one it refuses to
    // start (it would wait for keys that never come).
    bool needsTerminal = false;
};

// Fills `boot` (root "device", registry "registry.txt" unless given) and
// `first` (the program's own arguments; a lone "--" before them is skipped).
// Returns -1 to go on, or the exit status to end with: 0 after --help, 2
// after a bad option, 1 when a terminal is needed and there is none (each
// with its message). Without that terminal, a device folder that cannot
// hold a device is said first (2, as PrepareDeviceFolder says it); finding
// out leaves no folder behind.
// A --root whose value is missing or is itself an option ("--root --virtual")
// is refused.
int ReadProgramArgs(const ProgramArgs &spec, int argc, char **argv, ce::BootOptions &boot, int *first = nullptr);

// Makes the device folder `root` ready before the device boots
// (ce::PrepareRoot). Returns -1 to go on, or 2 after saying on standard error
// what is wrong with the folder ("presetdial: device folder 'x': it is a file,
// not a folder").
int PrepareDeviceFolder(const char *program, const std::string &root);

}  // namespace kit
