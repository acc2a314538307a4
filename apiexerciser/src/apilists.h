// What every test category shares: parameter lists, function lists (the
// available functions, the selection, the run list), the function table entry,
// the category base with its two common bodies, the process-wide reference
// library handle and the hex routines.
#pragma once

#include <vector>

#include "ce/framework.h"
#include "windows.h"

// Status kinds of the status list.
enum StatusKind : int {
    kStatusInfo = 0,
    kStatusError = 1,
    kStatusResult = 2,
    kStatusCall = 3,
    kStatusIndication = 4,
};

// An ordered list of (name, value) pairs; names unique, compared exactly.
class CParamList {
public:
    BOOL SetParam(const CString &name, const CString &value);
    CString GetValue(const CString &name) const;
    BOOL GetAt(int index, CString &name, CString &value) const;
    int GetCount() const { return static_cast<int>(m_pairs.size()); }
    void CopyFrom(const CParamList &other);

private:
    struct Pair {
        CString name;
        CString value;
    };
    std::vector<Pair> m_pairs;
};

// An ordered list of functions, each with its category and its own parameters.
class CFuncList {
public:
    BOOL AddFunction(const CString &category, const CString &function, const CParamList *params);
    BOOL RemoveAll();
    BOOL Contains(const CString &function) const;
    // The element's function name (and category); empty text out of range.
    CString GetAt(int index, CString *category = nullptr) const;
    int GetCount() const { return static_cast<int>(m_items.size()); }
    void CopyFrom(const CFuncList &other);
    BOOL GetParams(const CString &function, CParamList &params) const;
    BOOL SetParams(const CString &function, const CParamList &params);

private:
    struct Item {
        CString category;
        CString function;
        CParamList params;
    };
    const Item *Find(const CString &function) const;
    std::vector<Item> m_items;
};

typedef BOOL (*ApiTestFn)(CParamList *params);

struct ApiFuncEntry {
    LPCWSTR name;
    ApiTestFn test;
    CParamList *defaults;
};

// The lock that guards the engine's run list (the engine, Cancel and every
// category's Execute take it).
void LockRunList();
void UnlockRunList();

class CApiCategory {
public:
    CApiCategory() = default;
    virtual BOOL GetAvailFuncList(CFuncList &list) = 0;
    virtual int Execute(CFuncList &runList, int *total) = 0;
    // Not virtual: the engine deletes each category through its own class.
    ~CApiCategory() = default;

protected:
    // The common bodies of all twelve categories.
    BOOL ListTable(const ApiFuncEntry *table, CFuncList &list, LPCWSTR category);
    int RunTable(const ApiFuncEntry *table, CFuncList &runList, int *total);
    int m_errorCount = 0;
};

// The reference library (NULL when the comparison is off): set by the
// category constructors, read by the tests.
void SetReferenceLibrary(HMODULE library);
HMODULE GetReferenceLibrary();
// The reference library's function of that name, or NULL (no library, no such name).
FARPROC ReferenceProc(const char *name);
template <class F>
F ReferenceFunction(const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(ReferenceProc(name)));
}

// 2 x count upper-case hex digits, no terminator.
void HexBytesToText(const BYTE *bytes, int count, LPWSTR text);
BYTE HexPairToByte(char high, char low);
