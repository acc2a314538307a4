// The application framework: window objects bound to windows, message maps,
// modal dialogs, dialog data exchange, control wrappers, the application
// object, strings and files.
#include "ce/framework.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ce/loader.h"
#include "ce/ui.h"

// Binds C++ objects to window handles and turns window messages into calls of their handlers.
// Creating or subclassing a window stores its old procedure in the object, enters the pair in a
// process-wide table and installs FwWndProc. From there a message goes to WindowProc, OnWndMsg and
// the message maps, derived class first, and what nobody answers goes to the old procedure. Modal
// dialogs add a filter that offers queued messages to the objects before dispatch. The control
// wrappers send the control's own messages, and the application object is found through a locked
// chain headed by the newest one.
const CRuntimeClass CObject::classCObject = {"CObject", nullptr};
const CRuntimeClass *CObject::GetRuntimeClass() const { return &classCObject; }

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CListBox, CWnd)
IMPLEMENT_DYNAMIC(CHeaderCtrl, CWnd)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTreeCtrl, CWnd)
IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)


const ce::fw::MessageMap *CCmdTarget::GetThisMessageMap() {
    // The end of the map chain: a table with only the null-handler entry that stops Dispatch, and
    // no base map.
    static const ce::fw::MessageMapEntry entries[] = {{ce::fw::EntryKind::Message, 0, 0, 0, nullptr}};
    static const ce::fw::MessageMap map{nullptr, entries};
    return &map;
}

// ---- window bindings ----
struct CeFwAccess {
    // Gives the free functions here access to the saved window procedure inside CWnd.
    static WNDPROC &Super(CWnd *w) { return w->m_pfnSuper; }
};

namespace {

// Holds plain pointers and owns no object; an object has to be unbound before it goes away.
struct Bindings {
    std::mutex lock;
    std::unordered_map<HWND, CWnd *> objects;
};

Bindings &B() {
    static Bindings *b = new Bindings;
    return *b;
}

void Bind(HWND h, CWnd *w) {
    std::lock_guard lk(B().lock);
    B().objects[h] = w;
}

void Unbind(HWND h, CWnd *w) {
    std::lock_guard lk(B().lock);
    auto it = B().objects.find(h);
    // Erases only this object's own entry, so a handle meanwhile bound to another object keeps its
    // binding.
    if (it != B().objects.end() && it->second == w) B().objects.erase(it);
}

// The message being handled on this thread (for Default()).
struct Current {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
// Kept per thread, and saved and restored by WindowProc, because a handler may send further
// messages before it calls Default().
thread_local Current t_current{};

LRESULT CALLBACK FwWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    CWnd *w = CWnd::FromHandle(h);
    // A window that has lost its object still gets default handling.
    if (!w) return DefWindowProcW(h, m, wp, lp);
    return w->WindowProc(m, wp, lp);
}

// The dialog procedure: only WM_INITDIALOG (everything else reaches the
// object through the window procedure first).
BOOL CALLBACK FwDlgProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m != WM_INITDIALOG) return FALSE;
    CWnd *w = CWnd::FromHandle(h);
    return w ? static_cast<BOOL>(w->WindowProc(m, wp, lp)) : TRUE;
}

// The order matters: the old procedure is read before it is replaced, and the binding exists
// before FwWndProc can get its first message. The window must not already use FwWndProc, or the
// saved procedure would be FwWndProc itself and unhandled messages would recurse.
void SubclassNow(HWND h, void *ctx) {
    auto *w = static_cast<CWnd *>(ctx);
    w->m_hWnd = h;
    CeFwAccess::Super(w) = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_WNDPROC));
    Bind(h, w);
    SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FwWndProc));
}

using ce::fw::EntryKind;

// The first entry of the map chain that answers, and calls it.
bool Dispatch(CWnd *self, EntryKind kind, UINT message, UINT id, const ce::fw::Call &call) {
    // Walks from the most derived map to the base, so a derived entry hides a base entry for the
    // same message.
    for (const ce::fw::MessageMap *map = self->GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const ce::fw::MessageMapEntry *e = map->entries; e->handler; ++e) {
            if (e->kind != kind || e->message != message) continue;
            // The id range counts only for commands and notifications. Reflected ones are already
            // at the sending control, and plain messages have no id.
            if ((kind == EntryKind::Command || kind == EntryKind::Notify) && (id < e->id || id > e->lastId)) continue;
            // A handler that returns false does not end the search; later entries and base maps
            // get their turn.
            if (e->handler(self, call)) return true;
        }
    }
    return false;
}

}  // namespace

CWnd::~CWnd() {
    // If another procedure has been installed on top of FwWndProc, it is left in place and only
    // the binding is removed.
    if (m_hWnd) {
        // Destroyed before its window: the window goes back to its own procedure.
        if (m_pfnSuper && reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)) == &FwWndProc)
            SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        Unbind(m_hWnd, this);
    }
}

CWnd *CWnd::FromHandle(HWND h) {
    if (!h) return nullptr;
    std::lock_guard lk(B().lock);
    auto it = B().objects.find(h);
    // The lock covers the lookup only; the pointer stays good only as long as the object lives.
    return it == B().objects.end() ? nullptr : it->second;
}

// Makes the handle known without replacing its procedure, so messages do not start to flow through
// the object as they do after SubclassWindow. Fails if either side is already bound.
BOOL CWnd::Attach(HWND h) {
    if (!h || m_hWnd || FromHandle(h)) return FALSE;
    m_hWnd = h;
    Bind(h, this);
    return TRUE;
}

// The window lives on. Its procedure is not put back here; UnsubclassWindow does that before it
// detaches.
HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) Unbind(h, this);
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
    if (!h || m_hWnd || FromHandle(h) || !::IsWindow(h)) return FALSE;
    SubclassNow(h, this);
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd *parent) {
    HWND h = parent ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return h ? SubclassWindow(h) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    HWND h = m_hWnd;
    if (!h) return nullptr;
    if (m_pfnSuper) SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT &r, CWnd *parent,
                    UINT id, LPVOID param) {
    if (m_hWnd) return FALSE;
    // The hook binds the object while the window is being made, so messages sent during creation
    // can already reach its handlers. It is cleared afterwards, so that a later window is not tied
    // to this object.
    ce::ui::SetCreationHook(&SubclassNow, this);
    // The rectangle gives edges but the call wants sizes: left 10 and right 50 make a width of 40.
    // For a child window the menu argument carries the control id.
    HWND h = ::CreateWindowExW(exStyle, className, windowName, style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, parent ? parent->m_hWnd : nullptr,
                               reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), AfxGetInstanceHandle(), param);
    ce::ui::SetCreationHook(nullptr, nullptr);
    return h != nullptr;
}

BOOL CWnd::Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT &r, CWnd *parent, UINT id) {
    return CreateEx(0, className, windowName, style | WS_CHILD, r, parent, id);
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    // Saved in a local, because messages nest and because restoring must not need the object.
    Current saved = t_current;
    t_current = Current{m_hWnd, msg, wp, lp};
    LRESULT result = 0;
    // `this` may be gone once OnWndMsg returns (a window that deletes itself at WM_NCDESTROY).
    if (!OnWndMsg(msg, wp, lp, &result)) result = DefWindowProc(msg, wp, lp);
    t_current = saved;
    return result;
}

// Returns whether someone answered. FALSE makes WindowProc pass the message to the old procedure.
BOOL CWnd::OnWndMsg(UINT msg, WPARAM wp, LPARAM lp, LRESULT *result) {
    *result = 0;
    if (msg == WM_COMMAND) return OnCommand(wp, lp);
    if (msg == WM_NOTIFY) return OnNotify(wp, lp, result);
    ce::fw::Call call{msg, wp, lp, nullptr, result};
    return Dispatch(this, EntryKind::Message, msg, 0, call);
}

BOOL CWnd::OnCommand(WPARAM wp, LPARAM lp) {
    auto ctl = reinterpret_cast<HWND>(lp);
    // Menu commands carry no control handle. For a control, its own object is asked first, and the
    // parent's map is used only if that declines.
    if (ctl) {
        CWnd *child = FromHandle(ctl);
        if (child && child != this && child->OnChildNotify(WM_COMMAND, wp, lp, nullptr)) return TRUE;
    }
    LRESULT ignored = 0;
    ce::fw::Call call{WM_COMMAND, wp, lp, nullptr, &ignored};
    // The high word is the notification code and the low word the id: a click on OK gives code 0
    // and id 1, which matches the entry for IDOK.
    return Dispatch(this, EntryKind::Command, HIWORD(wp), LOWORD(wp), call);
}

// Offers the notification to the sender's object first, then to this window's map under the
// sender's real control id. In the demo, a list with id 1004 is named in hwndFrom while idFrom
// says 4; the entry for 1004 is the one that runs.
BOOL CWnd::OnNotify(WPARAM wp, LPARAM lp, LRESULT *result) {
    auto hdr = reinterpret_cast<NMHDR *>(lp);
    if (!hdr) return FALSE;
    CWnd *child = FromHandle(hdr->hwndFrom);
    if (child && child != this && child->OnChildNotify(WM_NOTIFY, wp, lp, result)) return TRUE;
    // The sender's control id names the entry (a notification may carry another id in idFrom).
    int id = hdr->hwndFrom && ::IsWindow(hdr->hwndFrom) ? ::GetDlgCtrlID(hdr->hwndFrom) : static_cast<int>(hdr->idFrom);
    *result = 0;
    ce::fw::Call call{WM_NOTIFY, wp, lp, hdr, result};
    return Dispatch(this, EntryKind::Notify, hdr->code, static_cast<UINT>(id), call);
}

BOOL CWnd::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT *result) {
    LRESULT local = 0;
    // OnCommand passes no result, so the handler gets a local one to write to.
    if (!result) result = &local;
    if (msg == WM_COMMAND) {
        ce::fw::Call call{msg, wp, lp, nullptr, result};
        return Dispatch(this, EntryKind::CommandReflect, HIWORD(wp), 0, call);
    }
    if (msg == WM_NOTIFY) {
        auto hdr = reinterpret_cast<NMHDR *>(lp);
        if (!hdr) return FALSE;
        *result = 0;
        ce::fw::Call call{msg, wp, lp, hdr, result};
        return Dispatch(this, EntryKind::NotifyReflect, hdr->code, 0, call);
    }
    return FALSE;
}

BOOL CWnd::PreTranslateMessage(MSG *) { return FALSE; }

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    // CallWindowProcW is needed because the stored value may be a special handle and not a plain
    // function address.
    if (m_pfnSuper) return ::CallWindowProcW(m_pfnSuper, m_hWnd, msg, wp, lp);
    return ::DefWindowProcW(m_hWnd, msg, wp, lp);
}

// Repeats the message with the values it arrived with; changes a handler made to its own
// parameters have no effect here.
LRESULT CWnd::Default() {
    const Current &c = t_current;
    return DefWindowProc(c.msg, c.wp, c.lp);
}

// The returned structure is per thread and is overwritten by the next call. Its time is that of
// this call, and its point is in screen coordinates.
const MSG *CWnd::GetCurrentMessage() {
    thread_local MSG msg;
    const Current &c = t_current;
    DWORD pos = ::GetMessagePos();
    msg = MSG{c.hwnd, c.msg, c.wp, c.lp, ::GetTickCount(), POINT{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)}};
    return &msg;
}

void CWnd::OnNcDestroy() {
    // Kept because m_hWnd is cleared below. The old procedure gets the message first, while the
    // binding still stands, and PostNcDestroy comes last because the object may not exist after
    // it.
    HWND h = m_hWnd;
    Default();
    // The window is gone: the object lets go of it, then may delete itself.
    Unbind(h, this);
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    PostNcDestroy();
}

// TRUE moves data from the controls to the members, FALSE the other way. One failed item makes the
// whole result FALSE, though the remaining items are still exchanged.
BOOL CWnd::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return dx.m_failed ? FALSE : TRUE;
}

void CWnd::GetWindowText(CString &out) const {
    int n = ::GetWindowTextLengthW(m_hWnd);
    // One extra character for the terminator; the string is then cut to what was really copied,
    // which is empty on failure.
    std::u16string buf(static_cast<size_t>(n) + 1, u'\0');
    int got = ::GetWindowTextW(m_hWnd, buf.data(), n + 1);
    buf.resize(static_cast<size_t>(got > 0 ? got : 0));
    out = CString(std::u16string_view(buf));
}

// Returns the object of the window that had the focus before, or null if that window has none.
CWnd *CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

HICON CWnd::GetIcon(BOOL big) const { return reinterpret_cast<HICON>(SendMessage(WM_GETICON, big ? ICON_BIG : ICON_SMALL)); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
    DWORD s = GetStyle();
    // A bit named in both arguments ends up set. Style 5 with remove 4 and add 2 becomes 3.
    DWORD n = (s & ~remove) | add;
    if (n == s) return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(n));
    return TRUE;
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
    if (!caption) caption = AfxGetApp() ? AfxGetApp()->m_pszAppName : u"";
    return ::MessageBoxW(m_hWnd, text, caption, type);
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
ON_WM_NCDESTROY()
END_MESSAGE_MAP()

// ---- dialog data exchange ----
void DDX_Control(CDataExchange *dx, int id, CWnd &control) {
    // Makes a repeated exchange harmless: the first pass binds the control and later ones leave
    // it.
    if (control.m_hWnd) return;
    if (!control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd)) dx->m_failed = true;
}

// Saving reads the control into the string, otherwise the string is written to the control. A
// missing control fails the exchange and leaves the string unchanged.
void DDX_Text(CDataExchange *dx, int id, CString &value) {
    HWND h = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (!h) {
        dx->m_failed = true;
        return;
    }
    if (dx->m_bSaveAndValidate) {
        int n = ::GetWindowTextLengthW(h);
        std::u16string buf(static_cast<size_t>(n) + 1, u'\0');
        int got = ::GetWindowTextW(h, buf.data(), n + 1);
        buf.resize(static_cast<size_t>(got > 0 ? got : 0));
        value = CString(std::u16string_view(buf));
    } else {
        ::SetWindowTextW(h, value);
    }
}

// ---- dialogs ----
namespace {

// Takes part only for messages to the dialog or its descendants. The dialog comes last in the
// climb, so a child can claim a key before the dialog's keyboard handling sees it. Returning true
// means the message is used up.
bool ModalFilter(MSG *msg, void *ctx) {
    auto *dlg = static_cast<CDialog *>(ctx);
    HWND top = dlg->m_hWnd;
    if (!top || (msg->hwnd != top && !::IsChild(top, msg->hwnd))) return false;
    // Innermost object first, up to the dialog.
    for (HWND h = msg->hwnd; h; h = ::GetParent(h)) {
        if (CWnd *w = CWnd::FromHandle(h))
            if (w->PreTranslateMessage(msg)) return true;
        if (h == top) break;
    }
    return false;
}

}  // namespace

INT_PTR CDialog::DoModal() {
    // One object can stand for only one window, so a second call while it is open fails.
    if (m_hWnd) return -1;
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    // Binds this object while the dialog is being created, so that WM_INITDIALOG already finds it
    // and OnInitDialog can run before the modal loop starts.
    ce::ui::SetCreationHook(&SubclassNow, this);
    HWND dlg = ::CreateDialogParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_nIDHelp), owner, &FwDlgProc,
                                    reinterpret_cast<LPARAM>(this));
    ce::ui::SetCreationHook(nullptr, nullptr);
    if (!dlg) {
        // Made and destroyed again while initialising: the object let go of it at WM_NCDESTROY.
        return -1;
    }
    // Blocks until the dialog ends and gives back the code passed to EndDialog.
    return ce::ui::RunModalLoop(dlg, owner, &ModalFilter, this);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // A failed exchange keeps the dialog open.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

// This is where Tab, Enter and Escape get their dialog meaning. TRUE means the message has already
// been processed and must not be dispatched again.
BOOL CDialog::PreTranslateMessage(MSG *msg) { return ::IsDialogMessageW(m_hWnd, msg); }

// Posts a Tab key, so the focus moves only once the message loop hands it to PreTranslateMessage,
// not before this returns.
void CDialog::NextDlgCtrl() const { ::PostMessageW(m_hWnd, WM_KEYDOWN, VK_TAB, 1); }

BEGIN_MESSAGE_MAP(CDialog, CWnd)
CE_FW_MSG(WM_INITDIALOG, *c.result = CE_FW_SELF(s)->OnInitDialog())
ON_COMMAND(IDOK, &CDialog::OnOkCommand)
ON_COMMAND(IDCANCEL, &CDialog::OnCancelCommand)
END_MESSAGE_MAP()

// ---- controls ----
void CListBox::GetText(int i, CString &out) const {
    int n = GetTextLen(i);
    // A negative length means there is no such row, and the result is an empty string.
    if (n < 0) {
        out.Empty();
        return;
    }
    std::u16string buf(static_cast<size_t>(n) + 1, u'\0');
    SendMessage(LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<size_t>(n));
    out = CString(std::u16string_view(buf));
}

int CListCtrl::InsertColumn(int col, LPCWSTR heading, int format, int width, int subItem) {
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_FMT;
    c.fmt = format;
    c.pszText = const_cast<LPWSTR>(heading);
    // A negative width or subItem is left out of the mask, so the control chooses its own value.
    if (width >= 0) {
        c.mask |= LVCF_WIDTH;
        c.cx = width;
    }
    if (subItem >= 0) {
        c.mask |= LVCF_SUBITEM;
        c.iSubItem = subItem;
    }
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(col), reinterpret_cast<LPARAM>(&c)));
}

int CListCtrl::InsertItem(int row, LPCWSTR text) {
    LVITEMW it{};
    it.mask = LVIF_TEXT;
    it.iItem = row;
    it.pszText = const_cast<LPWSTR>(text);
    return InsertItem(&it);
}

BOOL CListCtrl::SetItemText(int row, int sub, LPCWSTR text) {
    LVITEMW it{};
    it.iSubItem = sub;
    it.pszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it)));
}

CString CListCtrl::GetItemText(int row, int sub) const {
    // Grows the buffer until the text fits.
    for (int size = 256;; size *= 4) {
        std::u16string buf(static_cast<size_t>(size), u'\0');
        LVITEMW it{};
        it.iSubItem = sub;
        it.pszText = buf.data();
        it.cchTextMax = size;
        int n = static_cast<int>(SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it)));
        // A count of size - 1 may mean cut text, so 255 characters from a buffer of 256 lead to
        // another try with 1024, while 254 are taken as complete. Growth stops at 4194304
        // characters, and the text is then cut.
        if (n < size - 1 || size >= (1 << 22)) {
            buf.resize(static_cast<size_t>(std::max(0, std::min(n, size - 1))));
            return CString(std::u16string_view(buf));
        }
    }
}

BOOL CListCtrl::SetItemData(int row, DWORD_PTR data) {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    it.lParam = static_cast<LPARAM>(data);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
}

DWORD_PTR CListCtrl::GetItemData(int row) const {
    // Starts as zero, so a request the control does not fill in yields 0.
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    return static_cast<DWORD_PTR>(it.lParam);
}

BOOL CListCtrl::SetItemState(int row, UINT state, UINT mask) {
    LVITEMW it{};
    it.state = state;
    // Only the bits in the mask change: a state of 0 with a mask of LVIS_SELECTED clears the
    // selection and leaves the focus bit alone.
    it.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it)));
}

BOOL CListCtrl::GetSubItemRect(int row, int sub, int kind, CRect &r) const {
    // The rectangle is also the input: left carries the kind of area and top the column, and the
    // control overwrites both with the answer.
    r = CRect(kind, sub, 0, 0);
    return static_cast<BOOL>(SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)));
}

BOOL CListCtrl::GetItemRect(int row, LPRECT r, UINT kind) const {
    if (!r) return FALSE;
    r->left = static_cast<LONG>(kind);
    return static_cast<BOOL>(SendMessage(LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(r)));
}

CHeaderCtrl *CListCtrl::GetHeaderCtrl() {
    auto h = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
    if (!h) return nullptr;
    // The same member is returned at each call, so an earlier pointer follows the latest handle.
    m_header.m_hWnd = h;  // not bound: the header needs no object of its own
    return &m_header;
}

HTREEITEM CTreeCtrl::InsertItem(LPCWSTR text, HTREEITEM parent, HTREEITEM after) {
    TVINSERTSTRUCTW ins{};
    ins.hParent = parent;
    ins.hInsertAfter = after;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = const_cast<LPWSTR>(text);
    return InsertItem(&ins);
}

CString CTreeCtrl::GetItemText(HTREEITEM item) const {
    for (int size = 256;; size *= 4) {
        std::u16string buf(static_cast<size_t>(size), u'\0');
        TVITEMW it{};
        it.mask = TVIF_TEXT;
        it.hItem = item;
        it.pszText = buf.data();
        it.cchTextMax = size;
        if (!SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return CString();
        // Unlike the list's text message, this one reports only success, so the length is found by
        // looking for the terminator. A full buffer leads to a larger try.
        size_t n = std::u16string_view(buf.c_str()).size();
        if (static_cast<int>(n) < size - 1 || size >= (1 << 22)) {
            buf.resize(n);
            return CString(std::u16string_view(buf));
        }
    }
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, LPCWSTR text) {
    TVITEMW it{};
    it.mask = TVIF_TEXT;
    it.hItem = item;
    it.pszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
    TVITEMW it{};
    it.mask = TVIF_PARAM;
    it.hItem = item;
    SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    return static_cast<DWORD_PTR>(it.lParam);
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
    TVITEMW it{};
    it.mask = TVIF_PARAM;
    it.hItem = item;
    it.lParam = static_cast<LPARAM>(data);
    return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
}

BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) {
    TVITEMW it{};
    it.mask = TVIF_STATE;
    it.hItem = item;
    it.state = state;
    it.stateMask = mask;
    return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
}

BOOL CTreeCtrl::GetCheck(HTREEITEM item) const {
    // The check box is a state image whose index sits from bit 12 up: 0x2000 >> 12 is 2, ticked.
    // Index 1 is an empty box and 0 no box at all; both give FALSE.
    return ((GetItemState(item, TVIS_STATEIMAGEMASK) >> 12) == 2) ? TRUE : FALSE;
}

BOOL CTreeCtrl::SetCheck(HTREEITEM item, BOOL check) {
    return SetItemState(item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), TVIS_STATEIMAGEMASK);
}

HTREEITEM CTreeCtrl::HitTest(CPoint pt, UINT *flags) const {
    TVHITTESTINFO hi{};
    hi.pt = pt;
    auto item = reinterpret_cast<HTREEITEM>(SendMessage(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)));
    // Tells which part of the item was hit, such as its check box, which the item handle alone
    // cannot show.
    if (flags) *flags = hi.flags;
    return item;
}

BOOL CTreeCtrl::GetItemRect(HTREEITEM item, LPRECT r, BOOL textOnly) const {
    if (!r) return FALSE;
    // The message expects the item handle at the start of the rectangle it fills. An 8-byte handle
    // covers both left and top, and memcpy avoids writing a pointer through a LONG field.
    std::memcpy(r, &item, sizeof item);
    return static_cast<BOOL>(SendMessage(TVM_GETITEMRECT, static_cast<WPARAM>(textOnly), reinterpret_cast<LPARAM>(r)));
}

// ---- application ----
namespace {
std::mutex g_appLock;
CWinApp *g_app = nullptr;
}  // namespace

CWinApp::CWinApp(LPCWSTR appName) {
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName.c_str();
    }
    std::lock_guard lk(g_appLock);
    // The newest object becomes the current one and remembers its predecessor, which takes over
    // again when this one is destroyed.
    m_previous = g_app;
    g_app = this;
}

CWinApp::~CWinApp() {
    std::lock_guard lk(g_appLock);
    // Walks the links themselves, so the head needs no special case and objects may go in any
    // order. With C over B over A, removing B makes C point to A.
    for (CWinApp **p = &g_app; *p; p = &(*p)->m_previous)
        if (*p == this) {
            *p = m_previous;
            break;
        }
}

int CWinApp::Run() {
    MSG msg;
    // Ends on 0 for WM_QUIT and also on -1 for an error.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        bool handled = false;
        // Offers the message to the target's object and then to each ancestor's, until one uses it
        // up.
        for (HWND h = msg.hwnd; h && !handled; h = ::GetParent(h))
            if (CWnd *w = CWnd::FromHandle(h)) handled = w->PreTranslateMessage(&msg) != FALSE;
        if (!handled) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return ExitInstance();
}

CWinApp *AfxGetApp() {
    std::lock_guard lk(g_appLock);
    return g_app;
}

HINSTANCE AfxGetInstanceHandle() {
    CWinApp *app = AfxGetApp();
    return app ? app->m_hInstance : nullptr;
}

CWnd *AfxGetMainWnd() {
    CWinApp *app = AfxGetApp();
    return app ? app->m_pMainWnd : nullptr;
}

int AfxWinMain(HINSTANCE instance, LPCWSTR commandLine) {
    CWinApp *app = AfxGetApp();
    // The application object has to be constructed before this is called.
    if (!app) return -1;
    app->m_hInstance = instance ? instance : reinterpret_cast<HINSTANCE>(::GetModuleHandleW(nullptr));
    app->m_cmdLine = commandLine ? commandLine : u"";
    // Points into the object's own copy, so the caller's string need not outlive the call.
    app->m_lpCmdLine = app->m_cmdLine.c_str();
    if (!app->m_pszAppName) {
        // The program's file name without folder and extension.
        WCHAR path[260] = {};
        ::GetModuleFileNameW(nullptr, path, 260);
        // A path ending in "\FwDemo.exe" gives "FwDemo". A name whose last dot is its first
        // character is kept whole.
        std::u16string name(path);
        size_t slash = name.find_last_of(u"\\/");
        if (slash != std::u16string::npos) name.erase(0, slash + 1);
        size_t dot = name.rfind(u'.');
        if (dot != std::u16string::npos && dot > 0) name.erase(dot);
        app->m_appName = name;
        app->m_pszAppName = app->m_appName.c_str();
    }
    // FALSE from InitInstance skips the message loop but still runs ExitInstance, whose value is
    // returned.
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
    CWinApp *app = AfxGetApp();
    // Without a main window the box has no owner; without an application name the caption is
    // empty.
    CWnd *main = app ? app->m_pMainWnd : nullptr;
    LPCWSTR caption = app && app->m_pszAppName ? app->m_pszAppName : u"";
    return ::MessageBoxW(main ? main->m_hWnd : nullptr, text, caption, type);
}

// ---- strings ----
int CString::CompareNoCase(LPCWSTR s) const {
    std::u16string a = s_, b = s ? s : u"";
    // Folds only a to z, so accented letters still differ by case. A null argument compares as an
    // empty string.
    auto up = [](std::u16string &x) {
        for (auto &c : x)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    };
    up(a);
    up(b);
    return a.compare(b);
}

int CString::Find(WCHAR c, int start) const {
    // A negative start counts as 0 here, while the substring search below returns -1 for it.
    if (start < 0) start = 0;
    size_t at = s_.find(c, static_cast<size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCWSTR sub, int start) const {
    if (!sub || start < 0) return -1;
    size_t at = s_.find(sub, static_cast<size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

CString CString::Mid(int first, int n) const {
    size_t f = Clip(first);
    // A negative count means up to the end. On "modem", Mid(1, 3) gives "ode" and Mid(3, 10) gives
    // "em". The subtraction relies on Clip never going past the length.
    size_t len = n < 0 ? s_.size() - f : std::min(static_cast<size_t>(n), s_.size() - f);
    return CString(std::u16string_view(s_).substr(f, len));
}

CString &CString::TrimLeft() {
    size_t i = 0;
    while (i < s_.size() && (s_[i] == u' ' || s_[i] == u'\t' || s_[i] == u'\r' || s_[i] == u'\n')) ++i;
    s_.erase(0, i);
    return *this;
}

CString &CString::TrimRight() {
    while (!s_.empty() && (s_.back() == u' ' || s_.back() == u'\t' || s_.back() == u'\r' || s_.back() == u'\n'))
        s_.pop_back();
    return *this;
}

CString &CString::MakeUpper() {
    for (auto &c : s_)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return *this;
}

CString &CString::MakeLower() {
    for (auto &c : s_)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return *this;
}

void CString::Format(LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FormatV(fmt, ap);
    va_end(ap);
}

void CString::FormatV(LPCWSTR fmt, va_list ap) {
    if (!fmt) {
        s_.clear();
        return;
    }
    for (size_t size = 256;; size *= 4) {
        std::u16string buf(size, u'\0');
        va_list copy;
        // Formatting uses up the argument list, so each try needs its own copy.
        va_copy(copy, ap);
        int n = _vsnwprintf(buf.data(), size, fmt, copy);
        va_end(copy);
        // A count equal to the size leaves no room for the terminator and also leads to a retry.
        // The text is built apart from s_, so an argument may point into this very string.
        if (n >= 0 && static_cast<size_t>(n) < size) {
            buf.resize(static_cast<size_t>(n));
            s_ = std::move(buf);
            return;
        }
        if (size >= (1u << 24)) {  // cut at 16 M characters
            buf.resize(size - 1);
            s_ = std::move(buf);
            return;
        }
    }
}

// Fills up with null characters to the length asked for. The pointer holds until the string
// changes, and ReleaseBuffer is needed afterwards to set the real length.
LPWSTR CString::GetBuffer(int minLength) {
    if (minLength > 0 && s_.size() < static_cast<size_t>(minLength)) s_.resize(static_cast<size_t>(minLength));
    return s_.data();
}

void CString::ReleaseBuffer(int newLength) {
    // A negative length means up to the first null: after GetBuffer(260) and writing "abc", the
    // length becomes 3. A given length can shorten the string but not extend it.
    size_t n = newLength < 0 ? std::u16string_view(s_.c_str()).size() : std::min(static_cast<size_t>(newLength), s_.size());
    s_.resize(n);
}

// ---- files ----
CFile::~CFile() { Close(); }

BOOL CFile::Open(LPCWSTR name, UINT flags, CFileException *error) {
    // Lets one object open several files in turn; the earlier handle would be lost otherwise.
    Close();
    // The flags are tested in order, so read-write wins over write, and neither means read.
    DWORD access = (flags & modeReadWrite) ? GENERIC_READ | GENERIC_WRITE : (flags & modeWrite) ? GENERIC_WRITE : GENERIC_READ;
    DWORD share = (flags & shareExclusive) ? 0 : (flags & shareDenyWrite) ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    // modeCreate alone empties an existing file; with modeNoTruncate its content is kept. Without
    // modeCreate the file must exist.
    DWORD disposition = (flags & modeCreate) ? ((flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS) : OPEN_EXISTING;
    m_hFile = ::CreateFileW(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        if (error) error->m_lOsError = ::GetLastError();
        return FALSE;
    }
    return TRUE;
}

UINT CFile::Read(void *buffer, UINT count) {
    DWORD got = 0;
    if (m_hFile == INVALID_HANDLE_VALUE || !buffer) return 0;
    // A result of 0 stands for the end of the file as well as for a failure.
    if (!::ReadFile(m_hFile, buffer, count, &got, nullptr)) return 0;
    return got;
}

BOOL CFile::Write(const void *buffer, UINT count) {
    DWORD put = 0;
    if (m_hFile == INVALID_HANDLE_VALUE) return FALSE;
    // A partial write counts as a failure.
    return ::WriteFile(m_hFile, buffer, count, &put, nullptr) && put == count;
}

ULONGLONG CFile::GetLength() const {
    if (m_hFile == INVALID_HANDLE_VALUE) return 0;
    DWORD high = 0;
    DWORD low = ::GetFileSize(m_hFile, &high);
    // This low half can also belong to a real size, so the last error decides. A high half of 1
    // with a low half of 0 gives 4294967296.
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return 0;
    return (static_cast<ULONGLONG>(high) << 32) | low;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (m_hFile == INVALID_HANDLE_VALUE) return 0;
    // The offset travels in two halves, and `high` comes back with the upper half of the new
    // position. An offset of 0x100000002 is sent as 1 and 2.
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = ::SetFilePointer(m_hFile, static_cast<LONG>(offset & 0xFFFFFFFF), &high, from);
    return (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
}

void CFile::Close() {
    if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
    // The reset makes a second Close harmless, such as the one in the destructor after an explicit
    // call.
    m_hFile = INVALID_HANDLE_VALUE;
}

// ---- resolution-aware layout ----
namespace {
// One setting for the whole process, off at first; being atomic, it can be read and set from
// different threads.
std::atomic<bool> g_resolutionAware{false};
}  // namespace

bool ce::fw::IsResolutionAware() { return g_resolutionAware; }
void ce::fw::SetResolutionAware(bool on) { g_resolutionAware = on; }
BOOL ce::fw::RelayoutDialog(HWND dlg, int templateId) {
    return ce::ui::RelayoutDialog(AfxGetInstanceHandle(), dlg, templateId);
}
