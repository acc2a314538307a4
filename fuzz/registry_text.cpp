// The registry's text file, as the device reads it at boot.
//
// Properties: whatever the text, the registry it leaves saves to a text that
// loads cleanly and saves to the same text again (save, load, save is
// identical); loading a text twice leaves what loading it once left (values of
// the same name are replaced, nothing is doubled).
#include <string>
#include <string_view>

#include "ce/registry.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);

    ce::registry::Clear();
    ce::registry::LoadText(text);
    const std::string first = ce::registry::SaveText();

    ce::registry::Clear();
    FUZZ_CHECK(ce::registry::LoadText(first));
    const std::string second = ce::registry::SaveText();
    FUZZ_CHECK(first == second);

    ce::registry::Clear();
    ce::registry::LoadText(text);
    ce::registry::LoadText(text);
    FUZZ_CHECK(ce::registry::SaveText() == first);

    ce::registry::Clear();
    fuzz::CheckPlatformHealthy();
    return 0;
}
