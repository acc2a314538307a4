// Parameter lists, function lists, the category bodies, the reference library
// handle and the hex routines (apilists.h).
#include "apilists.h"

#include <atomic>

#include "toolboxdebug.h"

// ---- CParamList ----

BOOL CParamList::SetParam(const CString &name, const CString &value) {
    if (name.IsEmpty()) return FALSE;
    // A known name gets its new value in place, so its index does not change. The parameter view
    // depends on this, since OnParamEndEdit uses the row number as the index.
    for (Pair &p : m_pairs)
        if (p.name == name) {
            p.value = value;
            return TRUE;
        }
    m_pairs.push_back({name, value});
    return TRUE;
}

CString CParamList::GetValue(const CString &name) const {
    for (const Pair &p : m_pairs)
        if (p.name == name) return p.value;
    return CString();
}

BOOL CParamList::GetAt(int index, CString &name, CString &value) const {
    if (index < 0 || index >= GetCount()) return FALSE;
    name = m_pairs[static_cast<size_t>(index)].name;
    value = m_pairs[static_cast<size_t>(index)].value;
    return TRUE;
}

// Merges rather than replaces: {a=1, b=2} after copying {b=3, c=4} holds a=1, b=3, c=4. Callers
// that want an exact copy start with an empty list.
void CParamList::CopyFrom(const CParamList &other) {
    if (&other == this) return;
    for (const Pair &p : other.m_pairs) SetParam(p.name, p.value);
}

// ---- CFuncList ----

BOOL CFuncList::AddFunction(const CString &category, const CString &function, const CParamList *params) {
    Item item{category, function, {}};
    // The item gets its own copy, so later edits through SetParams leave the category's static
    // defaults as they were.
    if (params) item.params.CopyFrom(*params);
    m_items.push_back(std::move(item));
    return TRUE;
}

BOOL CFuncList::RemoveAll() {
    m_items.clear();
    return TRUE;
}

// Returns the first item with this name and ignores the category, so a function name has to be
// unique across all categories. The pointer is valid only until m_items changes.
const CFuncList::Item *CFuncList::Find(const CString &function) const {
    for (const Item &i : m_items)
        if (i.function == function) return &i;
    return nullptr;
}

BOOL CFuncList::Contains(const CString &function) const { return Find(function) != nullptr; }

CString CFuncList::GetAt(int index, CString *category) const {
    if (index < 0 || index >= GetCount()) {
        if (category) category->Empty();
        return CString();
    }
    const Item &i = m_items[static_cast<size_t>(index)];
    if (category) *category = i.category;
    return i.function;
}

void CFuncList::CopyFrom(const CFuncList &other) {
    if (&other == this) {
        // A vector must not insert a range of its own elements, as growing could move them while
        // they are read. Like any other copy, this one appends, so each item then appears twice.
        std::vector<Item> copy = m_items;
        m_items.insert(m_items.end(), copy.begin(), copy.end());
        return;
    }
    m_items.insert(m_items.end(), other.m_items.begin(), other.m_items.end());
}

BOOL CFuncList::GetParams(const CString &function, CParamList &params) const {
    const Item *i = Find(function);
    if (!i) return FALSE;
    params.CopyFrom(i->params);
    return TRUE;
}

BOOL CFuncList::SetParams(const CString &function, const CParamList &params) {
    // Find is const so that the const methods can share it; this method is not const, so the item
    // itself may be changed.
    Item *i = const_cast<Item *>(Find(function));
    if (!i) return FALSE;
    i->params.CopyFrom(params);
    return TRUE;
}

// ---- the category bodies ----

namespace {
bool IsEnd(const ApiFuncEntry *e) { return !e->name || CString(e->name) == u"EndOfList"; }
}  // namespace

BOOL CApiCategory::ListTable(const ApiFuncEntry *table, CFuncList &list, LPCWSTR category) {
    for (const ApiFuncEntry *e = table; !IsEnd(e); ++e) {
        list.AddFunction(category, e->name, e->defaults);
        TbdLog(TBCT_INFO, 1, u"%s", e->name);
    }
    return TRUE;
}

int CApiCategory::RunTable(const ApiFuncEntry *table, CFuncList &runList, int *total) {
    m_errorCount = 0;
    *total = 0;
    for (const ApiFuncEntry *e = table; !IsEnd(e); ++e) {
        CParamList params;
        // The lock is taken anew for each entry and released before the test runs. Cancel can thus
        // empty the list during a long test, and the entries after it are then found unselected.
        // The test works on its own copy of the parameters.
        LockRunList();
        const bool selected = runList.Contains(e->name) != FALSE;
        if (selected) runList.GetParams(e->name, params);
        UnlockRunList();
        if (!selected) continue;
        // An entry without a test function counts as run and as an error.
        if (!e->test || !e->test(&params)) ++m_errorCount;
        ++*total;
    }
    return m_errorCount;
}

// ---- the reference library ----

namespace {
std::atomic<HMODULE> g_reference{nullptr};
}  // namespace

void SetReferenceLibrary(HMODULE library) { g_reference.store(library); }
HMODULE GetReferenceLibrary() { return g_reference.load(); }

FARPROC ReferenceProc(const char *name) {
    HMODULE lib = g_reference.load();
    return lib ? GetProcAddressA(lib, name) : nullptr;
}

// ---- hex ----

void HexBytesToText(const BYTE *bytes, int count, LPWSTR text) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    // The byte 0x3C becomes '3' then 'C'. The caller provides room for 2 x count characters and
    // adds a terminator if it needs one.
    for (int i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

BYTE HexPairToByte(char high, char low) {
    auto value = [](char c) {
        // Setting bit 0x20 folds 'A' to 'a' and leaves digits alone, as they already have it. 'A'
        // gives 0x61 - 0x30 = 0x31, above 9, and less 0x27 that is 10; '7' gives 7 directly. The
        // pair "4a" becomes 0x4A.
        BYTE v = static_cast<BYTE>((static_cast<BYTE>(c) | 0x20) - 0x30);
        if (v > 9) v = static_cast<BYTE>(v - 0x27);
        return v;
    };
    return static_cast<BYTE>((value(high) << 4) | value(low));
}
