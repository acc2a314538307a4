// Serial ports: the communication API and the serial device controls it is
// built on (programs -> DeviceIoControl -> the driver's IOControl).
#pragma once

#include "ce/devices.h"

// ---- serial device controls (FILE_DEVICE_SERIAL_PORT, buffered, any access) ----
#define IOCTL_SERIAL_SET_BREAK_ON CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
// With the usual CTL_CODE packing the function number is shifted left by two, so neighbouring
// controls differ by 4. The numbers are a contract between callers and the driver's IOControl, so
// renumbering one side alone sends requests to the wrong handler.
#define IOCTL_SERIAL_SET_BREAK_OFF CTL_CODE(FILE_DEVICE_SERIAL_PORT, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_DTR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_CLR_DTR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_RTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_CLR_RTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_XOFF CTL_CODE(FILE_DEVICE_SERIAL_PORT, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_XON CTL_CODE(FILE_DEVICE_SERIAL_PORT, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_WAIT_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 9, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_WAIT_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_WAIT_ON_MASK CTL_CODE(FILE_DEVICE_SERIAL_PORT, 11, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_COMMSTATUS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_MODEMSTATUS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 13, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_PROPERTIES CTL_CODE(FILE_DEVICE_SERIAL_PORT, 14, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_TIMEOUTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 15, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_TIMEOUTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 16, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_PURGE CTL_CODE(FILE_DEVICE_SERIAL_PORT, 17, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_QUEUE_SIZE CTL_CODE(FILE_DEVICE_SERIAL_PORT, 18, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_IMMEDIATE_CHAR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 19, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_DCB CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_DCB CTL_CODE(FILE_DEVICE_SERIAL_PORT, 21, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_ENABLE_IR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 22, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_DISABLE_IR CTL_CODE(FILE_DEVICE_SERIAL_PORT, 23, METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---- events (SetCommMask, WaitCommEvent) ----
#define EV_RXCHAR 0x0001u
// The event values are single bits, combined with OR into one mask. This one concerns the
// character set in DCB::EvtChar, while EV_RXCHAR concerns any received character.
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u
#define EV_PERR 0x0200u
#define EV_RX80FULL 0x0400u
#define EV_EVENT1 0x0800u
#define EV_EVENT2 0x1000u
#define EV_POWER 0x2000u

// ---- modem status (GetCommModemStatus) ----
#define MS_CTS_ON 0x0010u
// These bits do not line up with the EV_ bits for the same signals: CTS is 0x0010 here but 0x0008
// as an event, and 0x0010 as an event means DSR. A modem status therefore can't be tested with EV_
// masks.
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// ---- PurgeComm ----
#define PURGE_TXABORT 0x0001u
// The ABORT bits end pending operations and the CLEAR bits discard queued data. They are
// independent, so purging both directions completely takes all four, 0x000F.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// ---- ClearCommError errors ----
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u
#define CE_PTO 0x0200u
#define CE_IOE 0x0400u
#define CE_DNS 0x0800u
#define CE_OOP 0x1000u
#define CE_MODE 0x8000u

// ---- EscapeCommFunction ----
#define SETXOFF 1
// These are plain codes, one per call, not bits to combine. They also differ from the control
// numbers above: SETDTR is 5 but IOCTL_SERIAL_SET_DTR is function 3, so going from one to the
// other needs an explicit mapping.
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
// The sequence skips 7, so a table indexed by these codes needs an unused slot there.
#define SETBREAK 8
#define CLRBREAK 9
#define SETIR 10
#define CLRIR 11

// ---- DCB values ----
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03
#define NOPARITY 0
// Values for DCB::Parity. The PARITY_ names below are capability bits for COMMPROP and are not
// interchangeable: ODDPARITY is 1, PARITY_ODD is 0x0200.
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
// The value is a code, not a count: 0 is one stop bit, 1 is one and a half and 2 is two.
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define CBR_110 110
// Each CBR_ value is the rate itself, as stored in DCB::BaudRate, unlike the BAUD_ bits used in
// COMMPROP.
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

// ---- COMMPROP values ----
#define SP_SERIALCOMM 0x00000001u
#define PST_RS232 0x00000001u
#define PCF_DTRDSR 0x0001u
#define PCF_RTSCTS 0x0002u
#define PCF_RLSD 0x0004u
#define PCF_PARITY_CHECK 0x0008u
#define PCF_XONXOFF 0x0010u
#define PCF_SETXCHAR 0x0020u
#define PCF_TOTALTIMEOUTS 0x0040u
#define PCF_INTTIMEOUTS 0x0080u
#define PCF_SPECIALCHARS 0x0100u
#define PCF_16BITMODE 0x0200u
// SP_PARITY has the same value as SP_SERIALCOMM but belongs to dwSettableParams, while
// SP_SERIALCOMM belongs to dwServiceMask.
#define SP_PARITY 0x0001u
#define SP_BAUD 0x0002u
#define SP_DATABITS 0x0004u
#define SP_STOPBITS 0x0008u
#define SP_HANDSHAKING 0x0010u
#define SP_PARITY_CHECK 0x0020u
#define SP_RLSD 0x0040u
#define BAUD_075 0x00000001u
#define BAUD_110 0x00000002u
#define BAUD_134_5 0x00000004u
#define BAUD_150 0x00000008u
#define BAUD_300 0x00000010u
#define BAUD_600 0x00000020u
#define BAUD_1200 0x00000040u
#define BAUD_1800 0x00000080u
#define BAUD_2400 0x00000100u
#define BAUD_4800 0x00000200u
#define BAUD_7200 0x00000400u
#define BAUD_9600 0x00000800u
#define BAUD_14400 0x00001000u
#define BAUD_19200 0x00002000u
#define BAUD_38400 0x00004000u
#define BAUD_56K 0x00008000u
// Bit order stops following speed here: 128K is below 115200, which is below 57600. The highest
// set bit therefore doesn't give the fastest rate.
#define BAUD_128K 0x00010000u
#define BAUD_115200 0x00020000u
#define BAUD_57600 0x00040000u
#define BAUD_USER 0x10000000u
#define DATABITS_5 0x0001u
#define DATABITS_6 0x0002u
#define DATABITS_7 0x0004u
#define DATABITS_8 0x0008u
#define DATABITS_16 0x0010u
#define DATABITS_16X 0x0020u
// The stop-bit names count in tenths. They share wSettableStopParity with the PARITY_ bits, which
// take the high byte: one stop bit with no or even parity is 0x0001 | 0x0100 | 0x0400 = 0x0501.
#define STOPBITS_10 0x0001u
#define STOPBITS_15 0x0002u
#define STOPBITS_20 0x0004u
#define PARITY_NONE 0x0100u
#define PARITY_ODD 0x0200u
#define PARITY_EVEN 0x0400u
#define PARITY_MARK 0x0800u
#define PARITY_SPACE 0x1000u

// ---- structures (layouts and sizes of the 32-bit target) ----
// DCB, 28 bytes. The flag bits form the third DWORD, lowest bit first:
// fBinary 0x1, fParity 0x2, fOutxCtsFlow 0x4, fOutxDsrFlow 0x8, fDtrControl
// bits 4-5, fDsrSensitivity 0x40, fTXContinueOnXoff 0x80, fOutX 0x100, fInX
// 0x200, fErrorChar 0x400, fNull 0x800, fRtsControl bits 12-13,
// fAbortOnError 0x4000.
typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    // Two bits wide, so it holds a DTR_CONTROL_ value from 0 to 2; the value 3 has no name here.
    // fRtsControl has the same width and uses all four values.
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // The named flags take 15 bits, and these 17 fill the DWORD so that wReserved starts at offset
    // 12.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;

// The flag word of a DCB as one value, and back.
inline DWORD DcbFlags(const DCB &d) {
    // Each shift is the flag's documented bit position, so the result doesn't rely on how the
    // compiler orders bit fields. With fBinary, fDtrControl and fRtsControl all 1 and the rest 0,
    // the result is 0x1 | 0x10 | 0x1000 = 0x1011.
    return d.fBinary | d.fParity << 1 | d.fOutxCtsFlow << 2 | d.fOutxDsrFlow << 3 | d.fDtrControl << 4 |
           d.fDsrSensitivity << 6 | d.fTXContinueOnXoff << 7 | d.fOutX << 8 | d.fInX << 9 | d.fErrorChar << 10 |
           d.fNull << 11 | d.fRtsControl << 12 | d.fAbortOnError << 14 | d.fDummy2 << 15;
}
inline void SetDcbFlags(DCB &d, DWORD f) {
    // The shifts must mirror those in DcbFlags. For 0x2011 this sets fBinary to 1, fDtrControl to
    // 1 and fRtsControl to 2, and clears the other flags. Members outside the flag word are left
    // alone.
    d.fBinary = f & 1;
    d.fParity = (f >> 1) & 1;
    d.fOutxCtsFlow = (f >> 2) & 1;
    d.fOutxDsrFlow = (f >> 3) & 1;
    d.fDtrControl = (f >> 4) & 3;
    d.fDsrSensitivity = (f >> 6) & 1;
    d.fTXContinueOnXoff = (f >> 7) & 1;
    d.fOutX = (f >> 8) & 1;
    d.fInX = (f >> 9) & 1;
    d.fErrorChar = (f >> 10) & 1;
    d.fNull = (f >> 11) & 1;
    d.fRtsControl = (f >> 12) & 3;
    d.fAbortOnError = (f >> 14) & 1;
    // No mask is needed: shifting a 32-bit unsigned value right by 15 leaves exactly 17 bits.
    d.fDummy2 = f >> 15;
}

// Times are in milliseconds. A total timeout is the multiplier times the bytes requested, plus the
// constant: with 10 and 500, a 100-byte read gets 1500 ms.
typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    // Pads the seven status bits to a full DWORD, which puts cbInQue at offset 4.
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    // Holds a BAUD_ bit, not a rate in bits per second.
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    // Ends at byte 62; the DWORD members' alignment rounds the structure up to the 64 bytes
    // asserted below.
    WCHAR wcProvChar[1];
} COMMPROP, *LPCOMMPROP;

// Output of IOCTL_SERIAL_GET_COMMSTATUS (16 bytes).
typedef struct _SERIAL_DEV_STATUS {
    // Takes CE_ error bits. Together with ComStat it carries the two results that ClearCommError
    // hands out separately.
    DWORD Errors;
    COMSTAT ComStat;
} SERIAL_DEV_STATUS, *PSERIAL_DEV_STATUS;

// Input of IOCTL_SERIAL_SET_QUEUE_SIZE (8 bytes).
typedef struct _SERIAL_QUEUE_SIZES {
    // Input comes first, as in SetupComm, whereas COMMPROP lists its transmit queue sizes before
    // the receive ones.
    DWORD InSize;
    DWORD OutSize;
} SERIAL_QUEUE_SIZES, *PSERIAL_QUEUE_SIZES;

// These checks stop the build when a member change alters a size that the driver and its callers
// share. They don't catch two members of equal size being swapped.
static_assert(sizeof(DCB) == 28, "DCB layout");
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS layout");
static_assert(sizeof(COMSTAT) == 12, "COMSTAT layout");
static_assert(sizeof(COMMPROP) == 64, "COMMPROP layout");
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "SERIAL_DEV_STATUS layout");

extern "C" {

CE_API BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
// Applies the whole DCB, so to change one setting, fill the structure with GetCommState first and
// then modify it.
CE_API BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
CE_API BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
CE_API BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
CE_API BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// Selects the EV_ events that WaitCommEvent waits for, so set the mask before waiting.
CE_API BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
// lpOverlapped must be NULL (the wait is synchronous).
CE_API BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPVOID lpOverlapped);
CE_API BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
CE_API BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
CE_API BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// Reading the errors also clears them, so a caller must keep the returned bits if it needs them
// later.
CE_API BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
CE_API BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
CE_API BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
// Sends the character ahead of any data waiting in the output queue.
CE_API BOOL TransmitCommChar(HANDLE hFile, char cChar);

}  // extern "C"
