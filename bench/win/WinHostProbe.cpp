// The memory a Windows host pays for the library, one sample per process:
//
//   halvex_winprobe DLL ID
//
// loads the library as a host does (its load finds the running client view
// and loads its lists), asks for ID once, and prints
//   "ok <private_kb> <peak_private_kb> <ws_kb> <peak_ws_kb> <answer>"
// where private_kb is the growth of the process's private bytes from before
// the load to the first answer, and peak_private_kb how far their peak then
// stands above what the process held before; ws_kb and peak_ws_kb the same
// for its working set (its resident memory). Wine keeps no private bytes of
// its own count (it reports swap there): read the working set under wine. Exit 0 on success, 1 with a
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
    const auto Kb = [](SIZE_T nAfter, SIZE_T nBefore) { return long((int64_t(nAfter) - int64_t(nBefore)) / 1024); };
    printf("ok %ld %ld %ld %ld %s\n", Kb(after.PrivateUsage, before.PrivateUsage),
           Kb(after.PeakPagefileUsage, before.PrivateUsage), Kb(after.WorkingSetSize, before.WorkingSetSize),
           Kb(after.PeakWorkingSetSize, before.WorkingSetSize), nFound == 1 && szPath[0] ? szPath : "-");
    fflush(stdout);
    FreeLibrary(hLib);
    return 0;
}
