// Under ThreadSanitizer every critical section is a mutex to the sanitizer,
// so its lock-order check covers them: two sections taken in opposite
// orders by two threads, one thread after the other (they never wait for
// each other, nothing deadlocks), are reported as a lock-order inversion,
// and the program fails. Each case runs in a child process of its own (a
// death test): the report ends that process, not the test program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ce/platform.h"
#include "windows.h"

#if defined(__SANITIZE_THREAD__)
#define KIT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIT_TEST_TSAN 1
#endif
#endif

#ifdef KIT_TEST_TSAN

#include <sys/wait.h>

namespace {

struct Order {
    CRITICAL_SECTION *first, *second;
};

DWORD TakeBoth(LPVOID p) {
    auto *o = static_cast<Order *>(p);
    EnterCriticalSection(o->first);
    EnterCriticalSection(o->second);
    EnterCriticalSection(o->first);  // entered again by its owner: no second lock
    LeaveCriticalSection(o->first);
    LeaveCriticalSection(o->second);
    LeaveCriticalSection(o->first);
    return 0;
}

// Boots a device without a folder, runs two threads one after the other,
// each taking both sections in the order given, and ends the process.
[[noreturn]] void TwoThreadsOneAfterTheOther(bool inverted) {
    ce::BootOptions opts;
    opts.clock = ce::ClockMode::Virtual;
    ce::Boot(opts);
    CRITICAL_SECTION a, b;
    InitializeCriticalSection(&a);
    InitializeCriticalSection(&b);
    Order ab{&a, &b}, ba{&b, &a};
    for (Order *o : {&ab, inverted ? &ba : &ab}) {
        HANDLE t = CreateThread(nullptr, 0, TakeBoth, o, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    DeleteCriticalSection(&b);
    DeleteCriticalSection(&a);
    ce::Shutdown();
    std::exit(0);  // a report turns this into the sanitizer's exit code
}

bool Failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

TEST(CriticalSectionsUnderThreadSanitizer, OppositeOrdersOnTwoThreadsFailTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TwoThreadsOneAfterTheOther(true), Failed, "ThreadSanitizer: lock-order-inversion");
    // The same two threads taking them in one order: no report, exit 0.
    EXPECT_EXIT(TwoThreadsOneAfterTheOther(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace

#endif
