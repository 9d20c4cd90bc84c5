#include "Doctor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ListCheck.h"
#include "ListJson.h"
#include "datafile/CRC32.h"
#include "datafile/ListFile.h"
#include "datafile/WorkingCopy.h"
#include "log/DailyFile.h"
#include "log/LogChannel.h"
#include "log/Logger.h"
#include "platform/AnsiText.h"
#include "platform/OsShared.h"
#include "platform/OsSystem.h"

namespace {
namespace fs = std::filesystem;

// The library speaks backslash paths whatever the system; the command line
// and the file system speak the system's own.
std::string LibraryPath(const std::string& strNative) {
    std::string str = strNative;
    if (fs::path::preferred_separator == '/') std::replace(str.begin(), str.end(), '/', '\\');
    return str;
}

std::string NativePath(const std::string& strLibrary) {
    std::string str = strLibrary;
    if (fs::path::preferred_separator == '/') std::replace(str.begin(), str.end(), '\\', '/');
    return str;
}

std::string ErrorText(uint32_t dwError) {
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
        default: return "system error " + std::to_string(dwError);
    }
}

std::string TimeText(int64_t nUnix) {
    const time_t t = time_t(nUnix);
    const tm* pTm = localtime(&t);
    if (!pTm) return std::to_string(nUnix);
    char sz[32];
    strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S", pTm);
    return sz;
}

// The budget a load waits for a writer, the span within which a recent
// write still counts as a writer at work.
constexpr int64_t WRITER_SPAN_MS = int64_t(LIST_FILE_ATTEMPTS) * LIST_FILE_PAUSE_MS;

void Add(SDoctorReport& r, std::string strCheck, EDoctorStatus status, std::string strDetail,
         std::string strAdvice = std::string()) {
    r.checks.push_back({std::move(strCheck), status, std::move(strDetail), std::move(strAdvice)});
}

// ---------------------------------------------------------------------------
// The client view.

void CheckClientView(SDoctorReport& r) {
    r.views = ListClientViews(true);
    const SClientViewChoice& v = r.views;
    if (!v.nSnapshot) {
        Add(r, "client view", EDoctorStatus::Fail, "the processes cannot be listed: " + ErrorText(v.dwSnapshotError),
            "Run the doctor where the system lets it list processes, as the hosts' user.");
        return;
    }
    if (v.vecCandidates.empty()) {
        Add(r, "client view", EDoctorStatus::Fail, "no process named HalvexView.exe runs",
            "Start the client view program: hosts load no lists without it.");
        return;
    }
    if (v.nChosen < 0) {
        std::string strWhy;
        for (const auto& c : v.vecCandidates)
            strWhy += (strWhy.empty() ? "" : ", ") + std::string("pid ") + std::to_string(c.dwProcessId) + " " +
                      ViewReasonText(c.reason);
        Add(r, "client view", EDoctorStatus::Fail, "no HalvexView.exe can be taken (" + strWhy + ")",
            "Run the client view as this user, from a folder whose path is shorter than 260 characters.");
        return;
    }
    const SClientViewCandidate& chosen = v.vecCandidates[size_t(v.nChosen)];
    const std::string strChosen = "pid " + std::to_string(chosen.dwProcessId) + " (" +
                                  ViewReasonText(chosen.reason) + ", " +
                                  (chosen.owner.strName.empty() ? "owner unknown" : chosen.owner.strName) + ") " +
                                  NativePath(chosen.strPath);
    if (chosen.reason == EViewReason::OtherUser) {
        Add(r, "client view", EDoctorStatus::Warn, "only another user's client view can be taken: " + strChosen,
            "Start this user's own client view: another user's lists decide the paths this user's hosts start.");
    } else if (v.vecCandidates.size() > 1) {
        Add(r, "client view", EDoctorStatus::Warn,
            std::to_string(v.vecCandidates.size()) + " client views run; hosts of this user take " + strChosen,
            "Stop the client views that should not run: a host of a user without one of its own takes another's.");
    } else {
        Add(r, "client view", EDoctorStatus::Ok, strChosen);
    }
    const char* pszSlash = FindLastCharMb(chosen.strPath.c_str(), '\\');
    if (pszSlash) r.strDataDir = std::string(chosen.strPath.c_str(), pszSlash) + "\\data";
}

// ---------------------------------------------------------------------------
// The lists.

// Reads a regular file only: a pipe or device planted at a list's name must
// not hold the doctor as it would a host.
bool ReadRegular(const std::string& strLibPath, const SFileFacts& facts, std::string& strBytes,
                 std::string& strError) {
    std::error_code ec;
    if (!facts.bExists) {
        strError = "not found";
        return false;
    }
    if (!fs::is_regular_file(fs::status(NativePath(strLibPath), ec))) {
        strError = "not a regular file";
        return false;
    }
    return ReadWholeFile(NativePath(strLibPath), strBytes, strError);
}

// One look through the library's own read, as a load's attempt sees the
// list; a writer that holds it or changes it between two looks is at work.
// Only what stands as a regular file is opened.
struct SFirstLook {
    bool bLooked = false;
    SListRead read;
};

std::string ListPath(const SDoctorReport& r, EPkgList kind) { return r.strDataDir + "\\" + PkgListFileName(kind); }

SFirstLook LookOnce(const std::string& strPath) {
    SFirstLook look;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(NativePath(strPath), ec))) return look;
    CListImage image;
    look.read = ReadListOnce(strPath, EListOpen::ShareWithReaders, image);
    look.bLooked = true;
    return look;
}

void LookAtList(SDoctorReport& r, EPkgList kind, const SFirstLook& first) {
    SListLookOut l;
    l.kind = kind;
    l.strPath = ListPath(r, kind);
    OsGetFileFacts(l.strPath.c_str(), l.facts);
    const SFirstLook second = LookOnce(l.strPath);
    if (first.bLooked && second.bLooked) {
        const SListRead& a = first.read;
        const SListRead& b = second.read;
        l.bChanging = (!a.bOpened && CListAttempts::IsHeld(a.dwError)) ||
                      (!b.bOpened && CListAttempts::IsHeld(b.dwError)) ||
                      (a.bOpened && b.bOpened && !(a.look == b.look));
    }
    l.bRead = ReadRegular(l.strPath, l.facts, l.strBytes, l.strReadError);
    if (l.bRead) {
        const SChecked c = CheckImage(l.strBytes, kind);
        if (l.strBytes.size() >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(l.strBytes.data()) + l.strBytes.size() - 4;
            const uint32_t dwTrailer = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            l.bCrcRight = Crc32(l.strBytes.data(), l.strBytes.size() - 4) == dwTrailer;
        }
        l.dwRecords = c.walk.dwCount;
        if (!c.bOk) l.strProblem = c.strProblem;
        // A list that does not check and was written within the span a load
        // waits for a writer is taken for one at work, as a load takes it.
        const bool bRecent = (OsGetUnixTime() - l.facts.nLastWrite) * 1000 <= WRITER_SPAN_MS;
        if (!c.bOk && bRecent) l.bChanging = true;
    }
    const std::string strName = PkgListFileName(kind);
    const std::string strCheck = "list " + strName;
    if (!l.facts.bExists) {
        const bool bStore = kind == EPkgList::Store;
        Add(r, strCheck, bStore ? EDoctorStatus::Warn : EDoctorStatus::Fail, "missing",
            bStore ? "Have the client view write its store list: ids the menu list lacks answer default records."
                   : "Have the client view write this list (restart it): hosts answer nothing without it.");
    } else if (!l.facts.bRegular && !l.facts.bLink) {
        Add(r, strCheck, EDoctorStatus::Fail, "a " + l.facts.strKind + " stands at the name",
            "Remove it: the client view writes a regular file there.");
    } else if (l.bChanging) {
        Add(r, strCheck, EDoctorStatus::Warn, "being written right now (its writer holds it or changes it)",
            "Run the doctor again once the client view has finished writing.");
    } else if (!l.bRead) {
        Add(r, strCheck, EDoctorStatus::Fail, "cannot be read: " + l.strReadError,
            "Let the hosts' user read the data folder's lists.");
    } else if (!l.strProblem.empty()) {
        Add(r, strCheck, EDoctorStatus::Fail, l.strProblem,
            "Have the client view write the list again (restart it): hosts load without it until then.");
    } else {
        Add(r, strCheck, EDoctorStatus::Ok,
            std::to_string(l.dwRecords) + " records, CRC right, " + std::to_string(l.facts.nSize) + " bytes");
    }
    r.lists.push_back(std::move(l));
}

// ---------------------------------------------------------------------------
// The right files and their temporaries.

void LookAtRight(SDoctorReport& r, const SListLookOut& list) {
    SRightLook rf;
    rf.kind = list.kind;
    rf.strPath = GetRightFilePath(list.strPath);
    OsGetFileFacts(rf.strPath.c_str(), rf.facts);
    std::string strBytes, strError;
    const bool bListGood = list.bRead && list.strProblem.empty() && !list.bChanging;
    if (bListGood && ReadRegular(rf.strPath, rf.facts, strBytes, strError)) rf.bSameBytes = strBytes == list.strBytes;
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

    const std::string strCheck = "right file " + std::string(PkgListFileName(list.kind)) + "_";
    const std::string strNext = "next load: " + rf.strNextLoad + " (" + rf.strReason + ")";
    if (rf.facts.bExists && rf.facts.dwLinks > 1) {
        Add(r, strCheck, EDoctorStatus::Warn, std::to_string(rf.facts.dwLinks) + " links; " + strNext,
            "Remove the file's other names: through them another program can change the copy hosts read.");
    } else if (rf.facts.bExists && !rf.facts.bOwn) {
        Add(r, strCheck, EDoctorStatus::Warn, "belongs to " + rf.facts.strOwner + "; " + strNext,
            "Remove it, or have its owner remove it: a copy another user wrote is not this user's to trust.");
    } else if (rf.facts.bExists && !rf.facts.bRegular) {
        Add(r, strCheck, EDoctorStatus::Warn, "a " + rf.facts.strKind + " stands at the name; " + strNext,
            "Remove it: hosts write a regular file there.");
    } else if (bListGood && rf.strNextLoad == "refuse") {
        Add(r, strCheck, EDoctorStatus::Warn, strNext,
            "Let the hosts' user write this copy (see the data folder's line): loads read the list in place meanwhile.");
    } else {
        Add(r, strCheck, EDoctorStatus::Ok,
            std::string(rf.facts.bExists ? "present" : "none yet") + "; " + strNext);
    }
    for (const SWriteLeftover& left : rf.vecLeftovers) {
        const std::string strLeft = "temporary " + left.strName;
        const std::string strDetail = "of process " + std::to_string(left.dwProcessId) + ", " +
                                      (left.strOwner.empty() ? "owner unknown" : left.strOwner) + "; " +
                                      (left.bSwept ? "the next load removes it: " : "no load removes it: ") +
                                      left.strWhy;
        if (left.bWriterAlive)
            Add(r, strLeft, EDoctorStatus::Ok, strDetail);
        else
            Add(r, strLeft, EDoctorStatus::Warn, strDetail,
                left.bSwept ? "Delete it, or let the next load of this user remove it: it holds a whole list's room."
                            : "Delete it as its owner or an administrator: it holds a whole list's room.");
    }
    r.rights.push_back(std::move(rf));
}

void CheckDataFolder(SDoctorReport& r) {
    OsGetFileFacts(r.strDataDir.c_str(), r.dataDir);
    r.bDataWritable = OsMayCreateIn(r.strDataDir.c_str()) != 0;
    if (!r.bDataWritable) r.strDataWriteError = ErrorText(OsGetLastError());
    uint64_t nFree = 0;
    if (OsGetFreeSpace(r.strDataDir.c_str(), nFree)) r.nFree = nFree;
    r.nCopiesSize = 0;
    for (const auto& l : r.lists)
        if (l.kind != EPkgList::Extension && l.bRead) r.nCopiesSize += l.strBytes.size();
    if (!r.dataDir.bExists) {
        Add(r, "data folder", EDoctorStatus::Fail, "missing",
            "Start the client view from its installed folder: the lists lie in its data folder.");
        return;
    }
    if (!r.bDataWritable)
        Add(r, "data folder", EDoctorStatus::Warn,
            OsCurrentUserText() + " may not create files here (" + r.strDataWriteError +
                "): loads make no working copies and read the lists in place",
            "Let the hosts' users write the data folder, or accept that every load reads the lists in place.");
    else
        Add(r, "data folder", EDoctorStatus::Ok, OsCurrentUserText() + " may create files here");
    if (!r.nFree)
        Add(r, "free space", EDoctorStatus::Warn, "the data folder's free space cannot be measured",
            "Check the disk of the data folder by hand.");
    else if (*r.nFree < r.nCopiesSize)
        Add(r, "free space", EDoctorStatus::Warn,
            std::to_string(*r.nFree) + " bytes free, the two copies a load writes take " +
                std::to_string(r.nCopiesSize),
            "Free room on the data folder's disk: until then loads read the lists in place.");
    else
        Add(r, "free space", EDoctorStatus::Ok,
            std::to_string(*r.nFree) + " bytes free for copies of " + std::to_string(r.nCopiesSize));
}

// ---------------------------------------------------------------------------
// The host's side.

void CheckHost(SDoctorReport& r, const std::string& strHostExe) {
    SHostLook h;
    h.strHostPath = LibraryPath(fs::absolute(strHostExe).lexically_normal().string());
    const char* pszSlash = FindLastCharMb(h.strHostPath.c_str(), '\\');
    const std::string strHostDir = pszSlash ? std::string(h.strHostPath.c_str(), pszSlash) : std::string(".");
    std::string strFile = pszSlash ? std::string(pszSlash + 1) : h.strHostPath;
    LowerAscii(strFile);
    h.strLogDir = strHostDir + "\\Log";
    OsGetFileFacts(h.strLogDir.c_str(), h.logDir);
    if (h.logDir.bExists) {
        h.bLogWritable = OsMayCreateIn(h.strLogDir.c_str()) != 0;
    } else {
        h.bLogWritable = OsMayCreateIn(strHostDir.c_str()) != 0;  // the first line makes it
    }
    if (!h.bLogWritable) h.strLogWriteError = ErrorText(OsGetLastError());
    int nYear = 0, nMonth = 0, nDay = 0;
    char szToday[32] = "";
    if (OsLocalDate(r.nNow, nYear, nMonth, nDay)) snprintf(szToday, sizeof(szToday), "%04d%02d%02d.log", nYear, nMonth, nDay);
    h.strTodayFile = DailyLogName(strFile, szToday);
    h.bTodayExists = OsPathExists((h.strLogDir + "\\" + h.strTodayFile).c_str());
    // Retention's cutoff, as the logger draws it.
    const int nKeepDays = SLogConfig().nKeepDays;
    char szCutoff[16] = "";
    if (OsLocalDate(r.nNow - int64_t(nKeepDays) * 86400, nYear, nMonth, nDay))
        snprintf(szCutoff, sizeof(szCutoff), "%04d%02d%02d", nYear, nMonth, nDay);
    std::vector<std::string> vecFiles;
    if (h.logDir.bExists) FindFiles(vecFiles, h.strLogDir.c_str(), DailyLogName(strFile, "*.log").c_str());
    for (const std::string& strPath : vecFiles) {
        const std::string strName = strPath.substr(strPath.rfind('\\') + 1);
        if (strName.size() < 12) continue;
        const std::string strDate = strName.substr(strName.size() - 12, 8);
        if (strDate.find_first_not_of("0123456789") == std::string::npos && strDate < szCutoff)
            h.vecExpired.push_back(strName);
    }

    if (!h.bLogWritable)
        Add(r, "log folder", EDoctorStatus::Warn,
            NativePath(h.strLogDir) + " cannot be written (" + h.strLogWriteError + "): the host keeps no daily log",
            "Let the host's user create files in the Log folder beside the host.");
    else
        Add(r, "log folder", EDoctorStatus::Ok,
            NativePath(h.strLogDir) + (h.logDir.bExists ? "" : " (made by the host's first line)") + "; today's " +
                h.strTodayFile + (h.bTodayExists ? " present" : " not yet written"));
    if (!h.vecExpired.empty())
        Add(r, "log retention", EDoctorStatus::Warn,
            std::to_string(h.vecExpired.size()) + " daily files older than " + std::to_string(nKeepDays) +
                " days, the oldest " + *std::min_element(h.vecExpired.begin(), h.vecExpired.end()),
            "They go at the host's next start; if they stay, let the host's user delete files in the Log folder.");
    else
        Add(r, "log retention", EDoctorStatus::Ok, "no daily file older than " + std::to_string(nKeepDays) + " days");

    // The channel, named as the logger names it.
    std::string strStem = strFile;
    if (const char* pszDot = FindCharMb(strStem.c_str(), '.')) strStem.resize(size_t(pszDot - strStem.c_str()));
    h.strChannel = "\\" + strStem;
    h.block.strName = "Global" + h.strChannel + ".mem";
    h.event.strName = "Global" + h.strChannel + ".evt";
    {
        CSharedMemory block;
        // Asked at full size first: a system that cannot measure a block
        // before it is mapped takes the size asked for; a shorter one is
        // opened again at any size to tell how short.
        int nOpened = block.OpenExistingToRead(h.block.strName.c_str(), RING_BLOCK_SIZE);
        if (!nOpened && OsGetLastError() == OS_ERROR_BAD_LENGTH)
            nOpened = block.OpenExistingToRead(h.block.strName.c_str(), 0);
        if (nOpened) {
            h.block.bPresent = true;
            h.block.nSize = block.GetSize();
            h.block.strOwner = block.ForeignOwner();
        } else {
            const uint32_t dwError = OsGetLastError();
            h.block.bPresent = dwError != OS_ERROR_FILE_NOT_FOUND;
            if (h.block.bPresent) h.block.strError = ErrorText(dwError);
        }
        CNamedEvent event;
        if (event.OpenExistingToWait(h.event.strName.c_str())) {
            h.event.bPresent = true;
        } else {
            const uint32_t dwError = OsGetLastError();
            h.event.bPresent = dwError != OS_ERROR_FILE_NOT_FOUND;
            if (h.event.bPresent) h.event.strError = ErrorText(dwError);
        }
    }
    h.bFollowable = h.block.bPresent && h.block.strError.empty() && h.block.nSize >= int64_t(RING_BLOCK_SIZE);
    const std::string strChannel = "channel " + h.strChannel;
    if (!h.block.bPresent && !h.event.bPresent)
        Add(r, strChannel, EDoctorStatus::Ok, "not open: no host of this name runs, or none has logged yet");
    else if (!h.block.strOwner.empty())
        Add(r, strChannel, EDoctorStatus::Warn,
            "its block belongs to " + h.block.strOwner + ": this user's hosts run with their live log off",
            "Have its owner or an administrator remove the channel's objects (stop that user's host first).");
    else if (!h.block.strError.empty())
        Add(r, strChannel, EDoctorStatus::Warn, "its block cannot be opened: " + h.block.strError,
            "Have the block's owner or an administrator remove the channel's objects.");
    else if (h.block.nSize < int64_t(RING_BLOCK_SIZE))
        Add(r, strChannel, EDoctorStatus::Warn,
            "its block holds " + std::to_string(h.block.nSize) + " bytes, not " + std::to_string(RING_BLOCK_SIZE),
            "Remove the channel's objects while no host of this name runs; the next host makes them afresh.");
    else
        Add(r, strChannel, EDoctorStatus::Ok,
            std::string("open, this user's, a monitor can follow it") +
                (h.event.bPresent ? "" : " (no event: a monitor polls)"));
    r.host = std::move(h);
}
}  // namespace

const char* DoctorStatusText(EDoctorStatus status) {
    return status == EDoctorStatus::Ok ? "OK" : status == EDoctorStatus::Warn ? "WARN" : "FAIL";
}

EDoctorStatus SDoctorReport::Worst() const {
    EDoctorStatus worst = EDoctorStatus::Ok;
    for (const auto& c : checks) worst = std::max(worst, c.status);
    return worst;
}

SDoctorReport RunDoctor(const std::optional<std::string>& strHostExe) {
    SDoctorReport r;
    r.nNow = OsGetUnixTime();
    r.strUser = OsCurrentUserText();
    CheckClientView(r);
    if (!r.strDataDir.empty()) {
        // The first looks of all three, one pause, then the second looks:
        // the pause a load makes between attempts, once for the lot.
        SFirstLook aFirst[PKG_LIST_COUNT];
        for (EPkgList kind : PKG_LISTS) aFirst[PkgListSlot(kind)] = LookOnce(ListPath(r, kind));
        OsSleep(LIST_FILE_PAUSE_MS);
        for (EPkgList kind : PKG_LISTS) LookAtList(r, kind, aFirst[PkgListSlot(kind)]);
        for (const auto& l : r.lists)
            if (HoldsPackageRecords(l.kind)) LookAtRight(r, l);
        CheckDataFolder(r);
    }
    if (strHostExe) CheckHost(r, *strHostExe);
    return r;
}

int DoctorExitCode(const SDoctorReport& report) { return report.Worst() == EDoctorStatus::Ok ? 0 : 1; }

// ---------------------------------------------------------------------------
// Telling it.

namespace {
std::string FactsText(const SFileFacts& f) {
    if (!f.bExists) return "missing";
    std::string str = f.strKind + ", " + std::to_string(f.nSize) + " bytes, written " + TimeText(f.nLastWrite) + ", " +
                      std::to_string(f.dwLinks) + (f.dwLinks == 1 ? " link, " : " links, ") +
                      (f.strOwner.empty() ? "owner unknown" : f.strOwner) + ", mode " + f.strMode;
    return str;
}

const char* Colour(EDoctorStatus status) {
    return status == EDoctorStatus::Ok ? "\033[32m" : status == EDoctorStatus::Warn ? "\033[33m" : "\033[31m";
}

CJson FactsJson(const SFileFacts& f) {
    CJson j;
    j["present"] = f.bExists;
    if (!f.bExists) return j;
    j["type"] = f.strKind;
    j["regular"] = f.bRegular;
    j["size"] = f.nSize;
    j["last_write"] = f.nLastWrite;
    j["links"] = f.dwLinks;
    j["owner"] = f.strOwner;
    j["own"] = f.bOwn;
    j["mode"] = f.strMode;
    return j;
}
}  // namespace

void PrintDoctorText(const SDoctorReport& r, bool bColour) {
    printf("pkglist doctor, %s, as %s\n\n", TimeText(r.nNow).c_str(), r.strUser.c_str());
    printf("Client view (in the order a host tries them; * the one it takes):\n");
    if (!r.views.nSnapshot) printf("  the processes cannot be listed\n");
    if (r.views.nSnapshot && r.views.vecCandidates.empty()) printf("  none running\n");
    for (size_t i = 0; i < r.views.vecCandidates.size(); ++i) {
        const SClientViewCandidate& c = r.views.vecCandidates[i];
        printf("  %s pid %-7u %-15s %-24s %s\n", int(i) == r.views.nChosen ? "*" : " ", c.dwProcessId,
               ViewReasonText(c.reason), c.owner.strName.empty() ? "owner unknown" : c.owner.strName.c_str(),
               c.strPath.empty() ? ("path not read: " + ErrorText(c.dwError)).c_str() : NativePath(c.strPath).c_str());
    }
    if (!r.strDataDir.empty()) {
        printf("\nData folder: %s\n", NativePath(r.strDataDir).c_str());
        printf("  %s; %s\n", r.bDataWritable ? "this user may create files here" : ("not writable: " + r.strDataWriteError).c_str(),
               r.nFree ? (std::to_string(*r.nFree) + " bytes free, " + std::to_string(r.nCopiesSize) + " needed for the copies").c_str()
                       : "free space unknown");
        printf("\nLists:\n");
        for (const auto& l : r.lists) {
            printf("  %-19s %s\n", PkgListFileName(l.kind), FactsText(l.facts).c_str());
            if (l.bRead)
                printf("  %-19s CRC %s%s%s%s\n", "", l.bCrcRight ? "right" : "wrong",
                       l.bCrcRight ? (", " + std::to_string(l.dwRecords) + " records").c_str() : "",
                       l.strProblem.empty() ? "" : ("; " + l.strProblem).c_str(),
                       l.bChanging ? "; being written right now" : "");
            else if (l.facts.bExists)
                printf("  %-19s not read: %s\n", "", l.strReadError.c_str());
        }
        printf("\nRight files:\n");
        for (const auto& rf : r.rights) {
            const std::string strName = std::string(PkgListFileName(rf.kind)) + "_";
            printf("  %-19s %s\n", strName.c_str(), FactsText(rf.facts).c_str());
            printf("  %-19s %snext load: %s (%s)\n", "",
                   !rf.bSameBytes ? "" : *rf.bSameBytes ? "same bytes as the list; " : "not the list's bytes; ",
                   rf.strNextLoad.c_str(), rf.strReason.c_str());
            for (const auto& left : rf.vecLeftovers)
                printf("  %-19s temporary %s of pid %u (%s), %s, %s: %s\n", "", left.strName.c_str(), left.dwProcessId,
                       left.strOwner.c_str(), left.bWriterAlive ? "writer running" : "writer gone",
                       left.bSwept ? "swept by the next load" : "not swept", left.strWhy.c_str());
        }
    }
    if (r.host) {
        const SHostLook& h = *r.host;
        printf("\nHost: %s\n", NativePath(h.strHostPath).c_str());
        printf("  Log folder %s: %s, %s\n", NativePath(h.strLogDir).c_str(), h.logDir.bExists ? "present" : "missing",
               h.bLogWritable ? "writable" : ("not writable: " + h.strLogWriteError).c_str());
        printf("  today's file %s: %s; %zu past retention\n", h.strTodayFile.c_str(),
               h.bTodayExists ? "present" : "not yet written", h.vecExpired.size());
        for (const SHostLook::SObject* o : {&h.block, &h.event})
            printf("  %s: %s%s%s\n", o->strName.c_str(), o->bPresent ? "present" : "absent",
                   o->nSize >= 0 ? (", " + std::to_string(o->nSize) + " bytes").c_str() : "",
                   !o->strOwner.empty() ? (", owner " + o->strOwner).c_str()
                   : !o->strError.empty() ? (", " + o->strError).c_str()
                   : o->bPresent ? ", this user's" : "");
        printf("  a monitor %s\n", h.bFollowable ? "can follow the channel" : "has nothing to follow");
    }
    printf("\nChecks:\n");
    for (const auto& c : r.checks) {
        const char* pszStatus = DoctorStatusText(c.status);
        if (bColour)
            printf("  %s%-4s\033[0m  %s: %s.%s%s\n", Colour(c.status), pszStatus, c.strCheck.c_str(), c.strDetail.c_str(),
                   c.strAdvice.empty() ? "" : " ", c.strAdvice.c_str());
        else
            printf("  %-4s  %s: %s.%s%s\n", pszStatus, c.strCheck.c_str(), c.strDetail.c_str(),
                   c.strAdvice.empty() ? "" : " ", c.strAdvice.c_str());
    }
    printf("\n%s\n", r.Worst() == EDoctorStatus::Ok ? "All OK." : r.Worst() == EDoctorStatus::Warn
                                                                     ? "Something needs a look (WARN)."
                                                                     : "Something is wrong (FAIL).");
}

std::string DoctorJson(const SDoctorReport& r) {
    CJson j = NewJsonDocument();
    j["tool"] = "pkglist doctor";
    j["time"] = r.nNow;
    j["user"] = r.strUser;
    j["status"] = DoctorStatusText(r.Worst());
    j["exit"] = DoctorExitCode(r);
    CJson views;
    views["listed"] = r.views.nSnapshot != 0;
    views["candidates"] = CJson::array();
    for (size_t i = 0; i < r.views.vecCandidates.size(); ++i) {
        const SClientViewCandidate& c = r.views.vecCandidates[i];
        views["candidates"].push_back({{"pid", c.dwProcessId},
                                       {"path", c.strPath.empty() ? CJson() : CJson(NativePath(c.strPath))},
                                       {"owner", c.owner.strName},
                                       {"reason", ViewReasonText(c.reason)},
                                       {"error", c.dwError},
                                       {"taken", int(i) == r.views.nChosen}});
    }
    views["taken"] = r.views.nChosen >= 0 ? CJson(r.views.vecCandidates[size_t(r.views.nChosen)].dwProcessId) : CJson();
    j["client_view"] = views;
    j["data_dir"] = r.strDataDir.empty() ? CJson() : CJson(NativePath(r.strDataDir));
    if (!r.strDataDir.empty()) {
        j["data_folder"] = {{"present", r.dataDir.bExists},
                            {"writable", r.bDataWritable},
                            {"write_error", r.strDataWriteError},
                            {"free_bytes", r.nFree ? CJson(*r.nFree) : CJson()},
                            {"copies_bytes", r.nCopiesSize}};
    }
    j["lists"] = CJson::array();
    for (const auto& l : r.lists) {
        CJson jl = FactsJson(l.facts);
        jl["name"] = PkgListFileName(l.kind);
        jl["path"] = NativePath(l.strPath);
        jl["read"] = l.bRead;
        jl["read_error"] = l.strReadError;
        jl["crc_right"] = l.bCrcRight;
        jl["records"] = l.dwRecords;
        jl["problem"] = l.strProblem;
        jl["being_written"] = l.bChanging;
        j["lists"].push_back(jl);
    }
    j["right_files"] = CJson::array();
    for (const auto& rf : r.rights) {
        CJson jr = FactsJson(rf.facts);
        jr["name"] = std::string(PkgListFileName(rf.kind)) + "_";
        jr["path"] = NativePath(rf.strPath);
        jr["same_bytes"] = rf.bSameBytes ? CJson(*rf.bSameBytes) : CJson();
        jr["next_load"] = rf.strNextLoad;
        jr["reason"] = rf.strReason;
        jr["temporaries"] = CJson::array();
        for (const auto& left : rf.vecLeftovers)
            jr["temporaries"].push_back({{"name", left.strName},
                                         {"pid", left.dwProcessId},
                                         {"writer_running", left.bWriterAlive},
                                         {"owner", left.strOwner},
                                         {"swept", left.bSwept},
                                         {"why", left.strWhy}});
        j["right_files"].push_back(jr);
    }
    if (r.host) {
        const SHostLook& h = *r.host;
        CJson jh;
        jh["path"] = NativePath(h.strHostPath);
        jh["log_dir"] = {{"path", NativePath(h.strLogDir)},
                         {"present", h.logDir.bExists},
                         {"writable", h.bLogWritable},
                         {"write_error", h.strLogWriteError},
                         {"today", h.strTodayFile},
                         {"today_present", h.bTodayExists},
                         {"expired", h.vecExpired}};
        auto object = [](const SHostLook::SObject& o) {
            return CJson{{"name", o.strName},
                         {"present", o.bPresent},
                         {"size", o.nSize >= 0 ? CJson(o.nSize) : CJson()},
                         {"foreign_owner", o.strOwner.empty() ? CJson() : CJson(o.strOwner)},
                         {"error", o.strError}};
        };
        jh["channel"] = {{"name", h.strChannel},
                         {"block", object(h.block)},
                         {"event", object(h.event)},
                         {"followable", h.bFollowable}};
        j["host"] = jh;
    } else {
        j["host"] = CJson();
    }
    j["checks"] = CJson::array();
    for (const auto& c : r.checks)
        j["checks"].push_back(
            {{"check", c.strCheck}, {"status", DoctorStatusText(c.status)}, {"detail", c.strDetail}, {"advice", c.strAdvice}});
    return j.dump(2, ' ', false, CJson::error_handler_t::replace) + "\n";
}
