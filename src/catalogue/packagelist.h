// The package catalogue's class: the id-keyed map of SPackageInfo records,
// its loading and merging of the three list files, and its dump.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/BasicInfoList.h"
#include "catalogue/CatalogueTrace.h"
#include "catalogue/ExRecords.h"
#include "catalogue/PackageInfo.h"
#include "platform/AnsiText.h"

using CPackageMapBase = CBasicInfoMap;

class CPackageList : public CPackageMapBase {
public:
    // Resets the attributes of "\Data\PkgDeleted.ini" beside the host
    // executable, as every construction does (ResetDeletedListAttributes);
    // never fails for it.
    CPackageList();
    ~CPackageList() override = default;

    // Writes "CopyPkgInfo dump information." and then every record.
    void DumpInfo() override;

    // Loads the menu list, merges the extension list and, for packages the
    // menu list lacks, the store list. Holds m_csLock throughout. 0 when the
    // extension file cannot be opened or read whole with a matching trailer,
    // or an exception was caught; 1 otherwise. The lists are read in one
    // order whether or not an observer is set: the extension list, the menu
    // list, the store list.
    int LoadPkgList(const char* pszMenuPath, const char* pszMenuExPath, const char* pszStorePath);

    // The answer an id has in this catalogue, looked up under the lock
    // without copying the rest of the record: 1 with the text of VDiskPath
    // when its length exceeds 1, else of PkgPath; 0 with strPath untouched
    // when the id is absent or its PkgType is -1. For tools and tests that ask
    // one id; the module answers from a CPackageAnswers built once.
    int FindPath(uint32_t dwPkgId, std::string& strPath);

    // Calls fn with every record as the catalogue keeps it (CStoredInfo), in
    // ascending id order, under the lock, for building a read-only view of
    // the catalogue (CPackageAnswers) once it is complete.
    template <class TFn>
    void ForEachInfo(TFn&& fn) {
        CScopedLock lock(m_csLock);
        VisitRecords(fn);
    }
    // Calls fn under the lock, for several walks that must see one catalogue.
    template <class TFn>
    void WhileLocked(TFn&& fn) {
        CScopedLock lock(m_csLock);
        fn();
    }

    // How each list fared in the last LoadPkgList: Loaded, or why not
    // (NotOpened until a load has told it).
    ETraceLoad GetListResult(EPkgList list) const { return m_aListResult[PkgListSlot(list)]; }

    const std::string& GetDeletedListPath() const { return m_strDeletedListPath; }

    // The observer of the next loads; null (the default) for none. Not owned.
    void SetTrace(ICatalogueTrace* pTrace) { m_pTrace = pTrace; }

private:
    // A list whose nodes the merge moves into a catalogue built in alloc's
    // arena; resets the attributes as the other constructor does.
    explicit CPackageList(const CPackageInfoAllocator& alloc);

    // The rest of a load whose extension list was read (ex), into a
    // catalogue kept for its answers that held nothing: its records held by
    // rank, the lists read in the same order, with the same results and
    // lines, and the same records merged as the map's load makes.
    int LoadRanked(const char* pszMenuPath, const char* pszStorePath, CExRecords& exRecords, CIdSet& setIds);
    // The places no list filled, merged on a default record; every place
    // then holds the record of its id.
    void MergeRest(const CExRecords& exRecords, CRankedRecords& ranked);
    // Tells the observer, if any, that the load ended on an exception.
    void TellLoadException() noexcept;

    // The ids of setIds (sealed) this catalogue holds no entry for, sealed.
    CIdSet IdsNotHeld(const CIdSet& setIds) const;

    // exRecords: the extension list's records, which decoded whole;
    // setIds: their ids. storeList: the store list's records of
    // the ids the catalogue lacked, in the catalogue's arena; the merge takes
    // the ones it builds on. vecSkipped: the ids the menu load left out for
    // the extension list, sorted, for the observer only.
    void MergeMenuEx(const CExRecords& exRecords, const CIdSet& setIds, CPackageList& storeList,
                     const std::vector<uint32_t>& vecSkipped);
    // One record per extension record, in list order: the catalogue's own,
    // else the store list's of the same type and name, else a default one;
    // then the extension record and its key=value text applied.
    void BuildBaseRecords(const CExRecords& exRecords, CPackageList& storeList);
    // Erases every entry whose id setIds lacks, telling the observer of those
    // and of the ids in vecSkipped in ascending order.
    void PruneUnnamed(const CIdSet& setIds, const std::vector<uint32_t>& vecSkipped);

    // Records the list's result and tells the observer, if any.
    void TellListLoad(EPkgList list, ETraceLoad result) {
        m_aListResult[PkgListSlot(list)] = result;
        if (m_pTrace) m_pTrace->OnListLoad(list, result);
    }

    std::string m_strDeletedListPath;
    ICatalogueTrace* m_pTrace = nullptr;
    ETraceLoad m_aListResult[PKG_LIST_COUNT] = {ETraceLoad::NotOpened, ETraceLoad::NotOpened, ETraceLoad::NotOpened};
};

// A checked list decoded into the places by rank, each record merged there
// with its id's extension records (exRecords) as the map's merge makes it:
// DecodeIntoRanks's result.
int DecodeAndMerge(CListWindow& win, const CExRecords& exRecords, CRankedRecords& ranked, ERankSource source);

// Applies an extension text of ";"-separated key=value settings, telling
// pTrace, when there is one, what each token did.
void ApplyExtParams(SPackageInfo& info, const CByteField& extParams, ICatalogueTrace* pTrace = nullptr);
// Writes to pOut, which holds as many bytes as extParams, the tokens of the
// text that set a field a record kept so keeps (KeepsExtKey), each as it
// stands, joined by ';': applied to such a record, what the whole text
// does to it. Returns their length.
uint32_t KeptExtParams(const CByteField& extParams, EKept kept, char* pOut);

// Decimal conversion: white space, optional sign, digits; no digits give 0;
// out of range clamps to the nearest signed 32-bit limit.
int32_t TextToInt32(const char* pszText);
// The same over the bytes [pszText, pszEnd), which need no zero byte.
int32_t TextToInt32(const char* pszText, const char* pszEnd);

// Clears the read-only, hidden and system attributes of "\Data\PkgDeleted.ini"
// beside the host executable, as the module does once as it starts. A link or
// reparse point at that name is left alone, and so is what it points to.
// Never fails and never raises: a missing file changes nothing.
void ResetDeletedListAttributes();

// Directory of the host executable, without a trailing backslash; the whole
// path when it has no backslash; empty when the path cannot be read or does
// not fit its 512-byte buffer.
std::string GetHostExeDir();
