// The category "Device Connectivity": connecting the modem API library to the
// module and reading back which device it is bound to.
#include <cstring>

#include "apihelper.h"
#include "apitest.h"
#include "categories.h"
#include "ulvoapi.h"

using namespace apx;

namespace {

// Runs the connection tests: each logs its call, calls the library, logs the status and returns a
// verdict. Several repeat the call through the reference library when ReferenceFunction finds the
// entry, and there JudgeReference decides the verdict, except in Connect2k, which only reports the
// comparison. Parameters live in the shared lists below, which the constructor fills under the
// same names the tests read.
constexpr size_t kDeviceIdSize = 256;
constexpr size_t kDeviceKeySize = 16;
// Record i starts at i * 272 and its key 256 bytes later: record 2 starts at 544 and its key at
// 800.
constexpr size_t kDeviceRecordSize = kDeviceIdSize + kDeviceKeySize;  // 272
constexpr BYTE kDeviceCapacity = 5;
constexpr size_t kConnectedIdSize = 255;

CParamList g_connect2kParams;
CParamList g_removalParams;
CParamList g_crashParams;

// Connects first and registers the removal handler second, stopping at the first failure. When
// only the registration fails, the result is FALSE but the connection is not closed here.
BOOL FindAndConnect(CParamList *) {
    Line(kStatusCall, u"FuncStart");
    Line(kStatusCall, u"Connecting to device device");
    ULONG status = DUZAZOConnect();
    if (status != 0) {
        LineF(kStatusError, u"DUZAZOConnect failed: %04d", static_cast<int>(status));
        return FALSE;
    }
    Line(kStatusCall, u"Registering device removal callback");
    status = ZeqSetDeviceRemovalCallback(&CApiHelper::DeviceRemovalCallback);
    if (status != 0) {
        LineF(kStatusError, u"ZeqSetDeviceRemovalCallback failed: %04d", static_cast<int>(status));
        return FALSE;
    }
    return TRUE;
}

// Device records: the ID and key fields are printed within their fields.
void ShowDevice(const BYTE *record) {
    // An empty field still gets its line, with nothing after the colon. The line is left out only
    // when the field has a length but widens to an empty text.
    if (FieldLength(record, kDeviceIdSize) == 0 || !WidenField(record, kDeviceIdSize).IsEmpty())
        LineF(kStatusResult, u"DeviceId: %s", WidenField(record, kDeviceIdSize).GetString());
    const BYTE *key = record + kDeviceIdSize;
    if (FieldLength(key, kDeviceKeySize) == 0 || !WidenField(key, kDeviceKeySize).IsEmpty())
        LineF(kStatusResult, u"DeviceKey: %s", WidenField(key, kDeviceKeySize).GetString());
}

BOOL EnumerateDevices(CParamList *) {
    Line(kStatusCall, u"FuncDUZAZO2kEnumerateDevices");
    // The count goes in as the room in the array, five records, and comes back as the number of
    // devices reported.
    BYTE count = kDeviceCapacity;
    BYTE devices[kDeviceCapacity * kDeviceRecordSize] = {};
    const ULONG status = DUZAZO2kEnumerateDevices(&count, devices);
    ReturnLine(status);
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"Number of devices: %i", static_cast<int>(count));
        // A count beyond the array's five records shows the five it holds.
        for (BYTE i = 0; i < count && i < kDeviceCapacity; ++i) ShowDevice(devices + i * kDeviceRecordSize);
        verdict = TRUE;
    }
    // The reference gets a buffer of its own, zeroed like the first. The whole arrays are
    // compared, so bytes that neither library wrote are equal and do not disturb the result.
    // JudgeReference's answer replaces the verdict formed above.
    if (auto ref = ReferenceFunction<PFN_DUZAZO2kEnumerateDevices>("DUZAZO2kEnumerateDevices")) {
        BYTE refCount = kDeviceCapacity;
        BYTE refDevices[sizeof(devices)] = {};
        const ULONG refStatus = ref(&refCount, refDevices);
        verdict = JudgeReference(status, refStatus,
                                 refCount == count && std::memcmp(refDevices, devices, sizeof(devices)) == 0);
    }
    return verdict;
}

// DUZAZOConnect and DUZAZODisconnect: status only, compared by status.
BOOL StatusOnly(ULONG (*call)(), const char *name, LPCWSTR callLine, LPCWSTR refCallLine) {
    // The function pointer and the name must denote the same entry: the pointer is called here and
    // the name is looked up in the reference library. A null refCallLine leaves out the extra line
    // before the reference call.
    Line(kStatusCall, callLine);
    const ULONG status = call();
    ReturnLine(status);
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<ULONG (*)()>(name)) {
        if (refCallLine) Line(kStatusCall, refCallLine);
        verdict = JudgeReference(status, ref(), true);
    }
    return verdict;
}

BOOL Connect(CParamList *) { return StatusOnly(&DUZAZOConnect, "DUZAZOConnect", u"FuncDUZAZOConnect", nullptr); }

BOOL Disconnect(CParamList *) {
    return StatusOnly(&DUZAZODisconnect, "DUZAZODisconnect", u"FuncDUZAZODisconnect", u"Un-initializing reference DLL");
}

// The verdict is this library's own status. A differing reference is reported by ReportReference
// but does not change the result.
BOOL Connect2k(CParamList *params) {
    Line(kStatusCall, u"FuncDUZAZO2kConnect");
    // Terminated within their buffers: longer values are cut.
    char id[kDeviceIdSize], key[kDeviceKeySize];
    ParamToAnsi(params, u"DeviceID", id, sizeof(id));
    ParamToAnsi(params, u"DeviceKey", key, sizeof(key));
    const ULONG status = DUZAZO2kConnect(id, key);
    LineF(kStatusResult, u"Return: %04d", static_cast<int>(status));
    if (auto ref = ReferenceFunction<PFN_DUZAZO2kConnect>("DUZAZO2kConnect")) {
        char refId[kDeviceIdSize], refKey[kDeviceKeySize];
        // The reference works on copies because the prototype takes writable text. They are taken
        // after the first call, so they hold whatever that call left in the buffers.
        std::memcpy(refId, id, sizeof(id));
        std::memcpy(refKey, key, sizeof(key));
        ReportReference(ref(refId, refKey), status, true);
    }
    return status == 0;
}

// The library is told 255 bytes, one less than the ID size used by the 2k variant. All 255 are
// compared, including those after the text's end.
BOOL GetConnectedDeviceId(CParamList *) {
    Line(kStatusCall, u"FuncDUZAZOGetConnectedDeviceID");
    // One byte more than the library is told, always zero.
    CHAR id[kConnectedIdSize + 1] = {};
    const ULONG status = DUZAZOGetConnectedDeviceID(kConnectedIdSize, id);
    LineF(kStatusResult, u"Return: %04d", static_cast<int>(status));
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"DeviceId: %s", WidenField(id, kConnectedIdSize).GetString());
        verdict = TRUE;
    }
    if (auto ref = ReferenceFunction<PFN_DUZAZOGetConnectedDeviceID>("DUZAZOGetConnectedDeviceID")) {
        CHAR refId[kConnectedIdSize + 1] = {};
        const ULONG refStatus = ref(kConnectedIdSize, refId);
        verdict = JudgeReference(status, refStatus, std::memcmp(id, refId, kConnectedIdSize) == 0);
    }
    return verdict;
}

// Both buffers have one byte beyond the size passed, so a field filled to its last byte is still
// followed by zero. The key is shown but takes no part in the verdict.
BOOL GetConnectedDeviceId2k(CParamList *) {
    Line(kStatusCall, u"FuncDUZAZO2kGetConnectedDeviceID");
    CHAR id[kDeviceIdSize + 1] = {};
    CHAR key[kDeviceKeySize + 1] = {};
    const ULONG status = DUZAZO2kGetConnectedDeviceID(kDeviceIdSize, id, kDeviceKeySize, key);
    LineF(kStatusResult, u"Return: %04d", static_cast<int>(status));
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"DeviceId: %s", WidenField(id, kDeviceIdSize).GetString());
        LineF(kStatusResult, u"DeviceKey: %s", WidenField(key, kDeviceKeySize).GetString());
        verdict = TRUE;
    }
    if (auto ref = ReferenceFunction<PFN_DUZAZO2kGetConnectedDeviceID>("DUZAZO2kGetConnectedDeviceID")) {
        CHAR refId[kDeviceIdSize + 1] = {};
        CHAR refKey[kDeviceKeySize + 1] = {};
        const ULONG refStatus = ref(kDeviceIdSize, refId, kDeviceKeySize, refKey);
        // The device keys are not compared.
        verdict = JudgeReference(status, refStatus, std::memcmp(id, refId, kDeviceIdSize) == 0);
    }
    return verdict;
}

// Enable 0 passes a null handler instead of CApiHelper's, and a number other than 0 registers it.
// The handler is the one FindAndConnect installs, so this test replaces or clears that
// registration.
BOOL SetRemovalCallback(CParamList *params) {
    Line(kStatusCall, u"FuncZeqSetDeviceRemovalCallback");
    const bool enable = ParamDecimal(params, u"Enable") != 0;
    const ULONG status = ZeqSetDeviceRemovalCallback(enable ? &CApiHelper::DeviceRemovalCallback : nullptr);
    LineF(status != 0 ? kStatusError : kStatusResult, u"Result: %04d", static_cast<int>(status));
    return status == 0;
}

// CrashMethod goes to the library as given, with no range check here, and the reference library is
// not called.
BOOL InvokeCrash(CParamList *params) {
    Line(kStatusCall, u"FuncInvokeApiCrash");
    const ULONG status = InvokeApiCrash(static_cast<ULONG>(ParamDecimal(params, u"CrashMethod")));
    return ResultLine(status);
}

}  // namespace

// A row joins the name, the test function and its parameter list. The list is null where the
// function ignores its argument. A test that reads parameters needs its list here, and the end
// marker must stay last.
const ApiFuncEntry CUlvoApiDev::s_table[] = {
    {u"Find and connect to device", FindAndConnect, nullptr},
    {u"DUZAZO2kEnumerateDevices", EnumerateDevices, nullptr},
    {u"DUZAZOConnect", Connect, nullptr},
    {u"DUZAZO2kConnect", Connect2k, &g_connect2kParams},
    {u"DUZAZODisconnect", Disconnect, nullptr},
    {u"DUZAZOGetConnectedDeviceID", GetConnectedDeviceId, nullptr},
    {u"DUZAZO2kGetConnectedDeviceID", GetConnectedDeviceId2k, nullptr},
    {u"ZeqSetDeviceRemovalCallback", SetRemovalCallback, &g_removalParams},
    {u"InvokeApiCrash", InvokeCrash, &g_crashParams},
    APX_END_OF_LIST,
};

// The names must match the strings the tests read, letter for letter, since they are the only link
// between a default and its use.
CUlvoApiDev::CUlvoApiDev(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_connect2kParams.SetParam(u"DeviceID", u"0");
    g_connect2kParams.SetParam(u"DeviceKey", u"0");
    g_removalParams.SetParam(u"Enable", u"1");
    g_crashParams.SetParam(u"CrashMethod", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiDev, u"Device Connectivity")
