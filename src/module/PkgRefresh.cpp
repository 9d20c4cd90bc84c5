#include "module/PkgRefresh.h"

#include <memory>
#include <string>

#include "catalogue/PackageAnswers.h"
#include "catalogue/packagelist.h"
#include "datafile/WorkingCopy.h"
#include "log/Logger.h"
#include "module/ClientView.h"
#include "module/HalvexCode.h"
#include "platform/NeverDestroyed.h"
#include "platform/OsSync.h"
#include "platform/OsSystem.h"

namespace {
struct SListState {
    SFileStamp stamp;           // as seen before the read that the answers in force came from
    bool bContributed = false;  // the list took part in those answers
    bool bOwnCopy = false;      // its right file holds what it gave them: what stays when it cannot be read
};

struct SRefreshState {
    std::string strDir;  // the client view's directory the answers came from; empty: none found yet
    SListState aLists[PKG_LIST_COUNT];
    size_t nRecords = 0;  // in the catalogue the answers were built from
};

// Held by a refresh from its first look to its publication: refreshes run
// one after another. Never taken by a lookup.
CCriticalSection& RefreshLock() {
    static TNeverDestroyed<CCriticalSection> s_csRefresh;
    return s_csRefresh.Get();
}

SRefreshState& State() {
    static TNeverDestroyed<SRefreshState> s_state;
    return s_state.Get();
}

// Which file a rebuild reads for one list: its right file, or nothing.
struct SListSource {
    std::string strRead;  // empty: the list takes no part, as it took none before
    bool bTaken = false;  // a fresh copy was taken now
};

enum class ESource { Taken, Kept, Absent, Lost };

// Takes a working copy of a changed list, or of one whose right file is not
// this module's current one; keeps the previous right file when the list
// cannot be read now.
ESource ChooseSource(const std::string& strPath, bool bChanged, const SListState& was, SListSource& source) {
    const std::string strRight = GetRightFilePath(strPath);
    if (!bChanged && HasFreshRightFile(strPath)) {
        source.strRead = strRight;
        return ESource::Kept;
    }
    CCheckedList list;
    if (TakeFreshRightFile(strPath, list)) {
        source.strRead = strRight;
        source.bTaken = true;
        return ESource::Taken;
    }
    if (!was.bContributed) return ESource::Absent;
    if (was.bOwnCopy && OsPathExists(strRight.c_str())) {
        source.strRead = strRight;
        return ESource::Kept;
    }
    return ESource::Lost;
}

// The lists that gave the answers in force must all have loaded: anything
// less would publish a catalogue with fewer lists. One that gave nothing then
// (an extension list that does not decode, say) may give nothing now, as
// the load let it.
bool AllGivenLoaded(const CPackageList& list, const SListSource (&aSources)[PKG_LIST_COUNT],
                    const SRefreshState& state) {
    for (EPkgList eList : PKG_LISTS) {
        if (aSources[PkgListSlot(eList)].strRead.empty() || !state.aLists[PkgListSlot(eList)].bContributed) continue;
        const ETraceLoad result = list.GetListResult(eList);
        // The store list is asked only after the extension list loaded.
        if (eList == EPkgList::Store && list.GetListResult(EPkgList::Extension) != ETraceLoad::Loaded) continue;
        if (result != ETraceLoad::Loaded) {
            LOG_PRINT(Error, "RefreshPkgList: %s did not load: the answers in force stay",
                      aSources[PkgListSlot(eList)].strRead.c_str());
            return false;
        }
    }
    return true;
}

int Refresh() {
    SRefreshState& state = State();
    std::string strDir = state.strDir;
    const bool bNewDir = strDir.empty();
    if (bNewDir) {  // the load found no client view: look again
        strDir = GetClientViewDir();
        if (strDir.empty()) {
            LOG_PRINT(Error, "RefreshPkgList: no client view directory found");
            return -1;
        }
    }
    std::string aPaths[PKG_LIST_COUNT];
    SFileStamp aNow[PKG_LIST_COUNT];
    bool abChanged[PKG_LIST_COUNT] = {};
    bool bAnyChanged = false;
    for (EPkgList eList : PKG_LISTS) {
        const size_t i = PkgListSlot(eList);
        aPaths[i] = PkgListPath(strDir, eList);
        aNow[i] = OsGetFileStamp(aPaths[i].c_str());
        abChanged[i] = bNewDir || aNow[i] != state.aLists[i].stamp;
        bAnyChanged = bAnyChanged || abChanged[i];
    }
    if (!bAnyChanged) return 0;  // a stat per list, nothing said

    const uint64_t qwStart = OsGetMonotonicMs();
    SListSource aSources[PKG_LIST_COUNT];
    std::string strChanged;
    for (EPkgList eList : PKG_LISTS) {
        const size_t i = PkgListSlot(eList);
        const ESource source = ChooseSource(aPaths[i], abChanged[i], state.aLists[i], aSources[i]);
        if (source == ESource::Lost) {
            LOG_PRINT(Error, "RefreshPkgList: %s cannot be read now and no copy of what it gave is kept: the answers "
                             "in force stay", aPaths[i].c_str());
            return -1;
        }
        if (!abChanged[i]) continue;
        if (aSources[i].bTaken) {
            strChanged += strChanged.empty() ? "" : ", ";
            strChanged += PkgListFileName(eList);
        } else {
            LOG_PRINT(Warning, "RefreshPkgList: %s changed but cannot be read now: its previous records stay",
                      aPaths[i].c_str());
        }
    }
    if (strChanged.empty()) return 0;  // only lists that cannot be read changed: the answers stay as they are

    std::unique_ptr<CPackageList> pList(new CPackageList);
    pList->SetReadAsGiven(true);
    pList->SetAnswersOnly(true);  // only its answers are published
    // Its result says only whether the extension list took part: each list's
    // own result says more.
    pList->LoadPkgList(aSources[PkgListSlot(EPkgList::Menu)].strRead.c_str(),
                       aSources[PkgListSlot(EPkgList::Extension)].strRead.c_str(),
                       aSources[PkgListSlot(EPkgList::Store)].strRead.c_str());
    if (!AllGivenLoaded(*pList, aSources, state)) return -1;
    std::unique_ptr<const CPackageAnswers> pAnswers(new CPackageAnswers(*pList));
    const size_t nAfter = pList->GetCount();
    ETraceLoad aResults[PKG_LIST_COUNT];
    for (EPkgList eList : PKG_LISTS) aResults[PkgListSlot(eList)] = pList->GetListResult(eList);
    pList.reset();  // a host keeps only what it answers from
    if (!PublishRefreshedAnswers(std::move(pAnswers))) return -1;

    LOG_PRINT(Info, "RefreshPkgList: %s changed; records %u before, %u after; %u ms", strChanged.c_str(),
              unsigned(state.nRecords), unsigned(nAfter), unsigned(OsGetMonotonicMs() - qwStart));
    state.strDir = strDir;
    state.nRecords = nAfter;
    for (EPkgList eList : PKG_LISTS) {
        const size_t i = PkgListSlot(eList);
        if (!aSources[i].bTaken) continue;  // kept or absent: looked at again next time
        state.aLists[i].stamp = aNow[i];
        state.aLists[i].bContributed = aResults[i] == ETraceLoad::Loaded;
        state.aLists[i].bOwnCopy = true;
    }
    return 1;
}
}  // namespace

void NoteLoadedLists(const std::string& strDir, const SFileStamp (&aStamps)[PKG_LIST_COUNT], CPackageList& list) {
    CScopedLock lock(RefreshLock());
    SRefreshState& state = State();
    state.strDir = strDir;
    state.nRecords = list.GetCount();
    for (EPkgList eList : PKG_LISTS) {
        SListState& listState = state.aLists[PkgListSlot(eList)];
        listState.stamp = aStamps[PkgListSlot(eList)];
        listState.bContributed = list.GetListResult(eList) == ETraceLoad::Loaded;
        // The load reads the extension list in place; the others through
        // right files it took just now, when it could.
        listState.bOwnCopy = eList != EPkgList::Extension && HasFreshRightFile(PkgListPath(strDir, eList));
    }
}

int RefreshPkgListNow() {
    try {
        CScopedLock lock(RefreshLock());
        if (IsModuleUnloading()) return -1;
        return Refresh();
    } catch (...) {  // out of memory: the answers in force stay
        try {
            LOG_PRINT(Error, "RefreshPkgList Exception: the answers in force stay");
        } catch (...) {
        }
        return -1;
    }
}

void ReleaseRefreshState() {
    CCriticalSection& cs = RefreshLock();
    if (!cs.TryLock()) return;  // a refresh during unload: left as it is, the host's error
    SRefreshState gone;
    std::swap(gone, State());
    cs.Unlock();
}
