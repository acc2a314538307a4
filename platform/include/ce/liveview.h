// The live view: the emulated device's visible windows drawn on the terminal
// with ncurses while programs run, and the terminal's keys typed into them.
// Library `celiveview` (links ncurses); the launcher starts it for -gui runs.
//
// Keys: Tab moves the focus, the arrows move in lists and trees, Space
// presses a button, ticks the selected tree item or clicks the selected list
// row (a cell editor opens), typing goes to the focused edit, Enter and Esc
// are the dialog's keys, F10 presses the OK button in the caption. A
// drop-down list opens and closes with F4 or Alt+Down (Alt+Up too). PgUp and
// PgDn scroll the screen when it does not fit the terminal, whatever has the
// focus (when it fits they go to the window, a list view pages).
//
// While the view runs, a program's message box is shown when the program
// shows it (ce::ui::ShowMessageBox), over its owner, and the program waits
// until a person answers it with its buttons' keys.
//
// The screen is laid out for the terminal's size: dialogs made while the view
// runs fill the terminal (ce::ui::SetDialogRoom); what still does not fit is
// scrolled to the focused control, with a mark line for the lines above and
// below. Under the windows: the latest event line (Event), the whole
// selected row of a focused list, list view or tree, and the key hint fitted
// to the width, naming the keys of what has the focus.
//
// It runs on a Linux thread of its own outside the emulated device: it only
// reads the windows' text rendering (ce/ui.h) when it changed and posts keys,
// so it is meant for the real clock (programs), never for tests. Screen() is
// what it draws, without a terminal; Press(), Type() and Frame() are its key
// handling and drawing without a terminal (tests call them).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ce/types.h"
#include "ce/ui.h"

namespace ce::ui {

class LiveView {
public:
    struct Options {
        int refreshMs = 100;       // how often it looks for changes and keys
        bool keyboard = true;      // forward keys to the active window
        bool messageBoxes = true;  // with the keyboard: message boxes shown and answered at the terminal
    };
    // Lines under the windows the dialogs leave free: the key hint and one more.
    static constexpr int kFooterRows = 2;

    // The keys of the terminal the view acts on (printable characters go to Type).
    enum class Key {
        Enter, Escape, Tab, Up, Down, Left, Right, Home, End, Backspace, Delete,
        PageUp, PageDown, Space, F2, F4, F10, AltUp, AltDown,
    };

    LiveView() = default;
    ~LiveView() { Stop(); }
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // False (and nothing shown) when standard output is not a terminal.
    // Dialogs made from now on are laid out for the terminal's size.
    bool Start(const Options &opts);
    bool Start() { return Start(Options{}); }
    // Restores the terminal (and the dialogs' default layout, and message
    // boxes answered at once).
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // A line of news from outside the windows (a bus event): shown on a line
    // of its own under them, never over them; kept for TakeEvents. Any thread.
    void Event(const std::string &line);
    // The event lines so far, in order, taken (to print once the view ended).
    std::vector<std::string> TakeEvents();

    // What the view draws on a terminal of `cols` x `rows` cells: at most
    // `rows` lines of at most `cols` characters each, scrolled `scroll`
    // lines down (up when negative) from where the focus puts it.
    static std::vector<std::string> Screen(int cols, int rows, const std::string &eventLine = {}, int scroll = 0);
    // Which keys a key hint names.
    struct Hint {
        bool captionOk = false;  // F10 presses the caption's OK
        bool scroll = false;     // the screen does not fit: PgUp/PgDn scroll it
        ScreenFocus::Keys focus = ScreenFocus::Keys::Usual;
    };
    // The key hint, fitted to `cols` (the least needed keys shortened, then
    // left out; F10, PgUp/PgDn and the keys that choose in a list or answer
    // a message box stay).
    static std::string KeyHint(int cols, const Hint &hint);
    static std::string KeyHint(int cols, bool captionOk) { return KeyHint(cols, Hint{captionOk}); }
    // The window keys go to: the newest visible topmost window, else the newest visible one.
    static HWND ActiveWindow();
    // While on, MessageBoxW shows each box as a window (ce::ui::ShowMessageBox)
    // and waits for a person's answer; off, boxes are answered at once (the
    // default). Start turns it on (Options::messageBoxes), Stop off.
    static void ShowMessageBoxes(bool on);

    // The view's key handling: PgUp/PgDn scroll the screen when the last
    // Frame did not fit, anything else goes to the active window (and brings
    // the screen back to its focus). Posted: the window's thread acts later.
    void Press(Key key);
    void Type(char ch);
    // What the view draws now on `cols` x `rows`, with its scroll; the scroll
    // goes back to the focus when the focus or the active window changed.
    std::vector<std::string> Frame(int cols, int rows, const std::string &eventLine = {});

private:
    void Run(Options opts);
    // An interrupt's end (ce::ShutdownInterrupted): every running view
    // stops and gives the terminal back; none starts from then on.
    static void EndAll();
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool boxes_ = false;  // Start showed message boxes
    std::mutex eventsLock_;
    std::vector<std::string> events_;
    std::string lastEvent_;
    std::atomic<uint64_t> eventCount_{0};
    // Scrolling (the thread that draws and takes keys).
    int scroll_ = 0;  // lines from where the focus puts the screen
    int top_ = 0, autoTop_ = 0, maxTop_ = 0, page_ = 1;
    bool fits_ = true;
    HWND lastActive_ = nullptr;
    int lastFocusLine_ = -1;
};

}  // namespace ce::ui
