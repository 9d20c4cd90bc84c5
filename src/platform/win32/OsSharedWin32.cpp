#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
// Named objects keep the system's default security: the creating account,
// SYSTEM and administrators have access, nobody else. Creating a mapping in
// the Global namespace needs a privilege that ordinary accounts lack, which
// keeps other users from planting the block first.
#include "platform/win32/OsWin32.h"

#include <cstring>

#include "platform/OsShared.h"

CSharedMemory::~CSharedMemory() { Close(); }

int CSharedMemory::Create(const char* pszName, uint32_t dwSize) {
    Close();
    const HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, dwSize, pszName);
    if (!h) return 0;
    m_hMapping = reinterpret_cast<intptr_t>(h);
    m_dwSize = dwSize;
    m_bReadOnly = false;
    return 1;
}

int CSharedMemory::OpenToRead(const char* pszName, uint32_t dwSize) {
    Close();
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, pszName);
    if (!h && GetLastError() == ERROR_FILE_NOT_FOUND)
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, dwSize, pszName);
    if (!h) return 0;
    m_hMapping = reinterpret_cast<intptr_t>(h);
    m_dwSize = dwSize;
    m_bReadOnly = true;
    return 1;
}

void* CSharedMemory::Map() {
    if (!m_hMapping) return nullptr;
    // A mapping smaller than dwSize cannot be mapped whole: the call fails.
    if (!m_pView)
        m_pView = MapViewOfFile(reinterpret_cast<HANDLE>(m_hMapping), m_bReadOnly ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS,
                                0, 0, m_dwSize);
    return m_pView;
}

void CSharedMemory::Unmap() {
    if (m_pView) UnmapViewOfFile(m_pView);
    m_pView = nullptr;
}

void CSharedMemory::Close() {
    Unmap();
    if (m_hMapping) CloseHandle(reinterpret_cast<HANDLE>(m_hMapping));
    m_hMapping = 0;
}

// A section never shrinks under its views: a plain copy is safe.
int CSharedMemory::Read(void* pDest, uint32_t dwOffset, uint32_t dwCount) const {
    if (!m_pView || dwOffset > m_dwSize || dwCount > m_dwSize - dwOffset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    memcpy(pDest, static_cast<const char*>(m_pView) + dwOffset, dwCount);
    return 1;
}

int64_t CSharedMemory::GetSize() const { return m_hMapping ? int64_t(m_dwSize) : -1; }

std::string CSharedMemory::ForeignOwner() const { return ""; }

CNamedEvent::~CNamedEvent() { Close(); }

int CNamedEvent::Attach(intptr_t hEvent) {
    m_hEvent = hEvent;
    return hEvent ? 1 : 0;
}

int CNamedEvent::Create(const char* pszName) {
    Close();
    return Attach(reinterpret_cast<intptr_t>(CreateEventA(nullptr, FALSE, FALSE, pszName)));
}

int CNamedEvent::OpenToWait(const char* pszName) {
    Close();
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, pszName);
    if (!h && GetLastError() == ERROR_FILE_NOT_FOUND) h = CreateEventA(nullptr, FALSE, FALSE, pszName);
    return Attach(reinterpret_cast<intptr_t>(h));
}

int CNamedEvent::Set() { return m_hEvent && SetEvent(reinterpret_cast<HANDLE>(m_hEvent)) ? 1 : 0; }

int CNamedEvent::Wait(uint32_t dwMilliseconds) {
    if (!m_hEvent) return -1;
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(m_hEvent), dwMilliseconds)) {
        case WAIT_OBJECT_0: return 1;
        case WAIT_TIMEOUT: return 0;
        default: return -1;
    }
}

void CNamedEvent::Close() {
    if (m_hEvent) CloseHandle(reinterpret_cast<HANDLE>(m_hEvent));
    m_hEvent = 0;
}

// The monitor's opens: existing objects only. A monitor that made a missing
// one would own it, and a host of another user could then not open it.
int CSharedMemory::OpenExistingToRead(const char* pszName, uint32_t dwSize) {
    Close();
    const HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, pszName);
    if (!h) return 0;
    m_hMapping = reinterpret_cast<intptr_t>(h);
    m_dwSize = dwSize;
    m_bReadOnly = true;
    return 1;
}

int CNamedEvent::OpenExistingToWait(const char* pszName) {
    Close();
    return Attach(reinterpret_cast<intptr_t>(OpenEventA(SYNCHRONIZE, FALSE, pszName)));
}
