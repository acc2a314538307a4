// The live view on ncurses.
#include "ce/liveview.h"

#include <ncurses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "windows.h"

namespace ce::ui {

namespace {

// Codes of our own for Alt+arrows, which terminals send as sequences that
// ncurses may not know (xterm's CSI 1;3 A/B, or Esc before the arrow).
constexpr int kAltUpCode = 0x7F01;
constexpr int kAltDownCode = 0x7F02;

void DefineAltArrows() {
    for (const char *seq : {"\033[1;3A", "\033\033[A", "\033\033OA"}) define_key(seq, kAltUpCode);
    for (const char *seq : {"\033[1;3B", "\033\033[B", "\033\033OB"}) define_key(seq, kAltDownCode);
}

// The terminal's key as the view takes it; false for a key it does not use.
bool FromTerminal(int key, LiveView::Key *out) {
    using K = LiveView::Key;
    switch (key) {
    case '\n':
    case '\r':
    case KEY_ENTER: *out = K::Enter; return true;
    case 27: *out = K::Escape; return true;
    case '\t': *out = K::Tab; return true;
    case KEY_UP: *out = K::Up; return true;
    case KEY_DOWN: *out = K::Down; return true;
    case KEY_LEFT: *out = K::Left; return true;
    case KEY_RIGHT: *out = K::Right; return true;
    case KEY_HOME: *out = K::Home; return true;
    case KEY_END: *out = K::End; return true;
    case KEY_BACKSPACE:
    case 127:
    case 8: *out = K::Backspace; return true;
    case KEY_DC: *out = K::Delete; return true;
    case KEY_PPAGE: *out = K::PageUp; return true;
    case KEY_NPAGE: *out = K::PageDown; return true;
    case ' ': *out = K::Space; return true;
    case KEY_F(2): *out = K::F2; return true;
    case KEY_F(4): *out = K::F4; return true;
    case KEY_F(10): *out = K::F10; return true;
    case kAltUpCode: *out = K::AltUp; return true;
    case kAltDownCode: *out = K::AltDown; return true;
    default: return false;
    }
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
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) return false;
    static std::once_flag hooked;
    std::call_once(hooked, [] { ce::AddInterruptHook(EndAll); });
    Views &views = AllViews();
    std::lock_guard lk(views.lock);
    if (Running()) return true;
    if (views.ended) return false;
    // The programs' dialogs are made after this: laid out for the terminal.
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        SetDialogRoom(ws.ws_col, ws.ws_row - kFooterRows);
    stop_ = false;
    // A program's message box waits for the person at the terminal.
    boxes_ = opts.keyboard && opts.messageBoxes;
    if (boxes_) ShowMessageBoxes(true);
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
    // A person's keys may come: the device waiting for them is no stall.
    if (opts.keyboard) ce::OpenOutsideInput();
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // A terminal sends a key's escape sequence in one burst: a lone Esc
    // need not wait the default second for more bytes.
    set_escdelay(25);
    DefineAltArrows();
    curs_set(0);
    timeout(opts.refreshMs);
    uint64_t shown = ~uint64_t{0};
    uint64_t eventsShown = 0;
    int sinceFull = 0;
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
            Draw(Frame(COLS, LINES, event));
        }
        int key = getch();
        LiveView::Key k;
        if (key == KEY_RESIZE) {
            shown = ~uint64_t{0};
        } else if (key != ERR && opts.keyboard) {
            if (FromTerminal(key, &k))
                Press(k);
            else if (key >= 0x20 && key < 0x7F)
                Type(static_cast<char>(key));
            shown = ~uint64_t{0};  // a scroll changes nothing the windows count
        }
    }
    endwin();
    if (opts.keyboard) ce::CloseOutsideInput();
}

}  // namespace ce::ui
