// The category "CAT": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiCat::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiCat::CUlvoApiCat(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiCat, u"CAT")
