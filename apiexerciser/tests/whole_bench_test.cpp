// The whole test bench: ApiExerciser started against the simulated module,
// every category ticked and run, with and without the reference library; the
// batch ends with "Execution complete" and a totals line for each category
// that has tests, and the program ends cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apx_fixture.h"

namespace apxtest {
namespace {

class WholeBenchTest : public ProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeBenchTest, EveryCategoryRunsToItsTotalsLine) {
    if (GetParam()) {
        // The program's reference library reaches the module through this test's link.
        ref_ = LoadLibraryW(u"UlvoConnectionMgmt.dll");
        ASSERT_NE(ref_, nullptr);
        ASSERT_TRUE(link_->UseFor(ref_));
        SetSetting(u"UseSecondApi", DWORD{1});
    } else {
        SetSetting(u"UseSecondApi", DWORD{0});
    }
    Start();
    ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    auto &d = Ui();
    const HWND tree = d.Item(IDC_FUNC_TREE);
    auto next = [tree](HTREEITEM item, UINT code) {
        return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
    };
    int roots = 0;
    for (HTREEITEM root = next(nullptr, TVGN_ROOT); root; root = next(root, TVGN_NEXT), ++roots) {
        WCHAR text[128] = {};
        TVITEMW item{};
        item.mask = TVIF_TEXT;
        item.hItem = root;
        item.pszText = text;
        item.cchTextMax = 128;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, text));
    }
    EXPECT_GE(roots, 6);
    ASSERT_TRUE(d.Click(IDC_EXECUTE));
    const int done = WaitForLine("Execution complete", 0, 600000);
    ASSERT_GE(done, 0);
    // The totals lines follow the end line; wait for the last category's.
    const DWORD start = GetTickCount();
    std::vector<std::string> rows;
    auto hasTotal = [&rows](const std::string &label, int total) {
        const std::string want = label + " total: " + std::to_string(total) + ", errors: ";
        for (const auto &r : rows)
            if (r.find(want) != std::string::npos) return true;
        return false;
    };
    do {
        rows = Status();
        if (hasTotal("ZEQ-OMA", 8)) break;
        Sleep(50);
    } while (GetTickCount() - start < 60000);
    EXPECT_TRUE(hasTotal("NAS", 31));
    EXPECT_TRUE(hasTotal("WDS", 45));
    EXPECT_TRUE(hasTotal("WMS", 20));
    EXPECT_TRUE(hasTotal("PDS", 30));
    EXPECT_TRUE(hasTotal("ZEQ-OMA", 8));
    // The comparison ran exactly when the reference library was there.
    bool compared = false;
    for (const auto &r : rows) compared = compared || r == "Response matches reference DLL";
    EXPECT_EQ(compared, GetParam());
    EXPECT_EQ(Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reference, WholeBenchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "WithReference" : "Alone"; });

}  // namespace
}  // namespace apxtest
