// presetdial: boots the emulated device in a folder and runs Presetdial on it
// as \Windows\Presetdial.exe, its carrier dialog shown live on the terminal.
// It lists the carriers of the firmware store on the device; without a module
// plugged it cannot reach the modem. celaunch --run Presetdial.exe prepares a
// store and plugs a simulated module.
#include "applet_host.h"
#include "presetdial.h"

int main(int argc, char **argv) {
    return applets::host::RunOnDevice(argc, argv, "presetdial", presetdial::RunPresetdial);
}
