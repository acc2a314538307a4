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

std::string Canvas::ToUtf8() const {
    std::string out;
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
        out += utf8;
        out.push_back('\n');
    }
    return out;
}

namespace {

// UI lock held.
std::string RenderLocked(Window *top) {
    const int cols = std::max(CellX(top->rect.right - top->rect.left), static_cast<int>(top->text.size()) + 4);
    const int rows = std::max(CellY(top->rect.bottom - top->rect.top), 1);
    Canvas c(cols + 2, rows + 2);
    c.Frame(0, 0, cols + 2, rows + 2);
    if (!top->text.empty()) c.Text(2, 0, u" " + top->text + u" ", cols - 1);
    HWND focus = top->queue ? top->queue->focus : nullptr;
    for (HWND k : top->children) {
        Window *w = FindLocked(k);
        if (!w || !(w->style & WS_VISIBLE) || !w->control) continue;
        int left = 1 + CellX(w->rect.left);
        int topRow = 1 + CellY(w->rect.top);
        int width = std::max(CellX(w->rect.right) - CellX(w->rect.left), 3);
        int height = std::max(CellY(w->rect.bottom) - CellY(w->rect.top), 1);
        w->control->Render(c, *w, left, topRow, width, height);
        if (k == focus) c.Put(w->control->MarkColumn(*w, left, width), topRow, u'*');
    }
    return c.ToUtf8();
}

}  // namespace

}  // namespace ce::ui::detail

using namespace ce::ui::detail;

namespace ce::ui {

std::string RenderWindow(HWND hwnd) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(hwnd);
    if (!w || w->messageOnly) return {};
    return RenderLocked(w);
}

std::string RenderScreen() {
    std::string out;
    for (HWND h : TopLevelWindows(true)) {
        std::string one = RenderWindow(h);
        if (one.empty()) continue;
        if (!out.empty()) out += "\n";
        out += one;
    }
    return out;
}

}  // namespace ce::ui
