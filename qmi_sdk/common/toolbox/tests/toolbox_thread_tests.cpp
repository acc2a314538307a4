// Arrays, thread pool, thread object, countdown event, and the log and arrays
// under several threads.
#include <algorithm>
#include <atomic>
#include <vector>

#include "toolbox_fixture.h"

using namespace tbtest;

// Exercises the toolbox's containers and threading classes by driving them into known states and
// checking return values, counts and the emulated system's debug break counter. Pool tests park
// workers in a blocking callback, queue items behind it, then open the gate and let the pool's
// destructor finish the queue, so gates and recorders must outlive the pool. Results written by
// other threads are compared after a join or after the pool is destroyed. Later tests hand an
// array, a sorted array and the log to several threads at once and check that no element or log
// line is lost.
class ToolboxThreadTest : public ToolboxTest {};

// ---- arrays --------------------------------------------------------------------------
TEST_F(ToolboxThreadTest, ArrayGrowthInsertAndRemove) {
    // The argument is a growth step, not an initial size: capacity stays 0 until the first Add, is
    // then 10, and becomes 20 with the 11th element.
    CToolBoxArray<int> a(10);
    EXPECT_EQ(a.GetCapacity(), 0);
    a.Add(1);
    EXPECT_EQ(a.GetCapacity(), 10);
    for (int i = 2; i <= 11; ++i) a.Add(i);
    EXPECT_EQ(a.GetCapacity(), 20);
    // The arguments are value, then index. With 11 elements, index 11 is still valid and appends;
    // index 12 would leave a gap, so it is refused and reported with a debug break.
    EXPECT_TRUE(a.InsertAt(99, a.GetCount()));
    EXPECT_EQ(a.GetAt(11), 99);
    EXPECT_FALSE(a.InsertAt(98, a.GetCount() + 1));
    EXPECT_EQ(ce::system::DebugBreakCount(), 1u);
    EXPECT_TRUE(a.InsertAt(0, 0));
    EXPECT_EQ(a.GetAt(0), 0);
    EXPECT_EQ(a.GetAt(1), 1);
    EXPECT_TRUE(a.Remove(99));
    EXPECT_FALSE(a.Remove(99));
    EXPECT_TRUE(a.Swap(0, 1));
    EXPECT_EQ(a.GetAt(0), 1);
    // 12 elements are left here, so index 50 is outside. The result looks the same as a stored 0,
    // so a caller must check the count to tell them apart.
    EXPECT_EQ(a.GetAt(50), 0) << "outside: all zero bytes";
    EXPECT_TRUE(a.RemoveAll());
    EXPECT_EQ(a.GetCount(), 0);
    a.Add(5);
    EXPECT_EQ(a.GetCapacity(), 20) << "storage reused";
}

TEST_F(ToolboxThreadTest, ArrayEnumerationRefusesStructuralChanges) {
    CToolBoxArray<int> a(10);
    a.Add(5), a.Add(7), a.Add(5);
    EXPECT_EQ(a.Find(5), 0);
    EXPECT_TRUE(a.LockEnum());
    // FindPtr yields the last match, index 2 of {5, 7, 5}, while Find above yields the first.
    // Element pointers are handed out only between LockEnum and UnlockEnum.
    EXPECT_EQ(a.FindPtr(5), a.GetPtrAt(2));
    // Calls that would change the count return false while the lock is held, which keeps element
    // pointers usable. These refusals are silent: the break count is still 0 below.
    EXPECT_FALSE(a.Add(1));
    EXPECT_FALSE(a.RemoveAll());
    EXPECT_FALSE(a.RemoveAt(0));
    EXPECT_EQ(a.GetCount(), 3);
    // Overwriting an element in place moves nothing, so it is allowed during enumeration. Value
    // first, then index: the 7 at index 1 becomes 9.
    EXPECT_TRUE(a.SetAt(9, 1));
    int *p = a.GetPtrAt(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 9);
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
    EXPECT_TRUE(a.UnlockEnum());
    // Without the enumeration lock even a valid index gives null, and this misuse does raise a
    // debug break.
    EXPECT_EQ(a.GetPtrAt(1), nullptr);
    EXPECT_EQ(ce::system::DebugBreakCount(), 1u);
    EXPECT_EQ(a.FindIf([](const int *e, void *ctx) { return *e == *static_cast<int *>(ctx); }, &*std::make_unique<int>(9)),
              1);
}

TEST_F(ToolboxThreadTest, SortedArrays) {
    CToolBoxSortedStringArray noDup(false);
    const WCHAR *b = u"b", *A = u"A", *a = u"a";
    EXPECT_TRUE(noDup.AddSorted(b, false));
    EXPECT_TRUE(noDup.AddSorted(A, false));
    // With false as second argument an equal text is refused. "a" equals "A" here because this
    // array ignores case.
    EXPECT_FALSE(noDup.AddSorted(a, false));
    ASSERT_EQ(noDup.GetCount(), 2);
    // This compares pointers, not characters, so it proves that the first entry stayed and that
    // the caller's own pointer is handed back.
    EXPECT_EQ(noDup.GetTextAt(0), A);
    EXPECT_EQ(noDup.GetTextAt(1), b);
    EXPECT_EQ(noDup.FindSorted(u"B"), 1);
    EXPECT_EQ(noDup.FindSorted(u"c"), -1);

    CToolBoxSortedStringArray dup(false);
    dup.AddSorted(b, true), dup.AddSorted(A, true), dup.AddSorted(a, true);
    EXPECT_EQ(dup.GetTextAt(0), a) << "an equal text goes before the ones present";
    EXPECT_EQ(dup.GetTextAt(1), A);

    CToolBoxSortedPtrArray ptrs;
    int x = 0, idx = -1;
    EXPECT_TRUE(ptrs.Add(&x, &idx));
    EXPECT_EQ(idx, 0);
    // Adding a pointer that is already present succeeds and reports index 0 again; only null is
    // refused, with a debug break.
    EXPECT_TRUE(ptrs.Add(&x, &idx));
    EXPECT_EQ(idx, 0);
    EXPECT_FALSE(ptrs.Add(nullptr, &idx));
    EXPECT_EQ(ce::system::DebugBreakCount(), 1u);
}

// ---- thread pool ------------------------------------------------------------------------
namespace {
// The release event is manual-reset, so one SetEvent frees every blocked callback and lets later
// ones straight through. The semaphore counts callbacks that have begun, so a test can wait for an
// exact number of busy workers.
struct Gate {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE started = CreateSemaphoreW(nullptr, 0, 100, nullptr);
    ~Gate() {
        CloseHandle(release);
        CloseHandle(started);
    }
};
void Blocking(void *p) {
    Gate *g = static_cast<Gate *>(p);
    ReleaseSemaphore(g->started, 1, nullptr);
    WaitForSingleObject(g->release, INFINITE);
}

// Callbacks append from worker threads, so the vector is changed only under the critical section.
struct Recorder {
    CRITICAL_SECTION cs;
    std::vector<int> order;
    Recorder() { InitializeCriticalSection(&cs); }
    ~Recorder() { DeleteCriticalSection(&cs); }
};
struct Tagged {
    Recorder *r;
    int tag;
};
void Record(void *p) {
    Tagged *t = static_cast<Tagged *>(p);
    CToolBoxAutoLock lock(&t->r->cs);
    t->r->order.push_back(t->tag);
}
}  // namespace

TEST_F(ToolboxThreadTest, PoolUrgencyOrderAndCancel) {
    // Declared outside the pool's scope because the pool's destructor still runs queued callbacks
    // that use both.
    Gate gate;
    Recorder rec;
    Tagged items[4] = {{&rec, 0}, {&rec, 2}, {&rec, 1}, {&rec, 9}};
    {
        CToolBoxThreadPool pool(1);
        ASSERT_TRUE(pool.IsValid());
        // This item occupies the only worker, so the items queued next pile up and their urgency,
        // the last argument, decides the order instead of timing.
        ASSERT_TRUE(pool.QueueWorkItem(nullptr, Blocking, &gate, 1));
        EXPECT_EQ(pool.GetThreadCount(), 1) << "the first item starts exactly one worker";
        WaitForSingleObject(gate.started, INFINITE);
        DWORD ids[4];
        ASSERT_TRUE(pool.QueueWorkItem(&ids[0], Record, &items[0], 0));
        ASSERT_TRUE(pool.QueueWorkItem(&ids[1], Record, &items[1], 2));
        ASSERT_TRUE(pool.QueueWorkItem(&ids[2], Record, &items[2], 1));
        ASSERT_TRUE(pool.QueueWorkItem(&ids[3], Record, &items[3], 1));
        // Ids count up from 0 and the blocking item took 0, so the fourth recorded item gets 4.
        EXPECT_EQ(ids[3], 4u);
        EXPECT_FALSE(pool.QueueWorkItem(nullptr, Record, &items[0], 3));
        EXPECT_EQ(ce::system::DebugBreakCount(), 1u) << "Invalid URGENCY reported";
        EXPECT_EQ(pool.GetThreadCount(), 1) << "bounded by the maximum";
        // Neither the running item nor the refused one is in the queue; only the four recorded
        // items are.
        EXPECT_EQ(pool.GetQueuedCount(), 4u);
        EXPECT_TRUE(pool.CancelWorkItem(ids[3]));
        EXPECT_FALSE(pool.CancelWorkItem(ids[3]));
        EXPECT_FALSE(pool.CancelWorkItem(0)) << "the running item cannot be cancelled";
        // Must come before the scope ends: the destructor waits for the worker, which would
        // otherwise stay blocked for good.
        SetEvent(gate.release);
    }
    // Higher urgency runs first: tag 2 at urgency 2, tag 1 at urgency 1, tag 0 at urgency 0
    // although it was queued first. Tag 9 was cancelled and never ran.
    EXPECT_EQ(rec.order, (std::vector<int>{2, 1, 0}));
}

TEST_F(ToolboxThreadTest, PoolGrowsWhileWorkersAreBusy) {
    Gate gate;
    CToolBoxThreadPool pool(3);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.QueueWorkItem(nullptr, Blocking, &gate, 0));
    EXPECT_EQ(pool.GetThreadCount(), 3);
    // Three of the five items can start; the other two stay queued until the gate opens and the
    // destructor drains them.
    for (int i = 0; i < 3; ++i) WaitForSingleObject(gate.started, INFINITE);
    SetEvent(gate.release);
}

TEST_F(ToolboxThreadTest, PoolGrowthRule) {
    // A worker is added when fewer workers are idle than items are queued,
    // counting the queued item itself: steps of (item, workers afterwards).
    Gate gate;
    CToolBoxThreadPool pool(0);
    auto queueBlocked = [&] {
        EXPECT_TRUE(pool.QueueWorkItem(nullptr, Blocking, &gate, 0));
        int n = pool.GetThreadCount();
        // A worker runs it and is busy now (a wait that ends by time: no worker took it).
        EXPECT_EQ(WaitForSingleObject(gate.started, 1000), WAIT_OBJECT_0);
        return n;
    };
    EXPECT_EQ(queueBlocked(), 1) << "the first item: one worker, which is idle";
    EXPECT_EQ(queueBlocked(), 2) << "every worker busy: one more";
    SetEvent(gate.release);
    Sleep(10);  // both callbacks return; the workers are idle again
    // Closes the gate again so the next items block. From two idle workers, the first item leaves
    // one idle, the second leaves none, and the third needs a new worker.
    ResetEvent(gate.release);
    EXPECT_EQ(queueBlocked(), 2) << "two idle workers, one item";
    EXPECT_EQ(queueBlocked(), 2) << "one idle worker, one item";
    EXPECT_EQ(queueBlocked(), 3) << "none idle";
    SetEvent(gate.release);
}

TEST_F(ToolboxThreadTest, PoolDestructorDrainsQueue) {
    Gate gate;
    Recorder rec;
    Tagged items[5] = {{&rec, 1}, {&rec, 2}, {&rec, 3}, {&rec, 4}, {&rec, 5}};
    {
        CToolBoxThreadPool pool(1);
        pool.QueueWorkItem(nullptr, Blocking, &gate, 2);
        WaitForSingleObject(gate.started, INFINITE);
        // All five share urgency 0, so they must run in the order they were queued, even though
        // the destructor may begin while they still wait.
        for (auto &it : items) pool.QueueWorkItem(nullptr, Record, &it, 0);
        SetEvent(gate.release);
    }
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3, 4, 5}));
}

namespace {
struct Requeue {
    CToolBoxThreadPool *pool;
    HANDLE destroying;
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
};
void Later(void *p) { static_cast<Requeue *>(p)->ran++; }
void QueueFromCallback(void *p) {
    Requeue *r = static_cast<Requeue *>(p);
    WaitForSingleObject(r->destroying, INFINITE);
    Sleep(10);  // the destructor has set its stop flag by now (virtual time)
    if (!r->pool->QueueWorkItem(nullptr, Later, r, 2)) r->refused++;
    if (!r->pool->AddWorkerThread()) r->refused++;
}
}  // namespace

TEST_F(ToolboxThreadTest, PoolRefusesWorkOnceStopping) {
    Requeue r;
    r.destroying = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // On the heap so that the delete can overlap the running callback. The callback still uses the
    // pool at that time, which works because the destructor waits for it.
    auto *pool = new CToolBoxThreadPool(0);
    r.pool = pool;
    ASSERT_TRUE(pool->QueueWorkItem(nullptr, QueueFromCallback, &r, 1));
    SetEvent(r.destroying);
    delete pool;
    // Both the new item and the extra worker were refused, and the refused item was not run later
    // either.
    EXPECT_EQ(r.refused.load(), 2);
    EXPECT_EQ(r.ran.load(), 0);
    CloseHandle(r.destroying);
}

TEST_F(ToolboxThreadTest, WorkItemsCompareWithoutPadding) {
    CToolBoxArray<ToolBoxWorkItem> q(10);
    ToolBoxWorkItem a;
    // Both items get the same three fields over different fill bytes, so a comparison of the whole
    // memory block would tell them apart wherever there is padding.
    std::memset(&a, 0xCC, sizeof(a));  // garbage in the padding
    a.dwId = 3, a.pfnCallback = Later, a.pParameter = nullptr;
    ToolBoxWorkItem b;
    std::memset(&b, 0, sizeof(b));
    b.dwId = 3, b.pfnCallback = Later, b.pParameter = nullptr;
    q.Add(b);
    EXPECT_EQ(q.Find(a), 0) << "padding is not compared";
    ASSERT_TRUE(q.LockEnum());
    EXPECT_EQ(q.FindPtr(a), q.GetPtrAt(0));
    q.UnlockEnum();
    EXPECT_TRUE(q.Remove(a));
    EXPECT_EQ(q.GetCount(), 0);
    // What the pool stores is zero-filled, so an item rebuilt the same way matches.
    Gate gate;
    CToolBoxThreadPool pool(1);
    pool.QueueWorkItem(nullptr, Blocking, &gate, 0);
    WaitForSingleObject(gate.started, INFINITE);
    DWORD id;
    // The worker is held at the gate, so this item is still queued when the cancel looks for it.
    pool.QueueWorkItem(&id, Later, nullptr, 0);
    EXPECT_TRUE(pool.CancelWorkItem(id));
    SetEvent(gate.release);
}

TEST_F(ToolboxThreadTest, PoolWithoutMemoryStartsNoUnlistedWorker) {
    // No memory for the worker list: no worker may run that the destructor
    // would not join.
    ce::system::MemoryConfig saved = ce::system::GetEmulatedMemory();
    {
        CToolBoxThreadPool pool(0);
        ASSERT_TRUE(pool.IsValid());
        ce::system::MemoryConfig none = saved;
        // Setting the totals to what is already allocated leaves no room for a further block, so
        // the pool cannot grow its worker list.
        none.totalPhys = none.totalVirtual = static_cast<uint32_t>(ce::system::GetMemoryCounters().blockBytes);
        ce::system::SetEmulatedMemory(none);
        EXPECT_FALSE(pool.QueueWorkItem(nullptr, Later, nullptr, 1));
        EXPECT_EQ(pool.GetThreadCount(), 0);
        // Restored before the scope ends, so the pool's destructor runs with normal memory.
        ce::system::SetEmulatedMemory(saved);
    }
    EXPECT_EQ(ce::GetCounters().platformFaults, 0u);
}

// ---- thread object and countdown event ---------------------------------------------------
namespace {
// Waits on its own event instead of the stop event, so it outlasts the owner's time limit. The
// exit code then tells whether the stop event was still usable and set: 7 if so, 8 if not.
DWORD IgnoresStop(void *p, HANDLE stop) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    // The owner gave up long ago; the stop event is still ours to look at.
    return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0 ? 7 : 8;
}
DWORD Obeys(void *, HANDLE stop) {
    WaitForSingleObject(stop, INFINITE);
    return 1;
}
}  // namespace

TEST_F(ToolboxThreadTest, ThreadStop) {
    {
        CToolBoxThread t(Obeys, nullptr, 1000);
        EXPECT_TRUE(t.Stop()) << "nothing running";
        ASSERT_TRUE(t.Start());
        const HANDLE first = t.GetThreadHandle();
        EXPECT_FALSE(t.Start()) << "a second start is refused";
        EXPECT_EQ(t.GetThreadHandle(), first);
        EXPECT_TRUE(t.Stop()) << "the first thread is still the object's and stops";
        ASSERT_TRUE(t.Start()) << "after a stop the object starts again";
        EXPECT_TRUE(t.Stop());
    }
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CToolBoxThread t(IgnoresStop, go, 50);
    ASSERT_TRUE(t.Start());
    HANDLE h;
    // A handle of the test's own lets it wait for the thread and read its exit code, whatever the
    // object does with its handle once Stop has given up.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t.GetThreadHandle(), GetCurrentProcess(), &h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // The thread waits for an event that is not set yet, so the 50 ms limit runs out and Stop
    // reports failure.
    EXPECT_FALSE(t.Stop());
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(h);
    CloseHandle(go);
}

namespace {
struct WaitCtx {
    CToolBoxCountdownEvent *ev;
    HANDLE entered;
    std::atomic<int> result{-1};
};
DWORD Waiter(LPVOID p) {
    WaitCtx *c = static_cast<WaitCtx *>(p);
    // Set just before Wait is called, so it shows only that the thread is about to block; the test
    // sleeps briefly to cover the rest.
    SetEvent(c->entered);
    c->result = c->ev->Wait(INFINITE) ? 1 : 0;
    return 0;
}
}  // namespace

TEST_F(ToolboxThreadTest, CountdownEvent) {
    CToolBoxCountdownEvent ev;
    EXPECT_FALSE(ev.Init(0));
    ASSERT_TRUE(ev.Init(3));
    ev.Signal(), ev.Signal();
    // A timeout of 0 only polls: two of three signals have arrived, so the event is not set yet.
    EXPECT_FALSE(ev.Wait(0));
    ev.Signal();
    EXPECT_TRUE(ev.Wait(0));
    ev.Signal();
    EXPECT_TRUE(ev.Wait(0)) << "stays set";
    EXPECT_EQ(ce::system::DebugBreakCount(), 2u) << "target 0, and the count beyond the target";
}

TEST_F(ToolboxThreadTest, CountdownDestroyedWhileWaited) {
    auto *ev = new CToolBoxCountdownEvent;
    // No signal is ever sent, so only the destruction can end the wait.
    ASSERT_TRUE(ev->Init(5));
    WaitCtx ctx;
    ctx.ev = ev;
    ctx.entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE th = CreateThread(nullptr, 0, Waiter, &ctx, 0, nullptr);
    WaitForSingleObject(ctx.entered, INFINITE);
    Sleep(5);  // the waiter is blocked inside Wait (virtual time)
    delete ev;  // wakes the waiter and lets it leave before the lock goes away
    WaitForSingleObject(th, INFINITE);
    // Wait returned true although the count never reached 5, so a true result does not prove that
    // the target was met.
    EXPECT_EQ(ctx.result.load(), 1);
    CloseHandle(th);
    CloseHandle(ctx.entered);
}

// ---- several threads ---------------------------------------------------------------------
namespace {
// Each thread gets its own Shared, so index and kept need no lock; the main thread reads kept
// after the join.
struct Shared {
    CToolBoxArray<int> *array;
    CToolBoxSortedStringArray *sorted;
    const WCHAR *const *words;
    int index;
    int kept;  // adds that succeeded minus removes that succeeded
};
DWORD Worker(LPVOID p) {
    Shared *s = static_cast<Shared *>(p);
    for (int i = 0; i < 50; ++i) {
        TbdLog(6, 3, u"thread %d line %d", s->index, i);
        // Refused while another thread enumerates: counted, not retried.
        if (s->array->Add(s->index * 1000 + i)) s->kept++;
        // Values are unique across threads, for example 2007 for thread 2 at step 7, so a thread
        // removes only what it added. The removal may fail because the add or the removal itself
        // was refused, hence only successes are counted.
        if (i % 5 == 0 && s->array->Remove(s->index * 1000 + i)) s->kept--;
        if (s->array->LockEnum()) {
            if (int *q = s->array->GetPtrAt(0)) (void)*q;
            s->array->UnlockEnum();
        }
    }
    s->sorted->AddSorted(s->words[s->index], true);
    return 0;
}
}  // namespace

TEST_F(ToolboxThreadTest, LogAndArraysFromSeveralThreads) {
    const WCHAR *const words[] = {u"delta", u"alpha", u"charlie", u"bravo"};
    std::string text;
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"mt.txt", u"Mt", 0, true));
        CToolBoxArray<int> array(10);
        CToolBoxSortedStringArray sorted(true);
        Shared shared[4];
        HANDLE threads[4];
        for (int t = 0; t < 4; ++t) {
            shared[t] = {&array, &sorted, words, t, 0};
            threads[t] = CreateThread(nullptr, 0, Worker, &shared[t], 0, nullptr);
        }
        // Joining all threads first means that the log is closed and the arrays are read with
        // nobody else using them.
        WaitForMultipleObjects(4, threads, TRUE, INFINITE);
        for (HANDLE h : threads) CloseHandle(h);
        TbdClose();
        int kept = 0;
        for (const Shared &s : shared) kept += s.kept;
        EXPECT_EQ(array.GetCount(), kept);
        std::vector<int> seen;
        for (int i = 0; i < array.GetCount(); ++i) seen.push_back(array.GetAt(i));
        // Sorting brings equal values side by side, so one pass finds any duplicate; together with
        // the count check this covers both loss and doubling.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "no element lost or doubled";
        ASSERT_EQ(sorted.GetCount(), 4);
        EXPECT_EQ(std::u16string(sorted.GetTextAt(0)), u"alpha");
        EXPECT_EQ(std::u16string(sorted.GetTextAt(3)), u"delta");
    });
    text = ReadFileBytes(u"\\Windows\\mt.txt");
    // Every line whole: 200 lines, each from the prefix to its own end.
    EXPECT_EQ(CountOf(text, "\r\nMt "), 200u);
    EXPECT_EQ(CountOf(text, " E :   thread "), 200u);
}

TEST_F(ToolboxThreadTest, CloseWhileThreadsLog) {
    // Threads that still log while the log closes find it closed or finish
    // their line first; nobody enters a deleted lock.
    TbdSetSwitch(TBDS_OutputToFile, false);
    ASSERT_TRUE(TbdInitialize(nullptr, u"Mt", 0, true));
    CToolBoxArray<int> array(10);
    CToolBoxSortedStringArray sorted(true);
    const WCHAR *const words[] = {u"a", u"b", u"c"};
    Shared shared[3];
    HANDLE threads[3];
    for (int t = 0; t < 3; ++t) {
        shared[t] = {&array, &sorted, words, t};
        threads[t] = CreateThread(nullptr, 0, Worker, &shared[t], 0, nullptr);
    }
    // Closes without waiting for the threads, so that it overlaps their logging.
    TbdClose();
    // The threads use the arrays and shared entries on this stack frame, so they must end before
    // the function returns.
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
    // Log calls made after the close must not have opened the log again.
    EXPECT_FALSE(TbdIsInitialized());
}
