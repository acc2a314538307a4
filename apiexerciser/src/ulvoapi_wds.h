// The packet data functions of UlvoApi as the "Wireless Data" tests call them
// (resolved by ordinal with the rest of the import table, ulvoapi.h), and the
// shapes of its data indication handlers.
#pragma once

#include "ulvoapi_import.h"

// Describes the packet data calls once, as a macro table, and turns that table into declarations
// on the last line. The handler types stand first because the table's callback setters name them
// as parameter types. Each entry carries a name, a parameter list and the matching argument list,
// so one edit changes everything an expansion derives from it. Most entries hand results back
// through pointers to the caller's own variables, while the setters with a handler register a
// function that receives the values as plain arguments. The table holds no state of its own.
typedef void (*ULVO_SESSION_STATE_HANDLER)(ULONG state, ULONG endReason);
// Three setters take this type: data bearer, dormancy status and Mobile IP status. Since the types
// are identical, the compiler accepts a dormancy handler passed to the bearer setter, and the
// wrong text would then be shown for the value. There is no context argument either, so one
// function registered with two of the setters could not tell which indication called it.
typedef void (*ULVO_U32_HANDLER)(ULONG value);
// The three values come in the same order as the outputs of ZeqGetCurrentDataBearerTechnology, so
// an indicated bearer can be held against a polled one field by field. All three are plain ULONGs,
// so exchanging the two masks in a handler compiles without a warning and swaps their meaning.
typedef void (*ULVO_CURRENT_BEARER_HANDLER)(ULONG networkType, ULONG ratMask, ULONG soMask);
// The totals are 64-bit, as in GetByteTotals, because a 32-bit count would wrap after 4294967295
// bytes. A handler with ULONG parameters does not match this type, and forcing it with a cast
// would make it read its arguments wrongly. The setter for this handler also takes an interval as
// a BYTE, so 255 is the largest value that arrives whole: 300 would be cut to 44.
typedef void (*ULVO_BYTE_TOTALS_HANDLER)(ULONGLONG tx, ULONGLONG rx);

// X is the name of another macro, called once per entry. The parameter and argument lists have
// their own parentheses so that their commas do not split them: X(GetIPAddress, (ULONG * ip),
// (ip)) passes exactly three arguments, and writing a function name before the third gives the
// call fn(ip). The third list must repeat the names of the second in the same order, since
// swapping dns1 and dns2, both ULONG pointers, still compiles. Lines are joined before comments
// are removed, so a line comment inside the table would swallow the rest of it.
#define ULVO_PROTOTYPES_WDS(X)                                                                                  \
    X(GetSessionState, (ULONG * state), (state))                                                                \
    X(StartDataSession2,                                                                                        \
      (ULONG * technology, ULONG * dns1, ULONG * dns2, ULONG * nbns1, ULONG * nbns2, CHAR * apn, ULONG * ip,    \
       ULONG * auth, CHAR * user, CHAR * password, ULONG * sessionId, ULONG * failure),                         \
      (technology, dns1, dns2, nbns1, nbns2, apn, ip, auth, user, password, sessionId, failure))                \
    X(StartDataSessionLTE,                                                                                      \
      (ULONG * technology, ULONG * dns1, ULONG * dns2, ULONG * nbns1, ULONG * nbns2, VOID * ipv6a, VOID * ipv6b, \
       CHAR * apn, ULONG * ip, VOID * ipFamily, ULONG * auth, CHAR * user, CHAR * password, ULONG * sessionId,   \
       ULONG * failure),                                                                                        \
      (technology, dns1, dns2, nbns1, nbns2, ipv6a, ipv6b, apn, ip, ipFamily, auth, user, password, sessionId,  \
       failure))                                                                                                \
    X(StopDataSession, (ULONG sessionId), (sessionId))                                                          \
    X(GetIPAddress, (ULONG * ip), (ip))                                                                         \
    X(GetIPAddressLTE, (ULONG * ip, USHORT * ipv6, BYTE * prefix), (ip, ipv6, prefix))                          \
    X(GetIPConfiguration, (ULONG * ip, ULONG * gateway, ULONG * mask, ULONG * dns1, ULONG * dns2),              \
      (ip, gateway, mask, dns1, dns2))                                                                          \
    X(GetPacketStatus, (ULONG * txOk, ULONG * rxOk, ULONG * txErr, ULONG * rxErr, ULONG * txOvf, ULONG * rxOvf), \
      (txOk, rxOk, txErr, rxErr, txOvf, rxOvf))                                                                 \
    X(GetByteTotals, (ULONGLONG * tx, ULONGLONG * rx), (tx, rx))                                                \
    X(GetDataBearerTechnology, (ULONG * technology), (technology))                                              \
    X(ZeqGetCurrentDataBearerTechnology, (ULONG * networkType, ULONG * ratMask, ULONG * soMask),                \
      (networkType, ratMask, soMask))                                                                           \
    X(GetDormancyState, (ULONG * state), (state))                                                               \
    X(GetConnectionRate, (ULONG * curTx, ULONG * curRx, ULONG * maxTx, ULONG * maxRx), (curTx, curRx, maxTx, maxRx)) \
    X(GetDefaultProfile,                                                                                        \
      (ULONG type, ULONG * pdp, ULONG * ip, ULONG * dns1, ULONG * dns2, ULONG * auth, BYTE nameSize, CHAR * name,   \
       BYTE apnSize, CHAR * apn, BYTE userSize, CHAR * user),                                                   \
      (type, pdp, ip, dns1, dns2, auth, nameSize, name, apnSize, apn, userSize, user))                          \
    X(GetDefaultIPv6Profile, (ULONG type, USHORT * ip, USHORT * dns1, USHORT * dns2), (type, ip, dns1, dns2))   \
    X(SetDefaultProfile,                                                                                        \
      (ULONG type, ULONG * pdp, ULONG * ip, ULONG * dns1, ULONG * dns2, ULONG * auth, CHAR * name, CHAR * apn,  \
       CHAR * user, CHAR * password),                                                                           \
      (type, pdp, ip, dns1, dns2, auth, name, apn, user, password))                                             \
    X(GetSessionDuration, (ULONGLONG * duration), (duration))                                                   \
    X(GetAutoconnect, (ULONG * setting), (setting))                                                             \
    X(SetAutoconnect, (ULONG setting), (setting))                                                               \
    X(SetMobileIP, (ULONG mode), (mode))                                                                        \
    X(GetMobileIP, (ULONG * mode), (mode))                                                                      \
    X(SetActiveMobileIPProfile, (CHAR * spc, BYTE index), (spc, index))                                         \
    X(GetActiveMobileIPProfile, (BYTE * index), (index))                                                        \
    X(SetMobileIPProfile,                                                                                       \
      (CHAR * spc, BYTE index, BYTE * enabled, ULONG * home, ULONG * ha1, ULONG * ha2, BYTE * revTun, CHAR * nai, \
       ULONG * haSpi, ULONG * aaaSpi, CHAR * mnha, CHAR * mnaaa),                                               \
      (spc, index, enabled, home, ha1, ha2, revTun, nai, haSpi, aaaSpi, mnha, mnaaa))                           \
    X(GetMobileIPProfile,                                                                                       \
      (BYTE index, BYTE * enabled, ULONG * home, ULONG * ha1, ULONG * ha2, BYTE * revTun, BYTE naiSize,         \
       CHAR * nai, ULONG * haSpi, ULONG * aaaSpi),                                                              \
      (index, enabled, home, ha1, ha2, revTun, naiSize, nai, haSpi, aaaSpi))                                    \
    X(GetMobileIPProfile2,                                                                                      \
      (BYTE index, BYTE * enabled, ULONG * home, ULONG * ha1, ULONG * ha2, BYTE * revTun, BYTE naiSize,         \
       CHAR * nai, ULONG * haSpi, ULONG * aaaSpi, ULONG * haKeyState, ULONG * aaaKeyState),                     \
      (index, enabled, home, ha1, ha2, revTun, naiSize, nai, haSpi, aaaSpi, haKeyState, aaaKeyState))           \
    X(SetMobileIPParameters,                                                                                    \
      (CHAR * spc, ULONG * mode, BYTE * retryLimit, BYTE * retryInterval, BYTE * reRegPeriod,                   \
       BYTE * reRegTraffic, BYTE * haAuth, BYTE * ha2002bis),                                                   \
      (spc, mode, retryLimit, retryInterval, reRegPeriod, reRegTraffic, haAuth, ha2002bis))                     \
    X(GetMobileIPParameters,                                                                                    \
      (ULONG * mode, BYTE * retryLimit, BYTE * retryInterval, BYTE * reRegPeriod, BYTE * reRegTraffic,          \
       BYTE * haAuth, BYTE * ha2002bis),                                                                        \
      (mode, retryLimit, retryInterval, reRegPeriod, reRegTraffic, haAuth, ha2002bis))                          \
    X(GetLastMobileIPError, (ULONG * error), (error))                                                           \
    X(SetDataBearerCallback, (ULVO_U32_HANDLER handler), (handler))                                             \
    X(ZeqSetCurrentDataBearerCallback, (ULVO_CURRENT_BEARER_HANDLER handler), (handler))                        \
    X(SetDormancyStatusCallback, (ULVO_U32_HANDLER handler), (handler))                                         \
    X(SetByteTotalsCallback, (ULVO_BYTE_TOTALS_HANDLER handler, BYTE interval), (handler, interval))            \
    X(SetMobileIPStatusCallback, (ULVO_U32_HANDLER handler), (handler))                                         \
    X(SetSessionStateCallback, (ULVO_SESSION_STATE_HANDLER handler), (handler))                                 \
    X(ZeqGoDormant, (), ())                                                                                     \
    X(GetEnhancedAutoconnect, (ULONG * setting, ULONG * roaming), (setting, roaming))                           \
    X(SetEnhancedAutoconnect, (ULONG setting, ULONG * roaming), (setting, roaming))                             \
    X(GetDNSSettings, (ULONG * dns1, ULONG * dns2), (dns1, dns2))                                               \
    X(SetDNSSettings, (ULONG * dns1, ULONG * dns2), (dns1, dns2))                                               \
    X(GetDNSIPv6Settings, (USHORT * dns1, USHORT * dns2), (dns1, dns2))                                         \
    X(ZeqGetApn, (ULONG type, BYTE index, BYTE apnSize, CHAR * apn), (type, index, apnSize, apn))

// This runs in every source file that includes the header, so the macro given here may only
// declare. Definitions need a second expansion in a single source file, as ulvoapi_wms.cpp does
// for its own table with ULVO_DEFINE_IMPORT. It has to stay below the handler types, because the
// entries for the callback setters are expanded here and need those names.
ULVO_PROTOTYPES_WDS(ULVO_DECLARE_IMPORT)
