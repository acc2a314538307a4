// The resilient wrapper ports "WMPn:" (wmp_port.cpp): each wraps one ZEQ_
// serial port and hides from its caller the module's drop-off and return
// around a suspend and resume of the handheld. Built-in drivers: the device
// manager loads them at boot from HKLM\Drivers\BuiltIn, whether a module is
// attached or not.
#pragma once

#include <atomic>

#include "wanbridge.h"

namespace wanbridge {

inline constexpr DWORD kWmpNoIndex = DWORD(-1);
inline constexpr DWORD kWmpKeyChars = 300;
inline constexpr DWORD kWmpCaptureWrite = 1;
inline constexpr DWORD kWmpCaptureRead = 2;

// The capture file "SS_LogPort%d.bin" in the device's root folder: big-endian
// records appended under its own lock, the file flushed after each.
//   time: 0x07, seconds since 1970 (u32)
//   data: 0x07, seconds (u32), 0x06, tenths (u8), direction (u8), length
//         (u16), the bytes; a block above 65535 bytes goes in several records.
class PPP4cap {
public:
    explicit PPP4cap(DWORD portIndex);
    ~PPP4cap();
    bool IsOpen() const { return hFile != INVALID_HANDLE_VALUE; }
    void WriteTime(DWORD addSeconds);
    void WriteData(BYTE direction, const BYTE *data, DWORD length);
    // Later records are dropped.
    void CloseFile();
    const WCHAR *FileName() const { return szFile; }

private:
    void Append(const BYTE *record, DWORD length, const BYTE *data, DWORD dataLength);
    CRITICAL_SECTION cs;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    WCHAR szFile[64];
};

// Seconds since 1 January 1970 and tenths of the current UTC time.
void CaptureTimeNow(DWORD *seconds, BYTE *tenths);

// Called by the monitor with (module in, just resumed, context); the result
// tells whether the port is ready.
typedef BOOL (*PowerNotifyCallback)(BOOL deviceIn, BOOL justResumed, void *context);

// The power monitor: one thread that watches the module's presence event,
// removal notices and the system's resume (an external event, or PBT_RESUME
// notifications in a message queue) and reports the module in or out.
class CEPowerControl {
public:
    CEPowerControl(PowerNotifyCallback callback, BOOL goOnOverSuspend, HANDLE externalResumeEvent, void *context);
    ~CEPowerControl();
    // The removal notice: after 200 ms (when there is a resume source) the
    // removal event is set.
    void RemovalNotice();
    DWORD MonitorSystemPowerState();

    HANDLE hStopEvent;
    HANDLE hMonitorThread;
    HANDLE m_hDeviceArrivalEvent;
    HANDLE hRemovalEvent;
    CRITICAL_SECTION csLock;
    PowerNotifyCallback pfnNotify;
    DWORD m_IsJustResumed;
    DWORD bGoOnOverSuspend;
    HANDLE m_hReadQ;
    HANDLE m_hExternalResumeEvent;
    DWORD m_dwLastDeviceResumedTickCount;
    // A resume was recorded since the module was last reported in: the
    // resume tick above is a time (a tick of 0 is a time like any other).
    DWORD bResumeRecorded;
    void *pContext;

private:
    void NoteResume();
    // Reads one power notification; true when it was PBT_RESUME.
    bool ReadPowerMessage();
    bool JustResumedNow();
};

class CommDevice {
public:
    explicit CommDevice(LPCWSTR activeKey);
    virtual ~CommDevice();

    HANDLE Open(DWORD access, DWORD share, BOOL reopen);
    HANDLE ReOpen();
    BOOL Close(BOOL silent);
    DWORD Read(void *buffer, DWORD length);
    DWORD Write(const void *data, DWORD length);
    BOOL IoControl(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
    void CardRemovedNotify(BOOL onlyWhileResuming);
    static BOOL NotifyCallback(BOOL deviceIn, BOOL justResumed, void *context);
    // WMP_Close's first half: the monitor and the capture log leave the
    // device under the port lock and are freed outside it.
    void DetachMonitorAndCapture();
    void PowerUp();

    HANDLE Comm() const { return hComm.load(); }
    DWORD WmpIndex() const { return m_dwWMPPortIndex; }

    std::atomic<HANDLE> hComm;
    DCB dcb;
    DWORD dwAccess, dwShareMode;
    std::atomic<DWORD> m_fEventMask;
    std::atomic<CEPowerControl *> pPowerMonitor;
    DWORD bLastDtrDropDone;
    std::atomic<DWORD> m_bGoOnOverSuspend;
    CRITICAL_SECTION csPort;
    DWORD m_dwWMPPortIndex;
    DWORD m_dwZEQPortIndex;
    WCHAR theBuiltInKeyPath[kWmpKeyChars];
    HANDLE m_hDeviceJustResumedEvent;
    std::atomic<DWORD> m_eDataLog;
    std::atomic<PPP4cap *> pCaptureLog;
    HANDLE hEjectEvent, hInsertEvent;
    HANDLE hPresenceEvent;
    PPP4cap *pRetiredCapture;  // under the port lock

private:
    HANDLE ReOpenLocked();
    void RetireCapture(PPP4cap *capture);
    // The resume hold at the start of Read, Write and IoControl; false when
    // the resume did not settle.
    bool ResumeHold(LPCWSTR operation);
    // Read or Write: the resume hold, the call on the ZEQ_ port, the
    // vanished-module path.
    DWORD Transfer(bool write, void *buffer, DWORD length);
    HANDLE OpenZeqPort(DWORD attempts);
    void DropDtrOnClose();
    void TraceBytes(LPCWSTR format, const void *data, DWORD length);
    static void DestroyMonitor(CEPowerControl *monitor);
};

// Errors of a call on the ZEQ_ port that mean the module vanished.
bool IsModuleGoneError(DWORD error);

}  // namespace wanbridge
