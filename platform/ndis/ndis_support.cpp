// NDIS services without adapter state of their own: memory with tags, spin
// locks, events, miniport timers and sleeping.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ce/memory.h"
#include "ce/platform.h"
#include "ndis_internal.h"

namespace ce::ndis::detail {

// Backs NDIS memory, locks, events, timers and sleeping with the platform's Win32-style calls, and
// holds the bodies of the flag, rundown and timer service used by each adapter. A timer call finds
// its adapter through the handle stored in the timer and files a deadline in that adapter's queue.
// The service's one thread sleeps on a flag until the earliest deadline, then runs the function
// with the lock released. A timer must be initialised before it is set or cancelled. Memory blocks
// are recorded in one process-wide table, so freeing an unknown block is reported instead of
// carried out.
void Flag::Set() {
    std::lock_guard lk(ce::kern::KernelLock());
    set_ = true;
    ce::kern::Signalled(this);
}

void Flag::Reset() {
    std::lock_guard lk(ce::kern::KernelLock());
    set_ = false;
}

// A true result must be paired with one Leave. After false nothing was counted, so the caller must
// neither go on into the miniport nor call Leave.
bool Rundown::Enter() {
    std::lock_guard lk(m_);
    if (closing_) return false;
    ++active_;
    return true;
}

void Rundown::Leave() {
    std::lock_guard lk(m_);
    // Once closing has begun Enter lets nobody in, so the count can only fall: with two calls
    // active it goes 2, 1, 0 and the flag is set once, by the last one out.
    if (--active_ == 0 && closing_) idle_->Set();
}

void Rundown::CloseAndWait() {
    {
        std::lock_guard lk(m_);
        closing_ = true;
        // With nothing active no Leave will come to set the flag, and the wait below would never
        // end.
        if (active_ == 0) return;
    }
    // Waits without the lock, because Leave needs it to count down. A caller that is itself inside
    // a counted call would wait for itself.
    idle_->Wait(INFINITE);
}

uint64_t NowUs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);  // 1 MHz
    // The raw count is returned as microseconds, which is right only at that counter rate.
    return static_cast<uint64_t>(c.QuadPart);
}

// ---- timers ----------------------------------------------------------------

void TimerService::Start() {
    ce::kern::KernelModeScope kernel;
    thread_ = CreateThread(nullptr, 0, &TimerService::ThreadMain, this, 0, nullptr);
}

// Must not be called from a timer function, since it waits for the thread that runs them. A
// function already running is allowed to finish; queued timers are dropped without firing.
size_t TimerService::Stop() {
    size_t left;
    {
        std::lock_guard lk(m_);
        stop_ = true;
        left = queue_.size();
        for (auto &e : queue_) timers_[std::get<2>(e)].queued = false;
        queue_.clear();
    }
    wake_->Set();
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return left;
}

DWORD TimerService::ThreadMain(LPVOID self) {
    static_cast<TimerService *>(self)->Run();
    return 0;
}

void TimerService::Run() {
    for (;;) {
        PNDIS_TIMER_FUNCTION fn = nullptr;
        PVOID ctx = nullptr;
        DWORD waitMs = INFINITE;
        {
            std::lock_guard lk(m_);
            // Reset under the lock and before the queue is read. A change made after this block
            // sets the flag again and ends the wait below at once; a reset after the check could
            // wipe out that wake-up.
            wake_->Reset();
            if (stop_) return;
            if (!queue_.empty()) {
                // Copied by value, because the erase below destroys the set's element.
                const auto [deadline, seq, t] = *queue_.begin();
                const uint64_t now = NowUs();
                if (deadline <= now) {
                    queue_.erase(queue_.begin());
                    State &s = timers_[t];
                    s.queued = false;
                    fn = s.fn;
                    ctx = s.ctx;
                    // The next deadline counts from the old one, not from now, so lateness does
                    // not add up: a 10 ms timer due at 50000 us and served at 53000 us is next due
                    // at 60000 us.
                    if (s.periodMs) {
                        // Periodic: queued again before the function runs, so a
                        // cancel from here on takes it out for good.
                        s.deadlineUs = deadline + uint64_t{s.periodMs} * 1000;
                        s.seq = nextSeq_++;
                        s.queued = true;
                        queue_.emplace(s.deadlineUs, s.seq, t);
                    }
                } else {
                    // Rounded up so that the thread does not wake early and loop: 1 us left waits
                    // 1 ms, 1500 us waits 2 ms.
                    waitMs = static_cast<DWORD>((deadline - now + 999) / 1000);
                }
            }
        }
        if (fn) {
            // Called without the lock, so the function may itself set or cancel timers.
            fn(nullptr, ctx, nullptr, nullptr);
            continue;
        }
        wake_->Wait(waitMs);
    }
}

// Rebuilds the queue key from the state, so it must run before deadlineUs or seq is changed. Lock
// held.
void TimerService::Unqueue(PNDIS_MINIPORT_TIMER t, State &s) {
    if (!s.queued) return;
    queue_.erase({s.deadlineUs, s.seq, t});
    s.queued = false;
}

void TimerService::Initialize(PNDIS_MINIPORT_TIMER t, PNDIS_TIMER_FUNCTION fn, PVOID ctx) {
    std::lock_guard lk(m_);
    State &s = timers_[t];
    Unqueue(t, s);
    s = State{};
    s.fn = fn;
    s.ctx = ctx;
}

bool TimerService::Set(PNDIS_MINIPORT_TIMER t, UINT ms, UINT period) {
    {
        std::lock_guard lk(m_);
        auto it = timers_.find(t);
        if (it == timers_.end()) return false;
        State &s = it->second;
        Unqueue(t, s);
        // After Stop the call is accepted but queues nothing; false is kept for an unknown timer.
        if (stop_) return true;
        s.deadlineUs = NowUs() + uint64_t{ms} * 1000;
        // The second part of the queue key: timers with equal deadlines fire in the order they
        // were set.
        s.seq = nextSeq_++;
        s.periodMs = period;
        s.queued = true;
        queue_.emplace(s.deadlineUs, s.seq, t);
    }
    wake_->Set();
    return true;
}

// Does not wait for a function that is already running. At that moment a one-shot timer gives 0,
// while a periodic one gives 1 because it is already queued again.
int TimerService::Cancel(PNDIS_MINIPORT_TIMER t) {
    std::lock_guard lk(m_);
    auto it = timers_.find(t);
    if (it == timers_.end()) return -1;
    const bool was = it->second.queued;
    Unqueue(t, it->second);
    it->second.periodMs = 0;
    return was ? 1 : 0;
}

// ---- memory ----------------------------------------------------------------

namespace {

struct MemoryState {
    std::mutex m;
    std::function<bool(UINT, ULONG)> fail;
    std::unordered_map<PVOID, std::pair<UINT, ULONG>> blocks;
};

MemoryState &Mem() {
    static auto *s = new MemoryState;
    return *s;
}

}  // namespace

void ResetSupportOnBoot() {
    std::lock_guard lk(Mem().m);
    Mem().fail = nullptr;
    Mem().blocks.clear();
}

}  // namespace ce::ndis::detail

using namespace ce::ndis::detail;

namespace ce::ndis {

void SetAllocationFailure(std::function<bool(UINT length, ULONG tag)> fail) {
    std::lock_guard lk(Mem().m);
    Mem().fail = std::move(fail);
}

size_t OutstandingAllocations() {
    std::lock_guard lk(Mem().m);
    return Mem().blocks.size();
}

}  // namespace ce::ndis

extern "C" {

CE_API NDIS_STATUS NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length, ULONG Tag) {
    if (!VirtualAddress) return NDIS_STATUS_FAILURE;
    *VirtualAddress = nullptr;
    // Copied out so that the hook runs without the lock and may use the functions here that take
    // it.
    std::function<bool(UINT, ULONG)> fail;
    {
        std::lock_guard lk(Mem().m);
        fail = Mem().fail;
    }
    if (fail && fail(Length, Tag)) return NDIS_STATUS_FAILURE;
    // A zero length still gets a block and an address of its own; the table keeps the length asked
    // for.
    PVOID p = LocalAlloc(LMEM_FIXED, Length ? Length : 1);
    if (!p) return NDIS_STATUS_FAILURE;
    std::lock_guard lk(Mem().m);
    Mem().blocks[p] = {Length, Tag};
    *VirtualAddress = p;
    return NDIS_STATUS_SUCCESS;
}

CE_API void NdisFreeMemory(PVOID VirtualAddress, UINT, UINT) {
    if (!VirtualAddress) return;
    {
        std::lock_guard lk(Mem().m);
        // The record goes before the memory does. After LocalFree another thread could be given
        // the same address, and this erase would remove its record.
        if (!Mem().blocks.erase(VirtualAddress)) {
            ce::ReportFault("NdisFreeMemory: the block was not allocated by NdisAllocateMemoryWithTag");
            return;
        }
    }
    LocalFree(VirtualAddress);
}

// ---- spin locks ----------------------------------------------------------------

CE_API void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) { InitializeCriticalSection(&SpinLock->Lock); }
CE_API void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) { DeleteCriticalSection(&SpinLock->Lock); }
CE_API void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { EnterCriticalSection(&SpinLock->Lock); }
CE_API void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { LeaveCriticalSection(&SpinLock->Lock); }
CE_API void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { EnterCriticalSection(&SpinLock->Lock); }
CE_API void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { LeaveCriticalSection(&SpinLock->Lock); }

// ---- events --------------------------------------------------------------------

CE_API void NdisInitializeEvent(PNDIS_EVENT Event) {
    ce::kern::KernelModeScope kernel;
    Event->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}
CE_API void NdisSetEvent(PNDIS_EVENT Event) { SetEvent(Event->hEvent); }
CE_API void NdisResetEvent(PNDIS_EVENT Event) { ResetEvent(Event->hEvent); }
CE_API BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
    // Zero means wait without limit, not poll.
    return WaitForSingleObject(Event->hEvent, MsToWait == 0 ? INFINITE : MsToWait) == WAIT_OBJECT_0;
}
CE_API void NdisFreeEvent(PNDIS_EVENT Event) {
    if (Event->hEvent) CloseHandle(Event->hEvent);
    Event->hEvent = nullptr;
}

// ---- timers and sleeping -----------------------------------------------------------

CE_API void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                                 PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
    auto a = Live(MiniportAdapterHandle, "NdisMInitializeTimer");
    Timer->MiniportTimerFunction = TimerFunction;
    Timer->MiniportTimerContext = FunctionContext;
    Timer->Miniport = MiniportAdapterHandle;
    Timer->Reserved = nullptr;
    if (a) a->timers.Initialize(Timer, TimerFunction, FunctionContext);
}

namespace {

void ArmTimer(PNDIS_MINIPORT_TIMER Timer, UINT ms, UINT period, const char *what) {
    auto a = Live(Timer->Miniport, what);
    if (a && !a->timers.Set(Timer, ms, period))
        ce::ReportFault((std::string(what) + ": the timer was not initialised").c_str());
}

}  // namespace

CE_API void NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
    ArmTimer(Timer, MillisecondsToDelay, 0, "NdisMSetTimer");
}

CE_API void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod) {
    // The first firing comes one full period after the call. A period of 0 makes it a one-shot
    // timer.
    ArmTimer(Timer, MillisecondPeriod, MillisecondPeriod, "NdisMSetPeriodicTimer");
}

CE_API void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
    int r = -1;
    if (auto a = Live(Timer->Miniport, "NdisMCancelTimer")) {
        r = a->timers.Cancel(Timer);
        if (r < 0) ce::ReportFault("NdisMCancelTimer: the timer was not initialised");
    }
    if (TimerCancelled) *TimerCancelled = r == 1 ? TRUE : FALSE;
}

// Rounded up to whole milliseconds: 1500 us sleeps 2 ms, and 0 stays 0.
CE_API void NdisMSleep(ULONG MicrosecondsToSleep) { Sleep((MicrosecondsToSleep + 999) / 1000); }

}  // extern "C"
