// The memory a Windows host pays for the library, one sample per process:
//
//   halvex_winprobe DLL ID
//
// loads the library as a host does (its load finds the running client view
// and loads its lists), asks for ID once, and prints
//   "ok <private_kb> <peak_private_kb> <answer>"
// where private_kb is the growth of the process's private bytes from before
// the load to the first answer, and peak_private_kb how far their peak then
// stands above what the process held before. Exit 0 on success, 1 with a
// message on standard error otherwise. Built for the i686 and x86-64
// Windows targets by hand (see docs/Performance.md) and run under wine.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
using PFN_GetPkgFullPath = int (*)(uint32_t, char*, uint32_t);

bool Counters(PROCESS_MEMORY_COUNTERS_EX& pmc) {
    pmc = {};
    pmc.cb = sizeof(pmc);
    return GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: halvex_winprobe DLL ID\n");
        return 2;
    }
    PROCESS_MEMORY_COUNTERS_EX before, after;
    if (!Counters(before)) {
        fprintf(stderr, "halvex_winprobe: no memory counters (error %lu)\n", GetLastError());
        return 1;
    }
    HMODULE hLib = LoadLibraryA(argv[1]);
    if (!hLib) {
        fprintf(stderr, "halvex_winprobe: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    auto pfnGet = reinterpret_cast<PFN_GetPkgFullPath>(reinterpret_cast<void*>(GetProcAddress(hLib, "GetPkgFullPath")));
    if (!pfnGet) {
        fprintf(stderr, "halvex_winprobe: no GetPkgFullPath in %s\n", argv[1]);
        return 1;
    }
    char szPath[1024] = {};
    const int nFound = pfnGet(uint32_t(strtoul(argv[2], nullptr, 10)), szPath, sizeof(szPath));
    if (!Counters(after)) return 1;
    printf("ok %ld %ld %s\n", long((int64_t(after.PrivateUsage) - int64_t(before.PrivateUsage)) / 1024),
           long((int64_t(after.PeakPagefileUsage) - int64_t(before.PrivateUsage)) / 1024),
           nFound == 1 && szPath[0] ? szPath : "-");
    fflush(stdout);
    FreeLibrary(hLib);
    return 0;
}
