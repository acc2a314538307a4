// NDIS wrapper, miniport registration, the CE adapter registration, adapter
// attributes, configuration, error log, indications and send completions.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ce/device_control.h"
#include "ce/iphlp.h"
#include "ce/internal/modules.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/registry.h"
#include "ndis_internal.h"

namespace ce::ndis::detail {

// Hosts NDIS 5 miniport drivers: loads a driver by name, runs its DriverEntry, initializes
// adapters on it and carries status, receives and send completions from the miniport to the bound
// protocol cores. Shared state sits behind S(); its mutex guards the lists and maps, each
// adapter's own mutex guards that adapter's changing fields, and both are dropped before driver
// code is called. Registration and deregistration take turns through Gate. An adapter's handle is
// its address, which resolves from just before Initialize until after Halt, while the adapter can
// be found by name only once Initialize has succeeded. During DriverEntry the driver must open the
// wrapper and register its handlers, or the load counts as failed.
void ResetSupportOnBoot();

namespace {

// One open configuration handle; the handle value is this object's address. It keeps the adapter
// alive and owns the parameters handed to the miniport.
struct Config {
    std::shared_ptr<Adapter> adapter;
    HKEY key = nullptr;
    struct Param {
        NDIS_CONFIGURATION_PARAMETER p{};
        // Backing store for StringData.Buffer, so it must not change once the parameter has been
        // handed out.
        std::u16string text;
    };
    // Held by pointer because the miniport keeps addresses of the entries: growing the vector
    // moves the pointers, not the parameters.
    std::vector<std::unique_ptr<Param>> params;
};

// Everything here is read and written under m. The mutex is not recursive, so helpers that lock it
// themselves, such as Live and Registered, must be called without it.
struct State {
    std::mutex m;
    std::vector<std::shared_ptr<Driver>> drivers;             // loaded, DriverEntry run
    // Filled before Initialize and erased after Halt, since miniports call back with their handle
    // inside both.
    std::map<NDIS_HANDLE, std::shared_ptr<Adapter>> live;     // valid miniport handles
    std::vector<std::shared_ptr<Adapter>> registered;         // in registration order
    std::map<std::u16string, PNDIS_DRIVER_ENTRY> builtins;    // upper-case image name
    std::vector<NDIS_MEDIUM> media;
    std::vector<ErrorLogEntry> errorLog;
    // Keyed by the address of the Config the entry owns.
    std::map<NDIS_HANDLE, std::unique_ptr<Config>> configs;
    // Serialises registration and deregistration (held across driver calls,
    // so it is waited for with kernel waits).
    bool busy = false;
    // Set while nobody holds the gate. It is only a wake-up; busy decides who gets in.
    std::shared_ptr<Flag> gateFree = std::make_shared<Flag>();
};

// Allocated once and not destroyed, so it stays usable for code that runs during static
// destruction.
State &S() {
    static auto *s = new State;
    return *s;
}

// Folds ASCII letters only: "e100.dll" becomes "E100.DLL", while an accented letter stays as it
// is. The keys of builtins depend on this same folding.
std::u16string Upper(std::u16string_view s) {
    std::u16string u(s);
    for (auto &c : u)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return u;
}

std::string Narrow(std::u16string_view s) {
    std::string out;
    ce::fs::Utf16ToUtf8(s, &out);
    return out;
}

const GUID kNdisClass = DEVCLASS_NDIS_MINIPORT_GUID;

// Scoped ownership of registration. Being woken does not grant the gate: another thread may have
// taken it first, so the constructor goes round and tests busy again.
class Gate {
public:
    Gate() {
        for (;;) {
            {
                std::lock_guard lk(S().m);
                if (!S().busy) {
                    S().busy = true;
                    S().gateFree->Reset();
                    return;
                }
            }
            // Waits with m released, because the destructor needs m to clear busy.
            S().gateFree->Wait(INFINITE);
        }
    }
    ~Gate() {
        std::lock_guard lk(S().m);
        S().busy = false;
        S().gateFree->Set();
    }
};

// The miniport's entry point for the driver name: a built-in image or the
// library HKLM\Comm\<name> "ImagePath" names.
bool ResolveDriver(Driver &d, PNDIS_DRIVER_ENTRY *entry) {
    HKEY key = nullptr;
    const std::u16string path = u"Comm\\" + d.name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR image[MAX_PATH] = {};
    // One character less than the array is offered, so the zero-filled array stays terminated even
    // if the stored string has no terminator.
    DWORD type = 0, size = sizeof(image) - sizeof(WCHAR);
    const LONG rc = RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<LPBYTE>(image), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    {
        // Built-in images come first, so a registered name hides a library of the same name,
        // whatever the case of its letters.
        std::lock_guard lk(S().m);
        auto it = S().builtins.find(Upper(image));
        if (it != S().builtins.end()) {
            *entry = it->second;
            return true;
        }
    }
    // On success the module stays in the driver and DropDriver releases it.
    d.module = LoadLibraryW(image);
    if (!d.module) return false;
    *entry = reinterpret_cast<PNDIS_DRIVER_ENTRY>(GetProcAddressA(d.module, "DriverEntry"));
    if (*entry) return true;
    // A library without DriverEntry is released here, as the driver has not been listed yet and
    // DropDriver will not see it.
    FreeLibrary(d.module);
    d.module = nullptr;
    return false;
}

// Unlists the driver before freeing its library, so LoadedDriver cannot hand it out any more. No
// adapter may still need the driver's handlers at this point.
void DropDriver(const std::shared_ptr<Driver> &d) {
    {
        std::lock_guard lk(S().m);
        auto &v = S().drivers;
        v.erase(std::remove(v.begin(), v.end(), d), v.end());
    }
    if (d->module) FreeLibrary(d->module);
    d->module = nullptr;
}

// Skips drivers that have not registered a miniport or have terminated their wrapper, as their
// handlers cannot be used for a new adapter.
std::shared_ptr<Driver> LoadedDriver(const std::u16string &name) {
    std::lock_guard lk(S().m);
    for (auto &d : S().drivers)
        if (d->miniportRegistered && ce::fs::EqualNoCase(d->name, name)) return d;
    return nullptr;
}

// The media array offered to Initialize: the list given to SetInitializeMedia or, if that is
// empty, every value from NdisMedium802_3 up to but not including NdisMediumMax. Returns a copy,
// so the array stays put while the driver reads it.
std::vector<NDIS_MEDIUM> InitializeMedia() {
    std::lock_guard lk(S().m);
    if (!S().media.empty()) return S().media;
    std::vector<NDIS_MEDIUM> all;
    for (int m = NdisMedium802_3; m < NdisMediumMax; ++m) all.push_back(static_cast<NDIS_MEDIUM>(m));
    return all;
}

// Ends the handle's validity; from here on Live reports calls that use it.
void Forget(const std::shared_ptr<Adapter> &a) {
    std::lock_guard lk(S().m);
    S().live.erase(a.get());
}

// Ends an adapter's timers after Initialize failed or Halt returned: a timer
// still set would run on released memory.
void StopTimers(Adapter &a, const char *when) {
    const size_t left = a.timers.Stop();
    if (left) {
        std::string t = "NDIS adapter " + Narrow(a.name) + ": " + std::to_string(left) + " timer(s) still set " + when;
        ce::ReportFault(t.c_str());
    }
}

// What GetAdaptersInfo shows: the upper-case name, the miniport's current
// address and vendor description.
void Publish(Adapter &a) {
    // Needs an initialized miniport, as both values come from its query handler. A failed query
    // only leaves its field unset; the adapter is published all the same.
    ce::devices::AdapterInfo info;
    info.name = Narrow(a.upperName);
    uint8_t mac[ETH_LENGTH_OF_ADDRESS] = {};
    ULONG w = 0, n = 0;
    // A success that wrote fewer than the six address bytes is not taken as an address.
    if (CallQuery(a, OID_802_3_CURRENT_ADDRESS, mac, sizeof(mac), &w, &n) == NDIS_STATUS_SUCCESS &&
        w == sizeof(mac))
        info.address.assign(mac, mac + sizeof(mac));
    char desc[MAX_ADAPTER_DESCRIPTION_LENGTH] = {};
    w = n = 0;
    // The length is bounded by both the written count and the first NUL: "Test\0" with 5 bytes
    // written gives 4 characters, and an unterminated text is cut at the buffer's end.
    if (CallQuery(a, OID_GEN_VENDOR_DESCRIPTION, desc, sizeof(desc), &w, &n) == NDIS_STATUS_SUCCESS)
        info.description.assign(desc, strnlen(desc, std::min<size_t>(w, sizeof(desc))));
    ce::devices::AddAdapter(info);
    ce::devices::AnnounceDevice(kNdisClass, a.upperName, true);
}

// Must run with the gate held, because the check for a taken name and the later listing are
// separate steps. The driver is loaded on first use and shared by later adapters of the same name.
NDIS_STATUS Register(const std::u16string &driverName, const std::u16string &instance) {
    if (Registered(instance)) return NDIS_STATUS_FAILURE;
    auto drv = LoadedDriver(driverName);
    if (!drv) {
        drv = std::make_shared<Driver>();
        drv->name = driverName;
        PNDIS_DRIVER_ENTRY entry = nullptr;
        if (!ResolveDriver(*drv, &entry)) return NDIS_STATUS_FAILURE;
        // The path must be final before its buffer is published below. For a driver named E100 it
        // is \Comm\E100, 10 characters: Length is 20 bytes and MaximumLength 22, counting the
        // terminator.
        drv->registryPath = u"\\Comm\\" + driverName;
        drv->registryString.Buffer = drv->registryPath.data();
        drv->registryString.Length = static_cast<USHORT>(drv->registryPath.size() * sizeof(WCHAR));
        drv->registryString.MaximumLength = static_cast<USHORT>(drv->registryString.Length + sizeof(WCHAR));
        {
            std::lock_guard lk(S().m);
            // Listed before DriverEntry runs, since NdisInitializeWrapper searches this list for
            // the driver object passed to it.
            S().drivers.push_back(drv);
        }
        NDIS_STATUS st;
        {
            ce::kern::KernelModeScope kernel;
            st = entry(&drv->object, &drv->registryString);
        }
        // A successful DriverEntry is not enough: without NdisMRegisterMiniport there are no
        // handlers to call. That case is turned into NDIS_STATUS_FAILURE.
        if (st != NDIS_STATUS_SUCCESS || !drv->miniportRegistered) {
            DropDriver(drv);
            return st != NDIS_STATUS_SUCCESS ? st : NDIS_STATUS_FAILURE;
        }
    }

    auto a = std::make_shared<Adapter>();
    a->driver = drv;
    a->name = instance;
    a->upperName = Upper(instance);
    {
        std::lock_guard lk(S().m);
        // Makes the handle resolvable before Initialize, which calls back with it to set
        // attributes and read configuration.
        S().live[a.get()] = a;
    }
    a->timers.Start();
    std::vector<NDIS_MEDIUM> media = InitializeMedia();
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    // Starts out of range, so a miniport that succeeds without choosing a medium is caught by the
    // check below.
    UINT selected = ~0u;
    NDIS_STATUS st;
    {
        ce::kern::KernelModeScope kernel;
        // The adapter address is passed twice, as the miniport handle and as the configuration
        // context; NdisOpenConfiguration looks the latter up in the same live map.
        st = drv->chars.InitializeHandler(&openError, &selected, media.data(), static_cast<UINT>(media.size()),
                                          a.get(), a.get());
        // Closes the period in which NdisOpenConfiguration accepts this adapter.
        a->initializing = false;
        if (st == NDIS_STATUS_SUCCESS && selected >= media.size()) {
            ce::ReportFault("NDIS: Initialize succeeded without selecting a medium of the array");
            // Initialize reported success, so the miniport has to be halted before the adapter is
            // given up.
            drv->chars.HaltHandler(a->Context());
            st = NDIS_STATUS_UNSUPPORTED_MEDIA;
        }
    }
    if (st != NDIS_STATUS_SUCCESS) {
        // Timers end first, while the adapter and the driver's code are still there. Only then is
        // the handle dropped and, if no other adapter uses the driver, the library released.
        StopTimers(*a, "after a failed Initialize");
        Forget(a);
        if (drv->adapters == 0) DropDriver(drv);
        return st;
    }
    // The miniport answers with an index: with media {802_3, 802_5} a selected value of 1 stores
    // 802_5. Bind compares against this medium, so it is set before the adapter is listed.
    a->medium = media[selected];
    drv->adapters++;
    {
        std::lock_guard lk(S().m);
        S().registered.push_back(a);
    }
    Publish(*a);
    return NDIS_STATUS_SUCCESS;
}

// Takes an adapter down with the gate held, in an order that matters: no new binds, no bindings,
// no calls in progress, Halt, timers, abandoned sends, and last the handle and the driver.
void Deregister(const std::shared_ptr<Adapter> &a) {
    {
        std::lock_guard lk(S().m);
        auto &v = S().registered;
        // Unlisted first, so a Bind that starts now no longer finds the adapter by name.
        v.erase(std::remove(v.begin(), v.end(), a), v.end());
    }
    ce::devices::RemoveAdapter(Narrow(a->upperName));
    std::shared_ptr<const Bindings> bound;
    {
        std::lock_guard lk(a->m);
        // Takes the old list and leaves an empty one. The cores are then told without a->m held,
        // and the old list keeps them alive meanwhile.
        bound = a->bindings;
        a->bindings = std::make_shared<Bindings>();
    }
    for (auto &c : *bound) c->OnUnbound();
    // Refuses new queries, sets and sends and waits for those under way, so Halt does not run
    // beside them.
    a->calls.CloseAndWait();
    {
        ce::kern::KernelModeScope kernel;
        a->driver->chars.HaltHandler(a->Context());
    }
    // After Halt, because the miniport may cancel its own timers there; what is left gets
    // reported.
    StopTimers(*a, "after Halt");
    std::unordered_map<PNDIS_PACKET, CorePtr> left;
    {
        std::lock_guard lk(a->m);
        // Collected after Halt, since the miniport may still complete pended sends in it. Each
        // packet left over is given to its core as abandoned, which ends a SendAndWait on it with
        // NDIS_STATUS_ADAPTER_REMOVED.
        left.swap(a->pendingSends);
    }
    const size_t pending = left.size();
    for (auto &[p, core] : left) core->OnSendAbandoned(p);
    if (pending) {
        std::string t = "NDIS adapter " + Narrow(a->name) + ": " + std::to_string(pending) +
                        " pended send(s) never completed by Halt";
        ce::ReportFault(t.c_str());
    }
    // The handle had to resolve until now for calls made from Halt and from timers.
    Forget(a);
    // The count is of initialized adapters only, so the last one to go releases the driver.
    if (--a->driver->adapters == 0) DropDriver(a->driver);
    ce::devices::AnnounceDevice(kNdisClass, a->upperName, false);
}

// Starts from empty state. Built-in images and the media list go too, so they have to be
// registered after this hook has run.
void OnBoot() {
    ResetSupportOnBoot();
    auto &s = S();
    std::lock_guard lk(s.m);
    s.drivers.clear();
    s.live.clear();
    s.registered.clear();
    s.builtins.clear();
    s.media.clear();
    s.errorLog.clear();
    s.configs.clear();
}

void OnShutdown() {
    // Adapters their drivers left registered are halted; drivers are released.
    for (;;) {
        std::shared_ptr<Adapter> a;
        {
            std::lock_guard lk(S().m);
            if (S().registered.empty()) break;
            // Takes the newest adapter first, so adapters go down in the reverse of their
            // registration order.
            a = S().registered.back();
        }
        // Taken after the block above has released m, which the gate itself locks.
        Gate g;
        Deregister(a);
    }
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard lk(S().m);
        // Works on a copy, because DropDriver erases from the list and locks m.
        drivers = S().drivers;
    }
    for (auto &d : drivers) DropDriver(d);
    std::lock_guard lk(S().m);
    // Handles the drivers did not close still own registry keys.
    for (auto &[h, c] : S().configs)
        if (c->key) RegCloseKey(c->key);
    S().configs.clear();
}

// Shutdown handlers run before the USB stack takes its devices off the bus;
// adapters left registered are halted after it.
const ce::kern::BootHookRegistrar g_shutdownHandlers{{90, nullptr, [] { ce::ndis::RunShutdownHandlers(); }}};
const ce::kern::BootHookRegistrar g_bootHook{{70, OnBoot, OnShutdown}};

// Records the status, updates the media state and picks the bindings in one locked step, then
// calls the cores unlocked. Statuses other than connect and disconnect leave mediaConnected alone.
void Deliver(const std::shared_ptr<Adapter> &a, const StatusRecord &r) {
    std::shared_ptr<const Bindings> b;
    {
        std::lock_guard lk(a->m);
        a->statuses.push_back(r);
        if (r.status == NDIS_STATUS_MEDIA_CONNECT) a->mediaConnected = true;
        if (r.status == NDIS_STATUS_MEDIA_DISCONNECT) a->mediaConnected = false;
        b = a->bindings;
    }
    for (auto &c : *b) c->OnStatus(r);
}

// The fields read before the lock are set before an adapter is listed as registered, and callers
// take their adapters from that list. The others can change at any time through miniport calls.
AdapterState StateOf(Adapter &a) {
    AdapterState s;
    s.name = a.name;
    s.driverName = a.driver->name;
    s.medium = a.medium;
    std::lock_guard lk(a.m);
    s.mediaConnected = a.mediaConnected;
    s.checkForHangSeconds = a.checkForHangSeconds;
    s.attributeFlags = a.attributeFlags;
    s.interfaceType = a.interfaceType;
    s.shutdownHandlerRegistered = a.shutdownHandler != nullptr;
    s.statuses = a.statuses;
    return s;
}

}  // namespace

// Turns a handle into a counted reference, so the adapter outlasts the call even if it is
// forgotten meanwhile. The handle is only compared, not dereferenced; an unknown or expired one is
// reported under the caller's name and gives null.
std::shared_ptr<Adapter> Live(NDIS_HANDLE h, const char *what) {
    {
        std::lock_guard lk(S().m);
        auto it = S().live.find(h);
        if (it != S().live.end()) return it->second;
    }
    std::string t = std::string(what) + ": not a live miniport adapter handle";
    ce::ReportFault(t.c_str());
    return nullptr;
}

// Finds adapters whose Initialize has succeeded, ignoring case; one still initializing is not
// found.
std::shared_ptr<Adapter> Registered(const std::u16string &name) {
    std::lock_guard lk(S().m);
    for (auto &a : S().registered)
        if (ce::fs::EqualNoCase(a->name, name)) return a;
    return nullptr;
}

// Enter and Leave bracket the driver call, so Deregister can wait for it. Once closing has begun
// the miniport is not called and the caller gets NDIS_STATUS_CLOSING.
NDIS_STATUS CallQuery(Adapter &a, NDIS_OID oid, PVOID buf, ULONG len, PULONG written, PULONG needed) {
    if (!a.calls.Enter()) return NDIS_STATUS_CLOSING;
    const NDIS_STATUS st = a.driver->chars.QueryInformationHandler(a.Context(), oid, buf, len, written, needed);
    a.calls.Leave();
    return st;
}

// Bracketed like CallQuery, with the same answer when the adapter is closing.
NDIS_STATUS CallSet(Adapter &a, NDIS_OID oid, PVOID buf, ULONG len, PULONG read, PULONG needed) {
    if (!a.calls.Enter()) return NDIS_STATUS_CLOSING;
    const NDIS_STATUS st = a.driver->chars.SetInformationHandler(a.Context(), oid, buf, len, read, needed);
    a.calls.Leave();
    return st;
}

// Replaces the list instead of changing it, because deliveries walk the previous one without a
// lock.
void AddBinding(Adapter &a, const CorePtr &core) {
    std::lock_guard lk(a.m);
    auto next = std::make_shared<Bindings>(*a.bindings);
    next->push_back(core);
    a.bindings = std::move(next);
}

// A delivery that took the old list earlier may still call the removed core; that list's reference
// keeps the core alive until it is done.
void RemoveBinding(Adapter &a, const ProtocolHarness::Core *core) {
    std::lock_guard lk(a.m);
    auto next = std::make_shared<Bindings>(*a.bindings);
    next->erase(std::remove_if(next->begin(), next->end(), [&](auto &c) { return c.get() == core; }), next->end());
    a.bindings = std::move(next);
}

}  // namespace ce::ndis::detail

using namespace ce::ndis::detail;
using ce::ndis::ErrorLogEntry;
using ce::ndis::StatusRecord;

namespace ce::ndis {

std::vector<AdapterState> Adapters() {
    std::vector<std::shared_ptr<Adapter>> v;
    {
        std::lock_guard lk(S().m);
        // Copies the references first, so that S().m is not held while StateOf locks each adapter.
        v = S().registered;
    }
    std::vector<AdapterState> out;
    for (auto &a : v) out.push_back(StateOf(*a));
    return out;
}

std::optional<AdapterState> FindAdapter(const std::u16string &name) {
    auto a = Registered(name);
    if (!a) return std::nullopt;
    return StateOf(*a);
}

std::vector<ErrorLogEntry> ErrorLog() {
    std::lock_guard lk(S().m);
    return S().errorLog;
}

// Runs the handlers in registration order; the adapters stay registered and are not halted here.
void RunShutdownHandlers() {
    std::vector<std::shared_ptr<Adapter>> v;
    {
        std::lock_guard lk(S().m);
        v = S().registered;
    }
    for (auto &a : v) {
        W_MINIPORT_SHUTDOWN_HANDLER h;
        PVOID ctx;
        {
            std::lock_guard lk(a->m);
            // Handler and context are read as a pair under the lock and called outside it, since a
            // handler that deregisters itself takes the same mutex.
            h = a->shutdownHandler;
            ctx = a->shutdownContext;
        }
        if (h) {
            ce::kern::KernelModeScope kernel;
            h(ctx);
        }
    }
}

void RegisterBuiltinMiniport(const std::u16string &imageName, PNDIS_DRIVER_ENTRY entry) {
    std::lock_guard lk(S().m);
    // Registering a name again, in any letter case, replaces the earlier entry.
    S().builtins[Upper(imageName)] = entry;
}

// Applies to adapters registered afterwards; an empty list brings back the full range of media.
void SetInitializeMedia(std::vector<NDIS_MEDIUM> media) {
    std::lock_guard lk(S().m);
    S().media = std::move(media);
}

}  // namespace ce::ndis

extern "C" {

// ---- wrapper and registration ----------------------------------------------------

CE_API void NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID, PVOID) {
    if (!NdisWrapperHandle) return;
    *NdisWrapperHandle = nullptr;
    std::lock_guard lk(S().m);
    for (auto &d : S().drivers) {
        // SystemSpecific1 has to be the driver object DriverEntry received. It is matched by
        // address, and without a match the handle stays null.
        if (&d->object == SystemSpecific1) {
            d->wrapperOpen = true;
            *NdisWrapperHandle = d.get();
            return;
        }
    }
}

namespace {

// Valid only between NdisInitializeWrapper and NdisTerminateWrapper. The handle is compared with
// listed drivers before anything is read through it.
Driver *WrapperDriver(NDIS_HANDLE h) {
    std::lock_guard lk(S().m);
    for (auto &d : S().drivers)
        if (d.get() == h && d->wrapperOpen) return d.get();
    return nullptr;
}

}  // namespace

CE_API void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID) {
    Driver *d = WrapperDriver(NdisWrapperHandle);
    if (!d) return;
    // Locked only after the lookup, which takes the same non-recursive mutex.
    std::lock_guard lk(S().m);
    d->wrapperOpen = false;
    // A DriverEntry that ends its wrapper is therefore treated as failed by Register, even if it
    // returns success.
    d->miniportRegistered = false;
}

CE_API NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                         PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                         UINT CharacteristicsLength) {
    Driver *d = WrapperDriver(NdisWrapperHandle);
    if (!d || !MiniportCharacteristics) return NDIS_STATUS_FAILURE;
    const auto &c = *MiniportCharacteristics;
    if (c.MajorNdisVersion != 5 || c.MinorNdisVersion > 1) return NDIS_STATUS_BAD_VERSION;
    // A 5.0 table ends where the 5.1 handlers begin, at CancelSendPacketsHandler, so it may be
    // shorter.
    const size_t need = c.MinorNdisVersion == 1 ? sizeof(NDIS51_MINIPORT_CHARACTERISTICS)
                                                : offsetof(NDIS51_MINIPORT_CHARACTERISTICS, CancelSendPacketsHandler);
    if (CharacteristicsLength < need) return NDIS_STATUS_BAD_CHARACTERISTICS;
    // One of the two send handlers is enough; Send prefers SendHandler. A missing
    // TransferDataHandler is accepted, as receives test for it.
    if (!c.InitializeHandler || !c.HaltHandler || !c.QueryInformationHandler || !c.SetInformationHandler ||
        (!c.SendHandler && !c.SendPacketsHandler))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    std::lock_guard lk(S().m);
    // Cleared first, so the 5.1 handlers stay null for a 5.0 miniport. Copying need bytes, not the
    // caller's length, keeps a longer table from overrunning chars.
    d->chars = NDIS51_MINIPORT_CHARACTERISTICS{};
    std::memcpy(&d->chars, &c, need);
    d->miniportRegistered = true;
    return NDIS_STATUS_SUCCESS;
}

CE_API void NdisRegisterAdapter(PNDIS_STATUS Status, LPCWSTR AdapterName, LPCWSTR AdapterInstanceName) {
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    // Null or empty names leave the status at NDIS_STATUS_FAILURE without waiting for the gate.
    if (AdapterName && AdapterInstanceName && *AdapterName && *AdapterInstanceName) {
        Gate g;
        st = Register(AdapterName, AdapterInstanceName);
    }
    if (Status) *Status = st;
}

CE_API void NdisDeregisterAdapter(PNDIS_STATUS Status, LPCWSTR AdapterInstanceName) {
    NDIS_STATUS st = NDIS_STATUS_ADAPTER_NOT_FOUND;
    if (AdapterInstanceName) {
        Gate g;
        // Looked up with the gate held, so of two simultaneous calls for one adapter the second
        // finds nothing and does not halt it again.
        if (auto a = Registered(AdapterInstanceName)) {
            Deregister(a);
            st = NDIS_STATUS_SUCCESS;
        }
    }
    if (Status) *Status = st;
}

// ---- adapter attributes ------------------------------------------------------------

CE_API void NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                 UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                                 NDIS_INTERFACE_TYPE AdapterType) {
    auto a = Live(MiniportAdapterHandle, "NdisMSetAttributesEx");
    if (!a) return;
    std::lock_guard lk(a->m);
    // The context is what later handler calls pass to the miniport. The flags matter to Send,
    // which reads the deserialize bit to interpret SendPackets.
    a->context = MiniportAdapterContext;
    a->checkForHangSeconds = CheckForHangTimeInSeconds;
    a->attributeFlags = AttributeFlags;
    a->interfaceType = AdapterType;
}

CE_API void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                                ADAPTER_SHUTDOWN_HANDLER ShutdownHandler) {
    auto a = Live(MiniportHandle, "NdisMRegisterAdapterShutdownHandler");
    if (!a) return;
    std::lock_guard lk(a->m);
    // One handler per adapter: registering again replaces the earlier pair.
    a->shutdownHandler = ShutdownHandler;
    a->shutdownContext = ShutdownContext;
}

CE_API void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle) {
    auto a = Live(MiniportHandle, "NdisMDeregisterAdapterShutdownHandler");
    if (!a) return;
    std::lock_guard lk(a->m);
    a->shutdownHandler = nullptr;
    a->shutdownContext = nullptr;
}

CE_API void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                   ULONG NumberOfErrorValues, ...) {
    auto a = Live(NdisAdapterHandle, "NdisWriteErrorLogEntry");
    if (!a) return;
    ErrorLogEntry e;
    e.adapter = a->name;
    e.code = ErrorCode;
    va_list ap;
    va_start(ap, NumberOfErrorValues);
    // Stores at most 32 values: a count of 40 keeps the first 32. Each argument is read as a
    // ULONG, so callers must pass them as such.
    for (ULONG i = 0; i < std::min<ULONG>(NumberOfErrorValues, 32); ++i) e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    std::lock_guard lk(S().m);
    S().errorLog.push_back(std::move(e));
}

// ---- configuration -----------------------------------------------------------------
// The adapter's parameters are the values of HKLM\Comm\<instance name>\Parms.

CE_API void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                  NDIS_HANDLE WrapperConfigurationContext) {
    if (ConfigurationHandle) *ConfigurationHandle = nullptr;
    std::shared_ptr<Adapter> a;
    {
        std::lock_guard lk(S().m);
        auto it = S().live.find(WrapperConfigurationContext);
        // The context is good only while Initialize is running; later calls fail even though the
        // adapter is still live.
        if (it != S().live.end() && it->second->initializing) a = it->second;
    }
    if (!a || !ConfigurationHandle) {
        if (Status) *Status = NDIS_STATUS_FAILURE;
        return;
    }
    auto c = std::make_unique<Config>();
    c->adapter = a;
    const std::u16string path = u"Comm\\" + a->name + u"\\Parms";
    // A missing Parms key does not fail the open. The handle is valid with a null key, and each
    // read then fails by itself.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &c->key) != ERROR_SUCCESS) c->key = nullptr;
    // Taken before the move, which passes on ownership but leaves the object at the same address.
    NDIS_HANDLE h = c.get();
    {
        std::lock_guard lk(S().m);
        S().configs[h] = std::move(c);
    }
    *ConfigurationHandle = h;
    if (Status) *Status = NDIS_STATUS_SUCCESS;
}

namespace {

// Digits only: no sign, blank or 0x prefix, and an empty text fails. "1F" in base 16 gives 1 * 16
// + 15 = 31; in base 10 the F is refused because 15 >= 10. On failure out is left untouched.
bool ParseNumber(const std::u16string &t, int base, ULONG *out) {
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char16_t ch : t) {
        int d;
        if (ch >= u'0' && ch <= u'9')
            d = ch - u'0';
        else if (ch >= u'a' && ch <= u'f')
            d = ch - u'a' + 10;
        else if (ch >= u'A' && ch <= u'F')
            d = ch - u'A' + 10;
        else
            return false;
        if (d >= base) return false;
        v = v * base + d;
        // Tested after each digit, so the 64-bit value cannot wrap however long the text:
        // "4294967295" passes, "4294967296" fails.
        if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<ULONG>(v);
    return true;
}

}  // namespace

// Reads one value and converts it to the requested type. The result belongs to the configuration
// handle and lasts until NdisCloseConfiguration; reading a keyword twice gives two separate
// parameters. The lock is held throughout, so the handle cannot be closed midway.
CE_API void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                                  NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                  NDIS_PARAMETER_TYPE ParameterType) {
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    if (ParameterValue) *ParameterValue = nullptr;
    std::lock_guard lk(S().m);
    auto it = S().configs.find(ConfigurationHandle);
    if (it != S().configs.end() && ParameterValue && Keyword && Keyword->Buffer && it->second->key) {
        Config &c = *it->second;
        // Length counts bytes and the keyword may lack a terminator, so the name is copied by
        // length.
        const std::u16string name(Keyword->Buffer, Keyword->Length / sizeof(WCHAR));
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(c.key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            // The spare bytes keep data non-empty for a value of zero bytes, so the second query
            // still gets a real buffer.
            std::vector<BYTE> data(size + sizeof(WCHAR));
            if (RegQueryValueExW(c.key, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
                auto p = std::make_unique<Config::Param>();
                bool ok = false;
                std::u16string text;
                ULONG number = 0;
                bool isNumber = false;
                if (type == REG_DWORD && size == 4) {
                    // Assembled low byte first: 10 27 00 00 is 0x2710, or 10000. The decimal text
                    // is made as well, so the same value can be read as a string.
                    number = data[0] | data[1] << 8 | data[2] << 16 | static_cast<ULONG>(data[3]) << 24;
                    isNumber = true;
                    text = std::u16string(u"");
                    for (char ch : std::to_string(number)) text.push_back(static_cast<char16_t>(ch));
                } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
                    // Stops at the first NUL or the end of the data, and ignores an odd last byte:
                    // 5 bytes give at most 2 characters.
                    for (DWORD i = 0; i + 1 < size; i += 2) {
                        const char16_t ch = static_cast<char16_t>(data[i] | data[i + 1] << 8);
                        if (!ch) break;
                        text.push_back(ch);
                    }
                }
                if (ParameterType == NdisParameterString || ParameterType == NdisParameterMultiString) {
                    if (type == REG_DWORD || type == REG_SZ || type == REG_EXPAND_SZ) {
                        p->text = text;
                        // A request for a multi-string is also answered as a plain string, cut at
                        // its first NUL.
                        p->p.ParameterType = NdisParameterString;
                        p->p.ParameterData.StringData.Buffer = p->text.data();
                        p->p.ParameterData.StringData.Length = static_cast<USHORT>(p->text.size() * sizeof(WCHAR));
                        p->p.ParameterData.StringData.MaximumLength =
                            static_cast<USHORT>(p->p.ParameterData.StringData.Length + sizeof(WCHAR));
                        ok = true;
                    }
                } else if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
                    // A DWORD is returned as stored, whichever base was asked for. Text is parsed:
                    // "10" gives 10 as an integer and 16 as a hex integer.
                    ok = isNumber || ParseNumber(text, ParameterType == NdisParameterHexInteger ? 16 : 10, &number);
                    p->p.ParameterType = ParameterType;
                    p->p.ParameterData.IntegerData = number;
                }
                // Other registry types, such as binary, end with ok false and the status still at
                // failure.
                if (ok) {
                    *ParameterValue = &p->p;
                    c.params.push_back(std::move(p));
                    st = NDIS_STATUS_SUCCESS;
                }
            }
        }
    }
    if (Status) *Status = st;
}

CE_API void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    // Taken out of the map under the lock and destroyed after it. The parameters read through this
    // handle go too, so the miniport must have copied what it needs.
    std::unique_ptr<Config> c;
    {
        std::lock_guard lk(S().m);
        auto it = S().configs.find(ConfigurationHandle);
        if (it == S().configs.end()) {
            ce::ReportFault("NdisCloseConfiguration: not an open configuration handle");
            return;
        }
        c = std::move(it->second);
        S().configs.erase(it);
    }
    if (c->key) RegCloseKey(c->key);
}

// ---- indications and completions ------------------------------------------------------

CE_API void NdisMIndicateStatus(NDIS_HANDLE MiniportHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                                UINT StatusBufferSize) {
    auto a = Live(MiniportHandle, "NdisMIndicateStatus");
    if (!a) return;
    StatusRecord r;
    r.status = GeneralStatus;
    if (StatusBuffer && StatusBufferSize) {
        auto *b = static_cast<const uint8_t *>(StatusBuffer);
        // Copied, so the miniport's buffer has to last only for this call.
        r.buffer.assign(b, b + StatusBufferSize);
    }
    Deliver(a, r);
}

CE_API void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportHandle) {
    auto a = Live(MiniportHandle, "NdisMIndicateStatusComplete");
    if (!a) return;
    StatusRecord r;
    // Marks the end of a group of statuses; it takes the same path and is recorded in the same
    // order.
    r.complete = true;
    Deliver(a, r);
}

CE_API void NdisMEthIndicateReceive(NDIS_HANDLE MiniportHandle, NDIS_HANDLE MiniportReceiveContext,
                                    PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                    UINT LookaheadBufferSize, UINT PacketSize) {
    auto a = Live(MiniportHandle, "NdisMEthIndicateReceive");
    if (!a) return;
    // The cores are called without a->m held, because a receive can call back into the miniport to
    // transfer data. They run on the caller's thread, so the header and lookahead pointers are
    // still valid.
    auto b = a->Snapshot();
    for (auto &c : *b)
        c->OnReceive(*a, MiniportReceiveContext, static_cast<const uint8_t *>(HeaderBuffer), HeaderBufferSize,
                     static_cast<const uint8_t *>(LookaheadBuffer), LookaheadBufferSize, PacketSize);
}

CE_API void NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportHandle) {
    auto a = Live(MiniportHandle, "NdisMEthIndicateReceiveComplete");
    if (!a) return;
    auto b = a->Snapshot();
    for (auto &c : *b) c->OnReceiveComplete();
}

// The core was stored when the packet was sent, so the completion reaches it even after an unbind.
CE_API void NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    auto a = Live(MiniportAdapterHandle, "NdisMSendComplete");
    if (!a) return;
    CorePtr core;
    {
        std::lock_guard lk(a->m);
        auto it = a->pendingSends.find(Packet);
        if (it != a->pendingSends.end()) {
            core = it->second;
            // Removed before the core is told, so a second completion of the same send finds
            // nothing and is reported.
            a->pendingSends.erase(it);
        }
    }
    if (!core) {
        ce::ReportFault("NdisMSendComplete: the packet is not a pending send of this adapter");
        return;
    }
    core->OnSendComplete(Packet, Status);
}

}  // extern "C"
