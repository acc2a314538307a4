// The lock of a simulated module's state (its QMI services and the models
// behind them). The module answers under it, and an answer may take its time
// on the platform clock (a test's handler or script playing a slow module):
// a thread that finds the lock held meanwhile (another caller, the module's
// clock, the engine as the module leaves the bus) blocks in a kernel wait, so
// virtual time sees it blocked and the answer can end. Used as a std::mutex.
#pragma once

#include <memory>

namespace ce::kern {
class WaitLock;
}

namespace kit::sim {

class ModuleLock {
public:
    ModuleLock();
    ~ModuleLock();
    ModuleLock(const ModuleLock &) = delete;
    ModuleLock &operator=(const ModuleLock &) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    std::unique_ptr<ce::kern::WaitLock> lock_;
};

}  // namespace kit::sim
