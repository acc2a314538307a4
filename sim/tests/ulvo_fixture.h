// A booted device with a simulated module's QMI side (the vendor service
// of the library stand-ins installed), the direct in-process path, and
// "UlvoApi.dll" loaded and using it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ce/files.h"
#include "ce/loader.h"
#include "device_fixture.h"
#include "kit/sim/qmi_service.h"
#include "kit/sim/ulvo_module.h"

namespace kit::sim::ulvo::testing {

// SetUp installs the vendor service before the link is attached and the library loaded, and leaves
// it unconnected, so each test chooses when to call Connect.
class UlvoTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        qmi_ = std::make_shared<qmi::QmiModule>();
        module_ = UlvoModule::Install(qmi_);
        link_ = DirectLink::Attach(qmi_);
        api_ = LoadLibraryW(u"UlvoApi.dll");
        ASSERT_NE(api_, nullptr);
        ASSERT_TRUE(link_->UseFor(api_));
    }
    void TearDown() override {
        // The libraries go first, while the link they use still exists. The module's actions run
        // on threads of their own, so they are waited for before the device is torn down.
        if (ref_) FreeLibrary(ref_);
        if (api_) FreeLibrary(api_);
        link_->Quiesce();
        module_->WaitActions();
        DeviceTest::TearDown();
    }
    // F must match the export's real signature, since nothing checks the cast. A missing name
    // records a failure but still returns null, so calling the result directly would crash.
    template <class F>
    F Fn(const char *name, HMODULE lib = nullptr) {
        auto p = GetProcAddressA(lib ? lib : api_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    }
    using Pfn0 = ULONG (*)();
    ULONG Connect(HMODULE lib = nullptr) { return Fn<Pfn0>("DUZAZOConnect", lib)(); }
    ULONG Disconnect(HMODULE lib = nullptr) { return Fn<Pfn0>("DUZAZODisconnect", lib)(); }
    // A failed ASSERT leaves this helper only, and the calling test goes on.
    void LoadReference() {
        ref_ = LoadLibraryW(u"UlvoConnectionMgmt.dll");
        ASSERT_NE(ref_, nullptr);
        ASSERT_TRUE(link_->UseFor(ref_));
    }
    // The signature is deduced from the arguments as passed: a plain 0 makes an int parameter, so
    // ULONG arguments need their exact type.
    template <class R, class... A>
    R Call(const char *name, A... args) {
        return Fn<R (*)(A...)>(name)(args...);
    }
    void WriteDeviceFile(const char16_t *path, const std::vector<uint8_t> &bytes) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }

    std::shared_ptr<qmi::QmiModule> qmi_;
    std::shared_ptr<UlvoModule> module_;
    std::shared_ptr<DirectLink> link_;
    HMODULE api_ = nullptr, ref_ = nullptr;
};

}  // namespace kit::sim::ulvo::testing
