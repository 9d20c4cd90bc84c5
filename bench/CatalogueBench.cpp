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
// catalogue's lock it used before. BM_LookupTwoThreadsAgainstBare holds the
// two-thread gain against the machine's own, a bare table's in the same run
// (goals: gain_ratio at least 0.9 at 100k records, gain at least 1.8 at 10k).
// Run with --benchmark_repetitions and read the medians.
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

// The module's catalogue holding nRecords records, ids 0 to nRecords - 1,
// and its answers published; filled again only when the count changes.
void FillGlobalCatalogue(uint32_t nRecords = RECORDS) {
    static uint32_t s_nFilled = 0;
    if (s_nFilled == nRecords) return;
    ReleasePkgList();
    for (uint32_t id = 0; id < nRecords; ++id) GetPkgList()->AddInfo(Record(id));
    PublishPkgAnswers();
    s_nFilled = nRecords;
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

// nLookups lookups through fn of ids below nRecords, starting at dwStart;
// the processor time they took.
template <class TFn>
double TimeBlock(uint32_t dwStart, TFn fn, uint32_t nLookups = BLOCK, uint32_t nRecords = RECORDS) {
    char szBuf[260];
    uint32_t dwId = dwStart;
    const double dStart = ThreadSeconds();
    for (uint32_t n = 0; n < nLookups; ++n) {
        dwId = (dwId + 48271) % nRecords;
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

// Runs nThreads (1 or 2) threads of nLookups lookups each through pfnLookup,
// ids below nRecords, started together, each pinned to its own processor (a
// lone thread to nLoneCpu); the wall time from the earliest start to the
// latest end, and the largest processor time of one thread.
void RunLookupThreads(int nThreads, PFN_LOOKUP pfnLookup, uint32_t nLookups, uint32_t nRecords, int nLoneCpu,
                      double& dWall, double& dCpu) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> nReady{0};
    Clock::time_point atStart[2], atEnd[2];
    double adCpu[2] = {0, 0};
    std::thread threads[2];
    for (int i = 0; i < nThreads; ++i)
        threads[i] = std::thread([&, i] {
            PinToCpu(nThreads == 1 ? nLoneCpu : i);
            ++nReady;
            while (nReady.load() < nThreads) {
            }
            atStart[i] = Clock::now();
            adCpu[i] = TimeBlock(uint32_t(i) * 7919 % nRecords, pfnLookup, nLookups, nRecords);
            atEnd[i] = Clock::now();
        });
    for (int i = 0; i < nThreads; ++i) threads[i].join();
    const auto tStart = nThreads == 2 ? std::min(atStart[0], atStart[1]) : atStart[0];
    const auto tEnd = nThreads == 2 ? std::max(atEnd[0], atEnd[1]) : atEnd[0];
    dWall = std::chrono::duration<double>(tEnd - tStart).count();
    dCpu = std::max(adCpu[0], adCpu[1]);
}

// What two threads gain over one: throughput in wall time and in processor
// time. One then two, or two then one when bTwoFirst (the first run warms
// the caches for the second). The lone thread runs on processor nLoneCpu:
// callers alternate it, as a virtual machine's processors are not equally
// busy with the host's and other tenants' work, and a lone thread kept on
// one of them would measure that one.
struct SGain {
    double dWall = 0, dCpu = 0;
    double dOneWall = 0;  // the lone thread's wall time
};
SGain MeasureGain(PFN_LOOKUP pfnLookup, uint32_t nLookups, uint32_t nRecords, bool bTwoFirst, int nLoneCpu) {
    double dOneWall = 0, dOneCpu = 0, dTwoWall = 0, dTwoCpu = 0;
    if (bTwoFirst) RunLookupThreads(2, pfnLookup, nLookups, nRecords, 0, dTwoWall, dTwoCpu);
    RunLookupThreads(1, pfnLookup, nLookups, nRecords, nLoneCpu, dOneWall, dOneCpu);
    if (!bTwoFirst) RunLookupThreads(2, pfnLookup, nLookups, nRecords, 0, dTwoWall, dTwoCpu);
    return {2 * dOneWall / dTwoWall, 2 * dOneCpu / dTwoCpu, dOneWall};
}

// Two threads asking together against one alone. "speedup" is wall-clock
// throughput, the goal's measure, and needs two otherwise idle cores;
// "speedup_cpu" compares processor time per lookup, so it shows what two
// threads cost each other (a shared lock or counter) even on a busy machine.
// Each iteration times one thread and then two, or two and then one (the
// order alternates); every run is a new thread, and a block lasts tens of
// milliseconds, long against a thread's start and a time slice. The counters
// are medians of the iterations' ratios: on a virtual machine a whole block
// now and then runs at half speed.
void BM_LookupTwoThreads(benchmark::State& state, PFN_LOOKUP pfnLookup, uint32_t nLookups) {
    FillGlobalCatalogue();
    std::vector<double> vecSpeedup, vecSpeedupCpu;
    for (auto _ : state) {
        const size_t n = vecSpeedup.size();
        const SGain gain = MeasureGain(pfnLookup, nLookups, RECORDS, n % 2 != 0, int(n / 2 % 2));
        vecSpeedup.push_back(gain.dWall);
        vecSpeedupCpu.push_back(gain.dCpu);
    }
    state.counters["speedup"] = MedianOf(vecSpeedup);  // goal: at least 1.8
    state.counters["speedup_cpu"] = MedianOf(vecSpeedupCpu);
}
BENCHMARK_CAPTURE(BM_LookupTwoThreads, published, Lookup, 5 * BLOCK)->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupTwoThreads, locked_catalogue, LockedCatalogueLookup, BLOCK / 4)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// The floor for two threads: a bare open-addressing table of the same ids
// and paths, read without any count or lock. The layout of the published
// answers (slots of id, mark, offset and length into one block of texts, a
// power of two of them at most half full, homes by Fibonacci hashing) and the
// copy out with its terminator as GetPkgFullPath makes them, so that the
// difference is the lookup's own protocol. What two threads gain on it is what the machine gives (two cores
// sharing a cache and memory), against which the library's gain is judged.
class CBareTable {
public:
    explicit CBareTable(uint32_t nRecords) {
        unsigned nBits = 4;
        while ((size_t(1) << nBits) < size_t(nRecords) * 2) ++nBits;
        m_vecSlots.assign(size_t(1) << nBits, SSlot{0, 0, 0, 0});
        m_dwMask = uint32_t(m_vecSlots.size() - 1);
        m_nShift = 32 - nBits;
        for (uint32_t id = 0; id < nRecords; ++id) {
            const std::string strPath = PathOf(id);
            uint32_t i = Home(id);
            while (m_vecSlots[i].dwUsed) i = (i + 1) & m_dwMask;
            m_vecSlots[i] = SSlot{id, 1, uint32_t(m_strText.size()), uint32_t(strPath.size())};
            m_strText += strPath;
        }
    }
    int Find(uint32_t dwId, char* pszBuf, uint32_t dwBufLen) const {
        for (uint32_t i = Home(dwId);; i = (i + 1) & m_dwMask) {
            const SSlot& slot = m_vecSlots[i];
            if (!slot.dwUsed) return 0;
            if (slot.dwId != dwId) continue;
            if (slot.dwLength >= dwBufLen) return 0;
            memcpy(pszBuf, m_strText.data() + slot.dwOffset, slot.dwLength);
            pszBuf[slot.dwLength] = 0;
            return 1;
        }
    }

private:
    struct SSlot {
        uint32_t dwId, dwUsed, dwOffset, dwLength;
    };
    uint32_t Home(uint32_t dwId) const { return (dwId * 0x9E3779B1u) >> m_nShift; }
    std::vector<SSlot> m_vecSlots;
    uint32_t m_dwMask = 0;
    unsigned m_nShift = 0;
    std::string m_strText;
};

const CBareTable* g_pBareTable = nullptr;
int BareLookup(uint32_t dwId, char* pszBuf) {
    // Unknown to the compiler, as a host's is to GetPkgFullPath: a known bound
    // turns the copy into an inline string move, slower than the library's.
    uint32_t dwBufLen = 260;
    benchmark::DoNotOptimize(dwBufLen);
    return g_pBareTable->Find(dwId, pszBuf, dwBufLen);
}

// GetPkgFullPath's two-thread gain against the bare table's, measured in the
// same iterations over the same ids: each iteration measures both gains, in
// alternating order, one thread then two or two then one. Counters (medians
// of the iterations): gain and gain_bare (two threads' wall-clock throughput
// over one thread's), gain_ratio = gain / gain_bare (goal at least 0.9 at 100k
// records), gain_cpu, gain_bare_cpu and gain_ratio_cpu (the same in
// processor time: what two threads cost each other, which other work on a
// busy machine moves far less than the wall-clock gains), and
// mlps and mlps_bare, a lone thread's millions of lookups a second.
void BM_LookupTwoThreadsAgainstBare(benchmark::State& state) {
    const auto nRecords = uint32_t(state.range(0));
    FillGlobalCatalogue(nRecords);
    const CBareTable bare(nRecords);
    g_pBareTable = &bare;
    constexpr uint32_t LOOKUPS = 5 * BLOCK;
    std::vector<double> vecGain, vecBare, vecRatio, vecGainCpu, vecBareCpu, vecRatioCpu, vecMlps, vecMlpsBare;
    for (auto _ : state) {
        // Every order of bare and library, one and two threads, and lone processor in turn.
        const size_t n = vecGain.size();
        const bool bBareFirst = n % 2 == 0;
        const bool bTwoFirst = n % 4 >= 2;
        const int nLoneCpu = int(n / 4 % 2);
        SGain gain, gainBare;
        if (bBareFirst) gainBare = MeasureGain(BareLookup, LOOKUPS, nRecords, bTwoFirst, nLoneCpu);
        gain = MeasureGain(Lookup, LOOKUPS, nRecords, bTwoFirst, nLoneCpu);
        if (!bBareFirst) gainBare = MeasureGain(BareLookup, LOOKUPS, nRecords, bTwoFirst, nLoneCpu);
        vecGain.push_back(gain.dWall);
        vecBare.push_back(gainBare.dWall);
        vecRatio.push_back(gain.dWall / gainBare.dWall);
        vecGainCpu.push_back(gain.dCpu);
        vecBareCpu.push_back(gainBare.dCpu);
        vecRatioCpu.push_back(gain.dCpu / gainBare.dCpu);
        vecMlps.push_back(LOOKUPS / gain.dOneWall * 1e-6);
        vecMlpsBare.push_back(LOOKUPS / gainBare.dOneWall * 1e-6);
    }
    g_pBareTable = nullptr;
    state.counters["gain"] = MedianOf(vecGain);  // goal at 10k records: at least 1.8
    state.counters["gain_bare"] = MedianOf(vecBare);
    state.counters["gain_ratio"] = MedianOf(vecRatio);  // goal at 100k records: at least 0.9
    state.counters["gain_cpu"] = MedianOf(vecGainCpu);
    state.counters["gain_bare_cpu"] = MedianOf(vecBareCpu);
    state.counters["gain_ratio_cpu"] = MedianOf(vecRatioCpu);
    state.counters["mlps"] = MedianOf(vecMlps);
    state.counters["mlps_bare"] = MedianOf(vecMlpsBare);
}
BENCHMARK(BM_LookupTwoThreadsAgainstBare)
    ->ArgName("records")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(16)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

#if defined(__GLIBC__)
// Memory taken per catalogue record: the map node with the record kept in
// it and its block of texts, in the catalogue's arena, and any heap taken
// besides; whole records (a tool's catalogue) and answer fields only (the
// module's).
void BM_CatalogueBytesPerRecord(benchmark::State& state) {
    double adBytesPerRecord[2] = {};
    for (auto _ : state) {
        for (const bool bAnswersOnly : {false, true}) {
            malloc_trim(0);
            const size_t nBefore = mallinfo2().uordblks;
            auto* pList = new CPackageList;
            pList->SetAnswersOnly(bAnswersOnly);
            for (uint32_t id = 0; id < RECORDS; ++id) pList->AddInfo(Record(id));
            const size_t nAfter = mallinfo2().uordblks + pList->GetArenaBytes();
            adBytesPerRecord[bAnswersOnly] = double(nAfter - nBefore) / RECORDS;
            delete pList;
        }
    }
    state.counters["bytes_per_record"] = adBytesPerRecord[0];
    state.counters["bytes_per_record_answers"] = adBytesPerRecord[1];
    state.counters["sizeof_SPackageInfo"] = double(sizeof(SPackageInfo));
    state.counters["sizeof_CStoredInfo"] = double(sizeof(CStoredInfo));
}
BENCHMARK(BM_CatalogueBytesPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
}  // namespace
