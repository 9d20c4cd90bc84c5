#include "HalvexCode.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../catalogue/RightFile.h"
#include "../catalogue/packagelist.h"
#include "../log/Logger.h"
#include "../platform/AnsiText.h"
#include "../platform/NeverDestroyed.h"
#include "../platform/OsFile.h"
#include "../platform/OsLibrary.h"
#include "../platform/OsProcess.h"
#include "../platform/OsSync.h"
#include "../platform/OsSystem.h"

namespace {
constexpr const char* CLIENT_VIEW_EXE = "HalvexView.exe";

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

// Never loaded or read: its construction resets the deleted-package list's
// attributes once as the module starts. Built by the attach before anything
// else, destroyed after the detach.
void ResetDeletedListAtStart() { static CPackageList s_PkgListAtStart; }

// The answers GetPkgFullPath gives, taken from the catalogue once its load is
// complete and never changed afterwards, so lookups read them without any
// lock: an open-addressing table keyed by id, at most half full, over one
// block of answer texts.
class CPathAnswers {
public:
    explicit CPathAnswers(CPackageList& list);
    CPathAnswers(const CPathAnswers&) = delete;
    CPathAnswers& operator=(const CPathAnswers&) = delete;

    int Answer(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) const;

private:
    struct SSlot {
        uint32_t dwId;
        uint32_t dwUsed;
        uint32_t dwOffset;  // into m_strText
        uint32_t dwLength;
    };
    uint32_t Home(uint32_t dwPkgId) const { return (dwPkgId * 0x9E3779B1u) >> m_nShift; }

    std::vector<SSlot> m_vecSlots;  // a power of two of them
    uint32_t m_dwMask = 0;
    unsigned m_nShift = 0;
    std::string m_strText;
};

CPathAnswers::CPathAnswers(CPackageList& list) {
    struct SEntry {
        uint32_t dwId, dwOffset, dwLength;
    };
    std::vector<SEntry> vecEntries;
    list.ForEachInfo([&](const SPackageInfo& info) {
        const CByteField* pField = AnswerField(info);
        if (!pField) return;
        const uint32_t dwLength = FieldTextLength(*pField);
        if (m_strText.size() + dwLength > UINT32_MAX) throw std::length_error("answer texts");
        vecEntries.push_back({info.PkgId, uint32_t(m_strText.size()), dwLength});
        m_strText.append(reinterpret_cast<const char*>(pField->GetData()), dwLength);
    });
    unsigned nBits = 4;
    while ((size_t(1) << nBits) < vecEntries.size() * 2) ++nBits;
    m_vecSlots.assign(size_t(1) << nBits, SSlot{0, 0, 0, 0});
    m_dwMask = uint32_t(m_vecSlots.size() - 1);
    m_nShift = 32 - nBits;
    for (const SEntry& entry : vecEntries) {  // ids are unique: the catalogue is keyed by them
        uint32_t i = Home(entry.dwId);
        while (m_vecSlots[i].dwUsed) i = (i + 1) & m_dwMask;
        m_vecSlots[i] = SSlot{entry.dwId, 1, entry.dwOffset, entry.dwLength};
    }
}

int CPathAnswers::Answer(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) const {
    for (uint32_t i = Home(dwPkgId);; i = (i + 1) & m_dwMask) {
        const SSlot& slot = m_vecSlots[i];
        if (!slot.dwUsed) return 0;
        if (slot.dwId != dwPkgId) continue;
        if (dwBufLen == 0 || slot.dwLength > dwBufLen - 1) return 0;
        memcpy(pszBuf, m_strText.data() + slot.dwOffset, slot.dwLength);
        pszBuf[slot.dwLength] = 0;
        return 1;
    }
}

std::atomic<const CPathAnswers*> s_pAnswers{nullptr};

// Lookups in progress, counted on one of several cache lines so that threads
// asking at the same time do not all write one counter. A withdrawal of the
// answers waits for these counts instead of a lock that every lookup would
// have to take.
struct alignas(64) SLookupCount {
    std::atomic<uint32_t> nInside{0};
};
constexpr unsigned LOOKUP_COUNT_BITS = 6;
SLookupCount s_aLookups[1u << LOOKUP_COUNT_BITS];

class CLookupScope {
public:
    // Sequentially consistent, as the caller's following load of the answers
    // is: a withdrawal either sees this count or this lookup sees the answers
    // gone.
    CLookupScope() : m_count(CountOfThisThread()) { m_count.nInside.fetch_add(1); }
    ~CLookupScope() { m_count.nInside.fetch_sub(1, std::memory_order_release); }
    CLookupScope(const CLookupScope&) = delete;
    CLookupScope& operator=(const CLookupScope&) = delete;

private:
    // Threads' stacks lie at least 64 KiB apart, so the stack's address picks
    // a counter for the thread without asking the system who it is.
    static SLookupCount& CountOfThisThread() {
        const volatile unsigned char bHere = 0;
        const auto dwStack = uint32_t(reinterpret_cast<uintptr_t>(&bHere) >> 16);
        return s_aLookups[(dwStack * 0x9E3779B1u) >> (32 - LOOKUP_COUNT_BITS)];
    }

    SLookupCount& m_count;
};

// Waits until every lookup that began before the caller withdrew the answers
// has returned. A count seen at zero once is done with: lookups that start
// later find the answers gone. Bounded (about a quarter of a second): a thread
// suspended inside a lookup, or one killed there, must not hold the unload.
bool WaitForLookups() {
    constexpr unsigned COUNTS = 1u << LOOKUP_COUNT_BITS;
    constexpr unsigned SPIN_ROUNDS = 8, SLEEP_ROUNDS = 250;
    bool abDone[COUNTS] = {};
    for (unsigned nRound = 0; nRound < SPIN_ROUNDS + SLEEP_ROUNDS; ++nRound) {
        bool bAllDone = true;
        for (unsigned i = 0; i < COUNTS; ++i) {
            if (!abDone[i]) abDone[i] = s_aLookups[i].nInside.load() == 0;
            bAllDone = bAllDone && abDone[i];
        }
        if (bAllDone) return true;
        OsSleep(nRound < SPIN_ROUNDS ? 0 : 1);
    }
    return false;
}

// Frees withdrawn answers once no lookup can still be reading them; if one
// may be, they stay allocated, which is the only safe choice left.
void RetireAnswers(const CPathAnswers* pAnswers) {
    if (pAnswers && WaitForLookups()) delete pAnswers;
}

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

void ReleasePkgList() {
    if (!s_pPkgList.load(std::memory_order_acquire) && !s_pAnswers.load()) return;
    CScopedLock lock(PkgListLock());
    RetireAnswers(s_pAnswers.exchange(nullptr));
    // Lookups never read the catalogue itself: it can go at once.
    delete s_pPkgList.exchange(nullptr);
}

int PublishPkgAnswers() {
    CScopedLock lock(PkgListLock());
    const CPathAnswers* pAnswers = nullptr;
    try {
        pAnswers = new CPathAnswers(*GetPkgList());
    } catch (...) {  // out of memory: no answers rather than answers of another catalogue
        RetireAnswers(s_pAnswers.exchange(nullptr));
        return 0;
    }
    RetireAnswers(s_pAnswers.exchange(pAnswers));
    return 1;
}

OS_EXPORT void Reset() { ForceFreshCopies(); }

extern "C" OS_EXPORT int GetPkgFullPath(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) {
    if (!pszBuf) return 0;  // nothing to write into: no answer, nothing touched
    const CLookupScope scope;
    const CPathAnswers* pAnswers = s_pAnswers.load();
    return pAnswers ? pAnswers->Answer(dwPkgId, pszBuf, dwBufLen) : 0;
}

int GetProcessModulePath(char* pszBuffer, uint32_t dwProcessId) {
    CProcessSnapshot snapshot;
    if (!snapshot.OpenModules(dwProcessId)) {
        const uint32_t dwError = OsGetLastError();
        // A 32-bit host cannot list a 64-bit process's modules (a partial
        // copy); the system still names the process's image.
        if (OsGetProcessImagePath(dwProcessId, pszBuffer, OS_MAX_PATH)) return 1;
        LOG_PRINT(Trace, "Create process(Process Id:%d) snapshot error.Error code:%d", int(dwProcessId), int(dwError));
        return 0;
    }
    if (!snapshot.FirstModule(pszBuffer, OS_MAX_PATH)) {
        const uint32_t dwError = OsGetLastError();
        LOG_PRINT(Trace, "Get process(Process Id:%d) first module error.Error code:%d", int(dwProcessId),
                  int(dwError));
    }
    return 1;
}

std::string EnumProcessName() {
    CProcessSnapshot snapshot;
    if (!snapshot.OpenProcesses()) {
        const uint32_t dwError = OsGetLastError();
        LOG_PRINT(Error, "EnumProcessName CreateToolhelp32Snapshot failed error=%ld.", long(dwError));
        return std::string();
    }
    std::string strResult;
    SProcessEntry entry{};
    for (int bMore = snapshot.FirstProcess(entry); bMore; bMore = snapshot.NextProcess(entry)) {
        if (!EqualNoCaseMb(entry.szExeFile, CLIENT_VIEW_EXE)) continue;
        char szPath[OS_MAX_PATH] = {};
        // The first match whose path can be read counts: one that cannot be
        // opened (another user's client view) used to end the search and
        // hide this user's own.
        if (GetProcessModulePath(szPath, entry.dwProcessId) && szPath[0]) {
            strResult = szPath;
            break;
        }
    }
    return strResult;
}

std::string GetClientViewDir() {
    const std::string strPath = EnumProcessName();
    if (strPath.empty()) return std::string();
    const char* pszSlash = FindLastCharMb(strPath.c_str(), '\\');
    if (!pszSlash) return std::string();
    return std::string(strPath.c_str(), pszSlash);
}

int InitPkgList() {
    const std::string strDir = GetClientViewDir();
    if (strDir.empty()) return 0;
    const std::string strMenu = strDir + "\\data\\PkgMenuList.dat";
    const std::string strMenuEx = strDir + "\\data\\PkgMenuListEx.dat";
    const std::string strStore = strDir + "\\data\\PkgStoreList.dat";
    const int nResult = GetPkgList()->LoadPkgList(strMenu.c_str(), strMenuEx.c_str(), strStore.c_str());
    PublishPkgAnswers();
    return nResult;
}

extern "C" int OS_STDCALL DllMain(void* /*hModule*/, uint32_t dwReason, void* pReserved) {
    try {
        if (dwReason == OS_PROCESS_ATTACH) {
            ResetDeletedListAtStart();
            InitPkgList();
        } else if (dwReason == OS_PROCESS_DETACH && !pReserved) {
            // A reserved argument means the process is ending: its other
            // threads are gone, possibly in the middle of the heap, and its
            // memory goes with it. Free nothing then.
            ReleasePkgList();
            CLogger::ReleaseAtUnload();  // after the last line: the daily file, the channel
            OsReleaseModuleRuntime();
        }
    } catch (...) {  // the module always loads; nothing may cross the entry
    }
    return 1;
}
