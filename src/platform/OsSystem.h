// Process, thread, clock, output and code-page services of the system.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/OsTypes.h"

// Calling convention of the module entry (stdcall on 32-bit Windows).
#if defined(__i386__) && defined(__MINGW32__)
#define OS_STDCALL __attribute__((stdcall))
#else
#define OS_STDCALL
#endif

// Marks the module's exports. Windows exports through the module-definition
// file; elsewhere everything is hidden but what carries this mark.
#if defined(_WIN32)
#define OS_EXPORT
#else
#define OS_EXPORT __attribute__((visibility("default")))
#endif

// Module entry reasons, in the system's numbering.
constexpr uint32_t OS_PROCESS_DETACH = 0;
constexpr uint32_t OS_PROCESS_ATTACH = 1;
constexpr uint32_t OS_THREAD_ATTACH = 2;
constexpr uint32_t OS_THREAD_DETACH = 3;

// A path in the core's backslash form as the system's C library takes it
// (fopen, std::filesystem): unchanged on Windows; on POSIX '\' becomes '/',
// a trail byte with the backslash's code excepted. For tools and tests.
std::string OsToNativePath(const char* pszPath);

// Full path of the current process's executable, in backslash form, into a
// caller's buffer of `dwSize` bytes. Returns the length written, or 0 with
// the buffer "" when the path cannot be read or does not fit with its
// terminator (then OsGetLastError is ERROR_INSUFFICIENT_BUFFER): a cut path
// names another file, never use one. A buffer of size 0 is not touched.
uint32_t OsGetModuleFileName(char* pszPath, uint32_t dwSize);

// Error code of the last failing system call on this thread (Win32 numbering).
uint32_t OsGetLastError();
void OsSetLastError(uint32_t dwError);

uint32_t OsGetCurrentThreadId();
uint32_t OsGetCurrentProcessId();
// A point of the fault seam (EOsCall::Pause): a test may stand in for the wait.
void OsSleep(uint32_t dwMilliseconds);

struct SLocalTime {
    uint16_t wYear;
    uint16_t wMonth;  // 1 to 12
    uint16_t wDayOfWeek;
    uint16_t wDay;  // 1 to 31
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

void OsGetLocalTime(SLocalTime& st);

// Seconds since 1970 (UTC). 64-bit on every build: the 32-bit DLL's C run
// time counts in a 32-bit time_t, which gives out in January 2038.
int64_t OsGetUnixTime();

// Local calendar date of a time in seconds since 1970 (UTC), 64-bit through
// the whole conversion. Returns 1 and fills year (full), month (1 to 12) and
// day, or 0 when it cannot convert.
int OsLocalDate(int64_t nUnixTime, int& nYear, int& nMonth, int& nDay);

// Test seam: when set, OsGetLocalTime and OsGetUnixTime read this instant
// (milliseconds since 1970, UTC) instead of the system's clock, and the local
// time is converted from it as the backend converts any instant; null goes
// back to the system's clock.
using PFN_CLOCK_HOOK = int64_t (*)();
void OsSetClockHook(PFN_CLOCK_HOOK pfnHook);

// Standard output, written as given; the text is not reinterpreted.
void OsWriteStdout(const char* pszText);

// Debugger output; on systems without one it does nothing.
void OsOutputDebugString(const char* pszText);

// True when the file system matches names without regard to letter case.
bool OsPathsIgnoreCase();

// True when the byte leads a double-byte character in the ANSI code page.
bool OsIsDbcsLeadByte(uint8_t b);

// Test seam: sets which bytes lead a double-byte character (an inclusive
// range). lo > hi goes back to the backend's own answer: the system's code
// page on Windows, none on POSIX.
void OsSetDbcsLeadByteRange(uint8_t bLo, uint8_t bHi);

// Milliseconds from an arbitrary start that never go back and ignore changes
// of the wall clock: for bounding a wait. On Windows it advances in the
// system's ticks (about 15.6 ms).
uint64_t OsGetMonotonicMs();

// Test seam: when set, OsGetMonotonicMs returns the hook's value instead of
// the system's; null goes back to the system's clock.
using PFN_MONOTONIC_HOOK = uint64_t (*)();
void OsSetMonotonicHook(PFN_MONOTONIC_HOOK pfnHook);
