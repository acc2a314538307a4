// The short-message functions of UlvoApi as the "SMS" tests call them: the
// store, sending, the SMSC address, routes, the protocol, the new-message
// indication and the text codec (resolved by ordinal with the rest of the
// import table, ulvoapi.h).
#pragma once

#include "ulvoapi_import.h"

// The new-message indication carries only two numbers, a storage and an index, and no message
// text. A handler that wants the message has to fetch it itself; GetSMS has a storage and an
// index, both ULONG, as its first two parameters. SetNewSMSCallback takes this pointer and nothing
// else: there is no context argument, so a handler can reach its own state only through globals or
// statics. Its parameter list must match exactly, since a cast at the registration would hide a
// wrong one until the first message arrives.
typedef void (*ULVO_NEW_SMS_HANDLER)(ULONG storageType, ULONG messageIndex);

// Each row gives X a name, the parameter list and the argument names, the last two in parentheses
// so that their commas do not split them: SetSMSProtocol passes (BYTE protocol) and (protocol),
// three macro arguments in all. A changed parameter has to be changed in both lists, in the same
// order. The library is bound by ordinal, so neither compiler nor linker notices a type that
// disagrees with it. Near twins differ: GetSMSRoutes counts in a BYTE, GetRoutes in a ULONG;
// SetSMSRoutes takes its count by pointer, SetRoutes by value. Every row but the last needs its
// backslash.
#define ULVO_PROTOTYPES_WMS(X)                                                                                  \
    X(DeleteSMS, (ULONG storage, ULONG * index, ULONG * tag), (storage, index, tag))                            \
    X(GetSMSList, (ULONG storage, ULONG * tag, ULONG * count, BYTE * records), (storage, tag, count, records))  \
    X(GetSMS, (ULONG storage, ULONG index, ULONG * tag, ULONG * format, ULONG * size, BYTE * message),          \
      (storage, index, tag, format, size, message))                                                             \
    X(ModifySMSStatus, (ULONG storage, ULONG index, ULONG tag), (storage, index, tag))                          \
    X(SaveSMS, (ULONG storage, ULONG format, ULONG size, BYTE * message, ULONG * index),                       \
      (storage, format, size, message, index))                                                                  \
    X(SendSMS, (ULONG format, ULONG size, BYTE * message, VOID * reserved, ULONG * failure),                   \
      (format, size, message, reserved, failure))                                                               \
    X(GetSMSCAddress, (BYTE addressSize, CHAR * address, BYTE typeSize, CHAR * type),                          \
      (addressSize, address, typeSize, type))                                                                   \
    X(SetSMSCAddress, (CHAR * address, CHAR * type), (address, type))                                           \
    X(GetSMSRoutes, (BYTE * count, BYTE * routes), (count, routes))                                             \
    X(SetSMSRoutes, (BYTE * count, BYTE * routes), (count, routes))                                             \
    X(GetRoutes, (ULONG * count, BYTE * routes), (count, routes))                                               \
    X(SetRoutes, (ULONG count, BYTE * routes), (count, routes))                                                 \
    X(SetNewSMSCallback, (ULVO_NEW_SMS_HANDLER handler), (handler))                                             \
    X(SetSMSProtocol, (BYTE protocol), (protocol))                                                              \
    X(GetSMSProtocol, (BYTE * protocol), (protocol))                                                            \
    X(WCDMADecodeMTTextMsg,                                                                                     \
      (BYTE * message, BYTE * addressSize, CHAR * address, BYTE * textLength, WCHAR * text, BYTE * scSize,      \
       CHAR * sc, BYTE * more, BYTE * replyPath, BYTE * statusIndication, BYTE * timeStamp, BYTE * concat,      \
       ULONG * refNum, BYTE * total, BYTE * seq),                                                               \
      (message, addressSize, address, textLength, text, scSize, sc, more, replyPath, statusIndication,          \
       timeStamp, concat, refNum, total, seq))                                                                  \
    X(WCDMADecodeMOTextMsg,                                                                                     \
      (BYTE * message, BYTE * addressSize, CHAR * address, BYTE * textLength, WCHAR * text, BYTE * scSize,      \
       CHAR * sc, BYTE * rejectDuplicates, BYTE * replyPath, BYTE * statusRequest, BYTE * vpFormat,             \
       BYTE * validity, BYTE * concat, ULONG * refNum, BYTE * total, BYTE * seq),                               \
      (message, addressSize, address, textLength, text, scSize, sc, rejectDuplicates, replyPath, statusRequest, \
       vpFormat, validity, concat, refNum, total, seq))                                                         \
    X(CDMADecodeMTTextMsg,                                                                                      \
      (ULONG length, BYTE * message, ULONG * unused1, BYTE * addressSize, CHAR * address, BYTE * textLength,    \
       WCHAR * text, BYTE * priority, BYTE * unused2, BYTE * unused3, BYTE * timeStamp, BYTE * absValidity,     \
       BYTE * relValidity, BYTE * unused4, ULONG * userAck, ULONG * readAck, BYTE * alert, ULONG zero1,         \
       ULONG zero2),                                                                                            \
      (length, message, unused1, addressSize, address, textLength, text, priority, unused2, unused3, timeStamp, \
       absValidity, relValidity, unused4, userAck, readAck, alert, zero1, zero2))                               \
    X(WCDMAEncodeMOTextMsg,                                                                                     \
      (BYTE * count, BYTE * segments, BYTE refNum, CHAR * address, ULONG textLength, WCHAR * text, CHAR * smsc, \
       BYTE * rejectDuplicates, BYTE * statusRequest, BYTE * replyPath, BYTE * vpFormat, BYTE * validity,       \
       BYTE * alphabet),                                                                                        \
      (count, segments, refNum, address, textLength, text, smsc, rejectDuplicates, statusRequest, replyPath,    \
       vpFormat, validity, alphabet))                                                                           \
    X(CDMAEncodeMOTextMsg,                                                                                      \
      (BYTE * size, BYTE * message, BYTE refNum, CHAR * address, ULONG zero1, ULONG textLength, WCHAR * text,   \
       ULONG zero2, BYTE * alphabet, ULONG zero3),                                                              \
      (size, message, refNum, address, zero1, textLength, text, zero2, alphabet, zero3))

// One expansion turns the whole list into declarations, so a function added as a row above needs
// no further edit here. No semicolon follows, because each row's expansion has to end itself.
// ULVO_DECLARE_IMPORT must be known at this line, though not where the list is defined, since
// macro names in the list are looked up only on expansion. SendSMS has five parameters here, while
// PFN_RefSendSMS below has four and lacks the reserved pointer, so the two cannot be called
// through one pointer type: the failure pointer would land in the wrong place.
ULVO_PROTOTYPES_WMS(ULVO_DECLARE_IMPORT)

// The reference library's own SendSMS: format, size, bytes, failure code.
typedef ULONG (*PFN_RefSendSMS)(ULONG format, ULONG size, BYTE *message, ULONG *failure);
