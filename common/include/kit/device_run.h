// The run of a program of the kit on its emulated device, the one way every
// program (flashwright, apiexerciser, the applets) and celaunch boot and end
// the device in a folder:
//
//   - the folder is made ready (PrepareDeviceFolder) and taken for the life
//     of the Linux process: a lock (flock) on the file .device.lock in it,
//     which the system lets go when the process ends, however it ends
//     (SIGKILL too). A second run on a taken folder is refused at once;
//     runs in different folders are independent;
//   - the device boots and gets its standard folders (CreateDeviceFolders);
//   - an interrupt (SIGINT, SIGTERM, SIGHUP) ends the run as its normal end
//     does: the program ends, the device shuts down (its registry saved),
//     the run's end is printed with a last line that says it was
//     interrupted, and the exit status is 130. Another interrupt while that
//     end runs ends the process at once (the registry file is replaced whole
//     or not at all, never left half written).
#pragma once

#include <functional>
#include <string>

#include "ce/platform.h"

namespace kit {

// The exit status of a run ended by an interrupt.
constexpr int kInterruptedStatus = 130;
// The lock file in the device folder (the run's bookkeeping, not the device's).
constexpr char kDeviceLockFile[] = ".device.lock";

// What a run does at its end around the device's shutdown, whether it ends
// normally or by an interrupt (then on another thread, with the run's own
// threads stopped where they were): celaunch lists the device's files
// before, and prints its result lines after.
struct RunEnd {
    std::function<void()> beforeShutdown;
    std::function<void()> afterShutdown;
};

// Gives the booted device the folders a device has: \Windows (where the
// programs run from and write their logs), \My Documents, \Program Files,
// \Temp.
void CreateDeviceFolders();

// Takes the device folder `root` (ready) for the life of this Linux process.
// Returns -1 when taken, else 2 after saying on standard error
// "<program>: device folder <root> is in use by another run" (or why the
// lock file cannot be made).
int TakeDeviceFolder(const char *program, const std::string &root);

// Boots the device of `program`'s run (see above). Returns -1 when the
// device runs, else the exit status to end with (2: the folder cannot hold
// a device or is taken; said on standard error, nothing booted).
int BootDevice(const char *program, const ce::BootOptions &opts, RunEnd end = {});

// Ends the run booted by BootDevice: its RunEnd's steps around the device's
// shutdown. Returns `status`, or 130 after the line that says so when an
// interrupt came meanwhile. When an interrupt is already ending the run, the
// calling thread waits for that end, which ends the process.
int EndDevice(int status);

}  // namespace kit
