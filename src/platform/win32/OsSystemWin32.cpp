#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/OsSystem.h"

std::string OsToNativePath(const char* pszPath) { return pszPath ? pszPath : ""; }

uint32_t OsGetModuleFileName(char* pszPath, uint32_t dwSize) {
    if (dwSize == 0) return 0;
    const DWORD dwLen = GetModuleFileNameA(nullptr, pszPath, dwSize);
    // A path that does not fit comes back cut, filling the whole buffer
    // (unterminated on older systems).
    if (dwLen >= dwSize) {
        pszPath[0] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (dwLen == 0) pszPath[0] = 0;
    return dwLen;
}

uint32_t OsGetLastError() { return GetLastError(); }
void OsSetLastError(uint32_t dwError) { SetLastError(dwError); }
uint32_t OsGetCurrentThreadId() { return GetCurrentThreadId(); }
uint32_t OsGetCurrentProcessId() { return GetCurrentProcessId(); }
void OsSleep(uint32_t dwMilliseconds) {
    if (OsFaultPoint(EOsCall::Pause, nullptr, dwMilliseconds)) return;
    Sleep(dwMilliseconds);
}

namespace {
std::atomic<PFN_CLOCK_HOOK> s_pfnClockHook{nullptr};

// 100-ns ticks from 1601 (the file-time origin) to 1970.
constexpr int64_t FILETIME_AT_1970 = 116444736000000000LL;
constexpr int64_t TICKS_PER_MS = 10000;

// Dates go through the system's 64-bit file time, never the C run time's
// time_t: on the 32-bit DLL that is 32 bits wide and fails from 2038 on.
bool LocalFromUnixMs(int64_t nMs, SYSTEMTIME& local) {
    if (nMs < -FILETIME_AT_1970 / TICKS_PER_MS || nMs > (INT64_MAX - FILETIME_AT_1970) / TICKS_PER_MS) return false;
    const uint64_t nTicks = uint64_t(nMs * TICKS_PER_MS + FILETIME_AT_1970);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(nTicks);
    ft.dwHighDateTime = DWORD(nTicks >> 32);
    SYSTEMTIME utc;
    // The zone's rules for that date, so a cutoff across a change of summer time still lands on its day.
    return FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

int64_t FloorDiv(int64_t n, int64_t d) { return n / d - ((n % d != 0 && n < 0) ? 1 : 0); }
}  // namespace

void OsSetClockHook(PFN_CLOCK_HOOK pfnHook) { s_pfnClockHook = pfnHook; }

void OsGetLocalTime(SLocalTime& st) {
    SYSTEMTIME t{};
    if (const PFN_CLOCK_HOOK pfnHook = s_pfnClockHook.load()) {
        if (!LocalFromUnixMs(pfnHook(), t)) t = SYSTEMTIME{};
    } else {
        GetLocalTime(&t);
    }
    st.wYear = t.wYear;
    st.wMonth = t.wMonth;
    st.wDayOfWeek = t.wDayOfWeek;
    st.wDay = t.wDay;
    st.wHour = t.wHour;
    st.wMinute = t.wMinute;
    st.wSecond = t.wSecond;
    st.wMilliseconds = t.wMilliseconds;
}

int64_t OsGetUnixTime() {
    if (const PFN_CLOCK_HOOK pfnHook = s_pfnClockHook.load()) return FloorDiv(pfnHook(), 1000);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t nTicks = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    return FloorDiv(nTicks - FILETIME_AT_1970, TICKS_PER_MS * 1000);
}

int OsLocalDate(int64_t nUnixTime, int& nYear, int& nMonth, int& nDay) {
    if (nUnixTime < INT64_MIN / 1000 || nUnixTime > INT64_MAX / 1000) return 0;
    SYSTEMTIME t;
    if (!LocalFromUnixMs(nUnixTime * 1000, t)) return 0;
    nYear = t.wYear;
    nMonth = t.wMonth;
    nDay = t.wDay;
    return 1;
}

void OsWriteStdout(const char* pszText) { printf("%s", pszText); }
void OsOutputDebugString(const char* pszText) { OutputDebugStringA(pszText); }
bool OsPathsIgnoreCase() { return true; }
namespace {
// A test's lead-byte range, when one is set; otherwise the system's code page decides.
std::atomic<bool> s_bLeadOverride{false};
std::atomic<uint8_t> s_bLeadLo{1}, s_bLeadHi{0};
}  // namespace

bool OsIsDbcsLeadByte(uint8_t b) {
    if (s_bLeadOverride.load()) return b >= s_bLeadLo.load() && b <= s_bLeadHi.load();
    return IsDBCSLeadByte(b) != FALSE;
}

void OsSetDbcsLeadByteRange(uint8_t bLo, uint8_t bHi) {
    s_bLeadLo = bLo;
    s_bLeadHi = bHi;
    s_bLeadOverride = bLo <= bHi;
}

namespace {
std::atomic<PFN_MONOTONIC_HOOK> s_pfnMonotonicHook{nullptr};
}

void OsSetMonotonicHook(PFN_MONOTONIC_HOOK pfnHook) { s_pfnMonotonicHook = pfnHook; }

uint64_t OsGetMonotonicMs() {
    if (const PFN_MONOTONIC_HOOK pfnHook = s_pfnMonotonicHook.load()) return pfnHook();
    return GetTickCount64();
}
