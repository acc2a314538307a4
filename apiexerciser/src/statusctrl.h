// The status list: the one place where ApiExerciser shows what happens. Lines
// are added from any thread, queued, and moved into the list control (and the
// toolbox log) on the UI thread when the dialog handles WM_STATUS_FLUSH.
//
// One status list per program, reached through CStatusCtrl::Get(). The
// accessor holds the process-wide status lock (which outlives the status
// list) for as long as its reference lives, so a library thread adding a line
// can never meet a list that Destroy is deleting: a line added before Create
// or after Destroy is dropped.
#pragma once

#include <deque>

#include "apilists.h"
#include "ce/framework.h"

inline constexpr UINT WM_STATUS_FLUSH = 0x2430;
inline constexpr UINT kStatusMaxRows = 10000;

class CStatusCtrl {
public:
    // The singleton under the status lock, or an empty reference.
    class Ref {
    public:
        explicit Ref(CStatusCtrl *ctrl);
        ~Ref();
        Ref(Ref &&other) noexcept : m_ctrl(other.m_ctrl), m_locked(other.m_locked) { other.m_locked = false; }
        Ref(const Ref &) = delete;
        Ref &operator=(const Ref &) = delete;
        CStatusCtrl *operator->() const { return m_ctrl; }
        explicit operator bool() const { return m_ctrl != nullptr; }
        CStatusCtrl *get() const { return m_ctrl; }

    private:
        CStatusCtrl *m_ctrl;
        bool m_locked;
    };

    static CStatusCtrl *Create(CListCtrl *list);
    static Ref Get();
    static void Destroy();
    // Adds a line when a status list exists (else drops it).
    static void Add(LPCWSTR text, int kind);
    static void AddF(int kind, LPCWSTR format, ...);

    virtual ~CStatusCtrl();
    BOOL Initialize(CListCtrl *list);
    int AddMessage(LPCWSTR text, int kind);
    void Flush();

    UINT RowCount() const { return m_rowCount; }
    static LPCWSTR Prefix(int kind);

private:
    CStatusCtrl();
    struct Line {
        int kind;
        CString text;
    };
    CListCtrl *m_list = nullptr;
    CRITICAL_SECTION m_lock;
    std::deque<Line> m_queue;
    UINT m_rowCount = 0;
    BOOL m_autoScroll = TRUE;
};
