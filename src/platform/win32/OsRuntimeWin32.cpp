#ifndef _WIN32
#error "Win32 backend built for another system"
#endif

#include "platform/OsRuntime.h"

// In a program the C++ run time belongs to the process and goes with it; the
// unload entry that tests call must not take the records other code still
// uses. The DLL links its own (dllruntime/ExceptionRecords.cpp).
void OsReleaseModuleRuntime() {}
