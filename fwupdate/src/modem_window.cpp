// The engine's window thread: the hidden message window "FwUpdater", the
// device monitor that feeds it the platform's device notifications, and the
// reset timer.
#include <cstring>

#include "modem.h"
#include "toolboxdebug.h"

namespace {

constexpr UINT_PTR kResetTimerId = 1;
constexpr DWORD kMonitorMessageSize = 64;

// One per process: shared by the monitor thread and the window procedure.
struct DevMonitorContext {
    HANDLE hQueue = nullptr;
    HWND hWnd = nullptr;
    DWORD dwThreadId = 0;
    HANDLE hStopEvent = nullptr;
    HANDLE hNotify = nullptr;
    HANDLE hThread = nullptr;
    HANDLE hPrimed = nullptr;  // set once the devices present at the request were handed over
};
DevMonitorContext g_Monitor;

CModem *ModemOf(HWND hwnd) { return reinterpret_cast<CModem *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Hands every record the queue holds (each read waiting up to `timeoutMs`) to the window.
void HandOverQueued(DevMonitorContext *ctx, BYTE *buffer, DWORD timeoutMs) {
    DWORD read = 0, flags = 0;
    while (ReadMsgQueue(ctx->hQueue, buffer, kMonitorMessageSize, &read, timeoutMs, &flags)) {
        // The record and its length travel together, so the window reads
        // the name only within what arrived.
        SendMessageW(ctx->hWnd, WM_DEVICE_CHANGE_CE, reinterpret_cast<WPARAM>(buffer), static_cast<LPARAM>(read));
        std::memset(buffer, 0, kMonitorMessageSize);
    }
}

// Serves the messages sent to this thread (the monitor's sends) until one of
// `handles` is signalled.
void ServeSendsUntil(const HANDLE *handles, DWORD count) {
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
        if (r != WAIT_OBJECT_0 + count) return;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

DWORD WINAPI DevMonitorThread(LPVOID param) {
    auto *ctx = static_cast<DevMonitorContext *>(param);
    TbdLog(TBCT_INFO, 3, u"DevMonitorThread running, %d", static_cast<int>(GetCurrentThreadId()));
    alignas(DEVDETAIL) BYTE buffer[kMonitorMessageSize];
    HANDLE handles[2] = {ctx->hStopEvent, ctx->hQueue};
    // The devices that exist were queued by the notification request itself:
    // they go to the window before the run can start.
    HandOverQueued(ctx, buffer, 0);
    SetEvent(ctx->hPrimed);
    for (;;) {
        TbdLog(TBCT_INFO, 3, u"DevMonitorThread wait for port event");
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) break;
        if (r != WAIT_OBJECT_0 + 1) continue;
        HandOverQueued(ctx, buffer, 1);
    }
    TbdLog(TBCT_INFO, 1, u"DevMonitorThread exit");
    return 0;
}

// Ends the monitor; runs on the window thread, which goes on serving the
// monitor's sends until the monitor has ended.
void StopDevMonitor() {
    if (g_Monitor.hStopEvent) SetEvent(g_Monitor.hStopEvent);
    if (g_Monitor.hThread) {
        ServeSendsUntil(&g_Monitor.hThread, 1);
        CloseHandle(g_Monitor.hThread);
        g_Monitor.hThread = nullptr;
    }
    if (g_Monitor.hNotify) {
        StopDeviceNotifications(g_Monitor.hNotify);
        g_Monitor.hNotify = nullptr;
    }
    if (g_Monitor.hQueue) {
        CloseMsgQueue(g_Monitor.hQueue);
        g_Monitor.hQueue = nullptr;
    }
    for (HANDLE *h : {&g_Monitor.hStopEvent, &g_Monitor.hPrimed}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

// Serves the monitor's sends until it has handed over the devices that were
// present at its request (a module already plugged in is no arrival of the
// run: the run's own check finds it).
void WaitDevMonitorPrimed() {
    if (!g_Monitor.hThread || !g_Monitor.hPrimed) return;
    const HANDLE waits[2] = {g_Monitor.hPrimed, g_Monitor.hThread};
    ServeSendsUntil(waits, 2);
}

}  // namespace

bool StartDevMonitor(HWND hwnd) {
    g_Monitor = DevMonitorContext{};
    g_Monitor.hWnd = hwnd;
    g_Monitor.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_Monitor.hPrimed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MSGQUEUEOPTIONS opts{};
    opts.dwSize = sizeof opts;
    opts.dwFlags = MSGQUEUE_NOPRECOMMIT;
    opts.cbMaxMessage = kMonitorMessageSize;
    opts.bReadAccess = TRUE;
    if (g_Monitor.hStopEvent && g_Monitor.hPrimed) g_Monitor.hQueue = CreateMsgQueue(nullptr, &opts);
    if (g_Monitor.hQueue) g_Monitor.hNotify = RequestDeviceNotifications(nullptr, g_Monitor.hQueue, TRUE);
    if (g_Monitor.hNotify)
        g_Monitor.hThread = CreateThread(nullptr, 0, DevMonitorThread, &g_Monitor, 0, &g_Monitor.dwThreadId);
    if (!g_Monitor.hThread) {
        StopDevMonitor();
        OutputDebugStringW(u"DevMonitorThread failed\r\n");
        return false;
    }
    OutputDebugStringW(u"DevMonitorThread started\r\n");
    return true;
}

LRESULT EngineWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: {
        auto *cs = reinterpret_cast<CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        StartDevMonitor(hwnd);
        return 0;
    }
    case WM_TIMER:
        if (CModem *m = ModemOf(hwnd)) m->OnResetTimer();
        return 0;
    case WM_DEVICE_CHANGE_CE:
        if (CModem *m = ModemOf(hwnd)) {
            const auto *record = reinterpret_cast<const DEVDETAIL *>(wParam);
            m->ProcessDeviceChangeCE(record, static_cast<DWORD>(lParam));
            if (m->m_onDeviceEventHandled) m->m_onDeviceEventHandled(record, static_cast<DWORD>(lParam));
        }
        return 0;
    case WM_CLOSE:
        if (g_Monitor.hStopEvent) SetEvent(g_Monitor.hStopEvent);
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

bool CModem::CreateMessageWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = EngineWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"FwUpdateCore";
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        TbdLog(TBCT_INFO, 3, u"Failed to regisgter window class");
        return false;
    }
    m_hWnd = CreateWindowExW(0, u"FwUpdateCore", u"FwUpdater", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
    if (!m_hWnd) {
        TbdLog(TBCT_INFO, 3, u"Failed to create message window");
        return false;
    }
    ShowWindow(m_hWnd, SW_HIDE);
    TbdLog(TBCT_INFO, 1, u"Message window registered");
    return true;
}

DWORD WINAPI CModem::WndThread(LPVOID param) {
    auto *self = static_cast<CModem *>(param);
    const bool created = self->CreateMessageWindow();
    if (created) WaitDevMonitorPrimed();
    SetEvent(self->m_hWindowReady);
    if (!created) return 0;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    StopDevMonitor();
    return 0;
}

bool CModem::StartResetTimer(DWORD ms) {
    UINT_PTR id = m_hWnd ? SetTimer(m_hWnd, kResetTimerId, ms, nullptr) : 0;
    m_uResetTimer.store(id);
    m_dwResetTimerMs.store(id ? ms : 0);
    return id != 0;
}

void CModem::KillResetTimer() {
    if (m_hWnd && KillTimer(m_hWnd, kResetTimerId))
        TbdLog(TBCT_INFO, 1, u"Reset timer killed successfully");
    else
        TbdLog(TBCT_INFO, 3, u"Failed to reset timer");
    m_uResetTimer.store(0);
    m_dwResetTimerMs.store(0);
}
