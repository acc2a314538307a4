// The library's threads belong to the program that connected: when the
// module leaves just as that program ends, its receiver thread is stopped by
// the platform right after it learnt of the removal. Nothing of the library
// may be left locked or half-owned by the ended program: another program
// connects, calls and hears the module's removal afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "device_fixture.h"
#include "kit/sim/ulvo_wire.h"

namespace kit::sim::ulvo {
namespace {

// A module that answers every request with status 0 and no output written.
struct Script {
    std::mutex m;
    std::deque<std::vector<uint8_t>> answers;
    bool closed = false;
    bool leave = false;  // the module leaves once the answers were taken
    HANDLE ready = nullptr;
    DWORD endingProcess = 0;          // the program whose end the module's leaving meets
    std::atomic<bool> ended{false};   // its end was told (process-exit hooks run)
    std::atomic<int> left{0};         // times the receiver was told the module left
    std::atomic<bool> leaving{false};  // the receiver waits for the program's end (no platform call)
};

class ScriptedTransport : public Transport {
public:
    explicit ScriptedTransport(Script *s) : s_(s) {}
    bool Open() override { return true; }
    bool Send(const std::vector<uint8_t> &bytes) override {
        Sdu req;
        if (!DecodeSdu(bytes.data(), bytes.size(), &req)) return false;
        Sdu a;
        a.flags = 0x02;
        a.txId = req.txId;
        a.msgId = req.msgId;
        std::vector<uint8_t> len, out;
        PutU32(len, 5);
        PutU32(out, 0);  // status
        PutU8(out, 0);   // an output (if any) not written
        a.tlvs = {{0x02, {0, 0, 0, 0}}, {0x10, len}, {0x11, out}};
        {
            std::lock_guard lk(s_->m);
            s_->answers.push_back(EncodeSdu(a));
        }
        SetEvent(s_->ready);
        return true;
    }
    int Receive(std::vector<uint8_t> *sdu) override {
        for (;;) {
            bool leave;
            {
                std::lock_guard lk(s_->m);
                if (s_->closed) return -1;
                if (!s_->answers.empty()) {
                    *sdu = std::move(s_->answers.front());
                    s_->answers.pop_front();
                    return 1;
                }
                leave = s_->leave;
            }
            if (leave) {
                // The module leaves exactly as the program ends: the
                // receiver makes no platform call until the platform told
                // the program's threads to stop, so its next one stops it.
                s_->leaving = true;
                while (!s_->ended.load() && !Closed()) std::this_thread::yield();
                ++s_->left;
                return -1;
            }
            WaitForSingleObject(s_->ready, INFINITE);
        }
    }
    void Close() override {
        {
            std::lock_guard lk(s_->m);
            s_->closed = true;
        }
        SetEvent(s_->ready);
    }

private:
    bool Closed() {
        std::lock_guard lk(s_->m);
        return s_->closed;
    }
    Script *s_;
};

Script *g_script = nullptr;
std::atomic<ULONG> g_removal{0};
HANDLE g_removed = nullptr;
HMODULE g_api = nullptr;

Transport *MakeScripted(void *) {
    std::lock_guard lk(g_script->m);
    g_script->closed = false;
    return new ScriptedTransport(g_script);
}

void Removal(ULONG code) {
    g_removal = code;
    SetEvent(g_removed);
}

template <class F>
F Fn(const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressA(g_api, name)));
}

class UlvoProcessEndTest : public ce::testing::DeviceTest {};

TEST_F(UlvoProcessEndTest, ModuleLeavingAsTheConnectedProgramEndsLeavesTheLibraryUsable) {
    Script script;
    script.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_removed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_script = &script;
    // Told after the platform marked the ending program's threads to stop.
    ce::AddProcessExitHook([&script](DWORD pid) {
        if (g_script == &script && pid == script.endingProcess) script.ended = true;
    });
    g_api = LoadLibraryW(u"UlvoApi.dll");
    ASSERT_NE(g_api, nullptr);
    Fn<void (*)(MakeTransport, void *)>("UlvoSimSetTransport")(MakeScripted, nullptr);

    // A program connects, registers for removal and ends; the module leaves as it ends.
    HANDLE program = ce::StartProcess(u"\\Windows\\ending.exe", u"", [&script](const std::u16string &) {
        script.endingProcess = GetCurrentProcessId();
        if (Fn<ULONG (*)()>("DUZAZOConnect")() != 0) return 1;
        if (Fn<ULONG (*)(void (*)(ULONG))>("ZeqSetDeviceRemovalCallback")(Removal) != 0) return 2;
        {
            std::lock_guard lk(script.m);
            script.leave = true;
        }
        SetEvent(script.ready);
        while (!script.leaving.load()) std::this_thread::yield();  // no platform call: the clock waits for the spinner
        return 0;
    });
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(WaitForSingleObject(program, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(program, &code);
    CloseHandle(program);
    ASSERT_EQ(code, 0u);
    EXPECT_TRUE(script.ended.load());
    // The ended program's receiver learnt of the removal (its next platform call stops it).
    for (int i = 0; i < 100000 && script.left.load() == 0; ++i) Sleep(1);
    ASSERT_EQ(script.left.load(), 1);
    EXPECT_EQ(g_removal.load(), 0u);  // the ended program's handler is not called

    // The next program (the test) connects, calls and hears the next removal.
    {
        std::lock_guard lk(script.m);
        script.leave = false;
        script.answers.clear();
    }
    script.endingProcess = 0;
    script.ended = false;
    ASSERT_EQ(Fn<ULONG (*)()>("DUZAZOConnect")(), 0u);
    ASSERT_EQ(Fn<ULONG (*)(void (*)(ULONG))>("ZeqSetDeviceRemovalCallback")(Removal), 0u);
    ULONG sar = 7;
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetRfSarState")(&sar), 0u);
    {
        std::lock_guard lk(script.m);
        script.leave = true;
    }
    script.ended = true;  // the module leaves at once this time
    SetEvent(script.ready);
    ASSERT_EQ(WaitForSingleObject(g_removed, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(g_removal.load(), kRemovalCode);
    EXPECT_EQ(Fn<ULONG (*)()>("DUZAZODisconnect")(), kStatusDeviceGone);  // the module is gone

    FreeLibrary(g_api);
    g_api = nullptr;
    g_script = nullptr;
    CloseHandle(g_removed);
    CloseHandle(script.ready);
}

}  // namespace
}  // namespace kit::sim::ulvo
