// The twelve test categories. Each is one class with its static function
// table (ending with "EndOfList") and its static parameter lists, in a source
// file of its own (ulvoapi_<tag>.cpp); the two operations are the common
// bodies of CApiCategory under trace scopes named after the class.
#pragma once

#include "apilists.h"
#include "toolboxdebug.h"

#define APX_DECLARE_CATEGORY(cls)                                \
    class cls final : public CApiCategory {                      \
    public:                                                      \
        explicit cls(HMODULE reference);                         \
        ~cls();                                                  \
        BOOL GetAvailFuncList(CFuncList &list) override;         \
        int Execute(CFuncList &runList, int *total) override;    \
        static const WCHAR *const kCategoryName;                 \
        static const ApiFuncEntry s_table[];                     \
    };

APX_DECLARE_CATEGORY(CUlvoApiDev)
APX_DECLARE_CATEGORY(CUlvoApiNas)
APX_DECLARE_CATEGORY(CUlvoApiDms)
APX_DECLARE_CATEGORY(CUlvoApiWds)
APX_DECLARE_CATEGORY(CUlvoApiWms)
APX_DECLARE_CATEGORY(CUlvoApiFwMgmt)
APX_DECLARE_CATEGORY(CUlvoApiOma)
APX_DECLARE_CATEGORY(CUlvoApiPds)
APX_DECLARE_CATEGORY(CUlvoApiRms)
APX_DECLARE_CATEGORY(CUlvoApiCat)
APX_DECLARE_CATEGORY(CUlvoApiZeqOma)
APX_DECLARE_CATEGORY(CUlvoApiSar)

// The two operations of a category, in its source file.
#define APX_CATEGORY_BODIES(cls, displayName)                                         \
    const WCHAR *const cls::kCategoryName = displayName;                              \
    cls::~cls() {}                                                                    \
    BOOL cls::GetAvailFuncList(CFuncList &list) {                                     \
        static LONG totalMs, calls;                                                   \
        CTbdTraceScope scope(u"" #cls "::GetAvailFuncList", &totalMs, &calls);        \
        return ListTable(s_table, list, kCategoryName);                               \
    }                                                                                 \
    int cls::Execute(CFuncList &runList, int *total) {                                \
        static LONG totalMs, calls;                                                   \
        CTbdTraceScope scope(u"" #cls "::Execute", &totalMs, &calls);                 \
        return RunTable(s_table, runList, total);                                     \
    }

// The end of every table.
#define APX_END_OF_LIST {u"EndOfList", nullptr, nullptr}
