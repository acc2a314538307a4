/*
 * Simulates the diagnostic serial port of a USB module in six modes. Host bytes reach Impl::Feed,
 * which runs the current mode's step function until nothing more can be taken; each step fills an
 * Outcome with answers and, if needed, a request to leave the bus. Deliver sends the answers and
 * lets the leaver ticker carry out the departure, while the other ticker repeats the Sahara
 * greeting. Scripted rules can replace an answer or break off a transfer. Impl::m guards the
 * engine and its records and is released before data is sent or the device re-enumerates.
 */
#include "kit/sim/serial_protocols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "kit/sim/module_frames.h"
#include "kit/sim/profiles.h"

namespace kit::sim {

using namespace frames;
using serial::Mode;
using kit::ids::DeviceType;

namespace serial {

const char *ModeName(Mode mode) {
    switch (mode) {
    case Mode::Application: return "Application";
    case Mode::BootHold: return "BootHold";
    case Mode::Streaming: return "Streaming";
    case Mode::FastDownload: return "FastDownload";
    case Mode::Sahara: return "Sahara";
    case Mode::Hip: return "Hip";
    }
    return "?";
}

Mode EmergencyMode(DeviceType type) {
    // Two device types fall back to Sahara; every other type falls back to BootHold.
    return type == DeviceType::T9x25 || type == DeviceType::T9x30 ? Mode::Sahara : Mode::BootHold;
}

namespace sdp {
std::vector<uint8_t> LogMessage(const std::string &text) {
    std::vector<uint8_t> p(text.begin(), text.end());
    p.push_back('\n');
    return frames::Frame(kLog, p);
}
std::vector<uint8_t> ErrorMessage(uint32_t code, const std::string &text) {
    return frames::Frame(kError, streaming::ErrorMessage(code, text));
}
}  // namespace sdp

namespace sahara {
// Each word is written lowest byte first: {1, 48} becomes 01 00 00 00 30 00 00 00.
std::vector<uint8_t> Packet(const std::vector<uint32_t> &words) {
    std::vector<uint8_t> p;
    for (uint32_t w : words) PutLe32(p, w);
    return p;
}
}  // namespace sahara

}  // namespace serial

// Plans reads that cover the image without gaps or overlap: a first piece of at most 0x50 bytes,
// then four uneven sizes in turn, the last one cut to fit. A size of 0x2000 gives (0, 0x50),
// (0x50, 0x1000), (0x1050, 0x7F3) and (0x1843, 0x7BD). Size zero gives no reads.
std::vector<std::pair<uint32_t, uint32_t>> DefaultSaharaReads(uint32_t size) {
    std::vector<std::pair<uint32_t, uint32_t>> plan;
    if (size == 0) return plan;
    uint32_t first = std::min<uint32_t>(0x50, size);
    plan.push_back({0, first});
    static const uint32_t kPieces[] = {0x1000, 0x7F3, 0x2345, 0x11};
    uint32_t at = first;
    for (size_t i = 0; at < size; ++i) {
        uint32_t n = std::min(kPieces[i % 4], size - at);
        plan.push_back({at, n});
        at += n;
    }
    return plan;
}

// Joins the header that came with the open request and the data that followed it, in the order of
// the original image.
std::vector<uint8_t> ReceivedImage::Whole() const {
    std::vector<uint8_t> w = header;
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

namespace {

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Writes a field of exactly n bytes, cutting longer text and padding shorter text with zeros: "ab"
// with n = 4 gives 61 62 00 00. Text that fills the field has no terminator.
void PutText(std::vector<uint8_t> &v, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) v.push_back(i < s.size() ? uint8_t(s[i]) : 0);
}

}  // namespace

// Sends the module's own words on a timer: one platform thread per stay on
// the bus (kernel waits, so the virtual clock drives it).
class SerialModule::Ticker {
public:
    using Fn = std::function<bool(bool last)>;  // false: stop; `last`: no further call follows
    // Calls `fn` at once and then every `periodMs`, `times` calls at most
    // (-1: until it returns false or Stop).
    void Start(uint32_t periodMs, int times, Fn fn) {
        std::lock_guard lk(m_);
        // The old thread must have ended before the fields below change, as it reads them without
        // the lock.
        StopLocked();
        fn_ = std::move(fn);
        periodMs_ = periodMs;
        times_ = times;
        ce::kern::KernelModeScope kernel;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    }
    void Stop() {
        std::lock_guard lk(m_);
        StopLocked();
    }
    ~Ticker() { Stop(); }

private:
    // Waits for a running callback to return, so the caller must hold no lock that the callback
    // takes, above all Impl::m. A thread that ended by itself still has its handles closed here.
    // Clearing the handles makes a repeated Stop harmless.
    void StopLocked() {
        if (!thread_) return;
        ce::kern::KernelModeScope kernel;
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(stop_);
        thread_ = stop_ = nullptr;
    }
    static DWORD WINAPI Main(LPVOID p) {
        auto *self = static_cast<Ticker *>(p);
        for (int i = 0; self->times_ < 0 || i < self->times_; ++i) {
            // With times_ = 3 the calls get last = false, false, true. With -1 it stays false, so
            // such a callback has to end the series itself or be stopped.
            if (!self->fn_(i + 1 == self->times_)) break;
            if (self->periodMs_ == 0) break;
            // A timeout means that the period has passed and the next call is due. A signalled
            // stop_ ends the wait at once, so Stop does not sit out a long period.
            if (WaitForSingleObject(self->stop_, self->periodMs_) != WAIT_TIMEOUT) break;
        }
        return 0;
    }
    std::mutex m_;  // Start and Stop (the thread reads the fields set before it started)
    Fn fn_;
    uint32_t periodMs_ = 0;
    int times_ = 1;
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
};

// What one step of the engine produced: writes for bulk IN and what happens
// to the module afterwards.
struct SerialModule::Outcome {
    std::vector<std::vector<uint8_t>> in;
    enum class Then { Stay, Reenumerate, Pull } then = Then::Stay;
    Mode next = Mode::Application;
};

// The largest image (or programmer memory span) the module keeps.
constexpr uint64_t kMaxImage = 64u << 20;

// Where a Status rule writes its value in an answer's payload.
struct StatusAt {
    // A negative offset means that the answer has no status field, and a Status rule then leaves
    // the payload as it is.
    int offset = -1;
    int width = 2;
    bool bigEndian = false;
};

// The protocol engine without any USB access. Its methods do not lock, so whoever calls them must
// hold m for the whole call.
struct SerialModule::Impl {
    explicit Impl(const SerialModuleOptions &o) : opt(o), mode(o.start) {}

    // Refers to the options of the owning SerialModule, which must outlive this object.
    const SerialModuleOptions &opt;
    mutable std::mutex m;
    Mode mode;
    bool leaving = false;  // the module is about to leave the bus: bytes are ignored
    std::vector<SerialRule> rules;

    // Recorder.
    std::vector<SerialRequest> requests;
    std::vector<std::vector<uint8_t>> answers;
    std::vector<std::string> events;
    SerialCounts counts;
    std::deque<ReceivedImage> images;  // stable addresses for `open`
    std::map<uint32_t, std::vector<uint8_t>> memory;  // DMSS writes by address
    uint32_t goAddress = 0;
    std::vector<uint8_t> saharaImage;
    std::vector<uint8_t> partitionTable;
    // Stays -1 until a security mode command has been accepted.
    int securityMode = -1;

    // Per-mode engine state (reset when a mode is entered).
    FlagSplitter split{8192};
    enum class St { Idle, Opened, Data, Resync, HelloSent, SaharaData, SaharaEnd, SaharaDone, SaharaError } st = St::Idle;
    ReceivedImage *open = nullptr;  // the streaming or fast download image being written
    uint32_t expected = 0;          // streaming data bytes still to come / Sahara bytes of this read
    size_t readIndex = 0;           // Sahara read plan position
    std::vector<std::pair<uint32_t, uint32_t>> plan;
    uint32_t saharaGot = 0;
    bool hostSpoke = false;         // Sahara: the host sent something since attach

    void Event(std::string e) { events.push_back(std::move(e)); }

    // Bytes already received stay: in-place switches hand them to the new mode.
    void Enter(Mode m) {
        mode = m;
        // In Sahara the module greets first, so the engine starts out waiting for the hello
        // response; the other modes wait for a request.
        st = (m == Mode::Sahara) ? St::HelloSent : St::Idle;
        open = nullptr;
        expected = 0;
        readIndex = 0;
        saharaGot = 0;
        hostSpoke = false;
        plan = opt.saharaReads.empty() ? DefaultSaharaReads(opt.saharaImageSize) : opt.saharaReads;
        Event(std::string("mode ") + serial::ModeName(m));
    }

    // ---- rules ----
    bool TakeRule(int code, uint32_t bytes, SerialRule &out) {
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            SerialRule &r = *it;
            if (r.mode != mode) continue;
            if (r.code >= 0 && r.code != code) continue;
            // A rule without a byte mark matches messages, and one with a mark matches raw data in
            // transit; neither kind can match in the other place.
            if ((r.atBytes == 0) != (bytes == 0)) continue;
            // The mark fires at the first chunk that reaches or passes it: atBytes 1000 with
            // chunks ending at 512 and 1024 fires at 1024.
            if (r.atBytes && bytes < r.atBytes) continue;
            // A skipped match uses up one skip and the search goes on, so a later rule can still
            // take this same message.
            if (r.skip > 0) {
                --r.skip;
                continue;
            }
            // Copied before the erase below makes r invalid. A times value of zero or less keeps
            // the rule in force until ClearRules.
            out = r;
            if (r.times > 0 && --r.times == 0) rules.erase(it);
            return true;
        }
        return false;
    }

    // ---- answers in the current mode's framing ----
    std::vector<uint8_t> Wrap(uint32_t code, const std::vector<uint8_t> &payload) const {
        switch (mode) {
        case Mode::Application: return DmFrame(uint8_t(code), payload);
        case Mode::Hip: {
            std::vector<uint8_t> msg = payload;
            // A HIP payload already holds its 4-byte header, so the code is put into byte 2 and
            // not in front.
            if (msg.size() >= 3) msg[2] = uint8_t(code);
            return Unchecked(msg);
        }
        case Mode::Sahara: {
            std::vector<uint8_t> p = payload;
            // A Sahara payload starts with its command word, which is overwritten in place; a
            // payload without a full word goes out unchanged.
            if (p.size() >= 4) {
                std::vector<uint8_t> c;
                PutLe32(c, code);
                std::copy(c.begin(), c.end(), p.begin());
            }
            return p;
        }
        default: return Frame(uint8_t(code), payload);
        }
    }
    // Refuses a request in the form the current mode has for it. Application mode sends back the
    // request and ignores the value, BootHold sends the value as a big-endian reason, and the
    // other modes send an error message, which raises both the naks and the errors counter.
    std::vector<uint8_t> NakFor(uint32_t value, const std::vector<uint8_t> &request) {
        ++counts.naks;
        switch (mode) {
        case Mode::Application: return DmFrame(serial::dm::kBadCommand, request);
        case Mode::BootHold: {
            std::vector<uint8_t> p;
            PutBe16(p, uint16_t(value));
            Event("nak " + std::to_string(value));
            return Frame(serial::dmss::kNak, p);
        }
        default: return ErrorFor(value, "Scripted error");
        }
    }
    std::vector<uint8_t> ErrorFor(uint32_t code, const std::string &text) {
        ++counts.errors;
        Event("error " + Hex(code));
        return Frame(dl::kError, streaming::ErrorMessage(code, text));
    }

    // The answer to `request` (code `answerCode`, `payload`), with a rule
    // applied. `status` is where a Status rule writes its value (offset into
    // the payload and width), or none.
    // Returns true when the normal mode change of the request should happen.
    bool Reply(Outcome &o, uint32_t request, uint32_t answerCode, std::vector<uint8_t> payload,
               const std::vector<uint8_t> &reqBytes, StatusAt status = {}) {
        SerialRule r;
        if (!TakeRule(int(request), 0, r)) {
            o.in.push_back(Wrap(answerCode, payload));
            return true;
        }
        // Extra writes of the rule go out ahead of the answer, whatever the action is.
        for (auto &b : r.before) o.in.push_back(b);
        switch (r.action) {
        case SerialRule::Do::Normal: o.in.push_back(Wrap(answerCode, payload)); return true;
        // False keeps the request from taking effect: a memory write answered with a NAK is not
        // stored, and a refused reset does not leave the bus.
        case SerialRule::Do::Nak: o.in.push_back(NakFor(r.value, reqBytes)); return false;
        case SerialRule::Do::WrongCode:
            Event("wrong code " + Hex(r.value));
            o.in.push_back(Wrap(r.value, payload));
            return false;
        case SerialRule::Do::Error:
            if (mode == Mode::BootHold || mode == Mode::Application)
                o.in.push_back(NakFor(r.value, reqBytes));
            else
                o.in.push_back(ErrorFor(r.value, r.text));
            return false;
        case SerialRule::Do::Log: {
            std::vector<uint8_t> p(r.text.begin(), r.text.end());
            p.push_back('\n');
            o.in.push_back(Frame(serial::sdp::kLog, p));
            Event("log " + r.text);
            return false;
        }
        case SerialRule::Do::Status:
            // Puts the value into the status field in the byte order of that answer: 0x0123 with
            // width 2 is written as 23 01, or as 01 23 when bigEndian is set. A field that does
            // not fit the payload is left alone.
            if (status.offset >= 0 && size_t(status.offset + status.width) <= payload.size()) {
                for (int i = 0; i < status.width; ++i) {
                    int shift = status.bigEndian ? 8 * (status.width - 1 - i) : 8 * i;
                    payload[size_t(status.offset + i)] = uint8_t(r.value >> shift);
                }
            }
            Event("status " + std::to_string(r.value));
            o.in.push_back(Wrap(answerCode, payload));
            // A scripted status of zero still counts as success, so the request takes effect.
            return r.value == 0;
        case SerialRule::Do::Silence: Event("silence"); return false;
        case SerialRule::Do::Raw: o.in.push_back(r.raw); return false;
        case SerialRule::Do::Switch:
            // Wrapped before the switch, because Wrap frames by the current mode. The false below
            // keeps the caller from making its own mode change on top.
            o.in.push_back(Wrap(answerCode, payload));
            SwitchTo(o, r.to, r.reenumerate);
            return false;
        case SerialRule::Do::Pull:
            Pull(o);
            return false;
        }
        return true;
    }

    void SwitchTo(Outcome &o, Mode to, bool reenumerate) {
        // A re-enumeration only notes the new mode and stops the input; the engine state is reset
        // by Enter once the device is attached again. An in-place switch enters the mode at once
        // and keeps the buffered bytes, so a host may send the next mode's first message without
        // waiting.
        if (reenumerate) {
            o.then = Outcome::Then::Reenumerate;
            o.next = to;
            // Stays set until Attached clears it, or until SerialModule::Feed does after a
            // re-enumeration off the bus.
            leaving = true;
            split.Clear();  // what follows a reset is lost
            ++counts.reenumerations;
            Event(std::string("reenumerate ") + serial::ModeName(to));
            mode = to;
        } else {
            Enter(to);
        }
    }
    void Pull(Outcome &o) {
        // The mode is left as it is, so a module that is attached again starts afresh in the mode
        // it was pulled in.
        o.then = Outcome::Then::Pull;
        leaving = true;
        split.Clear();
        ++counts.pulls;
        Event("pull");
    }

    void Record(uint32_t code, const std::vector<uint8_t> &bytes) {
        // Must run before the request is carried out, as it stores the mode in which the request
        // arrived.
        requests.push_back({mode, code, bytes});
        ++counts.requests;
    }

    // ---- input ----
    void Feed(const uint8_t *p, size_t n, Outcome &o) {
        if (leaving) return;
        // Ends the repeated Sahara greeting: the ticker checks this flag before each hello.
        if (n) hostSpoke = true;
        split.Add(p, n);
        // One step at a time until nothing more can be taken (or the mode
        // changed by re-enumeration).
        for (int guard = 0; guard < 100000 && !leaving; ++guard) {
            const Mode before = mode;
            bool progressed = false;
            switch (mode) {
            case Mode::Application: progressed = StepDm(o); break;
            case Mode::BootHold: progressed = StepDmss(o); break;
            case Mode::Streaming: progressed = StepStreaming(o); break;
            case Mode::FastDownload: progressed = StepFast(o); break;
            case Mode::Sahara: progressed = StepSahara(o); break;
            case Mode::Hip: progressed = StepHip(o); break;
            }
            // An incomplete message stays in the splitter and is taken up again when the next
            // bytes arrive.
            if (!progressed && mode == before) break;
        }
    }

    // Next checked frame body; false when none is complete. A segment with a
    // broken check or escape sets `broken`.
    bool NextBody(std::vector<uint8_t> &body, bool &broken) {
        std::vector<uint8_t> seg, u;
        broken = false;
        // The splitter keeps a running total, so the difference is what this call added. It is
        // counted even when no frame came out.
        const unsigned overflows = split.Overflows();
        const bool got = split.Next(seg);
        counts.overflows += int(split.Overflows() - overflows);
        if (!got) return false;
        // For a broken segment the body holds whatever could be unescaped, so callers must test
        // the flag before they look at the command byte.
        if (!Unescape(seg.data(), seg.size(), u) || !CheckedBody(u, body)) {
            broken = true;
            ++counts.malformed;
            body = u;
        }
        return true;
    }

    // ---- application mode: DM ----
    bool StepDm(Outcome &o) {
        std::vector<uint8_t> body;
        bool broken;
        if (!NextBody(body, broken)) return false;
        // A broken frame is used up without an answer here, whereas BootHold answers one with a
        // NAK.
        if (broken) {
            Event("dm broken frame");
            return true;
        }
        const uint8_t cmd = body[0];
        Record(cmd, body);
        switch (cmd) {
        case serial::dm::kVersion: {
            const DmVersionInfo &v = opt.version;
            // The text fields take 46 bytes (11 + 8 + 11 + 8 + 8) and the numbers 8 more, so the
            // payload is 54 bytes whatever the length of the strings.
            std::vector<uint8_t> p;
            PutText(p, v.compilationDate, 11);
            PutText(p, v.compilationTime, 8);
            PutText(p, v.releaseDate, 11);
            PutText(p, v.releaseTime, 8);
            PutText(p, v.versionDirectory, 8);
            p.push_back(v.field1);
            p.push_back(v.field2);
            p.push_back(v.field3);
            PutLe16(p, v.field4);
            p.push_back(v.field5);
            PutLe16(p, v.field6);
            Event("dm version");
            Reply(o, cmd, cmd, p, body);
            return true;
        }
        case serial::dm::kDiagVersion: {
            std::vector<uint8_t> p;
            PutLe16(p, opt.diagVersion);
            Event("dm diag version");
            Reply(o, cmd, cmd, p, body);
            return true;
        }
        case serial::dm::kControl: {
            // One command byte and a 16-bit value are needed before body[1] and body[2] may be
            // read.
            if (body.size() < 3) {
                o.in.push_back(DmFrame(serial::dm::kBadLength, body));
                return true;
            }
            const uint16_t m = Le16(&body[1]);
            Event("dm control " + std::to_string(m));
            // Reply stands first in the condition so that each control value is answered; the
            // reset value alone then leads to a re-enumeration.
            if (Reply(o, cmd, cmd, std::vector<uint8_t>(body.begin() + 1, body.begin() + 3), body) && m == serial::dm::kControlReset)
                SwitchTo(o, Mode::Application, true);
            return true;
        }
        case serial::dm::kDownload:
            Event("dm download");
            // The answer is queued first, as it must still go out in application framing and
            // before the module leaves.
            if (Reply(o, cmd, cmd, {}, body)) SwitchTo(o, Mode::BootHold, true);
            return true;
        default:
            Event("dm bad command " + Hex(cmd));
            // The bad-command answer carries the whole request, and going through Reply lets a
            // rule be set for a command that is unknown here.
            Reply(o, cmd, serial::dm::kBadCommand, body, body);
            return true;
        }
    }

    // ---- boot-and-hold: DMSS download ----
    std::vector<uint8_t> Nak(uint16_t reason) {
        ++counts.naks;
        Event("nak " + std::to_string(reason));
        std::vector<uint8_t> p;
        PutBe16(p, reason);
        return Frame(serial::dmss::kNak, p);
    }

    // The programmer memory spans at most kMaxImage bytes.
    bool WithinMemorySpan(uint32_t address, uint32_t len) const {
        // Computed in 64 bits, so an address near the top of the range does not wrap. The span
        // includes gaps, since Programmer returns one block from the lowest to the highest byte:
        // data at 0x1000 and a write at 0x5001000 lie 80 MiB apart and are refused.
        uint64_t lo = address, hi = uint64_t(address) + len;
        if (!memory.empty()) {
            lo = std::min<uint64_t>(lo, memory.begin()->first);
            for (auto &[a, b] : memory) hi = std::max<uint64_t>(hi, uint64_t(a) + b.size());
        }
        return hi - lo <= kMaxImage;
    }

    // Each block covers its start but not its end: 0x100 bytes at 0x2000 cover 0x2000 to 0x20FF.
    bool MemoryCovers(uint32_t address) const {
        for (auto &[a, bytes] : memory)
            if (address >= a && uint64_t(address) < uint64_t(a) + bytes.size()) return true;
        return false;
    }

    bool StepDmss(Outcome &o) {
        std::vector<uint8_t> body;
        bool broken;
        if (!NextBody(body, broken)) return false;
        if (broken) {
            o.in.push_back(Nak(serial::dmss::kNakInvalidFcs));
            return true;
        }
        using namespace serial::dmss;
        const uint8_t cmd = body[0];
        Record(cmd, body);
        switch (cmd) {
        case kNoOp:
            Event("dmss no-op");
            Reply(o, cmd, kAck, {}, body);
            return true;
        case kParameters: {
            std::vector<uint8_t> p{opt.dmssVersion, opt.dmssMinimumVersion};
            PutBe16(p, opt.maxWriteSize);
            p.insert(p.end(), {opt.model, opt.deviceSize, opt.deviceType});
            Event("dmss parameters");
            // The status field {2, 2, true} is the big-endian write size after the two version
            // bytes, so a Status rule changes the size that the host is told. The limit checked by
            // a write stays opt.maxWriteSize.
            Reply(o, cmd, kParametersAnswer, p, body, {2, 2, true});
            return true;
        }
        case kVersion: {
            std::vector<uint8_t> p{uint8_t(opt.dmssSoftwareVersion.size())};
            p.insert(p.end(), opt.dmssSoftwareVersion.begin(), opt.dmssSoftwareVersion.end());
            Event("dmss version");
            Reply(o, cmd, kVersionAnswer, p, body);
            return true;
        }
        case kWrite32: {
            if (body.size() < 7) {
                o.in.push_back(Nak(kNakInvalidLength));
                return true;
            }
            const uint32_t address = Be32(&body[1]);
            const uint16_t len = Be16(&body[5]);
            // Seven bytes precede the data: command, 4-byte address and 2-byte length. A write of
            // 10 bytes must therefore have a body of 17.
            if (body.size() - 7 != len) {
                o.in.push_back(Nak(kNakInvalidLength));
                return true;
            }
            if (len > opt.maxWriteSize) {
                o.in.push_back(Nak(kNakTooLarge));
                return true;
            }
            if (!WithinMemorySpan(address, len)) {
                o.in.push_back(Nak(kNakInvalidAddress));
                return true;
            }
            Event("write32 " + Hex(address) + " " + std::to_string(len));
            // Stored after acceptance only. A second write to the same start address replaces the
            // earlier block, even one of another length.
            if (Reply(o, cmd, kAck, {}, body)) memory[address].assign(body.begin() + 7, body.end());
            return true;
        }
        case kGo: {
            if (body.size() < 5) {
                o.in.push_back(Nak(kNakInvalidLength));
                return true;
            }
            const uint32_t address = Be32(&body[1]);
            // Execution can start only inside memory that was written before, so a go without a
            // prior write is refused.
            if (!MemoryCovers(address)) {
                o.in.push_back(Nak(kNakInvalidAddress));
                return true;
            }
            Event("go " + Hex(address));
            // The switch is made in place, so bytes already buffered behind this frame are read as
            // fast download.
            if (Reply(o, cmd, kAck, {}, body)) {
                goAddress = address;
                SwitchTo(o, Mode::FastDownload, false);
            }
            return true;
        }
        case kReset:
            Event("dmss reset");
            // The answer is queued before the module leaves, and the options decide in which mode
            // it returns.
            if (Reply(o, cmd, kAck, {}, body)) SwitchTo(o, opt.afterDmssReset, true);
            return true;
        case kSwitchToStreaming:
            Event("dmss switch to streaming");
            if (Reply(o, cmd, kAck, {}, body)) SwitchTo(o, Mode::Streaming, false);
            return true;
        default:
            Event("dmss bad command " + Hex(cmd));
            // Sent directly and not through Reply, so no rule applies to an unknown command in
            // this mode.
            o.in.push_back(Nak(kNakInvalidCommand));
            return true;
        }
    }

    // ---- streaming download on the serial port ----
    uint16_t OpenStatus(uint8_t type, uint32_t size, const std::vector<uint8_t> &header) const {
        const bool known = type == dl::kImageAmss || type == dl::kImageApps || type == dl::kImageUqcn || type == 0x80;
        // The announced size includes the header, so a smaller one is refused. StepStreaming
        // relies on this when it subtracts the header from the size. The checks run in order and
        // the first that fails sets the status.
        if (size == 0 || size < header.size()) return 1;
        if (!known) return 2;
        if (header.size() > 400) return 3;
        if (type != 0x80 && !header.empty()) return 4;
        // Must come before the look at bytes 268 to 271, which exist only in a full 400-byte
        // header.
        if (type == 0x80 && header.size() != 400) return 5;
        if (type == 0x80 && opt.checkImageHeader) {
            std::string kind(header.begin() + 268, header.begin() + 272);
            if (kind != "SPKG" && kind != "FILE") return 5;
        }
        if (std::find(opt.notNeeded.begin(), opt.notNeeded.end(), type) != opt.notNeeded.end())
            return dl::kStatusNotNeeded;
        return 0;
    }

    // Caps the memory set aside at open; a larger image still fits, as the vector grows while data
    // arrives.
    static constexpr size_t kReserveAtOpen = size_t(64) << 20;

    bool StepStreaming(Outcome &o) {
        // Image data is raw and has no frame flags, so it is taken by count and must bypass the
        // frame splitter.
        if (st == St::Data) {
            if (split.Pending().empty()) return false;
            // Takes what is there, up to the open amount, and leaves any bytes beyond it for the
            // next step. When data is not kept the target is null, while received still counts.
            const size_t took = split.TakeRawInto(opt.keepImageData ? &open->data : nullptr, expected);
            open->received += took;
            expected -= uint32_t(took);
            SerialRule r;
            // Checked only while data is still due, so a mark that is first passed by the last
            // chunk does not fire: with 1000 bytes arriving as 600 and 400, atBytes 700 has no
            // effect.
            if (expected > 0 && TakeRule(dl::kUnframedWrite, uint32_t(open->received), r)) {
                if (r.action == SerialRule::Do::Pull) {
                    Event("pull during write at " + std::to_string(open->received));
                    Pull(o);
                } else if (r.action == SerialRule::Do::Silence) {
                    Event("silence during write");
                    st = St::Resync;
                } else {
                    o.in.push_back(ErrorFor(r.value ? r.value : dl::kErrTimeout, r.text.empty() ? "Target timeout" : r.text));
                    // The host may still be sending the rest of the image; in Resync those bytes
                    // pass through the splitter and are dropped until a hello comes.
                    st = St::Resync;
                }
                return true;
            }
            if (expected > 0) return true;
            open->complete = true;
            Event("write " + std::to_string(open->type) + " complete " + std::to_string(open->received));
            st = St::Idle;
            Reply(o, dl::kUnframedWrite, dl::kWriteResponse, streaming::WriteAnswer(0), {}, {6, 2});
            return true;
        }
        // The write header is unframed too, so its first byte has to be recognised before the
        // splitter looks for a frame.
        if (st == St::Opened && !split.Pending().empty() && split.Pending()[0] == dl::kUnframedWrite) {
            // The header has 13 bytes; a partial one is left in the buffer until the rest arrives.
            if (split.Pending().size() < 13) return false;
            std::vector<uint8_t> h = split.TakeRaw(13);
            Record(dl::kUnframedWrite, h);
            uint32_t count = 0;
            if (!streaming::WriteHeader(h.data(), h.size(), count)) {
                ++counts.malformed;
                o.in.push_back(ErrorFor(dl::kErrBadCrc, "Bad CRC"));
                st = St::Resync;
                return true;
            }
            // The whole image comes in one write: 5000 announced bytes with a 400-byte header need
            // a count of exactly 4600.
            if (count != expected) {
                o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Invalid length"));
                st = St::Resync;
                return true;
            }
            Event("write " + std::to_string(open->type) + " header " + std::to_string(count));
            st = St::Data;
            // An image that is all header has no data to wait for, so it is completed here instead
            // of in the data branch.
            if (expected == 0) {
                open->complete = true;
                st = St::Idle;
                Reply(o, dl::kUnframedWrite, dl::kWriteResponse, streaming::WriteAnswer(0), {}, {6, 2});
            }
            return true;
        }
        std::vector<uint8_t> body;
        bool broken;
        if (!NextBody(body, broken)) return false;
        if (broken) {
            // Reported once, as leftovers of a broken transfer can form many bad segments.
            if (st != St::Resync) o.in.push_back(ErrorFor(dl::kErrBadCrc, "Bad CRC"));
            st = St::Resync;
            return true;
        }
        const uint8_t cmd = body[0];
        Record(cmd, body);
        if (st == St::Resync && cmd != dl::kHello) {
            Event("ignored " + Hex(cmd));
            return true;
        }
        switch (cmd) {
        case dl::kHello: {
            // The two version bytes sit at offsets 33 and 34. A shorter hello gives version 0, and
            // a missing second byte repeats the first.
            const uint8_t v = body.size() > 33 ? body[33] : 0;
            const uint8_t c = body.size() > 34 ? body[34] : v;
            Event("hello v" + std::to_string(v) + "/" + std::to_string(c));
            st = St::Idle;
            Reply(o, cmd, dl::kHelloResponse, streaming::HelloAnswer("VOVE high speed protocol tgt", v, c), body);
            return true;
        }
        case dl::kOpenUnframed: {
            if (body.size() < 13) {
                o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Invalid length"));
                st = St::Resync;
                return true;
            }
            const uint8_t type = body[1];
            const uint32_t size = Le32(&body[2]);
            std::vector<uint8_t> header(body.begin() + 13, body.end());
            const uint16_t status = OpenStatus(type, size, header);
            Event("open " + std::to_string(type) + " size " + std::to_string(size) + " header " +
                  std::to_string(header.size()) + " status " + std::to_string(status));
            // Reply also returns true after sending a refusal of the module's own, so the status
            // is tested as well. An image is recorded only if both the module and the rule accept
            // the open.
            if (Reply(o, cmd, dl::kOpenResponse, streaming::OpenAnswer(status), body, {0, 2}) && status == 0) {
                ReceivedImage img;
                img.via = Mode::Streaming;
                img.type = type;
                img.announced = size;
                img.header = std::move(header);
                images.push_back(std::move(img));
                open = &images.back();
                // Cannot wrap, because status 0 implies that the size is at least the header
                // length.
                expected = size - uint32_t(open->header.size());
                // Room for the announced data up front (within reason: the
                // size is the host's word), so the bytes are copied once.
                if (opt.keepImageData) open->data.reserve(std::min<size_t>(expected, kReserveAtOpen));
                st = St::Opened;
            } else {
                st = St::Idle;
            }
            return true;
        }
        case dl::kDone: {
            Event("done");
            st = St::Idle;
            // The image stays open after its write has completed, so the answer can name its type;
            // with no image the type is 0.
            uint8_t type = open ? open->type : 0;
            Reply(o, cmd, dl::kDoneResponse, streaming::DoneAnswer(0, type, opt.doneText), body, {0, 2});
            return true;
        }
        case dl::kDoneFinal: {
            Event("final");
            // This command has no answer of its own, so the rule is handled here and not by Reply.
            // Silence keeps the module in streaming mode, Pull and Switch replace the usual
            // departure, and a raw answer is followed by it.
            SerialRule r;
            if (TakeRule(cmd, 0, r)) {
                for (auto &b : r.before) o.in.push_back(b);
                if (r.action == SerialRule::Do::Raw) o.in.push_back(r.raw);
                if (r.action == SerialRule::Do::Silence) return true;  // stays
                if (r.action == SerialRule::Do::Pull) {
                    Pull(o);
                    return true;
                }
                if (r.action == SerialRule::Do::Switch) {
                    SwitchTo(o, r.to, r.reenumerate);
                    return true;
                }
            }
            SwitchTo(o, Mode::Application, true);
            return true;
        }
        default:
            o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Unknown command"));
            st = St::Resync;
            return true;
        }
    }

    // ---- fast download (after the flash programmer) ----
    bool StepFast(Outcome &o) {
        using namespace serial::sdp;
        std::vector<uint8_t> body;
        bool broken;
        if (!NextBody(body, broken)) return false;
        if (broken) {
            o.in.push_back(ErrorFor(dl::kErrBadCrc, "Invalid CRC"));
            return true;
        }
        const uint8_t cmd = body[0];
        Record(cmd, body);
        switch (cmd) {
        case kHello:
            Event("sdp hello");
            Reply(o, cmd, kHelloAnswer, streaming::HelloAnswer("VOVE fast download protocol targ", 3, 2), body);
            return true;
        case kSecurityMode:
            // A body that is too short leaves the switch and gets the length error at the end of
            // the function, as in the cases below.
            if (body.size() < 2) break;
            Event("sdp security mode " + std::to_string(body[1]));
            if (Reply(o, cmd, kSecurityModeAnswer, {}, body)) securityMode = body[1];
            return true;
        case kPartitionTable:
            if (body.size() < 2) break;
            Event("sdp partition table " + std::to_string(body.size() - 2));
            // Byte 1 is not stored; the table is everything after it, and it replaces an earlier
            // one.
            if (Reply(o, cmd, kPartitionTableAnswer, {0}, body, {0, 1})) partitionTable.assign(body.begin() + 2, body.end());
            return true;
        case kOpenMultiImage: {
            if (body.size() < 2) break;
            std::string name;
            // The name ends at the first zero byte or at the end of the body, so it needs no
            // terminator.
            for (size_t i = 2; i < body.size() && body[i]; ++i) name.push_back(char(body[i]));
            Event("sdp open " + std::to_string(body[1]) + (name.empty() ? "" : " " + name));
            // An open while another image is being written moves on to the new one, and the
            // earlier image stays recorded as not complete.
            if (Reply(o, cmd, kOpenMultiImageAnswer, {0}, body, {0, 1})) {
                ReceivedImage img;
                img.via = Mode::FastDownload;
                img.type = body[1];
                img.name = name;
                images.push_back(std::move(img));
                open = &images.back();
            }
            return true;
        }
        case kStreamWrite: {
            if (body.size() < 5) break;
            if (!open) {
                o.in.push_back(ErrorFor(dl::kErrInvalidLength, "No image open"));
                return true;
            }
            const uint32_t offset = Le32(&body[1]);
            // Added in 64 bits, so a large offset cannot wrap past the limit. The 5 bytes taken
            // off are the command and the offset.
            if (uint64_t(offset) + body.size() - 5 > kMaxImage) {
                o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Invalid offset"));
                return true;
            }
            std::vector<uint8_t> p;
            PutLe32(p, offset);
            if (Reply(o, cmd, kStreamWriteAnswer, p, body)) {
                const size_t n = body.size() - 5;
                // Blocks may come in any order and may repeat. A gap is filled with 0xFF: 4 bytes
                // at offset 8 of an empty image give 12 bytes, of which the first 8 are filler.
                if (open->data.size() < offset + n) open->data.resize(offset + n, 0xFF);
                std::copy(body.begin() + 5, body.end(), open->data.begin() + long(offset));
            }
            return true;
        }
        case kClose:
            if (!open) {
                o.in.push_back(ErrorFor(dl::kErrInvalidLength, "No image open"));
                return true;
            }
            Event("sdp close " + std::to_string(open->data.size()));
            if (Reply(o, cmd, kCloseAnswer, {}, body)) {
                open->complete = true;
                // Cleared so that a later write or a second close is refused until another image
                // is opened.
                open = nullptr;
            }
            return true;
        case kReset:
            Event("sdp reset");
            if (Reply(o, cmd, kResetAnswer, {}, body)) SwitchTo(o, opt.afterFastReset, true);
            return true;
        default:
            o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Unknown command"));
            return true;
        }
        o.in.push_back(ErrorFor(dl::kErrInvalidLength, "Invalid length"));
        return true;
    }

    // ---- Sahara ----
    std::vector<uint8_t> HelloPacket() const {
        return serial::sahara::Packet({serial::sahara::kHello, 48, 2, 1, opt.saharaMaxCommandLength, opt.saharaMode,
                                       0, 0, 0, 0, 0, 0});
    }

    // A packet the module sends on its own, with a rule applied; false when
    // it was withheld.
    void Say(Outcome &o, std::vector<uint32_t> words, int statusWord = -1) {
        // The counterpart of Reply for Sahara packets: rules are looked up by the packet's own
        // command word, because some packets answer no request.
        const uint32_t code = words[0];
        SerialRule r;
        if (!TakeRule(int(code), 0, r)) {
            o.in.push_back(serial::sahara::Packet(words));
            return;
        }
        for (auto &b : r.before) o.in.push_back(b);
        switch (r.action) {
        case SerialRule::Do::Status:
            // Here the status place is an index into the words, not a byte offset, and -1 means
            // that the packet has none.
            if (statusWord >= 0) words[size_t(statusWord)] = r.value;
            Event("status " + std::to_string(r.value));
            o.in.push_back(serial::sahara::Packet(words));
            break;
        case SerialRule::Do::WrongCode:
            words[0] = r.value;
            o.in.push_back(serial::sahara::Packet(words));
            break;
        case SerialRule::Do::Raw: o.in.push_back(r.raw); break;
        case SerialRule::Do::Silence: Event("silence"); break;
        case SerialRule::Do::Pull: Pull(o); break;
        case SerialRule::Do::Switch:
            o.in.push_back(serial::sahara::Packet(words));
            SwitchTo(o, r.to, r.reenumerate);
            break;
        // The remaining actions have no form of their own here, so the packet goes out unchanged.
        default: o.in.push_back(serial::sahara::Packet(words)); break;
        }
    }

    void SaharaHello(Outcome &o) {
        ++counts.hellos;
        Event("sahara hello");
        // Twelve words make the 48 bytes named in the second word. Word 5 is the mode, which a
        // Status rule can change in the packet while the engine still expects opt.saharaMode back.
        std::vector<uint32_t> w = {serial::sahara::kHello, 48, 2, 1, opt.saharaMaxCommandLength, opt.saharaMode,
                                   0, 0, 0, 0, 0, 0};
        Say(o, w, 5);
    }

    void NextRead(Outcome &o) {
        if (readIndex < plan.size()) {
            auto [offset, length] = plan[readIndex];
            // Set before Say, because a Switch rule inside it enters another mode and resets this
            // state; setting it later would undo that.
            expected = length;
            st = St::SaharaData;
            Event("sahara read " + Hex(offset) + " " + std::to_string(length));
            Say(o, {serial::sahara::kReadData, 20, opt.saharaImageId, offset, length}, 2);
            return;
        }
        // Reached when the plan is used up, and at once when the plan is empty.
        st = St::SaharaEnd;
        Event("sahara end of image");
        Say(o, {serial::sahara::kEndOfImage, 16, opt.saharaImageId, 0}, 3);
    }

    bool StepSahara(Outcome &o) {
        using namespace serial::sahara;
        if (st == St::SaharaData) {
            if (split.Pending().empty()) return false;
            auto [offset, length] = plan[readIndex];
            // The part of this read that has already arrived: with a length of 0x1000 and 0x400
            // still expected, the chunk goes 0xC00 bytes past the offset.
            const uint32_t done = length - expected;
            std::vector<uint8_t> chunk = split.TakeRaw(expected);
            // Grows to the end of the whole read with zeros, so reads that jump ahead leave zero
            // bytes in the gap.
            if (saharaImage.size() < uint64_t(offset) + length) saharaImage.resize(uint64_t(offset) + length, 0);
            std::copy(chunk.begin(), chunk.end(), saharaImage.begin() + long(offset + done));
            expected -= uint32_t(chunk.size());
            saharaGot += uint32_t(chunk.size());
            SerialRule r;
            // saharaGot runs on over all reads, so a mark counts from the start of the transfer.
            // Pull is the one action with an effect here; a rule with another action is used up
            // without one.
            if (TakeRule(int(kReadData), saharaGot, r) && r.action == SerialRule::Do::Pull) {
                Event("pull during data at " + std::to_string(saharaGot));
                Pull(o);
                return true;
            }
            if (expected > 0) return true;
            ++readIndex;
            NextRead(o);
            return true;
        }
        // Every packet starts with a command word and a length word, and the length includes these
        // 8 bytes.
        const auto &pend = split.Pending();
        if (pend.size() < 8) return false;
        const uint32_t cmd = Le32(pend.data());
        const uint32_t len = Le32(pend.data() + 4);
        if (len < 8 || len > 4096) {
            // Not a packet: one word is dropped and the module reports the error once.
            split.TakeRaw(4);
            ++counts.malformed;
            SaharaError(o, "sahara malformed");
            return true;
        }
        if (pend.size() < len) return false;
        std::vector<uint8_t> pkt = split.TakeRaw(len);
        Record(cmd, pkt);
        if (st == St::SaharaError && !(cmd == kReset && len == 8)) {
            Event("sahara ignored " + std::to_string(cmd));
            return true;
        }
        switch (cmd) {
        case kHelloResponse:
            // Taken only as the direct answer to a hello: it must be 48 bytes long, have zero in
            // word 4 and repeat the offered mode in word 5.
            if (st != St::HelloSent || len != 48 || Le32(&pkt[20]) != opt.saharaMode || Le32(&pkt[16]) != 0) {
                ++counts.malformed;
                SaharaError(o, "sahara bad hello response");
                return true;
            }
            Event("sahara hello response v" + std::to_string(Le32(&pkt[8])));
            NextRead(o);
            return true;
        case kDone:
            if (len != 8 || st != St::SaharaEnd) break;
            Event("sahara done");
            st = St::SaharaDone;
            {
                const size_t before = o.in.size();
                Say(o, {kDoneResponse, 12, 0}, 2);
                // Say returns nothing, so the queue length shows whether something went out. An
                // answer withheld by a rule, a pull or a switch to another mode leaves the image
                // unrecorded and skips the normal change to fast download.
                if (o.in.size() > before && !leaving && mode == Mode::Sahara) {
                    ReceivedImage img;
                    img.via = Mode::Sahara;
                    img.type = uint8_t(opt.saharaImageId);
                    img.data = saharaImage;
                    img.complete = true;
                    images.push_back(std::move(img));
                    SwitchTo(o, Mode::FastDownload, false);
                }
            }
            return true;
        case kReset:
            if (len != 8) break;
            Event("sahara reset");
            Say(o, {kResetResponse, 8}, -1);
            // A rule may already have sent the module off the bus, and its choice of mode must
            // stand.
            if (!leaving) SwitchTo(o, opt.afterSaharaReset, true);
            return true;
        default: break;
        }
        ++counts.malformed;
        SaharaError(o, "sahara unexpected " + std::to_string(cmd));
        return true;
    }

    // A protocol error: end of image with status 1, once; afterwards only a
    // reset is taken.
    void SaharaError(Outcome &o, const std::string &what) {
        Event(what);
        if (st == St::SaharaError) return;
        st = St::SaharaError;
        Say(o, {serial::sahara::kEndOfImage, 16, opt.saharaImageId, 1}, 3);
    }

    // ---- HIP ----
    bool StepHip(Outcome &o) {
        std::vector<uint8_t> seg, msg;
        const unsigned overflows = split.Overflows();
        const bool got = split.Next(seg);
        counts.overflows += int(split.Overflows() - overflows);
        if (!got) return false;
        // A message is its 4-byte header and the payload its big-endian
        // length names: the answer echoes it, so one that is not as long
        // as it says is not taken (nor could its echo be kept to one write).
        if (!Unescape(seg.data(), seg.size(), msg) || msg.size() < 4 ||
            msg.size() != 4 + (size_t(msg[0]) << 8 | msg[1])) {
            ++counts.malformed;
            return true;
        }
        // The answer is built by echoing the message with bytes 2 and 3 replaced, so its length
        // field stays true.
        Record(msg[2], msg);
        if (msg[2] != serial::hip::kProbe) {
            Event("hip ignored " + Hex(msg[2]));
            return true;
        }
        Event("hip probe");
        std::vector<uint8_t> answer = msg;
        answer[2] = serial::hip::kProbeAnswer;
        answer[3] = opt.hipBootHold;
        // The status field {3, 1} is the byte that holds opt.hipBootHold, so a Status rule can
        // change it for one answer.
        Reply(o, serial::hip::kProbe, serial::hip::kProbeAnswer, answer, msg, {3, 1});
        return true;
    }
};

// ---- the USB side ----------------------------------------------------------------------

class SerialModule::DiagFunction : public InterfaceFunction {
public:
    explicit DiagFunction(SerialModule &owner) : owner_(owner) {}
    void OnAttach(AppPort &port) override { owner_.Attached(port); }
    void OnBulkOut(AppPort &port, const std::vector<uint8_t> &data) override {
        Outcome o;
        {
            std::lock_guard lk(owner_.impl_->m);
            owner_.impl_->Feed(data.data(), data.size(), o);
        }
        // Outside the lock, because Deliver takes the same non-recursive mutex.
        owner_.Deliver(port.Device(), o);
    }

private:
    SerialModule &owner_;
};

class SerialModule::Pers : public AppModePersonality {
public:
    Pers(Ticker &ticker, Ticker &leaver) : ticker_(ticker), leaver_(leaver) {}
    void OnDetach(SimDevice &dev) override {
        // Without this a ticker could go on sending, or could move a device that has already left
        // the bus.
        ticker_.Stop();
        leaver_.Stop();
        AppModePersonality::OnDetach(dev);
    }

private:
    Ticker &ticker_;
    Ticker &leaver_;
};

SerialModule::SerialModule(SerialModuleOptions options)
    : opt_(std::move(options)), impl_(std::make_unique<Impl>(opt_)), ticker_(std::make_unique<Ticker>()),
      leaver_(std::make_unique<Ticker>()) {
    fn_ = std::make_shared<DiagFunction>(*this);
    pers_ = std::make_shared<Pers>(*ticker_, *leaver_);
    pers_->SetFunction(0, fn_);
    std::lock_guard lk(impl_->m);
    impl_->Enter(opt_.start);
}

SerialModule::~SerialModule() {
    // The callbacks use this object, so both threads must have ended before the members go. The
    // function holds a reference to it as well and is taken out of the personality last.
    ticker_->Stop();
    leaver_->Stop();
    pers_->SetFunction(0, nullptr);
}

std::shared_ptr<AppModePersonality> SerialModule::Personality() const { return pers_; }

Descriptors SerialModule::DescriptorsFor(Mode mode) const {
    // All modes other than Application show the host the same descriptors.
    return mode == Mode::Application ? ModuleDescriptors(opt_.type, kit::ids::Mode::Application)
                                     : BootHoldDescriptors(opt_.type);
}

std::shared_ptr<SimDevice> SerialModule::Device() {
    std::lock_guard lk(devLock_);
    // Built at the first call from the mode of that moment; later calls return the same device.
    // CurrentMode takes Impl::m while devLock_ is held, so the two must not be taken in the
    // opposite order.
    if (!dev_) {
        const ModuleProfile &p = ProfileOf(opt_.type);
        dev_ = std::make_shared<SimDevice>(std::string("module ") + p.name + " (serial)", DescriptorsFor(CurrentMode()),
                                           pers_);
        dev_->SetSuspendSupport(p.selectiveSuspend);
        dev_->SetPowerNotify(p.powerNotify, 20);
    }
    return dev_;
}

Mode SerialModule::CurrentMode() const {
    std::lock_guard lk(impl_->m);
    return impl_->mode;
}

bool SerialModule::OnBus() const {
    std::lock_guard lk(devLock_);
    return dev_ && dev_->OnBus();
}

void SerialModule::AddRule(const SerialRule &rule) {
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back(rule);
}

void SerialModule::ClearRules() {
    std::lock_guard lk(impl_->m);
    impl_->rules.clear();
}

// Drives the engine without USB and returns the answers. After a pull the leaving flag stays set,
// so further bytes yield nothing until the module is attached.
std::vector<std::vector<uint8_t>> SerialModule::Feed(const std::vector<uint8_t> &bytes) {
    Outcome o;
    std::lock_guard lk(impl_->m);
    impl_->Feed(bytes.data(), bytes.size(), o);
    for (auto &a : o.in) impl_->answers.push_back(a);
    impl_->counts.answers += int(o.in.size());
    if (o.then == Outcome::Then::Reenumerate) {  // off the bus a re-enumeration only changes the mode
        impl_->leaving = false;
        impl_->Enter(impl_->mode);
    }
    return o.in;
}

std::vector<std::vector<uint8_t>> SerialModule::Start() {
    Outcome o;
    std::lock_guard lk(impl_->m);
    // Sends one greeting for use without the bus; in the other modes the module stays quiet until
    // the host speaks.
    if (impl_->mode == Mode::Sahara) impl_->SaharaHello(o);
    for (auto &a : o.in) impl_->answers.push_back(a);
    impl_->counts.answers += int(o.in.size());
    return o.in;
}

void SerialModule::Attached(AppPort &port) {
    Mode mode;
    {
        std::lock_guard lk(impl_->m);
        impl_->leaving = false;
        impl_->split.Clear();
        // The mode survives a re-enumeration while its progress does not. A half-written image
        // stays in the records but is no longer open.
        impl_->Enter(impl_->mode);  // power-on state of the mode
        mode = impl_->mode;
    }
    if (mode != Mode::Sahara) return;
    // Held weakly, so the ticker does not keep a device alive that its owners have let go.
    std::weak_ptr<ce::usb::DeviceModel> weak = port.Device().weak_from_this();
    ticker_->Start(opt_.saharaHelloRepeatMs, opt_.saharaHelloTimes, [this, weak](bool) {
        auto dev = std::static_pointer_cast<SimDevice>(weak.lock());
        if (!dev) return false;
        Outcome o;
        {
            std::lock_guard lk(impl_->m);
            // The greeting ends as soon as the host has sent anything, the module is leaving or
            // the mode has changed.
            if (impl_->hostSpoke || impl_->leaving || impl_->mode != Mode::Sahara) return false;
            impl_->SaharaHello(o);
        }
        Deliver(*dev, o);
        return true;
    });
}

void SerialModule::Deliver(SimDevice &dev, const Outcome &o) {
    {
        std::lock_guard lk(impl_->m);
        // Recorded before sending, so a host that has read an answer also finds it in Answers.
        for (auto &a : o.in) impl_->answers.push_back(a);
        impl_->counts.answers += int(o.in.size());
    }
    for (auto &a : o.in) pers_->SendData(0, a);
    if (o.then == Outcome::Then::Stay) return;
    // The module resets once the host has read its last answer (or
    // kLeaveWaitMs passed without that) and drops off the bus
    // kResetAfterAnswerMs later.
    std::weak_ptr<ce::usb::DeviceModel> weak = dev.weak_from_this();
    const Outcome::Then then = o.then;
    const Descriptors next = DescriptorsFor(o.next);
    // Shared, because the callback cannot change its by-value captures and the count has to last
    // from one call to the next.
    auto readFor = std::make_shared<int>(0);  // ms since the host took the last answer
    // Polls once per millisecond, so the number of calls is also the time limit in milliseconds.
    leaver_->Start(1, kLeaveWaitMs + kResetAfterAnswerMs, [this, weak, then, next, readFor](bool last) {
        auto d = std::static_pointer_cast<SimDevice>(weak.lock());
        if (!d) return false;
        if (!last) {
            // The host has not yet read everything from the IN endpoint, and leaving now would
            // lose the answer.
            if (d->QueuedInBytes(0x81) != 0) return true;
            // Counts the polls since the queue was seen empty. If kResetAfterAnswerMs were 5, five
            // polls would pass and the sixth would act; the last permitted poll acts in any case.
            if ((*readFor)++ < kResetAfterAnswerMs) return true;
        }
        if (then == Outcome::Then::Reenumerate)
            d->Reenumerate(next, pers_, opt_.returnDelayMs);
        else
            d->Reenumerate(INFINITE);  // leaves the bus; the return is never due
        return false;
    });
}

void SerialModule::Restart(Mode mode, uint32_t leaveMs) {
    std::shared_ptr<SimDevice> dev = Device();
    std::weak_ptr<ce::usb::DeviceModel> weak = dev->weak_from_this();
    auto first = std::make_shared<bool>(true);
    // The ticker calls at once and then after `leaveMs`: the second call acts.
    leaver_->Start(leaveMs, 2, [this, weak, mode, first](bool) {
        if (*first) {
            *first = false;
            return true;
        }
        auto d = std::static_pointer_cast<SimDevice>(weak.lock());
        if (!d) return false;
        {
            std::lock_guard lk(impl_->m);
            // Entered before the device returns, because Attached starts whatever mode is current.
            impl_->Enter(mode);
        }
        d->Reenumerate(DescriptorsFor(mode), pers_, opt_.returnDelayMs);
        return false;
    });
}

// ---- recorder ----

std::vector<SerialRequest> SerialModule::Requests() const {
    // The recorder getters return copies made under the lock, so a result does not change while
    // the module runs on.
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}
std::vector<std::vector<uint8_t>> SerialModule::Answers() const {
    std::lock_guard lk(impl_->m);
    return impl_->answers;
}
std::vector<std::string> SerialModule::Events() const {
    std::lock_guard lk(impl_->m);
    return impl_->events;
}
SerialCounts SerialModule::Counts() const {
    std::lock_guard lk(impl_->m);
    return impl_->counts;
}
std::vector<ReceivedImage> SerialModule::Images() const {
    std::lock_guard lk(impl_->m);
    return {impl_->images.begin(), impl_->images.end()};
}
std::vector<uint8_t> SerialModule::Programmer(uint32_t *base) const {
    std::lock_guard lk(impl_->m);
    if (impl_->memory.empty()) {
        if (base) *base = 0;
        return {};
    }
    const uint32_t lo = impl_->memory.begin()->first;
    // The map is sorted by start address, so the first entry is the lowest, but the highest end
    // can belong to any block and has to be searched for.
    uint64_t hi = lo;
    for (auto &[a, b] : impl_->memory) hi = std::max<uint64_t>(hi, uint64_t(a) + b.size());
    // Unwritten gaps read as 0xFF: 0x10 bytes each at 0x1000 and 0x1020 give 0x30 bytes with 0x10
    // of filler between them. Where blocks overlap, the one with the higher start is copied later
    // and wins.
    std::vector<uint8_t> out(size_t(hi - lo), 0xFF);
    for (auto &[a, b] : impl_->memory) std::copy(b.begin(), b.end(), out.begin() + long(a - lo));
    if (base) *base = lo;
    return out;
}
uint32_t SerialModule::GoAddress() const {
    std::lock_guard lk(impl_->m);
    return impl_->goAddress;
}
std::vector<uint8_t> SerialModule::SaharaImage() const {
    std::lock_guard lk(impl_->m);
    return impl_->saharaImage;
}
std::vector<uint8_t> SerialModule::PartitionTable() const {
    std::lock_guard lk(impl_->m);
    return impl_->partitionTable;
}
int SerialModule::SecurityMode() const {
    std::lock_guard lk(impl_->m);
    return impl_->securityMode;
}
void SerialModule::ClearRecords() {
    std::lock_guard lk(impl_->m);
    // Clears the log and the counters alone; rules, images, programmer memory and the engine's
    // progress stay.
    impl_->requests.clear();
    impl_->answers.clear();
    impl_->events.clear();
    impl_->counts = {};
}

std::string SerialModule::ModeHistory() const {
    std::string out, last;
    for (const std::string &e : Events()) {
        // Joins the modes with ">" for an in-place switch and "=>" for a re-enumeration. The
        // events "mode Application", "reenumerate BootHold", "mode BootHold" and "mode Streaming"
        // give "Application=>BootHold>Streaming". This depends on the exact wording of the events
        // written by Enter and SwitchTo.
        const bool re = e.rfind("reenumerate ", 0) == 0;
        if (!re && e.rfind("mode ", 0) != 0) continue;
        std::string to = e.substr(re ? 12 : 5);
        if (!re && to == last) continue;  // the mode announced again (attach, return)
        out += last.empty() ? to : (re ? "=>" : ">") + to;
        last = to;
    }
    return out;
}

void SerialModule::ClearImages() {
    std::lock_guard lk(impl_->m);
    impl_->images.clear();
    // The pointer refers into the list just cleared, so it must not be kept.
    impl_->open = nullptr;
    if (impl_->st == Impl::St::Data) {  // no data goes to an image that is gone
        impl_->expected = 0;
        impl_->st = Impl::St::Resync;
    }
}

std::shared_ptr<SerialModule> MakeSerialModule(DeviceType type, Mode mode) {
    SerialModuleOptions o;
    o.type = type;
    o.start = mode;
    return std::make_shared<SerialModule>(o);
}

std::shared_ptr<SerialModule> MakeSerialModule(SerialModuleOptions options) {
    return std::make_shared<SerialModule>(std::move(options));
}

std::shared_ptr<SerialModule> MakeEmergencyModule(DeviceType type, uint32_t programmerSize) {
    SerialModuleOptions o;
    o.type = type;
    o.start = serial::EmergencyMode(type);
    // A DMSS reset brings this module back into BootHold, so it does not reach Application that
    // way.
    o.afterDmssReset = serial::Mode::BootHold;
    o.saharaImageSize = programmerSize;
    return std::make_shared<SerialModule>(o);
}

}  // namespace kit::sim
