#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// Sharing is emulated with flock among opens that honour it (this library's
// own): an exclusive open takes LOCK_EX, every other open LOCK_SH, so an
// exclusive open conflicts with any other and shared opens coexist. Processes
// that never call flock are not held back. The read-only attribute is the
// owner's write bit, enforced here even for root, as the system would.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/OsFile.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsPosix.h"

namespace {
PFN_FAULT_HOOK s_pfnFaultHook = nullptr;

int CauseOf(uint32_t dwError) {
    switch (dwError) {
        case OS_ERROR_FILE_NOT_FOUND:
        case OS_ERROR_PATH_NOT_FOUND: return CFileException::fileNotFound;
        case OS_ERROR_ACCESS_DENIED: return CFileException::accessDenied;
        case OS_ERROR_SHARING_VIOLATION:
        case OS_ERROR_LOCK_VIOLATION: return CFileException::sharingViolation;
        case OS_ERROR_DISK_FULL: return CFileException::diskFull;
        default: return CFileException::generic;
    }
}

[[noreturn]] void ThrowLastErrno() {
    const uint32_t dwError = OsSetLastErrorFromErrno();
    throw CFileException(CauseOf(dwError), dwError);
}

bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

// Opens with the flags the core asked for, or sets the last error and returns -1.
int OpenNative(const std::string& strNative, int nOpenFlags, bool bWriteAccess, bool bExclusive) {
    struct stat st {};
    if (bWriteAccess && stat(strNative.c_str(), &st) == 0 && IsReadOnly(st)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return -1;
    }
    const int fd = open(strNative.c_str(), nOpenFlags | O_CLOEXEC, 0666);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return -1;
    }
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return -1;
    }
    if (flock(fd, (bExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        close(fd);
        OsSetLastError(OS_ERROR_SHARING_VIOLATION);
        return -1;
    }
    return fd;
}
}  // namespace

void OsSetFaultHook(PFN_FAULT_HOOK pfnHook) { s_pfnFaultHook = pfnHook; }

uint32_t OsInjectedFault(EFaultOp op, const char* pszPath, uint32_t dwFlags) {
    return s_pfnFaultHook ? s_pfnFaultHook(op, pszPath, dwFlags) : 0;
}

CFile::~CFile() {
    if (m_hFile != hFileNull && m_bCloseOnDelete) close(int(m_hFile));
}

int CFile::Open(const char* pszPath, uint32_t dwFlags, CFileException* pError) {
    if (m_hFile != hFileNull) Close();
    if (s_pfnFaultHook) {
        if (const uint32_t dwError = s_pfnFaultHook(EFaultOp::OpenFile, pszPath, dwFlags)) {
            OsSetLastError(dwError);
            if (pError) *pError = CFileException(CauseOf(dwError), dwError);
            return 0;
        }
    }
    int nFlags = 0;
    switch (dwFlags & 3) {
        case modeWrite: nFlags = O_WRONLY; break;
        case modeReadWrite: nFlags = O_RDWR; break;
        default: nFlags = O_RDONLY; break;
    }
    if (dwFlags & modeCreate) nFlags |= O_CREAT | ((dwFlags & modeNoTruncate) ? 0 : O_TRUNC);
    const uint32_t dwShare = dwFlags & 0x70;
    const bool bExclusive = dwShare == 0 || dwShare == shareExclusive;
    const int fd = OpenNative(OsToNativePath(pszPath), nFlags, (dwFlags & 3) != modeRead, bExclusive);
    if (fd < 0) {
        if (pError) *pError = CFileException(CauseOf(OsGetLastError()), OsGetLastError());
        return 0;
    }
    m_hFile = fd;
    m_bCloseOnDelete = true;
    m_strFileName = pszPath;
    return 1;
}

uint64_t CFile::GetLength() const {
    struct stat st {};
    if (fstat(int(m_hFile), &st) != 0) ThrowLastErrno();
    return uint64_t(st.st_size);
}

uint64_t CFile::GetLastWriteStamp() const {
    struct stat st {};
    if (m_hFile == hFileNull || fstat(int(m_hFile), &st) != 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}

uint32_t CFile::Read(void* pBuf, uint32_t dwCount) {
    uint32_t dwDone = 0;
    while (dwDone < dwCount) {
        const ssize_t n = read(int(m_hFile), static_cast<char*>(pBuf) + dwDone, dwCount - dwDone);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastErrno();
        }
        if (n == 0) break;
        dwDone += uint32_t(n);
    }
    return dwDone;
}

void CFile::Write(const void* pBuf, uint32_t dwCount) {
    uint32_t dwDone = 0;
    while (dwDone < dwCount) {
        const ssize_t n = write(int(m_hFile), static_cast<const char*>(pBuf) + dwDone, dwCount - dwDone);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowLastErrno();
        }
        if (n == 0) {
            OsSetLastError(OS_ERROR_DISK_FULL);
            throw CFileException(CFileException::diskFull, OS_ERROR_DISK_FULL);
        }
        dwDone += uint32_t(n);
    }
}

uint64_t CFile::Seek(int64_t nOffset, int nFrom) {
    const int nWhence = nFrom == end ? SEEK_END : nFrom == current ? SEEK_CUR : SEEK_SET;
    const off_t nPos = lseek(int(m_hFile), off_t(nOffset), nWhence);
    if (nPos < 0) ThrowLastErrno();
    return uint64_t(nPos);
}

void CFile::SetLength(uint64_t nLength) {
    Seek(int64_t(nLength), begin);
    if (ftruncate(int(m_hFile), off_t(nLength)) != 0) ThrowLastErrno();
}

void CFile::Close() {
    if (m_hFile != hFileNull) {
        const int nResult = close(int(m_hFile));
        m_hFile = hFileNull;
        m_bCloseOnDelete = false;
        m_strFileName.clear();
        if (nResult != 0) ThrowLastErrno();
    }
}

int OsSetFileAttributesNormal(const char* pszPath) {
    const std::string strNative = OsToNativePath(pszPath);
    struct stat st {};
    if (stat(strNative.c_str(), &st) != 0 || chmod(strNative.c_str(), st.st_mode | S_IWUSR) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

namespace {
constexpr uint32_t TAIL_FIRST = 4096;

// True when the name holds exactly these bytes in a file this write could
// have left: a regular file (no symbolic link) with one link, the caller's
// own, mode 0644, not held
// exclusively by another open. Rewriting such a file would change nothing
// but its time, at the price of a second copy of the list in the page cache
// and its later write to disk.
bool HoldsExactly(const std::string& strNative, const struct stat& stName, const void* pData, uint32_t dwSize) {
    // One link: a second name (the data file itself, say) would let its
    // writer change this copy in place.
    if (!S_ISREG(stName.st_mode) || stName.st_nlink != 1 || (stName.st_mode & 07777) != 0644 ||
        stName.st_uid != geteuid() || uint64_t(stName.st_size) != dwSize)
        return false;
    const int fd = open(strNative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The very file looked at, and no exclusive open of it in progress.
    bool bSame = fstat(fd, &st) == 0 && st.st_dev == stName.st_dev && st.st_ino == stName.st_ino &&
                 st.st_size == stName.st_size && flock(fd, LOCK_SH | LOCK_NB) == 0;
    constexpr uint32_t CHUNK = 256 * 1024;  // stays in the cache while it is compared
    const std::unique_ptr<uint8_t[]> pChunk(bSame ? new (std::nothrow) uint8_t[CHUNK] : nullptr);
    bSame = bSame && pChunk;
    const auto* p = static_cast<const uint8_t*>(pData);
    // The end first: a list rewritten since its copy nearly always differs in
    // its trailer, and then nothing more is read.
    const uint32_t dwTail = std::min(dwSize, TAIL_FIRST);
    if (bSame && dwTail) {
        ssize_t r = -1;
        do r = pread(fd, pChunk.get(), dwTail, off_t(dwSize - dwTail));
        while (r < 0 && errno == EINTR);
        bSame = r == ssize_t(dwTail) && memcmp(pChunk.get(), p + dwSize - dwTail, dwTail) == 0;
    }
    uint32_t dwDone = 0;
    while (bSame && dwDone < dwSize) {
        const ssize_t r = read(fd, pChunk.get(), std::min(CHUNK, dwSize - dwDone));
        if (r < 0 && errno == EINTR) continue;
        bSame = r > 0 && memcmp(pChunk.get(), p + dwDone, size_t(r)) == 0;
        dwDone += r > 0 ? uint32_t(r) : 0;
    }
    // Grown since it was looked at: not the same bytes.
    uint8_t bMore = 0;
    if (bSame) bSame = read(fd, &bMore, 1) == 0;
    close(fd);
    return bSame;
}
}  // namespace

namespace {
// Temporary names are "<name>.<pid>.<n>.tmp": the writer's process id, so a
// later writer can tell a leftover of a dead one from a live one's.
std::string TempName(const std::string& strNative, uint32_t dwNumber) {
    return strNative + "." + std::to_string(getpid()) + "." + std::to_string(dwNumber) + ".tmp";
}

uint32_t NextTempNumber() {
    static std::atomic<uint32_t> s_dwNext{0};
    return s_dwNext++;
}

bool IsDigits(const std::string& str, size_t nFrom, size_t nTo) {
    if (nFrom >= nTo) return false;
    for (size_t i = nFrom; i < nTo; ++i)
        if (str[i] < '0' || str[i] > '9') return false;
    return true;
}

// The pid of a temporary name of ours for strBase ("<base>.<pid>.<n>.tmp"),
// or 0 when the name is not one.
pid_t TempOwnerPid(const std::string& strName, const std::string& strBase) {
    static const std::string strSuffix = ".tmp";
    if (strName.size() <= strBase.size() + 1 + strSuffix.size() || strName.compare(0, strBase.size(), strBase) != 0 ||
        strName[strBase.size()] != '.' || strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0)
        return 0;
    const size_t nPid = strBase.size() + 1;
    const size_t nEnd = strName.size() - strSuffix.size();
    const size_t nDot = strName.find('.', nPid);
    if (nDot == std::string::npos || nDot >= nEnd || !IsDigits(strName, nPid, nDot) || !IsDigits(strName, nDot + 1, nEnd) ||
        nDot - nPid > 9)
        return 0;
    return pid_t(std::stol(strName.substr(nPid, nDot - nPid)));
}

// Removes the temporary files of writers of this name that died half-way
// (where the file system has no unnamed files, or before this library used
// them): each holds a whole list, its blocks reserved, for good. Only files of
// this user's, of our pattern, whose process is gone.
void SweepDeadTemps(const std::string& strNative) {
    const size_t nSlash = strNative.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strNative.substr(0, nSlash);
    const std::string strBase = nSlash == std::string::npos ? strNative : strNative.substr(nSlash + 1);
    DIR* pDir = opendir(strDir.c_str());
    if (!pDir) return;
    const int fdDir = dirfd(pDir);
    while (const dirent* pEntry = readdir(pDir)) {
        const pid_t pid = TempOwnerPid(pEntry->d_name, strBase);
        if (pid <= 0 || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
        struct stat st {};
        if (fstatat(fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        unlinkat(fdDir, pEntry->d_name, 0);
    }
    closedir(pDir);
}

// Writes the bytes whole and reserves their blocks first. 1, or 0 with errno.
int WriteWhole(int fd, const void* pData, uint32_t dwSize) {
#ifdef __linux__
    // The blocks taken in one piece: the file system then books no delayed
    // allocation page by page as the bytes arrive, a quarter of the write's
    // cost; and a disk without room says so before anything is written.
    // Where it is not supported the writes allocate as they go.
    if (dwSize && fallocate(fd, 0, 0, off_t(dwSize)) != 0 && (errno == ENOSPC || errno == EDQUOT)) return 0;
#endif
    const char* p = static_cast<const char*>(pData);
    for (uint32_t dwDone = 0; dwDone < dwSize;) {
        const ssize_t w = write(fd, p + dwDone, dwSize - dwDone);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return 0;
        }
        dwDone += uint32_t(w);
    }
    return 1;
}

// The test hook's verdict on a step of the write; sets errno from its code.
bool FaultAt(EFaultOp op, const char* pszPath) {
    const uint32_t dwError = OsInjectedFault(op, pszPath, 0);
    if (dwError) OsSetLastError(dwError);
    return dwError != 0;
}

// Puts a complete temporary file in place: renamed over the name, whatever
// is there (a link included) goes. 1, or 0 with the last error set.
int RenameIntoPlace(const std::string& strTemp, const std::string& strNative) {
    if (rename(strTemp.c_str(), strNative.c_str()) == 0) return 1;
    OsSetLastErrorFromErrno();
    unlink(strTemp.c_str());
    return 0;
}

#ifdef O_TMPFILE
// The write through a file without a name, linked in only once it is whole:
// a writer killed on the way leaves nothing. 1 on success, 0 with the last
// error set on a lasting failure, -1 where the file system has no unnamed
// files (the caller then names one).
int WriteUnnamed(const char* pszPath, const std::string& strNative, const void* pData, uint32_t dwSize) {
    if (FaultAt(EFaultOp::TempUnnamed, pszPath)) return -1;
    const size_t nSlash = strNative.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strNative.substr(0, nSlash);
    const int fd = open(strDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
        OsSetLastErrorFromErrno();
        return 0;
    }
    // A fixed mode, whatever the umask: never the source's bits.
    if (fchmod(fd, 0644) != 0 || !WriteWhole(fd, pData, dwSize)) {
        OsSetLastErrorFromErrno();
        close(fd);
        return 0;
    }
    if (FaultAt(EFaultOp::TempWritten, pszPath)) {
        close(fd);
        return 0;
    }
    // linkat cannot replace a name: the file is linked under a new one, then
    // renamed over the old. /proc/self/fd links any open file; AT_EMPTY_PATH
    // needs a privilege most hosts lack.
    const std::string strProc = "/proc/self/fd/" + std::to_string(fd);
    std::string strTemp;
    int nLinked = -1;
    for (int nTry = 0; nTry < 16 && nLinked != 0; ++nTry) {
        strTemp = TempName(strNative, NextTempNumber());
        nLinked = linkat(AT_FDCWD, strProc.c_str(), AT_FDCWD, strTemp.c_str(), AT_SYMLINK_FOLLOW);
        if (nLinked != 0 && errno == ENOENT) nLinked = linkat(fd, "", AT_FDCWD, strTemp.c_str(), AT_EMPTY_PATH);
        if (nLinked != 0 && errno != EEXIST) break;
    }
    const int nErrno = errno;
    close(fd);
    if (nLinked != 0) {
        if (nErrno == ENOENT || nErrno == EPERM) return -1;  // no /proc, no privilege: a named file instead
        errno = nErrno;
        OsSetLastErrorFromErrno();
        return 0;
    }
    return RenameIntoPlace(strTemp, strNative);
}
#endif

// The write through a named temporary file, where the system has no unnamed
// ones. 1, or 0 with the last error set.
int WriteNamed(const char* pszPath, const std::string& strNative, const void* pData, uint32_t dwSize) {
    std::string strTemp;
    int fd = -1;
    // O_EXCL and O_NOFOLLOW: a name planted in the directory, a link above
    // all, is never opened; another name is tried instead.
    for (int nTry = 0; nTry < 16 && fd < 0; ++nTry) {
        strTemp = TempName(strNative, NextTempNumber());
        fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // A fixed mode, whatever the umask: never the source's bits, so no
    // setuid, setgid or execute bit reaches the copy.
    int nResult = fchmod(fd, 0644) == 0 && WriteWhole(fd, pData, dwSize) ? 1 : 0;
    if (!nResult) OsSetLastErrorFromErrno();
    if (close(fd) != 0 && nResult) {
        OsSetLastErrorFromErrno();
        nResult = 0;
    }
    if (nResult && FaultAt(EFaultOp::TempWritten, pszPath)) nResult = 0;
    if (!nResult) {
        const uint32_t dwError = OsGetLastError();
        unlink(strTemp.c_str());
        OsSetLastError(dwError);
        return 0;
    }
    return RenameIntoPlace(strTemp, strNative);
}
}  // namespace

int OsWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize) {
    if (FaultAt(EFaultOp::CopyFile, pszPath)) return 0;
    const std::string strNative = OsToNativePath(pszPath);
    struct stat st {};
    // lstat: a link at the path is replaced below whatever it points to.
    const bool bExists = lstat(strNative.c_str(), &st) == 0;
    if (bExists && (S_ISDIR(st.st_mode) || IsReadOnly(st))) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    SweepDeadTemps(strNative);  // also when the copy is kept: a leftover must not wait for the next change
    if (bExists && HoldsExactly(strNative, st, pData, dwSize)) return 1;
#ifdef O_TMPFILE
    const int nUnnamed = WriteUnnamed(pszPath, strNative, pData, dwSize);
    if (nUnnamed >= 0) return nUnnamed;
#endif
    return WriteNamed(pszPath, strNative, pData, dwSize);
}

bool OsPathExists(const char* pszPath) {
    struct stat st {};
    return stat(OsToNativePath(pszPath).c_str(), &st) == 0;
}

int OsCreateDirectory(const char* pszPath) {
    // Others may read and enter, never add or replace entries (a link planted
    // at the name of a file the library is about to write, for one).
    if (mkdir(OsToNativePath(pszPath).c_str(), 0755) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

int OsDeleteFile(const char* pszPath) {
    const std::string strNative = OsToNativePath(pszPath);
    struct stat st {};
    if (lstat(strNative.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (st.st_nlink && IsReadOnly(st)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (unlink(strNative.c_str()) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

int OsFindFiles(const char* pszDir, const char* pszPattern, std::vector<std::string>& vecNames) {
    vecNames.clear();
    std::string strDir = OsToNativePath(pszDir);
    if (strDir.empty()) strDir = ".";
    DIR* pDir = opendir(strDir.c_str());
    if (!pDir) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    while (const dirent* pEntry = readdir(pDir))
        if (OsWildcardMatch(pszPattern, pEntry->d_name)) vecNames.emplace_back(pEntry->d_name);
    closedir(pDir);
    return 1;
}

CTextAppendFile::~CTextAppendFile() { Close(); }

int CTextAppendFile::Open(const char* pszPath) {
    Close();
    // "a+" by hand: a link at the name is refused rather than followed (it
    // could lead the host's lines into any file its user may write), and a
    // FIFO there must not hang the open. Made writable by its owner only.
    const int fd = open(OsToNativePath(pszPath).c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    fcntl(fd, F_SETFL, O_APPEND);  // blocking writes again
    m_pStream = fdopen(fd, "a+");
    if (!m_pStream) {
        OsSetLastErrorFromErrno();
        close(fd);
    }
    return m_pStream ? 1 : 0;
}

void CTextAppendFile::WriteText(const char* pszText) {
    if (!m_pStream) return;
    const int fd = fileno(static_cast<FILE*>(m_pStream));
    // Text mode as the C library of the system writes it: "\n" becomes
    // "\r\n". A line is converted into one buffer and written with one call,
    // which is the flush: no stdio buffering, and with O_APPEND each line
    // lands whole even when several processes write the same file.
    char acBuf[4096];
    size_t nFill = 0;
    auto fnFlush = [&]() {
        for (size_t nDone = 0; nDone < nFill;) {
            const ssize_t n = write(fd, acBuf + nDone, nFill - nDone);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a failing output is skipped
            nDone += size_t(n);
        }
        nFill = 0;
    };
    for (const char* p = pszText; *p;) {
        const char* pEnd = strchrnul(p, '\n');
        size_t nPiece = size_t(pEnd - p);
        if (nFill + nPiece + 2 > sizeof(acBuf)) {
            fnFlush();
            if (nPiece + 2 > sizeof(acBuf)) nPiece = sizeof(acBuf) - 2;  // the rest in the next round
        }
        memcpy(acBuf + nFill, p, nPiece);
        nFill += nPiece;
        p += nPiece;
        if (*p == '\n') {
            acBuf[nFill++] = '\r';
            acBuf[nFill++] = '\n';
            ++p;
        }
    }
    fnFlush();
}

void CTextAppendFile::Close() {
    if (m_pStream) fclose(static_cast<FILE*>(m_pStream));
    m_pStream = nullptr;
}

int OsSetFileAttributesNormalNoFollow(const char* pszPath) {
    const std::string strNative = OsToNativePath(pszPath);
    // The mode is changed through the descriptor that was checked, so a link
    // swapped in between cannot redirect it. Non-blocking: a FIFO at the name
    // must not hold the caller.
    const int fd = open(strNative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        const int nOk = fstat(fd, &st) == 0 && fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0;
        if (!nOk) OsSetLastErrorFromErrno();
        close(fd);
        return nOk;
    }
    if (errno == ELOOP) {  // the name is a symbolic link
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (errno != EACCES) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // Unreadable, but its owner may still change its mode: by name, with the
    // system refusing a link there.
    struct stat st {};
    if (lstat(strNative.c_str(), &st) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (fchmodat(AT_FDCWD, strNative.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

namespace {
std::string UserText(uid_t uid) {
    char szBuf[4096];
    passwd pw{};
    passwd* pFound = nullptr;
    const std::string strId = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &pw, szBuf, sizeof(szBuf), &pFound) == 0 && pFound && pFound->pw_name)
        return std::string(pFound->pw_name) + " (" + strId + ")";
    return strId;
}

std::string FolderOf(const std::string& strNative) {
    const size_t nSlash = strNative.rfind('/');
    return nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strNative.substr(0, nSlash);
}
}  // namespace

void OsForecastWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize, SWriteForecast& forecast) {
    forecast = SWriteForecast();
    const std::string strNative = OsToNativePath(pszPath);
    const std::string strDir = FolderOf(strNative);
    auto refuse = [&](uint32_t dwError, const std::string& strWhy) {
        forecast.outcome = EWriteForecast::Refuse;
        forecast.dwError = dwError;
        forecast.strReason = strWhy;
    };
    struct stat st {};
    const bool bExists = lstat(strNative.c_str(), &st) == 0;
    // The same rules, in the same order, as OsWriteFileAtomic.
    if (bExists && S_ISDIR(st.st_mode)) return refuse(OS_ERROR_ACCESS_DENIED, "a directory stands at the name");
    if (bExists && IsReadOnly(st)) return refuse(OS_ERROR_ACCESS_DENIED, "the file is read-only");
    if (bExists && HoldsExactly(strNative, st, pData, dwSize)) {
        forecast.outcome = EWriteForecast::Keep;
        forecast.strReason = "it holds the same bytes, one link, this user's, mode 0644";
        return;
    }
    // Why not kept, in the order the keep check asks.
    std::string strWhy = "no file at the name";
    if (bExists) {
        char szMode[16];
        snprintf(szMode, sizeof(szMode), "%04o", unsigned(st.st_mode & 07777));
        strWhy = !S_ISREG(st.st_mode)              ? "not a regular file"
                 : st.st_nlink != 1                ? std::to_string(st.st_nlink) + " links"
                 : (st.st_mode & 07777) != 0644    ? std::string("mode ") + szMode
                 : st.st_uid != geteuid()          ? "owned by " + UserText(st.st_uid)
                 : uint64_t(st.st_size) != dwSize  ? "a different size"
                                                   : "different bytes, or held open by another process";
    }
    // The new file and the rename need the folder's write right; a sticky
    // folder keeps others' names from being replaced.
    struct stat stDir {};
    if (access(strDir.c_str(), W_OK | X_OK) != 0 || stat(strDir.c_str(), &stDir) != 0) {
        const uint32_t dwError = OsErrorFromErrno(errno);
        return refuse(dwError, std::string("the folder cannot be written: ") + strerror(errno));
    }
    if (bExists && (stDir.st_mode & S_ISVTX) && geteuid() != 0 && st.st_uid != geteuid() &&
        stDir.st_uid != geteuid())
        return refuse(OS_ERROR_ACCESS_DENIED, "another user's file in a sticky folder: " + UserText(st.st_uid));
    struct statvfs vfs {};
    if (statvfs(strDir.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < dwSize)
        return refuse(OS_ERROR_DISK_FULL, "no room in the folder for the new copy");
    forecast.outcome = EWriteForecast::Replace;
    forecast.strReason = strWhy;
}

int OsListWriteLeftovers(const char* pszPath, std::vector<SWriteLeftover>& vecLeftovers) {
    vecLeftovers.clear();
    const std::string strNative = OsToNativePath(pszPath);
    const std::string strDir = FolderOf(strNative);
    const size_t nSlash = strNative.rfind('/');
    const std::string strBase = nSlash == std::string::npos ? strNative : strNative.substr(nSlash + 1);
    DIR* pDir = opendir(strDir.c_str());
    if (!pDir) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    const int fdDir = dirfd(pDir);
    while (const dirent* pEntry = readdir(pDir)) {
        const pid_t pid = TempOwnerPid(pEntry->d_name, strBase);
        if (pid <= 0) continue;
        SWriteLeftover left;
        left.strName = pEntry->d_name;
        left.dwProcessId = uint32_t(pid);
        left.bWriterAlive = pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH;
        struct stat st {};
        const bool bStat = fstatat(fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        left.bOwn = bStat && st.st_uid == geteuid();
        left.strOwner = bStat ? UserText(st.st_uid) : std::string();
        // SweepDeadTemps's rule.
        left.bSwept = !left.bWriterAlive && bStat && S_ISREG(st.st_mode) && left.bOwn;
        left.strWhy = left.bWriterAlive         ? "its writer is still running"
                      : !bStat                  ? "it cannot be looked at"
                      : !S_ISREG(st.st_mode)    ? "not a regular file"
                      : !left.bOwn              ? "another user's: only its owner's hosts remove it"
                                                : "its writer is gone";
        vecLeftovers.push_back(left);
    }
    closedir(pDir);
    return 1;
}
