// The doctor's text: the facts by subject, then the checks with their advice.
#include <cstdio>

#include "DoctorParts.h"

namespace {
// Gives one line of facts, e.g. "<kind>, 4096 bytes, written <time>, 1 link, <owner>, mode
// <mode>". Exactly one link gives "link" and any other count gives "links"; a missing file is just
// "missing".
std::string FactsText(const SFileFacts& f) {
    if (!f.bExists) return "missing";
    std::string str = f.strKind + ", " + std::to_string(f.nSize) + " bytes, written " + DoctorTimeText(f.nLastWrite) +
                      ", " + std::to_string(f.dwLinks) + (f.dwLinks == 1 ? " link, " : " links, ") +
                      (f.strOwner.empty() ? "owner unknown" : f.strOwner) + ", mode " + f.strMode;
    return str;
}

// These are ANSI codes: green for OK, yellow for WARN, red for anything else. PrintChecks writes
// the reset code right after the status word.
const char* Colour(EDoctorStatus status) {
    return status == EDoctorStatus::Ok ? "\033[32m" : status == EDoctorStatus::Warn ? "\033[33m" : "\033[31m";
}

// At most one of the two lines about the process list prints. The star marks the candidate whose
// index equals nChosen, so no line is starred when nChosen is negative.
void PrintViews(const SClientViewChoice& v) {
    printf("Client view (in the order a host tries them; * the one it takes):\n");
    if (!v.nSnapshot) printf("  the processes cannot be listed\n");
    if (v.nSnapshot && v.vecCandidates.empty()) printf("  none running\n");
    for (size_t i = 0; i < v.vecCandidates.size(); ++i) {
        const SClientViewCandidate& c = v.vecCandidates[i];
        // Each temporary string built inside the call lives until the end of the whole expression,
        // so its c_str() stays valid while printf runs; the same holds for the other printf calls
        // here.
        printf("  %s pid %-7u %-15s %-24s %s\n", int(i) == v.nChosen ? "*" : " ", c.dwProcessId,
               ViewReasonText(c.reason), c.owner.strName.empty() ? "owner unknown" : c.owner.strName.c_str(),
               c.strPath.empty() ? ("path not read: " + DoctorErrorText(c.dwError)).c_str()
                                 : NativePath(c.strPath).c_str());
    }
}

void PrintDataFolder(const SDoctorReport& r) {
    printf("\nData folder: %s\n", NativePath(r.strDataDir).c_str());
    printf("  %s; %s\n",
           r.bDataWritable ? "this user may create files here" : ("not writable: " + r.strDataWriteError).c_str(),
           r.nFree
               ? (std::to_string(*r.nFree) + " bytes free, " + std::to_string(r.nCopiesSize) + " needed for the copies")
                     .c_str()
               : "free space unknown");
}

void PrintLists(const SDoctorReport& r) {
    printf("\nLists:\n");
    for (const auto& l : r.lists) {
        printf("  %-19s %s\n", PkgListFileName(l.kind), FactsText(l.facts).c_str());
        // The second line appears only for a list that was read. The record count shows only with
        // a right CRC, held wins over changing, and the age is cut to whole seconds, unlike
        // SecondsText.
        if (l.bRead)
            printf("  %-19s CRC %s%s%s%s%s\n", "", l.bCrcRight ? "right" : "wrong",
                   l.bCrcRight ? (", " + std::to_string(l.dwRecords) + " records").c_str() : "",
                   l.strProblem.empty() ? "" : ("; " + l.strProblem).c_str(),
                   l.bHeld       ? "; held by its writer"
                   : l.bChanging ? "; changed between two looks"
                                 : "",
                   l.bRecentWrite ? ("; written " + std::to_string(l.nAgeMs / 1000) + " s ago").c_str() : "");
        else if (l.facts.bExists)
            printf("  %-19s not read: %s\n", "", l.strReadError.c_str());
    }
}

void PrintRights(const SDoctorReport& r) {
    printf("\nRight files:\n");
    for (const auto& rf : r.rights) {
        const std::string strName = std::string(PkgListFileName(rf.kind)) + "_";
        printf("  %-19s %s\n", strName.c_str(), FactsText(rf.facts).c_str());
        // bSameBytes is optional: when unknown, nothing is printed before "next load".
        printf("  %-19s %snext load: %s (%s)\n", "",
               !rf.bSameBytes   ? ""
               : *rf.bSameBytes ? "same bytes as the list; "
                                : "not the list's bytes; ",
               rf.strNextLoad.c_str(), rf.strReason.c_str());
        if (rf.bListChanged && *rf.bListChanged)
            printf("  %-19s the list changed since this copy: a refresh or the next load brings it\n", "");
        for (const auto& left : rf.vecLeftovers) {
            if (left.bForeign) {
                printf("  %-19s file %s (%s): %s\n", "", left.strName.c_str(), left.strOwner.c_str(), left.strWhy.c_str());
                continue;
            }
            printf("  %-19s temporary %s of pid %u (%s), %s, %s: %s\n", "", left.strName.c_str(), left.dwProcessId,
                   left.strOwner.c_str(), left.bWriterAlive ? "writer running" : "writer gone",
                   left.bSwept ? "swept by the next load" : "not swept", left.strWhy.c_str());
        }
    }
}

void PrintHost(const SHostLook& h) {
    printf("\nHost: %s\n", NativePath(h.strHostPath).c_str());
    printf("  Log folder %s: %s, %s\n", NativePath(h.strLogDir).c_str(), h.logDir.bExists ? "present" : "missing",
           h.bLogWritable ? "writable" : ("not writable: " + h.strLogWriteError).c_str());
    printf("  today's file %s: %s; %zu past retention\n", h.strTodayFile.c_str(),
           h.bTodayExists ? "present" : "not yet written", h.vecExpired.size());
    // Block first, then event. A negative nSize leaves the size out. An owner wins over an error,
    // and a present object with neither is this user's.
    for (const SHostLook::SObject* o : {&h.block, &h.event})
        printf("  %s: %s%s%s\n", o->strName.c_str(), o->bPresent ? "present" : "absent",
               o->nSize >= 0 ? (", " + std::to_string(o->nSize) + " bytes").c_str() : "",
               !o->strOwner.empty()   ? (", owner " + o->strOwner).c_str()
               : !o->strError.empty() ? (", " + o->strError).c_str()
               : o->bPresent          ? ", this user's"
                                      : "");
    printf("  a monitor %s\n", h.bFollowable ? "can follow the channel" : "has nothing to follow");
}

void PrintChecks(const SDoctorReport& r, bool bColour) {
    printf("\nChecks:\n");
    for (const auto& c : r.checks) {
        const char* pszStatus = DoctorStatusText(c.status);
        if (bColour)
            printf("  %s%-4s\033[0m  %s: %s.%s%s\n", Colour(c.status), pszStatus, c.strCheck.c_str(),
                   c.strDetail.c_str(), c.strAdvice.empty() ? "" : " ", c.strAdvice.c_str());
        else
            printf("  %-4s  %s: %s.%s%s\n", pszStatus, c.strCheck.c_str(), c.strDetail.c_str(),
                   c.strAdvice.empty() ? "" : " ", c.strAdvice.c_str());
    }
    // The closing line follows the worst status among all the checks.
    printf("\n%s\n", r.Worst() == EDoctorStatus::Ok     ? "All OK."
                     : r.Worst() == EDoctorStatus::Warn ? "Something needs a look (WARN)."
                                                        : "Something is wrong (FAIL).");
}
}  // namespace

// Sections print in this order: client views, then the data folder, lists and right files only
// when a data folder is known, then the host when there is one, and the checks always last.
void PrintDoctorText(const SDoctorReport& r, bool bColour) {
    printf("pkglist doctor, %s, as %s\n\n", DoctorTimeText(r.nNow).c_str(), r.strUser.c_str());
    PrintViews(r.views);
    if (!r.strDataDir.empty()) {
        PrintDataFolder(r);
        PrintLists(r);
        PrintRights(r);
    }
    if (r.host) PrintHost(*r.host);
    PrintChecks(r, bColour);
}
