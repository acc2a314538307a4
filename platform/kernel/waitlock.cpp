// WaitLock: a lock whose contended path blocks in a kernel wait.
//
// A thread that finds the lock held counts itself among the waiters and
// waits on the lock's Free object, which is signalled while the lock is not
// held (looked at under the kernel lock). A leaving holder that sees waiters
// re-evaluates them under the kernel lock: each wakes and tries again, the
// ones that lose wait on. The waiter count is raised before the waiter looks
// at the lock and the holder lowers the held bit in the same word before it
// looks at the count, so either the waiter sees the lock free or the holder
// sees the waiter (and wakes it, queued by then or seeing the lock free when
// it queues under the kernel lock).
#include "kernel_internal.h"

namespace ce::kern {

void WaitLock::LockSlow() {
    state_.fetch_add(kWaiter, std::memory_order_seq_cst);
    while (!try_lock()) WaitObjectUninterrupted(&free_, INFINITE);
    state_.fetch_sub(kWaiter, std::memory_order_relaxed);
}

void WaitLock::WakeWaiters() {
    std::lock_guard lk(KernelLock());
    Signalled(&free_);
}

}  // namespace ce::kern
