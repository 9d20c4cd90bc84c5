// The system calls of the file layer, each asked of the fault seam first and
// tried again at once when a signal interrupted it. Only the POSIX backend's
// file units include this.
#pragma once
#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/OsFault.h"

namespace ossys {

// The errno a failure of this kind gives; 0 to run the call.
inline int InjectedErrno(EOsCall call) {
    int nCode = 0;
    switch (OsFaultNext(call, nCode)) {
        case EOsFault::None: return 0;
        case EOsFault::Refused: return EACCES;
        case EOsFault::Held: return EWOULDBLOCK;
        case EOsFault::IoError: return EIO;
        case EOsFault::Interrupted: return EINTR;
        case EOsFault::NoRoom: return ENOSPC;
        case EOsFault::NoMemory: return ENOMEM;
        case EOsFault::SystemCode: return nCode;
    }
    return 0;
}

// Runs a call that gives -1 and errno on failure; a signal during it is no
// failure of the call's own, so it runs again at once.
template <class F>
auto Call(EOsCall call, F fnCall) -> decltype(fnCall()) {
    for (;;) {
        decltype(fnCall()) r;
        if (const int nErrno = InjectedErrno(call)) {
            errno = nErrno;
            r = -1;
        } else {
            r = fnCall();
        }
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

inline int Open(const char* pszPath, int nFlags, mode_t nMode = 0) {
    return Call(EOsCall::Open, [&] { return open(pszPath, nFlags, nMode); });
}
inline int OpenAt(int fdDir, const char* pszPath, int nFlags, mode_t nMode = 0) {
    return Call(EOsCall::Open, [&] { return openat(fdDir, pszPath, nFlags, nMode); });
}
inline int Fstat(int fd, struct stat* pSt) { return Call(EOsCall::Status, [&] { return fstat(fd, pSt); }); }
inline int Lstat(const char* pszPath, struct stat* pSt) { return Call(EOsCall::Status, [&] { return lstat(pszPath, pSt); }); }
inline int Stat(const char* pszPath, struct stat* pSt) { return Call(EOsCall::Status, [&] { return stat(pszPath, pSt); }); }
inline int Flock(int fd, int nOp) { return Call(EOsCall::Lock, [&] { return flock(fd, nOp); }); }
inline ssize_t Read(int fd, void* p, size_t n) { return Call(EOsCall::Read, [&] { return read(fd, p, n); }); }
inline ssize_t Pread(int fd, void* p, size_t n, off_t nAt) { return Call(EOsCall::Read, [&] { return pread(fd, p, n, nAt); }); }
inline ssize_t Write(int fd, const void* p, size_t n) { return Call(EOsCall::Write, [&] { return write(fd, p, n); }); }
inline int Fchmod(int fd, mode_t nMode) { return Call(EOsCall::Attributes, [&] { return fchmod(fd, nMode); }); }
inline int Rename(const char* pszFrom, const char* pszTo) { return Call(EOsCall::Rename, [&] { return rename(pszFrom, pszTo); }); }
inline int Unlink(const char* pszPath) { return Call(EOsCall::Delete, [&] { return unlink(pszPath); }); }
inline int UnlinkAt(int fdDir, const char* pszName) { return Call(EOsCall::Delete, [&] { return unlinkat(fdDir, pszName, 0); }); }
inline int FstatAt(int fdDir, const char* pszName, struct stat* pSt, int nFlags) {
    return Call(EOsCall::Status, [&] { return fstatat(fdDir, pszName, pSt, nFlags); });
}
inline int LinkAt(int fdFrom, const char* pszFrom, int fdTo, const char* pszTo, int nFlags) {
    return Call(EOsCall::Link, [&] { return linkat(fdFrom, pszFrom, fdTo, pszTo, nFlags); });
}
#ifdef __linux__
inline int Fallocate(int fd, off_t nLength) { return Call(EOsCall::Write, [&] { return fallocate(fd, 0, 0, nLength); }); }
inline ssize_t CopyRange(int fdIn, off_t* pIn, int fdOut, off_t* pOut, size_t n) {
    return Call(EOsCall::Write, [&] { return copy_file_range(fdIn, pIn, fdOut, pOut, n, 0); });
}
#endif
inline DIR* OpenDir(const char* pszDir) {
    for (;;) {
        if (const int nErrno = InjectedErrno(EOsCall::Directory)) {
            errno = nErrno;
            if (nErrno == EINTR) continue;
            return nullptr;
        }
        DIR* pDir = opendir(pszDir);
        if (!pDir && errno == EINTR) continue;
        return pDir;
    }
}

// A native path's folder and file name.
inline std::string DirOf(const std::string& strNative) {
    const size_t nSlash = strNative.rfind('/');
    return nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strNative.substr(0, nSlash);
}
inline std::string BaseOf(const std::string& strNative) {
    const size_t nSlash = strNative.rfind('/');
    return nSlash == std::string::npos ? strNative : strNative.substr(nSlash + 1);
}

// A directory stream that is closed however its reader leaves, a throw
// included.
struct SDirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};
using DirPtr = std::unique_ptr<DIR, SDirCloser>;

// A read-only file as the core knows it: the owner's write bit off.
inline bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

}  // namespace ossys
