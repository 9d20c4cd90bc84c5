// A host that keeps asking for paths on several threads while the library
// unloads under them, as an ordinary host does when it returns from main
// while a worker still asks (the unload then runs during the process's exit).
//
//   unloadhost --lib PATH --threads N ID...
//
// Prints each id's first answer ("ID PATH" or "ID not found"), then
// "asking on N threads" once every thread has asked many times, and returns
// from main with the threads still asking and the library still loaded.
// Every answer a thread gets must be the first answer or 0 (the library has
// withdrawn its answers); anything else ends the process with exit code 3.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
    fprintf(stderr, "usage: unloadhost --lib PATH --threads N ID...\n");
    return 2;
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
    // Leaked on purpose, as everything the threads use: they outlive main.
    std::vector<SAsked>& vecAsked = *new std::vector<SAsked>;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--lib") && i + 1 < argc)
            pszLib = argv[++i];
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            nThreads = unsigned(strtoul(argv[++i], nullptr, 10));
        else
            vecAsked.push_back({uint32_t(strtoul(argv[i], nullptr, 10)), false, std::string()});
    }
    if (!pszLib || nThreads == 0 || vecAsked.empty()) return Usage();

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
