#include "WorkingCopy.h"

#include <map>
#include <new>

#include "CRCChkFile.h"
#include "../log/Logger.h"
#include "../platform/AnsiText.h"
#include "../platform/OsFile.h"
#include "../platform/OsMemory.h"
#include "../platform/OsSync.h"
#include "../platform/OsSystem.h"

// Constant-initialised: hosts may call Reset before any other code of the
// module has run.
std::atomic<int32_t> ForceCopyFlag{1};

namespace {
// A payload whose file, trailer included, is 4 GiB or more: its length does
// not fit the 32-bit counts the loaders use, and only a prefix would be read.
constexpr uint64_t TOO_BIG_PAYLOAD = (uint64_t(1) << 32) - 4;

// Freshness of working copies, per data file. A data file whose copy
// generation is not the current one is copied afresh; ForceFreshCopies starts
// a new generation. (One flag for all files, cleared by the first copy, used
// to let the store list's right file go stale for ever.)
std::atomic<uint32_t> s_dwCopyGeneration{1};

struct SFreshness {
    CCriticalSection csLock;
    std::map<std::string, uint32_t> mapGeneration;
};

// Made on first use and never destroyed: no static destructor can free it
// under a host thread that is still loading.
SFreshness& Freshness() {
    static SFreshness* const s_pFreshness = new SFreshness;
    return *s_pFreshness;
}

std::string FreshnessKey(const std::string& strPath) {
    std::string strKey(strPath);
    if (OsPathsIgnoreCase()) LowerAscii(strKey);
    return strKey;
}

bool IsCopyFresh(const std::string& strPath) {
    SFreshness& fresh = Freshness();
    const std::string strKey = FreshnessKey(strPath);
    CScopedLock lock(fresh.csLock);
    const auto it = fresh.mapGeneration.find(strKey);
    return it != fresh.mapGeneration.end() && it->second == s_dwCopyGeneration.load();
}

void MarkCopyFresh(const std::string& strPath) {
    SFreshness& fresh = Freshness();
    const std::string strKey = FreshnessKey(strPath);
    CScopedLock lock(fresh.csLock);
    fresh.mapGeneration[strKey] = s_dwCopyGeneration.load();
}

// Another process has the file open in a way that keeps this one out; it
// will let go shortly.
bool IsHeld(uint32_t dwError) { return dwError == OS_ERROR_SHARING_VIOLATION || dwError == OS_ERROR_LOCK_VIOLATION; }

uint64_t LengthOrZero(const CCRCChkFile& file) {
    try {
        return file.GetLength();
    } catch (...) {  // the handle went bad under us: nothing usable in it
        return 0;
    }
}

void CloseQuietly(CCRCChkFile& file) {
    try {
        file.Close();
    } catch (...) {
    }
}
}  // namespace

void ForceFreshCopies() {
    ForceCopyFlag = 1;
    ++s_dwCopyGeneration;
}

uint8_t* CListImage::Allocate(uint32_t dwSize) {
    m_bLoaded = false;
    m_dwSize = 0;
    const uint64_t nNeeded = uint64_t(dwSize) + 4;
    if (nNeeded > m_nCapacity) {
        Release();  // the old buffer goes before the new one is asked for
        m_pData = static_cast<uint8_t*>(OsAllocateLarge(size_t(nNeeded)));
        if (!m_pData) throw std::bad_alloc();
        m_nCapacity = nNeeded;
    }
    m_dwSize = dwSize;
    return m_pData;
}

void CListImage::Release() {
    OsFreeLarge(m_pData, size_t(m_nCapacity));
    m_pData = nullptr;
    m_nCapacity = 0;
}

SListRead ReadListFile(const std::string& strPath, bool bRetryTorn, CListImage& image) {
    image.Unload();  // an image used for an earlier list holds nothing of this one
    SListRead read;
    for (int nAttempt = 1;; ++nAttempt) {
        const bool bLastAttempt = nAttempt >= LIST_FILE_ATTEMPTS;
        CCRCChkFile file;
        read = SListRead();
        if (!file.Open(strPath.c_str(), CFile::modeRead | CFile::shareExclusive, nullptr)) {
            read.dwError = OsGetLastError();
            if (!IsHeld(read.dwError) || bLastAttempt) return read;
            OsSleep(LIST_FILE_PAUSE_MS);
            continue;
        }
        read.bOpened = true;
        const uint64_t nLength = file.GetLength();
        read.dwLength = uint32_t(nLength);
        if (nLength >= TOO_BIG_PAYLOAD) {
            OsSetLastError(OS_ERROR_FILE_TOO_LARGE);
            read.dwError = OS_ERROR_FILE_TOO_LARGE;
            return read;
        }
        read.dwRead = file.ReadWithTrailer(image.Allocate(read.dwLength), read.dwLength);
        if (read.dwRead == read.dwLength) {  // an empty payload reads as 0 bytes, as asked
            image.SetLoaded();
            read.nResult = 1;
            return read;
        }
        read.dwError = OsGetLastError();
        if (!bRetryTorn || bLastAttempt) return read;
        CloseQuietly(file);
        OsSleep(LIST_FILE_PAUSE_MS);
    }
}

std::string GetRightFilePath(const std::string& strPath) { return strPath + "_"; }

int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath, CListImage& image) {
    image.Unload();
    for (int nAttempt = 1; nAttempt <= LIST_FILE_ATTEMPTS; ++nAttempt) {
        CCRCChkFile source;
        // Readers may share the data file; its writer may not.
        if (!source.OpenOnce(strPath.c_str(), CFile::modeRead | CFile::shareDenyWrite)) {
            if (IsHeld(OsGetLastError())) OsSleep(LIST_FILE_PAUSE_MS);  // its writer or another host has it
            continue;  // missing or refused: at once, no line
        }
        const uint64_t nLength = LengthOrZero(source);
        if (nLength >= TOO_BIG_PAYLOAD) continue;  // refused unread, as a copy that cannot be made
        if (nLength == 0) {
            LOG_PRINT(Info, "the copy file size equal zero.");
            CloseQuietly(source);
            OsSleep(LIST_FILE_PAUSE_MS);
            continue;
        }
        const uint32_t dwLength = uint32_t(nLength);
        uint8_t* pData = image.Allocate(dwLength);
        // A writer rewriting the list in place during the read leaves a
        // payload that does not match its trailer: as good as an empty copy.
        if (source.ReadWithTrailer(pData, dwLength) != dwLength) {
            LOG_PRINT(Info, "the copy file CRC error.");
            CloseQuietly(source);
            OsSleep(LIST_FILE_PAUSE_MS);
            continue;
        }
        CloseQuietly(source);
        if (!OsWriteFileAtomic(strRightPath.c_str(), pData, dwLength + 4)) {
            if (IsHeld(OsGetLastError())) OsSleep(LIST_FILE_PAUSE_MS);  // another host is reading the old copy
            continue;
        }
        image.SetLoaded();
        LOG_PRINT(Info, "the copy file size not equal zero.");
        return 1;
    }
    return 0;
}

int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath) {
    CListImage image;
    return TryCopyRightFile(strRightPath, strPath, image);
}

std::string CopyRightFile(const std::string& strPath, CListImage& image) {
    image.Unload();  // loaded again only by a copy this call makes
    const std::string strRightPath = GetRightFilePath(strPath);
    if (IsCopyFresh(strPath) && OsPathExists(strRightPath.c_str())) {
        LOG_PRINT(Info, "RightFile Exist");
        return strRightPath;
    }
    if (TryCopyRightFile(strRightPath, strPath, image)) {
        ForceCopyFlag = 0;
        MarkCopyFresh(strPath);
        LOG_PRINT(Info, "CopyRightFile succeed");
        return strRightPath;
    }
    LOG_PRINT(Info, "CopyRightFile Failed!");
    return strPath;
}

std::string CopyRightFile(const std::string& strPath) {
    CListImage image;
    return CopyRightFile(strPath, image);
}
