// apiexerciser: boots the emulated device in a folder and runs ApiExerciser
// on it, its dialog shown live on the terminal (F10 presses the caption's OK).
// Without a module plugged the library finds no device; celaunch --run
// ApiExerciser.exe plugs a simulated one first.
#include <cstdio>
#include <cstring>

#include "ce/liveview.h"
#include "ce/platform.h"
#include "exerciserdlg.h"

int main(int argc, char **argv) {
    ce::BootOptions opts;
    opts.root = "device";
    opts.registryFile = "registry.txt";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--root") && i + 1 < argc)
            opts.root = argv[++i];
        else if (!std::strcmp(argv[i], "--virtual"))
            opts.clock = ce::ClockMode::Virtual;
    }
    ce::Boot(opts);
    ce::ui::LiveView view;
    if (!view.Start()) std::fprintf(stderr, "apiexerciser: no terminal for the dialog\n");
    int code = RunApiExerciser(u"");
    view.Stop();
    ce::Shutdown();
    return code;
}
