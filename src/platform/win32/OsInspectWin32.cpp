/*
 * Reports facts about files and folders for inspection: a path's kind, size, write time,
 * attributes and owner; a file's bytes up to a limit; whether this process's token may add files
 * to a folder; free disk space; and the current user's account name. The token helpers read SIDs
 * from this process's token into owned buffers, and IsOwnSid compares a file owner's SID with the
 * token's user and owner SIDs. The int-returning functions give 1 on success, or 0 with the
 * failing call's code left as the thread's last error.
 */
#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <aclapi.h>

#include <memory>
#include <new>

#include "platform/OsFault.h"
#include "platform/OsInspect.h"
#include "platform/OsSystem.h"

namespace {
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;  // 1970-01-01 in 100 ns steps from 1601

// Gives "DOMAIN\name", or the bare name when the domain comes back empty, and an empty string for
// a null SID or a failed lookup. A name or domain longer than 255 characters also makes the lookup
// fail.
std::string AccountText(PSID pSid) {
    char szName[256], szDomain[256];
    DWORD dwName = sizeof(szName), dwDomain = sizeof(szDomain);
    SID_NAME_USE use;
    if (pSid && LookupAccountSidA(nullptr, pSid, szName, &dwName, szDomain, &dwDomain, &use))
        return szDomain[0] ? std::string(szDomain) + "\\" + szName : std::string(szName);
    return std::string();
}

// One SID of this process's token (TokenUser: its user; TokenOwner: the
// owner it gives the files it makes, the Administrators group for an
// elevated administrator), in a buffer that holds it.
std::unique_ptr<uint8_t[]> SelfInfo(TOKEN_INFORMATION_CLASS infoClass) {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return nullptr;
    DWORD dwNeeded = 0;
    // This sizing call has no buffer, so it fails by design; only dwNeeded is used, and a zero
    // size ends in a null result.
    GetTokenInformation(hToken, infoClass, nullptr, 0, &dwNeeded);
    std::unique_ptr<uint8_t[]> pInfo(dwNeeded ? new (std::nothrow) uint8_t[dwNeeded] : nullptr);
    // A second failure drops the buffer, so callers see null rather than an unfilled block.
    if (pInfo && !GetTokenInformation(hToken, infoClass, pInfo.get(), dwNeeded, &dwNeeded)) pInfo.reset();
    CloseHandle(hToken);
    return pInfo;
}

std::unique_ptr<uint8_t[]> SelfUser() { return SelfInfo(TokenUser); }

// A file this process could have made: owned by its user or by its token's owner.
bool IsOwnSid(PSID pOwner) {
    // Both SIDs are read fresh from the token on every call; a failure to read either one only
    // removes that comparison.
    const std::unique_ptr<uint8_t[]> pUser = SelfInfo(TokenUser);
    const std::unique_ptr<uint8_t[]> pTokenOwner = SelfInfo(TokenOwner);
    return pOwner && ((pUser && EqualSid(pOwner, reinterpret_cast<TOKEN_USER*>(pUser.get())->User.Sid)) ||
                      (pTokenOwner && EqualSid(pOwner, reinterpret_cast<TOKEN_OWNER*>(pTokenOwner.get())->Owner)));
}
}  // namespace

// Returns 0 only when the path cannot be opened or queried, leaving facts at their defaults; an
// unreadable owner still returns 1, with strOwner empty and bOwn false.
int OsGetFileFacts(const char* pszPath, SFileFacts& facts) {
    facts = SFileFacts();
    // No access but attributes: the look never conflicts with a writer's sharing.
    const HANDLE h = CreateFileA(pszPath, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory open at all, and FILE_FLAG_OPEN_REPARSE_POINT
    // opens a link itself rather than its target, so the facts describe the path as named.
    if (!OsIsValidHandle(h)) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        // CloseHandle can change the last error, so the query's code is saved and put back.
        const DWORD dwError = GetLastError();
        CloseHandle(h);
        SetLastError(dwError);
        return 0;
    }
    facts.bExists = true;
    facts.bLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.bDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const DWORD dwType = GetFileType(h);
    facts.bRegular = !facts.bLink && !facts.bDirectory && dwType == FILE_TYPE_DISK;
    // The link test comes first, so a directory that is a reparse point reports "symbolic link";
    // pipes and character devices fall through to "device".
    facts.strKind = facts.bLink ? "symbolic link" : facts.bDirectory ? "directory" : facts.bRegular ? "file" : "device";
    facts.nSize = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const int64_t nWrite = int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime);
    // Integer division truncates: a write time 15,000,000 ticks past the 1970 origin gives 1
    // second, not 2.
    facts.nLastWrite = (nWrite - FILETIME_UNIX_EPOCH) / 10000000;
    facts.dwLinks = info.nNumberOfLinks;
    facts.bReadOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    std::string strMode;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) strMode += "read-only ";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) strMode += "hidden ";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) strMode += "system ";
    // Read-only plus hidden gives "read-only hidden"; substr drops the trailing space.
    facts.strMode = strMode.empty() ? "normal" : strMode.substr(0, strMode.size() - 1);
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    // pOwner points into pDescriptor, so both uses of it must come before LocalFree.
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr,
                        &pDescriptor) == ERROR_SUCCESS) {
        facts.strOwner = AccountText(pOwner);
        facts.bOwn = IsOwnSid(pOwner);
        LocalFree(pDescriptor);
    }
    CloseHandle(h);
    return 1;
}

// Returns 1 only when the whole file was read and fits in nMaxBytes. On failure, bOpened,
// bRegular, nSize and nStamp still show how far it got.
int OsReadFileToInspect(const char* pszPath, uint64_t nMaxBytes, SInspectRead& read) {
    read = SInspectRead();
    // Shared for reading, writing and deleting: a writer may still open the
    // list and a host may still rename a copy into place while this looks.
    // Only an opener that shares nothing keeps this look out.
    const HANDLE h = OsWin32Fault(EOsCall::Open)
                         ? INVALID_HANDLE_VALUE
                         : CreateFileA(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (!OsIsValidHandle(h)) return 0;
    read.bOpened = true;
    int nOk = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes and character devices are refused before any size check or read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        SetLastError(ERROR_BAD_FILE_TYPE);
    } else if (OsWin32Fault(EOsCall::Status) || !GetFileInformationByHandle(h, &info)) {
        // When no code is set, a nonzero one is supplied, so a 0 return never comes with last
        // error 0.
        if (!GetLastError()) SetLastError(ERROR_ACCESS_DENIED);
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_BAD_FILE_TYPE);
    } else {
        read.bRegular = true;
        read.nSize = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        // nStamp keeps the raw file-time ticks, unlike nLastWrite in OsGetFileFacts.
        read.nStamp = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
        // With nMaxBytes 1000, a file of 1001 bytes is refused here without reading.
        if (read.nSize > nMaxBytes) {
            SetLastError(ERROR_FILE_TOO_LARGE);
        } else {
            nOk = 1;
            char aBuf[65536];
            for (;;) {
                DWORD dwRead = 0;
                if (OsWin32Fault(EOsCall::Read) || !ReadFile(h, aBuf, sizeof(aBuf), &dwRead, nullptr)) {
                    if (!GetLastError()) SetLastError(ERROR_READ_FAULT);
                    nOk = 0;
                    break;
                }
                if (dwRead == 0) break;
                // A sharing writer can grow the file after its size was taken, so the total is
                // checked again for each chunk. With a limit of 100000 and a size of 90000 that
                // grows, the first chunk brings 65536, and a second full chunk would reach 131072
                // and stops the read.
                if (read.strBytes.size() + dwRead > nMaxBytes) {
                    SetLastError(ERROR_FILE_TOO_LARGE);
                    nOk = 0;
                    break;
                }
                read.strBytes.append(aBuf, dwRead);
            }
        }
    }
    // The error is kept across CloseHandle for the caller.
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    SetLastError(dwError);
    return nOk;
}

// Checks FILE_ADD_FILE on the folder's descriptor with AccessCheck, which needs an impersonation
// token, so the process token is duplicated first.
int OsMayCreateIn(const char* pszDir) {
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    const DWORD dwError = GetNamedSecurityInfoA(
        pszDir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &pDescriptor);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return 0;
    }
    // The folder's rights as this process's token meets them.
    HANDLE hToken = nullptr, hImpersonation = nullptr;
    BOOL bGranted = FALSE;
    // Starting at denied means a token that cannot be opened or duplicated reports
    // ERROR_ACCESS_DENIED.
    DWORD dwGranted = 0, dwResult = ERROR_ACCESS_DENIED;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &hToken) &&
        DuplicateToken(hToken, SecurityImpersonation, &hImpersonation)) {
        GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        DWORD dwAccess = FILE_ADD_FILE;
        // FILE_ADD_FILE carries no generic bits, so the mask passes through unchanged.
        MapGenericMask(&dwAccess, &mapping);
        PRIVILEGE_SET privileges{};
        DWORD dwPrivileges = sizeof(privileges);
        if (AccessCheck(pDescriptor, hImpersonation, dwAccess, &mapping, &privileges, &dwPrivileges, &dwGranted,
                        &bGranted))
            dwResult = bGranted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        else
            dwResult = GetLastError();
    }
    if (hImpersonation) CloseHandle(hImpersonation);
    if (hToken) CloseHandle(hToken);
    // The descriptor is freed only after AccessCheck has used it.
    LocalFree(pDescriptor);
    if (dwResult != ERROR_SUCCESS) {
        SetLastError(dwResult);
        return 0;
    }
    return 1;
}

int OsGetFreeSpace(const char* pszDir, uint64_t& nFree) {
    ULARGE_INTEGER free{};
    // The first output is the free space available to this caller, which can be less than the
    // disk's total free space; nFree is left untouched on failure.
    if (!GetDiskFreeSpaceExA(pszDir, &free, nullptr, nullptr)) return 0;
    nFree = free.QuadPart;
    return 1;
}

std::string OsCurrentUserText() {
    const std::unique_ptr<uint8_t[]> pSelf = SelfUser();
    // Empty when the token or the account lookup fails.
    return pSelf ? AccountText(reinterpret_cast<TOKEN_USER*>(pSelf.get())->User.Sid) : std::string();
}
