/*
 * Overwrites the simulated module's PIN, PUK and service programming code with the built-in texts
 * kept in the settings, leaving the rest of its state as it was.
 */
#include "default_card.h"

#include <string>

#include "kit/sim/ulvo_module.h"
#include "settings.h"

namespace apxrig {

namespace {
std::string BuiltIn(apx::Secret id) {
    std::string text;
    // Each character is cut to one byte, so a default comes through intact only if all its
    // characters fit in one.
    for (const WCHAR *c = apx::SecretDefaultInfo(id).builtIn; *c; ++c) text.push_back(static_cast<char>(*c));
    return text;
}
}  // namespace

void SetDefaultCard(kit::sim::ulvo::UlvoState &state) {
    state.pin = BuiltIn(apx::Secret::Pin);
    state.puk = BuiltIn(apx::Secret::Puk);
    state.spc = BuiltIn(apx::Secret::Spc);
}

}  // namespace apxrig
