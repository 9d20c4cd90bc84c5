// RefreshPkgList in a loaded module: with nothing changed (against its floor,
// a look at each list's directory entry), with the menu list changed
// (against a fresh load of the same lists, in the same iterations), the
// lookup rate with a refresh loop running beside it against the rate
// without, and the heap after 1,000 refreshes against after one.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchLists.h"
#include "HalvexDll.h"
#include "ListEncoder.h"
#include "datafile/PkgLists.h"
#include "module/ClientView.h"
#include "module/HalvexCode.h"
#include "platform/OsFile.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string CorePath(const fs::path& path) {
    std::string str = path.string();
    for (char& c : str)
        if (c == '/') c = '\\';
    return str;
}

// A client view directory per size, its lists written once, and the menu
// list in two versions that differ in one package's path (the same length).
struct SViewDir {
    std::string strDir;
    std::string astrMenu[2];
};

class CViewDirs {
public:
    ~CViewDirs() {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }
    const SViewDir& Get(uint32_t dwRecords) {
        auto it = m_map.find(dwRecords);
        if (it != m_map.end()) return it->second;
        if (m_root.empty()) m_root = fs::temp_directory_path() / ("halvex-refreshbench-" + std::to_string(getpid()));
        const fs::path dir = m_root / std::to_string(dwRecords);
        fs::create_directories(dir / "data");
        SViewDir view;
        view.strDir = CorePath(dir);
        const SListFiles files = WriteBenchLists(CorePath(dir / "data") + "\\", dwRecords);
        std::ifstream in(dir / "data" / PkgListFileName(EPkgList::Menu), std::ios::binary);
        view.astrMenu[0].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::string strPayload = view.astrMenu[0].substr(0, view.astrMenu[0].size() - 4);
        const size_t nAt = strPayload.find("Package0");
        if (files.strMenu.empty() || nAt == std::string::npos) return m_map[dwRecords];  // strDir empty: failed
        strPayload[nAt] = 'p';
        view.astrMenu[1] = WithTrailer(strPayload);
        return m_map.emplace(dwRecords, view).first->second;
    }

private:
    fs::path m_root;
    std::map<uint32_t, SViewDir> m_map;
};

CViewDirs& ViewDirs() {
    static CViewDirs s_dirs;
    return s_dirs;
}

// The module loaded from the directory, as at the host's start.
bool LoadFrom(const SViewDir& view) {
    ReleasePkgList();
    Reset();
    return !view.strDir.empty() && InitPkgListFrom(view.strDir) == 1;
}

// The menu list rewritten in its other version, as the client view would.
bool ChangeMenu(const SViewDir& view, unsigned nVersion) {
    return WriteBinaryFile(PkgListPath(view.strDir, EPkgList::Menu), view.astrMenu[nVersion % 2]);
}

double Seconds(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// Samples of one kind: what each took by the clock and in this thread's CPU
// time.
struct SSamples {
    std::vector<double> vecWall, vecCpu;

    // Runs fn once, keeps its two times, and returns what it returned.
    template <class TFn>
    auto Time(TFn&& fn) {
        const double dCpu0 = ThreadCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        auto result = fn();
        const Clock::time_point t1 = Clock::now();
        vecCpu.push_back(ThreadCpuSeconds() - dCpu0);
        vecWall.push_back(Seconds(t0, t1));
        return result;
    }
    double Last() const { return vecWall.back(); }
};

// The medians of the samples and of those they were paired with, in the
// unit dScale makes of seconds, and their ratios: "ratio" by the clock,
// "cpu_ratio" in CPU time. strUnit: the counters' suffix.
void SetPairedCounters(benchmark::State& state, const std::string& strName, const SSamples& samples,
                       const std::string& strOther, const SSamples& other, double dScale, const std::string& strUnit) {
    const auto Set = [&](const std::vector<double>& vec, const std::vector<double>& vecOther, const std::string& strIn,
                         const std::string& strRatio) {
        const double d = Median(vec), dOther = Median(vecOther);
        state.counters[strName + strIn + strUnit] = d * dScale;
        state.counters[strOther + strIn + strUnit] = dOther * dScale;
        state.counters[strRatio] = dOther > 0 ? d / dOther : 0;
    };
    Set(samples.vecWall, other.vecWall, "_", "ratio");
    Set(samples.vecCpu, other.vecCpu, "_cpu_", "cpu_ratio");
}

void BM_RefreshUnchanged(benchmark::State& state) {
    const SViewDir& view = ViewDirs().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    if (!LoadFrom(view)) return state.SkipWithError("the load failed");
    std::string astrPaths[PKG_LIST_COUNT];
    for (EPkgList list : PKG_LISTS) astrPaths[PkgListSlot(list)] = PkgListPath(view.strDir, list);
    SSamples floor, refresh;
    for (auto _ : state) {
        floor.Time([&] {
            for (const std::string& strPath : astrPaths) benchmark::DoNotOptimize(OsGetFileStamp(strPath.c_str()));
            return 0;
        });
        if (refresh.Time(RefreshPkgList) != 0) return state.SkipWithError("a list changed under the benchmark");
        state.SetIterationTime(refresh.Last());
    }
    SetPairedCounters(state, "refresh", refresh, "floor", floor, 1e6, "us");
    ReleasePkgList();
}
BENCHMARK(BM_RefreshUnchanged)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Each iteration: a fresh load of the lists as a host's start makes it (both
// copies taken afresh), then the menu list changes and the module refreshes
// (its copy written, the three lists merged again, the table rebuilt and
// swapped), alternately, so the ratio of the medians survives a noisy
// machine. The first refresh after a load also takes the extension list's
// first copy: one untimed refresh comes before the timed one, which is then
// what a host that runs for days pays. The iteration time is the refresh's.
void BM_RefreshChangedAgainstLoad(benchmark::State& state) {
    const SViewDir& view = ViewDirs().Get(uint32_t(state.range(0)));
    CQuietStdout quiet;
    if (!LoadFrom(view)) return state.SkipWithError("the load failed");
    SSamples load, refresh;
    unsigned nVersion = 0;
    for (auto _ : state) {
        ReleasePkgList();
        Reset();
        if (load.Time([&] { return InitPkgListFrom(view.strDir); }) != 1) return state.SkipWithError("the load failed");
        if (!ChangeMenu(view, ++nVersion) || RefreshPkgList() != 1)
            return state.SkipWithError("the first refresh did not publish");
        if (!ChangeMenu(view, ++nVersion)) return state.SkipWithError("the menu list could not be written");
        if (refresh.Time(RefreshPkgList) != 1) return state.SkipWithError("the refresh did not publish");
        state.SetIterationTime(refresh.Last());
    }
    SetPairedCounters(state, "refresh", refresh, "load", load, 1e3, "ms");
    ReleasePkgList();
}
BENCHMARK(BM_RefreshChangedAgainstLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Lookups of ids spread over the catalogue, in blocks of a few tens of
// milliseconds, on this thread; a second thread changes the menu list and
// refreshes without pause during every other block. The iteration time is a
// block's; the counters give the time a lookup takes in each kind of block,
// by the clock and in this thread's CPU time, and the ratios of the medians.
void BM_LookupsBesideRefreshLoop(benchmark::State& state) {
    const uint32_t dwRecords = uint32_t(state.range(0));
    const SViewDir& view = ViewDirs().Get(dwRecords);
    CQuietStdout quiet;
    if (!LoadFrom(view)) return state.SkipWithError("the load failed");
    constexpr uint32_t BLOCK = 1u << 21;
    std::atomic<bool> bRefreshing{false}, bStop{false};
    std::atomic<long> nRefreshes{0};
    std::thread refresher([&] {
        unsigned nVersion = 0;
        while (!bStop.load()) {
            if (!bRefreshing.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            ChangeMenu(view, ++nVersion);
            nRefreshes += RefreshPkgList() == 1;
        }
    });
    SSamples alone, beside;
    char szBuf[260];
    bool bBeside = false;
    for (auto _ : state) {
        bBeside = !bBeside;
        bRefreshing = bBeside;
        // The refresher's first copy and rebuild are under way when the block starts.
        if (bBeside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SSamples& samples = bBeside ? beside : alone;
        benchmark::DoNotOptimize(samples.Time([&] {
            int nFound = 0;
            for (uint32_t i = 0; i < BLOCK; ++i)
                nFound += GetPkgFullPath((i * 7919u) % (2 * dwRecords), szBuf, sizeof(szBuf));
            return nFound;
        }));
        state.SetIterationTime(samples.Last());
    }
    bStop = true;
    refresher.join();
    state.SetItemsProcessed(state.iterations() * BLOCK);
    SetPairedCounters(state, "beside", beside, "alone", alone, 1e9 / BLOCK, "ns");  // per lookup
    state.counters["refreshes"] = double(nRefreshes.load());
    ReleasePkgList();
}
BENCHMARK(BM_LookupsBesideRefreshLoop)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What the process holds after 1,000 refreshes that each changed the menu
// list, against after the first: the heap's bytes in use and the resident
// set. One iteration.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
size_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    size_t nPages = 0, nResident = 0;
    in >> nPages >> nResident;
    return nResident * size_t(sysconf(_SC_PAGESIZE));
}

void BM_MemoryOverRefreshes(benchmark::State& state) {
    const SViewDir& view = ViewDirs().Get(uint32_t(state.range(0)));
    const int nRefreshes = int(state.range(1));
    CQuietStdout quiet;
    if (!LoadFrom(view)) return state.SkipWithError("the load failed");
    size_t nHeapOne = 0, nRssOne = 0;
    for (auto _ : state) {
        for (int i = 1; i <= nRefreshes; ++i) {
            if (!ChangeMenu(view, unsigned(i)) || RefreshPkgList() != 1)
                return state.SkipWithError("a refresh did not publish");
            if (i == 1) {
                malloc_trim(0);
                nHeapOne = HeapInUse();
                nRssOne = ResidentBytes();
            }
        }
    }
    malloc_trim(0);
    // Bytes, and their growth: the unit suffixes would round the growth away.
    const size_t nHeapN = HeapInUse(), nRssN = ResidentBytes();
    state.counters["heap_after_1"] = double(nHeapOne);
    state.counters["heap_growth"] = double(nHeapN) - double(nHeapOne);
    state.counters["rss_after_1"] = double(nRssOne);
    state.counters["rss_growth"] = double(nRssN) - double(nRssOne);
    ReleasePkgList();
}
BENCHMARK(BM_MemoryOverRefreshes)->Args({10000, 1000})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
