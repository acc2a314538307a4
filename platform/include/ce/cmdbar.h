// The command bar of a plain windows program, its menus and accelerators, and
// the few window-class extras such a program names (class styles, stock
// brushes).
//
// Menus and accelerator tables are tables a program registers (no resource
// scripts), under its module file name and an id, like dialog templates:
// ce::ui::RegisterMenu / ce::ui::RegisterAccelerators. A command bar is a
// child window across the top of its parent that shows the titles of the
// menu inserted into it and, with the close adornment, "[X]" at its right
// end, which sends WM_CLOSE to the parent. ce::ui::ChooseMenuItem is what a
// person's tap on a menu item does: WM_COMMAND with the item's id to the
// bar's parent.
//
// Accelerators: the platform keeps no modifier state, so an entry with
// FCONTROL matches the control character the keyboard sends for it (WM_CHAR
// 1 for Ctrl+A); other entries match WM_KEYDOWN of their virtual key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"
#include "ce/winuser.h"

struct HACCEL__;
typedef HACCEL__ *HACCEL;
typedef HANDLE HGDIOBJ;

typedef struct tagACCEL {
    BYTE fVirt;
    WORD key;
    WORD cmd;
} ACCEL, *LPACCEL;

#define FVIRTKEY 0x01u
#define FNOINVERT 0x02u
#define FSHIFT 0x04u
#define FCONTROL 0x08u
#define FALT 0x10u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4

#define CMDBAR_HELP 0x0001u
#define CMDBAR_OK 0x0002u
#define CW_USEDEFAULT_CE CW_USEDEFAULT

extern "C" {

// Stock objects are tokens, as icons are.
CE_API HGDIOBJ GetStockObject(int fnObject);

CE_API HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName);
// TRUE when the message was a key of the table: WM_COMMAND (accelerator:
// high word 1) was sent to hWnd.
CE_API int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg);

CE_API HWND CommandBar_Create(HINSTANCE hInst, HWND hwndParent, int idCmdBar);
CE_API BOOL CommandBar_InsertMenubar(HWND hwndCB, HINSTANCE hInst, WORD idMenu, WORD iButton);
CE_API BOOL CommandBar_AddAdornments(HWND hwndCB, DWORD dwFlags, DWORD dwReserved);
CE_API BOOL CommandBar_Show(HWND hwndCB, BOOL fShow);
CE_API int CommandBar_Height(HWND hwndCB);
CE_API BOOL CommandBar_IsVisible(HWND hwndCB);

}  // extern "C"

#define CommandBar_Destroy(hwnd) DestroyWindow(hwnd)
#define LoadAccelerators LoadAcceleratorsW
#define TranslateAccelerator TranslateAcceleratorW

namespace ce::ui {

struct MenuItem {
    std::u16string text;  // "E&xit"
    UINT id = 0;
};
struct MenuPopup {
    std::u16string title;  // "&File"
    std::vector<MenuItem> items;
};
using Menu = std::vector<MenuPopup>;

// Registers a menu / an accelerator table under a program's module file name
// ("Presetdial.exe") and an id; registering again replaces it.
CE_API void RegisterMenu(std::u16string_view moduleFileName, int id, const Menu &menu);
CE_API void RegisterAccelerators(std::u16string_view moduleFileName, int id, const std::vector<ACCEL> &table);

// A tap on a menu item of the command bar: `path` is "File/About" (titles
// without their '&'). Sends WM_COMMAND (menu: high word 0) to the bar's
// parent and returns once it was handled; false when the bar has no such item.
CE_API bool ChooseMenuItem(HWND commandBar, std::u16string_view path);
// The tap on the close adornment: WM_CLOSE to the bar's parent (sent).
CE_API bool PressCommandBarClose(HWND commandBar);
// The command bar of a window (the first child of the command bar class), or null.
CE_API HWND CommandBarOf(HWND parent);

}  // namespace ce::ui
