// ToolBox: array instances and the sorted pointer and text arrays.
#include "ToolBox.h"

// Explicit instantiation: the template's members are generated here for these two element types,
// and the sorted arrays below build on the void * one.
template class CToolBoxArray<void *>;
template class CToolBoxArray<ToolBoxWorkItem>;

// ---- CToolBoxSortedArrayBase ------------------------------------------------------
CToolBoxSortedArrayBase::CToolBoxSortedArrayBase(int iGrowStep) : CToolBoxArray<void *>(iGrowStep) {
    // Unnamed auto-reset event that starts signalled. Creation can fail, so the destructor tests
    // the handle before closing it.
    m_hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
}

CToolBoxSortedArrayBase::~CToolBoxSortedArrayBase() {
    DEBUGCHK(m_lBusy == 0);
    if (m_hEvent) CloseHandle(m_hEvent);
}

bool CToolBoxSortedArrayBase::RemoveAt(int) {
    // A negated string literal is false, so the check fails on every call and carries the message
    // as its text.
    DEBUGCHK(!"RemoveAt is not supported by a sorted array");
    return false;
}

bool CToolBoxSortedArrayBase::RemoveAll() {
    DEBUGCHK(!"RemoveAll is not supported by a sorted array");
    return false;
}

bool CToolBoxSortedArrayBase::Swap(int, int) {
    DEBUGCHK(!"Swap is not supported by a sorted array");
    return false;
}

// Refuses every index; the sorted wrappers read through GetValueAt instead.
void *CToolBoxSortedArrayBase::GetAt(int) {
    DEBUGCHK(!"GetAt is not supported by a sorted array");
    return nullptr;
}

int CToolBoxSortedArrayBase::FindIf(PFN_PREDICATE, void *) {
    DEBUGCHK(!"FindIf is not supported by a sorted array");
    return -1;
}

void **CToolBoxSortedArrayBase::GetPtrAt(int) {
    DEBUGCHK(!"GetPtrAt is not supported by a sorted array");
    return nullptr;
}

bool CToolBoxSortedArrayBase::AddNonNull(void *p) {
    DEBUGCHK(p != nullptr);
    return Add(p);
}

bool CToolBoxSortedArrayBase::InsertNonNull(void *p, int index) {
    DEBUGCHK(p != nullptr);
    return InsertAt(p, index);
}

void *CToolBoxSortedArrayBase::GetValueAt(int index) {
    // Held across the range test and the read, so both see the same count.
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(index >= 0 && index < m_iCount);
    if (index < 0 || index >= m_iCount) return nullptr;
    return m_pItems[index];
}

int CToolBoxSortedArrayBase::FindValue(void *p) { return Find(p); }

// ---- CToolBoxSortedPtrArray ---------------------------------------------------------
bool CToolBoxSortedPtrArray::Add(void *p, int *pIndex) {
    DEBUGCHK(p != nullptr);
    if (!p) return false;
    if (!m_array.AddNonNull(p)) return false;
    // Add reports only success, so the position is looked up afterwards by pointer value.
    if (pIndex) *pIndex = m_array.FindValue(p);
    return true;
}

void *CToolBoxSortedPtrArray::GetAt(int index) { return m_array.GetValueAt(index); }

int CToolBoxSortedPtrArray::GetCount() { return m_array.GetCount(); }

// ---- CToolBoxSortedStringArray ------------------------------------------------------
namespace {
int CompareCase(const WCHAR *a, const WCHAR *b) { return wcscmp(a, b); }
int CompareNoCase(const WCHAR *a, const WCHAR *b) { return _wcsicmp(a, b); }
}  // namespace

// The comparison is chosen once because FindSorted must search by the same order that AddSorted
// used to place the entries.
CToolBoxSortedStringArray::CToolBoxSortedStringArray(bool bCaseSensitive)
    : m_pfnCompare(bCaseSensitive ? CompareCase : CompareNoCase) {}

// The array keeps the caller's pointer, not a copy, so the text must stay alive and unchanged
// while it is an entry.
bool CToolBoxSortedStringArray::AddSorted(const WCHAR *psText, bool bAllowDuplicates) {
    DEBUGCHK(psText != nullptr);
    if (!psText) return false;
    // The search and the insert form one change: no other thread's insert may
    // come between them and leave the order broken.
    m_array.Lock();
    int low = 0, high = m_array.GetCount();
    int probe = high / 2;
    bool inserted = false;
    bool refused = false;
    while (low < high) {
        int cmp = m_pfnCompare(static_cast<const WCHAR *>(m_array.GetValueAt(probe)), psText);
        if (!bAllowDuplicates && cmp == 0) {
            refused = true;
            break;
        }
        // An equal entry also moves the upper bound down, so a duplicate goes before its equals:
        // adding "c" to a, c, c, e probes 2, 1, 0 and inserts at 1.
        if (cmp >= 0)
            high = probe;
        else
            low = probe + 1;
        probe = (low + high) / 2;
    }
    // Here low equals high and probe is that index; an empty array skips the loop and inserts at
    // 0.
    if (!refused) inserted = m_array.InsertNonNull(const_cast<WCHAR *>(psText), probe);
    m_array.Unlock();
    return inserted;
}

int CToolBoxSortedStringArray::FindSorted(const WCHAR *psText) {
    DEBUGCHK(psText != nullptr);
    if (!psText) return -1;
    m_array.Lock();
    int low = 0, high = m_array.GetCount();
    int probe = high / 2;
    int found = -1;
    while (low < high) {
        int cmp = m_pfnCompare(static_cast<const WCHAR *>(m_array.GetValueAt(probe)), psText);
        // Stops at the first equal entry probed, not the lowest: "c" in a, c, c, e gives 2.
        if (cmp == 0) {
            found = probe;
            break;
        }
        if (cmp > 0)
            high = probe;
        else
            low = probe + 1;
        probe = (low + high) / 2;
    }
    // Once unlocked, another thread's insert can shift the entry away from the returned index.
    m_array.Unlock();
    return found;
}
