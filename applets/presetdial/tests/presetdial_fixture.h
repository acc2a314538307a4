// Presetdial on a device with a firmware store and the simulated module
// behind Wanbridge's QMI1:, run as its own process and worked through the UI
// driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "carrier_rig.h"
#include "ce/debug.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "presetdial.h"

namespace presetdial_test {

using namespace presetdial;
using applets::rig::CarrierImages;
using ce::ui::Driver;

// Gives each test a plugged module, a debug capture and registered resources, and leaves it to
// write the store, call Start, work the window from Dialog and end with Finish. process_ ties
// these together: it is set by Start, cleared by Finish and tells TearDown whether a run is still
// open. kRoot has to equal the program's default root, since a first start without a registry
// value looks there.
inline constexpr const char16_t *kRoot = u"\\IPSM\\Images\\Tavrel";

// Folder, index and name must agree with the "ATT,3,Carrier A;" that StoreAB writes by default.
inline CarrierImages CarrierA() {
    CarrierImages c;
    c.folder = "ATT";
    c.index = 3;
    c.name = "Carrier A";
    c.modemId = applets::rig::IdOf("UQSUA-AMSS-3");
    c.priId = applets::rig::IdOf("PRI-ATT-0003");
    c.modemBuild = "M9615-ATT-3";
    c.priBuild = "PRI-ATT-3";
    return c;
}

// The ids and build texts reappear byte by byte in the expected preference request, and the index
// ends registry names such as PRIBuildID5, so a change here must be made there too.
inline CarrierImages CarrierB() {
    CarrierImages c;
    c.folder = "VZ";
    c.index = 5;
    c.name = "Carrier B";
    c.modemId = applets::rig::IdOf("UQSUV-AMSS-5");
    c.priId = applets::rig::IdOf("PRI-VZ-0005");
    c.modemBuild = "M9615-VZ-5";
    c.priBuild = "PRI-VZ-5";
    return c;
}

// Keeps only the low byte of each character, so it suits plain ASCII text.
inline std::string Narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

class PresetdialTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        capture_ = std::make_unique<ce::system::DebugCapture>();
        ce::system::ClearMessageBoxes();
        // Needed here because Start calls PresetdialMain directly and so bypasses the registration
        // that RunPresetdial does.
        RegisterPresetdialResources();
        ASSERT_TRUE(PlugModule());
    }
    // The module the test starts with.
    virtual bool PlugModule() { return rig_.Plug(); }
    void TearDown() override {
        // A test stopped by a failed ASSERT can leave its run open; it is waited for before the
        // module is unplugged.
        if (process_) Finish();
        rig_.Unplug();
        capture_.reset();
        DeviceTest::TearDown();
    }
    // Both carriers' images are written whatever the text says; a carrier left out of `txt` just
    // gets no row.
    void StoreAB(const std::string &txt = "ATT,3,Carrier A;VZ,5,Carrier B;") {
        ASSERT_TRUE(applets::rig::WriteStore(kRoot, {CarrierA(), CarrierB()}, txt));
    }
    void Start() {
        process_ = ce::StartProcess(kImagePath, u"", [](const std::u16string &) { return PresetdialMain(nullptr, u""); });
        ASSERT_NE(process_, nullptr);
    }
    // The carrier dialog once its start handling is done.
    Driver Dialog() {
        HWND top = nullptr;
        // Polls for at least 30 seconds (3000 times 10 ms) and knows the dialog by the text of its
        // Switch button.
        for (int i = 0; i < 3000 && !top; ++i) {
            for (HWND h : ce::ui::TopLevelWindows(true)) {
                Driver d(h);
                if (d.Text(IDC_SWITCH) == u"Switch") top = h;
            }
            if (!top) Sleep(10);
        }
        EXPECT_NE(top, nullptr);
        Driver d(top);
        d.Sync();
        return d;
    }
    DWORD Finish() {
        EXPECT_EQ(WaitForSingleObject(process_, 600000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        // Keeps TearDown from waiting on the closed handle.
        process_ = nullptr;
        return code;
    }
    std::vector<std::u16string> Boxes() {
        std::vector<std::u16string> out;
        for (auto &b : ce::system::MessageBoxes()) out.push_back(b.caption + u": " + b.text);
        return out;
    }
    size_t Calls(uint16_t ordinal) { return rig_.Ulvo()->CountCalls(ordinal); }
    std::vector<kit::sim::ulvo::CallIn> CallsOf(uint16_t ordinal) {
        std::vector<kit::sim::ulvo::CallIn> out;
        for (auto &c : rig_.Ulvo()->Calls())
            if (c.ordinal == ordinal) out.push_back(c);
        return out;
    }

    applets::rig::ModuleRig rig_;
    std::unique_ptr<ce::system::DebugCapture> capture_;
    HANDLE process_ = nullptr;
};

}  // namespace presetdial_test
