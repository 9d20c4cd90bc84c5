#include "catalogue/PackageAnswers.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "catalogue/packagelist.h"
#include "platform/OsMemory.h"

namespace {
// The smallest table: 16 slots.
constexpr unsigned MIN_TABLE_BITS = 4;
}  // namespace

CPackageAnswers::CPackageAnswers(CPackageList& list) {
    // Two walks: the first counts, so that the table and the texts each take
    // one block of their final size. A host keeps these for its whole life;
    // a block that grew by doubling would leave up to half of it unused and
    // the heap the blocks it outgrew.
    list.WhileLocked([&] { Build(list); });
}

void CPackageAnswers::Build(CPackageList& list) {
    size_t nCount = 0, nText = 0;
    std::string_view answer;
    list.ForEachInfo([&](const CStoredInfo& info) {
        if (!info.GetAnswer(answer)) return;
        ++nCount;
        nText += answer.size();
    });
    if (nText > UINT32_MAX) throw std::length_error("answer texts");
    // At least twice as many slots as entries: a full table would send the
    // lookup of an absent id round it for ever.
    unsigned nBits = MIN_TABLE_BITS;
    while ((size_t(1) << nBits) < nCount * 2) ++nBits;
    m_table.Reset(sizeof(SSlot) << nBits, true);
    m_dwMask = uint32_t((size_t(1) << nBits) - 1);
    m_nShift = 32 - nBits;
    m_text.Reset(nText, false);
    SSlot* const pSlots = Slots();
    size_t nTextAt = 0;
    // Ids in ascending order land all over the table: each slot is asked of
    // memory some answers ahead of its filling, so the misses overlap
    // instead of each stalling the walk. The texts still go in id order.
    struct SPending {
        uint32_t dwId;
        std::string_view answer;
    };
    constexpr size_t AHEAD = 16;
    SPending aPending[AHEAD];
    size_t nPending = 0;
    const auto Fill = [&](const SPending& pending) {
        uint32_t i = Home(pending.dwId);  // ids are unique: the catalogue is keyed by them
        while (pSlots[i].dwUsed) i = (i + 1) & m_dwMask;
        pSlots[i] = SSlot{pending.dwId, 1, uint32_t(nTextAt), uint32_t(pending.answer.size())};
        if (!pending.answer.empty()) memcpy(m_text.Bytes() + nTextAt, pending.answer.data(), pending.answer.size());
        nTextAt += pending.answer.size();
        ++m_nCount;
    };
    list.ForEachInfo([&](const CStoredInfo& info) {
        if (!info.GetAnswer(answer)) return;
        const uint32_t dwId = info.GetId();
        __builtin_prefetch(&pSlots[Home(dwId)], 1);
        if (nPending >= AHEAD) Fill(aPending[nPending % AHEAD]);
        aPending[nPending++ % AHEAD] = SPending{dwId, answer};
    });
    for (size_t k = nPending > AHEAD ? nPending - AHEAD : 0; k < nPending; ++k) Fill(aPending[k % AHEAD]);
}

CPackageAnswers::CBlock::~CBlock() { Free(); }

void CPackageAnswers::CBlock::Reset(size_t nBytes, bool bZeroed) {
    Free();
    m_bLarge = nBytes >= OS_LARGE_PAGE_BYTES;
    if (m_bLarge) {
        m_pBytes = static_cast<char*>(OsAllocateLarge(nBytes));  // the system's blocks come zeroed
        if (!m_pBytes) throw std::bad_alloc();
    } else {
        m_pBytes = static_cast<char*>(::operator new(nBytes ? nBytes : 1));
        if (bZeroed) memset(m_pBytes, 0, nBytes);
    }
    m_nBytes = nBytes;
}

void CPackageAnswers::CBlock::Free() noexcept {
    if (m_bLarge)
        OsFreeLarge(m_pBytes, m_nBytes);
    else
        ::operator delete(m_pBytes);
    m_pBytes = nullptr;
    m_nBytes = 0;
}
