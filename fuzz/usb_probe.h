// Between the enumeration fuzz program and its probe client driver
// (libfuzz_usb_probe.so, loaded by the USB host stack as "FuzzUsbProbe.dll").
#pragma once

#include "ce/usb.h"

// Called inside USBDeviceAttach with the records the stack built.
typedef void (*FUZZ_USB_OBSERVER)(LPCUSB_DEVICE lpDevice, LPCUSB_INTERFACE lpInterface);
typedef void (*FUZZ_SET_OBSERVER)(FUZZ_USB_OBSERVER observer);
#define FUZZ_SET_OBSERVER_PROC u"FuzzUsbProbeSetObserver"
