#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#ifndef __i386__
#error "only the 32-bit DLL registers its exception frames"
#endif

// Linked into the 32-bit DLL alone, with the wrapping that reaches it
// (cmake/DllRuntime.cmake; what it assumes: DllRuntime.h, 7).
//
// At load the run time registers the module's exception frames with the
// unwinder linked into it. The unwinder guards its list of frames with a
// lock whose semaphore it creates at that first registration and never
// closes: every load left one handle behind. The semaphores the run time
// creates while it registers are noted here, and closed once it has
// deregistered the frames again at unload, its last use of that lock. At the
// process's exit they stay, as everything does.
#include "platform/win32/OsWin32.h"

#include "platform/win32/dllruntime/DllRuntime.h"

namespace {
constexpr int MAX_NOTED = 4;  // the unwinder makes one
HANDLE s_ahNoted[MAX_NOTED];
int s_nNoted = 0;
bool s_bRegistering = false;  // the loader runs registration and deregistration on one thread

using PFN_CreateSemaphoreW = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);

HANDLE WINAPI NotingCreateSemaphoreW(LPSECURITY_ATTRIBUTES pAttributes, LONG nInitial, LONG nMaximum, LPCWSTR pszName);
}  // namespace

// The run time's objects call the system through its import table; the link
// (--wrap) points their calls of CreateSemaphoreW at this entry instead, and
// the "real" one is the import table's.
extern "C" {
extern const PFN_CreateSemaphoreW g_pfnSystemCreateSemaphoreW __asm__("___real__imp__CreateSemaphoreW@16");
extern const PFN_CreateSemaphoreW g_pfnNotingCreateSemaphoreW __asm__("___wrap__imp__CreateSemaphoreW@16");
const PFN_CreateSemaphoreW g_pfnNotingCreateSemaphoreW = NotingCreateSemaphoreW;

void __real___register_frame_info(const void* pBegin, void* pObject);
void* __real___deregister_frame_info(const void* pBegin);
}

namespace {
HANDLE WINAPI NotingCreateSemaphoreW(LPSECURITY_ATTRIBUTES pAttributes, LONG nInitial, LONG nMaximum, LPCWSTR pszName) {
    const HANDLE h = g_pfnSystemCreateSemaphoreW(pAttributes, nInitial, nMaximum, pszName);
    if (s_bRegistering && h && s_nNoted < MAX_NOTED) s_ahNoted[s_nNoted++] = h;
    return h;
}
}  // namespace

extern "C" void __wrap___register_frame_info(const void* pBegin, void* pObject) {
    s_bRegistering = true;
    __real___register_frame_info(pBegin, pObject);
    s_bRegistering = false;
}

extern "C" void* __wrap___deregister_frame_info(const void* pBegin) {
    void* pObject = __real___deregister_frame_info(pBegin);
    if (OsIsModuleRuntimeReleased()) {
        while (s_nNoted > 0) CloseHandle(s_ahNoted[--s_nNoted]);
    }
    return pObject;
}
