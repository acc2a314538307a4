// The device root and the mapping of CE paths onto it.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "fs_internal.h"

namespace ce::fs {

namespace {

// Guards g_root. Readers go through Root(), which copies the string under the lock, so a path
// operation keeps one consistent root even if boot or shutdown changes it meanwhile.
std::mutex g_rootMu;
std::string g_root;  // real path of the device root, no trailing slash

std::atomic<DeviceOpenHook> g_deviceHook{nullptr};

std::string Root() {
    std::lock_guard<std::mutex> lk(g_rootMu);
    return g_root;
}

// Plain text comparison, so both paths must already be normalised. The '/' test stops a sibling
// from matching: with root "/srv/dev", "/srv/dev/a" is inside but "/srv/dev2" is not.
bool Within(const std::string &root, const std::string &p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

bool BadChar(char16_t c, bool allowWild) {
    if (c < 0x20) return true;
    switch (c) {
        case u'<': case u'>': case u':': case u'"': case u'|':
            return true;
        case u'*': case u'?':
            return !allowWild;
        default:
            return false;
    }
}

}  // namespace

DeviceOpenHook CurrentDeviceHook() { return g_deviceHook.load(); }

DeviceOpenHook SetDeviceOpenHook(DeviceOpenHook hook) { return g_deviceHook.exchange(hook); }

// For "COM1:" the loops stop at i = 4, and 4 + 1 equals the size, so the colon must be the last
// character. "COM:" fails for lack of a digit; "COM1" fails the size test before name[i] is read.
bool IsDeviceName(std::u16string_view name) {
    size_t i = 0, letters = 0, digits = 0;
    while (i < name.size() && ((name[i] >= u'A' && name[i] <= u'Z') || (name[i] >= u'a' && name[i] <= u'z'))) {
        ++i;
        ++letters;
    }
    while (i < name.size() && name[i] >= u'0' && name[i] <= u'9') {
        ++i;
        ++digits;
    }
    return letters >= 3 && digits >= 1 && i + 1 == name.size() && name[i] == u':';
}

// realpath follows every link, so the comparison is made on the final target. A missing file or a
// dangling link makes it fail and counts as outside.
bool InsideRoot(const std::string &linuxPath) {
    std::string root = Root();
    if (root.empty()) return false;
    char buf[PATH_MAX];
    if (!realpath(linuxPath.c_str(), buf)) return false;
    return Within(root, buf);
}

// Finds the on-disk spelling of one path component. An empty result with *refused false means no
// such entry; with *refused true, entries exist but each is a link that InsideRoot rejects.
std::string MatchEntry(const std::string &dir, const std::string &name, bool *refused) {
    *refused = false;
    auto usable = [&](const std::string &entry) {
        std::string full = dir + "/" + entry;
        struct stat st;
        // lstat looks at the link itself, so only links pay for the realpath check.
        if (lstat(full.c_str(), &st) != 0) return false;
        return !S_ISLNK(st.st_mode) || InsideRoot(full);
    };
    {
        // An exact spelling wins over case variants, and saves the folder scan. If it is an
        // unusable link the search ends here, without trying the variants.
        std::string full = dir + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) == 0) {
            if (usable(name)) return name;
            *refused = true;
            return {};
        }
    }
    std::u16string want;
    if (!Utf8ToUtf16(name, &want)) return {};
    DIR *d = opendir(dir.c_str());
    if (!d) return {};
    std::vector<std::string> hits;
    while (dirent *e = readdir(d)) {
        std::u16string have;
        if (Utf8ToUtf16(e->d_name, &have) && EqualNoCase(have, want)) hits.push_back(e->d_name);
    }
    closedir(d);
    std::sort(hits.begin(), hits.end());  // several case variants: always the same one
    for (auto &h : hits)
        if (usable(h)) return h;
    *refused = !hits.empty();
    return {};
}

// Splits the path into components, then walks them from the root, replacing each with its on-disk
// spelling. A missing component is no error: the rest is appended as given and out->exists stays
// false, so callers can create the target.
DWORD Resolve(std::u16string_view cePath, Resolved *out, bool allowWild) {
    *out = Resolved{};
    std::string root = Root();
    if (root.empty()) return ERROR_NOT_READY;
    // Device paths start with a backslash; one that starts with '/' is a
    // Linux path and is refused rather than taken as a folder of the device.
    if (!cePath.empty() && cePath[0] == u'/') return ERROR_INVALID_NAME;
    std::vector<std::string> parts;
    std::u16string cur;
    for (size_t i = 0; i <= cePath.size(); ++i) {
        // A separator is supplied after the last character so that the final component is flushed
        // by the same branch as the others.
        char16_t c = i < cePath.size() ? cePath[i] : u'\\';
        if (c == u'\\' || c == u'/') {
            if (cur == u"..") return ERROR_INVALID_NAME;
            if (!cur.empty() && cur != u".") {
                std::string utf8;
                if (!Utf16ToUtf8(cur, &utf8)) return ERROR_INVALID_NAME;
                parts.push_back(std::move(utf8));
            }
            cur.clear();
            continue;
        }
        if (c == 0 || BadChar(c, allowWild)) return ERROR_INVALID_NAME;
        cur.push_back(c);
    }
    std::string path = root;
    if (parts.empty()) {
        out->path = root;
        out->parent = root;
        out->isRoot = true;
        out->parentExists = true;
        out->exists = stat(root.c_str(), &out->st) == 0;
        return 0;
    }
    // Once a component is missing or is not a folder, later ones are no longer looked up. For
    // "\a\b\c" with only "a" present, parent ends in "a/b" and parentExists is false.
    bool dirExists = true;  // `path` is an existing folder
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string name = parts[i];
        bool found = false;
        if (dirExists) {
            bool refused = false;
            std::string match = MatchEntry(path, name, &refused);
            // Present but unusable: a link that leads out of the root (or nowhere).
            if (refused) return ERROR_ACCESS_DENIED;
            if (!match.empty()) {
                name = match;
                found = true;
            }
        }
        if (last) {
            // Taken before the name is appended to path. lastGiven keeps the caller's spelling,
            // while path gets the one on disk.
            out->parent = path;
            out->parentExists = dirExists;
            out->lastGiven = parts[i];
        }
        path += "/" + name;
        if (found) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) return ERROR_ACCESS_DENIED;
            if (last) {
                out->exists = true;
                out->st = st;
            }
            dirExists = S_ISDIR(st.st_mode);
        } else {
            dirExists = false;
        }
    }
    out->path = path;
    out->trailingSeparator = cePath.back() == u'\\' || cePath.back() == u'/';
    // "\foo.txt\" names a folder, so it is refused when foo.txt is an existing file.
    if (out->trailingSeparator && out->exists && !S_ISDIR(out->st.st_mode)) return ERROR_INVALID_NAME;
    return 0;
}

std::string MapPath(std::u16string_view cePath, bool *ok) {
    Resolved r;
    DWORD err = Resolve(cePath, &r);
    if (ok) *ok = err == 0;
    if (err) {
        SetLastError(err);
        return {};
    }
    return r.path;
}

// Works on the text alone: the file need not exist and links are not followed. With root
// "/srv/dev", "/srv/dev/Windows/a.txt" gives "\Windows\a.txt", and the root itself gives "\".
std::u16string UnmapPath(const std::string &linuxPath, bool *ok) {
    if (ok) *ok = false;
    std::string root = Root();
    if (root.empty()) return {};
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(linuxPath, ec);
    if (ec) return {};
    // Folding ".." must come before Within, or "/srv/dev/../x" would pass the prefix test.
    std::string norm = p.lexically_normal().string();
    while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    if (!Within(root, norm)) return {};
    std::u16string out;
    if (!Utf8ToUtf16(norm.substr(root.size()), &out)) return {};
    std::replace(out.begin(), out.end(), u'/', u'\\');
    if (out.empty()) out.push_back(u'\\');
    if (ok) *ok = true;
    return out;
}

std::string RootPath() { return Root(); }

void OnBoot(const BootOptions &opts) {
    std::error_code ec;
    // The folder must exist before realpath can resolve it. If either step fails g_root ends up
    // empty, and Resolve then answers ERROR_NOT_READY.
    std::filesystem::create_directories(opts.root, ec);
    char buf[PATH_MAX];
    std::string real = realpath(opts.root.c_str(), buf) ? std::string(buf) : std::string();
    std::lock_guard<std::mutex> lk(g_rootMu);
    g_root = real;
}

void OnShutdown() {
    // Runs before g_rootMu is taken, so the views are released without holding the lock and while
    // the root is still set.
    ReleaseAllViews();
    std::lock_guard<std::mutex> lk(g_rootMu);
    g_root.clear();
}

namespace {
kern::BootHookRegistrar g_bootHook{{10, [] { OnBoot(CurrentBoot()); }, [] { OnShutdown(); }}};
}

}  // namespace ce::fs
