// The image files of an update: the search without arguments, the checks
// per device type, the joining of bare names with the image folder, the
// pairing of u5k firmware and configuration images by their CWE headers,
// the emergency file set and the Intel HEX converter of the flash
// programmers.
#pragma once

#include <cstddef>

#include "update_request.h"
#include "windows.h"

// The emergency file set, by the index CModem::DownloadEmergencyFiles takes.
constexpr DWORD kEmergencyFileCount = 14;
extern const WCHAR *const kEmergencyFiles[kEmergencyFileCount];

// Size of the converter's buffer: a flash programmer must fit in it.
constexpr DWORD kHexBufferSize = 0x500000;
// CWE header: offsets of the image type, product type and version texts.
constexpr DWORD kCweTypeOffset = 268;
constexpr DWORD kCweProductOffset = 272;
constexpr DWORD kCweVersionOffset = 284;
constexpr DWORD kCweVersionLength = 84;

// The program's own folder (its path up to the last backslash).
bool GetProgramFolder(WCHAR *folder, size_t capacity);

// Searches the program's own folder (or `folder`) for ".spk", ".cwe" and
// ".nvu" files and fills bare names.
bool SearchImageFiles(WCHAR *image1, WCHAR *image2, size_t capacity);
bool SearchImageFilesIn(const WCHAR *folder, WCHAR *image1, WCHAR *image2, size_t capacity);

DWORD ValidateImageFiles(UpdateInfo *pInfo);
DWORD PrepareImagePaths(UpdateInfo *pInfo);
DWORD SearchU5kFiles(UpdateInfo *pInfo);
// Image type 0 firmware, 1 configuration; `version` gets the FW Version field,
// cut to `versionCapacity` - 1 characters and terminated.
bool ReadCweHeader(const WCHAR *path, BYTE *imageType, size_t versionCapacity, char *version);
// Lower-cases `path` in place.
bool IsInterestedImageFile(WCHAR *path);
bool ImageFileExists(const WCHAR *path);

// Converts Intel HEX text into a binary image (LocalAlloc'd, freed by the
// caller with LocalFree). No image for a text with no data, a record that
// would put a byte outside the 5 MB buffer or above 4 GB, or a segment
// address record (type 2 or 3). Never reads past `length`.
BYTE *HexToBin(const char *hex, size_t length, DWORD *start, DWORD *end, DWORD *binLength);

// Installs the search and validation above as the option parser's hooks.
void InstallImageFileHooks();
