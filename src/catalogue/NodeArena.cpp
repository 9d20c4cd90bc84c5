/*
 * Hands out memory from blocks taken from the platform and reuses given-back pieces by size class.
 * Allocate rounds a request to its class's size, then takes the class's free list head, else cuts
 * from the rest of the newest block, else starts a new block. Deallocate must get the size the
 * piece was allocated with, since that picks its list. Blocks are chained newest first and go back
 * only together, in the destructor.
 */
#include "catalogue/NodeArena.h"

#include "platform/OsMemory.h"

namespace {
// A small map costs a small block; a large one grows to blocks of a large
// page each, which the platform may back by one page and one fault.
constexpr size_t FIRST_BLOCK = size_t(64) << 10;
constexpr size_t LARGEST_BLOCK = size_t(2) << 20;
}  // namespace

CNodeArena::~CNodeArena() {
    for (SBlock* pBlock = m_pBlocks; pBlock;) {
        SBlock* const pNext = pBlock->pNext;
        OsFreeLarge(pBlock, pBlock->nSize);
        pBlock = pNext;
    }
}

// Example: 100 bytes round to 112, class 6; 1500 round to 1504, past SMALL_LIMIT, so size 2048 and
// class 64; 3000 take 4096, class 65.
bool CNodeArena::SizeClass(size_t nBytes, size_t& nSize, size_t& nClass) {
    nSize = Rounded(nBytes ? nBytes : 1);
    // Rounding wrapped past SIZE_MAX.
    if (nSize < nBytes) return false;
    if (nSize <= SMALL_LIMIT) {
        nClass = nSize / ALIGN - 1;
        return true;
    }
    nClass = SMALL_CLASSES;
    size_t nPower = SMALL_LIMIT * 2;
    while (nPower < nSize) {
        // Doubling again would overflow size_t.
        if (nPower > SIZE_MAX / 2) return false;
        nPower *= 2;
        ++nClass;
    }
    nSize = nPower;
    return true;
}

void* CNodeArena::Allocate(size_t nBytes) {
    size_t nSize = 0;
    size_t nClass = 0;
    if (!SizeClass(nBytes, nSize, nClass)) throw std::bad_alloc();
    if (void* const p = m_apFree[nClass]) {
        // A free piece's first word links to the next free piece of its class.
        m_apFree[nClass] = *static_cast<void**>(p);
        return p;
    }
    if (size_t(m_pEnd - m_pNext) >= nSize) {
        void* const p = m_pNext;
        m_pNext += nSize;
        return p;
    }
    return AllocateFromNewBlock(nSize);
}

void* CNodeArena::AllocateFromNewBlock(size_t nBytes) {
    const size_t nHeader = Rounded(sizeof(SBlock));
    // Each new block doubles the newest one's size, 64 KiB, 128 KiB and so on, capped at 2 MiB.
    size_t nSize = m_pBlocks ? m_pBlocks->nSize * 2 : FIRST_BLOCK;
    if (nSize > LARGEST_BLOCK) nSize = LARGEST_BLOCK;
    if (nBytes > nSize - nHeader) {  // a piece larger than a block: a block of its own
        if (nBytes > SIZE_MAX - nHeader) throw std::bad_alloc();
        nSize = nHeader + nBytes;
    }
    void* const pMemory = OsAllocateLarge(nSize);
    if (!pMemory) throw std::bad_alloc();
    SBlock* const pBlock = static_cast<SBlock*>(pMemory);
    pBlock->pNext = m_pBlocks;
    pBlock->nSize = nSize;
    m_pBlocks = pBlock;
    m_nBlockBytes += nSize;
    char* const pFirst = static_cast<char*>(pMemory) + nHeader;
    m_pNext = pFirst + nBytes;
    m_pEnd = static_cast<char*>(pMemory) + nSize;
    return pFirst;
}

void CNodeArena::Deallocate(void* p, size_t nBytes) noexcept {
    size_t nSize = 0;
    size_t nClass = 0;
    if (!p || !SizeClass(nBytes, nSize, nClass)) return;
    *static_cast<void**>(p) = m_apFree[nClass];
    m_apFree[nClass] = p;
}

void* CNodeArena::do_allocate(size_t nBytes, size_t nAlign) {
    if (nAlign > ALIGN) throw std::bad_alloc();
    return Allocate(nBytes);
}

void CNodeArena::do_deallocate(void* p, size_t nBytes, size_t) { Deallocate(p, nBytes); }
