// The combo box (drop-down list). Its window is as tall as the open list: the
// first row (16 pixels) shows the selected item, the rows below it the items
// while the list is dropped down. A press on the closed box opens the list
// (CBN_DROPDOWN); a press on an item of the open list selects it and closes
// the list (CBN_SELENDOK, CBN_CLOSEUP, then CBN_SELCHANGE when the selection
// changed); a press elsewhere closes it without a change (CBN_SELENDCANCEL,
// CBN_CLOSEUP).
//
// The keyboard of a drop-down list: F4, Alt+Down and Alt+Up open the closed
// list and close the open one, choosing its highlighted item. On the open
// list the arrows, Home and End move the highlight, Enter chooses it and
// closes the list, Esc closes it unchanged (the notifications as for a
// press). On the closed box the arrows, Home and End change the selection at
// once (CBN_SELCHANGE); Enter and Esc are then the dialog's keys. A
// character typed (WM_CHAR) goes to the next item that begins with it, in
// either case, from the top again after the last: on the open list the
// highlight moves there as with the arrows, on the closed box the selection
// changes at once (CBN_SELCHANGE).
#include <algorithm>
#include <cstring>

#include "ce/kernel.h"
#include "ce/text.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

class ComboState : public ControlState {
public:
    struct Item {
        std::u16string text;
        LPARAM data = 0;
    };
    std::vector<Item> items;
    int sel = -1;
    int hot = -1;  // the highlighted item of the open list
    bool dropped = false;
    int Count() const { return static_cast<int>(items.size()); }
    ScreenFocus::Keys FocusKeys(const Window &) const override {
        return dropped ? ScreenFocus::Keys::OpenDropDown : ScreenFocus::Keys::DropDown;
    }
    bool DrawnOnTop(const Window &) const override { return dropped; }
    void Render(Canvas &c, const Window &w, int left, int top, int width, int height) const override {
        const bool disabled = (w.style & WS_DISABLED) != 0;
        c.Put(left, top, disabled ? u'(' : u'[');
        c.Put(left + width - 1, top, disabled ? u')' : u']');
        if (width >= 3) c.Put(left + width - 2, top, u'v');
        if (sel >= 0 && sel < Count()) c.Text(left + 1, top, items[sel].text, width - 3);
        if (!dropped) return;
        int rows = std::max(1, std::min(Count(), height - 3));
        c.Frame(left, top + 1, width, rows + 2);
        for (int i = 0; i < rows && i < Count(); ++i) {
            c.Text(left + 1, top + 2 + i, items[i].text, width - 2);
            if (i == hot) c.Put(left, top + 2 + i, u'>');
        }
    }
};

void SetSelText(HWND h) {
    std::u16string text;
    WithState<ComboState>(h, 0, [&](Window &, ComboState &s) -> LRESULT {
        if (s.sel >= 0 && s.sel < s.Count()) text = s.items[s.sel].text;
        return 0;
    });
    DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Closes an open list; `chosen` >= 0 selects that item first.
void CloseUp(HWND h, int chosen) {
    int before = -1;
    bool wasOpen = false;
    WithState<ComboState>(h, 0, [&](Window &, ComboState &s) -> LRESULT {
        wasOpen = s.dropped;
        before = s.sel;
        s.dropped = false;
        if (chosen >= 0 && chosen < s.Count()) s.sel = chosen;
        return 0;
    });
    if (!wasOpen) return;
    SetSelText(h);
    Notify(h, chosen >= 0 ? CBN_SELENDOK : CBN_SELENDCANCEL);
    Notify(h, CBN_CLOSEUP);
    if (chosen >= 0 && chosen != before) Notify(h, CBN_SELCHANGE);
}

void DropDown(HWND h) {
    bool opened = false;
    WithState<ComboState>(h, 0, [&](Window &, ComboState &s) -> LRESULT {
        opened = !s.dropped;
        if (opened) s.hot = s.sel;
        s.dropped = true;
        return 0;
    });
    if (opened) Notify(h, CBN_DROPDOWN);
}

bool IsDropped(HWND h) {
    return WithState<ComboState>(h, 0, [](Window &, ComboState &s) -> LRESULT { return s.dropped; }) != 0;
}

int Highlighted(HWND h) {
    return static_cast<int>(WithState<ComboState>(h, -1, [](Window &, ComboState &s) -> LRESULT { return s.hot; }));
}

// F4 and Alt+Down/Up: open the closed list, close the open one choosing its highlighted item.
void ToggleDropDown(HWND h) {
    if (IsDropped(h))
        CloseUp(h, Highlighted(h));
    else
        DropDown(h);
}

// The item an arrow, Home or End moves `at` to among `n` items (-1: none yet).
int Step(int at, int n, WPARAM vk) {
    if (n == 0) return at;
    if (vk == VK_UP) return at <= 0 ? 0 : at - 1;
    if (vk == VK_DOWN) return at < 0 ? 0 : std::min(n - 1, at + 1);
    if (vk == VK_HOME) return 0;
    if (vk == VK_END) return n - 1;
    return at;
}

// The next item after `at` (-1: none yet) that begins with `ch` in either
// case, from the top again after the last; -1 when none does.
int NextStartingWith(const std::vector<ComboState::Item> &items, int at, WCHAR ch) {
    const int n = static_cast<int>(items.size());
    const WCHAR key = towupper(ch);
    for (int k = 1; k <= n; ++k) {
        const int i = ((at < 0 ? -1 : at) + k) % n;
        if (!items[i].text.empty() && towupper(static_cast<WCHAR>(items[i].text[0])) == key) return i;
    }
    return -1;
}

LRESULT CALLBACK ComboProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    using S = ComboState;
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<ComboState>());
        return 0;
    case WM_GETDLGCODE: {
        bool open = WithState<S>(h, 0, [](Window &, S &s) -> LRESULT { return s.dropped; }) != 0;
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (open ? DLGC_WANTALLKEYS : 0);
    }
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
        return WithState<S>(h, CB_ERR, [&](Window &w, S &s) -> LRESULT {
            auto text = reinterpret_cast<LPCWSTR>(lp);
            S::Item it{text ? std::u16string(text) : std::u16string(), 0};
            int at;
            if (m == CB_ADDSTRING && (w.style & CBS_SORT)) {
                at = 0;
                while (at < s.Count() && s.items[at].text <= it.text) ++at;
            } else if (m == CB_ADDSTRING || static_cast<int>(wp) == -1) {
                at = s.Count();
            } else {
                at = static_cast<int>(wp);
                if (at < 0 || at > s.Count()) return CB_ERR;
            }
            s.items.insert(s.items.begin() + at, std::move(it));
            if (s.sel >= at) ++s.sel;
            return at;
        });
    case CB_DELETESTRING: {
        LRESULT r = WithState<S>(h, CB_ERR, [&](Window &, S &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= s.Count()) return CB_ERR;
            s.items.erase(s.items.begin() + i);
            if (s.sel == i)
                s.sel = -1;
            else if (s.sel > i)
                --s.sel;
            return s.Count();
        });
        SetSelText(h);
        return r;
    }
    case CB_RESETCONTENT:
        WithState<S>(h, 0, [](Window &, S &s) -> LRESULT {
            s.items.clear();
            s.sel = -1;
            return 0;
        });
        SetSelText(h);
        return CB_OKAY;
    case CB_GETCOUNT:
        return WithState<S>(h, CB_ERR, [](Window &, S &s) -> LRESULT { return s.Count(); });
    case CB_GETCURSEL:
        return WithState<S>(h, CB_ERR, [](Window &, S &s) -> LRESULT { return s.sel; });
    case CB_SETCURSEL: {
        LRESULT r = WithState<S>(h, CB_ERR, [&](Window &, S &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= s.Count()) {
                s.sel = -1;
                return CB_ERR;
            }
            s.sel = i;
            return i;
        });
        SetSelText(h);
        return r;
    }
    case CB_GETLBTEXTLEN:
    case CB_GETLBTEXT:
        return WithState<S>(h, CB_ERR, [&](Window &, S &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= s.Count()) return CB_ERR;
            const auto &t = s.items[i].text;
            if (m == CB_GETLBTEXT) {
                auto buf = reinterpret_cast<LPWSTR>(lp);
                if (!buf) return CB_ERR;
                std::memcpy(buf, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
            }
            return static_cast<LRESULT>(t.size());
        });
    case CB_GETITEMDATA:
        return WithState<S>(h, CB_ERR, [&](Window &, S &s) -> LRESULT {
            int i = static_cast<int>(wp);
            return i < 0 || i >= s.Count() ? CB_ERR : s.items[i].data;
        });
    case CB_SETITEMDATA:
        return WithState<S>(h, CB_ERR, [&](Window &, S &s) -> LRESULT {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= s.Count()) return CB_ERR;
            s.items[i].data = lp;
            return CB_OKAY;
        });
    case CB_GETDROPPEDSTATE:
        return WithState<S>(h, FALSE, [](Window &, S &s) -> LRESULT { return s.dropped; });
    case CB_SHOWDROPDOWN:
        if (wp)
            DropDown(h);
        else
            CloseUp(h, -1);
        return TRUE;
    case WM_LBUTTONDOWN: {
        NoteMousePos(h, lp);
        SetFocus(h);
        int y = GET_Y_LPARAM(lp);
        bool open = WithState<S>(h, 0, [](Window &, S &s) -> LRESULT { return s.dropped; }) != 0;
        if (!open) {
            if (y >= 0 && y < 16) DropDown(h);
            return 0;
        }
        // The open list: a frame row, then one row per item.
        int row = y / 16 - 2;
        int count = static_cast<int>(WithState<S>(h, 0, [](Window &, S &s) -> LRESULT { return s.Count(); }));
        CloseUp(h, row >= 0 && row < count ? row : -1);
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_F4) {
            ToggleDropDown(h);
            return 0;
        }
        if (IsDropped(h)) {
            if (wp == VK_RETURN || wp == VK_ESCAPE) {
                CloseUp(h, wp == VK_RETURN ? Highlighted(h) : -1);
                return 0;
            }
            WithState<S>(h, 0, [&](Window &, S &s) -> LRESULT {
                s.hot = Step(s.hot, s.Count(), wp);
                return 0;
            });
            return 0;
        }
        if (wp == VK_UP || wp == VK_DOWN || wp == VK_HOME || wp == VK_END) {
            const bool changed = WithState<S>(h, 0, [&](Window &, S &s) -> LRESULT {
                const int next = Step(s.sel, s.Count(), wp);
                if (next == s.sel) return 0;
                s.sel = next;
                return 1;
            }) != 0;
            if (changed) {
                SetSelText(h);
                Notify(h, CBN_SELCHANGE);
            }
        }
        return 0;
    case WM_CHAR: {
        const WCHAR ch = static_cast<WCHAR>(wp);
        if (ch <= u' ') return 0;
        bool open = false;
        const bool changed = WithState<S>(h, 0, [&](Window &, S &s) -> LRESULT {
            open = s.dropped;
            int &at = open ? s.hot : s.sel;
            const int next = NextStartingWith(s.items, std::min(at, s.Count() - 1), ch);
            if (next < 0 || next == at) return 0;
            at = next;
            return 1;
        }) != 0;
        if (changed && !open) {
            SetSelText(h);
            Notify(h, CBN_SELCHANGE);
        }
        return 0;
    }
    case WM_SYSKEYDOWN:
        if ((wp == VK_DOWN || wp == VK_UP) && (HIWORD(lp) & KF_ALTDOWN)) {
            ToggleDropDown(h);
            return 0;
        }
        return DefWindowProcW(h, m, wp, lp);
    case WM_KILLFOCUS:
        CloseUp(h, -1);
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

}  // namespace

void RegisterComboBoxClass() { AddClass(u"COMBOBOX", ComboProc, nullptr, true); }

}  // namespace ce::ui::detail
