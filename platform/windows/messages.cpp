// Thread message queues: posted and sent messages, quit, timers, and the
// waits that serve them. Every wait is a kernel wait on the thread's queue.
#include <algorithm>
#include <cstring>

#include "ce/kernel.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

// A range of 0 to 0 means every message, as in GetMessageW.
bool InRange(const Filter &f, UINT msg) { return (f.min == 0 && f.max == 0) || (msg >= f.min && msg <= f.max); }

bool Accepts(const Filter &f, HWND h, UINT msg) {
    if (!InRange(f, msg)) return false;
    if (f.any) return true;
    if (f.threadOnly) return h == nullptr;
    return std::find(f.windows.begin(), f.windows.end(), h) != f.windows.end();
}

// The UI lock must be held. A child whose window is no longer found is skipped together with its
// subtree.
void AddTree(std::vector<HWND> &out, HWND h) {
    Window *w = FindLocked(h);
    if (!w) return;
    out.push_back(h);
    for (HWND k : w->children) AddTree(out, k);
}

// The handle -1 selects messages without a window, and a real handle selects that window and its
// descendants. The list is a snapshot: a child created during a blocked read is not added to it.
Filter MakeFilter(HWND h, UINT min, UINT max) {
    Filter f;
    f.min = min;
    f.max = max;
    if (h == reinterpret_cast<HWND>(-1)) {
        f.any = false;
        f.threadOnly = true;
    } else if (h) {
        f.any = false;
        // MakeFilter has to run before the kernel lock is taken, since the order in this file is
        // UI lock first, kernel lock second.
        std::lock_guard lk(UiLock());
        AddTree(f.windows, h);
    }
    return f;
}

// Kernel lock held. Takes (or looks at) the next message the filter accepts:
// posted messages first, then the quit, then a due timer. `*nextDue` is the
// earliest accepted timer's due time (kern::kNoDeadline: none).
bool TakeLocked(ThreadQueue &q, const Filter &f, bool remove, MSG *out, uint64_t *nextDue) {
    *nextDue = kern::kNoDeadline;
    // Messages are tried oldest first, and those the filter refuses keep their places for a later
    // read.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Accepts(f, it->hwnd, it->message)) continue;
        *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    if (q.quit) {  // whatever the filter, as on the platform
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    const uint64_t now = kern::ClockNowMs();
    Timer *due = nullptr;
    for (auto &t : q.timers) {
        if (!Accepts(f, t.hwnd, WM_TIMER) && !(f.threadOnly && InRange(f, WM_TIMER) && t.hwnd == nullptr)) continue;
        // The strict comparison lets the timer that stands first in the list win when two are due
        // at the same time.
        if (!due || t.due < due->due) due = &t;
    }
    if (!due) return false;
    if (due->due > now) {
        *nextDue = due->due;
        return false;
    }
    *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), GetTickCount(), {0, 0}};
    // The next tick counts from now, not from the missed time, so late ticks merge into one: a 100
    // ms timer due at 1000 and taken at 1350 is next due at 1450. A look without removal leaves it
    // due.
    if (remove) due->due = now + due->period;
    return true;
}

DWORD TimeoutUntil(uint64_t deadline) {
    if (deadline == kern::kNoDeadline) return INFINITE;
    uint64_t now = kern::ClockNowMs();
    if (deadline <= now) return 0;
    // The cap stays one below INFINITE, so a very long finite wait cannot turn into an endless
    // one. The callers loop and work out the rest again.
    return static_cast<DWORD>(std::min<uint64_t>(deadline - now, 0xFFFFFFFEu));
}

// Serves the messages other threads sent to the calling thread's windows.
void ServeSent(const std::shared_ptr<ThreadQueue> &q) {
    // Takes one message a round and calls the procedure without the kernel lock, because the
    // procedure may itself send, post or wait.
    for (;;) {
        std::shared_ptr<SentMessage> sm;
        {
            std::lock_guard lk(kern::KernelLock());
            if (q->sent.empty()) return;
            // The shared pointer keeps the record alive after it leaves the queue, even if the
            // sender stops waiting for it.
            sm = q->sent.front();
            q->sent.pop_front();
            if (!ThreadLiveLocked(sm->senderTid)) {
                // Its sender was told to end: the arguments may die with it.
                sm->done = true;
                kern::Signalled(sm.get());
                continue;
            }
            // Set under the same lock as the removal, so a sender that gives up can tell a message
            // still queued from one whose procedure has started.
            sm->taken = true;
        }
        LRESULT r = 0;
        auto complete = [&] {
            std::lock_guard lk(kern::KernelLock());
            sm->result = r;
            sm->done = true;
            kern::Signalled(sm.get());
        };
        try {
            // The window may have gone since the message was sent; the sender then gets 0.
            if (Find(sm->hwnd)) r = CallProc(sm->hwnd, sm->msg, sm->wp, sm->lp);
        } catch (...) {
            // An exception leaving the procedure must not strand the sender: the message is
            // completed with 0 before the exception goes on.
            r = 0;
            complete();
            throw;
        }
        complete();
    }
}


}  // namespace

// Tells a kernel wait whether this queue should wake it. Sent messages always do, even under
// `sentOnly`. Posted ones must pass the reader's filter, or a refused message would wake the
// reader again and again. Timers are absent here because the waits cover them with their timeouts.
bool ThreadQueue::IsSignalledFor(const kern::ThreadRec *) const {
    if (!sent.empty()) return true;
    if (sentOnly) return false;
    if (quit) return true;
    for (const MSG &m : posted)
        if (Accepts(filter, m.hwnd, m.message)) return true;
    return false;
}

// The kernel lock must be held. Posted messages and timers are simply dropped, but each sent
// message is answered with 0, since its sender is blocked until `done` is set.
void PurgeWindowLocked(ThreadQueue &q, HWND h) {
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(), [h](const MSG &m) { return m.hwnd == h; }),
                   q.posted.end());
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [h](const Timer &t) { return t.hwnd == h; }),
                   q.timers.end());
    for (auto it = q.sent.begin(); it != q.sent.end();) {
        if ((*it)->hwnd == h) {
            (*it)->done = true;
            (*it)->result = 0;
            // Signalled before the erase, while the queue's own reference still keeps the message
            // alive.
            kern::Signalled(it->get());
            it = q.sent.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace ce::ui::detail

using namespace ce;
using namespace ce::ui::detail;

namespace {

// A key message taken from the queue: the key is held from its
// WM_KEYDOWN/WM_SYSKEYDOWN to its WM_KEYUP/WM_SYSKEYUP (GetKeyState).
void NoteKey(ThreadQueue &q, const MSG &m) {
    const bool down = m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN;
    if (down || m.message == WM_KEYUP || m.message == WM_SYSKEYUP) q.keyDown[m.wParam & 0xFF] = down;
}

// Reads the next message for the calling thread; blocks unless `peek`.
// Returns false only for a peek that found nothing.
bool ReadMessage(MSG *out, HWND hwnd, UINT min, UINT max, bool peek, bool remove) {
    auto q = OwnQueue();
    Filter f = MakeFilter(hwnd, min, max);
    kern::ThreadRec *self = kern::Self();
    for (;;) {
        // Sent messages run before the lock is taken and ahead of posted ones. One that arrives in
        // between is caught by the test under the lock, which starts another round.
        ServeSent(q);
        kern::StopIfEnded();
        std::unique_lock lk(kern::KernelLock());
        if (!q->sent.empty()) continue;
        uint64_t nextDue;
        if (TakeLocked(*q, f, remove, out, &nextDue)) {
            // Only a message really removed changes the key state; a look with PM_NOREMOVE leaves
            // it alone.
            if (remove) NoteKey(*q, *out);
            return true;
        }
        if (peek) return false;
        // IsSignalledFor reads this filter while the thread sleeps, so it is set under the lock
        // just before the wait and reset just after.
        q->filter = f;
        q->sentOnly = false;
        kern::Object *const objs[] = {q.get()};
        // The wait ends at the next accepted timer's due time. Nothing is delivered here: the next
        // round of the loop finds the timer due and takes it.
        DWORD r = kern::BlockOn(lk, self, objs, 1, false, TimeoutUntil(nextDue));
        q->filter = Filter{};
        if (r == kern::kWaitEnded) {
            // StopIfEnded is called without the kernel lock throughout this file, so the lock is
            // let go first.
            lk.unlock();
            kern::StopIfEnded();
        }
    }
}

}  // namespace

extern "C" {

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 is not FALSE, so a loop that tests only for non-zero would keep running on this
        // error.
        return -1;
    }
    if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // A blocking read returns only with a message, so the result needs no test.
    ReadMessage(msg, hwnd, min, max, false, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT removeMsg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ReadMessage(msg, hwnd, min, max, true, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG *msg) { return FALSE; }

LRESULT DispatchMessageW(const MSG *msg) {
    if (!msg) return 0;
    // Comes before the window test, because a timer set without a window still has a procedure to
    // call.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    auto w = Find(msg->hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A window's procedure runs on the thread that owns it, so a message of another thread's
    // window is refused here.
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostThreadMessageW(DWORD tid, UINT m, WPARAM wp, LPARAM lp) {
    auto q = QueueOfThread(tid);
    // The clock is read before the kernel lock: a read may take that lock
    // itself (the virtual clock's polling rule, after 1000 reads at one instant).
    const DWORD time = GetTickCount();
    std::lock_guard lk(kern::KernelLock());
    if (!q || !ThreadLiveLocked(tid)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    // The null window means that only an unfiltered read or one with the handle -1 can take this
    // message.
    q->posted.push_back(MSG{nullptr, m, wp, lp, time, {0, 0}});
    kern::Signalled(q.get());
    return TRUE;
}

BOOL PostMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (!h) return PostThreadMessageW(GetCurrentThreadId(), m, wp, lp);
    const DWORD time = GetTickCount();  // before the locks (see PostThreadMessageW)
    // The UI lock is held until the message is queued, so the window found here cannot change its
    // state between the test and the push.
    std::lock_guard ulk(UiLock());
    Window *w = FindLocked(h);
    if (!w || w->dying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard lk(kern::KernelLock());
    if (!ThreadLiveLocked(w->tid)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->queue->posted.push_back(MSG{h, m, wp, lp, time, {0, 0}});
    kern::Signalled(w->queue.get());
    return TRUE;
}

// A window of the calling thread is called directly. For another thread the message goes into that
// thread's `sent` queue, and the caller waits for the answer while serving messages sent to
// itself, so two threads that send to each other do not block forever.
LRESULT SendMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->tid == GetCurrentThreadId()) return CallProc(h, m, wp, lp);
    auto own = OwnQueue();
    auto sm = std::make_shared<SentMessage>();
    sm->senderTid = own->tid;
    sm->hwnd = h;
    sm->msg = m;
    sm->wp = wp;
    sm->lp = lp;
    std::shared_ptr<kern::Object> receiver;  // the receiving thread (null when adopted)
    {
        std::lock_guard ulk(UiLock());
        std::lock_guard lk(kern::KernelLock());
        // The window was found before the locks were taken, so its state is tested again under
        // them before anything is queued.
        if (w->dying || w->destroyed || !ThreadLiveLocked(w->tid)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The wait below includes this object, so the sender also wakes when the receiving thread
        // ends without answering.
        receiver = kern::K().threads.find(w->tid)->second->object;
        w->queue->sent.push_back(sm);
        kern::Signalled(w->queue.get());
    }
    kern::ThreadRec *self = kern::Self();
    for (;;) {
        ServeSent(own);
        std::unique_lock lk(kern::KernelLock());
        // A sender told to end stops here even when its answer came in the
        // same moment: it never returns from the call.
        auto answered = [&] {
            const LRESULT result = sm->result;
            lk.unlock();
            kern::StopIfEnded();
            return result;
        };
        if (sm->done) return answered();
        if (!own->sent.empty()) continue;
        // The order fixes the wait results: 0 is the answer, 1 the caller's own queue, 2 the end
        // of the receiving thread.
        std::vector<kern::Object *> objs{sm.get(), own.get()};
        if (receiver) objs.push_back(receiver.get());
        // Posted messages and a quit must not wake this wait, since only sent ones are served
        // here; they would make the loop spin.
        own->sentOnly = true;
        DWORD r = kern::BlockOn(lk, self, objs.data(), objs.size(), false, INFINITE);
        own->sentOnly = false;
        // `done` is tested as well, because the answer may have arrived together with whatever
        // else ended the wait.
        if (r != WAIT_FAILED && (r == WAIT_OBJECT_0 || sm->done)) return answered();
        if (r == WAIT_OBJECT_0 + 1) continue;
        // The receiving thread ended, or this one is told to end: withdraw
        // the message unless its procedure already runs.
        if (!sm->taken) {
            auto &sent = w->queue->sent;
            sent.erase(std::remove(sent.begin(), sent.end(), sm), sent.end());
        }
        sm->done = true;
        lk.unlock();
        kern::StopIfEnded();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
}

void PostQuitMessage(int code) {
    auto q = OwnQueue();
    std::lock_guard lk(kern::KernelLock());
    // The quit is a flag, not a queued message: posted messages are read first, and two calls
    // before a read give one WM_QUIT with the later code.
    q->quit = true;
    q->quitCode = code;
    kern::Signalled(q.get());
}

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    auto q = OwnQueue();
    if (h) {
        auto w = Find(h);
        if (!w || Dying(*w)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->tid != q->tid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    std::lock_guard lk(kern::KernelLock());
    // At least 1 ms is added, so a new timer is not due at the instant it is set.
    const uint64_t due = kern::ClockNowMs() + std::max<UINT>(elapse, 1);
    if (!h) {
        // Without a window, a non-zero id only names an existing timer to replace. If none
        // matches, the caller's id is ignored and the queue gives the next one.
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer &t) { return !t.hwnd && id && t.id == id; });
        if (it == q->timers.end()) {
            id = q->nextTimerId++;
            // The counter skips 0 when it wraps, because 0 is the failure result of SetTimer.
            if (q->nextTimerId == 0) q->nextTimerId = 0x7F00;
            q->timers.push_back(Timer{nullptr, id, elapse, due, proc});
        } else {
            *it = Timer{nullptr, id, elapse, due, proc};
        }
        return id;
    }
    // Setting the same window and id again replaces the timer and restarts its time, so no
    // duplicate arises.
    auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer &t) { return t.hwnd == h && t.id == id; });
    if (it == q->timers.end())
        q->timers.push_back(Timer{h, id, elapse, due, proc});
    else
        *it = Timer{h, id, elapse, due, proc};
    // A window's timer may have id 0, but returning 0 would mean failure, hence the 1. The timer
    // is still stored under 0, and KillTimer needs that id.
    return id ? id : 1;
}

BOOL KillTimer(HWND h, UINT_PTR id) {
    auto q = OwnQueue();
    if (h) {
        auto w = Find(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->tid != q->tid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    std::lock_guard lk(kern::KernelLock());
    auto it = std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer &t) { return t.hwnd == h && t.id == id; });
    if (it == q->timers.end()) {
        SetLastError(ERROR_TIMER_NOT_FOUND);
        return FALSE;
    }
    // WM_TIMER is made from this list only when a read asks for it, so erasing the entry leaves no
    // tick waiting in the queue.
    q->timers.erase(it);
    return TRUE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD n, const HANDLE *handles, DWORD ms, DWORD wakeMask, DWORD flags) {
    // One place of the wait is kept for the message queue, so `n` may be at most
    // MAXIMUM_WAIT_OBJECTS - 1.
    if (n >= MAXIMUM_WAIT_OBJECTS || (n && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Keeps the objects alive during the wait, even if another thread closes their handles; `objs`
    // holds only bare pointers.
    std::vector<std::shared_ptr<kern::Object>> hold;
    std::vector<kern::Object *> objs;
    for (DWORD i = 0; i < n; ++i) {
        auto o = kern::Lookup(handles[i]);
        if (!o || !o->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs.push_back(o.get());
        hold.push_back(std::move(o));
    }
    auto q = OwnQueue();
    // The queue stands last, so its index is `n` and WAIT_OBJECT_0 + n means that a message is
    // there.
    objs.push_back(q.get());
    // Any bit besides sent messages and timers counts as interest in all posted ones; the mask is
    // not split further.
    const bool posted = (wakeMask & ~(QS_SENDMESSAGE | QS_TIMER)) != 0;
    const bool timers = (wakeMask & QS_TIMER) != 0;
    kern::ThreadRec *self = kern::Self();
    // The end is a fixed point in time, so going round the loop again does not lengthen the wait.
    const uint64_t end = ms == INFINITE ? kern::kNoDeadline : kern::ClockNowMs() + ms;
    for (;;) {
        kern::StopIfEnded();
        std::unique_lock lk(kern::KernelLock());
        uint64_t nextDue = kern::kNoDeadline;
        if (timers)
            for (auto &t : q->timers) nextDue = std::min(nextDue, t.due);
        // A due timer reports like a message in the queue. It is not taken here; the caller's next
        // read does that.
        if (nextDue <= kern::ClockNowMs()) return WAIT_OBJECT_0 + n;
        q->sentOnly = !posted;
        q->filter = Filter{};
        // Sleeps to the nearer of the caller's deadline and the next timer: with 500 ms left and a
        // timer due in 200, it wakes after 200 and the next round reports the timer.
        DWORD r = kern::BlockOn(lk, self, objs.data(), objs.size(), false, TimeoutUntil(std::min(end, nextDue)));
        q->sentOnly = false;
        if (r == kern::kWaitEnded) {
            lk.unlock();
            kern::StopIfEnded();
        }
        if (r == WAIT_FAILED) {
            lk.unlock();
            kern::StopIfEnded();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (r != WAIT_TIMEOUT) return r;
        if (end != kern::kNoDeadline && kern::ClockNowMs() >= end) {
            // When a timer falls due at the very moment the time runs out, the message result wins
            // over the timeout.
            if (timers)
                for (auto &t : q->timers)
                    if (t.due <= kern::ClockNowMs()) return WAIT_OBJECT_0 + n;
            return WAIT_TIMEOUT;
        }
    }
}

DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
    if (waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);  // not on this platform
        return WAIT_FAILED;
    }
    return MsgWaitForMultipleObjectsEx(n, handles, ms, wakeMask, 0);
}

}  // extern "C"
