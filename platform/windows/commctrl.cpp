// The common controls of the dialog framework: list view (report view) with
// its header, tree view with check boxes, and the static text. Each keeps its
// state in the window (ControlState), draws itself as text and answers the
// mouse (WM_LBUTTONDOWN/UP, client coordinates) and the keyboard.
#include <algorithm>
#include <cstring>

#include "ce/commctrl.h"
#include "ce/kernel.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

// Hit tests divide client pixels by these two sizes and the rectangle messages multiply by them,
// so both directions must use the same values. For example y = 35 lies in row 35 / 16 = 2, which
// spans 32 to 47.
constexpr int kRowPx = 16;
constexpr int kCellPx = 8;

// Cells of the control's client area (inside its border).
void ClientCells(const Window &w, int *cols, int *rows) {
    int c = std::max(CellX(w.rect.right) - CellX(w.rect.left), 3);
    int r = std::max(CellY(w.rect.bottom) - CellY(w.rect.top), 1);
    // A border takes one cell on each side, so a bordered control of 10 by 6 cells keeps 8 by 4.
    // The result is raised to at least 1 below, so page sizes computed from it are never zero or
    // negative.
    if (w.style & WS_BORDER) {
        c -= 2;
        r -= 2;
    }
    *cols = std::max(c, 1);
    *rows = std::max(r, 1);
}

// `max` counts the terminator: "abcdef" with max 4 is stored as "abc" and a zero, and with max 1
// only the zero is written. A null buffer or a max of 0 or less writes nothing.
void CopyText(const std::u16string &t, LPWSTR buf, int max) {
    if (!buf || max <= 0) return;
    size_t n = std::min<size_t>(t.size(), static_cast<size_t>(max) - 1);
    std::memcpy(buf, t.data(), n * sizeof(WCHAR));
    buf[n] = 0;
}

// Draws the frame of a bordered control and gives the inner area.
void InnerArea(Canvas &c, const Window &w, int &left, int &top, int &width, int &height) {
    // The four measures are references: with a border they come back as the inner area, without
    // one they stay as they were. A caller that still needs the frame's position must save it
    // first, as both Render methods do with `frameLeft`.
    if (!(w.style & WS_BORDER)) return;
    // Three rows are the least that leave one row inside the frame, so the caller gets back a
    // height of at least 1 for a bordered control.
    if (height < 3) height = 3;
    c.Frame(left, top, width, height, (w.style & WS_DISABLED) ? u'.' : u'+');
    left += 1;
    top += 1;
    width -= 2;
    height -= 2;
}

// ---- list view ----
class ListViewState : public ControlState {
public:
    // `width` is in client pixels, not cells. The index of a column in `cols` is also the index of
    // its text in every `Item::texts`, so inserting or deleting a column has to adjust the rows
    // too.
    struct Column {
        std::u16string text;
        int fmt = LVCFMT_LEFT;
        int width = 0;
    };
    // `texts` may be shorter than the column list, so readers check its size and treat a text that
    // is not there as empty. Selection and focus live in the `state` bits; the list has no
    // separate field for the selected row.
    struct Item {
        std::vector<std::u16string> texts;
        LPARAM data = 0;
        UINT state = 0;
    };
    std::vector<Column> cols;
    std::vector<Item> items;
    DWORD exStyle = 0;
    // Index of the item drawn in the first row below the header. Scrolling changes only this, and
    // hit tests and rectangles are computed relative to it.
    int top = 0;
    // The row the keyboard moves from, -1 for none. Select sets it, and inserting or deleting
    // items shifts it so that it stays on the same item.
    int mark = -1;
    HWND header = nullptr;

    static bool HasHeader(const Window &w) { return !(w.style & LVS_NOCOLUMNHEADER); }
    int HeaderRows(const Window &w) const { return HasHeader(w) ? 1 : 0; }
    // The header costs one row: a bordered list 6 rows high with a header shows 6 - 2 - 1 = 3
    // items. The minimum of 1 keeps the page keys and page scrolling moving even in a very small
    // list.
    int PageRows(const Window &w) const {
        int c, r;
        ClientCells(w, &c, &r);
        return std::max(1, r - HeaderRows(w));
    }
    int Count() const { return static_cast<int>(items.size()); }
    // Left edge of a column as the sum of the widths before it. `col` may equal the number of
    // columns, which gives the total width.
    int Offset(int col) const {
        int x = 0;
        for (int i = 0; i < col && i < static_cast<int>(cols.size()); ++i) x += cols[i].width;
        return x;
    }
    int TotalWidth() const { return Offset(static_cast<int>(cols.size())); }
    // Scrolls by the least amount that shows the item. With a page of 5 and `top` 0, item 7 gives
    // top = 7 - 5 + 1 = 3, so it becomes the last row shown; an item above the page becomes the
    // first.
    void EnsureVisible(const Window &w, int i) {
        if (i < 0 || i >= Count()) return;
        int page = PageRows(w);
        if (i < top) top = i;
        if (i >= top + page) top = i - page + 1;
    }
    // Hit test of a client point.
    void HitTest(const Window &w, POINT pt, LVHITTESTINFO *hi) const {
        // The miss is stored first, so each early return below reports "nowhere" without further
        // work.
        hi->iItem = -1;
        hi->iSubItem = -1;
        hi->flags = LVHT_NOWHERE;
        // A negative y is handled apart because integer division rounds toward zero: -5 / 16 is 0
        // and would count as the first row. With a header, y = 20 gives 1 - 1 = 0, the item at
        // `top`; a point on the header gives -1 and hits nothing.
        int row = (pt.y >= 0 ? pt.y / kRowPx : -1) - HeaderRows(w);
        if (row < 0 || pt.x < 0) return;
        int item = top + row;
        if (item >= Count()) return;
        int x = 0;
        for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
            // The right edge belongs to the next column, so a column of width 0 cannot be hit. A
            // point to the right of the last column leaves the loop as a miss, even when there is
            // an item in that row.
            if (pt.x >= x && pt.x < x + cols[c].width) {
                hi->iItem = item;
                hi->iSubItem = c;
                hi->flags = LVHT_ONITEMLABEL;
                return;
            }
            x += cols[c].width;
        }
    }
    // Sub-item rectangle (client pixels); false for a row or column that does not exist.
    bool SubItemRect(const Window &w, int item, int sub, int kind, RECT *r) const {
        // Sub-item 0 is accepted even when the list has no columns; the rectangle then has width
        // 0. Other sub-items need an existing column.
        if (item < 0 || item >= Count() || sub < 0 || (sub > 0 && sub >= static_cast<int>(cols.size()))) return false;
        // Nothing is clipped to the visible page. With a header and `top` 2, item 4 gets (1 + 4 -
        // 2) * 16 = 48; an item scrolled off above gets a smaller value, possibly a negative one.
        r->top = (HeaderRows(w) + item - top) * kRowPx;
        r->bottom = r->top + kRowPx;
        if (sub == 0 && kind == LVIR_BOUNDS) {
            r->left = 0;
            r->right = TotalWidth();
        } else {
            r->left = Offset(sub);
            r->right = r->left + (sub < static_cast<int>(cols.size()) ? cols[sub].width : 0);
        }
        return true;
    }
    // Selects a single row by clearing the bits of all rows first. An index out of range therefore
    // leaves nothing selected, while `mark` keeps its old value.
    void Select(int i) {
        for (int k = 0; k < Count(); ++k) items[k].state &= ~(LVIS_SELECTED | LVIS_FOCUSED);
        if (i >= 0 && i < Count()) {
            items[i].state |= LVIS_SELECTED | LVIS_FOCUSED;
            mark = i;
        }
    }

    static void Cell(Canvas &c, int x, int y, int width, const std::u16string &t, int fmt) {
        int room = std::max(0, width - 1);  // one cell between columns
        if (room == 0) return;
        int len = std::min(static_cast<int>(t.size()), room);
        // The low two bits of `fmt` hold the alignment. With a width of 10 cells the room is 9, so
        // a text of 4 is moved 2 cells when centred and 5 when right-aligned.
        int pad = (fmt & 3) == LVCFMT_CENTER ? (room - len) / 2 : (fmt & 3) == LVCFMT_RIGHT ? room - len : 0;
        c.Text(x + pad, y, t, len);
    }
    void Render(Canvas &c, const Window &w, int left, int top0, int width, int height) const override {
        const int frameLeft = left;
        const bool bordered = (w.style & WS_BORDER) != 0;
        InnerArea(c, w, left, top0, width, height);
        int y = top0;
        // Captures `y` by reference, so each call draws at the row the code below has advanced to.
        // The header and the items go through the same code, which keeps their columns aligned.
        auto drawRow = [&](auto text, auto fmt) {
            for (int col = 0; col < static_cast<int>(cols.size()); ++col) {
                // Both edges are converted from pixel sums instead of converting each width, so
                // rounding does not add up. Two columns of 12 pixels have edges at 0, 12 and 24,
                // cells 0, 1 and 3, and so get 1 and 2 cells; rounded one by one they would cover
                // only 2 of the 3.
                int x0 = Offset(col) / kCellPx;
                int x1 = (Offset(col) + cols[col].width) / kCellPx;
                // Columns run left to right, so once one starts past the inner width the rest do
                // too. A column that only partly fits is cut by the `min` below.
                if (x0 >= width) break;
                Cell(c, left + x0, y, std::min(x1, width) - x0, text(col), fmt(col));
            }
        };
        if (HasHeader(w)) {
            drawRow([&](int col) { return cols[col].text; }, [&](int col) { return cols[col].fmt; });
            ++y;
        }
        const int page = PageRows(w);
        for (int i = 0; i < page && top + i < Count(); ++i, ++y) {
            const Item &it = items[top + i];
            // A row may hold fewer texts than there are columns; the remaining cells are drawn
            // from an empty string.
            drawRow([&](int col) { return col < static_cast<int>(it.texts.size()) ? it.texts[col] : std::u16string(); },
                    [&](int col) { return cols[col].fmt; });
            // With a border the mark replaces a character of the left frame and so covers no text.
            // Without one it goes into the cell just left of the control.
            if (it.state & LVIS_SELECTED) c.Put(bordered ? frameLeft : left - 1, y, u'>');
        }
        if (bordered) {
            // `left` and `width` already describe the inner area here, so `left + width` is the
            // column of the right frame. The marks tell that there are items above or below the
            // page.
            if (top > 0) c.Put(left + width, top0 + HeaderRows(w), u'^');
            if (top + page < Count()) c.Put(left + width, top0 + height - 1, u'v');
        }
    }
    // A bordered control gives the corner of its frame. Without a border the cell is two to the
    // left, because Render uses the one at `left - 1` for the selection mark.
    ControlState::Cell MarkCell(const Canvas &, const Window &w, int left, int top0, int) const override {
        return (w.style & WS_BORDER) ? ControlState::Cell{left, top0} : ControlState::Cell{left - 2, top0};
    }
    // The columns a row shows (at least a cell wide), one space apart.
    std::u16string SelectedRow(const Window &) const override {
        // Only the first selected row is returned, even if LVM_SETITEMSTATE has selected several.
        // Empty texts are skipped as well, so no double spaces appear.
        for (const Item &it : items) {
            if (!(it.state & LVIS_SELECTED)) continue;
            std::u16string row;
            for (size_t col = 0; col < cols.size() && col < it.texts.size(); ++col) {
                if (cols[col].width < kCellPx || it.texts[col].empty()) continue;
                if (!row.empty()) row += u' ';
                row += it.texts[col];
            }
            return row;
        }
        return {};
    }
};

using LV = ListViewState;

// The header window keeps no state of its own: the column count is read from the list view that is
// its parent.
LRESULT CALLBACK HeaderProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == HDM_GETITEMCOUNT) {
        HWND list = GetParent(h);
        return WithState<LV>(list, -1, [](Window &, LV &s) -> LRESULT { return static_cast<LRESULT>(s.cols.size()); });
    }
    return DefWindowProcW(h, m, wp, lp);
}

// Sends NM_CLICK for a client point (after the button went up).
void ListClick(HWND h, POINT pt) {
    LVHITTESTINFO hi{};
    WithState<LV>(h, 0, [&](Window &w, LV &s) -> LRESULT {
        s.HitTest(w, pt, &hi);
        return 0;
    });
    // The notification goes out after WithState has returned, so a handler that changes the list
    // does not do so in the middle of the hit test. A click that misses is reported too, with item
    // -1 and sub-item 0.
    NMITEMACTIVATE nm{};
    nm.iItem = hi.iItem;
    nm.iSubItem = hi.iSubItem < 0 ? 0 : hi.iSubItem;
    nm.ptAction = pt;
    NotifyParent(h, &nm.hdr, NM_CLICK);
}

LRESULT CALLBACK ListViewProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
    case WM_CREATE: {
        // The state has to be installed before the header is created, because the handle is stored
        // in it right afterwards.
        Install(h, std::make_unique<ListViewState>());
        // The header child has no size, as the list view draws the header row itself. The window
        // exists to give LVM_GETHEADER a handle that answers HDM_GETITEMCOUNT.
        HWND header = CreateWindowExW(0, WC_HEADERW, u"", WS_CHILD, 0, 0, 0, 0, h, nullptr, nullptr, nullptr);
        WithState<LV>(h, 0, [&](Window &, LV &s) -> LRESULT {
            s.header = header;
            return 0;
        });
        return 0;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LVM_GETHEADER:
        return WithState<LV>(h, 0, [](Window &, LV &s) { return reinterpret_cast<LRESULT>(s.header); });
    case LVM_INSERTCOLUMNW:
    case LVM_SETCOLUMNW:
        return WithState<LV>(h, -1, [&](Window &, LV &s) -> LRESULT {
            auto c = reinterpret_cast<const LVCOLUMNW *>(lp);
            int at = static_cast<int>(wp);
            if (!c || at < 0) return m == LVM_SETCOLUMNW ? FALSE : -1;
            if (m == LVM_INSERTCOLUMNW) {
                // An insert position past the end is moved to the end: 5 in a list of 2 columns
                // becomes 2. Setting a column gets no such help and fails for an index that does
                // not exist.
                at = std::min(at, static_cast<int>(s.cols.size()));
                s.cols.insert(s.cols.begin() + at, LV::Column{});
            } else if (at >= static_cast<int>(s.cols.size())) {
                return FALSE;
            }
            auto &col = s.cols[at];
            // Only the fields named in the mask are taken. A new column without LVCF_WIDTH
            // therefore keeps width 0, which draws nothing and cannot be hit until a width is set.
            if (c->mask & LVCF_TEXT) col.text = c->pszText ? std::u16string(c->pszText) : std::u16string();
            if (c->mask & LVCF_FMT) col.fmt = c->fmt;
            if (c->mask & LVCF_WIDTH) col.width = std::max(0, c->cx);
            // Existing texts move along with their columns: {"a", "b", "c"} with a column inserted
            // at 1 becomes {"a", "", "b", "c"}. Rows too short to reach the position need no
            // change. An insert at 0 leaves the texts in place, so the first text then shows under
            // the new column.
            if (m == LVM_INSERTCOLUMNW)
                for (auto &it : s.items)
                    if (static_cast<int>(it.texts.size()) > at && at > 0) it.texts.insert(it.texts.begin() + at, u"");
            return m == LVM_SETCOLUMNW ? TRUE : at;
        });
    case LVM_DELETECOLUMN:
        return WithState<LV>(h, FALSE, [&](Window &, LV &s) -> LRESULT {
            int at = static_cast<int>(wp);
            if (at < 0 || at >= static_cast<int>(s.cols.size())) return FALSE;
            s.cols.erase(s.cols.begin() + at);
            // The column's text goes out of each row as well, otherwise the later texts would show
            // one column too far to the right.
            for (auto &it : s.items)
                if (static_cast<int>(it.texts.size()) > at) it.texts.erase(it.texts.begin() + at);
            return TRUE;
        });
    case LVM_GETCOLUMNWIDTH:
        return WithState<LV>(h, 0, [&](Window &, LV &s) -> LRESULT {
            int at = static_cast<int>(wp);
            return at >= 0 && at < static_cast<int>(s.cols.size()) ? s.cols[at].width : 0;
        });
    case LVM_SETCOLUMNWIDTH:
        return WithState<LV>(h, FALSE, [&](Window &, LV &s) -> LRESULT {
            int at = static_cast<int>(wp);
            if (at < 0 || at >= static_cast<int>(s.cols.size())) return FALSE;
            // The width is the signed low word. The autosize codes are negative, so without the
            // cast through `short` they would arrive as large positive widths.
            int cx = static_cast<int>(static_cast<short>(LOWORD(lp)));
            if (cx == LVSCW_AUTOSIZE || cx == LVSCW_AUTOSIZE_USEHEADER) {
                size_t longest = cx == LVSCW_AUTOSIZE_USEHEADER ? s.cols[at].text.size() : 0;
                for (auto &it : s.items)
                    if (static_cast<int>(it.texts.size()) > at) longest = std::max(longest, it.texts[at].size());
                // The added cell is the one Cell leaves blank between columns. A longest text of 6
                // characters gives 6 * 8 + 8 = 56 pixels, 7 cells, of which 6 can hold text.
                cx = static_cast<int>(longest) * kCellPx + kCellPx;
            }
            s.cols[at].width = std::max(0, cx);
            return TRUE;
        });
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
        return WithState<LV>(h, 0, [&](Window &, LV &s) -> LRESULT {
            DWORD old = s.exStyle;
            // A mask of 0 means that all bits are replaced. Otherwise only the masked bits change:
            // old 0x21 with mask 0x20 and value 0 becomes 0x01.
            DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFFu;
            s.exStyle = (s.exStyle & ~mask) | (static_cast<DWORD>(lp) & mask);
            return old;
        });
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return WithState<LV>(h, 0, [](Window &, LV &s) -> LRESULT { return s.exStyle; });
    case LVM_GETITEMCOUNT:
        return WithState<LV>(h, 0, [](Window &, LV &s) -> LRESULT { return s.Count(); });
    case LVM_INSERTITEMW:
        return WithState<LV>(h, -1, [&](Window &, LV &s) -> LRESULT {
            auto it = reinterpret_cast<const LVITEMW *>(lp);
            // A row is created only through its first column. The texts of the other columns are
            // set afterwards with LVM_SETITEMW or LVM_SETITEMTEXTW.
            if (!it || it->iSubItem != 0) return -1;
            int at = std::clamp(it->iItem, 0, s.Count());
            LV::Item item;
            item.texts.push_back((it->mask & LVIF_TEXT) && it->pszText ? std::u16string(it->pszText) : u"");
            if (it->mask & LVIF_PARAM) item.data = it->lParam;
            if (it->mask & LVIF_STATE) item.state = it->state & it->stateMask;
            s.items.insert(s.items.begin() + at, std::move(item));
            // Keeps the mark on the same item: with the mark at 3, an insert at 1 moves it to 4.
            if (s.mark >= at) ++s.mark;
            return at;
        });
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW:
        return WithState<LV>(h, FALSE, [&](Window &, LV &s) -> LRESULT {
            auto it = reinterpret_cast<const LVITEMW *>(lp);
            // LVM_SETITEMTEXTW passes the row in wParam and sets text only, so the row and mask in
            // the structure are not used for it. LVM_SETITEMW takes both from the structure.
            int row = m == LVM_SETITEMTEXTW ? static_cast<int>(wp) : it ? it->iItem : -1;
            if (!it || row < 0 || row >= s.Count() || it->iSubItem < 0) return FALSE;
            UINT mask = m == LVM_SETITEMTEXTW ? LVIF_TEXT : it->mask;
            auto &item = s.items[row];
            if (mask & LVIF_TEXT) {
                // The row grows on demand: setting sub-item 3 on a row with one text makes four,
                // with empty strings at 1 and 2.
                if (static_cast<int>(item.texts.size()) <= it->iSubItem) item.texts.resize(it->iSubItem + 1);
                item.texts[it->iSubItem] = it->pszText ? std::u16string(it->pszText) : u"";
            }
            // The data value and the state belong to the whole row, so they are accepted only with
            // sub-item 0 and are ignored for the others.
            if (it->iSubItem == 0 && (mask & LVIF_PARAM)) item.data = it->lParam;
            if (it->iSubItem == 0 && (mask & LVIF_STATE))
                item.state = (item.state & ~it->stateMask) | (it->state & it->stateMask);
            return TRUE;
        });
    case LVM_GETITEMW:
    case LVM_GETITEMTEXTW:
        return WithState<LV>(h, m == LVM_GETITEMW ? FALSE : 0, [&](Window &, LV &s) -> LRESULT {
            auto it = reinterpret_cast<LVITEMW *>(lp);
            int row = m == LVM_GETITEMTEXTW ? static_cast<int>(wp) : it ? it->iItem : -1;
            if (!it || row < 0 || row >= s.Count() || it->iSubItem < 0) {
                if (it && it->pszText && it->cchTextMax > 0) it->pszText[0] = 0;
                return m == LVM_GETITEMW ? FALSE : 0;
            }
            UINT mask = m == LVM_GETITEMTEXTW ? LVIF_TEXT : it->mask;
            auto &item = s.items[row];
            const std::u16string empty;
            // A sub-item that was never set reads as an empty text and is no error. `empty` is a
            // named variable because `t` is a reference and must stay valid until the copy below.
            const auto &t = it->iSubItem < static_cast<int>(item.texts.size()) ? item.texts[it->iSubItem] : empty;
            if (mask & LVIF_TEXT) CopyText(t, it->pszText, it->cchTextMax);
            if (mask & LVIF_PARAM) it->lParam = item.data;
            if (mask & LVIF_STATE) it->state = item.state & it->stateMask;
            // The text message returns the length that was copied, not the full one: 10 characters
            // read into a buffer of 4 give 3. A result of max - 1 may therefore mean a cut text.
            if (m == LVM_GETITEMTEXTW)
                return it->pszText && it->cchTextMax > 0 ? static_cast<LRESULT>(std::u16string_view(it->pszText).size()) : 0;
            return TRUE;
        });
    case LVM_SETITEMSTATE:
        return WithState<LV>(h, FALSE, [&](Window &, LV &s) -> LRESULT {
            auto it = reinterpret_cast<const LVITEMW *>(lp);
            if (!it) return FALSE;
            int row = static_cast<int>(wp);
            // Replaces only the bits in `stateMask`. It does not go through Select, so other rows
            // keep their selection and `mark` does not move. Row -1 below applies it to all items.
            auto apply = [&](LV::Item &item) { item.state = (item.state & ~it->stateMask) | (it->state & it->stateMask); };
            if (row == -1)
                for (auto &item : s.items) apply(item);
            else if (row >= 0 && row < s.Count())
                apply(s.items[row]);
            else
                return FALSE;
            return TRUE;
        });
    case LVM_GETITEMSTATE:
        return WithState<LV>(h, 0, [&](Window &, LV &s) -> LRESULT {
            int row = static_cast<int>(wp);
            return row >= 0 && row < s.Count() ? s.items[row].state & static_cast<UINT>(lp) : 0;
        });
    case LVM_GETNEXTITEM:
        return WithState<LV>(h, -1, [&](Window &, LV &s) -> LRESULT {
            // Only these two flags are looked at, and an item must have all those asked for. With
            // neither, `want` is 0 and each item matches, so the call just steps to the next
            // index. The search starts after wParam, so -1 begins at item 0.
            UINT want = LOWORD(lp) & (LVNI_SELECTED | LVNI_FOCUSED);
            for (int i = static_cast<int>(wp) + 1; i < s.Count(); ++i)
                if ((s.items[i].state & want) == want) return i;
            return -1;
        });
    case LVM_DELETEITEM:
        return WithState<LV>(h, FALSE, [&](Window &w, LV &s) -> LRESULT {
            int row = static_cast<int>(wp);
            if (row < 0 || row >= s.Count()) return FALSE;
            s.items.erase(s.items.begin() + row);
            // The mark follows its item: after deleting row 2 a mark at 5 becomes 4, while the
            // mark on the deleted row itself is dropped.
            if (s.mark == row)
                s.mark = -1;
            else if (s.mark > row)
                --s.mark;
            // Pulls the page back so that no empty rows appear at the end. With 10 items, a page
            // of 4 and `top` 6, deleting one leaves at most 9 - 4 = 5. The `max` covers lists
            // shorter than a page.
            s.top = std::max(0, std::min(s.top, s.Count() - s.PageRows(w)));
            return TRUE;
        });
    case LVM_DELETEALLITEMS:
        return WithState<LV>(h, FALSE, [&](Window &, LV &s) -> LRESULT {
            s.items.clear();
            s.mark = -1;
            s.top = 0;
            return TRUE;
        });
    case LVM_ENSUREVISIBLE:
        return WithState<LV>(h, FALSE, [&](Window &w, LV &s) -> LRESULT {
            int row = static_cast<int>(wp);
            if (row < 0 || row >= s.Count()) return FALSE;
            s.EnsureVisible(w, row);
            return TRUE;
        });
    case LVM_GETTOPINDEX:
        return WithState<LV>(h, 0, [](Window &, LV &s) -> LRESULT { return s.top; });
    case LVM_GETCOUNTPERPAGE:
        return WithState<LV>(h, 0, [](Window &w, LV &s) -> LRESULT { return s.PageRows(w); });
    case LVM_GETSELECTIONMARK:
        return WithState<LV>(h, -1, [](Window &, LV &s) -> LRESULT { return s.mark; });
    case LVM_SETSELECTIONMARK:
        return WithState<LV>(h, -1, [&](Window &, LV &s) -> LRESULT {
            int old = s.mark;
            s.mark = static_cast<int>(lp);
            return old;
        });
    case LVM_GETSUBITEMRECT:
    case LVM_GETITEMRECT:
        return WithState<LV>(h, FALSE, [&](Window &w, LV &s) -> LRESULT {
            auto r = reinterpret_cast<RECT *>(lp);
            if (!r) return FALSE;
            // The rectangle carries input as well: `top` holds the sub-item and `left` the kind of
            // rectangle. Both are passed by value, so they are read before SubItemRect writes its
            // result over them.
            int sub = m == LVM_GETSUBITEMRECT ? r->top : 0;
            return s.SubItemRect(w, static_cast<int>(wp), sub, r->left, r) ? TRUE : FALSE;
        });
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST:
        return WithState<LV>(h, -1, [&](Window &w, LV &s) -> LRESULT {
            auto hi = reinterpret_cast<LVHITTESTINFO *>(lp);
            if (!hi) return -1;
            s.HitTest(w, hi->pt, hi);
            // The plain hit test does not report columns, so its sub-item is 0 even on a miss,
            // where HitTest had stored -1.
            if (m == LVM_HITTEST) hi->iSubItem = 0;
            return hi->iItem;
        });
    case WM_VSCROLL:
        // Scrolls the rows; the selection stays.
        return WithState<LV>(h, 0, [&](Window &w, LV &s) -> LRESULT {
            int page = s.PageRows(w);
            // The largest first row that still fills the page: 10 items and a page of 4 give 6.
            // The cases below may move `top` outside the range, since the clamp after the switch
            // corrects it.
            int last = std::max(0, s.Count() - page);
            switch (LOWORD(wp)) {
            case SB_LINEUP: s.top -= 1; break;
            case SB_LINEDOWN: s.top += 1; break;
            case SB_PAGEUP: s.top -= page; break;
            case SB_PAGEDOWN: s.top += page; break;
            case SB_TOP: s.top = 0; break;
            case SB_BOTTOM: s.top = last; break;
            case SB_THUMBPOSITION: s.top = static_cast<short>(HIWORD(wp)); break;
            default: break;
            }
            s.top = std::clamp(s.top, 0, last);
            return 0;
        });
    case WM_HSCROLL:
        return 0;  // the columns are not scrolled sideways
    case WM_LBUTTONDOWN: {
        NoteMousePos(h, lp);
        SetFocus(h);
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        WithState<LV>(h, 0, [&](Window &w, LV &s) -> LRESULT {
            LVHITTESTINFO hi{};
            s.HitTest(w, pt, &hi);
            // A press on the header or below the last item leaves the selection as it is. The
            // parent hears of the click only when the button goes up.
            if (hi.iItem >= 0) s.Select(hi.iItem);
            return 0;
        });
        return 0;
    }
    case WM_LBUTTONUP:
        NoteMousePos(h, lp);
        ListClick(h, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        return 0;
    case WM_KEYDOWN: {
        NMLVKEYDOWN kd{};
        kd.wVKey = static_cast<WORD>(wp);
        // The parent is told of the key before the list acts on it. The code below reads the state
        // only afterwards, so it works with whatever the handler has changed.
        NotifyParent(h, &kd.hdr, LVN_KEYDOWN);
        if (wp == VK_SPACE || wp == VK_F2) {
            // The terminal has no mouse: Space (or F2) clicks the selected row's first cell.
            POINT pt{-1, -1};
            WithState<LV>(h, 0, [&](Window &w, LV &s) -> LRESULT {
                RECT r{LVIR_LABEL, 0, 0, 0};
                int row = s.mark;
                // One pixel inside the corner makes ListClick's hit test land in this cell.
                // Without a marked row the point stays at -1 and no click is sent.
                if (row >= 0 && s.SubItemRect(w, row, 0, LVIR_LABEL, &r)) pt = POINT{r.left + 1, r.top + 1};
                return 0;
            });
            if (pt.x >= 0) ListClick(h, pt);
            return 0;
        }
        WithState<LV>(h, 0, [&](Window &w, LV &s) -> LRESULT {
            int n = s.Count();
            if (n == 0) return 0;
            // With no mark yet, Up and Down go to the first row, and Page Down counts from row 0:
            // a page of 4 in 10 items goes to row 4. Other keys return before Select, so the
            // selection stays.
            int i = s.mark;
            if (wp == VK_UP) i = i <= 0 ? 0 : i - 1;
            else if (wp == VK_DOWN) i = i < 0 ? 0 : std::min(n - 1, i + 1);
            else if (wp == VK_HOME) i = 0;
            else if (wp == VK_END) i = n - 1;
            else if (wp == VK_PRIOR) i = std::max(0, i - s.PageRows(w));
            else if (wp == VK_NEXT) i = std::min(n - 1, std::max(0, i) + s.PageRows(w));
            else return 0;
            s.Select(i);
            s.EnsureVisible(w, i);
            return 0;
        });
        return 0;
    }
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// ---- tree view ----
class TreeState : public ControlState {
public:
    // `parent` is null for a top-level item. `kids` holds handles in display order, and the
    // expanded, selected and check box states are bits of `state`.
    struct Node {
        std::u16string text;
        LPARAM data = 0;
        UINT state = 0;
        HTREEITEM parent = nullptr;
        std::vector<HTREEITEM> kids;
    };
    // Owns the nodes; `roots`, `kids`, `parent` and `sel` hold only keys into it. Each handle in
    // those lists must have an entry here, as the drawing code uses the node it finds without a
    // test.
    std::map<HTREEITEM, Node> nodes;
    std::vector<HTREEITEM> roots;
    HTREEITEM sel = nullptr;
    int top = 0;
    // Handles are numbers from this counter, not addresses. It starts above 0, so a handle is not
    // taken for null, and it is not reset when the tree is emptied, so an old handle does not
    // match a new item.
    uintptr_t next = 0x100;

    Node *Get(HTREEITEM h) {
        auto it = nodes.find(h);
        return it == nodes.end() ? nullptr : &it->second;
    }
    const Node *Get(HTREEITEM h) const {
        auto it = nodes.find(h);
        return it == nodes.end() ? nullptr : &it->second;
    }
    // The index operator would add an empty node for an unknown handle, so callers check that the
    // parent exists first.
    std::vector<HTREEITEM> &Siblings(HTREEITEM parent) { return parent ? nodes[parent].kids : roots; }
    int Level(HTREEITEM h) const {
        int l = 0;
        for (const Node *n = Get(h); n && n->parent; n = Get(n->parent)) ++l;
        return l;
    }
    // Items shown, in order (children of expanded items only).
    std::vector<HTREEITEM> Visible() const {
        // Depth first, each parent before its children. An item's position in this list is its row
        // number, which is what `top` and the hit test count in. The lambda gets itself as a
        // parameter so that it can recurse.
        std::vector<HTREEITEM> out;
        auto walk = [&](auto &self, const std::vector<HTREEITEM> &v) -> void {
            for (HTREEITEM h : v) {
                out.push_back(h);
                const Node *n = Get(h);
                if (n && (n->state & TVIS_EXPANDED)) self(self, n->kids);
            }
        };
        walk(walk, roots);
        return out;
    }
    static int LabelCell(int level, bool checks) { return 2 * level + (checks ? 5 : 2); }
    static bool Checks(const Window &w) { return (w.style & TVS_CHECKBOXES) != 0; }
    int PageRows(const Window &w) const {
        int c, r;
        ClientCells(w, &c, &r);
        return r;
    }
    void EnsureVisible(const Window &w, HTREEITEM h) {
        // Opens all the ancestors first, because an item below a collapsed one is missing from
        // Visible() and would have no row to scroll to.
        for (Node *n = Get(h); n && n->parent; n = Get(n->parent)) Get(n->parent)->state |= TVIS_EXPANDED;
        auto vis = Visible();
        int i = static_cast<int>(std::find(vis.begin(), vis.end(), h) - vis.begin());
        if (i >= static_cast<int>(vis.size())) return;
        int page = PageRows(w);
        if (i < top) top = i;
        if (i >= top + page) top = i - page + 1;
    }
    // Needed after a change that hides or removes rows. With 12 rows shown and a page of 5, `top`
    // is at most 7, and it is 0 when everything fits.
    void ClampTop(const Window &w) {
        int n = static_cast<int>(Visible().size());
        top = std::max(0, std::min(top, n - PageRows(w)));
    }
    HTREEITEM HitTest(const Window &w, POINT pt, UINT *flags) const {
        *flags = TVHT_NOWHERE;
        if (pt.y < 0 || pt.x < 0) return nullptr;
        auto vis = Visible();
        int i = top + pt.y / kRowPx;
        if (i >= static_cast<int>(vis.size())) return nullptr;
        HTREEITEM h = vis[i];
        int level = Level(h);
        int cell = pt.x / kCellPx;
        int label = LabelCell(level, Checks(w));
        const Node *n = Get(h);
        // Each test relies on the earlier ones having failed, so their order matters. With check
        // boxes at level 1, cells 0 and 1 are indent, 2 is the expander, 3 to 5 the box, 6 the
        // gap, and the label starts at 7.
        if (cell < 2 * level) *flags = TVHT_ONITEMINDENT;
        else if (cell == 2 * level) *flags = TVHT_ONITEMBUTTON;
        else if (Checks(w) && cell >= 2 * level + 1 && cell <= 2 * level + 3) *flags = TVHT_ONITEMSTATEICON;
        else if (cell < label) *flags = TVHT_ONITEMINDENT;
        else if (cell < label + static_cast<int>(n->text.size())) *flags = TVHT_ONITEMLABEL;
        else *flags = TVHT_ONITEMRIGHT;
        // An item comes back for any cell of its row, even right of the text, so callers have to
        // look at the flags to know what was hit.
        return h;
    }
    void Erase(HTREEITEM h) {
        Node *n = Get(h);
        if (!n) return;
        // Works on a copy, because each nested Erase removes its handle from this node's own
        // `kids`. The children go first so that no node is left with a parent that is gone.
        for (HTREEITEM k : std::vector<HTREEITEM>(n->kids)) Erase(k);
        // The handle has to leave its parent's list before the node is erased, since `n` and its
        // `parent` are no longer valid after that.
        auto &sib = Siblings(n->parent);
        sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
        if (sel == h) sel = nullptr;
        nodes.erase(h);
    }
    // An item's row without its indent: expander, check box, text.
    std::u16string Row(const Window &w, const Node &n) const {
        // An item without children gets a blank in place of the sign, so the texts of one level
        // line up.
        std::u16string line(1, n.kids.empty() ? u' ' : (n.state & TVIS_EXPANDED) ? u'-' : u'+');
        // The state image index is kept in bits 12 to 15: 2 is a checked box, and any other value
        // is drawn unchecked.
        if (Checks(w)) line += ((n.state & TVIS_STATEIMAGEMASK) >> 12) == 2 ? u"[x] " : u"[ ] ";
        return line + n.text;
    }
    std::u16string SelectedRow(const Window &w) const override {
        const Node *n = Get(sel);
        return n ? Row(w, *n).substr(1) : std::u16string();
    }
    void Render(Canvas &c, const Window &w, int left, int top0, int width, int height) const override {
        const int frameLeft = left;
        const bool bordered = (w.style & WS_BORDER) != 0;
        InnerArea(c, w, left, top0, width, height);
        auto vis = Visible();
        for (int r = 0; r < height && top + r < static_cast<int>(vis.size()); ++r) {
            HTREEITEM h = vis[top + r];
            const Node *n = Get(h);
            c.Text(left, top0 + r, std::u16string(2 * Level(h), u' ') + Row(w, *n), width);
            if (h == sel) c.Put(bordered ? frameLeft : left - 1, top0 + r, u'>');
        }
        if (bordered) {
            if (top > 0) c.Put(left + width, top0, u'^');
            if (top + height < static_cast<int>(vis.size())) c.Put(left + width, top0 + height - 1, u'v');
        }
    }
    ControlState::Cell MarkCell(const Canvas &, const Window &w, int left, int top0, int) const override {
        return (w.style & WS_BORDER) ? ControlState::Cell{left, top0} : ControlState::Cell{left - 2, top0};
    }
};

using TV = TreeState;

// The text is not filled in, and the mask says so. A handler that needs it has to ask with
// TVM_GETITEMW and the handle.
void FillItem(const TV::Node &n, HTREEITEM h, TVITEMW *out) {
    out->hItem = h;
    out->state = n.state;
    out->lParam = n.data;
    out->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
}

// Moves the selection with TVN_SELCHANGING / TVN_SELCHANGED; false when refused or unchanged.
bool TreeSelect(HWND h, HTREEITEM item, UINT action) {
    NMTREEVIEWW nm{};
    nm.action = action;
    bool ok = WithState<TV>(h, FALSE, [&](Window &, TV &s) -> LRESULT {
        // A null item is allowed and clears the selection. An unknown handle, or the item already
        // selected, ends here without a notification.
        if (item && !s.Get(item)) return FALSE;
        if (s.sel == item) return FALSE;
        if (const TV::Node *o = s.Get(s.sel)) FillItem(*o, s.sel, &nm.itemOld);
        if (const TV::Node *n = s.Get(item)) FillItem(*n, item, &nm.itemNew);
        return TRUE;
    });
    if (!ok) return false;
    // A nonzero answer from the parent refuses the change. Nothing has been modified so far, so
    // there is nothing to undo.
    if (NotifyParent(h, &nm.hdr, TVN_SELCHANGINGW)) return false;
    WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
        if (TV::Node *o = s.Get(s.sel)) o->state &= ~TVIS_SELECTED;
        // Both items are looked up again because the parent's handler has run in between and may
        // have deleted them. If the new one is gone, the selection becomes empty.
        s.sel = s.Get(item) ? item : nullptr;
        if (TV::Node *n = s.Get(s.sel)) {
            n->state |= TVIS_SELECTED;
            if (w.style & TVS_SINGLEEXPAND) {
                // Only the branch of the selection stays open.
                std::vector<HTREEITEM> keep;
                // Collects the selection and its ancestors, and all other nodes are collapsed. The
                // selected item is then opened too if it has children.
                for (HTREEITEM a = s.sel; a; a = s.Get(a)->parent) keep.push_back(a);
                for (auto &[k, node] : s.nodes)
                    if (std::find(keep.begin(), keep.end(), k) == keep.end()) node.state &= ~TVIS_EXPANDED;
                if (!n->kids.empty()) n->state |= TVIS_EXPANDED;
            }
            s.EnsureVisible(w, s.sel);
            // Filled again because the selected and perhaps the expanded bit have changed since
            // the first copy, and TVN_SELCHANGED should carry the new state.
            FillItem(*n, s.sel, &nm.itemNew);
        }
        s.ClampTop(w);
        return 0;
    });
    NotifyParent(h, &nm.hdr, TVN_SELCHANGEDW);
    return true;
}

void ToggleCheck(HWND h, HTREEITEM item) {
    WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
        TV::Node *n = s.Get(item);
        if (!n || !TV::Checks(w)) return 0;
        UINT img = (n->state & TVIS_STATEIMAGEMASK) >> 12;
        // Index 2 (checked) becomes 1, anything else becomes 2, so an item with no state image yet
        // is checked by the first toggle. The other state bits are kept.
        n->state = (n->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(img == 2 ? 1 : 2);
        return 0;
    });
}

LRESULT CALLBACK TreeProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
    case WM_CREATE:
        Install(h, std::make_unique<TreeState>());
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case TVM_INSERTITEMW: {
        auto ins = reinterpret_cast<const TVINSERTSTRUCTW *>(lp);
        return WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
            if (!ins) return 0;
            // TVI_ROOT and null both mean the top level. A parent that is not in the tree makes
            // the insert fail with 0.
            HTREEITEM parent = ins->hParent == TVI_ROOT ? nullptr : ins->hParent;
            if (parent && !s.Get(parent)) return 0;
            auto &sib = s.Siblings(parent);
            // Appending is the default. It also applies when the item to insert after is null or
            // is not among these siblings.
            size_t at = sib.size();
            if (ins->hInsertAfter == TVI_FIRST) at = 0;
            else if (ins->hInsertAfter != TVI_LAST && ins->hInsertAfter) {
                auto it = std::find(sib.begin(), sib.end(), ins->hInsertAfter);
                if (it != sib.end()) at = static_cast<size_t>(it - sib.begin()) + 1;
            }
            auto item = reinterpret_cast<HTREEITEM>(s.next++);
            TV::Node n;
            n.parent = parent;
            const TVITEMW &ti = ins->item;
            if ((ti.mask & TVIF_TEXT) && ti.pszText) n.text = ti.pszText;
            if (ti.mask & TVIF_PARAM) n.data = ti.lParam;
            if (ti.mask & TVIF_STATE) n.state = ti.state & ti.stateMask;
            // In a tree with check boxes an item starts unchecked unless the caller gave it a
            // state image.
            if (TV::Checks(w) && !(n.state & TVIS_STATEIMAGEMASK)) n.state |= INDEXTOSTATEIMAGEMASK(1);
            s.nodes[item] = std::move(n);
            auto &sib2 = s.Siblings(parent);  // the map may have grown
            sib2.insert(sib2.begin() + static_cast<long>(std::min(at, sib2.size())), item);
            return reinterpret_cast<LRESULT>(item);
        });
    }
    case TVM_DELETEITEM:
        return WithState<TV>(h, FALSE, [&](Window &w, TV &s) -> LRESULT {
            auto item = reinterpret_cast<HTREEITEM>(lp);
            // A null handle or TVI_ROOT empties the whole tree. Any other handle removes that item
            // together with everything below it.
            if (!item || item == TVI_ROOT) {
                s.nodes.clear();
                s.roots.clear();
                s.sel = nullptr;
                s.top = 0;
                return TRUE;
            }
            if (!s.Get(item)) return FALSE;
            s.Erase(item);
            s.ClampTop(w);
            return TRUE;
        });
    case TVM_GETCOUNT:
        return WithState<TV>(h, 0, [](Window &, TV &s) -> LRESULT { return static_cast<LRESULT>(s.nodes.size()); });
    case TVM_GETNEXTITEM:
        return WithState<TV>(h, 0, [&](Window &, TV &s) -> LRESULT {
            auto item = reinterpret_cast<HTREEITEM>(lp);
            auto ret = [](HTREEITEM x) { return reinterpret_cast<LRESULT>(x); };
            switch (wp) {
            case TVGN_ROOT: return s.roots.empty() ? 0 : ret(s.roots.front());
            case TVGN_CARET: return ret(s.sel);
            case TVGN_FIRSTVISIBLE: {
                auto vis = s.Visible();
                return s.top < static_cast<int>(vis.size()) ? ret(vis[s.top]) : 0;
            }
            default: break;
            }
            // The cases above do not depend on the item passed in; from here on it must exist, and
            // 0 is returned when it does not.
            TV::Node *n = s.Get(item);
            if (!n) return 0;
            if (wp == TVGN_CHILD) return n->kids.empty() ? 0 : ret(n->kids.front());
            if (wp == TVGN_PARENT) return ret(n->parent);
            auto &sib = s.Siblings(n->parent);
            auto it = std::find(sib.begin(), sib.end(), item);
            // Next and previous stay among the children of one parent; at either end the answer is
            // 0.
            if (wp == TVGN_NEXT) return it + 1 < sib.end() ? ret(*(it + 1)) : 0;
            if (wp == TVGN_PREVIOUS) return it > sib.begin() ? ret(*(it - 1)) : 0;
            return 0;
        });
    case TVM_GETITEMW:
        return WithState<TV>(h, FALSE, [&](Window &, TV &s) -> LRESULT {
            auto ti = reinterpret_cast<TVITEMW *>(lp);
            TV::Node *n = ti ? s.Get(ti->hItem) : nullptr;
            if (!n) return FALSE;
            if (ti->mask & TVIF_TEXT) CopyText(n->text, ti->pszText, ti->cchTextMax);
            if (ti->mask & TVIF_PARAM) ti->lParam = n->data;
            // A mask of 0 returns all the state bits, so a caller that left it unset still gets
            // the state.
            if (ti->mask & TVIF_STATE) ti->state = n->state & (ti->stateMask ? ti->stateMask : 0xFFFFFFFFu);
            if (ti->mask & TVIF_CHILDREN) ti->cChildren = n->kids.empty() ? 0 : 1;
            return TRUE;
        });
    case TVM_SETITEMW:
        return WithState<TV>(h, FALSE, [&](Window &, TV &s) -> LRESULT {
            auto ti = reinterpret_cast<const TVITEMW *>(lp);
            TV::Node *n = ti ? s.Get(ti->hItem) : nullptr;
            if (!n) return FALSE;
            if (ti->mask & TVIF_TEXT) n->text = ti->pszText ? std::u16string(ti->pszText) : u"";
            if (ti->mask & TVIF_PARAM) n->data = ti->lParam;
            // The selected bit is masked out on both sides of the assignment below. It has to
            // agree with `sel`, so it is changed through TreeSelect and not by this message.
            if (ti->mask & TVIF_STATE)
                n->state = (n->state & ~(ti->stateMask & ~TVIS_SELECTED)) | (ti->state & ti->stateMask & ~TVIS_SELECTED);
            return TRUE;
        });
    case TVM_GETITEMSTATE:
        return WithState<TV>(h, 0, [&](Window &, TV &s) -> LRESULT {
            TV::Node *n = s.Get(reinterpret_cast<HTREEITEM>(wp));
            return n ? n->state & static_cast<UINT>(lp) : 0;
        });
    case TVM_EXPAND:
        return WithState<TV>(h, FALSE, [&](Window &w, TV &s) -> LRESULT {
            TV::Node *n = s.Get(reinterpret_cast<HTREEITEM>(lp));
            if (!n || n->kids.empty()) return FALSE;
            // The low two bits hold the action and any further flags are dropped. An item without
            // children has already failed above.
            UINT code = static_cast<UINT>(wp) & 3;
            if (code == TVE_EXPAND) n->state |= TVIS_EXPANDED;
            if (code == TVE_COLLAPSE) n->state &= ~TVIS_EXPANDED;
            if (code == TVE_TOGGLE) n->state ^= TVIS_EXPANDED;
            s.ClampTop(w);
            return TRUE;
        });
    case TVM_ENSUREVISIBLE:
        return WithState<TV>(h, FALSE, [&](Window &w, TV &s) -> LRESULT {
            auto item = reinterpret_cast<HTREEITEM>(lp);
            if (!s.Get(item)) return FALSE;
            s.EnsureVisible(w, item);
            return TRUE;
        });
    case TVM_SELECTITEM:
        if (wp != TVGN_CARET) return FALSE;
        TreeSelect(h, reinterpret_cast<HTREEITEM>(lp), TVC_UNKNOWN);
        // The answer is whether the item is selected now, not what TreeSelect returned: selecting
        // the current item again gives TRUE, a change the parent refused gives FALSE.
        return WithState<TV>(h, FALSE, [&](Window &, TV &s) -> LRESULT {
            return s.sel == reinterpret_cast<HTREEITEM>(lp);
        });
    case TVM_HITTEST:
        return WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
            auto hi = reinterpret_cast<TVHITTESTINFO *>(lp);
            if (!hi) return 0;
            hi->hItem = s.HitTest(w, hi->pt, &hi->flags);
            return reinterpret_cast<LRESULT>(hi->hItem);
        });
    case TVM_GETITEMRECT:
        return WithState<TV>(h, FALSE, [&](Window &w, TV &s) -> LRESULT {
            auto r = reinterpret_cast<RECT *>(lp);
            if (!r) return FALSE;
            HTREEITEM item;
            // The caller passes the item's handle in the first bytes of the rectangle. It has to
            // be copied out before the fields are written below.
            std::memcpy(&item, r, sizeof item);
            TV::Node *n = s.Get(item);
            if (!n) return FALSE;
            auto vis = s.Visible();
            int i = static_cast<int>(std::find(vis.begin(), vis.end(), item) - vis.begin());
            // An item below a collapsed parent has no row, so it has no rectangle. One that is
            // merely scrolled off does get one, with a negative top if it is above the page.
            if (i >= static_cast<int>(vis.size())) return FALSE;
            int label = TV::LabelCell(s.Level(item), TV::Checks(w));
            r->top = (i - s.top) * kRowPx;
            r->bottom = r->top + kRowPx;
            // A nonzero wParam asks for the label only. With check boxes, a text of 4 characters
            // at level 0 runs from 5 * 8 = 40 to 9 * 8 = 72; otherwise the row starts at 0 and has
            // a very large right edge.
            r->left = wp ? label * kCellPx : 0;
            r->right = wp ? (label + static_cast<int>(n->text.size())) * kCellPx : 0x7FFF;
            return TRUE;
        });
    case WM_LBUTTONDOWN: {
        NoteMousePos(h, lp);
        SetFocus(h);
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        UINT flags = 0;
        HTREEITEM hit = nullptr;
        WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
            hit = s.HitTest(w, pt, &flags);
            return 0;
        });
        // A press acts on the label and the expander only. The check box waits for the button to
        // go up, and the hit test's result is used after WithState has ended, since selecting
        // notifies the parent.
        if (hit && (flags & (TVHT_ONITEMLABEL | TVHT_ONITEMICON))) TreeSelect(h, hit, TVC_BYMOUSE);
        if (hit && (flags & TVHT_ONITEMBUTTON)) SendMessageW(h, TVM_EXPAND, TVE_TOGGLE, reinterpret_cast<LPARAM>(hit));
        return 0;
    }
    case WM_LBUTTONUP: {
        NoteMousePos(h, lp);
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        NMHDR hdr{};
        NotifyParent(h, &hdr, NM_CLICK);
        // The check box changes after the parent saw the click.
        UINT flags = 0;
        HTREEITEM hit = nullptr;
        // The hit test comes after the notification, so it sees the tree as the parent's handler
        // left it.
        WithState<TV>(h, 0, [&](Window &w, TV &s) -> LRESULT {
            hit = s.HitTest(w, pt, &flags);
            return 0;
        });
        if (hit && flags == TVHT_ONITEMSTATEICON) ToggleCheck(h, hit);
        return 0;
    }
    case WM_KEYDOWN: {
        NMTVKEYDOWN kd{};
        kd.wVKey = static_cast<WORD>(wp);
        NotifyParent(h, &kd.hdr, TVN_KEYDOWN);
        HTREEITEM target = nullptr;
        bool toggle = false, expand = false;
        // Most keys are only decided here and carried out after the callback, because the
        // selection change notifies the parent, whose handler may use the tree again.
        WithState<TV>(h, 0, [&](Window &, TV &s) -> LRESULT {
            auto vis = s.Visible();
            if (vis.empty()) return 0;
            int i = static_cast<int>(std::find(vis.begin(), vis.end(), s.sel) - vis.begin());
            // True when nothing is selected or the selected item is hidden below a collapsed one.
            // Up and Down then start at the first row.
            bool none = i >= static_cast<int>(vis.size());
            TV::Node *n = s.Get(s.sel);
            switch (wp) {
            case VK_UP: target = none ? vis.front() : vis[std::max(0, i - 1)]; break;
            case VK_DOWN: target = none ? vis.front() : vis[std::min(static_cast<int>(vis.size()) - 1, i + 1)]; break;
            case VK_HOME: target = vis.front(); break;
            case VK_END: target = vis.back(); break;
            case VK_SPACE: toggle = n != nullptr; break;
            case VK_RIGHT:
                // Right works in two steps: a closed item opens, and an item already open passes
                // the selection to its first child. Left mirrors this by closing an open item, or
                // else going to the parent; a top-level item has none, so `target` stays null.
                if (n && !n->kids.empty()) {
                    if (n->state & TVIS_EXPANDED) target = n->kids.front();
                    else expand = true;
                }
                break;
            case VK_LEFT:
                if (n && (n->state & TVIS_EXPANDED)) n->state &= ~TVIS_EXPANDED;
                else if (n) target = n->parent;
                break;
            default: break;
            }
            return 0;
        });
        HTREEITEM cur = reinterpret_cast<HTREEITEM>(SendMessageW(h, TVM_GETNEXTITEM, TVGN_CARET, 0));
        if (toggle) ToggleCheck(h, cur);
        if (expand) SendMessageW(h, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(cur));
        if (target) TreeSelect(h, target, TVC_BYKEYBOARD);
        return 0;
    }
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// ---- static ----
class StaticState : public ControlState {
public:
    // One line, cut at the control's width; a text taller than a line is
    // wrapped at spaces over the control's lines.
    void Render(Canvas &c, const Window &w, int left, int top, int width, int height) const override {
        // The accelerator sign is not shown, so "&Name" is drawn as "Name". Removing it before
        // wrapping keeps it out of the line lengths.
        std::u16string label;
        for (char16_t ch : w.text)
            if (ch != u'&') label.push_back(ch);
        std::vector<std::u16string> lines{label};
        if (height > 1) lines = WrapText(label, width);
        for (int i = 0; i < height && i < static_cast<int>(lines.size()); ++i) {
            int len = std::min(static_cast<int>(lines[i].size()), width);
            // The low two bits of the style give the alignment. A text of 5 in a width of 20 is
            // moved 7 cells when centred and 15 when right-aligned.
            int pad = (w.style & 3) == SS_CENTER ? (width - len) / 2 : (w.style & 3) == SS_RIGHT ? width - len : 0;
            c.Text(left + pad, top + i, lines[i], len);
        }
    }
};

LRESULT CALLBACK StaticProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_CREATE) {
        Install(h, std::make_unique<StaticState>());
        return 0;
    }
    // Asks the dialog for no keys at all, as a static text does not handle any.
    if (m == WM_GETDLGCODE) return 0;
    return DefWindowProcW(h, m, wp, lp);
}

}  // namespace

// Fills in the common header and sends WM_NOTIFY with it. `hdr` must be the first member of the
// structure it belongs to, because the parent casts this pointer to the full type according to the
// code.
LRESULT NotifyParent(HWND h, NMHDR *hdr, UINT code) {
    HWND parent;
    int id;
    {
        // The lock covers only the lookup of the parent and the id. It is released before the
        // message is sent, since the parent's handler may call back into the controls.
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        // A window that is gone or has no parent gives 0, the same as a parent that does not
        // object, so TreeSelect goes ahead in that case.
        if (!w || !w->parent) return 0;
        parent = w->parent;
        id = w->id;
    }
    hdr->hwndFrom = h;
    hdr->idFrom = static_cast<UINT_PTR>(id);
    hdr->code = code;
    return SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(hdr));
}

// Has to run before the first list view is created, because its WM_CREATE makes a child window of
// the header class.
void RegisterCommonControlClasses() {
    AddClass(WC_LISTVIEWW, ListViewProc, nullptr, true);
    AddClass(WC_HEADERW, HeaderProc, nullptr, true);
    AddClass(WC_TREEVIEWW, TreeProc, nullptr, true);
    AddClass(u"STATIC", StaticProc, nullptr, true);
}

}  // namespace ce::ui::detail
