// The module's QMI side: a small QMUX service framework.
//
// A QmiModule takes the QMI messages the host sends (the data of
// SEND_ENCAPSULATED_COMMAND), routes each by service type to a service
// table, and hands every answer and indication to its transport (the
// application-mode personality queues it for GET_ENCAPSULATED_RESPONSE and
// announces it with RESPONSE_AVAILABLE on the interrupt endpoint).
//
// Services are tables (ServiceDef): a service type, its version and one
// handler per message id. CtlService, DmsService and WdsService are built in;
// later work adds services with AddService. A handler reads and changes the
// module's state (ModuleState, under the module's lock) and returns the
// reply; the framework adds the result TLV, the headers and the transaction
// id. A handler may take its time on the platform clock
// (kit/sim/module_lock.h). A request of a known service with an unknown
// message id is answered with result 1, error 0x47 (not supported); a
// request for a service the module does not have, or from a client id the
// module did not hand out, is answered with error 0x1F / 0x22 (CTL-assigned
// client ids are checked for every service but CTL).
//
// Built-in behaviour
//   CTL 0x21 Get Version Info: TLV 0x01 (count, then per service: type,
//       u16 major, u16 minor); TLV 0x10 addendum (label length, label, count,
//       type/major/minor ...) unless switched off.
//   CTL 0x22 Get Client ID (TLV 0x01: service): TLV 0x01 (service, id);
//       error 0x1F for a service the module does not have, 5 when the
//       service's client ids are used up (clientLimit).
//   CTL 0x23 Release Client ID (TLV 0x01: service, id): echoes TLV 0x01;
//       error 0x22 for an id not handed out.
//   CTL 0x29 Set Power Save Config (TLV 0x01: u32 state, u8 service; TLV 0x11:
//       u16 message ids): kept per (state, service).
//   CTL 0x2A Set Power Save Mode (TLV 0x01: u32 state): while a non-zero
//       state has a configuration for a service, indications of that service
//       whose message id is not listed are not sent.
//   DMS 0x21 manufacturer, 0x24 MSISDN: TLV 0x01 text (no terminator).
//   WDS 0x01 Set Event Report (TLV 0x10: u8 channel-rate reports; TLV 0x11:
//       u8 period, u32 mask): kept per client. With channel-rate reports on,
//       each SetChannelRates sends an event-report indication (TLV 0x16: u32
//       tx, u32 rx) to that client; with a period, statistics indications
//       (TLVs 0x10..0x15 selected by mask bits 0..5, u32 each) go out every
//       period seconds.
//   WDS 0x22 Get Packet Service Status: TLV 0x01 (u8 connection status).
//       SetPacketServiceStatus sends the indication 0x22 (TLV 0x01: status,
//       reconfiguration required) to every client (broadcast 0xFF).
//   WDS 0x23 Get Channel Rate: TLV 0x01 (u32 current tx, current rx, max tx,
//       max rx).
//
// Scripts (QmiRule), matched per request by service and message id, first
// `skip` matching requests untouched, then `times` of them (-1: all):
//   Answer, Hold (kept until ReleaseHeld), Twice (the answer goes out twice),
//   Late (after delayMs, on the module's clock), MalformedHeader (a QMUX header
//   byte broken), ShortNotification (the answer is queued but announced by a
//   notification of fewer than 8 bytes), Silence (no answer), Error (result 1
//   with the given error), Raw (other bytes instead of the answer), Truncate
//   (the answer cut to `length` bytes), Edit (a function changes the answer's
//   bytes). SetHandler replaces one message's handler (answers with other
//   TLVs, say).
//
// Recorder: every message received (decoded; undecodable ones keep their
// bytes with `decoded` false) and every message sent, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/sim/qmi.h"
#include "kit/sim/module_lock.h"

namespace kit::sim::qmi {

struct ServiceVersion {
    uint8_t type = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
};

// Indexes of the WDS transfer counters (mask bit n selects TLV 0x10 + n).
enum Counter { TxPackets = 0, RxPackets, TxErrors, RxErrors, TxOverflows, RxOverflows, kCounterCount };

// What the module's services know and keep. Changed by handlers and by
// tests (QmiModule::With), always under the module's lock.
struct ModuleState {
    // CTL
    std::vector<ServiceVersion> versions;  // empty: the services' own versions, by type
    bool versionAddendum = true;
    std::string addendumLabel = "Ulvo sim";
    std::vector<ServiceVersion> addendumVersions = {{kCtl, 1, 0}, {kWds, 1, 2}, {kDms, 1, 1}};
    unsigned clientLimit = 8;                      // client ids per service
    std::map<uint8_t, std::set<uint8_t>> clients;  // handed-out client ids per service
    std::map<uint8_t, uint8_t> lastClient;         // last id handed out per service
    uint32_t powerSaveState = 0;
    std::map<std::pair<uint32_t, uint8_t>, std::vector<uint16_t>> powerSaveConfig;  // (state, service) -> ids
    // DMS
    std::string manufacturer = "Tavrel Inc";
    std::string msisdn = "15555550123";
    // WDS
    uint8_t connectionStatus = 1;  // 1 disconnected, 2 connected, 3 suspended, 4 authenticating
    bool reconfigurationRequired = false;
    uint32_t txRate = 5760000, rxRate = 14400000, maxTxRate = 5760000, maxRxRate = 21600000;
    struct EventReport {
        bool channelRate = false;
        uint8_t period = 0;  // seconds; 0 = no statistics reports
        uint32_t mask = 0;
    };
    std::map<uint8_t, EventReport> eventReports;  // per WDS client
    uint32_t counters[kCounterCount] = {};
};

struct Reply {
    uint16_t result = kResultSuccess;
    uint16_t error = kErrNone;
    std::vector<Tlv> tlvs;  // after the result TLV
    bool none = false;      // no answer at all
    static Reply Ok(std::vector<Tlv> tlvs = {}) { return {kResultSuccess, kErrNone, std::move(tlvs)}; }
    static Reply Fail(uint16_t error, std::vector<Tlv> tlvs = {}) {
        return {kResultFailure, error, std::move(tlvs)};
    }
    static Reply None() {
        Reply r;
        r.none = true;
        return r;
    }
};

// One request being handled: the request, the state, and indications to
// send after the answer.
class Exchange {
public:
    Exchange(const Message &request, ModuleState &state) : request(request), state(state) {}
    const Message &request;
    ModuleState &state;
    std::vector<ServiceVersion> services;  // every service the module has, with its version
    // An indication of `service` (-1: the request's) to `client` (0xFF: all).
    void Indicate(uint8_t client, uint16_t msgId, std::vector<Tlv> tlvs, int service = -1);

    struct Indication {
        uint8_t service, client;
        uint16_t msgId;
        std::vector<Tlv> tlvs;
    };
    std::vector<Indication> indications;
};

// Handlers (and QmiRule edit functions) run under the module's lock: they
// change the state they are given and must not call the QmiModule.
using Handler = std::function<Reply(Exchange &)>;

struct MessageDef {
    uint16_t id;
    const char *name;
    Handler handler;
};

struct ServiceDef {
    uint8_t type = 0;
    const char *name = "";
    uint16_t major = 1, minor = 0;
    std::vector<MessageDef> messages;
};

ServiceDef CtlService();
ServiceDef DmsService();
ServiceDef WdsService();

struct QmiRule {
    enum class Do { Answer, Hold, Twice, Late, MalformedHeader, ShortNotification, Silence, Error, Raw, Truncate, Edit };
    // Which QMUX header byte MalformedHeader breaks.
    enum class Malform {
        InterfaceType,  // byte 0 = 2
        ControlFlags,   // byte 3 = 0x00 instead of 0x80
        LengthLong,     // length field 0x0800 more than the bytes
        LengthShort,    // length field 3 (shorter than any SDU header)
    };
    int service = -1;  // -1 any
    int message = -1;  // -1 any
    uint32_t skip = 0;
    int times = 1;     // -1 every matching request
    Do action = Do::Answer;
    uint32_t delayMs = 0;      // Late
    uint16_t error = 0;        // Error
    Malform malform = Malform::InterfaceType;
    uint32_t length = 4;       // ShortNotification: notification bytes; Truncate: answer bytes kept
    std::vector<uint8_t> raw;  // Raw
    // Edit: changes the whole answer (headers included) before it goes out.
    std::function<void(std::vector<uint8_t> &)> edit;

    static QmiRule On(int service, int message, Do action) {
        QmiRule r;
        r.service = service;
        r.message = message;
        r.action = action;
        return r;
    }
    static QmiRule Hold(int service, int message) { return On(service, message, Do::Hold); }
    static QmiRule Twice(int service, int message) { return On(service, message, Do::Twice); }
    static QmiRule Silence(int service, int message) { return On(service, message, Do::Silence); }
    static QmiRule Late(int service, int message, uint32_t ms) {
        QmiRule r = On(service, message, Do::Late);
        r.delayMs = ms;
        return r;
    }
    static QmiRule Error(int service, int message, uint16_t error) {
        QmiRule r = On(service, message, Do::Error);
        r.error = error;
        return r;
    }
    static QmiRule Malformed(int service, int message, Malform m) {
        QmiRule r = On(service, message, Do::MalformedHeader);
        r.malform = m;
        return r;
    }
    static QmiRule ShortNotification(int service, int message, uint32_t bytes = 4) {
        QmiRule r = On(service, message, Do::ShortNotification);
        r.length = bytes;
        return r;
    }
    static QmiRule Raw(int service, int message, std::vector<uint8_t> bytes) {
        QmiRule r = On(service, message, Do::Raw);
        r.raw = std::move(bytes);
        return r;
    }
    static QmiRule Truncate(int service, int message, uint32_t bytes) {
        QmiRule r = On(service, message, Do::Truncate);
        r.length = bytes;
        return r;
    }
    static QmiRule Edit(int service, int message, std::function<void(std::vector<uint8_t> &)> fn) {
        QmiRule r = On(service, message, Do::Edit);
        r.edit = std::move(fn);
        return r;
    }
    QmiRule &Skip(uint32_t n) {
        skip = n;
        return *this;
    }
    QmiRule &Times(int n) {
        times = n;
        return *this;
    }
};

// One message on its way to the host.
struct Outgoing {
    std::vector<uint8_t> bytes;
    uint32_t notifyLength = 8;  // bytes of the RESPONSE_AVAILABLE notification (8 = whole)
};

// Where a QmiModule's messages go (the application-mode personality).
class QmiTransport {
public:
    virtual ~QmiTransport() = default;
    // Queue the message for GET_ENCAPSULATED_RESPONSE and announce it.
    virtual void Deliver(Outgoing out) = 0;
    // Run `fn` `delayMs` later on the module's clock (dropped when the module
    // leaves the bus first).
    virtual void Schedule(uint32_t delayMs, std::function<void()> fn) = 0;
};

// Create with std::make_shared (periodic reports hold it weakly).
class QmiModule : public std::enable_shared_from_this<QmiModule> {
public:
    QmiModule();  // with CTL, DMS and WDS

    // ---- services ----
    void AddService(ServiceDef def);  // replaces a service of the same type
    // Replaces (or adds) the handler of one message of a service the module has.
    bool SetHandler(uint8_t service, uint16_t msgId, Handler handler);
    bool HasService(uint8_t type) const;

    // ---- state ----
    template <class F>
    auto With(F f) {
        std::lock_guard lk(m_);
        return f(state_);
    }
    ModuleState State() const;

    // ---- scripts ----
    void AddRule(const QmiRule &rule);
    void ClearRules();
    // Sends the answers kept by Hold rules, in order; returns how many.
    size_t ReleaseHeld();
    size_t HeldCount() const;

    // ---- module-initiated messages ----
    // An indication to `client` (kBroadcast: every client of the service).
    void SendIndication(uint8_t service, uint8_t client, uint16_t msgId, std::vector<Tlv> tlvs);
    // Any bytes, announced with a notification of `notifyLength` bytes.
    void SendRaw(std::vector<uint8_t> bytes, uint32_t notifyLength = 8);
    // Changes the packet-data connection; sends the WDS status indication
    // (broadcast) when status or flag changed, or always with `force`.
    void SetPacketServiceStatus(uint8_t status, bool reconfigurationRequired = false, bool force = false);
    // Changes the rates; each WDS client with channel-rate reports on gets an
    // event-report indication (TLV 0x16).
    void SetChannelRates(uint32_t tx, uint32_t rx, uint32_t maxTx, uint32_t maxRx);
    // Sends a statistics event report now to each WDS client with a mask.
    void SendStatistics();

    // ---- transport side ----
    void SetTransport(std::shared_ptr<QmiTransport> transport);
    // One SEND_ENCAPSULATED_COMMAND data stage.
    void OnRequest(const std::vector<uint8_t> &bytes);
    // The module left the bus: held answers and periodic reports end.
    void OnDetach();

    // ---- recorder ----
    struct Received {
        bool decoded = false;
        Message message;  // `raw` always set
    };
    std::vector<Received> ReceivedMessages() const;
    std::vector<Message> SentMessages() const;  // as built, before a script broke them
    size_t CountReceived(int service = -1, int message = -1) const;
    void ClearRecords();
    // Waits (platform clock) until at least `count` messages were received.
    bool WaitReceived(size_t count, uint32_t timeoutMs) const;

private:
    struct Held {
        Outgoing out;
    };
    bool TakeRule(uint8_t service, uint16_t msgId, QmiRule &out);
    void Handle(const Message &req, std::vector<Outgoing> &now, std::vector<std::pair<uint32_t, Outgoing>> &later);
    // Builds an indication, or nothing when power save filters it out.
    bool IndicationLocked(uint8_t service, uint8_t client, uint16_t msgId, const std::vector<Tlv> &tlvs,
                          std::vector<Outgoing> &out);
    void Send(std::vector<Outgoing> now, std::vector<std::pair<uint32_t, Outgoing>> later = {});
    void StartStatisticsLocked(uint8_t client, uint8_t period);
    void StatisticsTick(uint8_t client, uint32_t generation);
    std::vector<Tlv> StatisticsTlvsLocked(uint32_t mask) const;

    mutable ModuleLock m_;  // handlers run under it
    std::map<uint8_t, ServiceDef> services_;
    ModuleState state_;
    std::vector<QmiRule> rules_;
    std::deque<Outgoing> held_;
    std::shared_ptr<QmiTransport> transport_;
    std::map<uint8_t, uint32_t> statsGeneration_;  // per WDS client: the running periodic report
    uint32_t generation_ = 0;
    std::vector<Received> received_;
    std::vector<Message> sent_;
};

}  // namespace kit::sim::qmi
