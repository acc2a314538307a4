// Image files: search, validation, name joining, u5k pairing, the emergency
// file set and the Intel HEX converter.
#include "image_files.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ToolBox.h"
#include "console.h"
#include "toolboxdebug.h"

// Fills in and checks the image names of an update request, and separately turns Intel HEX text
// into a binary image. The hooks set at the end of the file give the engine a search, which writes
// bare names found in the program's own folder, and a validation, which picks its checks by
// operation and device type. Most checks first turn bare names into full paths in the request and
// then try to open the files; the u5k check may first pick a firmware and configuration pair by
// their headers. State passes between these steps inside the UpdateInfo itself, and a result of 0
// lets the run go on. The HEX converter works on memory alone and shares nothing with the rest.
const WCHAR *const kEmergencyFiles[kEmergencyFileCount] = {
    u"ENPRG9x00.hex", u"ENPRG9x15.hex", u"ENPRG9x25.mbn", u"ENPRG9x35.mbn", u"NPRG9x15.hex",
    u"partition.mbn", u"dbl.mbn",       u"fsbl.mbn",      u"osbl.mbn",      u"sbl1.mbn",
    u"sbl2.mbn",      u"sbl2_eraseflash.mbn", u"rpm.mbn", u"appsboot.mbn",
};

namespace {

LONG g_lSearchTime, g_lSearchCalls;
// Path capacity with the terminator included. The copies into szFile1 and szFile2 pass this value,
// so those fields must hold at least as many characters.
constexpr size_t kPathChars = 520;

// Compares up to n characters and stops early at a NUL both texts share. This serves the 4-byte
// header tags, which have no terminator, as well as the terminated version texts. Case is folded
// for ASCII letters only.
bool EqualNoCaseA(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
        if (!x) return true;
    }
    return true;
}

bool IsDirectory(const WCHAR *path) {
    DWORD attrs = GetFileAttributesW(path);
    // The invalid value has all its bits set, the directory bit among them, so it must be ruled
    // out before the bit is tested.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds files matching `pattern` in `folder`: 0, 1 or 2 (more than one) matches; the first name in `name`.
int FindMatches(const WCHAR *folder, const WCHAR *pattern, std::u16string *name) {
    std::u16string spec = JoinFolder(folder, pattern);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(spec.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do {
        // A folder whose name fits the pattern is no match. The jump goes to the loop condition,
        // so the next entry is still fetched.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (n == 0) *name = fd.cFileName;
        // The count stops at 2, because callers need only tell none, one and several apart.
        ++n;
    } while (n < 2 && FindNextFileW(h, &fd));
    FindClose(h);
    return n;
}

void CopyPath(WCHAR *dest, const std::u16string &src, size_t capacity) {
    StrCopyW(dest, src.c_str(), capacity);
}

int HexDigit(char c) {
    // Only upper-case hex digits count. A lower-case one gives -1, which makes HexToBin treat the
    // record as no record.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int HexByte(const char *p) {
    int hi = HexDigit(p[0]), lo = HexDigit(p[1]);
    // Returns -1 if either character is no digit, else the value: "3F" gives 3 * 16 + 15 = 63.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

bool GetProgramFolder(WCHAR *folder, size_t capacity) {
    if (!folder || capacity == 0) return false;
    WCHAR path[kPathChars] = {};
    if (GetModuleFileNameW(nullptr, path, kPathChars) == 0) return false;
    // The path is cut at its last backslash, so the folder comes without a trailing one:
    // "\Windows\Flashwright.exe" gives "\Windows".
    WCHAR *slash = wcsrchr(path, u'\\');
    if (!slash) return false;
    *slash = 0;
    StrCopyW(folder, path, capacity);
    return true;
}

// ---- search without arguments -----------------------------------------------------------------

bool SearchImageFilesIn(const WCHAR *folder, WCHAR *image1, WCHAR *image2, size_t capacity) {
    // An SPK file is taken alone and ends the search; otherwise a CWE and an NVU file are looked
    // for. More than one file of a kind fails the search, since nothing tells which is meant. A
    // slot without a match keeps what the caller put there, so both should come in empty. The
    // names written are bare, without the folder.
    std::u16string name;
    int n = FindMatches(folder, u"*.spk", &name);
    if (n > 1) {
        TbdLog(TBCT_INFO, 3, u"ERROR:More then 1 SPK file found, exit...");
        image1[0] = 0;
        return false;
    }
    if (n == 1) {
        CopyPath(image1, name, capacity);
        return true;
    }
    bool cwe = false;
    n = FindMatches(folder, u"*.cwe", &name);
    if (n > 1) {
        TbdLog(TBCT_INFO, 3, u"ERROR:More then 1 CWE file found, exit...");
        image1[0] = 0;
        return false;
    }
    if (n == 1) {
        CopyPath(image1, name, capacity);
        cwe = true;
    }
    n = FindMatches(folder, u"*.nvu", &name);
    if (n > 1) {
        TbdLog(TBCT_INFO, 3, u"ERROR:More then 1 NVU file found, exit...");
        image1[0] = 0;
        // image1 may already hold the CWE name by now, so both slots are emptied and no half
        // result stays behind.
        image2[0] = 0;
        return false;
    }
    if (n == 1) {
        // The NVU file is the second image only beside a CWE file; on its own it moves up to the
        // first slot.
        CopyPath(cwe ? image2 : image1, name, capacity);
        return true;
    }
    // Without an NVU file, a CWE file alone is still a success, and finding nothing is a failure.
    return cwe;
}

bool SearchImageFiles(WCHAR *image1, WCHAR *image2, size_t capacity) {
    WCHAR folder[kPathChars];
    if (!GetProgramFolder(folder, kPathChars)) return false;
    return SearchImageFilesIn(folder, image1, image2, capacity);
}

// ---- names and files ----------------------------------------------------------------------------

bool IsInterestedImageFile(WCHAR *path) {
    // Lowers the caller's buffer in place, so the path must be writable, and SearchU5kFiles goes
    // on to store the lowered text.
    _wcslwr(path);
    const size_t len = wcslen(path);
    for (const WCHAR *ext : {u".cwe", u".nvu", u".spk"}) {
        const WCHAR *hit = wcsstr(path, ext);
        // The extension must end the path: "x.cwe" has its hit at 1, and 1 + 4 equals the length
        // 5, while "x.cwe.bak" has length 9 and fails.
        if (hit && static_cast<size_t>(hit - path) + 4 == len) return true;
    }
    TbdLog(TBCT_INFO, 1, u"Not an interested image file: %s", path);
    return false;
}

bool ImageFileExists(const WCHAR *path) {
    // Existence is tested by opening for reading, so a file that is there but cannot be opened
    // counts as missing.
    FILE *f = _wfopen(path, u"rb");
    if (!f) {
        TbdLog(TBCT_INFO, 3, u"File %s does not exist", path);
        return false;
    }
    fclose(f);
    return true;
}

// Checks two tags and splits the version text, and writes imageType and version only once
// everything has passed. After a failure the caller's values are unchanged.
bool ReadCweHeader(const WCHAR *path, BYTE *imageType, size_t versionCapacity, char *version) {
    if (!path || !imageType || !version || versionCapacity == 0) return false;
    FILE *f = _wfopen(path, u"rb");
    if (!f) {
        TbdLog(TBCT_INFO, 3, u"Unable to open file %s", path);
        return false;
    }
    // Closes the file on each of the many returns below.
    struct Closer {
        FILE *f;
        ~Closer() { fclose(f); }
    } closer{f};
    char type[4], product[4];
    if (fseek(f, kCweTypeOffset, SEEK_SET) != 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to seek image file %s for image type", path);
        return false;
    }
    if (fread(type, 1, 4, f) != 4) {
        TbdLog(TBCT_INFO, 3, u"Failed to read image file %s for image type", path);
        return false;
    }
    // A foreign tag is refused without a log line, as a folder search meets such files in the
    // ordinary course.
    if (!EqualNoCaseA(type, "SPKG", 4) && !EqualNoCaseA(type, "FILE", 4)) return false;
    if (fseek(f, kCweProductOffset, SEEK_SET) != 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to seek image file %s for prodcut type", path);
        return false;
    }
    if (fread(product, 1, 4, f) != 4) {
        TbdLog(TBCT_INFO, 3, u"Failed to read image file %s for product type", path);
        return false;
    }
    if (!EqualNoCaseA(product, "9X15", 4) && !EqualNoCaseA(product, "9X30", 4)) return false;
    if (fseek(f, kCweVersionOffset, SEEK_SET) != 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to seek image file %s", path);
        return false;
    }
    // The text ends at its first NUL or after 84 bytes: one byte more for the terminator.
    char text[kCweVersionLength + 1] = {};
    // All the bytes must be there even if the text is shorter; a file that ends inside this area
    // is refused.
    if (fread(text, 1, kCweVersionLength, f) != kCweVersionLength) {
        TbdLog(TBCT_INFO, 3, u"Failed to read image file %s", path);
        return false;
    }
    // Indexed by the number of fields found, which is also the index of the first one missing:
    // with 3 fields, entry 3 reports the FW version.
    static const WCHAR *const kMissing[8] = {
        u"Failed to get SKU ID from CWE version string in %s",
        u"Failed to get Part Number from CWE version string in %s",
        u"Failed to get Device Model from CWE version string in %s",
        u"Failed to get FW Version from CWE version string in %s",
        u"Failed to get Boot Block from CWE version string in %s",
        u"Failed to get Carrier String from CWE version string in %s",
        u"Failed to get PRI String from CWE version string in %s",
        u"Failed to get Package Version from CWE version string in %s",
    };
    // Fields as a tokenizer with the one separator "_" gives them (runs count as one).
    const char *fields[8] = {};
    size_t lengths[8] = {};
    size_t pos = 0, count = 0;
    const size_t textLen = strlen(text);
    // For "S_P_D_F_B_?_R_V", field 3 is "F", the version handed back, and field 5 is "?", which
    // gives image type 0. Any other text in field 5 gives type 1. Fields after the eighth are
    // ignored.
    while (count < 8) {
        while (pos < textLen && text[pos] == '_') ++pos;
        if (pos >= textLen) break;
        size_t from = pos;
        while (pos < textLen && text[pos] != '_') ++pos;
        fields[count] = text + from;
        lengths[count] = pos - from;
        ++count;
    }
    if (count < 8) {
        TbdLog(TBCT_INFO, 3, kMissing[count], path);
        return false;
    }
    *imageType = (lengths[5] == 1 && fields[5][0] == '?') ? 0 : 1;
    // Longer versions are cut to leave room for the terminator: a 16-byte buffer takes 15
    // characters. The check for capacity 0 at the top keeps the subtraction from wrapping.
    const size_t n = lengths[3] < versionCapacity - 1 ? lengths[3] : versionCapacity - 1;
    std::memcpy(version, fields[3], n);
    version[n] = 0;
    return true;
}

// ---- joining names with the folder -------------------------------------------------------------

DWORD PrepareImagePaths(UpdateInfo *p) {
    // Pairs each name with its flag by pointer, so the loop edits the request itself. A flag is
    // only ever cleared here, for an empty name; a name that is present leaves its flag as the
    // caller set it.
    struct Image {
        WCHAR *name;
        BYTE *flag;
    } images[2] = {{p->szFile1, &p->bDownloadFile1}, {p->szFile2, &p->bDownloadFile2}};
    for (int i = 0; i < 2; ++i) {
        Image &img = images[i];
        if (!img.name[0]) {
            *img.flag = 0;
            continue;
        }
        // The name's own quotes go before it is joined: a quoted bare name
        // would otherwise keep its opening quote inside the joined path.
        std::u16string name = img.name;
        StripQuotes(name);
        // A name holding a backslash is taken as a path and not joined; only its quotes are
        // removed.
        if (name.find(u'\\') == std::u16string::npos) {
            std::u16string folder = p->szFolder;
            StripQuotes(folder);
            std::u16string joined = JoinFolder(folder, name.c_str());
            // The terminator counts too: 519 characters fit, 520 are refused. If the second name
            // fails, the first has already been rewritten.
            if (joined.size() + 1 > kPathChars) {
                TbdLog(TBCT_INFO, 3, u"Specified image path and/or file name %d are too long", i + 1);
                ConsolePrint(CONSOLE_STATUS, "Specified image path and/or file name %d are too long\r\n", i + 1);
                return 2;
            }
            name = joined;
        }
        CopyPath(img.name, name, kPathChars);
        TbdLog(TBCT_INFO, 1, i == 0 ? u"Image 1: %s" : u"Image 2: %s", img.name);
    }
    return 0;
}

// ---- u5k pairing -----------------------------------------------------------------------------------

DWORD SearchU5kFiles(UpdateInfo *p) {
    CTbdTraceScope scope(u"SearchU5kFiles", &g_lSearchTime, &g_lSearchCalls);
    char versions[2][16] = {};
    // A slot the request already names counts as found. It is not replaced, and its version text
    // stays empty.
    bool found[2] = {p->szFile1[0] != 0, p->szFile2[0] != 0};
    std::u16string spec = JoinFolder(p->szFolder, u"*.*");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(spec.c_str(), &fd);
    // Stays 1 unless the scan fills both slots.
    DWORD result = 1;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            std::u16string joined = JoinFolder(p->szFolder, fd.cFileName);
            if (joined.size() + 1 > kPathChars) continue;
            WCHAR path[kPathChars];
            // The check that follows lowers the text in place, so it needs a writable copy.
            CopyPath(path, joined, kPathChars);
            if (!IsInterestedImageFile(path)) continue;
            BYTE type = 0xFF;
            char version[16] = {};
            if (!ReadCweHeader(path, &type, sizeof version, version)) continue;
            // The first file of each type wins, in the order the folder lists them; later ones of
            // the same type are passed over.
            if (type == 0 && !found[0]) {
                CopyPath(p->szFile1, path, kPathChars);
                std::memcpy(versions[0], version, sizeof version);
                found[0] = true;
                TbdLog(TBCT_INFO, 1, u"Found firmware image %s, Version: %S", path, version);
            } else if (type == 1 && !found[1]) {
                CopyPath(p->szFile2, path, kPathChars);
                std::memcpy(versions[1], version, sizeof version);
                found[1] = true;
                TbdLog(TBCT_INFO, 1, u"Found configuration image %s, Version: %S", path, version);
            }
            if (found[0] && found[1]) {
                result = 0;
                break;
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    // With no version read there is nothing to compare, so the scan's own result stands.
    if (!versions[0][0] && !versions[1][0]) return result;
    // Both images must carry the same version. If the scan filled only one slot, the other version
    // is empty and differs, so the result is 8 and not 1.
    if (!EqualNoCaseA(versions[0], versions[1], sizeof versions[0])) {
        TbdLog(TBCT_INFO, 1, u"Firmware and PRI version mismatch.");
        return 8;
    }
    return result;
}

// ---- validation --------------------------------------------------------------------------------------

namespace {

DWORD SingleImageCheck(UpdateInfo *p) {
    // Paths come first, because the existence test needs the joined name.
    DWORD r = PrepareImagePaths(p);
    if (r) return r;
    if (!p->szFile1[0] || !ImageFileExists(p->szFile1)) {
        ConsolePrint(CONSOLE_STATUS, "Specified image file does not exist.\r\n");
        return 1;
    }
    return 0;
}

DWORD PairCheck(UpdateInfo *p) {
    DWORD r = PrepareImagePaths(p);
    if (r) return r;
    // The flags decide here, already cleared for empty names by the call above. One image is
    // enough, and a named image whose flag is 0 is not tested.
    if (!p->bDownloadFile1 && !p->bDownloadFile2) {
        ConsolePrint(CONSOLE_STATUS, "No file specified or found for downloading.\r\n");
        return 1;
    }
    if (p->bDownloadFile1 && !ImageFileExists(p->szFile1)) {
        ConsolePrint(CONSOLE_STATUS, "Specified firmware image file does not exist.\r\n");
        return 1;
    }
    if (p->bDownloadFile2 && !ImageFileExists(p->szFile2)) {
        ConsolePrint(CONSOLE_STATUS, "Specified configuration image file does not exist.\r\n");
        return 1;
    }
    return 0;
}

// With neither name given, the folder is searched and the pair it finds is then checked like a
// given one. The flag chooses whether a lone first image is acceptable: true refuses only a lone
// second image, false refuses either one alone.
DWORD U5kCheck(UpdateInfo *p, bool onlySecondIsIncomplete) {
    const bool has1 = p->szFile1[0] != 0, has2 = p->szFile2[0] != 0;
    if (!has1 && !has2) {
        DWORD r = SearchU5kFiles(p);
        if (r) return r;
        return PairCheck(p);
    }
    if (has1 != has2 && (!onlySecondIsIncomplete || has2)) {
        TbdLog(TBCT_INFO, 3, u"Missing firmware or configuration image with u5k devices");
        ConsolePrint(CONSOLE_STATUS, "Missing firmware or configuration image file on u5k devices.\r\n");
        return 2;
    }
    return PairCheck(p);
}

DWORD U3kCheck(UpdateInfo *p) {
    // Without a folder the request passes with its names as they are.
    if (!p->szFolder[0]) return 0;
    // The 10 covers a separator, the 8 characters of either file name and the terminator. A folder
    // of 509 characters passes, one of 510 is refused.
    if (wcslen(p->szFolder) + 10 >= kPathChars) {
        TbdLog(TBCT_INFO, 3, u"Invalid file path, too long");
        return 2;
    }
    // Both names are fixed and replace whatever the request held.
    CopyPath(p->szFile1, JoinFolder(p->szFolder, u"amss.mbn"), kPathChars);
    CopyPath(p->szFile2, JoinFolder(p->szFolder, u"uqcn.mbn"), kPathChars);
    if (!ImageFileExists(p->szFile1)) {
        ConsolePrint(CONSOLE_STATUS, "Could not find amss.mbn file in the specified folder.\r\n");
        return 1;
    }
    if (!ImageFileExists(p->szFile2)) {
        ConsolePrint(CONSOLE_STATUS, "Could not find uqcn.mbn file in the specified folder.\r\n");
        return 1;
    }
    return 0;
}

}  // namespace

DWORD ValidateImageFiles(UpdateInfo *p) {
    if (p->dwOperation == OP_EMERGENCY || p->dwOperation == OP_ERASE) {
        DWORD r = PrepareImagePaths(p);
        if (r) return r;
        // These operations take their files from the folder, so it must exist even when no image
        // is named.
        if (!IsDirectory(p->szFolder)) {
            ConsolePrint(CONSOLE_STATUS, "Specified folder does not exist.\r\n");
            return 1;
        }
        if (p->dwDeviceType == DEV_9X15 && p->szFile1[0] && !ImageFileExists(p->szFile1)) {
            ConsolePrint(CONSOLE_STATUS, "Specified image file does not exist.\r\n");
            return 1;
        }
        return 0;
    }
    if (p->dwOperation != OP_NORMAL) return 0;
    // Read before any check runs, since the checks themselves fill in and rewrite the names.
    const bool has1 = p->szFile1[0] != 0, has2 = p->szFile2[0] != 0;
    // The types whose names go unchecked still download no empty name.
    auto unchecked = [p, has1, has2]() -> DWORD {
        if (!has1) p->bDownloadFile1 = 0;
        if (!has2) p->bDownloadFile2 = 0;
        return 0;
    };
    switch (p->dwDeviceType) {
    case DEV_9X00: return SingleImageCheck(p);
    case DEV_9X15:
        // A lone first image needs no partner. The other cases go on to the pair check: none named
        // starts the search, both named are tested, a lone second is refused.
        if (has1 && !has2) return SingleImageCheck(p);
        return U5kCheck(p, true);
    case DEV_9X30:
        if (has1 && !has2) return SingleImageCheck(p);
        return unchecked();
    case DEV_U5K: return U5kCheck(p, false);
    case DEV_U3K: return U3kCheck(p);
    case DEV_9X25: return unchecked();
    default: return 0;
    }
}

// ---- Intel HEX ----------------------------------------------------------------------------------------

BYTE *HexToBin(const char *hex, size_t length, DWORD *pStart, DWORD *pEnd, DWORD *pLength) {
    // The buffer has a fixed size whatever the input; on success the caller owns it and frees it
    // with LocalFree.
    BYTE *buffer = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, kHexBufferSize));
    if (!buffer) {
        TbdLog(TBCT_INFO, 3, u"HexToBin: Failed to allocate memory for %d bytes", kHexBufferSize);
        return nullptr;
    }
    // Bytes that no record covers keep the value 0xFF, so gaps between records read as such.
    std::memset(buffer, 0xFF, kHexBufferSize);
    // Addresses in 64 bits: no record can wrap them.
    uint64_t start = 0xFFFFFFFF, end = 0, binLength = 0, base = 0, upper = 0;
    bool dataSeen = false, refused = false;
    size_t pos = 0;
    // Null input becomes empty text, which skips the loop and ends in the null result below.
    if (!hex) length = 0;
    // The shortest record has 11 characters: the colon, 8 digits of count, address and type, and 2
    // of checksum.
    while (!refused && length - pos >= 11) {
        const void *colon = std::memchr(hex + pos, ':', length - pos);
        if (!colon) break;
        const size_t at = static_cast<size_t>(static_cast<const char *>(colon) - hex);
        if (length - at < 11) break;
        const int count = HexByte(hex + at + 1), hi = HexByte(hex + at + 3), lo = HexByte(hex + at + 5),
                  type = HexByte(hex + at + 7);
        const size_t afterType = at + 9;
        if (count < 0 || hi < 0 || lo < 0 || type < 0) {
            pos = at + 1;  // not a record: look for the next one
            continue;
        }
        const uint64_t address = static_cast<uint64_t>(hi) * 256 + static_cast<uint64_t>(lo);
        // Example: upper 0x0801 and address 0x0010 give 0x08010010.
        const uint64_t full = upper * 65536 + address;
        // An unknown type, or data below the base, is skipped without an error. Dropping low
        // addresses here is what keeps the offset subtraction further down from wrapping.
        if (type > 5 || (type == 0 && full < base)) {
            pos = afterType;
            continue;
        }
        // For a count of 16 the record spans 9 + 32 + 2 = 43 characters from its colon.
        const size_t recordEnd = afterType + static_cast<size_t>(count) * 2 + 2;
        if (recordEnd > length) break;  // a cut-off record ends the text
        // Two hex digits can state at most 255 data bytes, so a record cannot overrun this array.
        BYTE data[255];
        int sum = count + hi + lo + type;
        bool digits = true;
        for (int i = 0; i < count && digits; ++i) {
            int b = HexByte(hex + afterType + 2 * i);
            if (b < 0) digits = false;
            data[i] = static_cast<BYTE>(b);
            sum += b;
        }
        const int checksum = HexByte(hex + afterType + 2 * count);
        if (!digits || checksum < 0) {
            pos = at + 1;
            continue;
        }
        // The checksum brings the sum of all record bytes to 0 modulo 256. For ":020000040801F1"
        // the sum is 2 + 4 + 8 + 1 = 15, and 256 - 15 = 241 = 0xF1. The outer modulo turns 256
        // into 0 when the sum is already a multiple.
        const int calc = (256 - sum % 256) % 256;
        uint64_t lastAddress = full;
        switch (type) {
        case 0: {
            const uint64_t offset = full - base;
            // An empty record has no last byte; this keeps count - 1 from going below its address.
            const uint64_t last = count ? full + count - 1 : full;
            // Both limits are tested before the copy, and one record outside them refuses the
            // whole text.
            if (offset + count > kHexBufferSize || last > 0xFFFFFFFFull) {
                TbdLog(TBCT_INFO, 3, u"HexToBin: record at 0x%x does not fit the %d-byte image buffer",
                       static_cast<DWORD>(full), kHexBufferSize);
                refused = true;
                break;
            }
            if (count && last > end) end = last;
            // The start is the lowest record address, while buffer offset 0 stands for the base.
            // With base 0x08010000 and first data at 0x08010010, the start is 0x08010010 but that
            // data lies at offset 16.
            if (full < start) start = full;
            // The length runs from the base to the furthest byte written, gaps included.
            if (offset + count > binLength) binLength = offset + count;
            // Where records overlap, the later one wins.
            std::memcpy(buffer + offset, data, static_cast<size_t>(count));
            dataSeen = true;
            lastAddress = last;
            break;
        }
        case 2:
        case 3:
            TbdLog(TBCT_INFO, 3, u"HexToBin: segment address record (type %d) is not supported", type);
            refused = true;
            break;
        case 4:
            if (count == 2) {
                upper = static_cast<uint64_t>(data[0]) * 256 + data[1];
                // Fixes the base once, before any data: a first upper value of 0x0801 gives
                // 0x08010000. A later 0x0802 changes only the upper half, so its data lands from
                // offset 0x10000 on.
                if (!dataSeen && base == 0) base = upper * 65536 + address;
            }
            break;
        // An end-of-file record does not stop the loop; records after it are still read.
        default: break;  // 1 end of file, 5 start linear address: checked, not used
        }
        if (refused) break;
        // A wrong checksum is only logged, and the record's data stays in the image.
        if (checksum != calc)
            TbdLog(TBCT_INFO, 3, u"Warning: Checksum incorrect, Addr=0x%08x, CS=0x%02x, calc=0x%02x",
                   static_cast<DWORD>(lastAddress), checksum, calc);
        pos = recordEnd;
    }
    // A refusal discards what was already converted, so the caller gets a whole image or none.
    if (refused || binLength == 0) {
        LocalFree(buffer);
        return nullptr;
    }
    if (pStart) *pStart = static_cast<DWORD>(start);
    // The end is the address of the last byte, not one past it: 16 bytes at 0x10 give 0x1F. Each
    // output pointer may be null.
    if (pEnd) *pEnd = static_cast<DWORD>(end);
    if (pLength) *pLength = static_cast<DWORD>(binLength);
    return buffer;
}

void InstallImageFileHooks() {
    ImageHooks hooks;
    // Turns the search's true and false into the 0 and 1 the hook returns. The literal capacity
    // equals kPathChars and has to change along with it.
    hooks.SearchImages = [](UpdateInfo *p) -> DWORD { return SearchImageFiles(p->szFile1, p->szFile2, 520) ? 0 : 1; };
    hooks.ValidateImages = ValidateImageFiles;
    SetImageHooks(hooks);
}
