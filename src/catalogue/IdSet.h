// A set of package ids for the load: filled once from the extension list,
// then asked some hundreds of thousands of times whether an id is in it,
// mostly in ascending order, as the lists are written.
//
// One sorted array, where neighbouring ids lie side by side in the cache; a
// CIdSet::CReader walks it from where its last answer lay, so questions in
// ascending order read it once, front to back, and one out of order costs a
// binary search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue/LoadAllocator.h"

class CIdSet {
public:
    using CIds = std::vector<uint32_t, CLoadAllocator<uint32_t>>;

    CIdSet() = default;

    // Room for nCount ids without growing. Raises std::bad_alloc.
    void Reserve(size_t nCount) { m_vecIds.reserve(nCount); }
    // Ids in any order, repeats allowed; none is asked for before Seal.
    // Raises std::bad_alloc.
    void Insert(uint32_t dwId) { m_vecIds.push_back(dwId); }
    // Orders the ids and drops repeats: once, after the last Insert.
    void Seal() {
        if (!std::is_sorted(m_vecIds.begin(), m_vecIds.end())) std::sort(m_vecIds.begin(), m_vecIds.end());
        m_vecIds.erase(std::unique(m_vecIds.begin(), m_vecIds.end()), m_vecIds.end());
    }

    // Distinct ids, once sealed.
    size_t Size() const { return m_vecIds.size(); }
    bool Contains(uint32_t dwId) const { return std::binary_search(m_vecIds.begin(), m_vecIds.end(), dwId); }
    // The ids in ascending order, once sealed.
    CIds::const_iterator begin() const { return m_vecIds.begin(); }
    CIds::const_iterator end() const { return m_vecIds.end(); }

    // Asks a sealed set, remembering where each answer lay. One reader per
    // pass and thread; the set must outlive it and not change meanwhile.
    class CReader {
    public:
        explicit CReader(const CIdSet& set) : m_vecIds(set.m_vecIds) {}

        bool Contains(uint32_t dwId) {
            const size_t n = m_vecIds.size();
            size_t nLo = 0, nHi = 0;  // the first id not below dwId lies in [nLo, nHi]
            if (m_nPos < n && m_vecIds[m_nPos] < dwId) {
                // Ahead: steps that double, then a search of the last step.
                nLo = m_nPos + 1;
                nHi = nLo;
                for (size_t nStep = 1; nHi < n && m_vecIds[nHi] < dwId; nStep *= 2) {
                    nLo = nHi + 1;
                    nHi = nLo + nStep;
                }
                nHi = std::min(nHi, n);
            } else {
                nHi = std::min(m_nPos, n);
                // Right here (the next id of an ascending walk), or behind.
                nLo = nHi == 0 || m_vecIds[nHi - 1] < dwId ? nHi : 0;
            }
            m_nPos = size_t(std::lower_bound(m_vecIds.begin() + ptrdiff_t(nLo), m_vecIds.begin() + ptrdiff_t(nHi),
                                             dwId) -
                            m_vecIds.begin());
            return m_nPos < n && m_vecIds[m_nPos] == dwId;
        }
        // Contains, and the id's rank (its place among the ids) when it is.
        bool Find(uint32_t dwId, size_t& nRank) {
            if (!Contains(dwId)) return false;
            nRank = m_nPos;
            return true;
        }
        // Whether dwId is where the last answer lay or right after it: an
        // ascending walk's next id, found at no cost.
        bool IsNear(uint32_t dwId) const {
            const size_t n = m_vecIds.size();
            return (m_nPos < n && m_vecIds[m_nPos] == dwId) || (m_nPos + 1 < n && m_vecIds[m_nPos + 1] == dwId);
        }

    private:
        const CIds& m_vecIds;
        size_t m_nPos = 0;
    };

    // Ranks the ids of a list that holds two ascending runs interleaved, as
    // an extension list does that names the menu list's ids and, between
    // them, the store list's: each run keeps a reader of its own, so its
    // next id costs what an ascending walk's does, not a search across the
    // other run. One ranker per pass and thread, as a reader.
    class CRanker {
    public:
        explicit CRanker(const CIdSet& set) : m_aRuns{CReader(set), CReader(set)} {}

        bool Find(uint32_t dwId, size_t& nRank) {
            size_t nRun = 1 - m_nLast;  // a search moves the reader the last answer did not use
            for (size_t k = 0; k < 2; ++k)
                if (m_aRuns[k].IsNear(dwId)) nRun = k;
            m_nLast = nRun;
            return m_aRuns[nRun].Find(dwId, nRank);
        }

    private:
        CReader m_aRuns[2];
        size_t m_nLast = 0;
    };

private:
    CIds m_vecIds;
};
