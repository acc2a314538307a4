#include "kit/program_args.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kit {

namespace {

// What ce::PrepareRoot finds wrong with `root`, leaving nothing of its own
// behind: the folders it made to find out are removed again (deepest
// first; only an empty one goes).
std::string FolderFault(const std::string &root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = root; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    const std::string why = ce::PrepareRoot(root);
    for (const auto &p : missing) fs::remove(p, ec);
    return why;
}

void SayFolderFault(const char *program, const std::string &root, const std::string &why) {
    std::fprintf(stderr, "%s: device folder '%s': %s\n(--root DIR names the folder that holds the emulated device)\n",
                 program, root.c_str(), why.c_str());
}

}  // namespace

int ReadProgramArgs(const ProgramArgs &spec, int argc, char **argv, ce::BootOptions &boot, int *first) {
    boot.root = "device";
    boot.registryFile = "registry.txt";
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root") {
            // An option where the folder should be is not taken for a folder's name.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                std::fprintf(stderr, "%s: --root needs a folder: --root DIR%s%s%s\n%s\n", spec.program,
                             i + 1 < argc ? " (" : "", i + 1 < argc ? argv[i + 1] : "",
                             i + 1 < argc ? " is an option)" : "", spec.usage);
                return 2;
            }
            boot.root = argv[++i];
        } else if (arg == "--virtual") {
            boot.clock = ce::ClockMode::Virtual;
        } else if (arg == "--help" || (arg == "-h" && !spec.takesOwnArguments)) {
            std::printf("%s\n", spec.usage);
            return 0;
        } else if (spec.takesOwnArguments && arg == "--") {
            ++i;
            break;
        } else if (spec.takesOwnArguments && arg.rfind("--", 0) != 0) {
            break;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n%s\n", spec.program, arg.c_str(), spec.usage);
            return 2;
        }
    }
    if (first) *first = i;
    if (spec.needsTerminal && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) {
        // A folder that cannot hold a device is said first, as with a terminal.
        if (const std::string why = FolderFault(boot.root); !why.empty()) {
            SayFolderFault(spec.program, boot.root, why);
            return 2;
        }
        std::fprintf(stderr, "%s: no terminal for the dialog\n", spec.program);
        return 1;
    }
    return -1;
}

int PrepareDeviceFolder(const char *program, const std::string &root) {
    const std::string why = ce::PrepareRoot(root);
    if (why.empty()) return -1;
    SayFolderFault(program, root, why);
    return 2;
}

}  // namespace kit
