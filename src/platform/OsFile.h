// Files, whole-file writes, directory search and the text stream of the daily log.
//
// Paths are Windows paths in the ANSI code page, with backslashes; the POSIX
// backend turns '\' into '/' at this boundary and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/OsTypes.h"

// A file error, raised by CFile operations that fail at the system.
class CFileException {
public:
    enum Cause { none = 0, generic, fileNotFound, accessDenied, sharingViolation, endOfFile, diskFull };

    CFileException(int nCause, uint32_t dwOsError) : m_nCause(nCause), m_lOsError(dwOsError) {}

    int m_nCause;
    uint32_t m_lOsError;  // Win32 error code
};

// A file object over one system file handle.
//
// Open never raises; every other operation raises CFileException when the
// system refuses it. One thread uses an object from construction to
// destruction. Destruction closes a handle that is still open.
class CFile {
public:
    enum OpenFlags : uint32_t {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareExclusive = 0x0010,  // no other open of the file while this one is open
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,      // create, truncating an existing file...
        modeNoTruncate = 0x2000,  // ...unless this is set too
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    static constexpr intptr_t hFileNull = -1;

    CFile() = default;
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // 1 on success, 0 on failure (then pError, when given, holds the cause and
    // OsGetLastError the system's code). Without modeCreate the file must exist.
    virtual int Open(const char* pszPath, uint32_t dwFlags, CFileException* pError = nullptr);
    virtual uint64_t GetLength() const;
    // Up to dwCount bytes; fewer at the end of the file, 0 at once for 0.
    virtual uint32_t Read(void* pBuf, uint32_t dwCount);
    // All dwCount bytes or a raised error (a short write is a full disk).
    virtual void Write(const void* pBuf, uint32_t dwCount);
    virtual uint64_t Seek(int64_t nOffset, int nFrom);
    // Moves the position to dwLength and ends the file there.
    virtual void SetLength(uint64_t nLength);
    virtual void Close();
    // The system's stamp of the file's last write, only to tell whether the
    // file changed between two looks; 0 when it cannot be read. Never raises.
    uint64_t GetLastWriteStamp() const;
    // Milliseconds from a stamp of GetLastWriteStamp to now by the system's
    // wall clock; negative when the stamp lies ahead (another machine's
    // clock), INT64_MAX for a stamp of 0.
    static int64_t GetLastWriteAgeMs(uint64_t nStamp);

    bool IsOpen() const { return m_hFile != hFileNull; }
    // For the platform's backends: takes an open system handle, closed with
    // the object, as if Open had opened it at strName.
    intptr_t GetHandle() const { return m_hFile; }
    // Gives the open handle up to the caller, who closes it (or attaches it
    // to another object); the object is then closed.
    intptr_t Detach() {
        const intptr_t hFile = m_hFile;
        m_hFile = hFileNull;
        m_bCloseOnDelete = false;
        m_strFileName.clear();
        return hFile;
    }
    void Attach(intptr_t hFile, const std::string& strName) {
        if (m_hFile != hFileNull) Close();
        m_hFile = hFile;
        m_bCloseOnDelete = true;
        m_strFileName = strName;
    }
    const std::string& GetFilePath() const { return m_strFileName; }

protected:
    intptr_t m_hFile = hFileNull;
    bool m_bCloseOnDelete = false;
    std::string m_strFileName;
};

// Sets a file's attributes to normal: clears read-only, hidden and system.
// On POSIX, makes the file writable by its owner. 1 on success, 0 on failure.
int OsSetFileAttributesNormal(const char* pszPath);

// Writes a whole file safely where other users may plant links: the bytes go
// into a new file beside pszPath (created exclusively, never through a link,
// mode owner read-write and others read), which then replaces pszPath by a
// rename. A link at pszPath is replaced, never written through. 1 on success;
// 0 with the cause in OsGetLastError when pszPath is a directory (a junction
// too) or a read-only file, when the directory refuses the new file or has no
// room for it (OS_ERROR_DISK_FULL), or when another process holds pszPath
// open (Windows: OS_ERROR_SHARING_VIOLATION; no right to replace another
// user's file is OS_ERROR_ACCESS_DENIED). What OsCheckFileToWrite keeps is
// left as it stands, time included.
//
// A writer killed half-way leaves nothing: the new file has no name until it
// is complete where the system allows it (Linux: O_TMPFILE), is deleted by
// the system when its process dies (Windows: a delete disposition cleared
// just before the rename through the same handle), or else is named for this
// machine's boot, PID namespace and the writing process
// ("<pszPath>.<boot>.<space>.<pid>.<start>.<n>.tmp", OsTempNames.h) and
// removed by OsSweepDeadTemps once that process is gone.
int OsWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize);

// What OsWriteFileAtomic would do with whatever lies at pszPath, decided on
// the opened file (its type, links, owner, mode and bytes), never writing.
enum class EWriteCheck {
    Absent,   // nothing there: written
    Keep,     // a plain file with one link, the caller's own (POSIX: mode 0644), holding exactly these bytes
    Replace,  // anything else that may be renamed over: a link, another's file, other bytes, a pipe
    Refuse,   // a directory or a read-only file: OsGetLastError says why
};
EWriteCheck OsCheckFileToWrite(const char* pszPath, const void* pData, uint32_t dwSize);

// A copy of an open file's bytes, made as OsWriteFileAtomic makes its new
// file (the same temporary, its name, the rename over a link, nothing left
// behind by a writer killed half-way) but filled by the system from the
// source where it can, the bytes never passing through this process (Linux:
// copy_file_range; elsewhere read and written a bounded chunk at a time),
// and looked at by the caller before it takes the name:
//
//     COsFileCopy copy;
//     if (copy.Make(pszPath, source, nBytes) && Checks(copy.GetFile())) copy.Place();
//
// A copy never placed goes with the object. The file stays open and
// readable after Place, so the bytes checked are the bytes read next.
class COsFileCopy {
public:
    COsFileCopy();
    ~COsFileCopy();
    COsFileCopy(const COsFileCopy&) = delete;
    COsFileCopy& operator=(const COsFileCopy&) = delete;

    // The first nBytes of source, read from its start, in a new file beside
    // pszPath. 1; or 0 with the cause in OsGetLastError (as
    // OsWriteFileAtomic's: the folder refuses, no room; a source shorter
    // than nBytes is OS_ERROR_HANDLE_EOF). The source's position is left
    // undefined.
    int Make(const char* pszPath, CFile& source, uint64_t nBytes);
    // The new file, open for reading, at its start after Make.
    CFile& GetFile();
    // The new file takes the name given to Make: 1, or 0 with the cause
    // (OsWriteFileAtomic's refusals). The file stays open.
    int Place();

    struct SState;  // the backend's

private:
    SState* m_pState;
};

// The file at pszPath opened for reading when OsWriteFileAtomic would keep
// it, were its bytes the same as a write of nBytes: a plain file with one
// link, this user's (POSIX: mode 0644), nBytes long, held by no writer of
// ours. Keep then, with `file` open at its start for the caller to compare
// the bytes; otherwise what OsCheckFileToWrite would say (Replace, Absent,
// Refuse with OsGetLastError) and `file` closed. The start of a copy's
// write: the fault seam's WriteBegins point is met here, not in Make.
EWriteCheck OsOpenFileToKeep(const char* pszPath, uint64_t nBytes, CFile& file);

// Removes the temporaries of writers of pszPath that died half-way on this
// machine since its boot, in this PID namespace: each holds a whole file, its
// blocks reserved, for good. Temporaries of earlier name patterns, whose
// writer cannot be told, go once they are a day old. Reads a bounded number
// of the directory's entries; touches only this user's plain files of these
// patterns, never a name that does not read as one. Returns how many went.
int OsSweepDeadTemps(const char* pszPath);

// True when a file or directory exists at the path.
bool OsPathExists(const char* pszPath);

// What a look at a file's entry tells without opening it (a writer may hold
// the file with no sharing): enough to see that it changed since an earlier
// look. A file replaced by a rename, or rewritten with another length or at
// a later write time, looks different.
struct SFileStamp {
    bool bPresent = false;
    uint64_t nLength = 0;
    uint64_t nWrite = 0;  // the last-write time, in the system's own units
    uint64_t nIdentity = 0;  // POSIX: the inode and the change time; Win32: the creation time

    bool operator==(const SFileStamp& other) const {
        return bPresent == other.bPresent && nLength == other.nLength && nWrite == other.nWrite &&
               nIdentity == other.nIdentity;
    }
    bool operator!=(const SFileStamp& other) const { return !(*this == other); }
};
// The stamp of whatever lies at the path; bPresent false when nothing does
// or the system will not say.
SFileStamp OsGetFileStamp(const char* pszPath);

// 1 on success; 0 when it exists already or cannot be made.
int OsCreateDirectory(const char* pszPath);

// 1 on success, 0 on failure.
int OsDeleteFile(const char* pszPath);

// Entries of a directory whose names match a wildcard pattern ("*" any run,
// "?" any one character, letter case ignored), in the order the system
// returns them; "." and ".." included as the system gives them.
// Returns 0 and an empty list when the directory cannot be searched.
int OsFindFiles(const char* pszDir, const char* pszPattern, std::vector<std::string>& vecNames);

// A text file opened for appending and reading ("a+") with sharing for reading
// and writing by other processes. Writes are text-mode: each "\n" reaches the
// disk as "\r\n". Never raises.
class CTextAppendFile {
public:
    CTextAppendFile() = default;
    ~CTextAppendFile();
    CTextAppendFile(const CTextAppendFile&) = delete;
    CTextAppendFile& operator=(const CTextAppendFile&) = delete;

    int Open(const char* pszPath);  // 1 on success, 0 on failure
    bool IsOpen() const { return m_pStream != nullptr; }
    void WriteText(const char* pszText);  // writes and flushes
    void Close();

private:
    void* m_pStream = nullptr;  // the C library stream
};

// As OsSetFileAttributesNormal, but never through a link: a symbolic link,
// junction or other reparse point at the name is refused (0, access denied)
// and whatever it points to keeps its attributes. For a name in a folder that
// others may write, where a planted link would hand them our rights.
int OsSetFileAttributesNormalNoFollow(const char* pszPath);

// What OsWriteFileAtomic(pszPath, pData, dwSize) would do if it ran now,
// asked without writing, locking or removing anything: for tools that tell
// an operator what the next load will do with a working copy.
enum class EWriteForecast {
    Keep,     // the file already holds these bytes as this write would leave them
    Replace,  // a new file takes the name
    Refuse,   // the write fails for a lasting reason (dwError)
};
struct SWriteForecast {
    EWriteForecast outcome = EWriteForecast::Replace;
    uint32_t dwError = 0;   // with Refuse: the error the write would meet
    std::string strReason;  // one phrase for people: why kept, replaced or refused
};
void OsForecastWriteFileAtomic(const char* pszPath, const void* pData, uint32_t dwSize, SWriteForecast& forecast);

// The temporary files that writes of pszPath left in its folder
// ("<name>.*.tmp"), and whether the next write's sweep removes each one.
// Read-only, like the forecast.
struct SWriteLeftover {
    std::string strName;       // file name in pszPath's folder
    bool bForeign = false;     // not a name of ours: another program's file, never removed
    uint32_t dwProcessId = 0;  // the process that wrote it (0 for a foreign name)
    bool bWriterAlive = false;
    bool bOwn = false;         // this user's
    std::string strOwner;      // for people
    bool bSwept = false;       // the next write of pszPath removes it
    std::string strWhy;        // one phrase: why it is swept or not
};
// 1 with the list (empty when there are none); 0 when the folder cannot be read.
int OsListWriteLeftovers(const char* pszPath, std::vector<SWriteLeftover>& vecLeftovers);
