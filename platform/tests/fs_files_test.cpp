// Files: path mapping, dispositions, share modes, read-only, streams, find, devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/internal/modules.h"
#include "ce/internal/stream.h"
#include "ce/text.h"
#include "device_fixture.h"

namespace {

namespace fsys = std::filesystem;

// Put and Slurp go straight to the host's files, so set-up and checks do not depend on the file
// calls under test. Open goes through CreateFileW.
class FsTest : public ce::testing::DeviceTest {
protected:
    // Makes missing parent folders and replaces an existing file. The temporary stream is
    // destroyed at the end of its statement, so the bytes are on disk before Put returns.
    void Put(const std::string &cePath, const std::string &bytes) {
        std::string p = HostPath(cePath);
        fsys::create_directories(fsys::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Takes a host path, not a device path. A missing file reads as an empty string, so tests for
    // absence ask the file system separately.
    std::string Slurp(const std::string &hostPath) {
        std::ifstream f(hostPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    HANDLE Open(const char16_t *path, DWORD access, DWORD share, DWORD disp) {
        return CreateFileW(path, access, share, nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(FsTest, PathsResolveWithoutCaseAndStayInsideTheRoot) {
    Put("\\Windows\\StartUp\\Welcome.lnk", "x");
    // canonical resolves links in the path of the root itself, which gives the form that MapPath
    // returns.
    const std::string want = fsys::canonical(HostPath("\\Windows\\StartUp\\Welcome.lnk")).string();
    // The spellings differ in case, doubled and forward separators, a missing leading separator
    // and a "." component. They have to reach the same file.
    for (const char16_t *p : {u"\\windows\\STARTUP\\welcome.LNK", u"\\\\Windows\\\\StartUp//Welcome.lnk",
                              u"Windows\\StartUp\\Welcome.lnk", u"\\Windows\\.\\StartUp\\Welcome.lnk"}) {
        bool ok = false;
        EXPECT_EQ(ce::fs::MapPath(p, &ok), want);
        EXPECT_TRUE(ok);
        EXPECT_EQ(GetFileAttributesW(p), FILE_ATTRIBUTE_NORMAL);
    }
    bool ok = false;
    EXPECT_EQ(ce::fs::UnmapPath(want, &ok), u"\\Windows\\StartUp\\Welcome.lnk");
    EXPECT_TRUE(ok);
    // A host path outside the root has no device name, which is reported through ok.
    ce::fs::UnmapPath("/etc/passwd", &ok);
    EXPECT_FALSE(ok);

    // New names keep the case given; existing folders keep theirs.
    ASSERT_TRUE(CreateDirectoryW(u"\\WINDOWS\\NewDir", nullptr));
    HANDLE h = Open(u"\\windows\\NEWDIR\\File.TXT", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fsys::exists(Root() + "/Windows/NewDir/File.TXT"));

    // Escapes are refused.
    std::string outside = ce::testing::MakeTempDir("kitout");
    std::ofstream(outside + "/secret") << "s";
    // Three links follow: one to a folder outside the root, one to an outside file that does not
    // exist yet, and one that stays within the root and so has to keep working.
    fsys::create_directory_symlink(outside, Root() + "/out");
    fsys::create_symlink(outside + "/made", Root() + "/dangling");
    fsys::create_symlink(Root() + "/Windows", Root() + "/inside");
    // Names that are wrong as text give ERROR_INVALID_NAME, links that lead outside give
    // ERROR_ACCESS_DENIED. A ".." is refused even where it would stay inside, as in \a\b\.. which
    // means \a.
    struct Case {
        const char16_t *path;
        DWORD error;
    } refused[] = {
        {u"\\Windows\\..\\..\\etc\\passwd", ERROR_INVALID_NAME},
        {u"..\\x", ERROR_INVALID_NAME},
        {u"\\a\\b\\..", ERROR_INVALID_NAME},
        {u"\\out\\secret", ERROR_ACCESS_DENIED},
        {u"\\OUT", ERROR_ACCESS_DENIED},
        {u"\\dangling", ERROR_ACCESS_DENIED},
        {u"\\a<b", ERROR_INVALID_NAME},
        {u"/etc/passwd", ERROR_INVALID_NAME},  // a Linux path, not a device folder
    };
    for (auto &c : refused) {
        // Cleared so that the error checked next comes from this call and not from the previous
        // row.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(c.error));
        // CREATE_ALWAYS would make or empty a file if the path got through, so a wrongly followed
        // link would leave a trace for the checks after the loop.
        EXPECT_EQ(Open(c.path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(c.error));
        EXPECT_FALSE(DeleteFileW(c.path));
    }
    // Following the dangling link would have created this file.
    EXPECT_FALSE(fsys::exists(outside + "/made"));
    EXPECT_TRUE(fsys::exists(outside + "/secret"));
    EXPECT_EQ(GetFileAttributesW(u"\\inside\\startup\\welcome.lnk"), FILE_ATTRIBUTE_NORMAL);
    // This folder is not under the root, so the test removes it itself.
    ce::testing::RemoveTree(outside);
}

TEST_F(FsTest, DispositionsAndTheirLastErrors) {
    // One row for each disposition with and without an existing file. An error can go with
    // success: CREATE_ALWAYS on a file holding "old" opens it, empties it and reports
    // ERROR_ALREADY_EXISTS.
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;
        const char *contentAfter;  // null: file absent
    } cases[] = {
        {CREATE_NEW, false, true, NO_ERROR, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, NO_ERROR, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, NO_ERROR, "old"},
        {OPEN_ALWAYS, false, true, NO_ERROR, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // Removes what the previous row left. A missing file is no error here.
        fsys::remove(HostPath("\\f.txt"));
        if (c.exists) Put("\\f.txt", "old");
        // A value no row expects. It shows that a successful open sets the last error to NO_ERROR
        // and does not merely leave it alone.
        SetLastError(12345);
        HANDLE h = Open(u"\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (c.contentAfter)
            EXPECT_EQ(Slurp(HostPath("\\f.txt")), c.contentAfter);
        else
            EXPECT_FALSE(fsys::exists(HostPath("\\f.txt")));
    }
    // A missing folder gives a different error from a missing file in an existing folder.
    EXPECT_EQ(Open(u"\\NoDir\\f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    CreateDirectoryW(u"\\Dir", nullptr);
    // A folder cannot be opened as if it were a file.
    EXPECT_EQ(Open(u"\\dir", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FsTest, ShareModesBetweenOpenHandles) {
    Put("\\s.bin", "data");
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    // The second open succeeds only if its access fits what the first handle shares and the first
    // handle's access fits what the second shares. In row 2 the first shares only reading, so a
    // writer fails. In row 4 the second shares only reading while a writer is already there. A
    // first handle without access still counts by its share mode: with share 0 it blocks a reader.
    struct Case {
        DWORD access1, share1, access2, share2;
        bool secondOpens;
    } cases[] = {
        {R, SR, R, SR, true},          {R, SR, W, SR | SW, false},    {R, 0, R, SR | SW, false},
        {W, SR | SW, R, SR, false},    {W, SR | SW, R, SR | SW, true}, {W, SR | SW, W, SR | SW, true},
        {R | W, 0, R, SR | SW, false}, {0, 0, R, SR | SW, false},      {0, SR | SW, R | W, SR | SW, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        HANDLE a = Open(u"\\s.bin", c.access1, c.share1, OPEN_EXISTING);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        // The other spelling shows that share modes belong to the file and not to the name used to
        // open it.
        HANDLE b = Open(u"\\S.BIN", c.access2, c.share2, OPEN_EXISTING);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        else
            CloseHandle(b);
        // Both handles have to be closed before the next row, or they would take part in its share
        // check.
        CloseHandle(a);
    }
    // An open file cannot be deleted or moved; once closed it can.
    HANDLE a = Open(u"\\s.bin", R, SR | SW, OPEN_EXISTING);
    // Full sharing of reading and writing does not extend to deleting or moving.
    EXPECT_FALSE(DeleteFileW(u"\\s.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(u"\\s.bin", u"\\t.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(CloseHandle(a));
    DWORD n;
    char buf[4];
    EXPECT_FALSE(ReadFile(a, buf, 4, &n, nullptr));  // stale handle
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Closing the same handle twice is reported as a failure.
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_TRUE(DeleteFileW(u"\\S.bin"));
}

TEST_F(FsTest, ReadOnlyAttributeAndLogBackupRotation) {
    Put("\\Logs\\pxn.txt", "0123456789");
    Put("\\Logs\\pxn.txt_BACKUP", "older");
    // The attribute is set through a different spelling and read back through the original one.
    ASSERT_TRUE(SetFileAttributesW(u"\\logs\\pxn.txt_backup", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"\\Logs\\pxn.txt_BACKUP"), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(u"\\Logs"), FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_EQ(Open(u"\\Logs\\pxn.txt_BACKUP", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"\\Logs\\pxn.txt_BACKUP"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // FALSE allows an existing target to be replaced, but the read-only attribute still prevents
    // it.
    EXPECT_FALSE(CopyFileW(u"\\Logs\\pxn.txt", u"\\Logs\\pxn.txt_BACKUP", FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE ro = Open(u"\\Logs\\pxn.txt_BACKUP", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(ro, INVALID_HANDLE_VALUE);
    CloseHandle(ro);

    // The log stays open for writing while it is copied aside and emptied.
    HANDLE log = Open(u"\\Logs\\pxn.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    DWORD attrs = GetFileAttributesW(u"\\Logs\\pxn.txt_BACKUP");
    // Only the read-only bit is removed. It was the sole attribute, so the value passed is 0,
    // which has to be accepted.
    ASSERT_TRUE(SetFileAttributesW(u"\\Logs\\pxn.txt_BACKUP", attrs & ~FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(DeleteFileW(u"\\Logs\\pxn.txt_BACKUP"));
    // The copy has to read a file that is open for writing. It can, because the log handle shares
    // reading.
    ASSERT_TRUE(CopyFileW(u"\\Logs\\pxn.txt", u"\\Logs\\pxn.txt_BACKUP", FALSE));
    // SetEndOfFile cuts at the file pointer, so the pointer has to be at 0 to empty the log.
    EXPECT_EQ(SetFilePointer(log, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(SetEndOfFile(log));
    EXPECT_EQ(GetFileSize(log, nullptr), 0u);
    CloseHandle(log);
    EXPECT_EQ(Slurp(HostPath("\\Logs\\pxn.txt_BACKUP")), "0123456789");
    // TRUE makes an existing target an error.
    EXPECT_FALSE(CopyFileW(u"\\Logs\\pxn.txt", u"\\Logs\\pxn.txt_BACKUP", TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    // Source and target differ only in case and are one file. Emptying the target first would
    // destroy the source, so the copy has to be refused.
    EXPECT_FALSE(CopyFileW(u"\\Logs\\pxn.txt", u"\\logs\\PXN.TXT", FALSE));  // onto itself
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
}

TEST_F(FsTest, ReadWriteSeekAndSize) {
    HANDLE h = Open(u"\\rw.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // Five back from the end of 11 bytes is position 6, the "w" of "world".
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    char buf[16] = {};
    // Asks for 16 bytes with 5 left. A short read is a success, and n tells how many came.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, no bytes
    EXPECT_EQ(n, 0u);

    // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so callers tell a
    // failure by the last error. It has to be cleared first.
    SetLastError(0);
    // 11 - 20 is below zero.
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);  // unchanged by the failed move

    LONG high = 0;
    // With a pointer for the high half the distance is a 64-bit number, and the high half of the
    // new position is returned there.
    EXPECT_EQ(SetFilePointer(h, 20, &high, FILE_BEGIN), 20u);
    EXPECT_EQ(high, 0);
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));  // past the end: the gap reads as zeros
    // The 7 shows that the high half is really written and not just left at zero. The size is 20 +
    // 1 = 21.
    DWORD sizeHigh = 7;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 21u);
    EXPECT_EQ(sizeHigh, 0u);
    // Cuts the file to its first four bytes, "hell".
    SetFilePointer(h, 4, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 4u);
    FILETIME c, a, w;
    EXPECT_TRUE(GetFileTime(h, &c, &a, &w));
    // A FILETIME counts steps of 100 ns since 1601, so a present-day time has a non-zero high
    // half.
    EXPECT_NE(w.dwHighDateTime, 0u);
    // A plain file has no control codes.
    EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    // Overlapped reads are refused on a plain file.
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(h);

    HANDLE ro = Open(u"\\rw.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The file itself is writable. What counts is that the handle was opened without write access.
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(SetEndOfFile(ro));
    CloseHandle(ro);
    // Neither the refused write nor the refused cut changed the file.
    EXPECT_EQ(Slurp(HostPath("\\rw.bin")), "hell");
}

// Reads one byte at a time to give the threads many chances to interleave. It stops at end of
// file, where the read succeeds with n at 0, or on a failure. Each thread fills its own vector, so
// no lock is needed.
DWORD ReaderThread(LPVOID p) {
    auto *args = static_cast<std::pair<HANDLE, std::vector<unsigned char> *> *>(p);
    unsigned char b;
    DWORD n;
    while (ReadFile(args->first, &b, 1, &n, nullptr) && n == 1) args->second->push_back(b);
    return 0;
}

TEST_F(FsTest, TwoThreadsReadingOneHandleShareThePosition) {
    std::string bytes;
    // The values run from 0 to 250 and repeat, so neighbouring bytes differ and a byte read twice
    // tends to show in the sum.
    for (int i = 0; i < 2000; ++i) bytes.push_back(char(i % 251));
    Put("\\shared.bin", bytes);
    HANDLE h = Open(u"\\shared.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    std::vector<unsigned char> got1, got2;
    // ReaderThread casts its argument to exactly this pair type, so the two have to change
    // together. The pairs and vectors have to outlive both threads.
    std::pair<HANDLE, std::vector<unsigned char> *> a1{h, &got1}, a2{h, &got2};
    HANDLE t[2] = {CreateThread(nullptr, 0, ReaderThread, &a1, 0, nullptr),
                   CreateThread(nullptr, 0, ReaderThread, &a2, 0, nullptr)};
    // Waits for both threads. The vectors must not be read while a thread may still be adding to
    // them.
    ASSERT_EQ(WaitForMultipleObjects(2, t, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t[0]);
    CloseHandle(t[1]);
    CloseHandle(h);
    EXPECT_EQ(got1.size() + got2.size(), bytes.size());  // every byte read exactly once
    // The count alone would miss one byte read twice and another skipped. The sum would normally
    // differ then.
    long sum = 0, want = 0;
    for (auto b : got1) sum += b;
    for (auto b : got2) sum += b;
    // Values above 127 may be negative as plain char, so the cast is needed to match the unsigned
    // bytes the threads collected.
    for (char c : bytes) want += (unsigned char)c;
    EXPECT_EQ(sum, want);
}

TEST_F(FsTest, FindWithWildcards) {
    for (const char *f : {"\\Fw\\ATT\\3\\amss.mbn", "\\Fw\\ATT\\3\\apps.mbn", "\\Fw\\ATT\\3\\UQCN.MBN",
                          "\\Fw\\ATT\\3\\carrier.txt", "\\Fw\\ATT\\3\\noext"})
        Put(f, "12345");
    CreateDirectoryW(u"\\Fw\\ATT\\3\\Sub", nullptr);
    // Collects the names in the order found, or none if the first search fails. It also checks
    // that the search ended because the names ran out, and closes the handle.
    auto find = [](const char16_t *pattern) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern, &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.push_back(fd.cFileName);
        while (FindNextFileW(h, &fd));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    using V = std::vector<std::u16string>;
    // Names come sorted without regard to case. By character code, UQCN.MBN would come before
    // amss.mbn.
    EXPECT_EQ(find(u"\\fw\\att\\3\\*.mbn"), (V{u"amss.mbn", u"apps.mbn", u"UQCN.MBN"}));
    // "*.*" also matches names without a dot, such as noext and Sub. The entries "." and ".." are
    // not listed.
    EXPECT_EQ(find(u"\\Fw\\ATT\\3\\*.*"), (V{u"amss.mbn", u"apps.mbn", u"carrier.txt", u"noext", u"Sub", u"UQCN.MBN"}));
    EXPECT_EQ(find(u"\\Fw\\ATT\\3\\*"), find(u"\\Fw\\ATT\\3\\*.*"));
    // A question mark stands for one character, so four-letter names from a to s match.
    EXPECT_EQ(find(u"\\Fw\\ATT\\3\\a??s.MBN"), (V{u"amss.mbn", u"apps.mbn"}));
    EXPECT_EQ(find(u"\\Fw\\ATT\\3\\CARRIER.TXT"), (V{u"carrier.txt"}));
    EXPECT_EQ(find(u"\\Fw\\*"), (V{u"ATT"}));

    WIN32_FIND_DATAW fd;
    // Without a wildcard the search finds the folder itself and not what is in it.
    HANDLE h = FindFirstFileW(u"\\Fw\\ATT\\3\\Sub", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW(u"\\Fw\\ATT\\3\\amss.mbn", &fd);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_EQ(fd.nFileSizeHigh, 0u);
    FindClose(h);
    EXPECT_FALSE(FindClose(h));
    // No match in an existing folder and a missing folder give different errors.
    EXPECT_EQ(FindFirstFileW(u"\\Fw\\ATT\\3\\*.cwe", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(u"\\Nowhere\\*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(FsTest, FoldersMovesAndStore) {
    EXPECT_TRUE(CreateDirectoryW(u"\\Data", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"\\DATA", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Only the last folder of a path is made. The parent has to exist.
    EXPECT_FALSE(CreateDirectoryW(u"\\a\\b", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    Put("\\Data\\x.txt", "x");
    EXPECT_FALSE(RemoveDirectoryW(u"\\data"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    // The root cannot be removed, and the call does not remove files.
    EXPECT_FALSE(RemoveDirectoryW(u"\\"));
    EXPECT_FALSE(RemoveDirectoryW(u"\\Data\\x.txt"));

    Put("\\Data\\y.txt", "y");
    // A move does not replace an existing file, and the target is found even under another
    // spelling.
    EXPECT_FALSE(MoveFileW(u"\\Data\\x.txt", u"\\data\\Y.TXT"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The target name finds the source itself here, which must not count as an existing target.
    EXPECT_TRUE(MoveFileW(u"\\Data\\x.txt", u"\\DATA\\X.Txt"));  // a change of case only
    EXPECT_TRUE(fsys::exists(Root() + "/Data/X.Txt"));
    // A folder cannot be moved into itself.
    EXPECT_FALSE(MoveFileW(u"\\Data", u"\\Data\\Inner"));
    EXPECT_TRUE(MoveFileW(u"\\Data", u"\\Moved"));
    // What a folder holds moves with it.
    EXPECT_EQ(GetFileAttributesW(u"\\moved\\y.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(DeleteFileW(u"\\Moved\\none.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(u"\\None\\none.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    STORE_INFORMATION si{};
    ASSERT_TRUE(GetStoreInformation(&si));
    EXPECT_GT(si.dwStoreSize, 0u);
    EXPECT_LE(si.dwFreeSize, si.dwStoreSize);
}

TEST_F(FsTest, WfopenOpensCePaths) {
    // The length is given because the text contains a zero byte. Without it the string would end
    // after four characters.
    Put("\\Fw\\amss.mbn", std::string("SPKG\0\1", 6));
    FILE *f = _wfopen(u"\\FW\\AMSS.MBN", u"rb");
    ASSERT_NE(f, nullptr);
    char buf[8];
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
    EXPECT_EQ(std::memcmp(buf, "SPKG", 4), 0);
    fclose(f);
    EXPECT_EQ(_wfopen(u"\\Fw\\missing.mbn", u"rb"), nullptr);
    EXPECT_EQ(_wfopen(u"\\Fw\\..\\..\\etc\\passwd", u"rb"), nullptr);
    // The read-only attribute also stops the C run time from opening the file for writing.
    SetFileAttributesW(u"\\Fw\\amss.mbn", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(_wfopen(u"\\Fw\\amss.mbn", u"wb"), nullptr);
    f = _wfopen(u"\\Fw\\new.txt", u"w");
    ASSERT_NE(f, nullptr);
    fputs("text", f);
    fclose(f);
    EXPECT_EQ(Slurp(Root() + "/Fw/new.txt"), "text");
}

// The C run time's opens take part in the share checks both ways, for as
// long as the stream is open.
TEST_F(FsTest, WfopenObeysShareModes) {
    Put("\\log.txt", "keep me");
    // This handle shares reading only, so the modes in the loop fail, as they all ask to write.
    HANDLE reader = Open(u"\\log.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    for (const char16_t *mode : {u"w", u"wb", u"a", u"r+", u"w+", u"a+"}) {
        SetLastError(0);
        // Both error values are reset, as the run time reports through errno and the system
        // through the last error, and both are checked.
        errno = 0;
        EXPECT_EQ(_wfopen(u"\\log.txt", mode), nullptr) << "mode " << ce::text::ToUtf8(mode);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    }
    // The "w" modes empty a file on opening, so the share check has to come before that.
    EXPECT_EQ(Slurp(Root() + "/log.txt"), "keep me");
    FILE *f = _wfopen(u"\\log.txt", u"r");  // reading is shared
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
    EXPECT_STREQ(buf, "keep me");
    // With the reader gone, the stream is the only thing left that can cause the conflicts below.
    CloseHandle(reader);

    // While the stream is open, an open that denies reading to others fails.
    EXPECT_EQ(Open(u"\\log.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(DeleteFileW(u"\\log.txt"), FALSE);
    fclose(f);
    // An exclusive open works now, which shows that fclose ended the stream's part in the share
    // checks.
    HANDLE h = Open(u"\\log.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // Append and update modes on a file others share for writing.
    HANDLE writer = Open(u"\\log.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    f = _wfopen(u"\\log.txt", u"a");
    ASSERT_NE(f, nullptr);
    fputs(", and this", f);
    fclose(f);
    EXPECT_EQ(Slurp(Root() + "/log.txt"), "keep me, and this");
    f = _wfopen(u"\\log.txt", u"r+b");
    ASSERT_NE(f, nullptr);
    // Offset 5 is the "m" of "me". Two characters are written over it, so the position becomes 7
    // and the rest of the text stays.
    ASSERT_EQ(fseek(f, 5, SEEK_SET), 0);
    fputs("ME", f);
    EXPECT_EQ(ftell(f), 7);
    fclose(f);
    EXPECT_EQ(Slurp(Root() + "/log.txt"), "keep ME, and this");
    CloseHandle(writer);
    // A missing folder is reported through errno as ENOENT.
    EXPECT_EQ(_wfopen(u"\\nofolder\\x.txt", u"w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Opens that ask neither read nor write access (attribute queries) pass
// every share mode.
TEST_F(FsTest, OpensWithoutDataAccessPassTheShareChecks) {
    Put("\\busy.bin", "1234");
    // Shares nothing, so a second open for data would be refused.
    HANDLE excl = Open(u"\\busy.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(excl, INVALID_HANDLE_VALUE);
    HANDLE query = Open(u"\\busy.bin", 0, 0, OPEN_EXISTING);
    ASSERT_NE(query, INVALID_HANDLE_VALUE) << GetLastError();
    // Size and times can be read through a handle without data access, while ReadFile below is
    // refused.
    EXPECT_EQ(GetFileSize(query, nullptr), 4u);
    FILETIME t{};
    EXPECT_TRUE(GetFileTime(query, nullptr, nullptr, &t));
    DWORD got = 0;
    char c;
    EXPECT_FALSE(ReadFile(query, &c, 1, &got, nullptr));  // no data access was asked
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE second = Open(u"\\busy.bin", 0, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // Data opens still exclude each other.
    EXPECT_EQ(Open(u"\\busy.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    for (HANDLE h : {excl, query, second}) CloseHandle(h);
}

// A trailing separator names a folder: it never opens or makes a file.
TEST_F(FsTest, ATrailingSeparatorNeverNamesAFile) {
    Put("\\f.txt", "data");
    ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
    // Covers the dispositions that would open, create or empty a file, on an existing file, a new
    // name and a folder.
    struct Case {
        const char16_t *path;
        DWORD disposition;
    } cases[] = {
        {u"\\f.txt\\", OPEN_EXISTING}, {u"\\F.TXT/", OPEN_EXISTING}, {u"\\f.txt\\", OPEN_ALWAYS},
        {u"\\f.txt\\", CREATE_ALWAYS}, {u"\\f.txt\\", TRUNCATE_EXISTING}, {u"\\new.txt\\", CREATE_NEW},
        {u"\\new.txt\\", OPEN_ALWAYS}, {u"\\dir\\", OPEN_EXISTING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ce::text::ToUtf8(c.path) + " disposition " + std::to_string(c.disposition));
        EXPECT_EQ(Open(c.path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition), INVALID_HANDLE_VALUE);
        // The loop asks only for some error. The exact code is checked for one case below.
        EXPECT_NE(GetLastError(), DWORD(NO_ERROR));
        EXPECT_EQ(_wfopen(c.path, u"r"), nullptr);
    }
    EXPECT_EQ(Open(u"\\f.txt\\", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    EXPECT_EQ(GetFileAttributesW(u"\\f.txt\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteFileW(u"\\f.txt\\"));
    // CREATE_ALWAYS and TRUNCATE_EXISTING were among the cases, so unchanged bytes show that they
    // were refused before touching the file.
    EXPECT_EQ(Slurp(Root() + "/f.txt"), "data");
    EXPECT_FALSE(fsys::exists(Root() + "/new.txt"));
    // For folders the trailing separator is accepted when asking for attributes, making and
    // removing.
    EXPECT_EQ(GetFileAttributesW(u"\\dir\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(CreateDirectoryW(u"\\dir2\\", nullptr));
    EXPECT_TRUE(RemoveDirectoryW(u"\\dir2\\"));
}

// A stream device standing in for the device manager's handles.
class EchoDevice : public ce::kern::StreamObject {
public:
    // Copies the smaller of the space offered and the bytes held. Nothing is used up, so a second
    // read returns the same bytes.
    BOOL Read(void *buf, DWORD len, DWORD *done) override {
        *done = std::min<DWORD>(len, DWORD(last.size()));
        std::memcpy(buf, last.data(), *done);
        return TRUE;
    }
    // Replaces what was held before and does not append to it.
    BOOL Write(const void *buf, DWORD len, DWORD *done) override {
        last.assign(static_cast<const char *>(buf), len);
        *done = len;
        return TRUE;
    }
    // Returns the control code itself as the four-byte output, which lets the caller check that it
    // arrived unchanged. A smaller output buffer fails with the last error set.
    BOOL IoControl(DWORD code, void *, DWORD, void *out, DWORD outLen, DWORD *returned) override {
        if (outLen < 4) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        std::memcpy(out, &code, 4);
        *returned = 4;
        return TRUE;
    }
    std::string last;
};

// OpenEcho leaves its arguments in these two variables for the test to compare.
std::u16string g_openedName;
DWORD g_openedAccess;

// Each open makes a new device, owned through the handle table. The share mode is not used.
HANDLE OpenEcho(LPCWSTR name, DWORD access, DWORD share) {
    g_openedName = name;
    g_openedAccess = access;
    return ce::kern::InsertHandle(std::make_shared<EchoDevice>());
}

TEST_F(FsTest, DeviceNamesGoToTheDeviceManager) {
    // A device name is three letters, one or more digits and a final colon, with nothing before or
    // after. "qmi12:" passes, while "ZE5:" is one letter short and "\ZEQ5:" has a leading
    // separator.
    struct {
        const char16_t *name;
        bool device;
    } names[] = {{u"ZEQ5:", true}, {u"COM1:", true}, {u"qmi12:", true}, {u"ZE5:", false},
                 {u"ZEQ:", false}, {u"ZEQ5", false},  {u"ZEQ5:x", false}, {u"\\ZEQ5:", false}};
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(ce::fs::IsDeviceName(names[i].name), names[i].device) << i;

    // Setting a hook returns the previous one, which is kept to be put back. With no hook set, a
    // device name is simply not found.
    auto saved = ce::fs::SetDeviceOpenHook(nullptr);
    EXPECT_EQ(Open(u"ZEQ5:", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    ce::fs::SetDeviceOpenHook(OpenEcho);
    HANDLE h = CreateFileW(u"ZEQ5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0x40000080u, nullptr);
    // The hook is needed only for the open itself. Restoring it before the first ASSERT means that
    // a failure cannot leave it set for other tests.
    ce::fs::SetDeviceOpenHook(saved);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_openedName, u"ZEQ5:");
    EXPECT_EQ(g_openedAccess, GENERIC_READ | GENERIC_WRITE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "ping", 4, &n, nullptr));
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "ping");
    DWORD out = 0;
    // The device echoes the control code, so 0x8002 has to come back in out.
    ASSERT_TRUE(DeviceIoControl(h, 0x8002, nullptr, 0, &out, 4, &n, nullptr));
    EXPECT_EQ(out, 0x8002u);
    // This device has no file position, so seeking fails even though reads and writes work.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
