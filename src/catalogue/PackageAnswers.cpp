#include "catalogue/PackageAnswers.h"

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
    m_slots.Reset(size_t(1) << nBits);
    m_dwMask = uint32_t(m_slots.Size() - 1);
    m_nShift = 32 - nBits;
    m_strText.reserve(nText);
    list.ForEachInfo([&](const CStoredInfo& info) {
        if (!info.GetAnswer(answer)) return;
        const uint32_t dwId = info.GetId();
        uint32_t i = Home(dwId);  // ids are unique: the catalogue is keyed by them
        while (m_slots[i].dwUsed) i = (i + 1) & m_dwMask;
        m_slots[i] = SSlot{dwId, 1, uint32_t(m_strText.size()), uint32_t(answer.size())};
        m_strText.append(answer);
        ++m_nCount;
    });
}

CPackageAnswers::CSlots::~CSlots() { Free(); }

void CPackageAnswers::CSlots::Reset(size_t nSlots) {
    Free();
    const size_t nBytes = nSlots * sizeof(SSlot);
    m_bLarge = nBytes >= OS_LARGE_PAGE_BYTES && nBytes % OS_LARGE_PAGE_BYTES == 0;
    // The system's blocks come zeroed.
    m_pSlots = m_bLarge ? static_cast<SSlot*>(OsAllocateLarge(nBytes)) : new SSlot[nSlots]();
    if (!m_pSlots) throw std::bad_alloc();
    m_nSlots = nSlots;
}

void CPackageAnswers::CSlots::Free() noexcept {
    if (m_bLarge)
        OsFreeLarge(m_pSlots, m_nSlots * sizeof(SSlot));
    else
        delete[] m_pSlots;
    m_pSlots = nullptr;
    m_nSlots = 0;
}
