// Read-only looks at files and folders for tools that tell an operator what
// a load will meet: who owns a file, how many names it has, whether this
// user may add files to a folder, the room left. Nothing here opens a file's
// contents, takes a lock or changes anything; the library's load never calls
// it.
#pragma once

#include <cstdint>
#include <string>

struct SFileFacts {
    bool bExists = false;
    bool bLink = false;       // a symbolic link or reparse point stands at the name (the rest describes it)
    bool bRegular = false;    // a plain file
    bool bDirectory = false;
    std::string strKind;      // "file", "directory", "symbolic link", "named pipe", "socket", "device"
    uint64_t nSize = 0;
    int64_t nLastWrite = 0;   // seconds since 1970, UTC
    uint32_t dwLinks = 0;     // names the file has
    bool bOwn = false;        // this user's
    std::string strOwner;     // for people; empty when unknown
    std::string strMode;      // POSIX: "0644"; Windows: "normal", "read-only", ...
    bool bReadOnly = false;   // the read-only attribute (POSIX: the owner's write bit)
};

// 1 with the facts of whatever stands at the path (a link itself, not what
// it points to); 0 with the cause in OsGetLastError (bExists false when it is
// OS_ERROR_FILE_NOT_FOUND or OS_ERROR_PATH_NOT_FOUND).
int OsGetFileFacts(const char* pszPath, SFileFacts& facts);

// 1 when this process's user may create files in the folder (and rename
// them there); 0 with the reason in OsGetLastError (OS_ERROR_ACCESS_DENIED,
// or the system's code for a read-only file system).
int OsMayCreateIn(const char* pszDir);

// 1 with the bytes this user may still write in the folder's file system.
int OsGetFreeSpace(const char* pszDir, uint64_t& nFree);

// This process's user, for people ("alice (uid 1000)", "DOMAIN\alice").
std::string OsCurrentUserText();
