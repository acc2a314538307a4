// The live view on ncurses.
#include "ce/liveview.h"

#include <ncurses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ce/ui.h"
#include "windows.h"

namespace ce::ui {

namespace {

void Forward(int key) {
    HWND w = LiveView::ActiveWindow();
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
    case KEY_PPAGE: PressKey(w, VK_PRIOR); return;
    case KEY_NPAGE: PressKey(w, VK_NEXT); return;
    case ' ': PressKey(w, VK_SPACE); return;
    case KEY_F(2): PressKey(w, VK_F2); return;
    case KEY_F(10): PressCaptionOk(w); return;
    default:
        if (key >= 0x20 && key < 0x7F) TypeChar(w, static_cast<WCHAR>(key));
    }
}

void Draw(const std::vector<std::string> &lines) {
    erase();
    for (int y = 0; y < static_cast<int>(lines.size()) && y < LINES; ++y)
        mvaddnstr(y, 0, lines[y].c_str(), static_cast<int>(lines[y].size()));
    refresh();
}

}  // namespace

bool LiveView::Start(const Options &opts) {
    if (Running()) return true;
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) return false;
    // The programs' dialogs are made after this: laid out for the terminal.
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        SetDialogRoom(ws.ws_col, ws.ws_row - kFooterRows);
    stop_ = false;
    thread_ = std::thread([this, opts] { Run(opts); });
    return true;
}

void LiveView::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    SetDialogRoom(0, 0);
}

void LiveView::Event(const std::string &line) {
    std::lock_guard lk(eventsLock_);
    events_.push_back(line);
    lastEvent_ = line;
    ++eventCount_;
}

std::vector<std::string> LiveView::TakeEvents() {
    std::lock_guard lk(eventsLock_);
    return std::exchange(events_, {});
}

void LiveView::Run(Options opts) {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(opts.refreshMs);
    uint64_t shown = ~uint64_t{0};
    uint64_t eventsShown = 0;
    int sinceFull = 0;
    while (!stop_) {
        uint64_t now = ChangeCount();
        const uint64_t events = eventCount_.load();
        // Redraw on change, and now and then in full in case other output crossed the screen.
        if (now != shown || events != eventsShown || ++sinceFull * opts.refreshMs >= 1000) {
            if (now == shown && events == eventsShown) clearok(stdscr, TRUE);
            shown = now;
            eventsShown = events;
            sinceFull = 0;
            std::string event;
            {
                std::lock_guard lk(eventsLock_);
                event = lastEvent_;
            }
            Draw(Screen(COLS, LINES, event));
        }
        int key = getch();
        if (key == KEY_RESIZE) shown = ~uint64_t{0};
        else if (key != ERR && opts.keyboard) Forward(key);
    }
    endwin();
}

}  // namespace ce::ui
