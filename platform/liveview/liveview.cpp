// The live view on ncurses.
#include "ce/liveview.h"

#include <ncurses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "windows.h"

namespace ce::ui {

namespace {

// The terminal's next key (ERR when none came in time). With the keyboard
// the person at the terminal is waited for: a block for the virtual clock.
int ReadKey(bool keyboard) {
    if (!keyboard) return getch();
    ce::kern::PersonRead person;
    return getch();
}

// The views running in this Linux process. An interrupt of the process
// (ce::ShutdownInterrupted) ends them all before the run's end prints
// anything, and no view starts after it: the terminal is given back. The
// lock is held while a view's thread is started or joined (never by that
// thread), so the interrupt's thread and the view's owner never both join it.
struct Views {
    std::mutex lock;
    std::vector<LiveView *> running;
    std::atomic<bool> ended{false};
};

Views &AllViews() {
    static auto *v = new Views;
    return *v;
}

void Draw(const std::vector<std::string> &lines) {
    erase();
    for (int y = 0; y < static_cast<int>(lines.size()) && y < LINES; ++y)
        mvaddnstr(y, 0, lines[y].c_str(), static_cast<int>(lines[y].size()));
    refresh();
}

}  // namespace

bool LiveView::Start(const Options &opts) {
    const int out = opts.out ? fileno(opts.out) : STDOUT_FILENO;
    if (!isatty(out) || !isatty(opts.in ? fileno(opts.in) : STDIN_FILENO)) return false;
    static std::once_flag hooked;
    std::call_once(hooked, [] { ce::AddInterruptHook(EndAll); });
    Views &views = AllViews();
    std::lock_guard lk(views.lock);
    if (Running()) return true;
    if (views.ended) return false;
    // The programs' dialogs are made after this: laid out for the terminal.
    winsize ws{};
    if (ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        SetDialogRoom(ws.ws_col, ws.ws_row - kFooterRows);
    stop_ = false;
    // A program's message box waits for the person at the terminal.
    boxes_ = opts.keyboard && opts.messageBoxes;
    if (boxes_) ShowMessageBoxes(true);
    // A person takes part while the view takes keys: the virtual clock keeps to real time.
    paced_ = opts.keyboard;
    if (paced_) BeginPersonWait();
    thread_ = std::thread([this, opts] { Run(opts); });
    views.running.push_back(this);
    return true;
}

void LiveView::Stop() {
    {
        Views &views = AllViews();
        std::lock_guard lk(views.lock);
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        std::erase(views.running, this);
    }
    if (paced_) EndPersonWait();
    paced_ = false;
    if (boxes_) ShowMessageBoxes(false);
    boxes_ = false;
    SetDialogRoom(0, 0);
}

void LiveView::EndAll() {
    Views &views = AllViews();
    std::lock_guard lk(views.lock);
    views.ended = true;
    for (LiveView *view : views.running) view->thread_.join();
    views.running.clear();
}

void LiveView::ShowMessageBoxes(bool on) {
    if (!on) {
        system::SetMessageBoxResponder({});
        return;
    }
    system::SetMessageBoxResponder([](HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
        return ShowMessageBox(owner, text, caption, type);
    });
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
    SCREEN *screen = newterm(opts.terminalType, opts.out ? opts.out : stdout, opts.in ? opts.in : stdin);
    if (!screen) {
        // As initscr: nobody could answer the programs' windows.
        const char *type = opts.terminalType ? opts.terminalType : std::getenv("TERM");
        std::fprintf(stderr, "Error opening terminal: %s.\n", type ? type : "unknown");
        std::exit(1);
    }
    set_term(screen);
    cbreak();
    noecho();
    // The view reads the keys' escape sequences itself (KeyReader), whatever
    // the terminal description lists.
    keypad(stdscr, FALSE);
    curs_set(0);
    uint64_t shown = ~uint64_t{0};
    uint64_t eventsShown = 0;
    int sinceFull = 0;
    int hintRow = -1;  // the key hint's line on the terminal
    const Views &views = AllViews();
    while (!stop_ && !views.ended) {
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
            const std::vector<std::string> lines = Frame(COLS, LINES, event);
            Draw(lines);
            hintRow = std::min(static_cast<int>(lines.size()), LINES) - 1;
        }
        // Inside a key's sequence the rest comes at once, else it was a lone Esc.
        const bool pending = reader_.Pending();
        timeout(pending ? KeyReader::kDelayMs : opts.refreshMs);
        int key = ReadKey(opts.keyboard);
        if (key == KEY_RESIZE) {
            shown = ~uint64_t{0};
        } else if (opts.keyboard && key == ERR && pending) {
            InputPause();
            shown = ~uint64_t{0};
        } else if (opts.keyboard && key >= 0 && key <= 0xFF) {
            const char byte = static_cast<char>(key);
            Input(std::string_view(&byte, 1));
            shown = ~uint64_t{0};  // a scroll changes nothing the windows count
        }
    }
    // The key hint no longer applies: its line is cleared, and the last
    // line, where endwin leaves the cursor for what is written next.
    for (int row : {hintRow, LINES - 1}) {
        if (row < 0) continue;
        move(row, 0);
        clrtoeol();
    }
    refresh();
    endwin();
    delscreen(screen);
}

void LiveView::PressAlt(char ch) {
    scroll_ = 0;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return;
    if (HWND w = ActiveWindow()) PressAltKey(w, static_cast<UINT>(ch));
}

namespace {

void Act(LiveView &view, const LiveView::KeyReader::Stroke &s) {
    using Kind = LiveView::KeyReader::Stroke::Kind;
    if (s.kind == Kind::Key)
        view.Press(s.key);
    else if (s.kind == Kind::Char)
        view.Type(s.ch);
    else
        view.PressAlt(s.ch);
}

}  // namespace

void LiveView::Input(std::string_view bytes) {
    KeyReader::Stroke s;
    for (char b : bytes)
        if (reader_.Byte(static_cast<unsigned char>(b), &s)) Act(*this, s);
}

void LiveView::InputPause() {
    KeyReader::Stroke s;
    if (reader_.Pause(&s)) Act(*this, s);
}

}  // namespace ce::ui
