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
// Writes `size` bytes (at least kSmallestTestImage) at the device path
// `name`: a 400-byte header that names an "SPKG" image (at offset 268), then
// a byte pattern. Empty when written, else why not ("the folder \\x does not
// exist").
std::string WriteTestImage(const std::string &name, uint32_t size);

}  // namespace launcher
