// The records of a catalogue kept for its answers, each in the place of its
// id's rank among the extension list's ids.
//
// Once the extension list is read, a load knows every id its catalogue will
// hold: the merge keeps exactly those. Their sorted set ranks them, and a
// record lies in the place of its rank: no map node (64 bytes a record on
// x86-64, 32 on i686) and no tree to walk or rebalance, for a place of 24
// bytes (12).
//
// Each place also knows its id's extension records, so a record decoded for
// it is merged there and then and kept once, as the merge makes it: no
// second pass over the places, and no block left behind by a record the
// merge lengthened.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "catalogue/ExRecords.h"
#include "catalogue/IdSet.h"
#include "catalogue/StoredInfo.h"
#include "datafile/ListFile.h"

// Which list a decode into the places reads.
enum class ERankSource {
    Menu,   // into the place of its id, over whatever it held: the last of a repeated id is kept
    Store,  // only into a place no menu record holds, marked as the store list's
};

class CRankedRecords {
public:
    // A place for each id of the sealed set `ids`, none holding a record,
    // each knowing its id's records among exRecords (the extension list's);
    // pStore keeps the records' blocks. The ids are taken only once the
    // places are made. Raises std::bad_alloc.
    CRankedRecords(CIdSet&& ids, const CExRecords& exRecords, std::pmr::memory_resource* pStore, EKept kept);
    ~CRankedRecords();
    CRankedRecords(const CRankedRecords&) = delete;
    CRankedRecords& operator=(const CRankedRecords&) = delete;

    const CIdSet& Ids() const { return m_ids; }
    EKept Kept() const { return m_kept; }
    size_t Size() const { return m_ids.Size(); }
    CStoredInfo& operator[](size_t nRank) { return m_pPlaces[nRank]; }
    const CStoredInfo& operator[](size_t nRank) const { return m_pPlaces[nRank]; }

    uint32_t IdAt(size_t nRank) const { return *(m_ids.begin() + ptrdiff_t(nRank)); }
    // fn(qwAt) for each extension record of the place, in list order.
    template <class TFn>
    void ForEachExOf(size_t nRank, TFn&& fn) const {
        for (uint32_t k = m_vecExFrom[nRank]; k < m_vecExFrom[nRank + 1]; ++k) fn(m_vecExAt[k]);
    }
    // Where the place's first extension record lies: every place has one.
    uint64_t FirstExOf(size_t nRank) const { return m_vecExAt[m_vecExFrom[nRank]]; }
    // The extension records' index given back, once the merge is done.
    void DropExIndex() noexcept;

    // Whether the place's record was built on the store list's, and the
    // mark set or taken away: a store list that fails half-way takes back
    // what it placed.
    bool IsFromStore(size_t nRank) const { return m_vecFromStore[nRank]; }
    void SetFromStore(size_t nRank, bool bFromStore) { m_vecFromStore[nRank] = bFromStore; }
    // Clears every place the store list's record holds.
    void DropStoreRecords() noexcept;
    // Clears every place.
    void Clear() noexcept;
    // Clears what a decode of `source` placed: a menu list's decode starts
    // on places that hold nothing.
    void Undo(ERankSource source) noexcept;
    // Its records' blocks are not given back one by one when it goes: for
    // an owner whose store goes right after it, whole.
    void LeaveBlocks() noexcept { m_bLeaveBlocks = true; }

    // The places that hold a record.
    size_t GetCount() const;
    // The record of dwId; null when none.
    const CStoredInfo* Find(uint32_t dwId) const;
    // fn(const CStoredInfo&) for every record, in ascending id order.
    template <class TFn>
    void ForEach(TFn&& fn) const {
        for (size_t i = 0; i < Size(); ++i)
            if (m_pPlaces[i].HasRecord()) fn(m_pPlaces[i]);
    }

private:
    // Each place's extension records in list order, as the positions of a
    // reader of `records`, ids ranked in `ids`.
    void IndexExRecords(const CIdSet& ids, const CExRecords& records);

    CIdSet m_ids;
    CStoredInfo* m_pPlaces = nullptr;  // Size() of them
    EKept m_kept = EKept::Whole;
    bool m_bLeaveBlocks = false;
    std::vector<bool> m_vecFromStore;
    std::vector<uint32_t, CLoadAllocator<uint32_t>> m_vecExFrom;  // Size() + 1: where each place's run in m_vecExAt starts
    std::vector<uint64_t, CLoadAllocator<uint64_t>> m_vecExAt;
};

// What becomes of a record decoded for a place: kept there (the merge's
// record built on it).
class IRankPlacer {
public:
    // `decoded` holds the record's fields its place keeps (KeptListFields),
    // the others as they were: it may be changed. Raises std::bad_alloc.
    virtual void Place(size_t nRank, SPackageInfo& decoded, ERankSource source) = 0;

protected:
    ~IRankPlacer() = default;
};

// Decodes a checked list's counted records and hands each to placer for
// the place of its id; a record of an id the places lack, or (Store) of one
// a menu record holds, is checked as a decode would check it and nothing is
// built of it. 0 when the count and every record decoded; -1 otherwise,
// and what this decode placed is cleared again, as it is when it raises
// (std::bad_alloc). A menu list's decode starts on places that hold nothing.
int DecodeIntoRanks(CListWindow& win, CRankedRecords& ranked, ERankSource source, IRankPlacer& placer);
