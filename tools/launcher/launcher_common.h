// Pieces the launcher's demos share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/usb_bus.h"
#include "kit/device_ids.h"

namespace launcher {

// ASCII text of a wide string ('?' for anything else), for the console.
std::string Narrow(std::u16string_view s);
// One console line for a bus event ("USB bus: module 9x15: driver accepted (Bootpipe) 7A5C:0D00"),
// printed, or handed to the event sink while one is set.
void PrintBusEvent(const ce::usb::BusEvent &e);
// Where event lines go instead of standard output (the live view, while it
// owns the terminal); empty: printed. Any thread.
void SetEventSink(std::function<void(const std::string &)> sink);
// The module type the updater's command line names `name` ("9x15", "u5k"), null for none.
const kit::ids::TypeIds *FindModuleType(std::string_view name);
// The names FindModuleType knows, for messages ("9x00, 9x15, ...").
std::string ModuleTypeNames();
// The run's result line ("update complete: ..."): kept and printed as the last
// line of the run, after the device has shut down (one a mode).
void Result(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The result lines of the run so far, in order, and forgets them.
std::vector<std::string> TakeResults();
// Registers Bootpipe with the USB host for both download product ids.
void RegisterBootpipe();
// Prints the message boxes programs showed since the last call ("message box [caption]: text") and forgets them.
void PrintMessageBoxes();

}  // namespace launcher
