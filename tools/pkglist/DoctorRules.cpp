// The doctor's rules: each check's verdict and one sentence of advice, from
// the facts the probe gathered. Nothing here looks at the machine.
#include <cstdio>

#include "DoctorParts.h"
#include "datafile/ListFile.h"
#include "log/LogChannel.h"

namespace {
// Checks are kept in the order they are added, and PrintChecks prints them in that order, so the
// call order in JudgeReport decides the order an operator reads them. Empty advice prints as
// nothing after the detail.
void Add(SDoctorReport& r, std::string strCheck, EDoctorStatus status, std::string strDetail,
         std::string strAdvice = std::string()) {
    r.checks.push_back({std::move(strCheck), status, std::move(strDetail), std::move(strAdvice)});
}

// "3.1 s", "12 s": a span for people.
std::string SecondsText(int64_t nMs) {
    char sz[32];
    // Under ten seconds, tenths are kept and truncated, not rounded: 3199 ms gives 3199/1000 = 3
    // and 3199%1000/100 = 1, so "3.1 s". From 10000 ms on, only whole seconds: 12500 gives "12 s".
    if (nMs < 10000)
        snprintf(sz, sizeof(sz), "%lld.%lld s", static_cast<long long>(nMs / 1000), static_cast<long long>(nMs % 1000 / 100));
    else
        snprintf(sz, sizeof(sz), "%lld s", static_cast<long long>(nMs / 1000));
    return sz;
}

// The cases are tried in order: the process list fails, no candidate runs, none can be taken, then
// the taken one. Each early case returns, so there is always exactly one "client view" check.
void JudgeClientView(SDoctorReport& r) {
    const SClientViewChoice& v = r.views;
    // A zero nSnapshot means the processes could not be listed; the stored error code is turned
    // into text for the detail.
    if (!v.nSnapshot)
        return Add(r, "client view", EDoctorStatus::Fail,
                   "the processes cannot be listed: " + DoctorErrorText(v.dwSnapshotError),
                   "Run the doctor where the system lets it list processes, as the hosts' user.");
    if (v.vecCandidates.empty())
        return Add(r, "client view", EDoctorStatus::Fail, std::string("no process named ") + CLIENT_VIEW_EXE + " runs",
                   "Start the client view program: hosts load no lists without it.");
    // A negative nChosen with candidates present means every candidate was refused. The detail
    // lists them all, so two give "pid 40 <reason>, pid 52 <reason>"; the first entry gets no
    // leading comma because strWhy is still empty then.
    if (v.nChosen < 0) {
        std::string strWhy;
        for (const auto& c : v.vecCandidates)
            strWhy += (strWhy.empty() ? "" : ", ") + std::string("pid ") + std::to_string(c.dwProcessId) + " " +
                      ViewReasonText(c.reason);
        return Add(r, "client view", EDoctorStatus::Fail, std::string("no ") + CLIENT_VIEW_EXE + " can be taken (" + strWhy + ")",
                   "Run the client view as this user, from a folder whose path is shorter than " +
                       std::to_string(OS_MAX_PATH) + " characters.");
    }
    // nChosen is known to be at least zero here, so it indexes a real candidate.
    const SClientViewCandidate& chosen = v.vecCandidates[size_t(v.nChosen)];
    const std::string strChosen = "pid " + std::to_string(chosen.dwProcessId) + " (" + ViewReasonText(chosen.reason) +
                                  ", " + (chosen.owner.strName.empty() ? "owner unknown" : chosen.owner.strName) +
                                  ") " + NativePath(chosen.strPath);
    // Another user's view outranks the many-views warning: when both hold, only the other-user
    // warning is added. Exactly one candidate of this user's own is OK.
    if (chosen.reason == EViewReason::OtherUser)
        Add(r, "client view", EDoctorStatus::Warn, "only another user's client view can be taken: " + strChosen,
            "Start this user's own client view: another user's lists decide the paths this user's hosts start.");
    else if (v.vecCandidates.size() > 1)
        Add(r, "client view", EDoctorStatus::Warn,
            std::to_string(v.vecCandidates.size()) + " client views run; hosts of this user take " + strChosen,
            "Stop the client views that should not run: a host of a user without one of its own takes another's.");
    else
        Add(r, "client view", EDoctorStatus::Ok, strChosen);
}

// One advice for a list a writer may be at work on, whichever sign showed it:
// two runs a moment apart may see either.
constexpr const char* ADVICE_WRITER_AT_WORK =
    "Run the doctor again once the client view has finished writing: if the list still does not check then, have "
    "the client view write it again (restart it).";

// Exactly one check per list, from the first matching case: missing, not a file, changing,
// unreadable, a problem after a recent write, a lasting problem, good. A changing list is never
// reported as unreadable or damaged, since its writer may simply be halfway through.
void JudgeList(SDoctorReport& r, const SListLookOut& l) {
    const std::string strCheck = "list " + std::string(PkgListFileName(l.kind));
    // Only a missing store list is a warning; a missing menu or extension list fails.
    if (!l.facts.bExists) {
        const bool bStore = l.kind == EPkgList::Store;
        Add(r, strCheck, bStore ? EDoctorStatus::Warn : EDoctorStatus::Fail, "missing",
            bStore ? "Have the client view write its store list: ids the menu list lacks answer default records."
                   : "Have the client view write this list (restart it): hosts answer nothing without it.");
    } else if (!l.facts.bRegular && !l.facts.bLink) {
        // A link is accepted here; only something that is neither a regular file nor a link is
        // reported, named by its kind.
        Add(r, strCheck, EDoctorStatus::Fail, "a " + l.facts.strKind + " stands at the name",
            "Remove it: the client view writes a regular file there.");
    } else if (l.bChanging) {
        // bHeld only chooses the wording; both signs share the advice because two runs may see
        // either one.
        Add(r, strCheck, EDoctorStatus::Warn,
            l.bHeld ? "held by its writer while the doctor looked"
                    : "changed between two looks " + SecondsText(LIST_FILE_PAUSE_MS) + " apart: its writer is at work",
            ADVICE_WRITER_AT_WORK);
    } else if (!l.bRead) {
        // Reached only for a list that exists, is a file or link, and was not seen changing.
        Add(r, strCheck, EDoctorStatus::Fail, "cannot be read: " + l.strReadError,
            "Let the hosts' user read the data folder's lists.");
    } else if (!l.strProblem.empty() && l.bRecentWrite) {
        // Only what is known: when it was written, and what a load does
        // about it; nobody was seen holding or changing it.
        Add(r, strCheck, EDoctorStatus::Warn,
            l.strProblem + "; written " + SecondsText(l.nAgeMs < 0 ? 0 : l.nAgeMs) +
                " ago, so a host that loads now still waits for it, for up to " + SecondsText(LIST_FILE_QUIET_MS) +
                " (its retry budget), before it loads without it",
            ADVICE_WRITER_AT_WORK);
    } else if (!l.strProblem.empty()) {
        // With no recent write, a problem is taken as lasting and fails; the branch above, which
        // warns instead, clamps a negative age to 0 s before printing it.
        Add(r, strCheck, EDoctorStatus::Fail, l.strProblem,
            "Have the client view write the list again (restart it): hosts load without it until then.");
    } else {
        // No problem was recorded, so the list is reported with its record count and size, e.g.
        // "120 records, CRC right, 4096 bytes".
        Add(r, strCheck, EDoctorStatus::Ok,
            std::to_string(l.dwRecords) + " records, CRC right, " + std::to_string(l.facts.nSize) + " bytes");
    }
}

// The check is named after the list with a trailing underscore. The cases are tried in order:
// extra links, another owner, not a regular file, a refused next load while the list is good, else
// OK, and every detail ends with the next-load text. A refusal warns only when bListGood holds;
// otherwise it falls through to OK.
void JudgeRight(SDoctorReport& r, const SRightLook& rf, bool bListGood) {
    const std::string strCheck = "right file " + std::string(PkgListFileName(rf.kind)) + "_";
    const std::string strNext = "next load: " + rf.strNextLoad + " (" + rf.strReason + ")";
    if (rf.facts.bExists && rf.facts.dwLinks > 1)
        Add(r, strCheck, EDoctorStatus::Warn, std::to_string(rf.facts.dwLinks) + " links; " + strNext,
            "Remove the file's other names: through them another program can change the copy hosts read.");
    else if (rf.facts.bExists && !rf.facts.bOwn)
        Add(r, strCheck, EDoctorStatus::Warn, "belongs to " + rf.facts.strOwner + "; " + strNext,
            "Remove it, or have its owner remove it: a copy another user wrote is not this user's to trust.");
    else if (rf.facts.bExists && !rf.facts.bRegular)
        Add(r, strCheck, EDoctorStatus::Warn, "a " + rf.facts.strKind + " stands at the name; " + strNext,
            "Remove it: hosts write a regular file there.");
    else if (bListGood && rf.strNextLoad == "refuse")
        Add(r, strCheck, EDoctorStatus::Warn, strNext,
            "Let the hosts' user write this copy (see the data folder's line): loads read the list in place meanwhile.");
    else
        Add(r, strCheck, EDoctorStatus::Ok, std::string(rf.facts.bExists ? "present" : "none yet") + "; " + strNext);
    // Each leftover gets its own check after the right file's. A foreign one is always OK and only
    // described. An own one is OK while its writer lives and a warning once the writer is gone,
    // with advice chosen by whether the next load sweeps it.
    for (const SWriteLeftover& left : rf.vecLeftovers) {
        if (left.bForeign) {  // someone else's file: nothing of ours to advise on, and never removed
            Add(r, "file " + left.strName, EDoctorStatus::Ok,
                (left.strOwner.empty() ? "owner unknown" : left.strOwner) + "; " + left.strWhy);
            continue;
        }
        const std::string strDetail = "of process " + std::to_string(left.dwProcessId) + ", " +
                                      (left.strOwner.empty() ? "owner unknown" : left.strOwner) + "; " +
                                      (left.bSwept ? "the next load removes it: " : "no load removes it: ") +
                                      left.strWhy;
        if (left.bWriterAlive)
            Add(r, "temporary " + left.strName, EDoctorStatus::Ok, strDetail);
        else
            Add(r, "temporary " + left.strName, EDoctorStatus::Warn, strDetail,
                left.bSwept ? "Delete it, or let the next load of this user remove it: it holds a whole list's room."
                            : "Delete it as its owner or an administrator: it holds a whole list's room.");
    }
}

// Whether a refresh (or the next load) would bring anything: never a fault,
// so always OK, but what an operator asks before refreshing a running host.
void JudgeChangedSinceCopy(SDoctorReport& r) {
    // bListChanged is optional: empty means unknown, true means changed, false is left out. With A
    // changed and B unknown the detail reads "A changed since the last copy: ...; not known for
    // B". With every list unknown it reads "no list changed that can be compared; not known for
    // ...".
    std::string strChanged, strUnknown;
    for (const SRightLook& rf : r.rights) {
        const std::string strName = PkgListFileName(rf.kind);
        if (!rf.bListChanged)
            strUnknown += (strUnknown.empty() ? "" : ", ") + strName;
        else if (*rf.bListChanged)
            strChanged += (strChanged.empty() ? "" : ", ") + strName + (rf.facts.bExists ? "" : " (no copy yet)");
    }
    std::string strDetail;
    // With no rights at all, both strings stay empty and the report says a refresh brings nothing.
    if (!strChanged.empty())
        strDetail = strChanged + " changed since the last copy: a refresh, or the next load, brings it";
    else if (strUnknown.empty())
        strDetail = "unchanged since the last copies: a refresh brings nothing";
    else
        strDetail = "no list changed that can be compared";
    if (!strUnknown.empty()) strDetail += "; not known for " + strUnknown;
    Add(r, "lists since the last copy", EDoctorStatus::Ok, strDetail);
}

// A missing folder fails and returns, so neither the write nor the free-space check is added.
// Otherwise both are always added.
void JudgeDataFolder(SDoctorReport& r) {
    if (!r.dataDir.bExists)
        return Add(r, "data folder", EDoctorStatus::Fail, "missing",
                   "Start the client view from its installed folder: the lists lie in its data folder.");
    if (!r.bDataWritable)
        Add(r, "data folder", EDoctorStatus::Warn,
            r.strUser + " may not create files here (" + r.strDataWriteError +
                "): loads make no working copies and read the lists in place",
            "Let the hosts' users write the data folder, or accept that every load reads the lists in place.");
    else
        Add(r, "data folder", EDoctorStatus::Ok, r.strUser + " may create files here");
    // nFree is optional: empty means it could not be measured. It is compared with nCopiesSize,
    // the room the two copies of a load take, so 500 bytes free against 800 needed warns.
    if (!r.nFree)
        Add(r, "free space", EDoctorStatus::Warn, "the data folder's free space cannot be measured",
            "Check the disk of the data folder by hand.");
    else if (*r.nFree < r.nCopiesSize)
        Add(r, "free space", EDoctorStatus::Warn,
            std::to_string(*r.nFree) + " bytes free, the two copies a load writes take " + std::to_string(r.nCopiesSize),
            "Free room on the data folder's disk: until then loads read the lists in place.");
    else
        Add(r, "free space", EDoctorStatus::Ok,
            std::to_string(*r.nFree) + " bytes free for copies of " + std::to_string(r.nCopiesSize));
}

// Two checks: whether the log folder can be written, and whether any daily file is past retention.
// The "oldest" named is the smallest name in string order.
void JudgeLog(SDoctorReport& r, const SHostLook& h) {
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
            std::to_string(h.vecExpired.size()) + " daily files older than " + std::to_string(h.nKeepDays) +
                " days, the oldest " + *std::min_element(h.vecExpired.begin(), h.vecExpired.end()),
            "They go at the host's next start; if they stay, let the host's user delete files in the Log folder.");
    else
        Add(r, "log retention", EDoctorStatus::Ok, "no daily file older than " + std::to_string(h.nKeepDays) + " days");
}

// Tried in order: nothing present, block owned by another user, block error, block smaller than
// RING_BLOCK_SIZE, else OK. A missing event only changes the OK wording, since a monitor can poll
// instead.
void JudgeChannel(SDoctorReport& r, const SHostLook& h) {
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
}
}  // namespace

// The client view is always judged. List, right-file, since-copy and data-folder checks are added
// only when a data folder is known, and log and channel checks only when a host was looked at.
void JudgeReport(SDoctorReport& r) {
    JudgeClientView(r);
    if (!r.strDataDir.empty()) {
        for (const auto& l : r.lists) JudgeList(r, l);
        // Each right file is paired with the list of its own kind; a right file with no list of
        // that kind gets no check.
        for (const auto& rf : r.rights)
            for (const auto& l : r.lists)
                if (l.kind == rf.kind) JudgeRight(r, rf, l.IsGood());
        JudgeChangedSinceCopy(r);
        JudgeDataFolder(r);
    }
    if (r.host) {
        JudgeLog(r, *r.host);
        JudgeChannel(r, *r.host);
    }
}
