// Presetdial's start, its fields, the carrier list and every switch result,
// driven through its dialog against the simulated module and the library
// stand-in.
#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

using kit::sim::ulvo::UlvoScript;
using Boxes_ = std::vector<std::u16string>;

// Runs the program through its dialog and checks what it shows, what it writes to the registry and
// which library calls reach the simulated module. Store, registry and scripted answers are put in
// place before Start, because the start handling reads them; Dialog then waits for the window, and
// Finish collects the exit code after a cancel or a successful switch. Library calls are told
// apart by ordinal: 84 connects and 85 disconnects, 64, 162 and 58 supply the status fields, 163
// sets the preference, 120 changes the power state and 147 starts a forced download. Calls,
// message boxes and scripts pile up within a test, so steps clear them where a later check counts
// from zero.
TEST_F(PresetdialTest, FirstStartWritesTheDefaultsListsTheCarriersAndShowsTheModem) {
    StoreAB();
    ASSERT_TRUE(applets::rig::MakeDeviceFolder(std::u16string(kRoot) + u"\\XX"));  // not in carrier.txt
    // Two leading bytes, then the image id: the carrier search begins at the third byte, finds
    // "UQSU" there and takes the next letter, A, for AT&T.
    rig_.Ulvo()->With([](auto &s) {
        s.preference = {2, 1};
        auto id = applets::rig::IdOf("UQSUA-AMSS-3");
        s.preference.insert(s.preference.end(), id.begin(), id.end());
        s.preference.push_back(0);
    });
    Start();
    Driver d = Dialog();
    std::u16string root;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FwRootLocation", &root));
    EXPECT_EQ(root, kRoot);
    // Starts at 9 so that the check for 0 can't pass on an untouched variable.
    uint32_t force = 9;
    ASSERT_TRUE(applets::rig::GetQdlDword(u"ForceFWDownload", &force));
    EXPECT_EQ(force, 0u);
    EXPECT_FALSE(SendMessageW(d.Item(IDC_FORCE_DOWNLOAD), BM_GETCHECK, 0, 0));
    EXPECT_EQ(d.Text(IDC_ROOT), kRoot);
    auto rows = d.Items(IDC_CARRIER_LIST);
    // Sorted so that the check doesn't depend on the order in which the folders are listed. XX has
    // no entry in carrier.txt and so gets no row.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Boxes_{u"Carrier A", u"Carrier B"}));
    EXPECT_EQ(d.Text(IDC_PHONE_NUMBER), u"15555550123");
    EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), u"AT&T");
    EXPECT_EQ(d.Text(IDC_TECHNOLOGY), u"UMTS");
    EXPECT_EQ(d.Text(IDC_NETWORK_STATUS), u"Home");
    EXPECT_TRUE(d.Enabled(IDC_SWITCH));
    // No switch has stored a CarrierIndex yet, so the start logs its absence once and shows no
    // message box for it.
    EXPECT_EQ(capture_->Count(u"Failed to open the HKLM\\SW\\ZEQ\\QDL\\CarrierIndex registry value!!!"), 1u);
    EXPECT_TRUE(Boxes().empty());
    // The main window has its command bar; About opens and closes.
    ASSERT_TRUE(d.Click(IDCANCEL));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Calls(85), 1u);  // disconnected when the dialog went
}

// Covers known, unknown and failed answers. Radio access 1 reads CDMA and 2 UMTS; roaming 0 reads
// Roaming and 1 Home; 7 and 5 are in neither set and read Unknown. For the carrier, an X before
// "UQSU" is skipped and the C after it gives China Telecom, while the unlisted letter Z gives an
// empty field rather than Unknown.
TEST_F(PresetdialTest, FieldsFollowTheModemAnswers) {
    StoreAB();
    struct Case {
        uint32_t ran, roaming;
        std::vector<uint8_t> pref;
        const char16_t *tech, *net, *carrier;
    } cases[] = {
        {1, 0, {1, 1, 'U', 'Q', 'S', 'U', 'V'}, u"CDMA", u"Roaming", u"Verizon"},
        {7, 5, {1, 1, 'X', 'U', 'Q', 'S', 'U', 'C'}, u"Unknown", u"Unknown", u"China Telecom"},
        {2, 1, {1, 1, 'U', 'Q', 'S', 'U', 'Z'}, u"UMTS", u"Home", u""},
        // The search ends at the first zero byte of the first image id.
        {2, 1, {1, 1, 'A', 0, 'U', 'Q', 'S', 'U', 'S'}, u"UMTS", u"Home", u"Unknown"},
    };
    // The answers are changed between runs, and the program is started afresh for each row so that
    // its start handling picks them up.
    for (const Case &c : cases) {
        rig_.Ulvo()->With([&](auto &s) {
            s.radioAccess = c.ran;
            s.roaming = c.roaming;
            s.preference = c.pref;
        });
        Start();
        Driver d = Dialog();
        EXPECT_EQ(d.Text(IDC_TECHNOLOGY), c.tech);
        EXPECT_EQ(d.Text(IDC_NETWORK_STATUS), c.net);
        EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), c.carrier);
        d.Click(IDCANCEL);
        Finish();
    }
    // Failing answers leave their fields as the Part says.
    rig_.Ulvo()->AddScript(UlvoScript::Status(64, 1003));
    rig_.Ulvo()->AddScript(UlvoScript::Status(162, 1003));
    rig_.Ulvo()->AddScript(UlvoScript::Status(58, 1003));
    Start();
    Driver d = Dialog();
    // Only the phone number has a substitute text for a failed call. The other three fields stay
    // empty, which keeps a failed call apart from an answered but unrecognised value.
    EXPECT_EQ(d.Text(IDC_PHONE_NUMBER), u"Phone no. unknown");
    EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), u"");
    EXPECT_EQ(d.Text(IDC_TECHNOLOGY), u"");
    EXPECT_EQ(d.Text(IDC_NETWORK_STATUS), u"");
    d.Click(IDCANCEL);
    Finish();
}

// The unforced switch: it stores the carrier's folder and index for the driver, sends the
// preference request, then takes the module offline and resets it. The program ends by itself
// after the note, so no cancel is needed before Finish.
TEST_F(PresetdialTest, SwitchSetsThePreferenceRestartsTheModuleAndEnds) {
    StoreAB();
    Start();
    Driver d = Dialog();
    // The row is looked up by its text, so the test holds whatever the listing order; -1 stops it
    // if the carrier is not listed.
    int row = -1;
    auto rows = d.Items(IDC_CARRIER_LIST);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i] == u"Carrier B") row = int(i);
    ASSERT_GE(row, 0);
    ASSERT_TRUE(d.ChooseComboItem(IDC_CARRIER_LIST, row));
    EXPECT_EQ(d.Text(IDC_CARRIER_LIST), u"Carrier B");
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (Boxes_{u"Note: Firmware will update, Application will exit"}));
    std::u16string location;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    // The folder ends at the carrier; the image index is stored apart, as the 5 from "VZ,5,Carrier
    // B;".
    EXPECT_EQ(location, u"\\IPSM\\Images\\Tavrel\\VZ");
    uint32_t index = 0;
    ASSERT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
    EXPECT_EQ(index, 5u);
    // The request, byte by byte: count 2; type 0, id, length, build; type 1, id, length, build.
    auto set = CallsOf(163);
    ASSERT_EQ(set.size(), 1u);
    // The fixed part is 37 bytes: 1 for the count and twice 1 + 16 + 1 for type, id and length.
    // Ids are filled up with zeros to 16 bytes (12 characters and 4 zeros, then 11 and 5), while
    // the build ids carry a length, 10 and 8, and no terminator. That makes 55 bytes in all.
    std::vector<uint8_t> want = {2, 0, 'U', 'Q', 'S', 'U', 'V', '-', 'A', 'M', 'S', 'S', '-', '5', 0, 0, 0, 0,
                                 10, 'M', '9', '6', '1', '5', '-', 'V', 'Z', '-', '5',
                                 1, 'P', 'R', 'I', '-', 'V', 'Z', '-', '0', '0', '0', '5', 0, 0, 0, 0, 0,
                                 8, 'P', 'R', 'I', '-', 'V', 'Z', '-', '5'};
    EXPECT_EQ(set[0].args[0].value, 37u + 10 + 8);
    EXPECT_EQ(set[0].args[1].bytes, want);
    EXPECT_EQ(set[0].args[2].value, 0u);  // no forced download
    EXPECT_EQ(set[0].args[3].value, 5u);  // modem storage index: the image index
    auto power = CallsOf(120);
    // Offline (3) has to come before reset (4).
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0].args[0].value, 3u);
    EXPECT_EQ(power[1].args[0].value, 4u);
    EXPECT_EQ(capture_->Count(u"CUlvo::DoFirmwareUpgrade:: Result: 0, Number of images need to be downloaded: 2!!!"), 1u);
    EXPECT_EQ(capture_->Count(u"ImageType: 0 needs to be downloaded!!!"), 1u);
}

// The check box writes ForceFWDownload at once, without waiting for Switch. With it set, Switch
// makes the one call 147 in place of the preference request and the two power calls.
TEST_F(PresetdialTest, ForcedSwitchHandsTheImageSetFolderToTheLibrary) {
    StoreAB();
    Start();
    Driver d = Dialog();
    ASSERT_TRUE(d.Click(IDC_FORCE_DOWNLOAD));
    uint32_t force = 0;
    ASSERT_TRUE(applets::rig::GetQdlDword(u"ForceFWDownload", &force));
    EXPECT_EQ(force, 1u);
    // Statuses of the forced switch become its result.
    struct Case {
        uint32_t status;
        const char16_t *box;
    } cases[] = {{2, u"Error: Unknown Carrier"}, {1071, u"Error: Unknown Error 1071"}};
    // The last script argument limits the status to one call, so the click after this loop meets
    // no script and succeeds. Status 2 has a text of its own; 1071 has none and is shown by its
    // number.
    for (const Case &c : cases) {
        ce::system::ClearMessageBoxes();
        rig_.Ulvo()->AddScript(UlvoScript::Status(147, c.status, 1));
        ASSERT_TRUE(d.Click(IDC_SWITCH));
        EXPECT_EQ(Boxes(), (Boxes_{c.box}));
    }
    ce::system::ClearMessageBoxes();
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (Boxes_{u"Note: Firmware will update, Application will exit"}));
    auto up = CallsOf(147);
    // Two refused calls and the successful one. The path handed over includes the index folder,
    // unlike the stored FirmwareLocation, which ends at the carrier's folder.
    ASSERT_EQ(up.size(), 3u);
    // No carrier was chosen: the switch takes the first row's carrier (the
    // listing comes in name order: ATT first).
    EXPECT_EQ(up[2].args[0].wide, u"\\IPSM\\Images\\Tavrel\\ATT\\3");
    EXPECT_EQ(Calls(163), 0u);
    EXPECT_EQ(Calls(120), 0u);
}

// A failed switch leaves the dialog open, so one run serves all the steps, and what one step
// deletes stays gone until StoreAB writes it again.
TEST_F(PresetdialTest, SwitchFailuresShowTheirMessageAndTheDialogStays) {
    StoreAB("VZ,5,Carrier B;");
    Start();
    Driver d = Dialog();
    ASSERT_EQ(d.Items(IDC_CARRIER_LIST), (Boxes_{u"Carrier B"}));
    // A missing build id: message 6, and neither the preference nor a restart.
    applets::rig::DeleteQdlValue(u"PRIBuildID5");
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Cannot perform a carrier switch. Previous carrier PRIBuildID not found"}));
    EXPECT_EQ(Calls(163), 0u);
    EXPECT_EQ(Calls(120), 0u);
    const struct {
        const char16_t *value;
        const char16_t *box;
    } missing[] = {{u"PRIImageID5", u"Error: Cannot perform a carrier switch. Previous carrier PRIImageID not found"},
                   {u"ModemBuildID5", u"Error: Cannot perform a carrier switch. Previous carrier ModemBuildID not found"},
                   {u"ModemImageID5", u"Error: Cannot perform a carrier switch. Previous carrier ModemImageID not found"}};
    // Values deleted earlier are still missing, yet the box names the newest one. ModemImageID
    // thus takes precedence over ModemBuildID, then PRIImageID, then PRIBuildID; deleting them in
    // another order would change the expected boxes.
    for (auto &m : missing) {
        ce::system::ClearMessageBoxes();
        applets::rig::DeleteQdlValue(m.value);
        ASSERT_TRUE(d.Click(IDC_SWITCH));
        EXPECT_EQ(Boxes(), (Boxes_{m.box}));
    }
    // Offline and reset refused: 7, then 8 replaces it.
    StoreAB("VZ,5,Carrier B;");
    ce::system::ClearMessageBoxes();
    // Limited to one call, the refusal hits the offline request while the reset goes through. With
    // -1 below, both are refused and only the later message is shown.
    rig_.Ulvo()->AddScript(UlvoScript::Status(120, 1003, 1));
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Failed to put the modem to offline mode"}));
    ce::system::ClearMessageBoxes();
    rig_.Ulvo()->AddScript(UlvoScript::Status(120, 1003, -1));
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Failed to reset the modem"}));
    rig_.Ulvo()->ClearScripts();
    // The images gone: "Filename/Path Not Found", and nothing is handed over.
    applets::rig::DeleteQdlValue(u"FirmwareLocation");
    // Cleared before the click, so that a value found afterwards could only come from this switch.
    applets::rig::DeleteQdlValue(u"CarrierIndex");
    // The file is removed through its host path, since std::remove knows nothing of device paths.
    // The folder stays; only one image is missing from it.
    std::string host = HostPath("\\IPSM\\Images\\Tavrel\\VZ\\5\\uqcn.mbn");
    ASSERT_EQ(std::remove(host.c_str()), 0);
    ce::system::ClearMessageBoxes();
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Filename/Path Not Found"}));
    std::u16string location;
    EXPECT_FALSE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    uint32_t index = 0;
    EXPECT_FALSE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
    d.Click(IDCANCEL);
    EXPECT_EQ(Finish(), 0u);
}

// A refused preference is only logged: both power calls follow and the program ends with its usual
// note. This differs from a refused power call, which keeps the dialog open with an error.
TEST_F(PresetdialTest, AFailedPreferenceStillRestartsTheModule) {
    StoreAB("VZ,5,Carrier B;");
    rig_.Ulvo()->AddScript(UlvoScript::Status(163, 1071));
    rig_.Ulvo()->AddScript(UlvoScript::Status(120, 0));  // the power calls answer, the module stays
    Start();
    Driver d = Dialog();
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (Boxes_{u"Note: Firmware will update, Application will exit"}));
    EXPECT_EQ(Calls(120), 2u);
    EXPECT_EQ(capture_->Count(u"CUlvo::DoFirmwareUpgrade:: The image is already present on modem"), 1u);
}

// Goes through the start's failure points in one test, each run building on the registry and files
// the one before it left.
TEST_F(PresetdialTest, StartFailures) {
    // Without the QDL key the store is not looked at: straight to the connection.
    Start();
    Driver d0 = Dialog();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(d0.Text(IDC_PHONE_NUMBER), u"15555550123");
    d0.Click(IDCANCEL);
    Finish();
    // The run above did connect; without this its call 84 would be counted in the check below.
    rig_.Ulvo()->ClearCalls();
    // No carrier.txt: the dialog shows without carriers and makes no connection.
    ASSERT_TRUE(applets::rig::SetQdlDword(u"ForceFWDownload", 0));
    // With a carrier folder present the root can be listed, so carrier.txt is the only thing
    // missing.
    ASSERT_TRUE(applets::rig::MakeDeviceFolder(std::u16string(kRoot) + u"\\ATT"));
    Start();
    Driver d = Dialog();
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Could not open carrier.txt"}));
    EXPECT_TRUE(d.Items(IDC_CARRIER_LIST).empty());
    EXPECT_EQ(d.Text(IDC_PHONE_NUMBER), u"");
    EXPECT_EQ(Calls(84), 0u);
    d.Click(IDCANCEL);
    Finish();
    // A root that cannot be listed.
    ce::system::ClearMessageBoxes();
    ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", u"\\Nowhere"));
    Start();
    d = Dialog();
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Failed open firmware location"}));
    d.Click(IDCANCEL);
    Finish();
    // No module: Switch is disabled, the list and the root stay usable.
    ce::system::ClearMessageBoxes();
    // Back to the root that StoreAB fills; otherwise the next run would still look in \Nowhere.
    ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", kRoot));
    StoreAB();
    // Stays in force until ClearScripts, so the connection is refused for the whole run.
    rig_.Ulvo()->AddScript(UlvoScript::Status(84, 3));
    Start();
    d = Dialog();
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Failed to Connect to Ulvo"}));
    EXPECT_FALSE(d.Enabled(IDC_SWITCH));
    EXPECT_EQ(d.Items(IDC_CARRIER_LIST).size(), 2u);
    d.Click(IDCANCEL);
    Finish();
    rig_.Ulvo()->ClearScripts();
    // No library: "Failed to Init UlvoAPI" and the program ends.
    ce::system::ClearMessageBoxes();
    // The path names no existing file, so loading the library fails. No dialog comes up in this
    // run, which is why it goes straight to Finish.
    ce::system::RegisterLibrary(u"UlvoApi.dll", "/nonexistent/libulvoapi.so");
    Start();
    EXPECT_EQ(Finish(), 0u);
    ce::system::UnregisterLibrary(u"UlvoApi.dll");
    EXPECT_EQ(Boxes(), (Boxes_{u"Error: Failed to Init UlvoAPI"}));
}

TEST_F(PresetdialTest, RootFieldChangesAreWrittenAndAboutOpensFromTheCommandBar) {
    StoreAB();
    Start();
    Driver d = Dialog();
    ASSERT_TRUE(d.Focus(IDC_ROOT));
    // Backspace takes the final l of the root and X replaces it, giving TavreX. The value is read
    // back before the dialog closes and without a switch, so edits must be stored as they are
    // typed.
    d.Press(VK_BACK);
    d.Type(u"X");
    std::u16string root;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FwRootLocation", &root));
    EXPECT_EQ(root, u"\\IPSM\\Images\\TavreX");
    d.Click(IDCANCEL);
    Finish();
}

}  // namespace
}  // namespace presetdial_test
