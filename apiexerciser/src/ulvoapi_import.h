// Declaring and defining further entry points of UlvoApi from a prototype
// list X(name, parameters, arguments), as ulvoapi.h does for its own: the
// typed pointer PFN_<name> (also the reference library's prototype) and the
// entry point that calls through the import slot kImp_<name>.
#pragma once

#include "ulvoapi.h"

#define ULVO_DECLARE_IMPORT(name, params, args) \
    typedef ULONG(*PFN_##name) params;          \
    ULONG name params;

#define ULVO_DEFINE_IMPORT(name, params, args)                                                            \
    ULONG name params {                                                                                   \
        return reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)()>(apx::UlvoImport(kImp_##name))) args; \
    }
