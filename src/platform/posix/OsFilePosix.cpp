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
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsFileSysPosix.h"
#include "platform/posix/OsPosix.h"

namespace {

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

using ossys::IsReadOnly;

// One open as the core asked for it, never waiting: a pipe, socket or device
// at the name would hold an open, and a read, for as long as whoever planted
// it likes. An open that empties the file does so only once the file is
// checked and its lock taken: a refused open leaves it exactly as it was.
// 0 and the descriptor, or the Win32 code of the refusal (errno kept for a
// stale handle).
uint32_t OpenOnce(const std::string& strNative, int nOpenFlags, bool bWriteAccess, bool bExclusive, bool bTruncate,
                  int& fdOut) {
    fdOut = -1;
    const int fd = ossys::Open(strNative.c_str(), nOpenFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return OsErrorFromErrno(errno);
    struct stat st {};
    uint32_t dwError = 0;
    if (ossys::Fstat(fd, &st) != 0) {
        dwError = OsErrorFromErrno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        dwError = OS_ERROR_ACCESS_DENIED;  // as the system refuses a directory opened as a file
    } else if (!S_ISREG(st.st_mode)) {
        dwError = OS_ERROR_BAD_FILE_TYPE;
    } else if (bWriteAccess && IsReadOnly(st)) {
        dwError = OS_ERROR_ACCESS_DENIED;  // the read-only attribute, enforced even for root
    } else if (ossys::Flock(fd, (bExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Only "would block" is another open holding it. Anything else (NFS
        // refusing an exclusive lock on a read-only open, no lock manager,
        // no locks on this file system) means the emulation has no lock
        // here: the file is used without one, as a program that never locks
        // would use it.
        dwError = OS_ERROR_SHARING_VIOLATION;
    } else if (bTruncate && ftruncate(fd, 0) != 0) {
        dwError = OsErrorFromErrno(errno);
    }
    if (dwError) {
        const int nErrno = errno;
        close(fd);
        errno = nErrno;
        return dwError;
    }
    fdOut = fd;
    return 0;
}

// Opens with the flags the core asked for, or sets the last error and returns -1.
int OpenNative(const std::string& strNative, int nOpenFlags, bool bWriteAccess, bool bExclusive, bool bTruncate) {
    int fd = -1;
    uint32_t dwError = OpenOnce(strNative, nOpenFlags, bWriteAccess, bExclusive, bTruncate, fd);
    // A stale handle of a network file system: the name usually resolves
    // afresh on a new open.
    if (dwError && errno == ESTALE) dwError = OpenOnce(strNative, nOpenFlags, bWriteAccess, bExclusive, bTruncate, fd);
    if (dwError) {
        OsSetLastError(dwError);
        return -1;
    }
    return fd;
}
}  // namespace

CFile::~CFile() {
    if (m_hFile != hFileNull && m_bCloseOnDelete) close(int(m_hFile));
}

int CFile::Open(const char* pszPath, uint32_t dwFlags, CFileException* pError) {
    if (m_hFile != hFileNull) Close();
    if (const uint32_t dwError = OsFaultPoint(EOsCall::FileOpen, pszPath, dwFlags)) {
        OsSetLastError(dwError);
        if (pError) *pError = CFileException(CauseOf(dwError), dwError);
        return 0;
    }
    int nFlags = 0;
    switch (dwFlags & 3) {
        case modeWrite: nFlags = O_WRONLY; break;
        case modeReadWrite: nFlags = O_RDWR; break;
        default: nFlags = O_RDONLY; break;
    }
    // O_TRUNC never: it would empty the file before its lock is tried.
    if (dwFlags & modeCreate) nFlags |= O_CREAT;
    const bool bTruncate = (dwFlags & modeCreate) && !(dwFlags & modeNoTruncate);
    const uint32_t dwShare = dwFlags & 0x70;
    const bool bExclusive = dwShare == 0 || dwShare == shareExclusive;
    const int fd = OpenNative(OsToNativePath(pszPath), nFlags, (dwFlags & 3) != modeRead, bExclusive, bTruncate);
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
    if (ossys::Fstat(int(m_hFile), &st) != 0) ThrowLastErrno();
    return uint64_t(st.st_size);
}

uint64_t CFile::GetLastWriteStamp() const {
    struct stat st {};
    if (m_hFile == hFileNull || ossys::Fstat(int(m_hFile), &st) != 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}

int64_t CFile::GetLastWriteAgeMs(uint64_t nStamp) {
    if (nStamp == 0) return INT64_MAX;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t nNow = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return nNow - int64_t(nStamp / 1000000u);
}

uint32_t CFile::Read(void* pBuf, uint32_t dwCount) {
    uint32_t dwDone = 0;
    while (dwDone < dwCount) {
        const ssize_t n = ossys::Read(int(m_hFile), static_cast<char*>(pBuf) + dwDone, dwCount - dwDone);
        if (n < 0) ThrowLastErrno();
        if (n == 0) break;
        dwDone += uint32_t(n);
    }
    return dwDone;
}

void CFile::Write(const void* pBuf, uint32_t dwCount) {
    uint32_t dwDone = 0;
    while (dwDone < dwCount) {
        const ssize_t n = ossys::Write(int(m_hFile), static_cast<const char*>(pBuf) + dwDone, dwCount - dwDone);
        if (n < 0) ThrowLastErrno();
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

namespace {
// Makes the open file writable by its owner, through the descriptor that
// was checked to be a plain file: a name swapped in between cannot redirect
// it, and a pipe there never holds the caller. 1, or 0 with the last error.
int SetWritableThrough(int fd) {
    struct stat st {};
    int nOk = 0;
    if (ossys::Fstat(fd, &st) != 0)
        OsSetLastErrorFromErrno();
    else if (!S_ISREG(st.st_mode))
        OsSetLastError(S_ISDIR(st.st_mode) ? OS_ERROR_ACCESS_DENIED : OS_ERROR_BAD_FILE_TYPE);
    else if (ossys::Fchmod(fd, (st.st_mode & 0777) | S_IWUSR) != 0)  // set-id and sticky bits never put back
        OsSetLastErrorFromErrno();
    else
        nOk = 1;
    close(fd);
    return nOk;
}

// A file its owner cannot even read may still have its mode changed by its
// owner: through a descriptor that grants no access (O_PATH), checked to be
// a plain file, the change made to that very file through /proc. Never by
// name, which a link or a name swapped in between could redirect; where
// there is no such descriptor, no fixup. nFollow: 0 or O_NOFOLLOW.
int SetWritableUnread(const std::string& strNative, int nFollow) {
#ifdef O_PATH
    const int fd = ossys::Open(strNative.c_str(), O_PATH | nFollow | O_CLOEXEC);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    struct stat st {};
    int nOk = 0;
    if (ossys::Fstat(fd, &st) != 0)
        OsSetLastErrorFromErrno();
    else if (!S_ISREG(st.st_mode))  // a link itself, with O_NOFOLLOW, lands here too
        OsSetLastError(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? OS_ERROR_ACCESS_DENIED : OS_ERROR_BAD_FILE_TYPE);
    else if (chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), (st.st_mode & 0777) | S_IWUSR) != 0)
        OsSetLastErrorFromErrno();
    else
        nOk = 1;
    close(fd);
    return nOk;
#else
    (void)strNative;
    (void)nFollow;
    OsSetLastError(OS_ERROR_ACCESS_DENIED);
    return 0;
#endif
}

int SetWritableAt(const std::string& strNative, int nFollow) {
    const int fd = ossys::Open(strNative.c_str(), O_RDONLY | nFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return SetWritableThrough(fd);
    if (errno == ELOOP && nFollow) {  // the name is a symbolic link
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (errno == EACCES) return SetWritableUnread(strNative, nFollow);
    OsSetLastErrorFromErrno();
    return 0;
}
}  // namespace

int OsSetFileAttributesNormal(const char* pszPath) { return SetWritableAt(OsToNativePath(pszPath), 0); }

bool OsPathExists(const char* pszPath) {
    struct stat st {};
    return ossys::Stat(OsToNativePath(pszPath).c_str(), &st) == 0;
}

SFileStamp OsGetFileStamp(const char* pszPath) {
    SFileStamp stamp;
    struct stat st {};
    if (ossys::Stat(OsToNativePath(pszPath).c_str(), &st) != 0) return stamp;
    stamp.bPresent = true;
    stamp.nLength = uint64_t(st.st_size);
    stamp.nWrite = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    // The change time moves with every write and rename, at the same tick as
    // the write time; the inode tells a file renamed over the list within it.
    const uint64_t nChange = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
    stamp.nIdentity = (uint64_t(st.st_ino) * 0x9E3779B97F4A7C15ull) ^ nChange;
    return stamp;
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
    const ossys::DirPtr pDir(opendir(strDir.c_str()));
    if (!pDir) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    while (const dirent* pEntry = readdir(pDir.get()))
        if (OsWildcardMatch(pszPattern, pEntry->d_name)) vecNames.emplace_back(pEntry->d_name);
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
    // Non-blocking: a FIFO at the name must not hold the caller.
    return SetWritableAt(OsToNativePath(pszPath), O_NOFOLLOW);
}
