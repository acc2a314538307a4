#include "applet_host.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ce/liveview.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"

namespace applets::host {

namespace {

std::string Ascii(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace

int RunOnDevice(int argc, char **argv, const char *program, int (*run)()) {
    ce::BootOptions device;
    device.root = "device";
    device.registryFile = "registry.txt";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            device.root = argv[++i];
        } else if (arg == "--virtual") {
            device.clock = ce::ClockMode::Virtual;
        } else {
            std::fprintf(stderr, "usage: %s [--root DIR] [--virtual]\n", program);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    ce::Boot(device);
    ce::ui::LiveView view;
    if (!view.Start()) std::fprintf(stderr, "%s: no terminal for the dialog\n", program);
    const int code = run();
    view.Stop();
    for (auto &box : ce::system::MessageBoxes())
        std::printf("message box [%s]: %s\n", Ascii(box.caption).c_str(), Ascii(box.text).c_str());
    ce::Shutdown();
    return code;
}

}  // namespace applets::host
