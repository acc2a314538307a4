// Threads, thread-local storage and interlocked operations.
//
// A Linux thread cannot be killed safely, so TerminateThread marks the
// thread, records the exit code and wakes it from any wait; at its next
// platform call of any kind the thread stops for good (its end runs: its
// mutexes are abandoned, its handle signals with that code; then the Linux
// thread parks). Until it stops it still runs, and nobody sees it ended. No
// code of the ended thread runs after that call and nothing unwinds through
// it. Every such forced end is counted.
#include <algorithm>
#include <memory>
#include <system_error>

#include <pthread.h>

#include "kernel_internal.h"

namespace ce::kern {

void SetSelf(ThreadRec *rec);

namespace {

constexpr DWORD kTlsSlots = 64;
struct TlsTable {
    bool used[kTlsSlots] = {};
};
TlsTable &Tls() {
    static TlsTable t;
    return t;
}

// The thread object a handle names. `*rec` is set only for the calling
// thread; another thread's record is read from the object under the kernel lock.
std::shared_ptr<ThreadObject> ThreadOf(HANDLE h, ThreadRec **rec) {
    ThreadRec *self = Self();
    if (h == GetCurrentThread()) {
        *rec = self;
        return self->object;
    }
    auto t = LookupAs<ThreadObject>(h);
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    *rec = t && t.get() == self->object.get() ? self : nullptr;
    return t;
}

}  // namespace

// Ends the calling platform thread's record; the Linux thread then returns.
void FinishThread(ThreadRec *rec, DWORD code) {
    Kernel &k = K();
    std::shared_ptr<ThreadObject> obj;
    {
        std::lock_guard lk(k.lock);
        obj = rec->object;
        AbandonMutexes(rec);
        if (obj) {
            if (!obj->ended) {
                obj->ended = true;
                obj->exitCode = code;
            }
            obj->rec = nullptr;
            Signalled(obj.get());
        }
        if (rec->counted) {
            rec->counted = false;
            k.running--;
        }
        k.threads.erase(rec->id);
        k.liveThreads--;
        auto p = k.processes.find(rec->processId);
        if (p != k.processes.end() && --p->second.records == 0 && p->second.cleanedUp) {
            auto ended = std::move(p->second.ended);
            k.processes.erase(p);
            if (ended) ended();
        }
        MaybeAdvance();
        rec->object.reset();
    }
    SetSelf(nullptr);
    delete rec;
}

DWORD RecordedExitCode(ThreadRec *t, DWORD fallback) {
    std::lock_guard lk(K().lock);
    return t->object && t->object->exitCode != STILL_ACTIVE ? t->object->exitCode : fallback;
}

namespace {
std::atomic<ThreadEndSeam> gThreadEndSeam{nullptr};
}  // namespace

ThreadEndSeam SetThreadEndSeam(ThreadEndSeam seam) { return gThreadEndSeam.exchange(seam); }

void EndThread(ThreadRec *rec, DWORD code) {
    // The sections it holds stay owned (nobody else may enter them); the
    // sanitizer is told they were let go, so deleting one later is no misuse.
    ForgetHeldSectionsForSanitizer();
    {
        // From here the thread runs its end (its process's end for a main
        // thread, the process's clean-up for the last one): no stop asked
        // from now on, nor one asked as it was returning, parks it halfway.
        std::lock_guard lk(K().lock);
        rec->stopping = true;
        rec->stopNow = false;
        // Terminated as it was returning: the code TerminateThread gave stays.
        if (rec->object && rec->object->terminated) code = rec->object->exitCode;
    }
    if (auto atEnd = std::move(rec->atEnd)) atEnd(code);
    // The last thread of an ending process closes the process's handles
    // while it still counts as running.
    std::function<void()> finish;
    {
        Kernel &k = K();
        std::lock_guard lk(k.lock);
        auto p = k.processes.find(rec->processId);
        if (p != k.processes.end() && --p->second.live == 0 && p->second.ending) {
            finish = std::move(p->second.finish);
            p->second.finish = nullptr;
        }
    }
    if (finish) finish();
    if (ThreadEndSeam seam = gThreadEndSeam.load()) seam(rec->id);
    FinishThread(rec, code);
}

namespace {

// The stack of a platform thread. Threads come and go with every device a
// driver loads (a dozen or more for a modem), and glibc keeps the stacks of
// ended threads for reuse only up to 40 MB in all: at its default of 8 MB a
// stack is almost always mapped afresh (and its pages faulted in, and unmapped
// again at the end, with a TLB shoot-down on every core). 1 MB is what the
// desktop system gives a thread by default and sixteen times what the device's
// own threads get. The sanitizers' builds keep the default: their frames are
// several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr size_t kThreadStackBytes = 0;
#else
constexpr size_t kThreadStackBytes = 1024 * 1024;
#endif
#else
constexpr size_t kThreadStackBytes = 1024 * 1024;
#endif

struct ThreadStart {
    ThreadRec *rec;
    std::function<DWORD()> body;
};

void *RunThread(void *arg) {
    ThreadRec *rec;
    std::function<DWORD()> body;
    {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(arg));
        rec = start->rec;
        body = std::move(start->body);
    }
    SetSelf(rec);
    {
        std::unique_lock lk(K().lock);
        while (rec->suspended && !rec->stopNow) rec->cv.wait(lk);
        if (rec->stopNow) rec->stopping = true;
    }
    DWORD code = 0;
    {
        // The body and what it captured go while the thread is still a platform thread.
        auto run = std::move(body);
        if (!rec->stopping) code = run();
        else code = RecordedExitCode(rec, 0);
    }
    EndThread(rec, code);
    return nullptr;
}

}  // namespace

// Starts a platform thread in `processId`; returns its handle (owned by the creator's process).
HANDLE StartThread(DWORD processId, std::function<DWORD()> body, bool suspended, LPDWORD tid,
                   std::function<void(DWORD)> atEnd) {
    Kernel &k = K();
    ThreadRec *creator = Self();
    auto *rec = new ThreadRec;
    auto obj = std::make_shared<ThreadObject>();
    obj->rec = rec;
    rec->object = obj;
    rec->processId = rec->currentProcess = processId;
    rec->priority = 251;
    rec->atEnd = std::move(atEnd);
    {
        std::lock_guard lk(k.lock);
        rec->id = k.nextThreadId;
        k.nextThreadId += 4;
        k.threads[rec->id] = rec;
        k.liveThreads++;
        rec->suspended = suspended;
        obj->suspendCount = suspended ? 1 : 0;
        if (!suspended) {
            rec->counted = true;
            k.running++;
        }
        auto p = k.processes.find(processId);
        if (p != k.processes.end()) {
            p->second.live++;
            p->second.records++;
            if (p->second.ending) {  // its process is ending: it never runs
                rec->endRequested = true;
                rec->stopNow = true;
            }
        }
    }
    HANDLE h = InsertHandleFor(creator->currentProcess, obj);
    if (tid) *tid = rec->id;
    auto *start = new ThreadStart{rec, std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (kThreadStackBytes) pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, RunThread, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        throw std::system_error(err, std::generic_category(), "CreateThread");
    }
    return h;
}

[[noreturn]] void ExitWithCode(DWORD code) {
    ThreadRec *self = Self();
    if (self->adopted) {
        ce::ReportFault("ExitThread called on a thread the platform did not create");
        std::terminate();
    }
    {
        std::lock_guard lk(K().lock);
        if (self->object && !self->object->ended && !self->object->terminated) self->object->exitCode = code;
    }
    StopSelf(self);
}

std::shared_ptr<Object> ResolvePseudo(HANDLE h) {
    if (h == GetCurrentProcess()) return CurrentProcessObject();
    if (h != GetCurrentThread()) return nullptr;
    ThreadRec *self = Self();
    std::lock_guard lk(K().lock);
    if (!self->object) {
        // A thread the platform did not create gets its object on demand;
        // it signals when the Linux thread ends.
        self->object = std::make_shared<ThreadObject>();
        self->object->rec = self;
    }
    return self->object;
}

std::shared_ptr<Object> LookupWaitable(HANDLE h) {
    auto o = h == kPseudoThread || h == kPseudoProcess ? ResolvePseudo(h) : Lookup(h);
    if (!o || !o->Waitable()) return nullptr;
    return o;
}

}  // namespace ce::kern

using namespace ce::kern;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    Checkpoint();
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return StartThread(
        Self()->currentProcess, [lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); },
        (dwCreationFlags & CREATE_SUSPENDED) != 0, lpThreadId, nullptr);
}

void ExitThread(DWORD dwExitCode) { ExitWithCode(dwExitCode); }

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    Checkpoint();
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj) return FALSE;
    std::unique_lock lk(K().lock);
    if (obj->rec && obj->rec->adopted) {
        // A Linux thread the platform did not create cannot be stopped.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    lk.unlock();
    if (rec == Self()) ExitWithCode(dwExitCode);
    lk.lock();
    if (obj->ended || obj->terminated || !obj->rec || obj->rec->stopping) return TRUE;
    // The handle signals and the mutexes are abandoned when the thread
    // actually stops (at once when it waits), not while it still runs.
    obj->terminated = true;
    obj->exitCode = dwExitCode;
    K().forcedTerminations++;
    MarkTerminated(obj->rec, false);
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Checkpoint();
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj || !lpExitCode) {
        if (obj) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lk(K().lock);
    *lpExitCode = obj->ended ? obj->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD ResumeThread(HANDLE hThread) {
    Checkpoint();
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj) return 0xFFFFFFFFu;
    std::lock_guard lk(K().lock);
    DWORD prev = obj->suspendCount;
    if (prev > 0 && --obj->suspendCount == 0 && obj->rec) {
        obj->rec->suspended = false;
        MakeRunnable(obj->rec);
    }
    return prev;
}

DWORD SuspendThread(HANDLE hThread) {
    Checkpoint();
    // Only threads created suspended can be held; a running Linux thread
    // cannot be stopped from outside.
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj) return 0xFFFFFFFFu;
    std::lock_guard lk(K().lock);
    if (obj->suspendCount == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0xFFFFFFFFu;
    }
    return obj->suspendCount++;
}

DWORD GetCurrentThreadId(void) { return Self()->id; }
DWORD GetCurrentProcessId(void) { return Self()->currentProcess; }
HANDLE GetCurrentThread(void) { return kPseudoThread; }
HANDLE GetCurrentProcess(void) { return kPseudoProcess; }

BOOL CeSetThreadPriority(HANDLE hThread, int nPriority) {
    Checkpoint();
    if (nPriority < 0 || nPriority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj && hThread != GetCurrentThread()) return FALSE;
    std::lock_guard lk(K().lock);
    if (hThread != GetCurrentThread()) rec = obj->rec;
    if (!rec) return TRUE;  // thread already gone: nothing to record
    rec->priority = nPriority;
    return TRUE;
}

int CeGetThreadPriority(HANDLE hThread) {
    Checkpoint();
    ThreadRec *rec;
    auto obj = ThreadOf(hThread, &rec);
    if (!obj && hThread != GetCurrentThread()) return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard lk(K().lock);
    if (hThread != GetCurrentThread()) rec = obj->rec;
    return rec ? rec->priority : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CeSetThreadPriority(hThread, 248 + nPriority);
}

int GetThreadPriority(HANDLE hThread) {
    int p = CeGetThreadPriority(hThread);
    if (p == THREAD_PRIORITY_ERROR_RETURN) return p;
    return p >= 248 ? p - 248 : THREAD_PRIORITY_TIME_CRITICAL;
}

DWORD TlsAlloc(void) {
    Checkpoint();
    std::lock_guard lk(K().lock);
    auto &t = Tls();
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!t.used[i]) {
            t.used[i] = true;
            for (auto &[id, rec] : K().threads) rec->tls[i] = nullptr;
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD i) {
    Checkpoint();
    std::lock_guard lk(K().lock);
    if (i >= kTlsSlots || !Tls().used[i]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Tls().used[i] = false;
    return TRUE;
}

LPVOID TlsGetValue(DWORD i) {
    Checkpoint();
    ThreadRec *self = Self();
    if (i >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return self->tls[i];
}

BOOL TlsSetValue(DWORD i, LPVOID v) {
    Checkpoint();
    ThreadRec *self = Self();
    if (i >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    self->tls[i] = v;
    return TRUE;
}

// Interlocked operations are platform calls too: a thread ended while it
// only spins on them stops at the next one.
LONG InterlockedIncrement(LONG volatile *p) {
    Checkpoint();
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile *p) {
    Checkpoint();
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile *p, LONG v) {
    Checkpoint();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) {
    Checkpoint();
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand) {
    Checkpoint();
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v) {
    Checkpoint();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comparand) {
    Checkpoint();
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

}  // extern "C"
