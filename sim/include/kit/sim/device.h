// The simulated module on the USB bus.
//
// A SimDevice is a ce::usb::DeviceModel: it answers the host stack's
// transfers from its descriptors, its personality (the protocol handler) and
// the faults a test scripted. It runs one engine thread per stay on the bus
// (a platform thread; every wait is a platform wait, so virtual time works).
//
// Data paths
//   Control: standard requests (GET_DESCRIPTOR, SET_CONFIGURATION,
//     CLEAR_FEATURE/SET_FEATURE ENDPOINT_HALT, GET_STATUS, ...) are answered
//     here; class and vendor requests go to Personality::OnControl.
//   Bulk/interrupt OUT: each host transfer goes, whole, to
//     Personality::OnBulkOut (length 0 for a zero-length packet).
//   Bulk/interrupt IN: SendIn queues device writes. A write is cut into
//     packets of the endpoint's wMaxPacketSize; a host transfer ends with a
//     short packet, a zero-length packet or when its buffer is full, as on a
//     real bus. A write with `end` ends with a short packet, or with a
//     zero-length packet when its length is a whole number of packets (and
//     for an empty write); without `end` the next write continues the same
//     host transfer. A packet longer than the room left in the host's buffer
//     fails the transfer with USB_DATA_OVERRUN_ERROR.
//     An IN transfer that the queued packets already finish completes inside
//     Submit, on the issuing thread, when nothing is ahead of it on the
//     endpoint, the device is awake, the endpoint not halted and no stall,
//     fail, delay or pull rule names the endpoint; any other goes to the
//     engine thread (and OnInRequest) as before.
//   While the device is suspended (selectively, or with the whole bus when
//   the system suspends) no transfer makes progress; they wait. A device with
//   remote wake-up on wakes the bus itself once IN data is queued: from a
//   selective suspend it reports USB_RESUMED_DEVICE (on the stack's thread),
//   from a system suspend it asks the stack to wake the platform.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/usb_bus.h"
#include "kit/sim/descriptors.h"

namespace kit::sim {

struct Setup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class ControlReply { Ack, Stall, NotMine };

class SimDevice;

// The protocol side of a module (loopback, download mode, application mode).
// Calls come one at a time, from the device's engine thread or from the
// thread that issued the transfer, with no lock of the device held; they may
// call SendIn and the other SimDevice calls. An answer may take its time on
// the platform clock (Sleep, timed waits): an unplug meanwhile waits for it
// in a kernel wait, so virtual time moves on.
class Personality {
public:
    virtual ~Personality() = default;
    // The device came on the bus (after enumeration started) / left it.
    virtual void OnAttach(SimDevice &) {}
    virtual void OnDetach(SimDevice &) {}
    // A class or vendor request (or a standard one the framework does not
    // know). `data` holds the OUT data stage; fill `reply` for an IN data stage
    // (it is cut to wLength).
    virtual ControlReply OnControl(SimDevice &, const Setup &, const std::vector<uint8_t> &data,
                                   std::vector<uint8_t> &reply) {
        return ControlReply::NotMine;
    }
    // A standard request the framework answered itself (SET_FEATURE,
    // CLEAR_FEATURE, SET_INTERFACE ...), told after it was acknowledged.
    virtual void OnStandardRequest(SimDevice &, const Setup &) {}
    // One host OUT transfer on a bulk or interrupt endpoint.
    virtual void OnBulkOut(SimDevice &, uint8_t endpoint, const std::vector<uint8_t> &data) {}
    // A host IN transfer waits on an endpoint that has nothing queued (called
    // once per transfer): a data source can answer with SendIn.
    virtual void OnInRequest(SimDevice &, uint8_t endpoint, uint32_t length) {}
};

// A scripted fault. Each rule counts the events it matches: the first `skip`
// pass untouched, the next `times` (-1: all) are hit. One rule hits an event.
struct Fault {
    enum class Kind {
        Stall,        // transfer: control request stalls; data endpoint halts until cleared
        Fail,         // transfer completes with `error`, nothing moved
        Delay,        // transfer is held `delayMs` before it is handled
        Drop,         // IN write or OUT transfer vanishes (the OUT transfer still succeeds)
        Split,        // IN write is sent as two, cut at `at`
        Merge,        // IN write is sent together with the next write on the endpoint
        Corrupt,      // byte `offset` of an IN write or OUT transfer is XORed with `mask`
        Pull,         // the module is pulled right after the matched transfer completes
                      // (matched before the completion: a rule added later counts from the next)
        FailSuspend,  // SuspendDevice fails (`endpoint` names the interface, -1 any)
        FailResume,   // ResumeDevice fails (`endpoint` names the interface, -1 any)
    };
    Kind kind = Kind::Fail;
    int endpoint = -1;     // endpoint address (0 = control), interface of a power call; -1 any
    int requestType = -1;  // control only; -1 any
    int request = -1;
    uint32_t skip = 0;
    int times = 1;
    uint32_t error = USB_DEVICE_NOT_RESPONDING_ERROR;
    uint32_t delayMs = 0;
    uint32_t at = 0;
    uint32_t offset = 0;
    uint8_t mask = 0xFF;

    static Fault StallRequest(int requestType, int request) { return {Kind::Stall, 0, requestType, request}; }
    static Fault FailRequest(int requestType, int request, uint32_t error) {
        Fault f{Kind::Fail, 0, requestType, request};
        f.error = error;
        return f;
    }
    static Fault StallEndpoint(int ep) { return {Kind::Stall, ep}; }
    static Fault FailEndpoint(int ep, uint32_t error) {
        Fault f{Kind::Fail, ep};
        f.error = error;
        return f;
    }
    static Fault Delay(int ep, uint32_t ms) {
        Fault f{Kind::Delay, ep};
        f.delayMs = ms;
        return f;
    }
    static Fault Drop(int ep) { return {Kind::Drop, ep}; }
    static Fault Split(int ep, uint32_t at) {
        Fault f{Kind::Split, ep};
        f.at = at;
        return f;
    }
    static Fault Merge(int ep) { return {Kind::Merge, ep}; }
    static Fault Corrupt(int ep, uint32_t offset, uint8_t mask = 0xFF) {
        Fault f{Kind::Corrupt, ep};
        f.offset = offset;
        f.mask = mask;
        return f;
    }
    // Pulls the module after the nth transfer on the endpoint (1 = the first).
    static Fault PullAfter(int ep, uint32_t nth) {
        Fault f{Kind::Pull, ep};
        f.skip = nth ? nth - 1 : 0;
        return f;
    }
    static Fault FailSuspend() { return {Kind::FailSuspend}; }
    static Fault FailResume() { return {Kind::FailResume}; }
    // Suspend / resume calls that name this interface fail.
    static Fault FailSuspendOn(uint8_t interfaceNumber) { return {Kind::FailSuspend, interfaceNumber}; }
    static Fault FailResumeOn(uint8_t interfaceNumber) { return {Kind::FailResume, interfaceNumber}; }
    Fault &Skip(uint32_t n) {
        skip = n;
        return *this;
    }
    Fault &Times(int n) {
        times = n;
        return *this;
    }
};

// What the host sent: setup packets (with their OUT data stage) and OUT
// transfers with their lengths, zero-length ones included. An OUT transfer's
// bytes are kept unless the device was told not to (RecordOutData(false));
// `length` is its length either way.
struct Record {
    enum Kind { Setup, Out } kind;
    uint8_t endpoint = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> data;
    bool enumeration = false;  // sent by the stack's own enumeration
    uint32_t length = 0;       // OUT transfer: bytes the host sent
};

// How the device reports suspend and resume to the host's drivers.
enum class PowerNotify { Inline, Later, None };

// A SuspendDevice / ResumeDevice call the device was asked.
struct PowerCall {
    bool suspend = false;
    uint8_t interfaceNumber = 0;
    bool ok = false;
};

class SimDevice : public ce::usb::DeviceModel {
public:
    SimDevice(std::string name, Descriptors descriptors, std::shared_ptr<Personality> personality);
    ~SimDevice() override;

    // ---- set-up (tests, profiles) ----
    // Descriptors and personality used from the next arrival on the bus.
    void SetIdentity(Descriptors descriptors, std::shared_ptr<Personality> personality);
    Descriptors CurrentDescriptors() const;
    std::shared_ptr<Personality> CurrentPersonality() const;
    void SetSuspendSupport(bool supported);
    void SetPowerNotify(PowerNotify mode, uint32_t laterMs = 0);
    void AddFault(const Fault &f);
    void ClearFaults();

    // ---- device side (personalities) ----
    void SendIn(uint8_t endpoint, std::vector<uint8_t> data, bool end = true);
    // Leaves the bus now and comes back `delayMs` later with the identity set
    // by SetIdentity (or the given one), as a module does when it switches mode.
    // The return is booked with the stack (ce::usb::BookReturn) as it is
    // asked for: an UnplugAll until it falls due calls it off.
    void Reenumerate(uint32_t delayMs);
    void Reenumerate(Descriptors next, std::shared_ptr<Personality> personality, uint32_t delayMs);
    // The same for a module that decided earlier, and booked its return then
    // (a reset some time after the answer that asked for it went out).
    void Reenumerate(uint32_t delayMs, uint64_t booking);
    void Reenumerate(Descriptors next, std::shared_ptr<Personality> personality, uint32_t delayMs, uint64_t booking);
    bool OnBus() const;
    // Selectively suspended (SuspendDevice) / suspended with the bus (system suspend).
    bool Suspended() const;
    bool BusSuspended() const;
    // Remote wake-up: the device wakes the bus when it has IN data to send.
    void SetRemoteWakeup(bool enabled);
    // Every suspend and resume call, in order.
    std::vector<PowerCall> PowerCalls() const;
    size_t QueuedInBytes(uint8_t endpoint) const;

    // ---- recorder ----
    std::vector<Record> Records() const;
    void ClearRecords();
    // Whether OUT records keep the transfer's bytes (the default) or only its
    // length: a bulk stream of megabytes need not be copied for a test that
    // never reads it.
    void RecordOutData(bool keep);
    // Whether the recorder keeps anything (on by default): a benchmark or a
    // demo that compares nothing the host sent switches it off.
    void SetRecording(bool on);
    // Keeps at most `records` records, the first ones (0, the default: no cap).
    void CapRecords(size_t records);
    // One line per record: "SETUP 40 09 01 00 00 00 00 00" (+ " DATA xx..." for an
    // OUT data stage), "OUT 02 len=512", "OUT 02 ZLP".
    std::string RecordText(bool includeEnumeration = false) const;

    // ---- ce::usb::DeviceModel ----
    std::string Name() const override { return name_; }
    void OnAttach(ce::usb::BusPort *port) override;
    void OnDetach() override;
    void Submit(ce::usb::Urb *urb) override;
    bool Cancel(ce::usb::Urb *urb) override;
    void ResetEndpoint(uint8_t address) override;
    bool SupportsSuspend() const override;
    ce::usb::PowerAnswer Suspend(uint8_t interfaceNumber) override;
    ce::usb::PowerAnswer Resume(uint8_t interfaceNumber) override;
    void BusPower(bool suspended) override;

    struct Session;  // one stay on the bus

private:
    ce::usb::PowerAnswer PowerChange(bool suspend, uint8_t interfaceNumber);
    bool TakeFault(std::initializer_list<Fault::Kind> kinds, int endpoint, const uint8_t *setup, Fault &out);
    // A rule that acts on data transfers of the endpoint (stall, fail, delay, pull) is set.
    bool TransferFaultLocked(int endpoint) const;
    void PushWriteLocked(Session &s, uint8_t endpoint, std::vector<uint8_t> data, bool end);
    // Adds a record unless the recorder is off or full (OUT: `bytes` kept as RecordOutData says).
    void RecordLocked(Record r, const uint8_t *bytes, uint32_t length);
    enum class Served { Done, Delayed, Pull };
    // Serve a transfer with the lock held, letting it go around the
    // personality's call and the completion. On the engine (`engine`) they
    // return with the lock held and the caller unplugs on Served::Pull / true;
    // on an issuing thread they return with it let go, an unplug left to the engine.
    Served ServeControlLocked(Session &s, ce::usb::Urb *u, std::unique_lock<std::mutex> &lk, bool fresh,
                              bool engine, uint32_t now);
    bool DeliverOutLocked(Session &s, ce::usb::Urb *u, std::unique_lock<std::mutex> &lk, bool engine, bool drop,
                          const Fault *corrupt = nullptr);
    static DWORD EngineMain(LPVOID p);
    void Engine(std::shared_ptr<Session> s);

    const std::string name_;
    mutable std::mutex m_;
    Descriptors desc_;
    std::shared_ptr<Personality> personality_;
    bool suspendSupported_ = true;
    PowerNotify powerNotify_ = PowerNotify::Inline;
    uint32_t powerLaterMs_ = 0;
    std::vector<Fault> faults_;
    std::vector<Record> records_;
    bool recordOutData_ = true;
    bool recording_ = true;
    size_t recordCap_ = 0;
    bool remoteWakeup_ = false;
    std::vector<PowerCall> powerCalls_;
    std::shared_ptr<Session> session_;
};

// Waits for every engine and re-enumeration thread of every SimDevice to end
// (after the devices left the bus) and closes their handles; pending
// re-enumerations are cancelled. Tests call it before the device shuts down.
void Quiesce();

// ---- test seam: points of a module's plug and unplug where a test can hold
// the thread that is there (null: none; a test that sets it resets it) ----
enum class SeamPoint {
    Published,  // OnAttach: the session published (an unplug can take it), its engine not let go yet
    Leaving,    // a re-enumeration's thread, before the module leaves
    Away,       // ... once it has left
    Returned,   // ... after its return was made or given up (`back`: on the bus again)
    Pulling,    // the engine: a pull rule matched and its transfer completed, before it unplugs
};
using Seam = void (*)(SeamPoint point, bool back);
Seam SetSeam(Seam seam);

}  // namespace kit::sim
