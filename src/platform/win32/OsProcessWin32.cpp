/*
 * CProcessSnapshot walks the system's processes, or one process's modules, through a Toolhelp
 * snapshot whose handle sits in m_pState. When OsSetProcessList has supplied a list, it walks that
 * list instead, with m_nSuppliedNext as the cursor and m_dwSuppliedPid for modules. An Open call
 * must come before First and Next, and each Open discards the previous state. The free functions
 * return a process's image path and owner, also answering from the supplied list when one is set.
 */
#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <sddl.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/OsProcess.h"
#include "platform/OsProcessSupplied.h"
#include "platform/OsSystem.h"

// The snapshot handle is kept in m_pState.
static HANDLE Snap(void* p) { return static_cast<HANDLE>(p); }

CProcessSnapshot::~CProcessSnapshot() { Close(); }

void CProcessSnapshot::Close() {
    if (m_pState) CloseHandle(Snap(m_pState));
    m_pState = nullptr;
    // Both flags are cleared so the next open decides the mode afresh.
    m_bSupplied = m_bSuppliedModules = false;
}

int CProcessSnapshot::OpenProcesses() {
    Close();
    // With a supplied list, no snapshot is taken and m_pState stays null.
    if (osprocess::SuppliedList()) {
        m_bSupplied = true;
        m_nSuppliedNext = 0;
        return 1;
    }
    const HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (h == INVALID_HANDLE_VALUE) return 0;
    m_pState = h;
    return 1;
}

static void Copy(SProcessEntry& entry, const PROCESSENTRY32& pe) {
    entry.dwProcessId = pe.th32ProcessID;
    static_assert(sizeof(entry.szExeFile) == sizeof(pe.szExeFile), "entry size");
    memcpy(entry.szExeFile, pe.szExeFile, sizeof(entry.szExeFile));
    // The copy can include unterminated bytes, so the last byte is forced to 0.
    entry.szExeFile[sizeof(entry.szExeFile) - 1] = 0;
}

int CProcessSnapshot::FirstProcess(SProcessEntry& entry) {
    // After OpenModules on a supplied list, this falls through to the snapshot path, which returns
    // 0 because m_pState is null.
    if (m_bSupplied && !m_bSuppliedModules) {
        m_nSuppliedNext = 0;
        return osprocess::NextSupplied(m_nSuppliedNext, entry);
    }
    PROCESSENTRY32 pe;
    // The system checks dwSize before filling the entry.
    pe.dwSize = sizeof(pe);
    if (!m_pState || !Process32First(Snap(m_pState), &pe)) return 0;
    Copy(entry, pe);
    return 1;
}

int CProcessSnapshot::NextProcess(SProcessEntry& entry) {
    if (m_bSupplied && !m_bSuppliedModules) return osprocess::NextSupplied(m_nSuppliedNext, entry);
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    if (!m_pState || !Process32Next(Snap(m_pState), &pe)) return 0;
    Copy(entry, pe);
    return 1;
}

int CProcessSnapshot::OpenModules(uint32_t dwProcessId) {
    Close();
    // A nonzero code from OsFaultPoint fails the open with that code before any snapshot is taken.
    if (const uint32_t dwError = OsFaultPoint(EOsCall::ModuleSnapshot, nullptr, dwProcessId)) {
        SetLastError(dwError);
        return 0;
    }
    if (osprocess::SuppliedList()) {
        const SListedProcess* p = osprocess::FindSupplied(dwProcessId);
        if (!p || p->strPath.empty()) {
            // A listed process with no path fails with its recorded dwPathError; an unlisted pid
            // fails with ERROR_INVALID_PARAMETER.
            SetLastError(p ? p->dwPathError : ERROR_INVALID_PARAMETER);
            return 0;
        }
        m_bSupplied = m_bSuppliedModules = true;
        m_dwSuppliedPid = dwProcessId;
        return 1;
    }
    const HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, dwProcessId);
    if (h == INVALID_HANDLE_VALUE) return 0;
    m_pState = h;
    return 1;
}

int CProcessSnapshot::FirstModule(char* pszPath, uint32_t dwSize) {
    if (m_bSuppliedModules) return osprocess::SuppliedPath(m_dwSuppliedPid, pszPath, dwSize);
    MODULEENTRY32 me;
    me.dwSize = sizeof(me);
    if (!m_pState || !Module32First(Snap(m_pState), &me)) return 0;
    const size_t nLen = strnlen(me.szExePath, sizeof(me.szExePath));
    // The system cuts a longer path to fit its entry, so a path that fills
    // the entry cannot be told from a cut one (a path of exactly the maximum
    // length is refused with them).
    if (nLen + 1 >= sizeof(me.szExePath) || nLen >= dwSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(pszPath, me.szExePath, nLen + 1);
    return 1;
}

int OsGetProcessImagePath(uint32_t dwProcessId, char* pszPath, uint32_t dwSize) {
    if (const uint32_t dwError = OsFaultPoint(EOsCall::ProcessImage, nullptr, dwProcessId)) {
        SetLastError(dwError);
        return 0;
    }
    if (osprocess::SuppliedList()) return osprocess::SuppliedPath(dwProcessId, pszPath, dwSize);
    // No room at all is refused before the process is opened.
    if (dwSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
    if (!h) return 0;
    // Its own buffer: on failure the caller's stays as it was.
    std::vector<char> vecPath(dwSize);
    DWORD dwLen = dwSize;  // in: the room, terminator included; out: the length without it
    const BOOL bOk = QueryFullProcessImageNameA(h, 0, vecPath.data(), &dwLen);
    // The error is saved before CloseHandle can change it.
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    // dwLen excludes the terminator, so with dwSize 10 a 9-character path fits and 10 characters
    // do not.
    if (!bOk || dwLen >= dwSize) {
        SetLastError(bOk ? ERROR_INSUFFICIENT_BUFFER : dwError);
        return 0;
    }
    memcpy(pszPath, vecPath.data(), dwLen);
    pszPath[dwLen] = 0;
    return 1;
}

// OpenProcesses, OpenModules, OsGetProcessImagePath and OsGetProcessOwner consult this list before
// any system query.
void OsSetProcessList(const std::vector<SListedProcess>* pList) { osprocess::SuppliedList() = pList; }

namespace {
// The user a token runs as (TokenUser), in a buffer that holds the SID.
std::unique_ptr<uint8_t[]> TokenUserOf(HANDLE hToken) {
    DWORD dwNeeded = 0;
    GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwNeeded);
    // A zero size means the query failed; null is returned with that call's error.
    if (dwNeeded == 0) return nullptr;
    std::unique_ptr<uint8_t[]> pInfo(new (std::nothrow) uint8_t[dwNeeded]);
    if (!pInfo || !GetTokenInformation(hToken, TokenUser, pInfo.get(), dwNeeded, &dwNeeded)) return nullptr;
    return pInfo;
}

std::unique_ptr<uint8_t[]> ProcessUser(HANDLE hProcess) {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(hProcess, TOKEN_QUERY, &hToken)) return nullptr;
    std::unique_ptr<uint8_t[]> pUser = TokenUserOf(hToken);
    // The token query's error is kept across CloseHandle.
    const DWORD dwError = GetLastError();
    CloseHandle(hToken);
    SetLastError(dwError);
    return pUser;
}

// pUser must be non-null.
PSID SidOf(const std::unique_ptr<uint8_t[]>& pUser) { return reinterpret_cast<TOKEN_USER*>(pUser.get())->User.Sid; }

std::string SidText(PSID pSid, bool bWithName) {
    if (bWithName) {
        char szName[256], szDomain[256];
        DWORD dwName = sizeof(szName), dwDomain = sizeof(szDomain);
        SID_NAME_USE use;
        if (LookupAccountSidA(nullptr, pSid, szName, &dwName, szDomain, &dwDomain, &use))
            return dwDomain && szDomain[0] ? std::string(szDomain) + "\\" + szName : std::string(szName);
    }
    // Falls back to the string SID when no name is wanted or the lookup fails;
    // ConvertSidToStringSidA allocates with LocalAlloc, hence LocalFree.
    char* pszSid = nullptr;
    if (!ConvertSidToStringSidA(pSid, &pszSid)) return std::string();
    std::string strSid = pszSid;
    LocalFree(pszSid);
    return strSid;
}
}  // namespace

int OsGetProcessOwner(uint32_t dwProcessId, SProcessOwner& owner, bool bWithName) {
    owner = SProcessOwner();
    if (osprocess::SuppliedList()) return osprocess::SuppliedOwner(dwProcessId, owner);
    const HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
    if (!hProcess) return 0;
    const std::unique_ptr<uint8_t[]> pUser = ProcessUser(hProcess);
    const DWORD dwError = GetLastError();
    CloseHandle(hProcess);
    // The caller's own user is read only when the target's was read.
    const std::unique_ptr<uint8_t[]> pSelf = pUser ? ProcessUser(GetCurrentProcess()) : nullptr;
    if (!pUser || !pSelf) {
        SetLastError(pUser ? GetLastError() : dwError);
        return 0;
    }
    const PSID pSid = SidOf(pUser);
    // The order matters: a SYSTEM process seen by a SYSTEM caller counts as CurrentUser, not
    // Privileged.
    if (EqualSid(pSid, SidOf(pSelf)))
        owner.kind = EProcessOwner::CurrentUser;
    else if (IsWellKnownSid(pSid, WinLocalSystemSid) || IsWellKnownSid(pSid, WinLocalServiceSid) ||
             IsWellKnownSid(pSid, WinNetworkServiceSid))
        owner.kind = EProcessOwner::Privileged;
    else
        owner.kind = EProcessOwner::OtherUser;
    // The text can be empty when both lookup and conversion fail; the call still returns 1.
    owner.strName = SidText(pSid, bWithName);
    return 1;
}
