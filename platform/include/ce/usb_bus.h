// USB host stack: the bus side. How a device model (the simulator) meets the
// host stack, and the control calls the launcher and the tests use: plug and
// unplug devices, register client drivers, install a driver.
//
// Contract between the stack and a DeviceModel
// --------------------------------------------
// The stack hands every transfer to the model as a Urb. The model finishes it
// by filling `actual` and `error` and calling BusPort::Complete, from any
// thread (also inside Submit, on the issuing thread, when it already has what
// the transfer needs), without holding a lock that Cancel takes. Cancel asks the model to
// give a Urb back: it returns true when the model held it and will never touch
// it again (the bytes it already moved stay counted in `actual`), false when
// the model has already finished it or is finishing it right now (Complete is
// then on its way). Until Complete or a true Cancel the model may read an OUT
// buffer and write an IN buffer. Everything that blocks in a model must block
// through the platform's waits so that virtual time keeps working.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ce/usb.h"

namespace ce::usb {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct Urb {
    TransferType type = TransferType::Bulk;
    uint8_t endpoint = 0;  // endpoint address with its direction bit (0 for the default pipe)
    bool in = false;       // direction of the data stage
    uint8_t setup[8] = {};  // control transfers: the setup packet as sent on the wire
    uint8_t *buffer = nullptr;
    uint32_t length = 0;   // room (IN) or bytes to send (OUT)
    bool shortOk = false;  // USB_SHORT_TRANSFER_OK: a short IN transfer is not an error
    // Filled by the model.
    uint32_t actual = 0;
    DWORD error = USB_NO_ERROR;
};

// Given to the model while it is on the bus.
class BusPort {
public:
    virtual ~BusPort() = default;
    // Finishes a transfer the model was given.
    virtual void Complete(Urb *urb) = 0;
    // Delivers USB_SUSPENDED_DEVICE or USB_RESUMED_DEVICE on the stack's
    // thread (for a model that reports them after its Suspend/Resume answer).
    virtual void PowerNotify(DWORD code) = 0;
    // The device signals resume (remote wake-up) while the bus is suspended
    // with the system: the stack wakes the platform, which comes back in its
    // unattended state (as a handheld woken by a device rather than a user).
    // Ignored while the bus is not suspended.
    virtual void RemoteWakeup() = 0;
};

struct PowerAnswer {
    bool ok = true;
    bool notifyInline = true;  // deliver the notification inside the Suspend/ResumeDevice call
};

class DeviceModel : public std::enable_shared_from_this<DeviceModel> {
public:
    virtual ~DeviceModel() = default;
    virtual std::string Name() const = 0;
    // The model arrives on the bus; `port` stays valid until OnDetach returns.
    // An unplug that comes meanwhile waits until it has returned, so it must
    // not wait for an unplug of the model itself.
    virtual void OnAttach(BusPort *port) = 0;
    // The model left the bus: the stack has taken back or failed every Urb.
    // Called once per OnAttach, after it has returned.
    virtual void OnDetach() = 0;
    virtual void Submit(Urb *urb) = 0;
    virtual bool Cancel(Urb *urb) = 0;
    // ResetPipe / ResetDefaultPipe: clears a halt on the endpoint.
    virtual void ResetEndpoint(uint8_t address) = 0;
    // Whether the device offers selective suspend (SuspendDevice/ResumeDevice
    // entries in the function table).
    virtual bool SupportsSuspend() const = 0;
    virtual PowerAnswer Suspend(uint8_t interfaceNumber) = 0;
    virtual PowerAnswer Resume(uint8_t interfaceNumber) = 0;
    // The system suspends (true) or resumes (false) the whole bus, on the
    // thread that suspends or resumes the system (the stack installs the
    // platform's bus power hook). While the bus is suspended the device moves
    // no data; pending transfers stay pending. Drivers are not told.
    virtual void BusPower(bool suspended) {}
};

// ---- bus control (launcher, tests) ----------------------------------------
// Puts the model on the bus: the stack enumerates it and offers it to the
// client drivers on a stack thread. False when the model is already on the bus.
CE_API bool Plug(std::shared_ptr<DeviceModel> model);
// Takes the model off the bus: pending transfers fail, then USB_CLOSE_DEVICE
// goes to the drivers on a stack thread. Returns at once (after a plug of the
// model still under way has finished); false when the model is not on the
// bus. May be called from the model's own threads.
CE_API bool Unplug(const std::shared_ptr<DeviceModel> &model);
// A model that leaves the bus on its own and comes back later (a module that
// re-enumerates) books its return before it leaves, and comes back with
// PlugReturn: UnplugAll calls off every return booked before it returns, so
// that nothing comes back on the bus after it. (A single Unplug does not.)
CE_API uint64_t BookReturn();
// Plug for a booked return: false, and nothing plugged, when an UnplugAll
// called the booking off; otherwise as Plug.
CE_API bool PlugReturn(std::shared_ptr<DeviceModel> model, uint64_t booking);
// Waits (platform wait, so virtual time runs) until the attach of the model's
// current plug (or, when it has left the bus already, its latest plug) has
// been offered to the drivers. False on time-out or when it was never plugged.
CE_API bool WaitAttached(const std::shared_ptr<DeviceModel> &model, DWORD timeoutMs);
// Waits until every unplug of the model has been fully handled (close
// notifications returned, drivers released). False on time-out.
CE_API bool WaitDetached(const std::shared_ptr<DeviceModel> &model, DWORD timeoutMs);
// Unplugs every device and waits for the stack's threads to end; returns
// booked before it returns are called off.
CE_API void UnplugAll();
// Whether the system has suspended the bus (between the bus hook's suspend
// and resume).
CE_API bool BusSuspended();

// What happened on the bus, for the launcher's display and tests.
struct BusEvent {
    enum Kind { Plugged, DriverAccepted, DriverRefused, NoDriver, Unplugged, Released } kind;
    std::string device;    // model name
    std::u16string driver; // driver key name (DriverAccepted / DriverRefused)
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};
CE_API void SetBusListener(std::function<void(const BusEvent &)> listener);

// ---- client driver registration ------------------------------------------
// Writes HKEY_LOCAL_MACHINE\Drivers\USB\LoadClients\<group>\<DriverName> with
// its Dll value. The group is "<vid>_<pid>\Default\Default" for a
// vendor+product match, "<vid>_<pid>\Default\<ic>[_<isc>[_<ip>]]" for a match
// of one interface of that device, and "Default\Default\<ic>[_<isc>[_<ip>]]"
// for an interface class on any device (numbers in decimal).
CE_API bool RegisterClientDriver(const std::u16string &group, const std::u16string &driverName,
                                 const std::u16string &dll);
CE_API std::u16string DeviceGroup(uint16_t vendorId, uint16_t productId);
CE_API std::u16string InterfaceGroup(uint16_t vendorId, uint16_t productId, int ifClass, int ifSubClass = -1,
                                     int ifProtocol = -1);
CE_API std::u16string ClassGroup(int ifClass, int ifSubClass = -1, int ifProtocol = -1);
// Loads the library and calls its USBInstallDriver(libFile), as the platform
// does when a client driver is installed; returns what the driver answered.
CE_API bool InstallDriver(const std::u16string &libFile);

// ---- test seams ------------------------------------------------------------
// Stands in for CloseTransfer's short watch of a completion routine that is
// running (before the close blocks until the routine has returned); it is
// handed the transfer's flag that the routine's end clears. Null: the
// stack's own watch. Returns the previous seam.
using CloseWatchSeam = void (*)(const std::atomic<bool> &routineRunning);
CE_API CloseWatchSeam SetCloseWatchSeam(CloseWatchSeam seam);

}  // namespace ce::usb
