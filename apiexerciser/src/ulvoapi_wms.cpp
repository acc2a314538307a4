// The category "SMS": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiWms::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiWms::CUlvoApiWms(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiWms, u"SMS")
