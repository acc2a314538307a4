// Whole runs of Flashwright against the simulated module through Wanbridge:
// the module's serial protocols on ZEQ5:, the modem API library on QMI1:,
// the network adapter standing for the module's return in application mode.
#include <atomic>
#include <regex>

#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "flows.h"
#include "image_files.h"
#include "image_fixture.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "kit/sim/ulvo_module.h"

using namespace fwtest;
using kit::ids::DeviceType;
using kit::sim::SerialModule;
using kit::sim::SerialRule;
namespace serial = kit::sim::serial;
namespace ulvo = kit::sim::ulvo;

namespace {

constexpr uint16_t kOrdBoot = 314, kOrdStatus = 405;
const GUID kNetClass = {0x98C5250D, 0xC29A, 0x4985, {0xAE, 0x5F, 0xAF, 0xE5, 0x36, 0x7E, 0x50, 0x06}};

class FlowE2eTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        ASSERT_TRUE(kit::sim::LoadWanbridgeRegistry());
        InstallFlashwrightParts();
        CreateDirectoryW(u"\\img", nullptr);
        stop_.store(false);
        watcher_ = CreateThread(nullptr, 0, AdapterWatcher, this, 0, nullptr);
    }
    void TearDown() override {
        stop_.store(true);
        WaitForSingleObject(watcher_, INFINITE);
        CloseHandle(watcher_);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (ulvo_) ulvo_->WaitActions();
        ce::devices::RemoveAdapter("ZQULVOUSBNDIS1");
        FwTest::TearDown();
    }

    // The module in application mode has its network adapter (the part of
    // Wanbridge that registers it is not in this driver build): announced
    // when it comes, withdrawn when it leaves.
    static DWORD WINAPI AdapterWatcher(LPVOID p) {
        auto *self = static_cast<FlowE2eTest *>(p);
        bool present = false;
        while (!self->stop_.load()) {
            std::shared_ptr<SerialModule> m = self->Module();
            bool up = m && m->OnBus() && m->CurrentMode() == serial::Mode::Application &&
                      GetFileAttributesW(u"\\Windows") != INVALID_FILE_ATTRIBUTES && self->adapters_.load();
            if (up && !present) {
                Sleep(300);  // after the driver's attach
                ce::devices::AdapterInfo a;
                a.name = "ZQULVOUSBNDIS1";
                a.description = "module";
                a.address = {2, 0x50, 0xF3, 0, 0, 1};
                ce::devices::AddAdapter(a);
                ce::devices::AnnounceDevice(kNetClass, u"ZQULVOUSBNDIS1", true);
            } else if (!up && present) {
                ce::devices::RemoveAdapter("ZQULVOUSBNDIS1");
                ce::devices::AnnounceDevice(kNetClass, u"ZQULVOUSBNDIS1", false);
            }
            present = up;
            Sleep(20);
        }
        return 0;
    }

    std::shared_ptr<SerialModule> Module() {
        std::lock_guard lk(moduleLock_);
        return module_;
    }
    void Plug(std::shared_ptr<SerialModule> module) {
        {
            std::lock_guard lk(moduleLock_);
            module_ = module;
        }
        ulvo_ = ulvo::UlvoModule::Install(module->Personality()->QmiPtr());
        ASSERT_TRUE(ce::usb::Plug(module->Device()));
        ASSERT_TRUE(ce::usb::WaitAttached(module->Device(), 120000));
    }
    int Run(const std::u16string &args) { return RunFlashwright(args + u" -a"); }
    std::string Log() { return ReadDeviceFile(u"\\Windows\\pxn.txt"); }
    static std::vector<uint8_t> FileBytes(const std::vector<uint8_t> &file, size_t from) {
        return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(from), file.end());
    }

    std::mutex moduleLock_;
    std::shared_ptr<SerialModule> module_;
    std::shared_ptr<ulvo::UlvoModule> ulvo_;
    std::atomic<bool> stop_{false}, adapters_{true};
    HANDLE watcher_ = nullptr;
};

}  // namespace

TEST_F(FlowE2eTest, Normal9x15FromApplicationModeWithTheStatusCheck) {
    const auto image = CweFile("SPKG", "9X15", CweVersion("05.05.58", "?"), 65536);
    ASSERT_TRUE(WriteBytes(u"\\img\\fw.spk", image));
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    // The module refuses the switch over QMI: the updater takes the DM command.
    ulvo_->AddScript(ulvo::UlvoScript::Status(kOrdBoot, 1071));
    const int rc = Run(u"-d 9x15 -fd \\img -f fw.spk");
    const std::string log = Log();
    EXPECT_EQ(rc, 0) << Console() << log;
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, FileBytes(image, 400));
    EXPECT_EQ(images[0].header, std::vector<uint8_t>(image.begin(), image.begin() + 400));
    EXPECT_EQ(ulvo_->CountCalls(kOrdBoot), 1u);
    EXPECT_EQ(ulvo_->CountCalls(kOrdStatus), 1u);
    EXPECT_EQ(Value(kFwDownloadKey, u"FileCount"), 1u);
    EXPECT_EQ(Value(kFwDownloadKey, u"State"), 10u);
    EXPECT_NE(log.find("Final update status: SUCCESSFUL"), std::string::npos) << log;
}
