// A small UI driver for tests: clicks, ticks, types and reads the controls of
// a top-level window that runs on another thread (a program's modal dialog),
// as a person at the device would.
//
// Mouse actions are WM_LBUTTONDOWN/WM_LBUTTONUP sent to the control (they
// return once the window's thread handled them, with everything they caused:
// notifications, focus changes, editors opened or closed). Keys and
// characters are posted to the thread's focus window like the keyboard's, and
// the driver then waits until the thread has handled them (Sync). Reads ask
// the control (list view cells, tree check marks) or read the window state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ce/commctrl.h"
#include "ce/types.h"
#include "ce/winuser.h"

namespace ce::ui {

// Posted to a window, it sets the event in lParam once the window's thread
// reaches it (DefWindowProcW answers it).
inline constexpr UINT kSyncMessage = 0x03FEu;

class CE_API Driver {
public:
    explicit Driver(HWND top) : top_(top) {}
    // Waits (platform clock, polling every 10 ms) for a visible top-level
    // window with this caption; null after `timeoutMs`.
    static HWND WaitForWindow(std::u16string_view caption, DWORD timeoutMs = 10000);

    HWND Top() const { return top_; }
    HWND Item(int id) const;
    // Waits until the window's thread handled every message posted so far
    // (true also when the window is gone meanwhile).
    bool Sync() const;

    // ---- mouse ----
    // A click at a client point of control `id`; false (and nothing sent)
    // for a control that is disabled or hidden, as for a person.
    bool ClickAt(int id, POINT client) const;
    // A push button or check box (at its centre).
    bool Click(int id) const;
    // A list view cell (the centre of the sub-item's label).
    bool ClickCell(int id, int row, int col) const;
    // A tree item named by its path of labels from the root ("Category/Function"):
    // its label, or its check box.
    bool ClickTreeItem(int id, std::u16string_view path) const;
    bool TickTreeItem(int id, std::u16string_view path) const;
    // The control's vertical scroll bar (WM_VSCROLL with an SB_ request).
    bool Scroll(int id, int request) const;
    // A list box row: scrolled into view, then pressed.
    bool ChooseListItem(int id, int row) const;
    // A combo box: a press on the closed box, then on item `row` of the open list.
    bool ChooseComboItem(int id, int row) const;
    // The caption's OK button (does not wait: the dialog usually ends).
    bool CaptionOk() const;

    // ---- keyboard ----
    bool Focus(int id) const;
    bool Press(UINT vk) const;
    bool Type(std::u16string_view text) const;

    // ---- reads ----
    std::u16string Text(int id) const;
    bool Enabled(int id) const;
    bool Visible(int id) const;
    HWND FocusWindow() const;
    int Rows(int id) const;
    std::u16string Cell(int id, int row, int col) const;
    // The items of a list box or combo box, and its selection (-1: none).
    std::vector<std::u16string> Items(int id) const;
    int Selection(int id) const;
    // The tree item of a path; null when there is none.
    HTREEITEM TreeItem(int id, std::u16string_view path) const;
    bool Checked(int id, std::u16string_view path) const;
    std::u16string SelectedTreeItem(int id) const;
    std::string Render() const;

private:
    HWND top_;
};

}  // namespace ce::ui
