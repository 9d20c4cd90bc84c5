// A folder's listing of arbitrary names and entry types judged as the sweep
// and the leftovers listing judge it, on a machine the input describes.
//
// The first line describes the machine: flags (bit 0 this system's loads
// sweep, bit 1 its process table is its namespace's own, bit 2 its boot and
// namespace are known), then its boot (16 hex digits, padded or cut), its
// namespace, its process id and start. Every further line is one entry: a
// type byte (regular, directory, link, other, unreadable), a flags byte (bit 0
// this user's, bit 1 among the entries one sweep reads, bit 2 over a day
// old), then its name, in which "%b", "%s", "%p" and "%t" stand for the
// machine's boot, namespace, pid and start so that the fuzzer reaches names
// of this machine. Process ids that leave 0 modulo 3 run, 1 are gone, 2
// cannot be told.
//
// Traps unless: nothing throws; every "<base>.*.tmp" entry is judged once
// and nothing else is; a foreign name is never swept; and an entry swept is
// a regular file of this user's within the sweep's reach on a system that
// sweeps, that is either over a day old or named for this boot and namespace
// by a writer the process table says is gone and that is not this process.
// A name made for the machine's writer reads back as that writer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/OsTempNames.h"

namespace {
const std::string BASE = "PkgMenuList.dat_";

// Aborts, naming the oracle's line that failed.
void Trap(bool bOk, int nLine) {
    if (bOk) return;
    fprintf(stderr, "temp_names: the check at line %d failed\n", nLine);
    abort();
}
#define TRAP(bOk) Trap((bOk), __LINE__)

std::vector<std::string> Lines(const uint8_t* pData, size_t nSize) {
    std::vector<std::string> vec(1);
    for (size_t i = 0; i < nSize; ++i) {
        if (pData[i] == '\n')
            vec.emplace_back();
        else
            vec.back() += char(pData[i]);
    }
    return vec;
}

uint64_t NumberOf(const std::string& str) { return strtoull(str.c_str(), nullptr, 10); }

std::string Expand(const std::string& str, const ostemp::SWriter& w) {
    std::string strOut;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '%' && i + 1 < str.size()) {
            const char c = str[++i];
            strOut += c == 'b'   ? w.strBoot
                      : c == 's' ? std::to_string(w.nSpace)
                      : c == 'p' ? std::to_string(w.nPid)
                      : c == 't' ? std::to_string(w.nStart)
                                 : std::string(1, c);
        } else {
            strOut += str[i];
        }
    }
    return strOut;
}

// "<pid>.<start>.<n>.tmp" read plainly: false unless three fields of 1 to 20
// digits without a leading zero, each within 64 bits.
bool ReadRest(const std::string& strRest, uint64_t& nPid, uint64_t& nStart) {
    std::vector<std::string> vecFields(1);
    const std::string strFields = strRest.substr(0, strRest.size() - 4);
    for (const char c : strFields) {
        if (c == '.')
            vecFields.emplace_back();
        else
            vecFields.back() += c;
    }
    if (vecFields.size() != 3) return false;
    for (const std::string& str : vecFields) {
        if (str.empty() || str.size() > 20 || str.find_first_not_of("0123456789") != std::string::npos ||
            (str[0] == '0' && str.size() > 1))
            return false;
        errno = 0;
        strtoull(str.c_str(), nullptr, 10);
        if (errno == ERANGE) return false;
    }
    nPid = NumberOf(vecFields[0]);
    nStart = NumberOf(vecFields[1]);
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::vector<std::string> vecLines = Lines(pData, nSize);
    // The machine.
    const std::string& strHost = vecLines[0];
    const uint8_t bFlags = strHost.empty() ? 0 : uint8_t(strHost[0]);
    ostemp::SHost host;
    host.bSweeps = bFlags & 1;
    host.bTableOurs = bFlags & 2;
    if (bFlags & 4) {
        std::string strBoot;
        for (size_t i = 1; i < strHost.size() && strBoot.size() < ostemp::BOOT_DIGITS; ++i)
            strBoot += "0123456789abcdef"[uint8_t(strHost[i]) & 15];
        host.self.strBoot = strBoot + std::string(ostemp::BOOT_DIGITS - strBoot.size(), '1');
        host.self.nSpace = 1 + (strHost.size() > 17 ? uint8_t(strHost[17]) : 0);
    }
    host.self.nPid = 3 + (strHost.size() > 18 ? uint8_t(strHost[18]) : 0) * 3;  // a running id
    host.self.nStart = strHost.size() > 19 ? uint8_t(strHost[19]) : 7;
    std::set<std::pair<uint64_t, uint64_t>> setGone;
    host.fnRuns = [&setGone](uint64_t nPid, uint64_t nStart) {
        const int nRuns = nPid % 3 == 0 ? 1 : nPid % 3 == 1 ? 0 : -1;
        if (nRuns == 0) setGone.insert({nPid, nStart});
        return nRuns;
    };

    // The folder.
    std::vector<ostemp::SEntry> vecEntries;
    size_t nCandidates = 0;
    for (size_t i = 1; i < vecLines.size(); ++i) {
        const std::string& strLine = vecLines[i];
        if (strLine.size() < 2) continue;
        ostemp::SEntry entry;
        static const ostemp::EEntryType s_aTypes[] = {ostemp::EEntryType::Regular, ostemp::EEntryType::Directory,
                                                      ostemp::EEntryType::Link, ostemp::EEntryType::Other,
                                                      ostemp::EEntryType::Unknown};
        entry.type = s_aTypes[uint8_t(strLine[0]) % 5];
        entry.bOwn = strLine[1] & 1;
        entry.bInReach = strLine[1] & 2;
        entry.nAgeSeconds = (strLine[1] & 4) ? ostemp::UNIDENTIFIED_AGE_SECONDS + 1 : 5;
        entry.strName = Expand(strLine.substr(2), host.self);
        const std::string& n = entry.strName;
        if (n.size() >= BASE.size() + 5 && n.compare(0, BASE.size() + 1, BASE + ".") == 0 &&
            n.compare(n.size() - 4, 4, ".tmp") == 0)
            ++nCandidates;
        vecEntries.push_back(std::move(entry));
    }

    std::vector<SWriteLeftover> vecLeft;
    ostemp::JudgeEntries(vecEntries, BASE, host, vecLeft);
    TRAP(vecLeft.size() == nCandidates);
    size_t nAt = 0;
    for (const SWriteLeftover& left : vecLeft) {
        while (vecEntries[nAt].strName != left.strName) ++nAt;  // judged in the order given
        const ostemp::SEntry& entry = vecEntries[nAt++];
        TRAP(!left.strWhy.empty());
        if (left.bForeign) TRAP(!left.bSwept && left.dwProcessId == 0 && !left.bWriterAlive);
        if (!left.bSwept) continue;
        TRAP(host.bSweeps && entry.type == ostemp::EEntryType::Regular && entry.bOwn && entry.bInReach);
        if (entry.nAgeSeconds >= ostemp::UNIDENTIFIED_AGE_SECONDS) continue;
        const std::string strPrefix = BASE + "." + host.self.strBoot + "." + std::to_string(host.self.nSpace) + ".";
        TRAP((bFlags & 4) && host.bTableOurs && left.strName.compare(0, strPrefix.size(), strPrefix) == 0);
        uint64_t nPid = 0, nStart = 0;
        TRAP(ReadRest(left.strName.substr(strPrefix.size()), nPid, nStart));
        TRAP(setGone.count({nPid, nStart}) == 1);
        TRAP(!(nPid == host.self.nPid && nStart == host.self.nStart));
    }

    // A name made for the machine's writer reads back as it.
    if (bFlags & 4) {
        const ostemp::SName name = ostemp::ParseTempName(BASE + ostemp::MakeTempName("", host.self, 9), BASE);
        TRAP(name.pattern == ostemp::EPattern::Current && name.writer.strBoot == host.self.strBoot &&
             name.writer.nSpace == host.self.nSpace && name.writer.nPid == host.self.nPid &&
             name.writer.nStart == host.self.nStart);
    }
    return 0;
}
