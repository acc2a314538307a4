/*
 * Turns a command line into a filled UpdateInfo. SplitCommandLine cuts the text into arguments,
 * CCmdLine groups them by option, and ParseUpdateOptions writes the values over the defaults that
 * InitUpdateInfo has set, so InitUpdateInfo has to run first. Searching for and checking image
 * files goes through two replaceable hooks, shared by the whole process and guarded by a lock. The
 * rest supplies names for the log, a log file name made from the port, and the usage text.
 */
#include "update_request.h"

#include <cstring>
#include <mutex>

#include "ToolBox.h"
#include "console.h"
#include "toolboxdebug.h"

// ---- argument vector ----------------------------------------------------------------

std::vector<std::u16string> SplitCommandLine(const std::u16string &commandLine) {
    // Splits at spaces outside quotes and leaves the quotes in the arguments: -fd "\My Files"
    // gives -fd and "\My Files" with its quotes. Whoever needs the plain text strips them, as
    // ParseUpdateOptions does for the folder.
    std::vector<std::u16string> args;
    std::u16string current;
    bool quoted = false;
    for (char16_t c : commandLine) {
        if (c == u'"') {
            quoted = !quoted;
            current.push_back(c);
        } else if (c == u' ' && !quoted) {
            // Two spaces in a row therefore give an empty argument between them, which counts in
            // argc.
            args.push_back(current);  // even an empty one
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no space behind it and is added here, but only if it holds something
    // besides quotes. A trailing space or a closing "" adds no argument, so a program name
    // followed by one space still gives an argc of 1.
    for (char16_t c : current) {
        if (c != u'"') {
            args.push_back(current);
            break;
        }
    }
    return args;
}

// ---- image names --------------------------------------------------------------------

void StripQuotes(std::u16string &s) {
    // Removes at most one quote from each end, and each end on its own. The second test for empty
    // matters for a text that is a single quote, which the first line has already used up.
    if (!s.empty() && s.front() == u'"') s.erase(0, 1);
    if (!s.empty() && s.back() == u'"') s.pop_back();
}

std::u16string JoinFolder(const std::u16string &folder, const WCHAR *name) {
    std::u16string out = folder;
    // Adds a backslash only where the folder does not end in one, so the root folder "\" and
    // "a.bin" give "\a.bin" and not two backslashes. An empty folder gives the same result as the
    // root.
    if (out.empty() || out.back() != u'\\') out += u'\\';
    out += name;
    return out;
}

// ---- option map -----------------------------------------------------------------

bool CCmdLine::IsOption(const WCHAR *text) {
    // An option is a dash followed by anything but a digit, so "-5" can be given as a value, and
    // so can a lone "-". The early return also keeps text[1] from being read behind an empty
    // string.
    if (!text || !text[0] || !text[1]) return false;
    return text[0] == u'-' && !(text[1] >= u'0' && text[1] <= u'9');
}

int CCmdLine::Parse(int argc, const WCHAR *const *argv) {
    clear();
    std::u16string last;
    for (int i = 1; i < argc; ++i) {
        if (IsOption(argv[i])) {
            last = argv[i];
            CCmdParam param;
            if (i + 1 < argc && !IsOption(argv[i + 1])) {
                param.m_strings.push_back(argv[i + 1]);
                ++i;
            } else {
                // The empty string gives each option at least one value, so index 0 always exists
                // for an option that was given.
                param.m_strings.push_back(u"");
            }
            insert({last, param});  // a repeated option keeps its first entry
        } else {
            // A further value joins the latest option. Before the first option last is empty and
            // matches no entry, so such arguments are left out of the map.
            auto it = find(last);
            if (it != end()) it->second.m_strings.push_back(argv[i]);
        }
    }
    return static_cast<int>(size());
}

int CCmdLine::Parse(const std::vector<std::u16string> &args) {
    // The pointers are needed only during the call, because the map stores its own copies of the
    // strings. They start with the program name, which the other overload skips.
    std::vector<const WCHAR *> argv;
    for (auto &a : args) argv.push_back(a.c_str());
    return Parse(static_cast<int>(argv.size()), argv.data());
}

// The name is compared exactly, dash and case included.
bool CCmdLine::HasOption(const std::u16string &name) const { return find(name) != end(); }

// def is returned when the option is missing or has too few values. An option given without a
// value returns its empty string and not def, so callers test for empty.
std::u16string CCmdLine::GetValue(const std::u16string &name, size_t index, const std::u16string &def) const {
    auto it = find(name);
    if (it == end() || index >= it->second.m_strings.size()) return def;
    return it->second.m_strings[index];
}

// ---- request ----------------------------------------------------------------------

void InitUpdateInfo(UpdateInfo *p) {
    // Clears the whole structure first, so names, port and folder start as empty strings; the
    // lines that assign 0 only spell out what this has done. The structure must stay plain data
    // for this to be allowed.
    std::memset(p, 0, sizeof *p);
    p->bResetBeforeDownload = 1;
    p->bForce = 0;
    p->dwSlot = 0xFF;
    p->dwBaudRate = 115200;
    p->dwOperation = OP_NORMAL;
    p->dwDeviceType = DEV_9X15;
    p->bDownloadFile1 = 1;
    p->bDownloadFile2 = 1;
    p->bStartWithSsdp = 0;
    p->bDownloadAfterSwitch = 1;
    p->bFinalStatusCheck = 1;
    p->status.dwResult = 0;
    p->status.bImageType = 0xFF;
    p->status.dwRefData = 0xFFFFFFFF;
    p->bResetOnly = 0;
    // In minutes here, until ParseUpdateOptions turns it into milliseconds. The two delays below
    // are in milliseconds from the start.
    p->dwTimeout = 5;
    p->dwDeviceError = 0;
    p->dwConnectRetries = 120;
    p->dwConnectDelay = 0;
    p->dwStatusCheckDelay = 5000;
    p->bIgnoreSwitchTimeout = 0;
}

namespace {

std::mutex g_hooksLock;

// Reports that no image was found. A run without arguments therefore ends with 1 unless
// SetImageHooks has installed a real search.
DWORD DefaultSearch(UpdateInfo *) { return 1; }

// Drops the download flag of each image without a name, then checks that the named files exist. It
// returns 0 when at least one image is left to download and all named files are there, otherwise
// 1.
DWORD DefaultValidate(UpdateInfo *p) {
    if (!p->szFile1[0]) p->bDownloadFile1 = 0;
    if (!p->szFile2[0]) p->bDownloadFile2 = 0;
    if (!p->bDownloadFile1 && !p->bDownloadFile2) return 1;
    for (const WCHAR *name : {p->szFile1, p->szFile2}) {
        if (!name[0]) continue;
        std::u16string path = name;
        // A name that begins with a backslash is taken as a full path. Other names are put under
        // the folder: "\Images" and "a.bin" give "\Images\a.bin".
        if (path[0] != u'\\' && p->szFolder[0]) path = std::u16string(p->szFolder) + u"\\" + path;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return 1;
    }
    return 0;
}

// Read and written only under g_hooksLock. It starts with the defaults, so both pointers can be
// called from the beginning.
ImageHooks g_hooks{DefaultSearch, DefaultValidate};

// The platform's decimal conversion (0 for text that is no number).
DWORD ToNumber(const std::u16string &s) { return static_cast<DWORD>(_wtoi(s.c_str())); }

// Takes a number option's value when it is not empty.
void TakeNumber(const CCmdLine &cmd, const char16_t *name, DWORD *field) {
    // An option that is missing or has no value leaves the field as it was. Text that is no number
    // does not: it stores 0.
    std::u16string v = cmd.GetValue(name, 0);
    if (!v.empty()) *field = ToNumber(v);
}

}  // namespace

// A null entry brings back the default for that hook, so callers of GetImageHooks need no null
// test.
void SetImageHooks(const ImageHooks &hooks) {
    std::lock_guard lk(g_hooksLock);
    g_hooks.SearchImages = hooks.SearchImages ? hooks.SearchImages : DefaultSearch;
    g_hooks.ValidateImages = hooks.ValidateImages ? hooks.ValidateImages : DefaultValidate;
}

ImageHooks GetImageHooks() {
    // Returns a copy, so the lock is released before a hook runs, and a slow hook does not hold up
    // other callers.
    std::lock_guard lk(g_hooksLock);
    return g_hooks;
}

const WCHAR *OperationName(DWORD op) {
    // Every value other than the two tested ones is shown as "erase", so a new operation needs its
    // own case here.
    return op == OP_NORMAL ? u"normal" : op == OP_EMERGENCY ? u"emergency" : u"erase";
}

const WCHAR *DeviceTypeName(DWORD type) {
    // The position in the table is the device type number. ParseUpdateOptions has a lower-case
    // table of its own in the same order, and the two must be changed together.
    static const WCHAR *const names[] = {u"9x00", u"9x15", u"9x25", u"9x30", u"U3K", u"U5K"};
    return type < 6 ? names[type] : u"unknown";
}

// Returns 0 when the request can run, 1 when the image search or check fails, and 2 for an unknown
// or disallowed operation or device type. It changes only what the options name, so earlier
// settings in p remain. The steps depend on their order: the device type and operation must be
// known before image names and port are read.
DWORD ParseUpdateOptions(int argc, const WCHAR *const *argv, const WCHAR *psModulePath, UpdateInfo *p) {
    CCmdLine cmd;
    cmd.Parse(argc, argv);

    // Step 2: flags and the status-check numbers, clamped before they are scaled.
    if (cmd.HasOption(u"-nsc")) p->bFinalStatusCheck = 0;
    TakeNumber(cmd, u"-connectretry", &p->dwConnectRetries);
    if (p->dwConnectRetries > 1000) {
        TbdLog(TBCT_INFO, 1, u"Specified max retry (%d) is too big, limit it to %d instead", p->dwConnectRetries, 1000);
        p->dwConnectRetries = 1000;
    }
    {
        std::u16string v = cmd.GetValue(u"-connectdelay", 0);
        if (!v.empty()) {
            // The limit is applied before the multiplication, so the result cannot overflow: 300
            // becomes 120 and then 120000. A negative number turns into a very large unsigned one
            // and ends at 120 as well.
            DWORD seconds = ToNumber(v);
            if (seconds > 120) {
                TbdLog(TBCT_INFO, 1, u"Specified connect delay (%d)s is too big, limit it to (%d)s instead", seconds,
                       120);
                seconds = 120;
            }
            p->dwConnectDelay = seconds * 1000;
        } else if (p->dwConnectDelay > 120000) {
            p->dwConnectDelay = 120000;
        }
    }
    {
        std::u16string v = cmd.GetValue(u"-statuscheckdelay", 0);
        if (!v.empty()) {
            DWORD seconds = ToNumber(v);
            // The same steps as for the connect delay, with 60 seconds as the upper limit.
            if (seconds > 60) seconds = 60;
            p->dwStatusCheckDelay = seconds * 1000;
        } else if (p->dwStatusCheckDelay > 60000) {
            p->dwStatusCheckDelay = 60000;
        }
    }
    if (cmd.HasOption(u"-ignswto")) p->bIgnoreSwitchTimeout = 1;
    if (cmd.HasOption(u"-force")) p->bForce = 1;
    TakeNumber(cmd, u"-slot", &p->dwSlot);

    // Step 3: operation.
    {
        std::u16string v = cmd.GetValue(u"-o", 0);
        if (!v.empty()) {
            // A search inside the text and not a comparison, so a value that still has its quotes
            // is found too. An option without a value keeps the operation already set in p.
            if (v.find(u"normal") != std::u16string::npos) {
                p->dwOperation = OP_NORMAL;
            } else if (v.find(u"emergency") != std::u16string::npos) {
                p->dwOperation = OP_EMERGENCY;
            } else {
                ConsolePrint(CONSOLE_STATUS, "Unknown operation type.\r\n");
                TbdLog(TBCT_INFO, 3, u"Unknown operation type: %s", v.c_str());
                return 2;
            }
        }
    }

    // Step 4: device type.
    {
        std::u16string v = cmd.GetValue(u"-d", 0);
        if (!v.empty()) {
            static const char16_t *const names[] = {u"9x00", u"9x15", u"9x25", u"9x30", u"u3k", u"u5k"};
            // Stands for "no match", since the valid types run from 0 to 5. The index of the first
            // name found in the text becomes the device type.
            DWORD type = 0xFFFFFFFF;
            for (DWORD i = 0; i < 6; ++i) {
                if (v.find(names[i]) != std::u16string::npos) {
                    type = i;
                    break;
                }
            }
            if (type == 0xFFFFFFFF) {
                ConsolePrint(CONSOLE_STATUS, "Unknown device type.\r\n");
                TbdLog(TBCT_INFO, 3, u"Unknown device type: %s", v.c_str());
                return 2;
            }
            p->dwDeviceType = type;
        }
        // Tested outside the -d branch, so it also covers a type that was already in p. For
        // example, -d u5k with -o emergency returns 2.
        if ((p->dwDeviceType == DEV_U3K || p->dwDeviceType == DEV_U5K) && p->dwOperation != OP_NORMAL) {
            const bool u3k = p->dwDeviceType == DEV_U3K;
            ConsolePrint(CONSOLE_STATUS, u3k ? "Only normal image download is allowed for Ulvo3000 devices.\r\n"
                                             : "Only normal image download is allowed for Ulvo5000 devices.\r\n");
            TbdLog(TBCT_INFO, 3,
                   u3k ? u"Only normal image download is allowed for Ulvo3000 devices"
                       : u"Only normal image download is allowed for Ulvo5000 devices");
            return 2;
        }
    }

    // Step 5: folder. Its quotes and one trailing backslash go here, once,
    // so every later use (the folder test, the joined names) sees the plain
    // folder; the root folder (a lone backslash) stays as it is.
    std::u16string folder = cmd.GetValue(u"-fd", 0);
    StripQuotes(folder);
    if (folder.size() > 1 && folder.back() == u'\\') folder.pop_back();
    // Without -fd the program's own folder is used: "\Tools\pxn.exe" gives "\Tools". A module path
    // that is null or has no backslash gives an empty folder.
    if (!cmd.HasOption(u"-fd")) {
        std::u16string path = psModulePath ? psModulePath : u"";
        size_t slash = path.rfind(u'\\');
        path = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
        StrCopyW(p->szFolder, path.c_str(), static_cast<size_t>(260));
    }

    // Step 6: image names.
    if (argc == 1) {
        if (GetImageHooks().SearchImages(p) != 0) return 1;
    } else if (argc == 2 && p->dwDeviceType != DEV_U5K && p->dwOperation != OP_EMERGENCY) {
        StrCopyW(p->szFile1, argv[1], static_cast<size_t>(520));
    } else {
        // Empty values are not copied, so a folder or image names already in p stay when their
        // option is missing. The two values of -f become the first and second image.
        if (!folder.empty()) StrCopyW(p->szFolder, folder.c_str(), static_cast<size_t>(260));
        std::u16string f1 = cmd.GetValue(u"-f", 0), f2 = cmd.GetValue(u"-f", 1);
        if (!f1.empty()) StrCopyW(p->szFile1, f1.c_str(), static_cast<size_t>(520));
        if (!f2.empty()) StrCopyW(p->szFile2, f2.c_str(), static_cast<size_t>(520));
    }

    // Step 7: port.
    {
        std::u16string v = cmd.GetValue(u"-p", 0);
        // For U3K devices the option is ignored and the port in p stays as it was. For the others
        // it is put into capitals, so com12 becomes COM12.
        if (!v.empty() && p->dwDeviceType != DEV_U3K) {
            StrCopyW(p->szPort, v.c_str(), static_cast<size_t>(8));
            for (WCHAR *c = p->szPort; *c; ++c) *c = towupper(*c);
        }
    }

    // Step 8: baud rate and the run's time-out, bounded so its milliseconds fit.
    TakeNumber(cmd, u"-baud", &p->dwBaudRate);
    TakeNumber(cmd, u"-timeout", &p->dwTimeout);
    // A missing option leaves the default of 5, which passes; 3 is raised to 5, and a negative
    // number counts as very large and is cut to the maximum.
    if (p->dwTimeout < 5) {
        TbdLog(TBCT_INFO, 1, u"Time out %d minutes is too short, adjust to %d minutes", p->dwTimeout, 5);
        p->dwTimeout = 5;
    } else if (p->dwTimeout > kMaxTimeoutMinutes) {
        TbdLog(TBCT_INFO, 1, u"Time out %u minutes is too long, adjust to %d minutes", p->dwTimeout,
               static_cast<int>(kMaxTimeoutMinutes));
        p->dwTimeout = kMaxTimeoutMinutes;
    }
    // From here on dwTimeout is in milliseconds, so 10 minutes becomes 600000. A request must not
    // be parsed twice without InitUpdateInfo in between, since the second pass would read this
    // number as minutes.
    p->dwTimeout = static_cast<DWORD>(static_cast<uint64_t>(p->dwTimeout) * 60000u);

    // Step 9: images.
    DWORD result = 0;
    // A run that only resets the device needs no images. The result is kept and returned after the
    // log lines, so a request whose images fail the check is logged as well.
    if (!p->bResetOnly) result = GetImageHooks().ValidateImages(p);

    // Step 10: the request log.
    TbdLog(TBCT_INFO, 1, u"Firmware update request: op type: %s, device type: %s, port: %s",
           OperationName(p->dwOperation), DeviceTypeName(p->dwDeviceType), p->szPort);
    TbdLog(TBCT_INFO, 1, u"Folder name: %s", p->szFolder);
    if (p->szFile1[0]) TbdLog(TBCT_INFO, 1, u"File name 1: %s", p->szFile1);
    if (p->szFile2[0]) TbdLog(TBCT_INFO, 1, u"File name 2: %s", p->szFile2);
    TbdLog(TBCT_INFO, 1, u"Force: %d, Storage slot: 0x%x, Baud rate: %d", p->bForce, p->dwSlot, p->dwBaudRate);
    // Back to minutes for the log: 600000 / 60 / 1000 = 10.
    TbdLog(TBCT_INFO, 1, u"Timeout: %d minutes", p->dwTimeout / 60 / 1000);
    TbdLog(TBCT_INFO, 1, u"Number of maximal connect retries: %d", p->dwConnectRetries);
    TbdLog(TBCT_INFO, 1, u"Wait %d seconds before connecting to device", p->dwConnectDelay / 1000);
    TbdLog(TBCT_INFO, 1, u"Wait %d seconds before checking update status", p->dwStatusCheckDelay / 1000);
    return result;
}

std::u16string LogFileNameForPort(const std::u16string &port) {
    // Keeps lower-cased ASCII letters, digits and underscores, at most 16 of them, so the port
    // adds no backslash or dot to the file name. "COM12" gives "pxn_com12.txt". An empty port
    // gives "pxn.txt", and one with no usable character gives "pxn_.txt".
    std::u16string kept;
    for (char16_t c : port) {
        char16_t l = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
        if ((l >= u'a' && l <= u'z') || (l >= u'0' && l <= u'9') || l == u'_') kept.push_back(l);
        if (kept.size() == 16) break;
    }
    if (port.empty()) return u"pxn.txt";
    return u"pxn_" + kept + u".txt";
}

// The text has no link to the parser, so an option, limit or device name changed in
// ParseUpdateOptions has to be changed here by hand.
void PrintUsage() {
    static const char *const pieces[] = {
        "\r\n",
        "PXN usage: \r\n\r\n",
        "  pxn -o [normal/emergency] -d [9x00/9x15/9x25/9x30/u3k/u5k] -fd [folder name] -f [file name 1] [file name 2] "
        "-p [port] -h -a -r -q -v -nsc -force -slot [slot #] -baud [baud rate] -ssdp -multi -reset -timeout [mins] "
        "-connectretry [retry #] -connectdelay [delay in seconds] -statuscheckdelay [delay in seconds] -ignswto\r\n\r\n",
        "  -o [normal/emergency]\r\n",
        "     Specifies the operation type. Must be lower cases. This option is \r\n",
        "     optional, and if it is omitted, normal is the default setting.\r\n",
        "     - normal: This is a regular image download.\r\n",
        "     - emergency: This is an emergency download to an empty device.\r\n\r\n",
        "  -d [9x00/9x15/9x25/9x30/u3k/u5k] \r\n",
        "     Specifies the device type. Must be lower cases. This option is mandatory \r\n",
        "     for emergency download process, but optional for normal \r\n",
        "     image download process. If this option is omitted, 9x15 is the \r\n",
        "     default setting.\r\n",
        "     - 9x00: This is a 9x00 based device.\r\n",
        "     - 9x15: This is a 9x15 based device.\r\n",
        "     - 9x25: This is a 9x25 based device.\r\n",
        "     - 9x30: This is a 9x30 based device.\r\n",
        "     - u3k: This is a Ulvo3000 device.\r\n",
        "     - u5k: This is a Ulvo5000 device.\r\n\r\n",
        "  -fd [folder to firmware images]\r\n",
        "      This specifies the folder location of the firmware images.  If this \r\n",
        "      option is omitted, the current folder is used for searching the images.\r\n\r\n",
        "  -f [image file name 1] [image file name 2]\r\n",
        "     This specifies the image file names (in normal image download).\r\n",
        "     This option is not required for U3K devices.\r\n",
        "     If this option is omitted, PXN will search for the image(s) in either\r\n",
        "     specified folder or the current folder location.  If the user specifies\r\n",
        "     the images, the following rules applied: \r\n",
        "     For non-Ulvo like devices, one image file is required.\r\n",
        "     For U5K devices, a pair of images (firmware and configuration) is required.\r\n",
        "     - image file name 1: This is required for normal image download for \r\n",
        "       9x00, 9x15 and 9x30 based devices.  It can also be used to specify the \r\n",
        "       spkg image file following the emergency boot loader download for 9x15\r\n",
        "       based devices.  For U5K devices, this indicates the firmware image.\r\n",
        "     - image file name 2: For U5K devices, this indicates the configuration \r\n",
        "       image. \r\n\r\n",
        "  -p [port] \r\n",
        "     This option specifies the serial port number that the PXU should be \r\n",
        "     using to perform the firmare download.  If omitted, the PXU will search\r\n",
        "     for the serial ports, and use the first available port for the specified\r\n",
        "     download purpose.  An example of valid port number is \"com12\".\r\n\r\n",
        "  -a Indicate the automated mode.  If not specified, PXN requires user \r\n",
        "     input by pressing the Enter key to continue at the end. \r\n\r\n",
        "  -r Indicate to skip the final device arrival check after image download.\r\n",
        "     If not specified, the default is to check at the end. \r\n\r\n",
        "  -q Indicate if reset device is required or not before downloading the \r\n",
        "     images.  In some scenarios, SetImagePreference is done via another \r\n",
        "     application, PXN is only responsible for downloading the image data.\r\n\r\n",
        "  -v Display current PXN binary version.\r\n\r\n",
        "  -nsc   No final firmware update status check at firmware download completion.\r\n",
        "         If no specified, the default is to check update status via QMI.\r\n\r\n",
        "  -force Force download. If specified, both images will be downloaded to \r\n",
        "         the modem.\r\n\r\n",
        "  -slot [slot #] \r\n",
        "        Indicate the desired storage slot to store the download image.\r\n",
        "        This is designed mainly for Ulvo devices, and has no effect on other \r\n",
        "        devices.  If omitted, the device will decide the slot to use to store \r\n",
        "        the image.  A valid slot number should be between 1 and 5 inclusive. \r\n",
        "        An example of usage would be \"-slot 2\". \r\n\r\n",
        "  -baud [baud rate] \r\n",
        "        This option specifies the baud rate to use for a specified serial \r\n",
        "        port.  An example of the usage would be \"-baud 115200\".\r\n\r\n",
        "  -ssdp  Indicate PXN to start with SSDP protocol to the device.\r\n\r\n",
        "  -reset Reset device only.\r\n\r\n",
        "  -timeout [mins] \r\n",
        "\t\t\t  Time out in minutes for the total download process.\r\n\r\n",
        "  -connectretry [retry #] \r\n",
        "\t\t\t\t   Total number of retries when connecting to device failed.\r\n",
        "\t\t\t\t   An example of usage would be \"-connectretry 150\". \r\n\r\n",
        "  -connectdelay [delay in seconds] \r\n",
        "\t\t\t\t   Seconds of delay before connecting to device when checking\r\n",
        "                FW update status.  An example of usage would be\r\n",
        "                \"-connectdelay 10\" for delaying 10 seconds. \r\n\r\n",
        "  -statuscheckdelay [delay in seconds] \r\n",
        "                    Seconds of delay before checking update status\r\n",
        "                    An example of usage would be \"-statuscheckdelay 10\"\r\n",
        "                    for delaying 10 seconds. \r\n\r\n",
        "  -ignswto\tIgnore switching to boot&hold mode time out error\r\n\r\n",
    };
    // Each piece is passed as an argument to "%s", so a percent sign in the help text would be
    // printed and not read as a format. The pieces bring their own line ends.
    for (const char *piece : pieces) ConsolePrint(CONSOLE_INFO, "%s", piece);
}
