// firmwarepicker: boots the emulated device in a folder and runs
// FirmwarePicker on it as \Windows\FirmwarePicker.exe, its dialog shown live
// on the terminal (Esc closes it). Without a module plugged it keeps trying to
// connect every second; celaunch --run FirmwarePicker.exe plugs a simulated one.
#include "applet_host.h"
#include "firmwarepicker.h"

int main(int argc, char **argv) {
    return applets::host::RunOnDevice(argc, argv, "firmwarepicker", firmwarepicker::RunFirmwarePicker);
}
