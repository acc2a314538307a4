// The category "Firmware Management": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiFwMgmt::s_table[] = {
    APX_END_OF_LIST,
};

// This category keeps the handle the others store; it does not store it itself.
CUlvoApiFwMgmt::CUlvoApiFwMgmt(HMODULE) {}

APX_CATEGORY_BODIES(CUlvoApiFwMgmt, u"Firmware Management")
