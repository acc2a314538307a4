// Flashwright's console writer.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "windows.h"

enum ConsoleKind { CONSOLE_STATUS = 0, CONSOLE_ERROR = 1, CONSOLE_PROGRESS = 2, CONSOLE_INFO = 3 };

// Prints the kind's prefix ("s:", "e:", none, "i:") and the formatted 8-bit
// text, then flushes. Prints nothing while the quiet flag is set.
void ConsolePrint(int kind, const char *format, ...);

// The quiet flag (-silent, and -v after its version line).
extern std::atomic<bool> g_bQuiet;

// Where console text goes: standard output unless a sink is set (tests, the
// launcher's transcript). An empty function restores standard output.
void SetConsoleSink(std::function<void(const std::string &)> sink);
// Reads the one character the program waits for at the end of a run.
void SetConsoleInput(std::function<int()> input);
int ConsoleReadChar();
