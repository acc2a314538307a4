// TbdLog lines per second to the log file, with the trace class on and off.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ce/platform.h"
#include "toolboxdebug.h"

namespace {

class LogDevice {
public:
    LogDevice() {
        root_ = (std::filesystem::temp_directory_path() / "tbdbench").string();
        std::filesystem::remove_all(root_);
        ce::BootOptions opts;
        opts.root = root_;
        ce::Boot(opts);
    }
    ~LogDevice() {
        ce::Shutdown();
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

// Scope lines (class TBDCT_ALL_FUNCTIONS, level 2) with that class on or off.
void BM_TbdLogTraceClass(benchmark::State &state) {
    LogDevice device;
    const bool traceOn = state.range(0) != 0;
    ce::RunProcess(u"\\bench.exe", u"", [&](const std::u16string &) {
        TbdInitialize(u"bench.txt", u"Bench", 0x7FFFFFFF, true);
        TbdSetTraceLevel(TBDOL_ERROR, 0);
        TbdSetClassEnable(TBDCT_ALL_FUNCTIONS, traceOn);
        int i = 0;
        for (auto _ : state) TbdLog(TBDCT_ALL_FUNCTIONS, 2, u"+ %s %d", u"CModem::Bench", i++);
        TbdClose();
        return 0;
    });
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(traceOn ? "trace class on (written)" : "trace class off (filtered)");
}
BENCHMARK(BM_TbdLogTraceClass)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
