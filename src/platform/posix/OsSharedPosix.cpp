#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// A named block is the POSIX shared-memory object of the name with its
// backslash made a dot. A named event is a second such object holding a
// 32-bit word used as a futex: a set stores 1 and wakes one waiter; a waiter
// sleeps while the word is 0 and takes it back to 0 as it wakes, so sets that
// come while it is set merge into one. Objects stay until unlinked by hand or
// a reboot, unlike kernel objects that vanish with their last handle.
//
// /dev/shm is writable by every user, so a name may already be taken by
// someone else's object when a host comes to it. Objects are therefore made
// owner-only and exclusively, and an existing one is used only when it is the
// caller's: another user's block could be shrunk under the host (every post
// would then fault), filled with forged lines, or read.

#include <fcntl.h>
#include <linux/futex.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/OsShared.h"
#include "platform/OsSystem.h"
#include "platform/posix/OsPosix.h"

namespace {
constexpr mode_t OWNER_ONLY = 0600;
// Between a failed exclusive create and the plain open another process may
// unlink the name; a few rounds settle it.
constexpr int OPEN_ROUNDS = 8;

int Fail(int fd, uint32_t dwError) {
    if (fd >= 0) close(fd);
    OsSetLastError(dwError);
    return -1;
}

int FailErrno(int fd) {
    const uint32_t dwError = OsErrorFromErrno(errno);
    return Fail(fd, dwError);
}

// Makes the object as the caller's own: -1 with errno EEXIST when the name is taken.
int CreateExclusive(const std::string& strName, uint32_t dwSize) {
    const int fd = shm_open(strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY);
    if (fd < 0) return -1;
    // The umask can only have taken bits away, never given any.
    if (fchmod(fd, OWNER_ONLY) != 0 || ftruncate(fd, off_t(dwSize)) != 0) {
        const int nErrno = errno;
        close(fd);
        shm_unlink(strName.c_str());
        errno = nErrno;
        return -1;
    }
    return fd;
}

// The writer's objects: the caller's own, of at least dwSize bytes.
int OpenOwnObject(const char* pszName, uint32_t dwSize) {
    const std::string strName = OsSharedObjectName(pszName);
    for (int nRound = 0; nRound < OPEN_ROUNDS; ++nRound) {
        int fd = CreateExclusive(strName, dwSize);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return FailErrno(-1);
        fd = shm_open(strName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return FailErrno(-1);
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) return FailErrno(fd);
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Fail(fd, OS_ERROR_ACCESS_DENIED);
        if (st.st_size == 0) {
            // Another process of this user made it a moment ago and has not
            // sized it yet; sizing it here too gives the same block.
            if (ftruncate(fd, off_t(dwSize)) != 0) return FailErrno(fd);
        } else if (uint64_t(st.st_size) < dwSize) {
            return Fail(fd, OS_ERROR_BAD_LENGTH);
        }
        // One left by an earlier build may still let every user in.
        if ((st.st_mode & 07777) != OWNER_ONLY && fchmod(fd, OWNER_ONLY) != 0) return FailErrno(fd);
        return fd;
    }
    return Fail(-1, OS_ERROR_SHARING_VIOLATION);
}

// The reader's objects: whoever's they are, made as the caller's own when
// missing. nOpenFlags is O_RDONLY or O_RDWR.
int OpenAnyObject(const char* pszName, uint32_t dwSize, int nOpenFlags) {
    const std::string strName = OsSharedObjectName(pszName);
    for (int nRound = 0; nRound < OPEN_ROUNDS; ++nRound) {
        const int fd = shm_open(strName.c_str(), nOpenFlags | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != ENOENT) return FailErrno(-1);
            const int fdNew = CreateExclusive(strName, dwSize);
            if (fdNew < 0 && errno != EEXIST) return FailErrno(-1);
            if (fdNew >= 0) close(fdNew);
            continue;  // opened again with the access asked for
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) return FailErrno(fd);
        if (!S_ISREG(st.st_mode)) return Fail(fd, OS_ERROR_ACCESS_DENIED);
        if (uint64_t(st.st_size) < dwSize) return Fail(fd, OS_ERROR_BAD_LENGTH);
        return fd;
    }
    return Fail(-1, OS_ERROR_SHARING_VIOLATION);
}

long Futex(std::atomic<uint32_t>* pWord, int nOp, uint32_t dwValue, const timespec* pTimeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), nOp, dwValue, pTimeout, nullptr, 0);
}

// Reads of a block that may shrink: a fault inside the guarded copy jumps
// back to it; any other SIGBUS goes where it went before.
// Volatile: the stores around the copy must not be merged away, since only
// the signal handler reads them.
thread_local sigjmp_buf* volatile t_pCopyGuard = nullptr;
struct sigaction s_saPreviousBus {};
std::once_flag s_onceBusHandler;

void OnBusError(int nSignal, siginfo_t* pInfo, void* pContext) {
    if (sigjmp_buf* pGuard = t_pCopyGuard) {
        t_pCopyGuard = nullptr;
        siglongjmp(*pGuard, 1);
    }
    if (s_saPreviousBus.sa_flags & SA_SIGINFO) {
        s_saPreviousBus.sa_sigaction(nSignal, pInfo, pContext);
        return;
    }
    if (s_saPreviousBus.sa_handler != SIG_DFL && s_saPreviousBus.sa_handler != SIG_IGN) {
        s_saPreviousBus.sa_handler(nSignal);
        return;
    }
    // Returning repeats the faulting access, which now ends the process as it would have.
    signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = &OnBusError;
    // SA_NODEFER: the jump leaves the handler without restoring the mask.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &s_saPreviousBus);
}

bool GuardedCopy(void* pDest, const void* pSource, size_t nCount) {
    std::call_once(s_onceBusHandler, &InstallBusHandler);
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) return false;
    t_pCopyGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(pDest, pSource, nCount);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_pCopyGuard = nullptr;
    return true;
}

std::string DescribeUser(uid_t uid) {
    std::string strText = "uid " + std::to_string(uid);
    std::vector<char> vecBuf(16384);
    passwd pw {};
    passwd* pFound = nullptr;
    if (getpwuid_r(uid, &pw, vecBuf.data(), vecBuf.size(), &pFound) == 0 && pFound && pFound->pw_name)
        return "user " + std::string(pFound->pw_name) + " (" + strText + ")";
    return strText;
}
}  // namespace

CSharedMemory::~CSharedMemory() { Close(); }

int CSharedMemory::Create(const char* pszName, uint32_t dwSize) {
    Close();
    const int fd = OpenOwnObject(pszName, dwSize);
    if (fd < 0) return 0;
    m_hMapping = fd + 1;  // 0 stays "no handle"
    m_dwSize = dwSize;
    m_bReadOnly = false;
    return 1;
}

int CSharedMemory::OpenToRead(const char* pszName, uint32_t dwSize) {
    Close();
    const int fd = OpenAnyObject(pszName, dwSize, O_RDONLY);
    if (fd < 0) return 0;
    m_hMapping = fd + 1;
    m_dwSize = dwSize;
    m_bReadOnly = true;
    return 1;
}

void* CSharedMemory::Map() {
    if (!m_hMapping) return nullptr;
    if (m_pView) return m_pView;
    // Pages past the object's end fault on first touch: never map a short one.
    const int64_t nSize = GetSize();
    if (nSize < 0) return nullptr;
    if (uint64_t(nSize) < m_dwSize) {
        OsSetLastError(OS_ERROR_BAD_LENGTH);
        return nullptr;
    }
    const int nProt = m_bReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* p = mmap(nullptr, m_dwSize, nProt, MAP_SHARED, int(m_hMapping - 1), 0);
    if (p == MAP_FAILED) {
        OsSetLastErrorFromErrno();
        return nullptr;
    }
    m_pView = p;
    return p;
}

void CSharedMemory::Unmap() {
    if (m_pView) munmap(m_pView, m_dwSize);
    m_pView = nullptr;
}

void CSharedMemory::Close() {
    Unmap();
    if (m_hMapping) close(int(m_hMapping - 1));
    m_hMapping = 0;
}

int CSharedMemory::Read(void* pDest, uint32_t dwOffset, uint32_t dwCount) const {
    if (!m_pView || dwOffset > m_dwSize || dwCount > m_dwSize - dwOffset) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The size check catches a shrink that came before; the guard one that
    // comes during the copy.
    const int64_t nSize = GetSize();
    if (nSize < 0) return 0;
    if (uint64_t(nSize) < uint64_t(dwOffset) + dwCount ||
        !GuardedCopy(pDest, static_cast<const char*>(m_pView) + dwOffset, dwCount)) {
        OsSetLastError(OS_ERROR_BAD_LENGTH);
        return 0;
    }
    return 1;
}

int64_t CSharedMemory::GetSize() const {
    struct stat st {};
    if (!m_hMapping || fstat(int(m_hMapping - 1), &st) != 0) {
        OsSetLastErrorFromErrno();
        return -1;
    }
    return int64_t(st.st_size);
}

std::string CSharedMemory::ForeignOwner() const {
    struct stat st {};
    if (!m_hMapping || fstat(int(m_hMapping - 1), &st) != 0 || st.st_uid == geteuid()) return "";
    return DescribeUser(st.st_uid);
}

CNamedEvent::~CNamedEvent() { Close(); }

int CNamedEvent::Attach(intptr_t fd) {
    void* p = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    if (p == MAP_FAILED) {
        OsSetLastErrorFromErrno();
        close(int(fd));
        return 0;
    }
    m_hEvent = fd + 1;
    m_pWord = p;
    return 1;
}

int CNamedEvent::Create(const char* pszName) {
    Close();
    const int fd = OpenOwnObject(pszName, sizeof(uint32_t));
    return fd < 0 ? 0 : Attach(fd);
}

int CNamedEvent::OpenToWait(const char* pszName) {
    Close();
    // Waiting takes the word back to 0, so a waiter needs write access too.
    const int fd = OpenAnyObject(pszName, sizeof(uint32_t), O_RDWR);
    return fd < 0 ? 0 : Attach(fd);
}

int CNamedEvent::Set() {
    if (!m_pWord) return 0;
    auto* pWord = static_cast<std::atomic<uint32_t>*>(m_pWord);
    pWord->store(1, std::memory_order_release);
    Futex(pWord, FUTEX_WAKE, 1, nullptr);
    return 1;
}

int CNamedEvent::Wait(uint32_t dwMilliseconds) {
    if (!m_pWord) return -1;
    auto* pWord = static_cast<std::atomic<uint32_t>*>(m_pWord);
    timespec tsEnd{};
    clock_gettime(CLOCK_MONOTONIC, &tsEnd);
    tsEnd.tv_sec += dwMilliseconds / 1000;
    tsEnd.tv_nsec += long(dwMilliseconds % 1000) * 1000000L;
    if (tsEnd.tv_nsec >= 1000000000L) {
        tsEnd.tv_sec += 1;
        tsEnd.tv_nsec -= 1000000000L;
    }
    for (;;) {
        uint32_t dwOne = 1;
        if (pWord->compare_exchange_strong(dwOne, 0, std::memory_order_acquire)) return 1;
        timespec tsNow{};
        clock_gettime(CLOCK_MONOTONIC, &tsNow);
        timespec tsLeft{tsEnd.tv_sec - tsNow.tv_sec, tsEnd.tv_nsec - tsNow.tv_nsec};
        if (tsLeft.tv_nsec < 0) {
            tsLeft.tv_sec -= 1;
            tsLeft.tv_nsec += 1000000000L;
        }
        if (tsLeft.tv_sec < 0) return 0;
        if (Futex(pWord, FUTEX_WAIT, 0, &tsLeft) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT)
            return -1;
    }
}

void CNamedEvent::Close() {
    if (m_pWord) munmap(m_pWord, sizeof(uint32_t));
    if (m_hEvent) close(int(m_hEvent - 1));
    m_pWord = nullptr;
    m_hEvent = 0;
}

// The monitor's objects: an existing one only, whoever's it is. A monitor
// that made a missing one would own it, and a host of another user would then
// find its channel taken.
namespace {
int OpenExistingObject(const char* pszName, uint32_t dwSize, int nOpenFlags) {
    const int fd = shm_open(OsSharedObjectName(pszName).c_str(), nOpenFlags | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return FailErrno(-1);
    struct stat st {};
    if (fstat(fd, &st) != 0) return FailErrno(fd);
    if (!S_ISREG(st.st_mode)) return Fail(fd, OS_ERROR_ACCESS_DENIED);
    if (uint64_t(st.st_size) < dwSize) return Fail(fd, OS_ERROR_BAD_LENGTH);
    return fd;
}
}  // namespace

int CSharedMemory::OpenExistingToRead(const char* pszName, uint32_t dwSize) {
    Close();
    // Without waiting: a FIFO planted at the name in the shared folder must
    // not hold a monitor or the doctor; it is then told apart as no block.
    const int fd = OpenExistingObject(pszName, dwSize, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return 0;
    m_hMapping = fd + 1;
    m_dwSize = dwSize;
    m_bReadOnly = true;
    return 1;
}

int CNamedEvent::OpenExistingToWait(const char* pszName) {
    Close();
    // Waiting takes the word back to 0, so a waiter needs write access too.
    const int fd = OpenExistingObject(pszName, sizeof(uint32_t), O_RDWR);
    return fd < 0 ? 0 : Attach(fd);
}
