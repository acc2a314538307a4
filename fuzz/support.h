// Shared by the fuzz programs: a device booted once per run, property checks
// that stop the run (libFuzzer then keeps the input), and small readers of
// the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce/platform.h"

namespace fuzz {

// Prints the broken property and aborts, so libFuzzer saves the input.
[[noreturn]] void Fail(const char *file, int line, const char *what);

#define FUZZ_CHECK(cond)                                   \
    do {                                                   \
        if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond); \
    } while (0)

// Boots a device in a fresh temporary root (virtual clock, registry in
// memory) for the whole run; shut down and removed at exit. Returns the root.
const std::string &BootOnce(ce::ClockMode clock = ce::ClockMode::Virtual);

// The LLVMFuzzerInitialize of a target that needs only the booted device.
#define FUZZ_INITIALIZE_WITH_DEVICE()                        \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) { \
        ::fuzz::BootOnce();                                \
        return 0;                                          \
    }

// The platform reported no misuse and ended no thread by force.
void CheckPlatformHealthy();

// Reads the fuzzer's bytes front to back; past the end it yields zeros.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return i_ >= n_; }
    size_t Left() const { return i_ < n_ ? n_ - i_ : 0; }
    uint8_t Byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint16_t U16() {
        uint16_t lo = Byte();
        return uint16_t(lo | Byte() << 8);
    }
    // Up to `n` bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t n) {
        if (n > Left()) n = Left();
        std::vector<uint8_t> v(p_ + i_, p_ + i_ + n);
        i_ += n;
        return v;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

// Length-prefixed chunks (u16 little-endian length, then the bytes), the
// form the seeds of the transfer-based targets use. A length of 0 stands for
// an empty chunk; the last chunk may be cut short.
std::vector<std::vector<uint8_t>> Chunks(Reader &r, size_t maxChunk, size_t maxChunks);

}  // namespace fuzz
