// The data threads' shared pieces (data_path.cpp) and the selective-suspend
// decisions (power.cpp), declared apart from seams.h so that tests, the
// fuzz target and the direct-IP channel reach them.
//
//   RunInThread         the one IN-thread loop (bulk IN, interrupt, and the
//                       direct-IP channel's IN thread): transfer kind, sink,
//                       pipes reset on resume
//   TransmitBytes       one OUT transfer on a given pipe, stop event, data
//                       event and endpoint; its outcome tells a send that
//                       failed from one that went out
//   TlpParse            the receive deframer over one transfer, a pure
//                       function of its state record
//   DecideActivityStep  the activity thread's table (no threads, no events)
#pragma once

#include "seams.h"

namespace wanbridge {

// ---- TLP receive framing ------------------------------------------------------------------
inline constexpr DWORD kTlpSync = 0xF800;
inline constexpr DWORD kTlpLengthMask = 0x07FF;
inline constexpr DWORD kEthMinFrame = 15;    // a frame of 14 bytes or less is refused
inline constexpr DWORD kEthMaxFrame = 1514;  // above is refused

struct TlpReceiveState {
    DWORD state;   // 0 expects the header's low byte, 1 the high byte, 2 a frame is partly received
    DWORD header;  // the header being assembled, then the frame length
    DWORD copied;  // bytes of the current frame in `buffer`
    BYTE buffer[kEthMaxFrame];
};

// What a walk met besides frames (the driver logs them).
enum class TlpError { BadSync, TooLarge, TooSmall, SpansThree };

struct TlpSink {
    virtual void Frame(const BYTE *frame, DWORD length) = 0;
    virtual void Error(TlpError) {}
};

// Walks one bulk IN transfer. A frame wholly inside the transfer is handed
// over in place; one split across two transfers from `s.buffer`. An error
// drops the rest of the transfer (and a partial frame) and the next transfer
// starts with a header.
void TlpParse(TlpReceiveState &s, const BYTE *bytes, DWORD length, TlpSink &sink);

// The driver-wide state (one parser at a time: the network channel's IN
// thread or the direct-IP channel's).
extern TlpReceiveState gTlpReceive;
void ResetTlpReceiveState();

typedef void (*FrameHandler)(const BYTE *frame, DWORD length, ModemChannel *channel);
// TLP framing on the driver-wide state; the messages go to the debugger output.
void ParseTlpTransfer(const BYTE *bytes, DWORD length, ModemChannel *channel, FrameHandler handler);
// Received bytes of a channel: serial port, NDIS adapter (TLP or one frame
// per transfer), or dropped as stray data.
void ParseAndAddToReadQueue(const BYTE *bytes, DWORD length, ModemChannel *channel);
// One frame to the channel's adapter (through the NDIS data seam).
void IndicateEthernetFrame(const BYTE *frame, DWORD length, ModemChannel *channel);

// ---- ARP ---------------------------------------------------------------------------------------
// The addresses the driver puts in the Ethernet frames it makes: the module's
// side and the host's (the one an ARP answer claims).
inline constexpr BYTE kModuleMac[6] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x00};
inline constexpr BYTE kHostMac[6] = {0x00, 0xA0, 0xC6, 0x00, 0x00, 0x00};
inline constexpr DWORD kArpFrameLength = 42;
// Whether `frame` is an ARP frame (at least 42 bytes, EtherType 08 06).
bool IsArpFrame(const BYTE *frame, DWORD length);
// The 42-byte reply to an ARP request (the request's sender asks for its
// target address, which the driver claims).
void BuildArpReply(const BYTE *request, BYTE reply[kArpFrameLength]);
extern BYTE ArpReplyFrame[kArpFrameLength];

// ---- OUT transfers ------------------------------------------------------------------------------
enum class TransmitResult {
    Sent,        // the transfer completed without a USB error
    Lost,        // not issued, stopped, timed out or a USB error: the bytes did not go out
    Incomplete,  // the completion event came but the transfer was not complete
};

struct OutPipe {
    USB_PIPE pipe;
    HANDLE stopEvent;
    HANDLE *dataEvent;  // completion event (the routine's parameter is its address)
    WORD maxPacket;     // the endpoint's wMaxPacketSize
    DWORD channelNumber;
};

OutPipe OutPipeOf(ModemChannel *c);
TransmitResult TransmitBytes(const OutPipe &out, const BYTE *bytes, DWORD length);
// A zero-length transfer follows a send whose length is a whole number of packets.
TransmitResult TransmitWithZeroLengthPacket(const OutPipe &out, const BYTE *bytes, DWORD length);
inline bool NeedsZeroLengthPacket(DWORD length, WORD maxPacket) { return maxPacket && length % maxPacket == 0; }

// Bulk IN transfer size from the DefaultTransferSize setting.
inline DWORD BulkInTransferSize(DWORD defaultTransferSize) { return defaultTransferSize == 1 ? 64 : 8192; }

// ---- test seam ------------------------------------------------------------------------------------
// Points at which the data threads call gDataPathTestHook (null in use), so a
// test can hold a thread there or act at that moment.
enum class DataPathPoint {
    SendResume,      // the network OUT thread found packets waiting, before it resumes the port
    HostSleepWait,   // the IN loop found the host asleep, before it waits for the wake
};
extern void (*gDataPathTestHook)(DataPathPoint point, ModemChannel *channel);

// ---- the IN-thread loop --------------------------------------------------------------------------
struct InThreadSpec {
    bool interrupt;  // interrupt transfers and the interrupt thread's variant rules
    USB_PIPE pipe;
    HANDLE *dataEvent;
    DWORD transferSize;
    // Where completed bytes go (also the bytes received before an abort).
    void (*deliver)(ModemChannel *c, const BYTE *bytes, DWORD length);
    // Pipes reset when the thread resumes operation after a suspend that
    // outlasted an interval (bulk IN: the bulk IN and OUT pipes).
    USB_PIPE resetOnResume[2];
    HANDLE readyEvent;
    LPCWSTR endMessage;  // "%d" channel number (bulk) or the tick count (interrupt)
    // Optional (null: the loop's own buffer): the transfer buffer of each
    // pass, asked for before the transfer is issued (the direct-IP packet
    // path reads into a held RIL packet); null from it ends the pass.
    BYTE *(*passBuffer)(ModemChannel *c);
    // Optional: the thread's name in its prefix and start message (null:
    // BulkInThread or InterruptThread), and a call when the loop ends.
    LPCWSTR threadName;
    void (*atEnd)(ModemChannel *c);
};

// Runs the loop until the driver stops or the module goes; frees nothing of
// the channel's.
void RunInThread(ModemChannel *c, const InThreadSpec &spec);
// The bulk IN thread's spec on channel `c` with its own sink: BulkInThread is
// RunInThread(c, BulkInSpec(c, <ParseAndAddToReadQueue>)); the direct-IP
// channel's IN thread is the same loop with a sink that runs
// ParseTlpTransfer into its own frame handler.
InThreadSpec BulkInSpec(ModemChannel *c, void (*deliver)(ModemChannel *c, const BYTE *bytes, DWORD length));
// The interrupt thread's spec on channel `c` (CDC notifications, 64-byte
// transfers): InterruptThread is RunInThread(c, InterruptSpec(c)); the
// direct-IP channel's interrupt thread names itself and its end apart.
InThreadSpec InterruptSpec(ModemChannel *c);

// ---- power (power.cpp) ----------------------------------------------------------------------------
// The idle check: whether any channel or the QMI channel has work in flight.
// It runs under csPower and takes no adapter lock (the network channel's send
// queue is read through its event, SendQueueEventOf).
BOOL HWIsDeviceBusy(ModemDevice *device);
// The network channel's send-queue event as the bind keeps it (null while no
// adapter is bound), read without a lock.
inline HANDLE SendQueueEventOf(ModemChannel *c) {
    return std::atomic_ref<HANDLE>(c->hSendQueueEvent).load(std::memory_order_relaxed);
}
BOOL IsQmiChannelBusy();
DWORD HelpingOsThread(LPVOID);
// The driver is attached: the power operations may touch the events (set at
// attach, cleared under csPower at removal before the events close, with the
// idle time-out set to 0).
extern DWORD gPowerAttached;
void MarkPowerAttached(bool attached);
// The USB stack's suspended and resumed notifications.
void OnSuspendedNotification();
void OnResumedNotification();
// csPower and the adapter locks live as long as the library (DllEntry).
void InitializeLibraryLocks();
void DeleteLibraryLocks();
extern CRITICAL_SECTION csAdapterRx, csAdapterTx;

// What woke the activity thread.
enum class ActivityWake { Close, Resume, RemoteWakeup, Activity, Suspend, Timeout, Other };

enum class ActivityStep {
    End,              // module removed
    Rewait,           // activity (the idle time starts over), remote wake-up, another result
    IdleSuspend,      // idle time passed in D0: busy check, suspend, pulse
    MarkSuspendedD2,  // idle time passed in D2: suspended without a stack call
    MarkSuspendedD3,  // idle time passed in D3: inactive (FALSE, TRUE), no stack call
    Nothing,          // idle time passed in D1 or D4
    SuspendWhenIdle,  // suspend event in D0 with a resume pending: wait until idle, suspend
    AcceptSuspend,    // suspend event otherwise: the port is suspended
    AlreadyResumed,   // resume event, the suspend event already clear
    ResumeInterface,  // resume event: resume the interface
};

// The activity thread's table: its state (suspended or not), what woke it,
// the device power state and the two bus events as they stand.
ActivityStep DecideActivityStep(bool suspended, ActivityWake wake, DWORD devicePwrState, bool resumeEventSet,
                                bool suspendEventSet);

// Whether a wake from suspend asks the platform for full power: D2 with
// SavePowerInD2, the system state read and unattended (flag or name), and no
// request made yet for this wake.
bool WantsFullPowerRequest(DWORD devicePwrState, DWORD savePowerInD2, bool stateRead, DWORD powerFlags,
                           const WCHAR *stateName, bool requestedThisWake);

// The activity thread's pause between busy checks while it waits to suspend.
inline constexpr DWORD kBusyRecheckMs = 100;

}  // namespace wanbridge
