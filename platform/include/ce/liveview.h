// The live view: the emulated device's visible windows drawn on the terminal
// with ncurses while programs run, and the terminal's keys typed into them.
// Library `celiveview` (links ncurses); the launcher starts it for -gui runs.
//
// Keys: Tab moves the focus, the arrows move in lists and trees, Space
// presses a button, ticks the selected tree item or clicks the selected list
// row (a cell editor opens), typing goes to the focused edit, Enter and Esc
// are the dialog's keys, F10 presses the OK button in the caption.
//
// The screen is laid out for the terminal's size: dialogs made while the view
// runs fill the terminal (ce::ui::SetDialogRoom); what still does not fit is
// scrolled to the focused control, with a mark line for the lines above and
// below. Under the windows: the latest event line (Event), the whole
// selected row of a focused list, list view or tree, and the key hint fitted
// to the width.
//
// It runs on a Linux thread of its own outside the emulated device: it only
// reads the windows' text rendering (ce/ui.h) when it changed and posts keys,
// so it is meant for the real clock (programs), never for tests. Screen()
// is what it draws, without a terminal.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ce/types.h"

namespace ce::ui {

class LiveView {
public:
    struct Options {
        int refreshMs = 100;    // how often it looks for changes and keys
        bool keyboard = true;   // forward keys to the active window
    };
    // Lines under the windows the dialogs leave free: the key hint and one more.
    static constexpr int kFooterRows = 2;

    LiveView() = default;
    ~LiveView() { Stop(); }
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // False (and nothing shown) when standard output is not a terminal.
    // Dialogs made from now on are laid out for the terminal's size.
    bool Start(const Options &opts);
    bool Start() { return Start(Options{}); }
    // Restores the terminal (and the dialogs' default layout).
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // A line of news from outside the windows (a bus event): shown on a line
    // of its own under them, never over them; kept for TakeEvents. Any thread.
    void Event(const std::string &line);
    // The event lines so far, in order, taken (to print once the view ended).
    std::vector<std::string> TakeEvents();

    // What the view draws on a terminal of `cols` x `rows` cells: at most
    // `rows` lines of at most `cols` characters each.
    static std::vector<std::string> Screen(int cols, int rows, const std::string &eventLine = {});
    // The key hint, fitted to `cols` (the least needed keys shortened, then
    // left out); F10 only for a window with the caption's OK button.
    static std::string KeyHint(int cols, bool captionOk);
    // The window keys go to: the newest visible topmost window, else the newest visible one.
    static HWND ActiveWindow();

private:
    void Run(Options opts);
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex eventsLock_;
    std::vector<std::string> events_;
    std::string lastEvent_;
    std::atomic<uint64_t> eventCount_{0};
};

}  // namespace ce::ui
