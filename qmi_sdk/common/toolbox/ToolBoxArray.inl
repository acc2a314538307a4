// CToolBoxArray template body (included by ToolBox.h).
#pragma once

// Element equality for Find, Remove and FindPtr: byte for byte, except for
// work items, whose padding (between the id and the callback on 64-bit
// builds) is not part of the item and is compared field by field.
template <class T>
inline bool ToolBoxElementsEqual(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
inline bool ToolBoxElementsEqual(const ToolBoxWorkItem &a, const ToolBoxWorkItem &b) {
    return a.dwId == b.dwId && a.pfnCallback == b.pfnCallback && a.pParameter == b.pParameter;
}

template <class T>
CToolBoxArray<T>::CToolBoxArray(int iGrowStep) {
    DEBUGCHK(iGrowStep >= 1);
    m_iGrowStep = iGrowStep < 1 ? 1 : iGrowStep;
    InitializeCriticalSection(&m_csData);
    InitializeCriticalSection(&m_csWrite);
}

template <class T>
CToolBoxArray<T>::~CToolBoxArray() {
    DEBUGCHK(m_iEnumCount == 0);
    if (m_pItems) LocalFree(m_pItems);
    m_pItems = nullptr;
    DeleteCriticalSection(&m_csData);
    DeleteCriticalSection(&m_csWrite);
}

template <class T>
bool CToolBoxArray<T>::Grow() {
    DEBUGCHK(m_iEnumCount == 0);
    if (m_iCount < m_iCapacity) return true;
    if (m_iCapacity > 0x7FFFFFFF - m_iGrowStep) return false;
    int iNew = m_iCapacity + m_iGrowStep;
    SIZE_T cb = static_cast<SIZE_T>(iNew) * sizeof(T);
    void *p = m_pItems ? LocalReAlloc(m_pItems, cb, LMEM_MOVEABLE) : LocalAlloc(LMEM_FIXED, cb);
    if (!p) return false;
    m_pItems = static_cast<T *>(p);
    m_iCapacity = iNew;
    return true;
}

template <class T>
bool CToolBoxArray<T>::Add(const T &element) {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    if (!Grow()) return false;
    std::memcpy(&m_pItems[m_iCount], &element, sizeof(T));
    ++m_iCount;
    return true;
}

template <class T>
bool CToolBoxArray<T>::InsertAt(const T &element, int index) {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    DEBUGCHK(index >= 0 && index <= m_iCount);
    if (index < 0 || index > m_iCount) return false;
    if (!Grow()) return false;
    std::memmove(&m_pItems[index + 1], &m_pItems[index], static_cast<size_t>(m_iCount - index) * sizeof(T));
    std::memcpy(&m_pItems[index], &element, sizeof(T));
    ++m_iCount;
    return true;
}

template <class T>
void CToolBoxArray<T>::RemoveAtLocked(int index) {
    std::memmove(&m_pItems[index], &m_pItems[index + 1], static_cast<size_t>(m_iCount - index - 1) * sizeof(T));
    --m_iCount;
}

template <class T>
bool CToolBoxArray<T>::RemoveAt(int index) {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    DEBUGCHK(index >= 0 && index < m_iCount);
    if (index < 0 || index >= m_iCount) return false;
    RemoveAtLocked(index);
    return true;
}

template <class T>
int CToolBoxArray<T>::FindLocked(const T &element) const {
    for (int i = 0; i < m_iCount; ++i) {
        if (ToolBoxElementsEqual(m_pItems[i], element)) return i;
    }
    return -1;
}

template <class T>
bool CToolBoxArray<T>::Remove(const T &element) {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    int i = FindLocked(element);
    if (i < 0) return false;
    RemoveAtLocked(i);
    return true;
}

template <class T>
bool CToolBoxArray<T>::RemoveAll() {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    m_iCount = 0;
    return true;
}

template <class T>
bool CToolBoxArray<T>::Swap(int index1, int index2) {
    CToolBoxAutoLock w(&m_csWrite);
    CToolBoxAutoLock d(&m_csData);
    if (m_iEnumCount > 0) return false;
    DEBUGCHK(index1 >= 0 && index1 < m_iCount && index2 >= 0 && index2 < m_iCount);
    if (index1 < 0 || index1 >= m_iCount || index2 < 0 || index2 >= m_iCount) return false;
    T tmp;
    std::memcpy(&tmp, &m_pItems[index1], sizeof(T));
    std::memcpy(&m_pItems[index1], &m_pItems[index2], sizeof(T));
    std::memcpy(&m_pItems[index2], &tmp, sizeof(T));
    return true;
}

template <class T>
int CToolBoxArray<T>::GetCount() {
    CToolBoxAutoLock d(&m_csData);
    return m_iCount;
}

template <class T>
int CToolBoxArray<T>::GetCapacity() {
    CToolBoxAutoLock d(&m_csData);
    return m_iCapacity;
}

template <class T>
bool CToolBoxArray<T>::LockEnum() {
    CToolBoxAutoLock d(&m_csData);
    ++m_iEnumCount;
    DEBUGCHK(m_iEnumCount != 0);
    return true;
}

template <class T>
bool CToolBoxArray<T>::UnlockEnum() {
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(m_iEnumCount > 0);
    if (m_iEnumCount > 0) --m_iEnumCount;
    return m_iEnumCount == 0;
}

template <class T>
bool CToolBoxArray<T>::Lock() {
    EnterCriticalSection(&m_csWrite);
    return true;
}

template <class T>
bool CToolBoxArray<T>::Unlock() {
    LeaveCriticalSection(&m_csWrite);
    return true;
}

template <class T>
T CToolBoxArray<T>::GetAt(int index) {
    T result;
    std::memset(static_cast<void *>(&result), 0, sizeof(T));
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(index >= 0 && index < m_iCount);
    if (index >= 0 && index < m_iCount) std::memcpy(&result, &m_pItems[index], sizeof(T));
    return result;
}

template <class T>
bool CToolBoxArray<T>::SetAt(const T &element, int index) {
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(index >= 0 && index < m_iCount);
    if (index < 0 || index >= m_iCount) return false;
    std::memcpy(&m_pItems[index], &element, sizeof(T));
    return true;
}

template <class T>
int CToolBoxArray<T>::Find(const T &element) {
    CToolBoxAutoLock d(&m_csData);
    return FindLocked(element);
}

template <class T>
int CToolBoxArray<T>::FindIf(PFN_PREDICATE pfnPredicate, void *pContext) {
    DEBUGCHK(pfnPredicate != nullptr);
    if (!pfnPredicate) return -1;
    CToolBoxAutoLock d(&m_csData);
    for (int i = 0; i < m_iCount; ++i) {
        if (pfnPredicate(&m_pItems[i], pContext)) return i;
    }
    return -1;
}

template <class T>
T *CToolBoxArray<T>::GetPtrAt(int index) {
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(m_iEnumCount > 0 && index >= 0 && index < m_iCount);
    if (m_iEnumCount <= 0 || index < 0 || index >= m_iCount) return nullptr;
    return &m_pItems[index];
}

template <class T>
T *CToolBoxArray<T>::FindPtr(const T &element) {
    CToolBoxAutoLock d(&m_csData);
    DEBUGCHK(m_iEnumCount > 0);
    if (m_iEnumCount <= 0) return nullptr;
    for (int i = m_iCount - 1; i >= 0; --i) {
        if (ToolBoxElementsEqual(m_pItems[i], element)) return &m_pItems[i];
    }
    return nullptr;
}
