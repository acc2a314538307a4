// Minimal bodies of what the driver's other parts provide (see seams.h): the
// NDIS adapter is accepted without moving data. The data threads live in
// data_path.cpp, power in power.cpp, the direct-IP channel in direct_ip.cpp.
#include <cstring>

#include "seams.h"

namespace wanbridge {

namespace {
bool g_ndisRegistered;
}  // namespace


BOOL GpsTrackingActive() { return FALSE; }

DWORD RegisterNdisAdapter(LPCWSTR, LPCWSTR) {
    g_ndisRegistered = true;
    return 0;
}

DWORD DeregisterNdisAdapter(LPCWSTR) {
    g_ndisRegistered = false;
    return 0;
}

}  // namespace wanbridge

