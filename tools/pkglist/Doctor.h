// pkglist doctor: what is wrong on a client machine, asked of the library's
// own code and told in one place. It only looks: no right file, temporary,
// log or channel is written, no file is locked or kept from its writer (on
// Windows every open shares reading, writing and deleting), no open waits
// (a pipe at a list's name is told apart on the opened descriptor), and the
// module's process-wide state (the catalogue, the logger) is never built, so
// running it changes nothing a host will meet and holds no host or writer
// back (on Windows an open that shares nothing still fails for the moment the
// doctor reads a file; a load retries it as held).
//
// Its parts: DoctorProbe (the facts), DoctorRules (the checks and their
// advice), DoctorText and DoctorJson (the two ways of telling them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datafile/PkgLists.h"
#include "module/ClientView.h"
#include "platform/OsFile.h"
#include "platform/OsInspect.h"

enum class EDoctorStatus { Ok, Warn, Fail };
const char* DoctorStatusText(EDoctorStatus status);  // "OK", "WARN", "FAIL"

// One line of the outcome: what was looked at, how it stands, and one
// sentence of what to do about it (empty when nothing is to be done).
struct SDoctorCheck {
    std::string strCheck;  // "client view", "list PkgMenuList.dat", ...
    EDoctorStatus status = EDoctorStatus::Ok;
    std::string strDetail;
    std::string strAdvice;
};

struct SListLookOut {
    EPkgList kind = EPkgList::Menu;
    std::string strPath;  // the system's form
    SFileFacts facts;
    bool bRead = false;           // its bytes could be read
    std::string strReadError;     // why not
    bool bCrcRight = false;
    uint32_t dwRecords = 0;
    std::string strProblem;       // the first thing that keeps it from loading
    bool bChanging = false;       // it changed between two looks, or its writer holds it
    bool bHeld = false;           // its writer holds it (Windows: opened sharing nothing)
    int64_t nAgeMs = INT64_MAX;   // since its last write, when read
    bool bRecentWrite = false;    // it does not check and was written within the span a load waits for a writer
    std::string strBytes;         // the whole file, for the right file's comparison

    // It checks and stands still: a load copies it.
    bool IsGood() const { return bRead && strProblem.empty() && !bChanging; }
};

struct SRightLook {
    EPkgList kind = EPkgList::Menu;
    std::string strPath;
    SFileFacts facts;
    std::optional<bool> bSameBytes;  // unknown when either file cannot be read
    // The list changed since this copy was made (or none was made yet): a
    // refresh or the next load brings something. Unknown when the list does
    // not check or the copy cannot be read.
    std::optional<bool> bListChanged;
    std::string strNextLoad;         // "keep", "replace", "refuse"
    std::string strReason;
    std::vector<SWriteLeftover> vecLeftovers;
};

struct SHostLook {
    std::string strHostPath;
    std::string strLogDir;
    SFileFacts logDir;
    bool bLogWritable = false;
    std::string strLogWriteError;
    std::string strTodayFile;  // its name
    bool bTodayExists = false;
    int nKeepDays = 0;                    // the days of daily files a host keeps
    std::vector<std::string> vecExpired;  // daily files past retention
    std::string strChannel;               // "\host"
    struct SObject {
        std::string strName;
        bool bPresent = false;
        std::string strOwner;   // empty: the caller's own
        int64_t nSize = -1;
        std::string strError;
    } block, event;
    bool bFollowable = false;
};

struct SDoctorReport {
    int64_t nNow = 0;
    std::string strUser;
    SClientViewChoice views;
    std::string strDataDir;  // empty when no client view is taken
    SFileFacts dataDir;
    bool bDataWritable = false;
    std::string strDataWriteError;
    std::optional<uint64_t> nFree;
    uint64_t nCopiesSize = 0;  // the bytes the two right files of a load take
    std::vector<SListLookOut> lists;
    std::vector<SRightLook> rights;
    std::optional<SHostLook> host;
    std::vector<SDoctorCheck> checks;

    EDoctorStatus Worst() const;
    // Some list changed since its last copy; unknown when no list could tell.
    std::optional<bool> ListsChanged() const;
};

// Looks at the machine as a host would meet it; strHostExe (native path) adds
// the host's side. Never raises but std::bad_alloc.
SDoctorReport RunDoctor(const std::optional<std::string>& strHostExe);

// Exit status: 0 all OK, 1 something is wrong.
int DoctorExitCode(const SDoctorReport& report);
void PrintDoctorText(const SDoctorReport& report, bool bColour);
std::string DoctorJson(const SDoctorReport& report);
