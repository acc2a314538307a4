// The engine's error codes and the module's device error codes with their texts.
#include "modem.h"

namespace {

// One code and its text. Each table ends in an entry whose text is null, and the loops stop at
// that entry's code before its text could be returned.
struct ErrorEntry {
    DWORD code;
    const WCHAR *text;
};

// Ascending codes, ended by 300.
const ErrorEntry kErrors[] = {
    {0, u"Not applicable"},
    {1, u"Image file does not exist"},
    {2, u"Invalid parameter passed in"},
    {3, u"Device is not connected"},
    {4, u"Device is removed"},
    {5, u"Neither NDIS adapter nor serial port is available"},
    {6, u"Another PXN instance is running"},
    {7, u"Battery insufficient"},
    {8, u"Firmware and PRI version mismatch"},
    {30, u"Image not required as it is already in device"},
    {50, u"Obsolete"},
    {51, u"Failed to switch device to BOOT&HOLD mode"},
    {52, u"Obsolete"},
    {53, u"Failed in opening unframed data write"},
    {54, u"Failed in writing unframed data"},
    {55, u"Failed in closing unframed data write"},
    {56, u"Failed in sending DONE FINAL to device"},
    {57, u"Incorrect internal state"},
    {58, u"Failed in waiting transaction event"},
    {59, u"Obsolete"},
    {60, u"Failed in sending command to device"},
    {61, u"Obsolete"},
    {62, u"Obsolete"},
    {63, u"Obsolete"},
    {64, u"Failed in allocating transaction resources"},
    {65, u"Waiting command response timeout"},
    {66, u"Failed in initiazing comport"},
    {67, u"Firmware update process timeout"},
    {68, u"Received incorrect response"},
    {69, u"Do not support firmware update for DIP devices in BOOT&HOLD mode"},
    {70, u"Required emergency download file does not exist in specified location"},
    {71, u"Failed in allocating memory"},
    {72, u"Failed in reading file data"},
    {73, u"Received NAK response in DMSS download protocol"},
    {74, u"Invalid partition table file"},
    {75, u"Failed in initializing modem object"},
    {76, u"Failed in switching device to streaming download mode"},
    {77, u"Failed in streaming download stage"},
    {78, u"Failed in preparing for emergency download process"},
    {79, u"Failed in downloading emergency download files"},
    {80, u"Failed in launching flash programmer"},
    {81, u"Failed in resetting device"},
    {82, u"Failed in checking modem mode"},
    {83, u"Failed in allocating TLS"},
    {84, u"Failed in checking FW update status"},
    {85, u"Time out in waiting for device initiated command"},
    {86, u"Image ID mismatch in Sahara read data command"},
    {87, u"Device expected mode mismatch"},
    {88, u"Received image transfer ended command in Sahara protocol"},
    {100, u"Failed in opening image file"},
    {101, u"Failed in calling GetFileSize"},
    {102, u"Failed in calling GetCurrentDirectory"},
    {103, u"Failed in calling SetupDiGetClassDevs"},
    {104, u"Failed in calling SetupDiGetDeviceInstanceId"},
    {105, u"Failed in calling SetupDiDestroyDeviceInfoList"},
    {106, u"Failed in calling SetupDiGetDeviceRegistryProperty"},
    {107, u"Obsolete"},
    {108, u"Obsolete"},
    {109, u"Obsolete"},
    {110, u"Failed in allocating memory for image file"},
    {111, u"Failed in reading image data"},
    {112, u"Obsolete"},
    {113, u"Obsolete"},
    {200, u"Failed in connect to device"},
    {201, u"Failed to switch device to QDL mode"},
    {202, u"Failed in calling DUZAZODisconnect"},
    {203, u"Failed to get UlvoApi wrapper"},
    {204, u"Failed to initialize UlvoApi wrapper"},
    {205, u"Unsupported QMI command from device"},
    {206, u"Invalid operation from device"},
    {207, u"Final FW update fail"},
    {208, u"UlvoApi does not support this API"},
    {300, nullptr},
};

// The end mark of the device tables. It differs from the engine's 300 because device codes start
// at 0 and reach past 128, so the mark must be a value that none of the entries uses.
constexpr DWORD kDeviceEnd = 0xFFFFFFFF;

// Texts for device codes from 128 up. They apply whatever step failed, so LookupDeviceErrorText
// picks this table before it looks at the secondary error.
const ErrorEntry kCweErrors[] = {
    {128, u"Invalid image type in CWE header"},
    {129, u"Invalid product type in CWE header"},
    {130, u"Image size mismatch with size specified in CWE header"},
    {131, u"Image size out of range, could not fit into flash partition"},
    {132, u"Application image not compatible with boot loader or target"},
    {133, u"Boot loader not compatible with target"},
    {134, u"Package not compatible with target"},
    {135, u"Wrong signature in application image"},
    {136, u"Flash read error"},
    {137, u"CRC32 check failed"},
    {138, u"CRC16 check failed"},
    {139, u"Invalid CWE header, too short or other check failed"},
    {140, u"Could not decompress the zipped image"},
    {141, u"Could not map download area"},
    {142, u"Could not decrypt image"},
    {143, u"Unspecified CWE processing error"},
    {144, u"Error processing Ulvo image slots"},
    {145, u"Secure update failed - image not signed"},
    {146, u"Secure update failed - verify certification chain failed"},
    {147, u"Secure update failed - verify code signature failed"},
    {148, u"Secure update failed - other errors"},
    {kDeviceEnd, nullptr},
};

// Device codes below 128 that came with secondary error 53, the failed open. The same small
// numbers mean other things in the write and close tables, so a code has no meaning without its
// secondary error.
const ErrorEntry kOpenErrors[] = {
    {0, u"Successful"},
    {1, u"Image file size invalid"},
    {2, u"Image type not supported"},
    {3, u"Image header length exceeded"},
    {4, u"No image header expected"},
    {5, u"Image header required"},
    {6, u"Block 0 write protected"},
    {7, u"Image type not required"},
    {kDeviceEnd, nullptr},
};

// Used with secondary error 54, which DownloadImageFiles returns when the data write fails.
const ErrorEntry kWriteErrors[] = {
    {0, u"Data received successfully"},
    {1, u"Data CRC check failed"},
    {2, u"Data parsing failure"},
    {kDeviceEnd, nullptr},
};

// Used with secondary error 55, which StreamingDownload returns when DoneTransfer fails after the
// images were sent.
const ErrorEntry kCloseErrors[] = {
    {0, u"Successful"},
    {1, u"Authentication failure"},
    {2, u"Flash write failure"},
    {kDeviceEnd, nullptr},
};

}  // namespace

// Returns null for a code that has no entry, such as 9, which lies in the gap between 8 and 30.
// Callers that print the result directly should use ErrorTextOrUnknown.
const WCHAR *LookupErrorText(DWORD code) {
    // The loop ends on code 300, not on a null text, so a new engine code must go before that
    // entry and cannot itself be 300.
    for (const ErrorEntry *e = kErrors; e->code != 300; ++e)
        if (e->code == code) return e->text;
    return nullptr;
}

const WCHAR *ErrorTextOrUnknown(DWORD code) {
    // The returned pointer is to static text in either case, so the caller must not free it.
    const WCHAR *text = LookupErrorText(code);
    return text ? text : u"Unknown error";
}

// Picks a table from both arguments, then scans it. For example, secondary 53 with code 5 gives
// "Image header required", secondary 55 with code 1 gives "Authentication failure", and code 137
// gives "CRC32 check failed" with any secondary error.
const WCHAR *LookupDeviceErrorText(DWORD secondary, DWORD code) {
    const ErrorEntry *table = nullptr;
    // This test must come first: tested after the secondary error, a code such as 137 from a
    // failed open would be sought in the open table and reported as unknown.
    if (code >= 128)
        table = kCweErrors;
    else if (secondary == 55)
        table = kCloseErrors;
    else if (secondary == 54)
        table = kWriteErrors;
    else if (secondary == 53)
        table = kOpenErrors;
    // No table is chosen for a code below 128 when the secondary error is not 53, 54 or 55; the
    // text is then the unknown one.
    if (table) {
        for (const ErrorEntry *e = table; e->code != kDeviceEnd; ++e)
            if (e->code == code) return e->text;
    }
    return u"Unknown device error code";
}

// Turns the secondary error s of a state into the primary error that names the stage. With s zero
// there is nothing to translate and p is returned unchanged; otherwise the stage's own code
// replaces p, so state 5 with s = 54 gives 77, the streaming download stage.
DWORD GetPrimaryErrorFor(DWORD state, DWORD s, DWORD p) {
    switch (state) {
    // A missing device (3) keeps its own code here; any other error becomes 82, the failed mode
    // check.
    case 1: return s == 0 ? p : s == 3 ? 3 : 82;
    case 3: return s == 0 ? p : 51;
    case 4: return s == 0 ? p : 76;
    case 5: return s == 0 ? p : 77;
    case 6: return s == 0 ? p : 78;
    case 8: return s == 0 ? p : 80;
    // State 7 and states 9 to 16 each send emergency download files, so they share 79. State 8
    // launches the programmer and has its own code, 80.
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return s == 0 ? p : 79;
    case 17: return s == 0 ? p : 81;
    // 204, 205 and 208 mean that the status could not be asked for or is not supported, so they
    // leave p as it is. Any other error, such as 207, gives 84.
    case 18: return (s == 0 || s == 204 || s == 205 || s == 208) ? p : 84;
    // States without a stage code of their own keep p, even when s is set.
    default: return p;
    }
}

const char *ProtocolName(DWORD protocol) {
    switch (protocol) {
    case PROTO_DM: return "DM";
    case PROTO_DMSS: return "DMSS download";
    case PROTO_HIP: return "HIP";
    case PROTO_SDP: return "SDP";
    case PROTO_SSDP: return "SSDP";
    case PROTO_SAHARA: return "Sahara";
    default: return "none";
    }
}
