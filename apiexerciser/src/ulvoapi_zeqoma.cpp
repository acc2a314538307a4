// The category "ZEQ-OMA-DM": its function table and parameter lists.
// Its tests come with the category's own source; until then the table is empty.
#include "categories.h"

const ApiFuncEntry CUlvoApiZeqOma::s_table[] = {
    APX_END_OF_LIST,
};

CUlvoApiZeqOma::CUlvoApiZeqOma(HMODULE reference) { SetReferenceLibrary(reference); }

APX_CATEGORY_BODIES(CUlvoApiZeqOma, u"ZEQ-OMA-DM")
