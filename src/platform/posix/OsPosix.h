// Helpers shared by the POSIX backend's files; never included by the core.
#pragma once
#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/OsSystem.h"  // OsToNativePath

// The file system's slash form of a path back to the core's backslash form.
std::string OsFromNativePath(const std::string& strNative);

// errno to the Win32 code the core expects.
uint32_t OsErrorFromErrno(int nErrno);

// Sets the thread's last error from errno and returns the mapped code.
uint32_t OsSetLastErrorFromErrno();

// Wildcard match of a whole name ("*", "?"), ASCII letter case ignored.
bool OsWildcardMatch(const char* pszPattern, const char* pszName);

// Object name "Global\host.mem" to the POSIX shared-memory name "/Global.host.mem".
std::string OsSharedObjectName(const char* pszName);

// A user for people: "alice (uid 1000)", or "uid 1000" when the name is unknown.
std::string OsUserText(uid_t uid);
