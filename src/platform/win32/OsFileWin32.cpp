/*
 * Win32 file layer: CFile opens, reads, writes, seeks and closes through a raw handle and turns
 * system errors into CFileException, while free functions stat, list, create and delete files,
 * append text and set attributes to normal through a handle checked to be a disk file. Many steps
 * first ask OsWin32Fault, which fails them with a chosen Win32 error when a test plan is armed, so
 * callers meet injected and real failures by the same path. Open accepts only disk files and
 * empties a file only after that check.
 */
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

#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"

namespace {

// Folds a Win32 error into the few causes CFileException knows; a missing file and a missing
// folder both read as not found, anything unlisted as generic.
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

// The error is read first, before anything else can overwrite it.
[[noreturn]] void ThrowLastError() {
    const DWORD dwError = GetLastError();
    throw CFileException(CauseOf(dwError), dwError);
}

// CFile keeps its handle as intptr_t; this casts it back for the API.
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

// True, with the last error set, when an armed plan fails this step; the caller then acts as if
// the system call had failed. For example a plan of NoRoom leaves ERROR_DISK_FULL.
bool OsWin32Fault(EOsCall call) {
    int nCode = 0;
    DWORD dwError = 0;
    switch (OsFaultNext(call, nCode)) {
        case EOsFault::None:
        case EOsFault::Interrupted: return false;  // no call of the system is interrupted by a signal here
        case EOsFault::Refused: dwError = ERROR_ACCESS_DENIED; break;
        case EOsFault::Held: dwError = ERROR_SHARING_VIOLATION; break;
        case EOsFault::IoError: dwError = ERROR_IO_DEVICE; break;
        case EOsFault::NoRoom: dwError = ERROR_DISK_FULL; break;
        case EOsFault::NoMemory: dwError = ERROR_NOT_ENOUGH_MEMORY; break;
        // The plan's own number is passed through as the Win32 error.
        case EOsFault::SystemCode: dwError = DWORD(nCode); break;
    }
    SetLastError(dwError);
    return true;
}

// Errors of CloseHandle are ignored here, unlike Close, which throws.
CFile::~CFile() {
    if (m_hFile != hFileNull && m_bCloseOnDelete) CloseHandle(H(m_hFile));
}

int CFile::Open(const char* pszPath, uint32_t dwFlags, CFileException* pError) {
    // Close may throw if CloseHandle fails, before anything is opened.
    if (m_hFile != hFileNull) Close();
    // A nonzero result is an injected error for the open as a whole, reported just as a real
    // failure would be.
    if (const uint32_t dwError = OsFaultPoint(EOsCall::FileOpen, pszPath, dwFlags)) {
        SetLastError(dwError);
        if (pError) *pError = CFileException(CauseOf(dwError), dwError);
        return 0;
    }
    DWORD dwAccess = GENERIC_READ;
    // The low two bits pick access; modeRead or any other value keeps read-only.
    switch (dwFlags & 3) {
        case modeWrite: dwAccess = GENERIC_WRITE; break;
        case modeReadWrite: dwAccess = GENERIC_READ | GENERIC_WRITE; break;
        default: break;
    }
    DWORD dwShare = 0;
    // Bits 4 to 6 pick sharing; any other value shares nothing.
    switch (dwFlags & 0x70) {
        case shareDenyWrite: dwShare = FILE_SHARE_READ; break;
        case shareDenyRead: dwShare = FILE_SHARE_WRITE; break;
        case shareDenyNone: dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
        default: break;
    }
    // Never CREATE_ALWAYS: the file is emptied only once it is open and
    // checked to be a disk file, below.
    const DWORD dwCreate = (dwFlags & modeCreate) ? OPEN_ALWAYS : OPEN_EXISTING;
    // modeNoTruncate keeps an existing file's contents under modeCreate.
    const bool bTruncate = (dwFlags & modeCreate) && !(dwFlags & modeNoTruncate);
    // An injected Open fault skips CreateFileA with its error already set.
    HANDLE h = OsWin32Fault(EOsCall::Open)
                   ? INVALID_HANDLE_VALUE
                   : CreateFileA(pszPath, dwAccess, dwShare, nullptr, dwCreate, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A pipe or a device by a name (\\.\pipe\..., CON, COM1) is no list:
    // refused at once rather than read, which could wait for ever.
    if (OsIsValidHandle(h) && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        SetLastError(ERROR_BAD_FILE_TYPE);
    }
    // CloseHandle may overwrite the last error, so SetEndOfFile's error is saved and set again
    // after it.
    if (OsIsValidHandle(h) && bTruncate && !SetEndOfFile(h)) {
        const DWORD dwError = GetLastError();
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        SetLastError(dwError);
    }
    // Every failure reaches here with the last error set; the exception is filled in, not thrown,
    // and 0 returned.
    if (!OsIsValidHandle(h)) {
        const DWORD dwError = GetLastError();
        if (pError) *pError = CFileException(CauseOf(dwError), dwError);
        return 0;
    }
    // State changes only once all checks have passed, so a failed Open leaves the object closed.
    m_hFile = reinterpret_cast<intptr_t>(h);
    m_bCloseOnDelete = true;
    m_strFileName = pszPath;
    return 1;
}

uint64_t CFile::GetLength() const {
    if (OsWin32Fault(EOsCall::Status)) ThrowLastError();
    DWORD dwHigh = 0;
    const DWORD dwLow = GetFileSize(H(m_hFile), &dwHigh);
    // INVALID_FILE_SIZE can be a real low word of a large file; only a nonzero last error marks
    // failure.
    if (dwLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) ThrowLastError();
    return (uint64_t(dwHigh) << 32) | dwLow;
}

uint64_t CFile::GetLastWriteStamp() const {
    FILETIME ft{};
    // 0 means no stamp, for a closed file or a failed query; GetLastWriteAgeMs treats it as
    // endlessly old.
    if (m_hFile == hFileNull || !GetFileTime(H(m_hFile), nullptr, nullptr, &ft)) return 0;
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

int64_t CFile::GetLastWriteAgeMs(uint64_t nStamp) {
    if (nStamp == 0) return INT64_MAX;
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    const uint64_t nNow = (uint64_t(ftNow.dwHighDateTime) << 32) | ftNow.dwLowDateTime;
    // FILETIME counts 100 ns units, so dividing by 10000 gives milliseconds: a stamp 25,000,000
    // units old gives 2500. A clock set back gives a negative age.
    return (int64_t(nNow) - int64_t(nStamp)) / 10000;  // 100 ns units
}

uint32_t CFile::Read(void* pBuf, uint32_t dwCount) {
    if (dwCount == 0) return 0;
    // ReadFile may give fewer bytes than asked before the end (a pipe, a
    // network redirector): read on until the count or the end.
    uint32_t dwDone = 0;
    while (dwDone < dwCount) {
        DWORD dwRead = 0;
        if (OsWin32Fault(EOsCall::Read) ||
            !ReadFile(H(m_hFile), static_cast<char*>(pBuf) + dwDone, dwCount - dwDone, &dwRead, nullptr))
            ThrowLastError();
        // Zero bytes is the end of the file, so fewer than dwCount may be returned.
        if (dwRead == 0) break;
        dwDone += dwRead;
    }
    return dwDone;
}

void CFile::Write(const void* pBuf, uint32_t dwCount) {
    if (dwCount == 0) return;
    DWORD dwWritten = 0;
    if (OsWin32Fault(EOsCall::Write) || !WriteFile(H(m_hFile), pBuf, dwCount, &dwWritten, nullptr)) ThrowLastError();
    // A short write is reported as a full disk.
    if (dwWritten != dwCount) throw CFileException(CFileException::diskFull, ERROR_DISK_FULL);
}

uint64_t CFile::Seek(int64_t nOffset, int nFrom) {
    // The offset is split into 32-bit halves; lHigh comes back as the high half of the new
    // position. For example 0x100000010 passes low 0x10 and high 1.
    LONG lHigh = LONG(nOffset >> 32);
    const DWORD dwMethod = nFrom == end ? FILE_END : nFrom == current ? FILE_CURRENT : FILE_BEGIN;
    const DWORD dwLow = SetFilePointer(H(m_hFile), LONG(nOffset & 0xFFFFFFFF), &lHigh, dwMethod);
    // INVALID_SET_FILE_POINTER can also be a real low word; only a nonzero last error marks
    // failure.
    if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) ThrowLastError();
    return (uint64_t(uint32_t(lHigh)) << 32) | dwLow;
}

void CFile::SetLength(uint64_t nLength) {
    // SetEndOfFile cuts or extends at the file pointer, so it is moved first; it stays at nLength
    // afterwards.
    Seek(int64_t(nLength), begin);
    if (!SetEndOfFile(H(m_hFile))) ThrowLastError();
}

void CFile::Close() {
    if (m_hFile != hFileNull) {
        // The object is reset before any throw, so a failed close still leaves it closed and the
        // destructor does not try again.
        const BOOL bClosed = CloseHandle(H(m_hFile));
        m_hFile = hFileNull;
        m_bCloseOnDelete = false;
        m_strFileName.clear();
        if (!bClosed) ThrowLastError();
    }
}

namespace {
// Attributes set through a handle that was checked to be a plain file on
// disk: a name swapped in between cannot redirect it, a device never holds
// the caller. 1, or 0 with the last error.
int SetNormalThrough(HANDLE hFile) {
    // Each failing branch leaves its error as the last error for a result of 0; the handle is
    // closed here on every path, so callers must not close it.
    int nOk = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (OsWin32Fault(EOsCall::Attributes)) {
        // the injected error stands
    } else if (GetFileType(hFile) != FILE_TYPE_DISK) {
        SetLastError(ERROR_BAD_FILE_TYPE);
    } else if (!GetFileInformationByHandle(hFile, &info)) {
        // the system's error stands
    } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        FILE_BASIC_INFO basic{};  // times of 0: left as they are
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        nOk = SetFileInformationByHandle(hFile, FileBasicInfo, &basic, sizeof(basic)) ? 1 : 0;
    }
    // CloseHandle may overwrite the last error, so it is kept around the close.
    const DWORD dwError = GetLastError();
    CloseHandle(hFile);
    SetLastError(dwError);
    return nOk;
}

HANDLE OpenForAttributes(const char* pszPath, DWORD dwFlags) {
    if (OsWin32Fault(EOsCall::Open)) return INVALID_HANDLE_VALUE;
    // Only attribute access is asked, with full sharing, so a file others hold open can still be
    // changed; backup semantics lets folders open too, which SetNormalThrough then refuses.
    return CreateFileA(pszPath, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       dwFlags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
}  // namespace

int OsSetFileAttributesNormal(const char* pszPath) {
    const HANDLE hFile = OpenForAttributes(pszPath, 0);
    return OsIsValidHandle(hFile) ? SetNormalThrough(hFile) : 0;
}

// Any readable attributes count, so a folder exists too.
bool OsPathExists(const char* pszPath) { return GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES; }

SFileStamp OsGetFileStamp(const char* pszPath) {
    SFileStamp stamp;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data)) return stamp;
    stamp.bPresent = true;
    stamp.nLength = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.nWrite = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // A list written aside and renamed over keeps the creation time of its new file.
    stamp.nIdentity = (uint64_t(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
    return stamp;
}

int OsCreateDirectory(const char* pszPath) { return CreateDirectoryA(pszPath, nullptr) ? 1 : 0; }

int OsDeleteFile(const char* pszPath) { return DeleteFileA(pszPath) ? 1 : 0; }

int OsFindFiles(const char* pszDir, const char* pszPattern, std::vector<std::string>& vecNames) {
    vecNames.clear();
    std::string strSearch(pszDir);
    // A backslash is added unless one ends the folder; an empty folder makes the pattern search
    // the current folder.
    if (!strSearch.empty() && strSearch.back() != '\\') strSearch += '\\';
    strSearch += pszPattern;
    WIN32_FIND_DATAA fd;
    const HANDLE hFirst = FindFirstFileA(strSearch.c_str(), &fd);
    // No match is success with an empty list; any other failure gives 0 with the last error.
    if (!OsIsValidHandle(hFirst)) return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 0;
    const FindPtr hFind(hFirst);
    do {
        vecNames.emplace_back(fd.cFileName);
    } while (FindNextFileA(hFind.get(), &fd));
    return 1;
}

CTextAppendFile::~CTextAppendFile() { Close(); }

int CTextAppendFile::Open(const char* pszPath) {
    Close();
    // Append mode with no sharing restriction: others may read and write the file meanwhile, and
    // every write goes to its end.
    m_pStream = _fsopen(pszPath, "a+", _SH_DENYNO);
    return m_pStream ? 1 : 0;
}

void CTextAppendFile::WriteText(const char* pszText) {
    // Text written while no file is open is dropped.
    if (!m_pStream) return;
    fprintf(static_cast<FILE*>(m_pStream), "%s", pszText);
    // Flushed after each text so it reaches the file at once.
    fflush(static_cast<FILE*>(m_pStream));
}

void CTextAppendFile::Close() {
    if (m_pStream) fclose(static_cast<FILE*>(m_pStream));
    m_pStream = nullptr;
}

int OsSetFileAttributesNormalNoFollow(const char* pszPath) {
    // Opened as whatever lies at the name, a link or junction itself rather
    // than its target, and changed through the handle that was checked.
    const HANDLE hFile = OpenForAttributes(pszPath, FILE_FLAG_OPEN_REPARSE_POINT);
    return OsIsValidHandle(hFile) ? SetNormalThrough(hFile) : 0;
}
