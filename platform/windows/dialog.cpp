// Dialogs from template tables, the dialog manager's keyboard, dialog item
// helpers, registered window messages and the keyboard of the launcher.
#include <algorithm>
#include <map>

#include "../system/system_internal.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

struct Templates {
    std::mutex lock;
    std::map<HINSTANCE, std::map<int, DialogTemplate>> byHandle;
    std::map<std::u16string, std::map<int, DialogTemplate>> byName;  // folded file name
    std::map<std::u16string, UINT> messages;                           // folded name -> number
    std::map<UINT, std::u16string> messageNames;
};

Templates &T() {
    static Templates *t = new Templates;
    return *t;
}

kern::BootHookRegistrar messagesHook{{61,
                                      [] {
                                          std::lock_guard lk(T().lock);
                                          T().messages.clear();
                                          T().messageNames.clear();
                                      },
                                      nullptr}};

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
    for (HWND k : dlg->children)
        if (Window *c = FindLocked(k)) out.push_back(c);
    return out;
}

bool Usable(const Window *c) { return (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED); }

HWND FirstTabStop(HWND dlg) {
    std::lock_guard lk(UiLock());
    Window *d = FindLocked(dlg);
    if (!d) return nullptr;
    for (Window *c : Controls(d))
        if ((c->style & WS_TABSTOP) && Usable(c)) return c->hwnd;
    return nullptr;
}

// The next (or previous) usable tab stop after `from`.
HWND NextTabStop(HWND dlg, HWND from, bool back) {
    std::lock_guard lk(UiLock());
    Window *d = FindLocked(dlg);
    if (!d) return nullptr;
    auto cs = Controls(d);
    if (back) std::reverse(cs.begin(), cs.end());
    int n = static_cast<int>(cs.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (cs[i]->hwnd == from) at = i;
    for (int k = 1; k <= n; ++k) {
        Window *c = cs[(at + k + n) % n];
        if ((c->style & WS_TABSTOP) && Usable(c)) return c->hwnd;
    }
    return nullptr;
}

// The dialog's default button id: DM_SETDEFID's, else the first BS_DEFPUSHBUTTON, else 0.
int DefaultId(Window *d) {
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
    T().byHandle[module ? module : system::detail::ProcessModule()][id] = tmpl;
}

void RegisterDialogTemplate(std::u16string_view moduleFileName, int id, const DialogTemplate &tmpl) {
    std::lock_guard lk(T().lock);
    T().byName[ClassKey(system::detail::FileNamePart(moduleFileName))][id] = tmpl;
}

HWND CreateDialogFromTemplate(HINSTANCE module, const DialogTemplate &tmpl, HWND parent, DLGPROC proc,
                              LPARAM initParam) {
    // Dialog units are 2 pixels each way.
    DWORD style = tmpl.style & ~(WS_VISIBLE | WS_CHILD);
    HWND dlg = CreateWindowExW(tmpl.exStyle, u"#32770", tmpl.caption.c_str(), style | (tmpl.style & WS_CHILD),
                               tmpl.x * 2, tmpl.y * 2, tmpl.cx * 2, tmpl.cy * 2, parent, nullptr, module, nullptr);
    if (!dlg) return nullptr;
    {
        std::lock_guard lk(UiLock());
        Window *d = FindLocked(dlg);
        d->isDialog = true;
        d->dlgProc = proc;
    }
    for (const DialogItem &it : tmpl.items) {
        HWND c = CreateWindowExW(it.exStyle, it.className.c_str(), it.text.c_str(), it.style | WS_CHILD, it.x * 2,
                                 it.y * 2, it.cx * 2, it.cy * 2, dlg,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(it.id)), module, nullptr);
        if (!c) {
            DWORD err = GetLastError();
            DestroyWindow(dlg);
            SetLastError(err);
            return nullptr;
        }
    }
    HWND first = FirstTabStop(dlg);
    LRESULT focus = proc ? proc(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam) : TRUE;
    if (!IsWindow(dlg)) return nullptr;
    if (focus && first) SetFocus(first);
    if (tmpl.style & WS_VISIBLE) ShowWindow(dlg, SW_SHOW);
    return dlg;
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
    HWND f = w->queue ? w->queue->focus : nullptr;
    for (Window *p = FindLocked(f); p; p = FindLocked(p->parent))
        if (p->hwnd == top) return f;
    return top;
}

}  // namespace

BOOL PressKey(HWND top, UINT vk) {
    HWND target = KeyTarget(top);
    if (!target || !PostMessageW(target, WM_KEYDOWN, vk, 1)) return FALSE;
    return PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
}

BOOL TypeChar(HWND top, WCHAR ch) {
    HWND target = KeyTarget(top);
    return target && PostMessageW(target, WM_CHAR, ch, 1);
}

}  // namespace ce::ui

extern "C" {

HWND CreateDialogParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM initParam) {
    ce::ui::DialogTemplate tmpl;
    if (!name || !IS_INTRESOURCE(name) ||
        !FindTemplate(inst, static_cast<int>(reinterpret_cast<uintptr_t>(name)), &tmpl)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return ce::ui::CreateDialogFromTemplate(inst, tmpl, parent, proc, initParam);
}

LRESULT DefDlgProcW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    DLGPROC proc = nullptr;
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(h);
        if (!w) return 0;
        proc = w->dlgProc;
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
            if (m == WM_INITDIALOG) return handled;
            std::lock_guard lk(UiLock());
            Window *w = FindLocked(h);
            return w ? w->msgResult : 0;
        }
    }
    switch (m) {
    case WM_CLOSE: {
        // As a press of the Cancel key.
        HWND cancel = GetDlgItem(h, IDCANCEL);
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

BOOL IsDialogMessageW(HWND dlg, LPMSG msg) {
    if (!msg || !dlg) return FALSE;
    if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        LRESULT code = msg->hwnd != dlg ? SendMessageW(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)) : 0;
        if (!(code & DLGC_WANTALLKEYS)) {
            switch (msg->wParam) {
            case VK_TAB:
                if (!(code & DLGC_WANTTAB)) {
                    if (HWND next = NextTabStop(dlg, GetFocus(), false)) SetFocus(next);
                    return TRUE;
                }
                break;
            case VK_RETURN: {
                // The focused push button, else the default button, else IDOK.
                int id = IDOK;
                HWND btn = nullptr;
                {
                    std::lock_guard lk(UiLock());
                    Window *d = FindLocked(dlg);
                    Window *f = FindLocked(msg->hwnd);
                    if (f && f != d && (code & DLGC_BUTTON) && !(f->style & WS_DISABLED)) {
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
        if (buf && max > 0) buf[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, buf, max));
}

LRESULT SendDlgItemMessageW(HWND dlg, int id, UINT m, WPARAM wp, LPARAM lp) {
    HWND c = GetDlgItem(dlg, id);
    return c ? SendMessageW(c, m, wp, lp) : 0;
}

// Numbers are stable per name (compared without case): a hash of the name
// picks the number in 0xC000..0xFFFF, the next free one on a collision.
UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string key = ClassKey(name);
    auto &t = T();
    std::lock_guard lk(t.lock);
    auto it = t.messages.find(key);
    if (it != t.messages.end()) return it->second;
    uint32_t hash = 2166136261u;
    for (char16_t c : key) {
        hash = (hash ^ (c & 0xFF)) * 16777619u;
        hash = (hash ^ (c >> 8)) * 16777619u;
    }
    UINT n = 0xC000u + (hash % 0x4000u);
    while (t.messageNames.count(n)) n = n == 0xFFFFu ? 0xC000u : n + 1;
    t.messages[key] = n;
    t.messageNames[n] = key;
    return n;
}

}  // extern "C"
