#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <new>

#include "platform/OsSync.h"

static_assert(sizeof(CRITICAL_SECTION) <= CCriticalSection::STORAGE_SIZE, "critical section does not fit");
static_assert(alignof(CRITICAL_SECTION) <= CCriticalSection::STORAGE_ALIGN, "critical section alignment");

static CRITICAL_SECTION* Native(unsigned char* p) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(p)); }

// Spins before it waits: holders keep the lock for about a microsecond.
// Without debug information: the process-wide locks are never deleted (they
// must outlive every host thread), and the system's debug block of each one
// stayed in the process's list of locks after the library unloaded, one more
// per load, pointing into an image that was gone.
CCriticalSection::CCriticalSection() {
    InitializeCriticalSectionEx(new (m_abStorage) CRITICAL_SECTION, 4000, CRITICAL_SECTION_NO_DEBUG_INFO);
}
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(Native(m_abStorage)); }
void CCriticalSection::Lock() { EnterCriticalSection(Native(m_abStorage)); }
void CCriticalSection::Unlock() { LeaveCriticalSection(Native(m_abStorage)); }
bool CCriticalSection::TryLock() { return TryEnterCriticalSection(Native(m_abStorage)) != 0; }
