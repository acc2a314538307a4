// The "Network Access" tests against the simulated module: the table against
// a hand-written one, golden lines of the query tests, the scans, the PLMN
// name record, the set tests (the SPC never shown), the fixed reference
// requests, and the indications, the RF information handler calling back
// into the library from the library's own thread.
#include <gtest/gtest.h>

#include "cat_fixture.h"
#include "ulvoapi_nas.h"

namespace apxtest {
namespace {

using NasTest = CategoryTest<CUlvoApiNas>;

// The hand-written rows repeat the table's names, order and default parameters, so a change to the
// table must be made here as well. The flag of a row is true just where defaults follow it.
TEST_F(NasTest, TableAndDefaultsAsListed) {
    // Most registration tests share one of these two default sets. Those with a Threshold hand it
    // to the library as an argument, which the indication test checks.
    const std::vector<std::string> on = {"Enable=1"}, threshold = {"Enable=1", "Threshold=2"};
    const std::vector<TableRow> want = {
        {u"GetServingNetwork", false, {}},
        {u"GetServingNetworkCapabilities", false, {}},
        {u"ZeqGetServingNetwork", false, {}},
        {u"GetSignalStrengths", false, {}},
        {u"PerformNetworkScan", false, {}},
        {u"PerformNetworkRATScan", false, {}},
        {u"InitiateNetworkRegistration", true, {"RegType=2", "MCC=302", "MNC=720", "RAT=4"}},
        {u"InitiateDomainAttach", true, {"Action=2"}},
        {u"GetHomeNetwork", false, {}},
        {u"GetNetworkPreference", false, {}},
        {u"SetNetworkPreference", true, {"TechnologyPref=0", "Duration=1"}},
        {u"SetCDMANetworkParameters", true,
         {"SPC=960247", "ForceRev0=0", "CustomSCP=0", "Protocol=0", "Broadcast=0", "Application=0", "Roaming=0"}},
        {u"GetCDMANetworkParameters", false, {}},
        {u"SetACCOLC", true, {"SPC=960247", "ACCOLC=0"}},
        {u"GetACCOLC", false, {}},
        {u"GetANAAAAuthenticationStatus", false, {}},
        {u"GetRFInfo", false, {}},
        {u"GetPLMNMode", false, {}},
        {u"GetPLMNName", true, {"MCC=302", "MNC=720"}},
        {u"ZeqGetSignalStrengthInfo", false, {}},
        {u"SetSignalStrengthCallback", true, on},
        {u"SetRoamingIndicatorCallback", true, on},
        {u"SetDataCapabilitiesCallback", true, on},
        {u"SetRFInfoCallback", true, on},
        {u"SetLURejectCallback", true, on},
        {u"SetPLMNModeCallback", true, on},
        {u"ZeqSetEcioCallback", true, threshold},
        {u"ZeqSetSnirCallback", true, threshold},
        {u"ZeqSetErrorRateCallback", true, on},
        {u"ZeqSetRsrqCallback", true, threshold},
        {u"ZeqSetSignalStrengthInfoCallaback", true, on},
    };
    CheckTable(CUlvoApiNas::s_table, want);
    CFuncList list;
    EXPECT_TRUE(category_->GetAvailFuncList(list));
    // GetAt returns the function name and writes the category through the pointer. Only the
    // category matters here.
    CString cat;
    list.GetAt(0, &cat);
    EXPECT_EQ(Narrow(cat.Str()), "Network Access");
}

// Packs value and width pairs into bytes, lowest byte first, to build the records the module hands
// out. For example {302, 2} becomes 0x2E, 0x01, as 302 is 0x12E. A width must not exceed 8,
// because the shift would then reach the size of the 64-bit value.
std::vector<uint8_t> Le(std::initializer_list<std::pair<uint64_t, int>> fields) {
    std::vector<uint8_t> out;
    for (auto &f : fields)
        for (int i = 0; i < f.second; ++i) out.push_back(static_cast<uint8_t>(f.first >> (8 * i)));
    return out;
}

TEST_F(NasTest, QueryTestsPrintTheirOutputs) {
    ConnectBoth();
    // Each Out names the position of an output argument and the value the module puts there, and
    // Times(1) limits the script to one call. The interface count is set to 20 while just 16
    // interface bytes are supplied.
    module_->AddScript(UlvoScript::Status(58, 0).Out(0, 1).Out(1, 2).Out(2, 3).Out(3, 4).Out(4, 20)
                           .OutBytes(5, std::vector<uint8_t>(16, 5)).Out(6, 1).Out(7, 302).Out(8, 720)
                           .OutText(10, std::string(255, 'N'), false).Times(1));
    EXPECT_TRUE(Run(u"GetServingNetwork"));
    Lines lines = Take();
    // Two opening lines, four lines of values, 16 interfaces and the network name. The count is
    // printed as the reported 20, but the listing stops at 16.
    ASSERT_EQ(lines.size(), 2u + 4u + 16u + 1u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 7),
              (Lines{"->FuncGetServingNetwork", "<-Result: 0000", "<-RegState: 0001 CSDomain: 0002 PSDomain: 0003",
                     "<-Roaming: 0001 MCC: 0302 MNC: 0720", "<-RAN: 4", "<-Number of Radio Interfaces received: 20",
                     "<-RadioIface 1 is 0005"}));
    EXPECT_EQ(lines.back(), "<-Network: " + std::string(255, 'N'));

    // The strength is one signed byte: 0xB5 is 181, and 181 - 256 gives the -75 printed below. The
    // radio interface beside it is a four-byte value, hence the width in Le.
    module_->AddScript(UlvoScript::Status(63, 0).Out(0, 1).OutBytes(1, {0xB5}).OutBytes(2, Le({{5, 4}})).Times(1));
    EXPECT_TRUE(Run(u"GetSignalStrengths"));
    // The duration is printed in hex, so 26 has to appear as 001a.
    module_->AddScript(UlvoScript::Status(42, 0).Out(0, 3).Out(1, 26).Out(2, 7).Times(1));
    EXPECT_TRUE(Run(u"GetNetworkPreference"));
    // A status other than 0 makes the test return FALSE and print a line starting with two
    // asterisks, with no output values after it.
    module_->AddScript(UlvoScript::Status(10, 1071).Times(1));
    EXPECT_FALSE(Run(u"GetANAAAAuthenticationStatus"));
    // The PLMN mode test words its failure in a line of its own, without the asterisks. It runs
    // twice, first failing and then succeeding, and this script must be used up by the first call
    // for the second to see the next one.
    module_->AddScript(UlvoScript::Status(167, 1071).Times(1));
    EXPECT_FALSE(Run(u"GetPLMNMode"));
    module_->AddScript(UlvoScript::Status(167, 0).Out(0, 2).Times(1));
    EXPECT_TRUE(Run(u"GetPLMNMode"));
    // The narrow values are read as signed: 0xB0 is -80, 0x80 is -128, 0xFF is -1 and 0xF6 is -10
    // as bytes, while 0xFF9C is -100 in 16 bits. The SNR of 200 stays positive, so it must not be
    // narrowed to a signed byte.
    module_->AddScript(UlvoScript::Status(223, 0).Out(0, 0xB0).Out(1, uint32_t(-12)).Out(2, 0x80).Out(3, 4).Out(4, 5)
                           .Out(5, 6).Out(6, 0xFF).Out(7, 0xC0).Out(8, uint32_t(-3)).Out(9, 0xA0).Out(10, 0xF6)
                           .Out(11, 0xFF9C).Out(12, 200).Times(1));
    EXPECT_TRUE(Run(u"ZeqGetSignalStrengthInfo"));
    // The outputs hold 1 to 11 in argument order, so every printed number tells which argument it
    // came from. ForceRev0 shows 6 right after SCM's 2, since the lines do not follow the argument
    // order.
    module_->AddScript(UlvoScript::Status(15, 0).Out(0, 1).Out(1, 2).Out(2, 3).Out(3, 4).Out(4, 5).Out(5, 6).Out(6, 7)
                           .Out(7, 8).Out(8, 9).Out(9, 10).Out(10, 11).Times(1));
    EXPECT_TRUE(Run(u"GetCDMANetworkParameters"));
    // Nothing was taken since the first query, so this one list covers all the later runs in the
    // order they were made.
    EXPECT_EQ(Take(), (Lines{"->FuncGetSignalStrengths", "<-Result: 0000", "<-#Sigstrengths: 1",
                             "<-SignalStrength: -75, RadioIF: 5",
                             "->FuncGetNetworkPreference", "<-Result: 0000", "<-Tech Pref: 03, Duration: 001a",
                             "<-Persistent Preference: 0007",
                             "->FuncGetANAAAAuthenticationStatus", "**Result: 1071",
                             "->FuncGetPLMNMode", "<-FuncGetPLMNMode ERROR[1071]",
                             "->FuncGetPLMNMode", "<-PLMN Mode: 2 Return: 0000 ",
                             "->FuncZeqGetSignalStrengthInfo", "<-Result: 0000", "<-CDMA RSSI: -80, ECIO: -12",
                             "<-HDR RSSI: -128, ECIO: 4, SINR: 5, IO: 6", "<-GSM RSSI: -1", "<-WCDMA RSSI: -64, ECIO: -3",
                             "<-LTE RSSI: -96, RSRQ: -10, RSRP: -100, SNR: 200",
                             "->FuncGetCDMANetworkParameters", "<-Result: 0000", "<-SCI[1] SCM[2] ForceRev0[6]",
                             "<-RegHomeSID[3] RegForeignSID[4] RegForeignNID[5]",
                             "<-CustomSCP[7] Protocol[8] Broadcast[9] Application[10]", "<-Roaming[11]"}));
}

// GetRFInfo: a count beyond the 10-instance array prints ten, and the
// reference is told at most 10.
TEST_F(NasTest, RfInfoCountIsBoundedForBothLibraries) {
    LoadReference();
    ConnectBoth();
    // Ten records of three four-byte fields, 120 bytes in all. The fields are i, 100 + i and 200 +
    // i, so a value read from the wrong record or field would stand out.
    std::vector<uint8_t> instances;
    for (uint32_t i = 0; i < 10; ++i) {
        auto r = Le({{i, 4}, {100 + i, 4}, {200 + i, 4}});
        instances.insert(instances.end(), r.begin(), r.end());
    }
    // The count claims 12 instances while the bytes hold ten, the full size of the array.
    module_->AddScript(UlvoScript::Status(51, 0).Only(kLibApi).Out(0, 12).OutBytes(1, instances).Times(1));
    // No count is scripted for the reference, so its recorded first argument below shows what the
    // caller passed in.
    module_->AddScript(UlvoScript::Status(51, 0).Only(kLibRef).OutBytes(1, instances).Times(1));
    EXPECT_TRUE(Run(u"GetRFInfo"));
    EXPECT_EQ(LastCall(51, kLibRef).args.at(0).value, 10u);
    const Lines lines = Take();
    // Three lines come before the instances, each of the ten takes three lines, and the comparison
    // line closes the list.
    ASSERT_EQ(lines.size(), 3u + 30u + 1u);
    EXPECT_EQ(lines[2], "<-num instances[12]");
    // The tenth instance starts at 3 + 9 * 3 = 30, so this is its first line. The reported 12 is
    // still printed unchanged above.
    EXPECT_EQ(lines[30], "<-IF #9 [9]");
    EXPECT_EQ(lines.back(), "Response matches reference DLL");
    // Two instances: seven lines after the status line, the reference told 2.
    module_->AddScript(UlvoScript::Status(51, 0).Only(kLibApi).Out(0, 2).OutBytes(1, instances).Times(1));
    Run(u"GetRFInfo");
    EXPECT_EQ(LastCall(51, kLibRef).args.at(0).value, 2u);
    EXPECT_EQ(Take().size(), 2u + 7u + 1u);
}

TEST_F(NasTest, ScansAndThePlmnNameRecord) {
    LoadReference();
    ConnectBoth();
    // Builds one scan record: two 16-bit codes and four 32-bit flags make 20 bytes, then the name
    // follows and zeros pad it to 276. The flags are in use, roaming, forbidden and preferred, in
    // that order.
    auto entry = [](uint16_t mcc, uint16_t mnc, const std::string &name) {
        std::vector<uint8_t> e = Le({{mcc, 2}, {mnc, 2}, {1, 4}, {0, 4}, {0, 4}, {1, 4}});
        e.insert(e.end(), name.begin(), name.end());
        e.resize(276, 0);
        return e;
    };
    std::vector<uint8_t> two = entry(302, 720, "Alpha"), other = entry(302, 610, "Beta");
    std::vector<uint8_t> swapped = other;
    two.insert(two.end(), other.begin(), other.end());
    // By now two holds both records, so only its first 276 bytes, Alpha, are appended. The swapped
    // answer has the same two records in the opposite order.
    swapped.insert(swapped.end(), two.begin(), two.begin() + 276);
    module_->AddScript(UlvoScript::Status(80, 0).Only(kLibApi).Out(0, 2).OutBytes(1, two).Times(1));
    module_->AddScript(UlvoScript::Status(80, 0).Only(kLibRef).Out(0, 2).OutBytes(1, swapped).Times(1));
    // Both libraries report the same networks with status 0, yet the test fails, because the order
    // of the records counts in the comparison.
    EXPECT_FALSE(Run(u"PerformNetworkScan"));
    EXPECT_EQ(Take(), (Lines{"->PerformNetworkScan", "->Please wait a moment...", "<-Result: 0000", "<-#NumInstances: 0002",
                             "<-NetworkScanResult: 0", "<-Mcc: 302, Mnc: 720, InUse: 1, Roaming: 0, Forbidden: 0, Preferred: 1",
                             "<-Network: Alpha", "<-NetworkScanResult: 1",
                             "<-Mcc: 302, Mnc: 610, InUse: 1, Roaming: 0, Forbidden: 0, Preferred: 1", "<-Network: Beta",
                             "->Performing scan with reference DLL, please wait a moment...",
                             "**Response differs from reference DLL"}));

    // SPN absent (L1 = 0): the short name's length at byte 5.
    std::vector<uint8_t> rec = {0, 0, 1, 2, 3, 4, 'S', 'h', 'o', 'r', 5, 6, 7, 3, 'L', 'o', 'n'};
    // The reported size is the record's true length, 17. After the four letters of the short name
    // come three more values and then the long name's length, 3, so each part is found only by
    // adding up the lengths before it.
    module_->AddScript(UlvoScript::Status(168, 0).Only(kLibApi).Out(2, rec.size()).OutBytes(3, rec).Times(1));
    // The reference returns just a size and no record, and the test still passes, so the
    // comparison does not reach the names.
    module_->AddScript(UlvoScript::Status(168, 0).Only(kLibRef).Out(2, rec.size()).Times(1));
    EXPECT_TRUE(Run(u"GetPLMNName"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetPLMNName", "<-PLMN Name Size: 17 Return: 0000 ", "<-PLMN Short Name: Shor",
                             "<-Coding: 0x1, Country initials: 0x2, Spare bits:0x3", "<-PLMN Long Name: Lon",
                             "<-Coding: 0x5, Country initials: 0x6, Spare bits:0x7", "Response matches reference DLL"}));
    // The reference must be given no room for a record: its fourth argument is either absent or
    // has a capacity of 0.
    EXPECT_FALSE(LastCall(168, kLibRef).args.at(3).present && LastCall(168, kLibRef).args.at(3).capacity);
    // Lengths running past the record stop at its end.
    std::vector<uint8_t> bad = {0, 200, 'S', 'P'};
    // Two lengths are too large here: the reported size of 300 and the name length of 200, with
    // two letters actually supplied.
    module_->AddScript(UlvoScript::Status(168, 0).Only(kLibApi).Out(2, 300).OutBytes(3, bad).Times(1));
    module_->AddScript(UlvoScript::Status(168, 0).Only(kLibRef).Out(2, 300).Times(1));
    EXPECT_TRUE(Run(u"GetPLMNName"));
    const Lines lines = Take();
    EXPECT_EQ(lines.at(1), "<-PLMN Name Size: 300 Return: 0000 ");
    // Of the claimed 200 characters only the two that exist are shown, while the size line above
    // repeats the reported 300.
    EXPECT_EQ(lines.at(2), "<-Service Provider Name: SP, CodeScheme: 0 ");
}

TEST_F(NasTest, RequestsAndSetTests) {
    LoadReference();
    ConnectBoth();
    EXPECT_TRUE(Run(u"InitiateNetworkRegistration"));
    // The library under test receives the parameters of the table's defaults, read as decimal
    // numbers.
    const auto &own = LastCall(69);
    EXPECT_EQ(own.args.at(0).value, 2u);
    EXPECT_EQ(own.args.at(1).value, 302u);
    EXPECT_EQ(own.args.at(3).value, 4u);
    // The reference gets a fixed request, 1 with zeros, instead of the user's parameters.
    const auto &ref = LastCall(69, kLibRef);
    EXPECT_EQ(ref.args.at(0).value, 1u);
    EXPECT_EQ(ref.args.at(1).value, 0u);
    EXPECT_EQ(ref.args.at(3).value, 0u);
    // The reference alone fails with 7. The library's own call succeeds and prints its success
    // line, yet the test returns FALSE because the two status codes differ.
    module_->AddScript(UlvoScript::Status(68, 7).Only(kLibRef).Times(1));
    EXPECT_FALSE(Run(u"InitiateDomainAttach", {{u"Action", u"1"}}));
    // The user asked for action 1, but the reference is still sent its fixed 2.
    EXPECT_EQ(LastCall(68, kLibRef).args.at(0).value, 2u);
    // Text that is no number reads as 0, so the call goes out with a duration of 0 and is not
    // refused.
    EXPECT_TRUE(Run(u"SetNetworkPreference", {{u"Duration", u"x"}}));
    // The class is passed as one byte: 265 is 256 + 9, so 9 is both sent and printed.
    EXPECT_TRUE(Run(u"SetACCOLC", {{u"SPC", u"000000"}, {u"ACCOLC", u"265"}}));
    EXPECT_EQ(LastCall(92).args.at(1).value, 9u);
    // Seven characters are one more than allowed. The test stops with its own message, and no
    // result line follows.
    EXPECT_FALSE(Run(u"SetACCOLC", {{u"SPC", u"1234567"}}));
    module_->AddScript(UlvoScript::Status(99, 1011).Times(1));
    EXPECT_FALSE(Run(u"SetCDMANetworkParameters"));
    const Lines lines = Take();
    EXPECT_EQ(lines, (Lines{"->FuncInitiateNetworkRegistration", "<-Result: 0000", "<-Network registration initiated successfully",
                            "Response matches reference DLL",
                            "->FuncInitiateDomainAttach", "<-Result: 0000", "<-Network attach/detach initiated",
                            "**Reference returned a different status code: 0007",
                            "->FuncSetNetworkPreference", "<-TechPref: 0, Duration: 0", "<-Result: 0000",
                            "<-Technology preferences set successfully",
                            "->FuncSetACCOLC", "->SPC[******] accolc[9]", "<-Result: 0000", "<-ACCOLC set successfully",
                            "->FuncSetACCOLC", "**SPC is longer than 6 characters",
                            "->FuncSetCDMANetworkParameters", "**Result: 1011", "**Network Paramters set failed"}));
    // The last run used the default SPC, so this search would find it if a line printed the code
    // in clear.
    for (const auto &l : lines) EXPECT_EQ(l.find("960247"), std::string::npos);
}

// ---- indications ----

TEST_F(NasTest, IndicationsReachTheStatusList) {
    // The handlers can be called only after registration, so all eleven are registered before the
    // first indication is sent.
    ConnectBoth();
    for (const char16_t *reg : {u"SetSignalStrengthCallback", u"SetRoamingIndicatorCallback", u"SetDataCapabilitiesCallback",
                                u"SetRFInfoCallback", u"SetLURejectCallback", u"SetPLMNModeCallback", u"ZeqSetEcioCallback",
                                u"ZeqSetSnirCallback", u"ZeqSetErrorRateCallback", u"ZeqSetRsrqCallback",
                                u"ZeqSetSignalStrengthInfoCallaback"})
        EXPECT_TRUE(Run(reg));
    // The signal strength test passes a count and an array of thresholds, and the count must agree
    // with the five bytes checked below.
    EXPECT_EQ(LastCall(128).args.at(1).value, 5u);
    EXPECT_EQ(LastCall(128).args.at(2).bytes, (std::vector<uint8_t>{0x96, 0x9C, 0xA3, 0xAA, 0xB0}));
    // The thresholds here come from the parameter, and 2 is the table's default.
    EXPECT_EQ(LastCall(310).args.at(1).value, 2u);
    // Drops the lines printed by the registrations, so the lists below hold indications alone.
    Take();
    // The ECIO line prints half of the value, cut toward zero, behind a fixed minus sign: 15 / 2
    // is 7 and shows as -7.
    module_->Indicate(310, {15, 5});
    module_->Indicate(310, {uint64_t(-15), 8});
    // Negative values travel in an unsigned 64-bit argument. The handler has to read them back as
    // signed for -75 to appear.
    module_->Indicate(128, {uint64_t(-75), 4});
    module_->Indicate(123, {1});
    module_->Indicate(101, {0}, {""});
    module_->Indicate(104, {2, 13});
    module_->Indicate(169, {1});
    module_->Indicate(313, {6});
    module_->Indicate(311, {3, 8});
    module_->Indicate(312, {uint64_t(-9), 8});
    // Handlers run on a thread of the library, so the lines may arrive after Indicate returns.
    // TakeAtLeast waits for them, where a plain Take could come too early.
    EXPECT_EQ(TakeAtLeast(11),
              (Lines{"<<ECIO: -7 dBm, RadioIf: 0x0005", "<<ECIO: --7 dBm, RadioIf: 0x0008",
                     "<<Signal strength: -75, radioInterface 4", "<<Roaming 0001", "<<DataCapsSize: 0",
                     "<<ServiceDomain: 0002 RejectCause: 0013", "<<PLMN Mode: 0001", "<<SNIR level: 6",
                     "<<Error rate: 3, RadioIf: 0x0008", "<<RSRQ: -9, RadioIf: 0x0008"}));
    // The RF information handler calls GetRFInfo back from the library's thread.
    const size_t before = module_->CountCalls(51);
    // This one indication yields three lines: the handler prints its values, announces the nested
    // call, and then prints that call's status.
    module_->Indicate(122, {8, 4, 1011});
    EXPECT_EQ(TakeAtLeast(3), (Lines{"<<RadioInterface: 0008 ActiveBandClass: 0004 ActiveChannel: 1011",
                                     "->Calling FuncGetRFInfo from callback thread", "**Result: 0000"}));
    // Exactly one more GetRFInfo call has reached the module, so the handler does not call it
    // repeatedly.
    EXPECT_EQ(module_->CountCalls(51), before + 1);
    // The count argument goes in as the capacity of the array, 10, before the library overwrites
    // it with the number found.
    EXPECT_EQ(LastCall(51).args.at(0).value, 10u);
    // These are the thirteen values the query test scripts, in the same order, so the handler must
    // print the same five lines as the query.
    module_->Indicate(224, {0xB0, uint32_t(-12), 0x80, 4, 5, 6, 0xFF, 0xC0, uint32_t(-3), 0xA0, 0xF6, 0xFF9C, 200});
    EXPECT_EQ(TakeAtLeast(5), (Lines{"<-CDMA RSSI: -80, ECIO: -12", "<-HDR RSSI: -128, ECIO: 4, SINR: 5, IO: 6",
                                     "<-GSM RSSI: -1", "<-WCDMA RSSI: -64, ECIO: -3",
                                     "<-LTE RSSI: -96, RSRQ: -10, RSRP: -100, SNR: 200"}));
    // Off: null handler and no thresholds.
    EXPECT_TRUE(Run(u"SetSignalStrengthCallback", {{u"Enable", u"0"}}));
    EXPECT_EQ(LastCall(128).args.at(1).value, 0u);
    // With Enable 0 the threshold is ignored and 0 is sent, whatever the parameter holds.
    EXPECT_TRUE(Run(u"ZeqSetRsrqCallback", {{u"Enable", u"0"}, {u"Threshold", u"258"}}));
    EXPECT_EQ(LastCall(312).args.at(1).value, 0u);
    // The threshold is passed as one byte, so 258, which is 256 + 2, arrives as 2.
    EXPECT_TRUE(Run(u"ZeqSetSnirCallback", {{u"Threshold", u"258"}}));
    EXPECT_EQ(LastCall(313).args.at(1).value, 2u);
    // Registering with Enable 0 removes the entry in the module, so no handler is left for this
    // ordinal.
    EXPECT_EQ(module_->State().registrations[kLibApi].count(128), 0u);
}

}  // namespace
}  // namespace apxtest
