// simwarden: boots the emulated device in a folder and runs Simwarden on it
// as \Windows\Simwarden.exe, its dialog shown live on the terminal (Esc
// closes it). Without a module plugged it shows that the phone is not
// connected and tries again every second; celaunch --run Simwarden.exe plugs
// a simulated one.
#include "applet_host.h"
#include "simwarden.h"

int main(int argc, char **argv) {
    return applets::host::RunOnDevice(argc, argv, "simwarden", simwarden::RunSimwarden);
}
