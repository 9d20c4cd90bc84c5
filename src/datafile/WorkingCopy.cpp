#include "datafile/WorkingCopy.h"

#include <map>
#include <memory>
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
bool IsUsableCopy(const SListRead& read) { return read.result == EListResult::Checked && read.dwLength != 0; }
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

namespace {
int TryCopyAttempts(const std::string& strRightPath, const std::string& strPath, CCheckedList& list,
                    IListDecode* pDecode);

// How one attempt at a fresh copy ended.
enum class ECopyStep { Done, Torn, Failed };

// What a checked pass found, told in the read.
void TakeFound(const CCRCChkFile::SFound& found, uint32_t dwChecked, SListRead& read) {
    read.dwRead = dwChecked;
    JudgeCheck(found, read);
    read.look.dwGot = found.dwGot;
    read.look.dwCrc = found.dwCrc;
    read.look.dwTrailer = found.dwTrailer;
}

// A right file that holds the data file's bytes already, kept as it stands
// and read from where it lies: Done with `list` holding it; Torn when the
// two agree but do not check; Failed when it is not to be kept (anything at
// the name that differs): a copy is due.
ECopyStep KeepRightFile(const std::string& strRightPath, CCRCChkFile& src, SListRead& read, CCheckedList& list,
                        EWriteCheck& check, IListDecode* pDecode) {
    check = OsOpenFileToKeep(strRightPath.c_str(), uint64_t(read.dwLength) + CRC_TRAILER_SIZE, list.OwnFile());
    if (check != EWriteCheck::Keep) return ECopyStep::Failed;
    CCRCChkFile::SFound found;
    bool bSame = false;
    int nDecoded = CCheckedList::NOT_DECODED;
    const uint32_t dwChecked =
        CheckAndDecode(src, read.dwLength, &found, &list.OwnFile(), &bSame, pDecode, nDecoded);
    if (!bSame) {
        list.Unload();
        src.Seek(0, CFile::begin);
        return ECopyStep::Failed;
    }
    TakeFound(found, dwChecked, read);
    list.SetRead(read, EListFrom::KeptCopy);
    list.SetDecoded(nDecoded);  // the list's bytes, which the copy holds too
    return read.result == EListResult::Checked ? ECopyStep::Done : ECopyStep::Torn;
}

// The data file itself checked and handed to the list, its open kept: what
// the loader reads when no working copy can be written.
void CheckInPlace(const std::string& strPath, CCRCChkFile& src, SListRead& read, CCheckedList& list) {
    CCRCChkFile::SFound found;
    src.Seek(0, CFile::begin);
    TakeFound(found, CCRCChkFile::CheckPayload(src, read.dwLength, &found), read);
    list.Unload();
    list.OwnFile().Attach(src.Detach(), strPath);
    list.SetRead(read, EListFrom::List);
}

// A working copy the system refused to write (OsGetLastError: why): held is
// tried again; anything else is lasting, told once, and the list is checked
// where it lies, through the open that was to copy it.
void Refused(const std::string& strRightPath, const std::string& strPath, CCRCChkFile& src, SListRead& read,
                    CListAttempts& attempts, CCheckedList& list) {
    const uint32_t dwError = OsGetLastError();
    attempts.Failed(dwError);
    if (CListAttempts::IsHeld(dwError)) return;
    LOG_PRINT(Warning, "RightFile %s not written: %s, LastError:%u", strRightPath.c_str(), ListErrorText(dwError),
              dwError);
    CheckInPlace(strPath, src, read, list);
}

// One attempt's fresh copy: made by the system from the opened list (src,
// whose payload read gives), checked where it lies, then given the working
// copy's name. Done once it took the name; otherwise what ended the attempt
// is told to `attempts`, and lastRead is the read a refusal's line reports.
ECopyStep CopyAfresh(const std::string& strRightPath, const std::string& strPath, CCRCChkFile& src, SListRead& read,
                     CListAttempts& attempts, CCheckedList& list, SListRead& lastRead, IListDecode* pDecode) {
    std::unique_ptr<COsFileCopy> pCopy(new COsFileCopy);
    if (!pCopy->Make(strRightPath.c_str(), src, uint64_t(read.dwLength) + CRC_TRAILER_SIZE)) {
        const uint32_t dwError = OsGetLastError();
        if (dwError == OS_ERROR_HANDLE_EOF) {  // shorter than it was: its writer is at work
            LOG_PRINT(Info, "the copy file CRC error.");
            attempts.Mismatched(read.look);
            return ECopyStep::Torn;
        }
        OsSetLastError(dwError);
        Refused(strRightPath, strPath, src, read, attempts, list);
        lastRead = read;
        return ECopyStep::Failed;
    }
    // The check is the copy's: what it holds is what is read next, or
    // decoded right as it is checked.
    CCRCChkFile::SFound found;
    int nDecoded = CCheckedList::NOT_DECODED;
    TakeFound(found, CheckAndDecode(pCopy->GetFile(), read.dwLength, &found, nullptr, nullptr, pDecode, nDecoded),
              read);
    lastRead = read;
    if (read.result == EListResult::Damaged) {
        LOG_PRINT(Info, "the copy file CRC error.");
        attempts.Mismatched(read.look);
        return ECopyStep::Torn;
    }
    if (read.result != EListResult::Checked) {  // held or the device failed: as a failed open
        attempts.Failed(read.dwError);
        return ECopyStep::Failed;
    }
    // The list is let go first: on Windows an open file's other names (a
    // hard link at the working copy's) cannot be renamed over.
    try {
        src.Close();
    } catch (const CFileException&) {  // read only: a failed close loses nothing
    }
    const int nPlaced = pCopy->Place();
    const uint32_t dwError = nPlaced ? 0 : OsGetLastError();
    list.HoldCopy(std::move(pCopy));  // read even when it could not take the name
    list.SetRead(read, EListFrom::FreshCopy);
    list.SetDecoded(nDecoded);
    if (nPlaced) {
        LOG_PRINT(Info, "the copy file size not equal zero.");
        return ECopyStep::Done;
    }
    attempts.Failed(dwError);  // held: another host reads the old copy; tried again
    if (!CListAttempts::IsHeld(dwError)) {
        LOG_PRINT(Warning, "RightFile %s not written: %s, LastError:%u", strRightPath.c_str(), ListErrorText(dwError),
                  dwError);
    }
    return ECopyStep::Failed;
}
}  // namespace

int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath, CCheckedList& list,
                     IListDecode* pDecode) {
    try {
        return TryCopyAttempts(strRightPath, strPath, list, pDecode);
    } catch (const std::bad_alloc&) {  // a check's window: named, as a read's is
        LogNoMemory(strPath);
        list.Unload();
        throw;
    }
}

namespace {
int TryCopyAttempts(const std::string& strRightPath, const std::string& strPath, CCheckedList& list,
                    IListDecode* pDecode) {
    list.Unload();
    SListRead lastRead;  // of the data file, for the line of a refusal
    for (CListAttempts attempts; attempts.Next();) {
        list.Unload();
        SListRead read;
        CCRCChkFile src;
        // Opened as readers share it: its writer waits.
        const bool bOpened = OpenListFile(strPath, EListOpen::ShareWithReaders, src, read);
        lastRead = read;
        if (!bOpened) {  // held, missing, refused or too big: no line
            attempts.Failed(read.dwError);
            continue;
        }
        // An empty list gives no copy, nor does one torn by a writer
        // rewriting it in place: it may be whole at the next attempt.
        if (read.dwLength == 0) {
            CheckInPlace(strPath, src, read, list);  // what the loader is told, should this be the last attempt
            lastRead = read;
            if (read.result == EListResult::Checked || read.result == EListResult::Damaged) {
                LOG_PRINT(Info, "the copy file size equal zero.");
                attempts.Mismatched(read.look);
            } else {
                attempts.Failed(read.dwError);
            }
            continue;
        }
        EWriteCheck check = EWriteCheck::Absent;
        const ECopyStep kept = KeepRightFile(strRightPath, src, read, list, check, pDecode);
        if (check == EWriteCheck::Refuse) {
            Refused(strRightPath, strPath, src, read, attempts, list);
            lastRead = read;
            continue;
        }
        if (kept == ECopyStep::Done) {
            LOG_PRINT(Info, "the copy file size not equal zero.");
            return 1;
        }
        if (kept == ECopyStep::Torn) {
            LOG_PRINT(Info, "the copy file CRC error.");
            lastRead = read;
            attempts.Mismatched(read.look);
            continue;
        }
        if (CopyAfresh(strRightPath, strPath, src, read, attempts, list, lastRead, pDecode) == ECopyStep::Done)
            return 1;
    }
    if (!list.IsChecked()) {
        if (!list.HasRead()) list.SetRead(lastRead, EListFrom::List);
        LogListRefusal(strPath, lastRead);
    }
    return 0;
}
}  // namespace

EWriteCheck EvaluateRightFile(const std::string& strPath, CCheckedList& list) {
    const SListRead read = ReadListOnce(strPath, EListOpen::ShareWithReaders, list);
    if (!IsUsableCopy(read)) {
        OsSetLastError(read.dwError ? read.dwError : OS_ERROR_INVALID_PARAMETER);
        return EWriteCheck::Refuse;
    }
    CCRCChkFile kept;
    const EWriteCheck check =
        OsOpenFileToKeep(GetRightFilePath(strPath).c_str(), uint64_t(read.dwLength) + CRC_TRAILER_SIZE, kept);
    if (check != EWriteCheck::Keep) return check;
    CFile& file = list.GetFile();
    file.Seek(0, CFile::begin);
    bool bSame = false;
    CCRCChkFile::CheckPayload(file, read.dwLength, nullptr, &kept, &bSame);
    return bSame ? EWriteCheck::Keep : EWriteCheck::Replace;
}

bool HasFreshRightFile(const std::string& strPath) {
    return IsCopyFresh(strPath) && OsPathExists(GetRightFilePath(strPath).c_str());
}

int TakeFreshRightFile(const std::string& strPath, CCheckedList& list, IListDecode* pDecode) {
    const std::string strRightPath = GetRightFilePath(strPath);
    SweepOncePerLoad(strRightPath);
    if (TryCopyRightFile(strRightPath, strPath, list, pDecode)) {
        ForceCopyFlag = 0;
        MarkCopyFresh(strPath);
        LOG_PRINT(Info, "CopyRightFile succeed");
        return 1;
    }
    LOG_PRINT(Info, "CopyRightFile Failed!");
    return 0;
}

std::string CopyRightFile(const std::string& strPath, CCheckedList& list, IListDecode* pDecode) {
    list.Unload();  // read again only by a copy this call makes
    if (HasFreshRightFile(strPath)) {
        LOG_PRINT(Info, "RightFile Exist");
        return GetRightFilePath(strPath);
    }
    return TakeFreshRightFile(strPath, list, pDecode) ? GetRightFilePath(strPath) : strPath;
}
