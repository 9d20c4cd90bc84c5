#include "catalogue/PackageAnswers.h"

#include <stdexcept>

#include "catalogue/packagelist.h"

namespace {
// The smallest table: 16 slots.
constexpr unsigned MIN_TABLE_BITS = 4;
}  // namespace

CPackageAnswers::CPackageAnswers(CPackageList& list) {
    struct SEntry {
        uint32_t dwId, dwOffset, dwLength;
    };
    std::vector<SEntry> vecEntries;
    list.ForEachInfo([&](const SPackageInfo& info) {
        const CByteField* pField = AnswerField(info);
        if (!pField) return;
        const uint32_t dwLength = FieldTextLength(*pField);
        if (m_strText.size() + dwLength > UINT32_MAX) throw std::length_error("answer texts");
        vecEntries.push_back({info.PkgId, uint32_t(m_strText.size()), dwLength});
        m_strText.append(reinterpret_cast<const char*>(pField->GetData()), dwLength);
    });
    // At least twice as many slots as entries: a full table would send the
    // lookup of an absent id round it for ever.
    unsigned nBits = MIN_TABLE_BITS;
    while ((size_t(1) << nBits) < vecEntries.size() * 2) ++nBits;
    m_vecSlots.assign(size_t(1) << nBits, SSlot{0, 0, 0, 0});
    m_dwMask = uint32_t(m_vecSlots.size() - 1);
    m_nShift = 32 - nBits;
    for (const SEntry& entry : vecEntries) {  // ids are unique: the catalogue is keyed by them
        uint32_t i = Home(entry.dwId);
        while (m_vecSlots[i].dwUsed) i = (i + 1) & m_dwMask;
        m_vecSlots[i] = SSlot{entry.dwId, 1, entry.dwOffset, entry.dwLength};
    }
    m_nCount = vecEntries.size();
}
