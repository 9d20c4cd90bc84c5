// Named shared memory and named auto-reset events, visible to every process
// of the machine under the same name.
//
// Names are Windows kernel object names such as "Global\host.mem". The POSIX
// backend turns the backslash into a dot and makes a POSIX shared-memory
// object of the result ("/Global.host.mem", found in /dev/shm).
//
// Who may use an object: a writer (Create) uses only objects of its own user.
// On Windows that is the default security of a named object (the creating
// account, SYSTEM and administrators). On POSIX an object is made owner-only
// (0600), exclusively, and one that already exists is taken only when its
// owner is the caller's effective user; so another user can neither plant the
// objects first nor read, write or shrink the caller's.
#pragma once

#include <cstdint>
#include <string>

class CSharedMemory {
public:
    CSharedMemory() = default;
    ~CSharedMemory();  // unmaps and closes
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // The writer's open: creates the named block of dwSize bytes as the
    // caller's own, or opens the existing one when it is the caller's and at
    // least dwSize bytes long. 1 on success; 0 on failure, with the last error
    // OS_ERROR_ACCESS_DENIED for another user's object and OS_ERROR_BAD_LENGTH
    // for a shorter one.
    int Create(const char* pszName, uint32_t dwSize);
    // The reader's open: opens the block for reading only, whoever owns it,
    // when it is at least dwSize bytes long. A block that does not exist yet
    // is made first, as Create makes it, so that a host of the same user
    // started later takes it over. Map then maps it read-only.
    int OpenToRead(const char* pszName, uint32_t dwSize);
    // Maps the whole block, for reading and writing or (after OpenToRead) for
    // reading; null on failure. The block is measured first: one that has
    // become shorter than its size is not mapped.
    void* Map();
    void Unmap();
    void Close();  // unmaps too
    bool IsOpen() const { return m_hMapping != 0; }

    // Copies dwCount bytes from offset dwOffset of the mapped block. Another
    // process of the owner may shrink a POSIX block while it is mapped, and a
    // plain read past its new end would fault: this one returns 0 instead (the
    // first call installs a SIGBUS handler that passes on every other fault).
    // 1 on success.
    int Read(void* pDest, uint32_t dwOffset, uint32_t dwCount) const;
    // The block's present size in bytes, or -1 when it cannot be measured.
    int64_t GetSize() const;
    // Empty when the block belongs to the caller's user (or the system cannot
    // tell); otherwise its owner, for example "user alice (uid 1000)".
    std::string ForeignOwner() const;
    // The monitor's open: as OpenToRead, but of a block that exists only;
    // nothing is ever created. 0 with OS_ERROR_FILE_NOT_FOUND when there is
    // none yet, OS_ERROR_BAD_LENGTH when it is shorter than dwSize.
    int OpenExistingToRead(const char* pszName, uint32_t dwSize);

private:
    intptr_t m_hMapping = 0;
    void* m_pView = nullptr;
    uint32_t m_dwSize = 0;
    bool m_bReadOnly = false;
};

// An auto-reset event: a set wakes one waiter and resets itself; sets that
// come while it is already set merge into one. Created not set.
class CNamedEvent {
public:
    CNamedEvent() = default;
    ~CNamedEvent();
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    // The writer's open: creates the event as the caller's own, or opens the
    // existing one when it is the caller's; 1 on success.
    int Create(const char* pszName);
    // The reader's open: opens the event whoever owns it, or creates it as
    // the caller's own when there is none yet; 1 on success.
    int OpenToWait(const char* pszName);
    int Set();  // 1 on success
    // Waits until set or the timeout ends: 1 when it was set (and is reset
    // now), 0 on timeout, -1 on failure.
    int Wait(uint32_t dwMilliseconds);
    void Close();
    bool IsOpen() const { return m_hEvent != 0; }
    // The monitor's open: as OpenToWait, but of an event that exists only;
    // 0 with OS_ERROR_FILE_NOT_FOUND when there is none yet.
    int OpenExistingToWait(const char* pszName);

private:
    int Attach(intptr_t hEvent);

    intptr_t m_hEvent = 0;
    void* m_pWord = nullptr;  // POSIX: the mapped futex word
};
