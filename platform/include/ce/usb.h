// USB host stack: the client-driver interface.
//
// A USB client driver is a shared library exporting USBDeviceAttach (and
// USBInstallDriver / USBUnInstallDriver). The stack loads it when a device
// that matches its registry keys is plugged and hands it a USB_FUNCS table
// through which the driver reads the descriptors, opens pipes and issues
// transfers. See docs/architecture.md, "USB host stack", for the matching
// rules and the transfer semantics.
#pragma once

#include "ce/types.h"

// ---- standard descriptors (USB 2.0 chapter 9 layouts, packed) ----------
#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR, *LPUSB_DEVICE_DESCRIPTOR;
typedef const USB_DEVICE_DESCRIPTOR *LPCUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR, *LPUSB_CONFIGURATION_DESCRIPTOR;
typedef const USB_CONFIGURATION_DESCRIPTOR *LPCUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR, *LPUSB_INTERFACE_DESCRIPTOR;
typedef const USB_INTERFACE_DESCRIPTOR *LPCUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR, *LPUSB_ENDPOINT_DESCRIPTOR;
typedef const USB_ENDPOINT_DESCRIPTOR *LPCUSB_ENDPOINT_DESCRIPTOR;

// Setup packet of a control transfer (8 bytes on the wire, little-endian).
typedef struct _USB_DEVICE_REQUEST {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEVICE_REQUEST, *PUSB_DEVICE_REQUEST, *LPUSB_DEVICE_REQUEST;
typedef const USB_DEVICE_REQUEST *LPCUSB_DEVICE_REQUEST;
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor layout");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor layout");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor layout");
static_assert(sizeof(USB_DEVICE_REQUEST) == 8, "setup packet layout");

// ---- the stack's records of a device -----------------------------------
// lpbExtended points at the class-specific descriptors that follow the
// descriptor in the configuration (concatenated as sent by the device and
// followed by one 0 byte, so a walk by bLength stops there), or is NULL.
typedef struct _USB_ENDPOINT {
    DWORD dwCount;  // size of this record
    USB_ENDPOINT_DESCRIPTOR Descriptor;
    const UCHAR *lpbExtended;
} USB_ENDPOINT, *PUSB_ENDPOINT, *LPUSB_ENDPOINT;
typedef const USB_ENDPOINT *LPCUSB_ENDPOINT;

typedef struct _USB_INTERFACE {
    DWORD dwCount;
    USB_INTERFACE_DESCRIPTOR Descriptor;
    const UCHAR *lpbExtended;
    LPCUSB_ENDPOINT lpEndpoints;  // Descriptor.bNumEndpoints records
} USB_INTERFACE, *PUSB_INTERFACE, *LPUSB_INTERFACE;
typedef const USB_INTERFACE *LPCUSB_INTERFACE;

typedef struct _USB_CONFIGURATION {
    DWORD dwCount;
    USB_CONFIGURATION_DESCRIPTOR Descriptor;
    const UCHAR *lpbExtended;
    DWORD dwNumInterfaces;  // interface records, alternate settings included
    LPCUSB_INTERFACE lpInterfaces;
} USB_CONFIGURATION, *PUSB_CONFIGURATION, *LPUSB_CONFIGURATION;
typedef const USB_CONFIGURATION *LPCUSB_CONFIGURATION;

typedef struct _USB_DEVICE {
    DWORD dwCount;
    USB_DEVICE_DESCRIPTOR Descriptor;
    LPCUSB_CONFIGURATION lpConfigs;      // Descriptor.bNumConfigurations records
    LPCUSB_CONFIGURATION lpActiveConfig;
} USB_DEVICE, *PUSB_DEVICE, *LPUSB_DEVICE;
typedef const USB_DEVICE *LPCUSB_DEVICE;

// What the stack matched when it called the driver: the ids of the device
// and the class triples of the registry key; USB_NO_INFO where the key said
// "Default".
typedef struct _USB_DRIVER_SETTINGS {
    DWORD dwCount;
    DWORD dwVendorId;
    DWORD dwProductId;
    DWORD dwReleaseNumber;
    DWORD dwDeviceClass;
    DWORD dwDeviceSubClass;
    DWORD dwDeviceProtocol;
    DWORD dwInterfaceClass;
    DWORD dwInterfaceSubClass;
    DWORD dwInterfaceProtocol;
} USB_DRIVER_SETTINGS, *PUSB_DRIVER_SETTINGS, *LPUSB_DRIVER_SETTINGS;
typedef const USB_DRIVER_SETTINGS *LPCUSB_DRIVER_SETTINGS;

// ---- handles -------------------------------------------------------------
typedef struct _USB_DEVICE_HANDLE *USB_HANDLE;
typedef struct _USB_PIPE_HANDLE *USB_PIPE;
typedef struct _USB_TRANSFER_HANDLE *USB_TRANSFER;

// Completion routine of an asynchronous transfer: called once, on a stack
// thread, with the parameter given at issue.
typedef DWORD (*LPTRANSFER_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter);
// Device notification routine (USB_CLOSE_DEVICE, USB_SUSPENDED_DEVICE,
// USB_RESUMED_DEVICE); the four information pointers are NULL.
typedef BOOL (*LPDEVICE_NOTIFY_ROUTINE)(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD *dwInfo1,
                                        LPDWORD *dwInfo2, LPDWORD *dwInfo3, LPDWORD *dwInfo4);

// ---- the function table --------------------------------------------------
typedef LPCUSB_DEVICE (*LPGET_DEVICE_INFO)(USB_HANDLE hDevice);
typedef BOOL (*LPREGISTER_NOTIFICATION_ROUTINE)(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                                LPVOID lpvNotifyParameter);
typedef BOOL (*LPUNREGISTER_NOTIFICATION_ROUTINE)(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE lpNotifyRoutine,
                                                  LPVOID lpvNotifyParameter);
typedef USB_TRANSFER (*LPGET_DESCRIPTOR)(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                         LPVOID lpvNotifyParameter, DWORD dwFlags, UCHAR bType, UCHAR bIndex,
                                         WORD wLanguage, WORD wLength, LPVOID lpvBuffer);
typedef USB_PIPE (*LPOPEN_PIPE)(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpointDescriptor);
typedef BOOL (*LPCLOSE_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPRESET_PIPE)(USB_PIPE hPipe);
typedef BOOL (*LPRESET_DEFAULT_PIPE)(USB_HANDLE hDevice);
typedef BOOL (*LPABORT_PIPE_TRANSFERS)(USB_PIPE hPipe, DWORD dwFlags);
typedef USB_TRANSFER (*LPISSUE_VENDOR_TRANSFER)(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                LPVOID lpvNotifyParameter, DWORD dwFlags,
                                                LPCUSB_DEVICE_REQUEST lpControlHeader, LPVOID lpvBuffer,
                                                ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPISSUE_CONTROL_TRANSFER)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                 LPVOID lpvNotifyParameter, DWORD dwFlags, LPCVOID lpvControlHeader,
                                                 DWORD dwBufferSize, LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPISSUE_BULK_TRANSFER)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                              LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                              LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef USB_TRANSFER (*LPISSUE_INTERRUPT_TRANSFER)(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE lpStartAddress,
                                                   LPVOID lpvNotifyParameter, DWORD dwFlags, DWORD dwBufferSize,
                                                   LPVOID lpvBuffer, ULONG uBufferPhysicalAddress);
typedef BOOL (*LPIS_TRANSFER_COMPLETE)(USB_TRANSFER hTransfer);
typedef BOOL (*LPGET_TRANSFER_STATUS)(USB_TRANSFER hTransfer, LPDWORD lpdwBytesTransferred, LPDWORD lpdwError);
typedef BOOL (*LPABORT_TRANSFER)(USB_TRANSFER hTransfer, DWORD dwFlags);
typedef BOOL (*LPCLOSE_TRANSFER)(USB_TRANSFER hTransfer);
typedef BOOL (*LPSUSPEND_DEVICE)(USB_HANDLE hDevice, UCHAR bInterfaceNumber);
typedef BOOL (*LPRESUME_DEVICE)(USB_HANDLE hDevice, UCHAR bInterfaceNumber);

typedef struct _USB_FUNCS {
    DWORD dwCount;  // size of this record
    LPGET_DEVICE_INFO lpGetDeviceInfo;
    LPREGISTER_NOTIFICATION_ROUTINE lpRegisterNotificationRoutine;
    LPUNREGISTER_NOTIFICATION_ROUTINE lpUnRegisterNotificationRoutine;
    LPGET_DESCRIPTOR lpGetDescriptor;
    LPOPEN_PIPE lpOpenPipe;
    LPCLOSE_PIPE lpClosePipe;
    LPRESET_PIPE lpResetPipe;
    LPRESET_DEFAULT_PIPE lpResetDefaultPipe;
    LPABORT_PIPE_TRANSFERS lpAbortPipeTransfers;
    LPISSUE_VENDOR_TRANSFER lpIssueVendorTransfer;
    LPISSUE_CONTROL_TRANSFER lpIssueControlTransfer;
    LPISSUE_BULK_TRANSFER lpIssueBulkTransfer;
    LPISSUE_INTERRUPT_TRANSFER lpIssueInterruptTransfer;
    LPIS_TRANSFER_COMPLETE lpIsTransferComplete;
    LPGET_TRANSFER_STATUS lpGetTransferStatus;
    LPABORT_TRANSFER lpAbortTransfer;
    LPCLOSE_TRANSFER lpCloseTransfer;
    LPSUSPEND_DEVICE lpSuspendDevice;  // NULL when the device offers no selective suspend
    LPRESUME_DEVICE lpResumeDevice;    // NULL likewise
} USB_FUNCS, *PUSB_FUNCS, *LPUSB_FUNCS;
typedef const USB_FUNCS *LPCUSB_FUNCS;

// ---- client driver exports -----------------------------------------------
typedef BOOL (*LPUSB_DEVICE_ATTACH)(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                    LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                    LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused);
typedef BOOL (*LPUSB_INSTALL_DRIVER)(LPCWSTR szDriverLibFile);
typedef BOOL (*LPUSB_UNINSTALL_DRIVER)(void);
#define USB_DEVICE_ATTACH_PROC u"USBDeviceAttach"
#define USB_INSTALL_DRIVER_PROC u"USBInstallDriver"
#define USB_UNINSTALL_DRIVER_PROC u"USBUnInstallDriver"

// Registry root of the client-driver keys (HKEY_LOCAL_MACHINE).
#define USB_LOAD_CLIENTS_KEY u"Drivers\\USB\\LoadClients"
#define USB_DEFAULT_GROUP u"Default"
#define USB_DRIVER_DLL_VALUE u"Dll"

// ---- transfer flags --------------------------------------------------------
#define USB_OUT_TRANSFER 0x00000000u
#define USB_IN_TRANSFER 0x00000080u
#define USB_NO_WAIT 0x00000100u
#define USB_SHORT_TRANSFER_OK 0x00000200u

// Recipient of a feature request.
#define USB_SEND_TO_DEVICE 0u
#define USB_SEND_TO_INTERFACE 1u
#define USB_SEND_TO_ENDPOINT 2u

#define USB_NO_INFO 0xFFFFFFFFu

// ---- setup packet fields ---------------------------------------------------
#define USB_REQUEST_HOST_TO_DEVICE 0x00u
#define USB_REQUEST_DEVICE_TO_HOST 0x80u
#define USB_REQUEST_STANDARD 0x00u
#define USB_REQUEST_CLASS 0x20u
#define USB_REQUEST_VENDOR 0x40u
#define USB_REQUEST_TYPE_MASK 0x60u
#define USB_REQUEST_FOR_DEVICE 0x00u
#define USB_REQUEST_FOR_INTERFACE 0x01u
#define USB_REQUEST_FOR_ENDPOINT 0x02u
#define USB_REQUEST_FOR_OTHER 0x03u

#define USB_REQUEST_GET_STATUS 0x00u
#define USB_REQUEST_CLEAR_FEATURE 0x01u
#define USB_REQUEST_SET_FEATURE 0x03u
#define USB_REQUEST_SET_ADDRESS 0x05u
#define USB_REQUEST_GET_DESCRIPTOR 0x06u
#define USB_REQUEST_SET_DESCRIPTOR 0x07u
#define USB_REQUEST_GET_CONFIGURATION 0x08u
#define USB_REQUEST_SET_CONFIGURATION 0x09u
#define USB_REQUEST_GET_INTERFACE 0x0Au
#define USB_REQUEST_SET_INTERFACE 0x0Bu
#define USB_REQUEST_SYNC_FRAME 0x0Cu

#define USB_FEATURE_ENDPOINT_STALL 0x0000u
#define USB_FEATURE_REMOTE_WAKEUP 0x0001u

// ---- descriptor types and endpoint attributes --------------------------------
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01u
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02u
#define USB_STRING_DESCRIPTOR_TYPE 0x03u
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04u
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05u

#define USB_ENDPOINT_TYPE_MASK 0x03u
#define USB_ENDPOINT_TYPE_CONTROL 0x00u
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01u
#define USB_ENDPOINT_TYPE_BULK 0x02u
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03u
#define USB_ENDPOINT_DIRECTION_MASK 0x80u
#define USB_ENDPOINT_DIRECTION_IN(addr) (((addr) & USB_ENDPOINT_DIRECTION_MASK) != 0)
#define USB_ENDPOINT_DIRECTION_OUT(addr) (((addr) & USB_ENDPOINT_DIRECTION_MASK) == 0)

// ---- device notifications ------------------------------------------------------
#define USB_CLOSE_DEVICE 1u
#define USB_SUSPENDED_DEVICE 2u
#define USB_RESUMED_DEVICE 3u

// ---- transfer errors (GetTransferStatus) ---------------------------------------
#define USB_NO_ERROR 0x00u
#define USB_CRC_ERROR 0x01u
#define USB_BIT_STUFFING_ERROR 0x02u
#define USB_DATA_TOGGLE_MISMATCH_ERROR 0x03u
#define USB_STALL_ERROR 0x04u
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x05u
#define USB_PID_CHECK_FAILURE_ERROR 0x06u
#define USB_UNEXPECTED_PID_ERROR 0x07u
#define USB_DATA_OVERRUN_ERROR 0x08u
#define USB_DATA_UNDERRUN_ERROR 0x09u
#define USB_BUFFER_OVERRUN_ERROR 0x0Cu
#define USB_BUFFER_UNDERRUN_ERROR 0x0Du
#define USB_NOT_COMPLETE_ERROR 0x0Fu
#define USB_CANCELED_ERROR 0x101u
#define USB_NOT_SUPPORTED_ERROR 0x102u
