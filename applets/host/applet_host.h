// What the applets' executables share around the applet itself: the device
// they boot and the terminal they show it on. (The applets share no code.)
#pragma once

namespace applets::host {

// Boots the emulated device in a folder (--root DIR, default "device"; the
// registry kept in "registry.txt"; --virtual for the virtual clock), shows
// the windows live on the terminal (said on stderr when there is none),
// calls `run` (the applet run as its emulated process), prints the message
// boxes it showed, shuts the device down and returns `run`'s result.
int RunOnDevice(int argc, char **argv, const char *program, int (*run)());

}  // namespace applets::host
