// Flashwright's command line and update request: the argument splitter, the
// option map, the request record and the option parser that fills it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "windows.h"

// ---- argument vector ----------------------------------------------------------
// Splits a command line into arguments: a double quote toggles the quoted
// state and stays in the argument; a blank outside quotes ends the argument
// (two blanks give an empty one); the text after the last blank counts when
// it holds a character other than a double quote.
std::vector<std::u16string> SplitCommandLine(const std::u16string &commandLine);

// ---- option map -----------------------------------------------------------------
class CCmdParam {
public:
    std::vector<std::u16string> m_strings;
};

class CCmdLine : public std::map<std::u16string, CCmdParam> {
public:
    // Returns the number of distinct options.
    int Parse(int argc, const WCHAR *const *argv);
    int Parse(const std::vector<std::u16string> &args);
    bool HasOption(const std::u16string &name) const;
    std::u16string GetValue(const std::u16string &name, size_t index, const std::u16string &def = u"") const;
    static bool IsOption(const WCHAR *text);
};

// ---- update request ---------------------------------------------------------------
// Fields in the documented order. The record is not packed: no file or peer
// reads its bytes, and packing puts the wide texts after szFile1 and the
// numbers after bImageType on odd addresses, which the code's pointers to
// them may not be.
struct UpdateStatus {
    DWORD dwResult;
    BYTE bImageType;
    DWORD dwRefData;
    char szRefString[16];
    char szLogString[256];
};

struct UpdateInfo {
    BYTE bResetBeforeDownload;
    BYTE bForce;
    DWORD dwSlot;
    DWORD dwBaudRate;
    DWORD dwOperation;
    DWORD dwDeviceType;
    WCHAR szPort[8];
    WCHAR szFile1[520];
    BYTE bDownloadFile1;
    WCHAR szFile2[520];
    BYTE bDownloadFile2;
    WCHAR szFolder[260];
    BYTE bStartWithSsdp;
    BYTE bDownloadAfterSwitch;
    BYTE bFinalStatusCheck;
    UpdateStatus status;
    BYTE bResetOnly;
    DWORD dwTimeout;
    DWORD dwDeviceError;
    DWORD dwConnectRetries;
    DWORD dwConnectDelay;
    DWORD dwStatusCheckDelay;
    BYTE bIgnoreSwitchTimeout;
};

enum : DWORD { OP_NORMAL = 0, OP_EMERGENCY = 1, OP_ERASE = 2 };
enum : DWORD { DEV_9X00 = 0, DEV_9X15 = 1, DEV_9X25 = 2, DEV_9X30 = 3, DEV_U3K = 4, DEV_U5K = 5 };

// Longest time-out in minutes whose milliseconds fit in 32 bits.
constexpr DWORD kMaxTimeoutMinutes = 71582;

void InitUpdateInfo(UpdateInfo *pInfo);

// The image search and validation that the option parser calls. The image
// files module installs its own; the defaults search nothing (1) and check
// that every named file exists.
struct ImageHooks {
    DWORD (*SearchImages)(UpdateInfo *pInfo) = nullptr;    // fills szFile1/szFile2 from szFolder; 0 or 1
    DWORD (*ValidateImages)(UpdateInfo *pInfo) = nullptr;  // 0, 1, 2 or 8
};
void SetImageHooks(const ImageHooks &hooks);
ImageHooks GetImageHooks();

// ---- image names --------------------------------------------------------------------
// Removes one leading and then one trailing double quote.
void StripQuotes(std::u16string &s);
// folder + "\" + name, without doubling the separator of a folder that ends in one.
std::u16string JoinFolder(const std::u16string &folder, const WCHAR *name);

// Fills the request from the (lower-cased) argument vector. `psModulePath`
// is the program's own path (its folder is the default image folder).
DWORD ParseUpdateOptions(int argc, const WCHAR *const *argv, const WCHAR *psModulePath, UpdateInfo *pInfo);

void PrintUsage();

// Log file name for a port given with -p: "pxn.txt" without one, else
// "pxn_" + the port's letters, digits and underscores (at most 16) + ".txt".
std::u16string LogFileNameForPort(const std::u16string &port);

const WCHAR *OperationName(DWORD op);
const WCHAR *DeviceTypeName(DWORD type);
