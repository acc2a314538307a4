// The category "Remote Management": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiRms::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiRms::CUlvoApiRms(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiRms, u"Remote Management")
