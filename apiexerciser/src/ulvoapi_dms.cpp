// The category "Device Management": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiDms::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiDms::CUlvoApiDms(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiDms, u"Device Management")
