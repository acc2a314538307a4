// The typed entry points of ulvoapi_mgmt.h over the import table.
#include "ulvoapi_mgmt.h"

#define ULVO_MGMT_DEFINE(name, params, args)                                                                 \
    ULONG name params {                                                                                      \
        return reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)()>(apx::UlvoImport(kImp_##name))) args; \
    }
ULVO_MGMT_PROTOTYPES(ULVO_MGMT_DEFINE)
#undef ULVO_MGMT_DEFINE
