// Private records of the NDIS layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ce/internal/object.h"
#include "ce/ndis.h"
#include "ce/ndis_control.h"

namespace ce::ndis::detail {

// A manual-reset flag waited on through the kernel's waits (virtual time
// sees the waiter as blocked). No handle.
class Flag : public ce::kern::Object {
public:
    ce::kern::ObjectKind Kind() const override { return ce::kern::ObjectKind::Other; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ce::kern::ThreadRec *) const override { return set_; }
    void Set();
    void Reset();
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    DWORD Wait(DWORD timeoutMs) { return ce::kern::WaitObject(this, timeoutMs); }

private:
    bool set_ = false;
};

// Calls in progress into a miniport; closing waits (kernel wait) until none is left.
class Rundown {
public:
    bool Enter();
    void Leave();
    void CloseAndWait();

private:
    std::mutex m_;
    int active_ = 0;
    bool closing_ = false;
    std::shared_ptr<Flag> idle_ = std::make_shared<Flag>();
};

// The miniport timers of one adapter, fired in deadline order on a platform
// thread of their own.
class TimerService {
public:
    void Start();
    // Stops the thread; returns the number of timers that were still set.
    size_t Stop();
    void Initialize(PNDIS_MINIPORT_TIMER t, PNDIS_TIMER_FUNCTION fn, PVOID ctx);
    bool Set(PNDIS_MINIPORT_TIMER t, UINT ms, UINT period);
    // -1: unknown timer; 1: was queued (removed); 0: not queued.
    int Cancel(PNDIS_MINIPORT_TIMER t);

private:
    struct State {
        PNDIS_TIMER_FUNCTION fn = nullptr;
        PVOID ctx = nullptr;
        bool queued = false;
        uint64_t deadlineUs = 0;
        uint64_t seq = 0;
        UINT periodMs = 0;
    };
    static DWORD ThreadMain(LPVOID self);
    void Run();
    void Unqueue(PNDIS_MINIPORT_TIMER t, State &s);

    std::mutex m_;
    std::unordered_map<PNDIS_MINIPORT_TIMER, State> timers_;
    std::set<std::tuple<uint64_t, uint64_t, PNDIS_MINIPORT_TIMER>> queue_;
    uint64_t nextSeq_ = 0;
    bool stop_ = false;
    std::shared_ptr<Flag> wake_ = std::make_shared<Flag>();
    HANDLE thread_ = nullptr;
};

// 64-bit microseconds of the platform clock.
uint64_t NowUs();

struct Driver {
    std::u16string name;
    HMODULE module = nullptr;
    DRIVER_OBJECT object{};
    std::u16string registryPath;
    UNICODE_STRING registryString{};
    bool wrapperOpen = false;
    bool miniportRegistered = false;
    NDIS51_MINIPORT_CHARACTERISTICS chars{};
    int adapters = 0;
};

using CorePtr = std::shared_ptr<ProtocolHarness::Core>;
using Bindings = std::vector<CorePtr>;

struct Adapter {
    std::shared_ptr<Driver> driver;
    std::u16string name;
    std::u16string upperName;
    NDIS_MEDIUM medium = NdisMedium802_3;
    std::atomic<bool> initializing{true};  // configuration is open to the miniport only now
    Rundown calls;             // calls from protocols into the miniport
    TimerService timers;

    std::mutex m;
    NDIS_HANDLE context = nullptr;
    UINT checkForHangSeconds = 0;
    ULONG attributeFlags = 0;
    NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceInternal;
    W_MINIPORT_SHUTDOWN_HANDLER shutdownHandler = nullptr;
    PVOID shutdownContext = nullptr;
    bool mediaConnected = true;
    std::vector<StatusRecord> statuses;
    std::shared_ptr<const Bindings> bindings = std::make_shared<Bindings>();
    std::unordered_map<PNDIS_PACKET, CorePtr> pendingSends;

    std::shared_ptr<const Bindings> Snapshot() {
        std::lock_guard lk(m);
        return bindings;
    }
    NDIS_HANDLE Context() {
        std::lock_guard lk(m);
        return context;
    }
};

// The live adapter of a miniport handle (also during Initialize and Halt);
// null (and a platform fault naming `what`) for an unknown handle.
std::shared_ptr<Adapter> Live(NDIS_HANDLE h, const char *what);
// A registered adapter by name, without regard to case.
std::shared_ptr<Adapter> Registered(const std::u16string &name);

// Calls into the miniport on behalf of a protocol (counted in the adapter's rundown).
NDIS_STATUS CallQuery(Adapter &a, NDIS_OID oid, PVOID buf, ULONG len, PULONG written, PULONG needed);
NDIS_STATUS CallSet(Adapter &a, NDIS_OID oid, PVOID buf, ULONG len, PULONG read, PULONG needed);

// Binding list changes (harness side).
void AddBinding(Adapter &a, const CorePtr &core);
void RemoveBinding(Adapter &a, const ProtocolHarness::Core *core);

}  // namespace ce::ndis::detail

// The harness's shared state; the adapter delivers into it.
struct ce::ndis::ProtocolHarness::Core {
    std::mutex m;
    std::shared_ptr<detail::Adapter> adapter;  // null when unbound
    std::vector<TransferRequest> transfers;
    bool record = true;
    std::vector<ReceiveRecord> receives;
    uint64_t receiveCount = 0;
    uint64_t receiveBytes = 0;
    uint64_t receiveCompletes = 0;
    std::vector<StatusRecord> statuses;
    std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> completions;
    std::vector<PNDIS_PACKET> abandoned;  // pended sends their adapter's Halt never completed
    std::vector<std::shared_ptr<detail::Flag>> waiters;

    // With m held: wakes every waiter.
    void Notify();
    void OnReceive(detail::Adapter &a, NDIS_HANDLE receiveContext, const uint8_t *header, UINT headerSize,
                   const uint8_t *lookahead, UINT lookaheadSize, UINT packetSize);
    void OnReceiveComplete();
    void OnStatus(const StatusRecord &r);
    void OnSendComplete(PNDIS_PACKET p, NDIS_STATUS s);
    void OnSendAbandoned(PNDIS_PACKET p);
    void OnUnbound();
};
