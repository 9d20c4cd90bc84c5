// One sample of what a host feels, in a process of its own (started by the
// fresh-process benchmark, HostBench.cpp):
//
//   halvex_hostprobe load LIBRARY ID    loads the library, asks for ID once,
//                                       then unloads it
//   halvex_hostprobe floor FILE...      reads each file whole and checks its
//                                       CRC with zlib
//
// Prints one line on standard output:
//   "ok <wall_ns> <user_ns> <sys_ns> <minflt> <majflt> <unload_ns> <answer>"
// where the first five cover the load up to its first answer (or the floor's
// reading and checking), from this process's own clock and getrusage, and
// the answer is the path given for ID ("-" for none and for the floor). The
// library's log lines, which it writes to standard output, go to /dev/null.
// Exit 0 on success; 1 with a message on standard error otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ListFloor.h"

namespace {
using PFN_GetPkgFullPath = int (*)(uint32_t, char*, uint32_t);

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t TimevalNs(const timeval& tv) { return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000; }

struct SSample {
    int64_t nWall;
    rusage usage;
};

SSample Take() {
    SSample s{NowNs(), {}};
    getrusage(RUSAGE_SELF, &s.usage);
    return s;
}

void Report(FILE* pOut, const SSample& a, const SSample& b, int64_t nUnloadNs, const char* pszAnswer) {
    fprintf(pOut, "ok %lld %lld %lld %ld %ld %lld %s\n", (long long)(b.nWall - a.nWall),
            (long long)(TimevalNs(b.usage.ru_utime) - TimevalNs(a.usage.ru_utime)),
            (long long)(TimevalNs(b.usage.ru_stime) - TimevalNs(a.usage.ru_stime)),
            b.usage.ru_minflt - a.usage.ru_minflt, b.usage.ru_majflt - a.usage.ru_majflt, (long long)nUnloadNs,
            pszAnswer);
    fflush(pOut);
}

int Load(const char* pszLib, uint32_t dwId) {
    // Standard output stays ours; the library's lines go nowhere.
    fflush(stdout);
    const int fdOut = dup(STDOUT_FILENO);
    const int fdNull = open("/dev/null", O_WRONLY);
    if (fdOut < 0 || fdNull < 0 || dup2(fdNull, STDOUT_FILENO) < 0) {
        fprintf(stderr, "halvex_hostprobe: cannot set standard output aside: %s\n", strerror(errno));
        return 1;
    }
    close(fdNull);
    FILE* pOut = fdopen(fdOut, "w");
    if (!pOut) return 1;

    const SSample before = Take();
    void* pLib = dlopen(pszLib, RTLD_NOW | RTLD_LOCAL);
    if (!pLib) {
        fprintf(stderr, "halvex_hostprobe: cannot load %s: %s\n", pszLib, dlerror());
        return 1;
    }
    auto pfnGet = reinterpret_cast<PFN_GetPkgFullPath>(dlsym(pLib, "GetPkgFullPath"));
    if (!pfnGet) {
        fprintf(stderr, "halvex_hostprobe: no GetPkgFullPath in %s\n", pszLib);
        return 1;
    }
    char szPath[1024] = {};
    const int nFound = pfnGet(dwId, szPath, sizeof(szPath));
    const SSample after = Take();
    fflush(stdout);
    const int64_t nUnload0 = NowNs();
    dlclose(pLib);
    const int64_t nUnloadNs = NowNs() - nUnload0;
    Report(pOut, before, after, nUnloadNs, nFound == 1 && szPath[0] ? szPath : "-");
    return 0;
}

int Floor(int nFiles, char** ppszFiles) {
    const SSample before = Take();
    for (int i = 0; i < nFiles; ++i)
        if (!ReadAndZlibCheckFile(ppszFiles[i])) {
            fprintf(stderr, "halvex_hostprobe: %s: unreadable or its CRC does not match\n", ppszFiles[i]);
            return 1;
        }
    const SSample after = Take();
    Report(stdout, before, after, 0, "-");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "load")) return Load(argv[2], uint32_t(strtoul(argv[3], nullptr, 10)));
    if (argc >= 3 && !strcmp(argv[1], "floor")) return Floor(argc - 2, argv + 2);
    fprintf(stderr, "usage: halvex_hostprobe load LIBRARY ID | floor FILE...\n");
    return 2;
}
