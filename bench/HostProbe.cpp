// One sample of what a host feels, in a process of its own (started by the
// fresh-process benchmark, HostBench.cpp):
//
//   halvex_hostprobe load LIBRARY ID    loads the library, asks for ID once,
//                                       then unloads it
//   halvex_hostprobe floor FILE...      reads each file whole and checks its
//                                       CRC with zlib
//   halvex_hostprobe copyfloor FILE... -- COPY...
//                                       the same, and writes each COPY's file
//                                       (the first ones, in order) to a new
//                                       file beside it that then takes the
//                                       copy's name, as the load writes its
//                                       working copies
//   halvex_hostprobe fastfloor FILE... [-- COPY...]
//                                       the same work the fastest way this
//                                       machine knows: each file mapped and
//                                       its CRC checked by ISA-L, each copy
//                                       made by the kernel (copy_file_range)
//
// Prints one line on standard output:
//   "ok <wall_ns> <user_ns> <sys_ns> <minflt> <majflt> <unload_ns>
//       <anon_kb> <hwm_kb> <answer> <largest_alloc_b> <largest_map_b>"
// where the first five cover the load up to its first answer (or the floor's
// work), from this process's own clock and getrusage; anon_kb is the growth of
// the anonymous memory the process holds (RssAnon) from before the load to
// its first answer, and hwm_kb how far the peak of its resident memory
// (VmHWM) then stands above what the process held before; the answer is the
// path given for ID ("-" for none and for the floors). The last two, in
// bytes, are the largest single heap block (malloc, calloc, realloc, the
// aligned forms) and the largest single mapping (mmap) anyone in the process
// asked for over the same span (BlockWatch.h; -1 where the build cannot see
// them). They come last so that a reader of the fields before is unchanged;
// the answer may hold spaces, so they are read from the line's end. The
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

#include "BlockWatch.h"
#include "ListFloor.h"

namespace {
using PFN_GetPkgFullPath = int (*)(uint32_t, char*, uint32_t);

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t TimevalNs(const timeval& tv) { return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000; }

// One figure of /proc/self/status in KiB ("RssAnon", "VmHWM", "VmRSS"); -1
// when it is missing. Read with plain calls: a stream would take heap memory
// that then counts as the load's.
long StatusKb(const char* pszName) {
    char ach[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, ach, sizeof(ach) - 1);
    close(fd);
    if (n <= 0) return -1;
    ach[n] = 0;
    const size_t nName = strlen(pszName);
    for (const char* p = ach; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : p)
        if (!strncmp(p, pszName, nName) && p[nName] == ':') return strtol(p + nName + 1, nullptr, 10);
    return -1;
}

struct SSample {
    int64_t nWall;
    rusage usage;
    long nAnonKb, nHwmKb, nRssKb;
};

SSample Take() {
    SSample s{NowNs(), {}, StatusKb("RssAnon"), StatusKb("VmHWM"), StatusKb("VmRSS")};
    getrusage(RUSAGE_SELF, &s.usage);
    return s;
}

// Taken first, so the watch covers nothing of its own; Finish stops it.
SSample Start() {
    const SSample s = Take();
    StartBlockWatch();
    return s;
}

SSample Finish() {
    StopBlockWatch();
    return Take();
}

void Report(FILE* pOut, const SSample& a, const SSample& b, int64_t nUnloadNs, const char* pszAnswer) {
    fprintf(pOut, "ok %lld %lld %lld %ld %ld %lld %ld %ld %s %lld %lld\n", (long long)(b.nWall - a.nWall),
            (long long)(TimevalNs(b.usage.ru_utime) - TimevalNs(a.usage.ru_utime)),
            (long long)(TimevalNs(b.usage.ru_stime) - TimevalNs(a.usage.ru_stime)),
            b.usage.ru_minflt - a.usage.ru_minflt, b.usage.ru_majflt - a.usage.ru_majflt, (long long)nUnloadNs,
            b.nAnonKb - a.nAnonKb, b.nHwmKb - a.nRssKb, pszAnswer, LargestHeapBlock(), LargestMapping());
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

    const SSample before = Start();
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
    const SSample after = Finish();
    fflush(stdout);
    const int64_t nUnload0 = NowNs();
    dlclose(pLib);
    const int64_t nUnloadNs = NowNs() - nUnload0;
    Report(pOut, before, after, nUnloadNs, nFound == 1 && szPath[0] ? szPath : "-");
    return 0;
}

using PFN_CheckFile = bool (*)(const std::string&, const char*);

// ppszFiles[0..nFiles) read and checked by pfnCheck; the first nCopies of
// them also copied to the names in ppszCopies.
int Floor(PFN_CheckFile pfnCheck, int nFiles, char** ppszFiles, int nCopies, char** ppszCopies) {
    const SSample before = Start();
    for (int i = 0; i < nFiles; ++i)
        if (!pfnCheck(ppszFiles[i], i < nCopies ? ppszCopies[i] : nullptr)) {
            fprintf(stderr, "halvex_hostprobe: %s: unreadable, its CRC does not match or its copy failed\n",
                    ppszFiles[i]);
            return 1;
        }
    const SSample after = Finish();
    Report(stdout, before, after, 0, "-");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "load")) return Load(argv[2], uint32_t(strtoul(argv[3], nullptr, 10)));
    if (argc >= 3 && !strcmp(argv[1], "floor")) return Floor(ReadAndZlibCheckFile, argc - 2, argv + 2, 0, nullptr);
    const bool bCopy = argc >= 3 && !strcmp(argv[1], "copyfloor");
    if (bCopy || (argc >= 3 && !strcmp(argv[1], "fastfloor"))) {
        int nFiles = 0;
        while (2 + nFiles < argc && strcmp(argv[2 + nFiles], "--")) ++nFiles;
        const int nCopies = 2 + nFiles < argc ? argc - 3 - nFiles : 0;
        if (nFiles > 0 && nCopies <= nFiles)
            return Floor(bCopy ? ReadAndZlibCheckFile : MapAndIsalCheckFile, nFiles, argv + 2, nCopies,
                         argv + 3 + nFiles);
    }
    fprintf(stderr,
            "usage: halvex_hostprobe load LIBRARY ID | floor FILE... | copyfloor FILE... -- COPY... |"
            " fastfloor FILE... [-- COPY...]\n");
    return 2;
}
