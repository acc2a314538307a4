// The device options every program of the kit reads from its command line
// (kit::ReadProgramArgs): --root DIR, --virtual, --help, and for the updater
// its own arguments after them.
//
// Property: the whole outcome is predicted from the input by a reading of
// the rules of its own, written apart from the reader, and must be what the
// reader gives: the status (go on, help, bad option, no terminal), and where
// the reading goes on or stops for want of a terminal also the split point,
// the root and the clock. The rules, argument by argument from the left:
//   - "--root" takes the next argument as the root unless it begins with
//     "-" (an option is no folder's name); with none left, or an option
//     there, the command line is bad (2); the last --root counts;
//   - "--virtual" asks for the virtual clock;
//   - "--help" is help (0), and so is "-h" for a program without arguments
//     of its own (the updater's -h is its own argument);
//   - a program with arguments of its own: a "--" ends the options (it is
//     skipped, and may be the last argument); any other argument that does
//     not begin with "--" is the first of its own;
//   - anything else is an unknown option (2).
// Help and a bad option end the reading where they stand. When the reading
// goes on, a program that needs a terminal and has none ends with 1 (the
// run's output is /dev/null, so it never has one) - unless its device
// folder cannot hold a device, which is said first (2). The folder is read
// in a fixture of the run's own (a temporary folder holding one file,
// "afile"): every "/" of the arguments is made "_" and every argument that
// does not begin with "-" is put in the fixture (no argument's reading
// depends on either), so a root is one name there: the empty name, "afile"
// and a name longer than a name can be (255 bytes) cannot hold a device; any
// other name is a folder there or one that can be made. Finding out leaves
// nothing behind: the fixture holds "afile" alone after every input.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/program_args.h"
#include "support.h"

namespace {

constexpr char kFile[] = "afile";  // the fixture's one file
std::string gFixture;              // the fixture's folder

struct Outcome {
    int status = -1;  // -1 go on, 0 help, 1 no terminal, 2 bad option or folder
    int first = -1;   // the program's own arguments (go on and no terminal only)
    std::string root = "device";
    bool virtualClock = false;
};

bool BeginsWithTwoDashes(const std::string &a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

// The model's reading of a root (see above); the default root "device" is
// in the working folder, where a folder can be made.
bool FolderFault(const std::string &root) {
    if (root.empty()) return true;
    if (root == "device") return false;
    const std::string name = root.substr(gFixture.size() + 1);
    return name == kFile || name.size() > 255;
}

Outcome Predict(const std::vector<std::string> &args, bool ownArguments, bool needsTerminal, bool haveTerminal) {
    Outcome o;
    const int n = int(args.size());
    int at = 1;
    while (at < n) {
        const std::string &a = args[at];
        if (a == "--root") {
            if (at + 1 == n || (!args[at + 1].empty() && args[at + 1][0] == '-')) return Outcome{2};
            o.root = args[at + 1];
            at += 2;
            continue;
        }
        if (a == "--virtual") {
            o.virtualClock = true;
            ++at;
            continue;
        }
        if (a == "--help" || (!ownArguments && a == "-h")) return Outcome{0};
        if (ownArguments && a == "--") {
            ++at;  // skipped: what follows is the program's own, options included
            break;
        }
        if (ownArguments && !BeginsWithTwoDashes(a)) break;
        return Outcome{2};
    }
    o.first = at;
    if (needsTerminal && !haveTerminal) {
        if (FolderFault(o.root)) return Outcome{2};
        o.status = 1;
    }
    return o;
}

// The names in the fixture.
std::vector<std::string> Entries() {
    std::vector<std::string> names;
    if (DIR *d = opendir(gFixture.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Usage texts are the programs' own: kept off the run's log.
    std::freopen("/dev/null", "w", stdout);
    // The fixture: a temporary folder with one file.
    char dir[] = "/tmp/fuzz_program_args.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    gFixture = dir;
    if (FILE *f = std::fopen((gFixture + "/" + kFile).c_str(), "w")) std::fclose(f);
    std::atexit([] {
        unlink((gFixture + "/" + kFile).c_str());
        rmdir(gFixture.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::Reader r(data, size);
    // First byte: bit 0 the program takes arguments of its own, bit 1 it
    // needs a terminal.
    const uint8_t kind = r.Byte();
    const bool ownArguments = kind & 1;
    const bool needsTerminal = kind & 2;
    // Arguments separated by NUL bytes; a few known words by number.
    static const char *const kWords[] = {"--root", "--virtual", "--help", "-h", "--", "-d", "--bogus", kFile};
    std::vector<std::string> args{"prog"};
    std::string cur;
    while (!r.Empty() && args.size() < 64) {
        const uint8_t b = r.Byte();
        if (b == 0) {
            args.push_back(cur);
            cur.clear();
        } else if (b >= 0xF8) {
            args.push_back(kWords[b - 0xF8]);
        } else {
            cur.push_back(char(b));
        }
    }
    if (!cur.empty()) args.push_back(cur);
    for (size_t i = 1; i < args.size(); ++i) {
        std::string &a = args[i];
        for (char &c : a)
            if (c == '/') c = '_';
        if (!a.empty() && a[0] != '-') a = gFixture + "/" + a;
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = int(args.size());

    const bool haveTerminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    const Outcome want = Predict(args, ownArguments, needsTerminal, haveTerminal);

    ce::BootOptions boot;
    int first = -1;
    const int rc = kit::ReadProgramArgs({"prog", "usage: prog", ownArguments, needsTerminal}, argc, argv.data(), boot,
                                        &first);
    FUZZ_CHECK(rc == want.status);
    FUZZ_CHECK(Entries() == std::vector<std::string>{kFile});
    if (rc != -1 && rc != 1) return 0;
    FUZZ_CHECK(first == want.first);
    FUZZ_CHECK(boot.root == want.root);
    FUZZ_CHECK((boot.clock == ce::ClockMode::Virtual) == want.virtualClock);
    FUZZ_CHECK(boot.registryFile == "registry.txt");
    return 0;
}
