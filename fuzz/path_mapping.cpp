// CE paths mapped onto the device root (every file call goes through it).
//
// The root holds folders, a file, case variants of one name, a link inside
// the root, a link out of it and a dangling link. Properties: a path that
// maps lands below the root, also once every link on the way is followed;
// the mapped Linux path maps back to a CE path that maps to it again; a path
// that does not map fails with ERROR_INVALID_NAME or ERROR_ACCESS_DENIED; a
// file call that finds something only finds it below the root.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ce/files.h"
#include "ce/internal/modules.h"
#include "ce/kernel.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;  // real path of the device root

void MakeTree(const std::string &root) {
    fs::create_directories(root + "/Windows");
    fs::create_directories(root + "/Storage/fw/9x15");
    fs::create_directories(root + "/Storage/CaseName");
    fs::create_directories(root + "/Storage/casename");
    std::ofstream(root + "/Windows/registry.txt") << "; registry\n";
    std::ofstream(root + "/Storage/fw/carrier.txt") << "1,Carrier\n";
    if (symlink("../Windows", (root + "/Storage/in_link").c_str()) != 0 ||
        symlink("/", (root + "/out_link").c_str()) != 0 ||
        symlink("/nonexistent-kitfuzz", (root + "/dangling").c_str()) != 0 ||
        symlink("..", (root + "/Storage/fw/up_link").c_str()) != 0)
        FUZZ_CHECK(!"links of the fixture");
}

bool Within(const std::string &root, const std::string &p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// Bytes below 0x80 are characters; 0x80..0x8F pick a piece that matters to
// the mapping; the rest take the next two bytes as one UTF-16 unit.
std::u16string PathOf(fuzz::Reader &r) {
    static const char16_t *const kPieces[16] = {
        u"\\", u"..", u".", u"/", u"Windows", u"Storage", u"out_link", u"in_link",
        u"dangling", u"CASENAME", u"fw\\up_link", u"registry.txt", u"\xD800", u"\x00E9", u"\U0001F600", u"ZEQ5:",
    };
    std::u16string p;
    while (!r.Empty() && p.size() < 512) {
        uint8_t b = r.Byte();
        if (b < 0x80)
            p.push_back(char16_t(b));
        else if (b < 0x90)
            p += kPieces[b - 0x80];
        else
            p.push_back(char16_t(r.U16()));
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    g_root = ce::fs::RootPath();
    MakeTree(g_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const std::u16string ce = PathOf(r);

    bool ok = false;
    SetLastError(0);
    const std::string mapped = ce::fs::MapPath(ce, &ok);
    if (!ok) {
        DWORD err = GetLastError();
        FUZZ_CHECK(err == ERROR_INVALID_NAME || err == ERROR_ACCESS_DENIED);
    } else {
        FUZZ_CHECK(Within(g_root, mapped));
        FUZZ_CHECK(Within(g_root, fs::path(mapped).lexically_normal().string()) ||
                   fs::path(mapped).lexically_normal().string() == g_root + "/");
        std::error_code ec;
        fs::path real = fs::weakly_canonical(mapped, ec);
        if (!ec) FUZZ_CHECK(Within(g_root, real.string()));

        bool back = false;
        const std::u16string again = ce::fs::UnmapPath(mapped, &back);
        FUZZ_CHECK(back);
        bool ok2 = false;
        FUZZ_CHECK(ce::fs::MapPath(again, &ok2) == mapped);
        FUZZ_CHECK(ok2);
    }

    // A file call on a name without a terminator inside finds things only
    // below the root: what it found is what the name maps to (trailing
    // separators aside, which name the same folder).
    if (ce.find(u'\0') == std::u16string::npos && !ce::fs::IsDeviceName(ce)) {
        DWORD attrs = GetFileAttributesW(ce.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) {
            std::u16string name = ce;
            while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
            bool found = false;
            const std::string target = ce::fs::MapPath(name.empty() ? u"\\" : name, &found);
            FUZZ_CHECK(found);
            FUZZ_CHECK(Within(g_root, target));
            std::error_code ec;
            FUZZ_CHECK(fs::exists(target, ec));
        }
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}
