// The live view: the emulated device's visible windows drawn on the terminal
// with ncurses while programs run, and the terminal's keys typed into them.
// Library `celiveview` (links ncurses); the launcher starts it for -gui runs.
//
// Keys: Tab (Shift+Tab back) moves the focus, the arrows move in lists and
// trees, Space presses a button, ticks the selected tree item or clicks the
// selected list row (a cell editor opens), typing goes to the focused edit,
// Enter and Esc are the dialog's keys, F10 presses the OK button in the
// caption. A drop-down list opens and closes with F4 or Alt+Down (Alt+Up
// too). PgUp and PgDn scroll the screen when it does not fit the terminal,
// whatever has the focus (when it fits they go to the window, a list view
// pages). The terminal's escape sequences are read whole (KeyReader): one
// the view does not know does nothing, and only a lone Esc is Esc.
//
// While the view runs, a program's message box is shown when the program
// shows it (ce::ui::ShowMessageBox), over its owner, and the program waits
// until a person answers it with its buttons' keys.
//
// The screen is laid out for the terminal's size: dialogs made while the view
// runs fill the terminal (ce::ui::SetDialogRoom); an owned window (a modal
// dialog, a message box) is drawn over its owner; what still does not fit is
// scrolled to the focused control, with a mark line for the lines above and
// below. Under the windows: the latest event line (Event), the whole
// selected row of a focused list, list view or tree, and the key hint fitted
// to the width, naming the keys of what has the focus.
//
// It runs on a Linux thread of its own outside the emulated device: it only
// reads the windows' text rendering (ce/ui.h) when it changed and posts keys,
// so it is meant for the real clock (programs); a test runs it only on a
// pseudo-terminal of its own (Options::in, out). On the virtual clock a
// person takes part while it takes keys (ce::BeginPersonWait): time keeps to
// real time, and its key read is a block (ce::kern::PersonRead). Screen() is
// what it draws, without a terminal; Press(), Type() and Frame() are its key
// handling and drawing without a terminal (tests call them).
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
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
        // The terminal: standard input and output, or these streams of a
        // terminal of `terminalType` (null: $TERM's), e.g. a pseudo-terminal.
        FILE *in = nullptr, *out = nullptr;
        const char *terminalType = nullptr;
    };
    // Lines under the windows the dialogs leave free: the key hint and one more.
    static constexpr int kFooterRows = 2;

    // The keys of the terminal the view acts on (printable characters go to
    // Type, Alt with a character to PressAlt).
    enum class Key {
        Enter, Escape, Tab, BackTab, Up, Down, Left, Right, Home, End, Backspace, Delete,
        PageUp, PageDown, Space, F2, F4, F10, AltUp, AltDown,
    };

    // The terminal's bytes read as keys. A key the terminal sends as an
    // escape sequence comes as one burst: Esc followed at once by more bytes
    // is one sequence, read whole; the ones the view knows become their key
    // (arrows, Home/End, PgUp/PgDn, Delete, Shift+Tab, F2, F4, F10 in their
    // CSI "Esc [" and SS3 "Esc O" forms, Alt+Up/Down as "Esc [ 1 ; 3 A" or
    // Esc before the arrow's sequence, Alt with a character as Esc before
    // it), any other is dropped whole. Only an Esc that nothing follows
    // within kDelayMs is the Esc key: the reader is told so by Pause.
    // Each byte and each Pause completes at most one key.
    class KeyReader {
    public:
        static constexpr int kDelayMs = 50;
        struct Stroke {
            enum class Kind { Key, Char, Alt } kind = Kind::Key;
            Key key = Key::Enter;  // Kind::Key
            char ch = 0;           // Kind::Char: the printable character; Kind::Alt: the one typed with Alt
            bool operator==(const Stroke &) const = default;
        };
        // Takes the next byte; true with *out when it completes a key.
        bool Byte(unsigned char b, Stroke *out);
        // Nothing came within kDelayMs: a lone Esc is the Esc key, an
        // unfinished sequence is dropped. True with *out for the Esc key.
        bool Pause(Stroke *out);
        // Inside a sequence: the next byte or the Pause finishes it.
        bool Pending() const { return state_ != State::Ground; }

    private:
        enum class State { Ground, Esc, EscEsc, Csi, Ss3, LinuxF };
        bool Csi(unsigned char final, Stroke *out) const;
        bool Ss3(unsigned char final, Stroke *out) const;
        State state_ = State::Ground;
        bool alt_ = false;    // the sequence came after a second Esc: Alt held
        char params_[16]{};   // parameter and intermediate bytes of the sequence
        unsigned count_ = 0;  // how many came (more than fit: no sequence the view knows)
    };

    LiveView() = default;
    ~LiveView() { Stop(); }
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // False (and nothing shown) when standard input or output is not a
    // terminal. Dialogs made from now on are laid out for the terminal's size.
    bool Start(const Options &opts);
    bool Start() { return Start(Options{}); }
    // Restores the terminal (and the dialogs' default layout, and message
    // boxes answered at once). The key hint is cleared, and the terminal's
    // last line, where the cursor is left: what is written next starts on a
    // clean line.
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
        bool window = true;  // false: no window is shown, no key reaches a program
    };
    // The key hint, fitted to `cols` (the least needed keys shortened, then
    // left out; F10, PgUp/PgDn and the keys that choose in a list or answer
    // a message box stay). With no window shown only Ctrl-C, which ends the
    // run, is named.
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
    // Alt with a character: a letter or digit goes to the active window as
    // that key with Alt held (PressAltKey); it never cancels a dialog.
    void PressAlt(char ch);
    // The terminal's bytes as the run loop reads them, read by KeyReader and
    // their keys pressed (Press, Type, PressAlt); InputPause when nothing
    // more came within KeyReader::kDelayMs.
    void Input(std::string_view bytes);
    void InputPause();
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
    bool paced_ = false;  // Start began a person's wait (ce::BeginPersonWait)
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
    KeyReader reader_;  // the terminal's bytes (the thread that takes keys)
};

}  // namespace ce::ui
