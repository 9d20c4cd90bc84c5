// Loading and merging the three list files at 10k and 100k records each,
// against merely reading and CRC-checking the same files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchLists.h"
#include "ListFloor.h"
#include "catalogue/packagelist.h"
#include "datafile/CRCChkFile.h"
#include "module/HalvexCode.h"

namespace {
// The list files of each size, written once into a temporary directory that
// goes when the process ends.
class CListFileCache {
public:
    ~CListFileCache() {
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

    const SListFiles& Get(uint32_t dwRecords) {
        auto it = m_mapFiles.find(dwRecords);
        if (it != m_mapFiles.end()) return it->second;
        if (m_dir.empty()) {
            m_dir = std::filesystem::temp_directory_path() / ("halvex-loadbench-" + std::to_string(getpid()));
            std::filesystem::create_directories(m_dir);
        }
        return m_mapFiles.emplace(dwRecords, WriteBenchLists(Core(m_dir / std::to_string(dwRecords)), dwRecords))
            .first->second;
    }

private:
    static std::string Core(const std::filesystem::path& path) {
        std::string str = path.string();
        for (char& c : str)
            if (c == '/') c = '\\';
        return str;
    }

    std::filesystem::path m_dir;
    std::map<uint32_t, SListFiles> m_mapFiles;
};

CListFileCache& Files() {
    static CListFileCache s_cache;
    return s_cache;
}


// Steady state: the working copies made by the first load are reused
// ("RightFile Exist"), as every load but the first of a generation does.
void BM_LoadPkgList(benchmark::State& state) {
    const SListFiles& files = Files().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    Reset();
    for (auto _ : state) {
        auto pList = std::make_unique<CPackageList>();
        benchmark::DoNotOptimize(pList->LoadPkgList(files.strMenu.c_str(), files.strEx.c_str(), files.strStore.c_str()));
        state.PauseTiming();  // the catalogue's destruction is the unload's, not the load's
        pList.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadPkgList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load with an observer that only counts what it is told: what a
// tool that explains a load pays on top of the plain load above, which runs
// with none as every host's does.
class CCountingTrace : public ICatalogueTrace {
public:
    uint64_t m_nEvents = 0;
    void OnListLoad(EPkgList, ETraceLoad) override { ++m_nEvents; }
    void OnBaseRecord(uint32_t, const CPackageExInfo&, ETraceBase, ETraceStore, const SPackageInfo*) override {
        ++m_nEvents;
    }
    void OnExtKey(uint32_t, const SKeyToken&, int32_t, ETraceKey, const char*) override { ++m_nEvents; }
    void OnPruned(uint32_t) override { ++m_nEvents; }
};

void BM_LoadPkgListObserved(benchmark::State& state) {
    const SListFiles& files = Files().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    Reset();
    CCountingTrace trace;
    for (auto _ : state) {
        auto pList = std::make_unique<CPackageList>();
        pList->SetTrace(&trace);
        benchmark::DoNotOptimize(pList->LoadPkgList(files.strMenu.c_str(), files.strEx.c_str(), files.strStore.c_str()));
        state.PauseTiming();
        pList.reset();
        state.ResumeTiming();
    }
    if (trace.m_nEvents == 0) state.SkipWithError("the observer was told nothing");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadPkgListObserved)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// With Reset before each load: both working copies are taken afresh.
void BM_LoadPkgListFreshCopies(benchmark::State& state) {
    const SListFiles& files = Files().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    for (auto _ : state) {
        Reset();
        auto pList = std::make_unique<CPackageList>();
        benchmark::DoNotOptimize(pList->LoadPkgList(files.strMenu.c_str(), files.strEx.c_str(), files.strStore.c_str()));
        state.PauseTiming();
        pList.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadPkgListFreshCopies)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: each of the three files opened, read whole and CRC-checked.
void BM_ReadAndCrcCheck(benchmark::State& state) {
    const SListFiles& files = Files().Get(uint32_t(state.range(0)));
    for (auto _ : state) {
        for (const std::string* pstrPath : {&files.strMenu, &files.strEx, &files.strStore}) {
            CCRCChkFile file;
            if (!file.Open(pstrPath->c_str(), CFile::modeRead | CFile::shareExclusive, nullptr)) {
                state.SkipWithError("open failed");
                return;
            }
            const uint32_t dwLength = uint32_t(file.GetLength());
            std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[dwLength]);
            if (file.Read(pBuffer.get(), dwLength) != dwLength) {
                state.SkipWithError("CRC check failed");
                return;
            }
            benchmark::DoNotOptimize(pBuffer.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndCrcCheck)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The floor of a load: each of the three files read whole with plain reads
// and its CRC checked by zlib.
bool ReadAndZlibCheck(const SListFiles& files) {
    for (const std::string* pstrPath : {&files.strMenu, &files.strEx, &files.strStore})
        if (!ReadAndZlibCheckFile(NativePath(*pstrPath))) return false;
    return true;
}



// Leaves the working copies as a list rewritten since they were taken would:
// the same length, the trailer different. 1 on success (the first load has
// not made them yet: nothing to do).
bool StaleRightFiles(const SListFiles& files) {
    for (const std::string* pstrPath : {&files.strMenu, &files.strStore}) {
        std::string strRight = *pstrPath + "_";
        std::replace(strRight.begin(), strRight.end(), '\\', '/');
        const int fd = open(strRight.c_str(), O_RDWR);
        if (fd < 0) continue;
        const off_t nSize = lseek(fd, 0, SEEK_END);
        uint8_t b = 0;
        const bool bOk = nSize > 0 && pread(fd, &b, 1, nSize - 1) == 1 && (b ^= 1, pwrite(fd, &b, 1, nSize - 1) == 1);
        close(fd);
        if (!bOk) return false;
    }
    return true;
}

// The module's load against its floor, measured in the same iterations,
// alternately, so the ratio of the two medians survives a noisy machine.
// Second argument 1: both working copies taken afresh, as every host's load
// does, over right files that already hold them (the lists unchanged since
// the last host: the copies are compared, not written again); 2: the same
// with right files that differ from their lists at the end (the lists
// changed: both copies are written and the old ones dropped, which the floor
// never pays); 0: the copies of the first load reused. The iteration time is
// the load's.
void BM_LoadAgainstFloor(benchmark::State& state) {
    const SListFiles& files = Files().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    Reset();  // the first load copies both lists; with range(1) == 0 later loads reuse the copies
    std::vector<double> vecFloor, vecLoad, vecFloorCpu, vecLoadCpu;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        if (state.range(1) == 2 && !StaleRightFiles(files)) {
            state.SkipWithError("could not make the right files stale");
            return;
        }
        const double dCpu0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        if (!ReadAndZlibCheck(files)) {
            state.SkipWithError("floor: read or CRC failed");
            return;
        }
        const auto t1 = Clock::now();
        const double dCpu1 = ThreadCpuSeconds();
        if (state.range(1)) Reset();
        auto pList = std::make_unique<CPackageList>();
        const int nResult = pList->LoadPkgList(files.strMenu.c_str(), files.strEx.c_str(), files.strStore.c_str());
        const auto t2 = Clock::now();
        const double dCpu2 = ThreadCpuSeconds();
        if (nResult != 1 || pList->GetCount() != size_t(state.range(0))) {
            state.SkipWithError("load failed");
            return;
        }
        pList.reset();  // the unload's cost, not the load's
        vecFloor.push_back(std::chrono::duration<double>(t1 - t0).count());
        vecLoad.push_back(std::chrono::duration<double>(t2 - t1).count());
        vecFloorCpu.push_back(dCpu1 - dCpu0);
        vecLoadCpu.push_back(dCpu2 - dCpu1);
        state.SetIterationTime(vecLoad.back());
    }
    const double dFloor = Median(vecFloor), dLoad = Median(vecLoad);
    state.counters["floor_ms"] = dFloor * 1e3;
    state.counters["load_ms"] = dLoad * 1e3;
    state.counters["floor_cpu_ms"] = Median(vecFloorCpu) * 1e3;
    state.counters["load_cpu_ms"] = Median(vecLoadCpu) * 1e3;
    state.counters["ratio"] = dFloor > 0 ? dLoad / dFloor : 0;  // goal: at most 2.5
    const double dFloorCpu = Median(vecFloorCpu), dLoadCpu = Median(vecLoadCpu);
    state.counters["cpu_ratio"] = dFloorCpu > 0 ? dLoadCpu / dFloorCpu : 0;  // the same, in this thread's CPU time
    // The same, over the iterations whose floor met the low price. On a
    // virtual machine a page touched for the first time costs one of two
    // prices (the host backing it or not), and the price holds for a second
    // or so: the floor, mostly page faults and copies, then runs at 35 or at
    // 70 ms, and a ratio of medians follows whichever price the run met.
    // Each load is compared with the floor read just before it, under the
    // same price; the iterations within a quarter of the fastest floor are
    // those at the low price, the one a machine without a host pays.
    const double dFloorMin = *std::min_element(vecFloorCpu.begin(), vecFloorCpu.end());
    std::vector<double> vecFastRatio;
    for (size_t i = 0; i < vecFloorCpu.size(); ++i)
        if (vecFloorCpu[i] <= dFloorMin * 1.25) vecFastRatio.push_back(vecLoadCpu[i] / vecFloorCpu[i]);
    state.counters["floor_cpu_min_ms"] = dFloorMin * 1e3;
    state.counters["fast_iterations"] = double(vecFastRatio.size());
    state.counters["cpu_ratio_fast"] = Median(vecFastRatio);  // goal: at most 2.5
}
BENCHMARK(BM_LoadAgainstFloor)
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15)
    ->Repetitions(5)
    // The largest of the repetitions' figures as well: the ratio is highest
    // where the floor is cheapest, so this is the one to hold to the goal.
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);
}  // namespace
