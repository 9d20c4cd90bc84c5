/*
 * Reads, writes and judges the names of whole-file write temporaries, "<base>.<fields>.tmp".
 * ParseTempName splits the text between "<base>." and ".tmp" at each dot into at most five fields.
 * It picks a pattern by how many fields there are and checks each field with ReadDecimal or
 * IsBootField, so any failed check gives Foreign. MakeTempName always writes the five-field form.
 * JudgeEntry parses an entry, weighs its writer against the host's boot, namespace and process
 * table, and fills a SWriteLeftover with a reason; JudgeEntries runs it over a listing.
 */
#include "platform/OsTempNames.h"

#include <limits>

namespace ostemp {
namespace {
const std::string TEMP_SUFFIX = ".tmp";
// The current pattern has five fields, so a sixth field makes the name Foreign.
constexpr size_t MAX_FIELDS = 5;

// Decimal digits only, at least one, no leading zero (no writer of ours
// writes one), and a value no larger than nMax: a field of forty digits is
// no number of ours, and nothing here throws.
bool ReadDecimal(const std::string& str, size_t nFrom, size_t nTo, uint64_t nMax, uint64_t& nValue) noexcept {
    // A lone "0" passes, but "007" fails, and so does an empty field left by two dots in a row.
    if (nFrom >= nTo || (str[nFrom] == '0' && nTo - nFrom > 1)) return false;
    uint64_t n = 0;
    for (size_t i = nFrom; i < nTo; ++i) {
        const char c = str[i];
        if (c < '0' || c > '9') return false;
        const uint64_t nDigit = uint64_t(c - '0');
        // This checks n*10+nDigit <= nMax without overflowing. With nMax 4294967295 and n
        // 429496729, digit 5 gives (4294967290)/10 = 429496729, which is not above n, so the
        // result is 4294967295. Digit 6 gives 429496728, so the field is rejected.
        if (n > (nMax - nDigit) / 10) return false;
        n = n * 10 + nDigit;
    }
    // nValue is written only on success.
    nValue = n;
    return true;
}

bool IsBootField(const std::string& str, size_t nFrom, size_t nTo) noexcept {
    // Exactly 16 hex digits, lowercase only: an uppercase digit makes the whole name Foreign.
    if (nTo - nFrom != BOOT_DIGITS) return false;
    for (size_t i = nFrom; i < nTo; ++i) {
        const char c = str[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A boot and a namespace a writer could tell: a name written where they
// could not be read carries zeros.
bool IsIdentified(const SWriter& writer) {
    // MakeTempName pads a boot that is not 16 characters long with zeros, and this check reads
    // such a boot as unknown. A zero namespace is also read as unknown.
    return writer.strBoot.size() == BOOT_DIGITS && writer.strBoot != std::string(BOOT_DIGITS, '0') &&
           writer.nSpace != 0;
}

// Pid fields are capped at 32 bits, so JudgeEntry's uint32_t cast of the pid keeps the value
// whole.
constexpr uint64_t MAX_PID = std::numeric_limits<uint32_t>::max();
constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();
}  // namespace

bool IsTempCandidate(const std::string& strName, const std::string& strBase) noexcept {
    // "<base>..tmp" too: one empty field, a foreign name.
    return strName.size() >= strBase.size() + 1 + TEMP_SUFFIX.size() && strName.compare(0, strBase.size(), strBase) == 0 &&
           strName[strBase.size()] == '.' &&
           strName.compare(strName.size() - TEMP_SUFFIX.size(), TEMP_SUFFIX.size(), TEMP_SUFFIX) == 0;
}

SName ParseTempName(const std::string& strName, const std::string& strBase) noexcept {
    SName name;
    if (!IsTempCandidate(strName, strBase)) return name;
    // The fields between "<base>." and ".tmp", split at each dot.
    size_t anFrom[MAX_FIELDS], anTo[MAX_FIELDS];
    size_t nFields = 0;
    // nEnd is the index where ".tmp" starts. It bounds the last field.
    const size_t nEnd = strName.size() - TEMP_SUFFIX.size();
    // Each pass records one field from nAt to the next dot or to nEnd. For base "list",
    // "list.a.b.tmp" gives the fields [5,6) and [7,8), and then nDot reaches nEnd with nFields 2.
    for (size_t nAt = strBase.size() + 1;; ++nFields) {
        // The check comes before the write, so a sixth field is never stored past the arrays.
        if (nFields == MAX_FIELDS) return name;
        size_t nDot = nAt;
        while (nDot < nEnd && strName[nDot] != '.') ++nDot;
        anFrom[nFields] = nAt;
        anTo[nFields] = nDot;
        if (nDot == nEnd) {
            ++nFields;
            break;
        }
        nAt = nDot + 1;
    }
    SWriter w;
    uint64_t nNumber = 0;
    bool bRead = false;
    // A single field falls to default: bRead stays false and the name is Foreign.
    switch (nFields) {
        case 2:  // <pid>.<n>
            bRead = ReadDecimal(strName, anFrom[0], anTo[0], MAX_PID, w.nPid) &&
                    ReadDecimal(strName, anFrom[1], anTo[1], MAX_U64, nNumber);
            name.pattern = EPattern::Previous;
            break;
        case 3:  // <pid>.<creation>.<n>, Windows' earlier form
            bRead = ReadDecimal(strName, anFrom[0], anTo[0], MAX_PID, w.nPid) &&
                    ReadDecimal(strName, anFrom[1], anTo[1], MAX_U64, w.nStart) &&
                    ReadDecimal(strName, anFrom[2], anTo[2], MAX_U64, nNumber);
            name.pattern = EPattern::Previous;
            break;
        case 4:  // <boot>.<pid>.<start>.<n>
            bRead = IsBootField(strName, anFrom[0], anTo[0]) &&
                    ReadDecimal(strName, anFrom[1], anTo[1], MAX_PID, w.nPid) &&
                    ReadDecimal(strName, anFrom[2], anTo[2], MAX_U64, w.nStart) &&
                    ReadDecimal(strName, anFrom[3], anTo[3], MAX_U64, nNumber);
            name.pattern = EPattern::BootOnly;
            break;
        case 5:  // <boot>.<space>.<pid>.<start>.<n>
            bRead = IsBootField(strName, anFrom[0], anTo[0]) &&
                    ReadDecimal(strName, anFrom[1], anTo[1], MAX_U64, w.nSpace) &&
                    ReadDecimal(strName, anFrom[2], anTo[2], MAX_PID, w.nPid) &&
                    ReadDecimal(strName, anFrom[3], anTo[3], MAX_U64, w.nStart) &&
                    ReadDecimal(strName, anFrom[4], anTo[4], MAX_U64, nNumber);
            name.pattern = EPattern::Current;
            break;
        default: break;
    }
    // The pattern may already be set, so a fresh SName is returned to make a failed field or pid 0
    // read as Foreign.
    if (!bRead || w.nPid == 0) return SName();
    // For the two boot patterns, field 0 passed IsBootField, so it is exactly BOOT_DIGITS long.
    if (name.pattern != EPattern::Previous) w.strBoot.assign(strName, anFrom[0], BOOT_DIGITS);
    name.writer = std::move(w);
    return name;
}

std::string MakeTempName(const std::string& strTarget, const SWriter& writer, uint32_t dwNumber) {
    // For example, target "list" with space 7, pid 1234, start 99 and number 0 gives
    // "list.<boot>.7.1234.99.0.tmp".
    const std::string strBoot = writer.strBoot.size() == BOOT_DIGITS ? writer.strBoot : std::string(BOOT_DIGITS, '0');
    return strTarget + "." + strBoot + "." + std::to_string(writer.nSpace) + "." + std::to_string(writer.nPid) + "." +
           std::to_string(writer.nStart) + "." + std::to_string(dwNumber) + ".tmp";
}

bool JudgeEntry(const SEntry& entry, const std::string& strBase, const SHost& host, SWriteLeftover& left) {
    if (!IsTempCandidate(entry.strName, strBase)) return false;
    // JudgeEntries reuses one moved-from object, so the reset keeps fields from an earlier entry
    // out of this one.
    left = SWriteLeftover();
    left.strName = entry.strName;
    // Ownership counts only when the entry could be looked at.
    left.bOwn = entry.type != EEntryType::Unknown && entry.bOwn;
    left.strOwner = entry.strOwner;
    const SName name = ParseTempName(entry.strName, strBase);
    if (name.pattern == EPattern::Foreign) {
        left.bForeign = true;
        left.strWhy = "not a name this library writes: another program's file, never removed";
        return true;
    }
    const SWriter& w = name.writer;
    left.dwProcessId = uint32_t(w.nPid);
    // A host that cannot tell its own boot never matches, even against a name with the same boot.
    const bool bThisBoot = IsIdentified(host.self) && w.strBoot == host.self.strBoot;
    // This is the reason given if the checks below mark the entry swept. The branch for unknown
    // writers replaces it.
    const char* pszGone = "its writer is gone";
    if (name.pattern == EPattern::Current && IsIdentified(w)) {
        // Its writer is known by boot, namespace, id and start: only a host
        // of that boot and namespace, looking in its own process table, may
        // tell whether it still runs.
        if (!bThisBoot) {
            left.strWhy = "written on another boot or machine: only that machine's hosts may tell whether its writer runs";
            return true;
        }
        if (w.nSpace != host.self.nSpace) {
            left.strWhy = "written in another PID namespace: only hosts there may tell whether its writer runs";
            return true;
        }
        if (!host.bTableOurs) {
            left.strWhy = "the process table this host sees is not its namespace's: whether its writer runs cannot be told";
            return true;
        }
        // The write is this process's own, matched by pid and start, so the process table is not
        // asked.
        if (w.nPid == host.self.nPid && w.nStart == host.self.nStart) {
            left.bWriterAlive = true;
            left.strWhy = "this process's own write, in flight";
            return true;
        }
        // With no fnRuns the answer is -1, "cannot tell". Only 0, meaning the writer is gone,
        // falls through to the removal checks.
        const int nRuns = host.fnRuns ? host.fnRuns(w.nPid, w.nStart) : -1;
        if (nRuns != 0) {
            left.bWriterAlive = nRuns > 0;
            left.strWhy = nRuns > 0 ? "its writer is still running" : "whether its writer runs cannot be told";
            return true;
        }
    } else {
        // An earlier pattern, or a writer that could not tell its boot or
        // namespace: whose it is cannot be told, only how old it is.
        if (name.pattern == EPattern::BootOnly && bThisBoot && host.bTableOurs && host.fnRuns &&
            host.fnRuns(w.nPid, w.nStart) > 0)
            left.bWriterAlive = true;
        // A negative age (a time ahead of this clock) is under a day, so the entry is kept. An
        // Unknown entry skips the age check and is reported below as "it cannot be looked at".
        if (entry.type != EEntryType::Unknown && entry.nAgeSeconds < UNIDENTIFIED_AGE_SECONDS) {
            left.strWhy = "its writer cannot be told: removed once it is a day old";
            return true;
        }
        pszGone = "its writer cannot be told, and it is over a day old";
    }
    if (entry.type == EEntryType::Unknown)
        left.strWhy = "it cannot be looked at";
    else if (entry.type != EEntryType::Regular)
        left.strWhy = "not a regular file";
    else if (!entry.bOwn)
        left.strWhy = "another user's: only its owner's hosts remove it";
    else if (!host.bSweeps)
        left.strWhy = "loads here do not remove leftovers: a write's temporary dies with its handle";
    else if (!entry.bInReach)
        left.strWhy = "past the entries one load's sweep reads";
    else {
        // The entry is swept only when it is known, regular and this user's, the host sweeps, and
        // the entry is in reach. The first check that fails gives the reason.
        left.bSwept = true;
        left.strWhy = pszGone;
    }
    return true;
}

void JudgeEntries(const std::vector<SEntry>& vecEntries, const std::string& strBase, const SHost& host,
                  std::vector<SWriteLeftover>& vecLeftovers) {
    // Entries that are not "<base>.*.tmp" add nothing, so the output can be shorter than the
    // input.
    vecLeftovers.clear();
    SWriteLeftover left;
    for (const SEntry& entry : vecEntries)
        if (JudgeEntry(entry, strBase, host, left)) vecLeftovers.push_back(std::move(left));
}

}  // namespace ostemp
