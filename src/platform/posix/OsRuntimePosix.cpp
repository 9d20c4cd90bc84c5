#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include "platform/OsRuntime.h"

// The C++ run time is a shared library of the process: it stays when this
// module goes.
void OsReleaseModuleRuntime() {}
