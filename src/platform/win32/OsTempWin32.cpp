#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
// Temporaries of whole-file writes on Windows. A write's temporary carries a
// delete disposition until its rename, so a writer killed at any point
// leaves none: loads sweep nothing here. A name still found is listed for
// tools, with whether its writer runs: one of this boot, whose process of
// that id was created when the name says. Processes of all sessions share
// one id space; the session is named as POSIX names the PID namespace.
#include "platform/win32/OsWin32.h"

#include <aclapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/OsFile.h"
#include "platform/OsTempNames.h"
#include "platform/win32/OsTempWin32.h"

namespace {
// The boot's time in seconds, as the kernel keeps it, in 16 hex digits;
// "" where it cannot be read.
std::string BootId() {
    struct STimeOfDay {
        LARGE_INTEGER BootTime, CurrentTime, TimeZoneBias;
        ULONG TimeZoneId, Reserved;
        ULONGLONG BootTimeBias, SleepTimeBias;
    };
    using PFN_QUERY = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto pfnQuery = reinterpret_cast<PFN_QUERY>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    STimeOfDay time{};
    constexpr ULONG SYSTEM_TIME_OF_DAY_INFORMATION = 3;
    if (!pfnQuery || pfnQuery(SYSTEM_TIME_OF_DAY_INFORMATION, &time, sizeof(time), nullptr) < 0 ||
        time.BootTime.QuadPart <= 0)
        return std::string();
    char szHex[32];
    snprintf(szHex, sizeof(szHex), "%016llx", static_cast<unsigned long long>(time.BootTime.QuadPart / 10000000));
    return szHex;
}

uint64_t CreationOf(HANDLE hProcess) {
    FILETIME ftCreation{}, ftExit{}, ftKernel{}, ftUser{};
    if (!GetProcessTimes(hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser)) return 0;
    return (uint64_t(ftCreation.dwHighDateTime) << 32) | ftCreation.dwLowDateTime;
}

const ostemp::SWriter& Self() {
    static const ostemp::SWriter s_self = [] {
        ostemp::SWriter w;
        w.strBoot = BootId();
        DWORD dwSession = 0;
        // Session 0 is a real one (services): stored one up, so 0 stays "unknown".
        if (ProcessIdToSessionId(GetCurrentProcessId(), &dwSession)) w.nSpace = uint64_t(dwSession) + 1;
        w.nPid = GetCurrentProcessId();
        w.nStart = CreationOf(GetCurrentProcess());
        return w;
    }();
    return s_self;
}

// "DOMAIN\name" of a file's owner, or its SID's text; empty when unknown.
std::string OwnerText(PSID pOwner) {
    char szName[256], szDomain[256];
    DWORD dwName = sizeof(szName), dwDomain = sizeof(szDomain);
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, pOwner, szName, &dwName, szDomain, &dwDomain, &use))
        return szDomain[0] ? std::string(szDomain) + "\\" + szName : std::string(szName);
    return "another account";
}

std::string FileOwnerText(const char* pszPath) {
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(pszPath, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr,
                              nullptr, &pDescriptor) != ERROR_SUCCESS)
        return std::string();
    const std::string strOwner = pOwner ? OwnerText(pOwner) : std::string();
    LocalFree(pDescriptor);
    return strOwner;
}
}  // namespace

std::string OsNextTempName(const char* pszPath) {
    static volatile LONG s_lNext = 0;
    return ostemp::MakeTempName(pszPath, Self(), uint32_t(InterlockedIncrement(&s_lNext)));
}

// Temporaries die with their handle here: a writer killed at any point
// leaves none for a later one to sweep.
int OsSweepDeadTemps(const char*) { return 0; }

int OsListWriteLeftovers(const char* pszPath, std::vector<SWriteLeftover>& vecLeftovers) {
    vecLeftovers.clear();
    const std::string strPath = pszPath;
    const size_t nSlash = strPath.find_last_of("\\/");
    const std::string strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
    const std::string strBase = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    WIN32_FIND_DATAA data;
    const HANDLE hFirst = FindFirstFileA((strPath + ".*.tmp").c_str(), &data);
    if (!OsIsValidHandle(hFirst)) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND) return 1;
        SetLastError(dwError);
        return 0;
    }
    const FindPtr hFind(hFirst);
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    const uint64_t nNow = (uint64_t(ftNow.dwHighDateTime) << 32) | ftNow.dwLowDateTime;
    std::vector<ostemp::SEntry> vecEntries;
    do {
        ostemp::SEntry entry;
        entry.strName = data.cFileName;
        entry.type = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ostemp::EEntryType::Link
                     : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? ostemp::EEntryType::Directory
                                                                            : ostemp::EEntryType::Regular;
        const uint64_t nWrite = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        entry.nAgeSeconds = (int64_t(nNow) - int64_t(nWrite)) / 10000000;
        entry.strOwner = FileOwnerText((strDir + "\\" + entry.strName).c_str());
        vecEntries.push_back(std::move(entry));
    } while (FindNextFileA(hFind.get(), &data));
    ostemp::SHost host;
    host.self = Self();
    host.bTableOurs = true;
    host.bSweeps = false;
    host.fnRuns = [](uint64_t nPid, uint64_t nStart) {
        if (nPid > 0xFFFFFFFFu) return 0;
        const HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(nPid));
        if (!hProcess) return GetLastError() == ERROR_ACCESS_DENIED ? -1 : 0;  // exists, not ours to open
        const int nRuns = WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT && CreationOf(hProcess) == nStart ? 1 : 0;
        CloseHandle(hProcess);
        return nRuns;
    };
    ostemp::JudgeEntries(vecEntries, strBase, host, vecLeftovers);
    return 1;
}
