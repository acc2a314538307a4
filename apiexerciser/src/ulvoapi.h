// UlvoApi, the modem API library, as ApiExerciser binds it: every function it
// imports is resolved by ordinal when the program starts (ulvo_imports.def);
// the typed entry points below call through that table. The reference library
// (UlvoConnectionMgmt) is reached by name with the same prototypes.
#pragma once

#include "windows.h"

enum UlvoImportSlot : unsigned {
#define EX_IMPORT(ordinal, name) kImp_##name,
#include "ulvo_imports.def"
#undef EX_IMPORT
    kUlvoImportCount
};

namespace apx {

// Loads "UlvoApi.dll" and resolves every import by ordinal. FALSE when the
// library or one of the ordinals is missing (*missingOrdinal names it, 0 for
// the library itself); nothing stays loaded then.
BOOL LoadUlvoApi(DWORD *missingOrdinal);
void UnloadUlvoApi();
FARPROC UlvoImport(unsigned slot);
DWORD UlvoImportOrdinal(unsigned slot);

}  // namespace apx

// The device-removal handler's and other handlers' shape.
typedef void (*ULVO_REMOVAL_HANDLER)(ULONG code);

// Prototypes of the functions the tests call: X(name, parameters, arguments).
// The result is the library's status (ApiResultCode) throughout.
#define ULVO_PROTOTYPES(X)                                                                                     \
    X(DUZAZOConnect, (), ())                                                                                   \
    X(DUZAZODisconnect, (), ())                                                                                \
    X(DUZAZO2kConnect, (CHAR * deviceId, CHAR * deviceKey), (deviceId, deviceKey))                             \
    X(DUZAZO2kEnumerateDevices, (BYTE * count, BYTE * devices), (count, devices))                              \
    X(DUZAZOGetConnectedDeviceID, (ULONG idSize, CHAR * id), (idSize, id))                                     \
    X(DUZAZO2kGetConnectedDeviceID, (ULONG idSize, CHAR * id, ULONG keySize, CHAR * key),                      \
      (idSize, id, keySize, key))                                                                              \
    X(ZeqSetDeviceRemovalCallback, (ULVO_REMOVAL_HANDLER handler), (handler))                                  \
    X(InvokeApiCrash, (ULONG method), (method))                                                                \
    X(CancelPendingRequest, (), ())                                                                            \
    X(GetRFInfo, (BYTE * instanceCount, BYTE * instances), (instanceCount, instances))                         \
    X(GetStoredImages, (ULONG * size, BYTE * list), (size, list))                                              \
    X(GetImagesPreference, (ULONG * size, BYTE * list), (size, list))                                          \
    X(SetImagesPreference,                                                                                     \
      (ULONG requestSize, BYTE * request, ULONG force, BYTE modemIndex, ULONG * typeCount, BYTE * types),      \
      (requestSize, request, force, modemIndex, typeCount, types))                                             \
    X(DeleteStoredImage, (ULONG entrySize, BYTE * entry), (entrySize, entry))

#define ULVO_DECLARE(name, params, args)   \
    typedef ULONG(*PFN_##name) params;      \
    ULONG name params;
ULVO_PROTOTYPES(ULVO_DECLARE)
#undef ULVO_DECLARE
