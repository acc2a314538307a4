// ApiExerciser's application object and its one modal dialog: the function
// tree on the left, the status list at the top right, the parameter list below
// it, Execute and Cancel along the bottom. The dialog ends only through the
// caption's OK button.
#pragma once

#include <string>

#include "apihelper.h"
#include "ce/framework.h"
#include "ce/ui.h"
#include "funcavail.h"

enum : int {
    IDD_APIEXERCISER_DIALOG = 102,
    IDR_MAINFRAME = 128,
    IDC_STATUS_LIST = 1000,
    IDC_EXECUTE = 1002,
    IDC_CANCEL_RUN = 1003,
    IDC_PARAM_LIST = 1004,
    IDC_FUNC_TREE = 1012,
};

inline constexpr UINT_PTR kInitTimerId = 5120;

class CExerciserDlg : public CDialog {
public:
    explicit CExerciserDlg(CWnd *parent = nullptr);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL PreTranslateMessage(MSG *msg) override;
    void OnCancel() override;
    void SetUiState(int state);

    HICON m_hIcon;
    CButton m_execute;
    CListCtrl m_statusList;
    CTreeCtrl m_funcTree;
    CEditListCtrl m_paramList;
    CFuncAvailCtrl m_funcAvail;
    CParamView m_paramView;
    CFuncList m_availFunctions;
    CFuncList m_selection;
    CButton m_cancel;
    CApiHelperUlvo *m_engine = nullptr;
    int m_initRetries = 0;

    DECLARE_MESSAGE_MAP()
    void OnPaint() { Default(); }
    HICON OnQueryDragIcon() { return m_hIcon; }
    void OnDestroy();
    void OnTimer(UINT_PTR id);
    LRESULT OnExecutionDone(WPARAM wp, LPARAM lp);
    LRESULT OnStatusFlush(WPARAM wp, LPARAM lp);
    LRESULT OnDeviceRemoved(WPARAM wp, LPARAM lp);
    void OnExecute();
    void OnParamClick(NMHDR *hdr, LRESULT *result);
    void OnParamEndEdit(NMHDR *hdr, LRESULT *result);
    void OnTreeSelChanged(NMHDR *hdr, LRESULT *result);
    void OnTreeClick(NMHDR *hdr, LRESULT *result);
    void OnTreeKeyDown(NMHDR *hdr, LRESULT *result);
    void OnCancelRun();

private:
    void ShowSelectedParams();
    void ToggleChildren(HTREEITEM item);
};

class CExerciserApp : public CWinApp {
public:
    CExerciserApp() : CWinApp(u"ApiExerciser") {}
    BOOL InitInstance() override;
};

ce::ui::DialogTemplate ExerciserDialogTemplate();
inline constexpr const WCHAR *kApiExerciserImage = u"\\Windows\\ApiExerciser.exe";
// Registers the program's dialog template and version record.
void RegisterApiExerciserResources();
// The program's entry as an emulated process: binds UlvoApi by ordinal (a
// missing ordinal ends it at once with exit code 1) and runs the dialog.
int ApiExerciserMain(const std::u16string &commandLine);
// Runs ApiExerciser on the booted device (returns its exit code).
int RunApiExerciser(const std::u16string &commandLine);
