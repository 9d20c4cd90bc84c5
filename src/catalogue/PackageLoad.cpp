// The load: the three lists read in their order, the store list asked only
// for what the menu list lacks, and the merge.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "catalogue/packagelist.h"

namespace {
// The extension list read and checked, or how that failed.
struct SExListRead {
    explicit SExListRead(EKept kept) : records(kept) {}
    ETraceLoad result = ETraceLoad::Exception;
    CExRecords records;  // as the merge reads them
    CIdSet setIds;       // the list's ids, once every record decoded
};

// The extension list's records decoded a window at a time, their ids kept
// and the records packed for the merge; what an earlier check's decode kept
// is let go first.
class CExDecode final : public IListDecode {
public:
    explicit CExDecode(SExListRead& ex) : m_ex(ex) {}
    int Decode(CListWindow& win) override {
        m_ex.records.Clear();
        m_ex.setIds = CIdSet();
        uint32_t dwCount = 0;
        if (ReadRecordCount<CPackageExInfo>(win, dwCount) != 0) return -1;
        m_ex.setIds.Reserve(dwCount);  // a count the payload can hold: one block, never grown
        return ForEachRecord(win, dwCount, [this](CByteReader& reader, uint32_t) {
            if (::Decode(reader, m_exInfo) != 0) return -1;
            m_ex.setIds.Insert(m_exInfo.PkgId);
            m_ex.records.Add(m_exInfo);
            return 0;
        });
    }

private:
    SExListRead& m_ex;
    CPackageExInfo m_exInfo;
};

// Read in place, as a list another host or the client view program may hold
// for a moment: held opens and torn reads are tried again. Its records are
// decoded as its check reads it (or after, when the check could not), and
// the list is let go before the menu list is read.
void ReadExList(const char* pszMenuExPath, EListSource source, SExListRead& ex) {
    try {
        CCheckedList list;
        CExDecode decode(ex);
        const SListRead read = ReadListFile(pszMenuExPath, source, list, &decode);
        switch (read.result) {
            case EListResult::Checked: break;
            case EListResult::NotOpened:
            case EListResult::Held:
            case EListResult::DeviceError: ex.result = ETraceLoad::NotOpened; return;
            case EListResult::Unread:
            case EListResult::Damaged: ex.result = ETraceLoad::ReadFailed; return;
        }
        int nDecoded = list.GetDecoded();
        if (nDecoded == CCheckedList::NOT_DECODED) {
            CListWindow win(list);  // names its own want of memory
            try {
                nDecoded = decode.Decode(win);
            } catch (const std::bad_alloc&) {
                nDecoded = CCheckedList::DECODE_RAISED;
            }
        }
        if (nDecoded == CCheckedList::DECODE_RAISED) {  // the records kept for the merge: named as a read's would be
            LogNoMemory(pszMenuExPath);
            throw std::bad_alloc();
        }
        if (nDecoded != 0) {
            ex.result = ETraceLoad::DecodeFailed;
            return;
        }
        ex.setIds.Seal();
        ex.result = ETraceLoad::Loaded;
    } catch (...) {  // out of memory or a file error: the load ends after the menu list
        ex.result = ETraceLoad::Exception;
    }
}
}  // namespace

int CPackageList::LoadPkgList(const char* pszMenuPath, const char* pszMenuExPath, const char* pszStorePath) {
    CScopedLock lock(m_csLock);  // the whole load: lookups see the catalogue empty or complete
    // The extension list first, so the menu load stores only the ids the
    // merge keeps rather than every record to prune the rest. An observer
    // changes nothing of it: the decode tells it the ids it left out, and the
    // merge passes them on as pruned.
    SExListRead ex(Kept());
    ReadExList(pszMenuExPath, IsReadAsGiven() ? EListSource::RightFile : EListSource::DataFile, ex);
    m_aListResult[PkgListSlot(EPkgList::Store)] = ETraceLoad::NotOpened;  // until the merge asks it
    // Every id the merge keeps is known now: a catalogue kept for its
    // answers that holds nothing to build on holds them by rank. An
    // observer is told each merge step, as the map's merge tells them.
    if (ex.result == ETraceLoad::Loaded && IsAnswersOnly() && !m_pTrace && IsEmpty())
        return LoadRanked(pszMenuPath, pszStorePath, ex.records, ex.setIds);
    try {
        Unrank();  // the last load's records, which this one builds on
    } catch (...) {
        TellLoadException();
        return 0;
    }
    const CIdSet* pWanted = ex.result == ETraceLoad::Loaded ? &ex.setIds : nullptr;
    std::vector<uint32_t> vecSkipped;
    const int nMenuLoaded =
        LoadVLFFromFile(pszMenuPath, pWanted, m_pTrace && pWanted ? &vecSkipped : nullptr);  // raises nothing
    if (nMenuLoaded) {  // repeats told once, in id order
        std::sort(vecSkipped.begin(), vecSkipped.end());
        vecSkipped.erase(std::unique(vecSkipped.begin(), vecSkipped.end()), vecSkipped.end());
    } else {
        vecSkipped.clear();  // the catalogue kept what it held: nothing was left out of it
    }
    TellListLoad(EPkgList::Menu, nMenuLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
    // Out of memory or a file error: the load ends, what the merge stored stays.
    if (ex.result == ETraceLoad::Exception) {
        TellLoadException();
        return 0;
    }
    try {
        TellListLoad(EPkgList::Extension, ex.result);
        if (ex.result != ETraceLoad::Loaded) return ex.result == ETraceLoad::DecodeFailed ? 1 : 0;
        // The merge asks the store list only for the ids the catalogue lacks:
        // only those records are built. In the catalogue's arena, so that a
        // store record the merge takes can change maps as a node; the rest
        // are kept there for the catalogue's next nodes. The catalogue's lock
        // is held until storeList is gone, as sharing the arena needs.
        const CIdSet setMissing = IdsNotHeld(ex.setIds);
        CPackageList storeList(m_mapInfo.get_allocator());
        storeList.SetReadAsGiven(IsReadAsGiven());
        storeList.SetAnswersOnly(IsAnswersOnly());
        const int nStoreLoaded = storeList.LoadVLFFromFile(pszStorePath, &setMissing);
        TellListLoad(EPkgList::Store, nStoreLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
        MergeMenuEx(ex.records, ex.setIds, storeList, vecSkipped);
        return 1;
    } catch (...) {
        TellLoadException();
        return 0;
    }
}

namespace {
// A list decoded into the places by rank and merged there (DecodeAndMerge);
// what a decode placed is undone when its list does not check, or when the
// list is checked and decoded again. TRanked() gives the places.
template <class TRanked>
class CRankLoad final : public CBasicInfoMap::IListLoad {
public:
    CRankLoad(TRanked& ranked, const CExRecords& exRecords, ERankSource source)
        : m_ranked(ranked), m_exRecords(exRecords), m_source(source) {}
    int Decode(CListWindow& win) override {
        CRankedRecords& ranked = m_ranked();
        if (m_pPlaced) ranked.Undo(m_source);
        m_pPlaced = &ranked;
        return DecodeAndMerge(win, m_exRecords, ranked, m_source);
    }
    void Keep() override {}
    void Drop() noexcept override {
        if (m_pPlaced) m_pPlaced->Undo(m_source);
        m_pPlaced = nullptr;
    }

private:
    TRanked& m_ranked;
    const CExRecords& m_exRecords;
    ERankSource m_source;
    CRankedRecords* m_pPlaced = nullptr;  // the places a decode filled
};
}  // namespace

int CPackageList::LoadRanked(const char* pszMenuPath, const char* pszStorePath, CExRecords& exRecords,
                             CIdSet& setIds) {
    m_pRanked.reset();
    // Made by the first step that needs them: one refused for want of
    // memory fails as a map's load does when its nodes are, and the next
    // step tries again.
    auto Ranked = [&]() -> CRankedRecords& {
        if (!m_pRanked)
            m_pRanked = std::make_unique<CRankedRecords>(std::move(setIds), exRecords,
                                                         m_mapInfo.get_allocator().resource(), Kept());
        return *m_pRanked;
    };
    CRankLoad menuLoad(Ranked, exRecords, ERankSource::Menu);
    const int nMenuLoaded = LoadListWith(pszMenuPath, menuLoad);
    TellListLoad(EPkgList::Menu, nMenuLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
    try {
        TellListLoad(EPkgList::Extension, ETraceLoad::Loaded);
        // The store list is asked only for the ids the menu list lacks.
        CRankLoad storeLoad(Ranked, exRecords, ERankSource::Store);
        const int nStoreLoaded = LoadListWith(pszStorePath, storeLoad);
        TellListLoad(EPkgList::Store, nStoreLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
        MergeRest(exRecords, Ranked());
        return 1;
    } catch (...) {  // what the merge stored stays
        TellLoadException();
        return 0;
    }
}

void CPackageList::TellLoadException() noexcept {
    try {  // an observer that raises too changes nothing
        TellListLoad(EPkgList::Extension, ETraceLoad::Exception);
    } catch (...) {
    }
}
