// Emulated processes, device boot and shutdown, and the counters tests read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "ce/registry.h"
#include "kernel_internal.h"

namespace ce::kern {

HANDLE StartThread(DWORD processId, std::function<DWORD()> body, bool suspended, LPDWORD tid,
                   std::function<void(DWORD)> atEnd);
uint64_t OpenHandleCount();
uint64_t OpenHandleCountOf(DWORD processId);
void CloseHandlesWhere(bool all, DWORD processId);

class ProcessObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Process; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const ThreadRec *) const override { return ended; }
    DWORD id = 0;
    std::u16string image;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

namespace {

struct State {
    std::mutex lock;  // guards everything below (never held while calling hooks)
    bool booted = false;
    BootOptions opts;
    std::vector<BootHook> hooks;
    std::vector<std::function<void(DWORD)>> exitHooks;
    std::vector<std::function<void()>> interruptHooks;
    std::map<DWORD, std::shared_ptr<ProcessObject>> processes;
    DWORD nextProcessId = 0x00A00012u;
    uint64_t faults = 0;
    std::vector<std::string> faultLog;
};

State &S() {
    static auto *s = new State;
    return *s;
}

std::vector<BootHook> SortedHooks() {
    std::lock_guard lk(S().lock);
    auto hooks = S().hooks;
    std::stable_sort(hooks.begin(), hooks.end(), [](auto &a, auto &b) { return a.order < b.order; });
    return hooks;
}

// Ends the other threads of a finished process: each stops at its next
// platform call (a thread inside a driver when that call returns), ending
// with the process's exit code.
void EndThreadsOf(DWORD pid, DWORD self, DWORD code) {
    std::lock_guard lk(K().lock);
    for (auto &[id, rec] : K().threads) {
        if (rec->processId != pid || id == self || rec->adopted || rec->endRequested) continue;
        if (rec->object && !rec->object->ended) rec->object->exitCode = code;
        MarkTerminated(rec, true);  // like a forced end, but not counted: the process is gone
    }
}

// Runs in the process's main thread when it ended (returned, exited or was
// stopped). The process ends when the last of its threads has exited or
// stopped: that thread closes the process's handles (so nothing a thread
// opens on its way out is left behind), and the process object signals once
// no thread of it counts.
void EndProcess(const std::shared_ptr<ProcessObject> &p, DWORD code) {
    // The threads are told first: a thread inside a driver that the exit
    // hooks (IOCTL_PSL_NOTIFY) let go then stops as its driver call returns.
    EndThreadsOf(p->id, GetCurrentThreadId(), code);
    std::vector<std::function<void(DWORD)>> hooks;
    {
        std::lock_guard lk(S().lock);
        hooks = S().exitHooks;
    }
    for (auto &h : hooks) h(p->id);
    std::lock_guard lk(K().lock);
    auto &pt = K().processes[p->id];
    pt.ending = true;
    pt.finish = [p, code] {
        CloseHandlesWhere(false, p->id);
        {
            std::lock_guard lk(S().lock);
            S().processes.erase(p->id);
        }
        std::lock_guard lk(K().lock);
        auto &pt = K().processes[p->id];
        pt.cleanedUp = true;
        pt.ended = [p, code] {
            p->ended = true;
            p->exitCode = code;
            Signalled(p.get());
        };
    };
}

}  // namespace

void RegisterBootHook(BootHook hook) {
    std::lock_guard lk(S().lock);
    S().hooks.push_back(std::move(hook));
}

KernelModeScope::KernelModeScope() {
    ThreadRec *self = Self();
    saved_ = self->currentProcess;
    self->currentProcess = kKernelProcessId;
}

KernelModeScope::~KernelModeScope() { Self()->currentProcess = saved_; }

void ShutdownThreads() {
    {
        std::lock_guard lk(K().lock);
        for (auto &[id, rec] : K().threads)
            if (!rec->adopted) MarkTerminated(rec, false);
    }
    // Give the ended threads real time to reach a platform call; a thread
    // stuck outside the platform cannot be reached.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lk(K().lock);
            if (K().liveThreads == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ce::ReportFault("shutdown: a platform thread did not end");
}

}  // namespace ce::kern

using namespace ce::kern;

namespace ce {

std::string PrepareRoot(const std::string &root) {
    namespace fs = std::filesystem;
    if (root.empty()) return "an empty name names no folder";
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return fs::is_regular_file(st) ? "it is a file, not a folder" : "it is not a folder";
    } else if (!fs::create_directories(root, ec) && ec) {
        // Name the folder it was to be made in: the nearest one that is there.
        fs::path parent = fs::path(root).parent_path();
        std::error_code pec;
        while (!parent.empty() && !fs::exists(parent, pec) && parent != parent.parent_path())
            parent = parent.parent_path();
        if (parent.empty()) parent = ".";
        if (fs::exists(parent, pec) && !fs::is_directory(parent, pec))
            return "it cannot be created: " + parent.string() + " is a file, not a folder";
        return "it cannot be created in " + parent.string() + " (" + ec.message() + ")";
    }
    if (access(root.c_str(), W_OK | X_OK) != 0) return std::string("it cannot be written (") + std::strerror(errno) + ")";
    return {};
}

void Boot(const BootOptions &opts) {
    if (IsBooted()) Shutdown();
    {
        std::lock_guard lk(S().lock);
        S().opts = opts;
        S().faults = 0;
        S().faultLog.clear();
    }
    if (!opts.root.empty()) {
        if (const std::string why = PrepareRoot(opts.root); !why.empty())
            ReportFault(("boot: device folder " + opts.root + ": " + why).c_str());
    }
    {
        std::lock_guard lk(K().lock);
        K().forcedTerminations = 0;
    }
    ResetClock(opts);
    if (opts.clock == ClockMode::Virtual) StartWatchdog();
    for (auto &h : SortedHooks())
        if (h.onBoot) h.onBoot();
    std::lock_guard lk(S().lock);
    S().booted = true;
}

void Shutdown() {
    {
        std::lock_guard lk(S().lock);
        if (!S().booted) return;
    }
    StopWatchdog();
    auto hooks = SortedHooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        if (it->onShutdown) it->onShutdown();
    ShutdownThreads();
    CloseAllHandles();
    ClearNamespace();
    {
        std::lock_guard lk(K().lock);
        K().processes.clear();
    }
    std::lock_guard lk(S().lock);
    S().processes.clear();
    S().booted = false;
}

void ShutdownInterrupted(DWORD exitCode, const std::function<void()> &beforeShutdown) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(S().lock);
        if (!S().booted) return;
        hooks = S().interruptHooks;
    }
    // From here this thread runs the device's end (it counts as running):
    // the others that use the platform stop where they are, and the
    // programs end.
    ThreadRec *self = Self();
    for (auto &h : hooks) h();
    std::vector<std::shared_ptr<ProcessObject>> programs;
    {
        std::lock_guard lk(S().lock);
        for (auto &[pid, p] : S().processes)
            if (pid != kKernelProcessId) programs.push_back(p);
    }
    {
        std::lock_guard lk(K().lock);
        StopAdoptedThreads(self);
    }
    for (auto &p : programs) EndThreadsOf(p->id, self->id, exitCode);
    constexpr uint64_t kProgramsEndMs = 5000;
    const uint64_t until = ClockNowMs() + kProgramsEndMs;
    for (auto &p : programs) {
        const uint64_t now = ClockNowMs();
        WaitObjectUninterrupted(p.get(), static_cast<DWORD>(now < until ? until - now : 0));
    }
    // The run's writes are kept before anything of the shutdown can wait
    // on a lock a stopped thread still holds (its end saves them again).
    registry::Save();
    if (beforeShutdown) beforeShutdown();
    Shutdown();
}

void AddInterruptHook(std::function<void()> hook) {
    std::lock_guard lk(S().lock);
    S().interruptHooks.push_back(std::move(hook));
}

bool IsBooted() {
    std::lock_guard lk(S().lock);
    return S().booted;
}

const BootOptions &CurrentBoot() { return S().opts; }

HANDLE StartProcess(const std::u16string &imagePath, const std::u16string &commandLine, ProcessMain entry) {
    auto p = std::make_shared<ProcessObject>();
    p->image = imagePath;
    {
        std::lock_guard lk(S().lock);
        p->id = S().nextProcessId;
        S().nextProcessId += 0x20000;
        S().processes[p->id] = p;
    }
    {
        std::lock_guard lk(K().lock);
        K().processes[p->id];  // its threads are counted from the first
    }
    HANDLE hProcess = InsertHandle(p);
    // However the main thread ends (return, ExitThread, a stop), its end ends the process.
    HANDLE hThread = StartThread(
        p->id, [commandLine, entry]() -> DWORD { return static_cast<DWORD>(entry(commandLine)); }, false, nullptr,
        [p](DWORD code) { EndProcess(p, code); });
    CloseHandle(hThread);
    return hProcess;
}

int RunProcess(const std::u16string &imagePath, const std::u16string &commandLine, ProcessMain entry) {
    HANDLE h = StartProcess(imagePath, commandLine, std::move(entry));
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
}

namespace kern {

std::shared_ptr<Object> CurrentProcessObject() {
    DWORD pid = Self()->currentProcess;
    std::lock_guard lk(S().lock);
    auto &p = S().processes[pid];
    if (!p) {  // the platform's own process: it lasts until shutdown
        p = std::make_shared<ProcessObject>();
        p->id = pid;
    }
    return p;
}

}  // namespace kern

std::u16string CurrentProcessImage() {
    DWORD pid = Self()->currentProcess;
    std::lock_guard lk(S().lock);
    auto it = S().processes.find(pid);
    return it == S().processes.end() ? std::u16string() : it->second->image;
}

void AddProcessExitHook(std::function<void(DWORD)> hook) {
    std::lock_guard lk(S().lock);
    S().exitHooks.push_back(std::move(hook));
}

Counters GetCounters() {
    Counters c{};
    c.openHandles = OpenHandleCount();
    {
        std::lock_guard lk(K().lock);
        c.forcedTerminations = K().forcedTerminations;
        c.liveThreads = K().liveThreads;
    }
    std::lock_guard lk(S().lock);
    c.platformFaults = S().faults;
    return c;
}

size_t WaitersOn(HANDLE h) {
    auto o = Lookup(h);
    if (!o) return 0;
    std::lock_guard lk(K().lock);
    return o->waitQueue_.size();
}

uint64_t OpenHandlesOf(DWORD processId) { return OpenHandleCountOf(processId); }

void ReportFault(const char *what) {
    std::fprintf(stderr, "platform fault: %s\n", what);
    std::lock_guard lk(S().lock);
    S().faults++;
    if (S().faultLog.size() < 100) S().faultLog.emplace_back(what);
}

std::vector<std::string> FaultLog() {
    std::lock_guard lk(S().lock);
    return S().faultLog;
}

}  // namespace ce

extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    Checkpoint();
    auto p = std::dynamic_pointer_cast<ProcessObject>(ResolvePseudo(hProcess));
    if (!p) p = LookupAs<ProcessObject>(hProcess);
    if (!p || !lpExitCode) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lk(K().lock);
    *lpExitCode = p->ended ? p->exitCode : STILL_ACTIVE;
    return TRUE;
}
