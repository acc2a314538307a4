// The live view: the emulated device's visible windows drawn on the terminal
// with ncurses while programs run, and the terminal's keys typed into them.
// Library `celiveview` (links ncurses); the launcher starts it for -gui runs.
//
// It runs on a Linux thread of its own outside the emulated device: it only
// reads the windows' text rendering (ce/ui.h) when it changed and posts keys,
// so it is meant for the real clock (programs), never for tests.
#pragma once

#include <atomic>
#include <thread>

namespace ce::ui {

class LiveView {
public:
    struct Options {
        int refreshMs = 100;    // how often it looks for changes and keys
        bool keyboard = true;   // forward keys to the active window
    };
    LiveView() = default;
    ~LiveView() { Stop(); }
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // False (and nothing shown) when standard output is not a terminal.
    bool Start(const Options &opts);
    bool Start() { return Start(Options{}); }
    // Restores the terminal.
    void Stop();
    bool Running() const { return thread_.joinable(); }

private:
    void Run(Options opts);
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace ce::ui
