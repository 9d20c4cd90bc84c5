#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include "platform/OsFault.h"
#include "platform/OsMemory.h"

// Large pages need a privilege that hosts do not hold; the system's own pages
// come zeroed and are committed here at once.
void* OsAllocateLarge(size_t nBytes) {
    int nCode = 0;
    if (OsFaultNext(EOsCall::Block, nCode) != EOsFault::None) return nullptr;
    return VirtualAlloc(nullptr, nBytes ? nBytes : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void OsFreeLarge(void* pBlock, size_t) {
    if (pBlock) VirtualFree(pBlock, 0, MEM_RELEASE);
}
