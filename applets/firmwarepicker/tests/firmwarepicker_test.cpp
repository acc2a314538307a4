// FirmwarePicker driven through its dialog against the simulated module and
// the library stand-in: connecting, the two lists, the preference and reset,
// the SAR state, removal, and the bounds of what the module returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "carrier_rig.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "firmwarepicker.h"

namespace {

using namespace firmwarepicker;
using ce::ui::Driver;
using kit::sim::ulvo::StoredImage;
using kit::sim::ulvo::UlvoScript;
using Texts = std::vector<std::u16string>;

// Describes one image for the simulated module; type 0 shows in the AMSS list and type 1 in the
// UQCN list.
StoredImage Image(uint8_t type, const char *id, const std::string &build) {
    StoredImage i;
    i.type = type;
    auto v = applets::rig::IdOf(id);
    i.id = v;
    i.build = build;
    return i;
}

// Builds the expected row without calling RowText, so the two can disagree. It does not cut the
// build id: a test of a long one passes the 49 characters it expects.
std::u16string Row(const char *id, const std::string &build) {
    std::string hex = applets::rig::HexOf(applets::rig::IdOf(id));
    std::string s = build + " " + hex;
    return std::u16string(s.begin(), s.end());
}

// A stored-image list written byte by byte.
struct ListBytes {
    // The first byte is the block count, raised by each Block call.
    std::vector<uint8_t> b{0};
    // The count is written as given and not checked against the entries that follow, so the caller
    // must add that many Entry calls for a well-formed list.
    ListBytes &Block(uint8_t type, uint8_t executing, uint8_t count) {
        ++b[0];
        b.insert(b.end(), {type, 4, executing, count});
        return *this;
    }
    ListBytes &Entry(const char *id, const std::string &build) {
        // Storage index and failure count, which the applet steps over.
        b.insert(b.end(), {0, 0});
        auto v = applets::rig::IdOf(id);
        b.insert(b.end(), v.begin(), v.end());
        // The length is a single byte, so a build id here may have at most 255 characters.
        b.push_back(uint8_t(build.size()));
        b.insert(b.end(), build.begin(), build.end());
        return *this;
    }
};

// Runs the applet as an emulated process against a simulated module. Start launches it, Window
// finds its dialog, Tick lets the connect timer fire, and Close ends it and checks the exit code.
// A test sets its scripts before the tick or click that is to meet them.
class FirmwarePickerTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ce::system::ClearMessageBoxes();
        RegisterFirmwarePickerResources();
        ASSERT_TRUE(rig_.Plug());
        rig_.Ulvo()->With([](kit::sim::ulvo::UlvoState &s) {
            s.images = {Image(0, "AMSS-1", "M-1"), Image(0, "AMSS-2", "M-2"), Image(1, "PRI-1", "P-1"),
                        Image(1, "PRI-2", "P-2"), Image(1, "PRI-3", "P-3")};
            // Executing positions count within a type: AMSS-2 and PRI-1 are the running pair, so
            // rows 1 and 0 start selected.
            s.executing[0] = 1;
            s.executing[1] = 0;
        });
    }
    void TearDown() override {
        // A test that stopped at a failed assertion has not collected its process; it is waited
        // for before the module is unplugged.
        if (process_) Finish();
        rig_.Unplug();
        DeviceTest::TearDown();
    }
    void Start() {
        // Enters at FirmwarePickerMain and not at RunFirmwarePicker, which is why SetUp registers
        // the dialog template itself.
        process_ = ce::StartProcess(kImagePath, u"", [](const std::u16string &) { return FirmwarePickerMain(nullptr, u""); });
        ASSERT_NE(process_, nullptr);
    }
    Driver Window() {
        HWND top = Driver::WaitForWindow(u"FirmwarePicker");
        EXPECT_NE(top, nullptr);
        Driver d(top);
        d.Sync();
        return d;
    }
    // Lets the connect timer tick once (a second). The test wakes a little
    // after the timer's deadline, never at the same instant: the timer's
    // message is then taken before the driver's sync message is posted.
    void Tick(const Driver &d) {
        Sleep(1100);
        d.Sync();
    }
    // Clears process_ after closing the handle, so TearDown does not wait for the same process
    // twice.
    DWORD Finish() {
        EXPECT_EQ(WaitForSingleObject(process_, 600000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }
    Texts Boxes() {
        Texts out;
        for (auto &b : ce::system::MessageBoxes()) out.push_back(b.caption + u": " + b.text);
        return out;
    }
    std::vector<kit::sim::ulvo::CallIn> CallsOf(uint16_t ordinal) {
        std::vector<kit::sim::ulvo::CallIn> out;
        for (auto &c : rig_.Ulvo()->Calls())
            if (c.ordinal == ordinal) out.push_back(c);
        return out;
    }
    // Scripts the answer of GetStoredImages: the size goes out through the first argument and the
    // bytes through the second. A size of 0 means the real length; another value lets the reported
    // size differ from the bytes written.
    void ScriptList(const std::vector<uint8_t> &bytes, int times = -1, uint32_t size = 0) {
        rig_.Ulvo()->AddScript(UlvoScript::Status(164, 0, times).Out(0, size ? size : uint32_t(bytes.size())).OutBytes(1, bytes));
    }
    void Close(const Driver &d) {
        d.Press(VK_ESCAPE);
        EXPECT_EQ(Finish(), 0u);  // the program ends with the dialog
    }

    applets::rig::ModuleRig rig_;
    HANDLE process_ = nullptr;
};

TEST_F(FirmwarePickerTest, FirstTickFillsBothListsWithTheRunningImagesSelected) {
    Start();
    Driver d = Window();
    // Before the first tick the dialog still shows its template: the placeholder text and the
    // disabled button.
    EXPECT_EQ(d.Text(IDC_STATUS), u"Static");
    EXPECT_FALSE(d.Enabled(IDC_SET_PREFERENCE));
    Tick(d);
    EXPECT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
    EXPECT_EQ(d.Items(IDC_AMSS_LIST), (Texts{Row("AMSS-1", "M-1"), Row("AMSS-2", "M-2")}));
    EXPECT_EQ(d.Items(IDC_UQCN_LIST), (Texts{Row("PRI-1", "P-1"), Row("PRI-2", "P-2"), Row("PRI-3", "P-3")}));
    EXPECT_EQ(d.Selection(IDC_AMSS_LIST), 1);
    EXPECT_EQ(d.Selection(IDC_UQCN_LIST), 0);
    EXPECT_TRUE(d.Enabled(IDC_SET_PREFERENCE));
    // The removal callback is registered as part of the successful connect.
    EXPECT_EQ(rig_.Ulvo()->State().registrations[1].count(151), 1u);
    Close(d);
    EXPECT_EQ(rig_.Ulvo()->State().registrations[1].count(151), 0u);  // cleared when leaving
}

TEST_F(FirmwarePickerTest, BlockOrderDoesNotMatterAndOtherTypesAreNotShown) {
    ListBytes l;
    // The type 1 block comes first and names its second image as executing, so a list filled by
    // block position instead of type would show here.
    l.Block(1, 1, 2).Entry("PRI-A", "PA").Entry("PRI-B", "PB").Block(0, 0, 1).Entry("AMSS-A", "MA");
    ScriptList(l.b);
    Start();
    Driver d = Window();
    Tick(d);
    EXPECT_EQ(d.Items(IDC_AMSS_LIST), (Texts{Row("AMSS-A", "MA")}));
    EXPECT_EQ(d.Items(IDC_UQCN_LIST), (Texts{Row("PRI-A", "PA"), Row("PRI-B", "PB")}));
    EXPECT_EQ(d.Selection(IDC_UQCN_LIST), 1);
    Close(d);
}

TEST_F(FirmwarePickerTest, NoModuleRetriesEverySecondAndRefusedListsStayEmpty) {
    // Connect fails twice with status 3 and then succeeds, which gives the three calls counted
    // below.
    rig_.Ulvo()->AddScript(UlvoScript::Status(84, 3, 2));
    Start();
    Driver d = Window();
    Tick(d);
    EXPECT_EQ(d.Text(IDC_STATUS), u"Unable find device");
    Tick(d);
    EXPECT_EQ(d.Text(IDC_STATUS), u"Unable find device");
    Tick(d);
    EXPECT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
    EXPECT_EQ(rig_.Ulvo()->CountCalls(84), 3u);
    Close(d);
    // The box shows the status less 1000, so 1003 becomes 3 and 6 becomes -994; 1071 has its own
    // text and a milder icon.
    const struct {
        uint32_t status;
        const char16_t *box;
        UINT icon;
    } cases[] = {{1071, u"Error: This module is not supported\r\n", MB_ICONINFORMATION},
                 {1003, u"Error: GetStoredImages returned error 3", MB_ICONSTOP},
                 {6, u"Error: GetStoredImages returned error -994", MB_ICONSTOP}};
    for (auto &c : cases) {
        ce::system::ClearMessageBoxes();
        rig_.Ulvo()->AddScript(UlvoScript::Status(164, c.status, 1));
        // A fresh run for each case, because the list is read for display only after a connect.
        Start();
        d = Window();
        Tick(d);
        EXPECT_EQ(Boxes(), (Texts{c.box}));
        EXPECT_EQ(ce::system::MessageBoxes().at(0).type & MB_ICONMASK, c.icon);
        EXPECT_TRUE(d.Items(IDC_AMSS_LIST).empty());
        EXPECT_FALSE(d.Enabled(IDC_SET_PREFERENCE));
        // The connect itself succeeded, and the status text is set whatever the list read
        // returned.
        EXPECT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
        Close(d);
    }
}

TEST_F(FirmwarePickerTest, SetImagePreferenceSendsTheChosenPairAndResets) {
    Start();
    Driver d = Window();
    Tick(d);
    // Only the UQCN row is changed. The AMSS row stays on the executing image, so the pair sent is
    // AMSS-2 and PRI-3.
    ASSERT_TRUE(d.ChooseListItem(IDC_UQCN_LIST, 2));
    ASSERT_EQ(d.Selection(IDC_UQCN_LIST), 2);
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    auto set = CallsOf(163);
    ASSERT_EQ(set.size(), 1u);
    std::vector<uint8_t> want = {2, 0, 'A', 'M', 'S', 'S', '-', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'M', '-', '2',
                                 1, 'P', 'R', 'I', '-', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'P', '-', '3'};
    // One count byte and two images of 1 + 16 + 1 + 3 bytes: 1 + 2 * 21 = 43.
    EXPECT_EQ(set[0].args[0].value, 43u);
    EXPECT_EQ(set[0].args[1].bytes, want);
    EXPECT_EQ(set[0].args[2].value, 0u);
    EXPECT_EQ(set[0].args[3].value, 0xFFu);
    EXPECT_EQ(set[0].args[4].value, 2u);
    EXPECT_EQ(rig_.Ulvo()->CountCalls(166), 1u);
    // The reset took the module away for a moment: the dialog connects again.
    rig_.Ulvo()->WaitActions();
    ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
    // Two ticks leave room for one failed attempt, which arms the timer for another second.
    Tick(d);
    Tick(d);
    ASSERT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
    ASSERT_TRUE(d.ChooseListItem(IDC_UQCN_LIST, 2));
    // Refused with 1071: the box, no reset; other statuses show nothing.
    rig_.Ulvo()->AddScript(UlvoScript::Status(163, 1071, 1));
    rig_.Ulvo()->AddScript(UlvoScript::Status(163, 1003, 1));
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    // Two clicks, one box: 1071 is shown less 1000, and 1003 shows none. The reset count below
    // stays at the one from the first, accepted request.
    EXPECT_EQ(Boxes(), (Texts{u"Error: SetImagesPreference returned error 71"}));
    EXPECT_EQ(rig_.Ulvo()->CountCalls(166), 1u);
    Close(d);
}

TEST_F(FirmwarePickerTest, SarGetAndSet) {
    rig_.Ulvo()->With([](kit::sim::ulvo::UlvoState &s) { s.rfSar = 2; });
    Start();
    Driver d = Window();
    Tick(d);
    ASSERT_TRUE(d.Click(IDC_SAR_GET));
    EXPECT_EQ(d.Text(IDC_SAR), u"GetRfSarState return 2");
    // The field holds Get's text, not a number: Set calls nothing.
    ASSERT_TRUE(d.Click(IDC_SAR_SET));
    EXPECT_EQ(rig_.Ulvo()->CountCalls(214), 0u);
    EXPECT_EQ(d.Text(IDC_SAR), u"GetRfSarState return 2");
    ASSERT_TRUE(d.Focus(IDC_SAR));
    // Get's text has 22 characters, so 30 presses empty the field.
    for (int i = 0; i < 30; ++i) d.Press(VK_BACK);
    d.Type(u"1");
    ASSERT_TRUE(d.Click(IDC_SAR_SET));
    auto set = CallsOf(214);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args[0].value, 1u);
    EXPECT_EQ(d.Text(IDC_SAR), u"1");  // success leaves the field
    rig_.Ulvo()->AddScript(UlvoScript::Status(214, 1003, 1));
    ASSERT_TRUE(d.Click(IDC_SAR_SET));
    // The SAR messages show the status as returned, without taking off 1000 as the image messages
    // do.
    EXPECT_EQ(d.Text(IDC_SAR), u"SetRfSarState error 1003");
    rig_.Ulvo()->AddScript(UlvoScript::Status(215, 1071, 1));
    ASSERT_TRUE(d.Click(IDC_SAR_GET));
    EXPECT_EQ(d.Text(IDC_SAR), u"GetRfSarState error 1071");
    Close(d);
}

TEST_F(FirmwarePickerTest, RemovalEmptiesTheListsAtOnceAndTheNextTickReconnects) {
    Start();
    Driver d = Window();
    Tick(d);
    ASSERT_EQ(d.Items(IDC_AMSS_LIST).size(), 2u);
    // The module resets: the library reports the removal.
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    // Well under the timer's second, so the emptied lists are seen before the next connect can
    // fill them.
    Sleep(200);
    d.Sync();
    EXPECT_TRUE(d.Items(IDC_AMSS_LIST).empty());
    EXPECT_TRUE(d.Items(IDC_UQCN_LIST).empty());
    EXPECT_FALSE(d.Enabled(IDC_SET_PREFERENCE));
    // The removal handler does not touch the status text, so the old one still stands.
    EXPECT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
    rig_.Ulvo()->WaitActions();
    ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
    Tick(d);
    Tick(d);
    EXPECT_EQ(d.Text(IDC_STATUS), u"Connected to Device");
    EXPECT_EQ(d.Items(IDC_AMSS_LIST).size(), 2u);
    Close(d);
}

// What the module returns is bounded: the index's room (2 blocks, 50
// entries), the row's build-id field, the list's returned size and 3072 bytes.
TEST_F(FirmwarePickerTest, ListsAreBoundedByTheIndexTheFieldAndTheReturnedSize) {
    ListBytes l;
    // Ten more entries than the index holds. They are not recorded but still walked, or the block
    // after them would not be found.
    l.Block(0, 0, 60);
    for (int i = 0; i < 60; ++i) l.Entry(("AMSS-" + std::to_string(i)).c_str(), "M" + std::to_string(i));
    const std::string longBuild(70, 'B');
    l.Block(1, 0, 1).Entry("PRI-L", longBuild);
    // A third block has no room in the index. The whole list is only 1442 bytes, so the index sets
    // the limit here and not the 3072-byte buffer.
    l.Block(1, 0, 1).Entry("PRI-X", "third block");
    ScriptList(l.b);
    Start();
    Driver d = Window();
    Tick(d);
    auto amss = d.Items(IDC_AMSS_LIST);
    ASSERT_EQ(amss.size(), 50u);
    EXPECT_EQ(amss[49], Row("AMSS-49", "M49"));
    // The 70-character build id is cut to 49, the field's 50 less the terminator.
    EXPECT_EQ(d.Items(IDC_UQCN_LIST), (Texts{Row("PRI-L", std::string(49, 'B'))}));
    Close(d);
    // The walk stops at the size returned: an entry cut by it is not shown.
    rig_.Ulvo()->ClearScripts();
    ListBytes cut;
    cut.Block(0, 0, 2).Entry("AMSS-1", "M-1").Entry("AMSS-2", "M-2").Block(1, 0, 0);
    // The list has 53 bytes and 45 are reported. The second entry starts at 27 and needs 19 bytes
    // before its build id, up to 46, so the walk ends there.
    ScriptList(cut.b, -1, uint32_t(cut.b.size() - 8));
    Start();
    d = Window();
    Tick(d);
    EXPECT_EQ(d.Items(IDC_AMSS_LIST), (Texts{Row("AMSS-1", "M-1")}));
    Close(d);
}

// Each click reads the list once and uses up one scripted answer. The selection stays at AMSS row
// 1 and UQCN row 0 throughout, from the module's own list at the first tick.
TEST_F(FirmwarePickerTest, SetImagePreferenceCallsNothingWithoutBothEntriesOrRoom) {
    Start();
    Driver d = Window();
    Tick(d);
    rig_.Ulvo()->ClearScripts();
    // The list read again fails.
    rig_.Ulvo()->AddScript(UlvoScript::Status(164, 1003, 1));
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    // The second read lacks the carrier configuration block.
    ListBytes onlyModem;
    onlyModem.Block(0, 1, 2).Entry("AMSS-1", "M-1").Entry("AMSS-2", "M-2");
    ScriptList(onlyModem.b, 1);
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    // The selected row lies past the block read again.
    ListBytes shorter;
    // Row 1 is selected in the AMSS list, but this block has only row 0, so no modem image is
    // found.
    shorter.Block(0, 0, 1).Entry("AMSS-1", "M-1").Block(1, 0, 1).Entry("PRI-1", "P-1");
    ScriptList(shorter.b, 1);
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    // Build ids that do not fit the 255-byte request together (37 + 120 + 120).
    ListBytes big;
    // The sum is 277, above 255, so the click ends before a byte is copied.
    big.Block(0, 1, 2).Entry("AMSS-1", "M-1").Entry("AMSS-2", std::string(120, 'M')).Block(1, 0, 1).Entry("PRI-1", std::string(120, 'P'));
    ScriptList(big.b, 1);
    ASSERT_TRUE(d.Click(IDC_SET_PREFERENCE));
    EXPECT_EQ(rig_.Ulvo()->CountCalls(163), 0u);
    EXPECT_EQ(rig_.Ulvo()->CountCalls(166), 0u);
    Close(d);
}

TEST_F(FirmwarePickerTest, WithoutTheLibraryTheProgramDoesNotStart) {
    // The path leads nowhere, so loading fails and the program returns -1 before it creates a
    // window.
    ce::system::RegisterLibrary(u"UlvoApi.dll", "/nonexistent/libulvoapi.so");
    Start();
    EXPECT_EQ(Finish(), DWORD(-1));
    ce::system::UnregisterLibrary(u"UlvoApi.dll");
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
}

}  // namespace
