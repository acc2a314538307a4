// The UI driver for tests (ce/ui_driver.h).
#include "ce/ui_driver.h"

#include <algorithm>
#include <cstring>

#include "ce/kernel.h"
#include "ce/ui.h"
#include "ui_internal.h"

namespace ce::ui {

namespace {

// The buffer holds one unit more than the reported length, for the terminator GetWindowTextW
// writes. The string is then cut to the count really copied, so a text that shrank between the two
// calls leaves no trailing nulls, and a failed read gives an empty string.
std::u16string WindowText(HWND h) {
    int n = GetWindowTextLengthW(h);
    std::u16string s(static_cast<size_t>(n) + 1, u'\0');
    int got = GetWindowTextW(h, s.data(), n + 1);
    s.resize(static_cast<size_t>(got > 0 ? got : 0));
    return s;
}

// The buffer starts zeroed, so an item whose text is not filled in reads as empty. With 512 units
// and the terminator, at most 511 characters of a label come back.
std::u16string TreeText(HWND tree, HTREEITEM item) {
    WCHAR buf[512] = {};
    TVITEMW it{};
    it.mask = TVIF_TEXT;
    it.hItem = item;
    it.pszText = buf;
    it.cchTextMax = 512;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    return buf;
}

// Each coordinate keeps its low 16 bits: x = -4 travels as 0xFFFC, which the receiver has to read
// as a signed word.
LPARAM Point(POINT p) { return MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)); }

}  // namespace

// The windows are scanned before the time is checked, so a timeout of 0 still looks once. The
// unsigned subtraction holds when the tick count wraps: start 0xFFFFFFF0 and now 0x10 give 32 ms.
HWND Driver::WaitForWindow(std::u16string_view caption, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        for (HWND h : TopLevelWindows(true))
            if (WindowText(h) == caption) return h;
        if (GetTickCount() - start >= timeoutMs) return nullptr;
        Sleep(10);
    }
}

HWND Driver::Item(int id) const { return GetDlgItem(top_, id); }

// Posts a marker behind the messages already in the window's queue and waits for its event. Posted
// messages are read oldest first, so the earlier ones have been taken by then.
bool Driver::Sync() const {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return false;
    bool ok = PostMessageW(top_, kSyncMessage, 0, reinterpret_cast<LPARAM>(ev)) != FALSE;
    // A window that goes away drops the message: look again every 100 ms.
    while (ok && WaitForSingleObject(ev, 100) != WAIT_OBJECT_0) ok = IsWindow(top_) != FALSE;
    CloseHandle(ev);
    // A window that has gone counts as success, since a key or click may rightly close it. False
    // is left for a post that failed while the window still stands.
    return ok || !IsWindow(top_);
}

// Both messages are sent, not posted, so the control's procedure has run for them when this
// returns. True means the press was delivered, not that the control acted on it.
bool Driver::ClickAt(int id, POINT client) const {
    HWND c = Item(id);
    if (!c || !IsWindowEnabled(c) || !IsWindowVisible(c)) return false;
    SendMessageW(c, WM_LBUTTONDOWN, 1, Point(client));
    // The press itself may destroy the control, so the handle is tested again before the release.
    if (IsWindow(c)) SendMessageW(c, WM_LBUTTONUP, 0, Point(client));
    return true;
}

bool Driver::Click(int id) const {
    HWND c = Item(id);
    RECT r{};
    if (!c || !GetClientRect(c, &r)) return false;
    return ClickAt(id, POINT{(r.right - r.left) / 2, (r.bottom - r.top) / 2});
}

bool Driver::ClickCell(int id, int row, int col) const {
    HWND c = Item(id);
    // LVM_GETSUBITEMRECT reads its input from the rectangle it fills: the part wanted in `left`,
    // the sub-item in `top`.
    RECT r{LVIR_LABEL, col, 0, 0};
    if (!c || !SendMessageW(c, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r))) return false;
    return ClickAt(id, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

// Walks one level for each name: "A/B" searches the roots for A, then A's children for B. The
// first of several equal siblings wins, an empty path gives null, and a label with a slash in it
// cannot be reached.
HTREEITEM Driver::TreeItem(int id, std::u16string_view path) const {
    HWND c = Item(id);
    if (!c) return nullptr;
    HTREEITEM parent = nullptr;
    while (!path.empty()) {
        size_t slash = path.find(u'/');
        std::u16string_view name = path.substr(0, slash);
        // Without the npos test, npos + 1 would wrap to 0, substr would give back the whole path
        // and the loop would not end.
        path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
        auto item = reinterpret_cast<HTREEITEM>(
            SendMessageW(c, TVM_GETNEXTITEM, parent ? TVGN_CHILD : TVGN_ROOT, reinterpret_cast<LPARAM>(parent)));
        while (item && TreeText(c, item) != name)
            item = reinterpret_cast<HTREEITEM>(SendMessageW(c, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)));
        if (!item) return nullptr;
        parent = item;
    }
    return parent;
}

namespace {
// The label rectangle of a tree item, scrolled into view.
bool TreeLabel(HWND tree, HTREEITEM item, RECT *r) {
    // An item that is scrolled out or under a closed parent has no rectangle to give, so it is
    // brought into view first.
    SendMessageW(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item));
    static_assert(sizeof(HTREEITEM) <= sizeof(RECT));
    *r = RECT{};
    // TVM_GETITEMRECT takes the item handle in the first bytes of the rectangle it then
    // overwrites. The TRUE below asks for the label alone, not the whole row.
    std::memcpy(r, &item, sizeof item);
    return SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(r)) != 0;
}
}  // namespace

bool Driver::ClickTreeItem(int id, std::u16string_view path) const {
    HTREEITEM item = TreeItem(id, path);
    RECT r;
    if (!item || !TreeLabel(Item(id), item, &r)) return false;
    // Cells are 8 pixels wide, so 4 pixels in is the middle of the label's first cell.
    return ClickAt(id, POINT{r.left + 4, (r.top + r.bottom) / 2});
}

// With a label at x = 40 the click lands at 40 - 24 + 4 = 20, inside the cell from 16 to 23 that
// holds the "x".
bool Driver::TickTreeItem(int id, std::u16string_view path) const {
    HTREEITEM item = TreeItem(id, path);
    RECT r;
    if (!item || !TreeLabel(Item(id), item, &r)) return false;
    // "[x] " stands in the four cells before the label: the middle of "[x]".
    return ClickAt(id, POINT{r.left - 3 * 8 + 4, (r.top + r.bottom) / 2});
}

bool Driver::Scroll(int id, int request) const {
    HWND c = Item(id);
    if (!c || !IsWindowEnabled(c) || !IsWindowVisible(c)) return false;
    SendMessageW(c, WM_VSCROLL, MAKEWPARAM(request, 0), 0);
    return true;
}

bool Driver::ChooseListItem(int id, int row) const {
    HWND c = Item(id);
    RECT r{};
    if (!c || !GetClientRect(c, &r) || row < 0 || row >= static_cast<int>(SendMessageW(c, LB_GETCOUNT, 0, 0)))
        return false;
    // The frame takes two of the 16-pixel rows: a client height of 96 shows 6 - 2 = 4 items.
    const int rows = std::max(1, static_cast<int>((r.bottom - r.top) / 16) - 2);
    int top = static_cast<int>(SendMessageW(c, LB_GETTOPINDEX, 0, 0));
    if (row < top || row >= top + rows) {
        top = row;
        SendMessageW(c, LB_SETTOPINDEX, static_cast<WPARAM>(row), 0);
    }
    // The added 1 skips the upper frame row: row 5 with top 3 gives 16 * 3 + 8 = 56, the middle of
    // the fourth cell row.
    return ClickAt(id, POINT{(r.right - r.left) / 2, 16 * (row - top + 1) + 8});
}

bool Driver::ChooseComboItem(int id, int row) const {
    HWND c = Item(id);
    RECT r{};
    if (!c || !GetClientRect(c, &r)) return false;
    const LONG x = (r.right - r.left) / 2;
    // The box is clicked only while its list is closed, because the item click below needs it
    // open. Row 0 then lies at y = 40.
    if (!SendMessageW(c, CB_GETDROPPEDSTATE, 0, 0) && !ClickAt(id, POINT{x, 8})) return false;
    // The open list: a frame row below the box, then one row per item.
    return ClickAt(id, POINT{x, 16 * (row + 2) + 8});
}

bool Driver::CaptionOk() const { return PressCaptionOk(top_) != FALSE; }

bool Driver::Focus(int id) const {
    HWND c = Item(id);
    if (!c) return false;
    // A press outside every row or item: the control takes the focus only.
    SendMessageW(c, WM_LBUTTONDOWN, 1, MAKELPARAM(0x7FFF, 0x7FFF));
    // The press may have destroyed the control; a thread id of 0 shows that. The result does not
    // tell whether the focus moved.
    return GetWindowThreadProcessId(c, nullptr) != 0;
}

bool Driver::Press(UINT vk) const { return PressKey(top_, vk) && Sync(); }

// One Sync covers the whole text. When a character fails, those before it have already been
// delivered.
bool Driver::Type(std::u16string_view text) const {
    for (char16_t ch : text)
        if (!TypeChar(top_, ch)) return false;
    return Sync();
}

std::u16string Driver::Text(int id) const {
    HWND c = Item(id);
    return c ? WindowText(c) : std::u16string();
}

bool Driver::Enabled(int id) const {
    HWND c = Item(id);
    return c && IsWindowEnabled(c);
}

bool Driver::Visible(int id) const {
    HWND c = Item(id);
    return c && IsWindowVisible(c);
}

// GetFocus would answer for the calling thread, so the focus is read from the queue of the
// window's own thread.
HWND Driver::FocusWindow() const {
    std::lock_guard lk(detail::UiLock());
    detail::Window *w = detail::FindLocked(top_);
    return w && w->queue ? w->queue->focus : nullptr;
}

// A missing control gives -1, which keeps it apart from an empty list with 0 rows.
int Driver::Rows(int id) const {
    HWND c = Item(id);
    return c ? static_cast<int>(SendMessageW(c, LVM_GETITEMCOUNT, 0, 0)) : -1;
}

std::u16string Driver::Cell(int id, int row, int col) const {
    HWND c = Item(id);
    if (!c) return {};
    WCHAR buf[1024] = {};
    LVITEMW it{};
    it.iSubItem = col;
    it.pszText = buf;
    it.cchTextMax = 1024;
    SendMessageW(c, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
    return buf;
}

namespace {
bool IsCombo(HWND c) {
    auto w = detail::Find(c);
    return w && w->cls && detail::ClassKey(w->cls->name) == detail::ClassKey(u"COMBOBOX");
}
}  // namespace

std::vector<std::u16string> Driver::Items(int id) const {
    HWND c = Item(id);
    std::vector<std::u16string> out;
    if (!c) return out;
    const bool combo = IsCombo(c);
    int n = static_cast<int>(SendMessageW(c, combo ? CB_GETCOUNT : LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        int len = static_cast<int>(SendMessageW(c, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, static_cast<WPARAM>(i), 0));
        // The extra unit takes the terminator the control writes. A negative length, the error
        // answer, is treated as an empty item.
        std::u16string s(static_cast<size_t>(len > 0 ? len : 0) + 1, u'\0');
        SendMessageW(c, combo ? CB_GETLBTEXT : LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(s.data()));
        s.resize(static_cast<size_t>(len > 0 ? len : 0));
        out.push_back(std::move(s));
    }
    return out;
}

// A missing control and a box with nothing selected both give -1, the value of LB_ERR and CB_ERR.
int Driver::Selection(int id) const {
    HWND c = Item(id);
    if (!c) return -1;
    return static_cast<int>(SendMessageW(c, IsCombo(c) ? CB_GETCURSEL : LB_GETCURSEL, 0, 0));
}

bool Driver::Checked(int id, std::u16string_view path) const {
    HTREEITEM item = TreeItem(id, path);
    if (!item) return false;
    auto state = static_cast<UINT>(
        SendMessageW(Item(id), TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_STATEIMAGEMASK));
    // The state image index sits in bits 12 to 15. With the standard check boxes 1 is clear and 2
    // is ticked, so 0x2000 >> 12 gives 2.
    return (state >> 12) == 2;
}

std::u16string Driver::SelectedTreeItem(int id) const {
    HWND c = Item(id);
    if (!c) return {};
    auto item = reinterpret_cast<HTREEITEM>(SendMessageW(c, TVM_GETNEXTITEM, TVGN_CARET, 0));
    return item ? TreeText(c, item) : std::u16string();
}

std::string Driver::Render() const { return RenderWindow(top_); }

}  // namespace ce::ui
