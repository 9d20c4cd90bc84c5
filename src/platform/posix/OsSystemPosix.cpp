#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/AnsiText.h"
#include "platform/OsFault.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsPosix.h"

namespace {
thread_local uint32_t t_dwLastError = 0;
// No double-byte code page unless a test sets one: the POSIX build treats the
// ANSI bytes as a single-byte code page.
uint8_t s_bLeadLo = 1, s_bLeadHi = 0;

// errno values and their Win32 codes; what is not listed is a general failure.
const struct {
    int nErrno;
    uint32_t dwWin32;
} s_aErrnoMap[] = {
    {0, OS_ERROR_SUCCESS},
    {ENOENT, OS_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, OS_ERROR_PATH_NOT_FOUND},
    {EMFILE, OS_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, OS_ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, OS_ERROR_ACCESS_DENIED},
    {EPERM, OS_ERROR_ACCESS_DENIED},
    {EROFS, OS_ERROR_ACCESS_DENIED},
    {EISDIR, OS_ERROR_ACCESS_DENIED},
    {EBADF, OS_ERROR_INVALID_HANDLE},
    {ENOMEM, OS_ERROR_NOT_ENOUGH_MEMORY},
    {EWOULDBLOCK, OS_ERROR_SHARING_VIOLATION},
    {EBUSY, OS_ERROR_SHARING_VIOLATION},
    {EEXIST, OS_ERROR_ALREADY_EXISTS},
    {EINVAL, OS_ERROR_INVALID_PARAMETER},
    {ENOSPC, OS_ERROR_DISK_FULL},
    {EDQUOT, OS_ERROR_DISK_FULL},
    {ENAMETOOLONG, OS_ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, OS_ERROR_NOT_SUPPORTED},
    {ESRCH, OS_ERROR_INVALID_PARAMETER},
    {EIO, OS_ERROR_IO_DEVICE},
    {ESTALE, OS_ERROR_UNEXP_NET_ERR},
    {EINTR, OS_ERROR_OPERATION_ABORTED},
    {ENXIO, OS_ERROR_BAD_FILE_TYPE},
};
}  // namespace

std::string OsToNativePath(const char* pszPath) {
    std::string str(pszPath ? pszPath : "");
    // A trail byte with the backslash's code is part of its character, not a separator.
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\\')
            str[i] = '/';
        else if (OsIsDbcsLeadByte(uint8_t(str[i])) && i + 1 < str.size())
            ++i;
    }
    return str;
}

std::string OsFromNativePath(const std::string& strNative) {
    std::string str(strNative);
    for (char& c : str)
        if (c == '/') c = '\\';
    return str;
}

uint32_t OsErrorFromErrno(int nErrno) {
    for (const auto& m : s_aErrnoMap)
        if (m.nErrno == nErrno) return m.dwWin32;
    return OS_ERROR_GEN_FAILURE;
}

uint32_t OsSetLastErrorFromErrno() {
    t_dwLastError = OsErrorFromErrno(errno);
    return t_dwLastError;
}

std::string OsSharedObjectName(const char* pszName) {
    std::string str = "/";
    for (const char* p = pszName; *p; ++p) str += (*p == '\\' || *p == '/') ? '.' : *p;
    return str;
}

bool OsWildcardMatch(const char* pszPattern, const char* pszName) {
    // Iterative match with one backtrack point: linear in practice, no recursion.
    const char *p = pszPattern, *n = pszName, *pStar = nullptr, *nStar = nullptr;
    while (*n) {
        if (*p == '*') {
            pStar = p++;
            nStar = n;
        } else if (*p == '?' || (*p && LowerAscii(*p) == LowerAscii(*n))) {
            ++p;
            ++n;
        } else if (pStar) {
            p = pStar + 1;
            n = ++nStar;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

uint32_t OsGetModuleFileName(char* pszPath, uint32_t dwSize) {
    if (dwSize == 0) return 0;
    char szNative[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", szNative, sizeof(szNative) - 1);
    if (n <= 0) {
        OsSetLastErrorFromErrno();
        pszPath[0] = 0;
        return 0;
    }
    szNative[n] = 0;
    const std::string str = OsFromNativePath(szNative);
    if (size_t(n) >= sizeof(szNative) - 1 || str.size() >= dwSize) {
        OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
        pszPath[0] = 0;
        return 0;
    }
    memcpy(pszPath, str.data(), str.size() + 1);
    return uint32_t(str.size());
}

uint32_t OsGetLastError() { return t_dwLastError; }
void OsSetLastError(uint32_t dwError) { t_dwLastError = dwError; }

namespace {
// The id is asked for on every log line and a system call costs more than the
// rest of the thread tag; a forked child's one thread has a new id, so the
// copy it inherits is dropped at the fork.
thread_local uint32_t t_dwThreadId = 0;
void ForgetThreadId() { t_dwThreadId = 0; }
}  // namespace

uint32_t OsGetCurrentThreadId() {
    if (!t_dwThreadId) {
        static const int s_nAtFork = pthread_atfork(nullptr, nullptr, &ForgetThreadId);
        (void)s_nAtFork;
        t_dwThreadId = uint32_t(syscall(SYS_gettid));
    }
    return t_dwThreadId;
}
uint32_t OsGetCurrentProcessId() { return uint32_t(getpid()); }

void OsSleep(uint32_t dwMilliseconds) {
    if (OsFaultPoint(EOsCall::Pause, nullptr, dwMilliseconds)) return;
    timespec ts{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {
std::atomic<PFN_CLOCK_HOOK> s_pfnClockHook{nullptr};

int64_t FloorDiv(int64_t n, int64_t d) { return n / d - ((n % d != 0 && n < 0) ? 1 : 0); }

// Local time of an instant; false when time_t cannot hold it.
bool LocalFromUnix(int64_t nUnixTime, tm& lt) {
    const time_t t = time_t(nUnixTime);
    if (int64_t(t) != nUnixTime) return false;
    return localtime_r(&t, &lt) != nullptr;
}
}  // namespace

void OsSetClockHook(PFN_CLOCK_HOOK pfnHook) { s_pfnClockHook = pfnHook; }

void OsGetLocalTime(SLocalTime& st) {
    int64_t nMs = 0;
    if (const PFN_CLOCK_HOOK pfnHook = s_pfnClockHook.load()) {
        nMs = pfnHook();
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        nMs = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    }
    // The conversion to local time takes the C library's time-zone lock and
    // walks its transitions; lines of the same second share one conversion.
    thread_local int64_t t_nSecond = INT64_MIN;
    thread_local tm t_tm{};
    const int64_t nSecond = FloorDiv(nMs, 1000);
    if (nSecond != t_nSecond) {
        if (!LocalFromUnix(nSecond, t_tm)) {
            t_nSecond = INT64_MIN;
            st = SLocalTime{};
            return;
        }
        t_nSecond = nSecond;
    }
    const tm& t = t_tm;
    st.wYear = uint16_t(t.tm_year + 1900);
    st.wMonth = uint16_t(t.tm_mon + 1);
    st.wDayOfWeek = uint16_t(t.tm_wday);
    st.wDay = uint16_t(t.tm_mday);
    st.wHour = uint16_t(t.tm_hour);
    st.wMinute = uint16_t(t.tm_min);
    st.wSecond = uint16_t(t.tm_sec);
    st.wMilliseconds = uint16_t(nMs - FloorDiv(nMs, 1000) * 1000);
}

int64_t OsGetUnixTime() {
    if (const PFN_CLOCK_HOOK pfnHook = s_pfnClockHook.load()) return FloorDiv(pfnHook(), 1000);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

int OsLocalDate(int64_t nUnixTime, int& nYear, int& nMonth, int& nDay) {
    tm lt{};
    if (!LocalFromUnix(nUnixTime, lt)) return 0;
    nYear = lt.tm_year + 1900;
    nMonth = lt.tm_mon + 1;
    nDay = lt.tm_mday;
    return 1;
}

void OsWriteStdout(const char* pszText) { fputs(pszText, stdout); }

void OsOutputDebugString(const char*) {}

bool OsPathsIgnoreCase() { return false; }

bool OsIsDbcsLeadByte(uint8_t b) { return s_bLeadLo <= s_bLeadHi && b >= s_bLeadLo && b <= s_bLeadHi; }

void OsSetDbcsLeadByteRange(uint8_t bLo, uint8_t bHi) {
    s_bLeadLo = bLo;
    s_bLeadHi = bHi;
}

namespace {
std::atomic<PFN_MONOTONIC_HOOK> s_pfnMonotonicHook{nullptr};
}

void OsSetMonotonicHook(PFN_MONOTONIC_HOOK pfnHook) { s_pfnMonotonicHook = pfnHook; }

uint64_t OsGetMonotonicMs() {
    if (const PFN_MONOTONIC_HOOK pfnHook = s_pfnMonotonicHook.load()) return pfnHook();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
