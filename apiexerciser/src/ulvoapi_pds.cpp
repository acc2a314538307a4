// The category "Position Determination": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiPds::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiPds::CUlvoApiPds(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiPds, u"Position Determination")
