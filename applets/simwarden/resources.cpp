// Simwarden's dialog templates: 102 (upright) and 103 (landscape, a single
// placeholder).
#include "ce/ui.h"
#include "simwarden.h"

namespace simwarden {

// Builds two dialog templates and registers them under the module name Simwarden.exe, which has to
// happen before the program creates its dialog. IDD_PIN carries the working controls; IDD_PIN_WIDE
// is what the dialog's OnSize asks for when the screen is not taller than it is wide.
void RegisterSimwardenResources() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 156;
    t.cy = 129;
    t.caption = u"Simwarden";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    const DWORD v = WS_VISIBLE;
    // Change PIN and Refresh lack WS_VISIBLE and so start hidden; ShowControls reveals the former
    // in states 2 and 3. The "Static" texts last only until RefreshPinState writes its own.
    t.items = {
        {u"STATIC", u"PIN 1:", -1, 4, 4, 28, 8, SS_LEFT | v},
        {u"STATIC", u"Static", IDC_STATE, 36, 4, 116, 8, SS_LEFT | v},
        {u"STATIC", u"Static", IDC_MESSAGE, 4, 16, 148, 32, SS_LEFT | v},
        {u"STATIC", u"Static", IDC_FIRST_LABEL, 4, 52, 40, 8, SS_LEFT | v},
        {u"EDIT", u"", IDC_FIRST, 48, 52, 104, 8, ES_NUMBER | ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | v},
        {u"STATIC", u"Static", IDC_SECOND_LABEL, 4, 64, 40, 8, SS_LEFT | v},
        {u"EDIT", u"", IDC_SECOND, 48, 64, 104, 8, ES_NUMBER | ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | v},
        {u"BUTTON", u"Pin1Action", IDC_ACTION, 4, 84, 64, 8, BS_DEFPUSHBUTTON | WS_TABSTOP | v},
        {u"BUTTON", u"Change PIN", IDC_CHANGE, 76, 84, 64, 8, BS_PUSHBUTTON | WS_TABSTOP},
        {u"BUTTON", u"Refresh", IDC_REFRESH, 4, 100, 64, 8, BS_PUSHBUTTON | WS_TABSTOP},
    };
    ce::ui::RegisterDialogTemplate(u"Simwarden.exe", IDD_PIN, t);
    ce::ui::DialogTemplate wide;
    wide.style = t.style;
    wide.cx = 210;
    wide.cy = 129;
    wide.caption = u"Simwarden";
    wide.font = u"MS Shell Dlg";
    wide.pointSize = 8;
    wide.items = {{u"STATIC", u"", IDC_PLACEHOLDER, 4, 4, 100, 8, SS_LEFT | WS_VISIBLE}};
    ce::ui::RegisterDialogTemplate(u"Simwarden.exe", IDD_PIN_WIDE, wide);
}

}  // namespace simwarden
