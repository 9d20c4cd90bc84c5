/*
 * Answers questions about paths for the POSIX backend: what is at a path, a regular file's bytes
 * up to a limit, whether the effective user may create entries in a folder, and the free space
 * there. Each call turns the core path native with OsToNativePath. On failure it sets the thread's
 * last error, mostly from errno, and returns 0; on success it fills its out parameter and returns
 * 1. The fact and read structures are reset first, so a failure leaves them at their defaults.
 */
#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/OsInspect.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsFileSysPosix.h"
#include "platform/posix/OsPosix.h"

namespace {
const char* KindOf(mode_t mode) {
    return S_ISREG(mode)    ? "file"
           : S_ISDIR(mode)  ? "directory"
           : S_ISLNK(mode)  ? "symbolic link"
           : S_ISFIFO(mode) ? "named pipe"
           : S_ISSOCK(mode) ? "socket"
                            : "device";
}
}  // namespace

int OsGetFileFacts(const char* pszPath, SFileFacts& facts) {
    facts = SFileFacts();
    struct stat st {};
    // lstat does not follow a symbolic link, so the facts describe the link itself (bLink set,
    // size of the link) rather than its target.
    if (lstat(OsToNativePath(pszPath).c_str(), &st) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    facts.bExists = true;
    facts.bLink = S_ISLNK(st.st_mode);
    facts.bRegular = S_ISREG(st.st_mode);
    facts.bDirectory = S_ISDIR(st.st_mode);
    facts.strKind = KindOf(st.st_mode);
    facts.nSize = uint64_t(st.st_size);
    facts.nLastWrite = int64_t(st.st_mtime);
    facts.dwLinks = uint32_t(st.st_nlink);
    facts.bOwn = st.st_uid == geteuid();
    facts.strOwner = OsUserText(st.st_uid);
    char szMode[16];
    // Only permission, set-id and sticky bits are kept, as four octal digits: a mode of 0100644
    // gives "0644".
    snprintf(szMode, sizeof(szMode), "%04o", unsigned(st.st_mode & 07777));
    facts.strMode = szMode;
    // Set only for regular files whose owner-write bit is clear; it says nothing about the
    // caller's own rights.
    facts.bReadOnly = facts.bRegular && (st.st_mode & S_IWUSR) == 0;
    return 1;
}

int OsReadFileToInspect(const char* pszPath, uint64_t nMaxBytes, SInspectRead& read) {
    read = SInspectRead();
    // O_NONBLOCK: a FIFO swapped in at the name opens at once and is told
    // apart below; no flock, so no writer or reader waits on this look.
    const int fd = ossys::Open(OsToNativePath(pszPath).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    read.bOpened = true;
    struct stat st {};
    int nOk = 0;
    if (ossys::Fstat(fd, &st) != 0) {
        OsSetLastErrorFromErrno();
    } else if (!S_ISREG(st.st_mode)) {
        OsSetLastError(OS_ERROR_BAD_FILE_TYPE);
    } else {
        read.bRegular = true;
        read.nSize = uint64_t(st.st_size);
        // Nanoseconds since the epoch: 5 s and 7 ns give 5000000007.
        read.nStamp = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
        if (read.nSize > nMaxBytes) {
            OsSetLastError(OS_ERROR_FILE_TOO_LARGE);
        } else {
            nOk = 1;
            char aBuf[65536];
            for (ssize_t n; (n = ossys::Read(fd, aBuf, sizeof(aBuf))) != 0;) {
                // The limit is checked again while reading, since the file can grow after fstat;
                // any read error or overrun throws away success for the whole call.
                if (n < 0 || read.strBytes.size() + size_t(n) > nMaxBytes) {
                    if (n < 0) OsSetLastErrorFromErrno(); else OsSetLastError(OS_ERROR_FILE_TOO_LARGE);
                    nOk = 0;
                    break;
                }
                read.strBytes.append(aBuf, size_t(n));
            }
        }
    }
    close(fd);
    return nOk;
}

int OsMayCreateIn(const char* pszDir) {
    // The effective user's rights, as the open and rename of a load will meet
    // them; a read-only file system answers EROFS even to root.
    if (faccessat(AT_FDCWD, OsToNativePath(pszDir).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    return 1;
}

int OsGetFreeSpace(const char* pszDir, uint64_t& nFree) {
    struct statvfs vfs {};
    if (statvfs(OsToNativePath(pszDir).c_str(), &vfs) != 0) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    // Root may also use the blocks reserved for it, so it gets f_bfree and others f_bavail, in
    // units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    nFree = uint64_t(geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * vfs.f_frsize;
    return 1;
}

std::string OsCurrentUserText() { return OsUserText(geteuid()); }
