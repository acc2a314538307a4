// The status list (statusctrl.h).
#include "statusctrl.h"

#include "toolboxdebug.h"

namespace {

// Guards the singleton pointer; made once and never deleted, so it outlives
// every status list and every thread that asks for one.
CRITICAL_SECTION &StatusLock() {
    static CRITICAL_SECTION *lock = [] {
        auto *cs = new CRITICAL_SECTION;
        InitializeCriticalSection(cs);
        return cs;
    }();
    return *lock;
}

CStatusCtrl *g_status = nullptr;

}  // namespace

CStatusCtrl::Ref::Ref(CStatusCtrl *ctrl) : m_ctrl(ctrl), m_locked(true) {}

// The lock is released by m_locked, not by m_ctrl, because an empty reference holds it too. A
// moved-from reference has m_locked cleared, so the lock is left once. The reference must die on
// the thread that called Get, as a critical section belongs to its thread.
CStatusCtrl::Ref::~Ref() {
    if (m_locked) LeaveCriticalSection(&StatusLock());
}

CStatusCtrl::CStatusCtrl() { InitializeCriticalSection(&m_lock); }

CStatusCtrl::~CStatusCtrl() {
    // Queued lines are dropped with the queue.
    DeleteCriticalSection(&m_lock);
}

// A second call returns the existing status list and ignores its argument. The new object is
// published only after Initialize succeeds, so Get never hands out one without a list control.
CStatusCtrl *CStatusCtrl::Create(CListCtrl *list) {
    EnterCriticalSection(&StatusLock());
    if (!g_status && list) {
        auto *s = new CStatusCtrl;
        if (s->Initialize(list))
            g_status = s;
        else
            delete s;
    }
    CStatusCtrl *result = g_status;
    LeaveCriticalSection(&StatusLock());
    return result;
}

CStatusCtrl::Ref CStatusCtrl::Get() {
    EnterCriticalSection(&StatusLock());
    return Ref(g_status);
}

// Must not be called by a thread that still holds a Ref: the critical section lets its owner enter
// again, so the delete would not wait for that reference.
void CStatusCtrl::Destroy() {
    EnterCriticalSection(&StatusLock());
    CStatusCtrl *s = g_status;
    g_status = nullptr;
    LeaveCriticalSection(&StatusLock());
    // Nobody can reach it any more: every Get() holds the lock while it uses it.
    delete s;
}

void CStatusCtrl::Add(LPCWSTR text, int kind) {
    if (Ref s = Get()) s->AddMessage(text, kind);
}

void CStatusCtrl::AddF(int kind, LPCWSTR format, ...) {
    CString text;
    va_list ap;
    va_start(ap, format);
    text.FormatV(format, ap);
    va_end(ap);
    Add(text, kind);
}

BOOL CStatusCtrl::Initialize(CListCtrl *list) {
    if (!list) {
        TbdLog(TBDCT_LAST, 3, u"CStatusCtrl::Initialize - Invalid Parameter");
        return FALSE;
    }
    m_list = list;
    m_list->InsertColumn(0, u"Time", LVCFMT_CENTER, 1);
    m_list->InsertColumn(1, u"Type", LVCFMT_CENTER, 30);
    m_list->InsertColumn(2, u"Message", LVCFMT_LEFT, 364);
    return TRUE;
}

// The line is queued and the message posted, not sent, so the caller does not wait for the UI
// thread to handle it.
int CStatusCtrl::AddMessage(LPCWSTR text, int kind) {
    EnterCriticalSection(&m_lock);
    m_queue.push_back({kind, CString(text)});
    ::PostMessageW(m_list->GetParentHwnd(), WM_STATUS_FLUSH, 0, 0);
    LeaveCriticalSection(&m_lock);
    return 1;
}

LPCWSTR CStatusCtrl::Prefix(int kind) {
    switch (kind) {
    case kStatusError: return u"**";
    case kStatusResult: return u"<-";
    case kStatusCall: return u"->";
    case kStatusIndication: return u"<<";
    default: return u"";
    }
}

// One call empties the whole queue, so later flush messages may find nothing to do. The time shown
// is taken here, when the line is moved, not when it was added.
void CStatusCtrl::Flush() {
    EnterCriticalSection(&m_lock);
    while (!m_queue.empty()) {
        Line line = std::move(m_queue.front());
        m_queue.pop_front();
        SYSTEMTIME st;
        GetLocalTime(&st);
        CString time;
        time.Format(u"%02d:%02d:%02d.%03d", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        LPCWSTR prefix = Prefix(line.kind);
        const int level = line.kind == kStatusError ? 3 : 1;
        const int row = m_list->InsertItem(static_cast<int>(m_rowCount), time);
        m_list->SetItemText(row, 1, prefix);
        m_list->SetItemText(row, 2, line.text);
        m_list->SetColumnWidth(2, LVSCW_AUTOSIZE);
        if (m_autoScroll) m_list->EnsureVisible(row, FALSE);
        // At the limit the new row goes in first and the oldest is then deleted: with 10000 rows
        // it is inserted at index 10000, row 0 goes, and m_rowCount stays 10000, the next insert
        // position.
        if (m_rowCount < kStatusMaxRows)
            ++m_rowCount;
        else
            m_list->DeleteItem(0);
        TbdLog(TBCT_INFO, level, u"%s%s", prefix, line.text.GetString());
    }
    LeaveCriticalSection(&m_lock);
}
