// What the live view draws, as lines of text (no terminal needed).
#include <algorithm>
#include <string>
#include <vector>

#include "ce/liveview.h"
#include "ce/ui.h"
#include "windows.h"

namespace ce::ui {

namespace {

// Characters (code points) of a UTF-8 line.
size_t Length(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `n` characters of a UTF-8 line.
std::string Head(const std::string &s, size_t n) {
    size_t i = 0;
    for (size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return s.substr(0, i);
}

// A line cut to the width; a cut line ends in '>'.
std::string Fit(const std::string &line, int cols) {
    if (static_cast<int>(Length(line)) <= cols) return line;
    return cols > 1 ? Head(line, cols - 1) + ">" : Head(line, cols);
}

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string Narrow(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

// The selected row as lines of the width, at most two (the second cut).
std::vector<std::string> RowLines(const std::u16string &row, int cols) {
    if (row.empty() || cols < 4) return {};
    std::string text = "> " + Narrow(row);
    if (static_cast<int>(text.size()) <= cols) return {text};
    return {text.substr(0, cols), Fit("  " + text.substr(cols), cols)};
}

std::string Marker(const char *arrow, int lines, const char *where, int cols) {
    return Fit(std::string("---- ") + arrow + " " + std::to_string(lines) + (lines == 1 ? " line " : " lines ") +
                   where + " ----",
               cols);
}

}  // namespace

HWND LiveView::ActiveWindow() {
    auto all = TopLevelWindows(true);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (GetWindowLongW(*it, GWL_EXSTYLE) & WS_EX_TOPMOST) return *it;
    return all.empty() ? nullptr : all.back();
}

std::string LiveView::KeyHint(int cols, const Hint &hint) {
    struct Key {
        std::string full, brief;
        int rank;  // 0 goes first; from kKept on shortened but never left out
    };
    constexpr int kKept = 4;
    using K = ScreenFocus::Keys;
    // With no window no key reaches a program: the run goes on or ends by itself.
    if (!hint.window) return Fit("Ctrl-C: end the run", cols);
    std::vector<Key> keys;
    switch (hint.focus) {
    case K::DropDown:
        keys = {{"Tab: next control", "Tab: next", 3},
                {"F4/Alt+Down: open list", "F4: open list", kKept},
                {"arrows: choose", "arrows: choose", 2},
                {"Enter/Esc: dialog keys", "Enter/Esc", 0}};
        break;
    case K::OpenDropDown:
        keys = {{"arrows: move", "arrows: move", kKept},
                {"Enter: choose", "Enter: choose", kKept},
                {"Esc: close list", "Esc: close", kKept}};
        break;
    case K::BoxButton:
    case K::BoxButtonNoEscape:
        keys = {{"Tab/arrows: next button", "Tab: next", 3}, {"Enter/Space: answer", "Enter: answer", kKept}};
        if (hint.focus == K::BoxButton) keys.push_back({"Esc: close box", "Esc: close", kKept});
        break;
    default:
        keys = {{"Tab: next control", "Tab: next", 3},
                {"arrows: move", "arrows: move", 2},
                {"Space: press/tick/edit cell", "Space: press", 1},
                {"Enter/Esc: dialog keys", "Enter/Esc", 0}};
        break;
    }
    if (hint.scroll) keys.push_back({"PgUp/PgDn: scroll", "PgUp/PgDn", kKept});
    if (hint.captionOk) keys.push_back({"F10: caption OK", "F10: caption OK", kKept});
    std::vector<std::string> shown;
    for (auto &k : keys) shown.push_back(k.full);
    auto width = [&] {
        size_t n = 0;
        for (auto &s : shown)
            if (!s.empty()) n += (n ? 2 : 0) + s.size();
        return static_cast<int>(n);
    };
    // Shorten the least needed keys first, then leave them out; the kept
    // ones are shortened last.
    for (int rank = 0; rank < kKept && width() > cols; ++rank)
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].rank == rank) shown[i] = keys[i].brief;
    for (int rank = 0; rank < kKept && width() > cols; ++rank)
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].rank == rank) shown[i].clear();
    for (size_t i = 0; i < keys.size() && width() > cols; ++i)
        if (keys[i].rank >= kKept) shown[i] = keys[i].brief;
    std::string out;
    for (auto &s : shown)
        if (!s.empty()) out += (out.empty() ? "" : "  ") + s;
    return Fit(out, cols);
}

namespace {

// The screen and where it stands: `top` is the body line at the top of the
// view (the mark line takes its place when top > 0), `autoTop` where the
// focus puts it, `maxTop` the last top that still fills the view.
struct Layout {
    std::vector<std::string> lines;
    HWND active = nullptr;
    int focusLine = -1;
    bool fits = true;
    int top = 0, autoTop = 0, maxTop = 0, page = 1;
};

Layout Compose(int cols, int rows, const std::string &eventLine, int scroll) {
    Layout lay;
    cols = std::max(cols, 1);
    rows = std::max(rows, 1);
    HWND active = LiveView::ActiveWindow();
    lay.active = active;
    ScreenFocus focus;
    std::vector<std::string> body = SplitLines(RenderScreen(active, &focus));
    const bool shown = !body.empty();
    if (!shown) body.push_back("(no window shown)");
    lay.focusLine = focus.firstLine;

    std::vector<std::string> footer;
    if (!eventLine.empty()) footer.push_back(Fit(eventLine, cols));
    for (auto &l : RowLines(focus.selectedRow, cols)) footer.push_back(l);
    footer.emplace_back();  // the key hint, once it is known whether the body fits
    while (static_cast<int>(footer.size()) > rows) footer.erase(footer.begin());
    const int room = rows - static_cast<int>(footer.size());
    const int n = static_cast<int>(body.size());
    lay.fits = n <= room;
    LiveView::Hint hint;
    hint.captionOk = active && (GetWindowLongW(active, GWL_EXSTYLE) & WS_EX_CAPTIONOKBTN);
    hint.scroll = !lay.fits && room > 0;
    hint.focus = focus.keys;
    hint.window = shown;
    footer.back() = LiveView::KeyHint(cols, hint);

    std::vector<std::string> out;
    if (lay.fits) {
        out = body;
    } else if (room > 0) {
        // Scrolled so that the focused control shows (its first line at
        // least), with a mark line for what is above and below.
        auto view = [&](int top, int *first, int *last) {
            *first = top > 0 ? top + 1 : top;
            *last = top + room - 1;
            if (*last < n - 1) --*last;
        };
        // The least scroll that shows the whole control; for a control taller
        // than the view, the scroll that shows it from its first line.
        int top = 0;
        if (focus.firstLine >= 0) {
            top = -1;
            for (int t = 0; t <= n - room && top < 0; ++t) {
                int first, last;
                view(t, &first, &last);
                if (focus.firstLine >= first && focus.lastLine <= last) top = t;
            }
            if (top < 0) top = std::clamp(focus.firstLine - 1, 0, n - room);
        }
        lay.autoTop = top;
        lay.maxTop = n - room;
        lay.page = std::max(1, room - 3);
        top = std::clamp(top + scroll, 0, lay.maxTop);
        lay.top = top;
        int first, last;
        view(top, &first, &last);
        if (top > 0) out.push_back(Marker("^", first, "above", cols));
        for (int i = first; i <= last && i < n; ++i) out.push_back(body[i]);
        if (last < n - 1) out.push_back(Marker("v", n - 1 - last, "below", cols));
    }
    for (auto &l : out) l = Fit(l, cols);
    for (auto &l : footer) out.push_back(l);
    lay.lines = std::move(out);
    return lay;
}

}  // namespace

std::vector<std::string> LiveView::Screen(int cols, int rows, const std::string &eventLine, int scroll) {
    return Compose(cols, rows, eventLine, scroll).lines;
}

std::vector<std::string> LiveView::Frame(int cols, int rows, const std::string &eventLine) {
    Layout lay = Compose(cols, rows, eventLine, scroll_);
    if (lay.active != lastActive_ || lay.focusLine != lastFocusLine_) {
        // The focus moved (or a window came or went): the screen follows it again.
        lastActive_ = lay.active;
        lastFocusLine_ = lay.focusLine;
        if (scroll_ != 0) {
            scroll_ = 0;
            lay = Compose(cols, rows, eventLine, 0);
        }
    }
    fits_ = lay.fits;
    top_ = lay.top;
    autoTop_ = lay.autoTop;
    maxTop_ = lay.maxTop;
    page_ = lay.page;
    return lay.lines;
}

void LiveView::Press(Key key) {
    HWND w = ActiveWindow();
    if ((key == Key::PageUp || key == Key::PageDown) && !fits_) {
        const int top = std::clamp(top_ + (key == Key::PageDown ? page_ : -page_), 0, maxTop_);
        scroll_ = top - autoTop_;
        top_ = top;
        return;
    }
    scroll_ = 0;
    if (!w) return;
    switch (key) {
    case Key::Enter: PressKey(w, VK_RETURN); return;
    case Key::Escape: PressKey(w, VK_ESCAPE); return;
    case Key::Tab: PressKey(w, VK_TAB); return;
    case Key::BackTab: PressShiftKey(w, VK_TAB); return;
    case Key::Up: PressKey(w, VK_UP); return;
    case Key::Down: PressKey(w, VK_DOWN); return;
    case Key::Left: PressKey(w, VK_LEFT); return;
    case Key::Right: PressKey(w, VK_RIGHT); return;
    case Key::Home: PressKey(w, VK_HOME); return;
    case Key::End: PressKey(w, VK_END); return;
    case Key::Backspace: PressKey(w, VK_BACK); return;
    case Key::Delete: PressKey(w, VK_DELETE); return;
    case Key::PageUp: PressKey(w, VK_PRIOR); return;
    case Key::PageDown: PressKey(w, VK_NEXT); return;
    case Key::Space: PressKey(w, VK_SPACE); return;
    case Key::F2: PressKey(w, VK_F2); return;
    case Key::F4: PressKey(w, VK_F4); return;
    case Key::F10: PressCaptionOk(w); return;
    case Key::AltUp: PressAltKey(w, VK_UP); return;
    case Key::AltDown: PressAltKey(w, VK_DOWN); return;
    }
}

void LiveView::Type(char ch) {
    scroll_ = 0;
    if (HWND w = ActiveWindow(); w && ch >= 0x20 && ch < 0x7F) TypeChar(w, static_cast<WCHAR>(ch));
}

}  // namespace ce::ui
