#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
// Whole-file writes that leave nothing half-made. The temporary beside the
// target is created with a delete disposition, so the system deletes it when
// its handle closes, also when the process dies; it is written, the
// disposition cleared, and renamed over the target through the same handle:
// at no moment is it a plain named file a kill could leave behind. A working
// copy of an open list (COsFileCopy) is the same temporary, filled by
// WriteFile from bounded views of the list and read back through its handle
// before it takes the name. Its name carries its writer (OsTempNames.h), so
// no two writers on machines sharing the folder, or one after another under
// a reused id, choose the same name; OsTempWin32 lists what others left.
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

// What the name alone tells, before anything is opened: Absent, Refuse
// (the last error says why), or Replace: something is there, to be opened
// and looked at.
EWriteCheck LookAtName(const char* pszPath) {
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
    return EWriteCheck::Replace;
}

// Whether the opened file may be kept, were its bytes right: Keep for the
// caller to compare them, else Replace or Refuse. All of it read from the
// handle.
EWriteCheck CheckOpenedEntry(HANDLE h, uint64_t nSize) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool bInfo = GetFileType(h) == FILE_TYPE_DISK && !OsWin32Fault(EOsCall::Status) &&
                       GetFileInformationByHandle(h, &info);
    // Put there between the look by name and the open: the handle decides.
    if (bInfo && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(OS_ERROR_REPARSE_POINT_ENCOUNTERED);
        return EWriteCheck::Refuse;
    }
    // One link: a second name (the data file itself, say) would let its
    // writer change this copy in place.
    const uint64_t nLength = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const bool bKeep = bInfo && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks == 1 &&
                       nLength == nSize && IsOwnedByThisUser(h);
    return bKeep ? EWriteCheck::Keep : EWriteCheck::Replace;
}

// The file at the name opened for reading when it may be kept, were its
// bytes right (Keep, hKept open at its start); else what the name or the
// entry says, nothing left open. A look for a tool (bLook) shares the file
// with every other opener: it must never keep a writer or a rename out. The
// write's own open shares reading alone, so a file some writer holds open
// is not kept.
EWriteCheck OpenToKeep(const char* pszPath, uint64_t nSize, bool bLook, HANDLE& hKept) {
    hKept = INVALID_HANDLE_VALUE;
    const EWriteCheck byName = LookAtName(pszPath);
    if (byName != EWriteCheck::Replace) return byName;
    const HANDLE h = OsWin32Fault(EOsCall::Open)
                         ? INVALID_HANDLE_VALUE
                         : CreateFileA(pszPath, GENERIC_READ,
                                       bLook ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (!OsIsValidHandle(h)) return EWriteCheck::Replace;
    const EWriteCheck check = CheckOpenedEntry(h, nSize);
    if (check == EWriteCheck::Keep) {
        hKept = h;
    } else {
        const DWORD dwError = GetLastError();
        CloseHandle(h);
        SetLastError(dwError);
    }
    return check;
}

EWriteCheck CheckExisting(const char* pszPath, const void* pData, uint32_t dwSize, bool bLook = false) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const EWriteCheck check = OpenToKeep(pszPath, dwSize, bLook, h);
    if (check != EWriteCheck::Keep) return check;
    const bool bSame = ReadsExactly(h, pData, dwSize);
    CloseHandle(h);
    return bSame ? EWriteCheck::Keep : EWriteCheck::Replace;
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

// A new temporary beside pszPath, opened with dwAccess (DELETE among it, for
// the disposition and the rename) and shared with no one, deleted by the
// system when its handle closes, also when this process dies half-way: a
// killed host leaves no full-size file behind. INVALID_HANDLE_VALUE with the
// last error when it cannot be made so.
HANDLE CreateDoomedTemp(const char* pszPath, DWORD dwAccess, std::string& strTemp) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW: a name planted in the directory, a reparse point above
    // all, is never opened; another name is tried instead.
    for (int nTry = 0; nTry < 16 && !OsIsValidHandle(h); ++nTry) {
        strTemp = OsNextTempName(pszPath);
        h = OsWin32Fault(EOsCall::Open)
                ? INVALID_HANDLE_VALUE
                : CreateFileA(strTemp.c_str(), dwAccess, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!OsIsValidHandle(h) && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (!OsIsValidHandle(h)) return INVALID_HANDLE_VALUE;
    // Without the disposition nothing goes ahead: the temporary could
    // outlive a kill.
    if (!SetDeleteOnClose(h, true)) {
        DWORD dwError = GetLastError();
        CloseHandle(h);
        // Deleted by name, and checked: a temporary that cannot go is what
        // the caller hears of.
        if (!DeleteFileA(strTemp.c_str())) dwError = GetLastError();
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// The complete temporary takes pszPath's name through its handle. A file
// marked for deletion cannot be renamed: the mark is cleared just before the
// rename, so only a kill between these two calls could leave the temporary,
// and set again when the rename fails. 1, or 0 with the last error.
int TakeName(HANDLE h, const char* pszPath) {
    if (!SetDeleteOnClose(h, false)) return 0;
    if (RenameByHandle(h, pszPath)) return 1;
    const DWORD dwError = GetLastError();
    SetDeleteOnClose(h, true);  // the temporary goes with the handle
    SetLastError(dwError);
    return 0;
}

// Removes by name a temporary of ours that is still there once its handle
// closed: where the disposition could not be set again. 0, or the error of
// a temporary that cannot go.
DWORD DeleteLeftTemp(const std::string& strTemp) {
    if (GetFileAttributesA(strTemp.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileA(strTemp.c_str()))
        return GetLastError();
    return ERROR_SUCCESS;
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
    const HANDLE h = CreateDoomedTemp(pszPath, GENERIC_WRITE | DELETE, strTemp);
    if (!OsIsValidHandle(h)) return 0;
    DWORD dwWritten = 0;
    BOOL bOk = dwSize == 0 || (!OsWin32Fault(EOsCall::Write) && WriteFile(h, pData, dwSize, &dwWritten, nullptr) &&
                               dwWritten == dwSize);
    DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    if (!bOk && dwError == ERROR_SUCCESS) dwError = ERROR_DISK_FULL;
    if (const uint32_t dwFault = bOk ? OsFaultPoint(EOsCall::TempWritten, pszPath, 0) : 0) {
        bOk = FALSE;
        dwError = dwFault;
    }
    if (bOk && !TakeName(h, pszPath)) {
        bOk = FALSE;
        dwError = GetLastError();
    }
    CloseHandle(h);
    if (!bOk) {
        if (const DWORD dwLeft = DeleteLeftTemp(strTemp)) dwError = dwLeft;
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

namespace {
// The most of a source mapped at once: a 32-bit host's address space is
// fragmented by the time a list is copied, and no view grows with the list.
constexpr DWORD COPY_VIEW = DWORD(4) << 20;
// Where no view is to be had: one bounded buffer.
constexpr DWORD COPY_CHUNK = DWORD(1) << 20;

// All of dwCount bytes, or false with the last error (a short write is a full disk).
bool WriteAll(HANDLE h, const void* p, DWORD dwCount) {
    DWORD dwWritten = 0;
    if (OsWin32Fault(EOsCall::Write)) return false;
    if (!WriteFile(h, p, dwCount, &dwWritten, nullptr)) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
        return false;
    }
    if (dwWritten != dwCount) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

// The first nBytes of hFrom, from its start, written into hTo at its
// position. Views of the source are handed to WriteFile: the system copies
// them into the file cache, the bytes never pass through a buffer of ours,
// and no code of ours touches a view, so a page that cannot be read in (a
// network file's server gone) fails the write instead of raising in here.
// Where the system gives no view (no room for one in the address space, a
// file system without sections) the rest goes through one bounded buffer.
// 1, or 0 with the last error; a source shorter than nBytes is
// ERROR_HANDLE_EOF.
int CopyFromHandle(HANDLE hFrom, HANDLE hTo, uint64_t nBytes) {
    LARGE_INTEGER size{};
    if (OsWin32Fault(EOsCall::Status) || !GetFileSizeEx(hFrom, &size)) return 0;
    if (uint64_t(size.QuadPart) < nBytes) {
        SetLastError(ERROR_HANDLE_EOF);
        return 0;
    }
    uint64_t nDone = 0;
    // An empty file has no section.
    const HANDLE hMap = nBytes == 0 || OsWin32Fault(EOsCall::Block)
                            ? nullptr
                            : CreateFileMappingA(hFrom, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (hMap) {
        while (nDone < nBytes) {
            const DWORD dwView = DWORD(std::min<uint64_t>(nBytes - nDone, COPY_VIEW));
            void* const pView = OsWin32Fault(EOsCall::Block)
                                    ? nullptr
                                    : MapViewOfFile(hMap, FILE_MAP_READ, DWORD(nDone >> 32), DWORD(nDone), dwView);
            if (!pView) break;  // the rest through the buffer
            const bool bWritten = WriteAll(hTo, pView, dwView);
            const DWORD dwError = GetLastError();
            UnmapViewOfFile(pView);
            if (!bWritten) {
                CloseHandle(hMap);
                SetLastError(dwError);
                return 0;
            }
            nDone += dwView;
        }
        CloseHandle(hMap);
    }
    if (nDone == nBytes) return 1;
    const std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[COPY_CHUNK]);
    if (!pChunk) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    while (nDone < nBytes) {
        OVERLAPPED at{};
        at.Offset = DWORD(nDone);
        at.OffsetHigh = DWORD(nDone >> 32);
        DWORD dwRead = 0;
        if (!ReadAt(hFrom, pChunk.get(), DWORD(std::min<uint64_t>(nBytes - nDone, COPY_CHUNK)), dwRead, &at))
            return 0;
        if (dwRead == 0) {
            SetLastError(ERROR_HANDLE_EOF);  // shortened since its size was read
            return 0;
        }
        if (!WriteAll(hTo, pChunk.get(), dwRead)) return 0;
        nDone += dwRead;
    }
    return 1;
}

// The blocks of nBytes taken at once: a disk without room says so before
// anything is written, and the copy lies in few pieces. Where the system
// cannot reserve, the writes allocate as they go.
bool Reserve(HANDLE h, uint64_t nBytes) {
    if (nBytes == 0) return true;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = LONGLONG(nBytes);
    if (OsWin32Fault(EOsCall::Write) ||
        !SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof(allocation)))
        return GetLastError() != ERROR_DISK_FULL;
    return true;
}
}  // namespace

struct COsFileCopy::SState {
    CFile file;             // the temporary, then the placed copy
    std::string strPath;    // as given to Make
    std::string strTemp;    // the temporary's name while it is not placed
};

namespace {
// Closes a copy that did not take its name (the system deletes it with its
// handle) and removes it by name where its disposition was lost; the last
// error is kept.
void DropCopy(COsFileCopy::SState& st) {
    const DWORD dwError = GetLastError();
    try {
        st.file.Close();
    } catch (const CFileException&) {
        // A handle the system will not close: the name is still looked at below.
    }
    if (!st.strTemp.empty()) DeleteLeftTemp(st.strTemp);
    st.strTemp.clear();
    SetLastError(dwError);
}
}  // namespace

COsFileCopy::COsFileCopy() : m_pState(new SState) {}

COsFileCopy::~COsFileCopy() {
    DropCopy(*m_pState);
    delete m_pState;
}

CFile& COsFileCopy::GetFile() { return m_pState->file; }

int COsFileCopy::Make(const char* pszPath, CFile& source, uint64_t nBytes) {
    SState& st = *m_pState;
    DropCopy(st);
    st.strPath = pszPath;
    if (LookAtName(pszPath) == EWriteCheck::Refuse) return 0;
    if (!source.IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Read access too: the caller checks the copy through this handle.
    const HANDLE h = CreateDoomedTemp(pszPath, GENERIC_READ | GENERIC_WRITE | DELETE, st.strTemp);
    if (!OsIsValidHandle(h)) {
        st.strTemp.clear();
        return 0;
    }
    st.file.Attach(reinterpret_cast<intptr_t>(h), st.strTemp);
    bool bOk = Reserve(h, nBytes) && CopyFromHandle(reinterpret_cast<HANDLE>(source.GetHandle()), h, nBytes);
    if (const uint32_t dwFault = bOk ? OsFaultPoint(EOsCall::TempWritten, pszPath, 0) : 0) {
        bOk = false;
        SetLastError(dwFault);
    }
    LARGE_INTEGER zero{};
    if (bOk && !SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) bOk = false;
    if (!bOk) {
        DropCopy(st);
        return 0;
    }
    return 1;
}

int COsFileCopy::Place() {
    SState& st = *m_pState;
    if (!st.file.IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Looked at again: the caller's checks took time, and a link or a
    // directory put at the name since would refuse the rename in ways that
    // read as a held file.
    if (LookAtName(st.strPath.c_str()) == EWriteCheck::Refuse) return 0;
    if (!TakeName(reinterpret_cast<HANDLE>(st.file.GetHandle()), st.strPath.c_str())) return 0;
    st.strTemp.clear();
    return 1;
}

EWriteCheck OsOpenFileToKeep(const char* pszPath, uint64_t nBytes, CFile& file) {
    file.Close();
    if (const uint32_t dwError = OsFaultPoint(EOsCall::WriteBegins, pszPath, 0)) {  // a copy's write begins here
        SetLastError(dwError);
        return EWriteCheck::Refuse;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    const EWriteCheck check = OpenToKeep(pszPath, nBytes, false, h);
    if (check == EWriteCheck::Keep) file.Attach(reinterpret_cast<intptr_t>(h), pszPath);
    return check;
}
