/*
 * Forwards locking to a heap-held ce::kern::WaitLock, giving std::lock_guard the lock and unlock
 * calls it needs.
 */
#include "kit/sim/module_lock.h"

#include "ce/internal/object.h"

namespace kit::sim {

ModuleLock::ModuleLock() : lock_(std::make_unique<ce::kern::WaitLock>()) {}
ModuleLock::~ModuleLock() = default;
void ModuleLock::lock() { lock_->lock(); }
void ModuleLock::unlock() { lock_->unlock(); }
bool ModuleLock::try_lock() { return lock_->try_lock(); }

}  // namespace kit::sim
