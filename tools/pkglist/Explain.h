// Why a client view's catalogue answers what it answers.
//
// The three list files of a data directory are copied byte for byte into a
// private temporary directory and loaded there into a catalogue of the tool's
// own by the library's LoadPkgList, the code path and read order of a host,
// with an observer that the merge reports into; the answers come from that
// catalogue's CPackageAnswers, the table GetPkgFullPath reads in a host. The
// module's process-wide catalogue and answers are never touched. The data
// directory is only read: the working copies, and any attribute reset the
// library's open makes, happen on the private copy. The library's log lines
// (standard output) are kept off the tool's own output.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ListCheck.h"
#include "catalogue/CatalogueTrace.h"
#include "catalogue/PackageInfo.h"

struct SListState {
    const char* pszFile = "";
    EPkgList role = EPkgList::Menu;
    bool bPresent = false;
    SChecked check;              // what pkglist verify says of it
    bool bLibraryTried = false;  // the load reached this list
    ETraceLoad library = ETraceLoad::Failed;
};

struct SKeyStep {
    std::string strToken;  // as the text holds it, without separators
    std::string strKey;
    std::string strValue;
    int32_t nKey = 0;
    ETraceKey result = ETraceKey::NoEquals;
    std::string strField;      // the field set, when applied
    bool bOverridden = false;  // a later token with the same key set the field again
};

// One extension record's turn in the merge.
struct SMergeStep {
    uint32_t dwIndex = 0;  // in the extension list, from 0
    ETraceBase base = ETraceBase::Default;
    ETraceStore store = ETraceStore::NotAsked;
    bool bFromEarlier = false;  // the catalogue's record was built by an earlier extension record
    int nExType = 0;
    std::string strExName;
    bool bStoreRecord = false;
    int nStoreType = 0;
    std::string strStoreName;
    std::vector<SKeyStep> keys;
};

struct SIdExplanation {
    uint32_t dwId = 0;
    int nResult = 0;  // what GetPkgFullPath returned
    std::string strAnswer;
    bool bInCatalogue = false;
    int nPkgType = 0;
    uint32_t dwVDiskLength = 0;
    uint32_t dwPkgPathLength = 0;
    std::vector<SMergeStep> steps;
    bool bPruned = false;
    bool bInMenu = false, bInExt = false, bInStore = false;  // in the lists that verified
};

struct SCatalogueLoad {
    std::string strDataDir;
    SListState lists[PKG_LIST_COUNT];  // at each list's PkgListSlot
    int nLoadResult = 0;  // LoadPkgList's result
    bool bObserverFailed = false;
    std::vector<SIdExplanation> ids;
};

enum class EIdSet {
    Given,      // the ids passed
    ExtList,    // the extension list's ids; the menu list's when it did not load
    AllListed,  // every id any of the three lists holds
};

// 1 on success; 0 with strError when the directory cannot be read or copied.
// The words for what it finds: ExplainReport.h.
int ExplainDirectory(const std::string& strDataDir, EIdSet idSet, const std::vector<uint32_t>& vecIds,
                     bool bLibraryLog, SCatalogueLoad& load, std::string& strError);
