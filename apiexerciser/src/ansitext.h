// A parameter converted whole to 8-bit text (default code page) with its
// terminator, for the inputs that have no fixed buffer (activation texts) or
// that are cut to a length afterwards (SIM toolkit commands).
#pragma once

#include <vector>

#include "ce/framework.h"

namespace apx {
std::vector<CHAR> AnsiWhole(const CString &value);
}
