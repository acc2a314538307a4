// The category "Network Access": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiNas::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiNas::CUlvoApiNas(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiNas, u"Network Access")
