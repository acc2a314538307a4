// What Presetdial reads from outside is bounded and checked: registry texts,
// carrier.txt, the module's answers, the IDs the request is built from, the
// paths, and a drop-down closed without a choice.
#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

using kit::sim::ulvo::UlvoScript;
using Texts = std::vector<std::u16string>;

TEST_F(PresetdialTest, CarrierListSkipsBrokenEntriesLongNamesAndKeepsTen) {
    // Folders: one of more than 9 characters, one without its semicolon, eleven good ones.
    ASSERT_TRUE(applets::rig::SetQdlDword(u"ForceFWDownload", 0));
    std::string txt = "LONGFOLDER1,1,Long;BAD,2,No semicolon";
    ASSERT_TRUE(applets::rig::MakeDeviceFolder(std::u16string(kRoot) + u"\\LONGFOLDER1"));
    ASSERT_TRUE(applets::rig::MakeDeviceFolder(std::u16string(kRoot) + u"\\BAD"));
    std::string good;
    for (int i = 0; i < 11; ++i) {
        std::string f = "C" + std::to_string(10 + i);
        good += f + "," + std::to_string(i) + ",N" + std::to_string(i) + ";";
        ASSERT_TRUE(applets::rig::MakeDeviceFolder(std::u16string(kRoot) + u"\\" + std::u16string(f.begin(), f.end())));
    }
    ASSERT_TRUE(applets::rig::WriteDeviceFile(std::u16string(kRoot) + u"\\carrier.txt",
                                              std::vector<uint8_t>(good.begin(), good.end())));
    Start();
    Driver d = Dialog();
    auto rows = d.Items(IDC_CARRIER_LIST);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front(), u"N0");
    EXPECT_EQ(rows.back(), u"N9");
    EXPECT_EQ(capture_->Count(u"Carrier C20 skipped: the list holds 10 carriers!!!"), 1u);
    d.Click(IDCANCEL);
    Finish();
    // A name longer than 9 characters and an entry without its semicolon.
    capture_->Clear();
    ASSERT_TRUE(applets::rig::WriteDeviceFile(std::u16string(kRoot) + u"\\carrier.txt",
                                              std::vector<uint8_t>(txt.begin(), txt.end())));
    Start();
    d = Dialog();
    EXPECT_TRUE(d.Items(IDC_CARRIER_LIST).empty());
    EXPECT_EQ(capture_->Count(u"Folder LONGFOLDER1 skipped: its name is longer than 9 characters!!!"), 1u);
    EXPECT_EQ(capture_->Count(u"Entry of BAD in carrier.txt skipped: its commas or semicolon are missing!!!"), 1u);
    d.Click(IDCANCEL);
    Finish();
}

TEST_F(PresetdialTest, OnlyTheFirst255BytesOfCarrierTxtCount) {
    // The second entry's semicolon lies past byte 255: the entry is cut and skipped.
    std::string txt = "ATT,3,Carrier A;VZ,5," + std::string(240, 'x') + ";";
    StoreAB(txt);
    Start();
    Driver d = Dialog();
    EXPECT_EQ(d.Items(IDC_CARRIER_LIST), (Texts{u"Carrier A"}));
    d.Click(IDCANCEL);
    Finish();
}

TEST_F(PresetdialTest, ALongRootIsKeptAndItsPathsAreBounded) {
    // A root of 250 characters (longer than 254 bytes) that the field can write.
    std::u16string root = u"\\" + std::u16string(249, u'r');
    ASSERT_TRUE(applets::rig::WriteStore(root, {CarrierB()}, "VZ,5,Carrier B;"));
    ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", root));
    Start();
    Driver d = Dialog();
    std::u16string now;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FwRootLocation", &now));
    EXPECT_EQ(now, root);  // not taken for missing and overwritten
    EXPECT_EQ(d.Text(IDC_ROOT), root);
    EXPECT_EQ(d.Items(IDC_CARRIER_LIST), (Texts{u"Carrier B"}));
    // The image paths do not fit: the switch ends with "Filename/Path Not Found"
    // and hands nothing over.
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Boxes(), (Texts{u"Error: Filename/Path Not Found"}));
    uint32_t index = 0;
    EXPECT_FALSE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
    std::u16string location;
    EXPECT_FALSE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    d.Click(IDCANCEL);
    Finish();
}

TEST_F(PresetdialTest, UnvalidatedIdsAndOversizedBuildsSkipThePreferenceButRestart) {
    StoreAB("VZ,5,Carrier B;");
    const struct {
        const char16_t *value, *text;
        const char16_t *debug;
    } cases[] = {
        {u"ModemImageID5", u"XYZ", u"An image ID is not 32 hexadecimal digits"},
        {u"PRIImageID5", u"0123456789ABCDEF0123456789ABCDEG", u"An image ID is not 32 hexadecimal digits"},
        {u"ModemBuildID5", nullptr, u"The build IDs do not fit the request"},
    };
    rig_.Ulvo()->AddScript(UlvoScript::Status(120, 0));  // the power calls answer, the module stays
    for (auto &c : cases) {
        StoreAB("VZ,5,Carrier B;");
        if (c.text) {
            ASSERT_TRUE(applets::rig::SetQdlText(c.value, c.text));
        } else {  // 126 + 126 characters (the most a value read holds): 37 + 252 > 256
            ASSERT_TRUE(applets::rig::SetQdlText(u"ModemBuildID5", std::u16string(126, u'M')));
            ASSERT_TRUE(applets::rig::SetQdlText(u"PRIBuildID5", std::u16string(126, u'P')));
        }
        rig_.Ulvo()->ClearCalls();
        ce::system::ClearMessageBoxes();
        capture_->Clear();
        Start();
        Driver d = Dialog();
        ASSERT_TRUE(d.Click(IDC_SWITCH));
        EXPECT_EQ(Finish(), 0u);
        EXPECT_EQ(Boxes(), (Texts{u"Note: Firmware will update, Application will exit"}));
        EXPECT_EQ(Calls(163), 0u);
        EXPECT_EQ(Calls(120), 2u);
        EXPECT_EQ(capture_->Count(c.debug), 1u);
    }
}

TEST_F(PresetdialTest, AnswersAreReadWithinTheirBuffers) {
    StoreAB();
    // A voice number of 15 digits and no terminator; a preference reply of 255
    // bytes without a zero, "UQSU" only at its very end.
    std::vector<uint8_t> voice(15, '7');
    std::vector<uint8_t> pref(255, 'x');
    pref[0] = 2;
    pref[251] = 'U', pref[252] = 'Q', pref[253] = 'S', pref[254] = 'U';
    rig_.Ulvo()->AddScript(UlvoScript::Status(64, 0).OutBytes(1, voice).OutBytes(3, std::vector<uint8_t>(15, '9')));
    rig_.Ulvo()->AddScript(UlvoScript::Status(162, 0).Out(0, 255).OutBytes(1, pref));
    Start();
    Driver d = Dialog();
    EXPECT_EQ(d.Text(IDC_PHONE_NUMBER), std::u16string(15, u'7'));
    EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), u"");  // found, but no letter follows within the reply
    d.Click(IDCANCEL);
    Finish();
}

TEST_F(PresetdialTest, ADropDownClosedWithoutAChoiceKeepsTheSelection) {
    StoreAB();
    Start();
    Driver d = Dialog();
    // Open the list and close it again by a press outside its rows: the
    // first carrier, shown from the start, stays selected.
    ASSERT_TRUE(d.ClickAt(IDC_CARRIER_LIST, POINT{20, 8}));
    ASSERT_TRUE(SendMessageW(d.Item(IDC_CARRIER_LIST), CB_GETDROPPEDSTATE, 0, 0));
    ASSERT_TRUE(d.ClickAt(IDC_CARRIER_LIST, POINT{20, 8}));
    ASSERT_EQ(d.Selection(IDC_CARRIER_LIST), 0);
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    std::u16string location;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    EXPECT_EQ(location, u"\\IPSM\\Images\\Tavrel\\ATT");  // the first carrier
}

}  // namespace
}  // namespace presetdial_test
