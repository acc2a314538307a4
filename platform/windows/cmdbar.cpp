// The command bar with its menu and close adornment, registered menus and
// accelerator tables, and stock objects (ce/cmdbar.h).
#include "ce/cmdbar.h"

#include <map>

#include "../system/system_internal.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "ui_internal.h"

namespace ce::ui::detail {

using ce::ui::Menu;
using ce::ui::MenuItem;
using ce::ui::MenuPopup;

namespace {

// Registrations and loaded accelerator tables, shared by the whole process. `lock` guards all
// three containers; the functions here copy what they need and release it before they send a
// window message.
struct Tables {
    std::mutex lock;
    std::map<std::u16string, std::map<int, Menu>> menus;                 // folded file name
    std::map<std::u16string, std::map<int, std::vector<ACCEL>>> accels;  // folded file name
    std::vector<std::vector<ACCEL>> loaded;  // LoadAcceleratorsW handles: index + 1
};

// Allocated once and never freed, so the tables stay usable while other static objects are being
// destroyed at exit.
Tables &Tab() {
    static Tables *t = new Tables;
    return *t;
}

// Reduces a module handle to the same folded file name that RegisterMenu and RegisterAccelerators
// use as key, so the directory plays no part in a lookup. An unknown module gives an empty key.
std::u16string ModuleKey(HINSTANCE h) {
    std::u16string path;
    if (!system::detail::ModuleCePath(h, &path)) return {};
    return ClassKey(system::detail::FileNamePart(path));
}

// Drops every '&' so titles can be drawn and compared without mnemonic marks: "&File" becomes
// "File". A doubled "&&" vanishes as well.
std::u16string Plain(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s)
        if (c != u'&') out.push_back(c);
    return out;
}

constexpr char16_t kCommandBarClass[] = u"CE_COMMANDBAR";

class CommandBarState : public ControlState {
public:
    Menu menu;
    bool close = false;
    void Render(Canvas &c, const Window &, int left, int top, int width, int) const override {
        int x = left;
        for (const MenuPopup &p : menu) {
            std::u16string t = Plain(p.title);
            // The title is limited to the columns left in the bar, and the next one starts two
            // columns after its end: with "&File" first, the second title begins at left + 6.
            c.Text(x, top, t, left + width - x);
            x += static_cast<int>(t.size()) + 2;
        }
        // Drawn after the titles, so it takes the last three columns even where a long menu
        // reaches them.
        if (close && width >= 3) c.Text(left + width - 3, top, u"[X]", 3);
    }
};

LRESULT CALLBACK CommandBarProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    // The state has to be installed during creation, because the menu and close functions find the
    // bar's data through it.
    if (m == WM_CREATE) {
        Install(h, std::make_unique<CommandBarState>());
        return 0;
    }
    return DefWindowProcW(h, m, wp, lp);
}

}  // namespace

void RegisterCommandBarClass() { AddClass(kCommandBarClass, CommandBarProc, nullptr, true); }

}  // namespace ce::ui::detail

using namespace ce::ui::detail;

namespace ce::ui {

void RegisterMenu(std::u16string_view moduleFileName, int id, const Menu &menu) {
    std::lock_guard lk(Tab().lock);
    Tab().menus[ClassKey(system::detail::FileNamePart(moduleFileName))][id] = menu;
}

void RegisterAccelerators(std::u16string_view moduleFileName, int id, const std::vector<ACCEL> &table) {
    std::lock_guard lk(Tab().lock);
    Tab().accels[ClassKey(system::detail::FileNamePart(moduleFileName))][id] = table;
}

HWND CommandBarOf(HWND parent) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(parent);
    if (!w) return nullptr;
    // Both class names go through ClassKey, so the comparison uses the same folding on each side.
    // The first matching child wins.
    for (HWND c : w->children) {
        Window *cw = FindLocked(c);
        if (cw && cw->cls && ClassKey(cw->cls->name) == ClassKey(kCommandBarClass)) return c;
    }
    return nullptr;
}

// Picks an item by its visible text, as in "File/Exit". Only the first slash separates, so an
// item's text may contain slashes but a popup's title may not. Returns false for a hidden bar or
// when nothing matches; if several items match, the last one counts.
bool ChooseMenuItem(HWND bar, std::u16string_view path) {
    size_t slash = path.find(u'/');
    if (slash == std::u16string_view::npos) return false;
    std::u16string title(path.substr(0, slash)), item(path.substr(slash + 1));
    UINT id = 0;
    HWND parent = nullptr;
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(bar);
        auto *st = StateOf<CommandBarState>(w);
        if (!st || !(w->style & WS_VISIBLE)) return false;
        parent = w->parent;
        for (const MenuPopup &p : st->menu)
            if (Plain(p.title) == title)
                for (const MenuItem &i : p.items)
                    if (Plain(i.text) == item) id = i.id;
    }
    // Id 0 doubles as "not found", so an item whose id is 0 can't be chosen.
    if (!id || !parent) return false;
    // Sent only after the UI lock is released, since the parent's window procedure runs inside
    // this call and may use the UI functions itself.
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    return true;
}

bool PressCommandBarClose(HWND bar) {
    HWND parent = nullptr;
    {
        std::lock_guard lk(UiLock());
        Window *w = FindLocked(bar);
        auto *st = StateOf<CommandBarState>(w);
        if (!st || !st->close) return false;
        parent = w->parent;
    }
    SendMessageW(parent, WM_CLOSE, 0, 0);
    return true;
}

}  // namespace ce::ui

extern "C" {

HGDIOBJ GetStockObject(int fnObject) {
    if (fnObject < 0 || fnObject > 20) return nullptr;
    // The handle is just the index added to a base, so index 0 still gives a non-null handle and
    // index 5 gives 0x5705.
    return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x5700 + fnObject));
}

HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR name) {
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::u16string key = ModuleKey(hInstance);
    auto &t = Tab();
    std::lock_guard lk(t.lock);
    auto m = t.accels.find(key);
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
    if (m == t.accels.end() || !m->second.count(id)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Each load stores its own copy, so loading a table twice gives two handles, and registering
    // it again later leaves loaded ones unchanged. The size after the push is index + 1, which
    // keeps null free to mean failure.
    t.loaded.push_back(m->second[id]);
    return reinterpret_cast<HACCEL>(t.loaded.size());
}

int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG msg) {
    if (!msg || !hAccTable || (msg->message != WM_KEYDOWN && msg->message != WM_CHAR)) return FALSE;
    UINT cmd = 0;
    {
        auto &t = Tab();
        std::lock_guard lk(t.lock);
        size_t i = reinterpret_cast<uintptr_t>(hAccTable);
        if (i == 0 || i > t.loaded.size()) return FALSE;
        for (const ACCEL &a : t.loaded[i - 1]) {
            // Ctrl entries match the control character in WM_CHAR: for 's', upper is 0x53, and
            // 0x53 - 0x40 = 0x13 is the expected wParam. Entries without modifiers match the
            // virtual key in WM_KEYDOWN instead.
            bool control = (a.fVirt & FCONTROL) != 0;
            WORD upper = (a.key >= u'a' && a.key <= u'z') ? WORD(a.key - 32) : a.key;
            if (control && msg->message == WM_CHAR && upper >= u'@' && upper <= u'_' && msg->wParam == WPARAM(upper - u'@'))
                cmd = a.cmd;
            else if (!control && !(a.fVirt & (FSHIFT | FALT)) && msg->message == WM_KEYDOWN && (a.fVirt & FVIRTKEY) &&
                     msg->wParam == a.key)
                cmd = a.cmd;
            if (cmd) break;
        }
    }
    if (!cmd) return FALSE;
    // The 1 in the high word marks the command as coming from an accelerator; ChooseMenuItem sends
    // 0 there for a menu. The table lock is already released, so the handler may load or translate
    // accelerators.
    SendMessageW(hWnd, WM_COMMAND, MAKEWPARAM(cmd, 1), 0);
    return TRUE;
}

HWND CommandBar_Create(HINSTANCE hInst, HWND parent, int id) {
    RECT r{};
    if (!GetClientRect(parent, &r)) return nullptr;
    // The width is taken from the parent's client area once, at creation. For a child window the
    // menu argument carries the control id.
    return CreateWindowExW(0, kCommandBarClass, u"", WS_CHILD | WS_VISIBLE, 0, 0, r.right - r.left, 16, parent,
                           reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), hInst, nullptr);
}

BOOL CommandBar_InsertMenubar(HWND bar, HINSTANCE hInst, WORD idMenu, WORD) {
    ce::ui::Menu menu;
    {
        auto &t = Tab();
        std::lock_guard lk(t.lock);
        auto m = t.menus.find(ModuleKey(hInst));
        if (m == t.menus.end() || !m->second.count(idMenu)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return FALSE;
        }
        // Copied under the table lock and moved into the bar after it is released, so the two
        // locks aren't nested and a later RegisterMenu doesn't alter this bar.
        menu = m->second[idMenu];
    }
    return static_cast<BOOL>(WithState<CommandBarState>(bar, FALSE, [&](Window &, CommandBarState &s) -> LRESULT {
        s.menu = std::move(menu);
        return TRUE;
    }));
}

BOOL CommandBar_AddAdornments(HWND bar, DWORD, DWORD) {
    return static_cast<BOOL>(WithState<CommandBarState>(bar, FALSE, [](Window &, CommandBarState &s) -> LRESULT {
        s.close = true;
        return TRUE;
    }));
}

BOOL CommandBar_Show(HWND bar, BOOL show) {
    if (!IsWindow(bar)) return FALSE;
    // ShowWindow returns the previous visibility, not success, so its result is ignored and the
    // IsWindow check decides the return value.
    ShowWindow(bar, show ? SW_SHOW : SW_HIDE);
    return TRUE;
}

int CommandBar_Height(HWND bar) {
    RECT r{};
    return GetWindowRect(bar, &r) ? static_cast<int>(r.bottom - r.top) : 0;
}

BOOL CommandBar_IsVisible(HWND bar) { return IsWindowVisible(bar); }

}  // extern "C"
