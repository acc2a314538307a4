// Address parameters (addrparam.h).
#include "addrparam.h"

#include "apitest.h"
#include "winsock.h"

namespace apx {

ULONG ParamAddress(const CParamList *params, LPCWSTR name) {
    char text[255];
    ParamToAnsi(params, name, text, sizeof(text));
    return ntohl(inet_addr(text));
}

void AddressLine(int kind, LPCWSTR format, ULONG a) {
    // For 0x0A000001 the shifts give 10, 0, 0 and 1. Each octet is passed as an int because the %d
    // conversions read ints from the variable arguments.
    LineF(kind, format, static_cast<int>((a >> 24) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
          static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
}

}  // namespace apx
