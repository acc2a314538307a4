#include "kit/device_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kit/program_args.h"
#include "windows.h"

namespace kit {

namespace {

// Where the run is: the first end (the run's own, or an interrupt's) wins,
// and the other waits for it.
enum class Phase { Running, Ending, Ended };

struct Run {
    std::mutex lock;
    Phase phase = Phase::Running;
    int signal = 0;  // the interrupt that came (0: none)
    RunEnd end;
    std::string program;
    std::atomic<bool> registrySaved{false};  // an interrupt's end got as far as the registry's save
};

Run &R() {
    static auto *r = new Run;
    return *r;
}

// The interrupts the run takes: those the process was not started to
// ignore (nohup's SIGHUP, SIGINT of a background job started by a script).
sigset_t Interrupts() {
    static const sigset_t taken = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaddset(&set, sig);
        }
        return set;
    }();
    return taken;
}

const char *SignalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void SayInterrupted(int sig) {
    std::printf("interrupted by %s: the run was ended and the device shut down\n", SignalName(sig));
}

void EndSteps(const RunEnd &end) {
    if (end.beforeShutdown) end.beforeShutdown();
    ce::Shutdown();
    if (end.afterShutdown) end.afterShutdown();
}

[[noreturn]] void ParkForGood() {
    for (;;) ::pause();
}

// The end of a run an interrupt ends, on a thread of its own: the run's own
// threads stop where they are and its programs end; then the run's end as
// a normal end does it, and the process ends.
[[noreturn]] void EndInterrupted(int sig) {
    RunEnd end;
    std::string program;
    {
        std::lock_guard lk(R().lock);
        end = R().end;
        program = R().program;
    }
    ce::ShutdownInterrupted(kInterruptedStatus, [&] {
        R().registrySaved = true;
        std::fprintf(stderr, "%s: %s: ending the run and shutting the device down (another interrupt ends it at once)\n",
                     program.c_str(), SignalName(sig));
        std::fflush(stderr);
        // Tests send the second interrupt into an end in progress.
        if (std::getenv("KIT_TEST_HOLD_INTERRUPTED_END")) ParkForGood();
        if (end.beforeShutdown) end.beforeShutdown();
        std::fflush(stdout);
    });
    if (end.afterShutdown) end.afterShutdown();
    SayInterrupted(sig);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(kInterruptedStatus);
}

void Say(int fd, const std::string &line) { [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size()); }

// How long an interrupt's end may take before the process ends without it
// (a thread the end stopped may hold a lock the shutdown waits on for good).
long GraceMs() {
    const char *ms = std::getenv("KIT_INTERRUPT_GRACE_MS");
    const long v = ms ? std::strtol(ms, nullptr, 10) : 0;
    return v > 0 ? v : 10000;
}

// Takes the interrupts of the whole process (every thread has them blocked).
void Watch() {
    const sigset_t set = Interrupts();
    bool ending = false;
    int first = 0;
    timespec deadline{};
    for (;;) {
        int sig = 0;
        if (!ending) {
            if (sigwait(&set, &sig) != 0) continue;
        } else {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
            if (left < 0) left = 0;
            const timespec wait{left / 1000, (left % 1000) * 1000000};
            sig = sigtimedwait(&set, nullptr, &wait);
            if (sig < 0 && errno == EINTR) continue;
            if (sig < 0) {
                // The end did not finish in time: the process ends without it.
                Say(STDERR_FILENO, R().program + ": the device's shutdown did not finish within " +
                                       std::to_string(GraceMs()) + " ms of the interrupt\n");
                Say(STDOUT_FILENO, std::string("interrupted by ") + SignalName(first) +
                                       ": the run was ended; the device did not shut down in time" +
                                       (R().registrySaved ? " (its registry was saved)\n" : "\n"));
                _exit(kInterruptedStatus);
            }
        }
        if (ending) {
            // Another interrupt: the end in progress is given up, at once.
            Say(STDERR_FILENO, "interrupted again: ended at once\n");
            _exit(kInterruptedStatus);
        }
        bool take = false;
        {
            std::lock_guard lk(R().lock);
            if (R().phase == Phase::Ended) continue;  // the run is over: nothing left to end
            R().signal = sig;
            take = R().phase == Phase::Running;
            if (take) R().phase = Phase::Ending;
        }
        ending = true;
        first = sig;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const long grace = GraceMs();
        deadline.tv_sec += grace / 1000;
        deadline.tv_nsec += (grace % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
        if (take) std::thread(EndInterrupted, sig).detach();
    }
}

}  // namespace

void CreateDeviceFolders() {
    for (const WCHAR *folder : {u"\\Windows", u"\\My Documents", u"\\Program Files", u"\\Temp"})
        CreateDirectoryW(folder, nullptr);
}

int TakeDeviceFolder(const char *program, const std::string &root) {
    const std::string path = root + "/" + kDeviceLockFile;
    // Open (and locked) for the life of the process: the system lets go
    // when the process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: device folder %s: its lock file %s cannot be made (%s)\n", program, root.c_str(),
                     kDeviceLockFile, std::strerror(errno));
        return 2;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return -1;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
        std::fprintf(stderr, "%s: device folder %s is in use by another run\n", program, root.c_str());
    else
        std::fprintf(stderr, "%s: device folder %s: its lock file %s cannot be locked (%s)\n", program, root.c_str(),
                     kDeviceLockFile, std::strerror(err));
    return 2;
}

int BootDevice(const char *program, const ce::BootOptions &opts, RunEnd end) {
    if (const int bad = PrepareDeviceFolder(program, opts.root); bad >= 0) return bad;
    if (const int bad = TakeDeviceFolder(program, opts.root); bad >= 0) return bad;
    {
        std::lock_guard lk(R().lock);
        R().end = std::move(end);
        R().program = program;
    }
    // Blocked in this thread before the device starts any: every thread
    // has them blocked, and only the watcher takes them (once the device is up).
    const sigset_t set = Interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ce::Boot(opts);
    CreateDeviceFolders();
    std::thread(Watch).detach();
    return -1;
}

int EndDevice(int status) {
    RunEnd end;
    bool interrupted;
    {
        std::lock_guard lk(R().lock);
        interrupted = R().phase != Phase::Running;
        R().phase = Phase::Ending;
        end = R().end;
    }
    // An interrupt ends the run: its end ends the process.
    if (interrupted) ParkForGood();
    EndSteps(end);
    int sig;
    {
        std::lock_guard lk(R().lock);
        R().phase = Phase::Ended;
        sig = R().signal;
    }
    if (sig == 0) return status;
    SayInterrupted(sig);
    return kInterruptedStatus;
}

}  // namespace kit
