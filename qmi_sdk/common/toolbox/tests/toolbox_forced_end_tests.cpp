// The program ends while one of its workers destroys a thread object whose
// thread does not stop: the worker is ended inside the destructor's wait and
// stops there; the Linux process carries on and the program's end completes.
#include <atomic>

#include "toolbox_fixture.h"

using namespace tbtest;

namespace {

class ToolboxForcedEndTest : public ToolboxTest {};

HANDLE g_never = nullptr;
std::atomic<bool> g_destroyed{false};

// Ignores its stop event.
DWORD Stubborn(void *, HANDLE) {
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

DWORD DestroysAThreadObject(LPVOID) {
    {
        CToolBoxThread t(Stubborn, nullptr, INFINITE);
        t.Start();
    }  // ~CToolBoxThread stops it: waits for the thread for ever
    g_destroyed = true;
    return 0;
}

TEST_F(ToolboxForcedEndTest, ProgramEndWhileAWorkerDestroysAThreadObject) {
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_destroyed = false;
    int code = ce::RunProcess(u"\\Windows\\Flashwright.exe", u"", [&](const std::u16string &) {
        HANDLE w = CreateThread(nullptr, 0, DestroysAThreadObject, nullptr, 0, nullptr);
        while (ce::WaitersOn(g_never) == 0) Sleep(1);
        Sleep(1);  // returns once the worker blocks too (in the destructor's wait)
        CloseHandle(w);
        return 2;
    });
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(g_destroyed) << "the ended worker went on after the destructor";
    EXPECT_EQ(ce::GetCounters().liveThreads, 0u);
    CloseHandle(g_never);
}

}  // namespace
