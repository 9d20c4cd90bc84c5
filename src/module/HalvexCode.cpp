#include "HalvexCode.h"

#include <cstring>
#include <memory>

#include "../catalogue/RightFile.h"
#include "../catalogue/packagelist.h"
#include "../log/Logger.h"
#include "../platform/AnsiText.h"
#include "../platform/OsFile.h"
#include "../platform/OsProcess.h"
#include "../platform/OsSync.h"
#include "../platform/OsSystem.h"

namespace {
constexpr const char* CLIENT_VIEW_EXE = "HalvexView.exe";

// Serialises creation and destruction of the catalogue; lookups use the map's own lock.
CCriticalSection s_csPkgList;
std::atomic<CPackageList*> s_pPkgList{nullptr};

// Never loaded or read: its construction resets the deleted-package list's
// attributes once as the module starts.
CPackageList s_PkgListAtStart;

}  // namespace

CPackageList* GetPkgList() {
    CPackageList* pList = s_pPkgList.load(std::memory_order_acquire);
    if (pList) return pList;
    CScopedLock lock(s_csPkgList);
    pList = s_pPkgList.load(std::memory_order_relaxed);
    if (!pList) {
        pList = new CPackageList;
        s_pPkgList.store(pList, std::memory_order_release);  // stored whole, once built
    }
    return pList;
}

void ReleasePkgList() {
    if (!s_pPkgList.load(std::memory_order_acquire)) return;
    CScopedLock lock(s_csPkgList);
    delete s_pPkgList.exchange(nullptr);
}

OS_EXPORT void Reset() { ForceFreshCopies(); }

extern "C" OS_EXPORT int GetPkgFullPath(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) {
    if (!pszBuf) return 0;  // nothing to write into: no answer, nothing touched
    try {
        // Only the chosen path leaves the lock: a whole record copy costs its
        // byte-field and text allocations on every lookup.
        std::string strPath;
        if (!GetPkgList()->FindPath(dwPkgId, strPath)) return 0;
        if (dwBufLen == 0 || strPath.size() > dwBufLen - 1) return 0;
        memcpy(pszBuf, strPath.data(), strPath.size());
        pszBuf[strPath.size()] = 0;
        return 1;
    } catch (...) {  // out of memory: no answer rather than an exception into the host
        return 0;
    }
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
    return GetPkgList()->LoadPkgList(strMenu.c_str(), strMenuEx.c_str(), strStore.c_str());
}

extern "C" int OS_STDCALL DllMain(void* /*hModule*/, uint32_t dwReason, void* /*pReserved*/) {
    try {
        if (dwReason == OS_PROCESS_ATTACH)
            InitPkgList();
        else if (dwReason == OS_PROCESS_DETACH)
            ReleasePkgList();
    } catch (...) {  // the module always loads; nothing may cross the entry
    }
    return 1;
}
