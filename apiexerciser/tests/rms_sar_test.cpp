// The remote management (SMS wake) and SAR categories against the simulated
// module: their tables, the reference decision of the SMS wake getter and of
// the setter read back through the reference library, the golden lines, and
// each category run whole with and without the reference library.
#include "category_fixture.h"

namespace apxtest {
namespace {

using RmsTest = CategoryTest<CUlvoApiRms>;
using SarTest = CategoryTest<CUlvoApiSar>;

TEST_F(RmsTest, TableNamesOrdinalsAndDefaults) {
    CheckTable({
        {u"GetSMSWake", {55}, {}},
        {u"SetSMSWake", {125}, {{u"Enabled", u"0"}, {u"WakeMask", u"0"}}},
    });
    EXPECT_EQ(std::u16string(CUlvoApiRms::kCategoryName), u"Remote Management");
}

TEST_F(SarTest, TableNamesOrdinalsAndDefaults) {
    CheckTable({
        {u"SetRfSarState", {214}, {{u"RF SAR State", u"0"}}},
        {u"GetRfSarState", {215}, {}},
    });
    EXPECT_EQ(std::u16string(CUlvoApiSar::kCategoryName), u"Specific Absorption Rate");
}

TEST_F(RmsTest, GetSMSWakeReferenceDecision) {
    module_->With([](kit::sim::ulvo::UlvoState &s) {
        s.answers[55][0].value = 1;
        s.answers[55][1].value = 12;
    });
    CheckCompare({u"GetSMSWake", 55, {},
                  {"->FuncGetSMSWake", "<-Return:    0", "<-SMS Wake: Enabled", "<-SMS Wake Mask: 12"},
                  {"->FuncGetSMSWake", "<-Return: 1071"},
                  // the same enabled value and another mask differs
                  [](UlvoScript &s) { s.Out(0, 1).Out(1, 13); }, "PPPFF", "FFPFF"});
}

// The reference side of the setter reads the setting back with its getter and
// compares only the enabled value, numerically, with the number as set.
TEST_F(RmsTest, SetSMSWakeReferenceReadBack) {
    CheckCompare({u"SetSMSWake", 125, {{u"Enabled", u"0"}, {u"WakeMask", u"3"}},
                  {"->FuncSetSMSWake", "<-Return:    0"},
                  {"->FuncSetSMSWake", "<-Return: 1071"},
                  [](UlvoScript &s) { s.Out(0, 1).Out(1, 3); }, "PPPFF", "FFPFF", "0005", {}, {}, 55});
    EXPECT_EQ(module_->CountCalls(125, kLibRef), 0u);  // the reference library does not set
    // A set value of 2 read back as 1 differs; different masks do not matter.
    module_->AddScript(UlvoScript::Status(55, 0).Only(kLibRef).Out(0, 1).Out(1, 99));
    EXPECT_FALSE(Run(u"SetSMSWake", {{u"Enabled", u"2"}}));
    EXPECT_TRUE(Run(u"SetSMSWake", {{u"Enabled", u"1"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncSetSMSWake", "<-Return:    0", "**Response differs from reference DLL",
                             "->FuncSetSMSWake", "<-Return:    0", "Response matches reference DLL"}));
}

TEST_F(RmsTest, GoldenLinesOfTheWakeSettingAndPaddedStatus) {
    EXPECT_TRUE(Run(u"SetSMSWake", {{u"Enabled", u"0"}, {u"WakeMask", u"5"}}));
    EXPECT_TRUE(Run(u"GetSMSWake"));
    EXPECT_TRUE(Run(u"SetSMSWake", {{u"Enabled", u"1"}, {u"WakeMask", u"5"}}));
    EXPECT_TRUE(Run(u"GetSMSWake"));
    module_->AddScript(UlvoScript::Status(55, 7));
    EXPECT_FALSE(Run(u"GetSMSWake"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetSMSWake", "<-Return:    0", "->FuncGetSMSWake", "<-Return:    0",
                             "<-SMS Wake: Disabled", "<-SMS Wake Mask not applicable when Wake is disabled",
                             "->FuncSetSMSWake", "<-Return:    0", "->FuncGetSMSWake", "<-Return:    0",
                             "<-SMS Wake: Enabled", "<-SMS Wake Mask: 5", "->FuncGetSMSWake", "<-Return:    7"}));
}

TEST_F(SarTest, SetAndGetTheRfSarState) {
    EXPECT_TRUE(Run(u"SetRfSarState", {{u"RF SAR State", u"3"}}));
    EXPECT_TRUE(Run(u"GetRfSarState"));
    EXPECT_TRUE(Run(u"SetRfSarState", {{u"RF SAR State", u"abc"}}));  // no number: state 0
    EXPECT_EQ(module_->State().rfSar, 0u);
    module_->AddScript(UlvoScript::Status(214, 1071));
    module_->AddScript(UlvoScript::Status(215, 7));
    EXPECT_FALSE(Run(u"SetRfSarState", {{u"RF SAR State", u"2"}}));
    EXPECT_FALSE(Run(u"GetRfSarState"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetRfSarState", "->SetRfSarState - 3 - Return: 0000", "->FuncGetRfSarState",
                             "<-Return: 0000 ", "<-RF SAR state: 3", "->FuncSetRfSarState",
                             "->SetRfSarState - 0 - Return: 0000", "->FuncSetRfSarState",
                             "->SetRfSarState - 2 - Return: 1071", "->FuncGetRfSarState", "<-Return: 0007 "}));
}

TEST_F(RmsTest, WholeCategoryRunsWithAndWithoutTheReference) {
    for (bool reference : {false, true}) {
        if (reference) UseReference();
        Lines want = {"->FuncGetSMSWake", "<-Return:    0", "<-SMS Wake: Disabled",
                      "<-SMS Wake Mask not applicable when Wake is disabled"};
        if (reference) want.push_back("Response matches reference DLL");
        want.insert(want.end(), {"->FuncSetSMSWake", "<-Return:    0"});
        if (reference) want.push_back("Response matches reference DLL");
        EXPECT_EQ(RunWhole(2, 0), want);
    }
}

TEST_F(SarTest, WholeCategoryRunsWithAndWithoutTheReference) {
    for (bool reference : {false, true}) {
        if (reference) UseReference();
        EXPECT_EQ(RunWhole(2, 0), (Lines{"->FuncSetRfSarState", "->SetRfSarState - 0 - Return: 0000", "->FuncGetRfSarState",
                                 "<-Return: 0000 ", "<-RF SAR state: 0"}));
    }
    EXPECT_EQ(module_->CountCalls(214, kLibRef) + module_->CountCalls(215, kLibRef), 0u);
}

}  // namespace
}  // namespace apxtest
