#include "catalogue/packagelist.h"

#include <string>

#include "platform/OsFile.h"

std::string GetHostExeDir() {
    char szPath[HOST_PATH_BUFFER] = "";
    if (!OsGetModuleFileName(szPath, sizeof(szPath))) return std::string();
    return GetPathDir(szPath);
}

namespace {
// "\Data\PkgDeleted.ini" beside the host executable; empty without the
// host's directory, where the path would name a file at the root of the
// current drive: someone else's.
std::string DeletedListPath() {
    const std::string strDir = GetHostExeDir();
    return strDir.empty() ? std::string() : strDir + "\\Data\\PkgDeleted.ini";
}

// Others may write the host's folder: a link planted at the name must not
// hand them the host's right to change what it points to.
void ResetAttributesAt(const std::string& strPath) {
    if (!strPath.empty()) OsSetFileAttributesNormalNoFollow(strPath.c_str());
}
}  // namespace

void ResetDeletedListAttributes() {
    try {
        ResetAttributesAt(DeletedListPath());
    } catch (...) {  // out of memory for the path: the reset is worth no failure
    }
}

CPackageList::CPackageList() : m_strDeletedListPath(DeletedListPath()) { ResetAttributesAt(m_strDeletedListPath); }

CPackageList::CPackageList(const CPackageInfoAllocator& alloc)
    : CPackageMapBase(alloc), m_strDeletedListPath(DeletedListPath()) {
    ResetAttributesAt(m_strDeletedListPath);
}

int CPackageList::FindPath(uint32_t dwPkgId, std::string& strPath) {
    CScopedLock lock(m_csLock);
    const CStoredInfo* pFound = FindRecord(dwPkgId);
    std::string_view answer;
    if (!pFound || !pFound->GetAnswer(answer)) return 0;
    strPath.assign(answer);
    return 1;
}

void CPackageList::DumpInfo() {
    LOG_PRINT(Info, "CopyPkgInfo dump information.");
    CPackageMapBase::DumpInfo();
}
