// Fixtures of ApiExerciser's tests: a device with the simulated module's
// vendor service reached by both libraries through the direct path, a status
// list on a window of the test thread, and ApiExerciser itself run as a
// program and driven through the UI driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ce/framework.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "exerciserdlg.h"
#include "kit/sim/qmi_service.h"
#include "kit/sim/ulvo_module.h"
#include "statusctrl.h"
#include "ulvoapi.h"

namespace apxtest {

using kit::sim::ulvo::kLibApi;
using kit::sim::ulvo::kLibRef;
using kit::sim::ulvo::UlvoScript;

std::string Narrow(std::u16string_view s);

// The module and the libraries.
class ModuleTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Binds the program's import table (as the program's start does).
    void BindApi();
    // Loads a reference library (by file name) and makes it the reference.
    void LoadReference(const char16_t *name = u"UlvoConnectionMgmt.dll");
    void SetSetting(const char16_t *name, const std::u16string &value);
    void SetSetting(const char16_t *name, DWORD value);

    std::shared_ptr<kit::sim::qmi::QmiModule> qmi_;
    std::shared_ptr<kit::sim::ulvo::UlvoModule> module_;
    std::shared_ptr<kit::sim::ulvo::DirectLink> link_;
    HMODULE api_ = nullptr;
    HMODULE ref_ = nullptr;
    bool bound_ = false;
};

// A status list on a list view of a window of the test thread.
class StatusCapture {
public:
    StatusCapture();
    ~StatusCapture();
    // Flushes what was queued and returns every row as "<prefix><text>", taking them.
    std::vector<std::string> Take();

private:
    HWND dialog_ = nullptr;
    CListCtrl list_;
    int taken_ = 0;
};

// ApiExerciser run as a program on the device.
class ProgramTest : public ModuleTest {
protected:
    void TearDown() override;
    void Start();
    ce::ui::Driver &Ui() { return *ui_; }
    // Rows of the status list as "<prefix><text>".
    std::vector<std::string> Status();
    // Waits (virtual time) until a row equals `line`; its index or -1.
    int WaitForLine(const std::string &line, int from = 0, DWORD timeoutMs = 60000);
    // Closes the program through the caption's OK button and waits for its end.
    DWORD Close();
    std::string LogText();

    HANDLE process_ = nullptr;
    std::unique_ptr<ce::ui::Driver> ui_;
};

}  // namespace apxtest
