// The test engine on its own: settings and the reference library, Initialize
// and Uninitialize, batches and their messages, the removal handler, and what
// shutdown leaves registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apihelper.h"
#include "apx_fixture.h"
#include "settings.h"
#include "toolboxdebug.h"

namespace apxtest {
namespace {

using Lines = std::vector<std::string>;

// A window of the test thread that records the engine's messages.
class Notify : public CWnd {
public:
    Notify() { CreateEx(0, u"STATIC", u"notify", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0); }
    ~Notify() override { DestroyWindow(); }
    // Pumps the thread's queue; the engine's messages as "0x2420:1".
    std::vector<std::string> Take(StatusCapture &cap) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.hwnd == m_hWnd && (msg.message == WM_EXECUTION_DONE || msg.message == WM_DEVICE_REMOVED)) {
                char text[32];
                std::snprintf(text, sizeof text, "0x%04X:%lu", msg.message, static_cast<unsigned long>(msg.wParam));
                got_.push_back(text);
                continue;
            }
            if (msg.message == WM_STATUS_FLUSH) {
                if (CStatusCtrl::Ref s = CStatusCtrl::Get()) s->Flush();
                continue;
            }
            DispatchMessageW(&msg);
        }
        (void)cap;
        return std::exchange(got_, {});
    }

private:
    std::vector<std::string> got_;
};

class EngineTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        BindApi();
        capture_ = std::make_unique<StatusCapture>();
    }
    void TearDown() override {
        capture_.reset();
        ModuleTest::TearDown();
    }
    // Waits (virtual time) until the engine posted `count` messages.
    std::vector<std::string> WaitMessages(Notify &n, size_t count) {
        std::vector<std::string> all;
        for (int i = 0; i < 200 && all.size() < count; ++i) {
            for (auto &m : n.Take(*capture_)) all.push_back(m);
            if (all.size() < count) Sleep(50);
        }
        return all;
    }
    std::unique_ptr<StatusCapture> capture_;
};

TEST_F(EngineTest, EmptyBatchPostsDoneAfterExecutionComplete) {
    Notify n;
    auto *engine = new CApiHelperUlvo;
    EXPECT_FALSE(engine->Initialize(nullptr));
    ASSERT_TRUE(engine->Initialize(&n));
    EXPECT_TRUE(engine->Initialize(&n));  // at once, nothing more
    CFuncList selection;
    EXPECT_TRUE(engine->ExecuteFunctions(selection));
    EXPECT_EQ(WaitMessages(n, 1), (std::vector<std::string>{"0x2420:1"}));
    EXPECT_EQ(capture_->Take(), (Lines{"Execution complete"}));
    // The worker survives Uninitialize; Initialize finds it again.
    engine->Uninitialize();
    EXPECT_FALSE(EngineInitialised());
    EXPECT_TRUE(engine->Initialize(&n));
    EXPECT_TRUE(EngineInitialised());
    delete engine;
}

TEST_F(EngineTest, TotalsOfEachCategoryThatRanWithTheirOwnKind) {
    Notify n;
    auto *engine = new CApiHelperUlvo;
    ASSERT_TRUE(engine->Initialize(&n));
    CFuncList selection;
    selection.AddFunction(u"", u"DUZAZOConnect", nullptr);
    selection.AddFunction(u"", u"NoSuchFunction", nullptr);
    module_->AddScript(UlvoScript::Status(84, 1071, 1));
    ASSERT_TRUE(engine->ExecuteFunctions(selection));
    WaitMessages(n, 1);
    EXPECT_EQ(capture_->Take(), (Lines{"->FuncDUZAZOConnect", "**Return: 1071", "Execution complete",
                                       "**DEV total: 1, errors: 1"}));
    ASSERT_TRUE(engine->ExecuteFunctions(selection));
    WaitMessages(n, 1);
    EXPECT_EQ(capture_->Take(),
              (Lines{"->FuncDUZAZOConnect", "<-Return: 0000", "Execution complete", "DEV total: 1, errors: 0"}));
    delete engine;
}

TEST_F(EngineTest, RemovalHandlerReportsAndPostsOnlyOnceANotifyWindowIsSet) {
    Notify n;
    CApiHelper::DeviceRemovalCallback(1);
    EXPECT_EQ(capture_->Take(), (Lines{"<<Device Removal 0x0001", "->Calling FuncGetRFInfo from callback thread",
                                       "<-Result: 0003"}));
    EXPECT_TRUE(n.Take(*capture_).empty());
    auto *engine = new CApiHelperUlvo;
    ASSERT_TRUE(engine->Initialize(&n));
    ASSERT_EQ(DUZAZOConnect(), 0u);
    CApiHelper::DeviceRemovalCallback(0x22);
    EXPECT_EQ(n.Take(*capture_), (std::vector<std::string>{"0x2421:34"}));
    // A successful GetRFInfo is shown as an error: the handler's own rule.
    EXPECT_EQ(capture_->Take(), (Lines{"<<Device Removal 0x0022", "->Calling FuncGetRFInfo from callback thread",
                                       "**Result: 0000"}));
    delete engine;
}

// At shutdown the library forgets the removal handler and the engine its
// window: a module that goes away afterwards posts nothing anywhere.
TEST_F(EngineTest, ShutdownClearsTheRemovalRegistrationAndTheNotifyWindow) {
    Notify n;
    auto *engine = new CApiHelperUlvo;
    ASSERT_TRUE(engine->Initialize(&n));
    ASSERT_EQ(DUZAZOConnect(), 0u);
    ASSERT_EQ(ZeqSetDeviceRemovalCallback(&CApiHelper::DeviceRemovalCallback), 0u);
    EXPECT_EQ(EngineNotifyWindow(), n.m_hWnd);
    engine->Uninitialize();
    delete engine;
    EXPECT_EQ(EngineNotifyWindow(), nullptr);
    capture_->Take();
    // A connection made after shutdown that breaks calls no handler.
    ASSERT_EQ(DUZAZOConnect(), 0u);
    link_->Remove();
    Sleep(500);
    EXPECT_TRUE(n.Take(*capture_).empty());
    EXPECT_TRUE(capture_->Take().empty());
    link_->Restore();
}

TEST_F(EngineTest, SettingsChooseAndLoadTheReferenceLibrary) {
    struct Case {
        std::u16string secondApi;  // empty: absent
        DWORD use;
        bool setUse;
        const char *loaded;  // Linux file name, or null
    } cases[] = {
        {u"", 0, false, nullptr},
        {u"", 1, true, "libulvoconnectionmgmt.so"},
        {u"UlvoConnectionMgmt_NoDev.dll", 1, true, "libulvoconnectionmgmt_nodev.so"},
        {u"UlvoConnectionMgmt_NoDev.dll", 0, true, nullptr},
        {std::u16string(260, u'x'), 1, true, "libulvoconnectionmgmt.so"},  // too long: the default stays
        {u"NoSuchLibrary.dll", 1, true, nullptr},
    };
    for (const Case &c : cases) {
        RegDeleteKeyW(HKEY_CURRENT_USER, apx::SettingsKeyPath());
        if (!c.secondApi.empty()) SetSetting(u"Second API", c.secondApi);
        if (c.setUse) SetSetting(u"UseSecondApi", c.use);
        auto *engine = new CApiHelperUlvo;
        HMODULE ref = engine->ReferenceLibrary();
        EXPECT_EQ(GetReferenceLibrary(), ref);
        if (c.loaded) {
            ASSERT_NE(ref, nullptr) << c.loaded;
            const std::string path = ce::system::ModuleLinuxPath(ref);
            EXPECT_EQ(path.substr(path.find_last_of('/') + 1), c.loaded);
        } else {
            EXPECT_EQ(ref, nullptr) << Narrow(c.secondApi);
        }
        delete engine;
        SetReferenceLibrary(nullptr);
        if (ref) FreeLibrary(ref);  // the program keeps it to its end; the test lets go
    }
}

}  // namespace
}  // namespace apxtest
