#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// Whole-file writes that leave nothing half-made: the bytes go into a
// temporary beside the target, which takes the target's name by a rename
// once it is complete.
//
// A temporary's name, where one is needed, carries its writer
// (OsTempNames.h); OsTempSweepPosix finds the leftovers of dead writers.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsFileSysPosix.h"
#include "platform/posix/OsPosix.h"
#include "platform/posix/OsTempPosix.h"

using ossys::DirOf;
using ossys::IsReadOnly;

namespace {
constexpr uint32_t TAIL_FIRST = 4096;

// A new file under a fresh temporary name beside strNative (nAccess:
// O_WRONLY or O_RDWR). O_EXCL and O_NOFOLLOW: a name planted in the
// directory, a link above all, is never opened; another name is tried
// instead. The descriptor, or -1 with errno.
int CreateNamedTemp(const std::string& strNative, int nAccess, std::string& strTemp) {
    int fd = -1;
    for (int nTry = 0; nTry < 16 && fd < 0; ++nTry) {
        strTemp = OsNextTempName(strNative);
        fd = ossys::Open(strTemp.c_str(), nAccess | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Gives an unnamed file a fresh temporary name beside strNative: linkat
// cannot replace a name, so the file is linked under a new one, to be
// renamed over the old. /proc/self/fd links any open file; AT_EMPTY_PATH
// needs a privilege most hosts lack. 0, or -1 with errno.
int LinkUnnamedTemp(int fd, const std::string& strNative, std::string& strTemp) {
    const std::string strProc = "/proc/self/fd/" + std::to_string(fd);
    int nLinked = -1;
    for (int nTry = 0; nTry < 16 && nLinked != 0; ++nTry) {
        strTemp = OsNextTempName(strNative);
        nLinked = ossys::LinkAt(AT_FDCWD, strProc.c_str(), AT_FDCWD, strTemp.c_str(), AT_SYMLINK_FOLLOW);
        if (nLinked != 0 && errno == ENOENT) nLinked = ossys::LinkAt(fd, "", AT_FDCWD, strTemp.c_str(), AT_EMPTY_PATH);
        if (nLinked != 0 && errno != EEXIST) break;
    }
    return nLinked;
}

// Writes the bytes whole and reserves their blocks first. 1, or 0 with errno.
int WriteWhole(int fd, const void* pData, uint32_t dwSize) {
#ifdef __linux__
    // The blocks taken in one piece: the file system then books no delayed
    // allocation page by page as the bytes arrive, a quarter of the write's
    // cost; and a disk without room says so before anything is written.
    // Where it is not supported the writes allocate as they go.
    if (dwSize && ossys::Fallocate(fd, off_t(dwSize)) != 0 && (errno == ENOSPC || errno == EDQUOT)) return 0;
#endif
    const char* p = static_cast<const char*>(pData);
    for (uint32_t dwDone = 0; dwDone < dwSize;) {
        const ssize_t w = ossys::Write(fd, p + dwDone, dwSize - dwDone);
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return 0;
        }
        dwDone += uint32_t(w);
    }
    return 1;
}

// The fault seam's verdict on a point of the write; sets the last error from its code.
bool FaultAt(EOsCall point, const char* pszPath) {
    const uint32_t dwError = OsFaultPoint(point, pszPath, 0);
    if (dwError) OsSetLastError(dwError);
    return dwError != 0;
}

// Removes a temporary of ours that did not take its place, keeping the
// error that ended the write.
void DropTemp(const std::string& strTemp) {
    const uint32_t dwError = OsGetLastError();
    ossys::Unlink(strTemp.c_str());
    OsSetLastError(dwError);
}

// Puts a complete temporary file in place: renamed over the name, whatever
// is there (a link included) goes. 1, or 0 with the last error set.
int RenameIntoPlace(const std::string& strTemp, const std::string& strNative) {
    if (ossys::Rename(strTemp.c_str(), strNative.c_str()) == 0) return 1;
    OsSetLastErrorFromErrno();
    DropTemp(strTemp);
    return 0;
}

#ifdef O_TMPFILE
// The write through a file without a name, linked in only once it is whole:
// a writer killed on the way leaves nothing but, between the link and the
// rename, a named temporary a later load of this machine sweeps. 1 on
// success, 0 with the last error set on a lasting failure, -1 where the file
// system has no unnamed files (the caller then names one).
int WriteUnnamed(const char* pszPath, const std::string& strNative, const void* pData, uint32_t dwSize) {
    if (FaultAt(EOsCall::TempUnnamed, pszPath)) return -1;
    const int fd = ossys::Open(DirOf(strNative).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
        OsSetLastErrorFromErrno();
        return 0;
    }
    // A fixed mode, whatever the umask: never the source's bits.
    if (ossys::Fchmod(fd, 0644) != 0 || !WriteWhole(fd, pData, dwSize)) {
        OsSetLastErrorFromErrno();
        close(fd);
        return 0;
    }
    if (FaultAt(EOsCall::TempWritten, pszPath)) {
        close(fd);
        return 0;
    }
    std::string strTemp;
    const int nLinked = LinkUnnamedTemp(fd, strNative, strTemp);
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
    const int fd = CreateNamedTemp(strNative, O_WRONLY, strTemp);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // A fixed mode, whatever the umask: never the source's bits, so no
    // setuid, setgid or execute bit reaches the copy.
    int nResult = ossys::Fchmod(fd, 0644) == 0 && WriteWhole(fd, pData, dwSize) ? 1 : 0;
    if (!nResult) OsSetLastErrorFromErrno();
    if (close(fd) != 0 && nResult) {
        OsSetLastErrorFromErrno();
        nResult = 0;
    }
    if (nResult && FaultAt(EOsCall::TempWritten, pszPath)) nResult = 0;
    if (!nResult) {
        DropTemp(strTemp);
        return 0;
    }
    return RenameIntoPlace(strTemp, strNative);
}

// The bytes of an open plain file against these, the end first: a list
// rewritten since its copy nearly always differs in its trailer, and then
// nothing more is read.
bool ReadsExactly(int fd, const void* pData, uint32_t dwSize) {
    constexpr uint32_t CHUNK = 256 * 1024;  // stays in the cache while it is compared
    const std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[CHUNK]);
    if (!pChunk) return false;
    const auto* p = static_cast<const uint8_t*>(pData);
    const uint32_t dwTail = std::min(dwSize, TAIL_FIRST);
    if (dwTail) {
        const ssize_t r = ossys::Pread(fd, pChunk.get(), dwTail, off_t(dwSize - dwTail));
        if (r != ssize_t(dwTail) || memcmp(pChunk.get(), p + dwSize - dwTail, dwTail) != 0) return false;
    }
    for (uint32_t dwDone = 0; dwDone < dwSize;) {
        const ssize_t r = ossys::Read(fd, pChunk.get(), std::min(CHUNK, dwSize - dwDone));
        if (r <= 0 || memcmp(pChunk.get(), p + dwDone, size_t(r)) != 0) return false;
        dwDone += uint32_t(r);
    }
    // Grown since it was looked at: not the same bytes.
    uint8_t bMore = 0;
    return ossys::Read(fd, &bMore, 1) == 0;
}

// Whether the opened file may be kept, were its bytes right: Keep for the
// caller to compare them, else Replace or Refuse.
EWriteCheck CheckOpenedEntry(int fd, uint64_t nSize, bool bLook) {
    struct stat st {};
    if (ossys::Fstat(fd, &st) != 0) return EWriteCheck::Replace;  // cannot be vouched for: written afresh
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return EWriteCheck::Refuse;
    }
    // One link: a second name (the data file itself, say) would let its
    // writer change this copy in place. A pipe or socket is replaced too.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0644 || st.st_uid != geteuid() ||
        uint64_t(st.st_size) != nSize)
        return EWriteCheck::Replace;
    // An exclusive open of it in progress: a writer of ours is at work.
    if (!bLook && ossys::Flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return EWriteCheck::Replace;
    return EWriteCheck::Keep;
}

// Decides on what is at the name from the opened file itself, so a link or
// a second name added between a look by name and the open is seen. A look
// for a tool (bLook) takes no lock: it must never hold a writer back.
EWriteCheck CheckOpened(int fd, const void* pData, uint32_t dwSize, bool bLook) {
    const EWriteCheck check = CheckOpenedEntry(fd, dwSize, bLook);
    if (check != EWriteCheck::Keep) return check;
    return ReadsExactly(fd, pData, dwSize) ? EWriteCheck::Keep : EWriteCheck::Replace;
}

// What a name no open reached holds, judged by its entry (errno: the open's).
EWriteCheck CheckUnopened(const std::string& strNative) {
    if (errno == ELOOP) return EWriteCheck::Replace;  // a symbolic link: replaced, never written through
    // Unreadable to us (or the look failed): what the name holds decides.
    struct stat st {};
    if (ossys::Lstat(strNative.c_str(), &st) != 0) {
        if (errno == ENOENT) return EWriteCheck::Absent;
        OsSetLastErrorFromErrno();
        return errno == ENOTDIR ? EWriteCheck::Refuse : EWriteCheck::Replace;
    }
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return EWriteCheck::Refuse;
    }
    return EWriteCheck::Replace;
}

int OpenToCheck(const std::string& strNative) {
    return ossys::Open(strNative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

EWriteCheck CheckExisting(const std::string& strNative, const void* pData, uint32_t dwSize, bool bLook = false) {
    const int fd = OpenToCheck(strNative);
    if (fd < 0) return CheckUnopened(strNative);
    const EWriteCheck check = CheckOpened(fd, pData, dwSize, bLook);
    close(fd);
    return check;
}
}  // namespace

EWriteCheck OsCheckFileToWrite(const char* pszPath, const void* pData, uint32_t dwSize) {
    return CheckExisting(OsToNativePath(pszPath), pData, dwSize);
}

int OsWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize) {
    if (FaultAt(EOsCall::WriteBegins, pszPath)) return 0;
    const std::string strNative = OsToNativePath(pszPath);
    switch (CheckExisting(strNative, pData, dwSize)) {
        case EWriteCheck::Refuse: return 0;
        case EWriteCheck::Keep: return 1;
        default: break;
    }
#ifdef O_TMPFILE
    const int nUnnamed = WriteUnnamed(pszPath, strNative, pData, dwSize);
    if (nUnnamed >= 0) return nUnnamed;
#endif
    return WriteNamed(pszPath, strNative, pData, dwSize);
}

namespace {
// Why a file at the name is not kept, in the order the keep check asks.
std::string NotKeptBecause(const std::string& strNative, uint32_t dwSize) {
    struct stat st {};
    if (ossys::Lstat(strNative.c_str(), &st) != 0) return "no file at the name";
    char szMode[16];
    snprintf(szMode, sizeof(szMode), "%04o", unsigned(st.st_mode & 07777));
    return S_ISLNK(st.st_mode)               ? "a symbolic link stands at the name"
           : !S_ISREG(st.st_mode)            ? "not a regular file"
           : st.st_nlink != 1                ? std::to_string(st.st_nlink) + " links"
           : (st.st_mode & 07777) != 0644    ? std::string("mode ") + szMode
           : st.st_uid != geteuid()          ? "owned by " + OsUserText(st.st_uid)
           : uint64_t(st.st_size) != dwSize  ? "a different size"
                                             : "different bytes, or held open by another process";
}
}  // namespace

void OsForecastWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize, SWriteForecast& forecast) {
    forecast = SWriteForecast();
    const std::string strNative = OsToNativePath(pszPath);
    const std::string strDir = DirOf(strNative);
    auto refuse = [&](uint32_t dwError, const std::string& strWhy) {
        forecast.outcome = EWriteForecast::Refuse;
        forecast.dwError = dwError;
        forecast.strReason = strWhy;
    };
    // The write's own check first, then what would refuse the new copy.
    switch (CheckExisting(strNative, pData, dwSize, true)) {
        case EWriteCheck::Keep:
            forecast.outcome = EWriteForecast::Keep;
            forecast.strReason = "it holds the same bytes, one link, this user's, mode 0644";
            return;
        case EWriteCheck::Refuse: {
            const uint32_t dwError = OsGetLastError();
            struct stat st {};
            const bool bDir = ossys::Lstat(strNative.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            return refuse(dwError, bDir ? "a directory stands at the name" : "the file is read-only");
        }
        default: break;
    }
    const std::string strWhy = NotKeptBecause(strNative, dwSize);
    // The new file and the rename need the folder's write right; a sticky
    // folder keeps others' names from being replaced.
    struct stat stDir {};
    if (access(strDir.c_str(), W_OK | X_OK) != 0 || ossys::Stat(strDir.c_str(), &stDir) != 0)
        return refuse(OsErrorFromErrno(errno), std::string("the folder cannot be written: ") + strerror(errno));
    struct stat st {};
    if (ossys::Lstat(strNative.c_str(), &st) == 0 && (stDir.st_mode & S_ISVTX) && geteuid() != 0 &&
        st.st_uid != geteuid() && stDir.st_uid != geteuid())
        return refuse(OS_ERROR_ACCESS_DENIED, "another user's file in a sticky folder: " + OsUserText(st.st_uid));
    struct statvfs vfs {};
    if (statvfs(strDir.c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < dwSize)
        return refuse(OS_ERROR_DISK_FULL, "no room in the folder for the new copy");
    forecast.outcome = EWriteForecast::Replace;
    forecast.strReason = strWhy;
}

namespace {
constexpr uint32_t COPY_CHUNK = uint32_t(1) << 20;  // where the kernel copies nothing: one bounded buffer

// The first nBytes of fdIn into fdOut from both starts. 1, or 0 with errno.
int CopyBytes(int fdIn, int fdOut, uint64_t nBytes) {
    off_t nIn = 0, nOut = 0;
#ifdef __linux__
    // In the kernel: no page of the list passes through this process.
    while (uint64_t(nIn) < nBytes) {
        const ssize_t n = ossys::CopyRange(fdIn, &nIn, fdOut, &nOut, size_t(std::min<uint64_t>(nBytes - nIn, 1u << 30)));
        if (n == 0) {
            errno = 0;  // the source ended early
            return 0;
        }
        if (n < 0) {
            if (nIn == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
            return 0;
        }
    }
    if (uint64_t(nIn) == nBytes) return 1;
#endif
    const std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[COPY_CHUNK]);
    if (!pChunk) {
        errno = ENOMEM;
        return 0;
    }
    while (uint64_t(nIn) < nBytes) {
        const size_t nWant = size_t(std::min<uint64_t>(nBytes - nIn, COPY_CHUNK));
        const ssize_t r = ossys::Pread(fdIn, pChunk.get(), nWant, nIn);
        if (r <= 0) {
            if (r == 0) errno = 0;
            return 0;
        }
        for (ssize_t nDone = 0; nDone < r;) {
            const ssize_t w = ossys::Write(fdOut, pChunk.get() + nDone, size_t(r - nDone));
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return 0;
            }
            nDone += w;
        }
        nIn += r;
    }
    return 1;
}

// A name the write would refuse to replace: a directory, a read-only file.
bool RefusedAtName(const std::string& strNative) {
    struct stat st {};
    if (ossys::Lstat(strNative.c_str(), &st) != 0) {
        if (errno != ENOTDIR) return false;
        OsSetLastErrorFromErrno();
        return true;
    }
    if (!S_ISDIR(st.st_mode) && !IsReadOnly(st)) return false;
    OsSetLastError(OS_ERROR_ACCESS_DENIED);
    return true;
}
}  // namespace

struct COsFileCopy::SState {
    CFile file;
    std::string strPath;     // as given to Make
    std::string strNative;
    std::string strTemp;     // the named temporary, while it has a name and not the target's
    bool bUnnamed = false;   // made without a name: linked in by Place
};

namespace {
// Where an unnamed copy cannot be linked in: its bytes copied into a named
// temporary. 0, or -1 with the last error set (the temporary then gone).
int MakeNamedCopy(COsFileCopy::SState& st, int fdFrom) {
    struct stat stFrom {};
    if (ossys::Fstat(fdFrom, &stFrom) != 0) {
        OsSetLastErrorFromErrno();
        return -1;
    }
    const int fd = CreateNamedTemp(st.strNative, O_WRONLY, st.strTemp);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return -1;
    }
    const bool bOk = ossys::Fchmod(fd, 0644) == 0 && CopyBytes(fdFrom, fd, uint64_t(stFrom.st_size));
    if (!bOk) OsSetLastErrorFromErrno();
    close(fd);
    if (!bOk) {
        DropTemp(st.strTemp);
        return -1;
    }
    return 0;
}
}  // namespace

COsFileCopy::COsFileCopy() : m_pState(new SState) {}

COsFileCopy::~COsFileCopy() {
    if (!m_pState->strTemp.empty()) ossys::Unlink(m_pState->strTemp.c_str());
    delete m_pState;
}

CFile& COsFileCopy::GetFile() { return m_pState->file; }

int COsFileCopy::Make(const char* pszPath, CFile& source, uint64_t nBytes) {
    SState& st = *m_pState;
    if (!st.strTemp.empty()) ossys::Unlink(st.strTemp.c_str());
    st.file.Close();
    st.strTemp.clear();
    st.strPath = pszPath;
    st.strNative = OsToNativePath(pszPath);
    if (RefusedAtName(st.strNative)) return 0;
    int fd = -1;
#ifdef O_TMPFILE
    if (!FaultAt(EOsCall::TempUnnamed, pszPath)) {
        fd = ossys::Open(DirOf(st.strNative).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            OsSetLastErrorFromErrno();
            return 0;
        }
        st.bUnnamed = fd >= 0;
    }
#endif
    if (fd < 0) fd = CreateNamedTemp(st.strNative, O_RDWR, st.strTemp);
    if (fd < 0) {
        st.strTemp.clear();
        OsSetLastErrorFromErrno();
        return 0;
    }
    st.file.Attach(intptr_t(fd), st.strPath);  // named for the working copy it becomes
    // A fixed mode, whatever the umask or the source: no set-id or execute bit.
    int nOk = ossys::Fchmod(fd, 0644) == 0;
#ifdef __linux__
    if (nOk && nBytes && ossys::Fallocate(fd, off_t(nBytes)) != 0 && (errno == ENOSPC || errno == EDQUOT)) nOk = 0;
#endif
    if (nOk) nOk = CopyBytes(int(source.GetHandle()), fd, nBytes);
    if (!nOk) {
        if (errno == 0)
            OsSetLastError(OS_ERROR_HANDLE_EOF);
        else
            OsSetLastErrorFromErrno();
    }
    if (nOk && FaultAt(EOsCall::TempWritten, pszPath)) nOk = 0;
    if (nOk && lseek(fd, 0, SEEK_SET) != 0) {
        OsSetLastErrorFromErrno();
        nOk = 0;
    }
    if (!nOk) {
        const uint32_t dwError = OsGetLastError();
        st.file.Close();
        if (!st.strTemp.empty()) ossys::Unlink(st.strTemp.c_str());
        st.strTemp.clear();
        OsSetLastError(dwError);
    }
    return nOk;
}

int COsFileCopy::Place() {
    SState& st = *m_pState;
    if (!st.file.IsOpen()) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    if (st.bUnnamed) {
        const int fd = int(st.file.GetHandle());
        int nLinked = LinkUnnamedTemp(fd, st.strNative, st.strTemp);
        if (nLinked != 0 && (errno == ENOENT || errno == EPERM)) {
            // No /proc and no privilege: the bytes go again, in the kernel,
            // into a named file; the unnamed one stays the one read.
            nLinked = MakeNamedCopy(st, fd);
        } else if (nLinked != 0) {
            OsSetLastErrorFromErrno();
        }
        if (nLinked != 0) {
            st.strTemp.clear();
            return 0;
        }
        st.bUnnamed = false;
    }
    if (ossys::Rename(st.strTemp.c_str(), st.strNative.c_str()) != 0) {
        OsSetLastErrorFromErrno();
        DropTemp(st.strTemp);
        st.strTemp.clear();
        return 0;
    }
    st.strTemp.clear();
    return 1;
}

EWriteCheck OsOpenFileToKeep(const char* pszPath, uint64_t nBytes, CFile& file) {
    file.Close();
    if (FaultAt(EOsCall::WriteBegins, pszPath)) return EWriteCheck::Refuse;
    const std::string strNative = OsToNativePath(pszPath);
    const int fd = OpenToCheck(strNative);
    if (fd < 0) return CheckUnopened(strNative);
    const EWriteCheck check = CheckOpenedEntry(fd, nBytes, false);
    if (check != EWriteCheck::Keep) {
        close(fd);
        return check;
    }
    // Read as any reader of ours reads: a writer's exclusive open waits.
    const int nFlags = fcntl(fd, F_GETFL);
    if (nFlags >= 0) fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK);
    file.Attach(intptr_t(fd), pszPath);
    return EWriteCheck::Keep;
}
