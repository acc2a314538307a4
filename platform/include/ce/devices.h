// Device manager: stream-device activation, device-control codes shared by
// the stream devices, the process-exit notice, and device notifications.
#pragma once

#include "ce/types.h"

// ---- GUIDs ---------------------------------------------------------------
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
#endif
typedef GUID *LPGUID;
typedef const GUID *LPCGUID;
#ifndef IsEqualGUID
inline bool IsEqualGUID(const GUID &a, const GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
#endif

// ---- device-control codes --------------------------------------------------
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif
#ifndef FILE_DEVICE_SERIAL_PORT
#define FILE_DEVICE_SERIAL_PORT 0x0000001B
#endif
#ifndef FILE_DEVICE_POWER
#define FILE_DEVICE_POWER 0x00000032
#endif
#ifndef FILE_DEVICE_PSL
#define FILE_DEVICE_PSL 0x00000103
#endif

// Sent by the platform to every open device handle of a process that ends,
// before the handle's Close.
#define IOCTL_PSL_NOTIFY CTL_CODE(FILE_DEVICE_PSL, 255, METHOD_NEITHER, FILE_ANY_ACCESS)
#ifndef DLL_PROCESS_EXITING
#define DLL_PROCESS_EXITING 4
#endif
// The notice keeps the 16-byte layout of the 32-bit target: the process and
// thread are given by their ids.
typedef struct _DEVICE_PSL_NOTIFY {
    DWORD dwSize;   // sizeof(DEVICE_PSL_NOTIFY) = 16
    DWORD dwFlags;  // DLL_PROCESS_EXITING
    DWORD hProc;    // id of the process that ends
    DWORD hThread;  // id of its thread that ran the exit
} DEVICE_PSL_NOTIFY, *PDEVICE_PSL_NOTIFY;

// ---- activation --------------------------------------------------------------
// Extra values written into the active key by ActivateDeviceEx.
typedef struct _REGINI {
    LPCWSTR lpszVal;
    LPBYTE pData;
    DWORD dwLen;
    DWORD dwType;
} REGINI, *LPREGINI;

// Stream-interface entry points a driver library exports as <Prefix>_Init and
// so on (contexts are pointer-sized on this platform).
typedef DWORD_PTR (*PFN_STREAM_INIT)(LPCWSTR pActiveKey, LPCVOID pBusContext);
typedef BOOL (*PFN_STREAM_DEINIT)(DWORD_PTR hDeviceContext);
typedef BOOL (*PFN_STREAM_PREDEINIT)(DWORD_PTR hDeviceContext);
typedef DWORD_PTR (*PFN_STREAM_OPEN)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
typedef BOOL (*PFN_STREAM_CLOSE)(DWORD_PTR hOpenContext);
typedef BOOL (*PFN_STREAM_PRECLOSE)(DWORD_PTR hOpenContext);
typedef DWORD (*PFN_STREAM_READ)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_WRITE)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_SEEK)(DWORD_PTR hOpenContext, LONG Amount, WORD Type);
typedef BOOL (*PFN_STREAM_IOCONTROL)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                                     PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);
typedef void (*PFN_STREAM_POWER)(DWORD_PTR hDeviceContext);

// Device class announced for every stream device (besides the classes of its
// key's IClass value).
// {F8A6BA98-087A-43AC-A9D8-B7F13C5BAE31}
#define DEVCLASS_STREAM_GUID \
    { 0xf8a6ba98, 0x087a, 0x43ac, { 0xa9, 0xd8, 0xb7, 0xf1, 0x3c, 0x5b, 0xae, 0x31 } }
// Devices whose IClass lists this class receive the power manager's device
// power requests. {A32942B7-920C-486B-B0E6-92A702A99B35}
#define PMCLASS_GENERIC_DEVICE_GUID \
    { 0xa32942b7, 0x920c, 0x486b, { 0xb0, 0xe6, 0x92, 0xa7, 0x02, 0xa9, 0x9b, 0x35 } }
#define PMCLASS_GENERIC_DEVICE TEXT("{A32942B7-920C-486B-B0E6-92A702A99B35}")

// ---- device notifications -----------------------------------------------------
// Record delivered into the queue of RequestDeviceNotifications.
typedef struct _DEVDETAIL {
    GUID guidDevClass;
    DWORD dwReserved;
    BOOL fAttached;  // TRUE arrival, FALSE removal
    int cbName;      // bytes of szName, terminator included
    WCHAR szName[1];
} DEVDETAIL, *PDEVDETAIL;

extern "C" {

// Loads the stream driver named by the registry key (HKEY_LOCAL_MACHINE) and
// calls its Init; NULL on failure.
CE_API HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, const REGINI *lpRegEnts, DWORD cRegEnts, LPVOID lpvParam);
CE_API BOOL DeactivateDevice(HANDLE hDevice);

// devclass NULL (or all zero): every class. fAll: announce the devices that exist now.
CE_API HANDLE RequestDeviceNotifications(LPCGUID devclass, HANDLE hMsgQ, BOOL fAll);
CE_API BOOL StopDeviceNotifications(HANDLE h);

}  // extern "C"
