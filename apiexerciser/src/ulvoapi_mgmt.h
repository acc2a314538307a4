// The functions of UlvoApi that the categories SIM toolkit, remote management,
// SAR, OMA-DM, device management and firmware management call, typed over the
// import table of ulvoapi.h (same scheme: X(name, parameters, arguments)).
// The reference library is reached by name with the same prototypes.
#pragma once

#include "ulvoapi.h"

// Indication handlers: the library calls them on a thread of its own.
typedef void (*ULVO_CAT_EVENT_HANDLER)(ULONG eventId, ULONG eventLength, BYTE *eventData);
// Registered through SetOMADMAlertCallback. Both arguments arrive by value, so, unlike the CAT
// handler with its eventData pointer, a handler has no library memory to copy before it returns.
// The pair has the same types as the one OMADMGetPendingNIA fills, and sessionId is as wide as the
// parameter of OMADMSendSelection, so an id can be passed on without narrowing. Data that a
// handler shares with the thread that registered it needs its own locking.
typedef void (*ULVO_OMADM_ALERT_HANDLER)(ULONG sessionType, USHORT sessionId);
// Registered through SetOMADMStateCallback. Its second argument is a ULONG where the alert handler
// has a USHORT, so the two function types differ and the compiler rejects a handler given to the
// wrong setter. A state and a failure value can also be asked for with OMADMGetSessionInfo, which
// adds the session type, the retries and two times. Keep the parameter types as they are: changing
// one here changes the prototype of the setter in the list below as well.
typedef void (*ULVO_OMADM_STATE_HANDLER)(ULONG sessionState, ULONG failureReason);
// One type serves both SetActivationStatusCallback and SetPowerCallback, so the compiler cannot
// notice when the two handlers are swapped. The handler receives a bare number with nothing to
// tell which indication it belongs to; a function registered with both setters could not tell an
// activation status from an operating mode. Use a separate function for each setter.
typedef void (*ULVO_VALUE_HANDLER)(ULONG value);  // activation status, operating mode

// Each row holds a name, the parenthesised parameters and the same parameters as call arguments;
// the parentheses keep the inner commas from splitting the row, and an empty pair means no
// parameters. Arguments must follow the order of the parameters: swapping two of the same type,
// such as verifyLeft and unblockLeft, still compiles and exchanges the results. Rows end in a
// backslash, so group titles need block comments, since a line comment would swallow the rows
// after it. Each name also needs its kImp_ constant, or the definitions in ulvoapi_mgmt.cpp do not
// compile.
#define ULVO_MGMT_PROTOTYPES(X)                                                                                  \
    /* SIM toolkit */                                                                                            \
    X(CATSendTerminalResponse, (ULONG refId, ULONG length, BYTE * response), (refId, length, response))          \
    X(CATSendEnvelopeCommand, (ULONG type, ULONG length, BYTE * command), (type, length, command))               \
    X(SetCATEventCallback, (ULVO_CAT_EVENT_HANDLER handler, ULONG mask, ULONG * errorMask),                      \
      (handler, mask, errorMask))                                                                                \
    /* remote management and SAR */                                                                              \
    X(GetSMSWake, (ULONG * enabled, ULONG * mask), (enabled, mask))                                              \
    X(SetSMSWake, (ULONG enabled, ULONG mask), (enabled, mask))                                                  \
    X(SetRfSarState, (ULONG state), (state))                                                                     \
    X(GetRfSarState, (ULONG * state), (state))                                                                   \
    /* OMA-DM */                                                                                                 \
    X(OMADMStartSession, (ULONG sessionType), (sessionType))                                                     \
    X(OMADMCancelSession, (), ())                                                                                \
    X(OMADMGetSessionInfo,                                                                                       \
      (ULONG * state, ULONG * type, ULONG * failure, BYTE * retries, USHORT * pause, USHORT * remaining),        \
      (state, type, failure, retries, pause, remaining))                                                         \
    X(OMADMGetPendingNIA, (ULONG * sessionType, USHORT * sessionId), (sessionType, sessionId))                   \
    X(OMADMSendSelection, (ULONG selection, USHORT sessionId), (selection, sessionId))                           \
    X(OMADMGetFeatureSettings, (ULONG * provisioning, ULONG * prlUpdate), (provisioning, prlUpdate))             \
    X(OMADMSetProvisioningFeature, (ULONG provisioning), (provisioning))                                         \
    X(OMADMSetPRLUpdateFeature, (ULONG prlUpdate), (prlUpdate))                                                  \
    X(SetOMADMAlertCallback, (ULVO_OMADM_ALERT_HANDLER handler), (handler))                                      \
    X(SetOMADMStateCallback, (ULVO_OMADM_STATE_HANDLER handler), (handler))                                      \
    /* device management */                                                                                      \
    X(GetDeviceCapabilities,                                                                                     \
      (ULONG * maxTx, ULONG * maxRx, ULONG * dataCaps, ULONG * simCaps, ULONG * count, BYTE * ifaces),           \
      (maxTx, maxRx, dataCaps, simCaps, count, ifaces))                                                          \
    X(GetModelID, (BYTE size, CHAR * text), (size, text))                                                        \
    X(GetPower, (ULONG * mode), (mode))                                                                          \
    X(GetSerialNumbers, (BYTE esnSize, CHAR * esn, BYTE imeiSize, CHAR * imei, BYTE meidSize, CHAR * meid),      \
      (esnSize, esn, imeiSize, imei, meidSize, meid))                                                            \
    X(GetFirmwareRevision, (BYTE size, CHAR * text), (size, text))                                               \
    X(GetFirmwareRevisions, (BYTE amssSize, CHAR * amss, BYTE bootSize, CHAR * boot, BYTE priSize, CHAR * pri),  \
      (amssSize, amss, bootSize, boot, priSize, pri))                                                            \
    X(GetManufacturer, (BYTE size, CHAR * text), (size, text))                                                   \
    X(GetIMSI, (BYTE size, CHAR * text), (size, text))                                                           \
    X(GetVoiceNumber, (BYTE numberSize, CHAR * number, BYTE minSize, CHAR * min),                                \
      (numberSize, number, minSize, min))                                                                        \
    X(SetPower, (ULONG mode), (mode))                                                                            \
    X(GetHardwareRevision, (BYTE size, CHAR * text), (size, text))                                               \
    X(GetPRLVersion, (USHORT * version), (version))                                                              \
    X(GetERIFile, (ULONG * size, BYTE * eri), (size, eri))                                                       \
    X(GetOfflineReason, (ULONG * reason, ULONG * platform), (reason, platform))                                  \
    X(GetNetworkTime, (ULONGLONG * timeStamp, ULONG * source), (timeStamp, source))                              \
    X(ActivateAutomatic, (CHAR * spc), (spc))                                                                    \
    X(ActivateManual,                                                                                            \
      (CHAR * spc, USHORT sid, CHAR * mdn, CHAR * min, ULONG prlSize, BYTE * prl, ULONG unused1, ULONG unused2), \
      (spc, sid, mdn, min, prlSize, prl, unused1, unused2))                                                      \
    X(GetActivationState, (ULONG * state), (state))                                                              \
    X(DMSUIMSetPINProtection, (ULONG pinId, ULONG enable, CHAR * pin, ULONG * verifyLeft, ULONG * unblockLeft),  \
      (pinId, enable, pin, verifyLeft, unblockLeft))                                                             \
    X(DMSUIMVerifyPIN, (ULONG pinId, CHAR * pin, ULONG * verifyLeft, ULONG * unblockLeft),                       \
      (pinId, pin, verifyLeft, unblockLeft))                                                                     \
    X(DMSUIMUnblockPIN, (ULONG pinId, CHAR * puk, CHAR * newPin, ULONG * verifyLeft, ULONG * unblockLeft),       \
      (pinId, puk, newPin, verifyLeft, unblockLeft))                                                             \
    X(DMSUIMChangePIN, (ULONG pinId, CHAR * oldPin, CHAR * newPin, ULONG * verifyLeft, ULONG * unblockLeft),     \
      (pinId, oldPin, newPin, verifyLeft, unblockLeft))                                                          \
    X(DMSUIMGetPINStatus, (ULONG pinId, ULONG * status, ULONG * verifyLeft, ULONG * unblockLeft),                \
      (pinId, status, verifyLeft, unblockLeft))                                                                  \
    X(DMSUIMGetICCID, (BYTE size, CHAR * text), (size, text))                                                    \
    X(DMSUIMGetControlKeyStatus, (ULONG keyId, ULONG * status, ULONG * verifyLeft, ULONG * unblockLeft),         \
      (keyId, status, verifyLeft, unblockLeft))                                                                  \
    X(DMSUIMSetControlKeyProtection, (ULONG keyId, ULONG state, CHAR * key, ULONG * verifyLeft),                 \
      (keyId, state, key, verifyLeft))                                                                           \
    X(DMSUIMUnblockControlKey, (ULONG keyId, CHAR * key, ULONG * retriesLeft), (keyId, key, retriesLeft))        \
    X(ResetToFactoryDefaults, (CHAR * spc), (spc))                                                               \
    X(ValidateSPC, (CHAR * spc), (spc))                                                                          \
    X(SetActivationStatusCallback, (ULVO_VALUE_HANDLER handler), (handler))                                      \
    X(SetPowerCallback, (ULVO_VALUE_HANDLER handler), (handler))                                                 \
    X(SwitchModemToBootMode, (), ())                                                                             \
    /* firmware management (the image lists' four functions are in ulvoapi.h) */                                \
    X(GetFirmwareInfo, (ULONG * fwId, ULONG * tech, ULONG * carrier, ULONG * region, ULONG * gps),              \
      (fwId, tech, carrier, region, gps))                                                                        \
    X(GetImageStoreW, (USHORT size, WCHAR * path), (size, path))                                                 \
    X(UpgradeFirmware2kW, (WCHAR * folder), (folder))                                                            \
    X(GetImageInfo, (WCHAR * path, ULONG * fwId, ULONG * tech, ULONG * carrier, ULONG * region, ULONG * gps),   \
      (path, fwId, tech, carrier, region, gps))                                                                  \
    X(ResetDevice, (), ())                                                                                       \
    X(GetBARMode, (ULONG * mode), (mode))                                                                        \
    X(SetBARMode, (), ())

// Turns one row into a pointer type and a function declaration. X(GetPower, (ULONG * mode),
// (mode)) becomes typedef ULONG(*PFN_GetPower)(ULONG * mode); followed by ULONG GetPower(ULONG *
// mode);. The third part, args, is unused here, but the parameter has to stay because the list
// passes three parts to whichever macro it is given. The pointer type must exist before
// ulvoapi_mgmt.cpp is expanded, since its definitions cast the import slot to it.
#define ULVO_MGMT_DECLARE(name, params, args) \
    typedef ULONG(*PFN_##name) params;         \
    ULONG name params;
// Expands the whole list into declarations; the handler types must stand above this line, because
// the names inside the list are looked up here and not where the list is defined. No semicolon
// follows, as the macro ends each declaration itself. ulvoapi_mgmt.cpp expands the same list into
// the function bodies, so a changed parameter reaches the declaration, the pointer type and the
// body together. The helper macro is needed for this one expansion and is removed right after it.
ULVO_MGMT_PROTOTYPES(ULVO_MGMT_DECLARE)
#undef ULVO_MGMT_DECLARE
