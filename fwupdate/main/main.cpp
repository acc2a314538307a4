// flashwright: boots the emulated device in a folder (kit/device_run.h) and
// runs Flashwright on it with the arguments.
#include <cstdio>
#include <string>

#include "ce/platform.h"
#include "flows.h"
#include "fwstatus.h"
#include "kit/device_run.h"
#include "kit/program_args.h"

int main(int argc, char **argv) {
    // The boot options filled by ReadProgramArgs go on to BootDevice, and first receives the index
    // where Flashwright's own arguments begin.
    ce::BootOptions opts;
    int first = 1;
    const int end = kit::ReadProgramArgs(
        {"flashwright",
         "usage: flashwright [--root DIR] [--virtual] [--] [UPDATER OPTIONS...]\n"
         "  --root DIR  folder holding the emulated device (default: ./device)\n"
         "  --virtual   run the device on the virtual clock\n"
         "The rest of the command line is Flashwright's own (flashwright -h lists its\n"
         "options). Without a module plugged it finds none: celaunch --module TYPE --run\n"
         "Flashwright.exe ARGS plugs a simulated one.",
         true, false},
        argc, argv, opts, &first);
    // A negative result means carry on; zero or more ends the program with that exit code.
    // BootDevice follows the same convention.
    if (end >= 0) return end;
    if (const int bad = kit::BootDevice("flashwright", opts); bad >= 0) return bad;
    // The backend has to be set on g_Modem before RunFlashwright, since the download flows run
    // through it.
    InstallFlashwrightParts();
    const int code = RunFlashwright(JoinArguments(argc, argv, first));
    return kit::EndDevice(code);
}
