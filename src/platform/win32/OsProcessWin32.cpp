#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <tlhelp32.h>

#include <cstring>
#include <vector>

#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

// The snapshot handle is kept in m_pState.
static HANDLE Snap(void* p) { return static_cast<HANDLE>(p); }

CProcessSnapshot::~CProcessSnapshot() { Close(); }

void CProcessSnapshot::Close() {
    if (m_pState) CloseHandle(Snap(m_pState));
    m_pState = nullptr;
}

int CProcessSnapshot::OpenProcesses() {
    Close();
    const HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (h == INVALID_HANDLE_VALUE) return 0;
    m_pState = h;
    return 1;
}

static void Copy(SProcessEntry& entry, const PROCESSENTRY32& pe) {
    entry.dwProcessId = pe.th32ProcessID;
    static_assert(sizeof(entry.szExeFile) == sizeof(pe.szExeFile), "entry size");
    memcpy(entry.szExeFile, pe.szExeFile, sizeof(entry.szExeFile));
    entry.szExeFile[sizeof(entry.szExeFile) - 1] = 0;
}

int CProcessSnapshot::FirstProcess(SProcessEntry& entry) {
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    if (!m_pState || !Process32First(Snap(m_pState), &pe)) return 0;
    Copy(entry, pe);
    return 1;
}

int CProcessSnapshot::NextProcess(SProcessEntry& entry) {
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    if (!m_pState || !Process32Next(Snap(m_pState), &pe)) return 0;
    Copy(entry, pe);
    return 1;
}

int CProcessSnapshot::OpenModules(uint32_t dwProcessId) {
    Close();
    if (const uint32_t dwError = OsInjectedFault(EFaultOp::ModuleSnapshot, nullptr, dwProcessId)) {
        SetLastError(dwError);
        return 0;
    }
    const HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, dwProcessId);
    if (h == INVALID_HANDLE_VALUE) return 0;
    m_pState = h;
    return 1;
}

int CProcessSnapshot::FirstModule(char* pszPath, uint32_t dwSize) {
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
    if (const uint32_t dwError = OsInjectedFault(EFaultOp::ProcessImage, nullptr, dwProcessId)) {
        SetLastError(dwError);
        return 0;
    }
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
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    if (!bOk || dwLen >= dwSize) {
        SetLastError(bOk ? ERROR_INSUFFICIENT_BUFFER : dwError);
        return 0;
    }
    memcpy(pszPath, vecPath.data(), dwLen);
    pszPath[dwLen] = 0;
    return 1;
}
