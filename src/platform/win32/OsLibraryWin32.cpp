/*
 * Wraps LoadLibraryA, GetProcAddress and FreeLibrary in CDynamicLibrary, which holds one module
 * handle at a time. Open closes any earlier module first, and the destructor closes the last one.
 * Failures write a message to a per-thread buffer that LastErrorText returns, and the system error
 * code is left as the failing call set it.
 */
#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <cstdio>
#include <cstring>

#include "platform/OsLibrary.h"

namespace {
// The buffer is per thread and is not cleared on success, so it holds the latest failure on this
// thread.
thread_local char s_szLastError[512];

// Writes text of the form "LoadLibraryA: error N <system text>". The saved code is set again at
// the end because the formatting calls may change it.
void SaveError(const char* pszWhat) {
    const DWORD dwError = GetLastError();
    char szSystem[400] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szSystem,
                   sizeof(szSystem), nullptr);
    // The system's text ends in a line break that messages do not want.
    for (size_t n = strlen(szSystem); n > 0 && (szSystem[n - 1] == '\n' || szSystem[n - 1] == '\r'); --n)
        szSystem[n - 1] = 0;
    snprintf(s_szLastError, sizeof(s_szLastError), "%s: error %lu %s", pszWhat, (unsigned long)dwError, szSystem);
    SetLastError(dwError);
}

HMODULE Module(void* p) { return static_cast<HMODULE>(p); }
}  // namespace

CDynamicLibrary::~CDynamicLibrary() { Close(); }

int CDynamicLibrary::Open(const char* pszPath) {
    Close();
    m_pHandle = LoadLibraryA(pszPath);
    if (!m_pHandle) {
        SaveError("LoadLibraryA");
        return 0;
    }
    return 1;
}

void* CDynamicLibrary::GetSymbol(const char* pszName) const {
    if (!m_pHandle) {
        // No text is saved here, so LastErrorText still shows the previous failure.
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = reinterpret_cast<void*>(GetProcAddress(Module(m_pHandle), pszName));
    if (!p) SaveError("GetProcAddress");
    return p;
}

void* CDynamicLibrary::GetOrdinal(uint16_t wOrdinal) const {
    if (!m_pHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // MAKEINTRESOURCEA puts the ordinal in the low word of the name pointer, which GetProcAddress
    // treats as an ordinal lookup.
    void* p = reinterpret_cast<void*>(GetProcAddress(Module(m_pHandle), MAKEINTRESOURCEA(wOrdinal)));
    if (!p) SaveError("GetProcAddress(ordinal)");
    return p;
}

bool CDynamicLibrary::HasOrdinals() { return true; }

const char* CDynamicLibrary::LastErrorText() { return s_szLastError; }

void CDynamicLibrary::Close() {
    if (m_pHandle) FreeLibrary(Module(m_pHandle));
    // Clearing the handle makes a second Close, or the destructor after Close, do nothing.
    m_pHandle = nullptr;
}
