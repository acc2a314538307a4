// Builds the same driver part into a second library, registered as UsbTestB.
#define USBTEST_DRIVER_NAME u"UsbTestB"
#include "usbtest_driver.h"
