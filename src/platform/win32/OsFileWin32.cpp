#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <aclapi.h>
#include <share.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/OsFile.h"
#include "platform/OsSystem.h"

namespace {
PFN_FAULT_HOOK s_pfnFaultHook = nullptr;

int CauseOf(uint32_t dwError) {
    switch (dwError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return CFileException::fileNotFound;
        case ERROR_ACCESS_DENIED: return CFileException::accessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return CFileException::sharingViolation;
        case ERROR_DISK_FULL: return CFileException::diskFull;
        default: return CFileException::generic;
    }
}

[[noreturn]] void ThrowLastError() {
    const DWORD dwError = GetLastError();
    throw CFileException(CauseOf(dwError), dwError);
}

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

void OsSetFaultHook(PFN_FAULT_HOOK pfnHook) { s_pfnFaultHook = pfnHook; }

uint32_t OsInjectedFault(EFaultOp op, const char* pszPath, uint32_t dwFlags) {
    return s_pfnFaultHook ? s_pfnFaultHook(op, pszPath, dwFlags) : 0;
}

CFile::~CFile() {
    if (m_hFile != hFileNull && m_bCloseOnDelete) CloseHandle(H(m_hFile));
}

int CFile::Open(const char* pszPath, uint32_t dwFlags, CFileException* pError) {
    if (m_hFile != hFileNull) Close();
    if (s_pfnFaultHook) {
        if (const uint32_t dwError = s_pfnFaultHook(EFaultOp::OpenFile, pszPath, dwFlags)) {
            SetLastError(dwError);
            if (pError) *pError = CFileException(CauseOf(dwError), dwError);
            return 0;
        }
    }
    DWORD dwAccess = GENERIC_READ;
    switch (dwFlags & 3) {
        case modeWrite: dwAccess = GENERIC_WRITE; break;
        case modeReadWrite: dwAccess = GENERIC_READ | GENERIC_WRITE; break;
        default: break;
    }
    DWORD dwShare = 0;
    switch (dwFlags & 0x70) {
        case shareDenyWrite: dwShare = FILE_SHARE_READ; break;
        case shareDenyRead: dwShare = FILE_SHARE_WRITE; break;
        case shareDenyNone: dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
        default: break;
    }
    DWORD dwCreate = OPEN_EXISTING;
    if (dwFlags & modeCreate) dwCreate = (dwFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    const HANDLE h = CreateFileA(pszPath, dwAccess, dwShare, nullptr, dwCreate, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!OsIsValidHandle(h)) {
        const DWORD dwError = GetLastError();
        if (pError) *pError = CFileException(CauseOf(dwError), dwError);
        return 0;
    }
    m_hFile = reinterpret_cast<intptr_t>(h);
    m_bCloseOnDelete = true;
    m_strFileName = pszPath;
    return 1;
}

uint64_t CFile::GetLength() const {
    DWORD dwHigh = 0;
    const DWORD dwLow = GetFileSize(H(m_hFile), &dwHigh);
    if (dwLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) ThrowLastError();
    return (uint64_t(dwHigh) << 32) | dwLow;
}

uint64_t CFile::GetLastWriteStamp() const {
    FILETIME ft{};
    if (m_hFile == hFileNull || !GetFileTime(H(m_hFile), nullptr, nullptr, &ft)) return 0;
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint32_t CFile::Read(void* pBuf, uint32_t dwCount) {
    if (dwCount == 0) return 0;
    DWORD dwRead = 0;
    if (!ReadFile(H(m_hFile), pBuf, dwCount, &dwRead, nullptr)) ThrowLastError();
    return dwRead;
}

void CFile::Write(const void* pBuf, uint32_t dwCount) {
    if (dwCount == 0) return;
    DWORD dwWritten = 0;
    if (!WriteFile(H(m_hFile), pBuf, dwCount, &dwWritten, nullptr)) ThrowLastError();
    if (dwWritten != dwCount) throw CFileException(CFileException::diskFull, ERROR_DISK_FULL);
}

uint64_t CFile::Seek(int64_t nOffset, int nFrom) {
    LONG lHigh = LONG(nOffset >> 32);
    const DWORD dwMethod = nFrom == end ? FILE_END : nFrom == current ? FILE_CURRENT : FILE_BEGIN;
    const DWORD dwLow = SetFilePointer(H(m_hFile), LONG(nOffset & 0xFFFFFFFF), &lHigh, dwMethod);
    if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) ThrowLastError();
    return (uint64_t(uint32_t(lHigh)) << 32) | dwLow;
}

void CFile::SetLength(uint64_t nLength) {
    Seek(int64_t(nLength), begin);
    if (!SetEndOfFile(H(m_hFile))) ThrowLastError();
}

void CFile::Close() {
    if (m_hFile != hFileNull) {
        const BOOL bClosed = CloseHandle(H(m_hFile));
        m_hFile = hFileNull;
        m_bCloseOnDelete = false;
        m_strFileName.clear();
        if (!bClosed) ThrowLastError();
    }
}

int OsSetFileAttributesNormal(const char* pszPath) {
    return SetFileAttributesA(pszPath, FILE_ATTRIBUTE_NORMAL) ? 1 : 0;
}

namespace {
// True when the token's information of one class (TokenUser, TokenOwner)
// names this security identifier.
bool TokenNames(HANDLE hToken, TOKEN_INFORMATION_CLASS infoClass, PSID pSid) {
    DWORD dwNeeded = 0;
    GetTokenInformation(hToken, infoClass, nullptr, 0, &dwNeeded);
    if (dwNeeded == 0) return false;
    const std::unique_ptr<uint8_t[]> pInfo(new (std::nothrow) uint8_t[dwNeeded]);
    if (!pInfo || !GetTokenInformation(hToken, infoClass, pInfo.get(), dwNeeded, &dwNeeded)) return false;
    const PSID pNamed = infoClass == TokenUser ? reinterpret_cast<TOKEN_USER*>(pInfo.get())->User.Sid
                                               : reinterpret_cast<TOKEN_OWNER*>(pInfo.get())->Owner;
    return pNamed && IsValidSid(pNamed) && EqualSid(pNamed, pSid);
}

// True when the open file's owner is this process's user, or the owner this
// process gives the files it makes (an elevated administrator's are owned by
// the Administrators group): a file this library could have written.
bool IsOwnedByThisUser(HANDLE h) {
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr,
                        &pDescriptor) != ERROR_SUCCESS)
        return false;
    bool bOwn = false;
    HANDLE hToken = nullptr;
    if (pOwner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        bOwn = TokenNames(hToken, TokenUser, pOwner) || TokenNames(hToken, TokenOwner, pOwner);
        CloseHandle(hToken);
    }
    LocalFree(pDescriptor);
    return bOwn;
}

// True when the name holds exactly these bytes in a file this write could
// have left: a plain file (no reparse point) with one link, owned by this
// user, that no other open keeps from readers. Rewriting such a file would
// change nothing but its time, at the price of a second copy of the list in
// the cache and its later write to disk.
bool HoldsExactly(const char* pszPath, const void* pData, uint32_t dwSize) {
    const HANDLE h = CreateFileA(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (!OsIsValidHandle(h)) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    // One link: a second name (the data file itself, say) would let its
    // writer change this copy in place.
    bool bSame = GetFileInformationByHandle(h, &info) &&
                 !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                 info.nNumberOfLinks == 1 && info.nFileSizeHigh == 0 && info.nFileSizeLow == dwSize &&
                 IsOwnedByThisUser(h);
    constexpr DWORD CHUNK = 256 * 1024;  // stays in the cache while it is compared
    const std::unique_ptr<uint8_t[]> pChunk(bSame ? new (std::nothrow) uint8_t[CHUNK] : nullptr);
    bSame = bSame && pChunk;
    const auto* p = static_cast<const uint8_t*>(pData);
    // The end first: a list rewritten since its copy nearly always differs in
    // its trailer, and then nothing more is read.
    const DWORD dwTail = dwSize < 4096 ? dwSize : 4096;
    if (bSame && dwTail) {
        OVERLAPPED at{};
        at.Offset = dwSize - dwTail;
        DWORD dwRead = 0;
        bSame = ReadFile(h, pChunk.get(), dwTail, &dwRead, &at) && dwRead == dwTail &&
                memcmp(pChunk.get(), p + dwSize - dwTail, dwTail) == 0;
        LARGE_INTEGER zero{};
        bSame = bSame && SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
    }
    uint32_t dwDone = 0;
    while (bSame && dwDone < dwSize) {
        DWORD dwRead = 0;
        const DWORD dwWant = dwSize - dwDone < CHUNK ? dwSize - dwDone : CHUNK;
        bSame = ReadFile(h, pChunk.get(), dwWant, &dwRead, nullptr) && dwRead > 0 &&
                memcmp(pChunk.get(), p + dwDone, dwRead) == 0;
        dwDone += dwRead;
    }
    // Grown since it was looked at: not the same bytes.
    uint8_t bMore = 0;
    DWORD dwMore = 0;
    if (bSame) bSame = ReadFile(h, &bMore, 1, &dwMore, nullptr) && dwMore == 0;
    CloseHandle(h);
    return bSame;
}
}  // namespace

int OsWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize) {
    if (const uint32_t dwError = OsInjectedFault(EFaultOp::CopyFile, pszPath, 0)) {
        SetLastError(dwError);
        return 0;
    }
    const DWORD dwAttributes = GetFileAttributesA(pszPath);
    const bool bFound = dwAttributes != INVALID_FILE_ATTRIBUTES;
    // A directory cannot be renamed over, and neither can a junction (a
    // directory that is a reparse point): refused at once, as lasting.
    if (bFound && ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                   (!(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (dwAttributes & FILE_ATTRIBUTE_READONLY)))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (bFound && !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && HoldsExactly(pszPath, pData, dwSize)) return 1;
    static volatile LONG s_lNext = 0;
    std::string strTemp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW: a name planted in the directory, a reparse point above
    // all, is never opened; another name is tried instead. DELETE access for
    // the disposition below.
    for (int nTry = 0; nTry < 16 && !OsIsValidHandle(h); ++nTry) {
        strTemp = std::string(pszPath) + "." + std::to_string(GetCurrentProcessId()) + "." +
                  std::to_string(uint32_t(InterlockedIncrement(&s_lNext))) + ".tmp";
        h = CreateFileA(strTemp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!OsIsValidHandle(h) && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (!OsIsValidHandle(h)) return 0;
    // Deleted by the system when the handle closes, also when this process
    // dies half-way: a killed host leaves no full-size file behind.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool bDisposed = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition));
    DWORD dwWritten = 0;
    BOOL bOk = dwSize == 0 || (WriteFile(h, pData, dwSize, &dwWritten, nullptr) && dwWritten == dwSize);
    DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    if (!bOk && dwError == ERROR_SUCCESS) dwError = ERROR_DISK_FULL;
    if (const uint32_t dwFault = bOk ? OsInjectedFault(EFaultOp::TempWritten, pszPath, 0) : 0) {
        bOk = FALSE;
        dwError = dwFault;
    }
    if (bOk && bDisposed) {
        disposition.DeleteFile = FALSE;  // kept from here on: the rename comes next
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition))) {
            bOk = FALSE;
            dwError = GetLastError();
        }
    }
    if (!CloseHandle(h) && bOk) {
        bOk = FALSE;
        dwError = GetLastError();
    }
    // The rename replaces the name: a reparse point there goes, its target stays.
    if (bOk && !MoveFileExA(strTemp.c_str(), pszPath, MOVEFILE_REPLACE_EXISTING)) {
        bOk = FALSE;
        dwError = GetLastError();
        // Neither read-only nor a directory (both refused above): another
        // process has the destination open.
        if (dwError == ERROR_ACCESS_DENIED) dwError = ERROR_SHARING_VIOLATION;
    }
    if (!bOk) {
        if (!bDisposed || !disposition.DeleteFile) DeleteFileA(strTemp.c_str());
        SetLastError(dwError);
        return 0;
    }
    return 1;
}

bool OsPathExists(const char* pszPath) { return GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES; }

int OsCreateDirectory(const char* pszPath) { return CreateDirectoryA(pszPath, nullptr) ? 1 : 0; }

int OsDeleteFile(const char* pszPath) { return DeleteFileA(pszPath) ? 1 : 0; }

int OsFindFiles(const char* pszDir, const char* pszPattern, std::vector<std::string>& vecNames) {
    vecNames.clear();
    std::string strSearch(pszDir);
    if (!strSearch.empty() && strSearch.back() != '\\') strSearch += '\\';
    strSearch += pszPattern;
    WIN32_FIND_DATAA fd;
    const HANDLE h = FindFirstFileA(strSearch.c_str(), &fd);
    if (!OsIsValidHandle(h)) return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 0;
    do {
        vecNames.emplace_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return 1;
}

CTextAppendFile::~CTextAppendFile() { Close(); }

int CTextAppendFile::Open(const char* pszPath) {
    Close();
    m_pStream = _fsopen(pszPath, "a+", _SH_DENYNO);
    return m_pStream ? 1 : 0;
}

void CTextAppendFile::WriteText(const char* pszText) {
    if (!m_pStream) return;
    fprintf(static_cast<FILE*>(m_pStream), "%s", pszText);
    fflush(static_cast<FILE*>(m_pStream));
}

void CTextAppendFile::Close() {
    if (m_pStream) fclose(static_cast<FILE*>(m_pStream));
    m_pStream = nullptr;
}

int OsSetFileAttributesNormalNoFollow(const char* pszPath) {
    // Opened as whatever lies at the name, a link or junction itself rather
    // than its target, and changed through the handle that was checked.
    HANDLE hFile = CreateFileA(pszPath, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    int nOk = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(hFile, &info)) {
        // the system's error stands
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        FILE_BASIC_INFO basic{};  // times of 0: left as they are
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        nOk = SetFileInformationByHandle(hFile, FileBasicInfo, &basic, sizeof(basic)) ? 1 : 0;
    }
    const DWORD dwError = GetLastError();
    CloseHandle(hFile);
    SetLastError(dwError);
    return nOk;
}

namespace {
// "DOMAIN\name" of a file's owner, or its SID's text; empty when unknown.
std::string OwnerText(PSID pOwner) {
    char szName[256], szDomain[256];
    DWORD dwName = sizeof(szName), dwDomain = sizeof(szDomain);
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, pOwner, szName, &dwName, szDomain, &dwDomain, &use))
        return szDomain[0] ? std::string(szDomain) + "\\" + szName : std::string(szName);
    return "another account";
}

std::string FileOwnerText(const char* pszPath) {
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(pszPath, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr,
                              nullptr, &pDescriptor) != ERROR_SUCCESS)
        return std::string();
    const std::string strOwner = pOwner ? OwnerText(pOwner) : std::string();
    LocalFree(pDescriptor);
    return strOwner;
}

std::string FolderOfPath(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
}
}  // namespace

void OsForecastWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize, SWriteForecast& forecast) {
    forecast = SWriteForecast();
    const DWORD dwAttributes = GetFileAttributesA(pszPath);
    const bool bFound = dwAttributes != INVALID_FILE_ATTRIBUTES;
    const bool bReparse = bFound && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // The same rules, in the same order, as OsWriteFileAtomic.
    if (bFound && ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) || (!bReparse && (dwAttributes & FILE_ATTRIBUTE_READONLY)))) {
        forecast.outcome = EWriteForecast::Refuse;
        forecast.dwError = ERROR_ACCESS_DENIED;
        forecast.strReason = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "a directory stands at the name"
                                                                       : "the file is read-only";
        return;
    }
    if (bFound && !bReparse && HoldsExactly(pszPath, pData, dwSize)) {
        forecast.outcome = EWriteForecast::Keep;
        forecast.strReason = "it holds the same bytes, one link, this user's";
        return;
    }
    forecast.strReason = !bFound ? "no file at the name" : bReparse ? "a link or reparse point stands at the name"
                                                                    : "different bytes, another owner, or held open";
    if (bFound && !bReparse) {
        // Why not kept, where the attributes alone tell.
        const HANDLE h = CreateFileA(pszPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        if (OsIsValidHandle(h) && GetFileInformationByHandle(h, &info)) {
            if (info.nNumberOfLinks != 1)
                forecast.strReason = std::to_string(info.nNumberOfLinks) + " links";
            else if (info.nFileSizeHigh != 0 || info.nFileSizeLow != dwSize)
                forecast.strReason = "a different size";
        }
        if (OsIsValidHandle(h)) CloseHandle(h);
    }
    ULARGE_INTEGER free{};
    const std::string strDir = FolderOfPath(pszPath);
    if (GetDiskFreeSpaceExA(strDir.c_str(), &free, nullptr, nullptr) && free.QuadPart < dwSize) {
        forecast.outcome = EWriteForecast::Refuse;
        forecast.dwError = ERROR_DISK_FULL;
        forecast.strReason = "no room in the folder for the new copy";
        return;
    }
    forecast.outcome = EWriteForecast::Replace;
}

int OsListWriteLeftovers(const char* pszPath, std::vector<SWriteLeftover>& vecLeftovers) {
    vecLeftovers.clear();
    const std::string strPath = pszPath;
    const std::string strDir = FolderOfPath(strPath);
    const std::string strBase = strPath.substr(strPath.find_last_of("\\/") + 1);
    WIN32_FIND_DATAA data;
    const HANDLE hFind = FindFirstFileA((strPath + ".*.tmp").c_str(), &data);
    if (!OsIsValidHandle(hFind)) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND) return 1;
        SetLastError(dwError);
        return 0;
    }
    do {
        // "<base>.<pid>.<n>.tmp", digits only between the dots.
        const std::string strName = data.cFileName;
        if (strName.size() <= strBase.size() + 5) continue;
        const std::string strMiddle = strName.substr(strBase.size() + 1, strName.size() - strBase.size() - 5);
        const size_t nDot = strMiddle.find('.');
        if (nDot == std::string::npos || nDot == 0 || nDot + 1 >= strMiddle.size() ||
            strMiddle.find_first_not_of("0123456789.") != std::string::npos || strMiddle.find('.', nDot + 1) != std::string::npos)
            continue;
        SWriteLeftover left;
        left.strName = strName;
        left.dwProcessId = uint32_t(strtoul(strMiddle.substr(0, nDot).c_str(), nullptr, 10));
        const HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, left.dwProcessId);
        left.bWriterAlive = hProcess && WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT;
        if (!hProcess) left.bWriterAlive = GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
        if (hProcess) CloseHandle(hProcess);
        left.strOwner = FileOwnerText((strDir + "\\" + strName).c_str());
        left.bOwn = false;
        left.bSwept = false;
        // A write here marks its temporary for deletion until the rename; one
        // left by name is no writer's to remove.
        left.strWhy = left.bWriterAlive ? "its writer is still running" : "loads on Windows do not remove leftovers";
        vecLeftovers.push_back(left);
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    return 1;
}
