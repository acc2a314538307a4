// The streaming download: request frames, the answer parser and the state
// machine that walks Hello, open/write per image, done and done final.
#include <cstring>

#include "bootpipe.h"
#include "kit/crc16.h"

namespace bootpipe {

// Expands to a local constant FN holding the log prefix. The name must be a string literal,
// because it is joined with its neighbours at compile time.
#define BP_FN(name) static constexpr const WCHAR *FN = u"BOOTPIPE " name ":"

namespace {

constexpr BYTE kHelloMagic[] = "VOVE high speed protocol hst";
constexpr BYTE kFeatureBits = 0x30;
constexpr BYTE kImageAmss = 0x05, kImageApps = 0x06, kImageUqcn = 0x0D;
constexpr DWORD kReasonChars = 256;

// Writes v low byte first whatever the host byte order or alignment, as the size field at offset 3
// needs: 0x04000000 becomes 00 00 00 04.
void Put32(BYTE *p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// Adds the check over bytes [from, at) at `at`, low byte first.
void PutCheck(BYTE *frame, DWORD from, DWORD at) { kit::hdlc::PutFcs(frame + at, kit::hdlc::Fcs(frame + from, at - from)); }

// The open and write steps of an image share one record. Other states give nullptr; MakeRequest
// uses the result unchecked because it asks only in open and write states.
QdlImage *ImageOfState(DWORD state) {
    switch (state) {
    case STATE_OPEN_AMSS:
    case STATE_WRITE_AMSS:
        return &gQdlDevice.amss;
    case STATE_OPEN_APPS:
    case STATE_WRITE_APPS:
        return &gQdlDevice.apps;
    case STATE_OPEN_UQCN:
    case STATE_WRITE_UQCN:
        return &gQdlDevice.uqcn;
    default:
        return nullptr;
    }
}

// Unescaped request of `state` into `req`; returns its length (0: none).
DWORD MakeRequest(DWORD state, BYTE *req) {
    // The buffer must hold at least 40 bytes, the length of the longest request. Sizes come from
    // the image record, so dwSize must be set before its open state is reached.
    switch (state) {
    case STATE_HELLO: {
        // Clears the gap between the text and the version bytes: the text fills bytes 2 to 29, and
        // bytes 30 to 33 stay zero.
        std::memset(req, 0, 40);
        req[0] = kit::hdlc::kFlag;
        req[1] = 0x01;
        std::memcpy(req + 2, kHelloMagic, sizeof(kHelloMagic) - 1);
        BYTE version = bOlderProduct ? 6 : 5;
        req[34] = version;
        req[35] = version;
        req[36] = kFeatureBits;
        // The check leaves out the opening flag: it covers bytes 1 to 36, lands in 37 and 38, and
        // the closing flag follows at 39.
        PutCheck(req, 1, 37);
        req[39] = kit::hdlc::kFlag;
        return 40;
    }
    case STATE_OPEN_AMSS:
    case STATE_OPEN_APPS:
    case STATE_OPEN_UQCN: {
        req[0] = kit::hdlc::kFlag;
        req[1] = 0x25;
        req[2] = state == STATE_OPEN_AMSS ? kImageAmss : state == STATE_OPEN_APPS ? kImageApps : kImageUqcn;
        Put32(req + 3, ImageOfState(state)->dwSize);
        req[7] = 0x01;
        Put32(req + 8, 0x04000000);
        req[12] = 0;
        req[13] = 0;
        PutCheck(req, 1, 14);
        req[16] = kit::hdlc::kFlag;
        return 17;
    }
    case STATE_WRITE_AMSS:
    case STATE_WRITE_APPS:
    case STATE_WRITE_UQCN:
        // Unframed write header: no flags, no escaping, check kept.
        req[0] = 0x27;
        // Without a leading flag, EscapePacket copies this header as it is. Its check therefore
        // starts at byte 0, covers 11 bytes and ends the 13-byte request.
        req[1] = req[2] = 0;
        Put32(req + 3, 0);
        // Announces the full image size in one header; SendDataFor then sends exactly that many
        // raw bytes in chunks with no headers of their own.
        Put32(req + 7, ImageOfState(state)->dwSize);
        PutCheck(req, 0, 11);
        return 13;
    case STATE_DONE:
    case STATE_DONE_FINAL:
        req[0] = kit::hdlc::kFlag;
        req[1] = state == STATE_DONE ? 0x29 : 0x2D;
        PutCheck(req, 1, 2);
        req[4] = kit::hdlc::kFlag;
        return 5;
    default:
        return 0;
    }
}

// Takes the state as a parameter so that the caller can use one snapshot for both the header and
// the payload. On failure dwBytesToSend becomes 0 and nothing is handed over.
BOOL BuildPacketFor(QdlChannel *pChannel, DWORD state) {
    BYTE req[64];
    DWORD len = MakeRequest(state, req);
    if (!len) return FALSE;
    DWORD n = EscapePacket(pChannel, req, len);
    if (pChannel) pChannel->dwBytesToSend = n;
    return n != 0;
}

// Streams one image through the single out buffer. The caller must already have handed over the
// write header, since the first wait is for that transfer. TRUE means the last chunk was handed
// over, not that it was sent; the next WaitSendDone covers that.
BOOL SendDataFor(QdlChannel *pChannel, DWORD state) {
    BP_FN("SendData");
    QdlImage *img = state == STATE_WRITE_AMSS || state == STATE_WRITE_APPS || state == STATE_WRITE_UQCN
                        ? ImageOfState(state)
                        : nullptr;
    if (!img || !pChannel || !pChannel->pOutEndpoint || !pChannel->m_pBuffer) return FALSE;
    DWORD remaining = img->dwSize;
    // The file handle stays open between attempts, so a retry has to start reading from the
    // beginning again.
    SetFilePointer(img->hFile, 0, nullptr, FILE_BEGIN);
    NKDbgPrintfW(u"%s Start downloading %s, tc = %d.\r\n", FN, img->szPath, GetTickCount());
    // Clears an abort left by an earlier error, which could otherwise end this image at its first
    // wait.
    ResetEvent(hSendAbortEvent);
    const DWORD mps = pChannel->pOutEndpoint->Descriptor.wMaxPacketSize;
    // Removal is tested here as well as in the wait, because the wait reports the lowest signalled
    // index and a finished send at index 0 would hide it.
    while (!IsSet(hDeviceCloseEvent)) {
        HANDLE waits[3] = {pChannel->hSendDoneEvent, hDeviceCloseEvent, hSendAbortEvent};
        DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"%s Device is out during send data.\r\n", FN);
            return FALSE;
        }
        if (r == WAIT_OBJECT_0 + 2) {
            NKDbgPrintfW(u"%s Send data aborted. tc = %d\r\n", FN, GetTickCount());
            return FALSE;
        }
        if (r != WAIT_OBJECT_0) return FALSE;
        // The previous hand-over (the header or a chunk) did not reach the module.
        if (!pChannel->bSendOk) {
            NKDbgPrintfW(u"%s Previous transfer failed, stop sending %s, remaining payload %d bytes.\r\n", FN,
                         img->szPath, remaining);
            return FALSE;
        }
        // Full chunks are 65535 bytes and the last one takes the rest. With 512-byte packets, an
        // image of 66047 bytes goes out as 65535, then 511 instead of 512, then 1.
        DWORD chunk = remaining < kOutBufferSize ? remaining : kOutBufferSize;
        // (A packet size of 0 or 1 in the descriptor would leave nothing to send.)
        if (chunk == mps && chunk > 1) {
            NKDbgPrintfW(u"%s Bytes to send is 512 bytes, force it to 511.\r\n", FN);
            --chunk;
        }
        DWORD got = 0;
        if (!ReadFile(img->hFile, pChannel->m_pBuffer, chunk, &got, nullptr)) {
            NKDbgPrintfW(u"%s Failed to read data from %s, remaining payload %d bytes.\r\n", FN, img->szPath,
                         remaining);
            return FALSE;
        }
        // The size was announced to the module in advance, so a file that now yields fewer bytes
        // cannot complete the transfer.
        if (got != chunk) {
            NKDbgPrintfW(u"%s Error to read %d bytes from %s, actually read %d bytes.\r\n", FN, chunk, img->szPath,
                         got);
            return FALSE;
        }
        pChannel->dwBytesToSend = chunk;
        // Buffer and length must be ready before the data event is set. The done event is cleared
        // first, because clearing it afterwards could wipe out the completion of a fast send and
        // leave the next wait hanging.
        ResetEvent(pChannel->hSendDoneEvent);
        SetEvent(pChannel->hDataReadyEvent);
        remaining -= chunk;
        // Tested after the hand-over, so an image of size 0 still makes one pass with a
        // zero-length chunk and then returns TRUE.
        if (remaining == 0) {
            NKDbgPrintfW(u"%s Finish downloading %s, tc = %d.\r\n", FN, img->szPath, GetTickCount());
            return TRUE;
        }
    }
    return FALSE;
}

// The retry decision: true when the download restarts from Hello.
bool RetryDecision() {
    BP_FN("HandleErrorResponse");
    // With a maximum of 10, counts 0 to 9 each allow a retry and the eleventh error ends in the
    // shutdown signal. A maximum of 0 gives up on the first error.
    if (dwRetryCount < dwMaximumRetries) {
        ++dwRetryCount;
        NKDbgPrintfW(u"%s Firmware download retry #%d.\r\n", FN, dwRetryCount);
        return true;
    }
    // Counting past the maximum keeps later errors on this branch. The download state is left
    // unchanged here.
    ++dwRetryCount;
    NKDbgPrintfW(u"%s No more firmware download retries as it hits the maximum %d times.\r\n", FN, dwMaximumRetries);
    if (hShutdownEvent) {
        NKDbgPrintfW(u"%s Signal shut dowm modem event. tc = %d\r\n", FN, GetTickCount());
        SetEvent(hShutdownEvent);
    }
    return false;
}

// The state is stored before the event is set, so the woken state machine reads the new value.
// Moving to the current state still signals, and so sends its request again.
void MoveTo(DWORD state) {
    SetState(state);
    SetEvent(gQdlDevice.hStateChangeEvent);
}

}  // namespace

// Writes the request into the channel's out buffer and returns the byte count, or 0 when nothing
// may be sent. The buffer must be free, so callers wait for the previous send first.
DWORD EscapePacket(QdlChannel *pChannel, const BYTE *pRequest, DWORD dwLength) {
    if (!pChannel || !pChannel->m_pBuffer || !pRequest || dwLength == 0) return 0;
    // Only a timeout shows that the device is still present; a missing event or a failed wait
    // counts as removal.
    if (!hDeviceCloseEvent || WaitForSingleObject(hDeviceCloseEvent, 0) != WAIT_TIMEOUT) return 0;
    BYTE *out = pChannel->m_pBuffer;
    if (pRequest[0] != kit::hdlc::kFlag) {
        if (dwLength > kOutBufferSize) return 0;
        std::memcpy(out, pRequest, dwLength);
        return dwLength;
    }
    if (dwLength < 2) return 0;
    out[0] = pRequest[0];
    // Only the bytes between the flags are escaped, since escaping the flags would destroy the
    // frame limits. Two bytes of the buffer are held back for those flags.
    size_t n = kit::hdlc::Escape(pRequest + 1, dwLength - 2, out + 1, kOutBufferSize - 2);
    // A result of 0 is a failure only if there was something to escape; a bare pair of flags
    // passes with length 2.
    if (n == 0 && dwLength > 2) return 0;
    out[n + 1] = pRequest[dwLength - 1];
    return DWORD(n + 2);
}

BOOL BuildPacket(QdlChannel *pChannel) { return BuildPacketFor(pChannel, GetState()); }

// Reads the live state, whereas the state machine passes its own snapshot to SendDataFor so that a
// state change cannot switch images between header and payload.
BOOL SendData(QdlChannel *pChannel) { return SendDataFor(pChannel, GetState()); }

BOOL WaitSendDone(QdlChannel *pChannel) {
    // A finished send wins if both events are set. TRUE says only that the buffer is free; whether
    // the transfer worked is in bSendOk.
    HANDLE waits[2] = {pChannel->hSendDoneEvent, hDeviceCloseEvent};
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

BOOL VerifyPacket(const BYTE *pFrame, DWORD dwLength) {
    BP_FN("VerifyPacket");
    // The content between the flags: command, fields and the two check bytes.
    DWORD inner = dwLength >= 2 ? dwLength - 2 : 0;
    // Three bytes is the minimum: one command byte plus the two check bytes.
    if (inner >= 3 && kit::hdlc::CheckFcs(pFrame + 1, inner)) return TRUE;
    NKDbgPrintfW(u"%s Packet CRC verification failure for command 0x%x.\r\n", FN, inner ? pFrame[1] : 0);
    return FALSE;
}

void ParseAndAddToReadQueue(const BYTE *pData, DWORD dwLength, QdlChannel *pChannel) {
    BP_FN("ParseAndAddToReadQueue");
    if (!pData || dwLength == 0) return;
    // A transfer must be one complete frame. Nothing is kept between calls, so a frame split over
    // two transfers is dropped; despite the name there is no queue, and a good frame is processed
    // at once on the calling thread.
    if (pData[0] != kit::hdlc::kFlag || pData[dwLength - 1] != kit::hdlc::kFlag) {
        NKDbgPrintfW(u"%s Frame header is missing in the response packet.\r\n", FN);
        return;
    }
    // The two extra bytes hold the flags put back around the un-escaped content, which is limited
    // to kInBufferSize.
    BYTE frame[kInBufferSize + 2];
    size_t inner = 0;
    frame[0] = kit::hdlc::kFlag;
    // A one-byte transfer is its own opening and closing flag.
    if (dwLength >= 2 && !kit::hdlc::Unescape(pData + 1, dwLength - 2, frame + 1, kInBufferSize, &inner)) {
        // An escape byte right before the closing flag: nothing to un-escape.
        NKDbgPrintfW(u"%s Packet CRC verification failure for command 0x%x.\r\n", FN,
                     dwLength > 2 && pData[1] != kit::hdlc::kEscape ? pData[1] : 0);
        return;
    }
    frame[inner + 1] = kit::hdlc::kFlag;
    DWORD len = DWORD(inner + 2);
    // The check has to run on un-escaped bytes. A one-byte transfer arrives here with no content
    // and is rejected.
    if (!VerifyPacket(frame, len)) return;
    ProcessPacket(pChannel, frame, len);
}

void ProcessPacket(QdlChannel *pChannel, const BYTE *pFrame, DWORD dwLength) {
    BP_FN("ProcessPacket");
    if (!pFrame || dwLength < 3) return;
    const BYTE cmd = pFrame[1];
    const BYTE ec = pFrame[2];
    const DWORD state = GetState();
    NKDbgPrintfW(u"%s command = %x ec = %x.\r\n", FN, cmd, ec);
    // An answer's command is the request's plus one: 0x01 gives 0x02, 0x25 gives 0x26, 0x27 gives
    // 0x28 and 0x29 gives 0x2A. Unknown commands leave the state alone.
    switch (cmd) {
    case 0x02:
        // A late or repeated answer is only logged, so it cannot push the download back to an
        // earlier step.
        if (state == STATE_HELLO) {
            NKDbgPrintfW(u"%s Hello response received.\r\n", FN);
            MoveTo(STATE_OPEN_AMSS);
        } else {
            NKDbgPrintfW(u"%s Hello response doens't match the current state (%d).\r\n", FN, state);
        }
        break;
    case 0x0D:
        if (ec == 0x19)
            NKDbgPrintfW(u"%s Target time out error received, trying to restart data transfer.\r\n", FN);
        else if (ec == 0x03)
            NKDbgPrintfW(u"%s Invalid length error received.\r\n", FN);
        else if (ec == 0x17)
            NKDbgPrintfW(u"%s Bad CRC error received.\r\n", FN);
        // The error code only selects the log text; each error takes the same path, which restarts
        // at Hello while retries remain.
        HandleErrorResponse();
        break;
    case 0x26:
        if (state == STATE_OPEN_AMSS) {
            NKDbgPrintfW(u"%s Open amss response received.\r\n", FN);
            if (bOlderProduct && ec != 0) {
                if (ec == 7) {
                    NKDbgPrintfW(u"%s No need to download amss file.\r\n", FN);
                    // Skips straight to uqcn because the older product has no apps step, as the
                    // write answer below also shows.
                    MoveTo(STATE_OPEN_UQCN);
                } else {
                    NKDbgPrintfW(u"%s Open AMSS response error received, ec = %x.\r\n", FN, ec);
                    HandleErrorResponse();
                }
            } else {
                MoveTo(STATE_WRITE_AMSS);
            }
        } else if (state == STATE_OPEN_APPS) {
            NKDbgPrintfW(u"%s Open apps response received.\r\n", FN);
            MoveTo(STATE_WRITE_APPS);
        } else if (state == STATE_OPEN_UQCN) {
            NKDbgPrintfW(u"%s Open uqcn response received.\r\n", FN);
            if (bOlderProduct && ec != 0) {
                if (ec == 7) {
                    NKDbgPrintfW(u"%s no need to download UQCN file.\r\n", FN);
                    MoveTo(STATE_DONE);
                } else {
                    NKDbgPrintfW(u"%s Open UQCN response error received, ec = %x.\r\n", FN, ec);
                    HandleErrorResponse();
                }
            } else {
                MoveTo(STATE_WRITE_UQCN);
            }
        } else {
            NKDbgPrintfW(u"%s Open response doens't match the current state (%d).\r\n", FN, state);
        }
        break;
    case 0x28:
        if (state == STATE_WRITE_AMSS) {
            NKDbgPrintfW(u"%s Write amss response received.\r\n", FN);
            MoveTo(bOlderProduct ? STATE_OPEN_UQCN : STATE_OPEN_APPS);
        } else if (state == STATE_WRITE_APPS) {
            NKDbgPrintfW(u"%s Write apps response received.\r\n", FN);
            MoveTo(STATE_OPEN_UQCN);
        } else if (state == STATE_WRITE_UQCN) {
            NKDbgPrintfW(u"%s Write uqcn response received.\r\n", FN);
            MoveTo(STATE_DONE);
        } else {
            NKDbgPrintfW(u"%s Write response doesn't match the current state (%d).\r\n", FN, state);
        }
        break;
    case 0x2A:
        NKDbgPrintfW(u"%s done response received, ec = %x.\r\n", FN, ec);
        if (ec == 0) {
            MoveTo(STATE_DONE_FINAL);
        } else {
            // The reason text runs from byte 4 up to the check bytes (or its terminator).
            WCHAR reason[kReasonChars + 1];
            DWORD n = 0;
            // The last three bytes are the check and the closing flag. In a 10-byte frame the text
            // is bytes 4 to 6; a frame of 7 bytes or fewer gives an empty reason.
            for (DWORD i = 4; i + 3 < dwLength && n < kReasonChars && pFrame[i]; ++i) reason[n++] = WCHAR(pFrame[i]);
            reason[n] = 0;
            NKDbgPrintfW(u"%s done response error: %x, image type: %x, reason: %s.\r\n", FN, ec,
                         dwLength > 3 ? pFrame[3] : 0, reason);
            // Restarts without the abort signal and the pause that HandleErrorResponse adds.
            if (RetryDecision()) MoveTo(STATE_HELLO);
        }
        break;
    default:
        break;
    }
}

void HandleErrorResponse() {
    // The abort comes first so that a payload loop waiting for its send can leave during the
    // pause. The pause blocks the calling thread, so no further answers are handled there
    // meanwhile.
    SetEvent(hSendAbortEvent);
    Sleep(kRetryPauseMs);
    if (RetryDecision()) MoveTo(STATE_HELLO);
}

// Sends one request per state change and, in write states, the image after it. Answers arrive
// through ProcessPacket, which sets the next state and wakes this loop. The state change event is
// not reset here, so it has to reset itself.
DWORD StateMachineThread(LPVOID lpParameter) {
    BP_FN("StateMachineThread");
    QdlChannel *pChannel = static_cast<QdlChannel *>(lpParameter);
    for (;;) {
        HANDLE waits[3] = {gQdlDevice.hStateChangeEvent, hDeviceCloseEvent, hShutdownRequestEvent};
        DWORD first = waits[0] ? 0 : 1;  // no state change event: only removal and shutdown requests
        DWORD r = WaitForMultipleObjects(3 - first, waits + first, FALSE, INFINITE);
        if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + 3 - first) return 0;
        // Restores the index after a shifted wait: without a state change event, removal returns 0
        // and becomes 1, matching the tests below.
        r += first;
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"%s State machine exits due to the device removal.\r\n", FN);
            return 0;
        }
        if (r == WAIT_OBJECT_0 + 2) {
            if (hShutdownEvent) {
                NKDbgPrintfW(u"%s Signal shut down modem event.\r\n", FN);
                SetEvent(hShutdownEvent);
            }
            // Cleared so that the same request does not wake the loop again. The thread keeps
            // running and the download state is untouched.
            ResetEvent(hShutdownRequestEvent);
            continue;
        }
        // One snapshot serves the whole pass, because the bulk-in thread may change the state
        // while the header or payload is being sent.
        const DWORD state = GetState();
        if (state > STATE_DONE_FINAL || !pChannel) continue;
        // The out buffer is ours again only once the bulk-out thread sent the last hand-over.
        if (!WaitSendDone(pChannel)) {
            NKDbgPrintfW(u"%s State machine exits due to the device removal.\r\n", FN);
            return 0;
        }
        // Built before the done event is cleared, so a failed build leaves the buffer marked free
        // and the loop waits for the next event.
        if (!BuildPacketFor(pChannel, state)) continue;
        ResetEvent(pChannel->hSendDoneEvent);
        SetEvent(pChannel->hDataReadyEvent);
        // The payload is sent on this thread, so shutdown requests wait until it returns. The
        // result is not used; the next step depends on the module's answer.
        if (state == STATE_WRITE_AMSS || state == STATE_WRITE_APPS || state == STATE_WRITE_UQCN)
            SendDataFor(pChannel, state);
    }
}

}  // namespace bootpipe
