// ToolBox: thread pool, thread object, countdown event.
#include "ToolBox.h"

// ---- thread pool ----------------------------------------------------------------
CToolBoxThreadPool::CToolBoxThreadPool(DWORD dwMaxThreads)
    : m_dwMaxThreads(dwMaxThreads), m_threads(10), m_queue2(10), m_queue1(10), m_queue0(10) {
    InitializeCriticalSection(&m_cs);
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStopEvent) m_hSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    // Every public entry point tests this flag first, so a pool whose event or semaphore could not
    // be created refuses work instead of waiting on a null handle.
    m_bValid = m_hStopEvent && m_hSemaphore;
}

// Joins every worker with no time limit, so it must not run on a worker of this pool: that thread
// would wait for itself.
CToolBoxThreadPool::~CToolBoxThreadPool() {
    {
        // From here on no work is queued and no worker started, not even by a
        // callback that is running now, so the list below is final.
        CToolBoxAutoLock lock(&m_cs);
        m_bStopping = true;
    }
    if (m_hStopEvent) {
        // The event is manual-reset, so this one call reaches all workers and stays set for those
        // still busy in a callback.
        SetEvent(m_hStopEvent);
        for (int i = m_threads.GetCount() - 1; i >= 0; --i) {
            HANDLE h = m_threads.GetAt(i);
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        CloseHandle(m_hStopEvent);
    }
    if (m_hSemaphore) CloseHandle(m_hSemaphore);
    DeleteCriticalSection(&m_cs);
}

DWORD CToolBoxThreadPool::QueuedLocked() {
    return static_cast<DWORD>(m_queue2.GetCount() + m_queue1.GetCount() + m_queue0.GetCount());
}

bool CToolBoxThreadPool::AddWorkerThreadLocked() {
    if (m_bStopping) return false;
    // A maximum of 0 means no limit.
    if (m_dwMaxThreads != 0 && static_cast<DWORD>(m_threads.GetCount()) >= m_dwMaxThreads) return false;
    // The list entry comes first: a worker that runs is always listed, so the
    // destructor joins it (an entry that cannot be made starts no worker).
    if (!m_threads.Add(nullptr)) return false;
    // The index stays right until SetAt because the caller holds m_cs, which guards every change
    // to the list.
    const int index = m_threads.GetCount() - 1;
    HANDLE h = CreateThread(nullptr, 0, WorkerProc, this, 0, nullptr);
    if (!h) {
        m_threads.RemoveAt(index);
        return false;
    }
    m_threads.SetAt(h, index);
    return true;
}

bool CToolBoxThreadPool::AddWorkerThread() {
    if (!m_bValid) return false;
    CToolBoxAutoLock lock(&m_cs);
    return AddWorkerThreadLocked();
}

// Returns true only if the item went into a queue. The id is written before the lock is released,
// so it is in place before a worker can run the callback.
bool CToolBoxThreadPool::QueueWorkItem(DWORD *pdwId, PFN_TOOLBOX_WORK pfnCallback, void *pParameter, int urgency) {
    if (!m_bValid) return false;
    CToolBoxAutoLock lock(&m_cs);
    if (m_bStopping) return false;
    // The first worker is created on demand. Without one the item would have nobody to run it, so
    // the call fails here.
    if (m_threads.GetCount() == 0 && !AddWorkerThreadLocked()) return false;

    // Items are compared byte for byte (Find, Remove): zero the padding too.
    ToolBoxWorkItem item;
    std::memset(&item, 0, sizeof(item));
    item.dwId = m_dwNextId++;
    item.pfnCallback = pfnCallback;
    item.pParameter = pParameter;
    if (pdwId) *pdwId = item.dwId;

    bool queued = false;
    switch (urgency) {
        case 2: queued = m_queue2.Add(item); break;
        case 1: queued = m_queue1.Add(item); break;
        case 0: queued = m_queue0.Add(item); break;
        default: DEBUGCHK(!"Invalid URGENCY"); break;
    }

    // The new item is already in the queued count. With 2 workers, 1 busy and 2 items queued, idle
    // is 1, less than 2, so another worker is tried. Failure is ignored because an existing worker
    // will get to the item later.
    const DWORD idle = static_cast<DWORD>(m_threads.GetCount()) - static_cast<DWORD>(m_lBusy.load());
    if (idle < QueuedLocked()) AddWorkerThreadLocked();
    if (queued) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    return queued;
}

// Reaches only items still queued; once a worker has taken an item the result is false. The
// semaphore keeps the count released for a removed item, so a worker may wake and find nothing.
bool CToolBoxThreadPool::CancelWorkItem(DWORD dwId) {
    if (!m_bValid) return false;
    CToolBoxAutoLock lock(&m_cs);
    CToolBoxArray<ToolBoxWorkItem> *queues[3] = {&m_queue2, &m_queue1, &m_queue0};
    for (auto *q : queues) {
        for (int i = q->GetCount() - 1; i >= 0; --i) {
            if (q->GetAt(i).dwId == dwId) return q->RemoveAt(i);
        }
    }
    return false;
}

DWORD CToolBoxThreadPool::GetQueuedCount() {
    if (!m_bValid) return 0;
    CToolBoxAutoLock lock(&m_cs);
    return QueuedLocked();
}

DWORD CToolBoxThreadPool::WorkerProc(LPVOID pv) {
    CToolBoxThreadPool *pool = static_cast<CToolBoxThreadPool *>(pv);
    const HANDLE handles[2] = {pool->m_hSemaphore, pool->m_hStopEvent};
    for (;;) {
        // When both handles are signalled the lowest index wins, so the semaphore goes before the
        // stop event. Work queued before shutdown is therefore still run, and a worker exits only
        // when the semaphore count is used up.
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
        ToolBoxWorkItem item;
        bool taken = false;
        {
            CToolBoxAutoLock lock(&pool->m_cs);
            CToolBoxArray<ToolBoxWorkItem> *queues[3] = {&pool->m_queue2, &pool->m_queue1, &pool->m_queue0};
            // The search restarts at m_queue2 for each item, so a lower queue is served only while
            // those above it are empty. Within a queue the oldest entry, index 0, goes first.
            for (auto *q : queues) {
                if (q->GetCount() > 0) {
                    item = q->GetAt(0);
                    q->RemoveAt(0);
                    taken = true;
                    break;
                }
            }
        }
        if (taken) {
            // The callback runs outside m_cs, so it may itself queue or cancel work and does not
            // hold up other workers.
            pool->m_lBusy.fetch_add(1);
            if (item.pfnCallback) item.pfnCallback(item.pParameter);
            pool->m_lBusy.fetch_sub(1);
        }
    }
}

// ---- thread object --------------------------------------------------------------
namespace {
// Heap copy of all the new thread needs. ThreadEntry never touches the CToolBoxThread, which may
// be gone if Stop timed out.
struct StartBlock {
    PFN_TOOLBOX_THREAD pfnProc;
    void *pParameter;
    HANDLE hStopEvent;  // the thread's own handle to the stop event
};
}  // namespace

CToolBoxThread::CToolBoxThread(PFN_TOOLBOX_THREAD pfnProc, void *pParameter, DWORD dwStopTimeout)
    : m_pfnProc(pfnProc), m_pParameter(pParameter), m_dwStopTimeout(dwStopTimeout) {}

CToolBoxThread::~CToolBoxThread() { Stop(); }

bool CToolBoxThread::Start() {
    // A second start would orphan the running thread and its stop event.
    if (m_hThread || m_hStopEvent) return false;
    StartBlock *block = static_cast<StartBlock *>(LocalAlloc(LMEM_FIXED, sizeof(StartBlock)));
    if (!block) return false;
    // Auto-reset: one satisfied wait consumes the stop signal, so a procedure that waits on it in
    // several places must remember having seen it.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE threadCopy = nullptr;
    if (m_hStopEvent && DuplicateHandle(GetCurrentProcess(), m_hStopEvent, GetCurrentProcess(), &threadCopy, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS)) {
        block->pfnProc = m_pfnProc;
        block->pParameter = m_pParameter;
        block->hStopEvent = threadCopy;
        m_hThread = CreateThread(nullptr, 0, ThreadEntry, block, 0, nullptr);
        // From here the new thread owns the block and the duplicated handle and releases both in
        // ThreadEntry.
        if (m_hThread) return true;
    }
    if (threadCopy) CloseHandle(threadCopy);
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    // Cleared so that Start can be tried again after a failure.
    m_hStopEvent = nullptr;
    LocalFree(block);
    return false;
}

DWORD CToolBoxThread::ThreadEntry(LPVOID pv) {
    StartBlock *block = static_cast<StartBlock *>(pv);
    DEBUGCHK(block != nullptr);
    if (!block) return 0;
    DWORD result = block->pfnProc ? block->pfnProc(block->pParameter, block->hStopEvent) : 0;
    // The thread holds its own handle to the stop event, so an owner that gave
    // up waiting (Stop timed out) never closes it under the running procedure.
    CloseHandle(block->hStopEvent);
    LocalFree(block);
    return result;
}

// Returns false if the thread did not end within m_dwStopTimeout; it then keeps running, and
// pParameter must stay valid until it returns. Without a started thread the result is true. Either
// way the object can be started again.
bool CToolBoxThread::Stop() {
    bool ended = true;
    if (m_hStopEvent) {
        SetEvent(m_hStopEvent);
        if (m_hThread) ended = WaitForSingleObject(m_hThread, m_dwStopTimeout) == WAIT_OBJECT_0;
    }
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    if (m_hThread) CloseHandle(m_hThread);
    m_hStopEvent = nullptr;
    m_hThread = nullptr;
    return ended;
}

// ---- countdown event ------------------------------------------------------------
CToolBoxCountdownEvent::CToolBoxCountdownEvent() {
    InitializeCriticalSection(&m_cs);
    // Manual-reset and initially set, meaning that no thread is inside Wait.
    m_hIdle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CToolBoxCountdownEvent::~CToolBoxCountdownEvent() {
    EnterCriticalSection(&m_cs);
    m_bDestroying = true;
    if (m_hEvent) SetEvent(m_hEvent);
    // Waiters wake on the event; each leaves Wait before the lock and the
    // event go away.
    while (m_lWaiters > 0 && m_hIdle) {
        // Waiters need the lock to count themselves out, so holding it here would deadlock.
        LeaveCriticalSection(&m_cs);
        WaitForSingleObject(m_hIdle, INFINITE);
        // The last waiter sets m_hIdle while it holds the lock, so retaking the lock lets it leave
        // first.
        EnterCriticalSection(&m_cs);
    }
    LeaveCriticalSection(&m_cs);
    if (m_hEvent) CloseHandle(m_hEvent);
    if (m_hIdle) CloseHandle(m_hIdle);
    DeleteCriticalSection(&m_cs);
}

bool CToolBoxCountdownEvent::Init(LONG lTarget) {
    DEBUGCHK(lTarget != 0);
    // Signal increments before it compares, so a target of 0 would never be met.
    if (lTarget == 0) return false;
    CToolBoxAutoLock lock(&m_cs);
    DEBUGCHK(!m_bInitialized);
    // A repeated call keeps the first target and the signals counted so far.
    if (m_bInitialized) return true;
    m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hEvent) return false;
    m_lTarget = lTarget;
    m_bInitialized = true;
    return true;
}

void CToolBoxCountdownEvent::Signal() {
    CToolBoxAutoLock lock(&m_cs);
    DEBUGCHK(m_bInitialized);
    if (!m_bInitialized) return;
    ++m_lCount;
    DEBUGCHK(m_lCount <= m_lTarget);
    // With a target of 3, the first two signals only count and the third sets the event. It is
    // manual-reset, so all present waiters wake and later waits return at once.
    if (m_lCount == m_lTarget) SetEvent(m_hEvent);
}

bool CToolBoxCountdownEvent::Wait(DWORD dwTimeout) {
    CToolBoxAutoLock lock(&m_cs);
    DEBUGCHK(m_bInitialized);
    if (!m_bInitialized || m_bDestroying || !m_hIdle) return false;
    // Counted before the lock is released, so the destructor cannot miss this waiter. Only the
    // first one in resets m_hIdle and only the last one out sets it.
    if (m_lWaiters++ == 0) ResetEvent(m_hIdle);
    DWORD r;
    {
        // Signal needs the same lock, so waiting with it held would block the very call that ends
        // the wait. It is held again when the scope closes, before the count is changed.
        CToolBoxAutoUnlock unlock(&m_cs);
        r = WaitForSingleObject(m_hEvent, dwTimeout);
    }
    if (--m_lWaiters == 0) SetEvent(m_hIdle);
    return r == WAIT_OBJECT_0;
}
