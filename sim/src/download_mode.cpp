/*
 * Plays the module's side of a firmware download. OnBulkOut passes a host packet to Handle, which
 * takes it as write data, a write header or a flagged frame, going by the state st_ and the first
 * byte. What to send gathers in an Answer and leaves after the lock is released. A usual run goes
 * hello, open, write header with data, done and final; an error leads to Resync, which ends with a
 * good hello or a new attach. Scripted rules can change or drop the answer of a step.
 */
#include "kit/sim/download_mode.h"

#include <algorithm>
#include <cstdio>

#include "kit/sim/module_frames.h"
#include "kit/sim/profiles.h"

namespace kit::sim {

namespace dl {

uint16_t Fcs16(const uint8_t *data, size_t len) { return frames::Fcs16(data, len); }
std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t> &payload) {
    return frames::Frame(command, payload);
}
// The extra argument spoils only the checksum, so the receiver still finds the flags and fails at
// the check.
std::vector<uint8_t> FrameWithBadCheck(uint8_t command, const std::vector<uint8_t> &payload) {
    return frames::Frame(command, payload, true);
}

}  // namespace dl

namespace {
using frames::Le32;
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}
}  // namespace

DownloadModePersonality::DownloadModePersonality(DownloadOptions options) : opt_(std::move(options)) {}

// Rules are tried in the order they were added, and the first match wins.
void DownloadModePersonality::AddRule(const DownloadRule &rule) {
    std::lock_guard lk(m_);
    rules_.push_back(rule);
}

// The callback runs from HandleData with m_ held, so other threads needing the lock wait until it
// returns.
void DownloadModePersonality::SetProgress(Progress progress) {
    std::lock_guard lk(m_);
    progress_ = std::move(progress);
}

// Holds only completed writes; a partly received image stays in data_.
std::map<uint8_t, std::vector<uint8_t>> DownloadModePersonality::Images() const {
    std::lock_guard lk(m_);
    return images_;
}

DownloadCounts DownloadModePersonality::Counts() const {
    std::lock_guard lk(m_);
    return counts_;
}

uint8_t DownloadModePersonality::HelloVersion() const {
    std::lock_guard lk(m_);
    return helloVersion_;
}

std::vector<std::string> DownloadModePersonality::Events() const {
    std::lock_guard lk(m_);
    return events_;
}

// Stays true after a new attach, because OnAttach does not reset it.
bool DownloadModePersonality::Finished() const {
    std::lock_guard lk(m_);
    return finished_;
}

void DownloadModePersonality::Event(std::string e) { events_.push_back(std::move(e)); }

// Drops a half-received image but keeps rules, counts, events and finished images, so a script and
// its records span several attaches.
void DownloadModePersonality::OnAttach(SimDevice &) {
    std::lock_guard lk(m_);
    st_ = St::WaitHello;
    data_.clear();
    got_ = size_ = 0;
}

// Finds the first matching rule and copies it to out; m_ must be held. With skip 2 and times 1,
// two matches pass by, the third fires and the rule is removed.
bool DownloadModePersonality::TakeRule(uint8_t request, int image, uint32_t bytes, DownloadRule &out) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        DownloadRule &r = *it;
        if (r.request != request) continue;
        // A negative image on either side matches whatever the other side holds.
        if (r.image >= 0 && image >= 0 && r.image != image) continue;
        // Write rules with a byte count fire in the middle of the data, the others at the end.
        if (request == dl::kUnframedWrite && (r.atBytes == 0) != (bytes == 0)) continue;
        // Packets rarely end exactly at the mark, so reaching or passing it counts: with 512-byte
        // steps, a mark of 1000 fires at 1024.
        if (request == dl::kUnframedWrite && r.atBytes && bytes < r.atBytes) continue;
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        // The copy comes first, since r refers to the element that may be erased next. A rule
        // whose times is 0 is not counted down and stays.
        out = r;
        if (r.times > 0 && --r.times == 0) rules_.erase(it);
        return true;
    }
    return false;
}

// Only marks the Answer for Resync. The caller changes st_ afterwards, so the mark overrides a
// state set earlier in the same step.
void DownloadModePersonality::ErrorAnswer(Answer &a, uint32_t code, const char *text) {
    a.in.push_back(dl::Frame(dl::kError, streaming::ErrorMessage(code, text)));
    a.resync = true;
    ++counts_.errors;
    Event("error " + Hex(code));
}

void DownloadModePersonality::Reply(Answer &a, uint8_t request, int image, uint8_t cmd,
                                    const std::vector<uint8_t> &payload, uint32_t bytes) {
    DownloadRule r;
    if (!TakeRule(request, image, bytes, r)) {
        // A nonzero byte count means a point inside the data, where no answer is due.
        if (bytes == 0) a.in.push_back(dl::Frame(cmd, payload));
        return;
    }
    // These go out ahead of the action's own output, even when the action is silence.
    for (auto &b : r.before) a.in.push_back(b);
    switch (r.action) {
    case DownloadRule::Do::Normal:
        a.in.push_back(dl::Frame(cmd, payload));
        break;
    case DownloadRule::Do::Error:
        ErrorAnswer(a, r.value, r.value == dl::kErrTimeout ? "Target timeout" : "Scripted error");
        break;
    case DownloadRule::Do::Status: {
        std::vector<uint8_t> p = payload;
        // The status is the u16 that starts the open and done answers and ends the write answer.
        if (p.size() >= 2) {
            // Low byte first: status 0x0102 becomes 02 01. In the 8-byte write answer it lands at
            // offsets 6 and 7.
            auto at = cmd == dl::kWriteResponse ? p.end() - 2 : p.begin();
            at[0] = uint8_t(r.value);
            at[1] = uint8_t(r.value >> 8);
        }
        // A failing done answer keeps the status and image number, three bytes, and gets an error
        // text with its closing zero in place of the rest.
        if (cmd == dl::kDoneResponse && r.value != 0) {
            p.resize(3);
            for (char c : std::string("Flash write failure")) p.push_back(uint8_t(c));
            p.push_back(0);
        }
        a.in.push_back(dl::Frame(cmd, p));
        Event("answer " + Hex(cmd) + " status " + std::to_string(r.value));
        break;
    }
    case DownloadRule::Do::BadCheck:
        a.in.push_back(dl::FrameWithBadCheck(cmd, payload));
        break;
    case DownloadRule::Do::Silence:
        Event("silence");
        break;
    case DownloadRule::Do::Raw:
        a.in.push_back(r.raw);
        break;
    case DownloadRule::Do::Pull:
        a.pull = true;
        Event("pull");
        break;
    }
}

// Expects one whole frame in one packet, with a flag at both ends.
void DownloadModePersonality::HandleFrame(const std::vector<uint8_t> &raw, Answer &a) {
    // Undo the escaping between the flags and check the frame.
    std::vector<uint8_t> u, f;
    bool ok = raw.size() >= 2 && raw.front() == 0x7E && raw.back() == 0x7E &&
              frames::Unescape(raw.data() + 1, raw.size() - 2, u) && frames::CheckedBody(u, f);
    if (!ok) {
        ++counts_.malformed;
        // Bad frames during Resync are counted but not answered, so the leftovers of a failed
        // exchange don't cause a row of errors.
        if (st_ == St::Resync) return;
        ErrorAnswer(a, dl::kErrBadCrc, "Bad CRC");
        return;
    }
    // CheckedBody accepts only bodies of one byte or more, so f[0] exists.
    uint8_t cmd = f[0];
    if (st_ == St::Resync && cmd != dl::kHello) return;
    switch (cmd) {
    case dl::kHello: {
        ++counts_.hellos;
        // Offset 33 follows the command byte and 32 further bytes, the same layout HelloAnswer
        // builds.
        helloVersion_ = f.size() > 33 ? f[33] : 0;
        Event("hello v" + std::to_string(helloVersion_));
        st_ = St::Ready;
        // A missing or zero version is answered as 5, while HelloVersion() still reports 0.
        const uint8_t v = helloVersion_ ? helloVersion_ : 5;
        Reply(a, dl::kHello, -1, dl::kHelloResponse, streaming::HelloAnswer("VOVE high speed protocol tgt", v, v));
        return;
    }
    case dl::kOpenUnframed: {
        if (f.size() < 13) {
            ErrorAnswer(a, dl::kErrInvalidLength, "Invalid length");
            return;
        }
        ++counts_.opens;
        image_ = f[1];
        size_ = Le32(&f[2]);
        got_ = 0;
        data_.clear();
        // The announced size, up to a bound (the size is the host's word): the
        // image then grows without moving.
        data_.reserve(std::min<size_t>(size_, kReserveLimit));
        st_ = St::Opened;
        Event("open " + std::to_string(image_) + " size " + std::to_string(size_));
        // The image is only reported as not needed; the state is Opened all the same, so a write
        // that follows is still accepted.
        bool notNeeded = std::find(opt_.notNeeded.begin(), opt_.notNeeded.end(), image_) != opt_.notNeeded.end();
        Reply(a, dl::kOpenUnframed, image_, dl::kOpenResponse,
              streaming::OpenAnswer(notNeeded ? dl::kStatusNotNeeded : 0));
        return;
    }
    case dl::kDone: {
        ++counts_.dones;
        Event("done");
        st_ = St::Ready;
        // The image number is that of the last open. Passing -1 to Reply lets a rule for done
        // match whatever image it names.
        Reply(a, dl::kDone, -1, dl::kDoneResponse, streaming::DoneAnswer(0, image_, ""));
        return;
    }
    case dl::kDoneFinal: {
        ++counts_.finals;
        // Set before the rules are looked at, so a silenced final still counts as finished.
        finished_ = true;
        Event("final");
        DownloadRule r;
        if (TakeRule(dl::kDoneFinal, -1, 0, r)) {
            for (auto &b : r.before) a.in.push_back(b);
            if (r.action == DownloadRule::Do::Raw) a.in.push_back(r.raw);
            if (r.action == DownloadRule::Do::Silence) return;  // stays on the bus
        }
        // No answer frame of its own: the module leaves the bus, and OnBulkOut decides how.
        a.pull = true;
        return;
    }
    default:
        ErrorAnswer(a, dl::kErrInvalidLength, "Unknown command");
        return;
    }
}

// Appends raw bytes to the open image and completes it when the announced size is reached. For
// size 1000, 499 bytes beside the header and then 501 more finish the write.
void DownloadModePersonality::HandleData(const uint8_t *p, size_t n, Answer &a) {
    // Cannot wrap, since got_ never passes size_: a packet larger than the remainder is refused
    // whole.
    uint32_t left = size_ - got_;
    if (n > left) {
        ErrorAnswer(a, dl::kErrInvalidLength, "Too much data");
        return;
    }
    data_.insert(data_.end(), p, p + n);
    got_ += uint32_t(n);
    if (progress_) progress_(image_, got_, size_);
    DownloadRule r;
    // Rules tied to a byte count are tried only while data is still due. A header without data
    // waits here, and an image of size 0 goes straight on to completion.
    if (got_ < size_ || size_ == 0) {
        if (n && TakeRule(dl::kUnframedWrite, image_, got_, r)) {
            if (r.action == DownloadRule::Do::Pull) {
                a.pull = true;
                Event("pull during write " + std::to_string(image_) + " at " + std::to_string(got_));
            } else {
                ErrorAnswer(a, r.value, "Target timeout");
            }
            return;
        }
        if (got_ < size_) return;
    }
    ++counts_.writes;
    images_[image_] = std::move(data_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    data_ = {};
    Event("write " + std::to_string(image_) + " complete");
    st_ = St::Ready;
    Reply(a, dl::kUnframedWrite, image_, dl::kWriteResponse, streaming::WriteAnswer(0));
}

void DownloadModePersonality::Handle(SimDevice &, const std::vector<uint8_t> &data, Answer &a) {
    if (data.empty()) return;  // zero-length packet closing a transfer
    // Tested first because image bytes may start with 0x7E or the write command and must not be
    // taken for a frame or header.
    if (st_ == St::Data) {
        HandleData(data.data(), data.size(), a);
        return;
    }
    if (st_ == St::Opened && data[0] == dl::kUnframedWrite) {
        uint32_t count = 0;
        if (!streaming::WriteHeader(data.data(), data.size(), count)) {
            ++counts_.malformed;
            ErrorAnswer(a, dl::kErrBadCrc, "Bad CRC");
            return;
        }
        if (count != size_) {
            ErrorAnswer(a, dl::kErrInvalidLength, "Invalid length");
            return;
        }
        Event("write " + std::to_string(image_) + " header " + std::to_string(count));
        st_ = St::Data;
        // The header takes 13 bytes with its checksum; the rest of the packet, possibly nothing,
        // is the first image data.
        HandleData(data.data() + 13, data.size() - 13, a);
        return;
    }
    // Frames are looked at in Resync too, otherwise the hello that ends it would not get through.
    if (data[0] == 0x7E) {
        HandleFrame(data, a);
        return;
    }
    if (st_ == St::Resync) return;  // the rest of an abandoned write
    ++counts_.malformed;
    ErrorAnswer(a, dl::kErrInvalidLength, "Unexpected data");
}

void DownloadModePersonality::ReportError(SimDevice &dev, uint32_t code) {
    Answer a;
    {
        std::lock_guard lk(m_);
        ErrorAnswer(a, code, code == dl::kErrTimeout ? "Target timeout" : "Error");
        // No OnBulkOut call follows to act on the resync mark, so the state is set here.
        st_ = St::Resync;
    }
    for (auto &in : a.in) dev.SendIn(opt_.bulkIn, in);
}

void DownloadModePersonality::OnBulkOut(SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) {
    if (endpoint != opt_.bulkOut) return;
    Answer a;
    {
        std::lock_guard lk(m_);
        Handle(dev, data, a);
        if (a.resync) st_ = St::Resync;
    }
    for (auto &in : a.in) dev.SendIn(opt_.bulkIn, in);
    if (a.pull) {
        // Finished() takes m_ itself, hence outside the locked block. A finished download can come
        // back in application mode; other pulls just drop the device.
        bool finished = Finished();
        if (finished && opt_.returnInApplicationMode)
            dev.Reenumerate(ModuleDescriptors(opt_.type, kit::ids::Mode::Application), nullptr, opt_.returnDelayMs);
        else
            dev.AddFault(Fault::PullAfter(opt_.bulkOut, 1));  // off the bus once this transfer completed
    }
}

std::shared_ptr<SimDevice> MakeDownloadModule(kit::ids::DeviceType type,
                                              std::shared_ptr<DownloadModePersonality> personality) {
    return MakeModule(type, kit::ids::Mode::Download, std::move(personality));
}

}  // namespace kit::sim
