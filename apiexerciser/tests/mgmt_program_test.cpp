// ApiExerciser run as a program against the simulated module, worked through
// the UI driver: the SIM toolkit, device management, firmware management,
// OMA-DM, remote management and SAR categories ticked whole and run after
// connecting, with the reference library absent and loaded; their totals
// lines, the comparison lines and an indication reaching the status list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "category_fixture.h"
#include "default_card.h"

namespace apxtest {
namespace {

using Lines = std::vector<std::string>;

class MgmtProgramTest : public ProgramTest, public ::testing::WithParamInterface<bool> {
protected:
    void Prepare() {
        module_->With([](kit::sim::ulvo::UlvoState &s) {
            apxrig::SetDefaultCard(s);
            kit::sim::ulvo::StoredImage carrier;
            carrier.type = 1;
            carrier.slot = 1;
            const uint8_t id[16] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
            std::copy(id, id + 16, carrier.id.begin());
            carrier.build = "K4810-STSUVH-1564";
            s.images = {carrier};
        });
        CreateDefaultImageFile();
        if (GetParam()) {
            // The program loads the reference by name: the same module, reaching the simulated one.
            ref_ = LoadLibraryW(u"UlvoConnectionMgmt.dll");
            ASSERT_NE(ref_, nullptr);
            ASSERT_TRUE(link_->UseFor(ref_));
            SetSetting(u"UseSecondApi", DWORD{1});
        }
    }
};

TEST_P(MgmtProgramTest, CategoriesRunWholeAfterConnecting) {
    Prepare();
    Start();
    ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    auto &d = Ui();
    const int from = static_cast<int>(Status().size());
    // Connect (DUZAZOConnect connects the reference library too), then the six categories whole.
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, u"Device Connectivity/Find and connect to device"));
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, u"Device Connectivity/DUZAZOConnect"));
    for (const char16_t *category : {u"CAT", u"Device Management", u"Firmware Management", u"OMA-DM",
                                     u"Remote Management", u"Specific Absorption Rate"})
        ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, category)) << Narrow(category);
    ASSERT_TRUE(d.Click(IDC_EXECUTE));
    const int end = WaitForLine("SAR total: 2, errors: 0", from);
    ASSERT_GE(end, 0);
    Lines rows = Status();
    rows = Lines(rows.begin() + from, rows.begin() + end + 1);
    // Totals in the engine's order; the one error is the PIN change, whose
    // default old PIN is the PUK's value.
    auto complete = std::find(rows.begin(), rows.end(), "Execution complete");
    ASSERT_NE(complete, rows.end());
    EXPECT_EQ(Lines(complete, rows.end()),
              (Lines{"Execution complete", "DEV total: 2, errors: 0", "**DMS total: 32, errors: 1",
                     "FWM total: 12, errors: 0", "OMA total: 10, errors: 0", "RMS total: 2, errors: 0",
                     "CAT total: 3, errors: 0", "SAR total: 2, errors: 0"}));
    Lines errors;
    for (auto it = rows.begin(); it != complete; ++it)
        if (it->substr(0, 2) == "**") errors.push_back(*it);
    EXPECT_EQ(errors, Lines{});
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "Response matches reference DLL"), GetParam() ? 35 : 0);
    // Category order, and table order within each.
    auto at = [&](const std::string &line) { return std::find(rows.begin(), rows.end(), line) - rows.begin(); };
    EXPECT_LT(at("->FuncGetDeviceCapabilities"), at("->SwitchModemToBootMode"));
    EXPECT_LT(at("->SwitchModemToBootMode"), at("->FuncGetFirmwareInfo"));
    EXPECT_LT(at("->FuncDeleteAllImages"), at("->FuncOMADMStartSession"));
    EXPECT_LT(at("->FuncSetOMADMStateCallback"), at("->FuncGetSMSWake"));
    EXPECT_LT(at("->FuncSetSMSWake"), at("->FuncCATSendTerminalResponse"));
    EXPECT_LT(at("->FuncSetCATEventCallback"), at("->FuncSetRfSarState"));
    EXPECT_EQ(module_->CountCalls(24, kit::sim::ulvo::kLibRef), GetParam() ? 1u : 0u);
    // The registrations stay: an indication of the module reaches the status list.
    module_->Indicate(115, {3, 7});
    EXPECT_GE(WaitForLine("<<Session State: 3, Failure reason: 7", end), 0);
    module_->Indicate(98, {9, 2}, {"ab"});
    EXPECT_GE(WaitForLine("<<Event ID: 9, Event Length: 2", end), 0);
    EXPECT_EQ(Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reference, MgmtProgramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Loaded" : "Absent"; });

}  // namespace
}  // namespace apxtest
