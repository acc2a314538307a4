// The category "OMA-DM": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiOma::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiOma::CUlvoApiOma(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiOma, u"OMA-DM")
