// Private state of the windows layer: thread queues, windows, classes.
//
// Locks: the UI lock (UiLock()) guards the window table, classes and every
// window's fields and control state; the kernel lock guards the queues
// (posted and sent messages, timers, quit) because threads block on them.
// Order: the UI lock may be held when the kernel lock is taken, never the
// reverse. No window procedure runs under either lock.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../kernel/kernel_internal.h"
#include "ce/internal/object.h"
#include "ce/ui.h"
#include "ce/winuser.h"
#include "ce/commctrl.h"

namespace ce::ui::detail {

class Canvas;
struct Window;

// A message sent from another thread; signalled once its window procedure returned.
class SentMessage : public kern::Object {
public:
    kern::ObjectKind Kind() const override { return kern::ObjectKind::Other; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const kern::ThreadRec *) const override { return done; }
    DWORD senderTid = 0;
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wp = 0;
    LPARAM lp = 0;
    LRESULT result = 0;
    bool taken = false;  // the receiver has started serving it
    bool done = false;
};

// What a message read accepts: any window, thread messages only, or a
// window and its descendants; and a message range (0, 0: all).
struct Filter {
    bool any = true;
    bool threadOnly = false;
    std::vector<HWND> windows;
    UINT min = 0, max = 0;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    DWORD period;
    uint64_t due;  // platform clock, ms
    TIMERPROC proc;
};

// One thread's message queue. Only its thread waits on it: the fields below
// say what wakes that wait (kernel lock).
class ThreadQueue : public kern::Object {
public:
    kern::ObjectKind Kind() const override { return kern::ObjectKind::Other; }
    bool Waitable() const override { return true; }
    bool IsSignalledFor(const kern::ThreadRec *) const override;

    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    UINT_PTR nextTimerId = 0x7F00;
    // What the owner waits for: sent messages only (inside SendMessageW), or
    // any input matching the filter.
    bool sentOnly = false;
    Filter filter;
    HWND focus = nullptr;  // the thread's focus window (UI lock)
    DWORD msgPos = 0;      // GetMessagePos (UI lock)
    // The keys held as the key messages the thread took so far left them
    // (GetKeyState; the owner thread only).
    bool keyDown[256] = {};
};

// Control state kept by the built-in control classes (UI lock).
class ControlState {
public:
    virtual ~ControlState() = default;
    // Draws the control into its cells (rect in canvas cells).
    virtual void Render(Canvas &c, const Window &w, int left, int top, int width, int height) const = 0;
    // Cell of the focus mark: the cell before what the control draws (a
    // framed control marks the top-left corner of its own frame, which no
    // neighbour draws over).
    struct Cell {
        int x, y;
    };
    virtual Cell MarkCell(const Canvas &, const Window &, int left, int top, int /*width*/) const {
        return {left - 1, top};
    }
    // The whole text of the selected row of a list, list view or tree (as its
    // row shows it, without indent); empty when there is none.
    virtual std::u16string SelectedRow(const Window &) const { return {}; }
    // The keys the control takes while it has the focus (for a key hint).
    virtual ScreenFocus::Keys FocusKeys(const Window &) const { return ScreenFocus::Keys::Usual; }
    // Drawn over every other control of its window (an open drop-down list
    // lies over the controls below its box).
    virtual bool DrawnOnTop(const Window &) const { return false; }
};

struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    bool system = false;
};

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    DWORD tid = 0;
    DWORD pid = 0;
    std::shared_ptr<ThreadQueue> queue;
    HWND parent = nullptr;
    HWND owner = nullptr;  // a top-level window's owner
    bool messageOnly = false;
    std::vector<HWND> children;
    int id = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string text;
    RECT rect{};  // parent's client coordinates (screen for top-level), pixels
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    bool topmost = false;
    bool dying = false;      // DestroyWindow has begun: other threads' messages fail
    bool destroyed = false;  // gone from the table
    uint64_t order = 0;      // creation order
    // dialogs
    bool isDialog = false;
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    int defId = 0;  // DM_SETDEFID; 0: the BS_DEFPUSHBUTTON child, if any
    bool dlgEnded = false;  // EndDialog was called
    INT_PTR dlgResult = 0;
    HICON icons[2] = {nullptr, nullptr};
    // The scale (numerator, denominator) of a dialog's units, each way: 1/1
    // (2 pixels a unit) unless it was laid out for a room (SetDialogRoom);
    // RelayoutDialog keeps it.
    int duX[2] = {1, 1}, duY[2] = {1, 1};
    // A message box (ShowMessageBox): drawn over its owner; Esc answers it
    // with `boxEscape` (0: Esc does nothing).
    bool messageBox = false;
    int boxEscape = 0;
    std::unique_ptr<ControlState> control;
};

std::mutex &UiLock();
// Kernel lock held: the thread exists and has not been told to end.
inline bool ThreadLiveLocked(DWORD tid) {
    auto it = kern::K().threads.find(tid);
    return it != kern::K().threads.end() && !it->second->endRequested;
}
// Kernel lock not held. The window (null when it does not exist or is destroyed).
std::shared_ptr<Window> Find(HWND h);
// UI lock held.
Window *FindLocked(HWND h);
// Kernel and UI locks not held: DestroyWindow has begun on the window.
bool Dying(const Window &w);
// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> OwnQueue();
// Calls the window's procedure on the calling thread (no lock held).
LRESULT CallProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// Marks a visible change (for the live view).
void Touch();
// Kernel lock held: drops the queue's posted messages, timers and waiting sends for `h`.
void PurgeWindowLocked(ThreadQueue &q, HWND h);

// The queue of a thread, if it has one.
std::shared_ptr<ThreadQueue> QueueOfThread(DWORD tid);
// Adds a class; 0 (ERROR_CLASS_ALREADY_EXISTS) when the name is taken.
ATOM AddClass(std::u16string_view name, WNDPROC proc, HINSTANCE inst, bool system);
// Every window, in creation order.
std::vector<std::shared_ptr<Window>> Snapshot();

// Built-in control classes (controls.cpp): registered at boot.
void RegisterSystemClasses();
std::shared_ptr<WindowClass> FindClass(LPCWSTR name, HINSTANCE inst);
std::u16string ClassKey(std::u16string_view name);

// ---- control helpers ----
template <class T>
T *StateOf(Window *w) {
    return w ? dynamic_cast<T *>(w->control.get()) : nullptr;
}

// Runs `f(window, state)` under the UI lock; returns `fail` when the window or state is missing.
template <class T, class F>
LRESULT WithState(HWND h, LRESULT fail, F f) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(h);
    T *st = StateOf<T>(w);
    if (!st) return fail;
    LRESULT r = f(*w, *st);
    Touch();
    return r;
}

inline void Notify(HWND h, int code) {
    HWND parent;
    int id;
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        if (!w || !w->parent) return;
        parent = w->parent;
        id = w->id;
    }
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(h));
}

inline void Install(HWND h, std::unique_ptr<ControlState> st) {
    std::lock_guard lk(UiLock());
    if (Window *w = FindLocked(h)) w->control = std::move(st);
}

// Sends WM_NOTIFY with `hdr` (filled in here) to the control's parent; 0 when it has none.
LRESULT NotifyParent(HWND h, NMHDR *hdr, UINT code);
// Records the screen position of a mouse message for GetMessagePos (client point of `h`).
void NoteMousePos(HWND h, LPARAM lp);

// Character cells of a pixel coordinate (8 x 16 pixels a cell, rounded).
inline int CellX(LONG px) { return static_cast<int>((px + 4) / 8); }
inline int CellY(LONG px) { return static_cast<int>((px + 8) / 16); }

// The character cells a top-level dialog may fill (SetDialogRoom; 0: none).
int RoomCols();
int RoomRows();
// CreateDialogFromTemplate, laid out for the room or (fillRoom false) at 2 pixels a dialog unit.
HWND CreateDialogScaled(HINSTANCE module, const DialogTemplate &tmpl, HWND parent, DLGPROC proc, LPARAM initParam,
                        bool fillRoom);
// The next (or previous) enabled visible tab stop of `dlg` after `from`, wrapping; null when none.
HWND NextTabStop(HWND dlg, HWND from, bool back);

// Lines of at most `width` characters, broken at spaces (a word longer than a
// line is broken inside) and at line breaks.
std::vector<std::u16string> WrapText(std::u16string_view text, int width);

// Rendering grid.
class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), cells_(static_cast<size_t>(w) * h, u' ') {}
    void Put(int x, int y, char16_t c) {
        if (x >= clipLeft_ && y >= clipTop_ && x < std::min(w_, clipRight_) && y < std::min(h_, clipBottom_))
            cells_[static_cast<size_t>(y) * w_ + x] = c;
    }
    // Drawing outside [left, right) x [top, bottom) is dropped; returns the clip before.
    struct Clip {
        int left, top, right, bottom;
    };
    Clip SetClip(Clip c) {
        Clip old{clipLeft_, clipTop_, clipRight_, clipBottom_};
        clipLeft_ = c.left;
        clipTop_ = c.top;
        clipRight_ = c.right;
        clipBottom_ = c.bottom;
        return old;
    }
    Clip GetClip() const { return {clipLeft_, clipTop_, clipRight_, clipBottom_}; }
    int ClipLeft() const { return clipLeft_; }
    int ClipRight() const { return std::min(w_, clipRight_); }
    void Text(int x, int y, std::u16string_view s, int maxLen) {
        for (int i = 0; i < static_cast<int>(s.size()) && i < maxLen; ++i) Put(x + i, y, s[i]);
    }
    void Frame(int x, int y, int w, int h, char16_t corner = u'+');
    // One UTF-8 line a row, without trailing spaces.
    std::vector<std::string> ToLines() const;
    int Width() const { return w_; }
    int Height() const { return h_; }

private:
    int w_, h_;
    std::u16string cells_;
    int clipLeft_ = 0, clipTop_ = 0, clipRight_ = 1 << 30, clipBottom_ = 1 << 30;
};

}  // namespace ce::ui::detail
