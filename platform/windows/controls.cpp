// The built-in controls: edit, list box, push button and progress bar. Each
// keeps its state in the window (ControlState) and draws itself as text.
#include <algorithm>
#include <cstring>

#include "ce/commctrl.h"
#include "ce/kernel.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

// ---- edit ----
class EditState : public ControlState {
public:
    // Counted in UTF-16 units and tested as each character is typed. Lowering it does not shorten
    // text already in the window.
    DWORD limit = 30000;
    // Set by typing and Backspace, cleared when the text is replaced by WM_SETTEXT, and
    // overwritten by EM_SETMODIFY.
    bool modified = false;
    void Render(Canvas &c, const Window &w, int left, int top, int width, int) const override {
        const bool disabled = (w.style & WS_DISABLED) != 0;
        c.Put(left, top, disabled ? u'(' : u'[');
        c.Put(left + width - 1, top, disabled ? u')' : u']');
        std::u16string shown = w.text;
        // Masks the local copy, one star per UTF-16 unit, before the text is cut to fit; the
        // window's own text stays as typed.
        if (w.style & ES_PASSWORD) shown.assign(shown.size(), u'*');
        // Two cells go to the brackets. At width 10 there is room for 8, so an 11-unit text in an
        // auto-scrolling edit is drawn from index 3 onwards.
        int room = width - 2;
        // An auto-scrolling edit shows the end of a text too long for it.
        if (room > 0 && static_cast<int>(shown.size()) > room && (w.style & ES_AUTOHSCROLL))
            shown = shown.substr(shown.size() - room);
        c.Text(left + 1, top, shown, room);
    }
};

LRESULT CALLBACK EditProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<EditState>());
        return 0;
    case WM_SETTEXT: {
        // The text is replaced first, then the flag is cleared, then EN_CHANGE goes out, so a
        // handler that asks for EM_GETMODIFY sees the new text as unmodified.
        DefWindowProcW(h, m, wp, lp);
        WithState<EditState>(h, 0, [](Window &, EditState &s) -> LRESULT {
            s.modified = false;
            return 0;
        });
        Notify(h, EN_CHANGE);
        return TRUE;
    }
    case WM_GETDLGCODE:
        // Asking for arrows and characters keeps the dialog manager from using them for navigation
        // between controls.
        return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case EM_LIMITTEXT:
        return WithState<EditState>(h, 0, [&](Window &, EditState &s) {
            // Zero asks for the largest limit instead of forbidding input.
            s.limit = wp ? static_cast<DWORD>(wp) : 0x7FFFFFFEu;
            return 0;
        });
    case EM_GETLIMITTEXT:
        return WithState<EditState>(h, 0, [&](Window &, EditState &s) { return static_cast<LRESULT>(s.limit); });
    case EM_SETREADONLY:
        return WithState<EditState>(h, FALSE, [&](Window &w, EditState &) {
            if (wp)
                w.style |= ES_READONLY;
            else
                w.style &= ~ES_READONLY;
            return TRUE;
        });
    // No selection is kept, since typing and Backspace work only at the end of the text; the
    // message is simply accepted.
    case EM_SETSEL:
        return 0;
    case EM_GETMODIFY:
        return WithState<EditState>(h, FALSE, [](Window &, EditState &s) -> LRESULT { return s.modified; });
    case EM_SETMODIFY:
        return WithState<EditState>(h, 0, [&](Window &, EditState &s) -> LRESULT {
            s.modified = wp != 0;
            return 0;
        });
    case WM_LBUTTONDOWN:
        NoteMousePos(h, lp);
        SetFocus(h);
        return 0;
    case WM_CHAR:
    // Backspace arrives both as a key press and as character 0x08. It deletes on WM_KEYDOWN, and
    // the WM_CHAR branch drops it as a control character, so one press removes one unit.
    case WM_KEYDOWN: {
        // Typing edits at the end of the text.
        bool changed = WithState<EditState>(h, FALSE, [&](Window &w, EditState &s) -> LRESULT {
            if (w.style & (ES_READONLY | WS_DISABLED)) return FALSE;
            if (m == WM_KEYDOWN) {
                if (wp != VK_BACK || w.text.empty()) return FALSE;
                w.text.pop_back();
                s.modified = true;
                return TRUE;
            }
            WCHAR ch = static_cast<WCHAR>(wp);
            // Control characters never enter the text, and a full edit refuses more: with a limit
            // of 3 and "abc" present, the next character changes nothing and sends no EN_CHANGE.
            if (ch < 0x20 || w.text.size() >= s.limit) return FALSE;
            if ((w.style & ES_NUMBER) && (ch < u'0' || ch > u'9')) return FALSE;
            w.text.push_back(ch);
            s.modified = true;
            return TRUE;
        });
        // Sent after the state callback has returned, and only for a real change; refused keys
        // stay silent.
        if (changed) Notify(h, EN_CHANGE);
        return 0;
    }
    case WM_SETFOCUS:
        Notify(h, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        Notify(h, EN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// ---- list box ----
class ListBoxState : public ControlState {
public:
    struct Item {
        std::u16string text;
        LPARAM data = 0;
    };
    std::vector<Item> items;
    // Index of the selected item, or -1 for none. Inserting and deleting items must shift it so
    // that it stays on the same item.
    int sel = -1;
    // Index of the item drawn in the first row.
    int top = 0;
    void Render(Canvas &c, const Window &w, int left, int top0, int width, int height) const override {
        // Three lines are the least that hold both frame lines and one item row. The message
        // handlers apply the same minimum of one row when they work out what is visible.
        if (height < 3) height = 3;
        c.Frame(left, top0, width, height, (w.style & WS_DISABLED) ? u'.' : u'+');
        const int rows = height - 2;
        for (int i = 0; i < rows; ++i) {
            int idx = top + i;
            if (idx >= static_cast<int>(items.size())) break;
            c.Text(left + 1, top0 + 1 + i, items[idx].text, width - 2);
            // The marker overwrites the left frame cell of the row, so it has to be drawn after
            // the frame and costs the item no width.
            if (idx == sel) c.Put(left, top0 + 1 + i, u'>');
        }
        if (top > 0) c.Put(left + width - 1, top0 + 1, u'^');
        // With 10 items, top 4 and 3 rows, 4 + 3 < 10, so both arrows show. In a list with one row
        // they share a cell, and the down arrow, drawn last, wins.
        if (top + rows < static_cast<int>(items.size())) c.Put(left + width - 1, top0 + height - 2, u'v');
    }
    Cell MarkCell(const Canvas &, const Window &, int left, int top0, int) const override { return {left, top0}; }
    std::u16string SelectedRow(const Window &) const override {
        return sel >= 0 && sel < static_cast<int>(items.size()) ? items[sel].text : std::u16string();
    }
};

// Mouse and keyboard only work out a new row; both then send LB_SETCURSEL, which stores it and
// scrolls. LB_SETCURSEL itself sends no notification, so LBN_SELCHANGE reports user input but not
// selections made by the program.
LRESULT CALLBACK ListBoxProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    using Items = ListBoxState;
    auto count = [](Items &s) { return static_cast<int>(s.items.size()); };
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<ListBoxState>());
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
        return WithState<Items>(h, LB_ERR, [&](Window &w, Items &s) -> LRESULT {
            auto text = reinterpret_cast<LPCWSTR>(lp);
            // A null string adds an empty item instead of failing.
            Items::Item it{text ? std::u16string(text) : std::u16string(), 0};
            int at;
            if (m == LB_ADDSTRING && (w.style & LBS_SORT)) {
                // The new item goes before the first one that is greater, so equal texts keep
                // their order of arrival. Adding "C" to "B", "D" stops at 1. The comparison is by
                // UTF-16 unit, which puts "Z" before "a".
                at = 0;
                while (at < count(s) && s.items[at].text <= it.text) ++at;
            } else if (m == LB_ADDSTRING || static_cast<int>(wp) == -1) {
                at = count(s);
            } else {
                // An explicit position may equal the count, which appends. LB_INSERTSTRING comes
                // here even in a sorted list and does not look for the sorted place.
                at = static_cast<int>(wp);
                if (at < 0 || at > count(s)) return LB_ERR;
            }
            s.items.insert(s.items.begin() + at, std::move(it));
            // Keeps the same item selected: with item 2 selected, an insertion at 1 makes it 3.
            // With no selection, -1 is below any position and stays.
            if (s.sel >= at) ++s.sel;
            return at;
        });
    case LB_DELETESTRING:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= count(s)) return LB_ERR;
            s.items.erase(s.items.begin() + i);
            // Deleting the selected item leaves no selection; deleting one above it moves the
            // index down, so selection 3 becomes 2 when item 1 goes.
            if (s.sel == i)
                s.sel = -1;
            else if (s.sel > i)
                --s.sel;
            // Keeps the first row on an existing item: with 3 items and top 2, a deletion leaves 2
            // items and top 1. An empty list gets 0.
            s.top = std::min(s.top, std::max(0, count(s) - 1));
            return count(s);
        });
    case LB_RESETCONTENT:
        return WithState<Items>(h, 0, [&](Window &, Items &s) -> LRESULT {
            s.items.clear();
            s.sel = -1;
            s.top = 0;
            return 0;
        });
    case LB_GETCOUNT:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT { return count(s); });
    case LB_SETCURSEL:
        return WithState<Items>(h, LB_ERR, [&](Window &w, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            // -1 is a valid request to clear the selection, yet it also returns LB_ERR below. An
            // index out of range clears the selection too.
            if (i < -1 || i >= count(s)) {
                s.sel = -1;
                return LB_ERR;
            }
            s.sel = i;
            // Keep the selection in view.
            int rows = std::max(1, CellY(w.rect.bottom) - CellY(w.rect.top) - 2);  // as drawn
            if (i >= 0 && i < s.top) s.top = i;
            // Scrolls just far enough to put the selection in the last row: with 3 rows and top 0,
            // selecting item 5 gives top 3, showing items 3 to 5.
            if (i >= s.top + rows) s.top = i - rows + 1;
            return i < 0 ? LB_ERR : i;
        });
    case LB_GETCURSEL:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT { return s.sel; });
    case LB_GETTEXTLEN:
    case LB_GETTEXT:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= count(s)) return LB_ERR;
            const auto &t = s.items[i].text;
            if (m == LB_GETTEXT) {
                auto buf = reinterpret_cast<LPWSTR>(lp);
                if (!buf) return LB_ERR;
                // Copies the terminator as well, so the caller's buffer needs one unit more than
                // the length LB_GETTEXTLEN returns.
                std::memcpy(buf, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
            }
            return static_cast<LRESULT>(t.size());
        });
    case LB_GETITEMDATA:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            // Stored data of -1 looks the same to the caller as the error result.
            return i < 0 || i >= count(s) ? LB_ERR : s.items[i].data;
        });
    case LB_SETITEMDATA:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= count(s)) return LB_ERR;
            s.items[i].data = lp;
            return LB_OKAY;
        });
    case LB_GETTOPINDEX:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT { return s.top; });
    case LB_SETTOPINDEX:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int i = static_cast<int>(wp);
            // Zero is accepted even for an empty list. The selection is left alone and may scroll
            // out of view.
            if (i < 0 || (i >= count(s) && i != 0)) return LB_ERR;
            s.top = i;
            return LB_OKAY;
        });
    case LB_FINDSTRINGEXACT:
        return WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            auto text = reinterpret_cast<LPCWSTR>(lp);
            if (!text) return LB_ERR;
            std::u16string key = ClassKey(text);
            int n = count(s);
            int start = static_cast<int>(wp);
            for (int k = 1; k <= n; ++k) {
                // The search begins after the start index, wraps, and tries the start item last:
                // with 4 items and start 2 the order is 3, 0, 1, 2. Start -1 begins at item 0. An
                // empty list never enters the loop, so the remainder never divides by zero.
                int i = ((start < 0 ? -1 : start) + k) % n;
                if (ClassKey(s.items[i].text) == key) return i;
            }
            return LB_ERR;
        });
    case WM_LBUTTONDOWN: {
        // A press on a row (below the frame line) selects it; elsewhere it only focuses.
        NoteMousePos(h, lp);
        SetFocus(h);
        const int y = GET_Y_LPARAM(lp);
        int row = static_cast<int>(WithState<Items>(h, LB_ERR, [&](Window &w, Items &s) -> LRESULT {
            const int rows = std::max(1, CellY(w.rect.bottom) - CellY(w.rect.top) - 2);
            const int line = y / 16 - 1;
            if (y < 0 || line < 0 || line >= rows) return LB_ERR;
            const int i = s.top + line;
            // A press on the item already selected, or below the last item, counts as no change
            // and so sends no notification.
            return i < count(s) && i != s.sel ? i : LB_ERR;
        }));
        if (row != LB_ERR) {
            SendMessageW(h, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
            if (GetWindowLongW(h, GWL_STYLE) & LBS_NOTIFY) Notify(h, LBN_SELCHANGE);
        }
        return 0;
    }
    case WM_KEYDOWN: {
        if (wp != VK_UP && wp != VK_DOWN && wp != VK_HOME && wp != VK_END) return 0;
        int next = static_cast<int>(WithState<Items>(h, LB_ERR, [&](Window &, Items &s) -> LRESULT {
            int n = count(s);
            if (n == 0) return LB_ERR;
            int i = s.sel;
            // Up and Down stop at the ends without wrapping, and either one selects item 0 when
            // nothing is selected.
            if (wp == VK_UP) i = i <= 0 ? 0 : i - 1;
            if (wp == VK_DOWN) i = i < 0 ? 0 : std::min(n - 1, i + 1);
            if (wp == VK_HOME) i = 0;
            if (wp == VK_END) i = n - 1;
            return i == s.sel ? LB_ERR : i;
        }));
        if (next != LB_ERR) {
            SendMessageW(h, LB_SETCURSEL, static_cast<WPARAM>(next), 0);
            if (GetWindowLongW(h, GWL_STYLE) & LBS_NOTIFY) Notify(h, LBN_SELCHANGE);
        }
        return 0;
    }
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// ---- push button ----
class ButtonState : public ControlState {
public:
    DWORD state = 0;  // BST_PUSHED
    DWORD check = BST_UNCHECKED;
    static bool IsCheckBox(const Window &w) {
        DWORD t = w.style & BS_TYPEMASK;
        return t == BS_CHECKBOX || t == BS_AUTOCHECKBOX;
    }
    std::u16string Face(const Window &w) const {
        const bool disabled = (w.style & WS_DISABLED) != 0;
        const bool def = (w.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
        std::u16string label;
        for (char16_t ch : w.text)
            if (ch != u'&') label.push_back(ch);
        // The checks run in order of precedence: a check box keeps its own face, and a disabled
        // default button shows round brackets, not the default marks.
        if (IsCheckBox(w)) return (check == BST_CHECKED ? u"[x] " : u"[ ] ") + label;
        return disabled ? u"( " + label + u" )" : def ? u"[<" + label + u">]" : u"[ " + label + u" ]";
    }
    // A push button narrower than its face loses the spaces inside its
    // brackets ("(Cancel)"); never its brackets or its label.
    static std::u16string Fitted(std::u16string face, int width) {
        // "( Cancel )" takes 10 cells; at width 8 it becomes "(Cancel)". A default face has '<' in
        // second place and is left whole. The length test keeps size - 4 from wrapping below zero.
        if (static_cast<int>(face.size()) > width && face.size() >= 4 && face[1] == u' ')
            face = face.substr(0, 1) + face.substr(2, face.size() - 4) + face.substr(face.size() - 1);
        return face;
    }
    // First cell of a push button's face: centred on the button; a face still
    // wider than the button spreads to both sides, kept inside the clip.
    static int FaceLeft(const Canvas &c, const std::u16string &face, int left, int width) {
        const int len = static_cast<int>(face.size());
        int x = left + (width - len) / 2;
        if (len <= width) return x;
        // The right edge is applied first and the left edge last, so a face wider than the clip
        // itself keeps its beginning visible.
        x = std::min(x, c.ClipRight() - len);
        return std::max(x, c.ClipLeft());
    }
    void Render(Canvas &c, const Window &w, int left, int top, int width, int) const override {
        if (IsCheckBox(w)) {
            c.Text(left, top, Face(w), width);
            return;
        }
        auto face = Fitted(Face(w), width);
        // The limit is the face's own length, not the button's width, so a face that spreads past
        // the button is not cut there.
        c.Text(FaceLeft(c, face, left, width), top, face, static_cast<int>(face.size()));
    }
    Cell MarkCell(const Canvas &c, const Window &w, int left, int top, int width) const override {
        if (IsCheckBox(w)) return {left - 1, top};
        // Must fit and place the face exactly as Render does, or the mark would drift from the
        // cell just before the drawn bracket.
        const auto face = Fitted(Face(w), width);
        return {FaceLeft(c, face, left, width) - 1, top};
    }
};

LRESULT CALLBACK ButtonProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<ButtonState>());
        return 0;
    case WM_GETDLGCODE: {
        // A check box is a button, not a push button: Enter there is the dialog's default button.
        std::lock_guard lk(UiLock());
        // The window pointer is used only while the lock is held, which lasts to the end of this
        // case. A null window is answered as a plain push button.
        Window *w = FindLocked(h);
        if (w && ButtonState::IsCheckBox(*w)) return DLGC_BUTTON;
        bool def = w && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
        return DLGC_BUTTON | (def ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
    }
    case BM_GETSTATE:
        return WithState<ButtonState>(h, 0, [&](Window &, ButtonState &s) -> LRESULT { return s.state; });
    case BM_SETSTATE:
        return WithState<ButtonState>(h, 0, [&](Window &, ButtonState &s) -> LRESULT {
            if (wp)
                s.state |= BST_PUSHED;
            else
                s.state &= ~BST_PUSHED;
            return 0;
        });
    case BM_GETCHECK:
        return WithState<ButtonState>(h, 0, [&](Window &, ButtonState &s) -> LRESULT { return s.check; });
    case BM_SETCHECK:
        return WithState<ButtonState>(h, 0, [&](Window &w, ButtonState &s) -> LRESULT {
            // Push buttons ignore the message, and any value other than BST_CHECKED is stored as
            // unchecked.
            if (ButtonState::IsCheckBox(w)) s.check = wp == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
            return 0;
        });
    case WM_LBUTTONDOWN:
        NoteMousePos(h, lp);
        SetFocus(h);
        return 0;
    case WM_LBUTTONUP:
        NoteMousePos(h, lp);
        return ButtonProc(h, BM_CLICK, 0, 0);
    case BM_SETSTYLE:
        return WithState<ButtonState>(h, 0, [&](Window &w, ButtonState &) -> LRESULT {
            // The button type lives in the low 16 bits, so only those are replaced: 0x50010001
            // with wp 0 becomes 0x50010000, keeping the window style bits above.
            w.style = (w.style & ~0xFFFFu) | (static_cast<DWORD>(wp) & 0xFFFFu);
            return 0;
        });
    case WM_CHAR:
        // Space acts as a click by falling into BM_CLICK; other characters are swallowed.
        if (wp != u' ') return 0;
        [[fallthrough]];
    case BM_CLICK:
        if (!IsWindowEnabled(h)) return 0;
        WithState<ButtonState>(h, 0, [&](Window &w, ButtonState &s) -> LRESULT {
            // Toggled before BN_CLICKED goes out, so a handler that reads BM_GETCHECK gets the new
            // value. A plain BS_CHECKBOX is not toggled; its owner sets the check.
            if ((w.style & BS_TYPEMASK) == BS_AUTOCHECKBOX) s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            return 0;
        });
        Notify(h, BN_CLICKED);
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// ---- progress bar ----
class ProgressState : public ControlState {
public:
    int low = 0, high = 100, pos = 0, step = 10;
    // The bounds may be given in reverse order, and std::clamp requires the lower one first, hence
    // the min and max.
    void Clamp() { pos = std::clamp(pos, std::min(low, high), std::max(low, high)); }
    void Render(Canvas &c, const Window &, int left, int top, int width, int) const override {
        c.Put(left, top, u'[');
        c.Put(left + width - 1, top, u']');
        int room = width - 2;
        if (room <= 0) return;
        long span = static_cast<long>(high) - low;
        // Integer division rounds down: in a range of 0 to 100 with room for 8, position 55 fills
        // 440 / 100 = 4 cells. An empty or reversed range draws no fill and avoids dividing by
        // zero.
        long filled = span > 0 ? (static_cast<long>(pos) - low) * room / span : 0;
        for (int i = 0; i < room; ++i) c.Put(left + 1 + i, top, i < filled ? u'#' : u'.');
    }
};

LRESULT CALLBACK ProgressProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    using P = ProgressState;
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<ProgressState>());
        return 0;
    case PBM_SETRANGE:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT {
            // The previous range is packed into two 16-bit halves, so larger bounds lose their
            // upper bits here; PBM_GETRANGE can return them in full.
            LRESULT old = MAKELRESULT(s.low, s.high);
            s.low = LOWORD(lp);
            s.high = HIWORD(lp);
            // A narrower range can leave the position outside it, so each range change pulls it
            // back in.
            s.Clamp();
            return old;
        });
    case PBM_SETRANGE32:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT {
            LRESULT old = MAKELRESULT(s.low, s.high);
            s.low = static_cast<int>(wp);
            s.high = static_cast<int>(lp);
            s.Clamp();
            return old;
        });
    case PBM_GETRANGE:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT {
            // The structure is optional: with a null pointer only the return value is given, the
            // low bound for nonzero wp and otherwise the high one.
            if (auto r = reinterpret_cast<PPBRANGE>(lp)) *r = PBRANGE{s.low, s.high};
            return wp ? s.low : s.high;
        });
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT {
            int old = s.pos;
            if (m == PBM_SETPOS) s.pos = static_cast<int>(wp);
            if (m == PBM_DELTAPOS) s.pos += static_cast<int>(wp);
            if (m == PBM_STEPIT) {
                s.pos += s.step;
                // Stepping past the end wraps by the excess: in a range of 0 to 100, position 95
                // with step 10 goes to 105 and then 5. Landing exactly on 100 stays there. The
                // clamp below catches a step so large that the wrapped value is still outside.
                if (s.pos > std::max(s.low, s.high)) s.pos = s.low + (s.pos - std::max(s.low, s.high));
            }
            s.Clamp();
            return old;
        });
    case PBM_SETSTEP:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT {
            int old = s.step;
            s.step = static_cast<int>(wp);
            return old;
        });
    case PBM_GETPOS:
        return WithState<P>(h, 0, [&](Window &, P &s) -> LRESULT { return s.pos; });
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

}  // namespace

LRESULT CALLBACK DialogWindowProc(HWND h, UINT m, WPARAM wp, LPARAM lp);

void RegisterCommonControlClasses();
void RegisterComboBoxClass();
void RegisterCommandBarClass();

// Ties each class name to the procedure that serves its windows. "#32770" is the class name
// Windows uses for dialog boxes.
void RegisterSystemClasses() {
    RegisterCommonControlClasses();
    RegisterComboBoxClass();
    RegisterCommandBarClass();
    AddClass(u"EDIT", EditProc, nullptr, true);
    AddClass(u"LISTBOX", ListBoxProc, nullptr, true);
    AddClass(u"BUTTON", ButtonProc, nullptr, true);
    AddClass(PROGRESS_CLASSW, ProgressProc, nullptr, true);
    AddClass(u"#32770", DialogWindowProc, nullptr, true);
}

}  // namespace ce::ui::detail

extern "C" {

// Has nothing to do, because the progress bar class is registered with the system classes.
void InitCommonControls(void) {}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *icc) {
    // Only the structure's size is checked; the requested class flags are not read, so any set of
    // them succeeds.
    if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
