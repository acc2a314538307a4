// The platform's side of windows and dialogs for the launcher and tests:
// dialog templates as tables, the text rendering of windows, a look at the
// windows that exist, and keys typed into a window's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"
#include "ce/winuser.h"

namespace ce::ui {

// One control of a dialog template. Positions and sizes are dialog units.
// `className`: "EDIT", "LISTBOX", "BUTTON", "msctls_progress32" or a
// registered class; WS_CHILD is implied.
struct DialogItem {
    std::u16string className;
    std::u16string text;
    int id = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
};

struct DialogTemplate {
    DWORD style = 0;  // WS_VISIBLE shows the dialog once it is initialised
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::u16string caption;
    std::u16string font;
    WORD pointSize = 0;
    std::vector<DialogItem> items;
};

// Registers a template under an id (MAKEINTRESOURCE) for a module, found by
// CreateDialogParamW(hInstance, MAKEINTRESOURCE(id), ...). Registering again replaces it.
CE_API void RegisterDialogTemplate(HINSTANCE module, int id, const DialogTemplate &tmpl);
// The same by the module's file name ("Flashwright.exe").
CE_API void RegisterDialogTemplate(std::u16string_view moduleFileName, int id, const DialogTemplate &tmpl);
// Creates a modeless dialog straight from a table.
CE_API HWND CreateDialogFromTemplate(HINSTANCE module, const DialogTemplate &tmpl, HWND parent, DLGPROC proc,
                                     LPARAM initParam);

// ---- text rendering ----
// The window and its visible controls as lines of text (UTF-8, each line
// ending in '\n'); a pure function of the windows' state. One character cell
// is 8 x 16 pixels (4 x 8 dialog units). Shapes:
//   frame            +- Caption ---+  |  ...  |  +-----------+
//   edit             [text      ]   disabled (text      )
//   list box         a framed box, one item per line from the top index;
//                    the selected item is marked with '>' in the left
//                    frame, '^' / 'v' in the right frame when items are
//                    hidden above / below
//   progress bar     [#####.....]   filled by position within the range
//   push button      [ Close ]      default [<Close>], disabled ( Close )
// The control that has the focus is marked with '*' in the cell before it.
// Empty for a window that does not exist or is message-only.
CE_API std::string RenderWindow(HWND hwnd);
// Every visible top-level window, oldest first, separated by an empty line.
CE_API std::string RenderScreen();
// Top-level windows (not message-only), oldest first.
CE_API std::vector<HWND> TopLevelWindows(bool visibleOnly);
// Counts every change of window state that the rendering shows (for the live view).
CE_API uint64_t ChangeCount();

// ---- keyboard ----
// The keyboard of the window's thread: the key goes to that thread's focus
// window when it lies inside `top`, else to `top`, as WM_KEYDOWN + WM_KEYUP
// (PressKey) or WM_CHAR (TypeChar), posted, so the thread's message loop
// (IsDialogMessageW for dialogs) handles it.
CE_API BOOL PressKey(HWND top, UINT vk);
CE_API BOOL TypeChar(HWND top, WCHAR ch);

}  // namespace ce::ui
