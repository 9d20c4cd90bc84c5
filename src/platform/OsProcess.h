// Snapshots of the machine's processes and of one process's modules.
#pragma once

#include <cstdint>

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
};

// Full path of a process's executable asked of the system by process, for
// where a module snapshot cannot reach (a 32-bit process cannot list a 64-bit
// one's modules). 1 with the path, in backslash form and terminated within
// dwSize bytes; 0 with the cause in OsGetLastError and the buffer untouched
// when the process cannot be opened or the path does not fit.
int OsGetProcessImagePath(uint32_t dwProcessId, char* pszPath, uint32_t dwSize);
