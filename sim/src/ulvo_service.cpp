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
    // Arguments are read in the order ArgsOf lists them, and out->args gets one slot per entry,
    // present or not. Position i therefore means the same argument here, in the answer's outputs
    // map and in HandleCall's registration loop.
    const auto &shape = ArgsOf(f);
    out->function = &f;
    out->ordinal = f.ordinal;
    out->args.assign(shape.size(), {});
    Reader r(in);
    auto wide = [&](std::u16string *w) {
        uint32_t n = 0;
        std::vector<uint8_t> b;
        // n counts UTF-16 units, not bytes, and is bounded before it is doubled. Units arrive low
        // byte first, so the bytes 41 00 become 'A'.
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
        // Plain values carry no presence byte. An 8-byte value comes as two words, low one first:
        // 2 then 1 gives 0x100000002.
        if (s.kind == Kind::Value) {
            a.present = true;
            uint32_t lo = 0, hi = 0;
            if (!r.U32(&lo) || (s.width == 8 && !r.U32(&hi))) return false;
            a.value = uint64_t(hi) << 32 | lo;
            continue;
        }
        // Every other kind starts with a presence byte, 0 or 1. An absent argument ends there, so
        // reading on for its payload would misalign all that follows.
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
        // A path brings its file along: the name, whether the file was found, then its content.
        // The content's length word is read even when the found flag is 0.
        case Kind::WidePath: {
            uint8_t found = 0;
            if (!wide(&a.wide) || !r.U8(&found) || found > 1 || !bytes(&a.bytes)) return false;
            a.fileFound = found != 0;
            break;
        }
        case Kind::InOut:
        case Kind::InPtr: {
            uint32_t v = 0;
            if (!r.U32(&v)) return false;
            a.value = v;
            break;
        }
        // Only the size of the caller's buffer travels in. EncodeOutputs writes the answer whole,
        // so the model or script that fills CallOut decides how this capacity is honoured.
        case Kind::OutBytes:
        case Kind::OutWide:
            if (!r.U32(&a.capacity)) return false;
            break;
        // Kinds such as Callback and Out send nothing beyond the presence byte.
        default: break;
        }
    }
    // Leftover bytes fail the call too, because they mean the two sides disagree on the argument
    // shape.
    return r.ok() && r.left() == 0;
}

std::vector<uint8_t> UlvoModule::EncodeOutputs(const Function &f, const CallIn &in, const CallOut &out) {
    // The layout is the status word, then for each output argument in shape order a written flag
    // and, if that is 1, the data. A status with one written 4-byte Out takes 4 + 1 + 4 = 9 bytes.
    const auto &shape = ArgsOf(f);
    std::vector<uint8_t> b;
    PutU32(b, out.status);
    for (size_t i = 0; i < shape.size(); ++i) {
        const Arg &s = shape[i];
        if (!s.IsOutput()) continue;
        auto it = out.outputs.find(i);
        // An output goes out only if the answer set it and the caller passed a place for it. A
        // script may thus fill outputs freely without checking which ones this caller asked for.
        bool written = it != out.outputs.end() && i < in.args.size() && in.args[i].present;
        PutU8(b, written);
        if (!written) continue;
        const Output &o = it->second;
        if (s.kind == Kind::Out || s.kind == Kind::InOut) {
            PutU32(b, uint32_t(o.value));
            if (s.width == 8) PutU32(b, uint32_t(o.value >> 32));
        } else if (s.kind == Kind::OutWide) {
            // The length is in UTF-16 units, as in DecodeInputs: "abc" is sent as 3 followed by
            // six bytes.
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
    // The handlers stay registered in the QMI module and hold only a weak reference, so they don't
    // keep this object alive. Once it is gone, its messages are answered with kErrInternal.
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

// Joins the action threads, so none that Act has listed calls the onAction callback after the
// module is destroyed.
UlvoModule::~UlvoModule() { WaitActions(); }

UlvoState UlvoModule::State() const {
    std::lock_guard lk(m_);
    return state_;
}

void UlvoModule::AddScript(UlvoScript s) {
    std::lock_guard lk(m_);
    // HandleCall tries scripts in the order they were added, so an earlier match hides a later
    // one.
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
        // Library 0 counts the ordinal in whichever library it was called.
        return c.ordinal == ordinal && (library == 0 || c.library == library);
    }));
}

void UlvoModule::ClearCalls() {
    std::lock_guard lk(m_);
    calls_.clear();
}

Reply UlvoModule::HandleStage(Exchange &ex) {
    // Arguments too long for one message arrive in pieces. Each Stage appends to the client's own
    // buffer, and the Call that follows adds the last piece and consumes it.
    const qmi::Tlv *t = ex.request.Find(0x01);
    if (!t) return Reply::Fail(qmi::kErrMalformedMessage);
    std::lock_guard lk(m_);
    auto &c = clients_[ex.request.client];
    // Up to 4,194,304 bytes may be staged. Going over discards the earlier pieces as well, so the
    // client has to start again from the first.
    if (c.staged.size() + t->value.size() > (1u << 22)) {
        c.staged.clear();
        return Reply::Fail(qmi::kErrMalformedMessage);
    }
    c.staged.insert(c.staged.end(), t->value.begin(), t->value.end());
    return Reply::Ok();
}

namespace {
std::vector<uint8_t> Part(const std::vector<uint8_t> &all, size_t off) {
    // An offset at or past the end yields an empty part. The last part is simply shorter: with
    // kChunk + 10 bytes, offset kChunk returns 10.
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
    // The staged bytes are taken before anything is checked, so a rejected call can't leave its
    // arguments in front of the next one's.
    std::vector<uint8_t> in = std::move(client.staged);
    client.staged.clear();
    if (!head || head->value.size() != 3 || !tail) return Reply::Fail(qmi::kErrMalformedMessage);
    in.insert(in.end(), tail->value.begin(), tail->value.end());
    // The head is the ordinal, low byte first, then the library: 71 00 is ordinal 113. The tail
    // must be there even when there is nothing to put in it.
    uint16_t ordinal = uint16_t(head->value[0] | head->value[1] << 8);
    uint8_t library = head->value[2];
    if (library != kLibApi && library != kLibRef) return Reply::Fail(qmi::kErrMalformedMessage);
    const Function *f = FindByOrdinal(ordinal, library);
    // A function found without an argument description can't be decoded, so it is refused here and
    // never reaches calls_.
    if (!f || !f->args) return Reply::Fail(kErrNotSupported);
    CallIn call;
    if (!DecodeInputs(*f, in, &call)) return Reply::Fail(qmi::kErrMalformedMessage);
    call.library = library;
    call.client = ex.request.client;
    // Recorded before any answer is made, so Calls and CountCalls include calls that a script or
    // model then fails, but not ones that didn't decode.
    calls_.push_back(call);

    CallOut out;
    std::vector<PendingIndication> ind;
    bool scripted = false;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        // A script with library 0 matches the ordinal in either library.
        if (it->ordinal != ordinal || (it->library && it->library != call.library)) continue;
        // A skipping script counts this call down and lets later scripts, or the model, answer it.
        // With skip 2 and times 1, a script passes over two matching calls, answers the third and
        // is removed.
        if (it->skip) {
            --it->skip;
            continue;
        }
        out = it->answer;
        // Copied out because the erase below destroys the script, and fn still has to run. It
        // starts from the script's canned answer and may change it, with m_ held.
        auto fn = it->fn;
        // Only a positive times is counted down; a script that starts at 0 stays until
        // ClearScripts.
        if (it->times > 0 && --it->times == 0) scripts_.erase(it);
        if (fn) fn(call, out);
        scripted = true;
        break;
    }
    if (!scripted) Model(call, out, ind);
    // Registrations are the module's to know whatever answered the call.
    const auto &shape = ArgsOf(*f);
    for (size_t i = 0; i < shape.size(); ++i) {
        // A successful call with a callback registers the ordinal for that library, and one with a
        // null callback unregisters it. A failed call leaves the registration as it was.
        if (shape[i].kind != Kind::Callback || out.status != 0) continue;
        if (call.args[i].present)
            state_.registrations[call.library].insert(ordinal);
        else
            state_.registrations[call.library].erase(ordinal);
    }
    // Indications the models raised go out after the answer.
    for (auto &p : ind) {
        std::vector<uint8_t> ord;
        PutU16(ord, p.registration);
        ex.Indicate(qmi::kBroadcast, kMsgHandler, {{0x01, ord}, {0x02, EncodeHandlerArgs(p.registration, p.values, p.texts)}});
    }
    // The whole answer is kept per client, while the reply carries its total length and first
    // part. The client gets the rest through Fetch before its next successful call replaces it.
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
    // An offset equal to the size is refused rather than answered with an empty part, so clients
    // must stop at the length Call reported. Before a first call even offset 0 fails.
    if (off >= c.outputs.size()) return Reply::Fail(qmi::kErrMalformedMessage);
    return Reply::Ok({{0x11, Part(c.outputs, off)}});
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
// The thread works from these copies and never touches the module. The device is weak so a pending
// action doesn't keep it alive; `what` is a bare pointer, so Act must be given a string that
// outlives the thread, such as a literal.
struct ActionArgs {
    std::weak_ptr<SimDevice> device;
    kit::ids::DeviceType type;
    std::shared_ptr<Personality> boot;
    std::function<void(const char *)> onAction;
    const char *what;
    uint32_t leaveMs, returnMs;
    uint64_t booking;  // the return, booked when the module answered
};

DWORD WINAPI ActionThread(LPVOID p) {
    std::unique_ptr<ActionArgs> a(static_cast<ActionArgs *>(p));
    // The delay gives the answer to the triggering call time to go out before the device leaves
    // the bus.
    Sleep(a->leaveMs);
    if (auto dev = a->device.lock()) {
        if (std::strcmp(a->what, "boot") == 0) {
            auto boot = a->boot;
            // Without a personality from SetBootPersonality, the device comes back with a default
            // download mode one for its type.
            if (!boot) {
                DownloadOptions o;
                o.type = a->type;
                boot = std::make_shared<DownloadModePersonality>(o);
            }
            dev->Reenumerate(ModuleDescriptors(a->type, kit::ids::Mode::Download), boot, a->returnMs, a->booking);
        } else {
            dev->Reenumerate(a->returnMs, a->booking);
        }
    }
    // Called on this thread after Reenumerate returns, and also when the device no longer exists.
    if (a->onAction) a->onAction(a->what);
    return 0;
}
}  // namespace

// Reset and boot switch leave the bus after the answer went out (m_ held).
// The return is booked now: an UnplugAll before the module leaves calls it off.
void UlvoModule::Act(const char *what) {
    auto *a = new ActionArgs{device_, type_, bootPersonality_, onAction_, what, state_.leaveDelayMs,
                             state_.returnDelayMs, ce::usb::BookReturn()};
    // The module's own thread: it outlives the program whose call (on the
    // direct path, on the program's thread) made the module act.
    ce::kern::KernelModeScope kernel;
    HANDLE h = CreateThread(nullptr, 0, ActionThread, a, 0, nullptr);
    // A started thread owns and frees the arguments; if none started, they are still ours to
    // delete.
    if (h)
        actionThreads_.push_back(h);
    else
        delete a;
}

void UlvoModule::WaitActions() {
    // The list is swapped out under the lock but waited on without it, so an onAction callback can
    // still call methods that take m_. Calling this from such a callback would make the thread
    // wait for itself.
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

std::vector<uint8_t> UlvoModule::EncodeHandlerArgs(uint16_t registration, const std::vector<uint64_t> &values,
                                                   const std::vector<std::string> &texts) {
    std::vector<uint8_t> args;
    const Function *f = FindByOrdinal(registration);
    // Values and texts are consumed by separate counters. For a handler taking value, text, value,
    // the inputs {5, 9} and {"ab"} are written as 5, "ab", 9. Missing entries become 0 or an empty
    // text, and an unknown registration gives no bytes.
    size_t v = 0, t = 0;
    if (!f) return args;
    for (auto &a : HandlerArgsOf(*f)) {
        if (a.kind == Kind::Value) {
            uint64_t x = v < values.size() ? values[v] : 0;
            ++v;
            PutU32(args, uint32_t(x));
            if (a.width == 8) PutU32(args, uint32_t(x >> 32));
        } else {
            std::string s = t < texts.size() ? texts[t] : std::string();
            ++t;
            PutU32(args, uint32_t(s.size()));
            args.insert(args.end(), s.begin(), s.end());
        }
    }
    return args;
}

void UlvoModule::Indicate(uint16_t registration, const std::vector<uint64_t> &values,
                          const std::vector<std::string> &texts) {
    // Sends to all clients without consulting the registrations, and does nothing once the QMI
    // module is gone.
    auto q = qmi_.lock();
    if (!q) return;
    std::vector<uint8_t> ord;
    PutU16(ord, registration);
    q->SendIndication(kService, qmi::kBroadcast, kMsgHandler, {{0x01, ord}, {0x02, EncodeHandlerArgs(registration, values, texts)}});
}

uint32_t UlvoModule::ReceiveSms(uint32_t storage, uint32_t format, const std::vector<uint8_t> &bytes) {
    uint32_t index;
    {
        // The message is stored before the indication goes out, so a client that reacts at once
        // finds it under the index it was told. The lock is dropped before sending.
        std::lock_guard lk(m_);
        SmsMessage m;
        m.storage = storage;
        m.index = index = state_.nextSmsIndex++;
        m.tag = 1;
        m.format = format;
        m.bytes = bytes;
        state_.sms.push_back(std::move(m));
    }
    Indicate(113, {storage, index});
    return index;
}

// ---------------------------------------------------------------- direct path

class DirectLink::Client : public Transport {
public:
    explicit Client(std::shared_ptr<DirectLink> link) : link_(std::move(link)) {
        // An auto-reset event stays signalled until a wait consumes it, so a Push just before
        // Receive waits isn't lost. Several pushes may merge into one signal, which is why Receive
        // looks at the queue before each wait.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Client() override {
        // The link keeps bare pointers to its open clients, so this one must be off that list
        // before it goes away.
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
            // Ids run from 1 to 254 and continue after the last one given: 5 leads to 6, and 254
            // wraps to 1. Ids in use are passed over, and the search ends only because the limit
            // check leaves one free, which needs a clientLimit of at most 254.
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
            // The link may have been removed while its lock was released, so this is checked again
            // in the same locked step that lists the client. If it was, the id is handed back
            // below.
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
        // The QMUX length counts everything after the interface type byte: its own two bytes,
        // flags, service, client and the SDU. A 7-byte SDU gives 12, sent as 0C 00, in a message
        // of 13 bytes.
        std::vector<uint8_t> msg = {qmi::kQmuxInterfaceType, uint8_t((sdu.size() + 5) & 0xFF),
                                    uint8_t((sdu.size() + 5) >> 8), 0x00, kService, client_};
        msg.insert(msg.end(), sdu.begin(), sdu.end());
        // Called without the link's lock, because Deliver takes that lock to queue what comes
        // back.
        q->OnRequest(msg);
        return true;
    }
    int Receive(std::vector<uint8_t> *sdu) override {
        for (;;) {
            {
                std::lock_guard lk(link_->m_);
                // Queued messages are handed out first, so answers that arrived before a close or
                // removal are still read; only then does -1 report the end.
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
            // Only the call that finds the client open gives the id back, so the destructor can
            // safely call Close again. The release itself waits until the link's lock is dropped,
            // to keep the lock order Open follows.
            if (open_) {
                open_ = false;
                release = true;
                auto &c = link_->clients_;
                c.erase(std::remove(c.begin(), c.end(), this), c.end());
            }
        }
        // Wakes a Receive blocked in its wait, which then sees the client closed.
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
        // Nothing clears this flag, so a client that saw a removal stays unusable even after
        // Restore, and a new one has to be made.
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
    // The context is the pointer UseFor registered. The new client shares ownership of the link,
    // so the link lives at least as long as its clients.
    auto *self = static_cast<DirectLink *>(context);
    return new Client(self->shared_from_this());
}

bool DirectLink::UseFor(HMODULE library) {
    // A library without this export is left untouched and reported as false. Otherwise it gets a
    // bare pointer to the link, which must stay alive for as long as the library may call Make.
    auto set = reinterpret_cast<SetTransportFn>(GetProcAddressA(library, "UlvoSimSetTransport"));
    if (!set) return false;
    set(&DirectLink::Make, this);
    return true;
}

void DirectLink::Deliver(qmi::Outgoing out) {
    const auto &b = out.bytes;
    if (b.size() < qmi::kQmuxHeaderSize) return;
    // These are the service and client bytes of the same header Send builds. Traffic for other
    // services, or while the link is removed, is dropped.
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
    // Each scheduled function gets a thread of its own, which owns the Timer. If the thread can't
    // be created, the function is dropped without running. Handles of finished timers stay listed
    // until Quiesce.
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
        // Waiting happens outside the lock, since a timer's function may need it, for instance to
        // deliver a message.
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
    // Wakes blocked receivers, but the clients stay listed, and counted by OpenClients, until each
    // one closes.
    for (Client *c : clients_) c->Gone();
}

void DirectLink::Restore() {
    std::lock_guard lk(m_);
    // Only lets new clients open again; it revives none of the old ones.
    removed_ = false;
}

size_t DirectLink::OpenClients() const {
    std::lock_guard lk(m_);
    return clients_.size();
}

}  // namespace kit::sim::ulvo
