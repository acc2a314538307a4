// The shape of an updater engine's window thread: a hidden window made on a
// thread of its own, a monitor thread that hands records over with
// synchronous sends, a reset timer on virtual time, and a close posted from
// outside that destroys the window and ends the loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce/platform.h"
#include "ce/ui.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using EngineWindow = DeviceTest;

// Lies in the WM_APP range, which Windows leaves to programs. Its lParam points to a
// zero-terminated name.
constexpr UINT kDeviceChange = 0x8001;

// Shared by the test and the window thread and owned by the test's stack frame, so it must outlive
// that thread.
struct Engine {
    HWND window = nullptr;
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    std::vector<std::string> log;  // written on the window thread only
    DWORD timerAt = 0;
};
// The window is created without a user parameter, so its procedure finds the state here. It must
// be set before the thread starts, since WM_CREATE arrives during creation.
Engine *g_engine = nullptr;

LRESULT CALLBACK EngineProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    Engine &e = *g_engine;
    switch (m) {
    case WM_CREATE:
        e.log.push_back("create");
        return 0;
    case WM_TIMER:
        e.log.push_back("timer " + std::to_string(wp) + " at " + std::to_string(GetTickCount() - e.timerAt));
        // SetTimer repeats until killed; this makes it fire once.
        KillTimer(h, wp);
        return 0;
    case kDeviceChange: {
        // The pointer belongs to the sender, which stays blocked in its send while the name is
        // read.
        std::string name(reinterpret_cast<const char *>(lp));
        e.log.push_back("device " + name);
        if (name == "removed") {
            SetTimer(h, 1, 30000, nullptr);
            e.timerAt = GetTickCount();
        }
        // Nonzero, so the sender can tell a handled record from the 0 of a failed send.
        return 1;
    }
    case WM_CLOSE:
        // Releases the monitor for its last send. The window is destroyed within this same
        // handler, before the loop can take another message.
        SetEvent(e.stop);
        DestroyWindow(h);
        return 0;
    case WM_DESTROY:
        e.log.push_back("destroy");
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

DWORD WindowThread(LPVOID p) {
    auto *e = static_cast<Engine *>(p);
    WNDCLASSW wc{};
    wc.lpfnWndProc = EngineProc;
    wc.lpszClassName = u"FwUpdateCore";
    if (!RegisterClassW(&wc)) return 1;
    e->window = CreateWindowExW(0, u"FwUpdateCore", u"FwUpdater", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!e->window) return 2;
    ShowWindow(e->window, SW_HIDE);
    // Set only after the handle is stored, so the waiting test may read it. If creation fails it
    // stays unset and the test's wait times out.
    SetEvent(e->ready);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

struct Monitor {
    HWND window;
    std::vector<LRESULT> results;
    // Starts at -1 so that the expected 0 can only come from the send itself.
    LRESULT late = -1;
    HANDLE stop;
};

DWORD MonitorThread(LPVOID p) {
    auto *mon = static_cast<Monitor *>(p);
    static const char *events[] = {"arrived", "removed"};
    for (const char *ev : events) {
        // Blocks until the window procedure returns, so its result can be stored and the records
        // keep their order.
        mon->results.push_back(SendMessageW(mon->window, kDeviceChange, 0, reinterpret_cast<LPARAM>(ev)));
        Sleep(1000);
    }
    WaitForSingleObject(mon->stop, INFINITE);
    mon->late = SendMessageW(mon->window, kDeviceChange, 0, reinterpret_cast<LPARAM>("late"));
    return 0;
}

TEST_F(EngineWindow, HiddenWindowThreadWithSyncHandOverResetTimerAndClose) {
    Engine e;
    g_engine = &e;
    e.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    e.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE wt = CreateThread(nullptr, 0, WindowThread, &e, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(e.ready, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindowVisible(e.window));
    EXPECT_TRUE(ce::ui::TopLevelWindows(true).empty()) << "a hidden window is not on the screen";

    Monitor mon{e.window, {}, -1, e.stop};
    HANDLE mt = CreateThread(nullptr, 0, MonitorThread, &mon, 0, nullptr);
    // The removal is sent at 1 s, so the timer fires at 31 s; a repeat would come only at 61 s.
    Sleep(40000);  // virtual: the reset timer (30 s after the removal) has expired
    ASSERT_TRUE(PostMessageW(e.window, WM_CLOSE, 0, 0));
    EXPECT_EQ(WaitForSingleObject(wt, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mt, 5000), WAIT_OBJECT_0);
    // A value the thread never returns, so a failed query cannot pass as success.
    DWORD code = 9;
    GetExitCodeThread(wt, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(mon.results, (std::vector<LRESULT>{1, 1}));
    EXPECT_EQ(mon.late, 0) << "a send after the close fails";
    // Read without a lock, which is sound only because both threads have ended.
    EXPECT_EQ(e.log, (std::vector<std::string>{"create", "device arrived", "device removed", "timer 1 at 30000",
                                               "destroy"}));
    for (HANDLE h : {wt, mt, e.ready, e.stop}) CloseHandle(h);
    g_engine = nullptr;
}

}  // namespace
