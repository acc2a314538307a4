// The platform's C++ application framework for dialog programs (library
// `ceframework`): an application object, modal dialogs from template tables,
// message maps as tables, dialog data exchange and wrappers of the controls.
//
// Windows and objects. A CWnd is attached to its window by subclassing: the
// framework's window procedure finds the object by handle and calls
// WindowProc, which looks the message up in the object's message map
// (derived class first, then its bases) and else calls Default() (the window's
// previous procedure). Windows the framework creates (CWnd::CreateEx, dialogs)
// are attached before their first message; controls of a dialog are attached
// by DDX_Control (SubclassDlgItem). WM_NCDESTROY detaches the object and
// calls PostNcDestroy (where self-owning windows delete themselves).
//
// Routing. WM_COMMAND from a control and WM_NOTIFY are first offered to the
// control's own object (reflected: ON_CONTROL_REFLECT / ON_NOTIFY_REFLECT,
// the _EX forms return FALSE to let the parent see it too), then to the
// parent's entries (ON_BN_CLICKED, ON_COMMAND, ON_NOTIFY, ...). Posted
// messages of a modal loop pass PreTranslateMessage of the target's objects,
// innermost first, up to the dialog, whose PreTranslateMessage runs the
// dialog keyboard (IsDialogMessageW).
//
// Threads: every window object is used on the thread that created its window.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <string>
#include <string_view>

#include "ce/commctrl.h"
#include "ce/files.h"
#include "ce/sysinfo.h"
#include "ce/text.h"
#include "windows.h"

class CWnd;
class CDialog;
class CWinApp;
class CDataExchange;

// ---- run-time classes ----
struct CRuntimeClass {
    const char *m_lpszClassName;
    const CRuntimeClass *m_pBaseClass;
    bool IsDerivedFrom(const CRuntimeClass *base) const {
        for (const CRuntimeClass *c = this; c; c = c->m_pBaseClass)
            if (c == base) return true;
        return false;
    }
};

#define RUNTIME_CLASS(cls) (&cls::class##cls)
#define DECLARE_DYNAMIC(cls)                      \
public:                                           \
    static const CRuntimeClass class##cls;        \
    const CRuntimeClass *GetRuntimeClass() const override;
#define IMPLEMENT_DYNAMIC(cls, base)                                              \
    const CRuntimeClass cls::class##cls = {#cls, RUNTIME_CLASS(base)};           \
    const CRuntimeClass *cls::GetRuntimeClass() const { return RUNTIME_CLASS(cls); }

class CObject {
public:
    static const CRuntimeClass classCObject;
    virtual const CRuntimeClass *GetRuntimeClass() const;
    virtual ~CObject() = default;
    bool IsKindOf(const CRuntimeClass *c) const { return GetRuntimeClass()->IsDerivedFrom(c); }
};

// ---- small value types ----
class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x0, int y0) : POINT{x0, y0} {}
    explicit CPoint(DWORD packed) : POINT{GET_X_LPARAM(packed), GET_Y_LPARAM(packed)} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT &r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// A wide string (the programs' text type).
class CString {
public:
    CString() = default;
    CString(LPCWSTR s) : s_(s ? s : u"") {}
    CString(std::u16string_view s) : s_(s) {}
    CString(WCHAR ch, int n = 1) : s_(static_cast<size_t>(n > 0 ? n : 0), ch) {}

    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    operator LPCWSTR() const { return s_.c_str(); }
    LPCWSTR GetString() const { return s_.c_str(); }
    const std::u16string &Str() const { return s_; }
    WCHAR GetAt(int i) const { return s_.at(static_cast<size_t>(i)); }
    WCHAR operator[](int i) const { return GetAt(i); }
    void SetAt(int i, WCHAR c) { s_.at(static_cast<size_t>(i)) = c; }

    CString &operator=(LPCWSTR s) { s_ = s ? s : u""; return *this; }
    CString &operator+=(const CString &o) { s_ += o.s_; return *this; }
    CString &operator+=(LPCWSTR s) { if (s) s_ += s; return *this; }
    CString &operator+=(WCHAR c) { s_.push_back(c); return *this; }
    friend CString operator+(const CString &a, const CString &b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString &a, LPCWSTR b) { return a + CString(b); }
    friend CString operator+(LPCWSTR a, const CString &b) { return CString(a) + b; }
    friend bool operator==(const CString &a, const CString &b) { return a.s_ == b.s_; }
    friend bool operator==(const CString &a, LPCWSTR b) { return a.s_ == (b ? b : u""); }
    friend bool operator<(const CString &a, const CString &b) { return a.s_ < b.s_; }

    int Compare(LPCWSTR s) const { return s_.compare(s ? s : u""); }
    int CompareNoCase(LPCWSTR s) const;
    int Find(WCHAR c, int start = 0) const;
    int Find(LPCWSTR sub, int start = 0) const;
    CString Left(int n) const { return CString(std::u16string_view(s_).substr(0, Clip(n))); }
    CString Right(int n) const { return CString(std::u16string_view(s_).substr(s_.size() - Clip(n))); }
    CString Mid(int first, int n = -1) const;
    CString &TrimLeft();
    CString &TrimRight();
    CString &Trim() { return TrimRight().TrimLeft(); }
    CString &MakeUpper();
    CString &MakeLower();
    // printf-style formatting with the platform's formatter (%s is wide text).
    void Format(LPCWSTR fmt, ...);
    void FormatV(LPCWSTR fmt, va_list ap);
    // A buffer of at least `minLength` characters (+ terminator); ReleaseBuffer
    // takes the text up to `newLength` or to the terminator (-1).
    LPWSTR GetBuffer(int minLength = 0);
    void ReleaseBuffer(int newLength = -1);

private:
    size_t Clip(int n) const { return n <= 0 ? 0 : std::min(static_cast<size_t>(n), s_.size()); }
    std::u16string s_;
};

// ---- files ----
class CFileException : public CObject {
public:
    DWORD m_lOsError = 0;
};

// A file of the device's file system, read and written whole or in parts.
class CFile : public CObject {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0040,
        shareDenyWrite = 0x0020,
        shareExclusive = 0x0010,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };
    CFile() = default;
    ~CFile() override;
    CFile(const CFile &) = delete;
    CFile &operator=(const CFile &) = delete;
    virtual BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException *error = nullptr);
    // Bytes read (fewer at the end of the file; 0 on failure).
    virtual UINT Read(void *buffer, UINT count);
    virtual BOOL Write(const void *buffer, UINT count);
    virtual ULONGLONG GetLength() const;
    virtual ULONGLONG Seek(LONGLONG offset, UINT from);
    virtual void Close();
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

// ---- message maps ----
namespace ce::fw {

class CmdTarget;

// What a map entry answers.
enum class EntryKind : uint8_t {
    Message,        // a window message
    Command,        // WM_COMMAND with a notification code from ids [id, lastId]
    Notify,         // WM_NOTIFY with a code from ids [id, lastId]
    CommandReflect, // WM_COMMAND reflected to the control that sent it
    NotifyReflect,  // WM_NOTIFY reflected to the control that sent it
};

struct Call {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    NMHDR *hdr;        // WM_NOTIFY
    LRESULT *result;   // the message's answer (WM_NOTIFY result); preset to 0
};

// The handler: true when it handled the message (the _EX forms may say no).
using Handler = bool (*)(CWnd *self, const Call &call);

struct MessageMapEntry {
    EntryKind kind;
    UINT message;  // the message, or the notification code
    UINT id;
    UINT lastId;
    Handler handler;
};

struct MessageMap {
    const MessageMap *(*base)();
    const MessageMapEntry *entries;  // ends with a null handler
};

}  // namespace ce::fw

class CCmdTarget : public CObject {
public:
    static const CRuntimeClass classCCmdTarget;
    const CRuntimeClass *GetRuntimeClass() const override;
    static const ce::fw::MessageMap *GetThisMessageMap();
    virtual const ce::fw::MessageMap *GetMessageMap() const { return GetThisMessageMap(); }
};

#define DECLARE_MESSAGE_MAP()                              \
public:                                                    \
    static const ce::fw::MessageMap *GetThisMessageMap();  \
    const ce::fw::MessageMap *GetMessageMap() const override; \
protected:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                              \
    const ce::fw::MessageMap *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ce::fw::MessageMap *theClass::GetThisMessageMap() {                                \
        using ThisClass = theClass;                                                          \
        using TheBaseClass = baseClass;                                                      \
        static const ce::fw::MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                                \
    {ce::fw::EntryKind::Message, 0, 0, 0, nullptr}};                                     \
    static const ce::fw::MessageMap map{&TheBaseClass::GetThisMessageMap, entries};      \
    return &map;                                                                         \
    }

#define CE_FW_SELF(self) static_cast<ThisClass *>(self)
// Generic message: LRESULT fn(WPARAM, LPARAM).
#define ON_MESSAGE(msg, fn)                                                                   \
    {ce::fw::EntryKind::Message, (UINT)(msg), 0, 0, [](CWnd *s, const ce::fw::Call &c) {      \
         *c.result = (CE_FW_SELF(s)->*(fn))(c.wp, c.lp);                                     \
         return true;                                                                         \
     }},
// Commands: void fn().
#define ON_COMMAND(id, fn)                                                                    \
    {ce::fw::EntryKind::Command, 0, (UINT)(id), (UINT)(id), [](CWnd *s, const ce::fw::Call &) { \
         (CE_FW_SELF(s)->*(fn))();                                                            \
         return true;                                                                         \
     }},
#define ON_CONTROL(code, id, fn)                                                              \
    {ce::fw::EntryKind::Command, (UINT)(code), (UINT)(id), (UINT)(id),                        \
     [](CWnd *s, const ce::fw::Call &) {                                                      \
         (CE_FW_SELF(s)->*(fn))();                                                            \
         return true;                                                                         \
     }},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_LBN_SELCHANGE(id, fn) ON_CONTROL(LBN_SELCHANGE, id, fn)
// Notifications: void fn(NMHDR *, LRESULT *).
#define ON_NOTIFY(code, id, fn)                                                               \
    {ce::fw::EntryKind::Notify, (UINT)(code), (UINT)(id), (UINT)(id),                         \
     [](CWnd *s, const ce::fw::Call &c) {                                                     \
         (CE_FW_SELF(s)->*(fn))(c.hdr, c.result);                                             \
         return true;                                                                         \
     }},
// Reflected to the control itself: void fn(NMHDR *, LRESULT *); _EX: BOOL fn(...), FALSE lets the parent see it.
#define ON_NOTIFY_REFLECT(code, fn)                                                           \
    {ce::fw::EntryKind::NotifyReflect, (UINT)(code), 0, 0, [](CWnd *s, const ce::fw::Call &c) { \
         (CE_FW_SELF(s)->*(fn))(c.hdr, c.result);                                             \
         return true;                                                                         \
     }},
#define ON_NOTIFY_REFLECT_EX(code, fn)                                                        \
    {ce::fw::EntryKind::NotifyReflect, (UINT)(code), 0, 0, [](CWnd *s, const ce::fw::Call &c) { \
         return (CE_FW_SELF(s)->*(fn))(c.hdr, c.result) != FALSE;                             \
     }},
// Reflected command notification: void fn(); _EX: BOOL fn().
#define ON_CONTROL_REFLECT(code, fn)                                                          \
    {ce::fw::EntryKind::CommandReflect, (UINT)(code), 0, 0, [](CWnd *s, const ce::fw::Call &) { \
         (CE_FW_SELF(s)->*(fn))();                                                            \
         return true;                                                                         \
     }},
#define ON_CONTROL_REFLECT_EX(code, fn)                                                       \
    {ce::fw::EntryKind::CommandReflect, (UINT)(code), 0, 0, [](CWnd *s, const ce::fw::Call &) { \
         return (CE_FW_SELF(s)->*(fn))() != FALSE;                                            \
     }},
#define ON_EN_CHANGE_REFLECT(fn) ON_CONTROL_REFLECT(EN_CHANGE, fn)
// Standard window messages, with the handlers' usual names.
#define CE_FW_MSG(msg, body) \
    {ce::fw::EntryKind::Message, (UINT)(msg), 0, 0, [](CWnd *s, const ce::fw::Call &c) { body; return true; }},
#define ON_WM_CREATE() \
    CE_FW_MSG(WM_CREATE, *c.result = CE_FW_SELF(s)->OnCreate(reinterpret_cast<LPCREATESTRUCTW>(c.lp)))
#define ON_WM_DESTROY() CE_FW_MSG(WM_DESTROY, CE_FW_SELF(s)->OnDestroy())
#define ON_WM_NCDESTROY() CE_FW_MSG(WM_NCDESTROY, CE_FW_SELF(s)->OnNcDestroy())
#define ON_WM_CLOSE() CE_FW_MSG(WM_CLOSE, CE_FW_SELF(s)->OnClose())
#define ON_WM_PAINT() CE_FW_MSG(WM_PAINT, CE_FW_SELF(s)->OnPaint())
#define ON_WM_TIMER() CE_FW_MSG(WM_TIMER, CE_FW_SELF(s)->OnTimer(static_cast<UINT_PTR>(c.wp)))
#define ON_WM_SIZE() \
    CE_FW_MSG(WM_SIZE, CE_FW_SELF(s)->OnSize(static_cast<UINT>(c.wp), LOWORD(c.lp), HIWORD(c.lp)))
#define ON_WM_QUERYDRAGICON() \
    CE_FW_MSG(WM_QUERYDRAGICON, *c.result = reinterpret_cast<LRESULT>(CE_FW_SELF(s)->OnQueryDragIcon()))
#define ON_WM_CHAR() \
    CE_FW_MSG(WM_CHAR, CE_FW_SELF(s)->OnChar(static_cast<UINT>(c.wp), LOWORD(c.lp), HIWORD(c.lp)))
#define ON_WM_KEYDOWN() \
    CE_FW_MSG(WM_KEYDOWN, CE_FW_SELF(s)->OnKeyDown(static_cast<UINT>(c.wp), LOWORD(c.lp), HIWORD(c.lp)))
#define ON_WM_KILLFOCUS() \
    CE_FW_MSG(WM_KILLFOCUS, CE_FW_SELF(s)->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(c.wp))))
#define ON_WM_SETFOCUS() \
    CE_FW_MSG(WM_SETFOCUS, CE_FW_SELF(s)->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(c.wp))))
#define ON_WM_VSCROLL()                                                                                     \
    CE_FW_MSG(WM_VSCROLL, CE_FW_SELF(s)->OnVScroll(LOWORD(c.wp), static_cast<short>(HIWORD(c.wp)),          \
                                                   CWnd::FromHandle(reinterpret_cast<HWND>(c.lp))))
#define ON_WM_HSCROLL()                                                                                     \
    CE_FW_MSG(WM_HSCROLL, CE_FW_SELF(s)->OnHScroll(LOWORD(c.wp), static_cast<short>(HIWORD(c.wp)),          \
                                                   CWnd::FromHandle(reinterpret_cast<HWND>(c.lp))))

// ---- windows ----
class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to a window, or null (the framework keeps no temporary objects).
    static CWnd *FromHandle(HWND h);
    static CWnd *FromHandlePermanent(HWND h) { return FromHandle(h); }
    BOOL Attach(HWND h);
    HWND Detach();
    // Attaches to an existing window by making the framework its procedure.
    BOOL SubclassWindow(HWND h);
    BOOL SubclassDlgItem(UINT id, CWnd *parent);
    HWND UnsubclassWindow();

    virtual BOOL CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT &rect,
                          CWnd *parent, UINT id, LPVOID param = nullptr);
    virtual BOOL Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT &rect, CWnd *parent, UINT id);
    virtual BOOL DestroyWindow();

    // The message path.
    virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    virtual BOOL OnWndMsg(UINT msg, WPARAM wp, LPARAM lp, LRESULT *result);
    virtual BOOL OnCommand(WPARAM wp, LPARAM lp);
    virtual BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT *result);
    // A reflected WM_COMMAND or WM_NOTIFY offered to this control's map.
    virtual BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT *result);
    virtual BOOL PreTranslateMessage(MSG *msg);
    virtual LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp);
    virtual void PostNcDestroy() {}
    virtual void DoDataExchange(CDataExchange *) {}
    // The current message to the previous window procedure.
    LRESULT Default();
    // The message being handled on this thread; `pt` is the position of the
    // last mouse message (GetMessagePos), `time` the tick count now.
    static const MSG *GetCurrentMessage();
    // Owner drawing of a control (only for owner-draw styles; the platform never asks).
    virtual void DrawItem(LPDRAWITEMSTRUCT) {}
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // Handlers' defaults (message map entries name them).
    int OnCreate(LPCREATESTRUCTW) { return static_cast<int>(Default()); }
    void OnDestroy() { Default(); }
    void OnNcDestroy();
    void OnClose() { Default(); }
    void OnPaint() { Default(); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnSize(UINT, int, int) { Default(); }
    void OnChar(UINT, UINT, UINT) { Default(); }
    void OnKeyDown(UINT, UINT, UINT) { Default(); }
    void OnKillFocus(CWnd *) { Default(); }
    void OnSetFocus(CWnd *) { Default(); }
    void OnVScroll(UINT, UINT, CWnd *) { Default(); }
    void OnHScroll(UINT, UINT, CWnd *) { Default(); }
    HICON OnQueryDragIcon() { return reinterpret_cast<HICON>(Default()); }

    // Window calls.
    LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const { return ::SendMessageW(m_hWnd, msg, wp, lp); }
    BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const { return ::PostMessageW(m_hWnd, msg, wp, lp); }
    void SetWindowText(LPCWSTR s) { ::SetWindowTextW(m_hWnd, s); }
    void GetWindowText(CString &out) const;
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    CWnd *SetFocus();
    static CWnd *GetFocus() { return FromHandle(::GetFocus()); }
    CWnd *GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    HWND GetParentHwnd() const { return ::GetParent(m_hWnd); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) { return ::SetTimer(m_hWnd, id, elapse, proc); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    HICON SetIcon(HICON icon, BOOL big);
    HICON GetIcon(BOOL big) const;
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    void MoveWindow(const RECT &r, BOOL repaint = TRUE) {
        ::MoveWindow(m_hWnd, r.left, r.top, r.right - r.left, r.bottom - r.top, repaint);
    }
    void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
    void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
    BOOL ModifyStyle(DWORD remove, DWORD add);
    void SetFont(HFONT, BOOL = TRUE) {}
    HFONT GetFont() const { return nullptr; }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

    DECLARE_MESSAGE_MAP()

protected:
    WNDPROC m_pfnSuper = nullptr;
    friend struct CeFwAccess;
};

// ---- dialog data exchange ----
class CDataExchange {
public:
    CDataExchange(CWnd *dlg, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dlg) {}
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
    bool m_failed = false;
};

// Attaches `control` to the dialog's item `id` (once); a missing item fails the exchange.
void DDX_Control(CDataExchange *dx, int id, CWnd &control);
void DDX_Text(CDataExchange *dx, int id, CString &value);

// ---- dialogs ----
class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT templateId, CWnd *parent = nullptr) : m_nIDHelp(templateId), m_pParentWnd(parent) {}
    // Runs the dialog modally (template `templateId` of the application's
    // module); EndDialog's result, -1 when it could not be made.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void EndDialog(int result);
    BOOL PreTranslateMessage(MSG *msg) override;
    void NextDlgCtrl() const;

    UINT m_nIDHelp;
    CWnd *m_pParentWnd;

    DECLARE_MESSAGE_MAP()
    void OnOkCommand() { OnOK(); }
    void OnCancelCommand() { OnCancel(); }
};

// ---- controls ----
class CStatic : public CWnd {
    DECLARE_DYNAMIC(CStatic)
public:
    using CWnd::Create;
    BOOL Create(LPCWSTR text, DWORD style, const RECT &r, CWnd *parent, UINT id = 0xFFFF) {
        return CWnd::Create(u"STATIC", text, style, r, parent, id);
    }
};

class CButton : public CWnd {
    DECLARE_DYNAMIC(CButton)
public:
    using CWnd::Create;
    BOOL Create(LPCWSTR text, DWORD style, const RECT &r, CWnd *parent, UINT id) {
        return CWnd::Create(u"BUTTON", text, style, r, parent, id);
    }
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

class CEdit : public CWnd {
    DECLARE_DYNAMIC(CEdit)
public:
    BOOL Create(DWORD style, const RECT &r, CWnd *parent, UINT id) { return CWnd::Create(u"EDIT", u"", style, r, parent, id); }
    using CWnd::Create;
    void SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max); }
    void LimitText(int max = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(max)); }
    UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
    void SetSel(int start, int end, BOOL noScroll = FALSE) {
        (void)noScroll;
        SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end);
    }
    BOOL GetModify() const { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }
    void SetModify(BOOL modified = TRUE) { SendMessage(EM_SETMODIFY, static_cast<WPARAM>(modified)); }
    BOOL SetReadOnly(BOOL ro = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, static_cast<WPARAM>(ro))); }
};

class CListBox : public CWnd {
    DECLARE_DYNAMIC(CListBox)
public:
    BOOL Create(DWORD style, const RECT &r, CWnd *parent, UINT id) { return CWnd::Create(u"LISTBOX", u"", style, r, parent, id); }
    using CWnd::Create;
    int AddString(LPCWSTR s) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s))); }
    int InsertString(int i, LPCWSTR s) {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(s)));
    }
    int DeleteString(UINT i) { return static_cast<int>(SendMessage(LB_DELETESTRING, i)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    int SetCurSel(int i) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(i))); }
    void GetText(int i, CString &out) const;
    int GetTextLen(int i) const { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(i))); }
    DWORD_PTR GetItemData(int i) const { return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(i))); }
    int SetItemData(int i, DWORD_PTR d) {
        return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(i), static_cast<LPARAM>(d)));
    }
};

class CHeaderCtrl : public CWnd {
    DECLARE_DYNAMIC(CHeaderCtrl)
public:
    int GetItemCount() const { return static_cast<int>(SendMessage(HDM_GETITEMCOUNT)); }
};

class CListCtrl : public CWnd {
    DECLARE_DYNAMIC(CListCtrl)
public:
    BOOL Create(DWORD style, const RECT &r, CWnd *parent, UINT id) { return CWnd::Create(WC_LISTVIEWW, u"", style, r, parent, id); }
    using CWnd::Create;
    int InsertColumn(int col, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL DeleteColumn(int col) { return static_cast<BOOL>(SendMessage(LVM_DELETECOLUMN, static_cast<WPARAM>(col))); }
    int GetColumnWidth(int col) const { return static_cast<int>(SendMessage(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(col))); }
    BOOL SetColumnWidth(int col, int cx) {
        return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(col), MAKELPARAM(cx, 0)));
    }
    int InsertItem(const LVITEMW *item) { return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(item))); }
    int InsertItem(int row, LPCWSTR text);
    BOOL SetItemText(int row, int sub, LPCWSTR text);
    CString GetItemText(int row, int sub) const;
    BOOL SetItemData(int row, DWORD_PTR data);
    DWORD_PTR GetItemData(int row) const;
    BOOL SetItemState(int row, UINT state, UINT mask);
    UINT GetItemState(int row, UINT mask) const {
        return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), static_cast<LPARAM>(mask)));
    }
    int GetNextItem(int start, int flags) const {
        return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(start), MAKELPARAM(flags, 0)));
    }
    BOOL DeleteItem(int row) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row))); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    BOOL EnsureVisible(int row, BOOL partialOk) {
        return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), partialOk));
    }
    int GetTopIndex() const { return static_cast<int>(SendMessage(LVM_GETTOPINDEX)); }
    int GetSelectionMark() const { return static_cast<int>(SendMessage(LVM_GETSELECTIONMARK)); }
    int SetSelectionMark(int row) { return static_cast<int>(SendMessage(LVM_SETSELECTIONMARK, 0, row)); }
    BOOL GetSubItemRect(int row, int sub, int kind, CRect &r) const;
    BOOL GetItemRect(int row, LPRECT r, UINT kind) const;
    int SubItemHitTest(LVHITTESTINFO *hi) const {
        return static_cast<int>(SendMessage(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(hi)));
    }
    DWORD SetExtendedStyle(DWORD ex) { return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, ex)); }
    DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
    // The list's header control (an object the list keeps).
    CHeaderCtrl *GetHeaderCtrl();

protected:
    CHeaderCtrl m_header;
};

class CTreeCtrl : public CWnd {
    DECLARE_DYNAMIC(CTreeCtrl)
public:
    BOOL Create(DWORD style, const RECT &r, CWnd *parent, UINT id) { return CWnd::Create(WC_TREEVIEWW, u"", style, r, parent, id); }
    using CWnd::Create;
    HTREEITEM InsertItem(LPCWSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    HTREEITEM InsertItem(const TVINSERTSTRUCTW *ins) {
        return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(ins)));
    }
    BOOL DeleteItem(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item))); }
    BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }
    UINT GetCount() const { return static_cast<UINT>(SendMessage(TVM_GETCOUNT)); }
    HTREEITEM GetNextItem(HTREEITEM item, UINT code) const {
        return reinterpret_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
    }
    HTREEITEM GetRootItem() const { return GetNextItem(nullptr, TVGN_ROOT); }
    HTREEITEM GetChildItem(HTREEITEM item) const { return GetNextItem(item, TVGN_CHILD); }
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXT); }
    HTREEITEM GetPrevSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PREVIOUS); }
    HTREEITEM GetParentItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PARENT); }
    HTREEITEM GetSelectedItem() const { return GetNextItem(nullptr, TVGN_CARET); }
    BOOL SelectItem(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item))); }
    BOOL Expand(HTREEITEM item, UINT code) { return static_cast<BOOL>(SendMessage(TVM_EXPAND, code, reinterpret_cast<LPARAM>(item))); }
    CString GetItemText(HTREEITEM item) const;
    BOOL SetItemText(HTREEITEM item, LPCWSTR text);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    UINT GetItemState(HTREEITEM item, UINT mask) const {
        return static_cast<UINT>(SendMessage(TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), static_cast<LPARAM>(mask)));
    }
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    BOOL ItemHasChildren(HTREEITEM item) const { return GetChildItem(item) != nullptr; }
    BOOL GetCheck(HTREEITEM item) const;
    BOOL SetCheck(HTREEITEM item, BOOL check = TRUE);
    HTREEITEM HitTest(CPoint pt, UINT *flags = nullptr) const;
    BOOL GetItemRect(HTREEITEM item, LPRECT r, BOOL textOnly) const;
};

// ---- resolution-aware layout ----
namespace ce::fw {
// Whether the program lays its dialogs out again when the screen turns
// (off unless the program or a test switches it on).
bool IsResolutionAware();
void SetResolutionAware(bool on);
// Moves the dialog's controls to the places template `templateId` of the
// application's module gives them (ce::ui::RelayoutDialog).
BOOL RelayoutDialog(HWND dlg, int templateId);
}  // namespace ce::fw

// ---- application ----
class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)
public:
    // `appName`: the title of the application's message boxes; null takes
    // the program's file name without extension.
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance() { return TRUE; }
    // The message loop of a program whose InitInstance returned TRUE.
    virtual int Run();
    virtual int ExitInstance() { return 0; }
    void SetRegistryKey(LPCWSTR key) {
        m_registryKey = key ? key : u"";
        m_pszRegistryKey = m_registryKey.c_str();
    }
    HICON LoadIcon(UINT id) const { return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id)); }

    LPCWSTR m_pszAppName = nullptr;
    LPCWSTR m_pszRegistryKey = nullptr;
    HINSTANCE m_hInstance = nullptr;
    LPCWSTR m_lpCmdLine = u"";
    CWnd *m_pMainWnd = nullptr;

private:
    friend int AfxWinMain(HINSTANCE, LPCWSTR);
    std::u16string m_appName;
    std::u16string m_registryKey;
    std::u16string m_cmdLine;
    CWinApp *m_previous = nullptr;
};

// The application object of the running program (the newest one made).
CWinApp *AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
CWnd *AfxGetMainWnd();
// A program's entry: sets up the application object and calls InitInstance;
// runs the message loop when it returned TRUE; returns ExitInstance's code.
int AfxWinMain(HINSTANCE instance, LPCWSTR commandLine);
// A message box owned by the main window with the application's title as caption.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);
