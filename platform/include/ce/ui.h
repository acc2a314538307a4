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
// The modal loop of a dialog already made: shows it, disables `owner`, reads
// and dispatches the thread's messages until EndDialog (or until the dialog
// is gone or a WM_QUIT arrives, which is posted again), destroys the dialog,
// enables `owner` and returns EndDialog's result (-1 without one). Each
// message goes first to `filter` (true: handled), else to IsDialogMessageW.
CE_API INT_PTR RunModalLoop(HWND dlg, HWND owner, bool (*filter)(MSG *msg, void *ctx), void *ctx);

// Moves each control of `dlg` that the template `id` of `module` names (by
// control id) to the template's position and size; controls it does not
// name stay. FALSE when there is no such template.
CE_API BOOL RelayoutDialog(HINSTANCE module, HWND dlg, int id);
// The screen size GetSystemMetrics reports (pixels; for tests of layouts).
CE_API void SetScreenSize(int width, int height);
// The character cells a top-level dialog may take where it is shown (the
// live view sets its terminal's; 0, 0: none, the default). A top-level
// dialog made while it is set has its dialog units scaled up on each axis,
// at most 3 times, so that its rendering (frame included) fills up to
// `cols` x `rows` cells; a dialog taller than `rows` has its rows pressed
// together to fit them when every control keeps rows of its own (else it
// stays as it is); never narrower. The template, the controls and their
// order are unchanged, only the pixels a dialog unit takes (2 by default).
// RelayoutDialog keeps a dialog's scale.
CE_API void SetDialogRoom(int cols, int rows);

// A message box as the device shows it: a dialog of the calling thread with
// the caption, the whole text (wrapped to the room, SetDialogRoom, at most
// 60 columns) and the buttons of `type`, over its owner (the top-level window of
// `owner`, disabled meanwhile), modal: the call returns the id of the button
// pressed (IDOK, IDCANCEL, IDYES, ...). Enter or Space press the focused
// button (first the MB_DEFBUTTONn one), Tab and the arrows move among them,
// Esc answers IDCANCEL when there is a Cancel button and IDOK for a box with
// OK alone. The focus goes back where it was. The live view makes it
// MessageBoxW's responder (ce/liveview.h, ce/sysinfo.h), so boxes are
// answered at the terminal; without that they never block.
CE_API int ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);
// True for a window ShowMessageBox made.
CE_API bool IsMessageBox(HWND hwnd);

// Calls `hook(hwnd, ctx)` once, for the next window the calling thread
// creates, after it has its handle and before WM_NCCREATE (the dialog
// framework subclasses its windows there).
CE_API void SetCreationHook(void (*hook)(HWND, void *), void *ctx);

// ---- text rendering ----
// The window and its visible controls as lines of text (UTF-8, each line
// ending in '\n'); a pure function of the windows' state. One character cell
// is 8 x 16 pixels (4 x 8 dialog units). Shapes:
//   frame            +- Caption ---+  |  ...  |  +-----------+
//   edit             [text      ]   disabled (text      )
//   static text      the text; wrapped at spaces over the lines of a
//                    control taller than one line
//   list box         a framed box, one item per line from the top index;
//                    the selected item is marked with '>' in the left
//                    frame, '^' / 'v' in the right frame when items are
//                    hidden above / below
//   progress bar     [#####.....]   filled by position within the range
//   push button      [ Close ]      default [<Close>], disabled ( Close );
//                    narrower than that: [Close], (Close); the brackets and
//                    the label are always drawn whole (spilling to both sides)
//   check box        [x] Label      (clear: [ ] Label)
//   list view        framed; the header row (unless LVS_NOCOLUMNHEADER),
//                    then one row per item from the top index, each column
//                    cut to its width (8 pixels a character, one cell kept
//                    free between columns); selected rows marked '>' in
//                    the left frame, '^' / 'v' for hidden rows
//   tree view        framed; visible items indented 2 cells a level,
//                    '+'/'-' before items with children (collapsed /
//                    expanded), "[x] " / "[ ] " check boxes, the selected
//                    item marked '>' in the left frame
//   caption OK       "[OK]" at the right end of the caption (WS_EX_CAPTIONOKBTN)
// Controls are clipped to the window's frame; an open drop-down list is
// drawn over the other controls. The control that has the focus is marked
// with '*' in the cell before it (a framed list box, list view or tree: on
// the top-left corner of its frame), drawn over every control.
// Empty for a window that does not exist or is message-only.
CE_API std::string RenderWindow(HWND hwnd);
// Every visible top-level window, oldest first, separated by an empty line;
// an owned window is drawn over its nearest shown owner's lines instead: a
// message box over their middle (over the whole screen when its owner is not
// shown), another window (a modal dialog) where it lies over the owner, its
// offset from the owner's top left corner (not below 0) in cells.
CE_API std::string RenderScreen();
// Where the focus of one window lies in RenderScreen's lines.
struct ScreenFocus {
    int firstLine = -1, lastLine = -1;  // the focused control's lines (-1: no focus shown)
    std::u16string selectedRow;         // the whole selected row of a focused list, list view or tree
    // The keys the focus takes (for a key hint).
    enum class Keys {
        Usual,         // Tab, arrows, Space, Enter and Esc as a dialog has them
        DropDown,      // a closed drop-down list: F4 or Alt+Down opens it, the arrows choose
        OpenDropDown,  // its open list: the arrows move, Enter chooses, Esc closes it unchanged
        BoxButton,     // a button of a message box, which Esc also answers
        BoxButtonNoEscape,  // a button of a message box that only its buttons answer
    } keys = Keys::Usual;
};
// RenderScreen, telling where the focus of `active` is drawn.
CE_API std::string RenderScreen(HWND active, ScreenFocus *focus);
// Top-level windows (not message-only), oldest first.
CE_API std::vector<HWND> TopLevelWindows(bool visibleOnly);
// Counts every change of window state that the rendering shows (for the live view).
CE_API uint64_t ChangeCount();

// ---- keyboard ----
// The keyboard of the window's thread: the key goes to that thread's focus
// window when it lies inside `top`, else to `top`, as WM_KEYDOWN + WM_KEYUP
// (PressKey) or WM_CHAR (TypeChar), posted, so the thread's message loop
// (IsDialogMessageW for dialogs) handles it.
// Enter, Esc and the space bar also bring their character (WM_CHAR 13, 27,
// 32) between the two, as a keyboard does.
CE_API BOOL PressKey(HWND top, UINT vk);
// The same with Alt held: WM_SYSKEYDOWN + WM_SYSKEYUP with KF_ALTDOWN (Alt+Down opens a drop-down list).
CE_API BOOL PressAltKey(HWND top, UINT vk);
// The same with Shift held: the key's messages between VK_SHIFT's WM_KEYDOWN
// and WM_KEYUP, so GetKeyState(VK_SHIFT) tells the thread while it takes
// them (Shift+Tab moves the focus back in a dialog).
CE_API BOOL PressShiftKey(HWND top, UINT vk);
CE_API BOOL TypeChar(HWND top, WCHAR ch);
// The OK button in the caption of `top` (WS_EX_CAPTIONOKBTN): posts
// WM_COMMAND IDOK to it. FALSE for a window without one.
CE_API BOOL PressCaptionOk(HWND top);

}  // namespace ce::ui
