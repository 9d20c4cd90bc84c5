#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/OsFault.h"
#include "platform/OsMemory.h"

namespace {
std::atomic<size_t> s_nLargeBytesHeld{0};

constexpr size_t LARGE_PAGE = OS_LARGE_PAGE_BYTES;

// Below a large page the block is mapped as asked; from one up, its length
// is whole large pages.
size_t MappedLength(size_t nBytes) {
    if (nBytes == 0) return 1;
    return nBytes < LARGE_PAGE ? nBytes : (nBytes + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
}

void* MapAnonymous(size_t nLength) {
    void* p = mmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
}  // namespace

void* OsAllocateLarge(size_t nBytes) {
    int nCode = 0;
    if (OsFaultNext(EOsCall::Block, nCode) != EOsFault::None) return nullptr;
    const size_t nLength = MappedLength(nBytes);
    if (nLength < nBytes || nLength > SIZE_MAX - LARGE_PAGE) return nullptr;
    if (nLength < LARGE_PAGE) {
        void* const p = MapAnonymous(nLength);
        if (p) s_nLargeBytesHeld += nBytes;
        return p;
    }
    // Large pages need addresses aligned to one: mapped a large page longer,
    // the unaligned ends given back.
    void* p = MapAnonymous(nLength + LARGE_PAGE);
    if (!p) return nullptr;
    const uintptr_t nMapped = reinterpret_cast<uintptr_t>(p);
    const uintptr_t nStart = (nMapped + LARGE_PAGE - 1) & ~uintptr_t(LARGE_PAGE - 1);
    const uintptr_t nEnd = nStart + nLength;
    if (nStart > nMapped) munmap(p, nStart - nMapped);
    if (nMapped + nLength + LARGE_PAGE > nEnd) munmap(reinterpret_cast<void*>(nEnd), nMapped + nLength + LARGE_PAGE - nEnd);
#ifdef MADV_HUGEPAGE
    // Only a hint: where the system keeps large pages off, small ones serve.
    madvise(reinterpret_cast<void*>(nStart), nLength, MADV_HUGEPAGE);
#endif
    s_nLargeBytesHeld += nBytes;
    return reinterpret_cast<void*>(nStart);
}

void OsFreeLarge(void* pBlock, size_t nBytes) {
    if (!pBlock) return;
    munmap(pBlock, MappedLength(nBytes));
    s_nLargeBytesHeld -= nBytes;
}

size_t OsLargeBytesHeld() { return s_nLargeBytesHeld.load(); }
