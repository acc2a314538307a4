/*
 * Boots one device per process under a temporary root and ends the run on a broken property;
 * g_root links the two, as both ways out, Fail and AtExit, delete the directory it names.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzz {

namespace {
std::string g_root;
}  // namespace

void Fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "\n*** property broken at %s:%d: %s\n", file, line, what);
    // The run ends without its exit handlers: take the temporary root away here.
    std::error_code ec;
    // Empty in a target that never boots a device, or when mkdtemp itself failed.
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
    std::abort();
}

namespace {

void AtExit() {
    if (ce::IsBooted()) ce::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}
}  // namespace

const std::string &BootOnce(ce::ClockMode clock) {
    // A non-empty root marks the device as booted, so a later call's clock is ignored.
    if (!g_root.empty()) return g_root;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kitfuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Fail(__FILE__, __LINE__, "mkdtemp");
    g_root = tmpl;
    ce::BootOptions opts;
    opts.root = g_root;
    opts.clock = clock;
    ce::Boot(opts);
    std::atexit(AtExit);
    return g_root;
}

void CheckPlatformHealthy() {
    ce::Counters c = ce::GetCounters();
    FUZZ_CHECK(c.platformFaults == 0);
    FUZZ_CHECK(c.forcedTerminations == 0);
}

std::vector<std::vector<uint8_t>> Chunks(Reader &r, size_t maxChunk, size_t maxChunks) {
    std::vector<std::vector<uint8_t>> out;
    while (!r.Empty() && out.size() < maxChunks) {
        size_t n = r.U16();
        // Bytes beyond the cap are not skipped: with a cap of 2048, a length of 3000 takes 2048
        // bytes and the next two are read as a new length.
        if (n > maxChunk) n = maxChunk;
        out.push_back(r.Bytes(n));
    }
    return out;
}

}  // namespace fuzz
