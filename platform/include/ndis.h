// The NDIS miniport interface, as a miniport driver includes it.
#pragma once

#include "ce/ndis.h"
