// The library stand-ins "UlvoApi.dll" (libulvoapi.so) and
// "UlvoConnectionMgmt.dll" (libulvoconnectionmgmt.so, built with
// ULVO_REFERENCE: only the functions the manifest marks BOTH).
//
// Every export marshals its arguments by the manifest and carries the call to
// the module's vendor QMI service over a Transport (QMI1: unless a test set
// another with UlvoSimSetTransport; UlvoSimSetDisconnectDelay makes a
// disconnect linger after the module's answer). One call runs at a time
// (CancelPendingRequest alone does not wait for it: it ends the call in
// progress); a library-owned
// receiver thread reads the module's messages, and a library-owned handler
// thread calls the registered handlers (indications, device removal) with no
// lock held, so handlers may call the library again.
//
// Both threads belong to the process that connected (as a DLL's threads do):
// when that process ends they stop at their next platform call, so no
// platform call is made while `m` is held, and the process's end closes the
// connection it made and drops its handlers (its instance of the library is
// gone).
#include <windows.h>

#include <cstring>
#include <deque>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/platform.h"
#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_wire.h"

namespace kit::sim::ulvo {

Transport *MakeQmi1Transport();

namespace {

#ifdef ULVO_REFERENCE
constexpr uint8_t kThisLibrary = kLibRef;
#else
constexpr uint8_t kThisLibrary = kLibApi;
#endif
constexpr uint16_t kRemovalRegistration = 151;
constexpr uint16_t kCancelOrdinal = 177;  // CancelPendingRequest

struct Job {
    bool removal = false;
    uint16_t ordinal = 0;        // registration the indication is for
    std::vector<uint8_t> args;   // handler arguments (wire form)
};

struct State {
    std::mutex m;  // guards the fields below; never held across a wait or a handler
    CRITICAL_SECTION call;  // one call at a time (held across the module's answer)
    bool initialised = false;
    MakeTransport make = nullptr;
    void *makeContext = nullptr;
    DWORD disconnectDelayMs = 0;  // a disconnect lingers this long after the module's answer
    // connection
    Transport *transport = nullptr;
    HANDLE receiver = nullptr;
    DWORD owner = 0;  // process that made the connection (its threads run it)
    bool connected = false;
    bool closing = false;
    bool gone = false;
    uint16_t txId = 0;
    uint16_t waitTx = 0;
    bool answered = false;
    bool inCall = false;     // a call holds `call`
    bool cancelled = false;  // and was cancelled: its requests end with kStatusCancelled
    std::vector<uint8_t> answer;
    HANDLE answerEvent = nullptr;
    // handlers
    std::map<uint16_t, uintptr_t> handlers;
    std::deque<Job> jobs;
    HANDLE jobEvent = nullptr;
    HANDLE handlerThread = nullptr;
    DWORD handlerThreadId = 0;
    DWORD handlerOwner = 0;
    bool stop = false;
};

State &S() {
    static State s;
    return s;
}

void EndProcessInstance(DWORD pid);

void Init() {
    State &s = S();
    static std::once_flag hook;
    std::call_once(hook, [] { ce::AddProcessExitHook(EndProcessInstance); });
    {
        std::lock_guard lk(s.m);
        if (s.initialised) return;
    }
    HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, nullptr), job = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::lock_guard lk(s.m);
    if (s.initialised) {
        CloseHandle(answer);
        CloseHandle(job);
        return;
    }
    InitializeCriticalSection(&s.call);
    s.answerEvent = answer;
    s.jobEvent = job;
    s.initialised = true;
}

// ---- handler thread ----

// Calls a handler with `n` integer-class arguments (values extended to their
// width and sign by the manifest, pointers as they are).
template <size_t... I>
void CallWith(uintptr_t fn, const uintptr_t *a, std::index_sequence<I...>) {
    reinterpret_cast<void (*)(decltype((void)I, uintptr_t())...)>(fn)(a[I]...);
}
template <size_t... N>
bool CallN(uintptr_t fn, const std::vector<uintptr_t> &a, std::index_sequence<N...>) {
    return ((a.size() == N ? (CallWith(fn, a.data(), std::make_index_sequence<N>()), true) : false) || ...);
}
constexpr size_t kMaxHandlerArgs = 16;

uintptr_t Extend(uint64_t v, const Arg &arg) {
    if (arg.width == 8) return uintptr_t(v);
    if (arg.isSigned) {
        if (arg.width == 1) return uintptr_t(intptr_t(int8_t(v)));
        if (arg.width == 2) return uintptr_t(intptr_t(int16_t(v)));
        return uintptr_t(intptr_t(int32_t(v)));
    }
    if (arg.width == 1) return uintptr_t(uint8_t(v));
    if (arg.width == 2) return uintptr_t(uint16_t(v));
    return uintptr_t(uint32_t(v));
}

void RunHandler(uintptr_t fn, const Function &reg, const std::vector<uint8_t> &wire) {
    const auto &shape = HandlerArgsOf(reg);
    if (shape.size() > kMaxHandlerArgs) return;
    std::vector<uintptr_t> a;
    std::deque<std::vector<char>> texts;  // stable addresses
    Reader r(wire);
    for (auto &arg : shape) {
        if (arg.kind == Kind::Value) {
            uint64_t v = 0;
            if (arg.width == 8) {
                uint32_t lo = 0, hi = 0;
                r.U32(&lo);
                r.U32(&hi);
                v = uint64_t(hi) << 32 | lo;
            } else {
                uint32_t v32 = 0;
                r.U32(&v32);
                v = v32;
            }
            a.push_back(Extend(v, arg));
        } else {
            uint32_t n = 0;
            std::vector<uint8_t> bytes;
            if (!r.U32(&n) || !r.Take(n, &bytes)) bytes.clear();
            texts.emplace_back(bytes.begin(), bytes.end());
            texts.back().push_back(0);
            a.push_back(reinterpret_cast<uintptr_t>(texts.back().data()));
        }
    }
    if (!r.ok()) return;
    CallN(fn, a, std::make_index_sequence<kMaxHandlerArgs + 1>());
}

DWORD WINAPI HandlerThread(LPVOID) {
    State &s = S();
    for (;;) {
        WaitForSingleObject(s.jobEvent, INFINITE);
        for (;;) {
            Job job;
            uintptr_t fn = 0;
            {
                std::lock_guard lk(s.m);
                if (s.stop) return 0;
                if (s.jobs.empty()) break;
                job = std::move(s.jobs.front());
                s.jobs.pop_front();
                auto it = s.handlers.find(job.removal ? kRemovalRegistration : job.ordinal);
                if (it != s.handlers.end()) fn = it->second;
            }
            if (!fn) continue;  // cleared since
            if (job.removal) {
                reinterpret_cast<void (*)(uintptr_t)>(fn)(kRemovalCode);
            } else if (const Function *reg = FindByOrdinal(job.ordinal, kThisLibrary)) {
                RunHandler(fn, *reg, job.args);
            }
        }
    }
}

// The handler thread is started with the connection (s.call held, s.m not).
void StartHandlerThread(State &s) {
    {
        std::lock_guard lk(s.m);
        if (s.handlerThread) return;
    }
    DWORD id = 0;
    HANDLE th = CreateThread(nullptr, 0, HandlerThread, nullptr, 0, &id);
    std::lock_guard lk(s.m);
    s.handlerThread = th;
    s.handlerThreadId = id;
    s.handlerOwner = GetCurrentProcessId();
}

// ---- receiver thread ----

DWORD WINAPI ReceiverThread(LPVOID param) {
    State &s = S();
    auto *t = static_cast<Transport *>(param);
    std::vector<uint8_t> bytes;
    for (;;) {
        int got = t->Receive(&bytes);
        bool answered = false, queued = false;
        {
            std::lock_guard lk(s.m);
            if (got != 1) {
                if (!s.closing && s.transport == t) {
                    s.gone = true;
                    s.connected = false;
                    answered = true;
                    if (s.handlers.count(kRemovalRegistration)) {
                        Job j;
                        j.removal = true;
                        s.jobs.push_back(std::move(j));
                        queued = true;
                    }
                }
            } else if (Sdu sdu; DecodeSdu(bytes.data(), bytes.size(), &sdu)) {
                if (sdu.flags == 0x04) {
                    auto *ord = sdu.Find(0x01);
                    auto *args = sdu.Find(0x02);
                    if (sdu.msgId == kMsgHandler && ord && ord->size() >= 2) {
                        Job j;
                        j.ordinal = uint16_t((*ord)[0] | (*ord)[1] << 8);
                        if (args) j.args = *args;
                        if (s.handlers.count(j.ordinal)) {
                            s.jobs.push_back(std::move(j));
                            queued = true;
                        }
                    }
                } else if (sdu.txId == s.waitTx && !s.answered) {
                    s.answer = std::move(bytes);
                    s.answered = true;
                    answered = true;
                }
            }
        }
        // Platform calls only with no lock held: this thread stops in them
        // once its process ended.
        if (answered) SetEvent(s.answerEvent);
        if (queued) SetEvent(s.jobEvent);
        if (got != 1) return 0;
    }
}

// One request and its answer (s.call held). 0 or a library status.
uint32_t Request(State &s, uint16_t msgId, std::vector<Sdu::Tlv> tlvs, Sdu *answer) {
    Transport *t;
    Sdu req;
    // Reset before the request is marked: a cancel from then on wakes the wait below.
    ResetEvent(s.answerEvent);
    {
        std::lock_guard lk(s.m);
        if (s.cancelled) return kStatusCancelled;
        if (!s.connected || !s.transport) return s.gone ? kStatusDeviceGone : kStatusNotConnected;
        t = s.transport;
        req.txId = ++s.txId == 0 ? ++s.txId : s.txId;
        s.waitTx = req.txId;
        s.answered = false;
    }
    req.msgId = msgId;
    req.tlvs = std::move(tlvs);
    if (!t->Send(EncodeSdu(req))) return kStatusDeviceGone;
    DWORD w = WaitForSingleObject(s.answerEvent, kCallTimeoutMs);
    std::lock_guard lk(s.m);
    if (!s.answered) {
        s.waitTx = 0;
        if (s.cancelled) return kStatusCancelled;
        return s.gone ? kStatusDeviceGone : w == WAIT_TIMEOUT ? kStatusNoAnswer : kStatusDeviceGone;
    }
    if (!DecodeSdu(s.answer.data(), s.answer.size(), answer)) return kStatusBadAnswer;
    auto *res = answer->Find(0x02);
    if (!res || res->size() < 4) return kStatusBadAnswer;
    uint16_t result = uint16_t((*res)[0] | (*res)[1] << 8), error = uint16_t((*res)[2] | (*res)[3] << 8);
    if (result != 0) return 1000u + error;
    return 0;
}

// The whole call: inputs staged in chunks, outputs fetched in chunks.
uint32_t Exchange(State &s, uint16_t ordinal, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
    size_t off = 0;
    while (in.size() - off > kChunk) {
        Sdu a;
        uint32_t st = Request(s, kMsgStage, {{0x01, std::vector<uint8_t>(in.begin() + off, in.begin() + off + kChunk)}}, &a);
        if (st) return st;
        off += kChunk;
    }
    std::vector<uint8_t> head;
    PutU16(head, ordinal);
    PutU8(head, kThisLibrary);
    Sdu a;
    uint32_t st = Request(s, kMsgCall, {{0x01, head}, {0x02, std::vector<uint8_t>(in.begin() + off, in.end())}}, &a);
    if (st) return st;
    auto *len = a.Find(0x10);
    auto *part = a.Find(0x11);
    if (!len || len->size() != 4 || !part) return kStatusBadAnswer;
    uint32_t total = 0;
    Reader(*len).U32(&total);
    *out = *part;
    while (out->size() < total) {
        std::vector<uint8_t> o;
        PutU32(o, uint32_t(out->size()));
        Sdu f;
        st = Request(s, kMsgFetch, {{0x01, o}}, &f);
        if (st) return st;
        auto *more = f.Find(0x11);
        if (!more || more->empty()) return kStatusBadAnswer;
        out->insert(out->end(), more->begin(), more->end());
    }
    if (out->size() != total) return kStatusBadAnswer;
    return 0;
}

// ---- marshalling ----

// Values behind the callers' pointers are read and written by their width
// (callers' variables need no alignment beyond their own type's).
uint32_t ReadWidth(uintptr_t p, uint8_t width) {
    if (width == 1) return *reinterpret_cast<const uint8_t *>(p);
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void *>(p), width == 2 ? 2 : 4);
    return v;
}
void WriteWidth(uintptr_t p, uint8_t width, uint64_t v) {
    if (width == 1) {
        *reinterpret_cast<uint8_t *>(p) = uint8_t(v);
    } else if (width == 2) {
        uint16_t w = uint16_t(v);
        std::memcpy(reinterpret_cast<void *>(p), &w, 2);
    } else if (width == 8) {
        std::memcpy(reinterpret_cast<void *>(p), &v, 8);
    } else {
        uint32_t w = uint32_t(v);
        std::memcpy(reinterpret_cast<void *>(p), &w, 4);
    }
}
uint32_t Mask(uintptr_t v, uint8_t width) {
    return width == 1 ? uint32_t(v & 0xFF) : width == 2 ? uint32_t(v & 0xFFFF) : uint32_t(v);
}
void PutU64(std::vector<uint8_t> &b, uint64_t v) {
    PutU32(b, uint32_t(v));
    PutU32(b, uint32_t(v >> 32));
}

// The value an argument gives as a size (its in value for an in/out scalar).
uint32_t SizeValue(const std::vector<Arg> &shape, const uintptr_t *a, int k) {
    const Arg &src = shape[size_t(k)];
    if (src.kind == Kind::Value) return Mask(a[k], src.width);
    return a[k] ? ReadWidth(a[k], src.width) : 0;
}

uint32_t Capacity(const std::vector<Arg> &shape, const uintptr_t *a, const Arg &arg) {
    uint64_t c = arg.sizeFrom >= 0 ? uint64_t(SizeValue(shape, a, arg.sizeFrom)) * arg.element : arg.fixed;
    return uint32_t(std::min<uint64_t>(c, 1u << 24));
}

void PutBytes(std::vector<uint8_t> &b, const void *p, size_t n) {
    PutU32(b, uint32_t(n));
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
}

// A wide text: up to its terminator, or `count` characters when the manifest gives a length.
void PutWide(std::vector<uint8_t> &b, const WCHAR *w, int64_t count = -1) {
    size_t n = 0;
    if (count >= 0)
        n = size_t(std::min<int64_t>(count, 32768));
    else
        while (n < 32768 && w[n]) ++n;
    PutU32(b, uint32_t(n));
    for (size_t i = 0; i < n; ++i) PutU16(b, uint16_t(w[i]));
}

std::vector<uint8_t> MarshalInputs(const std::vector<Arg> &shape, const uintptr_t *a) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < shape.size(); ++i) {
        const Arg &arg = shape[i];
        uintptr_t v = a[i];
        switch (arg.kind) {
        case Kind::Value:
            if (arg.width == 8)
                PutU64(b, uint64_t(v));
            else
                PutU32(b, Mask(v, arg.width));
            break;
        case Kind::Text:
            PutU8(b, v != 0);
            if (v) PutBytes(b, reinterpret_cast<const char *>(v), strnlen(reinterpret_cast<const char *>(v), 65536));
            break;
        case Kind::WideText:
            PutU8(b, v != 0);
            if (v)
                PutWide(b, reinterpret_cast<const WCHAR *>(v),
                        arg.sizeFrom >= 0 ? int64_t(SizeValue(shape, a, arg.sizeFrom)) : -1);
            break;
        case Kind::WidePath: {
            PutU8(b, v != 0);
            if (!v) break;
            PutWide(b, reinterpret_cast<const WCHAR *>(v));
            HANDLE f = CreateFileW(reinterpret_cast<LPCWSTR>(v), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   0, nullptr);
            std::vector<uint8_t> head(1024);
            DWORD got = 0;
            bool found = f != INVALID_HANDLE_VALUE;
            if (found) {
                if (!ReadFile(f, head.data(), DWORD(head.size()), &got, nullptr)) got = 0;
                CloseHandle(f);
            }
            PutU8(b, found);
            PutBytes(b, head.data(), got);
            break;
        }
        case Kind::InBytes: {
            PutU8(b, v != 0);
            if (v) PutBytes(b, reinterpret_cast<const void *>(v), Capacity(shape, a, arg));
            break;
        }
        case Kind::Pointer:
        case Kind::Out:
        case Kind::Callback: PutU8(b, v != 0); break;
        case Kind::InOut:
        case Kind::InPtr:
            PutU8(b, v != 0);
            if (v) PutU32(b, ReadWidth(v, arg.width));
            break;
        case Kind::OutBytes:
        case Kind::OutWide:
            PutU8(b, v != 0);
            if (v) PutU32(b, Capacity(shape, a, arg));
            break;
        }
    }
    return b;
}

// Writes the outputs; capacities are taken from the arguments as they were at the call.
uint32_t UnmarshalOutputs(const std::vector<Arg> &shape, const uintptr_t *a, const std::vector<uint32_t> &caps,
                          const std::vector<uint8_t> &out) {
    Reader r(out);
    uint32_t status = 0;
    if (!r.U32(&status)) return kStatusBadAnswer;
    for (size_t i = 0; i < shape.size(); ++i) {
        const Arg &arg = shape[i];
        if (!arg.IsOutput()) continue;
        uint8_t written = 0;
        if (!r.U8(&written)) return kStatusBadAnswer;
        if (!written) continue;
        if (arg.kind == Kind::Out || arg.kind == Kind::InOut) {
            uint32_t lo = 0, hi = 0;
            if (!r.U32(&lo) || (arg.width == 8 && !r.U32(&hi))) return kStatusBadAnswer;
            if (a[i]) WriteWidth(a[i], arg.width, uint64_t(hi) << 32 | lo);
            continue;
        }
        uint32_t n = 0;
        std::vector<uint8_t> bytes;
        size_t unit = arg.kind == Kind::OutWide ? 2 : 1;
        if (!r.U32(&n) || !r.Take(size_t(n) * unit, &bytes)) return kStatusBadAnswer;
        if (!a[i]) continue;
        size_t keep = std::min<size_t>(n, caps[i]);
        if (unit == 1) {
            if (keep) std::memcpy(reinterpret_cast<void *>(a[i]), bytes.data(), keep);
        } else {
            auto *w = reinterpret_cast<WCHAR *>(a[i]);
            for (size_t c = 0; c < keep; ++c) w[c] = WCHAR(bytes[2 * c] | bytes[2 * c + 1] << 8);
        }
    }
    return status;
}

// ---- connection ----

// A connection taken out of the state, to be closed once the call lock is
// let go: closing its QMI1: handle may free the driver's library (the last
// handle of a device that went away), which takes the loader's lock, and the
// loader holds that lock while this library's DllMain takes the call lock.
struct Detached {
    Transport *transport = nullptr;
    HANDLE receiver = nullptr;
};
Detached DetachConnection(State &s);
void FinishClose(Detached d);

uint32_t OpenConnection(State &s, Detached *stale) {  // s.call held
    Transport *t = nullptr;
    bool wentAway;
    {
        std::lock_guard lk(s.m);
        if (s.connected) return 0;
        wentAway = s.transport != nullptr;  // the module went away: end that connection first
    }
    if (wentAway) *stale = DetachConnection(s);
    {
        std::lock_guard lk(s.m);
        t = s.make ? s.make(s.makeContext) : MakeQmi1Transport();
    }
    if (!t) return kStatusNotConnected;
    if (!t->Open()) {
        delete t;
        return kStatusNotConnected;
    }
    StartHandlerThread(s);
    {
        std::lock_guard lk(s.m);
        s.transport = t;
        s.connected = true;
        s.closing = false;
        s.gone = false;
        s.owner = GetCurrentProcessId();
    }
    HANDLE rx = CreateThread(nullptr, 0, ReceiverThread, t, 0, nullptr);
    std::lock_guard lk(s.m);
    s.receiver = rx;
    return 0;
}

// No call uses the connection once it is out of the state (s.call held):
// only its receiver thread still reads it, until FinishClose (s.call not
// held) closes it and waits for that thread. A receiver that outlives a new
// connection leaves it alone (it is no longer s.transport).
Detached TakeConnectionLocked(State &s) {  // s.m held
    Detached d{s.transport, s.receiver};
    s.closing = true;
    s.connected = false;
    s.transport = nullptr;
    s.receiver = nullptr;
    return d;
}

Detached DetachConnection(State &s) {
    std::lock_guard lk(s.m);
    return TakeConnectionLocked(s);
}

void FinishClose(Detached d) {
    if (d.transport) d.transport->Close();
    if (d.receiver) {
        WaitForSingleObject(d.receiver, INFINITE);
        CloseHandle(d.receiver);
    }
    delete d.transport;
}

// A process ended: the connection it made and the threads it ran the library
// on end with it (they were told to stop; they stop at their next platform
// call or when the closed transport lets them go), and so do its handlers.
void EndProcessInstance(DWORD pid) {
    State &s = S();
    Detached d;
    HANDLE th = nullptr;
    {
        std::lock_guard lk(s.m);
        if (!s.initialised) return;
        if (s.transport && s.owner == pid) {
            d = TakeConnectionLocked(s);
            s.handlers.clear();
            s.jobs.clear();
        }
        if (s.handlerThread && s.handlerOwner == pid) {
            th = s.handlerThread;
            s.handlerThread = nullptr;
            s.handlers.clear();
            s.jobs.clear();
        }
    }
    // The transport goes only after the handler thread: a handler may be
    // inside a call that still holds it.
    if (d.transport) d.transport->Close();
    for (HANDLE h : {d.receiver, th}) {
        if (!h) continue;
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    delete d.transport;
}

// CancelPendingRequest: taken without the call lock, so the canceller never
// waits for the call in progress. That call ends with kStatusCancelled at
// once (its request's answer, should it still come, is dropped); with no call
// in progress there is nothing to end.
uint32_t CancelPending(State &s) {
    bool pending;
    {
        std::lock_guard lk(s.m);
        pending = s.inCall;
        if (pending) {
            s.cancelled = true;
            s.waitTx = 0;
        }
    }
    if (pending) SetEvent(s.answerEvent);
    return 0;
}

uint32_t Call(uint16_t ordinal, const uintptr_t *a) {
    Init();
    State &s = S();
    const Function *f = FindByOrdinal(ordinal, kThisLibrary);
    if (!f) return kStatusBadArgument;
    if (!f->args) return kStatusPlaceholder;
    if (ordinal == kCancelOrdinal) return CancelPending(s);
    const auto &shape = ArgsOf(*f);
    bool connect = ordinal == 84 || ordinal == 401;
    bool disconnect = ordinal == 85;
    auto mark = [&s](bool inCall) {
        std::lock_guard lk(s.m);
        s.inCall = inCall;
        s.cancelled = false;
    };
    EnterCriticalSection(&s.call);
    mark(true);
    Detached stale;
    if (connect) {
        uint32_t st = OpenConnection(s, &stale);
        if (st) {
            mark(false);
            LeaveCriticalSection(&s.call);
            FinishClose(stale);
            return st;
        }
    }
    // A cleared registration ends at once (no handler call after the clear returns).
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i].kind != Kind::Callback || a[i]) continue;
        std::lock_guard lk(s.m);
        s.handlers.erase(ordinal);
    }
    std::vector<uint32_t> caps(shape.size(), 0);
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i].kind == Kind::OutBytes || shape[i].kind == Kind::OutWide) caps[i] = Capacity(shape, a, shape[i]);
    std::vector<uint8_t> out;
    uint32_t st = Exchange(s, ordinal, MarshalInputs(shape, a), &out);
    if (st == 0) st = UnmarshalOutputs(shape, a, caps, out);
    // A handler counts as registered once the module took the registration.
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i].kind != Kind::Callback || !a[i] || st != 0) continue;
        std::lock_guard lk(s.m);
        s.handlers[ordinal] = a[i];
    }
    if (disconnect) {
        DWORD linger;
        {
            std::lock_guard lk(s.m);
            linger = s.disconnectDelayMs;
        }
        // A platform wait: the device's time goes on while the call lingers.
        if (linger) Sleep(linger);
    }
    Detached closed;
    if (disconnect || (connect && st != 0)) closed = DetachConnection(s);
    mark(false);
    LeaveCriticalSection(&s.call);
    FinishClose(stale);
    FinishClose(closed);
    return st;
}

}  // namespace

// Called when the library is unloaded: ends the connection and the threads.
void Shutdown() {
    State &s = S();
    if (!s.initialised) return;
    EnterCriticalSection(&s.call);
    Detached d = DetachConnection(s);
    LeaveCriticalSection(&s.call);
    FinishClose(d);
    HANDLE th;
    {
        std::lock_guard lk(s.m);
        s.stop = true;
        th = s.handlerThread;
        s.handlerThread = nullptr;
        s.handlers.clear();
        s.jobs.clear();
        SetEvent(s.jobEvent);
    }
    if (th) {
        if (GetCurrentThreadId() != s.handlerThreadId) WaitForSingleObject(th, INFINITE);
        CloseHandle(th);
    }
    CloseHandle(s.answerEvent);
    CloseHandle(s.jobEvent);
    DeleteCriticalSection(&s.call);
    // The library stays mapped (its exit hook): the next load starts afresh.
    std::lock_guard lk(s.m);
    s.make = nullptr;
    s.makeContext = nullptr;
    s.disconnectDelayMs = 0;
    s.stop = false;
    s.gone = false;
    s.closing = false;
    s.owner = s.handlerOwner = 0;
    s.initialised = false;
}

}  // namespace kit::sim::ulvo

// ---- exports ----

#define ULVO_P0
#define ULVO_P1 uintptr_t a0
#define ULVO_P2 ULVO_P1, uintptr_t a1
#define ULVO_P3 ULVO_P2, uintptr_t a2
#define ULVO_P4 ULVO_P3, uintptr_t a3
#define ULVO_P5 ULVO_P4, uintptr_t a4
#define ULVO_P6 ULVO_P5, uintptr_t a5
#define ULVO_P7 ULVO_P6, uintptr_t a6
#define ULVO_P8 ULVO_P7, uintptr_t a7
#define ULVO_P9 ULVO_P8, uintptr_t a8
#define ULVO_P10 ULVO_P9, uintptr_t a9
#define ULVO_P11 ULVO_P10, uintptr_t a10
#define ULVO_P12 ULVO_P11, uintptr_t a11
#define ULVO_P13 ULVO_P12, uintptr_t a12
#define ULVO_P14 ULVO_P13, uintptr_t a13
#define ULVO_P15 ULVO_P14, uintptr_t a14
#define ULVO_P16 ULVO_P15, uintptr_t a15
#define ULVO_P17 ULVO_P16, uintptr_t a16
#define ULVO_P18 ULVO_P17, uintptr_t a17
#define ULVO_P19 ULVO_P18, uintptr_t a18
#define ULVO_P20 ULVO_P19, uintptr_t a19
#define ULVO_A0 0
#define ULVO_A1 a0
#define ULVO_A2 ULVO_A1, a1
#define ULVO_A3 ULVO_A2, a2
#define ULVO_A4 ULVO_A3, a3
#define ULVO_A5 ULVO_A4, a4
#define ULVO_A6 ULVO_A5, a5
#define ULVO_A7 ULVO_A6, a6
#define ULVO_A8 ULVO_A7, a7
#define ULVO_A9 ULVO_A8, a8
#define ULVO_A10 ULVO_A9, a9
#define ULVO_A11 ULVO_A10, a10
#define ULVO_A12 ULVO_A11, a11
#define ULVO_A13 ULVO_A12, a12
#define ULVO_A14 ULVO_A13, a13
#define ULVO_A15 ULVO_A14, a14
#define ULVO_A16 ULVO_A15, a15
#define ULVO_A17 ULVO_A16, a16
#define ULVO_A18 ULVO_A17, a17
#define ULVO_A19 ULVO_A18, a18
#define ULVO_A20 ULVO_A19, a19

// Gate by library: the reference library exports the BOTH and REF lines.
#define ULVO_IN_BOTH(x) x
#ifdef ULVO_REFERENCE
#define ULVO_IN_API(x)
#define ULVO_IN_REF(x) x
#else
#define ULVO_IN_API(x) x
#define ULVO_IN_REF(x)
#endif

#define ULVO_FN(ord, name, arity, args, handler, libs, callers) ULVO_IN_##libs(ULVO_DEFINE_##arity(ord, name))
#define ULVO_BODY(ord, name, P, A)                                 \
    extern "C" CE_API ULONG name(P) {                              \
        const uintptr_t a[] = {A};                                 \
        return kit::sim::ulvo::Call(ord, a);                       \
    }
#define ULVO_DEFINE_0(ord, name) \
    extern "C" CE_API ULONG name() { return kit::sim::ulvo::Call(ord, nullptr); }
// A placeholder (arguments nullptr) is exported with no arguments; Call answers it.
#define ULVO_DEFINE_N(ord, name, n) ULVO_BODY(ord, name, ULVO_P##n, ULVO_A##n)
#define ULVO_DEFINE_1(o, n) ULVO_DEFINE_N(o, n, 1)
#define ULVO_DEFINE_2(o, n) ULVO_DEFINE_N(o, n, 2)
#define ULVO_DEFINE_3(o, n) ULVO_DEFINE_N(o, n, 3)
#define ULVO_DEFINE_4(o, n) ULVO_DEFINE_N(o, n, 4)
#define ULVO_DEFINE_5(o, n) ULVO_DEFINE_N(o, n, 5)
#define ULVO_DEFINE_6(o, n) ULVO_DEFINE_N(o, n, 6)
#define ULVO_DEFINE_7(o, n) ULVO_DEFINE_N(o, n, 7)
#define ULVO_DEFINE_8(o, n) ULVO_DEFINE_N(o, n, 8)
#define ULVO_DEFINE_9(o, n) ULVO_DEFINE_N(o, n, 9)
#define ULVO_DEFINE_10(o, n) ULVO_DEFINE_N(o, n, 10)
#define ULVO_DEFINE_11(o, n) ULVO_DEFINE_N(o, n, 11)
#define ULVO_DEFINE_12(o, n) ULVO_DEFINE_N(o, n, 12)
#define ULVO_DEFINE_13(o, n) ULVO_DEFINE_N(o, n, 13)
#define ULVO_DEFINE_14(o, n) ULVO_DEFINE_N(o, n, 14)
#define ULVO_DEFINE_15(o, n) ULVO_DEFINE_N(o, n, 15)
#define ULVO_DEFINE_16(o, n) ULVO_DEFINE_N(o, n, 16)
#define ULVO_DEFINE_17(o, n) ULVO_DEFINE_N(o, n, 17)
#define ULVO_DEFINE_18(o, n) ULVO_DEFINE_N(o, n, 18)
#define ULVO_DEFINE_19(o, n) ULVO_DEFINE_N(o, n, 19)
#define ULVO_DEFINE_20(o, n) ULVO_DEFINE_N(o, n, 20)

#include "manifest.def"
#undef ULVO_FN

// The ordinal table: every function this library exports.
#undef ULVO_FN
#define ULVO_ORD_ENTRY(ord, name) {ord, #name},
#define ULVO_FN(ord, name, arity, args, handler, libs, callers) ULVO_IN_##libs(ULVO_ORD_ENTRY(ord, name))
extern "C" CE_API const CeOrdinalExport ce_ordinal_table[] = {
#include "manifest.def"
    {0, nullptr}};
#undef ULVO_FN

// Test hook: the transport each connect makes (null: QMI1:).
extern "C" CE_API void UlvoSimSetTransport(kit::sim::ulvo::MakeTransport make, void *context) {
    kit::sim::ulvo::Init();
    auto &s = kit::sim::ulvo::S();
    std::lock_guard lk(s.m);
    s.make = make;
    s.makeContext = context;
}

// Test hook: every disconnect ends `ms` after the module answered it (a
// library slow to let go of a module that is resetting); 0: at once.
extern "C" CE_API void UlvoSimSetDisconnectDelay(DWORD ms) {
    kit::sim::ulvo::Init();
    auto &s = kit::sim::ulvo::S();
    std::lock_guard lk(s.m);
    s.disconnectDelayMs = ms;
}

extern "C" CE_API BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) kit::sim::ulvo::Shutdown();
    return TRUE;
}
