// Window classes and windows: creation, destruction, properties, focus.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/ui_driver.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

// Keeps one table of windows, window classes and thread queues, and answers the Win32 window calls
// from it. CreateWindowExW enters a window in the table and then sends it WM_NCCREATE and
// WM_CREATE; DestroyTree sends WM_DESTROY and WM_NCDESTROY and then takes it out. The UI lock
// guards the table but is released before a window procedure runs, since procedures call back into
// these functions. A handle is therefore looked up again after such a call, as the procedure may
// have destroyed the window. Changes that can be seen raise a counter through Touch, which
// ChangeCount reads without the lock.
struct UiState {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<Window>> windows;
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by folded name
    std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;             // by thread id
    uintptr_t nextHandle = 0x20000;
    ATOM nextAtom = 0xC100;
    uint64_t order = 0;
    std::atomic<uint64_t> changes{0};
};

// Built on first use, so static initialisers in other files may call it, and not deleted, so the
// mutex is still there while static objects are torn down at exit.
UiState &S() {
    static UiState *s = new UiState;
    return *s;
}


// Forgets the windows and queues of threads that have ended (UI lock held).
// Their windows get no messages: the thread that would run them is gone.
void ReapLocked() {
    UiState &s = S();
    std::vector<DWORD> dead;
    {
        // Taken inside the UI lock, which is the allowed order. The dead threads are collected
        // first and the kernel lock is released before windows are erased.
        std::lock_guard lk(kern::KernelLock());
        for (auto &[tid, q] : s.queues)
            if (!ThreadLiveLocked(tid)) dead.push_back(tid);
    }
    if (dead.empty()) return;
    for (auto it = s.windows.begin(); it != s.windows.end();) {
        if (std::find(dead.begin(), dead.end(), it->second->tid) != dead.end()) {
            // Others may still hold the window through a shared pointer (from Snapshot or Find),
            // so the flags tell them that it has left the table.
            it->second->dying = it->second->destroyed = true;
            it = s.windows.erase(it);
        } else {
            ++it;
        }
    }
    for (DWORD tid : dead) s.queues.erase(tid);
}

// Brings the tables back to their starting values. The lock is released on return, so classes can
// be registered straight afterwards.
void ResetState() {
    UiState &s = S();
    std::lock_guard lk(s.lock);
    for (auto &[h, w] : s.windows) w->dying = w->destroyed = true;
    s.windows.clear();
    s.classes.clear();
    s.queues.clear();
    s.nextHandle = 0x20000;
    s.nextAtom = 0xC100;
    s.order = 0;
    // The change counter is raised, not reset with the rest, so a reader that compares two counts
    // notices the reset.
    Touch();
}

// At boot the reset has to come first: it drops every class, the built-in ones included, and
// restarts the atoms.
kern::BootHookRegistrar bootHook{{60,
                                  [] {
                                      ResetState();
                                      RegisterSystemClasses();
                                  },
                                  [] { ResetState(); }}};

}  // namespace

std::mutex &UiLock() { return S().lock; }

// Relaxed order is enough because the counter carries no other data; readers of window fields take
// the UI lock. Being atomic, it may be raised with or without that lock.
void Touch() { S().changes.fetch_add(1, std::memory_order_relaxed); }

// The raw pointer is good while the UI lock is held; after that another thread may erase the
// window. A null handle finds nothing, since handles start at 0x20000, and this is what ends the
// walks up the parent chain.
Window *FindLocked(HWND h) {
    auto it = S().windows.find(reinterpret_cast<uintptr_t>(h));
    if (it == S().windows.end() || it->second->destroyed) return nullptr;
    return it->second.get();
}

// Takes the UI lock itself, so it must not be called with that lock held. The shared pointer keeps
// the object in memory, but the window can still be destroyed meanwhile and its changing fields
// still need the lock.
std::shared_ptr<Window> Find(HWND h) {
    std::lock_guard lk(S().lock);
    auto it = S().windows.find(reinterpret_cast<uintptr_t>(h));
    if (it == S().windows.end() || it->second->destroyed) return nullptr;
    // The windows of a thread that has ended are gone with it.
    {
        std::lock_guard klk(kern::KernelLock());
        if (ThreadLiveLocked(it->second->tid)) return it->second;
    }
    // The block above has already released the kernel lock, which ReapLocked takes for itself.
    ReapLocked();
    return nullptr;
}

// Reads the flag from the object, not through the table, so it also answers for a window that has
// already been taken out.
bool Dying(const Window &w) {
    std::lock_guard lk(S().lock);
    return w.dying;
}

// Locks the UI lock itself. That mutex is not recursive, so callers such as SetFocus and GetFocus
// fetch the queue before they lock.
std::shared_ptr<ThreadQueue> OwnQueue() {
    DWORD tid = GetCurrentThreadId();
    std::lock_guard lk(S().lock);
    // Indexing the map adds a null entry on the thread's first call, which the next lines fill.
    auto &q = S().queues[tid];
    if (!q) {
        q = std::make_shared<ThreadQueue>();
        q->tid = tid;
    }
    return q;
}

std::shared_ptr<ThreadQueue> QueueOfThread(DWORD tid) {
    std::lock_guard lk(S().lock);
    auto it = S().queues.find(tid);
    return it == S().queues.end() ? nullptr : it->second;
}

// Folds a to z only, so "Edit" and "EDIT" share the key "EDIT", while letters outside ASCII stay
// distinct by case.
std::u16string ClassKey(std::u16string_view name) {
    std::u16string k(name);
    for (auto &c : k)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return k;
}

// The instance is ignored: class names form one set for all modules. Null is refused first because
// it would otherwise pass for atom 0.
std::shared_ptr<WindowClass> FindClass(LPCWSTR name, HINSTANCE) {
    std::lock_guard lk(S().lock);
    if (!name) return nullptr;
    if (IS_INTRESOURCE(name)) {
        ATOM a = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        // The map is keyed by name, so an atom is found by going through the classes.
        for (auto &[k, c] : S().classes)
            if (c->atom == a) return c;
        return nullptr;
    }
    auto it = S().classes.find(ClassKey(name));
    return it == S().classes.end() ? nullptr : it->second;
}

ATOM AddClass(std::u16string_view name, WNDPROC proc, HINSTANCE inst, bool system) {
    UiState &s = S();
    std::lock_guard lk(s.lock);
    // Only the key is folded; the class keeps its name as it was given.
    auto key = ClassKey(name);
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = std::u16string(name);
    c->atom = s.nextAtom++;
    c->proc = proc;
    c->instance = inst;
    c->system = system;
    s.classes[key] = c;
    return c->atom;
}

// Copies the procedure under the lock and calls it after release, since the procedure may itself
// call functions that take the UI lock. Reading it anew for each message means that a procedure
// set with GWL_WNDPROC takes effect from the next call.
LRESULT CallProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    WNDPROC proc;
    {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = w->proc;
    }
    return proc ? proc(h, msg, wp, lp) : 0;
}

// Shared with the rendering and the dialog manager.
std::vector<std::shared_ptr<Window>> Snapshot() {
    std::lock_guard lk(S().lock);
    // Reaping first keeps windows of ended threads out of the list. The shared pointers keep the
    // rest in memory after the lock is gone, so callers must lock again and check `destroyed`.
    ReapLocked();
    std::vector<std::shared_ptr<Window>> v;
    for (auto &[h, w] : S().windows) v.push_back(w);
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a->order < b->order; });
    return v;
}

}  // namespace ce::ui::detail

using namespace ce;
using namespace ce::ui::detail;

void ce::ui::detail::NoteMousePos(HWND h, LPARAM lp) {
    POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
    ClientToScreen(h, &pt);
    // ClientToScreen and OwnQueue each take the UI lock, so both are called before it is taken
    // here.
    auto q = OwnQueue();
    std::lock_guard lk(S().lock);
    // Each coordinate keeps its low 16 bits, x in the low word: -5 is stored as 0xFFFB and reads
    // back as -5 through GET_X_LPARAM.
    q->msgPos = static_cast<DWORD>(MAKELONG(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
}

namespace ce::ui {

uint64_t ChangeCount() { return S().changes.load(std::memory_order_relaxed); }

std::vector<HWND> TopLevelWindows(bool visibleOnly) {
    std::vector<HWND> out;
    // Snapshot takes the UI lock itself and so comes before the guard. A window can be destroyed
    // between the two, hence the `destroyed` test in the loop.
    auto all = Snapshot();
    // The windows' fields change under the UI lock: read them under it.
    std::lock_guard lk(S().lock);
    for (auto &w : all) {
        if (w->parent || w->messageOnly || w->destroyed) continue;
        if (visibleOnly && !(w->style & WS_VISIBLE)) continue;
        out.push_back(w->hwnd);
    }
    return out;
}

}  // namespace ce::ui

namespace {

// The window if it exists and belongs to the calling thread.
std::shared_ptr<Window> OwnWindow(HWND h) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Destroying runs the window's procedures on the calling thread, so a window of another thread
    // is refused.
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return w;
}

// Destroys a window and its children. For a parent P with child C the messages run: P WM_DESTROY,
// C WM_DESTROY, C WM_NCDESTROY, P WM_NCDESTROY. P stays in the table until its children are done,
// so its procedure can still use its handle.
void DestroyTree(HWND h) {
    std::vector<HWND> kids;
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        if (!w) return;
        // Set before the first message: a DestroyWindow call from the handler then returns at once
        // instead of starting again, and CreateWindowExW refuses new children.
        w->dying = true;
    }
    CallProc(h, WM_DESTROY, 0, 0);
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        // Read after WM_DESTROY, whose handler may have removed some children. It is a copy
        // because each destroyed child erases itself from the parent's list.
        if (w) kids = w->children;
    }
    for (HWND k : kids) DestroyTree(k);
    CallProc(h, WM_NCDESTROY, 0, 0);
    std::lock_guard lk(UiLock());
    auto it = S().windows.find(reinterpret_cast<uintptr_t>(h));
    if (it == S().windows.end()) return;
    // This reference keeps the object alive after it is erased from the table, as its parent and
    // queue are still needed below.
    auto w = it->second;
    w->destroyed = true;
    S().windows.erase(it);
    if (Window *p = FindLocked(w->parent)) p->children.erase(std::remove(p->children.begin(), p->children.end(), h), p->children.end());
    if (w->queue) {
        if (w->queue->focus == h) w->queue->focus = nullptr;
        std::lock_guard klk(kern::KernelLock());
        // Removes the messages, timers and waiting sends that still name the window, so the thread
        // does not go on to serve a handle that is gone.
        PurgeWindowLocked(*w->queue, h);
    }
    Touch();
}

}  // namespace

extern "C" {

ATOM RegisterClassW(const WNDCLASSW *wc) {
    // The IS_INTRESOURCE test must precede the read of the first character: an atom passed as a
    // name is a small number, not an address.
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return AddClass(wc->lpszClassName, wc->lpfnWndProc, wc->hInstance, false);
}

BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
    // FindClass takes the UI lock itself, so it runs before the guard.
    auto c = FindClass(name, nullptr);
    std::lock_guard lk(S().lock);
    // A built-in class is answered as if it did not exist, so a program cannot remove it.
    if (!c || c->system) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    for (auto &[h, w] : S().windows)
        if (w->cls == c) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    // The caller may have named the class by atom, so the key is made from the class's own name.
    S().classes.erase(ClassKey(c->name));
    return TRUE;
}

}  // extern "C"

namespace {
struct CreationHook {
    void (*fn)(HWND, void *) = nullptr;
    void *ctx = nullptr;
};
// Per thread, so a hook set here cannot be picked up by a window that another thread creates
// meanwhile. The thread's next CreateWindowExW takes it, even if that creation fails.
thread_local CreationHook t_creationHook;
}  // namespace

void ce::ui::SetCreationHook(void (*hook)(HWND, void *), void *ctx) { t_creationHook = {hook, ctx}; }

extern "C" {

// Sorts the parent into real parent, owner or message-only, enters the window hidden in the table,
// sends it the creation messages without a lock and shows it last. On failure it returns null with
// the last error set, except when the window destroyed itself during creation, where no error is
// set here.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int cx, int cy,
                     HWND parent, HMENU menu, HINSTANCE inst, LPVOID param) {
    // The hook belongs to this creation only (not to windows its procedures create).
    CreationHook hook = std::exchange(t_creationHook, CreationHook{});
    auto cls = FindClass(className, inst);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    // HWND_MESSAGE is a marker, not a window, so it is replaced before anything looks it up.
    // Together with WS_CHILD it then fails the check for a missing parent below.
    const bool messageOnly = parent == HWND_MESSAGE;
    if (messageOnly) parent = nullptr;
    // A window that is not a child is top-level: the window named as its
    // parent is its owner (GetParent answers it).
    HWND owner = nullptr;
    if (parent && !(style & WS_CHILD)) {
        if (!IsWindow(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        owner = parent;
        parent = nullptr;
    }
    if ((style & WS_CHILD) && !parent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto queue = OwnQueue();
    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->proc = cls->proc;
    w->tid = GetCurrentThreadId();
    w->pid = GetCurrentProcessId();
    w->queue = queue;
    w->messageOnly = messageOnly;
    // Kept hidden until the creation messages have succeeded; ShowWindow sets the bit at the end.
    // The CREATESTRUCTW still carries the style as it was asked for.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->topmost = (exStyle & WS_EX_TOPMOST) != 0;
    w->text = windowName ? std::u16string(windowName) : std::u16string();
    if (x == CW_USEDEFAULT) x = 0;
    if (y == CW_USEDEFAULT) y = 0;
    // A top-level window of the default size takes the screen.
    if (cx == CW_USEDEFAULT) cx = parent ? 0 : GetSystemMetrics(SM_CXSCREEN);
    if (cy == CW_USEDEFAULT) cy = parent ? 0 : GetSystemMetrics(SM_CYSCREEN);
    w->rect = RECT{x, y, x + cx, y + cy};
    w->instance = inst;
    w->owner = owner;
    // For a child the menu argument carries its control id. For other windows it is only passed on
    // in the CREATESTRUCTW.
    if (style & WS_CHILD) w->id = static_cast<int>(reinterpret_cast<intptr_t>(menu));
    {
        std::lock_guard lk(S().lock);
        ReapLocked();
        if (parent) {
            Window *p = FindLocked(parent);
            // Checked under the same lock that links the child, since the parent may have gone
            // since the call began. A dying parent is refused because DestroyTree may already have
            // copied its list of children and would miss this one.
            if (!p || p->dying) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            w->parent = parent;
        }
        w->hwnd = reinterpret_cast<HWND>(S().nextHandle);
        // Handles are not used again before a reset, so an old handle finds nothing instead of a
        // newer window.
        S().nextHandle += 4;
        w->order = ++S().order;
        S().windows[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
        if (parent) FindLocked(parent)->children.push_back(w->hwnd);
    }
    HWND h = w->hwnd;
    // Runs before the first message, so whatever the hook attaches to the window is there when
    // WM_NCCREATE arrives. No lock is held.
    if (hook.fn) hook.fn(h, hook.ctx);
    // The structure lists size and position in reverse (cy, cx, y, x). It lives on this stack
    // frame, so procedures may use its address only during the two calls.
    CREATESTRUCTW cs{param, inst, menu, parent ? parent : owner, cy, cx, y, x, static_cast<LONG>(style), windowName, className, exStyle};
    // A zero from WM_NCCREATE refuses the window and skips WM_CREATE; WM_CREATE refuses with -1.
    // The window may already have destroyed itself, hence the IsWindow test before the cleanup.
    if (!CallProc(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
        CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        if (IsWindow(h)) DestroyTree(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!IsWindow(h)) return nullptr;  // destroyed itself while being created
    if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    Touch();
    return h;
}

BOOL DestroyWindow(HWND h) {
    auto w = OwnWindow(h);
    if (!w) return FALSE;
    // Reached when a handler of WM_DESTROY or WM_NCDESTROY calls DestroyWindow on its own window:
    // the destruction under way goes on and the call counts as done.
    if (Dying(*w)) return TRUE;
    DestroyTree(h);
    return TRUE;
}

LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_NCCREATE:
        // Must not be zero, or CreateWindowExW would give up every window whose procedure leaves
        // this message to the default.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(h);
        return 0;
    case WM_SETTEXT: {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) return FALSE;
        auto s = reinterpret_cast<LPCWSTR>(lp);
        w->text = s ? std::u16string(s) : std::u16string();
        Touch();
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        auto buf = reinterpret_cast<LPWSTR>(lp);
        if (!w || !buf || wp == 0) return 0;
        // `wp` counts the terminator too: with room for 5 characters, "window" is cut to "wind"
        // and 4 is returned.
        size_t n = std::min<size_t>(w->text.size(), wp - 1);
        std::memcpy(buf, w->text.data(), n * sizeof(WCHAR));
        buf[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETICON:
    case WM_GETICON: {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) return 0;
        // Both messages answer with the icon held before the call; WM_SETICON then leaves its own
        // in the slot. Any value other than ICON_BIG uses slot 0.
        HICON &slot = w->icons[wp == ICON_BIG ? 1 : 0];
        HICON old = slot;
        if (msg == WM_SETICON) slot = reinterpret_cast<HICON>(lp);
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_QUERYDRAGICON:
        return 0;
    // `lp` is an event handle. Setting it tells whoever waits on the event that the window has
    // come to this message, so a procedure that swallows the message leaves them waiting.
    case ce::ui::kSyncMessage:
        SetEvent(reinterpret_cast<HANDLE>(lp));
        return 0;
    default:
        return 0;
    }
}

// Calls the given procedure directly, without looking at the window. It lets a replacement
// procedure pass a message on to the one that SetWindowLongPtrW returned.
LRESULT CallWindowProcW(WNDPROC proc, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    return proc ? proc(h, msg, wp, lp) : 0;
}

BOOL IsWindow(HWND h) { return Find(h) != nullptr; }

// Every ancestor must be visible too: a shown button in a hidden dialog gives FALSE. The last
// return is reached when the window, or a parent on the way up, is not in the table.
BOOL IsWindowVisible(HWND h) {
    std::lock_guard lk(S().lock);
    for (Window *w = FindLocked(h); w; w = FindLocked(w->parent)) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->parent) return TRUE;
    }
    return FALSE;
}

BOOL IsWindowEnabled(HWND h) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    return w && !(w->style & WS_DISABLED);
}

BOOL IsChild(HWND parent, HWND h) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    // The first comparison is with the window's parent, so a window is not its own child.
    // Descendants of any depth count; owner links are not followed.
    while (w && w->parent) {
        if (w->parent == parent) return TRUE;
        w = FindLocked(w->parent);
    }
    return FALSE;
}

HWND GetParent(HWND h) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A top-level window without an owner gives null with no error set, unlike a bad handle.
    return w->parent ? w->parent : w->owner;
}

DWORD GetWindowThreadProcessId(HWND h, LPDWORD pid) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (pid) *pid = w->pid;
    return w->tid;
}

// Returns whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND h, int cmd) {
    bool was;
    {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was = (w->style & WS_VISIBLE) != 0;
        if (w->messageOnly) return was;
        // There is no separate minimised state: minimising hides the window. Every other command
        // shows it.
        if (cmd == SW_HIDE || cmd == SW_MINIMIZE)
            w->style &= ~WS_VISIBLE;
        else
            w->style |= WS_VISIBLE;
        Touch();
    }
    return was ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND h) {
    if (!IsWindow(h)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Touch();
    return TRUE;
}

BOOL EnableWindow(HWND h, BOOL enable) {
    bool wasDisabled;
    bool changed;
    {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // True when the state really flips: a disabled window being enabled, or an enabled one
        // being disabled. Enabling an enabled window compares false with true, so no WM_ENABLE is
        // sent.
        changed = wasDisabled == (enable != FALSE);
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        // SetFocus refuses disabled windows, so one that becomes disabled gives up the focus as
        // well.
        if (!enable && w->queue && w->queue->focus == h) w->queue->focus = nullptr;
        Touch();
    }
    // Sent after the lock is released, since it runs a window procedure.
    if (changed) SendMessageW(h, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
    {
        std::lock_guard lk(S().lock);
        Window *w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Moving keeps the size, and sizing then works from the new corner. A rect of (10, 10,
        // 110, 60) moved to 20, 30 becomes (20, 30, 120, 80); a size of 50 by 40 then makes it
        // (20, 30, 70, 70).
        if (!(flags & SWP_NOMOVE)) {
            LONG wd = w->rect.right - w->rect.left, ht = w->rect.bottom - w->rect.top;
            w->rect = RECT{x, y, x + wd, y + ht};
        }
        if (!(flags & SWP_NOSIZE)) {
            w->rect.right = w->rect.left + cx;
            w->rect.bottom = w->rect.top + cy;
        }
        // The topmost flag is the only stacking state changed here; other values of `after` leave
        // it as it is. The style bit is kept equal to the flag.
        if (!(flags & SWP_NOZORDER)) {
            if (after == HWND_TOPMOST) w->topmost = true;
            if (after == HWND_NOTOPMOST) w->topmost = false;
            if (w->topmost)
                w->exStyle |= WS_EX_TOPMOST;
            else
                w->exStyle &= ~WS_EX_TOPMOST;
        }
        Touch();
    }
    // ShowWindow takes the UI lock, so it is called after release. With both flags set, the window
    // ends hidden.
    if (flags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL) {
    return SetWindowPos(h, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND h, LPRECT r) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w || !r) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT out = w->rect;
    // Adds the corner of each ancestor to both edges, so the size stays the same: a child at 10 to
    // 50 in a parent at 100 gives 110 to 150.
    for (Window *p = FindLocked(w->parent); p; p = FindLocked(p->parent)) {
        out.left += p->rect.left;
        out.right += p->rect.left;
        out.top += p->rect.top;
        out.bottom += p->rect.top;
    }
    *r = out;
    return TRUE;
}

BOOL GetClientRect(HWND h, LPRECT r) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w || !r) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        // No frame is taken off: the client area is the whole window, which agrees with the
        // offsets ClientToScreen uses.
        return FALSE;
    }
    *r = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL SetWindowTextW(HWND h, LPCWSTR s) {
    if (!IsWindow(h)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window's procedure instead of setting the field, so a procedure can handle
    // its text in its own way.
    return SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND h, LPWSTR buf, int max) {
    if (!buf || max <= 0) return 0;
    // Leaves a valid empty string in case the message is not answered.
    buf[0] = 0;
    return static_cast<int>(SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buf)));
}

int GetWindowTextLengthW(HWND h) { return static_cast<int>(SendMessageW(h, WM_GETTEXTLENGTH, 0, 0)); }

LONG_PTR GetWindowLongPtrW(HWND h, int index) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Dialog slots use indices from 0 up and the GWL values are negative, so the two sets do not
    // clash. An index that matches neither ends in the error below.
    if (w->isDialog && index >= 0) {
        switch (index) {
        case DWLP_MSGRESULT: return w->msgResult;
        case DWLP_DLGPROC: return reinterpret_cast<LONG_PTR>(w->dlgProc);
        case DWLP_USER: return w->dlgUser;
        }
    }
    switch (index) {
    case GWL_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWL_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWL_ID: return w->id;
    // Passing through LONG extends the sign: a style with the top bit set, such as WS_POPUP, comes
    // back negative.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWL_USERDATA: return w->userData;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR v) {
    std::lock_guard lk(S().lock);
    Window *w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    // Saves the previous value before overwriting it. The C-style cast serves both pointer and
    // integer fields.
    auto swap = [&](auto &field, auto nv) {
        old = (LONG_PTR)field;
        field = nv;
    };
    Touch();
    if (w->isDialog && index >= 0) {
        switch (index) {
        case DWLP_MSGRESULT: swap(w->msgResult, v); return old;
        case DWLP_DLGPROC: swap(w->dlgProc, reinterpret_cast<DLGPROC>(v)); return old;
        case DWLP_USER: swap(w->dlgUser, v); return old;
        }
    }
    switch (index) {
    case GWL_WNDPROC: swap(w->proc, reinterpret_cast<WNDPROC>(v)); return old;
    case GWL_ID: swap(w->id, static_cast<int>(v)); return old;
    case GWL_STYLE: swap(w->style, static_cast<DWORD>(v)); return old;
    case GWL_EXSTYLE: swap(w->exStyle, static_cast<DWORD>(v)); return old;
    case GWL_USERDATA: swap(w->userData, v); return old;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

// Narrows to 32 bits, so on a 64-bit platform procedures and other pointers need the LongPtr form.
LONG GetWindowLongW(HWND h, int index) { return static_cast<LONG>(GetWindowLongPtrW(h, index)); }
LONG SetWindowLongW(HWND h, int index, LONG v) { return static_cast<LONG>(SetWindowLongPtrW(h, index, v)); }

HWND SetFocus(HWND h) {
    auto q = OwnQueue();
    HWND old;
    {
        std::lock_guard lk(S().lock);
        old = q->focus;
        if (h) {
            Window *w = FindLocked(h);
            // The focus is kept per thread, so a thread can give it only to its own windows. A
            // refusal leaves the focus as it was.
            if (!w || w->tid != q->tid) {
                SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (w->style & WS_DISABLED) return nullptr;
        }
        if (old == h) return old;
        // Stored before the messages go out, so a handler that calls GetFocus sees the new window.
        // WM_KILLFOCUS goes first, and each message names the other window in `wp`.
        q->focus = h;
        Touch();
    }
    if (old) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
    if (h) SendMessageW(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

namespace {
// Offset of a window's client area on the screen (UI lock held).
bool ScreenOffsetLocked(HWND h, LONG *x, LONG *y) {
    *x = *y = 0;
    Window *w = FindLocked(h);
    if (!w) return false;
    // Starts with the window's own corner, then adds its ancestors': a child at left 10 in a
    // window at left 100 gives 110.
    for (; w; w = FindLocked(w->parent)) {
        *x += w->rect.left;
        *y += w->rect.top;
    }
    return true;
}
}  // namespace

BOOL ClientToScreen(HWND h, LPPOINT p) {
    std::lock_guard lk(S().lock);
    LONG x, y;
    if (!p || !ScreenOffsetLocked(h, &x, &y)) return FALSE;
    p->x += x;
    p->y += y;
    return TRUE;
}

BOOL ScreenToClient(HWND h, LPPOINT p) {
    std::lock_guard lk(S().lock);
    LONG x, y;
    if (!p || !ScreenOffsetLocked(h, &x, &y)) return FALSE;
    p->x -= x;
    p->y -= y;
    return TRUE;
}

DWORD GetMessagePos(void) {
    auto q = OwnQueue();
    std::lock_guard lk(S().lock);
    return q->msgPos;
}

SHORT GetKeyState(int vk) {
    if (vk < 0 || vk > 0xFF) return 0;
    // -0x8000 sets the top bit, which callers test as a negative value. The toggle bit is not
    // reported. The key table belongs to the owner thread, so it is read without a lock.
    return OwnQueue()->keyDown[vk] ? static_cast<SHORT>(-0x8000) : 0;
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A token per id; nothing draws icons.
    uintptr_t id = IS_INTRESOURCE(name) ? reinterpret_cast<uintptr_t>(name) : 0xFFFF;
    // Id 5 gives 0x7E000005, and all string names share the 0xFFFF token. The result is not null,
    // so callers see a loaded icon.
    return reinterpret_cast<HICON>(0x7E000000u + id);
}

// The rectangle is ignored: the change counts for the view as a whole.
BOOL InvalidateRect(HWND h, const RECT *, BOOL) {
    if (!IsWindow(h)) return FALSE;
    Touch();
    return TRUE;
}

HWND GetFocus(void) {
    auto q = OwnQueue();
    std::lock_guard lk(S().lock);
    // Checks the stored handle against the table, so a window that is gone is not reported as
    // having the focus.
    return FindLocked(q->focus) ? q->focus : nullptr;
}

}  // extern "C"
