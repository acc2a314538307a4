// The "Wireless Data" tests against the simulated module: the table against a
// hand-written one, one scenario per test shape with its golden lines, the
// parameter conversions, a data session end to end with its indications, the
// indication handlers' lines and outputs the library leaves unterminated.
#include <gtest/gtest.h>

#include "cat_fixture.h"
#include "ulvoapi_wds.h"

namespace apxtest {
namespace {

using WdsTest = CategoryTest<CUlvoApiWds>;

// Holds every row of the table to a written-out copy, so a changed name, order or default has to
// be changed here as well.
TEST_F(WdsTest, TableAndDefaultsAsListed) {
    // The two start functions list the same ten parameters with the same defaults, so both rows
    // take them from here.
    const std::vector<std::string> start = {"ApnName=internet.tavrel.example", "Username=fovopla0", "Password=qiv",
                                            "Technology=1", "Authentication=0", "IpAddress=0", "PrimaryDns=0",
                                            "SecondaryDns=0", "PrimaryNbns=0", "SecondaryNbns=0"};
    const std::string v6 = "0:0:0:0:0:0:0:0";
    // A row is the function's name, a flag and its parameters as name=default. The flag is true
    // for exactly those rows that list parameters.
    const std::vector<TableRow> want = {
        {u"GetSessionState", false, {}},
        {u"StartDataSession2", true, start},
        {u"StartDataSessionLTE", true, start, u"StartDataSession2"},
        {u"StopDataSession", true, {"SessionId=0"}},
        {u"GetIPAddress", false, {}},
        {u"GetIPAddressLTE", false, {}},
        {u"GetIPConfiguration", false, {}},
        {u"GetPacketStatus", false, {}},
        {u"GetByteTotals", false, {}},
        {u"GetDataBearerTechnology", false, {}},
        {u"ZeqGetCurrentDataBearerTechnology", false, {}},
        {u"GetDormancyState", false, {}},
        {u"GetConnectionRate", false, {}},
        {u"GetDefaultProfile", false, {}},
        {u"GetDefaultProfileLTE", false, {}},
        {u"GetDefaultIPv6Profile", false, {}},
        {u"SetDefaultProfile", true,
         {"ProfileName=Rogers", "ProfileType=0", "PDPType=0", "IpAddress=0", "PrimaryDns=0", "SecondaryDns=0",
          "ApnName=internet.tavrel.example", "Authentication=0", "Username=fovopla0", "Password=qiv"}},
        {u"SetDefaultIPv6Profile", true,
         {"ProfileType=0", "IpAddressIPv6=" + v6, "PrimaryDnsIPv6=" + v6, "SecondaryDnsIPv6=" + v6}},
        {u"GetSessionDuration", false, {}},
        {u"GetAutoconnect", false, {}},
        {u"SetAutoconnect", true, {"EnableAutoconnect=0"}},
        {u"SetMobileIP", true, {"Mode=0"}},
        {u"GetMobileIP", false, {}},
        {u"SetActiveMobileIPProfile", true, {"SPC=960247", "Index=1"}},
        {u"GetActiveMobileIPProfile", false, {}},
        {u"SetMobileIPProfile", true,
         {"SPC=418375", "Index=1", "Enabled=0", "Address=0", "PrimaryHA=0", "SecondaryHA=0", "RevTunneling=0",
          "NAI=NAISTRING", "HASPI=1", "AAASPI=2", "MNHA=tromvek", "MNAAA=gorltbaxe"}},
        {u"GetMobileIPProfile", true, {"Index=0"}},
        {u"GetMobileIPProfile2", true, {"Index=0"}},
        {u"SetMobileIPParameters", true,
         {"SPC=418375", "Mode=0", "RetryLimit=0", "RetryInterval=0", "ReRetryPeriod=0", "ReRegTraffic=0",
          "HAAuthenticator=0", "HA2002bis=0"}},
        {u"GetMobileIPParameters", false, {}},
        {u"GetLastMobileIPError", false, {}},
        {u"SetDataBearerCallback", true, {"Enable=1"}},
        {u"ZeqSetCurrentDataBearerCallback", true, {"Enable=1"}},
        {u"SetDormancyStatusCallback", true, {"Enable=1"}},
        {u"SetByteTotalsCallback", true, {"Interval(sec)=20", "Enable=1"}},
        {u"SetMobileIPStatusCallback", true, {"Enable=1"}},
        {u"SetSessionStateCallback", true, {"Enable=1"}},
        {u"ZeqGoDormant", false, {}},
        {u"GetEnhancedAutoconnect", false, {}},
        {u"SetEnhancedAutoconnect", true, {"EnableAutoconnect=0", "RoamAutoconnect=0"}},
        {u"GetDNSSettings", false, {}},
        {u"SetDNSSettings", true, {"PrimaryDns=0", "SecondaryDns=0"}},
        {u"GetDNSIPv6Settings", false, {}},
        {u"SetDNSIPv6Settings", true, {"PrimaryDnsIPv6=" + v6, "SecondaryDnsIPv6=" + v6}},
        {u"ZeqGetApn", true, {"ProfileType=0", "Index=3"}},
    };
    CheckTable(CUlvoApiWds::s_table, want);
    CFuncList list;
    // The list built from the table carries the category's name with the function, which the
    // function tree uses to form its branches.
    EXPECT_TRUE(category_->GetAvailFuncList(list));
    CString cat;
    EXPECT_EQ(Narrow(list.GetAt(0, &cat).Str()), "GetSessionState");
    EXPECT_EQ(Narrow(cat.Str()), "Wireless Data");
}

// ---- the compare test: own status x reference answer ----

struct CompareCase {
    const char *what;
    bool reference;
    // 0 stands for success and adds no status script, so the simulated module gives its normal
    // answer. Any other value is scripted for that one library.
    uint32_t own, ref;        // statuses
    // Read only when ref is 0. A 0 here scripts nothing either, and the reference then gives the
    // module's normal answer.
    uint64_t refState;        // the reference's state when it answers 0
    Lines want;
    bool pass;
};

// With a reference the verdict is agreement, not success: 1071 from both passes, while 1071 with
// no reference fails. Statuses are compared first; the outputs count only when both calls
// succeeded, as with own state 1 against the reference's 2, which fails.
TEST_F(WdsTest, CompareTestDecisions) {
    const CompareCase cases[] = {
        {"no reference", false, 0, 0, 0, {"->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: Disconnected [0x0001]"}, true},
        {"no reference, failed", false, 1071, 0, 0, {"->FuncGetSessionState", "**Result: 1071"}, false},
        {"equal", true, 0, 0, 1,
         {"->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: Disconnected [0x0001]", "Response matches reference DLL"}, true},
        {"different outputs", true, 0, 0, 2,
         {"->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: Disconnected [0x0001]", "**Response differs from reference DLL"}, false},
        {"different status", true, 0, 5, 0,
         {"->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: Disconnected [0x0001]",
          "**Reference returned a different status code: 0005"}, false},
        {"both fail alike", true, 1071, 1071, 0, {"->FuncGetSessionState", "**Result: 1071", "Response matches reference DLL"}, true},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded once, at the first case that needs it, and kept in ref_ for the later ones. The
        // first two cases therefore run before any reference was loaded by this test.
        if (c.reference && !ref_) LoadReference();
        SetReferenceLibrary(c.reference ? ref_ : nullptr);
        ConnectBoth();
        // Drops the scripts of the case before, so that none of them can answer a call of this
        // one.
        module_->ClearScripts();
        if (c.own) module_->AddScript(UlvoScript::Status(61, c.own).Only(kLibApi));
        if (c.ref)
            module_->AddScript(UlvoScript::Status(61, c.ref).Only(kLibRef));
        else if (c.refState)
            module_->AddScript(UlvoScript::Status(61, 0).Only(kLibRef).Out(0, c.refState));
        EXPECT_EQ(Run(u"GetSessionState"), c.pass);
        EXPECT_EQ(Take(), c.want);
    }
}

// The "Comparing" lines: counts side by side, the values never decide.
TEST_F(WdsTest, CountersAreShownSideBySide) {
    // Every counter gets a different number, 1 to 6 here and 7 to 12 in the reference, so a
    // swapped TX and RX or a mixed-up library would show in the golden lines.
    LoadReference();
    ConnectBoth();
    module_->AddScript(UlvoScript::Status(48, 0).Only(kLibApi).Out(0, 1).Out(1, 2).Out(2, 3).Out(3, 4).Out(4, 5).Out(5, 6));
    module_->AddScript(UlvoScript::Status(48, 0).Only(kLibRef).Out(0, 7).Out(1, 8).Out(2, 9).Out(3, 10).Out(4, 11).Out(5, 12));
    EXPECT_TRUE(Run(u"GetPacketStatus"));
    // 5000000000 is above 4294967295, the largest 32-bit value; a total cut to 32 bits would print
    // as 705032704.
    module_->AddScript(UlvoScript::Status(14, 0).Only(kLibApi).Out(0, 5000000000ull).Out(1, 7));
    module_->AddScript(UlvoScript::Status(14, 0).Only(kLibRef).Out(0, 1).Out(1, 2));
    EXPECT_TRUE(Run(u"GetByteTotals"));
    // 4 against 9 is logged with the ** mark, yet the run still passes. The mark on this line is
    // not a verdict.
    module_->AddScript(UlvoScript::Status(17, 0).Only(kLibApi).Out(0, 4));
    module_->AddScript(UlvoScript::Status(17, 0).Only(kLibRef).Out(0, 9));
    EXPECT_TRUE(Run(u"GetDataBearerTechnology"));
    module_->AddScript(UlvoScript::Status(60, 0).Only(kLibApi).Out(0, 1234));
    // A differing status does decide, unlike a differing value: this library succeeded, but the
    // reference's 5 makes the run fail and its line takes the place of a comparison.
    module_->AddScript(UlvoScript::Status(60, 5).Only(kLibRef));
    EXPECT_FALSE(Run(u"GetSessionDuration"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetPacketStatus", "<-Result: 0000", "<-Okay Packets: TX[1] RX[2]",
                             "<-Error Packets: TX[3] RX[4]", "<-Overflow Packets: TX[5] RX[6]",
                             "<-Comparing: Okay Packets: TX/RX  ZEQ[1/2] VOve[7/8]",
                             "<-Comparing: Error Packets: TX/RX  ZEQ[3/4] VOve[9/10]",
                             "<-Comparing: Overflow Packets: TX/RX  ZEQ[5/6] VOve[11/12]",
                             "->FuncGetByteTotals", "<-Result: 0000", "<-Byte Totals: TX[5000000000] RX[7]",
                             "<-Comparing: Byte Totals: TX/RX ZEQ[5000000000/7] VOVE[1/2]",
                             "->FuncGetDataBearerTechnology", "<-Result: 0000", "<-Data Bearer: WCDMA [4]",
                             "**Comparing: refDataStatus: 9  dataStatus: 4",
                             "->FuncGetSessionDuration", "<-Result: 0000", "<-Call Duration(msec): 1234",
                             "**Reference returned a different status code: 0005"}));
}

// ---- the set test of autoconnect ----

TEST_F(WdsTest, AutoconnectSetPassesOnlyWhenBothLibrariesSucceed) {
    // The rule differs from the compare test: equal failures do not pass here. With 5 from both,
    // each library gets its own ** line and the run is false. With 1071 and 0, the last line
    // speaks of the reference alone, so it reads as a match although the run fails.
    LoadReference();
    ConnectBoth();
    struct Case {
        uint32_t own, ref;
        Lines want;
        bool pass;
    } cases[] = {
        {0, 0, {"->FuncSetAutoconnect", "<-Result: 0000", "Response matches reference DLL"}, true},
        // The reference's success does not hide this library's failure.
        {1071, 0, {"->FuncSetAutoconnect", "**Result: 1071", "Response matches reference DLL"}, false},
        {0, 5, {"->FuncSetAutoconnect", "<-Result: 0000", "**Reference returned status code: 0005"}, false},
        {5, 5, {"->FuncSetAutoconnect", "**Result: 0005", "**Reference returned status code: 0005"}, false},
    };
    for (const Case &c : cases) {
        module_->ClearScripts();
        if (c.own) module_->AddScript(UlvoScript::Status(96, c.own).Only(kLibApi));
        if (c.ref) module_->AddScript(UlvoScript::Status(96, c.ref).Only(kLibRef));
        EXPECT_EQ(Run(u"SetAutoconnect", {{u"EnableAutoconnect", u"1"}}), c.pass) << c.own << "/" << c.ref;
        EXPECT_EQ(Take(), c.want) << c.own << "/" << c.ref;
        // Enhanced: the same rule, lines with its own log name.
        module_->ClearScripts();
        if (c.own) module_->AddScript(UlvoScript::Status(188, c.own).Only(kLibApi));
        if (c.ref) module_->AddScript(UlvoScript::Status(188, c.ref).Only(kLibRef));
        EXPECT_EQ(Run(u"SetEnhancedAutoconnect", {{u"RoamAutoconnect", u"1"}}), c.pass) << c.own << "/" << c.ref;
        // Only the first line differs between the plain and the enhanced function, so the expected
        // lines are copied and that one is replaced.
        Lines want = c.want;
        want[0] = "->FuncSetEnhancedAutoconnect";
        EXPECT_EQ(Take(), want);
    }
    // Looks at the reference's call, not this library's: the parameter given to Run has to reach
    // both libraries, or their settings would drift apart.
    EXPECT_EQ(LastCall(96, kLibRef).args.at(0).value, 1u);
    // RoamAutoconnect is the second argument; the first, EnableAutoconnect, was left at its
    // default.
    EXPECT_EQ(LastCall(188).args.at(1).value, 1u);
}

// ---- a data session end to end, with its indications ----

TEST_F(WdsTest, DataSessionStartsReportsAndStops) {
    ConnectBoth();
    // The handlers are registered before the session starts, because the start itself sets off the
    // indications that are checked next.
    for (const char16_t *reg : {u"SetSessionStateCallback", u"SetDataBearerCallback", u"ZeqSetCurrentDataBearerCallback",
                                u"SetByteTotalsCallback", u"SetDormancyStatusCallback"})
        EXPECT_TRUE(Run(reg));
    // Five registrations write two lines each, the call and its result. Taking them here also
    // leaves the log empty for the start.
    EXPECT_EQ(Take().size(), 10u);
    EXPECT_TRUE(Run(u"StartDataSession2", {{u"ApnName", u"isp.example"}}));
    // Three lines come from the test function and eight from the handlers: two for the session
    // state, two for the data bearer and four for the current data bearer. The handlers run on
    // another thread, so the two groups may mix in any way; only the order within each group is
    // fixed.
    Lines lines = TakeAtLeast(3 + 8);
    EXPECT_TRUE(IsInterleaving(lines, {"->FuncStartDataSession2", "<-Result: 0000", "<-Session ID: 4097"},
                               {"<-SessionStateCallback", "<<Notification - State: Connected[2]  End Reason 0",
                                "<-DataBearerCallback", "<<Notifiation - Data Bearer: WCDMA [4]",
                                "<-CurrentDataBearerCallback", "<-NetworkType: 0x02 - 3GPP", "<-RatMask: 0x10",
                                "<-SoMask: 0x00 - DO NOT CARE"}))
        << ::testing::PrintToString(lines);
    // The name given to Run replaced the table's default on its way to the module.
    EXPECT_EQ(module_->State().lastApn, "isp.example");

    EXPECT_TRUE(Run(u"GetSessionState"));
    EXPECT_TRUE(Run(u"GetIPAddress"));
    EXPECT_TRUE(Run(u"GetIPConfiguration"));
    EXPECT_TRUE(Run(u"GetIPAddressLTE"));
    EXPECT_TRUE(Run(u"ZeqGoDormant"));
    // The five functions write 3, 3, 7, 5 and 2 lines, 20 together, and the dormancy handler adds
    // 2. Waiting for all 22 keeps a late indication from turning up in the next check.
    lines = TakeAtLeast(22);
    EXPECT_TRUE(IsInterleaving(lines,
              Lines{"->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: Connected [0x0002]",
                     "->FuncGetIPAddress", "<-Result: 0000", "<-IP Address: 10.64.1.2",
                     "->FuncGetIPConfiguration", "<-Result: 0000", "<-IP Address: 10.64.1.2",
                     "<-Gateway Address: 10.64.1.1", "<-Subnet Mask: 255.255.255.252",
                     "<-Primary DNS Address: 8.8.8.8", "<-Secondary DNS Address: 8.8.4.4",
                     "->FuncGetIPAddressLTE", "<-Result: 0000", "<-IPv4 Address: 10.64.1.2",
                     "<-IPv6 Address: 2001.DB8.0.0.0.0.0.1", "<-IPv6 Address Prefix Length: 64-bit",
                     "->FuncZeqGoDormant", "<-Result: 0000"},
              {"<-DormancyStatusCallback", "<<Notification - Dormancy Status: Traffic Channel Dormant [1]"}))
        << ::testing::PrintToString(lines);

    // The stop test takes its id from its parameter, not from the start.
    EXPECT_FALSE(Run(u"StopDataSession"));
    // The default SessionId of 0 names no open session and is answered with 1070. The run below
    // passes 4097, the id that the start printed.
    EXPECT_EQ(Take(), (Lines{"->FuncStopDataSession", "**Result: 1070"}));
    EXPECT_TRUE(Run(u"StopDataSession", {{u"SessionId", u"4097"}}));
    // The stop writes two lines, and the session state and byte totals handlers write two each.
    lines = TakeAtLeast(2 + 4);
    ASSERT_EQ(lines.size(), 6u);
    // The test does not fix the byte counts, so the line is found by its beginning and put into
    // the expected sequence as it came. Were it missing, the check for an empty text below would
    // fail.
    std::string totals;
    for (const auto &l : lines)
        if (l.rfind("<<Notification - Byte Totals: tx[", 0) == 0) totals = l;
    EXPECT_FALSE(totals.empty());
    EXPECT_TRUE(IsInterleaving(lines, {"->FuncStopDataSession", "<-Result: 0000"},
                               {"<-SessionStateCallback",
                                "<<Notification - State: Disconnected[1]  End Reason: ClientEnded[2]",
                                "<-ByteTotalsCallback", totals}))
        << ::testing::PrintToString(lines);
    // 1 is the state that the notification printed as Disconnected.
    EXPECT_EQ(module_->State().sessionState, 1u);
    // No password on any line.
    for (const auto &l : lines) EXPECT_EQ(l.find("qiv"), std::string::npos);
}

TEST_F(WdsTest, RefusedSessionShowsTheFailureReason) {
    ConnectBoth();
    // Sets the module's state instead of scripting a status, so the 1031 and the reason 27 both
    // come from the simulated start itself.
    module_->With([](kit::sim::ulvo::UlvoState &s) { s.sessionFailure = 27; });
    EXPECT_FALSE(Run(u"StartDataSessionLTE"));
    EXPECT_EQ(Take(), (Lines{"->FuncStartDataSessionLTE", "**Result: 1031", "**FailureReason: 27"}));
    const auto &call = LastCall(206);
    // These arguments must be left out of the call altogether. A zero passed in their place would
    // still count as present and fail here.
    EXPECT_FALSE(call.args.at(5).present);
    EXPECT_FALSE(call.args.at(6).present);
    EXPECT_FALSE(call.args.at(9).present);
}

// ---- parameter conversions ----

TEST_F(WdsTest, ParametersAreConvertedAsTheLibraryTakesThem) {
    ConnectBoth();
    // The scripted 1070 makes the start fail, which does not matter here: the results of the runs
    // are ignored and only the recorded arguments are looked at.
    module_->AddScript(UlvoScript::Status(132, 1070));
    Run(u"StartDataSession2", {{u"IpAddress", u"10.0.0.1"}, {u"PrimaryDns", u"not.an.address"}, {u"Technology", u"x"}});
    const auto &start = LastCall(132);
    EXPECT_EQ(start.args.at(6).value, 0x0A000001u);
    // A text that is no address goes out as all ones, not as 0, so it stays distinct from the
    // default "0".
    EXPECT_EQ(start.args.at(1).value, 0xFFFFFFFFu);
    EXPECT_EQ(start.args.at(2).value, 0u);
    // The Technology text "x" holds no number and is sent as 0; the table's default of 1 does not
    // come back in its place.
    EXPECT_EQ(start.args.at(0).value, 0u);
    EXPECT_EQ(start.args.at(3).value, 0u);  // NBNS never read
    EXPECT_EQ(start.Text(9).substr(0, 3), "qiv");

    Run(u"SetByteTotalsCallback", {{u"Interval(sec)", u"300"}});
    // The interval is passed in 8 bits: 300 - 256 = 44. The value wraps and is not held at 255.
    EXPECT_EQ(LastCall(97).args.at(1).value, 44u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(97), 1u);
    Run(u"SetByteTotalsCallback", {{u"Enable", u"0"}, {u"Interval(sec)", u"300"}});
    // Switching off sends an interval of 0 whatever the parameter says, so the 300 does not show
    // up as 44 here. The registration is gone as well.
    EXPECT_EQ(LastCall(97).args.at(1).value, 0u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(97), 0u);
    Run(u"SetSessionStateCallback", {{u"Enable", u"2"}});
    // An Enable of 2 registers the handler just as 1 does.
    EXPECT_EQ(module_->State().registrations[kLibApi].count(127), 1u);

    Run(u"ZeqGetApn", {{u"Index", u"259"}});
    // The index wraps in the same way, 259 - 256 = 3, and for GetMobileIPProfile below 256 becomes
    // 0.
    EXPECT_EQ(LastCall(309).args.at(1).value, 3u);
    EXPECT_EQ(LastCall(309).args.at(2).value, 255u);
    Run(u"GetMobileIPProfile", {{u"Index", u"256"}});
    EXPECT_EQ(LastCall(39).args.at(0).value, 0u);
    Run(u"SetDNSSettings");
    EXPECT_EQ(LastCall(190).args.at(0).value, 0u);
    EXPECT_EQ(LastCall(190).args.at(1).value, 0u);
    // A text longer than its 255-byte field is cut to 254 characters.
    Run(u"SetDefaultProfile", {{u"ProfileName", CString(u'n', 300).GetString()}});
    // 254 characters leave the last byte of the field for the terminating zero.
    EXPECT_EQ(LastCall(102).Text(6), std::string(254, 'n'));
    Take();
}

// ---- the stubs, the unpaired getters and their golden lines ----

TEST_F(WdsTest, StubsAndPrintedOutputs) {
    ConnectBoth();
    EXPECT_FALSE(Run(u"GetDefaultProfileLTE"));
    EXPECT_FALSE(Run(u"SetDefaultIPv6Profile"));
    EXPECT_FALSE(Run(u"SetDNSIPv6Settings"));
    // The addresses of this function are printed as plain hex without leading zeros, so 0x0A000001
    // reads a000001. The user name fills 255 characters with no terminating zero; the printed line
    // must stop at exactly 255.
    module_->AddScript(UlvoScript::Status(18, 0).Out(1, 1).Out(2, 0x0A000001).Out(3, 0x08080808).Out(4, 0).Out(5, 2)
                           .OutText(7, "prof").OutText(9, "apn.example").OutText(11, std::string(255, 'u'), false));
    EXPECT_TRUE(Run(u"GetDefaultProfile"));
    // 2 has a name and is printed with it; 7 has none, so only the number in brackets appears.
    module_->AddScript(UlvoScript::Status(187, 0).Out(0, 2).Out(1, 7));
    EXPECT_TRUE(Run(u"GetEnhancedAutoconnect"));
    // A zero mask is spelled out as DO NOT CARE. The 9 and the 3 have no name in this answer and
    // stay bare hex.
    module_->AddScript(UlvoScript::Status(210, 0).Out(0, 9).Out(1, 0).Out(2, 3));
    EXPECT_TRUE(Run(u"ZeqGetCurrentDataBearerTechnology"));
    // Unlike the default profile's, these addresses are printed dotted, highest byte first:
    // 0xC0A80001 gives 192.168.0.1.
    module_->AddScript(UlvoScript::Status(189, 0).Out(0, 0xC0A80001).Out(1, 0x01020304));
    EXPECT_TRUE(Run(u"GetDNSSettings"));
    // The function is logged as ZeqGetCdmaApn, not under its table name ZeqGetApn, and again 255
    // characters without a terminating zero are printed whole.
    module_->AddScript(UlvoScript::Status(309, 0).OutText(3, std::string(255, 'a'), false));
    EXPECT_TRUE(Run(u"ZeqGetApn"));
    module_->AddScript(UlvoScript::Status(20, 0).Out(0, 7));
    EXPECT_TRUE(Run(u"GetDormancyState"));
    module_->AddScript(UlvoScript::Status(61, 0).Out(0, 9));
    EXPECT_TRUE(Run(u"GetSessionState"));
    EXPECT_EQ(Take(),
              (Lines{"->FuncSetDefaultIPv6Profile", "**Not supported on WinCE",
                     "->FuncSetDNSIPv6Settings", "**not supported on WinCE",
                     "->FuncGetDefaultProfile", "<-Result: 0000", "<-PDP Type: 1", "<-IPADDRESS: a000001",
                     "<-DNS: Primary[8080808] Secondary[0]", "<-Authentication: 2", "<-ProfileName: prof",
                     "<-ProfileApn: apn.example", "<-ProfileUserName: " + std::string(255, 'u'),
                     "->FuncGetEnhancedAutoconnect", "<-Result: 0000", "<-AutoConnect: Paused [2] (resume on power cycle)",
                     "<-AutoConnect Roaming: [7]",
                     "->FuncZeqGetCurrentDataBearerTechnology", "<-Result: 0000", "<-NetworkType: 0x09",
                     "<-RatMask: 0x00 - DO NOT CARE", "<-SoMask: 0x03",
                     "->FuncGetDNSSettings", "<-Result: 0000", "<-PrimaryDNS: 192.168.0.1", "<-SecondaryDNS: 1.2.3.4",
                     "->FuncZeqGetCdmaApn", "<-Result: 0000", "<-APN: " + std::string(255, 'a'),
                     "->FuncGetDormancyState", "<-Result: 0000", "<-Dormancy Status: [7]",
                     "->FuncGetSessionState", "<-Result: 0000", "<-Current Link Status: 0x0009"}));
}

TEST_F(WdsTest, MobileIpProfileWrittenAndReadBack) {
    LoadReference();
    ConnectBoth();
    // The module's SPC.
    EXPECT_FALSE(Run(u"SetMobileIPProfile"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetMobileIpProfile", "**Result: 1011"}));
    // Index is set to 0 because GetMobileIPProfile2 reads index 0 by default, while this
    // function's own default is 1. The NAI has 254 characters, the longest text that fits a
    // 255-byte field with its terminating zero.
    EXPECT_TRUE(Run(u"SetMobileIPProfile", {{u"SPC", u"000000"}, {u"Index", u"0"}, {u"Enabled", u"1"},
                                            {u"Address", u"10.1.2.3"}, {u"NAI", CString(u'n', 254).GetString()},
                                            {u"HASPI", u"77"}}));
    EXPECT_TRUE(Run(u"GetMobileIPProfile2"));
    const std::string nai(254, 'n');
    // Values given above come back as written, and those left out come from the table, such as
    // AAASPI 2 and the two home addresses, where 0 prints as 0.0.0.0. The last line shows that the
    // reference read the same profile.
    EXPECT_EQ(Take(), (Lines{"->FuncSetMobileIpProfile", "<-Result: 0000", "->FuncGetMobileIpProfile2",
                             "<-Result: 0000", "<-index: 0", "<-enabled: 1", "<-address: 10.1.2.3",
                             "<-primaryHA: 0.0.0.0", "<-secondaryHA: 0.0.0.0", "<-revTunneling: 0", "<-NAI: " + nai,
                             "<-HASPI: 77", "<-AAASPI: 2", "<-HA KEY STATE: 1", "<-AAA KEY STATE: 1",
                             "Response matches reference DLL"}));
    // A different status of the reference: its own wording.
    module_->AddScript(UlvoScript::Status(39, 5).Only(kLibRef));
    EXPECT_FALSE(Run(u"GetMobileIPProfile"));
    EXPECT_EQ(Take().back(), "**Reference returned status code: 0005");
    // A NAI the library leaves unterminated over its whole field.
    module_->AddScript(UlvoScript::Status(39, 0).OutText(7, std::string(255, 'z'), false));
    Run(u"GetMobileIPProfile");
    const Lines lines = Take();
    // Only the presence of the whole NAI line is asked for; the run's result and its other lines
    // are left open.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<-NAI: " + std::string(255, 'z')), lines.end());
}

// ---- the handlers, called from the library's own thread ----

TEST_F(WdsTest, IndicationLines) {
    ConnectBoth();
    for (const char16_t *reg : {u"SetSessionStateCallback", u"SetDataBearerCallback", u"SetDormancyStatusCallback",
                                u"SetMobileIPStatusCallback", u"SetByteTotalsCallback"})
        EXPECT_TRUE(Run(reg));
    // Removes the registrations' own lines, so that the lines read below come from the handlers
    // alone.
    Take();
    // The first value is the state and the second the end reason. Only the disconnected state
    // prints the reason in brackets, with its name where there is one, as 2 gave ClientEnded[2]
    // earlier; 9 has none. The other states print it as a bare number.
    module_->Indicate(127, {1, 9});
    module_->Indicate(127, {5, 3});
    module_->Indicate(127, {4, 0});
    module_->Indicate(100, {12});
    module_->Indicate(100, {9});
    module_->Indicate(103, {2});
    module_->Indicate(109, {7});
    module_->Indicate(97, {5000000000ull, 12});
    // Eight indications with two lines each make 16. No test function writes meanwhile, so the
    // exact order can be compared here without IsInterleaving.
    EXPECT_EQ(TakeAtLeast(16),
              (Lines{"<-SessionStateCallback", "<<Notification - State: Disconnected[1]  End Reason: [9]",
                     "<-SessionStateCallback", "<<Notification - State: [5]  End Reason 3",
                     "<-SessionStateCallback", "<<Notification - State: Authenicating[4]  End Reason 0",
                     "<-DataBearerCallback", "<<Notification - Data Bearer: Unknown technology [12]",
                     "<-DataBearerCallback", "<<Notification - Data Bearer: HSDPA DL, HSUPA UL [9]",
                     "<-DormancyStatusCallback", "<<Notification - Dormancy Status: Traffic Channel Active [2]",
                     "<-MobileIPStatusCallback", "<<Notification - MIP status: 0007",
                     "<-ByteTotalsCallback", "<<Notification - Byte Totals: tx[5000000000] rx[12]"}));
    // Cleared: nothing more arrives.
    EXPECT_TRUE(Run(u"SetSessionStateCallback", {{u"Enable", u"0"}}));
    module_->Indicate(127, {2, 0});
    // This second indication, whose handler is still registered, serves as the end mark. Once its
    // two lines have arrived, a line for the session state sent before it would be in the log too,
    // so its absence needs no waiting time.
    module_->Indicate(109, {1});
    // Two lines are from switching the callback off and two from the Mobile IP handler.
    Lines after = TakeAtLeast(4);
    EXPECT_EQ(after, (Lines{"->FuncSetSessionStateCallback", "<-Result: 0000", "<-MobileIPStatusCallback",
                            "<<Notification - MIP status: 0001"}));
}

}  // namespace
}  // namespace apxtest
