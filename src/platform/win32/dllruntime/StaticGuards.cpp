#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <cxxabi.h>

#include <cstdint>

// The guard of every function-local static object (TNeverDestroyed and the
// like), in place of the C++ run time's. That one goes through the POSIX
// threads layer linked into the library, which gives the calling thread a
// record of its own with two handles and a thread-local slot, freed only when
// the thread ends: a host that unloads and loads the library on one thread
// lost two handles and a slot per load, and a process has 1088 slots. These
// use a slim lock and a condition variable in static storage: nothing to
// create, nothing to give back.
//
// The guard is the C++ ABI's 64 bits (DllRuntime.h, 4): byte 0 says built,
// which the code the compiler emits tests before it calls here; byte 1 says
// being built.
using __cxxabiv1::__guard;
static_assert(sizeof(__guard) == 8, "the C++ ABI's guard is no longer 64 bits: see DllRuntime.h");

namespace {
SRWLOCK s_srwGuards = SRWLOCK_INIT;
CONDITION_VARIABLE s_cvGuards = CONDITION_VARIABLE_INIT;
}  // namespace

extern "C" int __cxa_guard_acquire(__guard* pGuard) {
    uint8_t* pb = reinterpret_cast<uint8_t*>(pGuard);
    if (__atomic_load_n(&pb[0], __ATOMIC_ACQUIRE)) return 0;
    AcquireSRWLockExclusive(&s_srwGuards);
    for (;;) {
        if (__atomic_load_n(&pb[0], __ATOMIC_ACQUIRE)) {
            ReleaseSRWLockExclusive(&s_srwGuards);
            return 0;
        }
        if (!pb[1]) {
            pb[1] = 1;  // this thread builds it
            ReleaseSRWLockExclusive(&s_srwGuards);
            return 1;
        }
        SleepConditionVariableSRW(&s_cvGuards, &s_srwGuards, INFINITE, 0);
    }
}

extern "C" void __cxa_guard_release(__guard* pGuard) {
    uint8_t* pb = reinterpret_cast<uint8_t*>(pGuard);
    AcquireSRWLockExclusive(&s_srwGuards);
    pb[1] = 0;
    __atomic_store_n(&pb[0], uint8_t(1), __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&s_srwGuards);
    WakeAllConditionVariable(&s_cvGuards);
}

// The constructor raised: the next caller tries again.
extern "C" void __cxa_guard_abort(__guard* pGuard) {
    uint8_t* pb = reinterpret_cast<uint8_t*>(pGuard);
    AcquireSRWLockExclusive(&s_srwGuards);
    pb[1] = 0;
    ReleaseSRWLockExclusive(&s_srwGuards);
    WakeAllConditionVariable(&s_cvGuards);
}
