/*
 * Makes a "Global\" mutex name exclusive among Linux processes by holding an flock on a file
 * derived from the name. A claim takes the lock without waiting and keeps the descriptor in a
 * table shared by the process under one mutex. Closing the descriptor releases the name, which
 * happens when the claiming emulated process exits or when the boot hook releases all.
 */
#include "host_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "ce/internal/object.h"
#include "ce/platform.h"
#include "windows.h"

namespace ce::system {

namespace {

struct Held {
    int fd = -1;
    DWORD processId = 0;
};

std::mutex g_lock;
std::map<std::u16string, Held> g_held;

void ReleaseWhere(bool all, DWORD processId) {
    std::lock_guard lk(g_lock);
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (all || it->second.processId == processId) {
            close(it->second.fd);  // drops the flock
            it = g_held.erase(it);
        } else {
            ++it;
        }
    }
}

void EnsureHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        ce::AddProcessExitHook([](DWORD pid) { ReleaseWhere(false, pid); });
        ce::kern::RegisterBootHook({50, nullptr, [] { ReleaseWhere(true, 0); }});
    });
}

// The prefix is 7 characters, so "Global\" with nothing behind it does not count.
bool IsDeviceWide(const std::u16string &name) { return name.size() > 7 && name.compare(0, 7, u"Global\\") == 0; }

}  // namespace

// "Global\My App" gives "My%0020App.lock". "%" is escaped as well, so two different names cannot
// share a file.
std::string DeviceWideMutexFile(const std::u16string &name) {
    if (!IsDeviceWide(name) || ce::CurrentBoot().root.empty()) return {};
    std::string file;
    for (char16_t c : name.substr(7)) {
        bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        if (plain) {
            file.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%04X", static_cast<unsigned>(c));
            file += hex;
        }
    }
    return (std::filesystem::path(ce::CurrentBoot().root) / ".hostlocks" / (file + ".lock")).string();
}

bool ClaimDeviceWideMutex(const char16_t *name) {
    if (!name) return true;
    const std::u16string n(name);
    const std::string path = DeviceWideMutexFile(n);
    if (path.empty()) return true;
    EnsureHooks();
    std::lock_guard lk(g_lock);
    if (g_held.count(n)) return true;  // this Linux process holds it already
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // O_CLOEXEC keeps an executed program from inheriting the descriptor, which would hold the
    // flock beyond our close.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;  // no lock file: the mutex stays local to this process
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    g_held[n] = Held{fd, GetCurrentProcessId()};
    return true;
}

}  // namespace ce::system
