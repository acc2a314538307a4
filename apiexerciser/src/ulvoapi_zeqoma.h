// The maker's OMA-DM functions of UlvoApi as the "ZEQ-OMA-DM" tests call
// them, and its FOTA and alert indication handlers' shapes.
#pragma once

#include "ulvoapi_import.h"

// Version, name and description each arrive as a length followed by a pointer. A handler has to go
// by the length, as the type promises no terminating zero.
typedef void (*ULVO_FOTA_HANDLER)(BYTE state, BYTE userInputRequired, USHORT userInputTimeout, ULONG downloadSize,
                                  ULONG downloadComplete, USHORT updateStatus, BYTE severity, USHORT versionLength,
                                  BYTE *version, USHORT nameLength, BYTE *name, USHORT descriptionLength,
                                  BYTE *description);
// The alert has the same counted form with a single text, at most 65535 long because its length is
// a USHORT.
typedef void (*ULVO_ALERT_HANDLER)(BYTE sessionType, BYTE userInputRequired, USHORT userInputTimeout,
                                   USHORT messageLength, BYTE *message);

// Functions without parameters still need both empty pairs of parentheses, so that each row gives
// X three arguments. The two callback rows use the handler types, which must therefore be declared
// before the list is expanded.
#define ULVO_PROTOTYPES_ZEQOMA(X)                                                                               \
    X(ZEQOMADMInitApi, (), ())                                                                                  \
    X(ZEQOMADMShutdownApi, (), ())                                                                              \
    X(ZEQOMADMSessionStart, (BYTE sessionType), (sessionType))                                                  \
    X(ZEQOMADMSessionCancel, (BYTE sessionType), (sessionType))                                                 \
    X(ZEQOMADMSelection, (BYTE userInput), (userInput))                                                         \
    X(ZEQOMADMGetSettings, (ULONG a, BYTE b, BYTE c), (a, b, c))                                                \
    X(ZEQOMADMSetSettings, (BYTE autoLoad, BYTE autoUpdate), (autoLoad, autoUpdate))                            \
    X(SetZEQOMADMFotaCallback, (ULVO_FOTA_HANDLER handler), (handler))                                          \
    X(SetZEQOMADMAlertCallback, (ULVO_ALERT_HANDLER handler), (handler))                                        \
    X(ZEQOMADMSetEventReport, (), ())

// Only declares the functions; ulvoapi_zeqoma.cpp expands the same list with ULVO_DEFINE_IMPORT,
// so a new row reaches both places.
ULVO_PROTOTYPES_ZEQOMA(ULVO_DECLARE_IMPORT)
