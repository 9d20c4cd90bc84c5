// The id-keyed map of the catalogue's records under one recursive lock, and
// its loading from a list file (BasicInfoLoad.cpp). Written for its one use: SPackageInfo records
// keyed by PkgId, loaded from lists of CPackageInfo, and kept in the
// catalogue's own form (CStoredInfo).
//
// Every operation but construction and destruction takes m_csLock for its
// whole length and releases it on every way out. Records are copied in and
// out as SPackageInfo values: no reference into the map leaves it.
//
// A catalogue kept for its answers may hold its records by rank instead
// (RankedRecords.h, the load's choice): the map is then empty, and every
// operation reads them there; one that changes the catalogue otherwise than
// by a whole new list moves them into the map first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/IdSet.h"
#include "catalogue/NodeArena.h"
#include "catalogue/PackageInfo.h"
#include "catalogue/RankedRecords.h"
#include "catalogue/StoredInfo.h"
#include "datafile/ListFile.h"
#include "datafile/VarLengthField.h"
#include "datafile/WorkingCopy.h"
#include "log/Logger.h"
#include "platform/OsSync.h"
#include "platform/OsSystem.h"

// Ascending unsigned ids. The nodes, and the block of each record kept in
// them (StoredInfo.h), come from an arena (NodeArena.h): the map's own, or
// the one it was built to share.
using CPackageInfoAllocator = std::pmr::polymorphic_allocator<std::pair<const uint32_t, CStoredInfo>>;
using CPackageInfoMap = std::map<uint32_t, CStoredInfo, std::less<uint32_t>, CPackageInfoAllocator>;

class CBasicInfoMap {
public:
    CBasicInfoMap() : m_mapInfo(CPackageInfoAllocator(&m_arena)) {}
    // Nodes in alloc's arena: a map whose nodes are to move into another
    // one's (std::map::extract), which only equal allocators allow, and
    // which that other map's owner outlives.
    explicit CBasicInfoMap(const CPackageInfoAllocator& alloc) : m_mapInfo(alloc) {}
    // Takes no lock: the owner makes sure no other thread still uses the map.
    //
    // A map in this object's own arena is dropped without its destructor:
    // no node is visited, and the arena's blocks go back whole after it.
    // That is sound because every byte a node owns is in the arena: the
    // nodes come from it, and its allocator builds every record in them
    // with the arena as the store of its block. A map built in another's
    // arena (the merge's store list) is destroyed as usual, its pieces kept
    // there for the next load.
    virtual ~CBasicInfoMap() {
        if (m_mapInfo.get_allocator().resource() != &m_arena) return;
        // Moving the map takes its tree whole in constant time and leaves
        // m_mapInfo empty; the storage it moved into is never destroyed.
        alignas(CPackageInfoMap) unsigned char abDropped[sizeof(CPackageInfoMap)];
        ::new (static_cast<void*>(abDropped)) CPackageInfoMap(std::move(m_mapInfo));
        if (m_pRanked) m_pRanked->LeaveBlocks();  // records by rank: the same rule
    }
    // Writes every record's dump line in ascending id order, under the lock.
    virtual void DumpInfo();

    CBasicInfoMap(const CBasicInfoMap&) = delete;
    CBasicInfoMap& operator=(const CBasicInfoMap&) = delete;

    // Found: assigns the stored record to `info` and returns 1. Not found:
    // returns 0 and leaves `info` as it was.
    int FindInfo(SPackageInfo& info) {
        CScopedLock lock(m_csLock);
        const CStoredInfo* pFound = FindRecord(info.PkgId);
        if (!pFound) return 0;
        pFound->Load(info);
        return 1;
    }

    // Stores a copy under its id, replacing the whole record of an existing entry.
    void AddInfo(const SPackageInfo& info) {
        CScopedLock lock(m_csLock);
        Unrank();
        StoreAt(m_mapInfo, m_mapInfo.end(), info, Kept());
    }

    void ClearInfo() {
        CScopedLock lock(m_csLock);
        m_pRanked.reset();
        m_mapInfo.clear();
    }

    // A list's decode for LoadListWith: made in the list's check when the
    // check can (IListDecode, one pass over the file), else after it. Then
    // Keep, once the list checked and its last decode gave 0: the catalogue
    // takes what it built; or Drop: what it built is undone.
    class IListLoad : public IListDecode {
    public:
        virtual void Keep() = 0;
        virtual void Drop() noexcept = 0;

    protected:
        ~IListLoad() = default;
    };
    // Loads a list file through its working copy: 1 when it was read, its
    // trailer matched and it decoded, and the map now holds exactly its
    // records; 0 otherwise, with one Error line and the map untouched.
    // With pWanted, only the records whose ids it holds are stored: for a
    // list that is consulted by those ids and thrown away. pSkipped, when
    // given, receives the id of every record left out for pWanted, repeats
    // included, in list order. The list is read a window at a time: neither
    // it nor an array of its records is ever whole in memory.
    int LoadVLFFromFile(const char* pszPath, const CIdSet* pWanted = nullptr,
                        std::vector<uint32_t>* pSkipped = nullptr);

    // Replaces the map's contents by the list's records; the last of a
    // repeated id wins, and the added fields keep their defaults.
    void SetInfoFromVLF(const CPackageInfoList& list);

    // Decodes a checked list's counted records straight into the nodes of
    // `mapNew`, storing each record as SetInfoFromVLF stores a decoded
    // list's. 0 when the count and every record decoded, -1 otherwise
    // (mapNew then holds a part). Records pWanted does not hold are checked
    // as a decode would check them, and nothing is built of them; pSkipped
    // as LoadVLFFromFile's.
    // `kept`: what is kept of each new record.
    static int DecodeIntoMap(CListWindow& win, CPackageInfoMap& mapNew, const CIdSet* pWanted,
                             std::vector<uint32_t>* pSkipped = nullptr, EKept kept = EKept::Whole);

    // The records the next loads and additions keep, keep only what the
    // answers and the merge read (EKept::AnswerFields): for a catalogue that
    // is only answered from and then let go, as the module's is.
    void SetAnswersOnly(bool bAnswersOnly) { m_bAnswersOnly = bAnswersOnly; }
    bool IsAnswersOnly() const { return m_bAnswersOnly; }
    EKept Kept() const { return m_bAnswersOnly ? EKept::AnswerFields : EKept::Whole; }

    // The next list loads read the paths they are given as working copies
    // already taken (the refresh takes its own), not through CopyRightFile.
    void SetReadAsGiven(bool bAsGiven) { m_bReadAsGiven = bAsGiven; }
    bool IsReadAsGiven() const { return m_bReadAsGiven; }

    // Test and tool access: number of entries, under the lock.
    size_t GetCount() {
        CScopedLock lock(m_csLock);
        return m_pRanked ? m_pRanked->GetCount() : m_mapInfo.size();
    }
    // Bench and test access: the memory the arena of the map holds (the
    // arena it shares, if so), under the lock.
    size_t GetArenaBytes() {
        CScopedLock lock(m_csLock);
        // Every map is built in an arena: its owner's or the one it shares.
        return static_cast<const CNodeArena*>(m_mapInfo.get_allocator().resource())->GetBlockBytes();
    }

protected:
    // fn(const CStoredInfo&) for every record, in ascending id order, under
    // the caller's lock.
    template <class TFn>
    void VisitRecords(TFn&& fn) const {
        if (m_pRanked) {
            m_pRanked->ForEach(fn);
            return;
        }
        for (const auto& entry : m_mapInfo) fn(entry.second);
    }
    // The record of dwId, null when none, under the caller's lock.
    const CStoredInfo* FindRecord(uint32_t dwId) const {
        if (m_pRanked) return m_pRanked->Find(dwId);
        const CPackageInfoMap::const_iterator it = m_mapInfo.find(dwId);
        return it == m_mapInfo.end() ? nullptr : &it->second;
    }
    // Whether the catalogue holds no record, under the caller's lock.
    bool IsEmpty() const { return m_mapInfo.empty() && (!m_pRanked || m_pRanked->GetCount() == 0); }
    // Records held by rank moved into the map, under the caller's lock.
    // Raises std::bad_alloc; the catalogue then holds what it held.
    void Unrank();

    // A list read through its working copy (as given, when so set) and
    // decoded by `load`: LoadVLFFromFile's steps, result and lines around a
    // decode of the caller's.
    int LoadListWith(const char* pszPath, IListLoad& load);

    // Stores a record under its id, hint the entry after its place: a new
    // entry keeping what `kept` says, or the record of an existing one
    // replaced, kept as that one was.
    static void StoreAt(CPackageInfoMap& map, CPackageInfoMap::const_iterator itHint, const SPackageInfo& info,
                        EKept kept) {
        const size_t nBefore = map.size();
        const auto it = map.try_emplace(itHint, info.PkgId, info, kept);
        if (map.size() == nBefore) it->second.Store(info);
    }

    CNodeArena m_arena;  // before m_mapInfo, which it outlives; unused by a map built to share another's
    CPackageInfoMap m_mapInfo;
    std::unique_ptr<CRankedRecords> m_pRanked;  // in the map's arena; null unless the records are held by rank
    CCriticalSection m_csLock;
    bool m_bReadAsGiven = false;
    bool m_bAnswersOnly = false;
};

inline void CBasicInfoMap::DumpInfo() {
    CScopedLock lock(m_csLock);
    SPackageInfo info;
    VisitRecords([&info](const CStoredInfo& stored) {
        stored.Load(info);
        DumpPkgInfo(info);
    });
}

inline void CBasicInfoMap::SetInfoFromVLF(const CPackageInfoList& list) {
    CScopedLock lock(m_csLock);
    ClearInfo();
    // A default record with the list record assigned to its base part; its
    // added fields are never changed, so they stay the defaults. The hint
    // makes a list in ascending id order cost no tree search; a repeated id's
    // last record wins whole.
    SPackageInfo info;
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
        static_cast<CPackageInfo&>(info) = list[i];
        StoreAt(m_mapInfo, m_mapInfo.end(), info, Kept());
    }
}
