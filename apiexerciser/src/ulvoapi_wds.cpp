// The category "Wireless Data": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiWds::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiWds::CUlvoApiWds(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiWds, u"Wireless Data")
