// The position determination functions of UlvoApi as the "Position
// Determination" tests call them, and its two indication handlers' shapes.
#pragma once

#include "ulvoapi_import.h"

// Lists the position functions once, as rows of a macro that takes another macro as its argument,
// and gives the two handler shapes that some rows need. The last line expands the list with
// ULVO_DECLARE_IMPORT, which receives a name, a parameter list and an argument list for each row.
// The handler types stand first because the rows for SetNMEAPlusCallback and SetPDSStateCallback
// mention them. Neither handler is given a context pointer, so an implementation must reach its
// own state in some other way, for example through globals. The NMEA sentence comes as a bare
// pointer with no length beside it.
typedef void (*ULVO_NMEA_HANDLER)(CHAR *sentence, ULONG mode);
typedef void (*ULVO_PDS_STATE_HANDLER)(ULONG enabled, ULONG tracking);

// A row is the function name, its typed parameters in parentheses, and the same names without
// types in the same order. The parentheses keep a list with commas together as one macro argument.
// For GetPDSState the third part is (enabled, tracking), which can stand directly behind a
// function name as a call; ForceXTRADownload takes nothing and still needs both empty pairs. Every
// line but the last ends in a backslash, since the macro stops at the first line without one.
#define ULVO_PROTOTYPES_PDS(X)                                                                                  \
    X(GetPDSState, (ULONG * enabled, ULONG * tracking), (enabled, tracking))                                    \
    X(SetPDSState, (ULONG enable), (enable))                                                                    \
    X(PDSInjectTimeReference, (ULONGLONG time, USHORT discontinuities), (time, discontinuities))                \
    X(GetPDSDefaults, (ULONG * operation, BYTE * timeout, ULONG * interval, ULONG * accuracy),                  \
      (operation, timeout, interval, accuracy))                                                                 \
    X(SetPDSDefaults, (ULONG operation, BYTE timeout, ULONG interval, ULONG accuracy),                          \
      (operation, timeout, interval, accuracy))                                                                 \
    X(GetXTRAAutomaticDownload, (ULONG * enabled, USHORT * interval), (enabled, interval))                      \
    X(SetXTRAAutomaticDownload, (ULONG enabled, USHORT interval), (enabled, interval))                          \
    X(GetXTRANetwork, (ULONG * preference), (preference))                                                       \
    X(SetXTRANetwork, (ULONG preference), (preference))                                                         \
    X(GetXTRAValidity, (USHORT * week, USHORT * offset, USHORT * duration), (week, offset, duration))           \
    X(ForceXTRADownload, (), ())                                                                                \
    X(GetAGPSConfig, (ULONG * address, ULONG * port), (address, port))                                          \
    X(SetAGPSConfig, (ULONG address, ULONG port), (address, port))                                              \
    X(GetServiceAutomaticTracking, (ULONG * tracking), (tracking))                                              \
    X(SetServiceAutomaticTracking, (ULONG tracking), (tracking))                                                \
    X(GetPortAutomaticTracking, (ULONG * tracking), (tracking))                                                 \
    X(SetPortAutomaticTracking, (ULONG tracking), (tracking))                                                   \
    X(ResetPDSData, (ULONG * gpsMask, ULONG * cellMask), (gpsMask, cellMask))                                   \
    X(GetXTRADataState, (ULONG * state), (state))                                                               \
    X(SetXTRADataState, (ULONG state), (state))                                                                 \
    X(GetXTRATimeState, (ULONG * state), (state))                                                               \
    X(SetXTRATimeState, (ULONG state), (state))                                                                 \
    X(GetWiFiState, (ULONG * state), (state))                                                                   \
    X(SetWiFiState, (ULONG state), (state))                                                                     \
    X(SetNMEAPlusCallback, (ULVO_NMEA_HANDLER handler), (handler))                                              \
    X(SetPDSStateCallback, (ULVO_PDS_STATE_HANDLER handler), (handler))                                         \
    X(LTEGetAGPSConfig, (ULONG * address, ULONG * port, ULONG mode), (address, port, mode))                     \
    X(LTESetAGPSConfig, (ULONG address, ULONG port, ULONG mode), (address, port, mode))                         \
    X(GetAGPSProtocol, (ULONG * mode), (mode))                                                                  \
    X(SetAGPSProtocol, (ULONG mode), (mode))

// Because the whole list is expanded here, a new function needs one new row above and no separate
// declaration.
ULVO_PROTOTYPES_PDS(ULVO_DECLARE_IMPORT)
