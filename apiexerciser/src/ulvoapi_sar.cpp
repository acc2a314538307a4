// The category "Specific Absorption Rate": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiSar::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiSar::CUlvoApiSar(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiSar, u"Specific Absorption Rate")
