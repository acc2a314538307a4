// A message box as a window: a dialog of the calling thread with the caption,
// the text wrapped to the room and the buttons of the box's type, run modally
// over its owner. MessageBoxW answers through the responder of ce/sysinfo.h;
// the live view makes this its responder, so a person at the terminal
// answers each box when the program shows it.
#include <algorithm>

#include "ce/sysinfo.h"
#include "ui_internal.h"

namespace ce::ui::detail {

namespace {

struct Button {
    int id;
    const char16_t *label;
};

std::vector<Button> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"Abort"}, {IDRETRY, u"Retry"}, {IDIGNORE, u"Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"Yes"}, {IDNO, u"No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"Yes"}, {IDNO, u"No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"Retry"}, {IDCANCEL, u"Cancel"}};
    default: return {{IDOK, u"OK"}};
    }
}

// What Esc answers: Cancel when the box has it, OK for a box with OK alone, else nothing (0).
int EscapeAnswer(const std::vector<Button> &buttons) {
    for (const Button &b : buttons)
        if (b.id == IDCANCEL) return IDCANCEL;
    return buttons.size() == 1 && buttons[0].id == IDOK ? IDOK : 0;
}

int Length(const char16_t *s) { return static_cast<int>(std::u16string_view(s).size()); }

// lParam of WM_INITDIALOG: MAKELPARAM(the answer of Esc, the default button's id).
BOOL CALLBACK BoxProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_INITDIALOG) {
        SetWindowLongPtrW(h, DWLP_USER, LOWORD(lp));
        if (HWND def = GetDlgItem(h, HIWORD(lp))) SetFocus(def);
        return FALSE;
    }
    if (m != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return FALSE;
    const int id = LOWORD(wp);
    // Esc (and the close box) come as IDCANCEL: a box without Cancel answers them its own way.
    if (id == IDCANCEL && !GetDlgItem(h, IDCANCEL)) {
        if (const LONG_PTR escape = GetWindowLongPtrW(h, DWLP_USER)) EndDialog(h, escape);
    } else if (GetDlgItem(h, id)) {
        EndDialog(h, id);
    }
    return TRUE;
}

// The arrows move among the buttons as Tab and Shift+Tab do.
bool ArrowsMoveAmongButtons(MSG *msg, void *box) {
    HWND dlg = static_cast<HWND>(box);
    if (msg->message != WM_KEYDOWN || !IsChild(dlg, msg->hwnd)) return false;
    const bool back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
    if (!back && msg->wParam != VK_RIGHT && msg->wParam != VK_DOWN) return false;
    if (HWND next = NextTabStop(dlg, msg->hwnd, back)) SetFocus(next);
    return true;
}

}  // namespace

}  // namespace ce::ui::detail

using namespace ce::ui::detail;

namespace ce::ui {

int ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
    const std::vector<Button> buttons = ButtonsOf(type);
    size_t def = (type & MB_DEFMASK) >> 8;
    if (def >= buttons.size()) def = 0;
    const int escape = EscapeAnswer(buttons);

    // The text whole, wrapped to the room less the frame and a margin each side.
    const int room = RoomCols() > 0 ? RoomCols() : 80;
    const int wrapAt = std::clamp(room - 4, 16, 60);
    std::u16string plain;
    for (char16_t c : text)
        if (c != u'\r') plain += c;
    std::vector<std::u16string> lines = WrapText(plain, wrapAt);
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    int textWidth = 0;
    for (auto &l : lines) textWidth = std::max(textWidth, static_cast<int>(l.size()));
    int buttonsWidth = -2;
    for (const Button &b : buttons) buttonsWidth += Length(b.label) + 4 + 2;
    const int width = std::max({textWidth + 2, buttonsWidth + 2, static_cast<int>(caption.size()) + 3, 16});
    const int rows = static_cast<int>(lines.size());

    // In dialog units: 4 a column, 8 a row. The text, an empty row, the buttons.
    DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.exStyle = WS_EX_TOPMOST;
    t.cx = static_cast<short>(4 * width);
    t.cy = static_cast<short>(8 * (rows + 2));
    t.caption = std::u16string(caption);
    for (int i = 0; i < rows; ++i)
        t.items.push_back({u"STATIC", lines[i], -1, 4, static_cast<short>(8 * i), static_cast<short>(4 * textWidth), 8,
                           SS_LEFT | WS_VISIBLE});
    int x = (width - buttonsWidth) / 2;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const int w = Length(buttons[i].label) + 4;
        t.items.push_back({u"BUTTON", buttons[i].label, buttons[i].id, static_cast<short>(4 * x),
                           static_cast<short>(8 * (rows + 1)), static_cast<short>(4 * w), 8,
                           (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | WS_VISIBLE});
        x += w + 2;
    }

    // Over the owner's top-level window, which is disabled meanwhile when it is this thread's.
    HWND top = owner;
    while (top && (GetWindowLongW(top, GWL_STYLE) & WS_CHILD)) top = GetParent(top);
    HWND disable = top && GetWindowThreadProcessId(top, nullptr) == GetCurrentThreadId() ? top : nullptr;
    HWND focus = GetFocus();
    HWND box = CreateDialogScaled(nullptr, t, top, BoxProc, MAKELPARAM(escape, buttons[def].id), false);
    if (!box) return system::FirstButtonOf(type);
    {
        std::lock_guard lk(UiLock());
        if (Window *w = FindLocked(box)) {
            w->messageBox = true;
            w->boxEscape = escape;
        }
        Touch();
    }
    const INT_PTR answer = RunModalLoop(box, disable, ArrowsMoveAmongButtons, box);
    if (focus && IsWindow(focus)) SetFocus(focus);
    return answer > 0 ? static_cast<int>(answer) : system::FirstButtonOf(type);
}

bool IsMessageBox(HWND hwnd) {
    std::lock_guard lk(UiLock());
    Window *w = FindLocked(hwnd);
    return w && w->messageBox;
}

}  // namespace ce::ui
