// A progress dialog on the emulated device, for a person to look at: shown
// live on the terminal, or (without one, or with `autoClose`) run to its end
// and printed as text.
#pragma once

namespace launcher {

// Runs on a booted device; returns the exit status (0 when the dialog ran to its end).
int RunDialogDemo(bool autoClose);

}  // namespace launcher
