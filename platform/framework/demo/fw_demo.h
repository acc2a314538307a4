// A small demo program on the application framework, driven by the
// framework's tests and shown by the launcher (celaunch --fwdemo): a modal dialog with a tree of checkable items, a status list, a
// cell-editing list with an in-place editor, Execute and Cancel, an edit
// field, a static text and the caption's OK button.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ce/framework.h"
#include "ce/ui.h"

namespace fwdemo {

enum : int {
    IDD_DEMO = 102,
    IDC_STATUS = 1000,
    IDC_EXECUTE = 1002,
    IDC_CANCEL = 1003,
    IDC_PARAMS = 1004,
    IDC_TREE = 1012,
    IDC_PIN = 1020,
    IDC_LABEL = 1021,
    IDC_CHECK = 1022,
    IDC_EDITOR = 4,
};

inline constexpr UINT WM_DEMO_DONE = 0x2420;

// What the program did, in order (UI thread writes, the test reads after a Sync).
struct Events {
    std::mutex lock;
    std::vector<std::string> items;
    void Add(std::string s) {
        std::lock_guard lk(lock);
        items.push_back(std::move(s));
    }
    std::vector<std::string> Take() {
        std::lock_guard lk(lock);
        return std::exchange(items, {});
    }
};
Events &Log();

// The in-place editor: a self-owning edit over one cell.
class CCellEdit : public CEdit {
    DECLARE_DYNAMIC(CCellEdit)
public:
    CCellEdit(int item, int subItem);
    ~CCellEdit() override;
    BOOL PreTranslateMessage(MSG *msg) override;
    static int Alive();

    bool m_escaped = false;
    bool m_modified = false;
    int m_item;
    int m_subItem;

    DECLARE_MESSAGE_MAP()
    void OnChar(UINT ch, UINT rep, UINT flags);
    void OnKillFocus(CWnd *newWnd);
    void OnNcDestroy();
    void OnChanged();
};

struct CellInfo {
    bool readOnly = false;
    bool password = false;
    bool digitsOnly = false;
    UINT textLimit = 255;
};

// A list whose cells open an editor when clicked.
class CCellList : public CListCtrl {
public:
    static inline CellInfo info;
    static inline std::atomic<bool> passClickOn{true};  // the reflected click goes on to the dialog
    BOOL EditSubItem(int row, int col);

    DECLARE_MESSAGE_MAP()
    BOOL OnClickReflect(NMHDR *hdr, LRESULT *result);
    void OnVScroll(UINT code, UINT pos, CWnd *bar);
};

class CDemoDlg : public CDialog {
public:
    CDemoDlg() : CDialog(IDD_DEMO) {}
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange *dx) override;
    void OnOK() override;
    void OnCancel() override;

    CButton m_execute;
    CButton m_cancel;
    CListCtrl m_status;
    CCellList m_params;
    CTreeCtrl m_tree;
    CEdit m_pin;
    CStatic m_label;
    HICON m_icon = nullptr;
    int m_timerTicks = 0;
    // Set by tests.
    static inline std::atomic<LRESULT> endEditAnswer{0};
    static inline bool endInInit = false;
    static inline bool timer = false;

    DECLARE_MESSAGE_MAP()
    void OnExecute();
    void OnCancelButton();
    void OnTimer(UINT_PTR id);
    LRESULT OnDone(WPARAM wp, LPARAM lp);
    void OnParamsClick(NMHDR *hdr, LRESULT *result);
    void OnEndEdit(NMHDR *hdr, LRESULT *result);
    void OnTreeClick(NMHDR *hdr, LRESULT *result);
    void OnTreeKey(NMHDR *hdr, LRESULT *result);
    void OnTreeSel(NMHDR *hdr, LRESULT *result);
    void OnDestroy();
};

class CDemoApp : public CWinApp {
public:
    explicit CDemoApp(LPCWSTR name = nullptr) : CWinApp(name) {}
    BOOL InitInstance() override;
    INT_PTR result = 0;
};

ce::ui::DialogTemplate DemoTemplate();
// Registers the template for the program "FwDemo.exe".
void RegisterDemo();

}  // namespace fwdemo
