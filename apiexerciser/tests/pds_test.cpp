// The "Position Determination" tests against the simulated module: the table
// against a hand-written one, the compare and set shapes with golden lines,
// the read-back of SetPDSState through the reference's GetPDSState, the
// parameter conversions and the two position indications.
#include <gtest/gtest.h>

#include "cat_fixture.h"
#include "ulvoapi_pds.h"

namespace apxtest {
namespace {

using PdsTest = CategoryTest<CUlvoApiPds>;

// Compares the whole function table with a hand-written copy, so a renamed function, a changed
// default or a new order of parameters has to be changed here as well.
TEST_F(PdsTest, TableAndDefaultsAsListed) {
    // Three rows below use this one list, so they expect the same parameter name and the same
    // default of 1.
    const std::vector<std::string> state = {"Position Meshod state=1"};
    // Each row holds the function name, whether it takes parameters, and its defaults as
    // name=value. The two rows with a fourth field name the row whose parameter list they share.
    const std::vector<TableRow> want = {
        {u"GetPDSState", false, {}},
        {u"SetPDSState", true, {"PDS State=0"}},
        {u"PDSInjectTimeReference", true, {"System Time=00000000000000000", "System Discontinuities=0"}},
        {u"GetPDSDefaults", false, {}},
        {u"SetPDSDefaults", true, {"Operation=0", "Timeout=0", "Interval=0", "Accuracy=0"}},
        {u"GetXTRAAutomaticDownload", false, {}},
        {u"SetXTRAAutomaticDownload", true, {"Enabled=0", "Interval=0"}},
        {u"GetXTRANetwork", false, {}},
        {u"SetXTRANetwork", true, {"Preference=0"}},
        {u"GetXTRAValidity", false, {}},
        {u"ForceXTRADownload", false, {}},
        {u"GetAGPSConfig", false, {}},
        {u"SetAGPSConfig", true, {"ServerAddress=0", "ServerPort=0"}},
        {u"GetServiceAutomaticTracking", false, {}},
        {u"SetServiceAutomaticTracking", true, {"Auto Tracking=1"}},
        {u"GetPortAutomaticTracking", false, {}},
        {u"SetPortAutomaticTracking", true, {"Auto Tracking=1"}},
        {u"ResetPDSData", true, {"GPS Data Mask=0x00000000", "Cell Data Mask=0x00000000"}},
        {u"GetXTRADataState", false, {}},
        {u"SetXTRADataState", true, state},
        {u"GetXTRATimeState", false, {}},
        {u"SetXTRATimeState", true, state, u"SetXTRADataState"},
        {u"GetWiFiState", false, {}},
        {u"SetWiFiState", true, state, u"SetXTRADataState"},
        {u"SetNMEAPlusCallback", true, {"Enable=1"}},
        {u"SetPDSStateCallback", true, {"Enable=1"}},
        {u"LTEGetAGPSConfig", true, {"Network Mode=0"}},
        {u"LTESetAGPSConfig", true, {"ServerAddress=0", "ServerPort=0", "Network Mode=0"}},
        {u"GetAGPSProtocol", false, {}},
        {u"SetAGPSProtocol", true, {"Network Mode=0"}},
    };
    // SetXTRATimeState and SetWiFiState share the list of SetXTRADataState (and each other's).
    std::vector<TableRow> rows = want;
    CheckTableShared(CUlvoApiPds::s_table, rows, {{u"SetXTRATimeState", u"SetWiFiState"}});
}

// Each script is limited to the calls of the run that follows it, so the runs do not disturb each
// other. Their status lines pile up and are checked together at the end, which makes the order of
// the runs part of the expectation.
TEST_F(PdsTest, CompareAndSetShapes) {
    LoadReference();
    ConnectBoth();
    // Equal enabled status, different tracking: still a match.
    module_->AddScript(UlvoScript::Status(46, 0).Only(kLibApi).Out(0, 1).Out(1, 3).Times(1));
    module_->AddScript(UlvoScript::Status(46, 0).Only(kLibRef).Out(0, 1).Out(1, 4).Times(1));
    EXPECT_TRUE(Run(u"GetPDSState"));
    // The two answers differ only in the fourth value, 4 against 5. That alone must fail the run,
    // and the reference values are then printed on a line of their own.
    module_->AddScript(UlvoScript::Status(45, 0).Only(kLibApi).Out(0, 1).Out(1, 2).Out(2, 3).Out(3, 4).Times(1));
    module_->AddScript(UlvoScript::Status(45, 0).Only(kLibRef).Out(0, 1).Out(1, 2).Out(2, 3).Out(3, 5).Times(1));
    EXPECT_FALSE(Run(u"GetPDSDefaults"));
    // A failing tracking getter leaving its output: "Started" from the preset.
    module_->AddScript(UlvoScript::Status(57, 1071).Times(1));
    // The script has no library filter and serves one call. The library under test uses it up and
    // gets 1071, so the reference call that follows gets the module's normal status 0, and the two
    // statuses differ.
    EXPECT_FALSE(Run(u"GetServiceAutomaticTracking"));
    // The reference reports state 9 while the library under test reports 1, and the run still
    // passes: for this getter a different state is no mismatch.
    module_->AddScript(UlvoScript::Status(181, 0).Only(kLibRef).Out(0, 9).Times(1));
    EXPECT_TRUE(Run(u"GetXTRADataState"));
    // Two uses, one for each library, so both see the same address and port. The address prints
    // from the high byte down: 0x0A010203 becomes 10.1.2.3.
    module_->AddScript(UlvoScript::Status(9, 0).Out(0, 0x0A010203).Out(1, 8080).Times(2));
    EXPECT_TRUE(Run(u"GetAGPSConfig"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetPDSState", "<-Return: 0", "<-Enabled status: Enabled, Tracking status: 3",
                             "Response matches reference DLL",
                             "->FuncGetPDSDefaults", "<-Return: 0", "<-Operation: 1, Timeout: 2, Interval: 3, Accuracy: 4",
                             "<-RefOperation: 1, RefTimeout: 2, RefInterval: 3, RefAccuracy: 5",
                             "**Response differs from reference DLL",
                             "->FuncGetServiceAutomaticTracking", "<-Return: 1071, Tracking State: Started",
                             "**Reference returned a different status code: 0",
                             "->FuncGetXTRADataState", "<-Return: 0", "<-State of XTRA Data Positioning: 1",
                             "Response matches reference DLL",
                             "->FuncGetAGPSConfig", "<-Return: 0", "<-ServerAddress: 10.1.2.3", "<-ServerPort: 8080",
                             "Response matches reference DLL"}));
}

// Covers how setters are judged and how parameter text becomes the number passed to the module.
// The recorded call arguments show the converted value, and the status lines show how it is
// printed.
TEST_F(PdsTest, SetTestsAndConversions) {
    LoadReference();
    ConnectBoth();
    module_->AddScript(UlvoScript::Status(46, 0).Only(kLibRef).Out(0, 1).Times(1));
    EXPECT_TRUE(Run(u"SetPDSState", {{u"PDS State", u"1"}}));
    // The reference library must not set the state a second time; it only reads it back through
    // ordinal 46.
    EXPECT_EQ(module_->CountCalls(117, kLibRef), 0u);
    // The set itself succeeds, but the reference reads back 0 where 1 was set, so the run fails
    // although its return line shows 0.
    module_->AddScript(UlvoScript::Status(46, 0).Only(kLibRef).Out(0, 0).Times(1));
    EXPECT_FALSE(Run(u"SetPDSState", {{u"PDS State", u"1"}}));
    // Masks are read as hexadecimal with or without the 0x prefix, so FF and 0xFF both print as
    // 0x000000ff.
    EXPECT_TRUE(Run(u"ResetPDSData", {{u"GPS Data Mask", u"FF"}, {u"Cell Data Mask", u"0xFF"}}));
    // This state is read as hexadecimal too: the text 10 reaches the module as 16.
    EXPECT_TRUE(Run(u"SetXTRATimeState", {{u"Position Meshod state", u"10"}}));
    EXPECT_EQ(LastCall(184).args.at(0).value, 16u);
    EXPECT_TRUE(Run(u"SetAGPSConfig", {{u"ServerAddress", u"10.1.2.3"}, {u"ServerPort", u"80"}}));
    EXPECT_EQ(LastCall(93).args.at(0).value, 0x0A010203u);
    EXPECT_TRUE(Run(u"LTESetAGPSConfig", {{u"ServerAddress", u"abc"}}));
    EXPECT_EQ(LastCall(196).args.at(0).value, 0xFFFFFFFFu);
    // The time is passed as 64 bits, so -2 arrives as 0xFFFFFFFFFFFFFFFE and is printed signed
    // again. The discontinuities keep only their low 16 bits: 65537 - 65536 = 1. The reference
    // library receives that value as well, so this setter is called in both libraries.
    EXPECT_TRUE(Run(u"PDSInjectTimeReference", {{u"System Time", u"-2"}, {u"System Discontinuities", u"65537"}}));
    EXPECT_EQ(LastCall(79).args.at(0).value, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(LastCall(79, kLibRef).args.at(1).value, 1u);
    module_->AddScript(UlvoScript::Status(220, 5).Times(1));
    EXPECT_FALSE(Run(u"SetAGPSProtocol"));
    // Some logged names differ from the table, such as FuncSetLTEAGPSConfig for LTESetAGPSConfig.
    // The LTE setter and the failed protocol setter end without a reference line, although the
    // reference is loaded.
    EXPECT_EQ(Take(), (Lines{"->FuncSetPDSState", "<-Return: 0", "<-Value set: 1", "Response matches reference DLL",
                             "->FuncSetPDSState", "<-Return: 0", "<-Value set: 1", "**Response differs from reference DLL",
                             "->FuncResetPDSData", "<-GPSMask: 0x000000ff, CellMask: 0x000000ff", "<-Return: 0",
                             "Response matches reference DLL",
                             "->FuncSetXTRATimeState", "->XTRA Time Positioning State: 16", "<-Return: 0",
                             "Response matches reference DLL",
                             "->FuncSetAGPSConfig", "<-Return: 0", "<-ServerAddress: 10.1.2.3", "<-ServerPort: 80",
                             "Response matches reference DLL",
                             "->FuncSetLTEAGPSConfig", "<-Return: 0", "<-ServerAddress: 255.255.255.255",
                             "<-ServerPort: 0", "<-NetworkMode: 0",
                             "->FuncPDSInjectTimeReference", "<-Return: 0", "<-Value set: -2",
                             "Response matches reference DLL",
                             "->FuncSetAGPSProtocol", "<-Result: 5"}));
}

// Follows both callbacks through registering, delivery, switching off and a failed second
// registration, without the reference library.
TEST_F(PdsTest, PositionIndications) {
    ConnectBoth();
    EXPECT_TRUE(Run(u"SetNMEAPlusCallback"));
    EXPECT_TRUE(Run(u"SetPDSStateCallback"));
    // Drops the lines of the two registrations, so that the next check sees indications only.
    Take();
    // With its 7-character prefix the sentence is 157 characters long and must come through uncut.
    const std::string longSentence = "$GPGSV," + std::string(150, '9');
    module_->Indicate(111, {1}, {longSentence});
    module_->Indicate(118, {1, 2});
    EXPECT_EQ(TakeAtLeast(2), (Lines{"<<Mode: 1 NMEA String: " + longSentence, "<<PDS State: 1 ; Tracking Status: 2"}));
    // Enable=0 takes the NMEA callback off again, while the default of 1 used above registers it.
    EXPECT_TRUE(Run(u"SetNMEAPlusCallback", {{u"Enable", u"0"}}));
    // This registration fails while the one made earlier is still in place.
    module_->AddScript(UlvoScript::Status(118, 1071).Times(1));
    EXPECT_FALSE(Run(u"SetPDSStateCallback"));
    // Nothing may appear for this sentence, because its callback is off.
    module_->Indicate(111, {1}, {"$GPGGA"});
    // The state indication must still arrive: the failed call leaves the earlier registration
    // working.
    module_->Indicate(118, {0, 0});
    // Four lines come from the two runs and one from the state indication. A line for $GPGGA would
    // break the comparison.
    EXPECT_EQ(TakeAtLeast(5), (Lines{"->FuncSetNMEAPlusCallback", "<-Result: 0", "->FuncSetPDSStateCallback",
                                     "**Result: 1071", "<<PDS State: 0 ; Tracking Status: 0"}));
}

}  // namespace
}  // namespace apxtest
