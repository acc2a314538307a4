// The device options every program of the kit reads from its command line
// (kit::ReadProgramArgs): --root DIR, --virtual, --help, and for the updater
// its own arguments after them.
//
// Properties: the result is -1 (go on), 0 (help), 1 or 2, and "no terminal"
// (1) only for a program that needs one; when the reading goes on, every
// argument before the program's own ones is a device option (or the one
// "--"), the root is the last --root's folder (else "device") and the clock
// is virtual exactly when --virtual stood among them; a program that takes no
// arguments of its own goes on only when all of them were read.
#include <cstdio>
#include <string>
#include <vector>

#include "kit/program_args.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Usage texts are the programs' own: kept off the run's log.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::Reader r(data, size);
    const bool ownArguments = r.Byte() & 1;
    // Arguments separated by NUL bytes; a few known words by number.
    static const char *const kWords[] = {"--root", "--virtual", "--help", "-h", "--", "-d", "--bogus", "dir"};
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
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = int(args.size());

    ce::BootOptions boot;
    int first = -1;
    const int rc = kit::ReadProgramArgs({"prog", "usage: prog", ownArguments, false}, argc, argv.data(), boot, &first);
    FUZZ_CHECK(rc == -1 || rc == 0 || rc == 2);
    if (rc != -1) return 0;
    FUZZ_CHECK(first >= 1 && first <= argc);
    FUZZ_CHECK(ownArguments || first == argc);
    // An independent reading of the device options before `first`.
    std::string root = "device";
    bool virtualClock = false;
    bool dashDash = false;
    int i = 1;
    for (; i < first; ++i) {
        const std::string &a = args[i];
        if (a == "--root") {
            FUZZ_CHECK(i + 1 < first);
            root = args[++i];
        } else if (a == "--virtual") {
            virtualClock = true;
        } else {
            FUZZ_CHECK(a == "--" && i + 1 == first);
            dashDash = true;
        }
    }
    FUZZ_CHECK(boot.root == root);
    FUZZ_CHECK((boot.clock == ce::ClockMode::Virtual) == virtualClock);
    FUZZ_CHECK(boot.registryFile == "registry.txt");
    // Without a "--" the reading stops only at an argument that is no
    // option of the reader's (options begin with "--").
    if (!dashDash && first < argc) FUZZ_CHECK(args[first].rfind("--", 0) != 0);
    return 0;
}
