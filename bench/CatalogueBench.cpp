// Lookups in a catalogue of 100k records, against the floor of a bare map
// lookup and path copy under a mutex, how two threads asking together fare
// against one, and the memory a catalogue record takes.
//
// The ratios are measured within one run, in alternating blocks, so that
// the machine's noise falls on both sides alike: BM_LookupAgainstFloor
// reports ratio = GetPkgFullPath processor time / the floor's (goal at most
// 1.0), BM_LookupTwoThreads reports speedup = two threads' throughput / one
// thread's (goal at least 1.8). Each comes twice: "published", as
// GetPkgFullPath answers, and "locked_catalogue", the lookup under the
// catalogue's lock it used before. Run with --benchmark_repetitions and read
// the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ListEncoder.h"
#include "catalogue/packagelist.h"
#include "module/HalvexCode.h"

namespace {
constexpr uint32_t RECORDS = 100000;

std::string PathOf(uint32_t dwId) { return "D:\\Games\\Packages\\Package" + std::to_string(dwId) + "\\game.exe"; }

// A record as the merge leaves it: names, executables, a package path and
// the default virtual-disk path, and a few extension texts.
SPackageInfo Record(uint32_t dwId) {
    SPackageInfo info;
    info.PkgId = dwId;
    SetText(info.PkgName, sizeof(info.PkgName), "Package " + std::to_string(dwId));
    SetText(info.MainExe, sizeof(info.MainExe), "game.exe");
    SetText(info.RunExe, sizeof(info.RunExe), "launcher.exe");
    SetText(info.PkgIDCClass, sizeof(info.PkgIDCClass), "Class");
    const std::string strPath = PathOf(dwId);
    info.PkgPath.AssignText(strPath.data(), strPath.size());
    info.LargeUrl.AssignText("http://img/large.png", 20);
    info.MenuMainExe = "game.exe";
    return info;
}

void FillGlobalCatalogue() {
    static bool s_bFilled = false;
    if (s_bFilled) return;
    ReleasePkgList();
    for (uint32_t id = 0; id < RECORDS; ++id) GetPkgList()->AddInfo(Record(id));
    PublishPkgAnswers();
    s_bFilled = true;
}

void BM_GetPkgFullPath(benchmark::State& state) {
    if (state.thread_index() == 0) FillGlobalCatalogue();
    char szBuf[260];
    uint32_t dwId = uint32_t(state.thread_index()) * 7919;
    for (auto _ : state) {
        dwId = (dwId + 48271) % RECORDS;
        benchmark::DoNotOptimize(GetPkgFullPath(dwId, szBuf, sizeof(szBuf)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPkgFullPath)->Threads(1)->Threads(2)->UseRealTime();

// What GetPkgFullPath did before it took only the path under the lock: a
// copy of the whole record out of the catalogue, then the choice on the copy.
void BM_FindInfoWholeRecord(benchmark::State& state) {
    if (state.thread_index() == 0) FillGlobalCatalogue();
    char szBuf[260];
    uint32_t dwId = uint32_t(state.thread_index()) * 7919;
    for (auto _ : state) {
        dwId = (dwId + 48271) % RECORDS;
        SPackageInfo info;
        info.PkgId = dwId;
        if (GetPkgList()->FindInfo(info) && info.PkgType != -1) {
            const std::string strPath = FieldToText(info.VDiskPath.GetLength() > 1 ? info.VDiskPath : info.PkgPath);
            memcpy(szBuf, strPath.c_str(), strPath.size() + 1);
        }
        benchmark::DoNotOptimize(szBuf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindInfoWholeRecord)->Threads(1)->Threads(2)->UseRealTime();

// The floor: one lookup in a bare map of paths and a copy of the path out,
// under a mutex as any map shared between threads needs.
struct SFloorMap {
    std::mutex mutex;
    std::map<uint32_t, std::string> map;
    SFloorMap() {
        for (uint32_t id = 0; id < RECORDS; ++id) map[id] = PathOf(id);
    }
    int Find(uint32_t dwId, char* pszBuf) {
        std::string strPath;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = map.find(dwId);
            if (it == map.end()) return 0;
            strPath = it->second;
        }
        memcpy(pszBuf, strPath.c_str(), strPath.size() + 1);
        return 1;
    }
};

SFloorMap& FloorMap() {
    static SFloorMap s_floor;
    return s_floor;
}

void BM_FloorMapFindCopy(benchmark::State& state) {
    if (state.thread_index() == 0) FloorMap();
    char szBuf[260];
    uint32_t dwId = uint32_t(state.thread_index()) * 7919;
    for (auto _ : state) {
        dwId = (dwId + 48271) % RECORDS;
        benchmark::DoNotOptimize(FloorMap().Find(dwId, szBuf));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorMapFindCopy)->Threads(1)->Threads(2)->UseRealTime();

constexpr uint32_t BLOCK = 200000;  // lookups per timed block

// This thread's processor time in seconds: on a shared machine a block's wall
// time depends on who else runs; its processor time does not.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// nLookups lookups through fn, starting at dwStart; the processor time they took.
template <class TFn>
double TimeBlock(uint32_t dwStart, TFn fn, uint32_t nLookups = BLOCK) {
    char szBuf[260];
    uint32_t dwId = dwStart;
    const double dStart = ThreadSeconds();
    for (uint32_t n = 0; n < nLookups; ++n) {
        dwId = (dwId + 48271) % RECORDS;
        benchmark::DoNotOptimize(fn(dwId, szBuf));
        benchmark::ClobberMemory();
    }
    return ThreadSeconds() - dStart;
}

using PFN_LOOKUP = int (*)(uint32_t, char*);
int Lookup(uint32_t dwId, char* pszBuf) { return GetPkgFullPath(dwId, pszBuf, 260); }
int FloorLookup(uint32_t dwId, char* pszBuf) { return FloorMap().Find(dwId, pszBuf); }
// How GetPkgFullPath answered before it read published answers: the path
// taken out of the catalogue under its lock.
int LockedCatalogueLookup(uint32_t dwId, char* pszBuf) {
    std::string strPath;
    if (!GetPkgList()->FindPath(dwId, strPath)) return 0;
    memcpy(pszBuf, strPath.c_str(), strPath.size() + 1);
    return 1;
}

void BM_LookupAgainstFloor(benchmark::State& state, PFN_LOOKUP pfnLookup) {
    FillGlobalCatalogue();
    FloorMap();
    double dLookup = 0, dFloor = 0;
    for (auto _ : state) {
        dLookup += TimeBlock(0, pfnLookup);
        dFloor += TimeBlock(0, FloorLookup);
    }
    const double dCount = double(state.iterations()) * BLOCK;
    state.counters["ns_lookup"] = dLookup / dCount * 1e9;
    state.counters["ns_floor"] = dFloor / dCount * 1e9;
    state.counters["ratio"] = dLookup / dFloor;
}
BENCHMARK_CAPTURE(BM_LookupAgainstFloor, published, Lookup)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupAgainstFloor, locked_catalogue, LockedCatalogueLookup)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Each thread on a processor of its own for the whole block: a lone thread
// that the scheduler moves between processors leaves its cache behind, which
// the two threads, one on each, never do.
void PinToCpu(int nCpu) {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
#else
    (void)nCpu;
#endif
}

double MedianOf(std::vector<double> vec) {
    std::sort(vec.begin(), vec.end());
    return vec.empty() ? 0 : vec[vec.size() / 2];
}

// Two threads asking together against one alone. "speedup" is wall-clock
// throughput, the goal's measure, and needs two otherwise idle cores;
// "speedup_cpu" compares processor time per lookup, so it shows what two
// threads cost each other (a shared lock or counter) even on a busy machine.
// Each iteration times one thread and then two, or two and then one (the
// order alternates, as the first run warms the caches for the second); every
// run is a new thread, and a block lasts tens of milliseconds, long against a
// thread's start and a time slice. The counters are medians of the
// iterations' ratios: on a virtual machine a whole block now and then runs
// at half speed.
void BM_LookupTwoThreads(benchmark::State& state, PFN_LOOKUP pfnLookup, uint32_t nLookups) {
    FillGlobalCatalogue();
    using Clock = std::chrono::steady_clock;
    // Runs nThreads threads of nLookups lookups each, started together; the
    // wall time from the earliest start to the latest end, and the largest
    // processor time of one thread.
    auto fnRun = [&](int nThreads, double& dWall, double& dCpu) {
        std::atomic<int> nReady{0};
        Clock::time_point atStart[2], atEnd[2];
        double adCpu[2] = {0, 0};
        std::thread threads[2];
        for (int i = 0; i < nThreads; ++i)
            threads[i] = std::thread([&, i] {
                PinToCpu(i);
                ++nReady;
                while (nReady.load() < nThreads) {
                }
                atStart[i] = Clock::now();
                adCpu[i] = TimeBlock(uint32_t(i) * 7919, pfnLookup, nLookups);
                atEnd[i] = Clock::now();
            });
        for (int i = 0; i < nThreads; ++i) threads[i].join();
        const auto tStart = nThreads == 2 ? std::min(atStart[0], atStart[1]) : atStart[0];
        const auto tEnd = nThreads == 2 ? std::max(atEnd[0], atEnd[1]) : atEnd[0];
        dWall = std::chrono::duration<double>(tEnd - tStart).count();
        dCpu = std::max(adCpu[0], adCpu[1]);
    };
    std::vector<double> vecSpeedup, vecSpeedupCpu;
    for (auto _ : state) {
        double dOneWall = 0, dOneCpu = 0, dTwoWall = 0, dTwoCpu = 0;
        if (vecSpeedup.size() % 2 == 0) {
            fnRun(1, dOneWall, dOneCpu);
            fnRun(2, dTwoWall, dTwoCpu);
        } else {
            fnRun(2, dTwoWall, dTwoCpu);
            fnRun(1, dOneWall, dOneCpu);
        }
        vecSpeedup.push_back(2 * dOneWall / dTwoWall);
        vecSpeedupCpu.push_back(2 * dOneCpu / dTwoCpu);
    }
    state.counters["speedup"] = MedianOf(vecSpeedup);  // goal: at least 1.8
    state.counters["speedup_cpu"] = MedianOf(vecSpeedupCpu);
}
BENCHMARK_CAPTURE(BM_LookupTwoThreads, published, Lookup, 5 * BLOCK)->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupTwoThreads, locked_catalogue, LockedCatalogueLookup, BLOCK / 4)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

#if defined(__GLIBC__)
// Memory taken per catalogue record: the map node and the record in the
// catalogue's arena, and the heap buffers of its byte fields and texts.
void BM_CatalogueBytesPerRecord(benchmark::State& state) {
    double dBytesPerRecord = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t nBefore = mallinfo2().uordblks;
        auto* pList = new CPackageList;
        for (uint32_t id = 0; id < RECORDS; ++id) pList->AddInfo(Record(id));
        const size_t nAfter = mallinfo2().uordblks + pList->GetArenaBytes();
        dBytesPerRecord = double(nAfter - nBefore) / RECORDS;
        delete pList;
    }
    state.counters["bytes_per_record"] = dBytesPerRecord;
    state.counters["sizeof_SPackageInfo"] = double(sizeof(SPackageInfo));
}
BENCHMARK(BM_CatalogueBytesPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
}  // namespace
