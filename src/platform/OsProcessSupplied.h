// The process list a test supplies in place of the system's (OsSetProcessList),
// shared by both backends so that the seam behaves alike on each. Included by
// the backends only.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

namespace osprocess {
// Constant-initialised: set and read by tests only, never by a host.
inline const std::vector<SListedProcess>*& SuppliedList() {
    static const std::vector<SListedProcess>* s_pList = nullptr;
    return s_pList;
}

inline const SListedProcess* FindSupplied(uint32_t dwProcessId) {
    for (const SListedProcess& p : *SuppliedList())
        if (p.dwProcessId == dwProcessId) return &p;
    return nullptr;
}

// The next entry of the supplied list after nNext, as a snapshot gives it.
inline int NextSupplied(size_t& nNext, SProcessEntry& entry) {
    const std::vector<SListedProcess>& list = *SuppliedList();
    if (nNext >= list.size()) {
        OsSetLastError(OS_ERROR_NO_MORE_FILES);
        return 0;
    }
    const SListedProcess& p = list[nNext++];
    entry.dwProcessId = p.dwProcessId;
    const size_t n = std::min(p.strExeFile.size(), sizeof(entry.szExeFile) - 1);
    memcpy(entry.szExeFile, p.strExeFile.data(), n);
    entry.szExeFile[n] = 0;
    return 1;
}

// The supplied process's path, under the rules of a real read: 0 with the
// buffer untouched when it is unreadable or does not fit.
inline int SuppliedPath(uint32_t dwProcessId, char* pszPath, uint32_t dwSize) {
    const SListedProcess* p = FindSupplied(dwProcessId);
    if (!p) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (p->strPath.empty()) {
        OsSetLastError(p->dwPathError);
        return 0;
    }
    if (p->strPath.size() >= dwSize) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(pszPath, p->strPath.c_str(), p->strPath.size() + 1);
    return 1;
}

// The supplied process's owner, under the rules of a real look: 0 when the
// process is not listed or its owner cannot be told.
inline int SuppliedOwner(uint32_t dwProcessId, SProcessOwner& owner) {
    const SListedProcess* p = FindSupplied(dwProcessId);
    if (!p || p->owner.kind == EProcessOwner::Unknown) {
        OsSetLastError(p ? OS_ERROR_ACCESS_DENIED : OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    owner = p->owner;
    return 1;
}
}  // namespace osprocess
