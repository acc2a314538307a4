// The communication API: each call is the serial device control the port's
// driver implements.
#include "ce/files.h"
#include "ce/serial.h"

namespace {

// The shared path to the driver for the calls below. The null overlapped pointer makes each
// request synchronous, so callers may pass addresses of locals. The returned byte count is
// dropped; callers see only success or failure.
BOOL Ioctl(HANDLE h, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen) {
    DWORD ret = 0;
    return DeviceIoControl(h, code, in, inLen, out, outLen, &ret, nullptr);
}

// Used on the left of `&&`, so a null pointer ends the call with ERROR_INVALID_PARAMETER before
// any request is sent.
bool Need(const void *p) {
    if (p) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

extern "C" {

CE_API BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
    return Need(lpDCB) && Ioctl(hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

CE_API BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    return Need(lpDCB) && Ioctl(hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

CE_API BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Need(lpCommTimeouts) &&
           Ioctl(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

CE_API BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Need(lpCommTimeouts) &&
           Ioctl(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS), nullptr, 0);
}

CE_API BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    return Need(lpEvtMask) && Ioctl(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

CE_API BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return Ioctl(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof(DWORD), nullptr, 0);
}

// The third argument is ignored: the wait goes out as a synchronous request whatever the caller
// passes there.
CE_API BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPVOID) {
    return Need(lpEvtMask) && Ioctl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

CE_API BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    return Need(lpModemStat) &&
           Ioctl(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(DWORD));
}

// Turns the function code into a control of its own that carries no data; SETRTS, for example,
// becomes IOCTL_SERIAL_SET_RTS with both buffers empty.
CE_API BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    DWORD code;
    switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    case SETIR: code = IOCTL_SERIAL_ENABLE_IR; break;
    case CLRIR: code = IOCTL_SERIAL_DISABLE_IR; break;
    // An unknown code is refused here, so no request is sent for it.
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    return Ioctl(hFile, code, nullptr, 0, nullptr, 0);
}

CE_API BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return Ioctl(hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof(DWORD), nullptr, 0);
}

CE_API BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    // Both outputs are optional, so the status is fetched into a local first. If the request
    // fails, neither output is written.
    SERIAL_DEV_STATUS st{};
    if (!Ioctl(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof(st))) return FALSE;
    if (lpErrors) *lpErrors = st.Errors;
    if (lpStat) *lpStat = st.ComStat;
    return TRUE;
}

CE_API BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    return Need(lpCommProp) && Ioctl(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

CE_API BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    // The driver takes both sizes in one record, input queue first.
    SERIAL_QUEUE_SIZES q{dwInQueue, dwOutQueue};
    return Ioctl(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof(q), nullptr, 0);
}

CE_API BOOL TransmitCommChar(HANDLE hFile, char cChar) {
    // The cast keeps the bit pattern where char is signed: -1 is sent as the byte 0xFF.
    UCHAR c = static_cast<UCHAR>(cChar);
    return Ioctl(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, nullptr, 0);
}

}  // extern "C"
