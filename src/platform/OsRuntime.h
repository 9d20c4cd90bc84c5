// What the language run time linked into this module holds, given back.
#pragma once

// Called by this module's own unload notification, while the process goes on
// (never at its exit), as the last step: gives back what the language run time
// linked into the module holds. On Windows the static C++ run time keeps an
// emergency buffer for exceptions, some 70 KiB, and each thread's record of
// the exceptions it handles, that no unload freed (the DLL's replacements:
// src/platform/win32/dllruntime/). Where the run time belongs to the process
// (a program, or a shared library of it) there is nothing to do.
void OsReleaseModuleRuntime();
