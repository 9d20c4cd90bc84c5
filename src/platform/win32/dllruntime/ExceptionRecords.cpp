#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <cstddef>
#include <cstdlib>

#include "platform/OsRuntime.h"
#include "platform/win32/dllruntime/DllRuntime.h"

// Each thread's record of the exceptions it has thrown and caught, in place
// of the C++ run time's. That one lives in the compiler's emulated thread-
// local storage, which takes a thread-local slot, a lock and a block for each
// thread that the module's unload never gives back: a host that unloads and
// loads the library again lost them at every load that saw an exception.
// These records hang off one slot of the system's, taken at the first
// exception; a thread that ends frees its own, the unload frees the slot and
// every record left.
namespace {
// The C++ ABI's per-thread exception globals: the run time reads and writes
// the first two words. The links after them are ours.
struct SExceptionGlobals {
    void* pCaughtExceptions;
    unsigned int nUncaughtExceptions;
    SExceptionGlobals* pPrev;
    SExceptionGlobals* pNext;
};
// The size configure time read out of the run time this DLL links (DllRuntime.h, 1).
static_assert(offsetof(SExceptionGlobals, pPrev) == HALVEX_RUNTIME_EH_GLOBALS_SIZE,
              "the run time's exception record is no longer two words: see DllRuntime.h");

// No slot yet, and no slot any more: the unload has given it back.
constexpr DWORD SLOT_NONE = TLS_OUT_OF_INDEXES;
constexpr DWORD SLOT_RELEASED = TLS_OUT_OF_INDEXES - 1;

DWORD s_dwSlot = SLOT_NONE;  // read and set atomically
SRWLOCK s_srwRecords = SRWLOCK_INIT;
SExceptionGlobals* s_pRecords = nullptr;  // every live thread's, under s_srwRecords
// What the run time's destructors that run after the unload's release use,
// should one of them throw: the loader runs them on the unloading thread alone.
SExceptionGlobals s_recordAfterRelease;

DWORD Slot() {
    DWORD dwSlot = __atomic_load_n(&s_dwSlot, __ATOMIC_ACQUIRE);
    if (dwSlot != SLOT_NONE) return dwSlot;
    const DWORD dwNew = TlsAlloc();
    // Without a record no exception can be thrown or caught: the run time's
    // own answer to that is the same.
    if (dwNew == TLS_OUT_OF_INDEXES) abort();
    if (__atomic_compare_exchange_n(&s_dwSlot, &dwSlot, dwNew, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return dwNew;
    TlsFree(dwNew);  // another thread's came first
    return dwSlot;
}

SExceptionGlobals* ThisThreadsRecord() {
    const DWORD dwSlot = Slot();
    if (dwSlot == SLOT_RELEASED) return &s_recordAfterRelease;
    auto* pRecord = static_cast<SExceptionGlobals*>(TlsGetValue(dwSlot));
    if (pRecord) return pRecord;
    pRecord = static_cast<SExceptionGlobals*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SExceptionGlobals)));
    if (!pRecord) abort();
    AcquireSRWLockExclusive(&s_srwRecords);
    pRecord->pNext = s_pRecords;
    if (s_pRecords) s_pRecords->pPrev = pRecord;
    s_pRecords = pRecord;
    ReleaseSRWLockExclusive(&s_srwRecords);
    TlsSetValue(dwSlot, pRecord);
    return pRecord;
}

void NTAPI OnThreadEvent(PVOID /*hModule*/, DWORD dwReason, PVOID /*pReserved*/) {
    if (dwReason != DLL_THREAD_DETACH) return;
    const DWORD dwSlot = __atomic_load_n(&s_dwSlot, __ATOMIC_ACQUIRE);
    if (dwSlot == SLOT_NONE || dwSlot == SLOT_RELEASED) return;
    auto* pRecord = static_cast<SExceptionGlobals*>(TlsGetValue(dwSlot));
    if (!pRecord) return;
    TlsSetValue(dwSlot, nullptr);
    AcquireSRWLockExclusive(&s_srwRecords);
    if (pRecord->pPrev)
        pRecord->pPrev->pNext = pRecord->pNext;
    else
        s_pRecords = pRecord->pNext;
    if (pRecord->pNext) pRecord->pNext->pPrev = pRecord->pPrev;
    ReleaseSRWLockExclusive(&s_srwRecords);
    HeapFree(GetProcessHeap(), 0, pRecord);
}

// The system tells the image's thread-local callbacks of every thread's end,
// in a loaded library as in a program: the linker gathers this section into
// the image's list of them.
__attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK s_pfnThreadEvent = OnThreadEvent;
}  // namespace

// The run time calls these on every throw and catch. The slot's lookup sets
// the thread's last error, which code that throws after a failed call of the
// system still wants to read.
extern "C" SExceptionGlobals* __cxa_get_globals() noexcept {
    const DWORD dwError = GetLastError();
    SExceptionGlobals* pRecord = ThisThreadsRecord();
    SetLastError(dwError);
    return pRecord;
}
extern "C" SExceptionGlobals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The C++ run time's own release of its emergency exception buffer.
namespace __gnu_cxx {
void __freeres() noexcept;
}

void OsReleaseModuleRuntime() {
    __gnu_cxx::__freeres();
    const DWORD dwSlot = __atomic_exchange_n(&s_dwSlot, SLOT_RELEASED, __ATOMIC_ACQ_REL);
    AcquireSRWLockExclusive(&s_srwRecords);
    SExceptionGlobals* pRecord = s_pRecords;
    s_pRecords = nullptr;
    ReleaseSRWLockExclusive(&s_srwRecords);
    while (pRecord) {
        SExceptionGlobals* pNext = pRecord->pNext;
        HeapFree(GetProcessHeap(), 0, pRecord);
        pRecord = pNext;
    }
    if (dwSlot != SLOT_NONE && dwSlot != SLOT_RELEASED) TlsFree(dwSlot);
}

bool OsIsModuleRuntimeReleased() { return __atomic_load_n(&s_dwSlot, __ATOMIC_ACQUIRE) == SLOT_RELEASED; }
