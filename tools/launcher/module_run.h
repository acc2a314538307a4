// A simulated module whose diagnostic port (Wanbridge's ZEQ5:) speaks the
// updater's serial protocols, kept plugged while a program runs, and a
// firmware-like image file for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace launcher {

class ModuleSession {
public:
    // `spec` is "TYPE[:MODE]": TYPE as in kit/device_ids.h, MODE app (default),
    // boothold, streaming, sahara or emergency (the empty module of the type).
    // Null (and a message) for a spec that names no module.
    static std::unique_ptr<ModuleSession> Start(const std::string &spec);
    ~ModuleSession();  // prints what the module went through, unplugs it

    struct Impl;

private:
    explicit ModuleSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Empty when `spec` names a module ModuleSession::Start can plug, else what is wrong with it.
std::string CheckModuleSpec(const std::string &spec);

// The smallest image WriteTestImage writes: its header.
inline constexpr uint32_t kSmallestTestImage = 400;
// The largest: the updater sizes an image file in 32 bits, and a size of
// 0xFFFFFFFF is what that query answers on failure.
inline constexpr uint32_t kLargestTestImage = 0xFFFFFFFE;
// Why a SIZE above kLargestTestImage is refused, for the usage message.
inline constexpr const char *kLargestTestImageReason =
    "the updater sizes an image file in 32 bits, where 4294967295 means failure";
// Writes `size` bytes (kSmallestTestImage to kLargestTestImage) at the device
// path `name`: a 400-byte header that names an "SPKG" image (at offset 268),
// then a byte pattern, a block at a time (memory stays one block whatever the
// size). Empty when written, else why not ("the folder \\x does not exist";
// a failed write also removes what was written of it).
std::string WriteTestImage(const std::string &name, uint32_t size);

}  // namespace launcher
