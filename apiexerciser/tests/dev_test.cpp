// The device connectivity tests against the simulated module: the reference
// comparison's decision for each comparison shape (rows from data), the
// connect procedure, the registration test, the crash request, and outputs
// the library leaves unterminated or counts beyond the array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cat_fixture.h"

namespace apxtest {
namespace {

// The fixture of the network categories, for the device connectivity tests.
using DevTest = CategoryTest<CUlvoApiDev>;

// ---- the comparison decision, per comparison shape ----

enum class Ref { Absent, NameMissing, SameEqual, SameDifferent, DifferentStatus };
const char *RefName(Ref r) {
    switch (r) {
    case Ref::Absent: return "reference absent";
    case Ref::NameMissing: return "name missing";
    case Ref::SameEqual: return "same status, equal outputs";
    case Ref::SameDifferent: return "same status, different outputs";
    case Ref::DifferentStatus: return "different status";
    }
    return "?";
}
const Ref kRefs[] = {Ref::Absent, Ref::NameMissing, Ref::SameEqual, Ref::SameDifferent, Ref::DifferentStatus};

struct ShapeRow {
    const char16_t *test;
    uint16_t ordinal;
    Lines head;          // the call line(s)
    Lines ownOk;         // lines of this library's answer, status 0
    Lines ownFailed;     // lines of this library's answer, status 1071
    Lines beforeRef;     // lines printed just before the reference call
    // Outputs of the reference that differ from the module's model (empty:
    // the shape compares no outputs and the row does not apply).
    std::function<void(UlvoScript &)> differentOutputs;
    // The verdict for status 0 / 1071 under each reference case, in kRefs
    // order: 'P' pass, 'F' fail, '-' does not apply.
    const char *verdictOk;
    const char *verdictFailed;
};

std::vector<uint8_t> Record(const std::string &id, const std::string &key) {
    std::vector<uint8_t> r(272, 0);
    std::copy(id.begin(), id.end(), r.begin());
    std::copy(key.begin(), key.end(), r.begin() + 256);
    return r;
}

std::vector<uint8_t> Text(const std::string &s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

const std::vector<ShapeRow> &ShapeRows() {
    static const std::vector<ShapeRow> rows = {
        // compare test with outputs
        {u"DUZAZO2kEnumerateDevices", 82, {"->FuncDUZAZO2kEnumerateDevices"},
         {"<-Return: 0000", "<-Number of devices: 1", "<-DeviceId: ULVO-SIM-0001", "<-DeviceKey: KEY0001"},
         {"**Return: 1071"}, {},
         [](UlvoScript &s) { s.Out(0, 1).OutBytes(1, Record("ULVO-SIM-0002", "KEY0001")); }, "PPPFF", "FFP-F"},
        {u"DUZAZOGetConnectedDeviceID", 86, {"->FuncDUZAZOGetConnectedDeviceID"},
         {"<-Return: 0000", "<-DeviceId: ULVO-SIM-0001"}, {"<-Return: 1071"}, {},
         [](UlvoScript &s) { s.OutBytes(1, Text("ULVO-SIM-0002")); }, "PPPFF", "FFP-F"},
        {u"DUZAZO2kGetConnectedDeviceID", 83, {"->FuncDUZAZO2kGetConnectedDeviceID"},
         {"<-Return: 0000", "<-DeviceId: ULVO-SIM-0001", "<-DeviceKey: KEY0001"}, {"<-Return: 1071"}, {},
         [](UlvoScript &s) { s.OutBytes(1, Text("ULVO-SIM-0002")).OutBytes(3, Text("KEY0001")); }, "PPPFF", "FFP-F"},
        // compare test, status only
        {u"DUZAZOConnect", 84, {"->FuncDUZAZOConnect"}, {"<-Return: 0000"}, {"**Return: 1071"}, {}, nullptr, "PPP-F",
         "FFP-F"},
        {u"DUZAZODisconnect", 85, {"->FuncDUZAZODisconnect"}, {"<-Return: 0000"}, {"**Return: 1071"},
         {"->Un-initializing reference DLL"}, nullptr, "PPP-F", "FFP-F"},
        // compare test, status only, the comparison does not decide the verdict
        {u"DUZAZO2kConnect", 81, {"->FuncDUZAZO2kConnect"}, {"<-Return: 0000"}, {"<-Return: 1071"}, {}, nullptr,
         "PPP-P", "FFF-F"},
    };
    return rows;
}

class DevShapeTest : public DevTest, public ::testing::WithParamInterface<std::tuple<size_t, Ref, ULONG>> {};

TEST_P(DevShapeTest, ReferenceDecision) {
    const ShapeRow &row = ShapeRows()[std::get<0>(GetParam())];
    const Ref ref = std::get<1>(GetParam());
    const ULONG own = std::get<2>(GetParam());
    const char verdict = (own == 0 ? row.verdictOk : row.verdictFailed)[static_cast<int>(ref)];
    if (ref == Ref::NameMissing) LoadReference(u"UlvoConnectionMgmt_NoDev.dll");
    if (ref != Ref::Absent && ref != Ref::NameMissing) LoadReference();
    ConnectBoth();
    // The model answers DUZAZO2kConnect with 0 for its own device ID.
    CParamList connect2k;
    connect2k.SetParam(u"DeviceID", u"ULVO-SIM-0001");
    connect2k.SetParam(u"DeviceKey", u"KEY0001");
    if (own != 0) module_->AddScript(UlvoScript::Status(row.ordinal, own).Only(kLibApi));
    if (ref == Ref::SameEqual && own != 0) module_->AddScript(UlvoScript::Status(row.ordinal, own).Only(kLibRef));
    if (ref == Ref::SameDifferent) {
        UlvoScript s = UlvoScript::Status(row.ordinal, 0).Only(kLibRef);
        row.differentOutputs(s);
        module_->AddScript(s);
    }
    if (ref == Ref::DifferentStatus) module_->AddScript(UlvoScript::Status(row.ordinal, 5).Only(kLibRef));

    const BOOL result = Run(row.test, std::u16string(row.test) == u"DUZAZO2kConnect" ? &connect2k : nullptr);

    Lines want = row.head;
    for (const auto &l : own == 0 ? row.ownOk : row.ownFailed) want.push_back(l);
    if (ref != Ref::Absent && ref != Ref::NameMissing) {
        for (const auto &l : row.beforeRef) want.push_back(l);
        switch (ref) {
        case Ref::SameEqual: want.push_back("Response matches reference DLL"); break;
        case Ref::SameDifferent: want.push_back("**Response differs from reference DLL"); break;
        default: want.push_back("**Reference returned a different status code: 0005"); break;
        }
    }
    EXPECT_EQ(Take(), want) << Narrow(row.test) << ", own status " << own << ", " << RefName(ref);
    EXPECT_EQ(result, verdict == 'P') << Narrow(row.test) << ", own status " << own << ", " << RefName(ref);
    // The reference is called exactly when it has the name.
    const bool refCalled = ref != Ref::Absent && ref != Ref::NameMissing;
    EXPECT_EQ(module_->CountCalls(row.ordinal, kLibRef), refCalled ? 1u + (row.ordinal == 84 ? 1u : 0u) : 0u);
}

std::string ShapeName(const ::testing::TestParamInfo<DevShapeTest::ParamType> &info) {
    static const char *const refs[] = {"Absent", "NameMissing", "SameEqual", "SameDifferent", "DifferentStatus"};
    return Narrow(ShapeRows()[std::get<0>(info.param)].test) + "_" + refs[static_cast<int>(std::get<1>(info.param))] +
           "_" + std::to_string(std::get<2>(info.param));
}

// Every row with each reference case and own status, but the cases that
// cannot occur ('-': no outputs to differ when the call fails, or the shape
// compares none).
std::vector<DevShapeTest::ParamType> ShapeCases() {
    std::vector<DevShapeTest::ParamType> cases;
    for (size_t row = 0; row < ShapeRows().size(); ++row)
        for (Ref ref : kRefs)
            for (ULONG own : {0ul, 1071ul})
                if ((own == 0 ? ShapeRows()[row].verdictOk : ShapeRows()[row].verdictFailed)[static_cast<int>(ref)] !=
                    '-')
                    cases.emplace_back(row, ref, own);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, DevShapeTest, ::testing::ValuesIn(ShapeCases()), ShapeName);

// The device keys are not compared.
TEST_F(DevTest, DifferentDeviceKeysDoNotFailTheConnectedDeviceIdTest) {
    LoadReference();
    ConnectBoth();
    module_->AddScript(UlvoScript::Status(83, 0).Only(kLibRef).OutBytes(1, Text("ULVO-SIM-0001")).OutBytes(3, Text("OTHERKEY")));
    EXPECT_TRUE(Run(u"DUZAZO2kGetConnectedDeviceID"));
    EXPECT_EQ(Take().back(), "Response matches reference DLL");
}

// ---- the tests of their own logic ----

TEST_F(DevTest, FindAndConnectConnectsAndRegistersTheRemovalHandler) {
    EXPECT_TRUE(Run(u"Find and connect to device"));
    EXPECT_EQ(Take(), (Lines{"->FuncStart", "->Connecting to device device", "->Registering device removal callback"}));
    EXPECT_EQ(module_->State().registrations[kLibApi].count(151), 1u);
}

TEST_F(DevTest, FindAndConnectWithoutAModuleRegistersNothing) {
    link_->Remove();
    EXPECT_FALSE(Run(u"Find and connect to device"));
    EXPECT_EQ(Take(), (Lines{"->FuncStart", "->Connecting to device device", "**DUZAZOConnect failed: 0003"}));
    EXPECT_EQ(module_->CountCalls(151), 0u);
    link_->Restore();
}

TEST_F(DevTest, FindAndConnectFailsWhenTheRegistrationFails) {
    module_->AddScript(UlvoScript::Status(151, 1070));
    EXPECT_FALSE(Run(u"Find and connect to device"));
    EXPECT_EQ(Take(), (Lines{"->FuncStart", "->Connecting to device device", "->Registering device removal callback",
                             "**ZeqSetDeviceRemovalCallback failed: 1070"}));
}

TEST_F(DevTest, RemovalCallbackRegistrationFollowsEnable) {
    ConnectBoth();
    struct Case {
        const char16_t *enable;
        bool registered;
    } cases[] = {{u"1", true}, {u"0", false}, {u"7", true}, {u"abc", false}, {u"", false}};
    for (const Case &c : cases) {
        CParamList p;
        if (*c.enable) p.SetParam(u"Enable", c.enable);
        EXPECT_TRUE(Run(u"ZeqSetDeviceRemovalCallback", &p));
        EXPECT_EQ(Take(), (Lines{"->FuncZeqSetDeviceRemovalCallback", "<-Result: 0000"}));
        EXPECT_EQ(module_->State().registrations[kLibApi].count(151), c.registered ? 1u : 0u) << Narrow(c.enable);
    }
    module_->AddScript(UlvoScript::Status(151, 1071));
    EXPECT_FALSE(Run(u"ZeqSetDeviceRemovalCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncZeqSetDeviceRemovalCallback", "**Result: 1071"}));
}

TEST_F(DevTest, InvokeApiCrashPassesTheMethodAndReportsItsResult) {
    ConnectBoth();
    CParamList p;
    p.SetParam(u"CrashMethod", u"3");
    EXPECT_TRUE(Run(u"InvokeApiCrash", &p));
    EXPECT_EQ(module_->Calls().back().args.at(0).value, 3u);
    module_->AddScript(UlvoScript::Status(159, 5));
    EXPECT_FALSE(Run(u"InvokeApiCrash"));
    EXPECT_EQ(Take(), (Lines{"->FuncInvokeApiCrash", "<-Result: 0000", "->FuncInvokeApiCrash", "**Result: 0005"}));
}

TEST_F(DevTest, AnEnumerationWithoutDevicesPasses) {
    ConnectBoth();
    module_->AddScript(UlvoScript::Status(82, 0).Out(0, 0));
    EXPECT_TRUE(Run(u"DUZAZO2kEnumerateDevices"));
    EXPECT_EQ(Take(), (Lines{"->FuncDUZAZO2kEnumerateDevices", "<-Return: 0000", "<-Number of devices: 0"}));
}

// ---- what the library leaves unterminated or counts beyond the buffers ----

TEST_F(DevTest, UnterminatedFieldsAreShownWithinTheirFields) {
    ConnectBoth();
    std::vector<uint8_t> records;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> r(272, static_cast<uint8_t>('A' + i));  // neither field terminated
        std::fill(r.begin() + 256, r.end(), static_cast<uint8_t>('a' + i));
        records.insert(records.end(), r.begin(), r.end());
    }
    module_->AddScript(UlvoScript::Status(82, 0).Out(0, 9).OutBytes(1, records));  // nine devices in a five-record array
    EXPECT_TRUE(Run(u"DUZAZO2kEnumerateDevices"));
    Lines lines = Take();
    ASSERT_EQ(lines.size(), 3u + 10u);
    EXPECT_EQ(lines[2], "<-Number of devices: 9");
    EXPECT_EQ(lines[3], "<-DeviceId: " + std::string(256, 'A'));
    EXPECT_EQ(lines[4], "<-DeviceKey: " + std::string(16, 'a'));
    EXPECT_EQ(lines[12], "<-DeviceKey: " + std::string(16, 'e'));

    module_->AddScript(UlvoScript::Status(86, 0).OutBytes(1, std::vector<uint8_t>(255, 'Z')));
    module_->AddScript(UlvoScript::Status(83, 0).OutBytes(1, std::vector<uint8_t>(256, 'I')).OutBytes(3, std::vector<uint8_t>(16, 'K')));
    EXPECT_TRUE(Run(u"DUZAZOGetConnectedDeviceID"));
    EXPECT_TRUE(Run(u"DUZAZO2kGetConnectedDeviceID"));
    EXPECT_EQ(Take(), (Lines{"->FuncDUZAZOGetConnectedDeviceID", "<-Return: 0000", "<-DeviceId: " + std::string(255, 'Z'),
                             "->FuncDUZAZO2kGetConnectedDeviceID", "<-Return: 0000",
                             "<-DeviceId: " + std::string(256, 'I'), "<-DeviceKey: " + std::string(16, 'K')}));
}

// Texts longer than their 8-bit buffers are cut there and stay terminated.
TEST_F(DevTest, LongDeviceIdAndKeyAreCutToTheirBuffers) {
    ConnectBoth();
    CParamList p;
    p.SetParam(u"DeviceID", CString(u'd', 300));
    p.SetParam(u"DeviceKey", CString(u'k', 40));
    Run(u"DUZAZO2kConnect", &p);
    const auto calls = module_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().ordinal, 81u);
    EXPECT_EQ(calls.back().Text(0), std::string(255, 'd'));
    EXPECT_EQ(calls.back().Text(1), std::string(15, 'k'));
}

}  // namespace
}  // namespace apxtest
