// The launcher's modes on a device of their own (virtual clock), one after
// another on the same device as a person runs them: a run's result line
// carries what the run showed and fails when its UI driver failed or its
// connection to the module did; the carrier switch sets what it relies on
// and ends, bounded, on a refusal or a module that never comes back; an
// update the updater refuses says why and what the module did; the download
// demo's carrier list is one the carrier applet reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "carrier_rig.h"
#include "carrier_switch_demo.h"
#include "carrier_world.h"
#include "device_fixture.h"
#include "dialog_program.h"
#include "download_demo.h"
#include "kit/device_run.h"
#include "kit/sim/ulvo_module.h"
#include "fwstatus.h"
#include "kit/sim/download_mode.h"
#include "launcher_common.h"
#include "module_run.h"
#include "run_program.h"
#include "update_demo.h"

namespace {

namespace rig = applets::rig;
using kit::sim::ulvo::UlvoModule;
using kit::sim::ulvo::UlvoScript;
using launcher::ModuleSetup;

constexpr uint16_t kOrdConnect = 84, kOrdVerifyCardPin = 318, kOrdGetConnectedDeviceId = 86;

struct LauncherTest : ce::testing::DeviceTest {
    void SetUp() override {
        ce::testing::DeviceTest::SetUp();
        kit::CreateDeviceFolders();
        launcher::TakeResults();
    }
    // The one result line the last mode left.
    std::string OnlyResult() {
        auto lines = launcher::TakeResults();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(LauncherTest, ARunsResultLineCarriesWhatItShowedAndFailsWithItsDriver) {
    const struct Case {
        const char *program;
        ModuleSetup setup;
        std::string line;  // the whole line, or its beginning when it ends with "..."
        int status;
    } cases[] = {
        {"FirmwarePicker.exe", {},
         "run FirmwarePicker.exe: ended with exit code 0; 2 modem image(s), 2 carrier configuration(s); RF SAR: "
         "GetRfSarState return 1",
         0},
        {"FirmwarePicker.exe", [](UlvoModule &m) { m.AddScript(UlvoScript::Status(kOrdConnect, 1)); },
         "run FirmwarePicker.exe: FAILURE - FirmwarePicker did not connect; ended with exit code 0; 0 modem image(s), "
         "0 carrier configuration(s); RF SAR: ...",
         1},
        {"Simwarden.exe", {}, "run Simwarden.exe: ended with exit code 0; card PIN state: verified", 0},
        // A card that asks for its PUK: the driver cannot enter the PIN.
        {"Simwarden.exe", [](UlvoModule &m) { m.With([](kit::sim::ulvo::UlvoState &s) { s.pinState = 4; }); },
         "run Simwarden.exe: FAILURE - Simwarden does not ask for the PIN; ended with exit code 0; card PIN state: "
         "blocked",
         1},
        // The card refuses the PIN it was given: it stays locked.
        {"Simwarden.exe", [](UlvoModule &m) { m.AddScript(UlvoScript::Status(kOrdVerifyCardPin, 1)); },
         "run Simwarden.exe: FAILURE - the card's PIN was not verified; ended with exit code 0; card PIN state: locked",
         1},
        {"ApiExerciser.exe", {}, "run ApiExerciser.exe: ended with exit code 0; DEV total: 7, errors: 0", 0},
        // The module refuses the connection: the tests that follow say nothing of it.
        {"ApiExerciser.exe", [](UlvoModule &m) { m.AddScript(UlvoScript::Status(kOrdConnect, 1)); },
         "run ApiExerciser.exe: FAILURE - ApiExerciser could not connect to the module (DUZAZOConnect failed: 0001); "
         "ended with exit code 0; DEV total: 7, errors: 7",
         1},
        // Tests that fail are what the run showed, not the driver's failure.
        {"ApiExerciser.exe", [](UlvoModule &m) { m.AddScript(UlvoScript::Status(kOrdGetConnectedDeviceId, 1)); },
         "run ApiExerciser.exe: ended with exit code 0; DEV total: 7, errors: 1", 0},
        {"Presetdial.exe", {}, "run Presetdial.exe: ended with exit code 0; carriers: AT&T, Verizon; current carrier: AT&T",
         0},
        // The store lost its carrier list: Presetdial says so and lists nothing.
        {"Presetdial.exe",
         [](UlvoModule &) {
             std::error_code ec;
             std::filesystem::remove(ce::CurrentBoot().root + "/IPSM/Images/Tavrel/carrier.txt", ec);
         },
         "run Presetdial.exe: FAILURE - Presetdial lists no carriers (\"Error: Could not open carrier.txt\"); ended "
         "with exit code 0; carriers: none; current carrier: none",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const int status = launcher::ReportRun(c.program, launcher::RunProgram(c.program, u"--auto", c.setup));
        const std::string line = OnlyResult();
        if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0)
            EXPECT_EQ(line.substr(0, c.line.size() - 3), c.line.substr(0, c.line.size() - 3));
        else
            EXPECT_EQ(line, c.line);
        EXPECT_EQ(status, c.status);
    }
}

// A module of the updater's protocols on the bus (celaunch --module before
// it refused one for ApiExerciser): the library finds no QMI1: and cannot
// connect, and the run says so rather than showing the failed tests alone.
TEST_F(LauncherTest, ARunWhoseModuleTheLibraryCannotReachFails) {
    int status = 0;
    {
        auto other = launcher::ModuleSession::Start("9x15:app");
        ASSERT_TRUE(other);
        status = launcher::ReportRun("ApiExerciser.exe", launcher::RunProgram("ApiExerciser.exe", u"--auto"));
    }
    EXPECT_EQ(OnlyResult(),
              "run ApiExerciser.exe: FAILURE - the module's QMI1: did not appear; ApiExerciser could not connect to the "
              "module (DUZAZOConnect failed: 0003); ended with exit code 0; DEV total: 7, errors: 7");
    EXPECT_EQ(status, 1);
}

// Another updater holds the instance mutex: Flashwright refuses the run. The
// line gives its reason, the module as seen (it never left application
// mode) and the status reading as the type does it.
TEST_F(LauncherTest, AnUpdateTheUpdaterRefusesSaysWhyAndWhatTheModuleDid) {
    HANDLE other = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    ASSERT_TRUE(other);
    const struct {
        const char *type;
        std::string line;
    } cases[] = {
        {"9x15",
         "update FAILED (9x15): Flashwright ended 6 (Another PXN instance is running); no image received; the module "
         "stayed in application mode; the final update status was NOT read"},
        {"9x25",
         "update FAILED (9x25): Flashwright ended 6 (Another PXN instance is running); no image received; the module "
         "stayed in application mode; no final update status is read for this type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(launcher::RunUpdateDemo(c.type), 6);
        EXPECT_EQ(OnlyResult(), c.line);
    }
    CloseHandle(other);
}

// Runs the carrier switch demo on a thread of its own and waits for it with
// a bound of platform time far beyond the demo's own; a demo that does not
// end by then is a failure and ends the test program (its thread cannot be
// stopped, and the device cannot shut down under it).
int RunCarrierSwitchBounded(const std::function<void(rig::ModuleRig &)> &change, DWORD *elapsed) {
    constexpr DWORD kGiveUpMs = 600000;
    struct Run {
        std::function<void(rig::ModuleRig &)> change;
        int status = -1;
    } run{change};
    const DWORD start = GetTickCount();
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *r = static_cast<Run *>(p);
            r->status = launcher::RunCarrierSwitchDemo("9x15", r->change);
            return 0;
        },
        &run, 0, nullptr);
    if (!thread) return -1;
    if (WaitForSingleObject(thread, kGiveUpMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the carrier switch demo did not end within " << kGiveUpMs / 1000 << " s of platform time";
        std::fflush(stdout);
        std::_Exit(1);
    }
    CloseHandle(thread);
    *elapsed = GetTickCount() - start;
    return run.status;
}

TEST_F(LauncherTest, TheCarrierSwitchSetsWhatItReliesOnAndEndsOnARefusalOrALostModule) {
    // What an earlier run of the device left: another store's root and a forced download.
    ASSERT_TRUE(rig::SetQdlText(u"FwRootLocation", u"\\Storage Card\\fw"));
    ASSERT_TRUE(rig::SetQdlDword(u"ForceFWDownload", 1));
    EXPECT_EQ(launcher::RunCarrierSwitchDemo("9x15"), 0);
    EXPECT_EQ(OnlyResult(),
              "carrier switch demo: SUCCESS - the module came back from download mode holding the chosen carrier's "
              "images, each identical to its file, and Presetdial shows it as the current carrier");

    const std::string store = Root() + "/IPSM/Images/Tavrel";
    const struct {
        const char *what;
        std::function<void(rig::ModuleRig &)> change;
        std::string line;
    } refusals[] = {
        {"the chosen carrier's image set lacks its uqcn.mbn",
         [&](rig::ModuleRig &) { std::filesystem::remove(store + "/VZ/5/uqcn.mbn"); },
         "carrier switch demo: FAILURE - Presetdial refused the switch to Verizon: \"Filename/Path Not Found\""},
        {"carrier.txt lists only the running carrier",
         [&](rig::ModuleRig &) { std::ofstream(store + "/carrier.txt", std::ios::trunc) << "ATT,3,AT&T;"; },
         "carrier switch demo: FAILURE - Presetdial does not list Verizon (its carriers: AT&T)"},
        // Presetdial makes the switch and ends; the module leaves the bus in
        // the middle of its first image and never comes back.
        {"the module never comes back from download mode",
         [](rig::ModuleRig &m) {
             namespace dl = kit::sim::dl;
             m.Download()->AddRule(kit::sim::DownloadRule::PullAfterBytes(dl::kImageAmss, 1000));
         },
         "carrier switch demo: FAILURE - the module did not come back from download mode within 120 s of the "
         "switch"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        DWORD elapsed = 0;
        EXPECT_EQ(RunCarrierSwitchBounded(r.change, &elapsed), 1);
        EXPECT_EQ(OnlyResult(), r.line);
        // Within the demo's bounds: Presetdial's start and end, the module's way back.
        EXPECT_LE(elapsed, 120000u + launcher::kCarrierSwitchDownloadMs + launcher::kCarrierSwitchBackMs);
    }
}

TEST_F(LauncherTest, TheDownloadDemosCarrierListIsOneTheCarrierAppletReads) {
    EXPECT_EQ(launcher::RunDownloadDemo({"9x30", false}), 0);
    OnlyResult();
    std::ifstream f(Root() + "/Storage/Firmware/carrier.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Each entry: folder, image set, display name, a semicolon.
    EXPECT_EQ(text, "ATT,2,AT&T;VZW,1,Verizon;GEN,4,Generic UMTS;");
    std::u16string root;
    ASSERT_TRUE(rig::GetQdlText(u"FwRootLocation", &root));
    EXPECT_EQ(root, u"\\Storage\\Firmware");
    // Presetdial, run next, shows its own store's carriers; pointed at the
    // download demo's store, that store's (in the folder listing's order).
    EXPECT_EQ(launcher::ReportRun("Presetdial.exe", launcher::RunProgram("Presetdial.exe", u"--auto")), 0);
    EXPECT_EQ(OnlyResult(), "run Presetdial.exe: ended with exit code 0; carriers: AT&T, Verizon; current carrier: AT&T");
    const ModuleSetup downloadStore = [](UlvoModule &) { rig::SetQdlText(u"FwRootLocation", u"\\Storage\\Firmware"); };
    EXPECT_EQ(launcher::ReportRun("Presetdial.exe", launcher::RunProgram("Presetdial.exe", u"--auto", downloadStore)), 0);
    EXPECT_EQ(OnlyResult(), "run Presetdial.exe: ended with exit code 0; carriers: AT&T, Generic UMTS, Verizon; current "
                            "carrier: AT&T");
}

// A driven program that never ends (its window never came, so nobody
// closes it) is given up after a bound of platform time, not waited for.
TEST_F(LauncherTest, ADrivenProgramThatDoesNotEndIsGivenUp) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool driven = false;
    const DWORD start = GetTickCount();
    const int rc = launcher::RunDialogProgram({u"\\Windows\\Stuck.exe", u"",
                                               [never](const std::u16string &) {
                                                   WaitForSingleObject(never, INFINITE);
                                                   return 0;
                                               },
                                               [] { return HWND{}; }, [&](HWND) { driven = true; }},
                                              true);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(driven);
    EXPECT_GE(GetTickCount() - start, launcher::kDrivenEndMs);
    SetEvent(never);
    CloseHandle(never);
    for (int i = 0; i < 1000 && ce::GetCounters().liveThreads != 0; ++i) Sleep(1);
}

}  // namespace
