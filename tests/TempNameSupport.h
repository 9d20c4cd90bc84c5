// What a write's temporary name carries on POSIX, as tests make such names
// for writers of their own choosing.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// This boot's identity as temporaries carry it: the boot id's first 16 hex digits.
inline std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string strId, strHex;
    std::getline(in, strId);
    for (const char c : strId)
        if (isxdigit(uint8_t(c)) && strHex.size() < 16) strHex += char(tolower(uint8_t(c)));
    return strHex;
}

// A process's start time in clock ticks after boot, /proc's 22nd field.
inline uint64_t StartOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    std::istringstream fields(strStat.substr(strStat.rfind(')') + 2));
    std::string strField;
    for (int nField = 3; nField <= 22 && fields >> strField; ++nField) {
    }
    return strtoull(strField.c_str(), nullptr, 10);
}

// This process's PID namespace as temporaries carry it: the inode of its link in /proc.
inline uint64_t NamespaceId() {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// The name a write of strBase by process pid, started at nStart, in the PID
// namespace nSpace (this one's unless given), gives its temporary.
inline std::string TempNameOf(const std::string& strBase, const std::string& strBoot, pid_t pid, uint64_t nStart,
                              uint64_t nSpace = NamespaceId()) {
    return strBase + "." + strBoot + "." + std::to_string(nSpace) + "." + std::to_string(pid) + "." +
           std::to_string(nStart) + ".0.tmp";
}
#endif
