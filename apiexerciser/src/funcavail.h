// The function tree and the parameter editor of the main dialog: the tree of
// categories and their functions with check boxes (CFuncAvailCtrl), the
// parameter view (CParamView) over the cell-editing list (CEditListCtrl) and
// the in-place editor (CItemEdit, which owns itself).
#pragma once

#include "apilists.h"
#include "ce/framework.h"

// Defines how a list cell is edited in place and how the function tree and parameter view are
// driven. The list asks a CellInfoCallback whether and how a cell may be edited, then creates a
// CItemEdit and lets a BeginEditCallback fill it. Both callbacks are plain function pointers
// without an object, so what they need travels in the row's item data. CFuncAvailCtrl and
// CParamView hold pointers to controls they don't own, null until Initialize runs.
struct CellInfo {
    BYTE readOnly;
    BYTE password;
    BYTE digitsOnly;
    UINT textLimit;
};

class CItemEdit;
typedef BOOL (*CellInfoCallback)(DWORD_PTR itemData, int row, int column, CellInfo *info);
// Runs after the editor's window exists and before it is shown; text set here doesn't count as a
// change by the user.
typedef void (*BeginEditCallback)(DWORD_PTR itemData, CItemEdit *editor);

inline constexpr UINT kItemEditId = 4;

class CItemEdit : public CEdit {
    DECLARE_DYNAMIC(CItemEdit)
public:
    CItemEdit(LPCWSTR initialText, int item, int subItem);
    ~CItemEdit() override;
    BOOL PreTranslateMessage(MSG *msg) override;
    // Editors alive (tests).
    static int Alive();

    // Set by Escape before the focus moves; OnKillFocus then drops the text unreported.
    bool m_escaped = false;
    int m_item;
    int m_subItem;
    // Raised by EN_CHANGE and lowered once StartEdit has filled the editor, so it marks the user's
    // own changes.
    bool m_modified = false;

    DECLARE_MESSAGE_MAP()
    void OnChar(UINT ch, UINT repeat, UINT flags);
    int OnCreate(LPCREATESTRUCTW create);
    void OnNcDestroy();
    void OnKillFocus(CWnd *newWnd);
    void OnChange();
};

class CEditListCtrl : public CListCtrl {
public:
    CEditListCtrl() = default;
    ~CEditListCtrl() override = default;
    void SetCellInfoCallback(CellInfoCallback cb) { m_cellInfo = cb; }
    void SetBeginEditCallback(BeginEditCallback cb) { m_beginEdit = cb; }
    void EditSubItem(int row, int column);
    void StartEdit(int row, int column, const CellInfo &info, const CRect &rect);
    BOOL GetCellRect(int row, int column, int kind, CRect &rect);
    int GetColumnCount();
    int GetColumnOffset(int column);
    void DrawItem(LPDRAWITEMSTRUCT) override {}

    DECLARE_MESSAGE_MAP()
    BOOL OnClickReflect(NMHDR *hdr, LRESULT *result);
    void OnPaint() { Default(); }
    int OnCreate(LPCREATESTRUCTW create);
    void OnVScroll(UINT code, UINT pos, CWnd *bar);
    void OnHScroll(UINT code, UINT pos, CWnd *bar);
    void OnSize(UINT type, int cx, int cy) { Default(); }

private:
    // While this is null, EditSubItem returns without opening an editor.
    CellInfoCallback m_cellInfo = nullptr;
    BeginEditCallback m_beginEdit = nullptr;
    CItemEdit *m_editor = nullptr;
    int m_editItem = -1;
    int m_editSubItem = -1;
};

class CFuncAvailCtrl {
public:
    CFuncAvailCtrl() = default;
    BOOL Initialize(CTreeCtrl *tree, CFuncList *functions);
    BOOL LoadFunctions(CFuncList *functions);
    BOOL GetSelectedFunctions(CFuncList &selection);
    BOOL SetChildrenCheck(HTREEITEM item, BOOL check);

private:
    CTreeCtrl *m_tree = nullptr;
};

class CParamView {
public:
    CParamView() = default;
    BOOL Initialize(CEditListCtrl *list);
    BOOL Fill(const CParamList *params);
    void OnClick(const NMITEMACTIVATE *click);
    static BOOL GetCellInfo(DWORD_PTR itemData, int row, int column, CellInfo *info);
    static void FillEditor(DWORD_PTR itemData, CItemEdit *editor);

private:
    CEditListCtrl *m_list = nullptr;
    // Insertion index for Fill, which restarts it at 0.
    int m_rowCount = 0;
};
