// Snapshots of the machine's processes and of one process's modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/OsTypes.h"

struct SProcessEntry {
    uint32_t dwProcessId;
    char szExeFile[OS_MAX_PATH];  // executable file name, without directory
};

// One snapshot at a time per object; closed by Close or destruction.
// Every operation returns 1 on success and 0 on failure, with the cause in
// OsGetLastError.
class CProcessSnapshot {
public:
    CProcessSnapshot() = default;
    ~CProcessSnapshot();
    CProcessSnapshot(const CProcessSnapshot&) = delete;
    CProcessSnapshot& operator=(const CProcessSnapshot&) = delete;

    // All processes of the machine.
    int OpenProcesses();
    int FirstProcess(SProcessEntry& entry);
    int NextProcess(SProcessEntry& entry);

    // The modules of one process.
    int OpenModules(uint32_t dwProcessId);
    // Full path of the process's first module (its executable), in backslash
    // form, terminated within dwSize bytes. A path that does not fit fails
    // with ERROR_INSUFFICIENT_BUFFER and leaves the buffer untouched; so does
    // one that fills the system's own entry, which may have been cut there.
    int FirstModule(char* pszPath, uint32_t dwSize);

    void Close();

private:
    void* m_pState = nullptr;  // backend's snapshot
    // Walking a list a test supplied (OsSetProcessList) instead of the system's.
    bool m_bSupplied = false;
    bool m_bSuppliedModules = false;
    size_t m_nSuppliedNext = 0;
    uint32_t m_dwSuppliedPid = 0;
};

// Full path of a process's executable asked of the system by process, for
// where a module snapshot cannot reach (a 32-bit process cannot list a 64-bit
// one's modules). 1 with the path, in backslash form and terminated within
// dwSize bytes; 0 with the cause in OsGetLastError and the buffer untouched
// when the process cannot be opened or the path does not fit.
int OsGetProcessImagePath(uint32_t dwProcessId, char* pszPath, uint32_t dwSize);

// Whose a process is, as far as trusting what it names goes: a client view
// decides which folders a host reads and which paths it hands on.
enum class EProcessOwner {
    Unknown,      // the system would not say (another user's process, most often)
    CurrentUser,  // this process's own user
    Privileged,   // root or a system account (POSIX: user id below 1000); SYSTEM, local or network service
    OtherUser,    // another ordinary user
};

struct SProcessOwner {
    EProcessOwner kind = EProcessOwner::Unknown;
    // For people: "alice (uid 1000)" on POSIX, "DOMAIN\alice" on Windows;
    // "uid 1000" or the SID's text when the name was not asked for or the
    // account has none; empty when unknown.
    std::string strName;
};

// 1 with the owner of a running process; 0 (owner Unknown, the cause in
// OsGetLastError) when the system will not tell. The account's name is
// looked up only with bWithName: that may ask a directory service over the
// network, which a load that merely ranks processes must not wait for.
int OsGetProcessOwner(uint32_t dwProcessId, SProcessOwner& owner, bool bWithName);

// Test seam: a machine's processes as a test wants them, so that several
// users' client views can be set up without several users. While a list is
// set, the process snapshot walks it in its order, a module snapshot and
// OsGetProcessImagePath give strPath (or fail with dwPathError when strPath
// is empty), and OsGetProcessOwner gives owner; ids not in the list do not
// exist. Null goes back to the system's. The list stays the caller's and
// must outlive its use.
struct SListedProcess {
    uint32_t dwProcessId = 0;
    std::string strExeFile;  // file name, without directory
    std::string strPath;     // full path in backslash form; empty: unreadable
    uint32_t dwPathError = OS_ERROR_ACCESS_DENIED;
    SProcessOwner owner;
};
void OsSetProcessList(const std::vector<SListedProcess>* pList);
