// File mappings: views over files and shared memory.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/files.h"
#include "ce/memory.h"
#include "device_fixture.h"

namespace {

// Exercises file mappings through the Win32-style calls, checking returned handles, error codes
// and the bytes themselves. One test maps a file read-only, one writes through a view and through
// file calls in turn, and one shares pagefile-style memory by name. Each follows the same path:
// create the mapping from a file handle or INVALID_HANDLE_VALUE, map a view, use it, then release
// view and handles. The order of release matters, because a live view holds on to the mapping and
// its file, and several checks depend on what is still open.
class FsMappingTest : public ce::testing::DeviceTest {
protected:
    // Returns the handle still open for reading and writing with share mode 0, so the caller must
    // close it before the file can be opened again. CREATE_ALWAYS replaces an earlier file of that
    // name.
    HANDLE Make(const char16_t *path, const std::string &bytes) {
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n;
        WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr);
        return h;
    }
};

TEST_F(FsMappingTest, ReadOnlyMappingOfAWholeFile) {
    CloseHandle(Make(u"\\img.bin", "firmware image"));
    // The upper-case name must find the file made in lower case.
    HANDLE f = CreateFileW(u"\\IMG.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD size = GetFileSize(f, nullptr);
    // A maximum size of 0 takes the file's current length, here 14 bytes.
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    auto *view = static_cast<const char *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, size), "firmware image");
    // The pointer checks know the view: readable over its length, not writable.
    EXPECT_FALSE(IsBadReadPtr(view, size));
    EXPECT_TRUE(IsBadWritePtr(const_cast<char *>(view), 1));

    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);  // handle is read-only
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 100, 0), nullptr);  // not on a 64 KB boundary
    // A view of 15 bytes does not fit the 14-byte mapping.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, size + 1), nullptr);

    // The view keeps the mapping and the file after their handles are closed.
    CloseHandle(m);
    CloseHandle(f);
    EXPECT_EQ(std::string(view, 8), "firmware");
    // Both handles are closed by now, so only the view can be what blocks the deletion.
    EXPECT_FALSE(DeleteFileW(u"\\img.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(IsBadReadPtr(view, 1));
    // The host does not hand the view's addresses to the next mapping at
    // once: a stale pointer into the view stays bad.
    void *next = ::mmap(const_cast<char *>(view), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(next, MAP_FAILED);
    // Without MAP_FIXED the address is only a hint, so the call can succeed elsewhere while the
    // old range is kept back.
    EXPECT_NE(next, static_cast<const void *>(view));
    EXPECT_TRUE(IsBadReadPtr(view, 1));
    ::munmap(next, 4096);
    // The address stopped being a view at the first unmap, so a second one fails.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_TRUE(DeleteFileW(u"\\img.bin"));

    HANDLE empty = Make(u"\\empty.bin", "");
    // Size 0 means the file's length, and an empty file leaves nothing to map.
    EXPECT_EQ(CreateFileMappingW(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_INVALID));
    CloseHandle(empty);
}

TEST_F(FsMappingTest, WritableViewAndFileCallsSeeTheSameBytes) {
    HANDLE f = Make(u"\\data.bin", "abcdef");
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 8, nullptr);  // grows the file to 8 bytes
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetFileSize(f, nullptr), 8u);
    auto *view = static_cast<char *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(IsBadWritePtr(view, 8));
    std::memcpy(view, "XY", 2);
    // The address may lie inside the view; it need not be its start.
    EXPECT_TRUE(FlushViewOfFile(view + 1, 1));

    char buf[8];
    DWORD n;
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(f, buf, 8, &n, nullptr));
    // The explicit length of 8 keeps the two zero bytes that growing the file added.
    EXPECT_EQ(std::string(buf, n), std::string("XYcdef\0\0", 8));

    SetFilePointer(f, 3, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(f, "Q", 1, &n, nullptr));
    // The other direction: a file write shows in the view without mapping it again.
    EXPECT_EQ(view[3], 'Q');

    // No truncation under a live mapping (the view would point past the end).
    EXPECT_FALSE(SetEndOfFile(f));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_USER_MAPPED_FILE));
    EXPECT_EQ(CreateFileW(u"\\data.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          TRUNCATE_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    UnmapViewOfFile(view);
    CloseHandle(m);
    // The file position is 4 after the one-byte write at 3, so this cuts the file from 8 bytes to
    // 4, which is allowed once view and mapping are gone.
    EXPECT_TRUE(SetEndOfFile(f));
    CloseHandle(f);
}

TEST_F(FsMappingTest, NamedSharedMemoryIsSharedByName) {
    HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"QmiShared");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"QmiShared");
    ASSERT_NE(b, nullptr);
    // Opening an existing name still returns a valid handle; only the last error tells it from a
    // new mapping, so it is read before any other call.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    auto *va = static_cast<char *>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
    auto *vb = static_cast<char *>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 16));
    ASSERT_TRUE(va && vb);
    // Two views at different addresses share one storage, so text written through the first is
    // read through the second.
    EXPECT_NE(va, vb);
    std::strcpy(va, "shared");
    EXPECT_STREQ(vb, "shared");
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a);
    CloseHandle(b);

    HANDLE c = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"QmiShared");
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));  // the old one is gone with its last handle and view
    CloseHandle(c);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"NotAMapping");
    // Events and mappings share one set of names, so the open event blocks this one.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, u"NotAMapping"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(ev);
    // With no file behind it there is no length to fall back on, so size 0 is refused.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
}

}  // namespace
