// Flashwright as an emulated process of the device.
#include "ce/platform.h"
#include "fwstatus.h"

// Resources are registered before the process runs, so they are in place when FlashwrightMain
// starts.
int RunFlashwright(const std::u16string &commandLine) {
    RegisterFlashwrightResources();
    return ce::RunProcess(kFlashwrightImage, commandLine, FlashwrightMain);
}

std::u16string JoinArguments(int argc, char **argv, int first) {
    std::u16string line;
    for (int i = first; i < argc; ++i) {
        if (i > first) line += u' ';
        std::u16string arg;
        // The count includes the terminating null, so "abc" gives 4 and an empty or unconvertible
        // argument leaves arg empty. The second resize drops that null.
        int len = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
        if (len > 1) {
            arg.resize(static_cast<size_t>(len));
            MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, arg.data(), len);
            arg.resize(static_cast<size_t>(len - 1));
        }
        if (arg.find(u' ') != std::u16string::npos)
            line += u"\"" + arg + u"\"";
        else
            line += arg;
    }
    return line;
}
