#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

// Temporaries of whole-file writes on POSIX: who this writer is, and what a
// folder holds of others'. A temporary of this boot and this PID namespace
// whose process no longer runs with its start time is a leftover; one of
// another boot, machine or namespace is left to that machine's hosts, since
// a process id means nothing outside its namespace and is used again after
// its process is gone.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/OsFile.h"
#include "platform/OsSystem.h"
#include "platform/OsTempNames.h"
#include "platform/posix/OsFileSysPosix.h"
#include "platform/posix/OsPosix.h"
#include "platform/posix/OsTempPosix.h"

namespace {
// Entries one sweep reads at most: a folder of many thousand names must not
// slow every load; what is left over waits for a later one.
constexpr uint32_t SWEEP_ENTRIES = 4096;

// A small file of /proc read whole; "" when it cannot be.
std::string ReadProcFile(const char* pszPath) {
    const int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char acBuf[1024];
    ssize_t n = -1;
    do n = read(fd, acBuf, sizeof(acBuf) - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 ? std::string(acBuf, size_t(n)) : "";
}

// This boot's identity: the first hex digits of the kernel's boot id, or ""
// where it cannot be read (then no writer can be told apart).
const std::string& BootId() {
    static const std::string s_strBoot = [] {
        std::string strHex;
        for (const char c : ReadProcFile("/proc/sys/kernel/random/boot_id"))
            if (isxdigit(uint8_t(c)) && strHex.size() < ostemp::BOOT_DIGITS) strHex += char(tolower(uint8_t(c)));
        return strHex.size() == ostemp::BOOT_DIGITS ? strHex : std::string();
    }();
    return s_strBoot;
}

// A process's start time in clock ticks after boot, or 0 when no process of
// that id runs. The name in field 2 may hold blanks and parentheses: the
// fields are counted from its last ')'.
uint64_t ProcessStart(uint64_t nPid) {
    const std::string strStat = ReadProcFile(("/proc/" + std::to_string(nPid) + "/stat").c_str());
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos) return 0;
    const char* p = strStat.c_str() + nClose + 1;
    for (int nField = 3; nField < 22 && *p; ++nField) {  // starttime is field 22
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    return strtoull(p, nullptr, 10);
}

// What this process is, as its temporaries name it and as the sweep judges
// others' by. Read afresh at each use (once per sweep, once per temporary's
// name): a cache keyed by the process id would carry a parent's identity
// into a child that is process 1 of a namespace whose parent was process 1
// of another.
struct SSelf {
    ostemp::SWriter writer;
    bool bTableOurs = false;
};

SSelf Self() {
    SSelf self;
    const pid_t pid = getpid();
    self.writer.strBoot = BootId();
    self.writer.nPid = uint64_t(pid);
    self.writer.nStart = ProcessStart(uint64_t(pid));
    // The PID namespace by its inode: process ids mean something only within it.
    struct stat st {};
    if (stat("/proc/self/ns/pid", &st) == 0) self.writer.nSpace = uint64_t(st.st_ino);
    // /proc shows the process table of the namespace it was mounted in: a
    // host that does not find itself there under its own id looks in
    // another namespace's table (unshare -p without a /proc of its own).
    const std::string strStat = ReadProcFile("/proc/self/stat");
    self.bTableOurs = !strStat.empty() && strtoull(strStat.c_str(), nullptr, 10) == uint64_t(pid);
    return self;
}

ostemp::SHost ThisHost() {
    const SSelf self = Self();
    ostemp::SHost host;
    host.self = self.writer;
    host.bTableOurs = self.bTableOurs;
    host.bSweeps = true;
    host.fnRuns = [](uint64_t nPid, uint64_t nStart) {
        const uint64_t nNow = ProcessStart(nPid);
        return nNow != 0 && nNow == nStart ? 1 : 0;
    };
    return host;
}

using ossys::BaseOf;
using ossys::DirOf;
using ossys::DirPtr;

// The temporary-like entries of pszPath's folder, each looked at without
// following it; at most dwMost entries of the folder read. Null when the
// folder cannot be read.
DirPtr ReadTempEntries(const std::string& strNative, uint32_t dwMost, std::vector<ostemp::SEntry>& vecEntries) {
    vecEntries.clear();
    DirPtr pDir(ossys::OpenDir(DirOf(strNative).c_str()));
    if (!pDir) return pDir;
    const std::string strBase = BaseOf(strNative);
    const int fdDir = dirfd(pDir.get());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t dwRead = 0;
    for (const dirent* pEntry; dwRead < dwMost && (pEntry = readdir(pDir.get())) != nullptr; ++dwRead) {
        if (!ostemp::IsTempCandidate(pEntry->d_name, strBase)) continue;
        ostemp::SEntry entry;
        entry.strName = pEntry->d_name;
        entry.bInReach = dwRead < SWEEP_ENTRIES;
        struct stat st {};
        if (ossys::FstatAt(fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.type = S_ISREG(st.st_mode)   ? ostemp::EEntryType::Regular
                         : S_ISDIR(st.st_mode) ? ostemp::EEntryType::Directory
                         : S_ISLNK(st.st_mode) ? ostemp::EEntryType::Link
                                               : ostemp::EEntryType::Other;
            entry.bOwn = st.st_uid == geteuid();
            entry.strOwner = OsUserText(st.st_uid);
            entry.nAgeSeconds = int64_t(now.tv_sec) - int64_t(st.st_mtim.tv_sec);
        }
        vecEntries.push_back(std::move(entry));
    }
    return pDir;
}
}  // namespace

std::string OsNextTempName(const std::string& strNative) {
    static std::atomic<uint32_t> s_dwNext{0};
    return ostemp::MakeTempName(strNative, Self().writer, s_dwNext++);
}

int OsSweepDeadTemps(const char* pszPath) {
    try {
        const std::string strNative = OsToNativePath(pszPath);
        std::vector<ostemp::SEntry> vecEntries;
        const DirPtr pDir = ReadTempEntries(strNative, SWEEP_ENTRIES, vecEntries);
        if (!pDir) return 0;
        std::vector<SWriteLeftover> vecJudged;
        ostemp::JudgeEntries(vecEntries, BaseOf(strNative), ThisHost(), vecJudged);
        int nSwept = 0;
        for (const SWriteLeftover& left : vecJudged)
            if (left.bSwept && ossys::UnlinkAt(dirfd(pDir.get()), left.strName.c_str()) == 0) ++nSwept;
        return nSwept;
    } catch (...) {
        return 0;  // no memory for the folder's names: the leftovers wait for a later load
    }
}

int OsListWriteLeftovers(const char* pszPath, std::vector<SWriteLeftover>& vecLeftovers) {
    vecLeftovers.clear();
    const std::string strNative = OsToNativePath(pszPath);
    std::vector<ostemp::SEntry> vecEntries;
    if (!ReadTempEntries(strNative, UINT32_MAX, vecEntries)) {
        OsSetLastErrorFromErrno();
        return 0;
    }
    ostemp::JudgeEntries(vecEntries, BaseOf(strNative), ThisHost(), vecLeftovers);
    return 1;
}
