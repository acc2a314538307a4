// ApiExerciser run as a program against the simulated module and worked
// through the UI driver: start-up and the initialisation timer, the function
// tree and its check boxes, the parameter editor, Execute, Cancel, a device
// removal and the re-initialisation, the caption's OK as the only way out,
// the binding by ordinal, and no secret in the log of a full run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "apx_fixture.h"
#include "settings.h"

namespace apxtest {
namespace {

using Lines = std::vector<std::string>;
constexpr const char16_t *kDev = u"Device Connectivity";

std::u16string Path(const char16_t *function) { return std::u16string(kDev) + u"/" + function; }

class ExerciserTest : public ProgramTest {
protected:
    void StartReady() {
        Start();
        ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    }
    bool Ui(int execute, int tree, int params, int cancel) {
        auto &d = ProgramTest::Ui();
        d.Sync();
        return d.Enabled(IDC_EXECUTE) == (execute != 0) && d.Enabled(IDC_FUNC_TREE) == (tree != 0) &&
               d.Enabled(IDC_PARAM_LIST) == (params != 0) && d.Enabled(IDC_CANCEL_RUN) == (cancel != 0);
    }
    // Ticks functions, presses Execute and waits for the batch's end; the lines after `from`.
    Lines RunBatch(std::initializer_list<const char16_t *> functions, const std::string &lastLine) {
        const int from = static_cast<int>(Status().size());
        for (const char16_t *f : functions) EXPECT_TRUE(ProgramTest::Ui().TickTreeItem(IDC_FUNC_TREE, Path(f)));
        EXPECT_TRUE(ProgramTest::Ui().Click(IDC_EXECUTE));
        const int end = WaitForLine(lastLine, from);
        EXPECT_GE(end, 0) << lastLine;
        Lines rows = Status();
        return Lines(rows.begin() + from, rows.begin() + std::max(from, end + 1));
    }
};

TEST_F(ExerciserTest, StartsReadyWithTheTreeOfTheCategories) {
    Start();
    auto &d = ProgramTest::Ui();
    EXPECT_TRUE(Ui(0, 0, 0, 0));
    EXPECT_EQ(Status(), (Lines{"Initializing"}));
    ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    EXPECT_TRUE(Ui(1, 1, 0, 0));
    const char16_t *functions[] = {u"Find and connect to device", u"DUZAZO2kEnumerateDevices", u"DUZAZOConnect",
                                   u"DUZAZO2kConnect", u"DUZAZODisconnect", u"DUZAZOGetConnectedDeviceID",
                                   u"DUZAZO2kGetConnectedDeviceID", u"ZeqSetDeviceRemovalCallback", u"InvokeApiCrash"};
    for (const char16_t *f : functions) EXPECT_NE(d.TreeItem(IDC_FUNC_TREE, Path(f)), nullptr) << Narrow(f);
    EXPECT_NE(d.TreeItem(IDC_FUNC_TREE, u"Network Access"), nullptr);
    const std::string screen = d.Render();
    EXPECT_NE(screen.find("ApiExerciser"), std::string::npos);
    EXPECT_NE(screen.find("[OK]"), std::string::npos);
    EXPECT_EQ(Close(), 0u);
}

// Enter and Esc do not end the dialog; the caption's OK button does.
TEST_F(ExerciserTest, OnlyTheCaptionOkEndsTheDialog) {
    StartReady();
    auto &d = ProgramTest::Ui();
    d.Focus(IDC_FUNC_TREE);
    d.Press(VK_RETURN);
    d.Press(VK_ESCAPE);
    SendMessageW(d.Top(), WM_CLOSE, 0, 0);
    d.Sync();
    EXPECT_TRUE(IsWindow(d.Top()));
    EXPECT_EQ(WaitForSingleObject(process_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Close(), 0u);
    EXPECT_FALSE(IsWindow(d.Top()));
}

TEST_F(ExerciserTest, ConnectAndReadTheDeviceIdThenTotals) {
    StartReady();
    Lines lines = RunBatch({u"DUZAZOGetConnectedDeviceID", u"Find and connect to device"}, "DEV total: 2, errors: 0");
    // Table order, whatever order the boxes were ticked in.
    EXPECT_EQ(lines, (Lines{"->FuncStart", "->Connecting to device device", "->Registering device removal callback",
                            "->FuncDUZAZOGetConnectedDeviceID", "<-Return: 0000", "<-DeviceId: ULVO-SIM-0001",
                            "Execution complete", "DEV total: 2, errors: 0"}));
    EXPECT_TRUE(Ui(1, 1, 0, 0));
    EXPECT_EQ(module_->State().connects, 1u);
    // Failures count as errors and give an error totals line.
    link_->Remove();
    ASSERT_GE(WaitForLine("Re-initializing"), 0);  // the library noticed
    lines = RunBatch({}, "**DEV total: 2, errors: 2");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "**DUZAZOConnect failed: 0003"), lines.end());
    link_->Restore();
}

TEST_F(ExerciserTest, AnEmptyBatchShowsOnlyExecutionComplete) {
    StartReady();
    EXPECT_EQ(RunBatch({}, "Execution complete"), (Lines{"Execution complete"}));
    Sleep(100);
    EXPECT_EQ(Status().back(), "Execution complete");
    EXPECT_TRUE(Ui(1, 1, 0, 0));
}

TEST_F(ExerciserTest, CategoryCheckBoxTicksItsFunctionsAndItsLabelDoesNot) {
    StartReady();
    auto &d = ProgramTest::Ui();
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, kDev));
    EXPECT_FALSE(d.Checked(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, kDev));
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, kDev));
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, Path(u"InvokeApiCrash")));
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, kDev));
    EXPECT_FALSE(d.Checked(IDC_FUNC_TREE, Path(u"InvokeApiCrash")));
    // Space on a function toggles it alone; on the category, the category and its functions.
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    d.Press(VK_SPACE);
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    EXPECT_FALSE(d.Checked(IDC_FUNC_TREE, Path(u"DUZAZODisconnect")));
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, kDev));
    d.Press(VK_SPACE);
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, kDev));
    EXPECT_TRUE(d.Checked(IDC_FUNC_TREE, Path(u"DUZAZODisconnect")));
}

TEST_F(ExerciserTest, EditedParametersStayAndAreUsedByTheRun) {
    StartReady();
    auto &d = ProgramTest::Ui();
    // A function without parameters, and a category, leave the list disabled.
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    EXPECT_FALSE(d.Enabled(IDC_PARAM_LIST));
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"InvokeApiCrash")));
    ASSERT_TRUE(d.Enabled(IDC_PARAM_LIST));
    ASSERT_EQ(d.Rows(IDC_PARAM_LIST), 1);
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 0), u"CrashMethod");
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 1), u"0");
    // Clicking the name opens the editor on the value; Escape keeps the value.
    ASSERT_TRUE(d.ClickCell(IDC_PARAM_LIST, 0, 0));
    EXPECT_EQ(CItemEdit::Alive(), 1);
    d.Type(u"9");
    d.Press(VK_ESCAPE);
    EXPECT_EQ(CItemEdit::Alive(), 0);
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 1), u"0");
    // Enter commits.
    ASSERT_TRUE(d.ClickCell(IDC_PARAM_LIST, 0, 1));
    d.Type(u"7");
    d.Press(VK_RETURN);
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 1), u"07");
    EXPECT_TRUE(IsWindow(d.Top()));  // Enter in the editor does not end the dialog
    // Another function and back: the edit stays.
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZO2kConnect")));
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 0), u"DeviceID");
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"InvokeApiCrash")));
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 0, 1), u"07");
    // The editor takes at most 255 characters; a click elsewhere commits.
    ASSERT_TRUE(d.ClickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZO2kConnect")));
    ASSERT_TRUE(d.ClickCell(IDC_PARAM_LIST, 1, 1));
    d.Type(std::u16string(300, u'k'));
    ASSERT_TRUE(d.ClickCell(IDC_PARAM_LIST, 0, 1));
    d.Press(VK_ESCAPE);
    EXPECT_EQ(d.Cell(IDC_PARAM_LIST, 1, 1), u"0" + std::u16string(254, u'k'));

    RunBatch({u"Find and connect to device", u"InvokeApiCrash"}, "DEV total: 2, errors: 0");
    EXPECT_EQ(module_->Calls().back().ordinal, 159u);
    EXPECT_EQ(module_->Calls().back().args.at(0).value, 7u);
}

// Cancel does not wait for the call in progress (the module answers it only
// 6 s later): the dialog is back at once, the library ends that call with its
// cancelled status, no further test of the batch starts, and the next batch
// runs as usual.
TEST_F(ExerciserTest, CancelEndsTheCallInProgressAtOnce) {
    using kit::sim::qmi::QmiRule;
    constexpr DWORD kAnswerMs = 6000;
    StartReady();
    auto &d = ProgramTest::Ui();
    qmi_->AddRule(QmiRule::Late(kit::sim::ulvo::kService, kit::sim::ulvo::kMsgCall, kAnswerMs));
    const int from = static_cast<int>(Status().size());
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZOConnect")));
    ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, Path(u"DUZAZODisconnect")));
    ASSERT_TRUE(d.Click(IDC_EXECUTE));
    // The module holds the connect: the library waits for its answer.
    const DWORD started = GetTickCount();
    while (module_->CountCalls(84) == 0 && GetTickCount() - started < kAnswerMs) Sleep(1);
    ASSERT_EQ(module_->CountCalls(84), 1u);
    EXPECT_TRUE(Ui(0, 0, 0, 1));
    const DWORD pressed = GetTickCount();
    ASSERT_TRUE(d.Click(IDC_CANCEL_RUN));
    EXPECT_LT(GetTickCount() - pressed, 1000u) << "Cancel waited for the call in progress";
    EXPECT_FALSE(d.Enabled(IDC_CANCEL_RUN));
    EXPECT_TRUE(d.Enabled(IDC_EXECUTE));
    const int end = WaitForLine("**DEV total: 1, errors: 1", from);
    ASSERT_GE(end, 0);
    EXPECT_LT(GetTickCount() - pressed, kAnswerMs) << "the batch ended with the module's answer, not with Cancel";
    Lines rows = Status();
    EXPECT_EQ(Lines(rows.begin() + from, rows.begin() + end + 1),
              (Lines{"->FuncDUZAZOConnect", "**Return: 0009", "Execution complete", "**DEV total: 1, errors: 1"}));
    EXPECT_EQ(module_->CountCalls(85), 0u);
    EXPECT_TRUE(Ui(1, 1, 0, 0));
    // The cancel ended with that call: the next batch runs whole.
    Lines again = RunBatch({}, "DEV total: 2, errors: 0");
    EXPECT_EQ(std::count(again.begin(), again.end(), "<-Return: 0000"), 2);
    // The module's late answer to the cancelled call goes out (and is
    // dropped) before the program ends: nothing of it is left in flight.
    Sleep(kAnswerMs);
}

TEST_F(ExerciserTest, ARemovalReinitialisesAfterThreeSeconds) {
    StartReady();
    RunBatch({u"Find and connect to device"}, "DEV total: 1, errors: 0");
    const int from = static_cast<int>(Status().size());
    link_->Remove();
    const int reinit = WaitForLine("Re-initializing", from);
    ASSERT_GE(reinit, 0);
    Lines rows = Status();
    EXPECT_EQ(Lines(rows.begin() + from, rows.begin() + reinit),
              (Lines{"<<Device Removal 0x0001", "->Calling FuncGetRFInfo from callback thread", "<-Result: 0005"}));
    const DWORD removedAt = GetTickCount();
    ASSERT_GE(WaitForLine("Ready; use API functions to connect to device", reinit), 0);
    const DWORD waited = GetTickCount() - removedAt;
    EXPECT_GE(waited, 2900u);
    EXPECT_LE(waited, 3200u);
    // A selection exists: state 2.
    EXPECT_TRUE(Ui(1, 1, 0, 0));
    link_->Restore();
    Lines again = RunBatch({}, "DEV total: 1, errors: 0");
    EXPECT_EQ(again.front(), "->FuncStart");
}

// A failed initialisation leaves nothing behind and is retried every second;
// every fifth failure in a row says so.
TEST_F(ExerciserTest, FailedInitialisationsAreRetriedWithoutLeakingHandles) {
    static std::atomic<int> attempts;
    static std::atomic<DWORD> pid;
    attempts = 0;
    CApiHelper::s_createThread = [](LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                    LPDWORD) -> HANDLE {
        ++attempts;
        pid = GetCurrentProcessId();
        return nullptr;
    };
    Start();
    ASSERT_GE(WaitForLine("**Unable to find device"), 0);
    const uint64_t handles = ce::OpenHandlesOf(pid);
    const int first = attempts;
    EXPECT_EQ(first, 5);
    ASSERT_GE(WaitForLine("**Unable to find device", WaitForLine("**Unable to find device") + 1), 0);
    EXPECT_EQ(attempts, 10);
    EXPECT_EQ(ce::OpenHandlesOf(pid), handles);
    CApiHelper::s_createThread = &::CreateThread;
    ASSERT_GE(WaitForLine("Ready; use API functions to connect to device"), 0);
    EXPECT_TRUE(Ui(1, 1, 0, 0));
}

// The program binds UlvoApi by ordinal when it starts and does not start without one.
TEST_F(ExerciserTest, AMissingOrdinalKeepsTheProgramFromStarting) {
    std::string dir = ce::system::ModuleLinuxPath(api_);
    dir = dir.substr(0, dir.find_last_of('/'));
    ce::system::RegisterLibrary(u"UlvoApi.dll", dir + "/libulvoapi_nocancel.so");
    RegisterApiExerciserResources();
    const int code = ce::RunProcess(kApiExerciserImage, u"", ApiExerciserMain);
    ce::system::UnregisterLibrary(u"UlvoApi.dll");
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
}

// No status line and no log line of a full run carries a secret parameter value.
TEST_F(ExerciserTest, NoSecretInTheLogOfAFullRun) {
    std::vector<std::string> secrets;
    for (int i = 0; i < static_cast<int>(apx::Secret::Count); ++i) {
        const auto &info = apx::SecretDefaultInfo(static_cast<apx::Secret>(i));
        secrets.push_back(Narrow(info.builtIn));
        const std::u16string configured = u"S3cr3t-" + std::u16string(info.valueName);
        SetSetting(info.valueName, configured);
        EXPECT_EQ(apx::SecretDefault(static_cast<apx::Secret>(i)), CString(configured));
        secrets.push_back(Narrow(configured));
    }
    StartReady();
    auto &d = ProgramTest::Ui();
    const HWND tree = d.Item(IDC_FUNC_TREE);
    auto next = [tree](HTREEITEM item, UINT code) {
        return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
    };
    for (HTREEITEM root = next(nullptr, TVGN_ROOT); root; root = next(root, TVGN_NEXT)) {
        WCHAR text[128] = {};
        TVITEMW item{};
        item.mask = TVIF_TEXT;
        item.hItem = root;
        item.pszText = text;
        item.cchTextMax = 128;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        ASSERT_TRUE(d.TickTreeItem(IDC_FUNC_TREE, text));
    }
    ASSERT_TRUE(d.Click(IDC_EXECUTE));
    ASSERT_GE(WaitForLine("Execution complete"), 0);
    const Lines rows = Status();
    EXPECT_EQ(Close(), 0u);
    const std::string log = LogText();
    ASSERT_NE(log.find("Execution complete"), std::string::npos);
    ASSERT_NE(log.find("FuncInvokeApiCrash"), std::string::npos);
    for (const std::string &s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
        for (const std::string &r : rows) EXPECT_EQ(r.find(s), std::string::npos) << s;
    }
}

}  // namespace
}  // namespace apxtest
