// Power manager: system power state, power notifications and the device
// power requests delivered to stream devices.
#pragma once

#include "ce/devices.h"

// ---- device power states and requests ----------------------------------------
typedef enum _CEDEVICE_POWER_STATE {
    PwrDeviceUnspecified = -1,
    D0 = 0,  // full on
    D1 = 1,  // low on
    D2 = 2,  // standby
    D3 = 3,  // sleep
    D4 = 4,  // off
    PwrDeviceMaximum = 5
} CEDEVICE_POWER_STATE, *PCEDEVICE_POWER_STATE;

#define DX_MASK(Dx) (0x00000001u << (Dx))

typedef struct _POWER_CAPABILITIES {
    UCHAR DeviceDx;    // DX_MASK bits of the supported states
    UCHAR WakeFromDx;  // DX_MASK bits of the states the device can wake from
    UCHAR InrushDx;
    DWORD Power[5];    // milliwatts per state
    DWORD Latency[5];  // milliseconds to D0 per state
    DWORD Flags;
} POWER_CAPABILITIES, *PPOWER_CAPABILITIES;

typedef struct _POWER_RELATIONSHIP {
    LPCWSTR pwsParent;
    LPCWSTR pwsChild;
} POWER_RELATIONSHIP, *PPOWER_RELATIONSHIP;

// Device controls sent by the power manager. IOCTL_POWER_SET and
// IOCTL_POWER_GET carry the CEDEVICE_POWER_STATE in the output buffer.
#define IOCTL_POWER_CAPABILITIES CTL_CODE(FILE_DEVICE_POWER, 0x400, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_POWER_GET CTL_CODE(FILE_DEVICE_POWER, 0x401, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_POWER_SET CTL_CODE(FILE_DEVICE_POWER, 0x402, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_POWER_QUERY CTL_CODE(FILE_DEVICE_POWER, 0x403, METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---- system power states --------------------------------------------------------
#define POWER_NAME 0x00000001u
#define POWER_FORCE 0x00001000u
#define POWER_STATE_ON 0x00010000u
#define POWER_STATE_OFF 0x00020000u
#define POWER_STATE_CRITICAL 0x00040000u
#define POWER_STATE_BOOT 0x00080000u
#define POWER_STATE_IDLE 0x00100000u
#define POWER_STATE_SUSPEND 0x00200000u
#define POWER_STATE_UNATTENDED 0x00400000u
#define POWER_STATE_RESET 0x00800000u
#define POWER_STATE_USERIDLE 0x01000000u
#define POWER_STATE_BACKLIGHTON 0x02000000u
#define POWER_STATE_PASSWORD 0x10000000u

// ---- power notifications -----------------------------------------------------------
#define PBT_TRANSITION 0x00000001u
#define PBT_RESUME 0x00000002u
#define PBT_POWERSTATUSCHANGE 0x00000004u
#define PBT_POWERINFOCHANGE 0x00000008u
#define POWER_NOTIFY_ALL 0xFFFFFFFFu

// Record delivered into the queue of RequestPowerNotifications: 12 bytes of
// header then, for PBT_TRANSITION, the state name (Length bytes, terminator
// included). Every record is at least sizeof(POWER_BROADCAST) bytes.
typedef struct _POWER_BROADCAST {
    DWORD Message;  // PBT_*
    DWORD Flags;    // PBT_TRANSITION: the POWER_STATE_* flags of the new state
    DWORD Length;   // bytes of SystemPowerState
    WCHAR SystemPowerState[1];
} POWER_BROADCAST, *PPOWER_BROADCAST;

extern "C" {

// Name (up to dwBufChars characters with the terminator) and flags of the
// current system power state; ERROR_SUCCESS or an error code.
CE_API DWORD GetSystemPowerState(LPWSTR pBuffer, DWORD dwBufChars, PDWORD pdwFlags);
// Moves the system to the named state, or (name NULL) the state of the
// POWER_STATE_* flag in dwStateFlags; ERROR_SUCCESS or an error code.
CE_API DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD dwStateFlags, DWORD dwOptions);
// Power notifications of the PBT_* kinds in Flags into the read queue hMsgQ.
CE_API HANDLE RequestPowerNotifications(HANDLE hMsgQ, DWORD Flags);
CE_API DWORD StopPowerNotifications(HANDLE h);

}  // extern "C"
