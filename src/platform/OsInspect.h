// Read-only looks at files and folders for tools that tell an operator what
// a load will meet: who owns a file, how many names it has, its bytes,
// whether this user may add files to a folder, the room left. Nothing here
// takes a lock of any kind, keeps a writer or a rename out, waits on a pipe,
// or creates, renames, removes or truncates anything; the library's load
// never calls it.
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

// A file's bytes read for a look only. Opened for reading without waiting (a
// pipe or device at the name holds nothing up), judged on the opened
// descriptor, never on the name (what is swapped in between counts), and
// shared with every other opener (Windows: read, write and delete; POSIX:
// no lock); read whole only when it is a plain file of at most nMaxBytes.
struct SInspectRead {
    bool bOpened = false;   // the rest describes the opened file
    bool bRegular = false;  // a plain file: only such a file is read
    std::string strBytes;   // the whole file, when read
    uint64_t nSize = 0;
    uint64_t nStamp = 0;    // its last-write stamp (as CFile::GetLastWriteStamp), to tell two looks apart
};
// 1 with the bytes; 0 with the cause in OsGetLastError: the open's refusal
// (Windows: OS_ERROR_SHARING_VIOLATION while its writer holds it alone),
// OS_ERROR_BAD_FILE_TYPE for anything but a plain file, OS_ERROR_FILE_TOO_LARGE
// past nMaxBytes, or the read's error.
int OsReadFileToInspect(const char* pszPath, uint64_t nMaxBytes, SInspectRead& read);

// 1 when this process's user may create files in the folder (and rename
// them there); 0 with the reason in OsGetLastError (OS_ERROR_ACCESS_DENIED,
// or the system's code for a read-only file system).
int OsMayCreateIn(const char* pszDir);

// 1 with the bytes this user may still write in the folder's file system.
int OsGetFreeSpace(const char* pszDir, uint64_t& nFree);

// This process's user, for people ("alice (uid 1000)", "DOMAIN\alice").
std::string OsCurrentUserText();
