// The module's protocol engine behind its diagnostic serial interface
// (interface 0, Function "DM": the application-mode driver's ZEQ5:), per mode.
//
// A SerialModule is one simulated module that moves between modes the way
// the real one does. Its USB side is an AppModePersonality: the full
// composite device in application mode, only interface 0 (under the
// application-mode product id, kit/sim/profiles.h BootHoldDescriptors) in
// every other mode. The engine sits in interface 0's function slot: bulk OUT
// bytes are taken as a stream (requests may arrive cut or joined in any way),
// and every answer is written on bulk IN as one write of at most 2048 bytes
// (the updater reads one message per read).
//
// What the module answers, per mode (codes in hex; "->" the answer):
//
//   Application (DM; requests: command, payload, FCS, 7E; no opening flag;
//   answers in the same form, escaped; little-endian fields)
//     00 version        -> 00, compilation date[11], time[8], release date[11],
//                          time[8], version directory[8], u8, u8, u8, u16, u8, u16
//     1C diag version   -> 1C, u16 version
//     29 control u16    -> 29, the mode echoed; mode 2 (reset): the module
//                          leaves the bus and returns in application mode
//     3A download       -> 3A; the module leaves the bus and returns in
//                          boot-and-hold mode
//     other             -> 13 (bad command) + the request; a short control
//                          request -> 15 (bad length) + the request
//     a broken check    -> nothing
//   BootHold (DMSS download; full frames; big-endian fields)
//     06 no-op          -> 02 ACK
//     07 parameters     -> 08, version, minimum version, u16 maximum write
//                          size, model, device size, device type
//     0C version        -> 0D, u8 length, text
//     0F write32        -> 02 ACK (address u32, length u16, data; kept), or
//                          03 NAK u16 reason: 3 length, 5 above the maximum
//                          write size, 2 when the memory written would span
//                          more than 64 MB
//     05 go u32         -> 02 ACK; the programmer runs: fast download mode
//                          (same port, no re-enumeration); NAK 2 when the
//                          address was never written
//     0A reset          -> 02 ACK; leaves, returns in `afterDmssReset`
//     70 u16 0          -> 02 ACK; streaming download mode (no re-enumeration)
//     other             -> NAK 6; a broken check -> NAK 1
//   Streaming (streaming download on the serial port; full frames)
//     01 Hello          -> 02 (magic, the host's version pair, ..., 0x30)
//     25 open           -> 26 u16 status, u8 1, u32 0. The header bytes after
//                          the fixed fields are kept and checked: status 1 size
//                          0 or smaller than the header, 2 unknown type (known:
//                          5, 6, 0x0D, 0x80), 3 header above 400 bytes, 4 a
//                          header with types 5/6/0x0D, 5 type 0x80 without a
//                          400-byte header or (with `checkImageHeader`) one
//                          whose image type at 268 is not "SPKG"/"FILE",
//                          7 a type listed in `notNeeded`
//     27 header + data  -> 28 (u16 0, u32 0, u16 status) once the announced
//                          bytes (open size less the header) arrived
//     29 done           -> 2A u16 status, u8 image type, text, 0
//     2D done final     -> nothing; leaves, returns in application mode
//     other / broken    -> 0D u32 code, text; then only a Hello is taken
//   FastDownload (after the flash programmer; full frames)
//     01 Hello -> 02; 17 security mode -> 18; 19 partition table -> 1A u8 0;
//     1B open multi-image (type, name) -> 1C u8 0; 07 stream write (u32
//     offset, data) -> 08 u32 offset; 15 close -> 16; 0B reset -> 0C, leaves,
//     returns in `afterFastReset`; other / broken -> 0D u32 code, text
//   Sahara (little-endian u32 words; the module speaks first)
//     Hello (1, 48) at attach, repeated every `saharaHelloRepeatMs` until the
//     host sends anything; on the Hello response (2, 48, mode matching): read
//     data (3, 20, image, offset, length) per entry of the read plan, each
//     answered by exactly `length` raw bytes; then end of image (4, 16, image,
//     0); done (5) -> done response (6, 12, 0) and fast download mode on the
//     same port; reset (7) -> reset response (8, 8), leaves, returns in
//     `afterSaharaReset`. A packet out of place, or a length word outside
//     8..4096 (one word is dropped then), is answered once with end of image
//     status 1; afterwards only a reset is taken
//   Hip (7E-framed, escaped, no check)
//     00 05 03 00 "Test" 00 -> 00 05 43 <boot-and-hold flag> "Test" 00
//
// Emergency (empty) modules: 9x25 and 9x30 start in Sahara, the other types
// in BootHold (DMSS); a reset in boot-and-hold returns in boot-and-hold.
//
// Fault scripts (SerialRule) match a mode and a request code (Sahara: the
// packet the module is about to send: 1, 3, 4, 6, 8) and replace the answer:
// NAK, another answer code, an error or log text, a status value, silence,
// raw bytes, a mode switch with or without re-enumeration, or removal from
// the bus; streaming and Sahara data rules fire after a number of image bytes.
//
// Everything received is kept: requests (unescaped, without check), answers
// as written, images per mode (streaming images with their header, fast
// download images by partition, the DMSS programmer memory, the Sahara
// image), so tests compare them byte for byte with the files sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/device.h"
#include "kit/sim/download_mode.h"

namespace kit::sim {

namespace serial {

enum class Mode { Application, BootHold, Streaming, FastDownload, Sahara, Hip };
const char *ModeName(Mode mode);
// The mode an empty module of the type starts in (Sahara for 9x25 and 9x30,
// boot-and-hold otherwise).
Mode EmergencyMode(kit::ids::DeviceType type);

namespace dm {
inline constexpr uint8_t kVersion = 0x00;
inline constexpr uint8_t kBadCommand = 0x13;
inline constexpr uint8_t kBadParameter = 0x14;
inline constexpr uint8_t kBadLength = 0x15;
inline constexpr uint8_t kDiagVersion = 0x1C;
inline constexpr uint8_t kControl = 0x29;
inline constexpr uint8_t kDownload = 0x3A;
inline constexpr uint16_t kControlReset = 2;
}  // namespace dm

namespace dmss {
inline constexpr uint8_t kAck = 0x02;
inline constexpr uint8_t kNak = 0x03;
inline constexpr uint8_t kGo = 0x05;
inline constexpr uint8_t kNoOp = 0x06;
inline constexpr uint8_t kParameters = 0x07;
inline constexpr uint8_t kParametersAnswer = 0x08;
inline constexpr uint8_t kReset = 0x0A;
inline constexpr uint8_t kVersion = 0x0C;
inline constexpr uint8_t kVersionAnswer = 0x0D;
inline constexpr uint8_t kWrite32 = 0x0F;
inline constexpr uint8_t kSwitchToStreaming = 0x70;
// NAK reasons.
inline constexpr uint16_t kNakInvalidFcs = 1;
inline constexpr uint16_t kNakInvalidAddress = 2;
inline constexpr uint16_t kNakInvalidLength = 3;
inline constexpr uint16_t kNakTooLarge = 5;
inline constexpr uint16_t kNakInvalidCommand = 6;
}  // namespace dmss

namespace sdp {
inline constexpr uint8_t kHello = 0x01;
inline constexpr uint8_t kHelloAnswer = 0x02;
inline constexpr uint8_t kStreamWrite = 0x07;
inline constexpr uint8_t kStreamWriteAnswer = 0x08;
inline constexpr uint8_t kReset = 0x0B;
inline constexpr uint8_t kResetAnswer = 0x0C;
inline constexpr uint8_t kError = 0x0D;
inline constexpr uint8_t kLog = 0x0E;
inline constexpr uint8_t kClose = 0x15;
inline constexpr uint8_t kCloseAnswer = 0x16;
inline constexpr uint8_t kSecurityMode = 0x17;
inline constexpr uint8_t kSecurityModeAnswer = 0x18;
inline constexpr uint8_t kPartitionTable = 0x19;
inline constexpr uint8_t kPartitionTableAnswer = 0x1A;
inline constexpr uint8_t kOpenMultiImage = 0x1B;
inline constexpr uint8_t kOpenMultiImageAnswer = 0x1C;
// A log message frame (0E, text, line feed) and an error frame (0D, u32 code, text).
std::vector<uint8_t> LogMessage(const std::string &text);
std::vector<uint8_t> ErrorMessage(uint32_t code, const std::string &text);
}  // namespace sdp

namespace sahara {
inline constexpr uint32_t kHello = 1;
inline constexpr uint32_t kHelloResponse = 2;
inline constexpr uint32_t kReadData = 3;
inline constexpr uint32_t kEndOfImage = 4;
inline constexpr uint32_t kDone = 5;
inline constexpr uint32_t kDoneResponse = 6;
inline constexpr uint32_t kReset = 7;
inline constexpr uint32_t kResetResponse = 8;
// A packet: the words, each little-endian.
std::vector<uint8_t> Packet(const std::vector<uint32_t> &words);
}  // namespace sahara

namespace hip {
inline constexpr uint8_t kProbe = 0x03;
inline constexpr uint8_t kProbeAnswer = 0x43;
}  // namespace hip

}  // namespace serial

// The DM version answer's fields (texts are cut or zero-filled to their size).
struct DmVersionInfo {
    std::string compilationDate = "Dec 01 2026";  // 11
    std::string compilationTime = "12:00:00";     // 8
    std::string releaseDate = "Dec 01 2026";      // 11
    std::string releaseTime = "12:00:00";         // 8
    std::string versionDirectory = "ZQM7K42C";    // 8
    // The six numbers that follow (the kit only stores them).
    uint8_t field1 = 1, field2 = 2, field3 = 3;
    uint16_t field4 = 0x0104;
    uint8_t field5 = 5;
    uint16_t field6 = 0x0206;
};

// The size of the flash programmer a Sahara module reads unless told another:
// one of a real programmer's size, so a run moves data through the protocol.
inline constexpr uint32_t kSaharaProgrammerSize = 0x30000;

struct SerialModuleOptions {
    kit::ids::DeviceType type = kit::ids::DeviceType::T9x15;
    serial::Mode start = serial::Mode::Application;
    // A module that re-enumerates leaves the bus once the host has read its
    // answer (at most 100 ms later) and comes back this much later.
    uint32_t returnDelayMs = 200;
    // Application mode.
    DmVersionInfo version;
    uint16_t diagVersion = 8;
    // Boot-and-hold.
    uint8_t dmssVersion = 8, dmssMinimumVersion = 2;
    uint16_t maxWriteSize = 0x0400;
    uint8_t model = 0x5A, deviceSize = 0x10, deviceType = 0x01;
    std::string dmssSoftwareVersion = "SIMBOOT 1.00";
    serial::Mode afterDmssReset = serial::Mode::Application;
    // Streaming download.
    std::vector<uint8_t> notNeeded;  // image types answered with status 7
    bool checkImageHeader = true;
    std::string doneText;            // text of the done answer
    // Keep the data bytes of each image (ReceivedImage::data); when false
    // only their count is kept (ReceivedImage::received), for runs that
    // compare sizes alone.
    bool keepImageData = true;
    // Fast download.
    serial::Mode afterFastReset = serial::Mode::BootHold;
    // Sahara.
    uint32_t saharaImageId = 13;
    uint32_t saharaMode = 0;
    uint32_t saharaMaxCommandLength = 1024;
    uint32_t saharaImageSize = kSaharaProgrammerSize;  // the default read plan covers [0, size)
    std::vector<std::pair<uint32_t, uint32_t>> saharaReads;  // (offset, length); empty: the default plan
    uint32_t saharaHelloRepeatMs = 500;  // 0: the Hello goes out once
    // Hellos at most per stay on the bus (-1: no limit). The application-mode
    // driver drops what arrives while its port is closed, so the module
    // repeats its Hello; the limit keeps an idle module from driving the
    // virtual clock for ever.
    int saharaHelloTimes = 20;
    serial::Mode afterSaharaReset = serial::Mode::Sahara;
    // HIP.
    uint8_t hipBootHold = 1;
};

// The default Sahara read plan over an image of `size` bytes: 0x50 bytes at
// 0, then pieces of 0x1000, 0x7F3, 0x2345 and 0x11 bytes in turn.
std::vector<std::pair<uint32_t, uint32_t>> DefaultSaharaReads(uint32_t size);

struct SerialRule {
    enum class Do {
        Normal,     // the normal answer (with `before` written ahead of it)
        Nak,        // DMSS NAK `value`; DM: bad command; streaming/fast: error `value`
        WrongCode,  // the normal answer with its code replaced by `value`
        Error,      // streaming/fast: error message `value` + `text`; DMSS: NAK; DM: bad command
        Log,        // fast download log message `text` instead of the answer
        Status,     // the normal answer with its status `value` (Sahara read: the image id;
                    // Sahara Hello: the mode)
        Silence,    // no answer
        Raw,        // `raw` instead of the answer
        Switch,     // the normal answer, then mode `to` (re-enumerating when `reenumerate`)
        Pull,       // no answer; the module leaves the bus for good
    };
    serial::Mode mode = serial::Mode::Application;
    int code = -1;          // request (or Sahara packet) code; -1 any
    uint32_t atBytes = 0;   // streaming write / Sahara data: fire once this many image bytes arrived
    uint32_t skip = 0;      // matching events passed untouched first
    int times = 1;          // -1: every matching event
    Do action = Do::Normal;
    uint32_t value = 0;
    std::string text;
    std::vector<uint8_t> raw;
    std::vector<std::vector<uint8_t>> before;
    serial::Mode to = serial::Mode::Application;
    bool reenumerate = false;

    static SerialRule On(serial::Mode mode, int code, Do action, uint32_t value = 0) {
        SerialRule r;
        r.mode = mode;
        r.code = code;
        r.action = action;
        r.value = value;
        return r;
    }
    static SerialRule Nak(serial::Mode mode, int code, uint16_t reason) { return On(mode, code, Do::Nak, reason); }
    static SerialRule WrongCode(serial::Mode mode, int code, uint8_t answer) {
        return On(mode, code, Do::WrongCode, answer);
    }
    static SerialRule ErrorText(serial::Mode mode, int code, uint32_t errorCode, std::string text) {
        SerialRule r = On(mode, code, Do::Error, errorCode);
        r.text = std::move(text);
        return r;
    }
    static SerialRule LogText(serial::Mode mode, int code, std::string text) {
        SerialRule r = On(mode, code, Do::Log);
        r.text = std::move(text);
        return r;
    }
    static SerialRule Status(serial::Mode mode, int code, uint32_t status) {
        return On(mode, code, Do::Status, status);
    }
    static SerialRule Silence(serial::Mode mode, int code) { return On(mode, code, Do::Silence); }
    static SerialRule RawAnswer(serial::Mode mode, int code, std::vector<uint8_t> bytes) {
        SerialRule r = On(mode, code, Do::Raw);
        r.raw = std::move(bytes);
        return r;
    }
    static SerialRule SwitchTo(serial::Mode mode, int code, serial::Mode to, bool reenumerate) {
        SerialRule r = On(mode, code, Do::Switch);
        r.to = to;
        r.reenumerate = reenumerate;
        return r;
    }
    static SerialRule PullAt(serial::Mode mode, int code) { return On(mode, code, Do::Pull); }
    // Streaming write (code 0x27) or Sahara data (code 3): fires once `bytes` image bytes arrived.
    static SerialRule AfterBytes(serial::Mode mode, uint32_t bytes, Do action, uint32_t value = 0) {
        SerialRule r = On(mode, mode == serial::Mode::Sahara ? int(serial::sahara::kReadData) : dl::kUnframedWrite,
                          action, value);
        r.atBytes = bytes;
        return r;
    }
    SerialRule &Skip(uint32_t n) {
        skip = n;
        return *this;
    }
    SerialRule &Times(int n) {
        times = n;
        return *this;
    }
    SerialRule &Before(std::vector<uint8_t> in) {
        before.push_back(std::move(in));
        return *this;
    }
};

// One request as the module took it.
struct SerialRequest {
    serial::Mode mode;
    uint32_t code;               // command byte (Sahara: command word)
    std::vector<uint8_t> bytes;  // unescaped, without flags and check (Sahara: the packet)
};

// An image (or programmer) the module received.
struct ReceivedImage {
    serial::Mode via;
    uint8_t type = 0;           // streaming/fast download image type
    std::string name;           // fast download partition name
    uint32_t announced = 0;     // streaming: size from the open
    std::vector<uint8_t> header;  // streaming: the header bytes of the open
    std::vector<uint8_t> data;    // the data (fast download: by offset)
    uint64_t received = 0;        // streaming: data bytes received (kept in `data` or not)
    bool complete = false;      // write answered / image closed
    std::vector<uint8_t> Whole() const;  // header then data: the file as sent
};

struct SerialCounts {
    int requests = 0, answers = 0, malformed = 0, naks = 0, errors = 0;
    int reenumerations = 0, pulls = 0, hellos = 0;  // hellos: Sahara Hellos sent
    int overflows = 0;  // runs of more than 8192 bytes without a flag, dropped
};

// Keep the SerialModule alive while its device is on the bus (the device's
// personality calls into it).
class SerialModule : public std::enable_shared_from_this<SerialModule> {
public:
    // Create with std::make_shared (or the Make* functions below).
    explicit SerialModule(SerialModuleOptions options = {});
    ~SerialModule();

    // The USB device (created on first call) and its personality.
    std::shared_ptr<SimDevice> Device();
    std::shared_ptr<AppModePersonality> Personality() const;
    const SerialModuleOptions &Options() const { return opt_; }
    serial::Mode CurrentMode() const;
    bool OnBus() const;

    // Resets on its own into `mode` (as after a reset command that arrived
    // another way, e.g. over QMI): leaves the bus `leaveMs` from now and
    // returns `returnDelayMs` later in that mode.
    void Restart(serial::Mode mode, uint32_t leaveMs = 100);

    // ---- fault scripts ----
    void AddRule(const SerialRule &rule);
    void ClearRules();

    // ---- driving the engine without the bus ----
    // Bytes as if they came on interface 0's bulk OUT; returns the writes the
    // module made on bulk IN in answer. Mode changes take effect at once
    // (re-enumerations and removals are only recorded).
    std::vector<std::vector<uint8_t>> Feed(const std::vector<uint8_t> &bytes);
    // What the module says on its own in the current mode (Sahara: its Hello).
    std::vector<std::vector<uint8_t>> Start();

    // ---- what the module received and did ----
    std::vector<SerialRequest> Requests() const;
    std::vector<std::vector<uint8_t>> Answers() const;  // every bulk IN write, in order
    std::vector<std::string> Events() const;            // "mode BootHold", "write32 0x1000 512", ...
    // The modes it went through: "A>B" for a switch on the same port, "A=>B"
    // for one through a re-enumeration ("Application=>BootHold>Streaming").
    std::string ModeHistory() const;
    SerialCounts Counts() const;
    std::vector<ReceivedImage> Images() const;
    // The DMSS programmer memory from its lowest written address (gaps 0xFF).
    std::vector<uint8_t> Programmer(uint32_t *base = nullptr) const;
    uint32_t GoAddress() const;  // 0 before a go
    std::vector<uint8_t> SaharaImage() const;  // the bytes received at their offsets
    std::vector<uint8_t> PartitionTable() const;
    int SecurityMode() const;  // -1 never set
    void ClearRecords();
    // Forgets the images received so far (an image being written is ended).
    void ClearImages();

    struct Impl;
    struct Outcome;

private:
    class DiagFunction;
    class Pers;
    class Ticker;
    friend class DiagFunction;
    friend class Pers;
    Descriptors DescriptorsFor(serial::Mode mode) const;
    void Attached(AppPort &port);
    void Deliver(SimDevice &dev, const Outcome &o);
    static constexpr int kLeaveWaitMs = 100;
    // A module that resets after its answer drops off the bus this long after
    // the host took the answer from the endpoint (longer than a port read
    // waits for data, so the answer reaches the program first).
    static constexpr int kResetAfterAnswerMs = 100;

    const SerialModuleOptions opt_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Ticker> ticker_;  // Sahara Hellos
    std::unique_ptr<Ticker> leaver_;  // leaving the bus after the last answer
    std::shared_ptr<Pers> pers_;
    std::shared_ptr<DiagFunction> fn_;
    mutable std::mutex devLock_;
    std::shared_ptr<SimDevice> dev_;
};

// A module of `type` starting in `mode` (options otherwise default).
std::shared_ptr<SerialModule> MakeSerialModule(kit::ids::DeviceType type, serial::Mode mode);
std::shared_ptr<SerialModule> MakeSerialModule(SerialModuleOptions options);
// An empty module of `type` in its emergency mode (resets in boot-and-hold
// return in boot-and-hold; a Sahara module reads `programmerSize` bytes).
std::shared_ptr<SerialModule> MakeEmergencyModule(kit::ids::DeviceType type,
                                                  uint32_t programmerSize = kSaharaProgrammerSize);

}  // namespace kit::sim
