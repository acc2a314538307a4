// Bootpipe's USB client side: the exports, attach and removal, the bulk pipes
// and their threads, and the lookup of the carrier's image files.
#include <cstring>

#include "bootpipe.h"
#include "kit/device_ids.h"
#include "kit/memstatus.h"

extern "C" {
// The 16 names label the bits of the zone mask, lowest bit first. 0xD05B has bits 0, 1, 3, 4, 6,
// 12, 14 and 15 set, so Errors (bit 15, 0x8000) starts switched on. The pipe-open failures in
// USBDeviceAttach are logged only while that bit is set; the other messages here go out whatever
// the mask.
DBGPARAM dpCurSettings = {
    u"zeqcompdll",
    {u"Init", u"(De)Attach", u"Interrupt Pipe", u"Write HIP", u"Read HIP", u"IoControl", u"Power", u"Event",
     u"HW Control", u"Read", u"Write", u"IO data", u"Info", u"Function", u"Warnings", u"Errors"},
    0xD05B};
}

namespace bootpipe {

// Gives a function its own FN string, which its log lines take as their first %s. Helpers that log
// for a caller get the caller's FN as an argument.
#define BP_FN(name) static constexpr const WCHAR *FN = u"BOOTPIPE " name ":"

// The one device record, so a single module is served at a time. A non-null hDevice means an
// attach has claimed it; ReleaseModule clears that again.
QdlDevice gQdlDevice;
// Goes to FALSE when the registry's location is a flat one. The path builders get its inverse, and
// each attach sets it back to TRUE before the lookup.
BOOL bIndexFolders = TRUE;
DWORD dwMaximumRetries = kDefaultMaximumRetries;
// Manual-reset, and set for as long as an instance runs. The bulk threads loop while it is set,
// and a new attach waits for it to go before it touches module-wide state.
HANDLE hDriverActiveEvent;
// Manual-reset, so one SetEvent reaches every thread: it ends the bulk loops, BulkOutThread's idle
// wait and the pause after a failed IN transfer.
HANDLE hDeviceCloseEvent;
HANDLE hSendAbortEvent;
// Named BOOTPIPE_EVENT and set while a module is held, so that other processes can see its
// presence.
HANDLE hQdlEvent;
HANDLE hShutdownEvent;
// Set by any setup step that fails. With FailurePrompt 0 the module is accepted even so, and this
// event then keeps the attach from giving the state machine its first signal.
HANDLE hShutdownRequestEvent;
BOOL bOlderProduct;
DWORD dwRetryCount;

namespace {

constexpr const WCHAR *kVersion = u"2.15.0.370";
constexpr const WCHAR *kRegKey = u"\\Software\\Tavrel Inc\\QDL\\";
constexpr const WCHAR *kMemPrefix = u"BOOTPIPE DisplayMemoryStatus:";
constexpr DWORD kDefaultThreadPriority = 106;
// USB_NO_WAIT makes the issue call return at once, so that the thread can wait for the abort event
// as well as the transfer's end. USB_SHORT_TRANSFER_OK lets a read that fills less than the buffer
// count as a success.
constexpr DWORD kInTransferFlags = USB_IN_TRANSFER | USB_NO_WAIT | USB_SHORT_TRANSFER_OK;  // 0x380
constexpr DWORD kOutTransferFlags = USB_OUT_TRANSFER | USB_NO_WAIT | USB_SHORT_TRANSFER_OK;  // 0x300
constexpr ULONG kPipeZone = 0x8000;
constexpr DWORD kLocationChars = 128;  // 256 bytes
constexpr DWORD kInFailurePauseMs = 1000;     // as after a failed issue
constexpr DWORD kInFailuresBeforeReset = 3;  // failed IN transfers in a row that reset the pipe

// Numbers the dumps. It is incremented interlocked because the IN threads of several channels may
// dump at the same time.
LONG g_dumpTag;

// The parameter is the address of the channel's event field, not the handle itself, and is read
// when the transfer ends. The channel must therefore outlive its transfers, which is why
// ReleaseModule stops the threads before it closes events or frees channels.
DWORD TransferDoneCallback(LPVOID lpvNotifyParameter) {
    HANDLE *event = static_cast<HANDLE *>(lpvNotifyParameter);
    if (event && *event) SetEvent(*event);
    return 0;
}

// A null handle is skipped and a closed one becomes null, so teardown can run over a setup that
// stopped half-way.
void CloseAndClear(HANDLE &h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

// The reset matters for named events: another process may hold its own handle, and the object
// would otherwise stay signalled for it after this close.
void ResetCloseAndClear(HANDLE &h) {
    if (h) ResetEvent(h);
    CloseAndClear(h);
}

// Reads a value into a 4-byte variable with a size of 4, whatever its type (a
// 4-byte REG_BINARY counts as well as a REG_DWORD). A value that is missing
// or longer than 4 bytes leaves `*value` as it was; a shorter one replaces
// only its low bytes.
BOOL ReadDword(HKEY key, LPCWSTR name, DWORD *value) {
    // The bytes start as the current value, low byte first, so a short registry value changes only
    // the bytes it supplies. With 0x00000102 in the variable and a one-byte value of 05, the
    // result is 0x00000105.
    BYTE bytes[4] = {BYTE(*value), BYTE(*value >> 8), BYTE(*value >> 16), BYTE(*value >> 24)};
    DWORD cb = sizeof(bytes);
    // A value longer than 4 bytes fails here with ERROR_MORE_DATA, before anything is assigned, so
    // the caller's default survives.
    if (RegQueryValueExW(key, name, nullptr, nullptr, bytes, &cb) != ERROR_SUCCESS) return FALSE;
    *value = DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
    return TRUE;
}

// ---- image files ----------------------------------------------------------------

BOOL GetFWFile(QdlImage *pImage) {
    BP_FN("GetFWFile");
    // Opens the path already formatted in szPath. On success the image owns the handle until
    // ReleaseModule closes it; on every failure hFile and dwSize stay untouched.
    HANDLE h = CreateFileW(pImage->szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h) return FALSE;
    DWORD high = 0;
    // 0xFFFFFFFF is both GetFileSize's failure code and a possible low half of a real size. Only
    // the last error tells them apart, so it is cleared first; a file of exactly 4 GB minus 1 byte
    // still passes.
    SetLastError(NO_ERROR);
    DWORD size = GetFileSize(h, &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        NKDbgPrintfW(u"%s Failed to retrieve file size for %s.\r\n", FN, pImage->szPath);
        CloseHandle(h);
        return FALSE;
    }
    // The protocol carries a 32-bit size: a larger image cannot be sent.
    if (high != 0) {
        NKDbgPrintfW(u"%s %s is 4 GB or larger and cannot be downloaded.\r\n", FN, pImage->szPath);
        CloseHandle(h);
        return FALSE;
    }
    pImage->hFile = h;
    pImage->dwSize = size;
    NKDbgPrintfW(u"%s %s file size: %d.\r\n", FN, pImage->szPath, size);
    return TRUE;
}

// Logs an image path that does not fit; false.
BOOL PathDoesNotFit(LPCWSTR file) {
    BP_FN("GetUlvoFirmware");
    // The limit logged leaves out the terminator's place.
    NKDbgPrintfW(u"%s Image path for %s does not fit in %d characters.\r\n", FN, file, kImagePathChars - 1);
    return FALSE;
}

// Opens `file` of set `index` from the set's folder or else from its
// fallback folder, the paths built as the carrier applet checks them.
BOOL LookUpImage(QdlImage *pImage, LPCWSTR location, DWORD index, LPCWSTR file, LPCWSTR failFormat) {
    BP_FN("GetUlvoFirmware");
    namespace set = kit::imageset;
    // A path that does not fit ends the lookup at once, without trying the fallback folder. A file
    // that merely fails to open moves on to it.
    if (!set::FormatImagePath(pImage->szPath, location, index, file, !bIndexFolders)) return PathDoesNotFit(file);
    if (GetFWFile(pImage)) return TRUE;
    if (!set::FormatFallbackPath(pImage->szPath, location, file, bOlderProduct, !bIndexFolders))
        return PathDoesNotFit(file);
    if (GetFWFile(pImage)) return TRUE;
    // The fallback has overwritten szPath by now, so the message names the second path tried.
    NKDbgPrintfW(failFormat, FN, pImage->szPath);
    return FALSE;
}

// Fills the image records in gQdlDevice from the FirmwareLocation and CarrierIndex values. TRUE
// means that every file this product loads is open. After a failure, images opened earlier stay
// open until ReleaseModule. bOlderProduct and bIndexFolders must be set before the call.
BOOL GetUlvoFirmware() {
    BP_FN("GetUlvoFirmware");
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        NKDbgPrintfW(u"%s Ulvo firmware location info missing.\r\n", FN);
        return FALSE;
    }
    // At most 256 bytes are read, of any value type (REG_SZ as the carrier
    // applet writes it, REG_EXPAND_SZ alike); one more character keeps the
    // text terminated when the value fills them.
    WCHAR location[kLocationChars + 1] = {};
    DWORD cb = kLocationChars * sizeof(WCHAR);
    if (RegQueryValueExW(key, u"FirmwareLocation", nullptr, nullptr, reinterpret_cast<LPBYTE>(location), &cb) !=
        ERROR_SUCCESS) {
        NKDbgPrintfW(u"%s Failed to read fw location from the registry.\r\n", FN);
        RegCloseKey(key);
        return FALSE;
    }
    location[kLocationChars] = 0;
    // Lower-cased before the flat test and the path building, so both work on the same text.
    CharLowerBuffW(location, DWORD(lstrlenW(location)));
    if (kit::imageset::IsFlatLocation(location)) bIndexFolders = FALSE;
    DWORD index = 0;
    // The index has no default: a missing value, or one longer than 4 bytes, fails the whole
    // lookup.
    if (!ReadDword(key, u"CarrierIndex", &index)) {
        NKDbgPrintfW(u"%s Failed to read carrier index from the registry.\r\n", FN);
        RegCloseKey(key);
        return FALSE;
    }
    RegCloseKey(key);
    namespace set = kit::imageset;
    const struct {
        QdlImage *image;
        LPCWSTR file;
        LPCWSTR failFormat;
    } images[] = {
        {&gQdlDevice.amss, set::kAmss, u"%s Failed to open amss at %s.\r\n"},
        {&gQdlDevice.apps, set::kApps, u"%s Failed to open apps at %s.\r\n"},
        {&gQdlDevice.uqcn, set::kUqcn, u"%s Failed to open uqcn at %s.\r\n"},
    };
    // LoadsFile is asked first, so a file this product does not use is neither looked up nor
    // missed. The first needed file that cannot be opened ends the loop.
    for (const auto &i : images)
        if (set::LoadsFile(i.file, bOlderProduct) && !LookUpImage(i.image, location, index, i.file, i.failFormat))
            return FALSE;
    return TRUE;
}

// ---- pipes and data threads ----------------------------------------------------------

USB_PIPE OpenPipeLogged(LPCUSB_ENDPOINT_DESCRIPTOR ep, LPCWSTR fn, LPCWSTR dir) {
    // Uses the function table and device handle in gQdlDevice, so the attach has to store both
    // before it opens a pipe.
    USB_PIPE p = gQdlDevice.lpUsbFuncs->lpOpenPipe(gQdlDevice.hDevice, ep);
    if (!p)
        NKDbgPrintfW(u"%s Failed to open EndPoint #%d %s pipe, GLE = %d \r\n", fn, ep->bEndpointAddress, dir,
                     GetLastError());
    return p;
}

USB_PIPE OpenOutModemBulkPipe11(LPCUSB_ENDPOINT_DESCRIPTOR ep) {
    BP_FN("OpenOutModemBulkPipe11");
    return OpenPipeLogged(ep, FN, u"out");
}

USB_PIPE OpenInModemBulkPipe10(LPCUSB_ENDPOINT_DESCRIPTOR ep) {
    BP_FN("OpenInModemBulkPipe10");
    return OpenPipeLogged(ep, FN, u"in");
}

// One bulk OUT transfer. True only when every byte reached the module.
BOOL TransmitBytes(QdlChannel *pChannel, BYTE *pBuffer, DWORD dwLength) {
    // Issues the transfer without waiting, then blocks until it ends or the channel is aborted. A
    // dwLength of 0 sends a zero-length packet. pBuffer must stay valid until the return, since
    // the host stack reads from it in the meantime.
    BP_FN("TransmitBytes");
    LPCUSB_FUNCS f = gQdlDevice.lpUsbFuncs;
    // The event is manual-reset and still set from the last transfer. It has to be cleared before
    // the issue: cleared afterwards, it could wipe out a quick completion and leave the endless
    // wait below hanging.
    ResetEvent(pChannel->hOutDoneEvent);
    USB_TRANSFER t = f->lpIssueBulkTransfer(pChannel->hOutPipe, TransferDoneCallback, &pChannel->hOutDoneEvent,
                                            kOutTransferFlags, dwLength, pBuffer, 0);
    if (!t) {
        NKDbgPrintfW(u"%s Issue transfer failed at error:%d.\r\n", FN, GetLastError());
        return FALSE;
    }
    // With both events set, WaitForMultipleObjects reports the lower index, so an abort wins over
    // a completion. A failed wait takes the abort branch too.
    HANDLE waits[2] = {pChannel->hAbortEvent, pChannel->hOutDoneEvent};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    BOOL ok = TRUE;
    bool abort = false;
    if (r != WAIT_OBJECT_0 + 1) {
        NKDbgPrintfW(u"%s Bulkout Abort\r\n", FN);
        ok = FALSE;
        abort = true;
    } else if (!f->lpIsTransferComplete(t)) {
        NKDbgPrintfW(u"%s Incomplete Write\r\n", FN);
        ok = FALSE;
        abort = true;
    } else {
        DWORD bytes = 0, status = USB_NO_ERROR;
        f->lpGetTransferStatus(t, &bytes, &status);
        if (status != USB_NO_ERROR) {
            NKDbgPrintfW(u"***%s Transfer status error = %08x***\r\n", FN, status);
            ok = FALSE;
            abort = true;
        } else if (bytes != dwLength) {
            // A short count fails the send but needs no abort, because the transfer itself has
            // already ended.
            NKDbgPrintfW(u"%s Incomplete Write\r\n", FN);
            ok = FALSE;
        }
    }
    if (abort) {
        // Flags of 0, without USB_NO_WAIT, make the call wait until the pipe's transfers have been
        // cancelled. The transfer is closed only after that.
        if (f->lpAbortPipeTransfers(pChannel->hOutPipe, 0)) {
            NKDbgPrintfW(u"%s Transfer aborted.\r\n", FN);
        } else if (f->lpIsTransferComplete(t)) {
            DWORD bytes = 0, status = USB_NO_ERROR;
            f->lpGetTransferStatus(t, &bytes, &status);
            if (status != USB_NO_ERROR)
                NKDbgPrintfW(u"%s Abort transfer failed, but transfer completed with status error %d.\r\n", FN, status);
            else
                NKDbgPrintfW(u"%s Abort transfer failed, but transfer completed and status OK.\r\n", FN);
        } else {
            NKDbgPrintfW(u"%s Abort transfer failed, and transfer incompleted.\r\n", FN);
        }
    }
    f->lpCloseTransfer(t);
    return ok;
}

// Serves one hand-over at a time: data-ready announces dwBytesToSend bytes in m_pBuffer, and
// send-done returns the buffer with the result in bSendOk. A failed send does not end the thread;
// removal of the module or a failed wait does.
DWORD BulkOutThread(LPVOID lpParameter) {
    BP_FN("BulkOutThread");
    QdlChannel *ch = static_cast<QdlChannel *>(lpParameter);
    const DWORD mps = ch->pOutEndpoint->Descriptor.wMaxPacketSize;
    while (IsSet(hDriverActiveEvent)) {
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"%s USB Device Out\r\n", FN);
            break;
        }
        HANDLE waits[2] = {ch->hDataReadyEvent, hDeviceCloseEvent};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            // Cleared before the transfer, so that a hand-over signalled after send-done is not
            // lost.
            ResetEvent(ch->hDataReadyEvent);
            BOOL ok = TransmitBytes(ch, ch->m_pBuffer, ch->dwBytesToSend);
            // A receiver sees the end of a transfer by a packet shorter than the maximum, so a
            // length that is an exact multiple needs an empty packet after it. With 512-byte
            // packets, 1024 bytes are followed by one, while 1000 bytes already end in a packet of
            // 488. The test of mps also prevents a division by zero.
            if (ok && mps && ch->dwBytesToSend % mps == 0) ok = TransmitBytes(ch, ch->m_pBuffer, 0);
            // The result travels with send-done; the thread stays for the next hand-over.
            ch->bSendOk = ok;
            // Signalled last: a waiter that wakes up must find bSendOk already written.
            SetEvent(ch->hSendDoneEvent);
        } else if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"%s Thread exits because hDeviceCloseEvent is set\r\n", FN);
            break;
        } else {
            NKDbgPrintfW(u"%s Thread waits for multiple outport failed, waitResult = %d, err = %d, thread context = "
                         u"0x%x\r\n",
                         FN, r, GetLastError(), ch->dwInterface);
            // A failed wait would fail again at once, so staying in the loop would only spin.
            if (r == WAIT_FAILED) break;
        }
    }
    NKDbgPrintfW(u"%s Channel #%d exits, tickCount = %d\r\n", FN, ch->dwInterface, GetTickCount());
    return 0;
}

// Pause after a failed IN transfer or issue; ends early when the module goes.
void PauseAfterFailure() { WaitForSingleObject(hDeviceCloseEvent, kInFailurePauseMs); }

// Keeps one transfer at a time outstanding on the channel and passes what arrives to
// ParseAndAddToReadQueue. The same buffer serves every transfer, so its contents hold only until
// the next issue.
DWORD BulkInThread(LPVOID lpParameter) {
    BP_FN("BulkInThread");
    QdlChannel *ch = static_cast<QdlChannel *>(lpParameter);
    LPCUSB_FUNCS f = gQdlDevice.lpUsbFuncs;
    BYTE *buffer =
        static_cast<BYTE *>(VirtualAlloc(nullptr, kInBufferSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!buffer) {
        NKDbgPrintfW(u"%s Failed to allocate receive buffer for bulk in thread.\r\n", FN);
        return 0;
    }
    WCHAR label[64];
    _snwprintf(label, 64, u"BOOTPIPE: RX DATA - BulkInThread: Channel=%d\r\n", ch->dwInterface);
    // _snwprintf writes no terminator when the text fills the buffer.
    label[63] = 0;
    // Transfers that failed in a row. Each failure pauses the thread as a
    // failed issue does; a run of them resets the pipe (a halted endpoint
    // stays halted until then).
    DWORD failures = 0;
    while (IsSet(hDriverActiveEvent) && !IsSet(hDeviceCloseEvent)) {
        // Still set from the previous transfer; left so, the wait below would return before the
        // new one had ended.
        ResetEvent(ch->hInDoneEvent);
        USB_TRANSFER t = f->lpIssueBulkTransfer(ch->hInPipe, TransferDoneCallback, &ch->hInDoneEvent,
                                                kInTransferFlags, kInBufferSize, buffer, 0);
        if (!t) {
            NKDbgPrintfW(u"%s Issue transfer failed in bulk in thread.\r\n", FN);
            // A module that has gone ends the thread. Any other issue error is retried after the
            // pause and does not count towards the pipe reset.
            if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED || IsSet(hDeviceCloseEvent)) {
                NKDbgPrintfW(u"%s Channel #%d exits bcos USB Device Out\r\n", FN, ch->dwInterface);
                break;
            }
            PauseAfterFailure();
            continue;
        }
        HANDLE waits[2] = {ch->hAbortEvent, ch->hInDoneEvent};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        bool abort = false, failed = false;
        // During removal a finished transfer needs no abort, and its data is dropped unparsed.
        // Neither case counts as a failure, so the loop condition is tested at once and ends the
        // thread.
        if (IsSet(hDeviceCloseEvent)) {
            abort = r != WAIT_OBJECT_0 + 1;
        } else if (r == WAIT_OBJECT_0) {
            NKDbgPrintfW(u"\n***%s: Read Abort***, wait result = %d\r\n", FN, r);
            abort = true;
        } else if (r == WAIT_OBJECT_0 + 1) {
            if (!f->lpIsTransferComplete(t)) {
                NKDbgPrintfW(u"%s Transfer complete failed in bulk in thread.\r\n", FN);
                failed = true;
            } else {
                DWORD bytes = 0, status = USB_NO_ERROR;
                f->lpGetTransferStatus(t, &bytes, &status);
                if (status != USB_NO_ERROR) {
                    NKDbgPrintfW(u"%s Get transfer status error in bulk in thread, dwStatus: %x.\r\n", FN, status);
                    abort = failed = true;
                } else {
                    // One good transfer ends the run of failures, even an empty one, which is
                    // dumped but not parsed.
                    failures = 0;
                    DumpBuffer(TRUE, label, buffer, bytes);
                    if (bytes) ParseAndAddToReadQueue(buffer, bytes, ch);
                }
            }
        } else {
            NKDbgPrintfW(u"%s WaitMulti BulkIn Thread exits, waitedObj = %d, error = %d, Thread context = %x ==> "
                         u"Abort transfer fow\r\n",
                         FN, r, GetLastError(), ch->dwInterface);
            abort = failed = true;
        }
        // The transfer must be off the pipe before it is closed, because the buffer is then used
        // again or freed.
        if (abort) {
            if (f->lpAbortPipeTransfers(ch->hInPipe, 0)) {
                NKDbgPrintfW(u"\n***%s lpAbortPipeTransfers OK for Channel Number = %d***\r\n", FN, ch->dwInterface);
            } else {
                NKDbgPrintfW(u"%s: lpAbortPipeTransfers failed", FN);
                f->lpIsTransferComplete(t);
            }
            DWORD bytes = 0, status = USB_NO_ERROR;
            f->lpGetTransferStatus(t, &bytes, &status);
            if (status != USB_NO_ERROR)
                NKDbgPrintfW(u"%s Abort transfer returns error in bulk in thread, dwStatus: %x.\r\n", FN, status);
            else
                NKDbgPrintfW(u"%s Abort transfer done for bulk in thread.\r\n", FN);
        }
        if (!f->lpCloseTransfer(t)) NKDbgPrintfW(u"%s Close transfer failed in bulk in thread.\r\n", FN);
        if (!failed) continue;
        // Resets on the 3rd, 6th, 9th failure in a row and so on. The reset itself does not clear
        // the count; only a good transfer does. Other failures just pause, so the first reset
        // comes about two seconds into a run of quick failures.
        if (++failures % kInFailuresBeforeReset == 0 && !IsSet(hDeviceCloseEvent)) {
            BOOL reset = f->lpResetPipe(ch->hInPipe);
            NKDbgPrintfW(u"%s Reset of the in pipe of channel #%d after %d failed transfers %s.\r\n", FN,
                         ch->dwInterface, failures, reset ? u"done" : u"failed");
        }
        PauseAfterFailure();
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    NKDbgPrintfW(u"\n%s Channel #%d exits, tickCount = %d\r\n", FN, ch->dwInterface, GetTickCount());
    return 0;
}

// Waits up to 10 s for a thread; ends it by force when it does not stop.
void StopThread(HANDLE &thread, LPCWSTR timeoutFormat, LPCWSTR fn, DWORD channel) {
    // A null handle is a thread that was never started, as after an attach that failed early.
    if (!thread) return;
    if (WaitForSingleObject(thread, kThreadStopTimeoutMs) == WAIT_TIMEOUT) {
        // A null fn marks a format that takes no arguments.
        if (fn)
            NKDbgPrintfW(timeoutFormat, fn, channel);
        else
            NKDbgPrintfW(timeoutFormat);
        TerminateThread(thread, 0);
    }
    CloseAndClear(thread);
}

BOOL USBDeviceNotifications(LPVOID, DWORD, LPDWORD *, LPDWORD *, LPDWORD *, LPDWORD *);

// Stops the threads and frees everything the attach created. Used by the
// removal and by an attach that refuses the module.
void ReleaseModule() {
    BP_FN("USBDeviceNotifications");
    // First of all, so that every thread sees the removal before any of them is waited for.
    if (hDeviceCloseEvent) SetEvent(hDeviceCloseEvent);
    // The state machine was given the channel list, so it has to end before the channels are taken
    // apart.
    StopThread(gQdlDevice.hStateMachineThread, u"State machine exits timeout\r\n", nullptr, 0);
    LPCUSB_FUNCS f = gQdlDevice.lpUsbFuncs;
    QdlChannel *first = gQdlDevice.pChannels;
    QdlChannel *ch = first;
    while (ch) {
        // A bulk thread with a transfer under way waits for this event, not for hDeviceCloseEvent.
        // Without it the thread would sit there until StopThread's time-out.
        if (ch->hAbortEvent) SetEvent(ch->hAbortEvent);
        StopThread(ch->hInThread, u"%s bulk in channel %d exits timeout\r\n", FN, ch->dwInterface);
        StopThread(ch->hOutThread, u"%s bulk out channel %d exits timeout\r\n", FN, ch->dwInterface);
        CloseAndClear(ch->hAbortEvent);
        CloseAndClear(ch->hInDoneEvent);
        CloseAndClear(ch->hOutDoneEvent);
        CloseAndClear(ch->hDataReadyEvent);
        CloseAndClear(ch->hSendDoneEvent);
        // Pipes are closed only after both threads have stopped, since the threads issue and abort
        // transfers on them.
        if (f && ch->hInPipe) f->lpClosePipe(ch->hInPipe);
        if (f && ch->hOutPipe) f->lpClosePipe(ch->hOutPipe);
        ch->hInPipe = ch->hOutPipe = nullptr;
        if (ch->m_pBuffer) {
            VirtualFree(ch->m_pBuffer, 0, MEM_RELEASE);
            ch->m_pBuffer = nullptr;
            NKDbgPrintfW(u"pChannel->m_pBuffer freed.\r\n");
        }
        // The channels form a ring, so the walk ends when the next one is the first again. A lone
        // channel points to itself and is visited once.
        ch = ch->pNext == first ? nullptr : ch->pNext;
    }
    ch = first;
    while (ch) {
        // The next pointer is read before the node is freed. `first` is only compared here, never
        // followed, so it does not matter that its memory has already gone.
        QdlChannel *next = ch->pNext == first ? nullptr : ch->pNext;
        if (LocalFree(ch)) NKDbgPrintfW(u"%s Failed to free memory at 0x%x.\r\n", FN, DWORD(uintptr_t(ch)));
        ch = next;
    }
    gQdlDevice.pChannels = nullptr;
    for (QdlImage *img : {&gQdlDevice.amss, &gQdlDevice.apps, &gQdlDevice.uqcn}) CloseAndClear(img->hFile);
    CloseAndClear(gQdlDevice.hStateChangeEvent);
    CloseAndClear(hDeviceCloseEvent);
    CloseAndClear(hSendAbortEvent);
    // The named events and the shutdown request go only once no thread can signal them.
    ResetCloseAndClear(hQdlEvent);
    ResetCloseAndClear(hShutdownEvent);
    ResetCloseAndClear(hShutdownRequestEvent);
    // Cleared before the active event goes: an attach waiting for that event would otherwise find
    // hDevice set and accept the module without any setup.
    gQdlDevice.hDevice = nullptr;
    // The last step, because an attach in its waiting loop takes this event's end as leave to
    // reuse everything above.
    ResetCloseAndClear(hDriverActiveEvent);
}

// Handles only the removal and returns FALSE for other codes. The teardown runs inside the call,
// which can take up to 10 s for each thread that does not stop: 30 s for one channel's two threads
// and the state machine.
BOOL USBDeviceNotifications(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD *, LPDWORD *, LPDWORD *, LPDWORD *) {
    BP_FN("USBDeviceNotifications");
    if (dwCode != USB_CLOSE_DEVICE) {
        NKDbgPrintfW(u"%s Unhandled USB notification dwCode = %d\r\n", FN, dwCode);
        return FALSE;
    }
    NKDbgPrintfW(u"%s Device removed. tc = %d\r\n", FN, GetTickCount());
    ReleaseModule();
    DisplayMemoryStatus(kMemPrefix);
    NKDbgPrintfW(u"%s Device Removed @ tc = %d\r\n", FN, GetTickCount());
    return TRUE;
}

// The thread may run at once, before CreateThread returns, so whatever it reads must be ready by
// then.
HANDLE StartThread(LPTHREAD_START_ROUTINE fn, LPVOID arg) { return CreateThread(nullptr, 0, fn, arg, 0, nullptr); }

}  // namespace

// Steps along the ring, so a position past the end wraps round: of three channels, position 4
// gives the second. An empty list gives nullptr.
QdlChannel *GetChannelAt(QdlChannel *pFirst, DWORD dwPosition) {
    QdlChannel *ch = pFirst;
    for (DWORD i = 0; ch && i < dwPosition; ++i) ch = ch->pNext;
    return ch;
}

// Writes a header line and then 16 bytes per line in hex, so 20 bytes make lines of 16 and 4. The
// tag is repeated on the lines, which lets mixed output from several threads be sorted out.
void DumpBuffer(BOOL bFlag, LPCWSTR szLabel, const BYTE *pData, DWORD dwLength) {
    if (!bFlag) return;
    LONG tag = InterlockedIncrement(&g_dumpTag);
    if (szLabel)
        NKDbgPrintfW(u"\r\n>>%d>> %s>>%d>> Bytes=%d\r\n", tag, szLabel, tag, dwLength);
    else
        NKDbgPrintfW(u"\r\n>>%d>> Now dumping the buffer of length : %d Data: ", tag, dwLength);
    if (dwLength == 0 || !pData) {
        NKDbgPrintfW(u"%s ... but length is 0\r\n", szLabel ? szLabel : u"");
        return;
    }
    for (DWORD pos = 0; pos < dwLength; pos += 16) {
        // Room for a prefix of at most 15 characters, 16 bytes at 3 characters each, and the
        // closing four: 15 + 48 + 4 = 67 of 72.
        WCHAR line[16 + 16 * 3 + 8];
        int n = _snwprintf(line, 16, u">>%d>> [ ", tag);
        // The prefix has 7 characters besides the number, so tags of up to 8 digits fit. A longer
        // one is dropped and the line starts with its bytes.
        if (n < 0 || n >= 16) n = 0;
        // The limit of 4 is two hex digits, a blank and the terminator, which the next byte or the
        // bracket overwrites.
        for (DWORD i = pos; i < dwLength && i < pos + 16; ++i) n += _snwprintf(line + n, 4, u"%02x ", pData[i]);
        line[n++] = u']';
        line[n++] = u'\r';
        line[n++] = u'\n';
        line[n] = 0;
        NKDbgPrintfW(u"%s", line);
    }
}

}  // namespace bootpipe

using namespace bootpipe;

// Only registers the debug zones. Events, pipes and threads are left to USBDeviceAttach, outside
// the loader's call.
extern "C" CE_API BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) DEBUGREGISTER(hinstDLL);
    return TRUE;
}

// Registers nothing and reports FALSE.
extern "C" CE_API BOOL USBInstallDriver(LPCWSTR szDriverLibFile) {
    BP_FN("USBInstallDriver");
    NKDbgPrintfW(u"%s Called for driver %s\r\n", FN, szDriverLibFile);
    return FALSE;
}

extern "C" CE_API BOOL USBUnInstallDriver() {
    BP_FN("USBUnInstallDriver");
    NKDbgPrintfW(u"%s Called\r\n", FN);
    return FALSE;
}

// Checks that no earlier instance runs, opens the image files, builds the channel ring with its
// pipes, events and threads, then starts the state machine. The decision is in *fAcceptControl: a
// module refused for a failed setup still gives a return of TRUE. A failed step refuses the module
// unless the registry's FailurePrompt is 0; then it is accepted with the shutdown request set.
extern "C" CE_API BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                                       LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                                       LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
    BP_FN("USBDeviceAttach");
    NKDbgPrintfW(u"BOOTPIPE %s - USBDeviceAttach() called, tickCount = %d\r\n", kVersion, GetTickCount());
    DisplayMemoryStatus(kMemPrefix);
    if (!fAcceptControl || !lpUsbFuncs) return FALSE;
    *fAcceptControl = FALSE;

    // Read into locals: the module-wide limit belongs to a running instance
    // until the checks below have found none.
    DWORD inPriority = kDefaultThreadPriority, outPriority = kDefaultThreadPriority, failurePrompt = 1;
    DWORD maximumRetries = kDefaultMaximumRetries;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (ReadDword(key, u"MaximumRetries", &maximumRetries))
            NKDbgPrintfW(u"%s Maximum retry setting from registry: %d.\r\n", FN, maximumRetries);
        else
            NKDbgPrintfW(u"%s Maximum retries unspecified, use default max %d retries.\r\n", FN,
                         kDefaultMaximumRetries);
        ReadDword(key, u"InThreadPriority", &inPriority);
        ReadDword(key, u"OutThreadPriority", &outPriority);
        ReadDword(key, u"FailurePrompt", &failurePrompt);
        RegCloseKey(key);
    }

    // An earlier module's instance may still run: nothing module-wide is
    // touched before it has gone.
    for (int i = 0; i < 10 && IsSet(hDriverActiveEvent); ++i) Sleep(1000);
    if (IsSet(hDriverActiveEvent)) {
        NKDbgPrintfW(u"%s Failed because previous driver instance is still loaded\r\n", FN);
        return FALSE;
    }
    // hDevice can be set without an active event when FailurePrompt 0 let a module in although its
    // setup stopped early, say for a missing image. That module keeps the device record, and this
    // call changes nothing.
    if (gQdlDevice.hDevice) {
        NKDbgPrintfW(u"%s Returns AcceptControl right away!\r\n", FN);
        *fAcceptControl = TRUE;
        return TRUE;
    }

    dwMaximumRetries = maximumRetries;
    // Per-module flags start afresh with every module.
    bOlderProduct = FALSE;
    bIndexFolders = TRUE;

    // Manual-reset and named, so that another process can wait for it and the signal stays until
    // teardown resets it.
    hShutdownEvent = CreateEventW(nullptr, TRUE, FALSE, u"ZEQ_modem_needs_shutdown");
    if (!hShutdownEvent) NKDbgPrintfW(u"%s Failed to create modem_needs_shutdown event.\r\n", FN);
    hShutdownRequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!hShutdownRequestEvent) NKDbgPrintfW(u"%s Failed to create modem shut down request event.\r\n", FN);
    hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL accept = failurePrompt == 0;
    hQdlEvent = CreateEventW(nullptr, TRUE, FALSE, u"BOOTPIPE_EVENT");
    if (hQdlEvent)
        SetEvent(hQdlEvent);
    else
        NKDbgPrintfW(u"%s Failed to create BOOTPIPE_EVENT.\r\n", FN);

    // Wiped before anything is stored, so no handle or pointer of the last module is left for
    // ReleaseModule to act on.
    gQdlDevice = QdlDevice{};
    lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, USBDeviceNotifications, &gQdlDevice);
    gQdlDevice.lpUsbFuncs = lpUsbFuncs;
    gQdlDevice.hDevice = hDevice;

    bool failed = false;
    // Records a failure for the code after the block and raises the shutdown request. It does not
    // leave the block; the caller breaks.
    auto fail = [&] {
        if (hShutdownRequestEvent) SetEvent(hShutdownRequestEvent);
        failed = true;
    };
    // Runs once; `break` is the way to the common end below. Inside the inner loops it leaves only
    // that loop, hence the tests of `failed` after them.
    do {
        LPCUSB_DEVICE info = lpUsbFuncs->lpGetDeviceInfo(hDevice);
        if (!info) {
            NKDbgPrintfW(u"%s Error in GetDeviceInfo\r\n", FN);
            fail();
            break;
        }
        // Has to come before GetUlvoFirmware, which chooses the files and the fallback folder by
        // it.
        if (info->Descriptor.idProduct == kit::ids::kOlderDownloadProduct) bOlderProduct = TRUE;
        if (!GetUlvoFirmware()) {
            fail();
            break;
        }
        LPCUSB_CONFIGURATION cfg = info->lpActiveConfig;
        if (!cfg || !cfg->lpInterfaces || cfg->dwNumInterfaces == 0 || !cfg->lpInterfaces[0].lpEndpoints) {
            NKDbgPrintfW(u"%s Miss Configuration Descriptor Info!\r\n", FN);
            fail();
            break;
        }
        gQdlDevice.dwInterfaceCount = cfg->dwNumInterfaces;
        // Only for the log line. The setup below covers every interface of the configuration, not
        // just the one passed in.
        LPCUSB_INTERFACE shown = lpInterface ? lpInterface : &cfg->lpInterfaces[0];
        NKDbgPrintfW(u"%s Interface Number=0x%x, #EndPoint=0x%x, Interface Class=0x%x, Interface SubClass=0x%x, "
                     u"InterfacProtocol=0x%x\r\n",
                     FN, shown->Descriptor.bInterfaceNumber, shown->Descriptor.bNumEndpoints,
                     shown->Descriptor.bInterfaceClass, shown->Descriptor.bInterfaceSubClass,
                     shown->Descriptor.bInterfaceProtocol);

        for (DWORD i = 0; i < gQdlDevice.dwInterfaceCount; ++i) {
            const USB_INTERFACE &in = cfg->lpInterfaces[i];
            // LPTR zeroes the memory, and teardown relies on that: a null handle, pipe or buffer
            // means there is nothing to release.
            auto *ch = static_cast<QdlChannel *>(LocalAlloc(LPTR, sizeof(QdlChannel)));
            if (!ch) {
                NKDbgPrintfW(u"%s Failed to allocate memory for interface %d.\r\n", FN, i);
                fail();
                break;
            }
            ch->dwInterface = in.Descriptor.bInterfaceNumber;
            // Linked in at once, so that ReleaseModule finds the channel if a later step fails.
            // New ones go in before the head, which keeps the interface order: 0, 1, 2 and back to
            // 0.
            if (!gQdlDevice.pChannels) {
                gQdlDevice.pChannels = ch;
                ch->pNext = ch->pPrev = ch;
            } else {
                QdlChannel *head = gQdlDevice.pChannels, *tail = head->pPrev;
                ch->pPrev = tail;
                ch->pNext = head;
                tail->pNext = ch;
                head->pPrev = ch;
            }
            for (DWORD e = 0; in.lpEndpoints && e < in.Descriptor.bNumEndpoints; ++e) {
                const USB_ENDPOINT &ep = in.lpEndpoints[e];
                // Only bulk endpoints count. Bit 7 of the address gives the direction: 0x81 is IN,
                // 0x02 is OUT. A second one of the same direction replaces the first.
                if ((ep.Descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) continue;
                if (ep.Descriptor.bEndpointAddress & 0x80)
                    ch->pInEndpoint = &ep;
                else
                    ch->pOutEndpoint = &ep;
            }
        }
        if (failed) break;

        hSendAbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        hDriverActiveEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Must be set before the bulk threads start, or their loops would end on the first test.
        if (hDriverActiveEvent) SetEvent(hDriverActiveEvent);

        QdlChannel *first = gQdlDevice.pChannels;
        for (QdlChannel *ch = first; ch && !failed; ch = ch->pNext == first ? nullptr : ch->pNext) {
            ch->pDevice = &gQdlDevice;
            // The download runs on the first channel, which needs both pipes.
            if (ch == first && (!ch->pInEndpoint || !ch->pOutEndpoint)) {
                NKDbgPrintfW(u"%s Interface %d has no bulk %s endpoint.\r\n", FN, ch->dwInterface,
                             ch->pInEndpoint ? u"out" : u"in");
                fail();
                break;
            }
            // Any other interface without a bulk IN endpoint gets neither pipes nor threads.
            if (!ch->pInEndpoint) {
                NKDbgPrintfW(u"%s Interface %d has no bulk in endpoint, interface not used.\r\n", FN,
                             ch->dwInterface);
                continue;
            }
            // Past the first channel a missing OUT endpoint is allowed; the channel then only
            // receives.
            if (ch->pOutEndpoint) {
                ch->hOutPipe = OpenOutModemBulkPipe11(&ch->pOutEndpoint->Descriptor);
                if (!ch->hOutPipe) {
                    if (dpCurSettings.ulZoneMask & kPipeZone) NKDbgPrintfW(u"%s Failed to open output pipe\r\n", FN);
                    fail();
                    break;
                }
            }
            ch->hInPipe = OpenInModemBulkPipe10(&ch->pInEndpoint->Descriptor);
            if (!ch->hInPipe) {
                if (dpCurSettings.ulZoneMask & kPipeZone) NKDbgPrintfW(u"%s Failed to open input pipe\r\n", FN);
                fail();
                break;
            }
            ch->hInDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ch->hOutDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ch->hAbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ch->m_pBuffer =
                static_cast<BYTE *>(VirtualAlloc(nullptr, kOutBufferSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
            if (!ch->m_pBuffer) {
                NKDbgPrintfW(u"%s Failed to reserve and commit memory for out buffer.\r\n", FN);
                fail();
                break;
            }
            NKDbgPrintfW(u"%s Committed memory for out buffer at %x.\r\n", FN, DWORD(uintptr_t(ch->m_pBuffer)));
            ch->hDataReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Starts signalled, with bSendOk TRUE: an idle channel looks like one whose last send
            // went well, so a wait before the first hand-over does not block.
            ch->hSendDoneEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            ch->bSendOk = TRUE;
            if (!ch->hInDoneEvent || !ch->hOutDoneEvent || !ch->hAbortEvent || !ch->hDataReadyEvent ||
                !ch->hSendDoneEvent)
                fail();
        }
        if (failed) break;

        // A separate pass, so that no thread runs before every channel has its pipes, events and
        // buffer.
        for (QdlChannel *ch = first; ch && !failed; ch = ch->pNext == first ? nullptr : ch->pNext) {
            if (ch->pInEndpoint && ch->hInPipe) {
                ch->hInThread = StartThread(BulkInThread, ch);
                if (!ch->hInThread) {
                    NKDbgPrintfW(u"%s Failed to create bulk in thread for channel %d.\r\n", FN, ch->dwInterface);
                    fail();
                    break;
                }
                // A priority that cannot be set is only logged; the thread runs on with the one it
                // has.
                if (CeSetThreadPriority(ch->hInThread, int(inPriority)))
                    NKDbgPrintfW(u"%s Bulkin thread priority is set to %d.\r\n", FN, inPriority);
                else
                    NKDbgPrintfW(u"%s Failed to set thread priority %d to bulkin thread.\r\n", FN, inPriority);
            }
            if (ch->pOutEndpoint && ch->hOutPipe) {
                ch->hOutThread = StartThread(BulkOutThread, ch);
                if (!ch->hOutThread) {
                    NKDbgPrintfW(u"%s Failed to create bulk out thread for channel %d.\r\n", FN, ch->dwInterface);
                    fail();
                    break;
                }
                if (CeSetThreadPriority(ch->hOutThread, int(outPriority)))
                    NKDbgPrintfW(u"%s Bulkout thread priority is set to %d.\r\n", FN, outPriority);
                else
                    NKDbgPrintfW(u"%s Failed to set thread priority %d to bulkout thread.\r\n", FN, outPriority);
            }
        }
    } while (false);

    // Created even after a failed setup, because FailurePrompt 0 still starts the state machine.
    // Auto-reset: each signal releases one wait. If it cannot be created, the shutdown request is
    // raised, but `failed` stays as it was and the module may still be accepted.
    gQdlDevice.hStateChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!gQdlDevice.hStateChangeEvent) {
        NKDbgPrintfW(u"%s Failed to create state change event.\r\n", FN);
        if (hShutdownRequestEvent) SetEvent(hShutdownRequestEvent);
    }

    if (failurePrompt == 0 || !failed) accept = TRUE;
    if (accept) {
        // Set before the thread exists, so that it starts from a known state.
        SetState(STATE_HELLO);
        // The thread gets the first channel, or nullptr when a tolerated failure came before any
        // channel was made.
        gQdlDevice.hStateMachineThread = StartThread(StateMachineThread, gQdlDevice.pChannels);
        if (!gQdlDevice.hStateMachineThread) {
            NKDbgPrintfW(u"%s Failed to create state machine thread.\r\n", FN);
            // Without its state machine a module is refused, unless FailurePrompt 0 asks for it to
            // be kept.
            if (failurePrompt != 0) {
                accept = FALSE;
            } else if (hShutdownEvent) {
                // Nobody else is left to announce that the module needs a shutdown.
                SetEvent(hShutdownEvent);
            }
        } else if (!IsSet(hShutdownRequestEvent) && gQdlDevice.hStateChangeEvent) {
            // Sent only when no step has asked for a shutdown. An auto-reset event holds the
            // signal until the thread gets to its wait.
            SetEvent(gQdlDevice.hStateChangeEvent);
        }
    }
    if (!accept) {
        // A refused module leaves nothing behind: no device, channels, files or presence event.
        lpUsbFuncs->lpUnRegisterNotificationRoutine(hDevice, USBDeviceNotifications, &gQdlDevice);
        // The notification routine is unregistered first, so a removal reported from now on cannot
        // start a second teardown.
        ReleaseModule();
        gQdlDevice = QdlDevice{};
    }
    *fAcceptControl = accept;
    NKDbgPrintfW(u"%s Done.\r\n", FN);
    return TRUE;
}
