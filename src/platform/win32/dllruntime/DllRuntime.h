// The Windows DLL's replacements for parts of the C++ and GCC run time, linked
// into the DLL alone (cmake/DllRuntime.cmake); programs and tests keep the
// run time's own, which the process's end gives back.
//
// Why: a host sees changed lists only by unloading the library and loading
// it again, for days. Whatever the static run time inside the DLL takes at a
// load must come back at the unload, and the run time's own pieces keep it.
//
//   ExceptionRecords.cpp  each thread's record of its exceptions, on one TLS
//                         slot of the system's that the unload frees
//                         (OsReleaseModuleRuntime)
//   StaticGuards.cpp      the guards of function-local statics, on a slim lock
//                         in static storage
//   ModuleFrames.cpp      (32-bit only) the semaphore of the unwinder's frame
//                         list, closed at the unload
//
// What each one assumes of the toolchain (MinGW-w64 GCC, libstdc++, libgcc),
// and what fails loudly when it no longer holds:
//  1. The run time's per-thread exception record (__cxa_get_globals) is a
//     caught-exceptions pointer and an unsigned count, the first two words of
//     ours, and libstdc++ reads it only through __cxa_get_globals and
//     __cxa_get_globals_fast. Configure time reads the record's size out of
//     the libstdc++.a the DLL links (its emulated-TLS control object); a
//     static_assert in ExceptionRecords.cpp holds our layout to it.
//  2. libstdc++ frees its emergency exception pool in __gnu_cxx::__freeres:
//     the link fails without it.
//  3. The linker gathers .CRT$XLF into the image's TLS callbacks, which the
//     system calls at every thread's end in a DLL too (MinGW's tlssup).
//  4. The guard of a function-local static is the Itanium ABI's 64-bit one;
//     the code the compiler emits tests byte 0 before it calls
//     __cxa_guard_acquire. StaticGuards.cpp takes the type from <cxxabi.h>
//     and asserts its size: another guard type fails the compile.
//  5. Our definitions win over the archive's: libstdc++'s eh_globals.o and
//     guard.o are not pulled in, since nothing they alone define is needed
//     (if one were, the link would fail with two definitions).
//  6. (32-bit) The DLL links the Win32-thread-model run time, whose locks
//     are the system's; configure time fails without it.
//  7. (32-bit) The module's frames are registered through
//     __register_frame_info / __deregister_frame_info (crtbegin.o, DWARF-2
//     unwinding), and libgcc's unwinder creates its lock's semaphore through
//     the import __imp__CreateSemaphoreW@16. --wrap of a symbol nobody
//     references succeeds silently, so configure time checks with nm that
//     crtbegin.o and libgcc_eh.a's unwinder still reference both.
#pragma once

// True once the module's unload has given back the run time
// (OsReleaseModuleRuntime): what the run time still holds after that may go
// too. At the process's exit it stays false.
bool OsIsModuleRuntimeReleased();
