// Builds the shared header's driver part into a library registered as UsbTestA.
#define USBTEST_DRIVER_NAME u"UsbTestA"
#include "usbtest_driver.h"
