// The merge of a load: one record per extension record on the base the
// menu list, the store list or a default gives it, then the pruning of what
// the extension list does not name.
#include <cstring>
#include <iterator>
#include <string_view>

#include "catalogue/packagelist.h"

namespace {
// Lists usually come in ascending id order: the entry after the last one
// found (itGuess) is tried before a search from the root. The first entry
// not below the id: the id's own, or the one a new entry goes before.
CPackageInfoMap::iterator LowerBoundFrom(CPackageInfoMap& map, CPackageInfoMap::iterator itGuess, uint32_t dwId) {
    if (itGuess != map.end() && itGuess->first == dwId) return itGuess;
    return map.lower_bound(dwId);
}

bool IsEntryOf(const CPackageInfoMap& map, CPackageInfoMap::const_iterator it, uint32_t dwId) {
    return it != map.end() && it->first == dwId;
}

// What the store list's record of the extension record's id (of this type
// and kept name) gives the merge: itself when its type and name are the
// extension record's, the names compared as texts, letter case and all.
ETraceStore AskStore(int8_t nType, std::string_view name, const CPackageExInfo& exInfo) {
    if (nType != exInfo.PkgType) return ETraceStore::TypeDiffers;
    const std::string_view exName(exInfo.PkgName, strnlen(exInfo.PkgName, sizeof(exInfo.PkgName)));
    return name == exName ? ETraceStore::Taken : ETraceStore::NameDiffers;
}
ETraceStore AskStore(const CStoredInfo* pStore, const CPackageExInfo& exInfo) {
    return pStore ? AskStore(pStore->GetType(), pStore->GetName(), exInfo) : ETraceStore::NotListed;
}

// An extension record and its key=value text applied to a catalogue record.
void ApplyExRecord(SPackageInfo& info, const CPackageExInfo& exInfo, ICatalogueTrace* pTrace) {
    ApplyExInfo(info, exInfo);
    ApplyExtParams(info, exInfo.ExtParams, pTrace);
}

// The record an extension record makes of its base (pBase: the record the
// catalogue holds for its id, its own or the store list's taken; null: a
// default one): the extension record and its key=value text applied. Only
// what a record kept so keeps is set afresh in info: it is kept so next,
// and the rules below set each field from the extension record alone.
void BuildOnBase(const CStoredInfo* pBase, EKept kept, const CPackageExInfo& exInfo, SPackageInfo& info,
                 ICatalogueTrace* pTrace) {
    if (pBase) {
        pBase->LoadKept(info);
    } else {
        DefaultStored(kept).LoadKept(info);
        info.PkgId = exInfo.PkgId;
    }
    ApplyExRecord(info, exInfo, pTrace);
}

// The merge over records held by rank, made as each list's record is
// decoded for its place (IRankPlacer) and, for the places no list filled,
// at the end: each place's record is its base with its id's extension
// records applied in list order, the first on the base, each next on what
// the one before made, as BuildBaseRecords makes it.
class CRankMerge final : public IRankPlacer {
public:
    CRankMerge(const CExRecords& exRecords, CRankedRecords& ranked) : m_ranked(ranked), m_reader(exRecords) {}

    void Place(size_t nRank, SPackageInfo& decoded, ERankSource source) override {
        // A store record is the base only when it is what the id's first
        // extension record asks for; otherwise a default one is.
        if (source == ERankSource::Store) {
            m_reader.Seek(m_ranked.FirstExOf(nRank));
            m_reader.Next(m_exInfo);
            if (AskStore(decoded.PkgType, KeptText(decoded.PkgName), m_exInfo) != ETraceStore::Taken)
                SetDefault(nRank, decoded);
        }
        Keep(nRank, decoded);
        m_ranked.SetFromStore(nRank, source == ERankSource::Store);
    }

    // The places no list's record filled: built on a default record.
    void FillTheRest() {
        for (size_t nRank = 0; nRank < m_ranked.Size(); ++nRank) {
            if (m_ranked[nRank].HasRecord()) continue;
            SetDefault(nRank, m_info);
            Keep(nRank, m_info);
        }
    }

private:
    void SetDefault(size_t nRank, SPackageInfo& info) {
        DefaultStored(m_ranked.Kept()).LoadKept(info);
        info.PkgId = m_ranked.IdAt(nRank);
    }
    // The place's extension records applied to its base, and the record kept.
    void Keep(size_t nRank, SPackageInfo& info) {
        m_ranked.ForEachExOf(nRank, [&](uint64_t qwAt) {
            m_reader.Seek(qwAt);
            m_reader.Next(m_exInfo);
            ApplyExRecord(info, m_exInfo, nullptr);
        });
        m_ranked[nRank].Store(info);
    }

    CRankedRecords& m_ranked;
    CExRecords::CReader m_reader;
    CPackageExInfo m_exInfo;
    SPackageInfo m_info;
};
}  // namespace

CIdSet CPackageList::IdsNotHeld(const CIdSet& setIds) const {
    CIdSet setMissing;
    auto it = m_mapInfo.begin();
    for (const uint32_t dwId : setIds) {
        while (it != m_mapInfo.end() && it->first < dwId) ++it;
        if (it == m_mapInfo.end() || it->first != dwId) setMissing.Insert(dwId);
    }
    setMissing.Seal();
    return setMissing;
}

void CPackageList::MergeMenuEx(const CExRecords& exRecords, const CIdSet& setIds, CPackageList& storeList,
                               const std::vector<uint32_t>& vecSkipped) {
    BuildBaseRecords(exRecords, storeList);
    PruneUnnamed(setIds, vecSkipped);
}

void CPackageList::BuildBaseRecords(const CExRecords& exRecords, CPackageList& storeList) {
    CScopedLock lock(m_csLock);
    CScopedLock lockStore(storeList.m_csLock);
    // The entries the next id most likely has, in the catalogue and in the store list.
    auto itNext = m_mapInfo.begin();
    auto itStoreNext = storeList.m_mapInfo.begin();
    // The extension records are taken one at a time from where they are
    // packed, into one record whose every field is set anew each time.
    CExRecords::CReader reader(exRecords);
    CPackageExInfo exInfo;
    // Each record is built here from its base, then kept where it belongs.
    SPackageInfo info;
    SPackageInfo storeInfo;  // the store list's record, for the observer
    for (uint32_t i = 0; reader.Next(exInfo); ++i) {
        auto it = LowerBoundFrom(m_mapInfo, itNext, exInfo.PkgId);
        // Whether the catalogue holds the id: its own record, or the store
        // list's, taken.
        bool bHeld = IsEntryOf(m_mapInfo, it, exInfo.PkgId);
        if (!bHeld) {
            const auto itStore = LowerBoundFrom(storeList.m_mapInfo, itStoreNext, exInfo.PkgId);
            const bool bListed = IsEntryOf(storeList.m_mapInfo, itStore, exInfo.PkgId);
            if (bListed) itStoreNext = std::next(itStore);
            const ETraceStore store = AskStore(bListed ? &itStore->second : nullptr, exInfo);
            if (m_pTrace) {
                if (bListed) itStore->second.Load(storeInfo);
                m_pTrace->OnBaseRecord(i, exInfo, store == ETraceStore::Taken ? ETraceBase::Store : ETraceBase::Default,
                                       store, bListed ? &storeInfo : nullptr);
            }
            // Taken once: the id is the catalogue's from now on, so the store
            // list is never asked for it again. Its node changes maps whole,
            // with no allocation. The search left `it` where the id belongs:
            // the insertion needs no second search.
            if (store == ETraceStore::Taken) {
                it = m_mapInfo.insert(it, storeList.m_mapInfo.extract(itStore));
                bHeld = true;
            }
        } else if (m_pTrace) {
            m_pTrace->OnBaseRecord(i, exInfo, ETraceBase::Catalogue, ETraceStore::NotAsked, nullptr);
        }
        BuildOnBase(bHeld ? &it->second : nullptr, Kept(), exInfo, info, m_pTrace);
        if (bHeld)
            it->second.Store(info);
        else
            it = m_mapInfo.try_emplace(it, exInfo.PkgId, info, Kept());
        itNext = std::next(it);
    }
}

int DecodeAndMerge(CListWindow& win, const CExRecords& exRecords, CRankedRecords& ranked, ERankSource source) {
    CRankMerge merge(exRecords, ranked);
    return DecodeIntoRanks(win, ranked, source, merge);
}

void CPackageList::MergeRest(const CExRecords& exRecords, CRankedRecords& ranked) {
    CScopedLock lock(m_csLock);
    CRankMerge merge(exRecords, ranked);
    merge.FillTheRest();
    ranked.DropExIndex();
}

void CPackageList::PruneUnnamed(const CIdSet& setIds, const std::vector<uint32_t>& vecSkipped) {
    CScopedLock lock(m_csLock);
    // Prune what the extension list does not name. A set of its ids keeps this
    // linear in the catalogue's size, not catalogue size times list size
    // under the lock. The observer hears of the menu records the load left
    // out as of those pruned here, all in ascending id order: the two never
    // share an id.
    auto itSkipped = vecSkipped.begin();
    const auto TellSkippedBelow = [&](uint64_t qwLimit) {
        for (; itSkipped != vecSkipped.end() && *itSkipped < qwLimit; ++itSkipped) m_pTrace->OnPruned(*itSkipped);
    };
    constexpr uint64_t ALL_IDS = uint64_t(UINT32_MAX) + 1;
    // Every id of the list is in the catalogue by now: as many entries as ids, nothing to prune.
    if (m_mapInfo.size() != setIds.Size()) {
        CIdSet::CReader named(setIds);
        for (auto it = m_mapInfo.begin(); it != m_mapInfo.end();) {
            if (named.Contains(it->first)) {
                ++it;
            } else {
                if (m_pTrace) {
                    TellSkippedBelow(it->first);
                    m_pTrace->OnPruned(it->first);
                }
                it = m_mapInfo.erase(it);
            }
        }
    }
    if (m_pTrace) TellSkippedBelow(ALL_IDS);
}
