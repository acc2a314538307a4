// TbdLog lines per second to the log file, and the cost of a line whose class
// is switched off, each beside its anchors from the same run:
// - a written line against the file calls every line needs (WriteFile of a
//   line of the same length, and the move to the end of the file before it);
// - a filtered-out line against the alter-event poll every call makes
//   (WaitForSingleObject of an unsignalled event with no wait).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_device.h"
#include "ce/platform.h"
#include "toolboxdebug.h"

namespace {

// A device in a folder of its own (another run on the machine has its own).
struct LogDevice : kitbench::Device {
    LogDevice() : kitbench::Device("tbdbench") {}
};

template <class F>
void AsProgram(F fn) {
    ce::RunProcess(u"\\bench.exe", u"", [&](const std::u16string &) {
        fn();
        return 0;
    });
}

// Scope lines (class TBDCT_ALL_FUNCTIONS, level 2) with that class on or off.
void BM_TbdLogTraceClass(benchmark::State &state) {
    LogDevice device;
    const bool traceOn = state.range(0) != 0;
    AsProgram([&] {
        TbdInitialize(u"bench.txt", u"Bench", 0x7FFFFFFF, true);
        TbdSetTraceLevel(TBDOL_ERROR, 0);
        TbdSetClassEnable(TBDCT_ALL_FUNCTIONS, traceOn);
        int i = 0;
        for (auto _ : state) TbdLog(TBDCT_ALL_FUNCTIONS, 2, u"+ %s %d", u"CModem::Bench", i++);
        TbdClose();
    });
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(traceOn ? "trace class on (written)" : "trace class off (filtered)");
}
BENCHMARK(BM_TbdLogTraceClass)->Arg(1)->Arg(0);

// A line as the written benchmark above produces it (same length).
const char kLine[] = "Bench 11:10:38.123 12.345678 0x00000001 h : + CModem::Bench 123456\r\n";

// Anchor of a written line: the file calls of one line, with nothing formatted.
// Arg 0: WriteFile only; arg 1: move to the end of the file, then WriteFile.
void BM_AnchorLineFileCalls(benchmark::State &state) {
    LogDevice device;
    const bool seek = state.range(0) != 0;
    AsProgram([&] {
        HANDLE h = CreateFileW(u"\\anchor.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
        const DWORD n = static_cast<DWORD>(std::strlen(kLine));
        for (auto _ : state) {
            if (seek) SetFilePointer(h, 0, nullptr, FILE_END);
            DWORD done = 0;
            WriteFile(h, kLine, n, &done, nullptr);
        }
        CloseHandle(h);
    });
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(seek ? "anchor: end of file + WriteFile" : "anchor: WriteFile");
}
BENCHMARK(BM_AnchorLineFileCalls)->Arg(0)->Arg(1);

// Anchor of a filtered-out line: the alter-event poll alone.
void BM_AnchorAlterEventPoll(benchmark::State &state) {
    LogDevice device;
    AsProgram([&] {
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"ToolBoxDebug_AlterEvent_ANCHOR");
        for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(ev, 0));
        CloseHandle(ev);
    });
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("anchor: WaitForSingleObject(event, 0)");
}
BENCHMARK(BM_AnchorAlterEventPoll);

}  // namespace

BENCHMARK_MAIN();
