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

std::string LiveView::KeyHint(int cols, bool captionOk) {
    struct Key {
        std::string full, brief;
        int rank;  // 0 goes last
    };
    std::vector<Key> keys = {{"Tab: next control", "Tab: next", 3},
                             {"arrows: move", "arrows: move", 2},
                             {"Space: press/tick/edit cell", "Space: press", 1},
                             {"Enter/Esc: dialog keys", "Enter/Esc", 0}};
    if (captionOk) keys.push_back({"F10: caption OK", "F10: caption OK", 4});
    std::vector<std::string> shown;
    for (auto &k : keys) shown.push_back(k.full);
    auto width = [&] {
        size_t n = 0;
        for (auto &s : shown)
            if (!s.empty()) n += (n ? 2 : 0) + s.size();
        return static_cast<int>(n);
    };
    // Shorten the least needed keys first, then leave them out.
    for (int rank = 0; rank <= 4 && width() > cols; ++rank)
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].rank == rank) shown[i] = keys[i].brief;
    for (int rank = 0; rank < 4 && width() > cols; ++rank)  // F10 stays
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].rank == rank) shown[i].clear();
    std::string out;
    for (auto &s : shown)
        if (!s.empty()) out += (out.empty() ? "" : "  ") + s;
    return Fit(out, cols);
}

std::vector<std::string> LiveView::Screen(int cols, int rows, const std::string &eventLine) {
    cols = std::max(cols, 1);
    rows = std::max(rows, 1);
    HWND active = ActiveWindow();
    ScreenFocus focus;
    std::vector<std::string> body = SplitLines(RenderScreen(active, &focus));
    if (body.empty()) body.push_back("(no window shown)");

    std::vector<std::string> footer;
    if (!eventLine.empty()) footer.push_back(Fit(eventLine, cols));
    for (auto &l : RowLines(focus.selectedRow, cols)) footer.push_back(l);
    const bool captionOk = active && (GetWindowLongW(active, GWL_EXSTYLE) & WS_EX_CAPTIONOKBTN);
    footer.push_back(KeyHint(cols, captionOk));
    while (static_cast<int>(footer.size()) > rows) footer.erase(footer.begin());
    const int room = rows - static_cast<int>(footer.size());

    std::vector<std::string> out;
    const int n = static_cast<int>(body.size());
    if (n <= room) {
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
        int first, last;
        view(top, &first, &last);
        if (top > 0) out.push_back(Marker("^", first, "above", cols));
        for (int i = first; i <= last && i < n; ++i) out.push_back(body[i]);
        if (last < n - 1) out.push_back(Marker("v", n - 1 - last, "below", cols));
    }
    for (auto &l : out) l = Fit(l, cols);
    for (auto &l : footer) out.push_back(l);
    return out;
}

}  // namespace ce::ui
