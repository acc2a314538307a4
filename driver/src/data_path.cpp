// The serial channels' bulk threads in their minimal form: the bulk-out
// thread sends what the port's send buffer holds (up to 64 KB a transfer),
// the bulk-in thread hands every received block to the port's receive
// buffer. Network channels and the TLP framing are not served here.
#include "seams.h"
#include "serial_port.h"

namespace wanbridge {

namespace {

constexpr DWORD kBulkChunk = 65536;

bool Stopping(ModemChannel *c) { return IsSet(hDeviceCloseEvent) || IsSet(c->hStopEvent); }

// Issues one transfer and waits for it, the stop or the removal. Returns the
// bytes moved, or -1 when the thread is to end.
long Transfer(ModemChannel *c, USB_PIPE pipe, DWORD flags, BYTE *buffer, DWORD size, HANDLE *done) {
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    ResetEvent(*done);
    USB_TRANSFER t = f->lpIssueBulkTransfer(pipe, TransferCompletionRoutine, done, flags, size, buffer, 0);
    if (!t) return -1;
    HANDLE waits[3] = {c->hStopEvent, hDeviceCloseEvent, *done};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    DWORD bytes = 0, status = USB_NO_ERROR;
    long result = -1;
    if (r == WAIT_OBJECT_0 + 2) {
        f->lpGetTransferStatus(t, &bytes, &status);
        if (status == USB_NO_ERROR || status == USB_DATA_UNDERRUN_ERROR) result = long(bytes);
    } else {
        f->lpAbortTransfer(t, 0);
    }
    f->lpCloseTransfer(t);
    return result;
}

}  // namespace

DWORD BulkOutThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    if (c->hBulkOutThreadReadyEvent) SetEvent(c->hBulkOutThreadReadyEvent);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto *buffer = static_cast<BYTE *>(ZEQCreateMemory(kBulkChunk));
    while (done && buffer && !Stopping(c)) {
        CircularBuffer *out = PortOutBuffer(c->pCommportMdd, nullptr);
        if (!out) break;
        HANDLE waits[3] = {c->hStopEvent, hDeviceCloseEvent, out->hDataEvent};
        if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) break;
        DWORD count = 0;
        if (!out->Read(buffer, kBulkChunk, &count) || count == 0) continue;
        if (Transfer(c, c->hBulkOutPipe, USB_OUT_TRANSFER, buffer, count, &done) < 0) break;
        ReportActivity();
        // Tells a waiting GPS command that its bytes went out.
        SetEvent(c->m_hBulkOutPipeDataEvent);
    }
    if (buffer) ZEQFreeMemory(buffer);
    if (done) CloseHandle(done);
    return 0;
}

DWORD BulkInThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    if (c->hBulkInThreadReadyEvent) SetEvent(c->hBulkInThreadReadyEvent);
    auto *buffer = static_cast<BYTE *>(ZEQCreateMemory(kBulkChunk));
    while (buffer && !Stopping(c)) {
        const long got = Transfer(c, c->hBulkInPipe, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, buffer, kBulkChunk,
                                  &c->m_hBulkInPipeDataEvent);
        if (got < 0) break;
        if (got > 0 && c->pCommportMdd)
            VspAddToReadQueue(static_cast<CommportMdd *>(c->pCommportMdd), buffer, DWORD(got));
    }
    if (buffer) ZEQFreeMemory(buffer);
    return 0;
}

}  // namespace wanbridge
