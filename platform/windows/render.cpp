// Text rendering of top-level windows: one character cell per 8 x 16 pixels.
#include <algorithm>

#include "ce/internal/modules.h"
#include "ui_internal.h"

namespace ce::ui::detail {

void Canvas::Frame(int x, int y, int w, int h, char16_t corner) {
    if (w < 2 || h < 2) return;
    for (int i = 1; i < w - 1; ++i) {
        Put(x + i, y, u'-');
        Put(x + i, y + h - 1, u'-');
    }
    for (int j = 1; j < h - 1; ++j) {
        Put(x, y + j, u'|');
        Put(x + w - 1, y + j, u'|');
    }
    Put(x, y, corner);
    Put(x + w - 1, y, corner);
    Put(x, y + h - 1, corner);
    Put(x + w - 1, y + h - 1, corner);
}

std::vector<std::string> Canvas::ToLines() const {
    std::vector<std::string> out;
    for (int y = 0; y < h_; ++y) {
        std::u16string line(cells_.data() + static_cast<size_t>(y) * w_, w_);
        while (!line.empty() && line.back() == u' ') line.pop_back();
        for (auto &c : line)
            if (c < 0x20) c = u' ';
        std::string utf8;
        if (!fs::Utf16ToUtf8(line, &utf8)) {
            for (auto &c : line)
                if (c >= 0xD800 && c < 0xE000) c = u'?';
            fs::Utf16ToUtf8(line, &utf8);
        }
        out.push_back(std::move(utf8));
    }
    return out;
}

std::vector<std::u16string> WrapText(std::u16string_view text, int width) {
    width = std::max(width, 1);
    std::vector<std::u16string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find(u'\n', start), text.size());
        std::u16string line;
        size_t i = start;
        while (i < end) {
            if (text[i] == u' ') {
                ++i;
                continue;
            }
            size_t w = i;
            while (w < end && text[w] != u' ') ++w;
            if (!line.empty() && static_cast<int>(line.size() + 1 + (w - i)) > width) {
                out.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += u' ';
            for (; i < w; ++i) {
                if (static_cast<int>(line.size()) == width) {
                    out.push_back(line);
                    line.clear();
                }
                line += text[i];
            }
        }
        out.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

namespace {

// The focused control as drawn: where its mark goes and the rows it takes.
struct FocusDrawn {
    bool found = false;
    ControlState::Cell mark{0, 0};
    int firstRow = 0, lastRow = 0;
    std::u16string selectedRow;
    ScreenFocus::Keys keys = ScreenFocus::Keys::Usual;
};

// A control left to be drawn over the others, with where it goes and its clip.
struct OnTop {
    HWND hwnd;
    int x0, y0;
    Canvas::Clip clip;
};

void DrawChildren(Canvas &c, const Window *parent, int x0, int y0, HWND focus, FocusDrawn *drawn,
                  std::vector<OnTop> *onTop);

// Draws the control `w` of a parent whose client area starts at cell (x0, y0),
// and its children over it (an editor over a list cell).
void DrawControl(Canvas &c, Window *w, int x0, int y0, HWND focus, FocusDrawn *drawn, std::vector<OnTop> *onTop) {
    int left = x0 + CellX(w->rect.left);
    int topRow = y0 + CellY(w->rect.top);
    int width = std::max(CellX(w->rect.right) - CellX(w->rect.left), 3);
    int height = std::max(CellY(w->rect.bottom) - CellY(w->rect.top), 1);
    w->control->Render(c, *w, left, topRow, width, height);
    if (w->hwnd == focus) {
        drawn->found = true;
        drawn->mark = w->control->MarkCell(c, *w, left, topRow, width);
        drawn->firstRow = topRow;
        drawn->lastRow = topRow + height - 1;
        drawn->selectedRow = w->control->SelectedRow(*w);
        drawn->keys = w->control->FocusKeys(*w);
    }
    if (w->children.empty()) return;
    // Children of a control stay inside its client area.
    const int inset = (w->style & WS_BORDER) ? 1 : 0;
    Canvas::Clip old = c.SetClip({left + inset, topRow + inset, left + width - inset, topRow + height - inset});
    DrawChildren(c, w, left + inset, topRow + inset, focus, drawn, onTop);
    c.SetClip(old);
}

// Draws the visible children of `parent` whose client area starts at cell
// (x0, y0) in their order; a control drawn on top is left in `onTop`.
void DrawChildren(Canvas &c, const Window *parent, int x0, int y0, HWND focus, FocusDrawn *drawn,
                  std::vector<OnTop> *onTop) {
    for (HWND k : parent->children) {
        Window *w = FindLocked(k);
        if (!w || !(w->style & WS_VISIBLE) || !w->control) continue;
        if (w->control->DrawnOnTop(*w)) {
            onTop->push_back({k, x0, y0, c.GetClip()});
            continue;
        }
        DrawControl(c, w, x0, y0, focus, drawn, onTop);
    }
}

// UI lock held.
std::vector<std::string> RenderLocked(Window *top, FocusDrawn *drawn) {
    const int cols = std::max(CellX(top->rect.right - top->rect.left), static_cast<int>(top->text.size()) + ((top->exStyle & WS_EX_CAPTIONOKBTN) ? 9 : 4));
    const int rows = std::max(CellY(top->rect.bottom - top->rect.top), 1);
    Canvas c(cols + 2, rows + 2);
    c.Frame(0, 0, cols + 2, rows + 2);
    if (!top->text.empty()) c.Text(2, 0, u" " + top->text + u" ", cols - 1);
    if (top->exStyle & WS_EX_CAPTIONOKBTN) c.Text(cols - 3, 0, u"[OK]", 4);
    HWND focus = top->queue ? top->queue->focus : nullptr;
    // The controls stay inside the frame; the focus mark is drawn over them all.
    const Canvas::Clip whole = c.SetClip({1, 1, cols + 1, rows + 1});
    std::vector<OnTop> onTop;
    DrawChildren(c, top, 1, 1, focus, drawn, &onTop);
    for (size_t i = 0; i < onTop.size(); ++i) {
        const OnTop o = onTop[i];
        if (Window *w = FindLocked(o.hwnd)) {
            c.SetClip(o.clip);
            DrawControl(c, w, o.x0, o.y0, focus, drawn, &onTop);
        }
    }
    c.SetClip(whole);
    if (drawn->found) c.Put(drawn->mark.x, drawn->mark.y, u'*');
    if (drawn->found && top->messageBox)
        drawn->keys = top->boxEscape ? ScreenFocus::Keys::BoxButton : ScreenFocus::Keys::BoxButtonNoEscape;
    return c.ToLines();
}

// `line` with `over` drawn on it from cell `left` (lines are UTF-8).
std::string DrawOver(const std::string &line, int left, const std::string &over) {
    std::u16string under, top;
    fs::Utf8ToUtf16(line, &under);
    fs::Utf8ToUtf16(over, &top);
    if (static_cast<int>(under.size()) < left + static_cast<int>(top.size()))
        under.resize(static_cast<size_t>(left) + top.size(), u' ');
    under.replace(static_cast<size_t>(left), top.size(), top);
    std::string out;
    fs::Utf16ToUtf8(under, &out);
    return out;
}

int Cells(const std::string &line) {
    std::u16string s;
    fs::Utf8ToUtf16(line, &s);
    return static_cast<int>(s.size());
}

}  // namespace

}  // namespace ce::ui::detail

using namespace ce::ui::detail;

namespace ce::ui {

std::string RenderWindow(HWND hwnd) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(hwnd);
    if (!w || w->messageOnly) return {};
    FocusDrawn drawn;
    std::string out;
    for (auto &l : RenderLocked(w, &drawn)) out += l + "\n";
    return out;
}

std::string RenderScreen() { return RenderScreen(nullptr, nullptr); }

std::string RenderScreen(HWND active, ScreenFocus *focus) {
    if (focus) *focus = ScreenFocus{};
    // Where each window's lines went: an owned window is drawn over its
    // owner's (a message box over their middle), as the device shows it.
    struct Placed {
        HWND hwnd;
        RECT rect;
        int first, left, count, width;
    };
    std::vector<Placed> placed;
    std::vector<std::string> lines;
    for (HWND h : TopLevelWindows(true)) {
        std::vector<std::string> mine;
        FocusDrawn drawn;
        bool box = false;
        RECT rect{};
        std::vector<HWND> owners;  // nearest first
        {
            std::lock_guard lk(UiLock());
            Window *w = FindLocked(h);
            if (!w || w->messageOnly) continue;
            mine = RenderLocked(w, &drawn);
            box = w->messageBox;
            rect = w->rect;
            for (Window *o = FindLocked(w->owner); o && owners.size() < 16; o = FindLocked(o->owner))
                owners.push_back(o->hwnd);
        }
        if (mine.empty()) continue;
        const int count = static_cast<int>(mine.size());
        const int width = mine.empty() ? 0 : Cells(mine.front());
        // The nearest owner that is shown.
        const Placed *owner = nullptr;
        for (HWND o : owners)
            for (const Placed &p : placed)
                if (!owner && p.hwnd == o) owner = &p;
        int first, left = 0;
        if (box && !lines.empty()) {
            // Over the middle of the owner's lines, else of all the lines.
            Placed under{nullptr, {}, 0, 0, static_cast<int>(lines.size()), 0};
            for (auto &l : lines) under.width = std::max(under.width, Cells(l));
            if (owner) under = *owner;
            first = under.first + std::max(0, (under.count - count) / 2);
            left = under.left + std::max(0, (under.width - width) / 2);
        } else if (owner) {
            // Where it lies over its owner (a dialog centred in a smaller owner: its top left).
            first = owner->first + std::max(0, CellY(rect.top - owner->rect.top));
            left = owner->left + std::max(0, CellX(rect.left - owner->rect.left));
        } else {
            if (!lines.empty()) lines.emplace_back();
            first = static_cast<int>(lines.size());
        }
        if (static_cast<int>(lines.size()) < first + count) lines.resize(static_cast<size_t>(first + count));
        for (int i = 0; i < count; ++i) lines[first + i] = DrawOver(lines[first + i], left, mine[i]);
        placed.push_back({h, rect, first, left, count, width});
        if (focus && h == active && drawn.found) {
            focus->firstLine = first + drawn.firstRow;
            focus->lastLine = first + drawn.lastRow;
            focus->selectedRow = drawn.selectedRow;
            focus->keys = drawn.keys;
        }
    }
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

}  // namespace ce::ui
