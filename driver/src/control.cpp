// Control transfers on the module's default pipe outside the QMI channel, and
// the thin wrappers around the USB stack's pipe functions.
#include <cstring>

#include "seams.h"
#include "wanbridge.h"

namespace wanbridge {

namespace {

// CommandName indexes this table with the numeric command value, so the order of the strings has
// to follow the values of the command constants. The first entry stands for command 0, which has
// no request of its own.
constexpr const WCHAR *kCommandNames[] = {
    u"index zero",
    u"ZQ_MODEM_SET_LINE_CODING",
    u"ZQ_MODEM_SET_CONTROL_LINE_STATE",
    u"ZQ_MODEM_ENABLE_RING_INDICATION",
    u"ZQ_MODEM_GET_LINE_CODING",
    u"ZQ_MODEM_CLEAR_EP_FEATURE",
    u"ZQ_MODEM_CLEAR_DEVICE_REMOTE_WAKEUP",
    u"ZQ_MODEM_ENABLE_DATA_BUNDLE",
    u"ZQ_MODEM_SET_DEVICE_REMOTE_WAKEUP",
};

// The bound 9 is the number of entries in the table and has to grow with it. Command 8 still finds
// a name, 9 and above give "unknown", so a log line cannot index past the end.
LPCWSTR CommandName(DWORD command) { return command < 9 ? kCommandNames[command] : u"unknown"; }

// Fills a setup packet field by field. The length has to match the buffer that the caller passes
// along with the packet, since the device is told to move that many bytes. Requests without a data
// stage use length 0 and a null buffer.
USB_DEVICE_REQUEST Request(BYTE type, BYTE request, WORD value, WORD index, WORD length) {
    USB_DEVICE_REQUEST r;
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = length;
    return r;
}

// Gate that the senders below pass before they put a control transfer on the bus. The prefix only
// tells the log which caller waited. A false result means that nothing may be issued.
bool PortResumed(LPCWSTR prefix) {
    DEBUGMSG(ZONE_POWER, (u"%s Before calling EnsurePortResumed.\r\n", prefix));
    BOOL ok = EnsurePortResumed(1000);
    DEBUGMSG(ZONE_POWER, (u"%s After calling EnsurePortResumed.\r\n", prefix));
    return ok != FALSE;
}

}  // namespace

// Makes one attempt at a command: builds the setup packet, issues it on the default pipe, waits
// briefly and checks the outcome once. FALSE covers a port that did not resume, a command without
// a request and a transfer that failed; SendInitControlRequests does the repeating.
BOOL DoSendInitControlRequests(DWORD channel, DWORD command, DWORD argument) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge DoSendInitControlRequests:";
    if (!PortResumed(kPrefix)) return FALSE;
    // A channel number that was not set yet falls back to interface 0. This has to come before
    // wIndex is taken, or the request would carry 0xFFFF.
    if (channel == DWORD(-1)) {
        NKDbgPrintfW(u"SendInitControlRequests: dwChannelNum uninitialized\r\n");
        channel = 0;
    }
    // 115200 bit/s, 1 stop bit, no parity, 8 data bits.
    BYTE lineCoding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
    // Takes the answers of the two IN requests below, 7 bytes and 1 byte. Their content is
    // dropped; what counts is that the device answered.
    BYTE scratch[8] = {};
    USB_DEVICE_REQUEST r;
    void *data = nullptr;
    // USB_NO_WAIT makes the issue call return before the transfer is done, which is why completion
    // is polled further down. The IN requests add their direction flag to this value.
    DWORD flags = USB_NO_WAIT | USB_SHORT_TRANSFER_OK;
    // For the class requests this is the interface number. For ZQ_MODEM_CLEAR_EP_FEATURE the
    // recipient is an endpoint, so there the caller's channel argument has to be an endpoint
    // address.
    const WORD wIndex = WORD(channel);
    switch (command) {
        case ZQ_MODEM_SET_LINE_CODING:
            // CDC SET_LINE_CODING: a class request to the interface, with the 7-byte line coding
            // as its data stage.
            r = Request(0x21, 0x20, 0, wIndex, 7);
            data = lineCoding;
            break;
        case ZQ_MODEM_SET_CONTROL_LINE_STATE:
            // CDC SET_CONTROL_LINE_STATE carries its signals in wValue and has no data stage. Bit
            // 0 is DTR; bit 1, RTS, stays clear whatever the argument is.
            r = Request(0x21, 0x22, argument ? 1 : 0, wIndex, 0);
            NKDbgPrintfW(u"%s DTR for channel %d, tickCount = %d\r\n", argument ? u"Set" : u"Clear", channel,
                         GetTickCount());
            break;
        case ZQ_MODEM_GET_LINE_CODING:
            // CDC GET_LINE_CODING, the reading counterpart. Type 0xA1 has the IN bit set, and the
            // transfer flags have to agree with it.
            r = Request(0xA1, 0x21, 0, wIndex, 7);
            data = scratch;
            flags |= USB_IN_TRANSFER;
            break;
        case ZQ_MODEM_CLEAR_EP_FEATURE:
            // Standard CLEAR_FEATURE to an endpoint, which ends its halt condition on the device's
            // side. UsbResetPipe is the host's counterpart.
            r = Request(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, wIndex, 0);
            break;
        case ZQ_MODEM_CLEAR_DEVICE_REMOTE_WAKEUP:
            r = Request(0x00, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0);
            break;
        case ZQ_MODEM_ENABLE_DATA_BUNDLE:
            // A vendor request in the IN direction: the setting travels in wValue and the device
            // returns one byte.
            r = Request(0xC0, 0x02, 1, 0, 1);
            data = scratch;
            flags |= USB_IN_TRANSFER;
            break;
        case ZQ_MODEM_SET_DEVICE_REMOTE_WAKEUP:
            r = Request(0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0);
            break;
        default:  // index zero, ring indication: no request
            // Returns before the lock is taken and before a transfer exists, so there is nothing
            // to undo.
            return FALSE;
    }
    QmiChannel &q = gModem.qmi;
    // Read once into a local, so that the enter and the leave stay paired even if the flag changes
    // while the transfer runs.
    const bool locked = q.bLocksInitialized;
    if (locked) EnterCriticalSection(&q.csDefaultPipe);
    BOOL result = FALSE;
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    // The setup packet and the data buffer are locals of this function. The transfer therefore has
    // to be complete or aborted before the function returns.
    USB_TRANSFER t = f->lpIssueVendorTransfer(gModem.hDevice, nullptr, nullptr, flags, &r, data, 0);
    if (!t) {
        NKDbgPrintfW(u"ZQ USB: SendInitControlRequests failed to Issue Vendor Transfer on command %d %s for channel "
                     u"0x%x!\r\n",
                     command, CommandName(command), channel);
    } else {
        // The whole time allowed for completion: after 10 ms the state is tested once, and a
        // transfer still running counts as failed. The retry loop in SendInitControlRequests makes
        // up for a slow answer.
        Sleep(10);
        if (!f->lpIsTransferComplete(t)) {
            // Ends the device's use of the stack buffers before they go out of scope; the close
            // alone comes afterwards.
            f->lpAbortTransfer(t, 0);
            NKDbgPrintfW(u"ZQ USB: SendInitControlRequests failed to get Vendor Transfer Complete on command %d %s for "
                         u"channel 0x%x!\r\n",
                         command, CommandName(command), channel);
        } else {
            DWORD bytes = 0, status = 0;
            // Completion alone is not success. The transfer may have completed with a bus error
            // such as a stall, so the status has to be readable and without error.
            if (!f->lpGetTransferStatus(t, &bytes, &status) || status != USB_NO_ERROR) {
                NKDbgPrintfW(u"ZQ USB: SendInitControlRequests failed to get Vendor Transfer Status on command %d  %s "
                             u"for channel %d!\r\n",
                             command, CommandName(command), channel);
            } else {
                result = TRUE;
                if (command == ZQ_MODEM_SET_CONTROL_LINE_STATE)
                    NKDbgPrintfW(u"ZQ USB: SendInitControlRequests %d [0 = CLR, 1 = SET] DTR successfully for channel "
                                 u"0x%x! tickCount = %d\r\n",
                                 argument ? 1 : 0, channel, GetTickCount());
            }
        }
        // Reached from the abort, the failed status and the success alike, so an issued transfer
        // is closed once on each path.
        f->lpCloseTransfer(t);
    }
    if (locked) LeaveCriticalSection(&q.csDefaultPipe);
    return result;
}

// Repeats a command until it succeeds, at most 8 times with 200 ms after each failed attempt. A
// command that keeps failing thus blocks the caller for at least 8 * 200 = 1600 ms. The number
// logged on success is that of the failed attempts before it, 0 for a first-time success.
BOOL SendInitControlRequests(DWORD channel, DWORD command, DWORD argument) {
    for (DWORD tries = 0; tries < 8; ++tries) {
        if (DoSendInitControlRequests(channel, command, argument)) {
            NKDbgPrintfW(u"ZQ USB: SendInitControlRequests command %d %s for channel 0x%x OK after %d retries\r\n",
                         command, CommandName(command), channel, tries);
            return TRUE;
        }
        Sleep(200);
    }
    NKDbgPrintfW(u"ZQ USB: SendInitControlRequests command %d %s for channel 0x%x really failed\r\n", command,
                 CommandName(command), channel);
    return FALSE;
}

// Issues a prepared setup packet and looks at the result once, after waitMs. The caller chooses
// the flags, which have to fit the direction in the packet. The buffer may be a local of the
// caller, since the transfer is completed or aborted before this returns.
BOOL SendHostToInterfaceCommandSync(const USB_DEVICE_REQUEST *setup, void *buffer, DWORD flags, DWORD waitMs) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge SendHostToInterfaceCommandSync:";
    if (!PortResumed(kPrefix)) return FALSE;
    // Request 9 with HOST_SLEEP_NONE tells the device that the host is awake. The threads waiting
    // for the resume are woken before the request goes out, not after its answer.
    if (setup->bRequest == 9 && setup->wValue == HOST_SLEEP_NONE) PulseDeviceResumedEvent();
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    USB_TRANSFER t = f->lpIssueVendorTransfer(gModem.hDevice, nullptr, nullptr, flags, setup, buffer, 0);
    BOOL result = FALSE;
    if (!t) {
        NKDbgPrintfW(u"SendHostToInterfaceCommandSync::lpIssueVendorTransfer Failed!\r\n");
    } else {
        Sleep(waitMs);
        if (!f->lpIsTransferComplete(t)) {
            // The buffer belongs to the caller, who may release it after the return, so an
            // unfinished transfer is aborted before it is closed.
            f->lpAbortTransfer(t, 0);
            NKDbgPrintfW(u"SendHostToInterfaceCommandSync::IsTransferComplete failed! Abort Transfer\r\n");
        } else {
            DWORD bytes = 0, status = 0;
            f->lpGetTransferStatus(t, &bytes, &status);
            if (status != USB_NO_ERROR)
                NKDbgPrintfW(u"SendHostToInterfaceCommandSync::GetTransferStatus failed, dwStatus = 0x%x!\r\n", status);
            else
                result = TRUE;
        }
        f->lpCloseTransfer(t);
    }
    if (setup->bRequest == 9)
        NKDbgPrintfW(u"UsbSetHostSleepPowerState SLEEP = %d [NONE = 0, TOTALLY = 1], succeeded = %d, tickCount = "
                     u"%d\r\n",
                     setup->wValue, result, GetTickCount());
    return result;
}

// Asks the device for its two-byte mode code and translates it into the driver's own numbering. A
// failed transfer gives mode 0 and FALSE. A code outside the table also gives FALSE but leaves
// *mode as the caller had it.
BOOL UsbGetModeCode(DWORD *mode) {
    BYTE answer[2] = {};
    USB_DEVICE_REQUEST r = Request(0xC0, 3, 0, 0, 2);
    if (!SendHostToInterfaceCommandSync(&r, answer, 0x380, 10)) {
        *mode = 0;
        return FALSE;
    }
    // The two numberings differ: device codes 0, 1, 2, 3 become modes 1, 3, 4, 2. A device answer
    // of 1, for example, is reported as mode 3.
    switch (Le16(answer)) {
        case 0: *mode = 1; return TRUE;
        case 1: *mode = 3; return TRUE;
        case 2: *mode = 4; return TRUE;
        case 3: *mode = 2; return TRUE;
        default: return FALSE;
    }
}

// Packs nine values as 16-bit words, 9 * 2 = 18 bytes, which is also the request's length. The
// upper half of each value is dropped: 0x12345 goes out as 0x2345.
BOOL UsbSendVendorParameters(const DWORD values[9]) {
    BYTE data[18];
    for (int i = 0; i < 9; ++i) Put16(data + 2 * i, WORD(values[i]));
    USB_DEVICE_REQUEST r = Request(0xC0, 2, 0, 0, 18);
    return SendHostToInterfaceCommandSync(&r, data, 0x300, 10);
}

// Vendor request 1 consists of the setup packet alone: length 0 and no buffer.
BOOL UsbVendorCommand1() {
    USB_DEVICE_REQUEST r = Request(0x40, 1, 0, 0, 0);
    return SendHostToInterfaceCommandSync(&r, nullptr, 0x300, 10);
}

// Reads a 16-bit mode with vendor request 8. *mode is written only after a successful transfer, so
// on FALSE the caller keeps its old value.
BOOL UsbGetNmeaMode(WORD *mode) {
    BYTE answer[2] = {};
    USB_DEVICE_REQUEST r = Request(0xC0, 8, 0, 0, 2);
    if (!SendHostToInterfaceCommandSync(&r, answer, 0x280, 10)) return FALSE;
    *mode = Le16(answer);
    return TRUE;
}

// The mode travels in wValue, so no data stage is needed. UsbGetNmeaMode reads through a different
// request, with a two-byte answer.
BOOL UsbSetNmeaMode(WORD mode) {
    USB_DEVICE_REQUEST r = Request(0x40, 7, mode, 0, 0);
    return SendHostToInterfaceCommandSync(&r, nullptr, 0x200, 10);
}

// Records the host's sleep state, switches GPS tracking to match and then tells the device. The
// flag changes first, so the IN loops see the new state before the device does.
BOOL UsbSetHostSleepPowerState(DWORD state) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge UsbSetHostSleepPowerState:";
    // Taken before the flag is overwritten, because the test for a real change needs the former
    // state.
    const DWORD old = g_IsTerminalSuspended;
    SetTerminalSuspended(state == HOST_SLEEP_TOTALLY);
    // Gives up the rest of the time slice, so that threads that are ready to run can see the new
    // flag.
    Sleep(0);
    // No change of state, so there is nothing to tell the device: asleep and asked to sleep, or
    // awake and asked to wake, returns TRUE without bus traffic.
    if ((old && state == HOST_SLEEP_TOTALLY) || (!old && state == HOST_SLEEP_NONE)) return TRUE;
    if (state == HOST_SLEEP_NONE) PulseDeviceResumedEvent();
    // With tracking active, the GPS command goes out before the sleep request, while the module
    // still expects traffic. Its result is not part of this function's result: the sleep request
    // follows even if the GPS command was not confirmed.
    if (GpsTrackingActive()) {
        if (!EnsurePortResumed(1000)) {
            NKDbgPrintfW(u"%s EnsurePortResumed failed.\r\n", kPrefix);
            return FALSE;
        }
        // Without an NMEA channel there is nowhere to send the command, and the step is skipped.
        // Command 0 starts tracking, 1 stops it.
        if (ModemChannel *nmea = FirstChannelWithFunction(u"NMEA")) {
            if (state == HOST_SLEEP_NONE) {
                NKDbgPrintfW(u"%s Re-start GPS tracking as device is resuming.\r\n", kPrefix);
                SendSyncGPSCommand(nmea->pCommportMdd, 0);
            } else {
                NKDbgPrintfW(u"%s Stop GPS tracking as device is suspending.\r\n", kPrefix);
                SendSyncGPSCommand(nmea->pCommportMdd, 1);
            }
        }
    }
    // Request number 9 is also what SendHostToInterfaceCommandSync tests for to pulse the resume
    // event and to log the sleep state.
    USB_DEVICE_REQUEST r = Request(0x40, 9, WORD(state), 0, 0);
    return SendHostToInterfaceCommandSync(&r, nullptr, 0x200, 10);
}

// Puts the GPS text into a port's output ring and waits up to 100 ms for the bulk-out thread's
// completion event. FALSE after a successful write means only that the sending was not confirmed;
// the text is in the ring and may still go out.
BOOL QueueGpsCommand(CircularBuffer *outBuffer, HANDLE bulkOutDataEvent, DWORD command) {
    static constexpr const WCHAR *kPrefix = u"Wanbridge SendSyncGPSCommand:";
    static constexpr char kStart[] = "$GPS_START", kStop[] = "$GPS_STOP";
    const char *text = command == 0 ? kStart : kStop;
    // The lengths of the two texts without their terminating zero, which must not reach the modem:
    // "$GPS_START" has 10 characters, "$GPS_STOP" has 9.
    const DWORD length = command == 0 ? 10 : 9;
    // Reset before queuing: the bulk-out thread may send the command and set
    // the event before this thread runs again.
    if (bulkOutDataEvent) ResetEvent(bulkOutDataEvent);
    if (!outBuffer || !outBuffer->Write(text, length)) {
        NKDbgPrintfW(u"%s Failed to write command %d to OutBuffer.\r\n", kPrefix, command);
        return FALSE;
    }
    NKDbgPrintfW(u"%s Command %d sent to OutBuffer.\r\n", kPrefix, command);
    // Without an event there is nothing to wait for, and the call reports failure although the
    // text was queued.
    DWORD rc = bulkOutDataEvent ? WaitForSingleObject(bulkOutDataEvent, 100) : WAIT_FAILED;
    if (rc != WAIT_OBJECT_0) {
        NKDbgPrintfW(u"%s Failed to wait object on response. rc: %d.\r\n", kPrefix, rc);
        return FALSE;
    }
    NKDbgPrintfW(u"%s Command %d sent to modem.\r\n", kPrefix, command);
    return TRUE;
}

// Looks up the port's output ring and its channel. The channel's bulk-out data event is the one
// that TransferCompletionRoutine sets when an OUT transfer completes, which is what ties the wait
// to the actual sending.
BOOL SendSyncGPSCommand(void *nmeaPort, DWORD command) {
    ModemChannel *channel = nullptr;
    CircularBuffer *out = PortOutBuffer(nmeaPort, &channel);
    return QueueGpsCommand(out, channel ? channel->m_hBulkOutPipeDataEvent : nullptr, command);
}

// Fetches a descriptor and turns the transfer's status into a Win32 last error. *transferred is
// optional and is zeroed first, so a failed call reports 0 bytes.
BOOL UsbGetDescriptor(UCHAR type, UCHAR index, WORD language, void *buffer, WORD length, DWORD *transferred) {
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    if (transferred) *transferred = 0;
    USB_TRANSFER t = f->lpGetDescriptor(gModem.hDevice, nullptr, nullptr, USB_SHORT_TRANSFER_OK, type, index,
                                        language, length, buffer);
    DWORD error = 0;
    if (!t) {
        error = GetLastError();
    } else {
        DWORD bytes = 0, status = 0;
        f->lpGetTransferStatus(t, &bytes, &status);
        // The length is an upper limit, so a shorter descriptor is a success. Asking for 255 bytes
        // and getting 18 ends in an underrun with *transferred = 18.
        if (status == USB_NO_ERROR || status == USB_DATA_UNDERRUN_ERROR) {
            if (transferred) *transferred = bytes;
        } else {
            // A stall is how a device refuses a descriptor it does not have, so it gets its own
            // error code, 50. The other bus errors share 31.
            error = status == USB_STALL_ERROR ? 50 : 31;
        }
        f->lpCloseTransfer(t);
    }
    if (error) {
        NKDbgPrintfW(u"Error getting descriptor %u, %u. Err=%u\r\n", type, index, error);
        // Set after the log call and the close, so that neither can replace the value the caller
        // reads with GetLastError.
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

namespace {
// Common part of the three openers below. A null result is passed on for the caller to test; the
// bulk flag changes nothing but the text of the log.
USB_PIPE OpenPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep, bool bulk) {
    USB_ENDPOINT_DESCRIPTOR copy;
    std::memcpy(&copy, ep, sizeof(copy));
    USB_PIPE p = gModem.lpUSBDIFuncs->lpOpenPipe(gModem.hDevice, &copy);
    if (!p) {
        if (bulk)
            NKDbgPrintfW(u"Tavrel USB: Error - failed to open EndPoint #%d pipe, GLE = %d \r\n", copy.bEndpointAddress,
                         GetLastError());
        else
            NKDbgPrintfW(u"ZQ USB: Fail To Open Interrupt Endpoint Pipe ! \r\n");
    }
    return p;
}
}  // namespace

USB_PIPE OpenBulkInPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep) { return OpenPipe(ep, true); }
USB_PIPE OpenBulkOutPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep) { return OpenPipe(ep, true); }
USB_PIPE OpenInterruptPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep) { return OpenPipe(ep, false); }

// A false result from the stack counts as a failure only if it also left an error code. That is
// why the last error is cleared first: an old code would turn such a result into a failure.
BOOL UsbResetPipe(LPCUSB_FUNCS funcs, USB_PIPE pipe) {
    SetLastError(0);
    if (funcs->lpResetPipe(pipe) || GetLastError() == 0) return TRUE;
    NKDbgPrintfW(u"*** Wanbridge ResetPipe ERROR:%d ***\r\n", GetLastError());
    return FALSE;
}

// Runs when a transfer completes and sets the event its issuer waits on. The parameter is the
// address of a handle, not the handle itself, so the variable behind it has to outlive the
// transfer. The issuers in the data path pass the address of a channel member.
DWORD TransferCompletionRoutine(LPVOID eventHandlePointer) {
    HANDLE *event = static_cast<HANDLE *>(eventHandlePointer);
    HANDLE h = event ? *event : nullptr;
    DEBUGMSG(ZONE_EVENT, (u"+TransferCompletionRoutine, tickCount = %d, dataEventH = 0x%x\r\n", GetTickCount(),
                          DWORD(reinterpret_cast<UINT_PTR>(h))));
    if (h) SetEvent(h);
    DEBUGMSG(ZONE_EVENT, (u"-TransferCompletionRoutine, tickCount = %d, dataEventH = 0x%x\r\n", GetTickCount(),
                          DWORD(reinterpret_cast<UINT_PTR>(h))));
    return 0;
}

void LogUnsupportedModem(DWORD vendor, DWORD product) {
    NKDbgPrintfW(u"\r\n Non-supported Ulvo modem detected. Vendor: %x, Product: %x.\r\n", vendor, product);
}

}  // namespace wanbridge
