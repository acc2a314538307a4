// apiexerciser: boots the emulated device in a folder and runs ApiExerciser
// on it, its dialog shown live on the terminal (F10 presses the caption's OK).
// Without a module plugged the library finds no device; celaunch --run
// ApiExerciser.exe plugs a simulated one first.
#include <cstdio>

#include "ce/liveview.h"
#include "ce/platform.h"
#include "exerciserdlg.h"
#include "kit/device_run.h"
#include "kit/program_args.h"

int main(int argc, char **argv) {
    ce::BootOptions opts;
    const int end = kit::ReadProgramArgs(
        {"apiexerciser",
         "usage: apiexerciser [--root DIR] [--virtual]\n"
         "  --root DIR  folder holding the emulated device (default: ./device)\n"
         "  --virtual   run the device on the virtual clock\n"
         "Shows ApiExerciser's dialog live on the terminal (Tab, arrows, Space ticks, F2\n"
         "edits a value, Enter; F10 presses the caption's OK). Without a module plugged\n"
         "the modem API library finds no device: celaunch --run ApiExerciser.exe plugs a\n"
         "simulated one.",
         false, true},
        argc, argv, opts);
    if (end >= 0) return end;
    if (const int bad = kit::BootDevice("apiexerciser", opts); bad >= 0) return bad;
    ce::ui::LiveView view;
    if (!view.Start()) {
        std::fprintf(stderr, "apiexerciser: no terminal for the dialog\n");
        return kit::EndDevice(1);
    }
    const int code = RunApiExerciser(u"");
    view.Stop();
    return kit::EndDevice(code);
}
