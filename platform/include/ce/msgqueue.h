// Point-to-point message queues: a queue has read ends and write ends; a read
// end is waitable (signalled while messages are queued), a write end is
// signalled while the queue has room.
#pragma once

#include "ce/types.h"

#define MSGQUEUE_NOPRECOMMIT 0x00000001u
#define MSGQUEUE_ALLOW_BROKEN 0x00000002u
// Flag of WriteMsgQueue / ReadMsgQueue: the message is an alert.
#define MSGQUEUE_MSGALERT 0x00000001u
#ifndef ERROR_PIPE_NOT_CONNECTED
#define ERROR_PIPE_NOT_CONNECTED 233L
#endif

typedef struct MSGQUEUEOPTIONS_OS {
    DWORD dwSize;         // sizeof(MSGQUEUEOPTIONS)
    DWORD dwFlags;        // MSGQUEUE_NOPRECOMMIT, MSGQUEUE_ALLOW_BROKEN
    DWORD dwMaxMessages;  // 0 = no limit
    DWORD cbMaxMessage;   // largest message in bytes (not 0)
    BOOL bReadAccess;     // TRUE: read end, FALSE: write end
} MSGQUEUEOPTIONS, *LPMSGQUEUEOPTIONS, *PMSGQUEUEOPTIONS;

typedef struct MSGQUEUEINFO {
    DWORD dwSize;             // sizeof(MSGQUEUEINFO), set by the caller
    DWORD dwFlags;
    DWORD dwMaxMessages;
    DWORD cbMaxMessage;
    DWORD dwCurrentMessages;  // messages queued now
    DWORD dwMaxQueueMessages; // most messages ever queued at once
    WORD wNumReaders;
    WORD wNumWriters;
} MSGQUEUEINFO, *LPMSGQUEUEINFO, *PMSGQUEUEINFO;

extern "C" {

// Creates a queue (or, with the name of an existing queue, opens another end
// to it; GetLastError is then ERROR_ALREADY_EXISTS). NULL on failure.
CE_API HANDLE CreateMsgQueue(LPCWSTR lpszName, LPMSGQUEUEOPTIONS lpOptions);
// Opens another end (read or write, from lpOptions->bReadAccess) to the queue of hMsgQ.
CE_API HANDLE OpenMsgQueue(HANDLE hSrcProc, HANDLE hMsgQ, LPMSGQUEUEOPTIONS lpOptions);
CE_API BOOL WriteMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbDataSize, DWORD dwTimeout, DWORD dwFlags);
CE_API BOOL ReadMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbBufferSize, LPDWORD lpNumberOfBytesRead,
                         DWORD dwTimeout, DWORD *pdwFlags);
CE_API BOOL GetMsgQueueInfo(HANDLE hMsgQ, LPMSGQUEUEINFO lpInfo);
CE_API BOOL CloseMsgQueue(HANDLE hMsgQ);

}  // extern "C"
