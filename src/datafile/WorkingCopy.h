// Working copies of list files ("right files": the list file's path followed
// by "_", in the same directory), and reading list files that other processes
// open at the same time.
//
// Several hosts load at once, and the client view program rewrites its lists
// whenever it likes; both open the files with no sharing. So an open or a
// copy that fails because another process holds the file, and a copy or read
// torn by a writer, are tried again after a pause, within one budget:
// LIST_FILE_ATTEMPTS attempts, with LIST_FILE_PAUSE_MS after each one that has
// to wait. A file that is missing, or refused for good, fails at once: a
// missing list costs no waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

constexpr int LIST_FILE_ATTEMPTS = 31;
constexpr uint32_t LIST_FILE_PAUSE_MS = 100;

// 1: the next working copy is taken afresh. Set by ForceFreshCopies, cleared
// by a successful copy. Freshness itself is decided per data file.
extern std::atomic<int32_t> ForceCopyFlag;

// Makes the next CopyRightFile of every data file copy afresh (Reset).
void ForceFreshCopies();

// The payload of a list file, read whole and checked against its trailer;
// the trailer is kept after it so the bytes can be written out again whole.
class CListImage {
public:
    CListImage() = default;
    ~CListImage() { Release(); }
    CListImage(const CListImage&) = delete;
    CListImage& operator=(const CListImage&) = delete;

    bool IsLoaded() const { return m_bLoaded; }
    const uint8_t* GetData() const { return m_pData; }
    uint32_t GetSize() const { return m_dwSize; }  // the payload, without the trailer

    // Room for a payload of dwSize bytes and its trailer; not loaded until
    // SetLoaded. A buffer already big enough is used again: the menu and
    // store lists of a load pass through one image, so its pages are touched
    // once, not mapped, faulted in and unmapped for each list. Raises
    // std::bad_alloc.
    uint8_t* Allocate(uint32_t dwSize);
    void SetLoaded() { m_bLoaded = true; }
    // Holds nothing loaded any more; the buffer stays for the next list.
    void Unload() {
        m_bLoaded = false;
        m_dwSize = 0;
    }

private:
    void Release();

    uint8_t* m_pData = nullptr;  // from OsAllocateLarge
    uint64_t m_nCapacity = 0;    // bytes at m_pData
    uint32_t m_dwSize = 0;
    bool m_bLoaded = false;
};

// What became of reading a list file: enough for the loader's log line.
struct SListRead {
    int nResult = 0;        // 1: read whole and the trailer matched
    bool bOpened = false;   // with nResult 0: false when the file never opened
    uint32_t dwLength = 0;  // the payload length asked for (its low 32 bits when too big)
    uint32_t dwRead = 0;    // what the checked read gave
    uint32_t dwError = 0;   // the system's code right after the failure
};

// Opens a list file with no sharing, waiting while another process holds it,
// and reads its payload whole into `image`. With bRetryTorn a read whose
// trailer does not match is tried again after a pause, in the same budget.
// A file of 4 GiB or more is refused unread. Raises std::bad_alloc only.
SListRead ReadListFile(const std::string& strPath, bool bRetryTorn, CListImage& image);

std::string GetRightFilePath(const std::string& strPath);

// 1 when an attempt made a right file from a copy with a non-empty payload
// whose trailer matched, 0 after LIST_FILE_ATTEMPTS attempts without one.
// The copy is checked in memory and written from there, so `image` then holds
// exactly what the right file holds. Raises std::bad_alloc.
int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath, CListImage& image);
int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath);

// The path to read: the right file, or the data file itself when no usable
// right file exists or could be made. A data file is copied afresh on its
// first call after module load and after each ForceFreshCopies; later calls
// reuse its existing right file. When this call made the copy, `image` holds
// its checked payload and the caller need not read the file again. Raises
// std::bad_alloc.
std::string CopyRightFile(const std::string& strPath, CListImage& image);
std::string CopyRightFile(const std::string& strPath);
