// The network adapter of a module in application mode, standing in for the
// application-mode driver's NDIS registration (not part of the driver build
// yet): while the watched module is on the bus in application mode the
// platform lists the adapter "ZQULVOUSBNDIS1" and announces its arrival; when
// the module leaves or changes mode the adapter goes and its removal is
// announced. The watch runs on a platform thread of its own (kernel waits).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kit/sim/serial_protocols.h"
#include "windows.h"

namespace kit::sim {

class AdapterStandIn {
public:
    AdapterStandIn();
    ~AdapterStandIn();  // stops the watch and withdraws the adapter
    AdapterStandIn(const AdapterStandIn &) = delete;
    AdapterStandIn &operator=(const AdapterStandIn &) = delete;

    void Watch(std::shared_ptr<SerialModule> module);
    // Off: the adapter never comes (a module whose return is not seen).
    void Enable(bool on) { enabled_.store(on); }

private:
    static DWORD WINAPI Run(LPVOID self);
    std::shared_ptr<SerialModule> Module();

    std::mutex lock_;
    std::shared_ptr<SerialModule> module_;
    std::atomic<bool> enabled_{true};
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
};

}  // namespace kit::sim
