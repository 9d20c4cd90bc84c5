#include "datafile/WorkingCopy.h"

#include <map>
#include <set>

#include "datafile/CRCChkFile.h"
#include "log/Logger.h"
#include "platform/AnsiText.h"
#include "platform/NeverDestroyed.h"
#include "platform/OsFile.h"
#include "platform/OsSync.h"
#include "platform/OsSystem.h"

// Never read: freshness is decided per file below; it stays as Reset's stated effect.
// Constant-initialised: hosts may call Reset before any other code of the
// module has run.
std::atomic<int32_t> ForceCopyFlag{1};

namespace {
// Freshness of working copies, per data file. A data file whose copy
// generation is not the current one is copied afresh; ForceFreshCopies starts
// a new generation. (One flag for all files, cleared by the first copy, used
// to let the store list's right file go stale for ever.)
std::atomic<uint32_t> s_dwCopyGeneration{1};

struct SFreshness {
    CCriticalSection csLock;
    std::map<std::string, uint32_t> mapGeneration;
    std::set<std::string> setSwept;  // right files whose dead writers' temporaries went in this load
};

SFreshness& Freshness() {
    static TNeverDestroyed<SFreshness> s_freshness;
    return s_freshness.Get();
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

// Leftovers of writers killed half-way are looked for once per load of the
// module, not at every write: each look reads the folder.
void SweepOncePerLoad(const std::string& strRightPath) {
    SFreshness& fresh = Freshness();
    const std::string strKey = FreshnessKey(strRightPath);
    {
        CScopedLock lock(fresh.csLock);
        if (!fresh.setSwept.insert(strKey).second) return;
    }
    OsSweepDeadTemps(strRightPath.c_str());
}

// A read of the data file that gives a copy worth writing.
bool IsUsableCopy(const SListRead& read) { return read.nResult == 1 && read.dwLength != 0; }
}  // namespace

void ForceFreshCopies() {
    ForceCopyFlag = 1;
    ++s_dwCopyGeneration;
}

void ReleaseCopyFreshness() {
    SFreshness& fresh = Freshness();
    std::map<std::string, uint32_t> mapGone;
    std::set<std::string> setGone;
    CScopedLock lock(fresh.csLock);
    mapGone.swap(fresh.mapGeneration);  // its nodes go with mapGone
    setGone.swap(fresh.setSwept);
}

std::string GetRightFilePath(const std::string& strPath) { return strPath + "_"; }

int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath, CListImage& image) {
    image.Unload();
    bool bChecked = false;  // the image holds a usable copy, not yet written
    for (CListAttempts attempts; attempts.Next();) {
        if (!bChecked) {
            const SListRead read = ReadListOnce(strPath, EListOpen::ShareWithReaders, image);
            // An empty copy, or one torn by a writer rewriting the list in
            // place, is no copy: it may be whole at the next attempt.
            if (read.bOpened && read.dwLength == 0 && (read.nResult || read.bMismatched)) {
                LOG_PRINT(Info, "the copy file size equal zero.");
                attempts.Mismatched(read.look);
                continue;
            }
            if (read.bMismatched) {
                LOG_PRINT(Info, "the copy file CRC error.");
                attempts.Mismatched(read.look);
                continue;
            }
            if (!read.nResult) {  // held, missing, refused or too big: no line
                attempts.Failed(read.dwError);
                continue;
            }
            bChecked = true;
        }
        if (!OsWriteFileAtomic(strRightPath.c_str(), image.GetData(), image.GetSize() + CRC_TRAILER_SIZE)) {
            const uint32_t dwError = OsGetLastError();
            attempts.Failed(dwError);  // held: another host reads the old copy; tried again without a new read
            if (!CListAttempts::IsHeld(dwError)) {
                LOG_PRINT(Warning, "RightFile %s not written: %s, LastError:%u", strRightPath.c_str(),
                          ListErrorText(dwError), dwError);
            }
            continue;
        }
        LOG_PRINT(Info, "the copy file size not equal zero.");
        return 1;
    }
    if (!bChecked) LogListRefusal(strPath, image.GetRead());
    return 0;
}

EWriteCheck EvaluateRightFile(const std::string& strPath, CListImage& image) {
    const SListRead read = ReadListOnce(strPath, EListOpen::ShareWithReaders, image);
    if (!IsUsableCopy(read)) {
        OsSetLastError(read.dwError ? read.dwError : OS_ERROR_INVALID_PARAMETER);
        return EWriteCheck::Refuse;
    }
    return OsCheckFileToWrite(GetRightFilePath(strPath).c_str(), image.GetData(), image.GetSize() + CRC_TRAILER_SIZE);
}

bool HasFreshRightFile(const std::string& strPath) {
    return IsCopyFresh(strPath) && OsPathExists(GetRightFilePath(strPath).c_str());
}

int TakeFreshRightFile(const std::string& strPath, CListImage& image) {
    const std::string strRightPath = GetRightFilePath(strPath);
    SweepOncePerLoad(strRightPath);
    if (TryCopyRightFile(strRightPath, strPath, image)) {
        ForceCopyFlag = 0;
        MarkCopyFresh(strPath);
        LOG_PRINT(Info, "CopyRightFile succeed");
        return 1;
    }
    LOG_PRINT(Info, "CopyRightFile Failed!");
    return 0;
}

std::string CopyRightFile(const std::string& strPath, CListImage& image) {
    image.Unload();  // loaded again only by a copy this call makes
    if (HasFreshRightFile(strPath)) {
        LOG_PRINT(Info, "RightFile Exist");
        return GetRightFilePath(strPath);
    }
    return TakeFreshRightFile(strPath, image) ? GetRightFilePath(strPath) : strPath;
}
