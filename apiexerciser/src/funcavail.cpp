// The function tree and the parameter editor (funcavail.h).
#include "funcavail.h"

#include <atomic>

#include "toolboxdebug.h"

// ---- CItemEdit ----

namespace {
// Fills a check-box tree with functions grouped by category, reads the checked ones back, and lets
// a list's cells be edited in place. A click runs through EditSubItem, which asks the cell-info
// callback for permission and limits, and StartEdit, which lays a CItemEdit over the cell. The
// editor reports changed text to the list's parent when it loses focus, so moving the focus is how
// an edit ends. CFuncAvailCtrl and CParamView work on controls handed to Initialize, which has to
// run before their other methods.
std::atomic<int> g_editors{0};
}

IMPLEMENT_DYNAMIC(CItemEdit, CEdit)

CItemEdit::CItemEdit(LPCWSTR, int item, int subItem) : m_item(item), m_subItem(subItem) { ++g_editors; }
CItemEdit::~CItemEdit() { --g_editors; }
int CItemEdit::Alive() { return g_editors.load(); }

BEGIN_MESSAGE_MAP(CItemEdit, CEdit)
ON_WM_CHAR()
ON_WM_CREATE()
ON_WM_NCDESTROY()
ON_WM_KILLFOCUS()
ON_CONTROL_REFLECT(EN_CHANGE, &CItemEdit::OnChange)
END_MESSAGE_MAP()

BOOL CItemEdit::PreTranslateMessage(MSG *msg) {
    // These keys go straight to the editor; the dialog's own handling would take Return as the
    // default button and Escape as Cancel. TranslateMessage is still needed, because it produces
    // the WM_CHAR that OnChar acts on.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_DELETE ||
                                       msg->wParam == VK_ESCAPE || GetKeyState(VK_CONTROL) != 0)) {
        ::TranslateMessage(msg);
        ::DispatchMessageW(msg);
        return TRUE;
    }
    return CEdit::PreTranslateMessage(msg);
}

void CItemEdit::OnChar(UINT ch, UINT repeat, UINT flags) {
    if (ch == VK_RETURN) {
        GetParent()->SetFocus();
        return;
    }
    if (ch == VK_ESCAPE) {
        // Has to be set before the focus moves: SetFocus sends WM_KILLFOCUS before it returns, and
        // OnKillFocus would otherwise report the text being abandoned.
        m_escaped = true;
        GetParent()->SetFocus();
        return;
    }
    CEdit::OnChar(ch, repeat, flags);
}

int CItemEdit::OnCreate(LPCREATESTRUCTW create) {
    if (CEdit::OnCreate(create) == -1) return -1;
    if (CWnd *parent = GetParent()) SetFont(parent->GetFont());
    SetFocus();
    return 0;
}

void CItemEdit::OnChange() { m_modified = true; }

void CItemEdit::OnKillFocus(CWnd *newWnd) {
    if (!m_escaped && m_modified) {
        CString text;
        GetWindowText(text);
        const HWND list = GetParentHwnd();
        NMLVDISPINFOW info{};
        info.hdr.hwndFrom = list;
        info.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
        info.hdr.code = LVN_ENDLABELEDITW;
        info.item.mask = LVIF_TEXT | LVIF_PARAM;
        info.item.iItem = m_item;
        info.item.iSubItem = m_subItem;
        // Points into a local string, which outlives the synchronous SendMessage below; a receiver
        // that keeps the text must copy it.
        info.item.pszText = const_cast<LPWSTR>(text.GetString());
        info.item.cchTextMax = text.GetLength();
        info.item.lParam = 0;
        const LRESULT answer = ::SendMessageW(::GetParent(list), WM_NOTIFY, static_cast<WPARAM>(::GetDlgCtrlID(list)),
                                              reinterpret_cast<LPARAM>(&info));
        // A nonzero answer refuses the value: the editor takes the focus back and stays open with
        // m_modified still set, so the next loss of focus reports the text again. Zero lets it
        // close.
        if (answer) {
            SetFocus();
            return;
        }
    }
    CEdit::OnKillFocus(newWnd);
    // Closes and destroys the window; the object deletes itself at its final message.
    SendMessage(WM_CLOSE);
}

void CItemEdit::OnNcDestroy() {
    // The base handler runs first because it still uses the object; after the delete no member may
    // be touched. Editors must therefore come from new, as in StartEdit.
    CEdit::OnNcDestroy();
    delete this;
}

// ---- CEditListCtrl ----

BEGIN_MESSAGE_MAP(CEditListCtrl, CListCtrl)
ON_NOTIFY_REFLECT_EX(NM_CLICK, &CEditListCtrl::OnClickReflect)
ON_WM_PAINT()
ON_WM_CREATE()
ON_WM_VSCROLL()
ON_WM_HSCROLL()
ON_WM_SIZE()
END_MESSAGE_MAP()

BOOL CEditListCtrl::OnClickReflect(NMHDR *hdr, LRESULT *) {
    const auto *click = reinterpret_cast<const NMITEMACTIVATE *>(hdr);
    EditSubItem(click->iItem, click->iSubItem);
    return FALSE;  // the dialog sees the click too
}

int CEditListCtrl::OnCreate(LPCREATESTRUCTW create) { return CListCtrl::OnCreate(create) == -1 ? -1 : 0; }

void CEditListCtrl::OnVScroll(UINT code, UINT pos, CWnd *bar) {
    // Taking the focus from an open editor makes it commit and close, unless its text is refused,
    // before the cells scroll away beneath it.
    if (CWnd::GetFocus() != this) SetFocus();
    CListCtrl::OnVScroll(code, pos, bar);
}

void CEditListCtrl::OnHScroll(UINT code, UINT pos, CWnd *bar) {
    if (CWnd::GetFocus() != this) SetFocus();
    CListCtrl::OnHScroll(code, pos, bar);
}

void CEditListCtrl::EditSubItem(int row, int column) {
    if (!m_cellInfo || row == -1) return;
    CellInfo info{};
    if (!m_cellInfo(GetItemData(row), row, column, &info) || info.readOnly) return;
    CRect rect;
    if (!GetCellRect(row, column, LVIR_BOUNDS, rect)) return;
    StartEdit(row, column, info, rect);
}

void CEditListCtrl::StartEdit(int row, int column, const CellInfo &info, const CRect &rect) {
    m_editItem = row;
    m_editSubItem = column;
    auto *editor = new CItemEdit(u"", row, column);
    m_editor = editor;
    DWORD style = WS_CHILD | WS_BORDER | ES_AUTOHSCROLL;
    if (info.password) style |= ES_PASSWORD;
    if (info.digitsOnly) style |= ES_NUMBER;
    if (!editor->Create(style, rect, this, kItemEditId)) {
        delete editor;
        m_editor = nullptr;
        return;
    }
    editor->SetLimitText(info.textLimit);
    if (m_beginEdit) m_beginEdit(GetItemData(row), editor);
    const int length = editor->GetWindowTextLength();
    editor->SetSel(length, length);
    editor->ShowWindow(SW_SHOW);
    editor->SetFocus();
    // Comes last because filling the editor raises EN_CHANGE, which sets the flag through
    // OnChange; left set, a cell that was merely opened would be reported as changed.
    editor->m_modified = false;
}

BOOL CEditListCtrl::GetCellRect(int row, int column, int kind, CRect &rect) {
    if (!GetSubItemRect(row, column, kind, rect)) return FALSE;
    // The list reports the whole row for column 0.
    if (column == 0) rect.right = GetColumnOffset(1);
    return TRUE;
}

int CEditListCtrl::GetColumnCount() {
    CHeaderCtrl *header = GetHeaderCtrl();
    return header ? header->GetItemCount() : 0;
}

// Adds the widths left of the column; a column past the last one yields the client width instead.
// With CParamView's widths of 132 and 345, column 1 starts at 132, and GetCellRect uses that as
// the right edge of column 0.
int CEditListCtrl::GetColumnOffset(int column) {
    if (column < 0) return 0;
    if (column < GetColumnCount()) {
        int offset = 0;
        for (int i = 0; i < column; ++i) offset += GetColumnWidth(i);
        return offset;
    }
    CRect client;
    GetClientRect(client);
    return client.Width();
}

// ---- CFuncAvailCtrl ----

BOOL CFuncAvailCtrl::Initialize(CTreeCtrl *tree, CFuncList *functions) {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CFuncAvailCtrl::Initialize", &totalMs, &calls);
    if (!tree || !functions) {
        TbdLog(TBCT_INFO, 3, u"Invalid param");
        return FALSE;
    }
    m_tree = tree;
    return LoadFunctions(functions);
}

BOOL CFuncAvailCtrl::LoadFunctions(CFuncList *functions) {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CFuncAvailCtrl::LoadFunctions", &totalMs, &calls);
    HTREEITEM parent = TVI_ROOT;
    CString previous;
    for (int i = 0; i < functions->GetCount(); ++i) {
        CString category;
        const CString name = functions->GetAt(i, &category);
        if (name.IsEmpty()) continue;
        // Compares with the preceding category only, so the list must come grouped: A, A, B, A
        // would make three nodes, two of them for A.
        if (!(category == previous)) {
            parent = m_tree->InsertItem(category, TVI_ROOT, TVI_LAST);
            previous = category;
        }
        m_tree->InsertItem(name, parent, TVI_LAST);
    }
    return TRUE;
}

BOOL CFuncAvailCtrl::GetSelectedFunctions(CFuncList &selection) {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CFuncAvailCtrl::GetSelectedFunctions", &totalMs, &calls);
    selection.RemoveAll();
    for (HTREEITEM root = m_tree->GetRootItem(); root; root = m_tree->GetNextSiblingItem(root))
        for (HTREEITEM child = m_tree->GetChildItem(root); child; child = m_tree->GetNextSiblingItem(child))
            if (m_tree->GetCheck(child)) {
                const CString name = m_tree->GetItemText(child);
                selection.AddFunction(CString(), name, nullptr);
                TbdLog(TBCT_INFO, 1, u"%s", name.GetString());
            }
    return TRUE;
}

BOOL CFuncAvailCtrl::SetChildrenCheck(HTREEITEM item, BOOL check) {
    for (HTREEITEM child = m_tree->GetChildItem(item); child; child = m_tree->GetNextSiblingItem(child))
        m_tree->SetCheck(child, check);
    return TRUE;
}

// ---- CParamView ----

BOOL CParamView::Initialize(CEditListCtrl *list) {
    m_list = list;
    m_list->InsertColumn(0, u"Parameter", LVCFMT_LEFT, 132);
    m_list->InsertColumn(1, u"Value", LVCFMT_LEFT, 345);
    // Makes a click on the value column select the row too, which FillEditor relies on when it
    // asks for the selection mark.
    m_list->SetExtendedStyle(LVS_EX_FULLROWSELECT);
    m_list->SetCellInfoCallback(&CParamView::GetCellInfo);
    return TRUE;
}

BOOL CParamView::GetCellInfo(DWORD_PTR, int, int, CellInfo *info) {
    info->readOnly = 0;
    info->password = 0;
    info->digitsOnly = 0;
    info->textLimit = 255;
    return TRUE;
}

BOOL CParamView::Fill(const CParamList *params) {
    m_list->DeleteAllItems();
    m_rowCount = 0;
    if (!params) return FALSE;
    CString name, value;
    for (int i = 0; params->GetAt(i, name, value); ++i) {
        const int row = m_list->InsertItem(m_rowCount, name);
        m_list->SetItemText(row, 1, value);
        // The callbacks are plain functions without an object, so each row carries the list
        // pointer for FillEditor to find.
        m_list->SetItemData(row, reinterpret_cast<DWORD_PTR>(m_list));
        ++m_rowCount;
    }
    return TRUE;
}

void CParamView::OnClick(const NMITEMACTIVATE *click) {
    // StartEdit reads this callback, so it has to be set before EditSubItem. Column 1 is fixed: a
    // click on a parameter's name opens its value.
    m_list->SetBeginEditCallback(&CParamView::FillEditor);
    m_list->EditSubItem(click->iItem, 1);
}

void CParamView::FillEditor(DWORD_PTR itemData, CItemEdit *editor) {
    auto *list = reinterpret_cast<CEditListCtrl *>(itemData);
    if (!list) return;
    // The item data tells which list but not which row, so the row comes from the selection mark.
    const int row = list->GetSelectionMark();
    editor->SetWindowText(list->GetItemText(row, 1));
}
