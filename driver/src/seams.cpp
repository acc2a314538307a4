// Minimal bodies of what the driver's other parts provide (see seams.h). The
// data threads live in data_path.cpp, power in power.cpp, the direct-IP
// channel in direct_ip.cpp, the miniport in ndis_*.cpp.
#include "seams.h"

namespace wanbridge {

BOOL GpsTrackingActive() { return FALSE; }

}  // namespace wanbridge
