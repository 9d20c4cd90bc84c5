#include "catalogue/PackageAnswers.h"

#include <stdexcept>

#include "catalogue/packagelist.h"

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
    m_vecSlots.assign(size_t(1) << nBits, SSlot{0, 0, 0, 0});
    m_dwMask = uint32_t(m_vecSlots.size() - 1);
    m_nShift = 32 - nBits;
    m_strText.reserve(nText);
    list.ForEachInfo([&](const CStoredInfo& info) {
        if (!info.GetAnswer(answer)) return;
        const uint32_t dwId = info.GetId();
        uint32_t i = Home(dwId);  // ids are unique: the catalogue is keyed by them
        while (m_vecSlots[i].dwUsed) i = (i + 1) & m_dwMask;
        m_vecSlots[i] = SSlot{dwId, 1, uint32_t(m_strText.size()), uint32_t(answer.size())};
        m_strText.append(answer);
        ++m_nCount;
    });
}
