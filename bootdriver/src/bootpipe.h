// Bootpipe internals: the device and channel records, the module-wide
// values, and the functions the two halves of the driver share (the download
// protocol and state machine in protocol.cpp; attach, pipes, data threads,
// image files and removal in attach.cpp).
#pragma once

#include "ce/usb.h"
#include "kit/image_set.h"
#include "windows.h"

namespace bootpipe {

inline constexpr DWORD kOutBufferSize = 0xFFFF;
inline constexpr DWORD kInBufferSize = 4096;
inline constexpr DWORD kDefaultMaximumRetries = 10;
inline constexpr DWORD kThreadStopTimeoutMs = 10000;
inline constexpr DWORD kRetryPauseMs = 500;
inline constexpr DWORD kImagePathChars = kit::imageset::kPathChars;  // what the carrier applet checks

// Download states (dwState).
enum : DWORD {
    STATE_HELLO = 0,
    STATE_OPEN_AMSS = 1,
    STATE_WRITE_AMSS = 2,
    STATE_OPEN_APPS = 3,
    STATE_WRITE_APPS = 4,
    STATE_OPEN_UQCN = 5,
    STATE_WRITE_UQCN = 6,
    STATE_DONE = 7,
    STATE_DONE_FINAL = 8,
};

struct QdlImage {
    WCHAR szPath[kImagePathChars];
    HANDLE hFile;
    DWORD dwSize;
};

struct QdlDevice;

struct QdlChannel {
    QdlChannel *pNext;
    QdlChannel *pPrev;
    QdlDevice *pDevice;
    LPCUSB_ENDPOINT pInEndpoint;
    LPCUSB_ENDPOINT pOutEndpoint;
    DWORD dwInterface;
    USB_PIPE hInPipe;
    USB_PIPE hOutPipe;
    HANDLE hInThread;
    HANDLE hOutThread;
    HANDLE hAbortEvent;
    HANDLE hInDoneEvent;
    HANDLE hOutDoneEvent;
    BYTE *m_pBuffer;
    DWORD dwBytesToSend;
    HANDLE hDataReadyEvent;
    HANDLE hSendDoneEvent;
    // Result of the last hand-over, valid once hSendDoneEvent is set.
    BOOL bSendOk;
};

struct QdlDevice {
    USB_HANDLE hDevice;
    LPCUSB_FUNCS lpUsbFuncs;
    QdlChannel *pChannels;
    DWORD dwInterfaceCount;
    HANDLE hStateMachineThread;
    DWORD dwState;  // written by the bulk-in thread, read by the state machine: use Get/SetState
    HANDLE hStateChangeEvent;
    QdlImage amss, apps, uqcn;
};

// ---- module-wide values -----------------------------------------------------
extern QdlDevice gQdlDevice;
extern BOOL bIndexFolders;
extern DWORD dwMaximumRetries;
extern HANDLE hDriverActiveEvent;
extern HANDLE hDeviceCloseEvent;
extern HANDLE hSendAbortEvent;
extern HANDLE hQdlEvent;
extern HANDLE hShutdownEvent;
extern HANDLE hShutdownRequestEvent;
extern BOOL bOlderProduct;
extern DWORD dwRetryCount;

inline DWORD GetState() { return __atomic_load_n(&gQdlDevice.dwState, __ATOMIC_SEQ_CST); }
inline void SetState(DWORD s) { __atomic_store_n(&gQdlDevice.dwState, s, __ATOMIC_SEQ_CST); }
inline bool IsSet(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// ---- protocol.cpp ----------------------------------------------------------------
DWORD EscapePacket(QdlChannel *pChannel, const BYTE *pRequest, DWORD dwLength);
BOOL BuildPacket(QdlChannel *pChannel);
BOOL SendData(QdlChannel *pChannel);
void ParseAndAddToReadQueue(const BYTE *pData, DWORD dwLength, QdlChannel *pChannel);
BOOL VerifyPacket(const BYTE *pFrame, DWORD dwLength);
void ProcessPacket(QdlChannel *pChannel, const BYTE *pFrame, DWORD dwLength);
void HandleErrorResponse();
DWORD StateMachineThread(LPVOID lpParameter);
// Waits until the out buffer is free (the last hand-over was sent). False
// when the module went away.
BOOL WaitSendDone(QdlChannel *pChannel);

// ---- attach.cpp --------------------------------------------------------------------
QdlChannel *GetChannelAt(QdlChannel *pFirst, DWORD dwPosition);
void DumpBuffer(BOOL bFlag, LPCWSTR szLabel, const BYTE *pData, DWORD dwLength);

}  // namespace bootpipe
