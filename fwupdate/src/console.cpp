/*
 * Writes formatted console text and reads single characters, through replaceable functions or the
 * standard streams. One mutex guards both functions, while the quiet flag is atomic and checked
 * without it.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

std::atomic<bool> g_bQuiet{false};

namespace {
std::mutex g_sinkLock;
std::function<void(const std::string &)> g_sink;
std::function<int()> g_input;
}  // namespace

void SetConsoleSink(std::function<void(const std::string &)> sink) {
    std::lock_guard lk(g_sinkLock);
    g_sink = std::move(sink);
}

void SetConsoleInput(std::function<int()> input) {
    std::lock_guard lk(g_sinkLock);
    g_input = std::move(input);
}

int ConsoleReadChar() {
    std::function<int()> in;
    {
        // Copied under the lock but called after its release, so a wait for a key does not block
        // printing.
        std::lock_guard lk(g_sinkLock);
        in = g_input;
    }
    return in ? in() : std::getchar();
}

void ConsolePrint(int kind, const char *format, ...) {
    if (g_bQuiet.load()) return;
    std::string text;
    switch (kind) {
    case CONSOLE_STATUS: text = "s:"; break;
    case CONSOLE_ERROR: text = "e:"; break;
    case CONSOLE_INFO: text = "i:"; break;
    default: break;
    }
    char buf[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the full length wanted, so text of 3000 bytes is clipped to the 2047 that
    // fit.
    if (n > 0) text.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    std::lock_guard lk(g_sinkLock);
    // The sink runs with the lock held, so it must not print or set a sink itself.
    if (g_sink) {
        g_sink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}
