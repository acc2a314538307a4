// The module side of the modem API library stand-ins: the vendor QMI service
// (kit/sim/ulvo_wire.h) that the libraries' calls reach, table-driven from the
// manifest (kit/sim/ulvo_manifest.h), with small models where answers must
// hang together and per-function scripts for everything else; and the direct
// in-process path from the libraries to a QmiModule (tests, before QMI1:).
//
// Models (UlvoState): stored images, image preference and the image types
// still to download, reset and switch to boot-and-hold (the module leaves the
// bus: SimDevice::Reenumerate, into download mode for the boot switch), the
// final update status, the PIN state machine (verify, unblock, protection,
// change), RF SAR and BAR mode, device and network values. Functions without a
// model answer status 0 and leave their outputs untouched.
//
// Scripts (UlvoScript), matched per call by ordinal and library, first `skip`
// matching calls untouched, then `times` of them (-1: all): a status and the
// outputs to write (by argument index; any other output is left untouched; a
// length beyond the caller's capacity is cut by the library; a count may be
// set beyond it), or a function with full control. A scripted call does not
// touch the models.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ce/types.h"
#include "kit/device_ids.h"
#include "kit/sim/module_lock.h"
#include "kit/sim/qmi_service.h"
#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_wire.h"

namespace kit::sim {
class SimDevice;
class Personality;
}

namespace kit::sim::ulvo {

// One call as the module decoded it.
struct CallIn {
    uint16_t ordinal = 0;
    uint8_t library = 0;  // kLibApi or kLibRef
    uint8_t client = 0;
    const Function *function = nullptr;
    struct In {
        bool present = false;
        uint64_t value = 0;           // values; the in value of in/out scalars and of pointers to values
        uint32_t capacity = 0;        // out buffers (bytes; characters for wide text)
        std::vector<uint8_t> bytes;   // texts and byte inputs; a path's file head
        std::u16string wide;          // wide texts and paths
        bool fileFound = false;       // paths
    };
    std::vector<In> args;
    std::string Text(size_t i) const { return std::string(args.at(i).bytes.begin(), args.at(i).bytes.end()); }
};

struct Output {
    uint64_t value = 0;
    std::vector<uint8_t> bytes;  // byte outputs
    std::u16string wide;         // wide text outputs
};

struct CallOut {
    uint32_t status = 0;
    std::map<size_t, Output> outputs;  // by argument index; absent: left untouched
    void Value(size_t i, uint64_t v) { outputs[i].value = v; }
    void Bytes(size_t i, std::vector<uint8_t> b) { outputs[i].bytes = std::move(b); }
    void Text(size_t i, const std::string &s, bool terminate = true) {
        std::vector<uint8_t> b(s.begin(), s.end());
        if (terminate) b.push_back(0);
        outputs[i].bytes = std::move(b);
    }
    void Wide(size_t i, std::u16string w) { outputs[i].wide = std::move(w); }
};

struct UlvoScript {
    uint16_t ordinal = 0;
    uint8_t library = 0;  // 0 both, else kLibApi or kLibRef
    uint32_t skip = 0;
    int times = -1;
    CallOut answer;
    std::function<void(const CallIn &, CallOut &)> fn;  // after `answer` is copied in

    static UlvoScript Status(uint16_t ordinal, uint32_t status, int times = -1) {
        UlvoScript s;
        s.ordinal = ordinal;
        s.answer.status = status;
        s.times = times;
        return s;
    }
    UlvoScript &Out(size_t arg, uint64_t value) {
        answer.Value(arg, value);
        return *this;
    }
    UlvoScript &OutBytes(size_t arg, std::vector<uint8_t> b) {
        answer.Bytes(arg, std::move(b));
        return *this;
    }
    // An 8-bit text (terminated unless `terminate` is false: a full field without terminator).
    UlvoScript &OutText(size_t arg, const std::string &s, bool terminate = true) {
        answer.Text(arg, s, terminate);
        return *this;
    }
    UlvoScript &OutWide(size_t arg, std::u16string w) {
        answer.Wide(arg, std::move(w));
        return *this;
    }
    UlvoScript &Times(int n) {
        times = n;
        return *this;
    }
    UlvoScript &Do(std::function<void(const CallIn &, CallOut &)> f) {
        fn = std::move(f);
        return *this;
    }
    UlvoScript &Only(uint8_t lib) {
        library = lib;
        return *this;
    }
    UlvoScript &Skip(uint32_t n) {
        skip = n;
        return *this;
    }
};

struct StoredImage {
    uint8_t type = 0;  // 0 modem firmware, 1 carrier configuration
    uint8_t slot = 0;
    uint8_t failures = 0;
    std::array<uint8_t, 16> id{};
    std::string build;
};

struct ImageInfo {  // what GetImageInfo3KW tells of a file
    uint8_t type = 0;
    std::array<uint8_t, 16> id{};
    std::string build;
};

// A message of the module's SMS store.
struct SmsMessage {
    uint32_t storage = 1;   // 0 card, 1 module
    uint32_t index = 0;
    uint32_t tag = 1;       // 0 MT read, 1 MT unread, 2 MO sent, 3 MO draft
    uint32_t format = 6;    // 6 GSM/WCDMA (a TPDU without SMSC information), 0 CDMA (the module's own layout)
    std::vector<uint8_t> bytes;
};

// An indication the models send after their answer.
struct PendingIndication {
    uint16_t registration = 0;
    std::vector<uint64_t> values;
    std::vector<std::string> texts;
};

struct UlvoState {
    UlvoState();  // the getters' answers filled

    // Answers of the getters without a model of their own, by ordinal and
    // output argument (filled with plausible values; the setters paired with
    // them write here, so a set is read back; tests may change them).
    std::map<uint16_t, std::map<size_t, Output>> answers;
    uint32_t setCalls = 0;  // setters whose value a getter reads back
    std::string spc = "000000";  // the service programming code the SPC-guarded calls check

    // firmware
    std::vector<StoredImage> images;         // in storage order
    uint8_t maxImages[2] = {4, 4};
    uint8_t executing[2] = {0, 0};           // index among the images of the type
    std::vector<uint8_t> preference;         // ImagePreferenceList bytes
    std::vector<uint8_t> pendingTypes;       // image types the last preference needs downloaded:
                                             // a reset by SetPower(4) then comes back in download mode
    std::map<std::u16string, ImageInfo> imageInfo;  // by CE path, lower case
    uint32_t updateResult = 1;               // ZeqGetFwUpdateStatus
    uint8_t updateImageType = 0;
    uint32_t updateRefData = 0;
    std::string updateRefString = "SIM-REF";
    std::string updateLog;
    uint32_t firmwareId = 0x0101, technology = 1, carrier = 2, region = 1, gps = 1;
    std::u16string imageStore = u"\\IPSM\\Images\\Tavrel";
    uint32_t barMode = 0;
    std::vector<std::u16string> upgrades;    // UpgradeFirmware2kW folders
    // device
    uint32_t rfSar = 0;
    uint32_t powerMode = 0;
    std::string deviceId = "ULVO-SIM-0001", deviceKey = "KEY0001";
    std::string voiceNumber = "15555550123", min = "5555550123";
    uint32_t registration = 1, csDomain = 1, psDomain = 1, radioAccess = 2, roaming = 1;
    uint16_t mcc = 310, mnc = 260;
    std::vector<uint8_t> radioInterfaces = {5};
    std::string networkName = "Ulvo Net";
    // card
    uint8_t ruimMode = 1;
    uint8_t pinState = 1;  // 1 locked, 2 verified, 3 disabled, 4 blocked, 5 permanently blocked
    std::string pin = "1234", puk = "12345678";
    uint8_t pinRetries = 3, pukRetries = 10;
    uint32_t activationState = 1;  // GetActivationState (1 activated); ActivateAutomatic/Manual set it
    // data session (StartDataSession2/LTE, StopDataSession, GetSessionState, the addresses,
    // counters and the session indications)
    uint32_t sessionState = 1;  // 1 disconnected, 2 connected
    uint32_t sessionId = 0, nextSessionId = 0x1001;
    uint32_t sessionStart = 0;  // GetTickCount at the start
    uint32_t sessionFailure = 0;  // when not 0: starts fail with QMI error 14 (call failed) and this reason
    uint32_t lastEndReason = 0;
    uint32_t bearer = 4, dormancy = 2;  // WCDMA; traffic channel active
    uint32_t ipAddress = 0x0A400102, gateway = 0x0A400101, subnet = 0xFFFFFFFC, dns1 = 0x08080808, dns2 = 0x08080404;
    std::string lastApn, lastUser;  // what the last start asked for
    uint64_t txBytes = 0, rxBytes = 0;
    // SMS store
    std::vector<SmsMessage> sms;
    uint32_t nextSmsIndex = 0;
    uint32_t smsCapacity = 50;  // per storage
    std::vector<std::vector<uint8_t>> sentSms;  // SendSMS
    std::string smscAddress = "+14165550100", smscType = "145";
    // position session
    uint32_t pdsEnabled = 0, pdsTracking = 0;
    std::string nmeaSentence = "$GPGGA,120000.00,4530.0000,N,07330.0000,W,1,08,0.9,30.0,M,-32.0,M,,*6A";
    // Mobile IP profiles (by index): the values SetMobileIPProfile wrote
    struct MipProfile {
        uint8_t enabled = 1, revTunneling = 0;
        uint32_t home = 0, primaryHa = 0xC0A80101, secondaryHa = 0, haSpi = 1, aaaSpi = 2, haKeyState = 1, aaaKeyState = 1;
        std::string nai = "user@ulvo.example";
    };
    std::map<uint8_t, MipProfile> mipProfiles;
    // SMS routes: the 16-byte and the 4-byte forms
    std::vector<uint8_t> smsRoutes, routes;

    // counters and registrations
    uint32_t connects = 0, disconnects = 0, resets = 0, bootSwitches = 0;
    std::map<uint8_t, std::set<uint16_t>> registrations;  // per library: registration ordinals with a handler
    // what the module does when it resets or switches (SimDevice set with AttachDevice)
    uint32_t leaveDelayMs = 100;   // after the answer
    uint32_t returnDelayMs = 500;  // back on the bus
};

// QMI errors the models answer with (status 1000 + error).
inline constexpr uint16_t kErrInvalidOperation = 70;  // 1070
inline constexpr uint16_t kErrNotSupported = 71;      // 1071
inline constexpr uint16_t kErrWrongSpc = 0x0B;        // 1011: an SPC-guarded call with another SPC
inline constexpr uint16_t kErrCallFailed = 0x1F;      // 1031: a data session the network refused
inline constexpr uint16_t kErrNoEntry = 0x32;         // 1050: no such message
inline constexpr uint16_t kErrDeviceStorageFull = 0x29;  // 1041
inline constexpr uint32_t kStatusImpossibleEncoding = 897;  // the text encoders
inline constexpr uint16_t kErrIncorrectPin = 0x0C;
inline constexpr uint16_t kErrPinBlocked = 0x0D;
inline constexpr uint16_t kErrPinPermBlocked = 0x0E;
inline constexpr uint32_t kStatusNoFile = 8;          // GetImageInfo*: no such file

class UlvoModule : public std::enable_shared_from_this<UlvoModule> {
public:
    // Adds the vendor service to `qmi` (its CTL version list then names it).
    static std::shared_ptr<UlvoModule> Install(const std::shared_ptr<qmi::QmiModule> &qmi);
    ~UlvoModule();

    template <class F>
    auto With(F f) {
        std::lock_guard lk(m_);
        return f(state_);
    }
    UlvoState State() const;

    void AddScript(UlvoScript s);
    void ClearScripts();

    // The module that resets and switches to boot-and-hold (download mode).
    void AttachDevice(const std::shared_ptr<SimDevice> &device, kit::ids::DeviceType type);
    // The personality the module comes back with after the boot switch
    // (default: a download-mode personality of the attached type).
    void SetBootPersonality(std::shared_ptr<Personality> p);
    // Called after each reset or boot switch (tests); runs on the module's action thread.
    void OnAction(std::function<void(const char *what)> fn);
    // Waits until reset and switch actions have run.
    void WaitActions();

    // An indication for the handler registered with `registration` (values by
    // the handler's words, texts as bytes), to every client of the service.
    void Indicate(uint16_t registration, const std::vector<uint64_t> &values, const std::vector<std::string> &texts = {});
    // A message arrives: stored (tag 1, unread) and announced to the new-SMS handlers.
    // Returns its index.
    uint32_t ReceiveSms(uint32_t storage, uint32_t format, const std::vector<uint8_t> &bytes);

    // The handler arguments of an indication, by the registration's words (wire form).
    static std::vector<uint8_t> EncodeHandlerArgs(uint16_t registration, const std::vector<uint64_t> &values,
                                                  const std::vector<std::string> &texts);

    // Recorder.
    std::vector<CallIn> Calls() const;
    size_t CountCalls(uint16_t ordinal, uint8_t library = 0) const;
    void ClearCalls();

    // Decoding and encoding of the wire (tests, fuzzing).
    static bool DecodeInputs(const Function &f, const std::vector<uint8_t> &in, CallIn *out);
    static std::vector<uint8_t> EncodeOutputs(const Function &f, const CallIn &in, const CallOut &out);

private:
    UlvoModule() = default;
    qmi::Reply HandleStage(qmi::Exchange &ex);
    qmi::Reply HandleCall(qmi::Exchange &ex);
    qmi::Reply HandleFetch(qmi::Exchange &ex);
    void Model(const CallIn &in, CallOut &out, std::vector<PendingIndication> &ind);
    void Act(const char *what);

    mutable ModuleLock m_;  // calls are answered (scripts run) under it
    UlvoState state_;
    std::vector<UlvoScript> scripts_;
    std::vector<CallIn> calls_;
    struct Client {
        std::vector<uint8_t> staged, outputs;
    };
    std::map<uint8_t, Client> clients_;
    std::weak_ptr<qmi::QmiModule> qmi_;
    std::weak_ptr<SimDevice> device_;
    kit::ids::DeviceType type_{};
    std::shared_ptr<Personality> bootPersonality_;
    std::function<void(const char *)> onAction_;
    std::vector<void *> actionThreads_;  // platform thread handles
};

// The direct in-process path: library transports straight into a QmiModule
// (no USB, no driver). Owns the module's transport.
class DirectLink : public qmi::QmiTransport, public std::enable_shared_from_this<DirectLink> {
public:
    static std::shared_ptr<DirectLink> Attach(const std::shared_ptr<qmi::QmiModule> &qmi);
    ~DirectLink() override;
    // Makes the library (a loaded "UlvoApi.dll" or "UlvoConnectionMgmt.dll")
    // connect through this link; false when it has no UlvoSimSetTransport.
    bool UseFor(HMODULE library);
    // The module goes away: open clients fail (their libraries see the
    // removal) and opens fail until Restore.
    void Remove();
    void Restore();
    size_t OpenClients() const;
    // Ends scheduled deliveries (before the test ends).
    void Quiesce();

    void Deliver(qmi::Outgoing out) override;
    void Schedule(uint32_t delayMs, std::function<void()> fn) override;

    class Client;

private:
    DirectLink() = default;
    static Transport *Make(void *context);
    mutable std::mutex m_;
    std::weak_ptr<qmi::QmiModule> qmi_;
    std::vector<Client *> clients_;
    bool removed_ = false;
    std::vector<void *> timers_;
    friend class Client;
};

}  // namespace kit::sim::ulvo
