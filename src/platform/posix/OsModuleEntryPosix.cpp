#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// The shared object's load and unload hooks run the module entry as the
// system's loader would. Where this object lands on the link line decides
// whether the hook is built before or after the module's other static
// objects; the entry relies on none of them (what it uses is constant-
// initialised or made on first use and never destroyed), so any order is safe.

#include <cstdint>

#include "platform/OsSystem.h"

extern "C" int OS_STDCALL DllMain(void* hModule, uint32_t dwReason, void* pReserved);

namespace {
struct SModuleEntryHook {
    SModuleEntryHook() { DllMain(nullptr, OS_PROCESS_ATTACH, nullptr); }
    ~SModuleEntryHook() { DllMain(nullptr, OS_PROCESS_DETACH, nullptr); }
} s_moduleEntryHook;
}  // namespace
