#include "module/ClientView.h"

#include "log/Logger.h"
#include "platform/AnsiText.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

namespace {
constexpr const char* CLIENT_VIEW_EXE = "HalvexView.exe";
}  // namespace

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
