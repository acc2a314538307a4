// The module in application mode: the personality behind the profile's
// composite device (kit/sim/profiles.h: 0 diagnostics, 2 NMEA, 3 AT/PPP,
// 8 QMI/network with its interrupt endpoint).
//
// Control requests it answers (everything else stalls):
//   Class, to an interface of the configuration (wIndex = interface):
//     21 20 SET_LINE_CODING (7 bytes)      kept per interface
//     A1 21 GET_LINE_CODING                the kept 7 bytes (115200 8N1 at first)
//     21 22 SET_CONTROL_LINE_STATE         wValue kept per interface (bit 0 DTR, bit 1 RTS)
//     21 00 SEND_ENCAPSULATED_COMMAND      QMI interface only: the data go to the QmiModule
//     A1 01 GET_ENCAPSULATED_RESPONSE      QMI interface only: the oldest queued QMI
//                                          message, or nothing (0 bytes) when none waits
//   Vendor (bmRequestType 40/C0, wIndex 0):
//     C0 02 wValue 1, 1 byte in            enable data bundle; answers 01
//     C0 02 wValue 0, 18 bytes             vendor parameters: nine u16; taken from an
//                                          OUT data stage, an IN stage answers the kept ones
//     C0 03, 2 bytes in                    mode code (u16, settable)
//     40 01                                vendor command 1 (counted)
//     C0 08, 2 bytes in                    NMEA mode (u16)
//     40 07 wValue mode                    set NMEA mode
//     40 09 wValue 0/1                     host sleep state NONE / TOTALLY
//   Standard SET_FEATURE / CLEAR_FEATURE DEVICE_REMOTE_WAKEUP: the remote
//     wake-up state (the framework acks them, the personality keeps the state).
//
// Notifications on the QMI interface's interrupt endpoint (8-byte CDC header,
// written byte by byte): RESPONSE_AVAILABLE (A1 01 0000 <if> 0000) for each
// queued QMI message, SERIAL_STATE (A1 20 0000 <if> 0200 + u16 state bits)
// for any interface.
//
// Each interface has a slot for a function (InterfaceFunction): bulk OUT
// data, line coding and control-line changes of that interface go to it, and
// it can send on the interface's bulk IN endpoint. Later work attaches the
// serial functions (AT echo, NMEA, diagnostics) and the network data path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/device_ids.h"
#include "kit/sim/device.h"
#include "kit/sim/profiles.h"
#include "kit/sim/qmi_service.h"

namespace kit::sim {

namespace app {
// Class requests.
inline constexpr uint8_t kSendEncapsulatedCommand = 0x00;
inline constexpr uint8_t kGetEncapsulatedResponse = 0x01;
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
// Vendor requests.
inline constexpr uint8_t kVendorCommand1 = 0x01;
inline constexpr uint8_t kVendorDataBundle = 0x02;  // wValue 1: enable data bundle; 0: vendor parameters
inline constexpr uint8_t kVendorModeCode = 0x03;
inline constexpr uint8_t kVendorSetNmeaMode = 0x07;
inline constexpr uint8_t kVendorGetNmeaMode = 0x08;
inline constexpr uint8_t kVendorHostSleep = 0x09;
// Notifications.
inline constexpr uint8_t kResponseAvailable = 0x01;
inline constexpr uint8_t kSerialState = 0x20;
// SERIAL_STATE bits.
inline constexpr uint16_t kStateDcd = 0x01, kStateDsr = 0x02, kStateRing = 0x08;

// The default line coding: 115200 bit/s, 1 stop bit, no parity, 8 data bits.
inline const std::vector<uint8_t> kDefaultLineCoding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};

// Notification bytes as the module sends them.
std::vector<uint8_t> ResponseAvailable(uint8_t interfaceNumber);
std::vector<uint8_t> SerialState(uint8_t interfaceNumber, uint16_t bits);
}  // namespace app

class AppModePersonality;

// What an interface's function sees of its interface.
class AppPort {
public:
    AppPort(AppModePersonality &owner, SimDevice &dev, uint8_t interfaceNumber)
        : owner_(owner), dev_(dev), if_(interfaceNumber) {}
    uint8_t Interface() const { return if_; }
    SimDevice &Device() { return dev_; }
    // Bytes on the interface's bulk IN endpoint.
    void Send(std::vector<uint8_t> data, bool end = true);
    // A SERIAL_STATE notification for this interface.
    void SerialState(uint16_t bits);

private:
    AppModePersonality &owner_;
    SimDevice &dev_;
    uint8_t if_;
};

// The function behind one interface (serial protocol, network data path).
// Calls come from the device's engine thread.
class InterfaceFunction {
public:
    virtual ~InterfaceFunction() = default;
    virtual void OnAttach(AppPort &) {}
    virtual void OnBulkOut(AppPort &, const std::vector<uint8_t> &) {}
    virtual void OnInRequest(AppPort &, uint32_t) {}
    virtual void OnLineCoding(AppPort &, const std::vector<uint8_t> &) {}
    virtual void OnControlLineState(AppPort &, uint16_t) {}
};

struct AppModeOptions {
    uint8_t qmiInterface = kQmiInterface;  // the interface that carries QMI (and its interrupt endpoint)
    uint16_t modeCode = 0;     // answer of the mode-code request
    uint16_t nmeaMode = 0;
};

// Requests of the host that changed the module's state, in order; tests read
// them with Requests() (the SimDevice recorder keeps the raw setup packets).
struct AppRequest {
    Setup setup;
    std::vector<uint8_t> data;  // OUT data stage
};

class AppModePersonality : public Personality {
public:
    explicit AppModePersonality(AppModeOptions options = {},
                                std::shared_ptr<qmi::QmiModule> qmi = std::make_shared<qmi::QmiModule>());
    ~AppModePersonality() override;

    qmi::QmiModule &Qmi() { return *qmi_; }
    std::shared_ptr<qmi::QmiModule> QmiPtr() const { return qmi_; }
    const AppModeOptions &Options() const { return opt_; }

    // ---- interface slots ----
    void SetFunction(uint8_t interfaceNumber, std::shared_ptr<InterfaceFunction> function);
    std::shared_ptr<InterfaceFunction> Function(uint8_t interfaceNumber) const;

    // ---- state as the host left it ----
    std::vector<uint8_t> LineCoding(uint8_t interfaceNumber) const;
    uint16_t ControlLineState(uint8_t interfaceNumber) const;
    bool RemoteWakeupEnabled() const;
    bool DataBundleEnabled() const;
    std::vector<uint16_t> VendorParameters() const;  // nine values (zeros until set)
    int VendorCommand1Count() const;
    uint16_t NmeaMode() const;
    int HostSleepState() const;  // -1 never set, 0 NONE, 1 TOTALLY
    void SetModeCode(uint16_t code);
    std::vector<AppRequest> Requests() const;
    size_t QueuedResponses() const;  // QMI messages waiting for GET_ENCAPSULATED_RESPONSE

    // ---- module-initiated ----
    // A SERIAL_STATE notification for the interface (on the QMI interface's
    // interrupt endpoint when the interface has none of its own).
    void SendSerialState(uint8_t interfaceNumber, uint16_t bits);
    // Any bytes on the notification endpoint.
    void SendNotification(std::vector<uint8_t> bytes);
    // Bytes on an interface's bulk IN endpoint.
    void SendData(uint8_t interfaceNumber, std::vector<uint8_t> bytes, bool end = true);

    // ---- Personality ----
    void OnAttach(SimDevice &dev) override;
    void OnDetach(SimDevice &dev) override;
    ControlReply OnControl(SimDevice &dev, const Setup &s, const std::vector<uint8_t> &data,
                           std::vector<uint8_t> &reply) override;
    void OnStandardRequest(SimDevice &dev, const Setup &s) override;
    void OnBulkOut(SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;
    void OnInRequest(SimDevice &dev, uint8_t endpoint, uint32_t length) override;

    struct Transport;  // the QMI transport (queue, notifications, clock)

private:
    friend class AppPort;
    struct IfState {
        std::vector<uint8_t> lineCoding = app::kDefaultLineCoding;
        uint16_t controlLines = 0;
        uint8_t bulkIn = 0, bulkOut = 0, interruptIn = 0;
        std::shared_ptr<InterfaceFunction> function;
    };
    std::shared_ptr<SimDevice> DeviceOnBus() const;
    uint8_t NotificationEndpoint() const;
    uint8_t BulkInOf(uint8_t interfaceNumber) const;
    int InterfaceOfEndpoint(uint8_t endpoint) const;

    const AppModeOptions opt_;
    const std::shared_ptr<qmi::QmiModule> qmi_;
    std::shared_ptr<Transport> transport_;
    mutable std::mutex m_;
    std::weak_ptr<ce::usb::DeviceModel> dev_;  // while on the bus
    std::map<uint8_t, IfState> ifs_;
    std::map<uint8_t, std::shared_ptr<InterfaceFunction>> functions_;
    bool remoteWakeup_ = false;
    bool dataBundle_ = false;
    std::vector<uint16_t> vendorParams_ = std::vector<uint16_t>(9, 0);
    int vendorCommand1_ = 0;
    uint16_t modeCode_ = 0;
    uint16_t nmeaMode_ = 0;
    int hostSleep_ = -1;
    std::vector<AppRequest> requests_;
};

// A module of `type` in application mode with the given personality
// (a fresh one when null).
std::shared_ptr<SimDevice> MakeAppModule(kit::ids::DeviceType type,
                                         std::shared_ptr<AppModePersonality> personality = nullptr);

}  // namespace kit::sim
