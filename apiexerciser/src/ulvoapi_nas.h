// The network access functions of UlvoApi as the "Network Access" tests call
// them (resolved by ordinal with the rest of the import table, ulvoapi.h), and
// the shapes of its network indication handlers.
#pragma once

#include "ulvoapi_import.h"

// Declares one category of library calls and the callback types they need, with one macro list as
// the single source. A row of the list holds a function's name, its typed parameters and the bare
// argument names; the last line of the header expands ULVO_DECLARE_IMPORT over the rows to produce
// the declarations. The handler types come first because the callback-setting rows name them in
// their parameter lists. Results come back through pointer parameters, while later notifications
// reach a handler that was registered through one of the callback setters.
typedef signed char INT8S;
// Shared by three registrations: signal strength, Ecio and RSRQ. The value is signed, so a handler
// that stores it in a BYTE would turn -90 into 166.
typedef void (*ULVO_I8_IF_HANDLER)(INT8S value, ULONG radioInterface);
// Serves the roaming indicator, PLMN mode and SNIR registrations. The type does not say which of
// them is calling, so a handler used for more than one could not tell the sources apart.
typedef void (*ULVO_NAS_U32_HANDLER)(ULONG value);
// Used by the LU reject and error rate registrations. Both parameters have the same type, so
// swapping them in a handler compiles without complaint.
typedef void (*ULVO_NAS_U32_U32_HANDLER)(ULONG a, ULONG b);
// The array carries no terminator in its type; count is the handler's bound for reading
// capabilities.
typedef void (*ULVO_DATA_CAPS_HANDLER)(BYTE count, ULONG *capabilities);
typedef void (*ULVO_RF_INFO_HANDLER)(ULONG radioInterface, ULONG bandClass, ULONG channel);
// Carries the same thirteen readings as ZeqGetSignalStrengthInfo, in the same order and with the
// same widths, but by value instead of through pointers. Keep the two in step, since neighbouring
// parameters of equal type can be exchanged without a compile error.
typedef void (*ULVO_SIGNAL_INFO_HANDLER)(INT8S cdmaRssi, LONG cdmaEcio, INT8S hdrRssi, LONG hdrEcio, LONG hdrSinr,
                                         LONG hdrIo, INT8S gsmRssi, INT8S wcdmaRssi, LONG wcdmaEcio, INT8S lteRssi,
                                         INT8S lteRsrq, SHORT lteRsrp, BYTE lteSnr);

// The parameter list and the argument list of a row are each wrapped in parentheses so that their
// commas do not split them into further macro arguments; X therefore receives exactly three. The
// argument list must repeat the parameter names in declaration order, because it is what a
// forwarding call would pass on. The backslashes join the rows into one logical line before
// comments are removed, so a // comment inside the list would swallow the rows after it. The last
// row ends without a backslash.
#define ULVO_PROTOTYPES_NAS(X)                                                                                  \
    X(GetServingNetwork,                                                                                        \
      (ULONG * reg, ULONG * cs, ULONG * ps, ULONG * ran, BYTE * ifCount, BYTE * ifs, ULONG * roaming,           \
       USHORT * mcc, USHORT * mnc, BYTE nameSize, CHAR * name),                                                 \
      (reg, cs, ps, ran, ifCount, ifs, roaming, mcc, mnc, nameSize, name))                                      \
    X(ZeqGetServingNetwork,                                                                                     \
      (ULONG * reg, ULONG * cs, ULONG * ps, ULONG * ran, BYTE * ifCount, BYTE * ifs, ULONG * roaming,           \
       USHORT * mcc, USHORT * mnc, BYTE nameSize, CHAR * name, USHORT * sid, USHORT * nid),                     \
      (reg, cs, ps, ran, ifCount, ifs, roaming, mcc, mnc, nameSize, name, sid, nid))                            \
    X(GetServingNetworkCapabilities, (BYTE * count, BYTE * caps), (count, caps))                                \
    X(GetSignalStrengths, (ULONG * count, INT8S * strengths, ULONG * ifs), (count, strengths, ifs))             \
    X(PerformNetworkScan, (BYTE * count, BYTE * entries), (count, entries))                                     \
    X(PerformNetworkRATScan, (BYTE * count, BYTE * entries, BYTE * ratCount, BYTE * ratEntries),               \
      (count, entries, ratCount, ratEntries))                                                                   \
    X(InitiateNetworkRegistration, (ULONG type, USHORT mcc, USHORT mnc, ULONG rat), (type, mcc, mnc, rat))      \
    X(InitiateDomainAttach, (ULONG action), (action))                                                           \
    X(GetHomeNetwork, (USHORT * mcc, USHORT * mnc, BYTE nameSize, CHAR * name, USHORT * sid, USHORT * nid),     \
      (mcc, mnc, nameSize, name, sid, nid))                                                                     \
    X(GetNetworkPreference, (ULONG * pref, ULONG * duration, ULONG * persistent), (pref, duration, persistent)) \
    X(SetNetworkPreference, (ULONG pref, ULONG duration), (pref, duration))                                     \
    X(SetCDMANetworkParameters,                                                                                 \
      (CHAR * spc, BYTE * forceRev0, BYTE * customScp, ULONG * protocol, ULONG * broadcast, ULONG * application, \
       ULONG * roaming),                                                                                        \
      (spc, forceRev0, customScp, protocol, broadcast, application, roaming))                                   \
    X(GetCDMANetworkParameters,                                                                                 \
      (BYTE * sci, BYTE * scm, BYTE * regHomeSid, BYTE * regForeignSid, BYTE * regForeignNid, BYTE * forceRev0, \
       BYTE * customScp, ULONG * protocol, ULONG * broadcast, ULONG * application, ULONG * roaming),            \
      (sci, scm, regHomeSid, regForeignSid, regForeignNid, forceRev0, customScp, protocol, broadcast,           \
       application, roaming))                                                                                   \
    X(SetACCOLC, (CHAR * spc, BYTE accolc), (spc, accolc))                                                      \
    X(GetACCOLC, (BYTE * accolc), (accolc))                                                                     \
    X(GetANAAAAuthenticationStatus, (ULONG * status), (status))                                                 \
    X(GetPLMNMode, (ULONG * mode), (mode))                                                                      \
    X(GetPLMNName, (USHORT mcc, USHORT mnc, ULONG * size, BYTE * record), (mcc, mnc, size, record))             \
    X(ZeqGetSignalStrengthInfo,                                                                                 \
      (INT8S * cdmaRssi, LONG * cdmaEcio, INT8S * hdrRssi, LONG * hdrEcio, LONG * hdrSinr, LONG * hdrIo,        \
       INT8S * gsmRssi, INT8S * wcdmaRssi, LONG * wcdmaEcio, INT8S * lteRssi, INT8S * lteRsrq, SHORT * lteRsrp, \
       BYTE * lteSnr),                                                                                          \
      (cdmaRssi, cdmaEcio, hdrRssi, hdrEcio, hdrSinr, hdrIo, gsmRssi, wcdmaRssi, wcdmaEcio, lteRssi, lteRsrq,   \
       lteRsrp, lteSnr))                                                                                        \
    X(SetSignalStrengthCallback, (ULVO_I8_IF_HANDLER handler, BYTE count, INT8S * thresholds),                 \
      (handler, count, thresholds))                                                                             \
    X(SetRoamingIndicatorCallback, (ULVO_NAS_U32_HANDLER handler), (handler))                                   \
    X(SetDataCapabilitiesCallback, (ULVO_DATA_CAPS_HANDLER handler), (handler))                                 \
    X(SetRFInfoCallback, (ULVO_RF_INFO_HANDLER handler), (handler))                                             \
    X(SetLURejectCallback, (ULVO_NAS_U32_U32_HANDLER handler), (handler))                                       \
    X(SetPLMNModeCallback, (ULVO_NAS_U32_HANDLER handler), (handler))                                           \
    X(ZeqSetEcioCallback, (ULVO_I8_IF_HANDLER handler, BYTE threshold), (handler, threshold))                   \
    X(ZeqSetSnirCallback, (ULVO_NAS_U32_HANDLER handler, BYTE threshold), (handler, threshold))                 \
    X(ZeqSetErrorRateCallback, (ULVO_NAS_U32_U32_HANDLER handler), (handler))                                   \
    X(ZeqSetRsrqCallback, (ULVO_I8_IF_HANDLER handler, BYTE threshold), (handler, threshold))                   \
    X(ZeqSetSignalStrengthInfoCallaback, (ULVO_SIGNAL_INFO_HANDLER handler), (handler))

// The list takes the row macro as an argument, so a new function needs one new row and no separate
// declaration. The same pattern lets a source file expand a list a second time with
// ULVO_DEFINE_IMPORT, as ulvoapi_pds.cpp does with its own list.
ULVO_PROTOTYPES_NAS(ULVO_DECLARE_IMPORT)
