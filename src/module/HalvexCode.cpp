#include "module/HalvexCode.h"

#include <atomic>
#include <memory>
#include <string>

#include "catalogue/PackageAnswers.h"
#include "catalogue/packagelist.h"
#include "datafile/PkgLists.h"
#include "datafile/WorkingCopy.h"
#include "log/Logger.h"
#include "module/ClientView.h"
#include "module/PkgRefresh.h"
#include "module/PublishedAnswers.h"
#include "platform/NeverDestroyed.h"
#include "platform/OsRuntime.h"
#include "platform/OsSync.h"

namespace {
// Everything the load and unload notifications use is either constant-
// initialised or made on first use and never destroyed, so the order in which
// the linker lays out static objects cannot put the attach before them or the
// detach after them.

// Serialises creation and destruction of the catalogue and the publication of
// its answers; lookups take no lock.
CCriticalSection& PkgListLock() {
    static TNeverDestroyed<CCriticalSection> s_csPkgList;
    return s_csPkgList.Get();
}
std::atomic<CPackageList*> s_pPkgList{nullptr};
// Set under PkgListLock by the unload notification: no refresh publishes after it.
std::atomic<bool> s_bUnloading{false};
std::atomic<uint32_t> s_dwPublishCount{0};
}  // namespace

CPackageList* GetPkgList() {
    CPackageList* pList = s_pPkgList.load(std::memory_order_acquire);
    if (pList) return pList;
    CScopedLock lock(PkgListLock());
    pList = s_pPkgList.load(std::memory_order_relaxed);
    if (!pList) {
        pList = new CPackageList;
        s_pPkgList.store(pList, std::memory_order_release);  // stored whole, once built
    }
    return pList;
}

CPackageList* PeekPkgList() { return s_pPkgList.load(std::memory_order_acquire); }

namespace {
// Lookups never read the catalogue itself: it can go at once. Under
// PkgListLock.
void DestroyPkgList() { delete s_pPkgList.exchange(nullptr, std::memory_order_acq_rel); }
}  // namespace

void ReleasePkgList() {
    // The answers outlive the catalogue a load built them from.
    if (!s_pPkgList.load(std::memory_order_acquire) && !AnswersPublished()) return;
    CScopedLock lock(PkgListLock());
    PublishAnswers(nullptr);
    DestroyPkgList();
}

int PublishPkgAnswers() {
    CScopedLock lock(PkgListLock());
    std::unique_ptr<const CPackageAnswers> pAnswers;
    try {
        pAnswers = std::make_unique<const CPackageAnswers>(*GetPkgList());
    } catch (...) {
        // No answers rather than those of another catalogue; without this
        // line every lookup answered 0 and nothing said why.
        LOG_PRINT(Error, "PublishPkgAnswers Exception: no answers published.");
        PublishAnswers(nullptr);
        return 0;
    }
    PublishAnswers(std::move(pAnswers));
    s_dwPublishCount.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int PublishRefreshedAnswers(std::unique_ptr<const CPackageAnswers> pAnswers) {
    CScopedLock lock(PkgListLock());
    if (s_bUnloading.load(std::memory_order_relaxed)) return 0;  // freed here, never published
    PublishAnswers(std::move(pAnswers));
    s_dwPublishCount.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

bool IsModuleUnloading() { return s_bUnloading.load(std::memory_order_acquire); }

uint32_t GetPublishCount() { return s_dwPublishCount.load(std::memory_order_relaxed); }

OS_EXPORT void Reset() { ForceFreshCopies(); }

extern "C" OS_EXPORT int GetPkgFullPath(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) {
    if (!pszBuf) return 0;  // nothing to write into: no answer, nothing touched
    const CAnswersLookup lookup;  // counted in until the return: a withdrawal waits for it
    const CPackageAnswers* pAnswers = lookup.Get();
    return pAnswers ? pAnswers->Answer(dwPkgId, pszBuf, dwBufLen) : 0;
}

int InitPkgList() {
    const std::string strDir = GetClientViewDir();
    if (strDir.empty()) return 0;
    return InitPkgListFrom(strDir);
}

extern "C" OS_EXPORT int RefreshPkgList(void) { return RefreshPkgListNow(); }

int InitPkgListFrom(const std::string& strDir) {
    const std::string strMenu = PkgListPath(strDir, EPkgList::Menu);
    const std::string strMenuEx = PkgListPath(strDir, EPkgList::Extension);
    const std::string strStore = PkgListPath(strDir, EPkgList::Store);
    // Looked at before they are read: a list that changes during the load
    // then shows as changed to the next refresh.
    SFileStamp aStamps[PKG_LIST_COUNT];
    for (EPkgList eList : PKG_LISTS) aStamps[PkgListSlot(eList)] = OsGetFileStamp(PkgListPath(strDir, eList).c_str());
    GetPkgList()->SetAnswersOnly(true);  // let go once its answers are built: nothing else is read of it
    const int nResult = GetPkgList()->LoadPkgList(strMenu.c_str(), strMenuEx.c_str(), strStore.c_str());
    NoteLoadedLists(strDir, aStamps, *GetPkgList());  // before PkgListLock: a refresh takes the two the other way
    CScopedLock lock(PkgListLock());
    s_bUnloading.store(false, std::memory_order_release);  // loaded again: refreshes may publish
    PublishPkgAnswers();
    DestroyPkgList();
    return nResult;
}

extern "C" int OS_STDCALL DllMain(void* /*hModule*/, uint32_t dwReason, void* pReserved) {
    try {
        if (dwReason == OS_PROCESS_ATTACH) {
            s_bUnloading.store(false, std::memory_order_release);
            ResetDeletedListAttributes();
            InitPkgList();
        } else if (dwReason == OS_PROCESS_DETACH && !pReserved) {
            // A reserved argument means the process is ending: its other
            // threads are gone, possibly in the middle of the heap, and its
            // memory goes with it. Free nothing then.
            {
                CScopedLock lock(PkgListLock());  // a refresh publishing now finishes first
                s_bUnloading.store(true, std::memory_order_release);
            }
            ReleasePkgList();
            ReleaseRefreshState();
            ReleaseCopyFreshness();
            CLogger::ReleaseAtUnload();  // after the last line: the daily file, the channel
            OsReleaseModuleRuntime();
        }
    } catch (...) {  // the module always loads; nothing may cross the entry
    }
    return 1;
}
