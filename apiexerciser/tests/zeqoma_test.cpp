// The "ZEQ-OMA-DM" tests against the simulated module: the table against a
// hand-written one, the unpaired tests' lines, the event report's
// registrations and the FOTA and alert indications.
#include <gtest/gtest.h>

#include "cat_fixture.h"
#include "ulvoapi_zeqoma.h"

namespace apxtest {
namespace {

using ZeqOmaTest = CategoryTest<CUlvoApiZeqOma>;

// ZEQOMADMGetSettings and ZEQOMADMSetEventReport carry the flag true with no defaults at all, so
// the flag cannot be worked out from the parameter list and is checked in its own right.
TEST_F(ZeqOmaTest, TableAndDefaultsAsListed) {
    CheckTable(CUlvoApiZeqOma::s_table,
               {{u"ZEQOMADMInitApi", false, {}},
                {u"ZEQOMADMShutdownApi", false, {}},
                {u"ZEQOMADMSessionStart", true, {"SessionType=0"}},
                {u"ZEQOMADMSessionCancel", true, {"SessionType=0"}},
                {u"ZEQOMADMSelection", true, {"UserInput=0"}},
                {u"ZEQOMADMGetSettings", true, {}},
                {u"ZEQOMADMSetSettings", true, {"FWAutoLoad=0", "FWAutoUpdate=0"}},
                {u"ZEQOMADMSetEventReport", true, {}}});
}

TEST_F(ZeqOmaTest, UnpairedTestsAndTheirValues) {
    ConnectBoth();
    // The session type is narrowed to one byte: 257 (0x101) arrives as 1.
    EXPECT_TRUE(Run(u"ZEQOMADMSessionStart", {{u"SessionType", u"257"}}));
    EXPECT_EQ(LastCall(197).args.at(0).value, 1u);
    module_->AddScript(UlvoScript::Status(198, 1071).Times(1));
    // A text that is no number is taken as 0 and still passed on; the run fails only because of
    // the scripted 1071. The next run, with that script used up, adds the success line.
    EXPECT_FALSE(Run(u"ZEQOMADMSessionCancel", {{u"SessionType", u"abc"}}));
    EXPECT_EQ(LastCall(198).args.at(0).value, 0u);
    EXPECT_TRUE(Run(u"ZEQOMADMSessionCancel"));
    EXPECT_TRUE(Run(u"ZEQOMADMGetSettings"));
    const auto &get = LastCall(201);
    // The three arguments go in with all bits set, so a value the library leaves alone can be told
    // from a real 0.
    EXPECT_EQ(get.args.at(0).value, 0xFFFFFFFFu);
    EXPECT_EQ(get.args.at(1).value, 0xFFu);
    EXPECT_EQ(get.args.at(2).value, 0xFFu);
    EXPECT_EQ(Take(), (Lines{"->FuncZEQOMADMSessionStart", "<-Return: 0000", "->FuncZEQOMADMSessionCancel",
                             "<-Return: 1071", "->FuncZEQOMADMSessionCancel", "<-Return: 0000",
                             "<-ZEQOMADM Session Cancel successful", "->FuncZEQOMADMGetSettings", "<-Return: 0000"}));
}

TEST_F(ZeqOmaTest, EventReportRegistersBothHandlersAndTheirIndicationsArrive) {
    ConnectBoth();
    // The FOTA registration fails once. The run must stop there, with neither the alert
    // registration (204) nor the event report call (205) made.
    module_->AddScript(UlvoScript::Status(203, 1070).Times(1));
    EXPECT_FALSE(Run(u"ZEQOMADMSetEventReport"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetZEQOMADMFotaCallback", "**Result: 1070"}));
    EXPECT_EQ(module_->CountCalls(204) + module_->CountCalls(205), 0u);
    EXPECT_TRUE(Run(u"ZEQOMADMSetEventReport"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetZEQOMADMFotaCallback", "<-Result: 0000", "->FuncSetZEQOMADMAlertCallback",
                             "<-Result: 0000", "->FuncZEQOMADMSetEventReport", "<-Return: 0000"}));
    // The numbers fill the lines in order, from state 2 to the three text lengths 0, 4 and 3. The
    // explicit size 4 keeps the zero byte inside the name; in the shown text that byte disappears
    // and 0xE9 turns into "?".
    module_->Indicate(203, {2, 1, 30, 1000, 500, 0, 3, 0, 4, 3}, {"", std::string("a\0b\xE9", 4), "new"});
    module_->Indicate(204, {1, 0, 10, 5}, {"hello"});
    // Eleven lines from the FOTA indication and five from the alert make the 16 awaited.
    EXPECT_EQ(TakeAtLeast(16),
              (Lines{"<<ZEQOMADM_EVENT_IND, TLV-0x10", "<<State: 2", "<<User Input Req: 1, User Input Timeout: 30",
                     "<<FW Download Size: 1000, FW Download Complete: 500", "<<Update Status: 0, Severity: 3",
                     "<<Version Length: 0", "<<Version:", "<<Name Length: 4", "<<Package Name:ab?",
                     "<<Description Length: 3", "<<Description:new",
                     "<<ZEQOMADM_EVENT_IND, TLV-0x11", "<<Session Type: 1", "<<User Input Req: 0, User Input Timeout: 10",
                     "<<Alert Message Length: 5", "<<Alert Message:hello"}));
}

}  // namespace
}  // namespace apxtest
