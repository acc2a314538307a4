// Presetdial's resources: string table, menu, accelerators, the carrier
// dialog and the About box.
#include "ce/cmdbar.h"
#include "ce/resources.h"
#include "ce/ui.h"
#include "presetdial.h"

namespace presetdial {

namespace {

// Builds the two dialogs as in-memory templates and registers them, with the strings, the menu and
// the accelerators, under the module name Presetdial.exe. RegisterPresetdialResources has to run
// before the program starts, since dialogs and controls are looked up by the ids given here.
// Positions and sizes are in dialog units, which scale with the 8-point font.
ce::ui::DialogTemplate CarrierTemplate() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 186;
    t.cy = 154;
    t.caption = u"Presetdial";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    // Shared by the four status fields: the user can't type in them, but the program can still set
    // their text. The root field below leaves ES_READONLY out because its edits go to the
    // registry.
    const DWORD ro = ES_READONLY | ES_AUTOHSCROLL | WS_BORDER;
    // Tab order follows the order of this list. The combo box height of 64 covers the opened
    // drop-down, so it reaches from 56 to 120, over the controls below it.
    t.items = {
        {u"STATIC", u"Current Carrier", -1, 4, 4, 72, 8, SS_LEFT | WS_VISIBLE},
        {u"EDIT", u"", IDC_CURRENT_CARRIER, 80, 4, 100, 8, ro | WS_VISIBLE},
        {u"STATIC", u"Phone Number", -1, 4, 16, 72, 8, SS_LEFT | WS_VISIBLE},
        {u"EDIT", u"", IDC_PHONE_NUMBER, 80, 16, 100, 8, ro | WS_VISIBLE},
        {u"STATIC", u"Technology", -1, 4, 28, 72, 8, SS_LEFT | WS_VISIBLE},
        {u"EDIT", u"", IDC_TECHNOLOGY, 80, 28, 100, 8, ro | WS_VISIBLE},
        {u"STATIC", u"Network Status", -1, 4, 40, 72, 8, SS_LEFT | WS_VISIBLE},
        {u"EDIT", u"", IDC_NETWORK_STATUS, 80, 40, 100, 8, ro | WS_VISIBLE},
        {u"STATIC", u"Select New Carrier", -1, 4, 56, 72, 8, SS_LEFT | WS_VISIBLE},
        {u"COMBOBOX", u"", IDC_CARRIER_LIST, 80, 56, 100, 64, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Force Download", IDC_FORCE_DOWNLOAD, 4, 72, 100, 8, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE},
        {u"EDIT", u"", IDC_ROOT, 4, 88, 176, 8, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Switch", IDC_SWITCH, 24, 112, 56, 8, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Cancel", IDCANCEL, 104, 112, 56, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
    };
    return t;
}

ce::ui::DialogTemplate AboutTemplate() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 120;
    t.cy = 48;
    t.caption = u"About Presetdial";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    // OK is centred: 36 + 48 + 36 gives the width of 120.
    t.items = {
        {u"STATIC", u"Presetdial Version 1.0", -1, 8, 8, 104, 8, SS_LEFT | WS_VISIBLE},
        {u"BUTTON", u"OK", IDOK, 36, 28, 48, 8, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
    };
    return t;
}

}  // namespace

void RegisterPresetdialResources() {
    const std::u16string_view module = u"Presetdial.exe";
    ce::system::RegisterStringTable(module, {{IDS_APP_TITLE, u"Presetdial"}, {IDC_PRESETDIAL, u"PRESETDIAL"}});
    ce::ui::RegisterMenu(module, IDM_MENU,
                         {{u"&File", {{u"E&xit", IDM_FILE_EXIT}}}, {u"&Help", {{u"&About", IDM_HELP_ABOUT}}}});
    // With FVIRTKEY the key is a virtual-key code, which for letters equals the capital letter, so
    // 'A' and 'Q' must stay upper case.
    ce::ui::RegisterAccelerators(module, IDA_ACCELERATORS,
                                 {{FVIRTKEY | FCONTROL, u'A', IDM_HELP_ABOUT}, {FVIRTKEY | FCONTROL, u'Q', IDOK}});
    ce::ui::RegisterDialogTemplate(module, IDD_CARRIER, CarrierTemplate());
    ce::ui::RegisterDialogTemplate(module, IDD_ABOUTBOX, AboutTemplate());
}

}  // namespace presetdial
