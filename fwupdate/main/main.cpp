// flashwright: boots the emulated device in a folder (or joins the one that
// another process runs there) and runs Flashwright on it with the arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "ce/platform.h"
#include "flows.h"
#include "fwstatus.h"

int main(int argc, char **argv) {
    ce::BootOptions opts;
    opts.root = "device";
    opts.registryFile = "registry.txt";
    int first = 1;
    while (first < argc) {
        if (!std::strcmp(argv[first], "--root") && first + 1 < argc) {
            opts.root = argv[first + 1];
            first += 2;
        } else if (!std::strcmp(argv[first], "--virtual")) {
            opts.clock = ce::ClockMode::Virtual;
            ++first;
        } else if (!std::strcmp(argv[first], "--")) {
            ++first;
            break;
        } else {
            break;
        }
    }
    ce::Boot(opts);
    InstallFlashwrightParts();
    int code = RunFlashwright(JoinArguments(argc, argv, first));
    ce::Shutdown();
    return code;
}
