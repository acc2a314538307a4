// Pieces the launcher's demos share.
#pragma once

#include <string>
#include <string_view>

#include "ce/usb_bus.h"
#include "kit/device_ids.h"

namespace launcher {

// ASCII text of a wide string ('?' for anything else), for the console.
std::string Narrow(std::u16string_view s);
// One console line for a bus event ("USB bus: module 9x15: driver accepted (Bootpipe) 7A5C:0D00").
void PrintBusEvent(const ce::usb::BusEvent &e);
// The module type the updater's command line names `name` ("9x15", "u5k"), null for none.
const kit::ids::TypeIds *FindModuleType(std::string_view name);
// Registers Bootpipe with the USB host for both download product ids.
void RegisterBootpipe();
// Gives the booted device the folders a CE device has (\Windows, where the
// programs run from and write their logs, \My Documents, \Program Files, \Temp).
void CreateDeviceFolders();
// Prints the message boxes programs showed since the last call ("message box [caption]: text") and forgets them.
void PrintMessageBoxes();

}  // namespace launcher
