// The load: the three lists read in their order, the store list asked only
// for what the menu list lacks, and the merge.
#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "catalogue/packagelist.h"

namespace {
// The extension list read and checked, or how that failed.
struct SExListRead {
    ETraceLoad result = ETraceLoad::Exception;
    CListImage image;  // the payload, kept for the merge
    CIdSet setIds;     // the list's ids, once every record decoded
};

// Read in place, as a list another host or the client view program may hold
// for a moment: held opens and torn reads are tried again. The records are
// checked as the list's decoder checks them, and only their ids are kept.
void ReadExList(const char* pszMenuExPath, EListSource source, SExListRead& ex) {
    try {
        const SListRead read = ReadListFile(pszMenuExPath, source, ex.image);
        if (!read.nResult) {
            ex.result = read.bOpened ? ETraceLoad::ReadFailed : ETraceLoad::NotOpened;
            return;
        }
        CByteReader reader(ex.image.GetData(), ex.image.GetSize());
        if (CheckList<CPackageExInfo>(reader, [&ex](uint32_t dwId) { ex.setIds.Insert(dwId); }) != 0) {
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
    SExListRead ex;
    ReadExList(pszMenuExPath, IsReadAsGiven() ? EListSource::RightFile : EListSource::DataFile, ex);
    m_aListResult[PkgListSlot(EPkgList::Store)] = ETraceLoad::NotOpened;  // until the merge asks it
    const CIdSet* pWanted = ex.result == ETraceLoad::Loaded ? &ex.setIds : nullptr;
    std::vector<uint32_t> vecSkipped;
    // The menu list, then the store list: one buffer for the two, so its
    // pages are touched once; gone before the merge, which needs neither.
    std::optional<CListImage> image(std::in_place);
    m_pvecSkipped = m_pTrace && pWanted ? &vecSkipped : nullptr;
    const int nMenuLoaded = LoadVLFFromFile(pszMenuPath, pWanted, &*image);  // raises nothing
    m_pvecSkipped = nullptr;
    if (nMenuLoaded) {  // repeats told once, in id order
        std::sort(vecSkipped.begin(), vecSkipped.end());
        vecSkipped.erase(std::unique(vecSkipped.begin(), vecSkipped.end()), vecSkipped.end());
    } else {
        vecSkipped.clear();  // the catalogue kept what it held: nothing was left out of it
    }
    TellListLoad(EPkgList::Menu, nMenuLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
    auto trace = [this](ETraceLoad result) { TellListLoad(EPkgList::Extension, result); };
    try {
        if (ex.result == ETraceLoad::Exception) throw std::bad_alloc();  // told once, below
        trace(ex.result);
        if (ex.result != ETraceLoad::Loaded) return ex.result == ETraceLoad::DecodeFailed ? 1 : 0;
        // The merge asks the store list only for the ids the catalogue lacks:
        // only those records are built. In the catalogue's arena, so that a
        // store record the merge takes can change maps as a node; the rest
        // are kept there for the catalogue's next nodes. The catalogue's lock
        // is held until storeList is gone, as sharing the arena needs.
        const CIdSet setMissing = IdsNotHeld(ex.setIds);
        CPackageList storeList(m_mapInfo.get_allocator());
        storeList.SetReadAsGiven(IsReadAsGiven());
        const int nStoreLoaded = storeList.LoadVLFFromFile(pszStorePath, &setMissing, &*image, true);
        TellListLoad(EPkgList::Store, nStoreLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
        image.reset();
        MergeMenuEx(ex.image, ex.setIds, storeList, vecSkipped);
        return 1;
    } catch (...) {  // out of memory or a file error: what the merge stored stays
        try {
            trace(ETraceLoad::Exception);
        } catch (...) {
        }
        return 0;
    }
}
