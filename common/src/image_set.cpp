/*
 * Builds the paths of firmware image files and picks which files and which fallback folder suit a
 * module, with one shared check that turns a cut-off path into false.
 */
#include "kit/image_set.h"

#include "ce/text.h"

namespace kit::imageset {

bool IsFlatLocation(LPCWSTR location) { return location && lstrcmpiW(location, u"\\windows") == 0; }

bool LoadsFile(LPCWSTR file, bool olderProduct) { return !(olderProduct && lstrcmpiW(file, kApps) == 0); }

LPCWSTR FallbackFolder(LPCWSTR file, bool olderProduct) {
    return olderProduct && lstrcmpiW(file, kApps) != 0 ? kOlderFallbackFolder : kFallbackFolder;
}

namespace {
// _snwprintf gives a negative count for a cut text and exactly 128 when only the terminator lacks
// room; both fail, while 127 passes.
bool Fits(WCHAR *out, int n) {
    if (n < 0 || DWORD(n) >= kPathChars) {
        out[kPathChars - 1] = 0;
        return false;
    }
    return true;
}
}  // namespace

bool FormatImagePath(WCHAR *out, LPCWSTR location, DWORD index, LPCWSTR file, bool flat) {
    return Fits(out, _snwprintf(out, kPathChars, flat ? u"%s\\%d_%s" : u"%s\\%d\\%s", location, int(index), file));
}

bool FormatFallbackPath(WCHAR *out, LPCWSTR location, LPCWSTR file, bool olderProduct, bool flat) {
    return Fits(out, _snwprintf(out, kPathChars, flat ? u"%s\\%s_%s" : u"%s\\%s\\%s", location,
                                FallbackFolder(file, olderProduct), file));
}

}  // namespace kit::imageset
