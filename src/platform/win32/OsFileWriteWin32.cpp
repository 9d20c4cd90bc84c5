#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
// Whole-file writes that leave nothing half-made. The temporary beside the
// target is created with a delete disposition, so the system deletes it when
// its handle closes, also when the process dies; it is written, the
// disposition cleared, and renamed over the target through the same handle:
// at no moment is it a plain named file a kill could leave behind. Its name
// carries its writer (OsTempNames.h), so no two writers on machines sharing
// the folder, or one after another under a reused id, choose the same name;
// OsTempWin32 lists what others left.
#include "platform/win32/OsWin32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"
#include "platform/win32/OsTempWin32.h"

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

bool ReadAt(HANDLE h, void* p, DWORD dwCount, DWORD& dwRead, OVERLAPPED* pAt) {
    dwRead = 0;
    return !OsWin32Fault(EOsCall::Read) && ReadFile(h, p, dwCount, &dwRead, pAt);
}

// The bytes of an open plain file against these, the end first: a list
// rewritten since its copy nearly always differs in its trailer, and then
// nothing more is read.
bool ReadsExactly(HANDLE h, const void* pData, uint32_t dwSize) {
    constexpr DWORD CHUNK = 256 * 1024;  // stays in the cache while it is compared
    const std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[CHUNK]);
    if (!pChunk) return false;
    const auto* p = static_cast<const uint8_t*>(pData);
    const DWORD dwTail = dwSize < 4096 ? dwSize : 4096;
    DWORD dwRead = 0;
    if (dwTail) {
        OVERLAPPED at{};
        at.Offset = dwSize - dwTail;
        LARGE_INTEGER zero{};
        if (!ReadAt(h, pChunk.get(), dwTail, dwRead, &at) || dwRead != dwTail ||
            memcmp(pChunk.get(), p + dwSize - dwTail, dwTail) != 0 || !SetFilePointerEx(h, zero, nullptr, FILE_BEGIN))
            return false;
    }
    for (uint32_t dwDone = 0; dwDone < dwSize; dwDone += dwRead) {
        const DWORD dwWant = dwSize - dwDone < CHUNK ? dwSize - dwDone : CHUNK;
        if (!ReadAt(h, pChunk.get(), dwWant, dwRead, nullptr) || dwRead == 0 ||
            memcmp(pChunk.get(), p + dwDone, dwRead) != 0)
            return false;
    }
    // Grown since it was looked at: not the same bytes.
    uint8_t bMore = 0;
    return ReadAt(h, &bMore, 1, dwRead, nullptr) && dwRead == 0;
}

// A look for a tool (bLook) shares the file with every other opener: it must
// never keep a writer or a rename out.
EWriteCheck CheckExisting(const char* pszPath, const void* pData, uint32_t dwSize, bool bLook = false) {
    const DWORD dwAttributes = GetFileAttributesA(pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) return EWriteCheck::Absent;
    // A link, junction or mount point at the name: refused at once, for
    // what it is. A rename over one may be refused in ways that read as a
    // held file, and a load would wait its whole budget for nothing.
    if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        SetLastError(OS_ERROR_REPARSE_POINT_ENCOUNTERED);
        return EWriteCheck::Refuse;
    }
    // A directory cannot be renamed over: refused at once, as lasting.
    if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) || (dwAttributes & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return EWriteCheck::Refuse;
    }
    const HANDLE h = OsWin32Fault(EOsCall::Open)
                         ? INVALID_HANDLE_VALUE
                         : CreateFileA(pszPath, GENERIC_READ,
                                       bLook ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (!OsIsValidHandle(h)) return EWriteCheck::Replace;
    BY_HANDLE_FILE_INFORMATION info{};
    // One link: a second name (the data file itself, say) would let its
    // writer change this copy in place. All of it read from the handle.
    const bool bInfo = GetFileType(h) == FILE_TYPE_DISK && !OsWin32Fault(EOsCall::Status) &&
                       GetFileInformationByHandle(h, &info);
    // Put there between the look by name and the open: the handle decides.
    if (bInfo && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        SetLastError(OS_ERROR_REPARSE_POINT_ENCOUNTERED);
        return EWriteCheck::Refuse;
    }
    const bool bKeep = bInfo && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks == 1 &&
                       info.nFileSizeHigh == 0 && info.nFileSizeLow == dwSize && IsOwnedByThisUser(h) &&
                       ReadsExactly(h, pData, dwSize);
    CloseHandle(h);
    return bKeep ? EWriteCheck::Keep : EWriteCheck::Replace;
}

// Why the rename over pszPath was refused with access denied: the target
// deleted but still open somewhere (pending delete) or open without delete
// sharing clears; no right to delete it (another user's file in a folder
// where we may only create) lasts. Asked by opening it for DELETE with
// full sharing, which only the right to delete decides.
DWORD ClassifyRefusedRename(const char* pszPath) {
    const HANDLE h = OsWin32Fault(EOsCall::Probe)
                         ? INVALID_HANDLE_VALUE
                         : CreateFileA(pszPath, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (OsIsValidHandle(h)) {
        CloseHandle(h);
        return ERROR_SHARING_VIOLATION;  // ours to delete: someone has it open
    }
    const DWORD dwError = GetLastError();
    if (dwError != ERROR_ACCESS_DENIED) return ERROR_SHARING_VIOLATION;  // gone, pending delete, or held: try again
    // A pending delete reads as access denied too; the status tells it.
    using PFN_LAST_STATUS = LONG(WINAPI*)();
    static const auto s_pfnLastStatus = reinterpret_cast<PFN_LAST_STATUS>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetLastNtStatus")));
    constexpr LONG STATUS_DELETE_PENDING_CODE = LONG(0xC0000056);
    if (s_pfnLastStatus && s_pfnLastStatus() == STATUS_DELETE_PENDING_CODE) return ERROR_SHARING_VIOLATION;
    return ERROR_ACCESS_DENIED;
}

bool SetDeleteOnClose(HANDLE h, bool bDelete) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = bDelete ? TRUE : FALSE;
    return !OsWin32Fault(EOsCall::Delete) &&
           SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition));
}

// Renames the open file over pszPath through its handle. 1, or 0 with the last error.
int RenameByHandle(HANDLE h, const char* pszPath) {
    wchar_t wszPath[MAX_PATH * 2];
    const int nChars = MultiByteToWideChar(CP_ACP, 0, pszPath, -1, wszPath, MAX_PATH * 2);
    if (nChars <= 0) return 0;
    // A full path for the system: the rename is relative to nothing.
    wchar_t wszFull[MAX_PATH * 2];
    const DWORD dwFull = GetFullPathNameW(wszPath, MAX_PATH * 2, wszFull, nullptr);
    if (dwFull == 0 || dwFull >= MAX_PATH * 2) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    const size_t nBytes = sizeof(FILE_RENAME_INFO) + dwFull * sizeof(wchar_t);
    const std::unique_ptr<uint8_t[]> pInfo(new (std::nothrow) uint8_t[nBytes]());
    if (!pInfo) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto* pRename = reinterpret_cast<FILE_RENAME_INFO*>(pInfo.get());
    pRename->ReplaceIfExists = TRUE;
    pRename->RootDirectory = nullptr;
    pRename->FileNameLength = DWORD(dwFull * sizeof(wchar_t));
    memcpy(pRename->FileName, wszFull, dwFull * sizeof(wchar_t));
    if (OsWin32Fault(EOsCall::Rename) || !SetFileInformationByHandle(h, FileRenameInfo, pRename, DWORD(nBytes))) {
        if (GetLastError() == ERROR_ACCESS_DENIED) SetLastError(ClassifyRefusedRename(pszPath));
        return 0;
    }
    return 1;
}
}  // namespace

EWriteCheck OsCheckFileToWrite(const char* pszPath, const void* pData, uint32_t dwSize) {
    return CheckExisting(pszPath, pData, dwSize);
}

int OsWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize) {
    if (const uint32_t dwError = OsFaultPoint(EOsCall::WriteBegins, pszPath, 0)) {
        SetLastError(dwError);
        return 0;
    }
    switch (CheckExisting(pszPath, pData, dwSize)) {
        case EWriteCheck::Refuse: return 0;
        case EWriteCheck::Keep: return 1;
        default: break;
    }
    std::string strTemp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW: a name planted in the directory, a reparse point above
    // all, is never opened; another name is tried instead. DELETE access for
    // the disposition and the rename below.
    for (int nTry = 0; nTry < 16 && !OsIsValidHandle(h); ++nTry) {
        strTemp = OsNextTempName(pszPath);
        h = OsWin32Fault(EOsCall::Open)
                ? INVALID_HANDLE_VALUE
                : CreateFileA(strTemp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!OsIsValidHandle(h) && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (!OsIsValidHandle(h)) return 0;
    // Deleted by the system when the handle closes, also when this process
    // dies half-way: a killed host leaves no full-size file behind. Without
    // it the write does not go ahead: the temporary could outlive a kill.
    if (!SetDeleteOnClose(h, true)) {
        DWORD dwError = GetLastError();
        CloseHandle(h);
        // Deleted by name, and checked: a temporary that cannot go is what
        // the caller hears of.
        if (!DeleteFileA(strTemp.c_str())) dwError = GetLastError();
        SetLastError(dwError);
        return 0;
    }
    DWORD dwWritten = 0;
    BOOL bOk = dwSize == 0 || (!OsWin32Fault(EOsCall::Write) && WriteFile(h, pData, dwSize, &dwWritten, nullptr) &&
                               dwWritten == dwSize);
    DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    if (!bOk && dwError == ERROR_SUCCESS) dwError = ERROR_DISK_FULL;
    if (const uint32_t dwFault = bOk ? OsFaultPoint(EOsCall::TempWritten, pszPath, 0) : 0) {
        bOk = FALSE;
        dwError = dwFault;
    }
    // A file marked for deletion cannot be renamed: the mark is cleared
    // just before the rename through the same handle, so only a kill
    // between these two calls could leave the temporary.
    if (bOk && !SetDeleteOnClose(h, false)) {
        bOk = FALSE;
        dwError = GetLastError();
    }
    if (bOk && !RenameByHandle(h, pszPath)) {
        bOk = FALSE;
        dwError = GetLastError();
        SetDeleteOnClose(h, true);  // the temporary goes with the handle
    }
    CloseHandle(h);
    if (!bOk) {
        // Where the disposition could not be set again, the name is deleted
        // and the result checked: nothing of ours stays unnoticed.
        if (GetFileAttributesA(strTemp.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileA(strTemp.c_str()))
            dwError = GetLastError();
        SetLastError(dwError);
        return 0;
    }
    return 1;
}

namespace {
std::string FolderOfPath(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of("\\/");
    return nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
}
}  // namespace

void OsForecastWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize, SWriteForecast& forecast) {
    forecast = SWriteForecast();
    // The write's own check first, in its order.
    switch (CheckExisting(pszPath, pData, dwSize, true)) {
        case EWriteCheck::Keep:
            forecast.outcome = EWriteForecast::Keep;
            forecast.strReason = "it holds the same bytes, one link, this user's";
            return;
        case EWriteCheck::Refuse: {
            const DWORD dwError = GetLastError();
            const DWORD dwAttributes = GetFileAttributesA(pszPath);
            forecast.outcome = EWriteForecast::Refuse;
            forecast.dwError = dwError;
            forecast.strReason = dwError == OS_ERROR_REPARSE_POINT_ENCOUNTERED
                                     ? "a link or reparse point stands at the name: the load refuses it at once"
                                 : (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
                                     ? "a directory stands at the name"
                                     : "the file is read-only";
            return;
        }
        case EWriteCheck::Absent: forecast.strReason = "no file at the name"; break;
        case EWriteCheck::Replace: {
            forecast.strReason = "different bytes, another owner, or held open";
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
            break;
        }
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
