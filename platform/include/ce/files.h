// Files, folders, file mappings and device streams of the emulated device.
//
// Paths are CE paths ("\Windows\foo.txt"): backslashes (forward slashes are
// accepted between names), names compared without regard to letter case, no
// current folder (a relative path starts at the root). They live under the
// device's root folder on Linux and never reach outside it: ".." and Linux
// paths (a leading '/') are refused with ERROR_INVALID_NAME. Names of the
// form "COM1:" (letters, a number, a colon) open stream devices of the device
// manager.
#pragma once

#include <cstdio>

#include "ce/kernel.h"
#include "ce/types.h"

// Access, sharing, dispositions
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes and flags
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// SetFilePointer methods
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Mappings
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// Errors particular to files
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif
#ifndef ERROR_USER_MAPPED_FILE
#define ERROR_USER_MAPPED_FILE 1224L
#endif

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA, *LPWIN32_FIND_DATA;

typedef struct _STORE_INFORMATION {
    DWORD dwStoreSize;  // bytes, at most 0xFFFFFFFF
    DWORD dwFreeSize;   // bytes, at most 0xFFFFFFFF
} STORE_INFORMATION, *LPSTORE_INFORMATION;

extern "C" {

// Files and streams. ReadFile, WriteFile, SetFilePointer and DeviceIoControl
// also work on stream-device handles; `lpOverlapped` must be NULL.
CE_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
CE_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
CE_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
CE_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
CE_API BOOL SetEndOfFile(HANDLE hFile);
CE_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
CE_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime);
CE_API BOOL FlushFileBuffers(HANDLE hFile);
CE_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);

// Names
CE_API BOOL DeleteFileW(LPCWSTR lpFileName);
CE_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
CE_API BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
CE_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
CE_API BOOL RemoveDirectoryW(LPCWSTR lpPathName);
CE_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
CE_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Search: `*` and `?` in the last path component; "." and ".." are not listed.
CE_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
CE_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
CE_API BOOL FindClose(HANDLE hFindFile);

// Mappings: of a file handle, or of INVALID_HANDLE_VALUE for shared memory
// (named mappings are shared by name).
CE_API HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
CE_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
CE_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
CE_API BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

// Size and free space of the device's store.
CE_API BOOL GetStoreInformation(LPSTORE_INFORMATION lpsi);

// C run time on CE paths: a FILE* on the file the path names, opened as
// CreateFileW opens it (share checks against every other open, deny none
// for its own share mode; the read-only attribute; no truncation of a
// mapped file), and holding its place among the file's openers until
// fclose. Modes r, w, a with + and b/t; errno ENOENT, EINVAL or EACCES
// (sharing violations included) on failure, the last error as CreateFileW.
CE_API FILE *_wfopen(const WCHAR *filename, const WCHAR *mode);

}  // extern "C"

#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#define CopyFile CopyFileW
#define MoveFile MoveFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define GetFileAttributes GetFileAttributesW
#define SetFileAttributes SetFileAttributesW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define CreateFileMapping CreateFileMappingW
