/*
 * Turns an applet's entry function into a terminal program: it reads the arguments, boots the
 * emulated device, starts the live view, runs the applet and prints the message boxes it left. The
 * device must be up before the view and the applet use it, and once it has booted both ways out go
 * through kit::EndDevice with the exit code.
 */
#include "applet_host.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ce/liveview.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "kit/device_run.h"
#include "kit/program_args.h"

namespace applets::host {

namespace {

// Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair gives two.
std::string Ascii(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace

int RunOnDevice(int argc, char **argv, const char *program, int (*run)()) {
    const std::string usage = std::string("usage: ") + program +
                              " [--root DIR] [--virtual]\n"
                              "  --root DIR  folder holding the emulated device (default: ./device)\n"
                              "  --virtual   run the device on the virtual clock\n"
                              "Shows the applet's dialog and message boxes live on the terminal (Tab,\n"
                              "arrows, Space, typing, Enter; F4 or Alt+Down opens a drop-down list, PgUp and\n"
                              "PgDn scroll, F10 presses the caption's OK). celaunch --run runs it against a\n"
                              "simulated module.";
    ce::BootOptions device;
    const int end = kit::ReadProgramArgs({program, usage.c_str(), false, true}, argc, argv, device);
    // A negative result means carry on; zero or more is the exit code.
    if (end >= 0) return end;
    if (const int bad = kit::BootDevice(program, device); bad >= 0) return bad;
    ce::ui::LiveView view;
    if (!view.Start()) {
        std::fprintf(stderr, "%s: no terminal for the dialog\n", program);
        return kit::EndDevice(1);
    }
    const int code = run();
    // Stopped first, so the lines below print after the live display has ended.
    view.Stop();
    for (auto &box : ce::system::MessageBoxes())
        std::printf("message box [%s]: %s\n", Ascii(box.caption).c_str(), Ascii(box.text).c_str());
    return kit::EndDevice(code);
}

}  // namespace applets::host
