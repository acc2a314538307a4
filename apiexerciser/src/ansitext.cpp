// 8-bit text of a whole parameter (ansitext.h).
#include "ansitext.h"

namespace apx {

std::vector<CHAR> AnsiWhole(const CString &value) {
    const int need = WideCharToMultiByte(CP_ACP, 0, value.GetString(), -1, nullptr, 0, nullptr, nullptr);
    std::vector<CHAR> text(need > 0 ? static_cast<size_t>(need) : 1, 0);
    if (need > 0) WideCharToMultiByte(CP_ACP, 0, value.GetString(), -1, text.data(), need, nullptr, nullptr);
    text.back() = 0;
    return text;
}

}  // namespace apx
