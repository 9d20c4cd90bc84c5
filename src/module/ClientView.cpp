#include "module/ClientView.h"

#include <algorithm>

#include "log/Logger.h"
#include "platform/AnsiText.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

namespace {

// GetProcessModulePath without its log lines, for a listing that tools run
// too: dwError says why the path was not read, bListTaken whether the module
// list opened (and its first entry failed) or not.
int ReadProcessModulePath(char* pszBuffer, uint32_t dwProcessId, uint32_t& dwError, bool& bListTaken) {
    CProcessSnapshot snapshot;
    bListTaken = false;
    if (!snapshot.OpenModules(dwProcessId)) {
        dwError = OsGetLastError();
        // A 32-bit host cannot list a 64-bit process's modules (a partial
        // copy); the system still names the process's image.
        if (OsGetProcessImagePath(dwProcessId, pszBuffer, OS_MAX_PATH)) return 1;
        // A path too long for the buffer is the reason worth telling, not
        // the snapshot's refusal before it.
        if (OsGetLastError() == OS_ERROR_INSUFFICIENT_BUFFER) dwError = OS_ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    bListTaken = true;
    if (!snapshot.FirstModule(pszBuffer, OS_MAX_PATH)) dwError = OsGetLastError();
    return 1;
}

EViewReason ReasonOfOwner(EProcessOwner kind) {
    switch (kind) {
        case EProcessOwner::CurrentUser: return EViewReason::OwnUser;
        case EProcessOwner::Privileged: return EViewReason::Privileged;
        default: return EViewReason::OtherUser;
    }
}

bool IsTakeable(EViewReason reason) { return reason <= EViewReason::OtherUser; }
}  // namespace

const char* ViewReasonText(EViewReason reason) {
    switch (reason) {
        case EViewReason::OwnUser: return "own user";
        case EViewReason::Privileged: return "privileged";
        case EViewReason::OtherUser: return "another user's";
        case EViewReason::PathTooLong: return "path too long";
        case EViewReason::Unreadable: return "unreadable";
    }
    return "unreadable";
}

int GetProcessModulePath(char* pszBuffer, uint32_t dwProcessId) {
    uint32_t dwError = 0;
    bool bListTaken = false;
    const int nResult = ReadProcessModulePath(pszBuffer, dwProcessId, dwError, bListTaken);
    if (!nResult)
        LOG_PRINT(Trace, "Create process(Process Id:%d) snapshot error.Error code:%d", int(dwProcessId), int(dwError));
    else if (bListTaken && dwError)
        LOG_PRINT(Trace, "Get process(Process Id:%d) first module error.Error code:%d", int(dwProcessId),
                  int(dwError));
    return nResult;
}

SClientViewChoice ListClientViews(bool bOwnerNames) {
    SClientViewChoice choice;
    CProcessSnapshot snapshot;
    if (!snapshot.OpenProcesses()) {
        choice.nSnapshot = 0;
        choice.dwSnapshotError = OsGetLastError();
        return choice;
    }
    SProcessEntry entry{};
    for (int bMore = snapshot.FirstProcess(entry); bMore; bMore = snapshot.NextProcess(entry)) {
        if (!EqualNoCaseMb(entry.szExeFile, CLIENT_VIEW_EXE)) continue;
        SClientViewCandidate candidate;
        candidate.dwProcessId = entry.dwProcessId;
        char szPath[OS_MAX_PATH] = {};
        // Every match is looked at: one that cannot be opened (another
        // user's client view) used to end the search and hide this user's
        // own, and the first readable one used to win whoever ran it.
        if (ReadProcessModulePath(szPath, entry.dwProcessId, candidate.dwError, candidate.bModuleListTaken) &&
            szPath[0]) {
            candidate.strPath = szPath;
            candidate.dwError = 0;
            OsGetProcessOwner(entry.dwProcessId, candidate.owner, bOwnerNames);
            candidate.reason = ReasonOfOwner(candidate.owner.kind);
        } else {
            candidate.reason = candidate.dwError == OS_ERROR_INSUFFICIENT_BUFFER ? EViewReason::PathTooLong
                                                                                 : EViewReason::Unreadable;
        }
        choice.vecCandidates.push_back(candidate);
    }
    std::stable_sort(choice.vecCandidates.begin(), choice.vecCandidates.end(),
                     [](const SClientViewCandidate& a, const SClientViewCandidate& b) { return a.reason < b.reason; });
    if (!choice.vecCandidates.empty() && IsTakeable(choice.vecCandidates[0].reason)) choice.nChosen = 0;
    return choice;
}

std::string EnumProcessName() {
    const SClientViewChoice choice = ListClientViews(false);
    if (!choice.nSnapshot) {
        LOG_PRINT(Error, "EnumProcessName CreateToolhelp32Snapshot failed error=%ld.", long(choice.dwSnapshotError));
        return std::string();
    }
    for (const SClientViewCandidate& c : choice.vecCandidates) {
        if (IsTakeable(c.reason)) continue;
        if (c.bModuleListTaken)
            LOG_PRINT(Trace, "Get process(Process Id:%d) first module error.Error code:%d", int(c.dwProcessId),
                      int(c.dwError));
        else
            LOG_PRINT(Trace, "Create process(Process Id:%d) snapshot error.Error code:%d", int(c.dwProcessId),
                      int(c.dwError));
    }
    if (choice.nChosen < 0) return std::string();
    const SClientViewCandidate& chosen = choice.vecCandidates[size_t(choice.nChosen)];
    if (chosen.reason == EViewReason::OtherUser) {
        // Named only now: the lookup may be slow, and only this line needs it.
        SProcessOwner named;
        const std::string strOwner = OsGetProcessOwner(chosen.dwProcessId, named, true) && !named.strName.empty()
                                         ? named.strName
                                         : std::string("unknown");
        LOG_PRINT(Warning, "EnumProcessName %s(Process Id:%u) of user %s taken: none runs as this user or a service.",
                  CLIENT_VIEW_EXE, chosen.dwProcessId, strOwner.c_str());
    }
    return chosen.strPath;
}

std::string GetClientViewDir() { return ClientViewDirOf(EnumProcessName()); }

std::string ClientViewDirOf(const std::string& strExePath) {
    const char* pszSlash = FindLastCharMb(strExePath.c_str(), '\\');
    return pszSlash ? std::string(strExePath.c_str(), pszSlash) : std::string();
}

std::string ClientViewDataDir(const std::string& strViewDir) { return strViewDir + "\\data"; }

std::string PkgListPathIn(const std::string& strDataDir, EPkgList list) {
    return strDataDir + "\\" + PkgListFileName(list);
}
