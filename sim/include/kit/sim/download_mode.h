// The module's download mode: the device side of the streaming download
// protocol on one bulk IN / bulk OUT interface.
//
// Requests arrive as OUT transfers: framed requests (0x7E ... 0x7E, escaped,
// with the 16-bit frame check) and the unframed write header (13 bytes,
// command 0x27, no flags, check kept) followed by exactly the announced number
// of raw image bytes in any chunking. Every answer goes out as one whole
// frame in one IN transfer:
//   Hello 0x01        -> 0x02 (magic, versions, ... feature byte)
//   open 0x25         -> 0x26 (u16 status, u8 1, u32 0); status 7 = not needed
//   write 0x27 + data -> 0x28 (u16 0, u32 0, u16 status) once all bytes came
//   done 0x29         -> 0x2A (u16 status, u8 image type, reason text, 0)
//   done final 0x2D   -> no answer; the module leaves the bus (and comes
//                        back in application mode when asked to)
//   a broken request  -> 0x0D (u32 error code, text)
// After it reported an error the module drops everything until the next
// Hello. What it received per image is kept for comparison with the files.
//
// Tests script deviations with DownloadRule: errors, other status values,
// frames with a broken check, extra frames sent before an answer (out-of-state
// or malformed ones), silence, or removal, on a given request (or after a
// given number of image bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/device_ids.h"
#include "kit/sim/device.h"

namespace kit::sim {

namespace dl {
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kHelloResponse = 0x02;
inline constexpr uint8_t kError = 0x0D;
inline constexpr uint8_t kOpenUnframed = 0x25;
inline constexpr uint8_t kOpenResponse = 0x26;
inline constexpr uint8_t kUnframedWrite = 0x27;
inline constexpr uint8_t kWriteResponse = 0x28;
inline constexpr uint8_t kDone = 0x29;
inline constexpr uint8_t kDoneResponse = 0x2A;
inline constexpr uint8_t kDoneFinal = 0x2D;

inline constexpr uint8_t kImageAmss = 0x05;
inline constexpr uint8_t kImageApps = 0x06;
inline constexpr uint8_t kImageUqcn = 0x0D;

// Error codes of the 0x0D answer.
inline constexpr uint32_t kErrInvalidLength = 0x03;
inline constexpr uint32_t kErrBadCrc = 0x17;
inline constexpr uint32_t kErrTimeout = 0x19;

inline constexpr uint8_t kStatusNotNeeded = 7;

// A whole frame as the module sends it: flag, command, payload, check (low
// byte first), flag, escaped between the flags.
std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t> &payload);
// The same frame with its check broken.
std::vector<uint8_t> FrameWithBadCheck(uint8_t command, const std::vector<uint8_t> &payload);
// FCS-16 computed bit by bit (independent of the drivers' table).
uint16_t Fcs16(const uint8_t *data, size_t len);
}  // namespace dl

struct DownloadRule {
    enum class Do {
        Normal,    // the normal answer (with `before` sent ahead of it)
        Error,     // answer 0x0D with `value` as the error code, then wait for a Hello
        Status,    // normal answer with status `value` (open, write, done)
        BadCheck,  // normal answer with a broken check
        Silence,   // no answer
        Raw,       // send `raw` instead of the answer
        Pull,      // leave the bus (no answer)
    };
    uint8_t request = dl::kHello;  // request it applies to (0x27: the write, answered when complete)
    int image = -1;                // open/write: image type; -1 any
    uint32_t atBytes = 0;          // write: fire once this many image bytes arrived (0: when complete)
    uint32_t skip = 0;             // matching requests passed untouched first
    int times = 1;                 // -1: every matching request
    Do action = Do::Error;
    uint32_t value = dl::kErrTimeout;
    std::vector<uint8_t> raw;
    std::vector<std::vector<uint8_t>> before;  // IN transfers sent ahead of the answer

    static DownloadRule ErrorOn(uint8_t request, uint32_t code, int image = -1) {
        DownloadRule r;
        r.request = request;
        r.image = image;
        r.value = code;
        return r;
    }
    static DownloadRule ErrorAfterBytes(int image, uint32_t bytes, uint32_t code = dl::kErrTimeout) {
        DownloadRule r = ErrorOn(dl::kUnframedWrite, code, image);
        r.atBytes = bytes;
        return r;
    }
    static DownloadRule PullAfterBytes(int image, uint32_t bytes) {
        DownloadRule r;
        r.request = dl::kUnframedWrite;
        r.image = image;
        r.atBytes = bytes;
        r.action = Do::Pull;
        return r;
    }
    static DownloadRule StatusOn(uint8_t request, uint32_t status, int image = -1) {
        DownloadRule r;
        r.request = request;
        r.image = image;
        r.action = Do::Status;
        r.value = status;
        return r;
    }
    static DownloadRule On(uint8_t request, Do action, int image = -1) {
        DownloadRule r;
        r.request = request;
        r.image = image;
        r.action = action;
        return r;
    }
    DownloadRule &Skip(uint32_t n) {
        skip = n;
        return *this;
    }
    DownloadRule &Times(int n) {
        times = n;
        return *this;
    }
    DownloadRule &Before(std::vector<uint8_t> in) {
        before.push_back(std::move(in));
        return *this;
    }
};

struct DownloadOptions {
    // Image types the open answers with status 7 ("not needed").
    std::vector<uint8_t> notNeeded;
    // After done final: come back on the bus in application mode this many
    // milliseconds later (as the given device type); otherwise just leave.
    bool returnInApplicationMode = false;
    kit::ids::DeviceType type = kit::ids::DeviceType::T9x15;
    uint32_t returnDelayMs = 200;
    uint8_t bulkIn = 0x81;
    uint8_t bulkOut = 0x01;
};

struct DownloadCounts {
    int hellos = 0, opens = 0, writes = 0, dones = 0, finals = 0, errors = 0;
    int malformed = 0;  // requests the module could not take (bad frame or check)
};

class DownloadModePersonality : public Personality {
public:
    explicit DownloadModePersonality(DownloadOptions options = {});

    void AddRule(const DownloadRule &rule);
    // Called on the device's engine thread as image bytes arrive.
    using Progress = std::function<void(uint8_t image, uint32_t received, uint32_t total)>;
    void SetProgress(Progress progress);

    // Bytes of the last complete write of each image type.
    std::map<uint8_t, std::vector<uint8_t>> Images() const;
    DownloadCounts Counts() const;
    // Hello versions as received (last Hello).
    uint8_t HelloVersion() const;
    // One line per request and answer, in order ("hello", "open 5 size 1234",
    // "write 5 complete", "done", "final", "error 0x19", ...).
    std::vector<std::string> Events() const;
    bool Finished() const;  // done final received

    // Reports an error on the module's own account (a target time-out while
    // it waits for data, say) and then waits for the next Hello.
    void ReportError(SimDevice &dev, uint32_t code = dl::kErrTimeout);

    void OnAttach(SimDevice &dev) override;
    void OnBulkOut(SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;

private:
    enum class St { WaitHello, Ready, Opened, Data, Resync };
    struct Answer {
        std::vector<std::vector<uint8_t>> in;
        bool pull = false;
        bool resync = false;
    };
    bool TakeRule(uint8_t request, int image, uint32_t bytes, DownloadRule &out);
    void Handle(SimDevice &dev, const std::vector<uint8_t> &data, Answer &a);
    void HandleFrame(const std::vector<uint8_t> &frame, Answer &a);
    void HandleData(const uint8_t *p, size_t n, Answer &a);
    // Normal answer with a rule applied (or none).
    void Reply(Answer &a, uint8_t request, int image, uint8_t cmd, const std::vector<uint8_t> &payload,
               uint32_t bytes = 0);
    void ErrorAnswer(Answer &a, uint32_t code, const char *text);
    void Event(std::string e);

    // Room taken at the open for the announced size, at most this much.
    static constexpr size_t kReserveLimit = size_t(16) << 20;

    const DownloadOptions opt_;
    mutable std::mutex m_;
    Progress progress_;
    std::vector<DownloadRule> rules_;
    St st_ = St::WaitHello;
    uint8_t image_ = 0;
    uint32_t size_ = 0;
    uint32_t got_ = 0;
    std::vector<uint8_t> data_;
    std::map<uint8_t, std::vector<uint8_t>> images_;
    DownloadCounts counts_;
    uint8_t helloVersion_ = 0;
    bool finished_ = false;
    std::vector<std::string> events_;
};

// A module of `type` in download mode with a download personality.
std::shared_ptr<SimDevice> MakeDownloadModule(kit::ids::DeviceType type,
                                              std::shared_ptr<DownloadModePersonality> personality);

}  // namespace kit::sim
