// List decode and check of 100k records of typical size, as the loaders run
// them over a payload held in memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ListEncoder.h"
#include "datafile/VarLengthField.h"

namespace {
const std::string& Payload() {
    // Builds the encoded list once, on the first call, and keeps it for every later call, so no
    // benchmark times the encoding.
    static const std::string s_str = [] {
        std::vector<CPackageInfo> vec;
        vec.reserve(100000);
        for (uint32_t i = 0; i < 100000; ++i) {
            const std::string strName = "Package" + std::to_string(i);
            // Records whose index is a multiple of three get a virtual-disk path; the rest get an
            // empty one. For example, record 3 gets "V:\VDisk\Package3" and record 4 gets nothing.
            // The last argument cycles through 0 to 3.
            vec.push_back(MakePackage(i, strName, "D:\\Games\\" + strName + "\\bin",
                                      i % 3 ? std::string() : "V:\\VDisk\\" + strName, int8_t(i % 4)));
        }
        return EncodePackageList(vec);
    }();
    return s_str;
}

template <class TList>
void DecodeList(benchmark::State& state, const std::string& str) {
    for (auto _ : state) {
        // A new reader is made each iteration so every decode starts at the payload's first byte.
        CByteReader reader(reinterpret_cast<const uint8_t*>(str.data()), uint32_t(str.size()));
        TList list;
        if (list.Decode(reader) != 0) state.SkipWithError("decode failed");
        // Handing the count to DoNotOptimize keeps the compiler from dropping the decode as
        // unused.
        benchmark::DoNotOptimize(list.GetCount());
    }
    // The item count is the fixed 100000 records the payload holds, not what the decode returned.
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(str.size()));
}

void BM_DecodePackageList100k(benchmark::State& state) { DecodeList<CPackageInfoList>(state, Payload()); }
BENCHMARK(BM_DecodePackageList100k)->Unit(benchmark::kMillisecond);

// The pass that builds nothing: records a load skips, and the extension
// list's check before its records are decoded one at a time.
void BM_CheckPackageList100k(benchmark::State& state) {
    const std::string& str = Payload();
    for (auto _ : state) {
        CByteReader reader(reinterpret_cast<const uint8_t*>(str.data()), uint32_t(str.size()));
        uint32_t dwIds = 0;
        // The callback gets one id per record checked; counting them keeps the pass's result
        // observable.
        if (CheckList<CPackageInfo>(reader, [&dwIds](uint32_t) { ++dwIds; }) != 0) state.SkipWithError("check failed");
        benchmark::DoNotOptimize(dwIds);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_CheckPackageList100k)->Unit(benchmark::kMillisecond);

const std::string& ExPayload() {
    static const std::string s_str = [] {
        std::vector<CPackageExInfo> vec;
        vec.reserve(100000);
        for (uint32_t i = 0; i < 100000; ++i)
            vec.push_back(MakePackageEx(i, "Package" + std::to_string(i), i % 2 ? "2=V:\\VDisk\\x;7=1" : ""));
        return EncodePackageExList(vec);
    }();
    return s_str;
}

void BM_DecodeExtensionList100k(benchmark::State& state) { DecodeList<CPackageExInfoList>(state, ExPayload()); }
BENCHMARK(BM_DecodeExtensionList100k)->Unit(benchmark::kMillisecond);
}  // namespace
