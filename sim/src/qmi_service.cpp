/*
 * Simulates the module's QMI services. OnRequest decodes and records a message, then Handle
 * applies a scripted rule, runs the handler from the service table on the shared ModuleState and
 * encodes the answer. Indications from handlers, setters and the statistics timer go through
 * IndicationLocked, which applies the power save filter. Messages are put together with m_ held,
 * but Send delivers them after the lock is released. Handle, TakeRule and the methods ending in
 * Locked expect the caller to hold m_.
 */
#include "kit/sim/qmi_service.h"

#include <algorithm>

#include "windows.h"

namespace kit::sim::qmi {

namespace {

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)); }

// The value of TLV `type` when it has at least `size` bytes.
const Tlv *Arg(const Exchange &x, uint8_t type, size_t size) {
    const Tlv *t = x.request.Find(type);
    return t && t->value.size() >= size ? t : nullptr;
}

// One count byte, then five bytes per service: type, major and minor version. Two services make 11
// bytes.
std::vector<uint8_t> VersionList(const std::vector<ServiceVersion> &list) {
    Bytes b;
    b.U8(uint8_t(list.size()));
    for (const ServiceVersion &v : list) b.U8(v.type).U16(v.major).U16(v.minor);
    return b;
}

// ---- CTL ----

Reply GetVersionInfo(Exchange &x) {
    // A version list set in the state replaces the one drawn from the service tables.
    const std::vector<ServiceVersion> &list = x.state.versions.empty() ? x.services : x.state.versions;
    std::vector<Tlv> tlvs = {{0x01, VersionList(list)}};
    if (x.state.versionAddendum) {
        Bytes a;
        // The label has its own length byte, so the reader can find where the second version list
        // begins.
        a.U8(uint8_t(x.state.addendumLabel.size())).Text(x.state.addendumLabel).Raw(VersionList(x.state.addendumVersions));
        tlvs.push_back({0x10, a});
    }
    return Reply::Ok(std::move(tlvs));
}

Reply GetClientId(Exchange &x) {
    const Tlv *t = Arg(x, 0x01, 1);
    if (!t) return Reply::Fail(kErrMissingArgument);
    const uint8_t service = t->value[0];
    // CTL itself hands out no ids. Services that are only announced in the version list count as
    // known too, as Handle adds them to x.services.
    bool known = service != kCtl && std::any_of(x.services.begin(), x.services.end(),
                                                [&](const ServiceVersion &v) { return v.type == service; });
    if (!known) return Reply::Fail(kErrInvalidServiceType);
    std::set<uint8_t> &used = x.state.clients[service];
    // Must precede the search below, which would not end if every id were taken.
    if (used.size() >= x.state.clientLimit) return Reply::Fail(kErrClientIdsExhausted);
    uint8_t id = x.state.lastClient[service];
    do {
        // The search goes on from the last id given, so a released id is not reused at once: after
        // 1 and 2, with 1 released, the next is 3. The byte wraps from 255 to 0, and 0 and the
        // broadcast id are passed over.
        id = uint8_t(id + 1);
    } while (id == 0 || id == kBroadcast || used.count(id));
    used.insert(id);
    x.state.lastClient[service] = id;
    return Reply::Ok({{0x01, Bytes().U8(service).U8(id)}});
}

Reply ReleaseClientId(Exchange &x) {
    const Tlv *t = Arg(x, 0x01, 2);
    if (!t) return Reply::Fail(kErrMissingArgument);
    const uint8_t service = t->value[0], id = t->value[1];
    auto it = x.state.clients.find(service);
    // Erasing an id that is not in use yields 0, so a second release fails like an unknown
    // service.
    if (it == x.state.clients.end() || !it->second.erase(id)) return Reply::Fail(kErrInvalidClientId);
    // Reports are kept by client id. Left in place, they would pass to the next client given this
    // id; removing them also stops its statistics timer at the next tick.
    if (service == kWds) x.state.eventReports.erase(id);
    return Reply::Ok({{0x01, Bytes().U8(service).U8(id)}});
}

// Stores, for a power save state and a service, which indications may still be sent. The argument
// is a 32-bit state followed by the service byte.
Reply SetPowerSaveConfig(Exchange &x) {
    const Tlv *t = Arg(x, 0x01, 5);
    if (!t) return Reply::Fail(kErrMissingArgument);
    std::vector<uint16_t> ids;
    // Without this TLV the list stays empty, which blocks all indications of that service in that
    // state. An odd last byte is ignored.
    if (const Tlv *l = x.request.Find(0x11))
        for (size_t i = 0; i + 1 < l->value.size(); i += 2) ids.push_back(Le16(&l->value[i]));
    x.state.powerSaveConfig[{Le32(&t->value[0]), t->value[4]}] = std::move(ids);
    return Reply::Ok();
}

Reply SetPowerSaveMode(Exchange &x) {
    const Tlv *t = Arg(x, 0x01, 4);
    if (!t) return Reply::Fail(kErrMissingArgument);
    // State 0 turns the filter in IndicationLocked off.
    x.state.powerSaveState = Le32(&t->value[0]);
    return Reply::Ok();
}

// ---- WDS ----

Reply SetEventReport(Exchange &x) {
    // Creates the client's entry on first use. A TLV that is absent leaves the earlier setting
    // alone, so the channel rate and the statistics can be set in separate requests.
    ModuleState::EventReport &r = x.state.eventReports[x.request.client];
    if (const Tlv *t = Arg(x, 0x10, 1)) r.channelRate = t->value[0] != 0;
    // One byte of period in seconds, then the 32-bit counter mask. Handle restarts the timer from
    // these values once this returns.
    if (const Tlv *t = Arg(x, 0x11, 5)) {
        r.period = t->value[0];
        r.mask = Le32(&t->value[1]);
    }
    return Reply::Ok();
}

}  // namespace

// Only queued here; Handle encodes it after the answer. A negative service means that of the
// request.
void Exchange::Indicate(uint8_t client, uint16_t msgId, std::vector<Tlv> tlvs, int service) {
    indications.push_back({uint8_t(service < 0 ? request.service : service), client, msgId, std::move(tlvs)});
}

ServiceDef CtlService() {
    return {kCtl,
            "CTL",
            1,
            5,
            {{kCtlGetVersionInfo, "Get Version Info", GetVersionInfo},
             {kCtlGetClientId, "Get Client ID", GetClientId},
             {kCtlReleaseClientId, "Release Client ID", ReleaseClientId},
             {kCtlSetPowerSaveConfig, "Set Power Save Config", SetPowerSaveConfig},
             {kCtlSetPowerSaveMode, "Set Power Save Mode", SetPowerSaveMode}}};
}

ServiceDef DmsService() {
    return {kDms,
            "DMS",
            1,
            7,
            {{kDmsGetManufacturer, "Get Device Manufacturer",
              [](Exchange &x) { return Reply::Ok({{0x01, Bytes().Text(x.state.manufacturer)}}); }},
             {kDmsGetMsisdn, "Get MSISDN",
              [](Exchange &x) { return Reply::Ok({{0x01, Bytes().Text(x.state.msisdn)}}); }}}};
}

ServiceDef WdsService() {
    return {kWds,
            "WDS",
            1,
            12,
            {{kWdsSetEventReport, "Set Event Report", SetEventReport},
             {kWdsGetPacketServiceStatus, "Get Packet Service Status",
              [](Exchange &x) { return Reply::Ok({{0x01, Bytes().U8(x.state.connectionStatus)}}); }},
             {kWdsGetChannelRate, "Get Channel Rate", [](Exchange &x) {
                  // The only place where the maximum rates are reported; the rate indication
                  // carries just the current two.
                  const ModuleState &s = x.state;
                  return Reply::Ok({{0x01, Bytes().U32(s.txRate).U32(s.rxRate).U32(s.maxTxRate).U32(s.maxRxRate)}});
              }}}};
}

// ---- module --------------------------------------------------------------------------

QmiModule::QmiModule() {
    for (ServiceDef d : {CtlService(), WdsService(), DmsService()}) services_[d.type] = std::move(d);
}

// Replaces the whole table if the service type is already present.
void QmiModule::AddService(ServiceDef def) {
    std::lock_guard lk(m_);
    services_[def.type] = std::move(def);
}

// Fails for an unknown service but adds an unknown message, under an empty name. An empty handler
// makes the message answer as not supported.
bool QmiModule::SetHandler(uint8_t service, uint16_t msgId, Handler handler) {
    std::lock_guard lk(m_);
    auto svc = services_.find(service);
    if (svc == services_.end()) return false;
    for (MessageDef &d : svc->second.messages)
        if (d.id == msgId) {
            d.handler = std::move(handler);
            return true;
        }
    svc->second.messages.push_back({msgId, "", std::move(handler)});
    return true;
}

bool QmiModule::HasService(uint8_t type) const {
    std::lock_guard lk(m_);
    return services_.count(type) != 0;
}

ModuleState QmiModule::State() const {
    std::lock_guard lk(m_);
    return state_;
}

void QmiModule::AddRule(const QmiRule &rule) {
    std::lock_guard lk(m_);
    rules_.push_back(rule);
}

void QmiModule::ClearRules() {
    std::lock_guard lk(m_);
    rules_.clear();
}

size_t QmiModule::HeldCount() const {
    std::lock_guard lk(m_);
    return held_.size();
}

// Empties the list under the lock and sends afterwards. The count covers what was taken out, even
// if there is no transport and Send drops it.
size_t QmiModule::ReleaseHeld() {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        now.assign(held_.begin(), held_.end());
        held_.clear();
    }
    size_t n = now.size();
    Send(std::move(now));
    return n;
}

// Finds the first rule that fits; a negative service or message matches any. Skipped matches use
// up skip first, and a rule with times 0 stays for good.
bool QmiModule::TakeRule(uint8_t service, uint16_t msgId, QmiRule &out) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->service >= 0 && it->service != service) continue;
        if (it->message >= 0 && it->message != msgId) continue;
        if (it->skip) {
            --it->skip;
            continue;
        }
        // Copied before the erase, which would invalidate the iterator's element.
        out = *it;
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        return true;
    }
    return false;
}

// Returns false if the power save filter holds the indication back. A service with no list for the
// current state is not filtered.
bool QmiModule::IndicationLocked(uint8_t service, uint8_t client, uint16_t msgId, const std::vector<Tlv> &tlvs,
                                 std::vector<Outgoing> &out) {
    if (state_.powerSaveState != 0) {
        auto it = state_.powerSaveConfig.find({state_.powerSaveState, service});
        if (it != state_.powerSaveConfig.end() &&
            std::find(it->second.begin(), it->second.end(), msgId) == it->second.end())
            return false;
    }
    Outgoing o{Encode(service, client, IndicationFlags(service), 0, msgId, tlvs)};
    Message m;
    // Decoding the fresh bytes gives the record in sent_ the same form as received messages.
    Decode(o.bytes, &m);
    sent_.push_back(std::move(m));
    out.push_back(std::move(o));
    return true;
}

// Works out the answer to one request and sorts it into now, later or held_. Nothing is sent here,
// as m_ is held.
void QmiModule::Handle(const Message &req, std::vector<Outgoing> &now,
                       std::vector<std::pair<uint32_t, Outgoing>> &later) {
    if (req.flags != kCtlRequest) return;  // only requests are answered
    QmiRule rule;
    if (!TakeRule(req.service, req.msgId, rule)) rule.action = QmiRule::Do::Answer;
    using Do = QmiRule::Do;
    // Leaves before the handler runs, so a silenced request changes no service state.
    if (rule.action == Do::Silence) return;

    // Handlers change state_ itself through x.state, which the event report step at the end relies
    // on.
    Exchange x(req, state_);
    for (auto &[type, def] : services_) x.services.push_back({type, def.major, def.minor});
    // Services the version list announces without a table of their own are
    // generic: they hand out client ids and answer every request with success.
    auto announced = [&](uint8_t type) {
        return std::any_of(state_.versions.begin(), state_.versions.end(),
                           [&](const ServiceVersion &v) { return v.type == type; });
    };
    for (const ServiceVersion &v : state_.versions)
        if (!services_.count(v.type)) x.services.push_back(v);
    Reply reply;
    // Scripted errors and raw answers bypass the handler, so the request has no effect on the
    // state.
    if (rule.action == Do::Error) {
        reply = Reply::Fail(rule.error);
    } else if (rule.action != Do::Raw) {
        // The remaining actions run the handler as usual: an answer that is held, late or
        // malformed still belongs to a request that took effect.
        auto svc = services_.find(req.service);
        if (svc == services_.end() && announced(req.service)) {
            reply = state_.clients[req.service].count(req.client) ? Reply::Ok() : Reply::Fail(kErrInvalidClientId);
        } else if (svc == services_.end()) {
            reply = Reply::Fail(kErrInvalidServiceType);
        } else if (req.service != kCtl && !state_.clients[req.service].count(req.client)) {
            reply = Reply::Fail(kErrInvalidClientId);
        } else {
            auto &msgs = svc->second.messages;
            auto it = std::find_if(msgs.begin(), msgs.end(), [&](const MessageDef &d) { return d.id == req.msgId; });
            reply = it == msgs.end() || !it->handler ? Reply::Fail(kErrNotSupported) : it->handler(x);
        }
    }

    std::vector<Outgoing> answer;
    if (rule.action == Do::Raw) {
        answer.push_back({rule.raw});
    } else if (!reply.none) {
        // The result TLV leads, followed by the handler's own.
        std::vector<Tlv> tlvs = {ResultTlv(reply.result, reply.error)};
        tlvs.insert(tlvs.end(), reply.tlvs.begin(), reply.tlvs.end());
        Outgoing o{Encode(req.service, req.client, ResponseFlags(req.service), req.txId, req.msgId, tlvs)};
        Message m;
        Decode(o.bytes, &m);
        // Recorded before the bytes are damaged below, so sent_ shows the intended answer. Raw
        // answers are not recorded.
        sent_.push_back(std::move(m));
        switch (rule.action) {
        case Do::MalformedHeader:
            switch (rule.malform) {
            case QmiRule::Malform::InterfaceType:
                o.bytes[0] = 2;
                break;
            case QmiRule::Malform::ControlFlags:
                o.bytes[3] = 0x00;
                break;
            case QmiRule::Malform::LengthLong: {
                // Claims 2048 bytes more than there are: a length of 11 becomes 2059.
                uint16_t l = uint16_t(Le16(&o.bytes[1]) + 0x0800);
                o.bytes[1] = uint8_t(l);
                o.bytes[2] = uint8_t(l >> 8);
                break;
            }
            case QmiRule::Malform::LengthShort:
                o.bytes[1] = 3;
                o.bytes[2] = 0;
                break;
            }
            break;
        case Do::ShortNotification:
            o.notifyLength = std::min<uint32_t>(rule.length, 7);
            break;
        case Do::Truncate:
            // Only shortens; an answer already within the length goes out unchanged.
            if (o.bytes.size() > rule.length) o.bytes.resize(rule.length);
            break;
        case Do::Edit:
            if (rule.edit) rule.edit(o.bytes);
            break;
        default:
            break;
        }
        answer.push_back(std::move(o));
    }

    for (Outgoing &o : answer) {
        switch (rule.action) {
        case Do::Hold:
            // Waits for ReleaseHeld; a detach discards it.
            held_.push_back(o);
            break;
        case Do::Late:
            later.push_back({rule.delayMs, o});
            break;
        case Do::Twice:
            now.push_back(o);
            now.push_back(o);
            break;
        default:
            now.push_back(o);
            break;
        }
    }
    // Indications go straight to now, behind a normal answer but ahead of one that is held or
    // late.
    for (auto &ind : x.indications) IndicationLocked(ind.service, ind.client, ind.msgId, ind.tlvs, now);

    // Periodic statistics reports follow the WDS event-report settings.
    if (req.service == kWds && req.msgId == kWdsSetEventReport) {
        // An empty mask counts as period 0, which stops the reports, since there would be no
        // counters to send.
        auto it = state_.eventReports.find(req.client);
        uint8_t period = it != state_.eventReports.end() && it->second.mask ? it->second.period : 0;
        StartStatisticsLocked(req.client, period);
    }
}

// Starts, restarts or stops a client's periodic reports. The new generation number makes a pending
// tick outdated: one scheduled under 1 finds 2 stored and ends.
void QmiModule::StartStatisticsLocked(uint8_t client, uint8_t period) {
    uint32_t gen = ++generation_;
    statsGeneration_[client] = gen;
    if (!period || !transport_) return;
    // The timer must not keep the module alive, so it holds a weak pointer. This needs the module
    // to be owned by a shared_ptr.
    std::weak_ptr<QmiModule> self = weak_from_this();
    // Seconds to milliseconds: a period of 10 gives 10000.
    transport_->Schedule(period * 1000u, [self, client, gen] {
        if (auto m = self.lock()) m->StatisticsTick(client, gen);
    });
}

std::vector<Tlv> QmiModule::StatisticsTlvsLocked(uint32_t mask) const {
    std::vector<Tlv> tlvs;
    // Bit i selects counter i and TLV 0x10 + i, so mask 0x05 yields TLVs 0x10 and 0x12.
    for (int i = 0; i < kCounterCount; ++i)
        if (mask & (1u << i)) tlvs.push_back({uint8_t(0x10 + i), Bytes().U32(state_.counters[i])});
    return tlvs;
}

// Sends one report and schedules the next. The chain ends when the generation is outdated, the
// report is gone or switched off, or the transport was removed.
void QmiModule::StatisticsTick(uint8_t client, uint32_t gen) {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        auto g = statsGeneration_.find(client);
        auto it = state_.eventReports.find(client);
        if (g == statsGeneration_.end() || g->second != gen || it == state_.eventReports.end() || !it->second.period ||
            !it->second.mask || !transport_)
            return;
        IndicationLocked(kWds, client, kWdsEventReport, StatisticsTlvsLocked(it->second.mask), now);
        std::weak_ptr<QmiModule> self = weak_from_this();
        // Keeps the same generation, so this chain stays current until StartStatisticsLocked gives
        // the client a new one.
        transport_->Schedule(it->second.period * 1000u, [self, client, gen] {
            if (auto m = self.lock()) m->StatisticsTick(client, gen);
        });
    }
    Send(std::move(now));
}

void QmiModule::OnRequest(const std::vector<uint8_t> &bytes) {
    std::vector<Outgoing> now;
    std::vector<std::pair<uint32_t, Outgoing>> later;
    {
        std::lock_guard lk(m_);
        Received r;
        r.decoded = Decode(bytes, &r.message);
        // Messages that fail to decode are recorded as well, marked by decoded, but get no answer.
        received_.push_back(r);
        if (r.decoded) Handle(r.message, now, later);
    }
    Send(std::move(now), std::move(later));
}

// Must be called without m_, which it takes briefly to copy the transport. The copy keeps the
// transport alive during delivery even if SetTransport replaces it meanwhile.
void QmiModule::Send(std::vector<Outgoing> now, std::vector<std::pair<uint32_t, Outgoing>> later) {
    std::shared_ptr<QmiTransport> t;
    {
        std::lock_guard lk(m_);
        t = transport_;
    }
    // Without a transport the messages are dropped, not kept for later.
    if (!t) return;
    for (Outgoing &o : now) t->Deliver(std::move(o));
    for (auto &entry : later) {
        // A delayed answer does not hold the transport; if that is gone when the time comes, the
        // answer is lost.
        std::weak_ptr<QmiTransport> wt = t;
        t->Schedule(entry.first, [wt, o = std::move(entry.second)] {
            if (auto tt = wt.lock()) tt->Deliver(o);
        });
    }
}

void QmiModule::SendIndication(uint8_t service, uint8_t client, uint16_t msgId, std::vector<Tlv> tlvs) {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        IndicationLocked(service, client, msgId, tlvs, now);
    }
    Send(std::move(now));
}

// Passes neither the power save filter nor the record in sent_.
void QmiModule::SendRaw(std::vector<uint8_t> bytes, uint32_t notifyLength) {
    Send({{std::move(bytes), notifyLength}});
}

void QmiModule::SetPacketServiceStatus(uint8_t status, bool reconfigurationRequired, bool force) {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        // Compared before the new values are stored. A repeated status sends nothing unless force
        // is set.
        bool changed = state_.connectionStatus != status || state_.reconfigurationRequired != reconfigurationRequired;
        state_.connectionStatus = status;
        state_.reconfigurationRequired = reconfigurationRequired;
        if (changed || force)
            IndicationLocked(kWds, kBroadcast, kWdsPacketServiceStatus,
                             {{0x01, Bytes().U8(status).U8(reconfigurationRequired ? 1 : 0)}}, now);
    }
    Send(std::move(now));
}

void QmiModule::SetChannelRates(uint32_t tx, uint32_t rx, uint32_t maxTx, uint32_t maxRx) {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        state_.txRate = tx;
        state_.rxRate = rx;
        state_.maxTxRate = maxTx;
        state_.maxRxRate = maxRx;
        // Only clients that asked for channel rate reports get one, each addressed by its own id.
        for (auto &[client, r] : state_.eventReports)
            if (r.channelRate)
                IndicationLocked(kWds, client, kWdsEventReport, {{0x16, Bytes().U32(tx).U32(rx)}}, now);
    }
    Send(std::move(now));
}

// Reports the counters at once to every client with a mask; the periodic timers run on unaffected.
void QmiModule::SendStatistics() {
    std::vector<Outgoing> now;
    {
        std::lock_guard lk(m_);
        for (auto &[client, r] : state_.eventReports)
            if (r.mask) IndicationLocked(kWds, client, kWdsEventReport, StatisticsTlvsLocked(r.mask), now);
    }
    Send(std::move(now));
}

// Does not start timers: a report chain that ended for lack of a transport resumes only with a new
// Set Event Report.
void QmiModule::SetTransport(std::shared_ptr<QmiTransport> transport) {
    std::lock_guard lk(m_);
    transport_ = std::move(transport);
}

void QmiModule::OnDetach() {
    std::lock_guard lk(m_);
    // The module restarts: client ids, event reports and power save settings go.
    held_.clear();
    state_.clients.clear();
    state_.lastClient.clear();
    state_.eventReports.clear();
    state_.powerSaveState = 0;
    state_.powerSaveConfig.clear();
    // Pending ticks find no entry and stop. generation_ itself keeps counting, so an old tick
    // can't match a number given after the restart. Rules and message records survive.
    statsGeneration_.clear();
}

std::vector<QmiModule::Received> QmiModule::ReceivedMessages() const {
    std::lock_guard lk(m_);
    return received_;
}

std::vector<Message> QmiModule::SentMessages() const {
    std::lock_guard lk(m_);
    return sent_;
}

// A negative service or message matches any; messages that failed to decode are left out.
size_t QmiModule::CountReceived(int service, int message) const {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (const Received &r : received_)
        if (r.decoded && (service < 0 || r.message.service == service) && (message < 0 || r.message.msgId == message))
            ++n;
    return n;
}

void QmiModule::ClearRecords() {
    std::lock_guard lk(m_);
    received_.clear();
    sent_.clear();
}

// Polls until enough messages have arrived, undecodable ones included. The lock is released before
// each sleep so that OnRequest can add to the list; a timeout of 0 checks once.
bool QmiModule::WaitReceived(size_t count, uint32_t timeoutMs) const {
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard lk(m_);
            if (received_.size() >= count) return true;
        }
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(1);
    }
}

}  // namespace kit::sim::qmi
