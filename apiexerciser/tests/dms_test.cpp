// The device management category against the simulated module: its table
// (with the secret defaults taken from the settings), the reference decision
// of every compared test, outputs the library leaves unterminated or counts
// beyond their arrays, the power and activation indications, the PIN and
// control-key tests, the manual activation with its PRL file (a short read
// sends what was read), and the category run whole with and without the
// reference library, no secret in any line.
#include <algorithm>

#include "category_fixture.h"
#include "default_card.h"
#include "dms_prl.h"
#include "settings.h"

namespace apxtest {
namespace {

using DmsTest = CategoryTest<CUlvoApiDms>;
using Bytes = std::vector<uint8_t>;

using apxrig::SetDefaultCard;

// Pins the whole table, since the other tests in this fixture leave parameters out and so run on
// these defaults. Changing a default here therefore changes the input of those runs too, for
// example the SPC 418375 or the PIN 7093 that the default card accepts.
TEST_F(DmsTest, TableNamesOrdinalsAndDefaults) {
    module_->With(SetDefaultCard);
    // A row is the name, the ordinal the test calls and its default parameters; empty braces at
    // the end mean that the test takes none. The ordinals are the ones the scripts below use to
    // pick a call, so 41 here is the 41 in Status(41, ...).
    CheckTable({
        {u"GetDeviceCapabilities", {19}, {}},
        {u"GetModelID", {41}, {}},
        {u"GetPower", {50}, {}},
        {u"GetSerialNumbers", {56}, {}},
        {u"GetFirmwareRevision", {25}, {}},
        {u"GetFirmwareRevisions", {26}, {}},
        {u"GetManufacturer", {36}, {}},
        {u"GetIMSI", {29}, {}},
        {u"GetVoiceNumber", {64}, {}},
        {u"SetPower", {120}, {{u"PowerMode", u"0"}}},
        {u"GetHardwareRevision", {27}, {}},
        {u"GetPRLVersion", {47}, {}},
        {u"GetERIFile", {21}, {}},
        {u"GetOfflineReason", {44}, {}},
        {u"GetNetworkTime", {43}, {}},
        {u"ActivateAutomatic", {1}, {{u"SPC", u"418375"}}},
        {u"ActivateManual", {2},
         {{u"SPC", u"418375"}, {u"SID", u"104729"}, {u"MDN", u"4165550123"}, {u"MIN", u"4165550123"},
          {u"PRL File", u"VZW56006.prl"}}},
        {u"GetActivationState", {11}, {}},
        {u"DMSUIMSetPINProtection", {142}, {{u"PIN ID", u"1"}, {u"Enable", u"0"}, {u"PIN", u"7093"}}},
        {u"DMSUIMVerifyPIN", {145}, {{u"PIN ID", u"1"}, {u"PIN", u"7093"}}},
        {u"DMSUIMUnblockPIN", {144}, {{u"PIN ID", u"1"}, {u"PUK", u"8361"}, {u"New PIN", u"7093"}}},
        {u"DMSUIMChangePIN", {136}, {{u"PIN ID", u"1"}, {u"Old PIN", u"8361"}, {u"New PIN", u"7093"}}},
        {u"DMSUIMGetPINStatus", {140}, {{u"PIN ID", u"1"}}},
        {u"DMSUIMGetICCID", {139}, {}},
        {u"DMSUIMGetControlKeyStatus", {138}, {{u"Control Key ID", u"0"}}},
        {u"DMSUIMSetControlKeyProtection", {141},
         {{u"Control Key ID", u"0"}, {u"Control Key State", u"0"}, {u"Control Key De-personalization String", u"50719386"}}},
        {u"DMSUIMUnblockControlKey", {143},
         {{u"Control Key ID", u"0"}, {u"Control Key De-personalization String", u"50719386"}}},
        {u"ResetToFactoryDefaults", {89}, {{u"SPC", u"418375"}}},
        {u"ValidateSPC", {150}, {{u"SPC", u"418375"}}},
        {u"SetActivationStatusCallback", {94}, {{u"Enable", u"1"}}},
        {u"SetPowerCallback", {121}, {{u"Enable", u"1"}}},
        {u"SwitchModemToBootMode", {314}, {}},
    });
    EXPECT_EQ(std::u16string(CUlvoApiDms::kCategoryName), u"Device Management");
}

// The secret defaults come from the program's settings when they are there.
TEST_F(DmsTest, SecretDefaultsComeFromTheSettings) {
    SetSetting(u"DefaultPin", u"2468");
    SetSetting(u"DefaultPuk", u"97531");
    SetSetting(u"DefaultSpc", u"135790");
    SetSetting(u"DefaultControlKey", u"11223344");
    // Built after the four settings are written, so that its defaults come from them. Nothing
    // reads this object directly: the lookups below go through Entry, and the construction matters
    // only for its effect on the defaults.
    CUlvoApiDms again(nullptr);
    auto value = [&](const char16_t *test, const char16_t *param) {
        return Narrow(Entry(test)->defaults->GetValue(param).Str());
    };
    // Four settings feed more than four parameters. The old PIN of the change takes DefaultPuk,
    // not DefaultPin, so it must read 97531 and not 2468; the SPC is checked in two tests because
    // each holds its own copy of the default.
    EXPECT_EQ(value(u"DMSUIMVerifyPIN", u"PIN"), "2468");
    EXPECT_EQ(value(u"DMSUIMUnblockPIN", u"PUK"), "97531");
    EXPECT_EQ(value(u"DMSUIMChangePIN", u"Old PIN"), "97531");
    EXPECT_EQ(value(u"ValidateSPC", u"SPC"), "135790");
    EXPECT_EQ(value(u"ActivateManual", u"SPC"), "135790");
    EXPECT_EQ(value(u"DMSUIMUnblockControlKey", u"Control Key De-personalization String"), "11223344");
}

TEST_F(DmsTest, ReferenceDecisionOfTheComparedTests) {
    // Builds the row of a test whose outputs are texts. Only the script argument and the text that
    // replaces it differ from row to row; a success shows the call, status 0000 and then the
    // values, a failure ends after status 1071.
    auto text = [](const char16_t *test, uint16_t ordinal, const std::string &call, Lines shown, size_t arg,
                   const std::string &other) {
        Lines ok = {call, "<-Return: 0000"};
        ok.insert(ok.end(), shown.begin(), shown.end());
        // The script writes the other text into one argument and leaves the remaining outputs
        // alone, so a comparison that skips that argument would miss the difference. For
        // GetSerialNumbers it is argument 3, the IMEI, while the ESN in 1 and the MEID in 5 stay
        // equal.
        return CompareRow{test, ordinal, {}, ok, {call, "<-Return: 1071"},
                          [arg, other](UlvoScript &s) { s.OutText(arg, other); }, "PPPFF", "FFPFF"};
    };
    // Used by the three rows that send an SPC. The module must hold the default card for 418375 to
    // be accepted; otherwise they could not reach the 0000 that their success lines expect.
    auto spc = [](kit::sim::ulvo::UlvoModule &m) { m.With(SetDefaultCard); };
    // A row with no script for differing outputs has a dash in fourth place of both verdict
    // strings, as there is nothing but the status to compare. In GetDeviceCapabilities the script
    // repeats the expected values except the last interface byte, 9 against 8, which shows that
    // the array is compared to its last counted entry.
    const std::vector<CompareRow> rows = {
        text(u"GetModelID", 41, "->FuncGetModelID", {"<-ModelID: ULVO 5000"}, 1, "ULVO 5001"),
        text(u"GetFirmwareRevision", 25, "->FuncGetFirmwareRevision", {"<-ULVO_01.02.03"}, 1, "X"),
        text(u"GetManufacturer", 36, "->FuncGetManufacturer", {"<-Tavrel Inc"}, 1, "Other"),
        text(u"GetIMSI", 29, "->FuncGetImsi", {"<-310260000000001"}, 1, "310260000000002"),
        text(u"GetHardwareRevision", 27, "->FuncGetHardwareRevision", {"<-Hardware Revision: 1.0"}, 1, "2.0"),
        text(u"DMSUIMGetICCID", 139, "->FuncDMSUimGetIccId", {"<-89014103211118510720"}, 1, "8901"),
        // IMEI differs while ESN and MEID agree
        text(u"GetSerialNumbers", 56, "->FuncGetSerialNumbers",
             {"<-IMEI: 359225050000001", "<-ESN: 0x80A1B2C3", "<-MEID: A1000012345678"}, 3, "359225050000002"),
        text(u"GetFirmwareRevisions", 26, "->FuncGetFirmwareRevisions",
             {"<-Amss: ULVO_AMSS_01.02.03", "<-Boot: ULVO_BOOT_01.00", "<-Pri: ULVO_PRI_02.01"}, 5, "P"),
        text(u"GetVoiceNumber", 64, "->FuncGetVoiceNumber", {"<-15555550123", "<-MIN: 5555550123"}, 3, "1"),
        {u"GetDeviceCapabilities", 19, {},
         {"->FuncGetDeviceCapabilities", "<-Return: 0000", "<-MaxTx: 5760000 MaxRx: 21600000",
          "<-DataSrvCaps: 0003 SimCaps: 0001", "<-Number of Radio Interfaces: 2", "<-RadioIface 1 is 0005",
          "<-RadioIface 2 is 0008"},
         {"->FuncGetDeviceCapabilities", "<-Return: 1071"},
         [](UlvoScript &s) { s.Out(0, 5760000).Out(1, 21600000).Out(2, 3).Out(3, 1).Out(4, 2).OutBytes(5, {5, 9}); },
         "PPPFF", "FFPFF"},
        {u"GetPower", 50, {}, {"->FuncGetPower", "<-Return: 0000 ", "<-0: Online"},
         {"->FuncGetPower", "<-Return: 1071 "}, [](UlvoScript &s) { s.Out(0, 1); }, "PPPFF", "FFPFF"},
        {u"GetPRLVersion", 47, {}, {"->FuncGetPRLVersion", "<-PRL Version: 1 Return: 0000 "},
         {"->FuncGetPRLVersion", "<-PRL Version: 0 Return: 1071 "}, [](UlvoScript &s) { s.Out(0, 2); }, "PPPFF",
         "FFPFF"},
        {u"GetERIFile", 21, {}, {"->FuncGetERIFile", "<-Return: 0000"}, {"->FuncGetERIFile", "<-Return: 1071"},
         [](UlvoScript &s) { s.Out(0, 1).OutBytes(1, {9}); }, "PPPFF", "FFPFF"},
        {u"GetOfflineReason", 44, {}, {"->FuncGetOfflineReason", "<-Return: 0000", "<-Offline Reason: 0, Platform: 0"},
         {"->FuncGetOfflineReason", "<-Return: 1071"}, [](UlvoScript &s) { s.Out(0, 3); }, "PPPFF", "FFPFF"},
        // two failures that leave the state unwritten compare 255 with 0 (below)
        {u"GetActivationState", 11, {}, {"->FuncGetActivationState", "<-Activation State: 1 Return: 0000 "},
         {"->FuncGetActivationState", "<-Activation State: 255 Return: 1071 "}, [](UlvoScript &s) { s.Out(0, 0); },
         "PPPFF", "FF-FF"},
        {u"DMSUIMGetPINStatus", 140, {},
         {"->FuncDMSUimGetPinStatus", "<-Return: 0000", "<-1: PIN enabled, not verified", "<-Verify Retries Left:  3",
          "<-Unblock Retries Left: 10"},
         {"->FuncDMSUimGetPinStatus", "<-Return: 1071"}, [](UlvoScript &s) { s.Out(1, 2); }, "PPPFF", "FFPFF"},
        {u"ActivateAutomatic", 1, {}, {"->FuncActivateAutomatic", "<-Return: 0000 "},
         {"->FuncActivateAutomatic", "<-Return: 1071 "}, nullptr, "PPP-F", "FFP-F", "0005", {}, {}, 0, spc},
        {u"ResetToFactoryDefaults", 89, {}, {"->FuncResetToFactoryDefaults", "<-Return: 0000 "},
         {"->FuncResetToFactoryDefaults", "<-Return: 1071 "}, nullptr, "PPP-F", "FFP-F", "0005", {}, {}, 0, spc},
        {u"ValidateSPC", 150, {}, {"->FuncValidateSPC", "<-Return: 0000 "}, {"->FuncValidateSPC", "<-Return: 1071 "},
         nullptr, "PPP-F", "FFP-F", "0005", {}, {}, 0, spc},
    };
    for (const CompareRow &row : rows) CheckCompare(row);
}

TEST_F(DmsTest, ActivationStateFailingAlikeUnwrittenDiffers) {
    UseReference();
    // Without a call count or a library filter the script covers both this library's call and the
    // reference's. Both return 1071 and write nothing, so only the starting values are compared,
    // and those are not the same on the two sides.
    module_->AddScript(UlvoScript::Status(11, 1071));
    EXPECT_FALSE(Run(u"GetActivationState"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetActivationState", "<-Activation State: 255 Return: 1071 ",
                             "**Response differs from reference DLL"}));
}

// The comparison of the control keys prints its lines; the verdict is this library's status.
TEST_F(DmsTest, ControlKeyTestsAndTheirAdvisoryComparison) {
    // These runs have no reference library, so they fix the plain output first. The parameters
    // left out come from the table, which is why key 0 is shown.
    EXPECT_TRUE(Run(u"DMSUIMGetControlKeyStatus"));
    EXPECT_TRUE(Run(u"DMSUIMSetControlKeyProtection", {{u"Control Key State", u"1"}}));
    EXPECT_TRUE(Run(u"DMSUIMUnblockControlKey"));
    // The last argument limits the script to one call; the successful call just before it is not
    // affected. A failing call writes no counter, so the line shows the starting value 255 and not
    // the 3 of the success.
    module_->AddScript(UlvoScript::Status(141, 1070, 1));
    EXPECT_FALSE(Run(u"DMSUIMSetControlKeyProtection"));
    EXPECT_EQ(Take(), (Lines{"->FuncDMSUimGetControlKeyStatus", "<-Return: 0000", "<-Control Key: 0, Status: 1",
                             "<-Verify Retries Left:  3", "<-Unblock Retries Left: 10",
                             "->FuncDMSUimSetControlKeyProtection", "<-Return: 0000", "<-Control Key Status:   1",
                             "<-Verify Retries Left:  3", "->FuncDMSUimUnblockControlKey", "<-Return: 0000",
                             "<-Verify Retries Left:  3", "->FuncDMSUimSetControlKeyProtection", "<-Return: 1070",
                             "<-Verify Retries Left:  255"}));
    UseReference();
    // Each script answers one call of one library. The 138 pair is own 0 and reference 5, the 141
    // pair own 1070 and reference 0, the 143 pair own 1071 and reference 0, so a verdict taken
    // from the wrong side would come out reversed.
    module_->AddScript(UlvoScript::Status(138, 5, 1).Only(kLibRef));
    module_->AddScript(UlvoScript::Status(141, 1070, 1).Only(kLibApi));
    module_->AddScript(UlvoScript::Status(143, 0, 1).Only(kLibRef));
    module_->AddScript(UlvoScript::Status(143, 1071, 1).Only(kLibApi));
    EXPECT_TRUE(Run(u"DMSUIMGetControlKeyStatus"));     // own 0, reference 5: still a pass
    EXPECT_FALSE(Run(u"DMSUIMSetControlKeyProtection"));  // own 1070, reference 0
    EXPECT_FALSE(Run(u"DMSUIMUnblockControlKey"));
    // Here the statuses agree and only one output differs, 4 from the reference where this library
    // gives another value. That leads to the other message, about the response and not the status
    // code, and the run still passes.
    module_->AddScript(UlvoScript::Status(138, 0).Only(kLibRef).Out(1, 4));
    EXPECT_TRUE(Run(u"DMSUIMGetControlKeyStatus", {{u"Control Key ID", u"2"}}));
    Lines lines = Take();
    // A failed protection change still prints its retry counter, left at 255, while a failed
    // unblock prints only the status. The last block also shows that the key ID given as a
    // parameter, 2, reaches the output.
    EXPECT_EQ(lines, (Lines{"->FuncDMSUimGetControlKeyStatus", "<-Return: 0000", "<-Control Key: 0, Status: 1",
                            "<-Verify Retries Left:  3", "<-Unblock Retries Left: 10",
                            "**Reference returned a different status code: 0005", "->FuncDMSUimSetControlKeyProtection",
                            "<-Return: 1070", "<-Verify Retries Left:  255",
                            "**Reference returned a different status code: 0000", "->FuncDMSUimUnblockControlKey",
                            "<-Return: 1071", "**Reference returned a different status code: 0000",
                            "->FuncDMSUimGetControlKeyStatus", "<-Return: 0000", "<-Control Key: 2, Status: 1",
                            "<-Verify Retries Left:  3", "<-Unblock Retries Left: 10",
                            "**Response differs from reference DLL"}));
}

// A time stamp that differs from the reference library's is normal.
TEST_F(DmsTest, NetworkTimeShowsFortyEightBitsAndToleratesADifferentStamp) {
    EXPECT_TRUE(Run(u"GetNetworkTime"));
    // The top 16 bits are set on purpose. Only the low 48 are shown, so 0xFFFF000000000001 must
    // come out as 1; printing the full 64 bits would give a huge number instead.
    module_->AddScript(UlvoScript::Status(43, 0, 1).Out(0, 0xFFFF000000000001ull).Out(1, 2));
    EXPECT_TRUE(Run(u"GetNetworkTime"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetNetworkTime", "<-Return: 0000",
                             "<-TimeStamp: 1250999896330 (0x1234567890a), Source: 1", "->FuncGetNetworkTime",
                             "<-Return: 0000", "<-TimeStamp: 1 (0x1), Source: 2"}));
    // From here four runs follow: equal stamps, a reference stamp of 7, a reference status of 5,
    // and both failing. Only the differing status makes the run fail, as the tolerance covers the
    // stamp and not the status.
    UseReference();
    EXPECT_TRUE(Run(u"GetNetworkTime"));
    module_->AddScript(UlvoScript::Status(43, 0, 1).Only(kLibRef).Out(0, 7));
    EXPECT_TRUE(Run(u"GetNetworkTime"));
    module_->AddScript(UlvoScript::Status(43, 5, 1).Only(kLibRef));
    EXPECT_FALSE(Run(u"GetNetworkTime"));
    // The count of 2 lets one script serve both libraries, one call each. With a count of 1 the
    // second call would succeed and the statuses would no longer agree.
    module_->AddScript(UlvoScript::Status(43, 1071, 2));
    EXPECT_TRUE(Run(u"GetNetworkTime"));  // failing alike
    const std::string time = "<-TimeStamp: 1250999896330 (0x1234567890a), Source: 1";
    EXPECT_EQ(Take(), (Lines{"->FuncGetNetworkTime", "<-Return: 0000", time, "Response matches reference DLL",
                             "->FuncGetNetworkTime", "<-Return: 0000", time,
                             "**Response differs from reference DLL, this is normal for this test", time,
                             "->FuncGetNetworkTime", "<-Return: 0000", time,
                             "**Reference returned a different status code: 0005", "->FuncGetNetworkTime",
                             "<-Return: 1071", "Response matches reference DLL"}));
}

// Outputs the library leaves unterminated, or counts beyond their array.
TEST_F(DmsTest, OutputsAreReadWithinTheirBuffers) {
    // The false leaves out the terminating zero. The 300 characters are more than the test shows,
    // so the result must stop at 255; code that searched for the zero would read past its buffer.
    module_->AddScript(UlvoScript::Status(41, 0, 1).OutText(1, std::string(300, 'M'), false));
    module_->AddScript(UlvoScript::Status(56, 0, 1)
                           .OutText(1, std::string(255, 'E'), false)
                           .OutText(3, std::string(255, 'I'), false)
                           .OutText(5, std::string(255, 'D'), false));
    EXPECT_TRUE(Run(u"GetModelID"));
    EXPECT_TRUE(Run(u"GetSerialNumbers"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetModelID", "<-Return: 0000", "<-ModelID: " + std::string(255, 'M'),
                             "->FuncGetSerialNumbers", "<-Return: 0000", "<-IMEI: " + std::string(255, 'I'),
                             "<-ESN: " + std::string(255, 'E'), "<-MEID: " + std::string(255, 'D')}));
    // 40 radio interfaces in a 16-entry array: the 16 it holds.
    Bytes ifaces(40);
    // Entry i holds i + 1, so a line's number and its value must agree. The last line expected is
    // 16 with 0016, which also shows that the value is printed in decimal; in hexadecimal it would
    // be 0010.
    for (size_t i = 0; i < ifaces.size(); ++i) ifaces[i] = static_cast<uint8_t>(i + 1);
    module_->AddScript(UlvoScript::Status(19, 0, 1).Out(4, 40).OutBytes(5, ifaces));
    EXPECT_TRUE(Run(u"GetDeviceCapabilities"));
    Lines lines = Take();
    // Five lines come before the interfaces: the call, the status, the rates, the capabilities and
    // the count. The count line keeps the reported 40 although just 16 interfaces follow. The size
    // is asserted first because the next check indexes into the list.
    ASSERT_EQ(lines.size(), 5u + 16u);
    EXPECT_EQ(lines[4], "<-Number of Radio Interfaces: 40");
    EXPECT_EQ(lines.back(), "<-RadioIface 16 is 0016");
    // Argument 4 is both input and output: the call passes in the room in the array, 16, and the
    // script writes the count, 40, back into it. The recorded value is the one that went in.
    EXPECT_EQ(ApiCalls().back().args[4].value, 16u);  // the capacity goes in
    // Three interfaces: exactly three lines.
    module_->AddScript(UlvoScript::Status(19, 0, 1).Out(4, 3).OutBytes(5, {4, 5, 8}));
    EXPECT_TRUE(Run(u"GetDeviceCapabilities"));
    lines = Take();
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
              (Lines{"<-Number of Radio Interfaces: 3", "<-RadioIface 1 is 0004", "<-RadioIface 2 is 0005",
                     "<-RadioIface 3 is 0008"}));
}

TEST_F(DmsTest, PowerModesAndThePowerIndication) {
    // State 7 has no name in the test's list, so it is shown as a number. The failure scripted
    // next ends after the status, with no state line, as no state was obtained.
    module_->AddScript(UlvoScript::Status(50, 0, 1).Out(0, 7));
    EXPECT_TRUE(Run(u"GetPower"));
    module_->AddScript(UlvoScript::Status(50, 1071, 1));
    EXPECT_FALSE(Run(u"GetPower"));
    // Text that is no number is taken as 0: the run passes and its line shows mode 0. The
    // parameter is not rejected.
    EXPECT_TRUE(Run(u"SetPower", {{u"PowerMode", u"abc"}}));
    module_->AddScript(UlvoScript::Status(120, 1070, 1));
    EXPECT_FALSE(Run(u"SetPower", {{u"PowerMode", u"1"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncGetPower", "<-Return: 0000 ", "<-Power state: 7", "->FuncGetPower",
                             "<-Return: 1071 ", "->FuncSetPower", "->SetPower - 0 - Return: 0000", "->FuncSetPower",
                             "->SetPower - 1 - Return: 1070"}));
    EXPECT_TRUE(Run(u"SetPowerCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetPowerCallback", "<-Result: 0"}));
    EXPECT_TRUE(Run(u"SetPower", {{u"PowerMode", u"1"}}));
    // Three lines are awaited: two from SetPower and the indication. The indication's place among
    // them is not fixed, so it is searched for and not compared by position.
    Lines lines = TakeAtLeast(3);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<<Operating Mode: 1"), lines.end());
    EXPECT_TRUE(Run(u"GetPower"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetPower", "<-Return: 0000 ", "<-1: Low Power (Airplane) mode"}));
    // Enable 0 clears: later mode changes print nothing.
    EXPECT_TRUE(Run(u"SetPowerCallback", {{u"Enable", u"0"}}));
    EXPECT_TRUE(Run(u"SetPower", {{u"PowerMode", u"0"}}));
    // A cleared callback can only be shown by silence, so the wait gives a late indication time to
    // arrive. Without it the check could pass simply because it ran too early.
    Sleep(200);
    EXPECT_EQ(Take(), (Lines{"->FuncSetPowerCallback", "<-Result: 0", "->FuncSetPower", "->SetPower - 0 - Return: 0000"}));
    // Both scripts are set before the runs and find their calls by ordinal, 121 and 314. Each
    // serves one call, so the second switch to boot mode gets the module's own answer and
    // succeeds.
    module_->AddScript(UlvoScript::Status(121, 1071, 1));
    module_->AddScript(UlvoScript::Status(314, 1070, 1));
    EXPECT_FALSE(Run(u"SetPowerCallback"));
    EXPECT_FALSE(Run(u"SwitchModemToBootMode"));
    EXPECT_TRUE(Run(u"SwitchModemToBootMode"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetPowerCallback", "**Result: 1071", "->SwitchModemToBootMode", "**Result: 1070",
                             "->SwitchModemToBootMode", "<-Result: 0"}));
}

TEST_F(DmsTest, PinOperationsShowTheCountersOnlyAfterAFailure) {
    module_->With(SetDefaultCard);
    // The runs from here to the unblock form a chain on the module's card state and must keep
    // their order. The wrong PIN uses up one of three tries, so the failure shows 2 left; the
    // correct PIN then prints no counters.
    EXPECT_FALSE(Run(u"DMSUIMVerifyPIN", {{u"PIN", u"1111"}}));  // wrong PIN
    EXPECT_TRUE(Run(u"DMSUIMVerifyPIN"));
    EXPECT_TRUE(Run(u"DMSUIMChangePIN", {{u"Old PIN", u"7093"}, {u"New PIN", u"2222"}}));
    // The PIN has to be 2222, since the change just before replaced 7093. The unblock that follows
    // uses the default PUK and sets the PIN back to 7093, which the default of the later runs and
    // the state check rely on.
    EXPECT_TRUE(Run(u"DMSUIMSetPINProtection", {{u"PIN", u"2222"}}));
    EXPECT_TRUE(Run(u"DMSUIMUnblockPIN"));
    EXPECT_FALSE(Run(u"DMSUIMVerifyPIN", {{u"PIN ID", u"2"}}));  // no such PIN: nothing written
    // Only the status output is written, as 9, a value without a name. The two counters keep their
    // starting value and show as 255, even though the call succeeds.
    module_->AddScript(UlvoScript::Status(140, 0, 1).Out(1, 9));
    EXPECT_TRUE(Run(u"DMSUIMGetPINStatus"));
    EXPECT_EQ(Take(), (Lines{"->FuncDMSUimVerifyPin", "<-Return: 1012", "<-Verify Retries Left:  2",
                             "<-Unblock Retries Left: 10", "->FuncDMSUimVerifyPin", "<-Return: 0000",
                             "->FuncDMSUimChangePin", "<-Return: 0000", "->FuncDMSUimSetPinProtection", "<-Return: 0000",
                             "->FuncDMSUimUnblockPin", "<-Return: 0000", "->FuncDMSUimVerifyPin", "<-Return: 1070",
                             "<-Verify Retries Left:  255", "<-Unblock Retries Left: 255", "->FuncDMSUimGetPinStatus",
                             "<-Return: 0000", "<-PIN status:\t9", "<-Verify Retries Left:  255",
                             "<-Unblock Retries Left: 255"}));
    EXPECT_EQ(module_->State().pinState, 2u);
    EXPECT_EQ(module_->State().pin, "7093");
    // A text longer than the 255-byte buffer is cut there, terminated.
    module_->ClearCalls();
    // The verdict is ignored because only the text handed to the library matters. Of 300
    // characters 254 are passed, which leaves the last of the 255 bytes for the terminating zero.
    Run(u"DMSUIMVerifyPIN", {{u"PIN", std::u16string(300, u'9')}});
    EXPECT_EQ(ApiCalls().back().Text(1), std::string(254, '9'));
}

// While an object of this class lives, the PRL file is read through a function that returns at
// most the given number of bytes. The destructor puts ReadFile back, also when a check leaves the
// block early.
class ShortRead {
public:
    explicit ShortRead(DWORD keep) {
        keep_ = keep;
        apx::g_prlRead = &Read;
    }
    ~ShortRead() { apx::g_prlRead = &ReadFile; }

private:
    // Asks the real ReadFile for the smaller of the two sizes, so the call succeeds and reports an
    // honest count. The limit holds for each call, not for the file as a whole.
    static BOOL Read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o) {
        return ReadFile(file, buffer, size < keep_ ? size : keep_, read, o);
    }
    // Static because the replaced pointer is a plain function without an object. Two of these
    // objects alive at once would share the limit, and the first to end would restore ReadFile for
    // both.
    static inline DWORD keep_ = 0;
};

TEST_F(DmsTest, ActivateManualSendsThePrlAsRead) {
    module_->With(SetDefaultCard);
    // No file: no line, no PRL.
    EXPECT_TRUE(Run(u"ActivateManual", {{u"PRL File", u""}}));
    auto call = ApiCalls().back();
    EXPECT_EQ(call.ordinal, 2u);
    EXPECT_EQ(call.Text(0), "418375");
    // The SID travels as 16 bits, so the default wraps: 104729 - 65536 = 39193. The expected value
    // follows from that default and changes with it.
    EXPECT_EQ(call.args[1].value, 39193u);  // 104729 cut to 16 bits
    EXPECT_EQ(call.Text(2), "4165550123");
    EXPECT_EQ(call.Text(3), "4165550123");
    EXPECT_EQ(call.args[4].value, 0u);
    EXPECT_FALSE(call.args[5].present);
    EXPECT_EQ(call.args[6].value, 0u);
    EXPECT_EQ(call.args[7].value, 0u);
    // A file: its whole contents.
    Bytes prl(100);
    // The step of 7 wraps at 256 without repeating a value within 100 bytes, for instance 253 at
    // index 36 and 4 at index 37. A shifted or repeated part of the file would therefore not
    // compare equal.
    for (size_t i = 0; i < prl.size(); ++i) prl[i] = static_cast<uint8_t>(i * 7 + 1);
    HANDLE f = CreateFileW(u"\\test.prl", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(f, prl.data(), static_cast<DWORD>(prl.size()), &n, nullptr);
    // The handle was opened with no sharing, so it must be closed before the test can open the
    // same file for reading.
    CloseHandle(f);
    EXPECT_TRUE(Run(u"ActivateManual", {{u"PRL File", u"\\test.prl"}}));
    call = ApiCalls().back();
    EXPECT_EQ(call.args[4].value, 100u);
    EXPECT_EQ(call.args[5].bytes, prl);
    EXPECT_EQ(Take(), (Lines{"->FuncActivateManual", "<-Return: 0000 ", "->FuncActivateManual", "<-Return: 0000 "}));
    // A short read: the bytes read, not the rest of the buffer, and a failure.
    {
        ShortRead shortRead(40);
        // The library itself accepts the 40 bytes and returns 0000, yet the run counts as failed
        // because the file was not read whole. The scope ends the replacement here, so the later
        // run with the wrong SPC reads normally.
        EXPECT_FALSE(Run(u"ActivateManual", {{u"PRL File", u"\\test.prl"}}));
    }
    call = ApiCalls().back();
    EXPECT_EQ(call.args[4].value, 40u);
    EXPECT_EQ(call.args[5].bytes, Bytes(prl.begin(), prl.begin() + 40));
    EXPECT_EQ(Take(), (Lines{"->FuncActivateManual", "**Failed to read file", "<-Return: 0000 "}));
    // A wrong SPC fails by the status.
    EXPECT_FALSE(Run(u"ActivateManual", {{u"SPC", u"1"}, {u"PRL File", u"\\test.prl"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncActivateManual", "<-Return: 1011 "}));
}

TEST_F(DmsTest, ActivationIndicationReachesTheList) {
    module_->With(SetDefaultCard);
    EXPECT_TRUE(Run(u"SetActivationStatusCallback"));
    EXPECT_TRUE(Run(u"ActivateAutomatic"));
    // Five lines are awaited: two from registering the callback, two from the activation and the
    // indication. After the indication is removed the other four have a fixed order and can be
    // compared as a list.
    Lines lines = TakeAtLeast(5);
    // The indication comes on the library's thread, before or after the return line.
    auto indication = std::find(lines.begin(), lines.end(), "<<Activation Status: 1");
    ASSERT_NE(indication, lines.end());
    lines.erase(indication);
    EXPECT_EQ(lines, (Lines{"->FuncSetActivationStatusCallback", "<-Result: 0", "->FuncActivateAutomatic", "<-Return: 0000 "}));
    EXPECT_TRUE(Run(u"SetActivationStatusCallback", {{u"Enable", u"0"}}));
    EXPECT_TRUE(Run(u"ValidateSPC"));
    // Sends the indication by hand under the callback's ordinal, 94, after it was switched off.
    // The wait then gives it time to show up, and no line may appear.
    module_->Indicate(94, {0});
    Sleep(200);
    EXPECT_EQ(Take(), (Lines{"->FuncSetActivationStatusCallback", "<-Result: 0", "->FuncValidateSPC", "<-Return: 0000 "}));
}

// The defaults hold one inconsistency of their own: the change takes the PUK's value as the old PIN.
TEST_F(DmsTest, WholeCategoryRunsWithAndWithoutTheReference) {
    module_->With(SetDefaultCard);
    // The run without the reference comes first, because UseReference stays in effect for the rest
    // of the test. The second pass starts from the card state that the first one left.
    for (bool reference : {false, true}) {
        if (reference) UseReference();
        // The 32 are all entries of the table and the 1 is the single failure expected, the PIN
        // change. A new table entry changes the first number.
        Lines lines = RunWhole(32, 1);
        Lines errors;
        for (auto &l : lines) {
            // Lines that start with two asterisks report errors or differences. None may appear,
            // even with the failing PIN change, because that one shows its status in an ordinary
            // return line.
            if (l.substr(0, 2) == "**") errors.push_back(l);
            for (const char *secret : {"7093", "8361", "418375", "50719386"})
                EXPECT_EQ(l.find(secret), std::string::npos) << l;
        }
        EXPECT_EQ(errors, Lines{});
        // The activation's indication ("<<...") comes from the library's own
        // thread and may land between any two lines.
        Lines calls;
        for (auto &l : lines)
            if (l.substr(0, 2) != "<<") calls.push_back(l);
        auto change = std::find(calls.begin(), calls.end(), "->FuncDMSUimChangePin");
        ASSERT_NE(change, calls.end());
        ASSERT_NE(change + 1, calls.end());
        // The card holds 7093 while the change offers 8361 as the old PIN, so it is refused with
        // 1012, the status a wrong PIN gets elsewhere. Correcting the default would turn this into
        // a success and lower the expected failures to 0.
        EXPECT_EQ(change[1], "<-Return: 1012");
        // The 23 matches are the 19 rows of the comparison test, the network time and the three
        // control-key tests: 19 + 1 + 3. The other nine entries print no match line.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Response matches reference DLL"), reference ? 23 : 0);
    }
}

}  // namespace
}  // namespace apxtest
