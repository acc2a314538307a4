#include "kit/image_set.h"

#include "ce/text.h"

namespace kit::imageset {

bool IsFlatLocation(LPCWSTR location) { return location && lstrcmpiW(location, u"\\windows") == 0; }

bool FormatImagePath(WCHAR *out, LPCWSTR location, DWORD index, LPCWSTR file, bool flat) {
    int n = _snwprintf(out, kPathChars, flat ? u"%s\\%d_%s" : u"%s\\%d\\%s", location, int(index), file);
    if (n < 0 || DWORD(n) >= kPathChars) {
        out[kPathChars - 1] = 0;
        return false;
    }
    return true;
}

}  // namespace kit::imageset
