/*
 * Lists processes and reads executable paths over /proc. Once a list has been set through
 * OsSetProcessList, each entry point hands the question to the osprocess functions instead. A
 * snapshot is opened either for processes or for one process's module path. Every open calls Close
 * first, so the two modes never mix, and the First and Next calls check the mode, setting an
 * invalid-handle error when it does not match. Process mode reads all of /proc at open and hands
 * out that sorted copy, so later calls see no newer processes.
 */
#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// A process's executable file name is the base name of /proc/PID/exe, and its
// full path that link's target in backslash form. A process whose link cannot
// be read (another user's, a kernel thread) has no name and is left out: its
// process name (comm) is whatever the process set, "HalvexView.exe" included.
// Processes are walked in ascending id order.

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsProcess.h"
#include "platform/OsProcessSupplied.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsFileSysPosix.h"
#include "platform/posix/OsPosix.h"

namespace {
// Held behind m_pState: in process mode the sorted entries and the index of the next one to hand
// out; in module mode only the id whose path FirstModule reads, bModules telling the two apart.
struct SSnapshotState {
    std::vector<SProcessEntry> vecProcesses;
    size_t nNext = 0;
    uint32_t dwModulePid = 0;
    bool bModules = false;
};

bool ReadExeLink(uint32_t dwPid, std::string& strTarget) {
    char szLink[64], szTarget[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/%u/exe", dwPid);
    // readlink does not terminate its result, hence one byte kept back; n <= 0 covers both failure
    // and an empty target.
    const ssize_t n = readlink(szLink, szTarget, sizeof(szTarget) - 1);
    if (n <= 0) return false;
    szTarget[n] = 0;
    strTarget = szTarget;
    // A replaced executable reads "path (deleted)"; the name is still its own.
    const std::string strDeleted = " (deleted)";
    // "/usr/bin/app (deleted)" becomes "/usr/bin/app"; a target that is only " (deleted)" is kept,
    // since the size must be strictly greater.
    if (strTarget.size() > strDeleted.size() &&
        strTarget.compare(strTarget.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0)
        strTarget.resize(strTarget.size() - strDeleted.size());
    return true;
}

// The whole executable path in backslash form, or 0 (buffer untouched) when
// the link cannot be read or the path does not fit.
int ReadExePath(uint32_t dwPid, char* pszPath, uint32_t dwSize) {
    std::string strTarget;
    if (!ReadExeLink(dwPid, strTarget)) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    const std::string strPath = OsFromNativePath(strTarget);
    // The terminator needs room too: a 10-character path needs dwSize of at least 11.
    if (strPath.size() >= dwSize) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(pszPath, strPath.c_str(), strPath.size() + 1);
    return 1;
}

// Copies at most dwSize - 1 characters and always terminates: "bash" into 4 bytes gives "bas";
// with dwSize 0 nothing is written.
void CopyCut(char* pszDest, uint32_t dwSize, const std::string& str) {
    if (dwSize == 0) return;
    const size_t n = std::min<size_t>(str.size(), dwSize - 1);
    memcpy(pszDest, str.data(), n);
    pszDest[n] = 0;
}
}  // namespace

CProcessSnapshot::~CProcessSnapshot() { Close(); }

void CProcessSnapshot::Close() {
    delete static_cast<SSnapshotState*>(m_pState);
    m_pState = nullptr;
    // Clearing both flags makes the next open decide the mode afresh; deleting null does nothing,
    // so Close may be repeated.
    m_bSupplied = m_bSuppliedModules = false;
}

int CProcessSnapshot::OpenProcesses() {
    Close();
    if (osprocess::SuppliedList()) {
        m_bSupplied = true;
        m_nSuppliedNext = 0;
        return 1;
    }
    const ossys::DirPtr pDir(opendir("/proc"));
    if (!pDir) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    std::unique_ptr<SSnapshotState> pState(new SSnapshotState);
    while (const dirent* pEntry = readdir(pDir.get())) {
        char* pEnd = nullptr;
        const unsigned long ulPid = strtoul(pEntry->d_name, &pEnd, 10);
        // Only all-digit names are processes: "self" leaves pEnd at the start, "12ab" leaves it
        // short of the end.
        if (pEnd == pEntry->d_name || *pEnd) continue;
        SProcessEntry entry{};
        entry.dwProcessId = uint32_t(ulPid);
        std::string strName;
        // A process whose link cannot be read is dropped, not given an empty name.
        if (!ReadExeLink(entry.dwProcessId, strName)) continue;
        // With no slash rfind gives npos, and npos + 1 wraps to 0, keeping the whole target.
        strName = strName.substr(strName.rfind('/') + 1);
        CopyCut(entry.szExeFile, sizeof(entry.szExeFile), strName);
        pState->vecProcesses.push_back(entry);
    }
    // readdir gives no order, hence the sort by id.
    std::sort(pState->vecProcesses.begin(), pState->vecProcesses.end(),
              [](const SProcessEntry& a, const SProcessEntry& b) { return a.dwProcessId < b.dwProcessId; });
    // Ownership passes to the snapshot only once the scan is complete.
    m_pState = pState.release();
    return 1;
}

int CProcessSnapshot::FirstProcess(SProcessEntry& entry) {
    // With a supplied module snapshot open, this falls through to the /proc state, which is null,
    // giving an invalid-handle error.
    if (m_bSupplied && !m_bSuppliedModules) {
        m_nSuppliedNext = 0;
        return osprocess::NextSupplied(m_nSuppliedNext, entry);
    }
    auto* pState = static_cast<SSnapshotState*>(m_pState);
    if (!pState || pState->bModules) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    // Rewinding restarts the saved list without reading /proc again.
    pState->nNext = 0;
    return NextProcess(entry);
}

int CProcessSnapshot::NextProcess(SProcessEntry& entry) {
    if (m_bSupplied && !m_bSuppliedModules) return osprocess::NextSupplied(m_nSuppliedNext, entry);
    auto* pState = static_cast<SSnapshotState*>(m_pState);
    if (!pState || pState->bModules || pState->nNext >= pState->vecProcesses.size()) {
        // Past the end means no more entries; no state at all means nothing is open.
        OsSetLastError(pState ? OS_ERROR_NO_MORE_FILES : OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    entry = pState->vecProcesses[pState->nNext++];
    return 1;
}

int CProcessSnapshot::OpenModules(uint32_t dwProcessId) {
    Close();
    // A nonzero code from the fault point becomes this call's error before any other work.
    if (const uint32_t dwError = OsFaultPoint(EOsCall::ModuleSnapshot, nullptr, dwProcessId)) {
        OsSetLastError(dwError);
        return 0;
    }
    if (osprocess::SuppliedList()) {
        const SListedProcess* p = osprocess::FindSupplied(dwProcessId);
        if (!p || p->strPath.empty()) {
            OsSetLastError(p ? p->dwPathError : OS_ERROR_INVALID_PARAMETER);
            return 0;
        }
        m_bSupplied = m_bSuppliedModules = true;
        m_dwSuppliedPid = dwProcessId;
        return 1;
    }
    char szDir[64];
    snprintf(szDir, sizeof(szDir), "/proc/%u", dwProcessId);
    // A missing /proc entry reports invalid parameter; an unreadable link reports the errno
    // mapping instead.
    if (access(szDir, F_OK) != 0) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string strTarget;
    if (!ReadExeLink(dwProcessId, strTarget)) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // Only the id is kept; FirstModule reads the link again, so the result can fail if the process
    // ends in between.
    auto* pState = new SSnapshotState;
    pState->bModules = true;
    pState->dwModulePid = dwProcessId;
    m_pState = pState;
    return 1;
}

int CProcessSnapshot::FirstModule(char* pszPath, uint32_t dwSize) {
    if (m_bSuppliedModules) return osprocess::SuppliedPath(m_dwSuppliedPid, pszPath, dwSize);
    auto* pState = static_cast<SSnapshotState*>(m_pState);
    if (!pState || !pState->bModules) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    // The executable path is the only module this reports.
    return ReadExePath(pState->dwModulePid, pszPath, dwSize);
}

int OsGetProcessImagePath(uint32_t dwProcessId, char* pszPath, uint32_t dwSize) {
    if (const uint32_t dwError = OsFaultPoint(EOsCall::ProcessImage, nullptr, dwProcessId)) {
        OsSetLastError(dwError);
        return 0;
    }
    if (osprocess::SuppliedList()) return osprocess::SuppliedPath(dwProcessId, pszPath, dwSize);
    return ReadExePath(dwProcessId, pszPath, dwSize);
}

// Null sends every call back to /proc.
void OsSetProcessList(const std::vector<SListedProcess>* pList) { osprocess::SuppliedList() = pList; }

namespace {
// Accounts below this id are the system's own (Debian's first ordinary user
// gets 1000): daemons and services, which no ordinary user can run as.
constexpr uid_t FIRST_ORDINARY_UID = 1000;

std::string UserIdText(uid_t uid) { return "uid " + std::to_string(uid); }
}  // namespace

int OsGetProcessOwner(uint32_t dwProcessId, SProcessOwner& owner, bool bWithName) {
    owner = SProcessOwner();
    if (osprocess::SuppliedList()) return osprocess::SuppliedOwner(dwProcessId, owner);
    char szDir[64];
    snprintf(szDir, sizeof(szDir), "/proc/%u", dwProcessId);
    struct stat st {};
    // The real user of a process owns its /proc entry; a set-user-id program
    // does not make it anyone else's.
    if (stat(szDir, &st) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // Tested in this order, so the caller's own processes count as CurrentUser even for root; seen
    // by a non-root user, uid 0 is Privileged and uid 1001 OtherUser.
    owner.kind = st.st_uid == geteuid()          ? EProcessOwner::CurrentUser
                 : st.st_uid < FIRST_ORDINARY_UID ? EProcessOwner::Privileged
                                                  : EProcessOwner::OtherUser;
    // Without bWithName the user database is not consulted and only "uid N" is given.
    owner.strName = bWithName ? OsUserText(st.st_uid) : UserIdText(st.st_uid);
    return 1;
}

std::string OsUserText(uid_t uid) {
    char szBuf[4096];
    passwd pw{};
    passwd* pFound = nullptr;
    // Any lookup failure or missing entry falls back to the bare "uid N" text.
    if (getpwuid_r(uid, &pw, szBuf, sizeof(szBuf), &pFound) == 0 && pFound && pFound->pw_name)
        return std::string(pFound->pw_name) + " (" + UserIdText(uid) + ")";
    return UserIdText(uid);
}
