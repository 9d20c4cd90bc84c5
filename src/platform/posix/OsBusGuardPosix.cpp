#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/posix/OsPosix.h"

namespace {
// A fault inside a guarded read jumps back to it; any other SIGBUS goes
// where it went before.
// Volatile: the stores around the read must not be merged away, since only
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
}  // namespace

bool OsGuardedCopy(void* pDest, const void* pSource, size_t nCount) {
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

int OsGuardedCompare(const void* pMapped, const void* pOther, size_t nCount) {
    std::call_once(s_onceBusHandler, &InstallBusHandler);
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) return -1;
    t_pCopyGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Volatile: kept inside the guard, never moved past its end.
    volatile int nDiffers = memcmp(pMapped, pOther, nCount);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_pCopyGuard = nullptr;
    return nDiffers == 0 ? 1 : 0;
}
