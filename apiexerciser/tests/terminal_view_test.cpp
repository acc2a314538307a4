// ApiExerciser as the live view shows it on a terminal of 80 x 24 and of
// 160 x 50 cells, worked through the UI driver: the screen fits the
// terminal, the texts a person reads are whole (in the list, or on the
// selected row's line under the windows), every control that takes the focus
// shows its mark, the buttons are whole and the key hint names F10.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apx_fixture.h"
#include "ce/liveview.h"

namespace apxtest {
namespace {

struct Terminal {
    int cols, rows;
};

class TerminalViewTest : public ProgramTest, public ::testing::WithParamInterface<Terminal> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ce::ui::SetDialogRoom(GetParam().cols, GetParam().rows - ce::ui::LiveView::kFooterRows);
        Start();
        ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    }
    void TearDown() override {
        ProgramTest::TearDown();
        ce::ui::SetDialogRoom(0, 0);
    }
    // The screen as the live view draws it, checked against the terminal's size.
    std::string Screen() {
        Ui().Sync();
        auto lines = ce::ui::LiveView::Screen(GetParam().cols, GetParam().rows);
        EXPECT_LE(static_cast<int>(lines.size()), GetParam().rows);
        std::string out;
        for (auto &l : lines) {
            EXPECT_LE(static_cast<int>(l.size()), GetParam().cols) << l;
            out += l + "\n";
        }
        return out;
    }
    static bool Has(const std::string &screen, const std::string &text) {
        return screen.find(text) != std::string::npos;
    }
    bool Wide() const { return GetParam().cols >= 160; }
};

TEST_P(TerminalViewTest, FitsTheTerminalAndNamesTheCaptionOk) {
    const std::string screen = Screen();
    EXPECT_TRUE(Has(screen, "F10: caption OK")) << screen;
    EXPECT_TRUE(Has(screen, "+- ApiExerciser ")) << screen;
    if (Wide()) {
        // The dialog fills the terminal: every category and line whole, no scrolling.
        EXPECT_TRUE(Has(screen, "+[ ] Specific Absorption Rate ")) << screen;
        EXPECT_TRUE(Has(screen, "+[ ] Position Determination ")) << screen;
        EXPECT_TRUE(Has(screen, "Ready; use API functions to connect to device ")) << screen;
        EXPECT_FALSE(Has(screen, "lines below")) << screen;
    } else {
        // Its rows pressed together: every category and Execute in view, nothing cut off.
        EXPECT_TRUE(Has(screen, "+[ ] ZEQ-OMA-DM ")) << screen;
        EXPECT_TRUE(Has(screen, "[ Execute ]")) << screen;
        EXPECT_FALSE(Has(screen, "lines below")) << screen;
    }
}

TEST_P(TerminalViewTest, EveryFocusStopShowsItsMarkAndTheButtonsAreWhole) {
    auto &d = Ui();
    // The focus walks the status list, the tree and Execute (the rest is disabled).
    for (int id : {IDC_STATUS_LIST, IDC_FUNC_TREE, IDC_EXECUTE}) {
        d.Focus(id);
        const std::string screen = Screen();
        if (id == IDC_EXECUTE) {
            EXPECT_TRUE(Has(screen, "*[ Execute ]")) << screen;
            EXPECT_TRUE(Has(screen, Wide() ? "( Cancel )" : "(Cancel)")) << screen;
        } else {
            // A framed control marks its frame's top-left corner.
            EXPECT_TRUE(Has(screen, "*-----")) << screen;
        }
    }
    for (int i = 0; i < 3; ++i) {
        d.Press(VK_TAB);
        EXPECT_TRUE(Has(Screen(), "*")) << "after " << i + 1 << " Tabs";
    }
}

TEST_P(TerminalViewTest, TheSelectedRowOfAListOrTreeIsReadWhole) {
    auto &d = Ui();
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, u"Device Management/GetFirmwareRevisions"));
    std::string screen = Screen();
    EXPECT_TRUE(Has(screen, "\n> [ ] GetFirmwareRevisions\n")) << screen;
    if (Wide()) {
        // Both names whole in the tree, as two different rows.
        EXPECT_TRUE(Has(screen, "[ ] GetFirmwareRevision ")) << screen;
        EXPECT_TRUE(Has(screen, "[ ] GetFirmwareRevisions ")) << screen;
    }
    ASSERT_TRUE(d.ClickCell(IDC_STATUS_LIST, 1, 2));
    screen = Screen();
    EXPECT_TRUE(Has(screen, "\n> Ready; use API functions to connect to device\n")) << screen;
}

// A run worked through the live view's keys as a person does it: Tab to the
// tree, tick Device Connectivity, Tab to Execute, Space. While the batch runs
// (the module answers its first call late) the focus is on Cancel; once it
// ended it is on Execute and, without a key, the run's last status rows are
// in view. A focus mark shows at every step.
TEST_P(TerminalViewTest, TheEndOfARunIsInViewAndTheFocusAlwaysShows) {
    using ce::ui::LiveView;
    using Key = LiveView::Key;
    using kit::sim::qmi::QmiRule;
    auto &d = Ui();
    LiveView view;
    auto frame = [&] {
        d.Sync();
        auto lines = view.Frame(GetParam().cols, GetParam().rows);
        std::string out;
        for (auto &l : lines) out += l + "\n";
        return out;
    };
    auto press = [&](Key k) {
        view.Press(k);
        EXPECT_TRUE(Has(frame(), "*")) << "no focus mark after a key";
    };
    press(Key::Tab);  // the status list, the parameter list being off: the tree
    ASSERT_EQ(d.FocusWindow(), d.Item(IDC_FUNC_TREE));
    press(Key::Down);
    press(Key::Space);
    ASSERT_TRUE(d.Checked(IDC_FUNC_TREE, u"Device Connectivity"));
    press(Key::Tab);  // Cancel being off: Execute
    ASSERT_EQ(d.FocusWindow(), d.Item(IDC_EXECUTE));

    qmi_->AddRule(QmiRule::Late(kit::sim::ulvo::kService, kit::sim::ulvo::kMsgCall, 2000));
    const int from = static_cast<int>(Status().size());
    view.Press(Key::Space);
    const DWORD started = GetTickCount();
    while (module_->Calls().empty() && GetTickCount() - started < 2000) Sleep(1);
    std::string screen = frame();
    EXPECT_EQ(d.FocusWindow(), d.Item(IDC_CANCEL_RUN)) << screen;
    EXPECT_TRUE(Has(screen, Wide() ? "*[ Cancel ]" : "*[Cancel]")) << screen;

    ASSERT_GE(WaitForLine("**DEV total: 9, errors: 5", from), 0);
    screen = frame();
    EXPECT_EQ(d.FocusWindow(), d.Item(IDC_EXECUTE)) << screen;
    EXPECT_TRUE(Has(screen, "*[ Execute ]")) << screen;
    for (const char *row : {"Execution complete", "** DEV total: 9, errors: 5"})
        EXPECT_TRUE(Has(screen, row)) << row << " is not in view\n" << screen;
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalViewTest, ::testing::Values(Terminal{80, 24}, Terminal{160, 50}),
                         [](const auto &info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

}  // namespace
}  // namespace apxtest
