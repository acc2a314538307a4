// The channels' data threads: one IN loop for the bulk IN and interrupt
// threads (and the direct-IP channel's IN thread), the serial and network
// OUT threads, the OUT transfer with its zero-length packet, the TLP receive
// framing, the routing of received bytes and the ARP answer of network mode.
#include <cstring>

#include "data_path.h"
#include "serial_port.h"

namespace wanbridge {

// Carries an unfinished frame from one transfer to the next. There is one such state for the whole
// library, so two channels with TLP framing at the same time would mix their frames.
TlpReceiveState gTlpReceive;
// Rebuilt by BuildArpReply for each answer. AnswerArp uses it with csAdapterTx held, which keeps
// two answers from sharing the buffer.
BYTE ArpReplyFrame[kArpFrameLength] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xC6, 0x00, 0x00,
                                       0x00, 0x08, 0x06};
// Guard the network channel's adapter context against its unbind (the
// miniport's halt): the receive side holds csAdapterRx around each use, the
// send side csAdapterTx (so a send in flight does not hold up received
// frames); the unbind takes both, Tx first. Neither is held together with
// csPower (the lock order is in docs/architecture.md). They live as long as
// the library.
CRITICAL_SECTION csAdapterRx, csAdapterTx;
// Called, if set, at two points where timing matters: before the wait for the host's wake-up and
// before the resume that precedes a send.
void (*gDataPathTestHook)(DataPathPoint point, ModemChannel *channel);

namespace {

// The miniport's entry points as a table, null while no miniport is connected. The users below
// test it before they call through it.
const NdisDataPath *g_ndis;

// Size of the stack buffer in BulkOutThread, and so the most that one serial OUT transfer carries.
// Raising it raises that thread's need for stack.
constexpr DWORD kSerialOutChunk = 8192;
// How long an OUT transfer may take before it is aborted and its bytes are given up.
constexpr DWORD kTransmitWaitMs = 10000;
// Only a limit for logging: a pass that has lasted longer is reported but not interrupted.
constexpr DWORD kWatchdogMs = 30000;
// An IN thread pauses this long after an issue or a transfer that failed, and
// resets its pipe after this many failed transfers in a row (a halted
// endpoint stays halted until then).
constexpr DWORD kInFailurePauseMs = 1000;
constexpr DWORD kInFailuresBeforeReset = 3;

// Cuts a handle down to 32 bits for the log formats. The result is not usable as a handle.
DWORD HandleValue(HANDLE h) { return DWORD(reinterpret_cast<UINT_PTR>(h)); }

}  // namespace

// Passing null disconnects the network side: received frames are dropped and the miniport's OUT
// thread behaves as if no adapter were bound.
void SetNdisDataPath(const NdisDataPath *path) { g_ndis = path; }
const NdisDataPath *GetNdisDataPath() { return g_ndis; }

// ---- TLP receive framing ---------------------------------------------------------------------

void TlpParse(TlpReceiveState &s, const BYTE *bytes, DWORD length, TlpSink &sink) {
    // State 0 expects the low header byte, state 1 the high one, state 2 the rest of a frame begun
    // in the previous transfer. Splitting the header into two states lets it straddle a transfer
    // boundary. An empty transfer skips the loop and keeps the state.
    DWORD pos = 0;
    while (pos < length) {
        if (s.state == 0) {
            s.header = bytes[pos++];
            s.state = 1;
        } else if (s.state == 1) {
            const DWORD header = s.header | (DWORD(bytes[pos++]) << 8);
            // Set back before the checks, so that after an error the next transfer starts with a
            // new header. The rest of the current transfer is dropped, because without a valid
            // length the next header cannot be found.
            s.state = 0;
            if ((header & kTlpSync) != kTlpSync) {
                sink.Error(TlpError::BadSync);
                return;
            }
            // The two size checks below are also what bounds the copies into s.buffer, here and in
            // state 2; the copies have no check of their own.
            const DWORD frame = header & kTlpLengthMask;
            if (frame > kEthMaxFrame) {
                sink.Error(TlpError::TooLarge);
                return;
            }
            if (frame < kEthMinFrame) {
                sink.Error(TlpError::TooSmall);
                return;
            }
            s.header = frame;
            // A frame that lies completely in this transfer is handed over in place, without a
            // copy. The pointer is good only during the call, so a sink that keeps the data has to
            // copy it.
            if (length - pos >= frame) {
                sink.Frame(bytes + pos, frame);
                pos += frame;
            } else {
                // With a 1000-byte frame and 400 bytes left, copied becomes 400 and the next
                // transfer has to bring 600. copied may be 0, when the header was the last thing
                // in the transfer.
                s.copied = length - pos;
                if (s.copied) std::memcpy(s.buffer, bytes + pos, s.copied);
                s.state = 2;
                return;
            }
        } else {
            // The state goes back to 0 before the length test, so a failed continuation also drops
            // the part already stored.
            const DWORD missing = s.header - s.copied;
            s.state = 0;
            // A frame may span two transfers at most. If 600 bytes are missing and only 300
            // arrive, the frame and this whole transfer are given up.
            if (length - pos < missing) {
                sink.Error(TlpError::SpansThree);
                return;
            }
            std::memcpy(s.buffer + s.copied, bytes + pos, missing);
            pos += missing;
            sink.Frame(s.buffer, s.header);
        }
    }
}

// Forgets an unfinished frame, so that the next transfer is read from a header on. The buffer's
// bytes may stay, since copied = 0 makes them unreachable. Reception parses under csAdapterRx, and
// the same lock keeps a reset out of a running parse.
void ResetTlpReceiveState() {
    gTlpReceive.state = 0;
    gTlpReceive.header = 0;
    gTlpReceive.copied = 0;
}

// Connects the parser to a plain function: frames go to the handler together with the channel,
// errors only to the log. The sink lives on the stack for this one transfer; what must survive it
// is in gTlpReceive.
void ParseTlpTransfer(const BYTE *bytes, DWORD length, ModemChannel *channel, FrameHandler handler) {
    struct Sink : TlpSink {
        ModemChannel *c;
        FrameHandler h;
        void Frame(const BYTE *frame, DWORD n) override { h(frame, n, c); }
        void Error(TlpError e) override {
            switch (e) {
            case TlpError::BadSync:
                NKDbgPrintfW(u"Wanbridge ParseTlpTransfer: Bad TLP sync bits!\r\n");
                break;
            case TlpError::TooLarge:
                NKDbgPrintfW(u"Wanbridge ParseTlpTransfer: Ethernet frame too large!\r\n");
                break;
            case TlpError::TooSmall:
                NKDbgPrintfW(u"Wanbridge ParseTlpTransfer: Ethernet frame too small!\r\n");
                break;
            case TlpError::SpansThree:
                NKDbgPrintfW(u"Wanbridge ParseTlpTransfer: ethernet frame spans 3 transfers!\r\n");
                break;
            }
        }
    } sink;
    sink.c = channel;
    sink.h = handler;
    TlpParse(gTlpReceive, bytes, length, sink);
}

// ---- received bytes ------------------------------------------------------------------------------

void IndicateEthernetFrame(const BYTE *frame, DWORD length, ModemChannel *channel) {
    // csAdapterRx is held by the caller (ParseAndAddToReadQueue, the ARP answer).
    if (g_ndis && channel->pAdapter) g_ndis->IndicateReceive(channel->pAdapter, frame, length);
}

// Decides where received bytes go. A serial port takes precedence, then the network adapter; with
// neither, the bytes are logged as stray and dropped.
void ParseAndAddToReadQueue(const BYTE *bytes, DWORD length, ModemChannel *channel) {
    if (channel->pCommportMdd) {
        VspAddToReadQueue(static_cast<CommportMdd *>(channel->pCommportMdd), bytes, length);
        return;
    }
    // Held from the test of pAdapter until the last frame is indicated, so the unbind cannot take
    // the context away in between.
    EnterCriticalSection(&csAdapterRx);
    if (channel->pAdapter) {
        // This capability bit selects TLP framing, in which a transfer may hold several frames or
        // a part of one.
        if (gModem.DataCapabilities & 4) {
            ParseTlpTransfer(bytes, length, channel, IndicateEthernetFrame);
        } else if (length < kEthMinFrame || length > kEthMaxFrame) {
            // One transfer is one frame here: anything outside an Ethernet
            // frame's size would reach the miniport as a frame.
            NKDbgPrintfW(u"Wanbridge ParseAndAddToReadQueue: transfer of %d bytes on %s channel is not an Ethernet "
                         u"frame, dropped.\r\n",
                         length, channel->Function);
        } else {
            IndicateEthernetFrame(bytes, length, channel);
        }
        LeaveCriticalSection(&csAdapterRx);
        return;
    }
    LeaveCriticalSection(&csAdapterRx);
    NKDbgPrintfW(u"Wanbridge ParseAndAddToReadQueue error, stray data on %s channel!\r\n", channel->Function);
}

// ---- ARP --------------------------------------------------------------------------------------------

bool IsArpFrame(const BYTE *frame, DWORD length) {
    // The EtherType 0x0806 sits behind the two 6-byte MAC addresses. The length is tested first,
    // and it also covers the later reads of the ARP fields up to byte 41.
    return length >= kArpFrameLength && frame[12] == 0x08 && frame[13] == 0x06;
}

// Fills Ethernet header and ARP body up to byte 41 from the request. Whatever address is asked for
// gets kHostMac as its answer. The two buffers must not be the same: bytes 28 to 31 of the reply
// are written before those of the request are read for the target IP.
void BuildArpReply(const BYTE *request, BYTE reply[kArpFrameLength]) {
    std::memcpy(reply, kModuleMac, 6);
    std::memcpy(reply + 6, kHostMac, 6);
    reply[12] = 0x08;
    reply[13] = 0x06;
    std::memcpy(reply + 14, request + 14, 6);  // hardware and protocol type and lengths
    // Operation code 2, a reply, high byte first as in network order.
    reply[20] = 0x00;
    reply[21] = 0x02;
    std::memcpy(reply + 22, kHostMac, 6);
    std::memcpy(reply + 28, request + 38, 4);  // sender IP = the asked address
    std::memcpy(reply + 32, request + 22, 6);  // target MAC = the asker's
    std::memcpy(reply + 38, request + 28, 4);  // target IP = the asker's
}

namespace {

// Answers an ARP request from the platform's stack itself (csAdapterTx held).
void AnswerArp(ModemChannel *c, const BYTE *request) {
    NKDbgPrintfW(u"Wanbridge: Received ARP request.\r\n");
    // The reply is complete before the receive lock is taken, so that lock covers only the
    // indication.
    BuildArpReply(request, ArpReplyFrame);
    NKDbgPrintfW(u"Wanbridge: Received ARP sender IP:%d %d %d %d.\r\n", request[28], request[29], request[30],
                 request[31]);
    NKDbgPrintfW(u"Wanbridge: Received ARP target IP:%d %d %d %d.\r\n", request[38], request[39], request[40],
                 request[41]);
    // Taken while csAdapterTx is held: Tx before Rx, the same order as the unbind. The reverse
    // order anywhere would allow a deadlock.
    EnterCriticalSection(&csAdapterRx);
    IndicateEthernetFrame(ArpReplyFrame, kArpFrameLength, c);
    LeaveCriticalSection(&csAdapterRx);
}

}  // namespace

// ---- OUT transfers ---------------------------------------------------------------------------------

OutPipe OutPipeOf(ModemChannel *c) {
    // The pipe and the stop event are copied, while the data event goes by address, because
    // TransferCompletionRoutine expects a pointer to the handle. Without an endpoint descriptor
    // the packet size is 0.
    return {c->hBulkOutPipe, c->hStopEvent, &c->m_hBulkOutPipeDataEvent,
            WORD(c->pBulkOutEndpoint ? c->pBulkOutEndpoint->Descriptor.wMaxPacketSize : 0), c->dwInterfaceNumber};
}

// Sends one buffer and waits for its end. Sent means completed without error. Incomplete means
// that the event fired while the transfer was still running, which ends the OUT threads. The
// remaining outcomes, such as a failed issue, a stop, a timeout or a bus error, are Lost.
TransmitResult TransmitBytes(const OutPipe &out, const BYTE *bytes, DWORD length) {
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    TransmitResult result = TransmitResult::Lost;
    // Cleared before the issue; a completion left over from an earlier transfer would otherwise
    // end the wait at once.
    ResetEvent(*out.dataEvent);
    USB_TRANSFER t = f->lpIssueBulkTransfer(out.pipe, TransferCompletionRoutine, out.dataEvent,
                                            USB_OUT_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, length,
                                            const_cast<BYTE *>(bytes), 0);
    if (!t) return TransmitResult::Lost;
    // The stop event comes first because the wait reports the lowest signalled index: a stop wins
    // over a completion that arrives at the same moment.
    HANDLE waits[2] = {out.stopEvent, *out.dataEvent};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, kTransmitWaitMs);
    bool statusRead = false;
    DWORD bytesMoved = 0, error = USB_NO_ERROR;
    // Aborting is the default and only a clean completion turns it off. A timeout or a failed wait
    // matches neither branch below and so still gets its transfer aborted before the caller's
    // buffer is reused.
    bool abort = true;
    if (r == WAIT_OBJECT_0) {
        NKDbgPrintfW(u"Wanbridge TransmitBytes: Bulkout Abort\r\n");
    } else if (r == WAIT_OBJECT_0 + 1) {
        if (f->lpIsTransferComplete(t)) {
            f->lpGetTransferStatus(t, &bytesMoved, &error);
            statusRead = true;
            if (error != USB_NO_ERROR) {
                NKDbgPrintfW(u"***Wanbridge TransmitBytes: Transfer status error = %08x***\r\n", error);
            } else {
                abort = false;
                result = TransmitResult::Sent;
            }
        } else {
            result = TransmitResult::Incomplete;
            NKDbgPrintfW(u"Wanbridge TransmitBytes: Incomplete Write\r\n");
        }
    }
    if (abort) {
        // Works on the whole pipe, not just on this transfer. If it fails, the transfer may have
        // ended by itself, so its status is fetched to learn whether the bus reported an error.
        if (!f->lpAbortPipeTransfers(out.pipe, 0)) {
            NKDbgPrintfW(u"Wanbridge TransmitBytes: Write Abort transfer failed\r\n");
            if (f->lpIsTransferComplete(t)) {
                f->lpGetTransferStatus(t, &bytesMoved, &error);
                statusRead = true;
            }
        }
        // The pipe is reset only for a bus error that was actually read. After a stop or a timeout
        // with a successful abort statusRead is still false, and the pipe is left as it is.
        if (statusRead && error != USB_NO_ERROR) {
            const BOOL reset = UsbResetPipe(f, out.pipe);
            NKDbgPrintfW(u"Wanbridge TransmitBytes: ChannelNumber=%d just calls ResetPipe, return BOOL = %d, bus error "
                         u"= 0x%x, tickCount = %d\r\n",
                         out.channelNumber, reset, error, GetTickCount());
        }
    }
    f->lpCloseTransfer(t);
    return result;
}

// A USB receiver recognises the end of a transfer by a packet shorter than the maximum. With
// 512-byte packets, 1000 bytes end in a short packet, but 1024 bytes fill two full ones and need
// an empty packet behind them. If that one fails, its result becomes the result of the whole send.
TransmitResult TransmitWithZeroLengthPacket(const OutPipe &out, const BYTE *bytes, DWORD length) {
    const TransmitResult r = TransmitBytes(out, bytes, length);
    if (r != TransmitResult::Sent || !NeedsZeroLengthPacket(length, out.maxPacket)) return r;
    return TransmitBytes(out, bytes, 0);
}

// ---- the IN-thread loop ------------------------------------------------------------------------------

namespace {

// The state of one IN thread, kept across passes. It refers to the spec rather than copying it, so
// the spec has to outlive the loop. Bulk and interrupt threads share the code and differ through
// spec.interrupt and the optional callbacks.
struct InLoop {
    ModemChannel *c;
    const InThreadSpec &spec;
    LPCUSB_FUNCS f = gModem.lpUSBDIFuncs;
    WCHAR prefix[160];
    // Points to stackBuffer for an interrupt thread, to memory allocated by Run for a bulk thread,
    // or to what spec.passBuffer supplies for the pass. Run frees only the second kind.
    BYTE *buffer = nullptr;
    // Has to hold the transferSize of an interrupt spec, which is 64 in InterruptSpec.
    BYTE stackBuffer[64];
    // This loop's own note that its transfer ended because of a bus suspend. It can lag behind
    // hUSBSuspendEvent, and Pass acts on the difference between the two to detect the start and
    // the end of a suspend.
    bool isPortSuspended = false;
    // Set when the current transfer must be given up. It is read again after the transfer is
    // closed, where it tells whether a suspend interrupted the transfer or a good one still came
    // through.
    bool bDoAbort = false;
    // Armed at the start and again after a resume; allows one pause after the first data while the
    // host is asleep.
    bool bFirstTransferPause = true;
    // Counts wake-ups of the interrupt thread without a completed transfer during host sleep. It
    // moves between 0 and 1.
    WORD wInterruptCountInD2 = 0;
    DWORD passStart = 0;
    DWORD failures = 0;  // failed transfers in a row

    InLoop(ModemChannel *channel, const InThreadSpec &s) : c(channel), spec(s) {}

    // Measures from the start of the pass, not of the step, so the time spent waiting for data is
    // included. The unsigned subtraction stays right when the tick count wraps.
    void Watch(LPCWSTR step) {
        const DWORD elapsed = GetTickCount() - passStart;
        if (elapsed > kWatchdogMs) NKDbgPrintfW(u"%s: %s too long, tc elapsed = %d\r\n", prefix, step, elapsed);
    }
    // Makes the FALSE call and, for both, the TRUE call after it. Callers choose the form by the
    // kind of thread and by how the resume was noticed.
    void Active(bool both) {
        SetDeviceStateActive(FALSE);
        if (both) SetDeviceStateActive(TRUE);
        Watch(u"SetDeviceStateActive");
    }
    // A null pipe counts as reset. The interrupt spec relies on this, as it leaves its second
    // resetOnResume entry empty.
    bool ResetPipe(USB_PIPE pipe) {
        if (!pipe) return true;
        const BOOL ok = UsbResetPipe(f, pipe);
        Watch(u"Reset Pipe");
        return ok != FALSE;
    }
    void Deliver(const BYTE *bytes, DWORD n) {
        spec.deliver(c, bytes, n);
        Watch(u"ParseAndAddToReadQueue");
    }
    // The address of the data event goes along as the callback's parameter, so completion sets the
    // very event that Pass waits on.
    USB_TRANSFER Issue() {
        if (spec.interrupt)
            return f->lpIssueInterruptTransfer(spec.pipe, TransferCompletionRoutine, spec.dataEvent,
                                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, spec.transferSize, buffer, 0);
        return f->lpIssueBulkTransfer(spec.pipe, TransferCompletionRoutine, spec.dataEvent,
                                      USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK | USB_NO_WAIT, spec.transferSize, buffer,
                                      0);
    }

    void Run();
    // One pass; false when the thread is to end.
    bool Pass();
};

// Prepares the buffer and the log prefix, waits until the host is awake, reports ready and then
// repeats Pass until it returns false. Cleanup runs after the last pass, when no transfer uses the
// buffer any more.
void InLoop::Run() {
    const LPCWSTR name = spec.threadName ? spec.threadName : spec.interrupt ? u"InterruptThread" : u"BulkInThread";
    if (spec.interrupt) {
        if (spec.threadName)
            NKDbgPrintfW(u"Wanbridge: %s Started !\r\n", name);
        else
            NKDbgPrintfW(u"Wanbridge: Interrupt Thread Started !\r\n");
        buffer = stackBuffer;
    } else if (!spec.passBuffer) {
        buffer = static_cast<BYTE *>(ZEQCreateMemory(spec.transferSize));
    }
    _snwprintf(prefix, 160, u"\r\nWanbridge %s, Channel %s #%d, ThreadID = 0x%x, DataEvent = 0x%x", name, c->Function,
               c->dwInterfaceNumber, GetCurrentThreadId(), HandleValue(*spec.dataEvent));
    // The attach marks the host asleep until it ends: the first transfer
    // goes out as soon as it has ended (a module that speaks first, as in
    // Sahara mode, is read at once).
    WaitWhileTerminalSuspended(INFINITE);
    Sleep(500);
    // Set before the first transfer is issued: ready means that the loop is about to start, not
    // that data has arrived.
    if (spec.readyEvent) SetEvent(spec.readyEvent);
    if (!c->pCommportMdd && !spec.threadName)
        NKDbgPrintfW(spec.interrupt ? u"Wanbridge pCommportMdd is NULL for %s interrupt channel, interface %d.\r\n"
                                    : u"Wanbridge pCommportMdd is NULL for %s channel, interface %d.\r\n",
                     c->Function, c->dwInterfaceNumber);
    while (Pass()) {
    }
    if (!spec.interrupt && !spec.passBuffer && buffer) ZEQFreeMemory(buffer);
    // Comes after the buffer has been released, so the callback must not use it.
    if (spec.atEnd) spec.atEnd(c);
    // The two kinds of end message take different arguments: tick count alone for an interrupt
    // thread, interface number and tick count for the others. A new spec's endMessage has to
    // match.
    if (spec.interrupt)
        NKDbgPrintfW(spec.endMessage, GetTickCount());
    else
        NKDbgPrintfW(spec.endMessage, c->dwInterfaceNumber, GetTickCount());
}

// Goes through gates, one transfer and its aftermath: check for removal, sit out a host sleep,
// issue, wait, deliver or abort, close, then note a suspend and pause. Problems with a transfer
// return true so that the next pass tries again; only an inactive driver or a removal ends the
// thread.
bool InLoop::Pass() {
    if (!IsSet(hDriverActiveEvent)) return false;
    // Has to happen before the issue below. Afterwards it could wipe out the new transfer's
    // completion.
    ResetEvent(*spec.dataEvent);
    if (IsSet(hDeviceCloseEvent)) {
        NKDbgPrintfW(u"%s: USB Device Out while waiting for any port openned\r\n", prefix);
        return false;
    }
    // No transfer is issued until hPortRemoteWakeup is set. The removal comes first in the array,
    // so it wins if both are signalled.
    HANDLE wake[2] = {hDeviceCloseEvent, hPortRemoteWakeup};
    if (WaitForMultipleObjects(2, wake, FALSE, INFINITE) == WAIT_OBJECT_0) {
        NKDbgPrintfW(u"%s: USB Device Out while waiting for port remote wakeup\r\n", prefix);
        return false;
    }
    if (spec.interrupt) bDoAbort = false;
    bool isClearPortSuspended = false;
    // The flag is tested again after each wake-up, so a host that went back to sleep during the
    // pause keeps the loop waiting.
    while (g_IsTerminalSuspended) {
        if (gDataPathTestHook) gDataPathTestHook(DataPathPoint::HostSleepWait, c);
        // The host-awake event is set together with the flag's clearing, so a
        // wake between the test and the wait is not missed (the pulse of
        // hDeviceResumedEvent that follows it may be).
        HANDLE w[3] = {hDeviceCloseEvent, hDeviceResumedEvent, hHostAwakeEvent};
        // If the host-awake event was not created, only the first two handles are passed, since a
        // null handle would make the wait fail.
        const DWORD r = WaitForMultipleObjects(hHostAwakeEvent ? 3 : 2, w, FALSE, INFINITE);
        // Leaves only this inner loop. After a removal, the failed issue further down or the
        // checks at the top of the next pass end the thread.
        if (r != WAIT_OBJECT_0 + 1 && r != WAIT_OBJECT_0 + 2) {
            NKDbgPrintfW(u"%s:Waiting for deviceresumed-> USB Device Out\r\n", prefix);
            break;
        }
        isClearPortSuspended = true;
        SetDeviceStateActive(FALSE);
        SetDeviceStateActive(TRUE);
        Sleep(gdwResumeDetectInterval);
    }
    // The bus resumed without this loop noticing, so its note is out of date. It is treated like a
    // wake-up, with a reset of the pipe.
    if (isPortSuspended && !IsSet(hUSBSuspendEvent)) {
        DEBUGMSG(ZONE_POWER, (u"%s forces isPortSuspended = FALSE when hUSBSuspendEvent is clear\r\n", prefix));
        isClearPortSuspended = true;
    }
    if (isClearPortSuspended) {
        // Comes before the new transfer is issued. A failure is only logged; if the pipe is still
        // unusable, the transfer shows it and the failure handling below takes over.
        if (!ResetPipe(spec.pipe))
            NKDbgPrintfW(u"%s: isClearPortSuspended = TRUE, Reset IN Pipe fail tickCount = %d\r\n", prefix,
                         GetTickCount());
        isPortSuspended = false;
    }

    DWORD pause = 0;
    bool failed = false;  // the transfer failed (not given up on request)
    passStart = GetTickCount();
    // Without a buffer there is no transfer in this pass. This return skips the pause at the end,
    // so a passBuffer that has to wait for space should do the waiting itself.
    if (spec.passBuffer && !(buffer = spec.passBuffer(c))) return true;
    USB_TRANSFER t = Issue();
    const bool issued = t != nullptr;
    DWORD r = WAIT_FAILED;
    if (!issued) {
        NKDbgPrintfW(u"%s: IssueTransfer failed, isPortSuspended = %d, isPortSuspending = %d, tickcount = %d\r\n",
                     prefix, isPortSuspended, IsSet(hUSBSuspendEvent), GetTickCount());
        // An issue that fails after the removal ends the thread here. Otherwise it is retried:
        // after kInFailurePauseMs normally, or after the interval that the suspend branch at the
        // end sets.
        if (IsSet(hDeviceCloseEvent)) {
            if (spec.interrupt)
                NKDbgPrintfW(u"\nWanbridge InterruptThread, Channel #%d exits bcos USB Device Out\r\n",
                             c->dwInterfaceNumber);
            else
                NKDbgPrintfW(u"\nWanbridge BulkInThread, Channel #%d exits bcos USB Device Out\r\n",
                             c->dwInterfaceNumber);
            return false;
        }
        if (!isPortSuspended) pause = kInFailurePauseMs;
    } else {
        if (spec.interrupt && isPortSuspended && !ResetPipe(spec.pipe))
            NKDbgPrintfW(u"Failed to reset interrupt pipe on channel %d.\r\n", c->dwInterfaceNumber);
        // The lowest signalled index is reported, so a stop comes before data and data before a
        // resume.
        HANDLE waits[3] = {c->hStopEvent, *spec.dataEvent, hDeviceResumedEvent};
        // On a suspended bus a completion may not come, so the wait turns into a poll with
        // gdwResumeDetectInterval. On a running bus the thread sleeps until something happens, and
        // a timeout cannot occur.
        r = WaitForMultipleObjects(3, waits, FALSE, isPortSuspended ? gdwResumeDetectInterval : INFINITE);
        const DWORD elapsed = GetTickCount() - passStart;
        if (elapsed > kWatchdogMs || isPortSuspended)
            DEBUGMSG(ZONE_POWER, (u"BulkInThread: dwResult of Wait = %d (UP = 0x%x, AB = 0x%x) for channel number = "
                                  u"%d, dataEventH = 0x%x, isPortSuspended = %d, g_IsTerminalSuspended = %d, "
                                  u"tickCount elapsed = %d\r\n",
                                  r, GetUsedPhysicalMemory(), GetLastFreeSize(), c->dwInterfaceNumber,
                                  HandleValue(*spec.dataEvent), isPortSuspended, g_IsTerminalSuspended.load(),
                                  elapsed));
        // Once the device is gone the result is not looked at and no bytes are delivered; the
        // transfer is closed and the next pass ends the thread.
        if (!IsSet(hDeviceCloseEvent)) {
            // A stop or a resume abandons this transfer only, and a new one follows in the next
            // pass. failed stays false, so giving up on request does not by itself count towards
            // the pipe reset.
            if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 2) {
                NKDbgPrintfW(u"\n***%s: Read Abort***, wait result = %d\r\n", prefix, r);
                bDoAbort = true;
            } else if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) {
                const bool dataFired = r == WAIT_OBJECT_0 + 1;
                const bool isPortSuspending = IsSet(hUSBSuspendEvent);
                bool goOn = true;
                // The first sign of a suspend. A completion that arrives just then is still read,
                // so its bytes are not lost. If it carries an error, bDoAbort stays set and the
                // suspend is noted at the end of the pass.
                if (isPortSuspending && !isPortSuspended) {
                    goOn = dataFired;
                    bDoAbort = !dataFired;
                    NKDbgPrintfW(u"***%s: Suspending port, tickCount = %d***\r\n", prefix, GetTickCount());
                } else if (isPortSuspended && !isPortSuspending) {
                    NKDbgPrintfW(u"%s: Host might call PortResume before. Toggle isPortSuspended (was = %d), dwResult "
                                 u"= %d, tickCount = %d\r\n",
                                 prefix, isPortSuspended, r, GetTickCount());
                    if (spec.interrupt) {
                        isPortSuspended = false;
                        if (g_IsTerminalSuspended) Active(true);
                    } else {
                        if (g_IsTerminalSuspended) {
                            isPortSuspended = false;
                            Active(true);
                        }
                        bFirstTransferPause = true;
                    }
                }
                if (!goOn) {
                    NKDbgPrintfW(u"%s: Port suspending ... bDoAbort <- TRUE\r\n", prefix);
                    bDoAbort = true;
                } else if (f->lpIsTransferComplete(t)) {
                    DEBUGMSG(ZONE_POWER && isPortSuspended,
                             (u"%s: Before Read lpGetTransferStatus (UP = 0x%x, AB = 0x%x), tc elapsed = %d\r\n",
                              prefix, GetUsedPhysicalMemory(), GetLastFreeSize(), GetTickCount() - passStart));
                    DWORD bytes = 0, error = USB_NO_ERROR;
                    f->lpGetTransferStatus(t, &bytes, &error);
                    Watch(u"lpGetTransferStatus");
                    if (error == USB_NO_ERROR) {
                        // One good transfer ends the run: two failures, a success and two more
                        // failures do not lead to a reset.
                        failures = 0;
                        Deliver(buffer, bytes);
                        // Received data proves that the bus is running again. Clearing the note
                        // here also keeps the timeout branch after the close from resetting the
                        // pipes again.
                        if (isPortSuspended) {
                            isPortSuspended = false;
                            if (spec.interrupt)
                                NKDbgPrintfW(u"Wanbridge InterruptThread: First Data available after port suspended, "
                                             u"SUCCESS!, tickCount = %d\r\n",
                                             GetTickCount());
                            Active(!spec.interrupt);
                        }
                        // Once after a resume, and for interface 1 only, the bulk loop pauses 500
                        // ms after its first data while the host still sleeps. The next pass then
                        // waits for the host to wake.
                        if (!spec.interrupt && bFirstTransferPause && g_IsTerminalSuspended &&
                            c->dwInterfaceNumber == 1) {
                            Sleep(500);
                            bFirstTransferPause = false;
                        }
                        bDoAbort = false;
                    } else {
                        if (spec.interrupt) {
                            NKDbgPrintfW(u"Wanbridge InterruptThread: endpoint failed - Reason %d!, isPortSuspended = "
                                         u"%d, isPortSuspending = %d\r\n",
                                         error, isPortSuspended, isPortSuspending);
                        } else {
                            NKDbgPrintfW(u"\n**********************\r\n");
                            NKDbgPrintfW(u"***BulkInThread: FAIL 0x%08x for Channel Number = %d***, isPortSuspended = "
                                         u"%d, isPortSuspending = %d, tc elapsed = %d\r\n",
                                         error, c->dwInterfaceNumber, isPortSuspended, isPortSuspending,
                                         GetTickCount() - passStart);
                            NKDbgPrintfW(u"\n**********************\r\n");
                        }
                        bDoAbort = true;
                        failed = true;
                    }
                } else {
                    if (!isPortSuspended)
                        NKDbgPrintfW(u"%s: incomplete transfer, dwResult = %d, tc elapsed = %d\r\n", prefix, r,
                                     GetTickCount() - passStart);
                    // A poll that timed out during a suspend is expected and is left to the branch
                    // after the close. An event without a completed transfer is not, and that
                    // transfer is aborted.
                    bDoAbort = r != WAIT_TIMEOUT;
                    if (spec.interrupt && isPortSuspended && g_IsTerminalSuspended) {
                        NKDbgPrintfW(u"Wanbridge Get Interrupt Transfer event while device is sleeping, help resuming "
                                     u"bus! wInterruptCountInD2 = %d\r\n",
                                     wInterruptCountInD2);
                        // The first such wake-up raises the count to 1, the second sets it back to
                        // 0 and calls SetDeviceStateActive. One stray event during sleep therefore
                        // has no effect, two do.
                        if (wInterruptCountInD2 > 0) {
                            wInterruptCountInD2 = 0;
                            SetDeviceStateActive(FALSE);
                        } else {
                            ++wInterruptCountInD2;
                        }
                    }
                }
            } else {
                NKDbgPrintfW(u"Wanbridge: WaitMulti BulkIn Thread exits, waitedObj = %d, error = %d, Thread context = "
                             u"%x ==> Abort transfer fow\r\n",
                             r, GetLastError(), GetCurrentThreadId());
                // A failed wait is treated as a failed transfer. It gets the long pause, so a bad
                // handle does not turn the loop into a busy one.
                bDoAbort = true;
                failed = true;
            }
        }
        // No abort while the bus is suspended. bDoAbort then stays true, and the end of the pass
        // takes that as the sign to note the suspend.
        if (bDoAbort && !IsSet(hUSBSuspendEvent)) {
            if (!f->lpAbortPipeTransfers(spec.pipe, 0)) {
                NKDbgPrintfW(u"%s: lpAbortPipeTransfers failed", prefix);
                f->lpIsTransferComplete(t);
            }
            Watch(u"lpAbortPipeTransfers");
            DWORD bytes = 0, error = USB_NO_ERROR;
            f->lpGetTransferStatus(t, &bytes, &error);
            // The abort itself completes the transfer as cancelled: the
            // bytes that arrived before it still count.
            if (error == USB_NO_ERROR || error == USB_CANCELED_ERROR) {
                if (bytes) Deliver(buffer, bytes);
                // The transfer has been dealt with. If a suspend begins right now, the end of the
                // pass must not take this one for interrupted.
                bDoAbort = false;
            } else {
                NKDbgPrintfW(u"\n***Wanbridge BulkInThread: (AFTER lpAbortPipeTransfers) GET TRANSFER STATUS FAIL "
                             u"0x%08x for Channel Number = %d***, isPortSuspended = %d\r\n",
                             error, c->dwInterfaceNumber, isPortSuspended);
                failed = true;
            }
            // A short pause after an abort on request, before the next transfer is issued.
            pause = 25;
            if (failed) {
                // A failing endpoint is not retried at once: the thread pauses
                // as after a failed issue, and a run of failures resets the pipe.
                pause = kInFailurePauseMs;
                // The modulo repeats the reset for as long as the run lasts: after failures 3, 6,
                // 9 and so on. A removed device is left out, as its pipe can no longer be used.
                if (++failures % kInFailuresBeforeReset == 0 && !IsSet(hDeviceCloseEvent)) {
                    const bool reset = ResetPipe(spec.pipe);
                    NKDbgPrintfW(u"%s: Reset Pipe after %d failed transfers in a row %s, tickCount = %d\r\n", prefix,
                                 failures, reset ? u"done" : u"failed", GetTickCount());
                }
            }
        }
        // The next pass reuses the buffer, so the transfer is closed before the pass ends,
        // whatever its outcome was.
        if (!f->lpCloseTransfer(t))
            NKDbgPrintfW(u"%s: error close transfer, tickcount = %d\r\n", prefix, GetTickCount());
        Watch(u"lpCloseTransfer");
    }

    // A suspended poll ran out. While the host sleeps, the loop just waits another second. With
    // the host awake it resumes by itself: it resets the pipes named in the spec, drops the note
    // and marks the device active.
    if (issued && isPortSuspended && r == WAIT_TIMEOUT) {
        if (g_IsTerminalSuspended) {
            Sleep(1000);
        } else {
            const bool inReset = ResetPipe(spec.resetOnResume[0]);
            ResetPipe(spec.resetOnResume[1]);
            if (!inReset)
                NKDbgPrintfW(u"\r\n%s: About to resume operation, ResetPipe failed! tickCount = %d\r\n", prefix,
                             GetTickCount());
            isPortSuspended = false;
            Active(true);
        }
    } else if (IsSet(hUSBSuspendEvent)) {
        if (issued) {
            // The suspend is noted only if the transfer was interrupted. A transfer that went well
            // despite hUSBSuspendEvent is taken as a remote resume and leaves the note unset.
            if (bDoAbort)
                isPortSuspended = true;
            else
                NKDbgPrintfW(u"%s: First successful transfer during suspend ==> remote resume, tickCount = %d\r\n",
                             prefix, GetTickCount());
        } else {
            NKDbgPrintfW(u"%s: IssueTransfer failed due to port suspended, tickCount = %d\r\n", prefix,
                         GetTickCount());
            isPortSuspended = true;
        }
        // Replaces a pause chosen earlier. An issue that failed because of the suspend is then
        // retried at the detection interval instead of after a full second.
        pause = gdwResumeDetectInterval;
    }
    // The pause ends at the removal.
    if (pause) WaitForSingleObject(hDeviceCloseEvent, pause);
    return true;
}

// The two deliver functions fit the receivers to the signature that InThreadSpec wants. Bulk data
// is routed by channel, while notifications go to the channel's modem object.
void DeliverBulk(ModemChannel *c, const BYTE *bytes, DWORD n) { ParseAndAddToReadQueue(bytes, n, c); }
void DeliverInterrupt(ModemChannel *c, const BYTE *bytes, DWORD n) { HandleCdcNotification(c->pModem, bytes, n); }

}  // namespace

// Runs the loop on the calling thread and returns when the thread should end. The loop keeps only
// a reference to spec, which is valid here because the call does not return before the loop is
// done.
void RunInThread(ModemChannel *c, const InThreadSpec &spec) {
    InLoop loop(c, spec);
    loop.Run();
}

// Base settings for a bulk IN thread; the caller supplies the delivery and may change the returned
// spec before the run. After a resume both directions of the channel are reset, so its OUT side
// recovers along with the IN side.
InThreadSpec BulkInSpec(ModemChannel *c, void (*deliver)(ModemChannel *, const BYTE *, DWORD)) {
    InThreadSpec spec{};
    spec.pipe = c->hBulkInPipe;
    spec.dataEvent = &c->m_hBulkInPipeDataEvent;
    spec.transferSize = BulkInTransferSize(gDefaultTransferSize);
    spec.deliver = deliver;
    spec.resetOnResume[0] = c->hBulkInPipe;
    spec.resetOnResume[1] = c->hBulkOutPipe;
    spec.readyEvent = c->hBulkInThreadReadyEvent;
    spec.endMessage = u"\nWanbridge BulkInThread, Channel #%d Exit, tickCount = %d\r\n";
    return spec;
}

DWORD BulkInThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    RunInThread(c, BulkInSpec(c, DeliverBulk));
    return 0;
}

// Settings for the notification endpoint. spec{} zeroes the rest, so there is one pipe to reset
// and no passBuffer. The transfer size must not exceed InLoop's stackBuffer.
InThreadSpec InterruptSpec(ModemChannel *c) {
    InThreadSpec spec{};
    spec.interrupt = true;
    spec.pipe = c->hInterruptPipe;
    spec.dataEvent = &c->hInterruptPipeDataEvent;
    spec.transferSize = 64;
    spec.deliver = DeliverInterrupt;
    spec.resetOnResume[0] = c->hInterruptPipe;
    spec.readyEvent = c->hInterruptThreadReadyEvent;
    spec.endMessage = u"Wanbridge: Interrupt Thread Exit, tickCount = %d\r\n";
    return spec;
}

DWORD InterruptThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    RunInThread(c, InterruptSpec(c));
    return 0;
}

// ---- OUT threads -----------------------------------------------------------------------------------------

DWORD BulkOutThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    // The serial port has to be attached before this thread starts. Without its ring the thread
    // ends at once and does not set the ready event.
    CircularBuffer *ring = c->pCommportMdd ? PortOutBuffer(c->pCommportMdd, nullptr) : nullptr;
    if (!ring) {
        NKDbgPrintfW(u"Wanbridge: BulkOutThread Channel #%d Exit prematurely, no MDD.\r\n", c->dwInterfaceNumber);
        return 0;
    }
    if (c->hBulkOutThreadReadyEvent) SetEvent(c->hBulkOutThreadReadyEvent);
    // A snapshot for the life of the thread: a pipe opened again later would not be picked up.
    const OutPipe out = OutPipeOf(c);
    BYTE chunk[kSerialOutChunk];
    for (;;) {
        if (!IsSet(hDriverActiveEvent)) break;
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"Wanbridge BulkOutThread: USB Device Out\r\n");
            break;
        }
        // If both are signalled the ring is served first, and the removal is noticed by the check
        // at the top of the next round.
        HANDLE waits[2] = {ring->hDataEvent, hDeviceCloseEvent};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"Wanbridge BulkOutThread exits because hDeviceCloseEvent is set\r\n");
            break;
        }
        if (r != WAIT_OBJECT_0) {
            NKDbgPrintfW(u"Wanbridge BulkOutThread waits for multiple outport failed, waitResult = %d, err = %d, thread "
                         u"context = 0x%x\r\n",
                         r, GetLastError(), GetCurrentThreadId());
            continue;
        }
        DWORD count = 0;
        // A wake-up with an empty ring is possible and not an error. Nothing may be sent then,
        // since a transfer of length 0 would go out as an empty packet.
        if (!ring->Read(chunk, kSerialOutChunk, &count) || count == 0) continue;
        EnsurePortResumed(1000);
        const TransmitResult sent = TransmitWithZeroLengthPacket(out, chunk, count);
        // After an incomplete write the thread gives up on the pipe and ends. Lost bytes, by
        // contrast, only produce a log line and the loop goes on.
        if (sent == TransmitResult::Incomplete) break;
        // A serial write that did not go out is lost, as on a serial line;
        // it is told in the log.
        if (sent == TransmitResult::Lost)
            NKDbgPrintfW(u"Wanbridge BulkOutThread: %d bytes on channel %d were not sent.\r\n", count,
                         c->dwInterfaceNumber);
    }
    NKDbgPrintfW(u"Wanbridge: BulkOutThread Channel #%d Exit, tickCount = %d\r\n", c->dwInterfaceNumber,
                 GetTickCount());
    return 0;
}

namespace {

// The result is good only as a test for null. Once the lock is released the adapter may be
// unbound, so code that uses the context has to take csAdapterTx and read it again.
void *BoundAdapter(ModemChannel *c) {
    EnterCriticalSection(&csAdapterTx);
    void *a = c->pAdapter;
    LeaveCriticalSection(&csAdapterTx);
    return a;
}

// One packet from the adapter's send queue (csAdapterTx held; the port was
// resumed before). False when the thread is to end.
bool SendOnePacket(ModemChannel *c, const OutPipe &out) {
    // The adapter is read again here under the lock, since it may have been unbound between the
    // caller's check and now. A packet taken below goes back through SendComplete once on each
    // path.
    const NdisDataPath *ndis = g_ndis;
    void *adapter = c->pAdapter;
    if (!ndis || !adapter) return true;
    void *packet = ndis->TakeSendPacket(adapter);
    if (!packet) return true;
    BYTE frame[kEthMaxFrame];
    // In and out: the buffer's capacity on the call, the frame's real length afterwards.
    DWORD length = sizeof(frame);
    if (!ndis->BuildLinearPacket(adapter, packet, frame, &length)) {
        ndis->SendComplete(adapter, packet, FALSE);
        return true;
    }
    // With gDriverHandleARP set, ARP frames do not go to the module. A request, operation code 1,
    // is answered from here; other ARP frames are dropped. Both complete as sent, so the stack
    // sees no error.
    if (gDriverHandleARP && IsArpFrame(frame, length)) {
        if (frame[20] == 0x00 && frame[21] == 0x01) AnswerArp(c, frame);
        ndis->SendComplete(adapter, packet, TRUE);
        return true;
    }
    const TransmitResult sent = TransmitWithZeroLengthPacket(out, frame, length);
    // A packet that did not go out completes as failed (the miniport counts
    // a transmit error), not as sent.
    ndis->SendComplete(adapter, packet, sent == TransmitResult::Sent);
    // Only an incomplete transfer ends the thread. A lost packet has been reported to the
    // miniport, and the next one is tried.
    return sent != TransmitResult::Incomplete;
}

}  // namespace

DWORD BulkOutMiniportThread(LPVOID param) {
    auto *c = static_cast<ModemChannel *>(param);
    // The adapter may be bound after the thread has started, so it is polled for every 100 ms. The
    // ready event is set only once an adapter is there; a removal during the wait ends the thread
    // without it.
    while (!BoundAdapter(c)) {
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"Wanbridge BulkOutMiniportThread: USB Device Out\r\n");
            return 0;
        }
        Sleep(100);
    }
    if (c->hBulkOutThreadReadyEvent) SetEvent(c->hBulkOutThreadReadyEvent);
    const OutPipe out = OutPipeOf(c);
    for (;;) {
        if (!IsSet(hDriverActiveEvent)) break;
        if (IsSet(hDeviceCloseEvent)) {
            NKDbgPrintfW(u"Wanbridge BulkOutMiniportThread: USB Device Out\r\n");
            break;
        }
        EnterCriticalSection(&csAdapterTx);
        // Fetched anew in each round, because a halt followed by a new bind brings another event.
        // The lock is released before the wait, which has no time limit and would otherwise block
        // the unbind.
        HANDLE queue = g_ndis && c->pAdapter ? g_ndis->SendQueueEvent(c->pAdapter) : nullptr;
        LeaveCriticalSection(&csAdapterTx);
        if (!queue) {
            // The adapter was halted: wait for the removal (or a new adapter).
            WaitForSingleObject(hDeviceCloseEvent, 100);
            continue;
        }
        HANDLE waits[2] = {queue, hDeviceCloseEvent};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            NKDbgPrintfW(u"Wanbridge BulkOutMiniportThread exits because hDeviceCloseEvent is set\r\n");
            break;
        }
        if (r == WAIT_FAILED) {
            // The halt closed the event between its read and the wait: the
            // adapter is gone (or another one is bound); look again.
            EnterCriticalSection(&csAdapterTx);
            // Still the same adapter with the same event means that the wait failed for another
            // reason. The code then falls through to the next check, which logs the error and ends
            // the thread.
            const bool changed = !(g_ndis && c->pAdapter) || g_ndis->SendQueueEvent(c->pAdapter) != queue;
            LeaveCriticalSection(&csAdapterTx);
            if (changed) continue;
        }
        if (r != WAIT_OBJECT_0) {
            NKDbgPrintfW(u"Wanbridge BulkOutMiniportThread waits for multiple outport failed, waitResult = %d, "
                         u"waitResult = 0x%x, err = %d, thread context = 0x%x\r\n",
                         r, r, GetLastError(), GetCurrentThreadId());
            break;
        }
        // Packets wait: the port is resumed before the send lock is taken
        // (the resume takes csPower, which the idle check holds).
        if (!BoundAdapter(c)) continue;
        if (gDataPathTestHook) gDataPathTestHook(DataPathPoint::SendResume, c);
        EnsurePortResumed(1000);
        EnterCriticalSection(&csAdapterTx);
        // One packet for each time the lock is taken. An unbind can thus get in between two
        // packets and waits for one transfer at most, not for the whole queue.
        const bool goOn = SendOnePacket(c, out);
        LeaveCriticalSection(&csAdapterTx);
        if (!goOn) break;
    }
    NKDbgPrintfW(u"Wanbridge: BulkOutMiniportThread Channel #%d Exit, tickCount = %d\r\n", c->dwInterfaceNumber,
                 GetTickCount());
    return 0;
}

}  // namespace wanbridge
