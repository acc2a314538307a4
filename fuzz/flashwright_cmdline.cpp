// Flashwright's command line: the splitter, the option map and the request
// parser, fed with a command line as the program gets it (UTF-8 here).
//
// Properties: the arguments joined with single blanks give the line up to
// its last counted argument, and no argument holds a blank outside quotes;
// every option of the map passes IsOption and has at least one value; the
// parser's result is one of its codes, every text field of the request stays
// terminated within its size, the numbers stay within their bounds (the
// time-out's milliseconds fit), and the log file name is a plain file name.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "toolboxdebug.h"
#include "update_request.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

template <size_t N>
bool Terminated(const WCHAR (&field)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (!field[i]) return true;
    return false;
}

DWORD AcceptImages(UpdateInfo *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::u16string line;
    for (size_t i = 0; i < size; ++i) line.push_back(static_cast<char16_t>(data[i]));

    // Splitter.
    std::vector<std::u16string> args = SplitCommandLine(line);
    std::u16string joined;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) joined += u' ';
        joined += args[i];
        bool quoted = false;
        for (char16_t c : args[i]) {
            if (c == u'"') quoted = !quoted;
            FUZZ_CHECK(!(c == u' ' && !quoted));
        }
    }
    FUZZ_CHECK(line.compare(0, joined.size(), joined) == 0);

    // Option map.
    std::vector<std::u16string> vec{u"\"\\Windows\\Flashwright.exe\""};
    vec.insert(vec.end(), args.begin(), args.end());
    for (auto &a : vec)
        for (auto &c : a) c = towlower(c);
    CCmdLine cmd;
    const int options = cmd.Parse(vec);
    FUZZ_CHECK(options == static_cast<int>(cmd.size()));
    size_t values = 0;
    for (auto &[name, param] : cmd) {
        FUZZ_CHECK(CCmdLine::IsOption(name.c_str()));
        FUZZ_CHECK(!param.m_strings.empty());
        values += param.m_strings.size();
    }
    FUZZ_CHECK(values <= vec.size() - 1);

    // Request.
    SetImageHooks({AcceptImages, AcceptImages});
    std::vector<const WCHAR *> argv;
    for (auto &a : vec) argv.push_back(a.c_str());
    UpdateInfo info;
    InitUpdateInfo(&info);
    const DWORD r = ParseUpdateOptions(static_cast<int>(argv.size()), argv.data(), u"\\Windows\\Flashwright.exe", &info);
    FUZZ_CHECK(r == 0 || r == 1 || r == 2 || r == 8);
    FUZZ_CHECK(Terminated(info.szPort) && Terminated(info.szFile1) && Terminated(info.szFile2) &&
               Terminated(info.szFolder));
    if (r == 0) {
        FUZZ_CHECK(info.dwTimeout >= 300000u && info.dwTimeout <= kMaxTimeoutMinutes * 60000u);
        FUZZ_CHECK(info.dwTimeout % 60000u == 0);
        FUZZ_CHECK(info.dwConnectRetries <= 1000u);
        FUZZ_CHECK(info.dwConnectDelay <= 120000u && info.dwStatusCheckDelay <= 60000u);
        FUZZ_CHECK(info.dwOperation <= 1u && info.dwDeviceType <= 5u);
    }
    const std::u16string logName = LogFileNameForPort(cmd.GetValue(u"-p", 0));
    FUZZ_CHECK(TbdIsPlainFileName(logName.c_str()));
    SetImageHooks({});

    fuzz::CheckPlatformHealthy();
    return 0;
}
