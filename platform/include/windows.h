// The emulated Windows CE platform's API, as the system's code includes it.
#pragma once

#include "ce/types.h"
#include "ce/kernel.h"
#include "ce/text.h"
#include "ce/registry.h"
#include "ce/files.h"
#include "ce/system.h"
#include "ce/devices.h"
#include "ce/serial.h"
#include "ce/msgqueue.h"
#include "ce/power.h"
#include "ce/iphlp.h"
#include "ce/winuser.h"
#include "ce/commctrl.h"
#include "ce/cmdbar.h"
#include "ce/formatmsg.h"
#include "ce/crt_stdio.h"
