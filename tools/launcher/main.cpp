// celaunch: boots an emulated device and shows what it holds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ce/platform.h"
#include "carrier_switch_demo.h"
#include "dialog_demo.h"
#include "download_demo.h"
#include "launcher_common.h"
#include "module_run.h"
#include "plug_demo.h"
#include "run_program.h"
#include "update_demo.h"
#include "fwstatus.h"
#include "kit/device_run.h"
#include "windows.h"

namespace {

// Prints the option list to stdout. The defaults and limits in it are plain text, so a change to
// the 9x15 defaults in main, or to kSmallestTestImage (400) or kLargestTestImage (4294967294), has
// to be made here too.
void Usage() {
    std::puts(
        "usage: celaunch [--root DIR] [--virtual] [--plug TYPE[:MODE] [--at COMMAND]]\n"
        "                [--update [TYPE]] [--download [TYPE] [--verbose]] [--help]\n"
        "                [--carrier-switch [TYPE]] [--dialog [--auto]]\n"
        "                [--fwdemo [--auto]] [--module TYPE[:MODE]]\n"
        "                [--image NAME SIZE]... [--run PROGRAM [ARGS...]]\n"
        "  --root DIR         folder holding the emulated device (default: ./device)\n"
        "  --virtual          run the device on the virtual clock\n"
        "  --plug TYPE[:MODE] plug a simulated module of TYPE in MODE (app or download,\n"
        "                     default app), show the bus and the stream devices,\n"
        "                     unplug it\n"
        "  --at COMMAND       with --plug TYPE:app: type COMMAND into the AT port (ZEQ4:)\n"
        "                     and show the module's answer\n"
        "  --update [TYPE]    update demo (the kit's main job): a simulated module of\n"
        "                     TYPE (default 9x15) runs in application mode behind\n"
        "                     Wanbridge; Flashwright switches it to download mode,\n"
        "                     writes the image files of \\Images into it and checks\n"
        "                     the final status over the modem API; exit status 0 on\n"
        "                     success\n"
        "  --download [TYPE]  download demo: prepare the firmware store and the carrier\n"
        "                     selection, plug a simulated module of TYPE (9x00, 9x15,\n"
        "                     9x25, 9x30, u3k, u5k; default 9x15) in download mode and\n"
        "                     let Bootpipe flash it; exit status 0 on success\n"
        "  --dialog           dialog demo: a progress dialog filled by a worker thread,\n"
        "                     shown live on the terminal (keys: Tab, Enter, Esc, Space);\n"
        "                     without a terminal, or with --auto, it runs to its end\n"
        "                     and its text rendering is printed\n"
        "  --fwdemo           framework demo: a modal dialog with a check-box tree, a\n"
        "                     status list, a parameter list with a cell editor and\n"
        "                     Execute, live on the terminal (Tab, arrows, Space ticks\n"
        "                     or edits, typing, Enter, F10 presses the caption's OK);\n"
        "                     without a terminal, or with --auto, the UI driver works\n"
        "                     it and the renderings are printed\n"
        "  --carrier-switch [TYPE]  carrier switch demo: Presetdial, worked by the UI\n"
        "                     driver, switches a module of TYPE (default 9x15) to\n"
        "                     another carrier; the module restarts in download mode,\n"
        "                     Bootpipe flashes the carrier's images and the module\n"
        "                     comes back running them; exit status 0 on success\n"
        "  --verbose          with --download: show all of the driver's debug output\n"
        "  --run PROGRAM ...  run a program of the kit (Flashwright.exe,\n"
        "                     ApiExerciser.exe, or an applet) on the device with the\n"
        "                     arguments that follow (all of them); with -gui\n"
        "                     its progress dialog is shown live on the terminal, or\n"
        "                     printed as text at the end without one; ApiExerciser runs\n"
        "                     against a plugged simulated module, live on the terminal,\n"
        "                     or (no terminal, or --auto) worked by the UI driver;\n"
        "                     the applets FirmwarePicker.exe, Simwarden.exe and\n"
        "                     Presetdial.exe [--auto] run the same way against a module\n"
        "                     suited to each (driven: the stored images and the RF SAR\n"
        "                     state; the card's PIN verified; the carrier list)\n"
        "  --module TYPE[:MODE]  with --run Flashwright.exe: plug a module whose ZEQ5:\n"
        "                     speaks the updater's protocols (MODE app, boothold,\n"
        "                     streaming, sahara or emergency; default app), keep it\n"
        "                     for the run and show its bus events, modes and the\n"
        "                     images it received\n"
        "  --image NAME SIZE  with --run: write a firmware-like image of SIZE bytes (at\n"
        "                     least 400, its header, and at most 4294967294) at the\n"
        "                     device path NAME first\n"
        "  --help             this text\n"
        "Boots the device, runs the demo when asked, lists its file system, then shuts\n"
        "it down.");
}

// Prints what lies below root as device paths, in two passes: the walk gathers the entries, then a
// sorted pass prints folders bare and files with their size. It runs as part of the run's end, so
// it works on the host's folder through std::filesystem and reports errors as text.
void ListFiles(const std::string &root) {
    namespace fs = std::filesystem;
    std::printf("file system (%s):\n", root.c_str());
    // In name order, whatever order the host's folders keep; what cannot be
    // read is said, never thrown.
    std::vector<fs::path> entries;
    // The error_code overloads are what keep the walk from throwing. If the folder cannot be
    // opened at all, the iterator starts out equal to end and the loop body is not entered.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // The walk stops at the first error, and what was gathered until then is still sorted and
    // listed below the message. A plain ++it would throw here instead of filling ec. The lock file
    // is left out by comparing the whole path relative to root.
    for (; !ec && it != end; it.increment(ec))
        if (it->path().lexically_relative(root) != kit::kDeviceLockFile) entries.push_back(it->path());
    if (ec) std::printf("  (the folder could not be read whole: %s)\n", ec.message().c_str());
    // Paths compare element by element, not as raw text, so a folder is followed directly by its
    // contents: "a", "a/b", "a-b". Compared as strings, "a-b" would come between the first two,
    // because '-' sorts before '/'.
    std::sort(entries.begin(), entries.end());
    for (const auto &path : entries) {
        // The host path loses its root and takes the device's separators: device/Images/x.bin is
        // shown as \Images\x.bin.
        std::string rel = path.lexically_relative(root).string();
        for (char &c : rel)
            if (c == '/') c = '\\';
        // An error code of its own for each entry, so that one unreadable file does not affect the
        // others. is_directory answers false on an error, and the entry is then treated as a file.
        std::error_code sec;
        if (fs::is_directory(path, sec)) {
            std::printf("  \\%s\\\n", rel.c_str());
        } else {
            // On failure file_size returns the largest value of its type, so the print tests sec
            // and shows 0 bytes instead.
            const auto size = fs::file_size(path, sec);
            std::printf("  \\%s  (%llu bytes)\n", rel.c_str(), sec ? 0ull : static_cast<unsigned long long>(size));
        }
    }
    if (entries.empty()) std::puts("  (empty)");
}

// Says what is wrong with the command line; the exit status of a bad one.
int BadArguments(const std::string &what) {
    // The message goes to stderr, apart from the demo output on stdout. Callers return the 2
    // directly, which makes it the process's exit status.
    std::fprintf(stderr, "celaunch: %s\n(celaunch --help lists the options)\n", what.c_str());
    return 2;
}

// What is wrong when `option` has no value at argv[i + 1]: there is none, or
// the next argument is an option ("--root --virtual"); empty when it has one.
std::string MissingValue(int argc, char **argv, int i, const std::string &needs) {
    // The bounds test has to come first, since argv[argc] is a null pointer. Only the first
    // character is looked at, so a value that itself starts with '-' counts as an option.
    if (i + 1 < argc && argv[i + 1][0] != '-') return {};
    std::string why = std::string(argv[i]) + " needs " + needs;
    // The second reason is added only when a next argument exists. For "--root --virtual" the text
    // ends with "(--virtual is an option)".
    if (i + 1 < argc) why += std::string(" (") + argv[i + 1] + " is an option)";
    return why;
}

// TYPE of a module (kit/device_ids.h); an empty text when it names one, else what is wrong.
std::string CheckModuleType(const std::string &option, const std::string &type) {
    // FindModuleType gives null for a name it does not know; nothing but that null is used here.
    if (launcher::FindModuleType(type)) return {};
    return "unknown module type '" + type + "' for " + option + " (one of " + launcher::ModuleTypeNames() + ")";
}

}  // namespace

// Works in stages, each of which can end the run: parse the arguments, check which options go
// together, prepare the folder, boot, run what was asked for, shut down. The demos run in the
// fixed order of the code below, whatever their order on the command line, and the first status
// other than 0 skips the rest.
int main(int argc, char **argv) {
    ce::BootOptions opts;
    opts.root = "device";
    opts.registryFile = "registry.txt";
    bool download = false;
    bool update = false;
    std::string updateType = "9x15";
    bool dialog = false;
    bool dialogAuto = false;
    bool fwdemo = false;
    bool carrierSwitch = false;
    bool verbose = false;
    std::string carrierType = "9x15";
    std::string plug, atCommand, moduleSpec;
    // Pairs of device path and size, one for each --image, written in command-line order once the
    // device is up.
    std::vector<std::pair<std::string, uint32_t>> images;
    launcher::DownloadDemoOptions demo;
    std::string program;
    std::u16string programArgs;
    // The whole command line is checked before the device boots.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // For options whose TYPE may be left out: in "--download --verbose" the next argument is
        // an option, so the default type stays; in "--download u3k" it is taken as the type.
        const bool hasTypeValue = i + 1 < argc && argv[i + 1][0] != '-';
        if (arg == "--root") {
            if (auto bad = MissingValue(argc, argv, i, "a folder: --root DIR"); !bad.empty()) return BadArguments(bad);
            opts.root = argv[++i];
        } else if (arg == "--virtual") {
            opts.clock = ce::ClockMode::Virtual;
        } else if (arg == "--download" || arg == "--update" || arg == "--carrier-switch") {
            // The three demos share one branch. The reference picks the type variable of the
            // option at hand, and the next statement sets its flag by the same choice, so a new
            // option here has to be added to both.
            std::string &type = arg == "--download" ? demo.moduleType : arg == "--update" ? updateType : carrierType;
            (arg == "--download" ? download : arg == "--update" ? update : carrierSwitch) = true;
            if (hasTypeValue) type = argv[++i];
            // The type is checked even when it is the default, so a default that FindModuleType
            // does not know would be refused here, before the boot.
            if (auto bad = CheckModuleType(arg, type); !bad.empty()) return BadArguments(bad);
        } else if (arg == "--at") {
            if (auto bad = MissingValue(argc, argv, i, "an AT command: --at COMMAND"); !bad.empty())
                return BadArguments(bad);
            atCommand = argv[++i];
        } else if (arg == "--module") {
            if (auto bad = MissingValue(argc, argv, i, "a module: --module TYPE[:MODE]"); !bad.empty())
                return BadArguments(bad);
            moduleSpec = argv[++i];
            if (auto bad = launcher::CheckModuleSpec(moduleSpec); !bad.empty()) return BadArguments(bad);
        } else if (arg == "--image") {
            if (auto bad = MissingValue(argc, argv, i, "a device path and a size: --image NAME SIZE"); !bad.empty())
                return BadArguments(bad);
            // MissingValue has looked at NAME only; SIZE, one argument further on, needs its own
            // bounds test before it is read.
            if (i + 2 >= argc) return BadArguments("--image needs a device path and a size: --image NAME SIZE");
            char *end = nullptr;
            // Base 0 takes the C notations: 400, 0x190 and 0620 all mean 400 bytes.
            const unsigned long size = std::strtoul(argv[i + 2], &end, 0);
            // strtoul alone accepts too much. An empty text leaves *end at the terminator just as
            // a good number does, "400k" stops at the k, and "-1" would wrap round to a huge
            // value, so each case is tested.
            if (!*argv[i + 2] || *end || argv[i + 2][0] == '-')
                return BadArguments(std::string("--image size '") + argv[i + 2] + "' is not a number of bytes");
            // This also catches overflow without looking at errno: strtoul then returns ULONG_MAX,
            // which is at least 4294967295 and so above the limit. Past this point the cast to
            // uint32_t loses nothing.
            if (size > launcher::kLargestTestImage)
                return BadArguments(std::string("--image size ") + argv[i + 2] + " is too large: " +
                                    launcher::kLargestTestImageReason + " (SIZE " +
                                    std::to_string(launcher::kLargestTestImage) + " or less)");
            images.emplace_back(argv[i + 1], uint32_t(size));
            // Steps over NAME and SIZE; the loop's own ++i then moves past the last of them.
            i += 2;
        } else if (arg == "--plug") {
            if (auto bad = MissingValue(argc, argv, i, "a module: --plug TYPE[:app|download]"); !bad.empty())
                return BadArguments(bad);
            plug = argv[++i];
            const std::string type = plug.substr(0, plug.find(':'));
            // No colon means app. A colon with nothing after it, as in "9x15:", gives an empty
            // mode, which the test below refuses.
            const std::string mode = plug.find(':') == std::string::npos ? "app" : plug.substr(plug.find(':') + 1);
            if (auto bad = CheckModuleType("--plug", type); !bad.empty()) return BadArguments(bad);
            if (mode != "app" && mode != "download")
                return BadArguments("unknown mode '" + mode + "' for --plug (app or download)");
        } else if (arg == "--dialog") {
            dialog = true;
        } else if (arg == "--fwdemo") {
            fwdemo = true;
        } else if (arg == "--auto") {
            dialogAuto = true;
        } else if (arg == "--run") {
            if (auto bad = MissingValue(argc, argv, i, "a program: --run PROGRAM [ARGS...]"); !bad.empty())
                return BadArguments(bad);
            program = argv[i + 1];
            if (!launcher::IsKnownProgram(program))
                return BadArguments("unknown program '" + program + "' for --run (one of " +
                                    launcher::KnownProgramNames() + ")");
            // What follows the program name belongs to the program, so the parsing ends here. The
            // launcher's own options have to stand before --run: a --virtual after it is handed to
            // the program and does not change the clock.
            programArgs = JoinArguments(argc, argv, i + 2);
            break;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            // Acts as soon as it is reached: a bad option before it is still reported, while one
            // after it is not looked at. Nothing has been created or booted by then.
            Usage();
            return 0;
        } else {
            return BadArguments("unknown option " + arg);
        }
    }
    // Options that belong to another one.
    const bool runsDialogProgram = !program.empty() && launcher::IsDialogProgram(program);
    // An empty command counts as no --at at all.
    if (!atCommand.empty() && (plug.empty() || plug.find(":download") != std::string::npos))
        return BadArguments("--at works with --plug TYPE:app (it types into the AT port ZEQ4:)");
    if (verbose && !download) return BadArguments("--verbose works with --download only");
    if (dialogAuto && !dialog && !fwdemo && !runsDialogProgram)
        return BadArguments("--auto works with --dialog, --fwdemo or --run of ApiExerciser.exe or an applet");
    if (!moduleSpec.empty() && program.empty()) return BadArguments("--module works with --run only (before it)");
    if (!moduleSpec.empty() && runsDialogProgram)
        return BadArguments("--module works with --run Flashwright.exe only: its module speaks the updater's "
                            "protocols alone, and " + program + " plugs a module of its own");
    if (!images.empty() && program.empty()) return BadArguments("--image works with --run only (before it)");
    // The lower bound on SIZE is tested here, the upper one already during the parsing, where the
    // cast to 32 bits needs it.
    for (const auto &image : images)
        if (image.second < launcher::kSmallestTestImage)
            return BadArguments("--image size " + std::to_string(image.second) +
                                " is too small: an image holds at least its " +
                                std::to_string(launcher::kSmallestTestImage) + "-byte header (SIZE " +
                                std::to_string(launcher::kSmallestTestImage) + " or more)");
    demo.verbose = verbose;
    // A dialog program takes --auto as an argument of its own, so a launcher --auto placed before
    // --run is passed on, unless the program's arguments already contain it. Arguments "-x" become
    // "-x --auto".
    if (dialogAuto && runsDialogProgram && programArgs.find(u"--auto") == std::u16string::npos)
        programArgs += programArgs.empty() ? u"--auto" : u" --auto";
    // The folder, last: what is wrong with it is said before anything boots.
    if (const std::string why = ce::PrepareRoot(opts.root); !why.empty())
        return BadArguments("device folder '" + opts.root + "': " + why);
    // The run's end, however it ends (an interrupt too): the device's files,
    // its shutdown, then what the run found, last, where a person looks first.
    const kit::RunEnd end{[&] { ListFiles(opts.root); },
                          [] {
                              std::puts("device shut down");
                              for (const std::string &line : launcher::TakeResults()) std::puts(line.c_str());
                          }};
    // A negative answer means the device is up and the run goes on. Zero or more is a finished
    // exit status, returned as it is.
    if (const int bad = kit::BootDevice("celaunch", opts, end); bad >= 0) return bad;
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::printf("device booted: root %s, %s clock, %04u-%02u-%02u %02u:%02u:%02u\n", opts.root.c_str(),
                opts.clock == ce::ClockMode::Virtual ? "virtual" : "real", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
    // Carries the first failure through the chain below: each later step runs only while it is
    // still 0.
    int status = 0;
    if (!plug.empty()) status = launcher::RunPlug(plug, atCommand);
    if (update && status == 0) status = launcher::RunUpdateDemo(updateType);
    if (download && status == 0) status = launcher::RunDownloadDemo(demo);
    if (dialog && status == 0) status = launcher::RunDialogDemo(dialogAuto);
    if (fwdemo && status == 0) status = launcher::RunFrameworkDemo(dialogAuto);
    if (carrierSwitch && status == 0) status = launcher::RunCarrierSwitchDemo(carrierType);
    if (!program.empty() && status == 0) {
        // The images are written after the boot because their names are device paths, and before
        // the program starts because it may read them.
        for (auto &image : images) {
            if (const std::string why = launcher::WriteTestImage(image.first, image.second); !why.empty()) {
                std::fprintf(stderr, "celaunch: --image %s: %s\n", image.first.c_str(), why.c_str());
                // Also recorded as a result, so that the reason shows again among the last lines
                // of the run and not only on stderr.
                launcher::Result("run %s: not run - the image %s could not be written: %s", program.c_str(),
                                 image.first.c_str(), why.c_str());
                // The status 2 and the break leave the remaining images unwritten, and keep both
                // the module and the program below from starting.
                status = 2;
                break;
            }
        }
        std::unique_ptr<launcher::ModuleSession> module;
        // The assignment is last in the condition on purpose: the module is plugged only if a spec
        // was given and all images were written. A null session then turns into status 2.
        if (!moduleSpec.empty() && status == 0 && !(module = launcher::ModuleSession::Start(moduleSpec))) status = 2;
        // RunProgram is evaluated first, as the argument; ReportRun turns its outcome into the
        // exit status.
        if (status == 0) status = launcher::ReportRun(program, launcher::RunProgram(program, programArgs));
        // Destroying the session prints what the module received and unplugs it, which has to
        // happen while the device still runs, before EndDevice.
        module.reset();
    }
    return kit::EndDevice(status);
}
