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

void* CNodeArena::Allocate(size_t nBytes) {
    const size_t nRounded = Rounded(nBytes ? nBytes : 1);
    if (nRounded < nBytes) throw std::bad_alloc();
    for (SFreeList& list : m_aFree) {
        if (list.nBytes == nRounded && list.pHead) {
            void* const p = list.pHead;
            list.pHead = *static_cast<void**>(p);
            return p;
        }
    }
    if (size_t(m_pEnd - m_pNext) >= nRounded) {
        void* const p = m_pNext;
        m_pNext += nRounded;
        return p;
    }
    return AllocateFromNewBlock(nRounded);
}

void* CNodeArena::AllocateFromNewBlock(size_t nBytes) {
    const size_t nHeader = Rounded(sizeof(SBlock));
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
    if (!p) return;
    const size_t nRounded = Rounded(nBytes ? nBytes : 1);
    SFreeList* pList = nullptr;
    for (SFreeList& list : m_aFree) {
        if (list.nBytes == nRounded) {
            pList = &list;
            break;
        }
        if (!pList && !list.pHead) pList = &list;  // unused, or every piece of its size taken again
    }
    if (!pList) return;  // a fifth size: kept with its block until the arena goes
    pList->nBytes = nRounded;
    *static_cast<void**>(p) = pList->pHead;
    pList->pHead = p;
}
