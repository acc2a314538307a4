// The category "Device Management": capabilities and identity of the module,
// power modes and their indication, network time, PRL and ERI, the boot-mode
// switch, service activation (automatic, manual with a PRL file, its state
// and indication), the service programming code and the UIM PIN and control
// key operations. Text outputs are read within their 255-byte fields (each
// buffer has one byte more, always zero); secret parameters (PINs, PUKs, SPC,
// control keys) never appear in a status line.
#include <cstring>
#include <memory>
#include <new>

#include "ansitext.h"
#include "apitest.h"
#include "categories.h"
#include "dms_prl.h"
#include "settings.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace apx {

// Runs the device management tests: a test logs its call, converts its parameters, calls the
// library, logs status and outputs, and returns a verdict. Many then repeat the call through the
// reference library when ReferenceFunction finds it; JudgeReference usually decides the verdict
// there, while the control key tests only report the comparison. The parameter lists are shared
// globals which the constructor fills and the function table hands to the tests, so the
// constructor must run first. ReadPrlFile serves manual activation and reads through this
// replaceable pointer.
PrlReadFn g_prlRead = &ReadFile;

// Reports its outcome in flags instead of failing. A file that cannot be opened leaves `opened`
// false, and an empty one gives `opened` with no bytes and no error flag.
PrlFile ReadPrlFile(const CString &path) {
    PrlFile prl;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return prl;
    prl.opened = true;
    const DWORD size = GetFileSize(file, nullptr);
    if (size != 0 && size != INVALID_FILE_SIZE) {
        // The nothrow form turns a failed allocation into a null pointer, so the file handle is
        // still closed below. The unique_ptr frees the buffer on the way out.
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
        if (!buffer) {
            prl.noMemory = true;
        } else {
            DWORD read = 0;
            // A read that fails or returns fewer bytes than the file size sets shortRead, but the
            // bytes reported are kept: 600 of 1000 gives shortRead and 600 bytes.
            if (!g_prlRead(file, buffer.get(), size, &read, nullptr) || read != size) prl.shortRead = true;
            // Bounds the copy by the buffer, whatever count the function behind g_prlRead reports.
            if (read > size) read = size;
            prl.bytes.assign(buffer.get(), buffer.get() + read);
        }
    }
    CloseHandle(file);
    return prl;
}

}  // namespace apx

namespace {

// 255 is the largest size the library's BYTE size arguments can carry. A larger value would not
// fit them.
constexpr BYTE kTextSize = 255;           // what the library is told
constexpr size_t kTextBuffer = kTextSize + 1;  // one byte more, always zero
constexpr size_t kInputTextSize = 255;    // 8-bit inputs: at most 254 bytes and the terminator
// Preset where a call may store nothing, so that a shown 255 means the output was probably left
// untouched, not that it counted down to zero.
constexpr ULONG kUnset = 255;             // counters and statuses before the call
constexpr ULONG kRadioCapacity = 16;
constexpr ULONG kEriSize = 1024;

CParamList g_setPowerParams;
CParamList g_setPinProtectionParams;
CParamList g_verifyPinParams;
CParamList g_unblockPinParams;
CParamList g_changePinParams;
CParamList g_pinStatusParams;
CParamList g_factoryResetParams;
CParamList g_validateSpcParams;
CParamList g_activateAutomaticParams;
CParamList g_activateManualParams;
CParamList g_controlKeyStatusParams;
CParamList g_setControlKeyParams;
CParamList g_unblockControlKeyParams;
CParamList g_activationCallbackParams;
CParamList g_powerCallbackParams;

// Writes the status line only; the calling test still has to return its own verdict.
void Return(ULONG status, LPCWSTR format = u"Return: %04d") { LineF(kStatusResult, format, static_cast<int>(status)); }

// A text output within its field.
void ShowText(LPCWSTR format, const CHAR *field) { LineF(kStatusResult, format, WidenField(field, kTextSize).GetString()); }

// ---- text getters ----

using TextGetter = ULONG (*)(BYTE, CHAR *);

// Shared by the getters that return one text. The text is shown only on status 0, but the
// reference is asked in either case, and then JudgeReference's answer replaces the verdict.
// FieldTextEqual compares the two as texts within 255 bytes. `own` and `name` must denote the same
// entry.
BOOL OneText(LPCWSTR callLine, TextGetter own, const char *name, LPCWSTR format) {
    Line(kStatusCall, callLine);
    CHAR text[kTextBuffer] = {};
    const ULONG status = own(kTextSize, text);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict) ShowText(format, text);
    if (auto ref = ReferenceFunction<TextGetter>(name)) {
        CHAR refText[kTextBuffer] = {};
        const ULONG refStatus = ref(kTextSize, refText);
        verdict = JudgeReference(status, refStatus, FieldTextEqual(text, refText, kTextSize));
    }
    return verdict;
}

BOOL GetModel(CParamList *) { return OneText(u"FuncGetModelID", &GetModelID, "GetModelID", u"ModelID: %s"); }
BOOL GetFwRevision(CParamList *) {
    return OneText(u"FuncGetFirmwareRevision", &GetFirmwareRevision, "GetFirmwareRevision", u"%s");
}
BOOL GetMaker(CParamList *) { return OneText(u"FuncGetManufacturer", &GetManufacturer, "GetManufacturer", u"%s"); }
BOOL GetImsi(CParamList *) { return OneText(u"FuncGetImsi", &GetIMSI, "GetIMSI", u"%s"); }
BOOL GetHwRevision(CParamList *) {
    return OneText(u"FuncGetHardwareRevision", &GetHardwareRevision, "GetHardwareRevision", u"Hardware Revision: %s");
}
BOOL GetIccid(CParamList *) { return OneText(u"FuncDMSUimGetIccId", &DMSUIMGetICCID, "DMSUIMGetICCID", u"%s"); }

// Three (or two) texts in argument order, printed in `order`.
struct Texts {
    // Zeroed buffers, so a text the library does not write reads as empty. The last byte of each
    // row lies beyond the size passed and stays zero.
    CHAR t[3][kTextBuffer] = {};
    // Compares the first n texts in argument order, so the print order has no effect on it. n must
    // not exceed 3.
    bool Equal(const Texts &o, int n) const {
        for (int i = 0; i < n; ++i)
            if (!FieldTextEqual(t[i], o.t[i], kTextSize)) return false;
        return true;
    }
};
using ThreeTexts = ULONG (*)(BYTE, CHAR *, BYTE, CHAR *, BYTE, CHAR *);
using TwoTexts = ULONG (*)(BYTE, CHAR *, BYTE, CHAR *);

// The type of the function pointer picks the overload: three texts here, two below. That lets
// ManyTexts use one body for both.
ULONG Call(ThreeTexts f, Texts &x) { return f(kTextSize, x.t[0], kTextSize, x.t[1], kTextSize, x.t[2]); }
ULONG Call(TwoTexts f, Texts &x) { return f(kTextSize, x.t[0], kTextSize, x.t[1]); }

template <class F>
BOOL ManyTexts(LPCWSTR callLine, F own, const char *name, int n, const int *order, const LPCWSTR *formats) {
    // formats[i] belongs to the text at order[i], not to the text at i. Both arrays need n
    // entries, and n must match the number of texts that F fills.
    Line(kStatusCall, callLine);
    Texts texts;
    const ULONG status = Call(own, texts);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict)
        for (int i = 0; i < n; ++i) ShowText(formats[i], texts.t[order[i]]);
    if (auto ref = ReferenceFunction<F>(name)) {
        Texts refTexts;
        const ULONG refStatus = Call(ref, refTexts);
        verdict = JudgeReference(status, refStatus, texts.Equal(refTexts, n));
    }
    return verdict;
}

BOOL GetSerials(CParamList *) {
    // The first printed line takes text 1 and the second takes text 0. A change to this array
    // needs the same change to the formats below, or a number appears under the wrong label.
    static const int order[] = {1, 0, 2};  // ESN, IMEI, MEID in; IMEI, ESN, MEID out
    static const LPCWSTR formats[] = {u"IMEI: %s", u"ESN: %s", u"MEID: %s"};
    return ManyTexts<ThreeTexts>(u"FuncGetSerialNumbers", &GetSerialNumbers, "GetSerialNumbers", 3, order, formats);
}
BOOL GetFwRevisions(CParamList *) {
    static const int order[] = {0, 1, 2};
    static const LPCWSTR formats[] = {u"Amss: %s", u"Boot: %s", u"Pri: %s"};
    return ManyTexts<ThreeTexts>(u"FuncGetFirmwareRevisions", &GetFirmwareRevisions, "GetFirmwareRevisions", 3, order,
                                 formats);
}
// With n of 2 the third buffer of Texts is neither passed, shown nor compared.
BOOL GetVoice(CParamList *) {
    static const int order[] = {0, 1};
    static const LPCWSTR formats[] = {u"%s", u"MIN: %s"};
    return ManyTexts<TwoTexts>(u"FuncGetVoiceNumber", &GetVoiceNumber, "GetVoiceNumber", 2, order, formats);
}

// ---- capabilities, power, PRL, ERI, offline reason, network time ----

struct Capabilities {
    // `count` goes in as the capacity of `ifaces`, 16, and comes back as the number the library
    // reports. A Capabilities object is meant for one call, as a second would pass the returned
    // count as the capacity.
    ULONG maxTx = 0, maxRx = 0, dataCaps = 0, simCaps = 0, count = kRadioCapacity;
    BYTE ifaces[kRadioCapacity] = {};
    ULONG Call(PFN_GetDeviceCapabilities f) { return f(&maxTx, &maxRx, &dataCaps, &simCaps, &count, ifaces); }
    // Compares all 16 entries whatever the count says. This works because both arrays start
    // zeroed, so unused entries agree.
    bool operator==(const Capabilities &o) const {
        return maxTx == o.maxTx && maxRx == o.maxRx && dataCaps == o.dataCaps && simCaps == o.simCaps &&
               count == o.count && std::memcmp(ifaces, o.ifaces, sizeof(ifaces)) == 0;
    }
};

BOOL GetCapabilities(CParamList *) {
    Line(kStatusCall, u"FuncGetDeviceCapabilities");
    Capabilities caps;
    const ULONG status = caps.Call(&GetDeviceCapabilities);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict) {
        LineF(kStatusResult, u"MaxTx: %04d MaxRx: %04d", static_cast<int>(caps.maxTx), static_cast<int>(caps.maxRx));
        LineF(kStatusResult, u"DataSrvCaps: %04d SimCaps: %04d", static_cast<int>(caps.dataCaps),
              static_cast<int>(caps.simCaps));
        LineF(kStatusResult, u"Number of Radio Interfaces: %d", static_cast<int>(caps.count));
        // A count beyond the array shows the 16 entries it holds.
        for (ULONG i = 0; i < caps.count && i < kRadioCapacity; ++i)
            LineF(kStatusResult, u"RadioIface %d is %04d", static_cast<int>(i + 1), static_cast<int>(caps.ifaces[i]));
    }
    // The reference fills a fresh object, so its capacity is 16 again and no value from the first
    // call can make the two look equal.
    if (auto ref = ReferenceFunction<PFN_GetDeviceCapabilities>("GetDeviceCapabilities")) {
        Capabilities refCaps;
        const ULONG refStatus = refCaps.Call(ref);
        verdict = JudgeReference(status, refStatus, refCaps == caps);
    }
    return verdict;
}

BOOL GetPowerMode(CParamList *) {
    static const LPCWSTR names[] = {u"%d: Online",  u"%d: Low Power (Airplane) mode", u"%d: Factory Test mode",
                                    u"%d: Offline", u"%d: Reset",                     u"%d: Powered Off",
                                    u"%d: Persistent Low Power (Airplane) mode"};
    Line(kStatusCall, u"FuncGetPower");
    ULONG mode = 0;
    const ULONG status = GetPower(&mode);
    Return(status, u"Return: %04d ");
    BOOL verdict = status == 0;
    // The mode is checked before it indexes the seven names: 6 picks the last of them, and 7
    // prints "Power state: 7". Each name must keep exactly one %d, since it serves as the format.
    if (verdict) LineF(kStatusResult, mode < 7 ? names[mode] : u"Power state: %d", static_cast<int>(mode));
    if (auto ref = ReferenceFunction<PFN_GetPower>("GetPower")) {
        ULONG refMode = 0;
        const ULONG refStatus = ref(&refMode);
        verdict = JudgeReference(status, refStatus, refMode == mode);
    }
    return verdict;
}

// The mode is passed on without a range check, and the reference library is not called, so one run
// sets the mode once.
BOOL SetPowerMode(CParamList *params) {
    Line(kStatusCall, u"FuncSetPower");
    const ULONG mode = static_cast<ULONG>(ParamDecimal(params, u"PowerMode"));
    const ULONG status = SetPower(mode);
    LineF(kStatusCall, u"SetPower - %i - Return: %04d", static_cast<int>(mode), static_cast<int>(status));
    return status == 0;
}

// Version and status share one line, which is written for a failed call too. The version then
// shows 0 unless the library stored something.
BOOL GetPrlVersion(CParamList *) {
    Line(kStatusCall, u"FuncGetPRLVersion");
    USHORT version = 0;
    const ULONG status = GetPRLVersion(&version);
    LineF(kStatusResult, u"PRL Version: %i Return: %04d ", static_cast<int>(version), static_cast<int>(status));
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_GetPRLVersion>("GetPRLVersion")) {
        USHORT refVersion = 0;
        const ULONG refStatus = ref(&refVersion);
        verdict = JudgeReference(status, refStatus, refVersion == version);
    }
    return verdict;
}

BOOL GetEri(CParamList *) {
    Line(kStatusCall, u"FuncGetERIFile");
    // In: the room in the buffer. The returned size is neither shown nor compared.
    ULONG size = kEriSize;
    std::unique_ptr<BYTE[]> eri(new BYTE[kEriSize]());
    const ULONG status = GetERIFile(&size, eri.get());
    Return(status);
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_GetERIFile>("GetERIFile")) {
        ULONG refSize = kEriSize;
        std::unique_ptr<BYTE[]> refEri(new BYTE[kEriSize]());
        const ULONG refStatus = ref(&refSize, refEri.get());
        // Compares the full 1024 bytes. Both buffers start zeroed, so bytes beyond the data agree
        // unless one library wrote there.
        verdict = JudgeReference(status, refStatus, std::memcmp(eri.get(), refEri.get(), kEriSize) == 0);
    }
    return verdict;
}

BOOL GetOffline(CParamList *) {
    Line(kStatusCall, u"FuncGetOfflineReason");
    ULONG reason = 0, platform = 0;
    const ULONG status = GetOfflineReason(&reason, &platform);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict) LineF(kStatusResult, u"Offline Reason: %ld, Platform: %d", reason, static_cast<int>(platform));
    if (auto ref = ReferenceFunction<PFN_GetOfflineReason>("GetOfflineReason")) {
        ULONG refReason = 0, refPlatform = 0;
        const ULONG refStatus = ref(&refReason, &refPlatform);
        // Only the reason counts for the verdict; the platform value is shown above but not
        // compared.
        verdict = JudgeReference(status, refStatus, refReason == reason);
    }
    return verdict;
}

void ShowTime(ULONGLONG stamp, ULONG source) {
    // Keeps the low 48 bits and drops the upper 16 from the display: 0x0001000000000005 is shown
    // as 5. The comparison in GetTime uses the full value.
    const ULONGLONG low48 = stamp & 0xFFFFFFFFFFFFull;
    LineF(kStatusResult, u"TimeStamp: %I64u (0x%I64x), Source: %ld", low48, low48, source);
}

// A differing time stamp is normal: only a differing status fails.
BOOL GetTime(CParamList *) {
    Line(kStatusCall, u"FuncGetNetworkTime");
    ULONGLONG stamp = 0;
    ULONG source = 0;
    const ULONG status = GetNetworkTime(&stamp, &source);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict) ShowTime(stamp, source);
    if (auto ref = ReferenceFunction<PFN_GetNetworkTime>("GetNetworkTime")) {
        ULONGLONG refStamp = 0;
        ULONG refSource = 0;
        const ULONG refStatus = ref(&refStamp, &refSource);
        // Judged here instead of by JudgeReference, because two calls made one after the other may
        // well see different times. Two equal failure codes count as agreement: if both calls
        // return 5 and leave the stamps at 0, the verdict becomes TRUE.
        if (refStatus != status) {
            LineF(kStatusError, u"Reference returned a different status code: %04d", static_cast<int>(refStatus));
            verdict = FALSE;
        } else if (refStamp == stamp) {
            Line(kStatusInfo, u"Response matches reference DLL");
            verdict = TRUE;
        } else {
            Line(kStatusError, u"Response differs from reference DLL, this is normal for this test");
            ShowTime(stamp, source);
            verdict = TRUE;
        }
    }
    return verdict;
}

// ---- registrations and their indications ----

void PowerHandler(ULONG mode) { LineF(kStatusIndication, u"Operating Mode: %d", static_cast<int>(mode)); }
void ActivationHandler(ULONG status) { LineF(kStatusIndication, u"Activation Status: %d", static_cast<int>(status)); }

// Shared by the two indication tests. Enable 0 passes a null handler in place of the given one,
// and a number other than 0 registers the handler. The verdict comes from ResultLine, and the
// reference library takes no part.
BOOL Register(LPCWSTR callLine, ULONG (*registration)(ULVO_VALUE_HANDLER), ULVO_VALUE_HANDLER handler,
              const CParamList *params) {
    Line(kStatusCall, callLine);
    const ULONG status = registration(ParamDecimal(params, u"Enable") != 0 ? handler : nullptr);
    return ResultLine(status, u"Result: %d");
}

BOOL SetPowerCb(CParamList *params) {
    return Register(u"FuncSetPowerCallback", &SetPowerCallback, &PowerHandler, params);
}
BOOL SetActivationCb(CParamList *params) {
    return Register(u"FuncSetActivationStatusCallback", &SetActivationStatusCallback, &ActivationHandler, params);
}

// There is no reference step, so the switch is requested once per run.
BOOL SwitchToBoot(CParamList *) {
    Line(kStatusCall, u"SwitchModemToBootMode");
    const ULONG status = SwitchModemToBootMode();
    return ResultLine(status, u"Result: %d");
}

// ---- activation and the service programming code ----

// A setter of one text whose reference step compares the status.
BOOL OneSecret(LPCWSTR callLine, ULONG (*own)(CHAR *), const char *name, CHAR *text, size_t size) {
    // Shared by the calls that take nothing but the programming code. With the reference library
    // present, the operation is requested a second time through it, which matters for a reset or
    // an activation. The text itself is never logged.
    Line(kStatusCall, callLine);
    const ULONG status = own(text);
    Return(status, u"Return: %04d ");
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<ULONG (*)(CHAR *)>(name)) {
        // Copies `size` bytes for the reference, since the prototype takes writable text. The
        // caller must pass the full size including the terminator, because the reference gets only
        // a pointer and no length.
        std::vector<CHAR> same(text, text + size);
        verdict = JudgeReference(status, ref(same.data()), true);
    }
    return verdict;
}

BOOL ActivateAuto(CParamList *params) {
    // Uses the whole converted value, unlike SpcInBuffer, which cuts the code at 254 bytes.
    std::vector<CHAR> spc = AnsiWhole(params->GetValue(u"SPC"));
    return OneSecret(u"FuncActivateAutomatic", &ActivateAutomatic, "ActivateAutomatic", spc.data(), spc.size());
}

BOOL SpcInBuffer(LPCWSTR callLine, ULONG (*own)(CHAR *), const char *name, const CParamList *params) {
    // The buffer lives on this stack frame, which outlasts both calls made by OneSecret. Longer
    // codes are cut to fit it with their terminator.
    CHAR spc[kInputTextSize];
    ParamToAnsi(params, u"SPC", spc, sizeof(spc));
    return OneSecret(callLine, own, name, spc, sizeof(spc));
}
BOOL FactoryReset(CParamList *params) {
    return SpcInBuffer(u"FuncResetToFactoryDefaults", &ResetToFactoryDefaults, "ResetToFactoryDefaults", params);
}
BOOL CheckSpc(CParamList *params) { return SpcInBuffer(u"FuncValidateSPC", &ValidateSPC, "ValidateSPC", params); }

// The PRL goes as it was read: a short read sends the bytes read, never the
// rest of the buffer.
BOOL ActivateManualTest(CParamList *params) {
    // `ok` remembers trouble with the file while the activation still goes ahead. A run therefore
    // fails if the file was read only in part, even when the library returns 0.
    Line(kStatusCall, u"FuncActivateManual");
    BOOL ok = TRUE;
    // ReadPrlFile's `opened` flag is not looked at here. A file that is absent or empty sets
    // neither error flag, so the activation is sent without a PRL.
    PrlFile prl = ReadPrlFile(params->GetValue(u"PRL File"));
    if (prl.noMemory) {
        Line(kStatusError, u"Insufficient memory");
        ok = FALSE;
    }
    if (prl.shortRead) {
        Line(kStatusError, u"Failed to read file");
        ok = FALSE;
    }
    // The three texts are held in vectors until the call returns, since the library gets pointers
    // into them.
    std::vector<CHAR> min = AnsiWhole(params->GetValue(u"MIN"));
    std::vector<CHAR> mdn = AnsiWhole(params->GetValue(u"MDN"));
    std::vector<CHAR> spc = AnsiWhole(params->GetValue(u"SPC"));
    const USHORT sid = static_cast<USHORT>(ParamDecimal(params, u"SID"));
    // The library takes MDN before MIN. An empty PRL goes as length 0 with a null pointer. The
    // reference library is not called, so a run activates once.
    const ULONG status = ActivateManual(spc.data(), sid, mdn.data(), min.data(), static_cast<ULONG>(prl.bytes.size()),
                                        prl.bytes.empty() ? nullptr : prl.bytes.data(), 0, 0);
    Return(status, u"Return: %04d ");
    return ok && status == 0;
}

// The state is written on the same line as the status, for a failed call too. The comparison
// covers the status and the state.
BOOL GetActivation(CParamList *) {
    Line(kStatusCall, u"FuncGetActivationState");
    ULONG state = kUnset;
    const ULONG status = GetActivationState(&state);
    LineF(kStatusResult, u"Activation State: %i Return: %04d ", static_cast<int>(state), static_cast<int>(status));
    BOOL verdict = status == 0;
    if (auto ref = ReferenceFunction<PFN_GetActivationState>("GetActivationState")) {
        ULONG refState = 0;
        const ULONG refStatus = ref(&refState);
        verdict = JudgeReference(status, refStatus, refState == state);
    }
    return verdict;
}

// ---- UIM PIN and control keys ----

void ShowRetries(ULONG verify, ULONG unblock) {
    LineF(kStatusResult, u"Verify Retries Left:  %d", static_cast<int>(verify));
    LineF(kStatusResult, u"Unblock Retries Left: %d", static_cast<int>(unblock));
}

// The counters are shown only after a failed call.
BOOL PinDone(ULONG status, ULONG verify, ULONG unblock) {
    // Common end of the PIN operations. On success the counters are not shown; on failure they
    // tell how many attempts remain, or 255 if the library stored none.
    Return(status);
    if (status != 0) ShowRetries(verify, unblock);
    return status == 0;
}

// The PIN ID and Enable go to the library as given, without a range check. The PIN is cut at 254
// bytes and appears in no line.
BOOL SetPinProtection(CParamList *params) {
    Line(kStatusCall, u"FuncDMSUimSetPinProtection");
    CHAR pin[kInputTextSize];
    ParamToAnsi(params, u"PIN", pin, sizeof(pin));
    ULONG verify = kUnset, unblock = kUnset;
    const ULONG status = DMSUIMSetPINProtection(static_cast<ULONG>(ParamDecimal(params, u"PIN ID")),
                                                static_cast<ULONG>(ParamDecimal(params, u"Enable")), pin, &verify, &unblock);
    return PinDone(status, verify, unblock);
}

// A wrong PIN uses up one of the card's few attempts. There is no reference step, so a run makes
// one attempt.
BOOL VerifyPin(CParamList *params) {
    Line(kStatusCall, u"FuncDMSUimVerifyPin");
    CHAR pin[kInputTextSize];
    ParamToAnsi(params, u"PIN", pin, sizeof(pin));
    ULONG verify = kUnset, unblock = kUnset;
    const ULONG status = DMSUIMVerifyPIN(static_cast<ULONG>(ParamDecimal(params, u"PIN ID")), pin, &verify, &unblock);
    return PinDone(status, verify, unblock);
}

// Unblocking and changing a PIN have the same signature, so one pointer type serves both. `first`
// names the parameter that proves the right to change, `second` the new PIN. Swapping them would
// send the new PIN as the proof and could cost an attempt.
BOOL TwoTextPin(LPCWSTR callLine, PFN_DMSUIMUnblockPIN call, const CParamList *params, LPCWSTR first, LPCWSTR second) {
    Line(kStatusCall, callLine);
    CHAR a[kInputTextSize], b[kInputTextSize];
    ParamToAnsi(params, first, a, sizeof(a));
    ParamToAnsi(params, second, b, sizeof(b));
    ULONG verify = kUnset, unblock = kUnset;
    const ULONG status = call(static_cast<ULONG>(ParamDecimal(params, u"PIN ID")), a, b, &verify, &unblock);
    return PinDone(status, verify, unblock);
}
BOOL UnblockPin(CParamList *params) {
    return TwoTextPin(u"FuncDMSUimUnblockPin", &DMSUIMUnblockPIN, params, u"PUK", u"New PIN");
}
// Passes the old PIN where UnblockPin passes the PUK; the rest of the path is the same.
BOOL ChangePin(CParamList *params) {
    return TwoTextPin(u"FuncDMSUimChangePin", &DMSUIMChangePIN, params, u"Old PIN", u"New PIN");
}

BOOL GetPinStatus(CParamList *params) {
    static const LPCWSTR names[] = {u"%d: PIN not initialized", u"%d: PIN enabled, not verified",
                                    u"%d: PIN enabled, verified", u"%d: PIN disabled", u"%d: PIN blocked",
                                    u"%d: PIN permanently blocked"};
    Line(kStatusCall, u"FuncDMSUimGetPinStatus");
    const ULONG id = static_cast<ULONG>(ParamDecimal(params, u"PIN ID"));
    ULONG pinStatus = kUnset, verify = kUnset, unblock = kUnset;
    const ULONG status = DMSUIMGetPINStatus(id, &pinStatus, &verify, &unblock);
    Return(status);
    BOOL verdict = status == 0;
    if (verdict) {
        // The status is checked before it indexes the six names. 5 picks the last one, while 6 or
        // an untouched 255 uses the plain format.
        LineF(kStatusResult, pinStatus < 6 ? names[pinStatus] : u"PIN status:\t%d", static_cast<int>(pinStatus));
        ShowRetries(verify, unblock);
    }
    if (auto ref = ReferenceFunction<PFN_DMSUIMGetPINStatus>("DMSUIMGetPINStatus")) {
        ULONG refPin = kUnset, refVerify = kUnset, refUnblock = kUnset;
        const ULONG refStatus = ref(id, &refPin, &refVerify, &refUnblock);
        // The reference's retry counters are fetched because the call requires them, but only the
        // PIN status is compared.
        verdict = JudgeReference(status, refStatus, refPin == pinStatus);
    }
    return verdict;
}

// The control-key comparisons are advisory: the verdict is this library's status.
BOOL GetControlKeyStatus(CParamList *params) {
    Line(kStatusCall, u"FuncDMSUimGetControlKeyStatus");
    const ULONG id = static_cast<ULONG>(ParamDecimal(params, u"Control Key ID"));
    ULONG keyStatus = kUnset, verify = kUnset, unblock = kUnset;
    const ULONG status = DMSUIMGetControlKeyStatus(id, &keyStatus, &verify, &unblock);
    Return(status);
    if (status == 0) {
        LineF(kStatusResult, u"Control Key: %d, Status: %d", static_cast<int>(id), static_cast<int>(keyStatus));
        ShowRetries(verify, unblock);
    }
    if (auto ref = ReferenceFunction<PFN_DMSUIMGetControlKeyStatus>("DMSUIMGetControlKeyStatus")) {
        ULONG refKey = kUnset, refVerify = kUnset, refUnblock = kUnset;
        const ULONG refStatus = ref(id, &refKey, &refVerify, &refUnblock);
        // ReportReference takes the reference status first and this library's status second, the
        // reverse of JudgeReference. Both are plain numbers, so the compiler does not catch a
        // swap.
        ReportReference(refStatus, status, refKey == keyStatus);
    }
    return status == 0;
}

// The verdict is this library's status, though with the reference present the same change is
// requested again through it.
BOOL SetControlKey(CParamList *params) {
    Line(kStatusCall, u"FuncDMSUimSetControlKeyProtection");
    const ULONG id = static_cast<ULONG>(ParamDecimal(params, u"Control Key ID"));
    const ULONG state = static_cast<ULONG>(ParamDecimal(params, u"Control Key State"));
    CHAR key[kInputTextSize];
    ParamToAnsi(params, u"Control Key De-personalization String", key, sizeof(key));
    ULONG verify = kUnset;
    const ULONG status = DMSUIMSetControlKeyProtection(id, state, key, &verify);
    Return(status);
    // Shows the state that was asked for; it is not read back from the card.
    if (status == 0) LineF(kStatusResult, u"Control Key Status:   %d", static_cast<int>(state));
    // Written after success and failure alike, so a failed attempt shows what is left. 255 means
    // the counter was probably not stored.
    LineF(kStatusResult, u"Verify Retries Left:  %d", static_cast<int>(verify));
    if (auto ref = ReferenceFunction<PFN_DMSUIMSetControlKeyProtection>("DMSUIMSetControlKeyProtection")) {
        CHAR refKey[kInputTextSize];
        // Copied after the first call, so the reference sees the buffer as that call left it, and
        // its own writes stay out of `key`.
        std::memcpy(refKey, key, sizeof(key));
        ULONG refVerify = kUnset;
        ReportReference(ref(id, state, refKey, &refVerify), status, true);
    }
    return status == 0;
}

BOOL UnblockControlKey(CParamList *params) {
    Line(kStatusCall, u"FuncDMSUimUnblockControlKey");
    const ULONG id = static_cast<ULONG>(ParamDecimal(params, u"Control Key ID"));
    CHAR key[kInputTextSize];
    ParamToAnsi(params, u"Control Key De-personalization String", key, sizeof(key));
    ULONG retries = kUnset;
    const ULONG status = DMSUIMUnblockControlKey(id, key, &retries);
    Return(status);
    // Here the counter is shown only after success, unlike in SetControlKey, where it is always
    // shown.
    if (status == 0) LineF(kStatusResult, u"Verify Retries Left:  %d", static_cast<int>(retries));
    if (auto ref = ReferenceFunction<PFN_DMSUIMUnblockControlKey>("DMSUIMUnblockControlKey")) {
        CHAR refKey[kInputTextSize];
        std::memcpy(refKey, key, sizeof(key));
        ULONG refRetries = kUnset;
        // The reference's counter is not compared: the `true` says that nothing but the status can
        // differ.
        ReportReference(ref(id, refKey, &refRetries), status, true);
    }
    return status == 0;
}

}  // namespace

// A row joins the name, the test and its parameter list, which is null for a test that ignores its
// argument. A wrong list would compile, since all have one type, but the test would then look for
// names that are not in it. The end marker must stay last.
const ApiFuncEntry CUlvoApiDms::s_table[] = {
    {u"GetDeviceCapabilities", GetCapabilities, nullptr},
    {u"GetModelID", GetModel, nullptr},
    {u"GetPower", GetPowerMode, nullptr},
    {u"GetSerialNumbers", GetSerials, nullptr},
    {u"GetFirmwareRevision", GetFwRevision, nullptr},
    {u"GetFirmwareRevisions", GetFwRevisions, nullptr},
    {u"GetManufacturer", GetMaker, nullptr},
    {u"GetIMSI", GetImsi, nullptr},
    {u"GetVoiceNumber", GetVoice, nullptr},
    {u"SetPower", SetPowerMode, &g_setPowerParams},
    {u"GetHardwareRevision", GetHwRevision, nullptr},
    {u"GetPRLVersion", GetPrlVersion, nullptr},
    {u"GetERIFile", GetEri, nullptr},
    {u"GetOfflineReason", GetOffline, nullptr},
    {u"GetNetworkTime", GetTime, nullptr},
    {u"ActivateAutomatic", ActivateAuto, &g_activateAutomaticParams},
    {u"ActivateManual", ActivateManualTest, &g_activateManualParams},
    {u"GetActivationState", GetActivation, nullptr},
    {u"DMSUIMSetPINProtection", SetPinProtection, &g_setPinProtectionParams},
    {u"DMSUIMVerifyPIN", VerifyPin, &g_verifyPinParams},
    {u"DMSUIMUnblockPIN", UnblockPin, &g_unblockPinParams},
    {u"DMSUIMChangePIN", ChangePin, &g_changePinParams},
    {u"DMSUIMGetPINStatus", GetPinStatus, &g_pinStatusParams},
    {u"DMSUIMGetICCID", GetIccid, nullptr},
    {u"DMSUIMGetControlKeyStatus", GetControlKeyStatus, &g_controlKeyStatusParams},
    {u"DMSUIMSetControlKeyProtection", SetControlKey, &g_setControlKeyParams},
    {u"DMSUIMUnblockControlKey", UnblockControlKey, &g_unblockControlKeyParams},
    {u"ResetToFactoryDefaults", FactoryReset, &g_factoryResetParams},
    {u"ValidateSPC", CheckSpc, &g_validateSpcParams},
    {u"SetActivationStatusCallback", SetActivationCb, &g_activationCallbackParams},
    {u"SetPowerCallback", SetPowerCb, &g_powerCallbackParams},
    {u"SwitchModemToBootMode", SwitchToBoot, nullptr},
    APX_END_OF_LIST,
};

// The secret defaults (PIN, PUK, SPC, control key) come from the settings,
// the built-in values only when a setting is absent.
CUlvoApiDms::CUlvoApiDms(HMODULE reference) {
    SetReferenceLibrary(reference);
    // The secrets are read once, at construction. A registry value changed later has no effect on
    // the lists until another object is constructed.
    const CString pin = SecretDefault(Secret::Pin), puk = SecretDefault(Secret::Puk);
    const CString spc = SecretDefault(Secret::Spc), key = SecretDefault(Secret::ControlKey);
    g_setPowerParams.SetParam(u"PowerMode", u"0");
    g_setPinProtectionParams.SetParam(u"PIN ID", u"1");
    g_setPinProtectionParams.SetParam(u"Enable", u"0");
    g_setPinProtectionParams.SetParam(u"PIN", pin);
    g_verifyPinParams.SetParam(u"PIN ID", u"1");
    g_verifyPinParams.SetParam(u"PIN", pin);
    g_unblockPinParams.SetParam(u"PIN ID", u"1");
    g_unblockPinParams.SetParam(u"PUK", puk);
    g_unblockPinParams.SetParam(u"New PIN", pin);
    g_changePinParams.SetParam(u"PIN ID", u"1");
    // The old PIN starts with the PUK default, not the PIN default, so the two texts of this test
    // differ from the start when the defaults do.
    g_changePinParams.SetParam(u"Old PIN", puk);
    g_changePinParams.SetParam(u"New PIN", pin);
    g_pinStatusParams.SetParam(u"PIN ID", u"1");
    g_factoryResetParams.SetParam(u"SPC", spc);
    g_validateSpcParams.SetParam(u"SPC", spc);
    g_activateAutomaticParams.SetParam(u"SPC", spc);
    g_activateManualParams.SetParam(u"SPC", spc);
    g_activateManualParams.SetParam(u"SID", u"104729");
    g_activateManualParams.SetParam(u"MDN", u"4165550123");
    g_activateManualParams.SetParam(u"MIN", u"4165550123");
    g_activateManualParams.SetParam(u"PRL File", u"VZW56006.prl");
    // These names are matched as text by the tests. The two longer control key names must be
    // spelled the same in the constructor and in SetControlKey and UnblockControlKey.
    g_controlKeyStatusParams.SetParam(u"Control Key ID", u"0");
    g_setControlKeyParams.SetParam(u"Control Key ID", u"0");
    g_setControlKeyParams.SetParam(u"Control Key State", u"0");
    g_setControlKeyParams.SetParam(u"Control Key De-personalization String", key);
    g_unblockControlKeyParams.SetParam(u"Control Key ID", u"0");
    g_unblockControlKeyParams.SetParam(u"Control Key De-personalization String", key);
    g_activationCallbackParams.SetParam(u"Enable", u"1");
    g_powerCallbackParams.SetParam(u"Enable", u"1");
}

APX_CATEGORY_BODIES(CUlvoApiDms, u"Device Management")
