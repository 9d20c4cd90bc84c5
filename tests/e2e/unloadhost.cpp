// Two hosts in one program.
//
//   unloadhost --lib PATH --threads N ID...
//
// Keeps asking for paths on several threads while the library unloads under
// them, as an ordinary host does when it returns from main while a worker
// still asks (the unload then runs during the process's exit). Prints each
// id's first answer ("ID PATH" or "ID not found"), then "asking on N threads"
// once every thread has asked many times, and returns from main with the
// threads still asking and the library still loaded. Every answer a thread
// gets must be the first answer or 0 (the library has withdrawn its answers);
// anything else ends the process with exit code 3.
//
//   unloadhost --lib PATH --cycles N [--step] ID...
//
// A host that sees changed lists the only way it can: by unloading the
// library and loading it again. Each cycle prints "cycle K", loads the
// library, prints each id's answer as above, unloads it, and prints what the
// process holds of the system afterwards:
//   "resources K files=F maps=M handles=H bytes=B heap=P tls=T"
// (open files and mappings on Linux, handles and the lowest free thread-local
// slot on Windows, -1 where the system has no such count; bytes: mapped or
// committed memory; heap: bytes in use in the heaps). With --step it then
// waits for a line on standard input before the next cycle, so the driver
// can rewrite the lists in between.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <malloc.h>
#endif

#include "HalvexDll.h"
#include "platform/OsLibrary.h"
#include "platform/OsSystem.h"

namespace {
using PFN_GetPkgFullPath = int (*)(uint32_t, char*, uint32_t);

struct SAsked {
    uint32_t dwId;
    bool bFound;
    std::string strPath;
};

constexpr uint32_t CALLS_BEFORE_EXIT = 20000;  // per thread, so every thread is in its loop

int Usage() {
    fprintf(stderr, "usage: unloadhost --lib PATH --threads N ID...\n"
                    "       unloadhost --lib PATH --cycles N [--step] ID...\n");
    return 2;
}

struct SResources {
    long nFiles = -1;
    long nMaps = -1;
    long nHandles = -1;
    long long nBytes = -1;
    long long nHeap = -1;
    long nTls = -1;
};

#ifdef _WIN32
SResources CountResources() {
    SResources res;
    DWORD dwHandles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &dwHandles) && dwHandles) {
        res.nHandles = long(dwHandles);
    } else {
        // Wine answers 0: count the handle values in use instead. They are
        // handed out from the bottom of the table, so a long run of unused
        // values means the table's end.
        res.nHandles = 0;
        for (uintptr_t h = 4, nUnused = 0; nUnused < 4096; h += 4) {
            DWORD dwFlags = 0;
            if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &dwFlags)) {
                ++res.nHandles;
                nUnused = 0;
            } else {
                ++nUnused;
            }
        }
    }
    // Committed memory of every kind: the heap, views of sections, images.
    res.nBytes = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (const char* p = nullptr; VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi);) {
        if (mbi.State == MEM_COMMIT) res.nBytes += (long long)mbi.RegionSize;
        const char* pNext = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (pNext <= p) break;
        p = pNext;
    }
    // The lowest free thread-local slot: it rises with every slot a module
    // took and never gave back (a process has 1088).
    const DWORD dwTls = TlsAlloc();
    if (dwTls != TLS_OUT_OF_INDEXES) {
        res.nTls = long(dwTls);
        TlsFree(dwTls);
    }
    // The C run time keeps a heap of its own besides the process heap: every heap counts.
    HANDLE ahHeaps[64];
    const DWORD nHeaps = GetProcessHeaps(64, ahHeaps);
    res.nHeap = 0;
    for (DWORD i = 0; i < nHeaps && i < 64; ++i) {
        if (!HeapLock(ahHeaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(ahHeaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) res.nHeap += (long long)entry.cbData;
        HeapUnlock(ahHeaps[i]);
    }
    return res;
}
#else
SResources CountResources() {
    SResources res;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        res.nFiles = 0;
        while (const dirent* pEntry = readdir(pDir))
            if (pEntry->d_name[0] != '.') ++res.nFiles;
        --res.nFiles;  // the directory's own
        closedir(pDir);
    }
    if (FILE* pMaps = fopen("/proc/self/maps", "r")) {
        res.nMaps = 0;
        res.nBytes = 0;
        char szLine[4096];
        while (fgets(szLine, sizeof(szLine), pMaps)) {
            unsigned long long qStart = 0, qEnd = 0;
            if (sscanf(szLine, "%llx-%llx", &qStart, &qEnd) == 2) res.nBytes += (long long)(qEnd - qStart);
            if (strchr(szLine, '\n')) ++res.nMaps;
        }
        fclose(pMaps);
    }
    res.nHeap = (long long)mallinfo2().uordblks;
    return res;
}
#endif

#ifdef _WIN32
// The library imports advapi32, as hosts of its kind do themselves; this one
// would not, and the system would then unload advapi32 with the library and
// load it again with the next load: under wine its bookkeeping grew the heap
// by some hundreds of bytes a cycle, and the thread-local slot it gave back
// each time hid a slot the library kept (the count is the lowest free one).
// Importing it keeps it loaded, as in those hosts.
[[gnu::used]] void (*const s_pfnImportAdvapi32)() = reinterpret_cast<void (*)()>(&RegCloseKey);
#endif

// Loads, asks, unloads nCycles times; see the head of the file.
int RunCycles(const char* pszLib, unsigned nCycles, bool bStep, const std::vector<SAsked>& vecAsked) {
    for (unsigned nCycle = 1; nCycle <= nCycles; ++nCycle) {
        printf("cycle %u\n", nCycle);
        fflush(stdout);
        {
            CDynamicLibrary lib;
            if (!lib.Open(pszLib)) {
                fprintf(stderr, "unloadhost: cannot load %s: %s\n", pszLib, CDynamicLibrary::LastErrorText());
                return 2;
            }
            auto pfnGet = reinterpret_cast<PFN_GetPkgFullPath>(lib.GetSymbol("GetPkgFullPath"));
            if (!pfnGet) {
                fprintf(stderr, "unloadhost: no GetPkgFullPath in %s\n", pszLib);
                return 2;
            }
            for (const SAsked& asked : vecAsked) {
                char szBuf[1024];
                const bool bFound = pfnGet(asked.dwId, szBuf, sizeof(szBuf)) == 1;
                printf("%u %s\n", unsigned(asked.dwId), bFound ? szBuf : "not found");
            }
            fflush(stdout);
        }  // unloaded here
        const SResources res = CountResources();
        printf("resources %u files=%ld maps=%ld handles=%ld bytes=%lld heap=%lld tls=%ld\n", nCycle, res.nFiles,
               res.nMaps, res.nHandles, res.nBytes, res.nHeap, res.nTls);
        fflush(stdout);
        if (bStep && nCycle < nCycles) {
            char szLine[64];
            if (!fgets(szLine, sizeof(szLine), stdin)) return 0;  // the driver is done
        }
    }
    return 0;
}

void Ask(PFN_GetPkgFullPath pfnGet, const std::vector<SAsked>& vecAsked, std::atomic<uint32_t>& nCalls) {
    char szBuf[1024];
    for (size_t n = 0;; ++n) {
        const SAsked& asked = vecAsked[n % vecAsked.size()];
        const int nResult = pfnGet(asked.dwId, szBuf, sizeof(szBuf));
        if (nResult == 1 && (!asked.bFound || asked.strPath != szBuf)) {
            // The process may be exiting: no stdio, which exit is tearing down.
            static const char s_szMessage[] = "unloadhost: an answer that is neither the first one nor 0\n";
            fwrite(s_szMessage, 1, sizeof(s_szMessage) - 1, stderr);
            _Exit(3);
        }
        nCalls.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

int main(int argc, char** argv) {
    const char* pszLib = nullptr;
    unsigned nThreads = 0;
    unsigned nCycles = 0;
    bool bStep = false;
    // Leaked on purpose, as everything the threads use: they outlive main.
    std::vector<SAsked>& vecAsked = *new std::vector<SAsked>;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--lib") && i + 1 < argc)
            pszLib = argv[++i];
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            nThreads = unsigned(strtoul(argv[++i], nullptr, 10));
        else if (!strcmp(argv[i], "--cycles") && i + 1 < argc)
            nCycles = unsigned(strtoul(argv[++i], nullptr, 10));
        else if (!strcmp(argv[i], "--step"))
            bStep = true;
        else
            vecAsked.push_back({uint32_t(strtoul(argv[i], nullptr, 10)), false, std::string()});
    }
    if (!pszLib || vecAsked.empty() || (nThreads == 0) == (nCycles == 0)) return Usage();
    if (nCycles) return RunCycles(pszLib, nCycles, bStep, vecAsked);

    // Never closed: the unload must come from the process's exit.
    auto* pLib = new CDynamicLibrary;
    if (!pLib->Open(pszLib)) {
        fprintf(stderr, "unloadhost: cannot load %s: %s\n", pszLib, CDynamicLibrary::LastErrorText());
        return 2;
    }
    auto pfnGet = reinterpret_cast<PFN_GetPkgFullPath>(pLib->GetSymbol("GetPkgFullPath"));
    if (!pfnGet) {
        fprintf(stderr, "unloadhost: no GetPkgFullPath in %s\n", pszLib);
        return 2;
    }
    for (SAsked& asked : vecAsked) {
        char szBuf[1024];
        asked.bFound = pfnGet(asked.dwId, szBuf, sizeof(szBuf)) == 1;
        if (asked.bFound) asked.strPath = szBuf;
        printf("%u %s\n", unsigned(asked.dwId), asked.bFound ? szBuf : "not found");
    }

    auto* pCalls = new std::vector<std::atomic<uint32_t>>(nThreads);
    for (unsigned i = 0; i < nThreads; ++i)
        std::thread(Ask, pfnGet, std::cref(vecAsked), std::ref((*pCalls)[i])).detach();
    for (unsigned i = 0; i < nThreads; ++i)
        while ((*pCalls)[i].load(std::memory_order_relaxed) < CALLS_BEFORE_EXIT) OsSleep(1);
    printf("asking on %u threads\n", nThreads);
    fflush(stdout);
    return 0;  // exit runs the library's unload while the threads ask
}
