// CRC-32 throughput over a list-sized buffer (4 MiB): each form, the bytewise
// reference, zlib's crc32 and ISA-L's crc32_gzip_refl (the ceiling).
// BM_Crc32Ratio times a form and both yardsticks in the same iterations, so
// machine noise hits all three alike, and prints the ratios with the floor
// each form must reach against zlib. Run with repetitions and read medians:
//   halvex_bench --benchmark_filter=Crc32 --benchmark_repetitions=7 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <time.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "datafile/CRC32.h"

namespace {
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> s_vec = [] {
        std::vector<uint8_t> vec(4u << 20);
        std::mt19937 rng(1);
        for (auto& b : vec) b = uint8_t(rng());
        return vec;
    }();
    return s_vec;
}

uint32_t ZlibCrc(const std::vector<uint8_t>& vec) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), vec.data(), uInt(vec.size())));
}

// ISA-L's 64-byte form returns with the upper vector state dirty, which
// slows the next legacy SSE code (the Pclmul form and ISA-L's own 16-byte
// form, by a third here); clearing it lets each form be timed on its own.
void ClearUpperVectorState() {
    if (__builtin_cpu_supports("avx")) __asm__ volatile("vzeroupper" ::: "memory");
}

uint32_t IsalCrc(const std::vector<uint8_t>& vec) {
    const uint32_t dwCrc = crc32_gzip_refl(0, vec.data(), vec.size());
    ClearUpperVectorState();
    return dwCrc;
}
}  // namespace

// ISA-L's own 16-byte (SSE) folding form: exported by the library though not
// declared in its header. It shows what 16-byte carry-less multiplies reach on
// this CPU, the yardstick for the Pclmul form.
extern "C" uint32_t crc32_gzip_refl_by8(uint32_t dwCrc, const unsigned char* p, uint64_t nLength);

namespace {

// The floor each form must reach against zlib; the sliced form has none.
double ZlibFloor(Crc32Path path) {
    switch (path) {
    case Crc32Path::Vpclmul: return 5.0;
    case Crc32Path::Pclmul: return 3.0;
    default: return 0.0;
    }
}

// Skips a form this CPU lacks, and any that disagrees with zlib: a fast
// wrong answer measures nothing.
bool Usable(benchmark::State& state, Crc32Path path) {
    const auto& vec = Buffer();
    if (!Crc32PathSupported(path)) {
        state.SkipWithError("this CPU lacks the form");
        return false;
    }
    if (Crc32UpdateOn(path, 0, vec.data(), vec.size()) != ZlibCrc(vec) || IsalCrc(vec) != ZlibCrc(vec)) {
        state.SkipWithError("disagrees with zlib");
        return false;
    }
    return true;
}

void BM_Crc32Path(benchmark::State& state) {
    const auto path = Crc32Path(state.range(0));
    state.SetLabel(Crc32PathName(path));
    if (!Usable(state, path)) return;
    const auto& vec = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Crc32UpdateOn(path, 0, vec.data(), vec.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32Path)->DenseRange(int(Crc32Path::Sliced), int(Crc32Path::Vpclmul));

// What callers get: the chosen form behind the dispatch pointer.
void BM_Crc32Chosen(benchmark::State& state) {
    const auto& vec = Buffer();
    state.SetLabel(Crc32PathName(Crc32ChosenPath()));
    for (auto _ : state) benchmark::DoNotOptimize(Crc32(vec.data(), vec.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32Chosen);

void BM_Crc32Bytewise(benchmark::State& state) {
    const auto& vec = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Crc32Bytewise(vec.data(), vec.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32Bytewise);

void BM_Crc32Zlib(benchmark::State& state) {
    const auto& vec = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(ZlibCrc(vec));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32Zlib);

void BM_Crc32Isal(benchmark::State& state) {
    const auto& vec = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(IsalCrc(vec));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32Isal);

void BM_Crc32IsalSse(benchmark::State& state) {
    const auto& vec = Buffer();
    if (crc32_gzip_refl_by8(0, vec.data(), vec.size()) != ZlibCrc(vec)) {
        state.SkipWithError("disagrees with zlib");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(crc32_gzip_refl_by8(0, vec.data(), vec.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Crc32IsalSse);

// The thread's own CPU time: on a shared machine a preemption in the middle
// of one of the three passes would otherwise skew its ratio.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock, duration>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

// Counters: gbps (the form), zlib_gbps, isal_gbps, x_zlib, x_isal and
// x_isal_sse (how many times faster the form is than zlib, ISA-L's dispatched
// form and its 16-byte form; above 1 is faster), floor_x_zlib, and
// meets_floor (1 when x_zlib reaches the floor in this repetition).
void BM_Crc32Ratio(benchmark::State& state) {
    using Clock = ThreadClock;
    const auto path = Crc32Path(state.range(0));
    state.SetLabel(Crc32PathName(path));
    if (!Usable(state, path)) return;
    const auto& vec = Buffer();
    Clock::duration dForm{}, dZlib{}, dIsal{}, dIsalSse{};
    // The four run in turn, starting one later each iteration, so each
    // follows each of the others equally often. In a fixed order the form
    // always came right after ISA-L's 16-byte form and ISA-L after zlib's
    // scalar code; what ran just before moves a 512-bit form by a fifth here
    // (BM_Crc32After), so a fixed order could favour one side for good.
    const std::array<std::pair<Clock::duration*, std::function<uint32_t()>>, 4> aRuns = {{
        {&dForm, [&] { return Crc32UpdateOn(path, 0, vec.data(), vec.size()); }},
        {&dZlib, [&] { return ZlibCrc(vec); }},
        {&dIsal, [&] { return IsalCrc(vec); }},
        {&dIsalSse, [&] { return crc32_gzip_refl_by8(0, vec.data(), vec.size()); }},
    }};
    size_t nFirst = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < aRuns.size(); ++k) {
            const auto& run = aRuns[(nFirst + k) % aRuns.size()];
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(run.second());
            *run.first += Clock::now() - t0;
        }
        nFirst = (nFirst + 1) % aRuns.size();
    }
    const double dBytes = double(state.iterations()) * double(vec.size());
    const auto Gbps = [&](Clock::duration d) { return dBytes / std::chrono::duration<double>(d).count() / 1e9; };
    const double dRatioZlib = std::chrono::duration<double>(dZlib) / std::chrono::duration<double>(dForm);
    state.counters["gbps"] = Gbps(dForm);
    state.counters["zlib_gbps"] = Gbps(dZlib);
    state.counters["isal_gbps"] = Gbps(dIsal);
    state.counters["x_zlib"] = dRatioZlib;
    state.counters["x_isal"] = std::chrono::duration<double>(dIsal) / std::chrono::duration<double>(dForm);
    state.counters["x_isal_sse"] = std::chrono::duration<double>(dIsalSse) / std::chrono::duration<double>(dForm);
    state.counters["floor_x_zlib"] = ZlibFloor(path);
    state.counters["meets_floor"] = dRatioZlib >= ZlibFloor(path) ? 1 : 0;
}
BENCHMARK(BM_Crc32Ratio)->DenseRange(int(Crc32Path::Sliced), int(Crc32Path::Vpclmul));
}  // namespace

namespace {
// What runs just before the timed call of a form, to tell apart the reasons
// a form could run slower between other CRCs than on its own: another CPU
// state (vector width, upper state left dirty, a frequency step after
// scalar code), other data (its own aligned copy), or a first call's warm-up.
enum class EBefore { Nothing, IsalSse, Zlib, Isal, IsalDirty, SameForm, AlignedCopy };

const std::vector<uint8_t>& AlignedCopy() {
    // 64-byte aligned, 4 KiB + 64 bytes away from the shared buffer's offset
    // in a page: neither the same cache sets at the same moment nor lines split.
    static const std::vector<uint8_t>* const s_pvec = [] {
        auto* pvec = new std::vector<uint8_t>(Buffer().size() + 4096 + 128);
        return pvec;
    }();
    return *s_pvec;
}

const uint8_t* AlignedData() {
    const auto& vec = AlignedCopy();
    auto n = reinterpret_cast<uintptr_t>(vec.data());
    const uint8_t* p = vec.data() + ((64 - n % 64) % 64) + 64;
    static const bool s_bFilled = [p] {
        std::copy(Buffer().begin(), Buffer().end(), const_cast<uint8_t*>(p));
        return true;
    }();
    (void)s_bFilled;
    return p;
}

// Counters: gbps of the form's timed call alone, and x_alone, its speed
// against the same form called back to back in this run (below 1: slower
// after what ran before it).
void BM_Crc32After(benchmark::State& state) {
    using Clock = ThreadClock;
    const auto path = Crc32Path(state.range(0));
    const auto before = EBefore(state.range(1));
    static const char* const s_apszBefore[] = {"alone", "after isal sse", "after zlib", "after isal",
                                               "after isal, upper state dirty", "second call", "aligned copy"};
    state.SetLabel(std::string(Crc32PathName(path)) + ", " + s_apszBefore[state.range(1)]);
    if (!Usable(state, path)) return;
    const auto& vec = Buffer();
    const uint8_t* pData = before == EBefore::AlignedCopy ? AlignedData() : vec.data();
    if (Crc32UpdateOn(path, 0, pData, vec.size()) != ZlibCrc(vec)) {
        state.SkipWithError("the aligned copy differs");
        return;
    }
    Clock::duration dForm{}, dAlone{};
    for (auto _ : state) {
        switch (before) {
        case EBefore::IsalSse:
        case EBefore::AlignedCopy: benchmark::DoNotOptimize(crc32_gzip_refl_by8(0, vec.data(), vec.size())); break;
        case EBefore::Zlib: benchmark::DoNotOptimize(ZlibCrc(vec)); break;
        case EBefore::Isal: benchmark::DoNotOptimize(IsalCrc(vec)); break;
        case EBefore::IsalDirty: benchmark::DoNotOptimize(crc32_gzip_refl(0, vec.data(), vec.size())); break;
        case EBefore::SameForm: benchmark::DoNotOptimize(Crc32UpdateOn(path, 0, vec.data(), vec.size())); break;
        case EBefore::Nothing: break;
        }
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Crc32UpdateOn(path, 0, pData, vec.size()));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(Crc32UpdateOn(path, 0, pData, vec.size()));
        const auto t2 = Clock::now();
        dForm += t1 - t0;
        dAlone += t2 - t1;
    }
    const double dBytes = double(state.iterations()) * double(vec.size());
    state.counters["gbps"] = dBytes / std::chrono::duration<double>(dForm).count() / 1e9;
    state.counters["x_alone"] = std::chrono::duration<double>(dAlone) / std::chrono::duration<double>(dForm);
}
BENCHMARK(BM_Crc32After)
    ->ArgsProduct({{int(Crc32Path::Pclmul), int(Crc32Path::Vpclmul)}, benchmark::CreateDenseRange(0, 6, 1)});
}  // namespace
