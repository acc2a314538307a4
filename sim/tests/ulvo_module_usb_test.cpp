// The vendor service on a module on the bus: reset and the switch to
// boot-and-hold leave the bus and come back (application mode after a reset,
// download mode after the switch). The calls take the direct path to the
// module's QMI side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app_fixture.h"
#include "ce/kernel.h"
#include "kit/sim/ulvo_module.h"

namespace kit::sim::ulvo {
namespace {

class UlvoOnBusTest : public kit::sim::testing::AppModuleTest {
protected:
    void TearDown() override {
        if (api_) FreeLibrary(api_);
        if (module_) module_->WaitActions();
        if (link_) link_->Quiesce();
        AppModuleTest::TearDown();
    }
    void Start(kit::ids::DeviceType type) {
        auto dev = Plug(type);
        module_ = UlvoModule::Install(pers_->QmiPtr());
        module_->AttachDevice(dev, type);
        link_ = DirectLink::Attach(pers_->QmiPtr());
        api_ = LoadLibraryW(u"UlvoApi.dll");
        ASSERT_NE(api_, nullptr);
        ASSERT_TRUE(link_->UseFor(api_));
        auto connect = reinterpret_cast<ULONG (*)()>(reinterpret_cast<void (*)()>(GetProcAddressA(api_, "DUZAZOConnect")));
        ASSERT_EQ(connect(), 0u);
    }
    ULONG Call0(const char *name) {
        auto fn = reinterpret_cast<ULONG (*)()>(reinterpret_cast<void (*)()>(GetProcAddressA(api_, name)));
        return fn();
    }
    std::shared_ptr<UlvoModule> module_;
    std::shared_ptr<DirectLink> link_;
    HMODULE api_ = nullptr;
};

TEST_F(UlvoOnBusTest, ResetComesBackInApplicationModeAndBootSwitchInDownloadMode) {
    const auto type = kit::ids::DeviceType::T9x15;
    Start(type);
    EXPECT_EQ(Call0("ResetDevice"), 0u);
    module_->WaitActions();
    Sleep(2000);
    EXPECT_TRUE(dev_->OnBus());
    EXPECT_EQ(dev_->CurrentDescriptors().productId, kit::ids::ProductOf(type, kit::ids::Mode::Application));
    // The module came back from power-on: the old client id is gone (QMI error 0x22).
    EXPECT_EQ(Call0("SetBARMode"), 1034u);
    Call0("DUZAZODisconnect");
    ASSERT_EQ(Call0("DUZAZOConnect"), 0u);
    EXPECT_EQ(Call0("SwitchModemToBootMode"), 0u);
    module_->WaitActions();
    Sleep(2000);
    EXPECT_TRUE(dev_->OnBus());
    EXPECT_EQ(dev_->CurrentDescriptors().productId, kit::ids::ProductOf(type, kit::ids::Mode::Download));
    EXPECT_EQ(module_->State().resets, 1u);
    EXPECT_EQ(module_->State().bootSwitches, 1u);
}

// An UnplugAll after the module answered a reset but before it left calls
// its return off: it does not come back on the bus later.
TEST_F(UlvoOnBusTest, AResetAnsweredBeforeAnUnplugAllDoesNotBringTheModuleBack) {
    Start(kit::ids::DeviceType::T9x15);
    const UlvoState s = module_->With([](UlvoState &st) {
        st.leaveDelayMs = 1000;
        return st;
    });
    EXPECT_EQ(Call0("ResetDevice"), 0u);
    ce::usb::UnplugAll();
    module_->WaitActions();
    Sleep(s.returnDelayMs + 2000);
    EXPECT_FALSE(dev_->OnBus());
    EXPECT_EQ(module_->State().resets, 1u);
}

namespace {
// A platform thread that runs `fn` once and says when it has returned.
struct Worker {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    HANDLE thread = nullptr;
    explicit Worker(std::function<void()> f) : fn(std::move(f)) {
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Worker() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    static DWORD Run(LPVOID p) {
        auto *w = static_cast<Worker *>(p);
        w->fn();
        w->done = true;
        return 0;
    }
};
}  // namespace

// The module's answer to a call takes 2 s of platform time (a script playing
// a slow module) and the module leaves the bus as it starts to answer, to
// come back 500 ms later; meanwhile others read the module's record and its
// QMI state. The module answers under its locks: whoever finds one held
// (the engine clearing the QMI state as the module leaves, the readers)
// waits in a kernel wait, so virtual time moves, the answer ends with its
// status and the module comes back.
TEST_F(UlvoOnBusTest, AnAnswerThatWaitsOnTheClockWhileTheModuleLeavesAndIsReadEnds) {
    Start(kit::ids::DeviceType::T9x15);
    const uint16_t ordinal = FindByName("SetBARMode")->ordinal;
    HANDLE answering = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> answeredAt{0};
    module_->AddScript(UlvoScript::Status(ordinal, 1070, 1).Do([&](const CallIn &, CallOut &) {
        SetEvent(answering);
        dev_->Reenumerate(500);
        Sleep(2000);
        answeredAt = GetTickCount();
    }));
    const DWORD start = GetTickCount();
    ULONG status = 0;
    Worker call([&] { status = Call0("SetBARMode"); });
    ASSERT_EQ(WaitForSingleObject(answering, 1000), WAIT_OBJECT_0);
    size_t calls = 0;
    uint32_t powerSave = 1;
    {
        Worker record([&] { calls = module_->CountCalls(ordinal); });
        Worker state([&] { powerSave = pers_->Qmi().State().powerSaveState; });
        for (Worker *w : {&record, &state, &call})
            EXPECT_TRUE(ce::testing::AwaitWithMovingTime(w->done, 2000)) << "virtual time stopped during the answer";
    }
    EXPECT_EQ(status, 1070u);
    EXPECT_GE(answeredAt - start, 2000u);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(powerSave, 0u);
    // The module restarted (its client ids are gone) and is back.
    Sleep(1000);
    EXPECT_TRUE(dev_->OnBus());
    EXPECT_TRUE(pers_->Qmi().State().clients.empty());
    CloseHandle(answering);
}

}  // namespace
}  // namespace kit::sim::ulvo
