// The registry: a tree of keys in memory, guarded by one mutex (registry
// calls never block), handles through the kernel's handle table, and a
// readable text file for persistence (see registry_text.cpp).
#include "registry_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "ce/registry.h"

namespace ce::registry {

namespace {

// Implements the registry calls over a tree of nodes in memory, with its text form saved to and
// loaded from a file. A call splits the path, looks up the handle's object before taking the
// registry lock, resolves it to a live node under the lock, and then reads or changes that node.
// Deleted nodes are marked, and handles still open on them get an error instead of reaching a
// detached tree. Boot replaces the tree and loads the file, keeping the original aside if it did
// not load cleanly; shutdown saves before it empties the tree. File writing happens outside the
// lock, from a text formatted under it.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr const char *kKeptAsideSuffix = ".bad";

// Everything here is guarded by mu. The roots stay null until first needed, so code that reads
// them goes through EnsureRootsLocked or ResetRootsLocked first.
struct State {
    std::mutex mu;
    std::shared_ptr<Node> roots[kRootCount];
    std::string file;  // Linux path of the registry file ("" = none)
    std::vector<std::string> bootDropped;  // lines of the registry file the last boot could not read
    std::string keptAside;                 // where that boot kept the original file ("" = nowhere)
    // Held by shared pointer so that a call can keep the hook alive while it runs unlocked, even
    // if SetWriteFailure replaces it meanwhile.
    std::shared_ptr<const WriteFailure> writeFailure;  // test hook (SetWriteFailure)
};

State &S() {
    static State *s = new State;  // outlives every static destructor that may still close keys
    return *s;
}

// Marks the old trees before replacing them, so a handle opened earlier answers ERROR_KEY_DELETED
// and cannot write into a tree that is no longer saved.
void ResetRootsLocked(State &s) {
    for (int i = 0; i < kRootCount; ++i)
        if (s.roots[i]) MarkDeleted(*s.roots[i]);
    NewRoots(s.roots);
}

// Lets predefined keys work before the boot hook has run. The first root stands for all of them,
// as they are replaced together.
void EnsureRootsLocked(State &s) {
    if (!s.roots[0]) ResetRootsLocked(s);
}

// What an opened key handle refers to. It shares ownership of the node, so a deleted key's node
// stays valid memory until the last handle to it is closed.
class KeyObject : public kern::Object {
public:
    KeyObject(std::shared_ptr<Node> n, int r, std::u16string p) : node(std::move(n)), root(r), path(std::move(p)) {}
    kern::ObjectKind Kind() const override { return kern::ObjectKind::RegistryKey; }
    std::shared_ptr<Node> node;
    int root;            // index of its predefined root
    std::u16string path;  // below the root, names as first written ("" = the root itself)
};

// Returns -1 for anything that is not a predefined root. The macros go through a signed 32-bit
// value, so a 64-bit handle may arrive sign-extended or not: 0xFFFFFFFF80000002 and 0x80000002
// both give index 2.
int PredefinedIndex(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    uint64_t hi = static_cast<uint64_t>(v) >> 32;
    if (hi != 0 && hi != 0xFFFFFFFFu) return -1;
    uint32_t lo = static_cast<uint32_t>(v);
    if (lo >= 0x80000000u && lo < 0x80000000u + kRootCount) return static_cast<int>(lo - 0x80000000u);
    return -1;
}

// The predefined handle of root `index`, as the HKEY_ macros make it.
HKEY PredefinedHandle(int index) { return (HKEY)(ULONG_PTR)((LONG)(0x80000000u + unsigned(index))); }

// Resolves a key handle to its node. Registry lock held.
LONG NodeOf(State &s, HKEY h, std::shared_ptr<Node> *out, const std::shared_ptr<KeyObject> &obj) {
    // Predefined roots need no object and are never reported as deleted, because the current root
    // is fetched at each call.
    int root = PredefinedIndex(h);
    if (root >= 0) {
        EnsureRootsLocked(s);
        *out = s.roots[root];
        return ERROR_SUCCESS;
    }
    if (!obj) return ERROR_INVALID_HANDLE;
    // The handle is still good, only its key is gone; RegCloseKey still accepts it.
    if (obj->node->deleted) return ERROR_KEY_DELETED;
    *out = obj->node;
    return ERROR_SUCCESS;
}

// Looks the handle's object up outside the registry lock (the handle table
// has its own lock).
std::shared_ptr<KeyObject> KeyObj(HKEY h) {
    if (PredefinedIndex(h) >= 0 || h == nullptr) return nullptr;
    // Registry functions report through their return value, so the thread's last error is put back
    // after the lookup.
    DWORD saved = GetLastError();
    auto obj = kern::LookupAs<KeyObject>(reinterpret_cast<HANDLE>(h));
    SetLastError(saved);
    return obj;
}

// Splits a sub-key path on backslashes, ignoring empty components.
LONG SplitPath(LPCWSTR path, std::vector<std::u16string> *parts) {
    // A null path gives no parts, which callers take as the key itself. A path such as "\A\\B\"
    // gives A and B.
    parts->clear();
    if (!path) return ERROR_SUCCESS;
    std::u16string cur;
    for (const char16_t *p = path;; ++p) {
        if (*p == u'\\' || *p == 0) {
            if (!cur.empty()) {
                std::string utf8;  // must be writable to the registry file
                // A name over 255 units, or one with no UTF-8 form such as a lone surrogate, fails
                // the whole path. This is checked before any key is created, so a bad path leaves
                // no half-made branch.
                if (cur.size() > kMaxKeyNameChars || !fs::Utf16ToUtf8(cur, &utf8)) return ERROR_INVALID_PARAMETER;
                parts->push_back(std::move(cur));
                // A moved-from string has no specified content, so it is cleared before the next
                // part is collected.
                cur.clear();
            }
            if (*p == 0) break;
            continue;
        }
        // Control characters are refused wherever they stand in the path.
        if (*p < 0x20) return ERROR_INVALID_PARAMETER;
        cur.push_back(*p);
    }
    return ERROR_SUCCESS;
}

// A null value name and an empty one mean the same value, the one stored under the empty name.
std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// The root index and path of the key a handle names (the handle's object,
// or a predefined root).
int RootOf(HKEY h, const std::shared_ptr<KeyObject> &obj) { return obj ? obj->root : PredefinedIndex(h); }
// A predefined root has no object and sits at the empty path.
std::u16string PathOf(const std::shared_ptr<KeyObject> &obj) { return obj ? obj->path : std::u16string(); }

// Appends the names of the keys `parts` names below `from` (all present) to
// `path`. Registry lock held.
void AppendNames(std::shared_ptr<Node> from, const std::vector<std::u16string> &parts, std::u16string *path) {
    for (auto &part : parts) {
        // The stored spelling is used, not the caller's: asking for "software" where "Software"
        // exists puts "Software" in the path.
        from = FindChild(*from, part);
        if (!from) return;
        if (!path->empty()) path->push_back(u'\\');
        *path += from->name;
    }
}

// Returns null when the handle table gives no handle; callers turn that into
// ERROR_NOT_ENOUGH_MEMORY.
HKEY NewHandle(std::shared_ptr<Node> node, int root, std::u16string path) {
    DWORD saved = GetLastError();
    HANDLE h = kern::InsertHandle(std::make_shared<KeyObject>(std::move(node), root, std::move(path)));
    SetLastError(saved);
    return reinterpret_cast<HKEY>(h);
}

std::atomic<int64_t> gCutNextSave{-1};  // CutNextSave: bytes the next save writes, -1 all

// One write may take only part of the data, so it goes on from where the last one stopped. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// running forever.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The text goes to a file of its own in the same folder, to the disk, and
// then over the old file in one step: a process killed at any point leaves
// the old file whole or the new one whole, never a part of either.
bool WriteFileAtomically(const std::string &path, const std::string &text) {
    namespace fsys = std::filesystem;
    std::error_code ec;
    fsys::path p(path);
    if (p.has_parent_path()) fsys::create_directories(p.parent_path(), ec);
    // In the same folder because a rename replaces in one step only within one file system.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Taken and cleared in one step, so a cut applies to a single save. It is read only after the
    // temp file has opened; an earlier failure leaves it pending.
    const int64_t cut = gCutNextSave.exchange(-1);
    if (cut >= 0) {  // the process "dies" here: its temp file stays, cut short
        WriteAll(fd, text.data(), std::min(text.size(), size_t(cut)));
        ::close(fd);
        return false;
    }
    // The data must be on the disk before the rename, or a power loss could leave the new name
    // pointing at an incomplete file.
    bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even when writing failed; its own error also fails the
    // save.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The new name to the disk too: the folder's entry.
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    // A folder that cannot be opened does not fail the save, as the new file is already in place.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

// ---- tree helpers (registry_tree.h) ----

const char *RootName(int index) {
    static const char *const kNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
    return kNames[index];
}

// Searches in insertion order, without regard to case. Null when there is no such child; the
// caller holds the registry lock.
std::shared_ptr<Node> FindChild(const Node &n, std::u16string_view name) {
    for (auto &c : n.children)
        if (fs::EqualNoCase(c->name, name)) return c;
    return nullptr;
}

// The pointer leads into the node's vector, so adding or erasing a value makes it invalid.
Value *FindValue(Node &n, std::u16string_view name) {
    for (auto &v : n.values)
        if (fs::EqualNoCase(v.name, name)) return &v;
    return nullptr;
}

// Goes through the whole subtree, because handles may be open on keys far below the one removed.
void MarkDeleted(Node &n) {
    n.deleted = true;
    for (auto &c : n.children) MarkDeleted(*c);
}

void SetValue(Node &n, std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    // Overwriting keeps the value's place in the enumeration order and the spelling of its name
    // from when it was first set.
    if (Value *v = FindValue(n, name)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    n.values.push_back(Value{std::u16string(name), type, std::move(data)});
}

// Returns null for an empty list, so callers handle that case themselves. `created` is true if at
// least one step was new: with A present and B absent, "A\B" reports true.
std::shared_ptr<Node> CreatePath(Node &from, const std::vector<std::u16string> &parts, bool *created) {
    // Keep a shared owner of every step so the walk never holds a dangling pointer.
    Node *cur = &from;
    std::shared_ptr<Node> owner;
    bool made = false;
    for (auto &part : parts) {
        auto child = FindChild(*cur, part);
        if (!child) {
            child = std::make_shared<Node>();
            child->name = part;
            cur->children.push_back(child);
            made = true;
        }
        owner = child;
        cur = child.get();
    }
    if (created) *created = made;
    return owner;
}

// ---- control ----

bool Save() {
    State &s = S();
    std::string file, text;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        file = s.file;
        if (file.empty()) return false;
        EnsureRootsLocked(s);
        // A snapshot taken under the lock; the slow disk work follows after it is released, so
        // other registry calls are not held up.
        text = FormatTree(s.roots);
    }
    return WriteFileAtomically(file, text);
}

std::string SaveText() {
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    EnsureRootsLocked(s);
    return FormatTree(s.roots);
}

// Parses into the present tree without emptying it first; call Clear beforehand to start from
// nothing.
bool LoadText(std::string_view text, std::vector<std::string> *dropped) {
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    EnsureRootsLocked(s);
    return ParseInto(s.roots, text, dropped);
}

BootLoadReport LastBootLoad() {
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    return BootLoadReport{s.bootDropped, s.keptAside};
}

// Open handles stay closable but their keys count as deleted.
void Clear() {
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    ResetRootsLocked(s);
}

void CutNextSave(size_t bytes) { gCutNextSave = int64_t(bytes); }

void SetWriteFailure(WriteFailure fail) {
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    if (fail)
        s.writeFailure = std::make_shared<const WriteFailure>(std::move(fail));
    else
        s.writeFailure.reset();
}

// First free name for the kept original of a registry file that did not
// load cleanly: "<file>.bad", then "<file>.bad.1", "<file>.bad.2", ...
// An earlier kept original is never replaced.
std::string KeptAsideName(const std::string &file) {
    std::error_code ec;
    std::string name = file + kKeptAsideSuffix;
    // An error from the existence check counts as a taken name, so a doubtful file is not written
    // over.
    for (int n = 1; std::filesystem::exists(name, ec) || ec; ++n) {
        // Gives up with an empty name once ".bad.9999" has been refused too; OnBoot then treats
        // the original as not kept.
        if (n > 9999) return {};
        name = file + kKeptAsideSuffix + "." + std::to_string(n);
    }
    return name;
}

void OnBoot(const BootOptions &opts) {
    State &s = S();
    std::string file;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // Done even when no file will be loaded, so nothing from an earlier boot carries over.
        ResetRootsLocked(s);
        // Without a root the registry stays in memory (never a file at the host's top).
        s.file = opts.registryFile.empty() || opts.root.empty() ? std::string() : opts.root + "/" + opts.registryFile;
        s.bootDropped.clear();
        s.keptAside.clear();
        s.writeFailure.reset();
        file = s.file;
    }
    // The file name stays set when loading is turned off, so a later save still writes to it.
    if (file.empty() || !opts.loadRegistry) return;
    std::error_code ec;
    // No file yet is a normal first boot, not a failed load.
    if (!std::filesystem::exists(file, ec)) return;
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    if (f) ss << f.rdbuf();
    std::vector<std::string> dropped;
    bool clean;
    // An unreadable file goes through the same path as a damaged one, so it too is moved aside
    // before a save could replace it.
    if (!f || f.bad()) {
        dropped.push_back("the file cannot be read");
        clean = false;
    } else {
        std::lock_guard<std::mutex> lk(s.mu);
        clean = ParseInto(s.roots, ss.str(), &dropped);
    }
    if (clean) return;
    // Keep the original beside it before anything can write the registry
    // file again: shutdown saves only what could be read.
    std::string kept = KeptAsideName(file);
    bool keptOk = false;
    if (!kept.empty()) {
        // A readable original is copied, leaving the file under its own name. One that could not
        // be read cannot be copied, so it is renamed instead.
        if (f) {
            std::ofstream out(kept, std::ios::binary);
            std::string text = ss.str();
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Flushed before the stream is tested, so that a full disk shows up here and not
            // unseen in the destructor.
            out.flush();
            keptOk = bool(out);
        } else {
            std::filesystem::rename(file, kept, ec);
            keptOk = !ec;
        }
    }
    for (auto &d : dropped) ReportFault(("registry file " + file + ": dropped " + d).c_str());
    if (keptOk) {
        std::fprintf(stderr, "registry: %s did not load cleanly; the original is kept as %s\n", file.c_str(),
                     kept.c_str());
    } else {
        ReportFault(("registry file " + file + ": the original could not be kept aside; it will not be saved over")
                        .c_str());
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.bootDropped = std::move(dropped);
    s.keptAside = keptOk ? kept : std::string();
    // With no file name Save returns false before it writes, and RegFlushKey succeeds without
    // saving.
    if (!keptOk) s.file.clear();  // never overwrite a file whose original is not kept
}

// Saving must come first, since the reset empties the tree that it formats. Clearing the name
// afterwards keeps a late save from writing the empty tree over the file.
void OnShutdown() {
    Save();
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    ResetRootsLocked(s);
    s.file.clear();
}

namespace {
// Constructing this global registers both functions. The boot options are fetched when the hook
// runs, not when it is registered.
kern::BootHookRegistrar g_bootHook{{20, [] { OnBoot(CurrentBoot()); }, [] { OnShutdown(); }}};
}

}  // namespace ce::registry

using namespace ce::registry;

extern "C" {

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    // Failures before the handle is made leave *phkResult untouched.
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (LONG r = SplitPath(lpSubKey, &parts)) return r;
    // Looked up before the registry lock is taken, so that the handle table's lock is not
    // requested while holding it. The other calls keep this order too.
    auto obj = KeyObj(hKey);
    State &s = S();
    std::shared_ptr<Node> node;
    bool created = false;
    std::u16string path = PathOf(obj);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        std::shared_ptr<Node> base;
        if (LONG r = NodeOf(s, hKey, &base, obj)) return r;
        // An empty path opens the key itself again under a new handle; CreatePath would return
        // null for it.
        node = parts.empty() ? base : CreatePath(*base, parts, &created);
        AppendNames(base, parts, &path);
    }
    *phkResult = NewHandle(node, RootOf(hKey, obj), std::move(path));
    // A key created above stays in the tree even if no handle could be made for it.
    if (!*phkResult) return ERROR_NOT_ENOUGH_MEMORY;
    // Reports a new key if any step of the path had to be made, not just the last.
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (LONG r = SplitPath(lpSubKey, &parts)) return r;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::shared_ptr<Node> node;
    std::u16string path = PathOf(obj);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
        for (auto &part : parts) {
            node = FindChild(*node, part);
            // A missing step ends the call without creating anything.
            if (!node) return ERROR_FILE_NOT_FOUND;
            if (!path.empty()) path.push_back(u'\\');
            path += node->name;
        }
    }
    *phkResult = NewHandle(node, RootOf(hKey, obj), std::move(path));
    return *phkResult ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

LONG RegCloseKey(HKEY hKey) {
    // Closing a predefined root is a successful no-op, as it has no entry in the handle table.
    if (PredefinedIndex(hKey) >= 0) return ERROR_SUCCESS;
    // Makes sure the handle is a registry key, so a handle of another kind is not removed through
    // this call.
    if (!KeyObj(hKey)) return ERROR_INVALID_HANDLE;
    DWORD saved = GetLastError();
    auto removed = ce::kern::RemoveHandle(reinterpret_cast<HANDLE>(hKey));
    SetLastError(saved);
    return removed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Writes the whole registry, whichever key is given; the key only has to be valid. With no file
// set there is nothing to write and the call succeeds.
LONG RegFlushKey(HKEY hKey) {
    auto obj = KeyObj(hKey);
    State &s = S();
    bool hasFile;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        std::shared_ptr<Node> node;
        if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
        hasFile = !s.file.empty();
    }
    if (hasFile && !Save()) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    // A buffer without a size is refused; a size without a buffer asks how much room is needed.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    const Value *v = FindValue(*node, NameOf(lpValueName));
    if (!v) return ERROR_FILE_NOT_FOUND;
    DWORD size = static_cast<DWORD>(v->data.size());
    // Set before the size is checked, so the type is also known after ERROR_MORE_DATA.
    if (lpType) *lpType = v->type;
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a short buffer. For a 12-byte value and room for 8, the size becomes
    // 12 and the caller can try again.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may give a null data pointer, which must not be passed to memcpy even for
    // zero bytes.
    if (size) std::memcpy(lpData, v->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                    DWORD cbData) {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::u16string name = NameOf(lpValueName);
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::shared_ptr<const WriteFailure> fail;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // Only the pointer is taken under the lock; the shared ownership keeps the hook alive
        // during the call.
        fail = s.writeFailure;
    }
    // The hook runs outside the registry lock: it may read the registry.
    const int root = RootOf(hKey, obj);
    // A handle that names no key skips the hook and gets its error from NodeOf below.
    if (fail && root >= 0) {
        LONG r = (*fail)(PredefinedHandle(root), PathOf(obj), name);
        if (r != ERROR_SUCCESS) return r;
    }
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    // Resolved only after the hook, which may have deleted the key in the meantime.
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    SetValue(*node, name, dwType, std::vector<BYTE>(lpData, lpData + cbData));
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    std::u16string name = NameOf(lpValueName);
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
        // Names are unique without regard to case, so the first match is the only one. Erasing
        // moves later values down one index.
        if (ce::fs::EqualNoCase(it->name, name)) {
            node->values.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Removes the named key with everything below it. Handles open on those keys stay valid for
// closing but otherwise answer ERROR_KEY_DELETED.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    std::vector<std::u16string> parts;
    if (LONG r = SplitPath(lpSubKey, &parts)) return r;
    // The key behind the handle cannot delete itself this way, so predefined roots cannot be
    // removed.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> parent;
    if (LONG r = NodeOf(s, hKey, &parent, obj)) return r;
    // Walks all parts but the last: for "A\B\C" it passes A and B, and C is then looked for among
    // B's children.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = FindChild(*parent, parts[i]);
        if (!parent) return ERROR_FILE_NOT_FOUND;
    }
    auto &kids = parent->children;
    for (auto it = kids.begin(); it != kids.end(); ++it) {
        if (ce::fs::EqualNoCase((*it)->name, parts.back())) {
            // Marked before the erase, which may drop the last owner of the node.
            MarkDeleted(**it);
            kids.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcName) return ERROR_INVALID_PARAMETER;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    // Indexes follow insertion order, and a deletion shifts later keys down. A caller that deletes
    // while enumerating should ask for index 0 again instead of counting up.
    if (dwIndex >= node->children.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string &name = node->children[dwIndex]->name;
    // The count going in includes the terminator, the count coming out does not: "Drivers" needs
    // room for 8 and reports 7.
    if (*lpcName < name.size() + 1) {
        *lpcName = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *lpcName = static_cast<DWORD>(name.size());
    // Key classes are not stored, so the class comes back empty; the write time is likewise
    // reported as zero.
    if (lpClass && lpcClass && *lpcClass) lpClass[0] = 0;
    if (lpcClass) *lpcClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    if (dwIndex >= node->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = node->values[dwIndex];
    // Checked before the data, so a short name buffer fails without touching type or data.
    if (*lpcValueName < v.name.size() + 1) {
        *lpcValueName = static_cast<DWORD>(v.name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpValueName, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR));
    *lpcValueName = static_cast<DWORD>(v.name.size());
    if (lpType) *lpType = v.type;
    DWORD size = static_cast<DWORD>(v.data.size());
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // By now the name, its length and the type are already written. A caller that retries must set
    // the name buffer's size again, because it now holds the shorter actual length.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen, LPDWORD lpcValues, LPDWORD lpcMaxValueNameLen,
                      LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    auto obj = KeyObj(hKey);
    State &s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::shared_ptr<Node> node;
    if (LONG r = NodeOf(s, hKey, &node, obj)) return r;
    // The largest lengths stay 0 for a key with no children or values.
    size_t maxKey = 0, maxName = 0, maxData = 0;
    for (auto &c : node->children) maxKey = std::max(maxKey, c->name.size());
    for (auto &v : node->values) {
        maxName = std::max(maxName, v.name.size());
        maxData = std::max(maxData, v.data.size());
    }
    if (lpClass && lpcClass && *lpcClass) lpClass[0] = 0;
    if (lpcClass) *lpcClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(node->children.size());
    // Name lengths are in characters without the terminator, so a buffer for enumeration needs one
    // more; the data length is in bytes.
    if (lpcMaxSubKeyLen) *lpcMaxSubKeyLen = static_cast<DWORD>(maxKey);
    if (lpcMaxClassLen) *lpcMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(node->values.size());
    if (lpcMaxValueNameLen) *lpcMaxValueNameLen = static_cast<DWORD>(maxName);
    if (lpcMaxValueLen) *lpcMaxValueLen = static_cast<DWORD>(maxData);
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

}  // extern "C"
