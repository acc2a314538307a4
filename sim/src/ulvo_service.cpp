// The module's vendor service for the modem API library stand-ins, its
// models and scripts, and the direct in-process path (kit/sim/ulvo_module.h).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "ce/loader.h"

#include "kit/sim/device.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "kit/sim/ulvo_module.h"

namespace kit::sim::ulvo {

using qmi::Exchange;
using qmi::Reply;

// ---------------------------------------------------------------- wire

bool UlvoModule::DecodeInputs(const Function &f, const std::vector<uint8_t> &in, CallIn *out) {
    const auto &shape = ArgsOf(f);
    out->function = &f;
    out->ordinal = f.ordinal;
    out->args.assign(shape.size(), {});
    Reader r(in);
    auto wide = [&](std::u16string *w) {
        uint32_t n = 0;
        std::vector<uint8_t> b;
        if (!r.U32(&n) || n > 32768 || !r.Take(size_t(n) * 2, &b)) return false;
        w->clear();
        for (uint32_t i = 0; i < n; ++i) w->push_back(char16_t(b[2 * i] | b[2 * i + 1] << 8));
        return true;
    };
    auto bytes = [&](std::vector<uint8_t> *b) {
        uint32_t n = 0;
        return r.U32(&n) && r.Take(n, b);
    };
    for (size_t i = 0; i < shape.size(); ++i) {
        CallIn::In &a = out->args[i];
        const Arg &s = shape[i];
        if (s.kind == Kind::Value) {
            a.present = true;
            if (!r.U32(&a.value)) return false;
            continue;
        }
        uint8_t present = 0;
        if (!r.U8(&present) || present > 1) return false;
        a.present = present != 0;
        if (!a.present) continue;
        switch (s.kind) {
        case Kind::Text:
        case Kind::InBytes:
            if (!bytes(&a.bytes)) return false;
            break;
        case Kind::WideText:
            if (!wide(&a.wide)) return false;
            break;
        case Kind::WidePath: {
            uint8_t found = 0;
            if (!wide(&a.wide) || !r.U8(&found) || found > 1 || !bytes(&a.bytes)) return false;
            a.fileFound = found != 0;
            break;
        }
        case Kind::InOut:
        case Kind::InPtr:
            if (!r.U32(&a.value)) return false;
            break;
        case Kind::OutBytes:
        case Kind::OutWide:
            if (!r.U32(&a.capacity)) return false;
            break;
        default: break;
        }
    }
    return r.ok() && r.left() == 0;
}

std::vector<uint8_t> UlvoModule::EncodeOutputs(const Function &f, const CallIn &in, const CallOut &out) {
    const auto &shape = ArgsOf(f);
    std::vector<uint8_t> b;
    PutU32(b, out.status);
    for (size_t i = 0; i < shape.size(); ++i) {
        const Arg &s = shape[i];
        if (!s.IsOutput()) continue;
        auto it = out.outputs.find(i);
        bool written = it != out.outputs.end() && i < in.args.size() && in.args[i].present;
        PutU8(b, written);
        if (!written) continue;
        const Output &o = it->second;
        if (s.kind == Kind::Out || s.kind == Kind::InOut) {
            PutU32(b, o.value);
        } else if (s.kind == Kind::OutWide) {
            PutU32(b, uint32_t(o.wide.size()));
            for (char16_t c : o.wide) PutU16(b, uint16_t(c));
        } else {
            PutU32(b, uint32_t(o.bytes.size()));
            b.insert(b.end(), o.bytes.begin(), o.bytes.end());
        }
    }
    return b;
}

// ---------------------------------------------------------------- service

std::shared_ptr<UlvoModule> UlvoModule::Install(const std::shared_ptr<qmi::QmiModule> &qmi) {
    std::shared_ptr<UlvoModule> m(new UlvoModule());
    m->qmi_ = qmi;
    std::weak_ptr<UlvoModule> w = m;
    auto bind = [w](Reply (UlvoModule::*fn)(Exchange &)) {
        return [w, fn](Exchange &ex) {
            auto self = w.lock();
            return self ? ((*self).*fn)(ex) : Reply::Fail(qmi::kErrInternal);
        };
    };
    qmi::ServiceDef def;
    def.type = kService;
    def.name = "ULVO";
    def.major = 1;
    def.minor = 0;
    def.messages = {{kMsgStage, "Stage", bind(&UlvoModule::HandleStage)},
                    {kMsgCall, "Call", bind(&UlvoModule::HandleCall)},
                    {kMsgFetch, "Fetch", bind(&UlvoModule::HandleFetch)}};
    qmi->AddService(std::move(def));
    return m;
}

UlvoModule::~UlvoModule() { WaitActions(); }

UlvoState UlvoModule::State() const {
    std::lock_guard lk(m_);
    return state_;
}

void UlvoModule::AddScript(UlvoScript s) {
    std::lock_guard lk(m_);
    scripts_.push_back(std::move(s));
}

void UlvoModule::ClearScripts() {
    std::lock_guard lk(m_);
    scripts_.clear();
}

std::vector<CallIn> UlvoModule::Calls() const {
    std::lock_guard lk(m_);
    return calls_;
}

size_t UlvoModule::CountCalls(uint16_t ordinal, uint8_t library) const {
    std::lock_guard lk(m_);
    return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const CallIn &c) {
        return c.ordinal == ordinal && (library == 0 || c.library == library);
    }));
}

void UlvoModule::ClearCalls() {
    std::lock_guard lk(m_);
    calls_.clear();
}

Reply UlvoModule::HandleStage(Exchange &ex) {
    const qmi::Tlv *t = ex.request.Find(0x01);
    if (!t) return Reply::Fail(qmi::kErrMalformedMessage);
    std::lock_guard lk(m_);
    auto &c = clients_[ex.request.client];
    if (c.staged.size() + t->value.size() > (1u << 22)) {
        c.staged.clear();
        return Reply::Fail(qmi::kErrMalformedMessage);
    }
    c.staged.insert(c.staged.end(), t->value.begin(), t->value.end());
    return Reply::Ok();
}

namespace {
std::vector<uint8_t> Part(const std::vector<uint8_t> &all, size_t off) {
    if (off >= all.size()) return {};
    size_t n = std::min(kChunk, all.size() - off);
    return std::vector<uint8_t>(all.begin() + long(off), all.begin() + long(off + n));
}
}  // namespace

Reply UlvoModule::HandleCall(Exchange &ex) {
    const qmi::Tlv *head = ex.request.Find(0x01);
    const qmi::Tlv *tail = ex.request.Find(0x02);
    std::unique_lock lk(m_);
    auto &client = clients_[ex.request.client];
    std::vector<uint8_t> in = std::move(client.staged);
    client.staged.clear();
    if (!head || head->value.size() != 3 || !tail) return Reply::Fail(qmi::kErrMalformedMessage);
    in.insert(in.end(), tail->value.begin(), tail->value.end());
    uint16_t ordinal = uint16_t(head->value[0] | head->value[1] << 8);
    const Function *f = FindByOrdinal(ordinal);
    if (!f || !f->args) return Reply::Fail(kErrNotSupported);
    CallIn call;
    if (!DecodeInputs(*f, in, &call)) return Reply::Fail(qmi::kErrMalformedMessage);
    call.library = head->value[2];
    call.client = ex.request.client;
    calls_.push_back(call);

    CallOut out;
    bool scripted = false;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->ordinal != ordinal || (it->library && it->library != call.library)) continue;
        if (it->skip) {
            --it->skip;
            continue;
        }
        out = it->answer;
        auto fn = it->fn;
        if (it->times > 0 && --it->times == 0) scripts_.erase(it);
        if (fn) fn(call, out);
        scripted = true;
        break;
    }
    if (!scripted) Model(call, out);
    client.outputs = EncodeOutputs(*f, call, out);
    std::vector<uint8_t> len;
    PutU32(len, uint32_t(client.outputs.size()));
    return Reply::Ok({{0x10, len}, {0x11, Part(client.outputs, 0)}});
}

Reply UlvoModule::HandleFetch(Exchange &ex) {
    const qmi::Tlv *t = ex.request.Find(0x01);
    uint32_t off = 0;
    if (!t || t->value.size() != 4 || !Reader(t->value).U32(&off)) return Reply::Fail(qmi::kErrMalformedMessage);
    std::lock_guard lk(m_);
    auto &c = clients_[ex.request.client];
    if (off >= c.outputs.size()) return Reply::Fail(qmi::kErrMalformedMessage);
    return Reply::Ok({{0x11, Part(c.outputs, off)}});
}

// ---------------------------------------------------------------- models

namespace {

std::vector<uint8_t> StoredList(const UlvoState &s) {
    std::vector<uint8_t> b;
    uint8_t blocks = 0;
    b.push_back(0);
    for (uint8_t type = 0; type < 2; ++type) {
        std::vector<const StoredImage *> of;
        for (auto &i : s.images)
            if (i.type == type) of.push_back(&i);
        ++blocks;
        b.push_back(type);
        b.push_back(s.maxImages[type]);
        b.push_back(s.executing[type]);
        b.push_back(uint8_t(of.size()));
        for (auto *i : of) {
            b.push_back(i->slot);
            b.push_back(i->failures);
            b.insert(b.end(), i->id.begin(), i->id.end());
            b.push_back(uint8_t(i->build.size()));
            b.insert(b.end(), i->build.begin(), i->build.end());
        }
    }
    b[0] = blocks;
    return b;
}

struct PrefEntry {
    uint8_t type;
    std::array<uint8_t, 16> id;
    std::string build;
};

bool ParsePreference(const std::vector<uint8_t> &b, std::vector<PrefEntry> *out) {
    Reader r(b);
    uint8_t n = 0;
    if (!r.U8(&n)) return false;
    for (uint8_t i = 0; i < n; ++i) {
        PrefEntry e;
        std::vector<uint8_t> id, build;
        uint8_t len = 0;
        if (!r.U8(&e.type) || !r.Take(16, &id) || !r.U8(&len) || !r.Take(len, &build)) return false;
        std::copy(id.begin(), id.end(), e.id.begin());
        e.build.assign(build.begin(), build.end());
        out->push_back(e);
    }
    return true;
}

std::string FileName(const std::u16string &path) {
    size_t slash = path.find_last_of(u"\\/");
    std::u16string n = slash == std::u16string::npos ? path : path.substr(slash + 1);
    std::string s;
    for (char16_t c : n) s.push_back(char(c < 0x80 ? std::tolower(int(c)) : '?'));
    return s;
}

std::u16string Lower(std::u16string s) {
    for (auto &c : s)
        if (c < 0x80) c = char16_t(std::tolower(int(c)));
    return s;
}

// What the module tells of an image file it was not told about: the type from
// the file name, the id from the file's first bytes.
ImageInfo InfoOf(const CallIn::In &path) {
    ImageInfo i;
    std::string name = FileName(path.wide);
    i.type = name.find("uqcn") != std::string::npos || name.find("pri") != std::string::npos ? 1 : 0;
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : path.bytes) h = (h ^ c) * 1099511628211ull;
    for (size_t k = 0; k < 16; ++k) i.id[k] = uint8_t(h >> (8 * (k % 8))) ^ uint8_t(k);
    char build[32];
    std::snprintf(build, sizeof build, "SIM.%08X", unsigned(h));
    i.build = build;
    return i;
}

std::string TextIn(const CallIn::In &a, size_t off, size_t lenAt) {
    if (lenAt >= a.bytes.size()) return {};
    size_t len = a.bytes[lenAt];
    if (off + len > a.bytes.size()) len = a.bytes.size() > off ? a.bytes.size() - off : 0;
    return std::string(a.bytes.begin() + long(off), a.bytes.begin() + long(off + len));
}

}  // namespace

void UlvoModule::Model(const CallIn &in, CallOut &out) {  // m_ held
    UlvoState &s = state_;
    auto fail = [&](uint16_t err) { out.status = 1000u + err; };
    auto retries = [&](size_t i) { out.Bytes(i, {s.pinRetries, s.pukRetries}); };
    switch (in.ordinal) {
    case 84:
    case 401: ++s.connects; break;
    case 85: ++s.disconnects; break;
    case 151:
        if (in.args[0].present)
            s.registrations[in.library].insert(in.ordinal);
        else
            s.registrations[in.library].erase(in.ordinal);
        break;
    case 81:
        if (in.Text(0) != s.deviceId) out.status = 1000u + kErrInvalidOperation;
        break;
    case 82: {
        out.Value(0, 1);
        std::vector<uint8_t> rec(272, 0);
        std::copy_n(s.deviceId.begin(), std::min<size_t>(s.deviceId.size(), 255), rec.begin());
        std::copy_n(s.deviceKey.begin(), std::min<size_t>(s.deviceKey.size(), 15), rec.begin() + 256);
        out.Bytes(1, rec);
        break;
    }
    case 83: out.Text(1, s.deviceId); out.Text(3, s.deviceKey); break;
    case 86: out.Text(1, s.deviceId); break;
    case 58: {
        out.Value(0, s.registration);
        out.Value(1, s.csDomain);
        out.Value(2, s.psDomain);
        out.Value(3, s.radioAccess);
        out.Value(4, uint32_t(s.radioInterfaces.size()));
        out.Bytes(5, s.radioInterfaces);
        out.Value(6, s.roaming);
        out.Value(7, s.mcc);
        out.Value(8, s.mnc);
        out.Text(10, s.networkName);
        break;
    }
    case 64: out.Text(1, s.voiceNumber); out.Text(3, s.min); break;
    case 120:
        s.powerMode = in.args[0].value;
        if (s.powerMode == 4) {
            ++s.resets;
            Act(s.pendingTypes.empty() ? "reset" : "boot");
        }
        break;
    case 214: s.rfSar = in.args[0].value; break;
    case 215: out.Value(0, s.rfSar); break;
    case 314: ++s.bootSwitches; Act("boot"); break;
    case 166: ++s.resets; Act("reset"); break;
    case 24: {
        std::array<uint32_t, 5> v{s.firmwareId, s.technology, s.carrier, s.region, s.gps};
        for (size_t i = 0; i < 5; ++i) out.Value(i, v[i]);
        break;
    }
    case 32: {
        if (!in.args[0].fileFound) {
            out.status = kStatusNoFile;
            break;
        }
        std::array<uint32_t, 5> v{s.firmwareId, s.technology, s.carrier, s.region, s.gps};
        for (size_t i = 0; i < 5; ++i) out.Value(i + 1, v[i]);
        break;
    }
    case 34: {
        std::u16string w = s.imageStore;
        w.push_back(0);
        out.Wide(1, w);
        break;
    }
    case 147: s.upgrades.push_back(in.args[0].wide); break;
    case 193: out.Value(0, s.barMode); break;
    case 194: s.barMode = 1; break;
    case 162:
    case 402:
    case 403: {
        if (s.preference.size() > in.args[0].value) {
            fail(kErrInvalidOperation);
            break;
        }
        out.Value(0, uint32_t(s.preference.size()));
        out.Bytes(1, s.preference);
        break;
    }
    case 164: {
        std::vector<uint8_t> list = StoredList(s);
        if (list.size() > in.args[0].value) {
            fail(kErrInvalidOperation);
            break;
        }
        out.Value(0, uint32_t(list.size()));
        out.Bytes(1, list);
        break;
    }
    case 163: {
        std::vector<PrefEntry> entries;
        if (!ParsePreference(in.args[1].bytes, &entries) || entries.empty()) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        bool force = in.args[2].value != 0;
        std::vector<uint8_t> need;
        for (auto &e : entries) {
            bool stored = std::any_of(s.images.begin(), s.images.end(),
                                      [&](const StoredImage &i) { return i.type == e.type && i.id == e.id; });
            if (force || !stored) need.push_back(e.type);
        }
        s.preference = in.args[1].bytes;
        s.pendingTypes = need;
        out.Value(4, uint32_t(need.size()));
        out.Bytes(5, need);
        break;
    }
    case 165: {
        std::vector<uint8_t> list = {1};
        list.insert(list.end(), in.args[1].bytes.begin(), in.args[1].bytes.end());
        std::vector<PrefEntry> e;
        if (!ParsePreference(list, &e)) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        auto it = std::find_if(s.images.begin(), s.images.end(),
                               [&](const StoredImage &i) { return i.type == e[0].type && i.id == e[0].id; });
        if (it == s.images.end()) {
            fail(kErrInvalidOperation);
            break;
        }
        s.images.erase(it);
        break;
    }
    case 404: {
        const CallIn::In &path = in.args[2];
        if (!path.present || !path.fileFound) {
            out.status = kStatusNoFile;
            break;
        }
        auto known = s.imageInfo.find(Lower(path.wide));
        ImageInfo info = known != s.imageInfo.end() ? known->second : InfoOf(path);
        out.Value(3, info.type);
        out.Bytes(4, std::vector<uint8_t>(info.id.begin(), info.id.end()));
        out.Value(5, uint32_t(path.bytes.size()));
        std::u16string w(info.build.begin(), info.build.end());
        out.Wide(7, w);
        break;
    }
    case 405:
        out.Value(0, s.updateResult);
        out.Value(1, s.updateImageType);
        out.Value(2, s.updateRefData);
        out.Value(3, uint32_t(std::min<size_t>(s.updateRefString.size(), in.args[3].value)));
        out.Bytes(4, std::vector<uint8_t>(s.updateRefString.begin(), s.updateRefString.end()));
        out.Value(5, uint32_t(std::min<size_t>(s.updateLog.size() + 1, in.args[5].value)));
        out.Text(6, s.updateLog);
        break;
    // card and PIN
    case 283: out.Value(0, s.ruimMode); out.Value(1, 0); break;
    case 317: {
        std::vector<uint8_t> r(2173, 0);
        r[2] = 0x00;  // slot 0, application 0
        r[3] = 0x00;
        r[8] = 1;
        size_t slot = 9, app = slot + 6;
        r[slot + 1] = 0;
        r[app + 262] = 0;
        r[app + 263] = s.pinState;
        r[app + 264] = s.pinRetries;
        r[app + 265] = s.pukRetries;
        out.Value(0, 0);
        out.Bytes(1, r);
        break;
    }
    case 318:
    case 320:
    case 321: {
        const CallIn::In &req = in.args[1];
        std::string pin = in.ordinal == 320 ? TextIn(req, 3, 2) : TextIn(req, 2, 1);
        if (s.pinState == 5) {
            fail(kErrPinPermBlocked);
        } else if (s.pinState == 4) {
            fail(kErrPinBlocked);
        } else if (pin != s.pin) {
            if (s.pinRetries) --s.pinRetries;
            if (s.pinRetries == 0) s.pinState = 4;
            fail(s.pinState == 4 ? kErrPinBlocked : kErrIncorrectPin);
        } else {
            s.pinRetries = 3;
            if (in.ordinal == 318) {
                if (s.pinState == 1) s.pinState = 2;
            } else if (in.ordinal == 320) {
                s.pinState = req.bytes.size() > 1 && req.bytes[1] ? 2 : 3;
            } else {
                s.pin = TextIn(req, 258, 257);
                if (s.pinState == 1) s.pinState = 2;
            }
        }
        retries(2);
        break;
    }
    case 319: {
        const CallIn::In &req = in.args[1];
        if (s.pinState == 5) {
            fail(kErrPinPermBlocked);
        } else if (TextIn(req, 2, 1) != s.puk) {
            if (s.pukRetries) --s.pukRetries;
            if (s.pukRetries == 0) s.pinState = 5;
            fail(s.pinState == 5 ? kErrPinPermBlocked : kErrIncorrectPin);
        } else {
            s.pin = TextIn(req, 258, 257);
            s.pinState = 2;
            s.pinRetries = 3;
            s.pukRetries = 10;
        }
        retries(2);
        break;
    }
    default: break;  // status 0, outputs untouched
    }
}

// ---------------------------------------------------------------- actions

void UlvoModule::AttachDevice(const std::shared_ptr<SimDevice> &device, kit::ids::DeviceType type) {
    std::lock_guard lk(m_);
    device_ = device;
    type_ = type;
}

void UlvoModule::SetBootPersonality(std::shared_ptr<Personality> p) {
    std::lock_guard lk(m_);
    bootPersonality_ = std::move(p);
}

void UlvoModule::OnAction(std::function<void(const char *)> fn) {
    std::lock_guard lk(m_);
    onAction_ = std::move(fn);
}

namespace {
struct ActionArgs {
    std::weak_ptr<SimDevice> device;
    kit::ids::DeviceType type;
    std::shared_ptr<Personality> boot;
    std::function<void(const char *)> onAction;
    const char *what;
    uint32_t leaveMs, returnMs;
};

DWORD WINAPI ActionThread(LPVOID p) {
    std::unique_ptr<ActionArgs> a(static_cast<ActionArgs *>(p));
    Sleep(a->leaveMs);
    if (auto dev = a->device.lock()) {
        if (std::strcmp(a->what, "boot") == 0) {
            auto boot = a->boot;
            if (!boot) {
                DownloadOptions o;
                o.type = a->type;
                boot = std::make_shared<DownloadModePersonality>(o);
            }
            dev->Reenumerate(ModuleDescriptors(a->type, kit::ids::Mode::Download), boot, a->returnMs);
        } else {
            dev->Reenumerate(a->returnMs);
        }
    }
    if (a->onAction) a->onAction(a->what);
    return 0;
}
}  // namespace

// Reset and boot switch leave the bus after the answer went out (m_ held).
void UlvoModule::Act(const char *what) {
    auto *a = new ActionArgs{device_, type_, bootPersonality_, onAction_, what, state_.leaveDelayMs, state_.returnDelayMs};
    // The module's own thread: it outlives the program whose call (on the
    // direct path, on the program's thread) made the module act.
    ce::kern::KernelModeScope kernel;
    HANDLE h = CreateThread(nullptr, 0, ActionThread, a, 0, nullptr);
    if (h)
        actionThreads_.push_back(h);
    else
        delete a;
}

void UlvoModule::WaitActions() {
    std::vector<void *> threads;
    {
        std::lock_guard lk(m_);
        threads.swap(actionThreads_);
    }
    for (void *h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

void UlvoModule::Indicate(uint16_t registration, const std::vector<uint32_t> &values,
                          const std::vector<std::string> &texts) {
    auto q = qmi_.lock();
    if (!q) return;
    std::vector<uint8_t> ord, args;
    PutU16(ord, registration);
    const Function *f = FindByOrdinal(registration);
    size_t v = 0, t = 0;
    if (f) {
        for (auto &a : HandlerArgsOf(*f)) {
            if (a.kind == Kind::Value) {
                PutU32(args, v < values.size() ? values[v] : 0);
                ++v;
            } else {
                std::string s = t < texts.size() ? texts[t] : std::string();
                ++t;
                PutU32(args, uint32_t(s.size()));
                args.insert(args.end(), s.begin(), s.end());
            }
        }
    }
    q->SendIndication(kService, qmi::kBroadcast, kMsgHandler, {{0x01, ord}, {0x02, args}});
}

// ---------------------------------------------------------------- direct path

class DirectLink::Client : public Transport {
public:
    explicit Client(std::shared_ptr<DirectLink> link) : link_(std::move(link)) {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Client() override {
        Close();
        CloseHandle(event_);
    }
    bool Open() override {
        auto q = link_->qmi_.lock();
        if (!q || !q->HasService(kService)) return false;
        {
            std::lock_guard lk(link_->m_);
            if (link_->removed_) return false;
        }
        // A client id of the vendor service, as CTL hands them out (taken
        // without the link's lock: the module's lock comes first).
        bool ok = q->With([&](qmi::ModuleState &st) {
            auto &used = st.clients[kService];
            if (used.size() >= st.clientLimit) return false;
            uint8_t id = st.lastClient[kService];
            do id = uint8_t(id % 254 + 1);
            while (used.count(id));
            used.insert(id);
            st.lastClient[kService] = id;
            client_ = id;
            return true;
        });
        if (!ok) return false;
        {
            std::lock_guard lk(link_->m_);
            if (!link_->removed_) {
                link_->clients_.push_back(this);
                open_ = true;
                return true;
            }
        }
        q->With([&](qmi::ModuleState &st) { st.clients[kService].erase(client_); });
        return false;
    }
    bool Send(const std::vector<uint8_t> &sdu) override {
        auto q = link_->qmi_.lock();
        {
            std::lock_guard lk(link_->m_);
            if (!q || !open_ || gone_) return false;
        }
        std::vector<uint8_t> msg = {qmi::kQmuxInterfaceType, uint8_t((sdu.size() + 5) & 0xFF),
                                    uint8_t((sdu.size() + 5) >> 8), 0x00, kService, client_};
        msg.insert(msg.end(), sdu.begin(), sdu.end());
        q->OnRequest(msg);
        return true;
    }
    int Receive(std::vector<uint8_t> *sdu) override {
        for (;;) {
            {
                std::lock_guard lk(link_->m_);
                if (!queue_.empty()) {
                    *sdu = std::move(queue_.front());
                    queue_.erase(queue_.begin());
                    return 1;
                }
                if (!open_ || gone_) return -1;
            }
            WaitForSingleObject(event_, INFINITE);
        }
    }
    void Close() override {
        bool release = false;
        {
            std::lock_guard lk(link_->m_);
            if (open_) {
                open_ = false;
                release = true;
                auto &c = link_->clients_;
                c.erase(std::remove(c.begin(), c.end(), this), c.end());
            }
        }
        SetEvent(event_);
        if (release)
            if (auto q = link_->qmi_.lock()) q->With([&](qmi::ModuleState &st) { st.clients[kService].erase(client_); });
    }

    // link m_ held
    void Push(std::vector<uint8_t> sdu) {
        queue_.push_back(std::move(sdu));
        SetEvent(event_);
    }
    void Gone() {
        gone_ = true;
        SetEvent(event_);
    }
    uint8_t id() const { return client_; }

private:
    std::shared_ptr<DirectLink> link_;
    HANDLE event_ = nullptr;
    uint8_t client_ = 0;
    bool open_ = false, gone_ = false;
    std::vector<std::vector<uint8_t>> queue_;
};

std::shared_ptr<DirectLink> DirectLink::Attach(const std::shared_ptr<qmi::QmiModule> &qmi) {
    std::shared_ptr<DirectLink> l(new DirectLink());
    l->qmi_ = qmi;
    qmi->SetTransport(l);
    return l;
}

DirectLink::~DirectLink() { Quiesce(); }

Transport *DirectLink::Make(void *context) {
    auto *self = static_cast<DirectLink *>(context);
    return new Client(self->shared_from_this());
}

bool DirectLink::UseFor(HMODULE library) {
    auto set = reinterpret_cast<SetTransportFn>(GetProcAddressA(library, "UlvoSimSetTransport"));
    if (!set) return false;
    set(&DirectLink::Make, this);
    return true;
}

void DirectLink::Deliver(qmi::Outgoing out) {
    const auto &b = out.bytes;
    if (b.size() < qmi::kQmuxHeaderSize) return;
    uint8_t service = b[4], client = b[5];
    std::vector<uint8_t> sdu(b.begin() + qmi::kQmuxHeaderSize, b.end());
    std::lock_guard lk(m_);
    if (removed_ || service != kService) return;
    for (Client *c : clients_)
        if (client == qmi::kBroadcast || c->id() == client) c->Push(sdu);
}

namespace {
struct Timer {
    uint32_t ms;
    std::function<void()> fn;
};
DWORD WINAPI TimerThread(LPVOID p) {
    std::unique_ptr<Timer> t(static_cast<Timer *>(p));
    Sleep(t->ms);
    t->fn();
    return 0;
}
}  // namespace

void DirectLink::Schedule(uint32_t delayMs, std::function<void()> fn) {
    auto *t = new Timer{delayMs, std::move(fn)};
    HANDLE h = CreateThread(nullptr, 0, TimerThread, t, 0, nullptr);
    std::lock_guard lk(m_);
    if (h)
        timers_.push_back(h);
    else
        delete t;
}

void DirectLink::Quiesce() {
    std::vector<void *> timers;
    {
        std::lock_guard lk(m_);
        timers.swap(timers_);
    }
    for (void *h : timers) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

void DirectLink::Remove() {
    std::lock_guard lk(m_);
    removed_ = true;
    for (Client *c : clients_) c->Gone();
}

void DirectLink::Restore() {
    std::lock_guard lk(m_);
    removed_ = false;
}

size_t DirectLink::OpenClients() const {
    std::lock_guard lk(m_);
    return clients_.size();
}

}  // namespace kit::sim::ulvo
