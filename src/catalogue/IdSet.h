// A set of package ids for the load: filled once from the extension list,
// then asked some hundreds of thousands of times whether an id is in it.
//
// Open addressing over one array, at most half full. A node-based set cost
// an allocation per id, and its lookups a division and a pointer chase each;
// here an insert or a lookup is a multiply and, mostly, one cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CIdSet {
public:
    CIdSet() = default;

    // Room for nCount ids without growing. Raises std::bad_alloc.
    void Reserve(size_t nCount) {
        if (nCount * 2 > m_vecSlots.size()) Rehash(nCount * 2);
    }

    // True when the id was not yet in the set. Raises std::bad_alloc.
    bool Insert(uint32_t dwId) {
        if (dwId == EMPTY) {
            const bool bNew = !m_bHasEmpty;
            m_bHasEmpty = true;
            return bNew;
        }
        if ((m_nCount + 1) * 2 > m_vecSlots.size()) Rehash((m_nCount + 1) * 4);
        for (size_t i = Home(dwId);; i = (i + 1) & m_nMask) {
            if (m_vecSlots[i] == dwId) return false;
            if (m_vecSlots[i] == EMPTY) {
                m_vecSlots[i] = dwId;
                ++m_nCount;
                return true;
            }
        }
    }

    bool Contains(uint32_t dwId) const {
        if (dwId == EMPTY) return m_bHasEmpty;
        if (m_vecSlots.empty()) return false;
        for (size_t i = Home(dwId);; i = (i + 1) & m_nMask) {
            if (m_vecSlots[i] == dwId) return true;
            if (m_vecSlots[i] == EMPTY) return false;
        }
    }

    size_t Size() const { return m_nCount + (m_bHasEmpty ? 1 : 0); }

private:
    // The one id the array cannot hold marks a free slot; the set keeps it aside.
    static constexpr uint32_t EMPTY = 0xFFFFFFFFu;

    size_t Home(uint32_t dwId) const { return size_t((dwId * 0x9E3779B1u) >> m_nShift) & m_nMask; }

    // At least nSlots slots, a power of two, every id placed again.
    void Rehash(size_t nSlots) {
        unsigned nBits = 4;
        while ((size_t(1) << nBits) < nSlots) ++nBits;
        std::vector<uint32_t> vecOld(size_t(1) << nBits, EMPTY);
        vecOld.swap(m_vecSlots);
        m_nMask = m_vecSlots.size() - 1;
        m_nShift = nBits < 32 ? 32 - nBits : 0;
        m_nCount = 0;
        for (const uint32_t dwId : vecOld)
            if (dwId != EMPTY) Insert(dwId);
    }

    std::vector<uint32_t> m_vecSlots;
    size_t m_nMask = 0;
    unsigned m_nShift = 32;
    size_t m_nCount = 0;
    bool m_bHasEmpty = false;
};
