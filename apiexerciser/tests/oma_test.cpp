// The OMA-DM category against the simulated module: its table, the
// reference decision of every compared test, the session tests, the two
// indications reaching the status list, and the category run whole with and
// without the reference library.
#include <algorithm>

#include "category_fixture.h"

namespace apxtest {
namespace {

using OmaTest = CategoryTest<CUlvoApiOma>;

// Each row gives a function name, the ordinals its test calls and the default parameters. The
// parameters are plain text here too, so a default of 0 is the string "0".
TEST_F(OmaTest, TableNamesOrdinalsAndDefaults) {
    CheckTable({
        {u"OMADMStartSession", {78}, {{u"SessionType", u"0"}}},
        {u"OMADMCancelSession", {71}, {}},
        {u"OMADMGetSessionInfo", {74}, {}},
        {u"OMADMGetPendingNIA", {73}, {}},
        {u"OMADMSendSelection", {75}, {{u"Selection", u"0"}, {u"SessionId", u"0"}}},
        {u"OMADMGetFeatureSettings", {72}, {}},
        {u"OMADMSetProvisioningFeature", {77}, {{u"Provisioning", u"0"}}},
        {u"OMADMSetPRLUpdateFeature", {76}, {{u"PrlUpdate", u"0"}}},
        {u"SetOMADMAlertCallback", {114}, {{u"Enable", u"1"}}},
        {u"SetOMADMStateCallback", {115}, {{u"Enable", u"1"}}},
    });
    EXPECT_EQ(std::u16string(CUlvoApiOma::kCategoryName), u"OMA-DM");
}

// A row holds the test's name and ordinal, its parameters, the lines of a success and of a
// failure, a change that makes the reference answer differently, and the expected outcomes. Rows
// without such a change pass nullptr and have '-' in the fourth place. The feature settings have
// it only in the second string, which fits their rule that a shared failure is not compared
// further.
TEST_F(OmaTest, ReferenceDecisionOfTheComparedTests) {
    const std::vector<CompareRow> rows = {
        {u"OMADMGetSessionInfo", 74, {},
         {"->FuncOMADMGetSessionInfo", "<-Return: 0000", "<-SessionState: 0", "<-SessionType: 0", "<-FailureReason: 0",
          "<-RetryCount: 0", "<-SessionPause: 0", "<-TimeRemaining: 0"},
         {"->FuncOMADMGetSessionInfo", "<-Return: 1071"},
         [](UlvoScript &s) { s.Out(0, 2); }, "PPPFF", "FFPFF"},
        {u"OMADMGetPendingNIA", 73, {},
         {"->FuncOMADMGetPendingNIA", "<-Return: 0000", "<-Session Type: 1 Session Id: 1"},
         {"->FuncOMADMGetPendingNIA", "<-Return: 1071"},
         [](UlvoScript &s) { s.Out(0, 2); }, "PPPFF", "FFPFF"},
        {u"OMADMSendSelection", 75, {}, {"->FuncOMADMSendSelection", "<-Return: 0000"},
         {"->FuncOMADMSendSelection", "<-Return: 1071"}, nullptr, "PPP-F", "FFP-F"},
        {u"OMADMGetFeatureSettings", 72, {},
         {"->FuncOMADMGetFeatureSettings", "<-Return: 0000", "<-Provisioning: 0, PRL update: 0"},
         {"->FuncOMADMGetFeatureSettings", "<-Return: 1071"},
         [](UlvoScript &s) { s.Out(1, 1); }, "PPPFF", "FFP-F"},
        {u"OMADMSetProvisioningFeature", 77, {},
         {"->FuncOMADMSetProvisioningFeature", "<-Return: 0000", "<-Provisioning set successfully"},
         {"->FuncOMADMSetProvisioningFeature", "<-Return: 1071"}, nullptr, "PPP-F", "FFP-F"},
        {u"OMADMSetPRLUpdateFeature", 76, {},
         {"->FuncOMADMSetPRLUpdateFeature", "<-Return: 0000", "<-PRL Update set successfully"},
         {"->FuncOMADMSetPRLUpdateFeature", "<-Return: 1071"}, nullptr, "PPP-F", "FFP-F"},
    };
    // The rows are checked in turn on the same fixture, so CheckCompare is used with many ordinals
    // in one test and a row should not depend on the one before it.
    for (const CompareRow &row : rows) CheckCompare(row);
}

TEST_F(OmaTest, ComparisonsLookOnlyAtTheirValues) {
    UseReference();
    // The same session state with another retry count matches.
    module_->AddScript(UlvoScript::Status(74, 0).Only(kLibRef).Out(3, 5).Out(1, 9));
    // The reference also reports session type 9. Only output 0, the session state, decides, and
    // that was left alone.
    EXPECT_TRUE(Run(u"OMADMGetSessionInfo"));
    // The same session type with another session ID matches.
    module_->AddScript(UlvoScript::Status(73, 0).Only(kLibRef).Out(0, 1).Out(1, 77));
    EXPECT_TRUE(Run(u"OMADMGetPendingNIA"));
    // A shared failure of the feature settings is not compared further.
    module_->AddScript(UlvoScript::Status(72, 1070).Only(kLibApi));
    // The reference's first output is changed as well, to give a difference that must go unnoticed
    // once both statuses are 1070.
    module_->AddScript(UlvoScript::Status(72, 1070).Only(kLibRef).Out(0, 1));
    // The result is TRUE although both calls failed: with a reference loaded, an equal status is
    // what makes the test pass.
    EXPECT_TRUE(Run(u"OMADMGetFeatureSettings"));
    Lines lines = Take();
    // One matching line for each of the three runs, so none of them skipped the comparison.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Response matches reference DLL"), 3);
    EXPECT_EQ(lines.back(), "Response matches reference DLL");
}

TEST_F(OmaTest, SessionTestsAndTheSelectionSent) {
    // The module keeps what is started: the session query that follows must show type 3 and state
    // 2, where an idle module shows 0 for both.
    EXPECT_TRUE(Run(u"OMADMStartSession", {{u"SessionType", u"3"}}));
    EXPECT_TRUE(Run(u"OMADMGetSessionInfo"));
    EXPECT_TRUE(Run(u"OMADMCancelSession"));
    // The failures are scripted only after each call has succeeded once, so one list shows both
    // outcomes. The failed cancel prints its status but not the success line.
    module_->AddScript(UlvoScript::Status(71, 1070));
    module_->AddScript(UlvoScript::Status(78, 1071));
    EXPECT_FALSE(Run(u"OMADMCancelSession"));
    EXPECT_FALSE(Run(u"OMADMStartSession"));
    EXPECT_EQ(Take(), (Lines{"->FuncOMADMStartSession", "<-Return: 0000", "->FuncOMADMGetSessionInfo", "<-Return: 0000",
                             "<-SessionState: 2", "<-SessionType: 3", "<-FailureReason: 0", "<-RetryCount: 0",
                             "<-SessionPause: 0", "<-TimeRemaining: 0", "->FuncOMADMCancelSession", "<-Return: 0000",
                             "<-OMADM CAncel session successful", "->FuncOMADMCancelSession", "<-Return: 1070",
                             "->FuncOMADMStartSession", "<-Return: 1071"}));
    // The session ID travels as 16 bits; with the reference the answer goes twice.
    UseReference();
    // Forgets the calls made so far, so the two counted below belong to the selection alone.
    module_->ClearCalls();
    // 65537 is 0x10001, and its low 16 bits are 1, which is the session ID expected in both calls.
    EXPECT_TRUE(Run(u"OMADMSendSelection", {{u"Selection", u"2"}, {u"SessionId", u"65537"}}));
    auto calls = module_->Calls();
    // Stops the test if the number is wrong, since the loop below would check nothing on an empty
    // list.
    ASSERT_EQ(calls.size(), 2u);
    for (auto &c : calls) {
        EXPECT_EQ(c.ordinal, 75u);
        EXPECT_EQ(c.args[0].value, 2u);
        EXPECT_EQ(c.args[1].value, 1u);
    }
    // With the reference the features are set twice, once through each library.
    module_->ClearCalls();
    EXPECT_TRUE(Run(u"OMADMSetProvisioningFeature", {{u"Provisioning", u"1"}}));
    EXPECT_TRUE(Run(u"OMADMSetPRLUpdateFeature", {{u"PrlUpdate", u"1"}}));
    EXPECT_EQ(module_->CountCalls(77, kLibApi) + module_->CountCalls(77, kLibRef), 2u);
    EXPECT_EQ(module_->CountCalls(76, kLibRef), 1u);
    // Ordinal 72 is the feature query, so the setters changed what the module will answer to it:
    // provisioning in output 0 and PRL update in output 1.
    EXPECT_EQ(module_->State().answers[72][0].value, 1u);
    EXPECT_EQ(module_->State().answers[72][1].value, 1u);
}

TEST_F(OmaTest, IndicationsReachTheirHandlersUntilCleared) {
    EXPECT_TRUE(Run(u"SetOMADMAlertCallback"));
    EXPECT_TRUE(Run(u"SetOMADMStateCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetOMADMAlertCallback", "<-Result: 0000", "->FuncSetOMADMStateCallback",
                             "<-Result: 0000"}));
    // The session ID is printed in decimal, and 0x1234 is 4660.
    module_->Indicate(114, {4, 0x1234});
    EXPECT_EQ(TakeAtLeast(1), (Lines{"<<Session Type: 4, Session Id: 4660"}));
    // Starting a session makes the module report its state.
    EXPECT_TRUE(Run(u"OMADMStartSession"));
    // Starting prints two lines of its own and the handler adds one. The handler's line may fall
    // anywhere among them, so it is searched for and not compared by position.
    Lines lines = TakeAtLeast(3);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<<Session State: 2, Failure reason: 0"), lines.end());
    // Enable 0 clears: no more lines.
    EXPECT_TRUE(Run(u"SetOMADMAlertCallback", {{u"Enable", u"0"}}));
    EXPECT_TRUE(Run(u"SetOMADMStateCallback", {{u"Enable", u"0"}}));
    // The module holds no handler for either ordinal any more, so the indications sent next have
    // nowhere to go.
    EXPECT_EQ(module_->State().registrations[kLibApi].count(114), 0u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(115), 0u);
    module_->Indicate(114, {4, 1});
    module_->Indicate(115, {1, 0});
    // There is no line to wait for when none should come, so a fixed pause gives a late one time
    // to show up before the list is taken.
    Sleep(200);
    EXPECT_EQ(Take(), (Lines{"->FuncSetOMADMAlertCallback", "<-Result: 0000", "->FuncSetOMADMStateCallback",
                             "<-Result: 0000"}));
    // A refused registration makes the test return FALSE and is printed with two asterisks, unlike
    // the result line of a success.
    module_->AddScript(UlvoScript::Status(114, 1071));
    EXPECT_FALSE(Run(u"SetOMADMAlertCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetOMADMAlertCallback", "**Result: 1071"}));
}

TEST_F(OmaTest, WholeCategoryRunsWithAndWithoutTheReference) {
    // The run without the reference has to come first, because UseReference stays in effect for
    // the rest of the test.
    for (bool reference : {false, true}) {
        if (reference) UseReference();
        // Each round starts with an empty call record, otherwise the counts per ordinal would add
        // up over both rounds.
        module_->ClearCalls();
        // All ten functions of the table run with their defaults, and no errors are expected in
        // either round.
        Lines lines = RunWhole(10, 0);
        // Six of the ten tests are compared. Starting and cancelling a session and the two
        // registrations go to the library under test alone and print no comparison line.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Response matches reference DLL"), reference ? 6 : 0);
        for (auto &l : lines) EXPECT_NE(l.substr(0, 2), "**") << l;
        // These are the ordinals of the six compared tests. Each must reach the reference exactly
        // once when it is loaded and not at all otherwise.
        for (uint16_t ordinal : {74, 73, 75, 72, 77, 76})
            EXPECT_EQ(module_->CountCalls(ordinal, kLibRef), reference ? 1u : 0u) << ordinal;
    }
}

}  // namespace
}  // namespace apxtest
