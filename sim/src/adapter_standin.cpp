// The module's network adapter while it runs in application mode (see adapter_standin.h).
#include "kit/sim/adapter_standin.h"

#include "ce/device_control.h"

namespace kit::sim {

namespace {
constexpr char kAdapter[] = "ZQULVOUSBNDIS1";
constexpr WCHAR kAdapterW[] = u"ZQULVOUSBNDIS1";
const GUID kNdisClass = {0x98C5250D, 0xC29A, 0x4985, {0xAE, 0x5F, 0xAF, 0xE5, 0x36, 0x7E, 0x50, 0x06}};
constexpr DWORD kPollMs = 20;
constexpr DWORD kAfterAttachMs = 300;  // the adapter comes after the driver's attach
}  // namespace

AdapterStandIn::AdapterStandIn() {
    // Manual-reset, so a single SetEvent ends whichever wait Run is in or reaches next. It exists
    // before the thread starts because Run waits on it at once.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

AdapterStandIn::~AdapterStandIn() {
    // Run reaches this object's members through a raw pointer, so the thread must have ended
    // before the handles and the members go.
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
}

void AdapterStandIn::Watch(std::shared_ptr<SerialModule> module) {
    std::lock_guard lk(lock_);
    module_ = std::move(module);
}

std::shared_ptr<SerialModule> AdapterStandIn::Module() {
    std::lock_guard lk(lock_);
    return module_;
}

DWORD WINAPI AdapterStandIn::Run(LPVOID p) {
    auto *self = static_cast<AdapterStandIn *>(p);
    bool present = false;
    while (WaitForSingleObject(self->stop_, kPollMs) == WAIT_TIMEOUT) {
        std::shared_ptr<SerialModule> m = self->Module();
        const bool up = self->enabled_.load() && m && m->OnBus() && m->CurrentMode() == serial::Mode::Application;
        if (up && !present) {
            // Waiting on stop_ instead of sleeping lets destruction cut the delay short. The break
            // leaves present false, so the cleanup after the loop withdraws nothing that was not
            // added.
            if (WaitForSingleObject(self->stop_, kAfterAttachMs) != WAIT_TIMEOUT) break;
            ce::devices::AdapterInfo a;
            a.name = kAdapter;
            a.description = "module";
            a.address = {2, 0x50, 0xF3, 0, 0, 1};
            ce::devices::AddAdapter(a);
            // The adapter is already listed when its arrival is announced, and already taken off
            // when its removal is, so a listener that looks it up finds the matching state.
            ce::devices::AnnounceDevice(kNdisClass, kAdapterW, true);
        } else if (!up && present) {
            ce::devices::RemoveAdapter(kAdapter);
            ce::devices::AnnounceDevice(kNdisClass, kAdapterW, false);
        }
        present = up;
    }
    if (present) {
        ce::devices::RemoveAdapter(kAdapter);
        ce::devices::AnnounceDevice(kNdisClass, kAdapterW, false);
    }
    return 0;
}

}  // namespace kit::sim
