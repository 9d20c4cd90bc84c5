// The temporaries a whole-file write leaves beside its target, by name: how
// a writer names one, how a name found in a folder is read back, and the one
// rule that decides whether an entry is a dead writer's leftover. No system
// call in here: each backend gathers what its system says of a folder and of
// itself (posix/OsTempSweepPosix, win32/OsTempListWin32), and tests and the
// fuzz target hand the rule entries and machines of their own making.
//
// Every name in a data folder is someone's input: a name is read with
// conversions that check their range and cannot throw, and a name that does
// not read as one of ours is another program's file, never removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/OsFile.h"

namespace ostemp {

constexpr size_t BOOT_DIGITS = 16;

// A temporary whose writer cannot be identified (a name of an earlier
// pattern, or one written where the writer's boot or namespace could not be
// told) is a leftover once it is this old: no write of a list lasts a day.
constexpr int64_t UNIDENTIFIED_AGE_SECONDS = 24 * 60 * 60;

enum class EPattern {
    Foreign,   // not a name of ours: someone else's file
    Previous,  // "<base>.<pid>.<n>.tmp" (Windows: "<base>.<pid>.<creation>.<n>.tmp"), before names carried their boot
    BootOnly,  // "<base>.<boot>.<pid>.<start>.<n>.tmp", before they carried their namespace
    Current,   // "<base>.<boot>.<space>.<pid>.<start>.<n>.tmp"
};

// A writer as its temporaries name it: the machine's boot (16 hex digits),
// the process id space it runs in (POSIX: the PID namespace's inode; Windows:
// the session), its process id and its start (POSIX: clock ticks after boot;
// Windows: the creation time).
struct SWriter {
    std::string strBoot;
    uint64_t nSpace = 0;
    uint64_t nPid = 0;
    uint64_t nStart = 0;
};

struct SName {
    EPattern pattern = EPattern::Foreign;
    SWriter writer;  // the fields the pattern has; the rest 0 or empty
};

// True for "<base>.<anything>.tmp": the names a listing shows, ours or not.
bool IsTempCandidate(const std::string& strName, const std::string& strBase) noexcept;
// The fields of strName as a temporary of strBase; Foreign when it is none.
SName ParseTempName(const std::string& strName, const std::string& strBase) noexcept;
// The name writer gives its nth temporary of strTarget (a path or a name).
std::string MakeTempName(const std::string& strTarget, const SWriter& writer, uint32_t dwNumber);

// What the system says of one entry, looked at without following a link.
enum class EEntryType { Unknown, Regular, Directory, Link, Other };
struct SEntry {
    std::string strName;
    EEntryType type = EEntryType::Unknown;  // Unknown: it could not be looked at
    bool bOwn = false;                       // this user's
    std::string strOwner;                    // for people
    int64_t nAgeSeconds = 0;                 // since its last write; negative: ahead of this clock
    bool bInReach = true;                    // among the entries one sweep reads
};

// What a backend knows of its machine when it judges a folder.
struct SHost {
    SWriter self;             // strBoot empty or nSpace 0: this boot or namespace cannot be told
    bool bTableOurs = false;  // the process table looked in is this namespace's own
    bool bSweeps = false;     // false: the system's loads never remove leftovers (Windows)
    // Whether process nPid started at nStart runs: 1 it runs, 0 it is gone
    // (no such process, or one started at another time), -1 cannot tell.
    std::function<int(uint64_t nPid, uint64_t nStart)> fnRuns;
};

// The one rule, for the sweep and for the listing tools show: one entry of
// pszBase's folder judged. False when the entry is not "<base>.*.tmp" at all.
bool JudgeEntry(const SEntry& entry, const std::string& strBase, const SHost& host, SWriteLeftover& left);
// Every temporary-like entry of a folder judged, in the order given.
void JudgeEntries(const std::vector<SEntry>& vecEntries, const std::string& strBase, const SHost& host,
                  std::vector<SWriteLeftover>& vecLeftovers);

}  // namespace ostemp
