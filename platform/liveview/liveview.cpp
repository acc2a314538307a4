// The live view on ncurses.
#include "ce/liveview.h"

#include <ncurses.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ce/ui.h"
#include "windows.h"

namespace ce::ui {

namespace {

// The window keys go to: the newest visible topmost window, else the newest visible one.
HWND ActiveWindow() {
    auto all = TopLevelWindows(true);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (GetWindowLongW(*it, GWL_EXSTYLE) & WS_EX_TOPMOST) return *it;
    return all.empty() ? nullptr : all.back();
}

void Forward(int key) {
    HWND w = ActiveWindow();
    if (!w) return;
    switch (key) {
    case '\n':
    case '\r':
    case KEY_ENTER: PressKey(w, VK_RETURN); return;
    case 27: PressKey(w, VK_ESCAPE); return;
    case '\t': PressKey(w, VK_TAB); return;
    case KEY_UP: PressKey(w, VK_UP); return;
    case KEY_DOWN: PressKey(w, VK_DOWN); return;
    case KEY_LEFT: PressKey(w, VK_LEFT); return;
    case KEY_RIGHT: PressKey(w, VK_RIGHT); return;
    case KEY_HOME: PressKey(w, VK_HOME); return;
    case KEY_END: PressKey(w, VK_END); return;
    case KEY_BACKSPACE:
    case 127:
    case 8: PressKey(w, VK_BACK); return;
    case KEY_DC: PressKey(w, VK_DELETE); return;
    default:
        if (key >= 0x20 && key < 0x7F) TypeChar(w, static_cast<WCHAR>(key));
    }
}

void Draw(const std::string &screen) {
    erase();
    int y = 0;
    size_t start = 0;
    while (start < screen.size() && y < LINES - 1) {
        size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        mvaddnstr(y++, 0, screen.c_str() + start, static_cast<int>(end - start));
        start = end + 1;
    }
    if (screen.empty()) mvaddstr(0, 0, "(no window shown)");
    mvaddstr(LINES - 1, 0, "Tab: next control  Enter/Esc: dialog keys  Space: press button");
    refresh();
}

}  // namespace

bool LiveView::Start(const Options &opts) {
    if (Running()) return true;
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) return false;
    stop_ = false;
    thread_ = std::thread([this, opts] { Run(opts); });
    return true;
}

void LiveView::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
}

void LiveView::Run(Options opts) {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(opts.refreshMs);
    uint64_t shown = ~uint64_t{0};
    int sinceFull = 0;
    while (!stop_) {
        uint64_t now = ChangeCount();
        // Redraw on change, and now and then in full in case other output crossed the screen.
        if (now != shown || ++sinceFull * opts.refreshMs >= 1000) {
            if (now == shown) clearok(stdscr, TRUE);
            shown = now;
            sinceFull = 0;
            Draw(RenderScreen());
        }
        int key = getch();
        if (key == KEY_RESIZE) shown = ~uint64_t{0};
        else if (key != ERR && opts.keyboard) Forward(key);
    }
    endwin();
}

}  // namespace ce::ui
