// The PRL file of the manual activation test: read whole into a cleared
// buffer; what the module gets is what was read.
#pragma once

#include <vector>

#include "ce/framework.h"

namespace apx {

struct PrlFile {
    bool opened = false;      // the file could be opened (else: no PRL, no line)
    bool noMemory = false;    // no buffer for its size ("Insufficient memory")
    bool shortRead = false;   // fewer bytes came back than its size ("Failed to read file")
    std::vector<BYTE> bytes;  // what was read
};
PrlFile ReadPrlFile(const CString &path);

// How the file is read (tests replace it to see a short read).
using PrlReadFn = BOOL (*)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
extern PrlReadFn g_prlRead;

}  // namespace apx
