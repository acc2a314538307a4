// Dialogs from template tables, the dialog manager's keyboard, dialog item
// helpers, registered window messages and the keyboard of the launcher.
#include <algorithm>
#include <atomic>
#include <map>

#include "../system/system_internal.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

// One registry for the dialog templates and the registered window messages. The one mutex guards
// all four maps. Templates are found first by module handle, then by folded file name. The two
// message maps mirror each other, so an entry must be added to or dropped from both together.
struct Templates {
    std::mutex lock;
    std::map<HINSTANCE, std::map<int, DialogTemplate>> byHandle;
    std::map<std::u16string, std::map<int, DialogTemplate>> byName;  // folded file name
    std::map<std::u16string, UINT> messages;                           // folded name -> number
    std::map<UINT, std::u16string> messageNames;
};

Templates &T() {
    // Allocated once and never freed, so the registry can still be used while other static objects
    // are being destroyed.
    static Templates *t = new Templates;
    return *t;
}

// Empties both message maps under one lock, so no number is left without its name. Registered
// templates stay.
kern::BootHookRegistrar messagesHook{{61,
                                      [] {
                                          std::lock_guard lk(T().lock);
                                          T().messages.clear();
                                          T().messageNames.clear();
                                      },
                                      nullptr}};

// Tries the module handle first and the module's file name second. An id absent under the handle
// also falls through to the name. The template is copied out under the lock, so callers may go on
// using it after a later registration replaces the entry.
bool FindTemplate(HINSTANCE h, int id, DialogTemplate *out) {
    auto &t = T();
    {
        std::lock_guard lk(t.lock);
        auto it = t.byHandle.find(h ? h : system::detail::ProcessModule());
        if (it != t.byHandle.end()) {
            auto d = it->second.find(id);
            if (d != it->second.end()) {
                *out = d->second;
                return true;
            }
        }
    }
    // The registry lock was released above, so it is not held during the ModuleCePath call; it is
    // taken again for the lookup by name.
    std::u16string path;
    if (!system::detail::ModuleCePath(h, &path)) return false;
    std::lock_guard lk(t.lock);
    auto it = t.byName.find(ClassKey(system::detail::FileNamePart(path)));
    if (it == t.byName.end()) return false;
    auto d = it->second.find(id);
    if (d == it->second.end()) return false;
    *out = d->second;
    return true;
}

// Controls of the dialog in creation order (UI lock held).
std::vector<Window *> Controls(Window *dlg) {
    std::vector<Window *> out;
    // Handles that no longer resolve to a window are skipped. The pointers returned are good only
    // while the caller keeps the UI lock.
    for (HWND k : dlg->children)
        if (Window *c = FindLocked(k)) out.push_back(c);
    return out;
}

// Looks at the control's own style bits only; a hidden or disabled ancestor is not considered.
bool Usable(const Window *c) { return (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED); }

HWND FirstTabStop(HWND dlg) {
    std::lock_guard lk(UiLock());
    Window *d = FindLocked(dlg);
    if (!d) return nullptr;
    for (Window *c : Controls(d))
        if ((c->style & WS_TABSTOP) && Usable(c)) return c->hwnd;
    return nullptr;
}

}  // namespace

// Walks the direct children as a ring starting after `from`, in reverse order when `back` is set.
// The last step of the ring is `from` itself, so a lone tab stop is returned again; null means
// that no usable tab stop exists.
HWND NextTabStop(HWND dlg, HWND from, bool back) {
    std::lock_guard lk(UiLock());
    Window *d = FindLocked(dlg);
    if (!d) return nullptr;
    auto cs = Controls(d);
    if (back) std::reverse(cs.begin(), cs.end());
    int n = static_cast<int>(cs.size());
    // Stays -1 when `from` is not a direct child, so the search starts at index 0: the first
    // control, or the last one when going back.
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (cs[i]->hwnd == from) at = i;
    for (int k = 1; k <= n; ++k) {
        // With n = 3 and at = 2, k = 1 gives (2 + 1 + 3) % 3 = 0, the wrap to the first control.
        // Adding n also keeps the index from going negative.
        Window *c = cs[(at + k + n) % n];
        if ((c->style & WS_TABSTOP) && Usable(c)) return c->hwnd;
    }
    return nullptr;
}

namespace {

// The dialog's default button id: DM_SETDEFID's, else the first BS_DEFPUSHBUTTON, else 0.
int DefaultId(Window *d) {
    // A stored id of 0 counts as unset, so DM_SETDEFID with 0 brings back the search for a default
    // push button.
    if (d->defId) return d->defId;
    for (Window *c : Controls(d))
        if (c->cls && c->cls->name == u"BUTTON" && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return c->id;
    return 0;
}

}  // namespace

LRESULT CALLBACK DialogWindowProc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefDlgProcW(h, m, wp, lp); }

}  // namespace ce::ui::detail

using namespace ce;
using namespace ce::ui::detail;

namespace ce::ui {

void RegisterDialogTemplate(HINSTANCE module, int id, const DialogTemplate &tmpl) {
    std::lock_guard lk(T().lock);
    // A null module is stored under the process module, the same substitution FindTemplate makes.
    // Registering an id again replaces its template.
    T().byHandle[module ? module : system::detail::ProcessModule()][id] = tmpl;
}

void RegisterDialogTemplate(std::u16string_view moduleFileName, int id, const DialogTemplate &tmpl) {
    std::lock_guard lk(T().lock);
    // The path is cut to its file name and folded exactly as in FindTemplate; if the two differed,
    // the lookup would miss.
    T().byName[ClassKey(system::detail::FileNamePart(moduleFileName))][id] = tmpl;
}

namespace {

// The room for top-level dialogs in character cells. At 0 there is no room to fill, and Fill and
// FitRows leave the scale at 1.
std::atomic<int> g_roomCols{0};
std::atomic<int> g_roomRows{0};

// How a dialog's units become pixels on one axis: 2 pixels each, or, scaled
// by num/den, the character cell of that position at 2 pixels a unit
// moved to cell * num / den. Scaling whole cells keeps controls that touch
// or overlap in cells at 2 pixels a unit just as they were.
struct Axis {
    int num = 1, den = 1;
    int cellPx = 8;
    LONG Px(int du) const {
        // An unscaled axis keeps exact pixels and does not snap to cells: 5 units give 10 pixels.
        if (num == den) return du * 2;
        const LONG cell = cellPx == 8 ? CellX(du * 2) : CellY(du * 2);
        // The division comes before the last multiplication on purpose, so the result is a whole
        // number of cells. With 3/2 and 8-pixel cells, cell 5 becomes 5 * 3 / 2 = 7 and then 56
        // pixels.
        return cell * num / den * cellPx;
    }
};

// The scale that lets `units` fill `cells` character cells (less the
// frame's two), between 1 and 3.
Axis Fill(int units, int cells, int cellPx) {
    Axis a;
    a.cellPx = cellPx;
    const int need = cellPx == 8 ? CellX(units * 2) : CellY(units * 2);
    // Fill only enlarges. This also keeps a zero `need` from becoming the divisor, and catches a
    // room of 0 cells.
    if (need <= 0 || cells - 2 <= need) return a;
    // For need = 30, 53 cells give 51/30, while 100 cells would give 98/30 and are held to 90/30,
    // a scale of 3.
    a.num = std::min(cells - 2, 3 * need);
    a.den = need;
    return a;
}

// The rows of a dialog taller than the room (`cells` less the frame's two):
// pressed together to fit it when every control keeps rows of its own (the
// rows of the controls' edges at 2 pixels a unit stay apart and in order), a
// static text all its rows and a taller control (a list, a tree) three;
// else as they are. A dialog lower than the room fills it (Fill).
Axis FitRows(const DialogTemplate &t, int cells) {
    const int need = CellY(t.cy * 2), room = cells - 2;
    if (need <= room || room <= 0) return Fill(t.cy, cells, 16);
    // Rounds down to a whole row, as Axis::Px does, so the tests below see the rows the controls
    // will really get. With need = 30 and room = 24, row 9 goes to 7, row 10 to 8 and row 11 also
    // to 8.
    auto pressed = [&](int cell) { return cell * room / need; };
    std::vector<int> edges;
    for (const DialogItem &it : t.items) {
        const int top = CellY(it.y * 2), bottom = CellY((it.y + it.cy) * 2), rows = bottom - top;
        // The fewest rows a control may be left with: a two-row static keeps 2, a five-row list 3,
        // a two-row button 1, and an item without rows 0.
        const int keep = ClassKey(it.className) == ClassKey(u"STATIC") ? rows : rows >= 3 ? 3 : std::min(rows, 1);
        // One control that would lose too much cancels the pressing for the whole dialog. In the
        // 30 to 24 example a button on rows 9 to 10 keeps its row, but one on rows 10 to 11
        // shrinks to nothing.
        if (top < 0 || pressed(bottom) - pressed(top) < keep) return Axis{1, 1, 16};
        edges.push_back(top);
        edges.push_back(bottom);
    }
    std::sort(edges.begin(), edges.end());
    // Edges shared by touching controls are merged first, so only rows that were different before
    // can count as a clash below.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // Pressing never reverses the order of rows, so comparing neighbours in the sorted list is
    // enough to find any two edges that fall together.
    for (size_t i = 1; i < edges.size(); ++i)
        if (pressed(edges[i - 1]) == pressed(edges[i])) return Axis{1, 1, 16};
    return Axis{room, need, 16};
}

struct Units {
    Axis x{1, 1, 8}, y{1, 1, 16};
};

RECT Scaled(const Units &u, int x, int y, int cx, int cy) {
    // Scales the far edges rather than the width and height, so controls that touch still touch.
    // At 3/2, cells 1 to 2 become 1 to 3 and a neighbour starting at cell 2 also starts at 3; a
    // width of 1 scaled alone would give 1 and leave a gap.
    return RECT{u.x.Px(x), u.y.Px(y), u.x.Px(x + cx), u.y.Px(y + cy)};
}

// Uses the scale CreateDialogScaled stored in the window, not the present room. If the dialog is
// gone, the plain 2 pixels a unit apply.
RECT ScaledOf(HWND dlg, int x, int y, int cx, int cy) {
    Units u;
    {
        std::lock_guard lk(UiLock());
        if (Window *d = FindLocked(dlg)) u = {{d->duX[0], d->duX[1], 8}, {d->duY[0], d->duY[1], 16}};
    }
    return Scaled(u, x, y, cx, cy);
}

}  // namespace

}  // namespace ce::ui

namespace ce::ui::detail {

int RoomCols() { return g_roomCols; }
int RoomRows() { return g_roomRows; }

// Creates the frame, then the controls in template order, then calls `proc` with WM_INITDIALOG,
// and only then sets the focus and shows the dialog. Template order matters, because tab order and
// id lookup follow the order of the children. Returns null if a window can't be created or `proc`
// destroys the dialog.
HWND CreateDialogScaled(HINSTANCE module, const DialogTemplate &tmpl, HWND parent, DLGPROC proc, LPARAM initParam,
                        bool fillRoom) {
    // Dialog units are 2 pixels each way, more for a top-level dialog given a room to fill.
    Units units;
    // Child dialogs keep the plain scale, since the room describes a whole top-level dialog.
    if (fillRoom && !(tmpl.style & WS_CHILD)) units = {Fill(tmpl.cx, g_roomCols, 8), FitRows(tmpl, g_roomRows)};
    const RECT box = Scaled(units, tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
    // WS_VISIBLE is held back so the dialog is not shown half built; ShowWindow at the end makes
    // up for it. WS_CHILD is put back in the call below.
    DWORD style = tmpl.style & ~(WS_VISIBLE | WS_CHILD);
    HWND dlg = CreateWindowExW(tmpl.exStyle, u"#32770", tmpl.caption.c_str(), style | (tmpl.style & WS_CHILD),
                               box.left, box.top, box.right - box.left, box.bottom - box.top, parent, nullptr, module,
                               nullptr);
    if (!dlg) return nullptr;
    {
        // The procedure is stored only once the frame exists, so `proc` gets no messages sent
        // while the frame is being created. The scale is kept for RelayoutDialog.
        std::lock_guard lk(UiLock());
        Window *d = FindLocked(dlg);
        d->isDialog = true;
        d->dlgProc = proc;
        d->duX[0] = units.x.num;
        d->duX[1] = units.x.den;
        d->duY[0] = units.y.num;
        d->duY[1] = units.y.den;
    }
    for (const DialogItem &it : tmpl.items) {
        const RECT r = Scaled(units, it.x, it.y, it.cx, it.cy);
        HWND c = CreateWindowExW(it.exStyle, it.className.c_str(), it.text.c_str(), it.style | WS_CHILD, r.left,
                                 r.top, r.right - r.left, r.bottom - r.top, dlg,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(it.id)), module, nullptr);
        if (!c) {
            // The error is saved because DestroyWindow may overwrite it, and the caller should see
            // why the control failed.
            DWORD err = GetLastError();
            DestroyWindow(dlg);
            SetLastError(err);
            return nullptr;
        }
    }
    HWND first = FirstTabStop(dlg);
    // Called directly, not through DefDlgProcW. A nonzero result, or having no procedure, lets the
    // first tab stop take the focus; zero means `proc` has dealt with the focus itself.
    LRESULT focus = proc ? proc(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam) : TRUE;
    // `proc` may have destroyed the dialog during WM_INITDIALOG, so the handle is checked before
    // it is used again.
    if (!IsWindow(dlg)) return nullptr;
    if (focus && first) SetFocus(first);
    if (tmpl.style & WS_VISIBLE) ShowWindow(dlg, SW_SHOW);
    return dlg;
}

}  // namespace ce::ui::detail

namespace ce::ui {

HWND CreateDialogFromTemplate(HINSTANCE module, const DialogTemplate &tmpl, HWND parent, DLGPROC proc,
                              LPARAM initParam) {
    return CreateDialogScaled(module, tmpl, parent, proc, initParam, true);
}

namespace {

// The focus window of `top`'s thread when it lies inside `top`, else `top`; null when `top` is gone.
HWND KeyTarget(HWND top) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(top);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Climbs from the focus window through its parents, so a focused control nested at any depth
    // inside `top` is found.
    HWND f = w->queue ? w->queue->focus : nullptr;
    for (Window *p = FindLocked(f); p; p = FindLocked(p->parent))
        if (p->hwnd == top) return f;
    return top;
}

}  // namespace

// Posts the messages of one key stroke to the focus window and does not wait for them to be
// handled.
BOOL PressKey(HWND top, UINT vk) {
    HWND target = KeyTarget(top);
    if (!target || !PostMessageW(target, WM_KEYDOWN, vk, 1)) return FALSE;
    // RunModalLoop does not translate key messages, so the character is posted here. For these
    // three keys the virtual key code equals the character code.
    if (vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_SPACE) PostMessageW(target, WM_CHAR, vk, 1);
    return PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
}

BOOL PressShiftKey(HWND top, UINT vk) {
    HWND target = KeyTarget(top);
    // The messages are queued as Shift down, the key, Shift up, so the receiver handles the key
    // while Shift is down. PressKey looks up its target again by itself.
    return target && PostMessageW(target, WM_KEYDOWN, VK_SHIFT, 1) && PressKey(top, vk) &&
           PostMessageW(target, WM_KEYUP, VK_SHIFT, static_cast<LPARAM>(0xC0000001u));
}

BOOL PressAltKey(HWND top, UINT vk) {
    HWND target = KeyTarget(top);
    // Moves the flag into the high word of the key message's lParam, where it marks Alt as held.
    // No message is posted for the Alt key itself.
    const LPARAM alt = static_cast<LPARAM>(KF_ALTDOWN) << 16;
    return target && PostMessageW(target, WM_SYSKEYDOWN, vk, 1 | alt) &&
           PostMessageW(target, WM_SYSKEYUP, vk, static_cast<LPARAM>(0xC0000001u) | alt);
}

BOOL PressCaptionOk(HWND top) {
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(top);
        // Accepts only a window without a parent whose caption has the OK button. The last error
        // tells a missing window from an unsuitable one.
        if (!w || w->parent || !(w->exStyle & WS_EX_CAPTIONOKBTN)) {
            SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    return PostMessageW(top, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

namespace {
std::atomic<int> g_screenWidth{240};
std::atomic<int> g_screenHeight{320};
}  // namespace

void SetScreenSize(int width, int height) {
    g_screenWidth = width;
    g_screenHeight = height;
    Touch();
}

void SetDialogRoom(int cols, int rows) {
    // Negative sizes become 0, which means no room. Only dialogs created later are affected, as
    // open ones keep their stored scale.
    g_roomCols = std::max(cols, 0);
    g_roomRows = std::max(rows, 0);
}

// Moves existing controls to the places given in template `id`, matching them by control id. The
// dialog's own frame stays as it is, and items without a matching control are skipped.
BOOL RelayoutDialog(HINSTANCE module, HWND dlg, int id) {
    DialogTemplate tmpl;
    if (!IsWindow(dlg) || !FindTemplate(module, id, &tmpl)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return FALSE;
    }
    for (const DialogItem &it : tmpl.items)
        if (HWND c = GetDlgItem(dlg, it.id)) {
            const RECT r = ScaledOf(dlg, it.x, it.y, it.cx, it.cy);
            MoveWindow(c, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
        }
    return TRUE;
}

// Runs the dialog until EndDialog marks it, its window disappears or WM_QUIT arrives, then
// destroys it and returns the result. A `filter` that returns true consumes the message before the
// dialog sees it.
INT_PTR RunModalLoop(HWND dlg, HWND owner, bool (*filter)(MSG *, void *), void *ctx) {
    // Remembered so that an owner that was already disabled is not enabled at the end.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    auto ended = [dlg](INT_PTR *result) {
        std::lock_guard lk(UiLock());
        Window *d = FindLocked(dlg);
        // A vanished window counts as ended and leaves `*result` at the value it had.
        if (!d) return true;
        *result = d->dlgResult;
        return d->dlgEnded;
    };
    INT_PTR result = -1;
    // EndDialog may have been called during WM_INITDIALOG; such a dialog is not shown here and the
    // loop never starts.
    if (!ended(&result)) ShowWindow(dlg, SW_SHOW);
    MSG msg;
    while (!ended(&result)) {
        // The null window takes messages for all of the thread's windows, so the others keep
        // working while the dialog is open.
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {  // WM_QUIT: for the outer loop
            // GetMessageW has removed the quit message from the queue, so it is posted again;
            // otherwise the outer loop would never end.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got < 0) break;
        if (filter && filter(&msg, ctx)) continue;
        if (!IsDialogMessageW(dlg, &msg)) DispatchMessageW(&msg);
    }
    if (IsWindow(dlg)) {
        // Reads the result once more before the window that holds it is destroyed.
        ended(&result);
        DestroyWindow(dlg);
    }
    if (ownerWasEnabled) EnableWindow(owner, TRUE);
    return result;
}

// Posts the character alone, without key down or key up messages.
BOOL TypeChar(HWND top, WCHAR ch) {
    HWND target = KeyTarget(top);
    return target && PostMessageW(target, WM_CHAR, ch, 1);
}

}  // namespace ce::ui

extern "C" {

HWND CreateDialogParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM initParam) {
    ce::ui::DialogTemplate tmpl;
    // Only integer resource ids can be looked up; null and string names fail as not found.
    if (!name || !IS_INTRESOURCE(name) ||
        !FindTemplate(inst, static_cast<int>(reinterpret_cast<uintptr_t>(name)), &tmpl)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return ce::ui::CreateDialogFromTemplate(inst, tmpl, parent, proc, initParam);
}

INT_PTR DialogBoxParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM initParam) {
    HWND dlg = CreateDialogParamW(inst, name, parent, proc, initParam);
    // Covers a missing template, a failed window and a dialog destroyed during WM_INITDIALOG.
    if (!dlg) return -1;
    return ce::ui::RunModalLoop(dlg, parent, nullptr, nullptr);
}

int GetSystemMetrics(int index) {
    if (index == SM_CXSCREEN) return ce::ui::g_screenWidth;
    if (index == SM_CYSCREEN) return ce::ui::g_screenHeight;
    return 0;
}

// Only marks the dialog and stores the result. RunModalLoop does the destroying, so a modeless
// dialog still exists after this call.
BOOL EndDialog(HWND h, INT_PTR result) {
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        if (!w || !w->isDialog) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->dlgEnded = true;
        w->dlgResult = result;
        Touch();
    }
    // Wakes the modal loop should it be waiting (EndDialog inside a sent message).
    PostMessageW(h, WM_NULL, 0, 0);
    return TRUE;
}

LRESULT DefDlgProcW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    DLGPROC proc = nullptr;
    {
        // The lock covers only the lookup and the default-id messages. It is released before
        // `proc` runs, since `proc` may call back into functions that take it.
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        if (!w) return 0;
        proc = w->dlgProc;
        // The default-id messages are answered here, so the dialog procedure does not see them.
        // The reply holds the id in the low word and DC_HASDEFID in the high word, or is 0 without
        // a default.
        if (m == DM_GETDEFID) {
            int id = DefaultId(w);
            return id ? MAKELRESULT(id, DC_HASDEFID) : 0;
        }
        if (m == DM_SETDEFID) {
            w->defId = static_cast<int>(wp);
            return TRUE;
        }
    }
    if (proc && m != WM_NCCREATE && m != WM_CREATE) {
        BOOL handled = proc(h, m, wp, lp);
        if (handled) {
            // For WM_INITDIALOG the procedure's return value is itself the answer about focus. For
            // other messages it only says "handled", and the real result is in msgResult.
            if (m == WM_INITDIALOG) return handled;
            std::lock_guard lk(UiLock());
            // Looked up again because the procedure may have destroyed the window.
            Window *w = FindLocked(h);
            return w ? w->msgResult : 0;
        }
    }
    switch (m) {
    case WM_CLOSE: {
        // As a press of the Cancel key.
        HWND cancel = GetDlgItem(h, IDCANCEL);
        // A disabled Cancel button blocks closing. With no Cancel control, IDCANCEL is still sent,
        // with a null handle.
        if (!cancel || IsWindowEnabled(cancel))
            SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_INITDIALOG:
        return 0;
    default:
        return DefWindowProcW(h, m, wp, lp);
    }
}

// Returns TRUE once the message has been dealt with, including when it was merely dispatched here,
// so the caller must not dispatch it again.
BOOL IsDialogMessageW(HWND dlg, LPMSG msg) {
    if (!msg || !dlg) return FALSE;
    if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        // Asks the control which keys it wants for itself. The dialog window is not asked and gets
        // code 0, so its keys are treated as dialog keys.
        LRESULT code = msg->hwnd != dlg ? SendMessageW(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)) : 0;
        if (!(code & DLGC_WANTALLKEYS)) {
            switch (msg->wParam) {
            case VK_TAB:
                if (!(code & DLGC_WANTTAB)) {
                    if (HWND next = NextTabStop(dlg, GetFocus(), GetKeyState(VK_SHIFT) < 0)) SetFocus(next);
                    // The key is used up even when there is no tab stop to move to.
                    return TRUE;
                }
                // A control that wants Tab gets it through the dispatch at the end.
                break;
            case VK_RETURN: {
                // The focused push button, else the default button, else
                // IDOK (a focused check box is no push button).
                int id = IDOK;
                HWND btn = nullptr;
                {
                    // The id and handle are copied out under the lock, because the WM_COMMAND
                    // below must be sent without holding it.
                    std::lock_guard lk(UiLock());
                    Window *d = FindLocked(dlg);
                    Window *f = FindLocked(msg->hwnd);
                    // The button is recognised by its WM_GETDLGCODE answer, not by its class. A
                    // disabled one is passed over in favour of the default button.
                    if (f && f != d && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) &&
                        !(f->style & WS_DISABLED)) {
                        id = f->id;
                        btn = f->hwnd;
                    } else if (d) {
                        int def = DefaultId(d);
                        for (Window *c : Controls(d))
                            if (def && c->id == def && !(c->style & WS_DISABLED)) {
                                id = def;
                                btn = c->hwnd;
                            }
                    }
                }
                SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(btn));
                return TRUE;
            }
            case VK_ESCAPE: {
                HWND cancel = GetDlgItem(dlg, IDCANCEL);
                SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
                return TRUE;
            }
            default:
                break;
            }
        }
    }
    DispatchMessageW(msg);
    return TRUE;
}

HWND GetDlgItem(HWND dlg, int id) {
    std::lock_guard lk(UiLock());
    Window *d = FindLocked(dlg);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Searches direct children only; when ids repeat, the first in creation order wins.
    for (Window *c : Controls(d))
        if (c->id == id) return c->hwnd;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

int GetDlgCtrlID(HWND h) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return w->id;
}

BOOL SetDlgItemTextW(HWND dlg, int id, LPCWSTR s) {
    HWND c = GetDlgItem(dlg, id);
    return c ? SetWindowTextW(c, s) : FALSE;
}

UINT GetDlgItemTextW(HWND dlg, int id, LPWSTR buf, int max) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) {
        // Leaves an empty string for callers that read the buffer without checking the return
        // value.
        if (buf && max > 0) buf[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, buf, max));
}

LRESULT SendDlgItemMessageW(HWND dlg, int id, UINT m, WPARAM wp, LPARAM lp) {
    HWND c = GetDlgItem(dlg, id);
    // A 0 may come from the control or mean that there is none; in the second case GetDlgItem has
    // set the last error.
    return c ? SendMessageW(c, m, wp, lp) : 0;
}

// Numbers are stable per name (compared without case): a hash of the name
// picks the number in 0xC000..0xFFFF, the next free one on a collision.
UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Folding first makes spellings that differ only in case share one number.
    std::u16string key = ClassKey(name);
    auto &t = T();
    std::lock_guard lk(t.lock);
    auto it = t.messages.find(key);
    if (it != t.messages.end()) return it->second;
    uint32_t hash = 2166136261u;
    for (char16_t c : key) {
        // Both bytes of each character are hashed, so names that differ only in the high byte also
        // count as different.
        hash = (hash ^ (c & 0xFF)) * 16777619u;
        hash = (hash ^ (c >> 8)) * 16777619u;
    }
    // A hash of 0x12345678 leaves 0x1678 and gives 0xD678. If another name holds that number, the
    // search moves upward and wraps from 0xFFFF to 0xC000, so names that collide get numbers
    // depending on the order they were registered.
    UINT n = 0xC000u + (hash % 0x4000u);
    while (t.messageNames.count(n)) n = n == 0xFFFFu ? 0xC000u : n + 1;
    // Both maps are filled under the same lock as the search, so two threads cannot claim the same
    // number.
    t.messages[key] = n;
    t.messageNames[n] = key;
    return n;
}

}  // extern "C"
