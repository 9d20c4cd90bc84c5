// The doctor's probe: what a host would meet, looked at through the
// platform's read-only looks (OsInspect.h) and named by the library's own
// facts (the data folder, the lists, the log folder, daily file, retention
// and channel), never derived here a second time.
#include <cstdio>
#include <ctime>

#include "DoctorParts.h"
#include "ListCheck.h"
#include "datafile/ListFile.h"
#include "datafile/WorkingCopy.h"
#include "log/DailyFile.h"
#include "log/LogChannel.h"
#include "log/Logger.h"
#include "module/ClientView.h"
#include "platform/AnsiText.h"
#include "platform/OsShared.h"
#include "platform/OsSystem.h"

std::string DoctorErrorText(uint32_t dwError) {
    switch (dwError) {
        case OS_ERROR_FILE_NOT_FOUND: return "not found";
        case OS_ERROR_PATH_NOT_FOUND: return "no such folder";
        case OS_ERROR_ACCESS_DENIED: return "access denied";
        case OS_ERROR_SHARING_VIOLATION: return "held by another process";
        case OS_ERROR_LOCK_VIOLATION: return "locked by another process";
        case OS_ERROR_DISK_FULL: return "no room on the disk";
        case OS_ERROR_INSUFFICIENT_BUFFER: return "path too long";
        case OS_ERROR_BAD_LENGTH: return "shorter than a channel block";
        case OS_ERROR_FILE_TOO_LARGE: return "too large";
        case OS_ERROR_BAD_FILE_TYPE: return "not a regular file";
        default: return "system error " + std::to_string(dwError);
    }
}

std::string DoctorTimeText(int64_t nUnix) {
    const time_t t = time_t(nUnix);
    const tm* pTm = localtime(&t);
    if (!pTm) return std::to_string(nUnix);
    char sz[32];
    strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S", pTm);
    return sz;
}

namespace {
// A list a load would take is below 4 GiB; nothing larger is read.
constexpr uint64_t LOOK_MAX_BYTES = UINT32_MAX;

// One look at a file's bytes, as OsReadFileToInspect gives it.
struct SLook {
    bool bRead = false;
    uint32_t dwError = 0;
    SInspectRead read;
};

SLook LookAt(const std::string& strPath) {
    SLook look;
    look.bRead = OsReadFileToInspect(strPath.c_str(), LOOK_MAX_BYTES, look.read) != 0;
    if (!look.bRead) look.dwError = OsGetLastError();
    return look;
}

void ProbeClientView(SDoctorReport& r) {
    r.views = ListClientViews(true);
    if (r.views.nChosen < 0) return;
    const SClientViewCandidate& chosen = r.views.vecCandidates[size_t(r.views.nChosen)];
    const std::string strViewDir = ClientViewDirOf(chosen.strPath);
    if (!strViewDir.empty()) r.strDataDir = ClientViewDataDir(strViewDir);
}

// The second look of a list, against the first a pause before, as a load's
// attempts see it: a list that changed between them, or that its writer
// holds (Windows: opened sharing nothing), is being written.
SListLookOut ProbeList(const SDoctorReport& r, EPkgList kind, const SLook& first) {
    SListLookOut l;
    l.kind = kind;
    l.strPath = PkgListPathIn(r.strDataDir, kind);
    OsGetFileFacts(l.strPath.c_str(), l.facts);
    SLook second = LookAt(l.strPath);
    l.bHeld = (!first.bRead && CListAttempts::IsHeld(first.dwError)) ||
              (!second.bRead && CListAttempts::IsHeld(second.dwError));
    l.bChanging = l.bHeld || (first.bRead && second.bRead &&
                              (first.read.nStamp != second.read.nStamp || first.read.strBytes != second.read.strBytes));
    l.bRead = second.bRead;
    if (!l.bRead) {
        l.strReadError = DoctorErrorText(second.dwError);
        return l;
    }
    l.strBytes = std::move(second.read.strBytes);
    l.nAgeMs = CFile::GetLastWriteAgeMs(second.read.nStamp);
    const SChecked c = CheckImage(l.strBytes, kind);
    l.bCrcRight = c.bTrailerRight;
    l.dwRecords = c.decoded.dwCount;
    if (!c.bOk) l.strProblem = c.strProblem;
    // A load waits for a list that does not check while it was written
    // within its span, as for a writer at work.
    l.bRecentWrite = !c.bOk && CListAttempts::IsRecentWrite(l.nAgeMs);
    return l;
}

SRightLook ProbeRight(const SListLookOut& list) {
    SRightLook rf;
    rf.kind = list.kind;
    rf.strPath = GetRightFilePath(list.strPath);
    OsGetFileFacts(rf.strPath.c_str(), rf.facts);
    const bool bListGood = list.IsGood();
    if (bListGood) {
        const SLook right = LookAt(rf.strPath);
        if (right.bRead) rf.bSameBytes = right.read.strBytes == list.strBytes;
        // What a refresh or the next load would bring: the list's bytes are
        // not the copy's (or there is no copy yet).
        if (!rf.facts.bExists)
            rf.bListChanged = true;
        else if (rf.bSameBytes)
            rf.bListChanged = !*rf.bSameBytes;
    }
    if (!bListGood) {
        // The load's copy checks the list first and reads the list in place
        // when no checked copy can be made.
        rf.strNextLoad = "refuse";
        rf.strReason = "the list does not check, so no copy is made";
    } else {
        SWriteForecast forecast;
        OsForecastWriteFileAtomic(rf.strPath.c_str(), list.strBytes.data(), uint32_t(list.strBytes.size()), forecast);
        rf.strNextLoad = forecast.outcome == EWriteForecast::Keep      ? "keep"
                         : forecast.outcome == EWriteForecast::Replace ? "replace"
                                                                       : "refuse";
        rf.strReason = forecast.strReason;
    }
    OsListWriteLeftovers(rf.strPath.c_str(), rf.vecLeftovers);
    return rf;
}

void ProbeDataFolder(SDoctorReport& r) {
    OsGetFileFacts(r.strDataDir.c_str(), r.dataDir);
    r.bDataWritable = OsMayCreateIn(r.strDataDir.c_str()) != 0;
    if (!r.bDataWritable) r.strDataWriteError = DoctorErrorText(OsGetLastError());
    uint64_t nFree = 0;
    if (OsGetFreeSpace(r.strDataDir.c_str(), nFree)) r.nFree = nFree;
    r.nCopiesSize = 0;
    for (const auto& l : r.lists)
        if (HoldsPackageRecords(l.kind) && l.bRead) r.nCopiesSize += l.strBytes.size();
}

void ProbeChannelObject(SHostLook::SObject& o, uint32_t dwError) {
    o.bPresent = dwError != OS_ERROR_FILE_NOT_FOUND;
    if (o.bPresent) o.strError = DoctorErrorText(dwError);
}

void ProbeChannel(SHostLook& h) {
    h.strChannel = LogChannelNameOf(h.strHostPath.c_str());
    char szBlock[LOG_CHANNEL_OBJECT_NAME], szEvent[LOG_CHANNEL_OBJECT_NAME];
    LogChannelObjectNames(h.strChannel.c_str(), szBlock, szEvent);
    h.block.strName = szBlock;
    h.event.strName = szEvent;
    CSharedMemory block;
    // Asked at full size first: a system that cannot measure a block before
    // it is mapped takes the size asked for; a shorter one is opened again
    // at any size to tell how short.
    int nOpened = block.OpenExistingToRead(szBlock, RING_BLOCK_SIZE);
    if (!nOpened && OsGetLastError() == OS_ERROR_BAD_LENGTH) nOpened = block.OpenExistingToRead(szBlock, 0);
    if (nOpened) {
        h.block.bPresent = true;
        h.block.nSize = block.GetSize();
        h.block.strOwner = block.ForeignOwner();
    } else {
        ProbeChannelObject(h.block, OsGetLastError());
    }
    CNamedEvent event;
    if (event.OpenExistingToWait(szEvent))
        h.event.bPresent = true;
    else
        ProbeChannelObject(h.event, OsGetLastError());
    h.bFollowable = h.block.bPresent && h.block.strError.empty() && h.block.nSize >= int64_t(RING_BLOCK_SIZE);
}

SHostLook ProbeHost(int64_t nNow, const std::string& strHostExe) {
    SHostLook h;
    h.strHostPath = LibraryPath(std::filesystem::absolute(strHostExe).lexically_normal().string());
    h.strLogDir = HostLogDirOf(h.strHostPath.c_str());
    OsGetFileFacts(h.strLogDir.c_str(), h.logDir);
    // A missing Log folder is made by the host's first line, in the host's folder.
    h.bLogWritable = OsMayCreateIn(h.logDir.bExists ? h.strLogDir.c_str() : GetPathDir(h.strHostPath.c_str()).c_str()) != 0;
    if (!h.bLogWritable) h.strLogWriteError = DoctorErrorText(OsGetLastError());
    const std::string strName = HostLogNameOf(h.strHostPath.c_str());
    h.strTodayFile = DailyLogName(strName, DailyLogDateName(nNow).c_str());
    h.bTodayExists = OsPathExists((h.strLogDir + "\\" + h.strTodayFile).c_str());
    h.nKeepDays = SLogConfig().nKeepDays;
    std::vector<std::string> vecExpired;
    if (h.logDir.bExists) FindExpiredDailyFiles(h.strLogDir, strName, nNow, h.nKeepDays, vecExpired);
    for (const std::string& strPath : vecExpired) h.vecExpired.push_back(PathFileName(strPath.c_str()));
    ProbeChannel(h);
    return h;
}
}  // namespace

void ProbeMachine(SDoctorReport& r, const std::optional<std::string>& strHostExe) {
    r.nNow = OsGetUnixTime();
    r.strUser = OsCurrentUserText();
    ProbeClientView(r);
    if (!r.strDataDir.empty()) {
        // The first looks of all three, one pause, then the second looks:
        // the pause a load makes between attempts, once for the lot.
        SLook aFirst[PKG_LIST_COUNT];
        for (EPkgList kind : PKG_LISTS) aFirst[PkgListSlot(kind)] = LookAt(PkgListPathIn(r.strDataDir, kind));
        OsSleep(LIST_FILE_PAUSE_MS);
        for (EPkgList kind : PKG_LISTS) r.lists.push_back(ProbeList(r, kind, aFirst[PkgListSlot(kind)]));
        for (const auto& l : r.lists)
            if (HoldsPackageRecords(l.kind)) r.rights.push_back(ProbeRight(l));
        ProbeDataFolder(r);
    }
    if (strHostExe) r.host = ProbeHost(r.nNow, *strHostExe);
}
