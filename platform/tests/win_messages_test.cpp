// Message queues: cross-thread sends, posts, quit, timers on virtual time,
// destroyed windows, registered message numbers, MsgWaitForMultipleObjects.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ce/platform.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using Messages = DeviceTest;

// One row per recorded message. The thread id and tick are read while the procedure runs, so they
// tell where and when a message was handled, not where it was sent from.
struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    DWORD tid;
    DWORD tick;
};
// Process-wide, so SetUp empties it before each test. RecordingProc appends from whichever thread
// owns the window.
std::vector<Seen> g_seen;
// Atomic because the test thread stores it and the peer's thread loads it.
std::atomic<HWND> g_peer{nullptr};  // window a procedure sends to while handling WM_APP + 5

// The answers are chosen so that a served send can be told from a failed one: WM_APP + 1 with wp
// 21 gives 42, while a failed send gives 0. The message is recorded before the switch, so an outer
// message is listed ahead of those its handling causes.
LRESULT CALLBACK RecordingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    // Other system messages are left out, so positions in g_seen stay predictable: a window's
    // first entry is WM_CREATE and its next is usually the message under test.
    if (m >= WM_USER || m == WM_TIMER || m == WM_DESTROY || m == WM_CREATE)
        g_seen.push_back({h, m, wp, GetCurrentThreadId(), GetTickCount()});
    switch (m) {
    case WM_APP + 1:
        return static_cast<LRESULT>(wp * 2);
    case WM_APP + 5:
        // Sends back to the sender's thread while the sender waits for this answer.
        return SendMessageW(g_peer.load(), WM_APP + 1, wp + 1, 0) + 1;
    // Destroying a window ends its thread's message loop with code 7. Tests that destroy a window
    // and then read the queue therefore have to expect a WM_QUIT.
    case WM_DESTROY:
        PostQuitMessage(7);
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

class Windows : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        g_seen.clear();
        g_peer = nullptr;
        WNDCLASSW wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"Recorder";
        ASSERT_NE(RegisterClassW(&wc), 0);
    }
    // The calling thread becomes the owner, so its message calls are the ones that serve this
    // window. WM_CREATE is already in g_seen on return.
    HWND Make(HWND parent = nullptr) {
        return CreateWindowExW(0, u"Recorder", u"rec", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    }
    // Runs the calling thread's loop until WM_QUIT; returns its code.
    static int Loop() {
        MSG m;
        // GetMessageW has three outcomes: positive for a message, 0 for WM_QUIT and -1 for an
        // error. The loop stops on the last two, and the check after it accepts just the 0.
        BOOL r;
        while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) DispatchMessageW(&m);
        EXPECT_EQ(r, 0);
        return static_cast<int>(m.wParam);
    }
};

// Shared between a test and SendThread. It lives on the test's stack, so the test has to wait for
// the thread to end before leaving. A result of -1 means that SendMessageW has not returned, since
// neither an answer nor a failure here yields -1.
struct SendJob {
    HWND target;
    UINT msg;
    WPARAM wp;
    LRESULT result = -1;
    DWORD error = 0;
    bool closeAfter = false;
};

DWORD SendThread(LPVOID p) {
    auto *j = static_cast<SendJob *>(p);
    // A send that succeeds need not touch the last error, so it is cleared first; otherwise an
    // older value could be taken for this send's.
    SetLastError(0);
    j->result = SendMessageW(j->target, j->msg, j->wp, 0);
    j->error = GetLastError();
    // Posted only once the send has returned, so the receiver cannot quit before answering.
    // DefWindowProcW turns WM_CLOSE into DestroyWindow, which leads to WM_DESTROY and the quit
    // code 7.
    if (j->closeAfter) PostMessageW(j->target, WM_CLOSE, 0, 0);
    return 0;
}

// The main thread blocks in Loop while the other thread sends. The sent message is handled inside
// GetMessageW and is not handed back to the loop; the WM_CLOSE posted afterwards is what ends it.
TEST_F(Windows, SendFromAnotherThreadIsServedInsideGetMessageOnTheWindowsThread) {
    HWND w = Make();
    ASSERT_NE(w, nullptr);
    SendJob job{w, WM_APP + 1, 21};
    job.closeAfter = true;
    HANDLE t = CreateThread(nullptr, 0, SendThread, &job, 0, nullptr);
    EXPECT_EQ(Loop(), 7);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(job.result, 42);
    // Entry 0 is the WM_CREATE from Make, so the sent message is entry 1.
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].msg, WM_APP + 1u);
    EXPECT_EQ(g_seen[1].tid, GetCurrentThreadId()) << "the procedure runs on the window's own thread";
    EXPECT_FALSE(IsWindow(w));
}

// The receiver sends back to the waiting sender's window: the sender serves
// it while it waits, so neither blocks the other.
struct NestedJob {
    HWND window = nullptr;
    HANDLE ready = nullptr;
};

// The window is created here, not by the test, so that this thread owns it and must serve what is
// sent to it.
DWORD OwnsWindowAndLoops(LPVOID p) {
    auto *j = static_cast<NestedJob *>(p);
    j->window = CreateWindowExW(0, u"Recorder", u"peer", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Signalled after the handle is stored, so a test that waits for the event reads a valid
    // window.
    SetEvent(j->ready);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return static_cast<DWORD>(m.wParam);
}

TEST_F(Windows, NestedSendsBetweenTwoThreadsDoNotDeadlock) {
    HWND mine = Make();
    // Has to be set before WM_APP + 5 is sent, because the peer's procedure loads it while
    // handling that message.
    g_peer = mine;
    NestedJob j{nullptr, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, OwnsWindowAndLoops, &j, 0, nullptr);
    WaitForSingleObject(j.ready, INFINITE);
    // Peer's procedure sends WM_APP+1 (wp 11) to `mine`: 22, plus one.
    EXPECT_EQ(SendMessageW(j.window, WM_APP + 5, 10, 0), 23);
    // A window can be destroyed only by its owner, so the test asks by message. The 7 then travels
    // from PostQuitMessage through m.wParam to the thread's return value and exit code.
    EXPECT_TRUE(PostMessageW(j.window, WM_CLOSE, 0, 0));
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(j.ready);
    DestroyWindow(mine);
}

// Ends without destroying its window, so the test is left with a handle whose owner is gone.
DWORD MakesWindowAndEnds(LPVOID p) {
    *static_cast<HWND *>(p) = CreateWindowExW(0, u"Recorder", u"orphan", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

// A two-way handshake: the owner sets ready once the window exists, and the test sets go to let
// the owner end.
struct Parked {
    HWND window = nullptr;
    HANDLE ready = nullptr;
    HANDLE go = nullptr;
};

DWORD MakesWindowAndParks(LPVOID p) {
    auto *j = static_cast<Parked *>(p);
    j->window = CreateWindowExW(0, u"Recorder", u"parked", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetEvent(j->ready);
    WaitForSingleObject(j->go, INFINITE);  // never reads its queue
    return 0;
}

TEST_F(Windows, WindowsOfAThreadThatEndedTakeNoMessagesAndWaitingSendsReturn) {
    HWND orphan = nullptr;
    HANDLE t = CreateThread(nullptr, 0, MakesWindowAndEnds, &orphan, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    ASSERT_NE(orphan, nullptr);
    SetLastError(0);
    EXPECT_EQ(SendMessageW(orphan, WM_APP + 1, 1, 0), 0);
    // The error code is needed because 0 alone could be a real answer; the procedure would have
    // returned 2 for wp 1.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageW(orphan, WM_APP, 0, 0));

    // A send waiting for a thread that ends without reading its queue returns 0.
    Parked j{nullptr, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE owner = CreateThread(nullptr, 0, MakesWindowAndParks, &j, 0, nullptr);
    WaitForSingleObject(j.ready, INFINITE);
    // With wp 4 a served send would give 8, so the 0 expected below shows that the procedure did
    // not answer.
    SendJob job{j.window, WM_APP + 1, 4};
    HANDLE sender = CreateThread(nullptr, 0, SendThread, &job, 0, nullptr);
    Sleep(100);  // virtual: everyone else is blocked by now
    EXPECT_EQ(job.result, -1) << "still waiting";
    // The owner now returns without reading a message, and it is this ending that releases the
    // blocked sender.
    SetEvent(j.go);
    WaitForSingleObject(sender, INFINITE);
    WaitForSingleObject(owner, INFINITE);
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(job.error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    for (HANDLE h : {owner, sender, j.ready, j.go}) CloseHandle(h);
}

TEST_F(Windows, DestroyedWindowFailsAtOnceAndDropsItsMessagesTimersAndWaitingSends) {
    HWND w = Make();
    HWND other = Make();
    ASSERT_TRUE(PostMessageW(w, WM_APP + 2, 0, 0));
    ASSERT_TRUE(PostMessageW(other, WM_APP + 3, 0, 0));
    // A 10 ms period falls due during the 50 ms sleep below, so a tick is already owed when the
    // window is destroyed.
    ASSERT_NE(SetTimer(w, 1, 10, nullptr), 0u);
    SendJob job{w, WM_APP + 1, 3};
    HANDLE sender = CreateThread(nullptr, 0, SendThread, &job, 0, nullptr);
    Sleep(50);  // the send is queued, not served: this thread reads no messages in Sleep
    // Runs WM_DESTROY on this thread, which also requests a quit. That quit stays pending behind
    // posted messages.
    ASSERT_TRUE(DestroyWindow(w));
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);
    EXPECT_EQ(job.result, 0) << "a send waiting for a window that is destroyed returns";

    EXPECT_FALSE(IsWindow(w));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(w, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(w, WM_APP + 1, 1, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(KillTimer(w, 1));
    EXPECT_FALSE(DestroyWindow(w));

    MSG m;
    // WM_APP + 2 was posted first, yet the first message read belongs to the other window, so
    // destroying w removed its message from the queue.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, other);
    EXPECT_EQ(m.message, WM_APP + 3u);
    PostQuitMessage(0);  // WM_DESTROY posted one already; one quit only
    // Ten more periods of the old timer, enough for a surviving timer to show up in the reads that
    // follow.
    Sleep(100);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "no WM_TIMER of the destroyed window";
    for (auto &s : g_seen) EXPECT_NE(s.msg, WM_APP + 1u) << "the waiting send never reached the procedure";
    DestroyWindow(other);
}

// Reports through the exit code: 0 if the window was destroyed, otherwise the error. The last
// error is per thread, so the test could not read it directly.
DWORD DestroysOthersWindow(LPVOID p) {
    SetLastError(0);
    BOOL ok = DestroyWindow(static_cast<HWND>(p));
    return ok ? 0 : GetLastError();
}

TEST_F(Windows, OnlyTheOwningThreadDestroysAWindow) {
    HWND w = Make();
    HANDLE t = CreateThread(nullptr, 0, DestroysOthersWindow, w, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refused call must leave the window whole, so the owner can still destroy it.
    EXPECT_TRUE(IsWindow(w));
    EXPECT_TRUE(DestroyWindow(w));
}

TEST_F(Windows, MessageWindowsAndCreateFailures) {
    HWND msgOnly = CreateWindowExW(0, u"Recorder", u"FwUpdater", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(msgOnly, nullptr);
    EXPECT_EQ(GetParent(msgOnly), nullptr);
    ShowWindow(msgOnly, SW_SHOW);
    EXPECT_FALSE(IsWindowVisible(msgOnly)) << "a message-only window is never shown";
    // No message has been read yet in this test, so the entry can only come from a direct call
    // during creation.
    EXPECT_EQ(g_seen.front().msg, WM_CREATE) << "WM_CREATE reaches the procedure during CreateWindowExW";
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"recorder";
    EXPECT_EQ(RegisterClassW(&wc), 0) << "class names compare without case";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // Refused while msgOnly exists. The same call succeeds below once that window is destroyed, so
    // the order of these steps matters.
    EXPECT_FALSE(UnregisterClassW(u"Recorder", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(msgOnly);
    EXPECT_TRUE(UnregisterClassW(u"RECORDER", nullptr));
    EXPECT_FALSE(UnregisterClassW(u"EDIT", nullptr)) << "the platform's own classes stay";
}

TEST_F(Windows, PostedMessagesComeInOrderAndQuitAfterThem) {
    HWND w = Make();
    PostMessageW(w, WM_APP + 10, 1, 0);
    // Requested between two posts but delivered last: the quit is held back until the posted
    // messages have been read, and it keeps its code 3.
    PostQuitMessage(3);
    PostMessageW(w, WM_APP + 11, 2, 0);
    // A message posted to a thread has no window, but it shares one queue and one order with
    // window messages.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 12, 3, 0));
    std::vector<UINT> got;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) got.push_back(m.message);
    EXPECT_EQ(got, (std::vector<UINT>{WM_APP + 10, WM_APP + 11, WM_APP + 12}));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PostThreadMessageW(0xFFFFFFF0u, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DestroyWindow(w);
}

TEST_F(Windows, FilteredReadLeavesOtherMessagesQueued) {
    HWND a = Make();
    HWND b = Make();
    PostMessageW(a, WM_APP + 1, 0, 0);
    PostMessageW(b, WM_APP + 2, 0, 0);
    MSG m;
    // The message for a was posted earlier; the window filter passes over it without removing it.
    ASSERT_EQ(GetMessageW(&m, b, 0, 0), TRUE);
    EXPECT_EQ(m.hwnd, b);
    // Nothing matches: b's WM_APP + 2 is already gone, and a's WM_APP + 1 lies just below the
    // range.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP + 2, WM_APP + 9, PM_NOREMOVE));
    // PM_NOREMOVE leaves the message in place, so the next read returns it again and only then is
    // the queue empty.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.hwnd, a);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    PostQuitMessage(2);
    EXPECT_EQ(GetMessageW(&m, b, WM_APP, WM_APP), FALSE) << "the quit passes every filter";
    DestroyWindow(a);
    DestroyWindow(b);
}

std::vector<std::pair<UINT_PTR, DWORD>> g_threadTimer;
// Run by DispatchMessageW for the timer's WM_TIMER, so a loop that reads without dispatching would
// not call it.
void CALLBACK ThreadTimerProc(HWND, UINT, UINT_PTR id, DWORD tick) { g_threadTimer.push_back({id, tick}); }

TEST_F(Windows, TimersFireOnVirtualTimeAfterPostedMessagesAndCoalesce) {
    g_threadTimer.clear();
    HWND w = Make();
    const DWORD t0 = GetTickCount();
    ASSERT_EQ(SetTimer(w, 1, 1000, nullptr), 1u);
    // Without a window the id passed in is ignored and a new one is returned; that value is needed
    // to recognise and to kill the timer.
    UINT_PTR tid = SetTimer(nullptr, 0, 400, ThreadTimerProc);
    ASSERT_NE(tid, 0u);
    MSG m;
    std::vector<std::pair<UINT, DWORD>> order;
    // Both timers repeat without end, so the loop is bounded by a count of six messages.
    while (order.size() < 6 && GetMessageW(&m, nullptr, 0, 0) > 0) {
        DispatchMessageW(&m);
        // Stores the timer id for WM_TIMER and the elapsed virtual time. That clock moves only as
        // threads wait, which is why exact milliseconds can be compared.
        order.push_back({m.message == WM_TIMER ? static_cast<UINT>(m.wParam) : m.message, GetTickCount() - t0});
    }
    // Window timer every 1000 ms, thread timer every 400 ms.
    std::vector<std::pair<UINT, DWORD>> want{{(UINT)tid, 400}, {(UINT)tid, 800}, {1, 1000},
                                             {(UINT)tid, 1200}, {(UINT)tid, 1600}, {1, 2000}};
    EXPECT_EQ(order, want);
    // Calls at 400, 800, 1200 and 1600. At 2000 both timers are due, but the window timer is read
    // first and is the sixth message, so the loop stops before a fifth call.
    ASSERT_EQ(g_threadTimer.size(), 4u);
    EXPECT_EQ(g_threadTimer[0].second - t0, 400u);
    // Killed before the next part, where its WM_TIMER would mix with the window timer's.
    EXPECT_TRUE(KillTimer(nullptr, tid));

    // A due timer waits behind posted messages, and a late timer fires once.
    Sleep(2500);
    PostMessageW(w, WM_APP + 1, 0, 0);
    PostMessageW(w, WM_APP + 2, 0, 0);
    std::vector<UINT> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        got.push_back(m.message);
    }
    EXPECT_EQ(got, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_TIMER}));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "2.5 periods late still make one WM_TIMER";
    // This is 4500 ms after t0, when the late tick was read. The next tick comes at 5500; a timer
    // holding to its original grid would fire at 5000.
    const DWORD before = GetTickCount();
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(GetTickCount() - before, 1000u) << "the period restarts when the timer message is read";
    EXPECT_TRUE(KillTimer(w, 1));
    // The second call fails because the timer no longer exists.
    EXPECT_FALSE(KillTimer(w, 1));
    PostMessageW(w, WM_APP + 3, 0, 0);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_APP + 3u);
    DestroyWindow(w);
}

// The delay lets the test enter its wait first, so the post has to wake it.
DWORD PostsAfterDelay(LPVOID p) {
    Sleep(300);
    PostMessageW(static_cast<HWND>(p), WM_APP + 7, 0, 0);
    return 0;
}

TEST_F(Windows, MsgWaitReturnsForHandlesInputTimersAndTimeOut) {
    HWND w = Make();
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 500, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(GetTickCount() - t0, 500u);

    HANDLE t = CreateThread(nullptr, 0, PostsAfterDelay, w, 0, nullptr);
    t0 = GetTickCount();
    // The value one past the last handle index means input arrived; with one handle that is
    // WAIT_OBJECT_0 + 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(GetTickCount() - t0, 300u);
    MSG m;
    // The wait reports input without taking it, so the message must be read here or it would still
    // be queued for later steps.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP + 7u);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);

    SetTimer(w, 9, 250, nullptr);
    t0 = GetTickCount();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(GetTickCount() - t0, 250u);
    // Removed so that the timer cannot count as input in the waits below.
    KillTimer(w, 9);

    SetEvent(ev);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    // Waiting for all handles together with input is refused at once, although the event is set.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_FAILED));
    CloseHandle(ev);
    DestroyWindow(w);
}

struct SendDuringMsgWait {
    HWND target;
    LRESULT result = 0;
};

DWORD SendsOnce(LPVOID p) {
    auto *j = static_cast<SendDuringMsgWait *>(p);
    j->result = SendMessageW(j->target, WM_APP + 1, 50, 0);
    return 0;
}

// Waits on the sender's own handle, so the loop ends when the thread does. The send wakes the wait
// as input, PeekMessageW serves it, and the sender can then return and end.
TEST_F(Windows, MsgWaitWakesForASendThatTheLoopThenServes) {
    HWND w = Make();
    SendDuringMsgWait j{w};
    HANDLE t = CreateThread(nullptr, 0, SendsOnce, &j, 0, nullptr);
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &t, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) break;
        ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
        // PeekMessageW runs the procedure for a pending send inside the call and may still return
        // FALSE, so the dispatch below need not run for the send to be answered.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    CloseHandle(t);
    EXPECT_EQ(j.result, 100);
    DestroyWindow(w);
}

DWORD LoopsForever(LPVOID p) {
    *static_cast<HWND *>(p) = CreateWindowExW(0, u"Recorder", u"loop", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return 0;
}

TEST_F(Windows, ForcedEndsOfAReceiverInGetMessageAndOfAWaitingSender) {
    // Matches the two TerminateThread calls in this test.
    expectedForcedTerminations_ = 2;
    HWND w = nullptr;
    HANDLE t = CreateThread(nullptr, 0, LoopsForever, &w, 0, nullptr);
    // Virtual time passes only when the other thread is blocked, so by now it has stored its
    // window and sits in GetMessageW.
    Sleep(10);
    ASSERT_TRUE(IsWindow(w));
    ASSERT_TRUE(TerminateThread(t, 5));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_FALSE(IsWindow(w)) << "the windows of an ended thread are gone";
    EXPECT_EQ(SendMessageW(w, WM_APP + 1, 1, 0), 0);

    // A sender ended while it waits withdraws its message: its arguments die with it.
    HWND mine = Make();
    SendJob job{mine, WM_APP + 1, 8};
    HANDLE sender = CreateThread(nullptr, 0, SendThread, &job, 0, nullptr);
    // This thread reads no messages while it sleeps, so the sender is still waiting when it is
    // ended.
    Sleep(10);
    ASSERT_TRUE(TerminateThread(sender, 1));
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);
    MSG m;
    // Reading the queue would serve a send still waiting there, so this call, with the g_seen
    // check after it, shows that the message was withdrawn.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    for (auto &s : g_seen) EXPECT_NE(s.msg, WM_APP + 1u);
    EXPECT_EQ(job.result, -1) << "the sender unwound inside SendMessageW (error " << job.error << ")";
    DestroyWindow(mine);
    while (ce::GetCounters().liveThreads != 0) Sleep(1);
}

// Boots and shuts down the platform itself instead of using the fixture, because it needs two
// boots over the same root.
TEST(RegisteredMessages, NumbersAreStablePerNameAcrossBootsAndOrder) {
    const char16_t *names[] = {u"TAVREL_WM_FWUPDATE_STATUS", u"TAVREL_WM_FWUPDATE_STATE", u"TAVREL_WM_FWUPDATE_PROGRESS"};
    std::string root = ce::testing::MakeTempDir("kitwin");
    ce::BootOptions o;
    o.root = root;
    o.clock = ce::ClockMode::Virtual;
    ce::Boot(o);
    UINT first[3];
    for (int i = 0; i < 3; ++i) {
        first[i] = RegisterWindowMessageW(names[i]);
        EXPECT_GE(first[i], 0xC000u);
        EXPECT_LE(first[i], 0xFFFFu);
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);
    EXPECT_NE(first[0], first[2]);
    EXPECT_EQ(RegisterWindowMessageW(u"tavrel_wm_fwupdate_status"), first[0]) << "names compare without case";
    // 0 is the failure value and lies outside the 0xC000 to 0xFFFF range of valid numbers.
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
    ce::Shutdown();
    ce::Boot(o);
    // Registers in reverse order on purpose: numbers handed out by a plain counter would give the
    // last name the first name's number, and the comparison would fail.
    for (int i = 2; i >= 0; --i) EXPECT_EQ(RegisterWindowMessageW(names[i]), first[i]) << "stable after a reboot";
    ce::Shutdown();
    ce::testing::RemoveTree(root);
}

}  // namespace
