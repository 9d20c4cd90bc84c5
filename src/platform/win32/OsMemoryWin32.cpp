#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <atomic>

#include "platform/OsFault.h"
#include "platform/OsMemory.h"

namespace {
std::atomic<size_t> s_nLargeBytesHeld{0};
}  // namespace

// Large pages need a privilege that hosts do not hold; the system's own pages
// come zeroed and are committed here at once.
void* OsAllocateLarge(size_t nBytes) {
    int nCode = 0;
    if (OsFaultNext(EOsCall::Block, nCode) != EOsFault::None) return nullptr;
    void* const p = VirtualAlloc(nullptr, nBytes ? nBytes : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p) s_nLargeBytesHeld += nBytes;
    return p;
}

void OsFreeLarge(void* pBlock, size_t nBytes) {
    if (!pBlock) return;
    VirtualFree(pBlock, 0, MEM_RELEASE);
    s_nLargeBytesHeld -= nBytes;
}

size_t OsLargeBytesHeld() { return s_nLargeBytesHeld.load(); }
