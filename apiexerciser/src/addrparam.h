// Dotted IPv4 address parameters and printed addresses (the data and
// position tests): a parameter's text through the sockets library to a
// host-order u32, and a host-order u32 back to its four octets.
#pragma once

#include "apilists.h"

namespace apx {

// The value as 8-bit text (at most 254 characters), then inet_addr and ntohl:
// "0" gives 0, 10.0.0.1 gives 0x0A000001, a text inet_addr rejects (also an
// empty one) all ones.
ULONG ParamAddress(const CParamList *params, LPCWSTR name);

// The four octets of a host-order address, most significant first, for a
// "%d.%d.%d.%d" line: `format` takes them in that order.
void AddressLine(int kind, LPCWSTR format, ULONG address);

}  // namespace apx
