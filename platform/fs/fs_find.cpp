// FindFirstFileW / FindNextFileW / FindClose: a snapshot of the matching
// entries of one folder, sorted by name without regard to case.
#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "fs_internal.h"

namespace ce::fs {

namespace {

// Reads a whole folder at the first call and then hands the results out one by one. FindFirstFileW
// splits the path into folder and pattern, keeps the entries that pass PatternMatches and
// FillEntry, sorts them and stores them in a FindObject behind the returned handle. FindNextFileW
// steps through that stored list under the object's mutex, so threads sharing a handle get
// different entries. Changes made to the folder after the first call do not show up in a running
// search.
class FindObject : public kern::Object {
public:
    kern::ObjectKind Kind() const override { return kern::ObjectKind::FindFile; }
    std::mutex mu;
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

// '*' matches any run of characters, '?' exactly one; letters without regard to case.
bool WildMatch(std::u16string_view pat, std::u16string_view name) {
    size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == u'?' || FoldCase(pat[p]) == FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == u'*') {
            // Remembers the star and where its run starts, at first as an empty run. When a later
            // character fails to match, the run grows by one and matching resumes just after the
            // star. For "*ab" against "aab", the 'b' fails at the second 'a', the run becomes "a",
            // and "ab" then matches the rest. Going back to the latest star is enough, so no
            // recursion is needed.
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == u'*') ++p;
    return p == pat.size();
}

// The second try appends a dot to a dotless name: "read.*" fails on "read" but matches "read.",
// while "readme." still fails.
bool PatternMatches(std::u16string_view pat, std::u16string_view name) {
    if (WildMatch(pat, name)) return true;
    // "*.*" and "x*.*" also match names without a dot, as on the platform.
    if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*" && name.find(u'.') == std::u16string_view::npos)
        return WildMatch(pat, std::u16string(name) + u".");
    return false;
}

// Returns false for an entry the listing should leave out, and the caller then skips it without an
// error.
bool FillEntry(const std::string &dir, const std::string &name, WIN32_FIND_DATAW *fd) {
    std::u16string wide;
    // The name must leave room for its terminator in cFileName, so MAX_PATH - 1 units is the
    // longest accepted.
    if (!Utf8ToUtf16(name, &wide) || wide.size() >= MAX_PATH) return false;
    std::string full = dir + "/" + name;
    struct stat lst, st;
    if (lstat(full.c_str(), &lst) != 0) return false;
    // lstat sees the link itself, so one leading out of the root is dropped before stat follows
    // it. The data reported below is that of the link's target; a dangling link fails at stat.
    if (S_ISLNK(lst.st_mode) && !InsideRoot(full)) return false;
    if (stat(full.c_str(), &st) != 0) return false;
    std::memset(fd, 0, sizeof *fd);
    fd->dwFileAttributes = AttributesOf(st);
    // struct stat has no creation time, so the modification time stands in for it.
    fd->ftCreationTime = ToFileTime(st.st_mtim);
    fd->ftLastAccessTime = ToFileTime(st.st_atim);
    fd->ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        // A 5 GiB file (0x140000000 bytes) gives high 1 and low 0x40000000. Folders keep the zero
        // size left by memset.
        fd->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
        fd->nFileSizeLow = DWORD(uint64_t(st.st_size));
    }
    fd->dwOID = DWORD(st.st_ino);
    std::memcpy(fd->cFileName, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace

}  // namespace ce::fs

using namespace ce::fs;

extern "C" {

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view full(lpFileName);
    // "\Windows\*.exe" splits into folder "\Windows" and pattern "*.exe". A path ending in a
    // separator leaves an empty pattern and fails below with ERROR_FILE_NOT_FOUND.
    size_t cut = full.find_last_of(u"\\/");
    std::u16string_view folder = cut == std::u16string_view::npos ? std::u16string_view() : full.substr(0, cut);
    std::u16string_view pattern = cut == std::u16string_view::npos ? full : full.substr(cut + 1);
    if (pattern.empty() || pattern == u"." || pattern == u"..") {
        SetLastError(pattern == u".." ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    for (char16_t c : pattern) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
    }
    Resolved dir;
    // Resolve is called without allowWild, so wildcards are meant for the last component alone.
    if (DWORD e = Resolve(folder, &dir)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    if (!dir.exists || !S_ISDIR(dir.st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FindObject>();
    if (DIR *d = opendir(dir.path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::u16string wide;
            if (!Utf8ToUtf16(name, &wide) || !PatternMatches(pattern, wide)) continue;
            WIN32_FIND_DATAW fd;
            if (FillEntry(dir.path, name, &fd)) obj->entries.push_back(fd);
        }
        closedir(d);
    }
    // Linux folders can hold names that differ in case alone, such as "A" and "a". When the folded
    // names are equal up to the terminator, the exact code units decide, which keeps the order
    // fixed whatever order readdir gave.
    std::sort(obj->entries.begin(), obj->entries.end(), [](const WIN32_FIND_DATAW &a, const WIN32_FIND_DATAW &b) {
        for (size_t i = 0;; ++i) {
            char16_t x = FoldCase(a.cFileName[i]), y = FoldCase(b.cFileName[i]);
            if (x != y) return x < y;
            if (!x) return std::u16string_view(a.cFileName) < std::u16string_view(b.cFileName);
        }
    });
    // A folder that could not be opened also ends up here, as an empty list.
    if (obj->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = obj->entries[0];
    // Entry 0 has just been handed out. No lock is needed yet, because other threads can't reach
    // the object before InsertHandle publishes it.
    obj->next = 1;
    HANDLE h = ce::kern::InsertHandle(obj);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(NO_ERROR);
    return h;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto obj = hFindFile && hFindFile != INVALID_HANDLE_VALUE ? ce::kern::LookupAs<FindObject>(hFindFile) : nullptr;
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lk(obj->mu);
    // `next` stays at the end, so further calls keep failing with ERROR_NO_MORE_FILES and leave
    // the caller's buffer untouched.
    if (obj->next >= obj->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = obj->entries[obj->next++];
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    // The typed lookup comes first so that a handle to another kind of object is refused instead
    // of being closed here.
    auto obj = hFindFile && hFindFile != INVALID_HANDLE_VALUE ? ce::kern::LookupAs<FindObject>(hFindFile) : nullptr;
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ce::kern::RemoveHandle(hFindFile) ? TRUE : FALSE;
}

}  // extern "C"
