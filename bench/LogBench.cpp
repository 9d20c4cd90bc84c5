// One log line with the default outputs (console into a sink, daily file,
// live channel; time and thread tags) against its floor: the same outputs done
// bare for an already formatted line of the same length. The floor writes the
// line to the same sink, appends it (with its CR LF) to a file in one write,
// copies it into a slot of a shared-memory block and wakes the event's futex
// once. Whatever the logger costs beyond that is its own: the clock and local
// time, formatting, the lock, the date check, the slot clear.
//
// BM_LogLineAgainstBareOutputs interleaves batches of logger lines and bare
// lines in one loop, so both meet the same machine load, and reports the
// medians of the batches' per-line costs (thread CPU time, which counts the
// system calls, and wall time) and their ratios. Run it with repetitions and
// read the median aggregate: this machine is shared and noisy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log/Logger.h"

namespace {
FILE* s_pSink = nullptr;

void SinkStdout(const char* pszText) { fputs(pszText, s_pSink); }

// A log call as the library makes one: the call site, then the line.
void Log(CLogger& logger, uint32_t dwLevel, const char* pszFormat, ...) {
    logger.SetCallSite("LogBench.cpp", __LINE__);
    va_list args;
    va_start(args, pszFormat);
    logger.Write(dwLevel, pszFormat, args);
    va_end(args);
}

struct STempDir {
    STempDir() {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "halvexlogbenchXXXXXX").string();
        if (mkdtemp(strTemplate.data())) path = strTemplate;
    }
    ~STempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

constexpr const char* MESSAGE = "LoadFile(%s) CRC error. nBytesRead:%d, nRead:%d, LastError:%d";
constexpr const char* ARG_PATH = "c:\\games\\client\\data\\PkgMenuList.dat_";

// A logger with the default settings whose host lives in a temporary directory.
struct SBenchLogger {
    SBenchLogger() {
        strHost = "logbench" + std::to_string(getpid());
        std::string strHostPath = (dir.path / (strHost + ".exe")).string();
        for (char& c : strHostPath)
            if (c == '/') c = '\\';
        SLogConfig config;  // the defaults: console, daily file, channel; time and thread tags
        config.strHostPath = strHostPath;
        config.pfnStdout = &SinkStdout;
        pLogger = new CLogger(config);
    }
    ~SBenchLogger() {
        delete pLogger;
        shm_unlink(("/Global." + strHost + ".mem").c_str());
        shm_unlink(("/Global." + strHost + ".evt").c_str());
    }
    STempDir dir;
    std::string strHost;
    CLogger* pLogger = nullptr;
};

// The floor's outputs, each done the plainest way the system offers.
struct SBareOutputs {
    SBareOutputs() {
        strName = "/halvexbare" + std::to_string(getpid());
        fdFile = open((dir.path / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int fdBlock = shm_open((strName + ".mem").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        const int fdWord = shm_open((strName + ".evt").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fdBlock >= 0 && ftruncate(fdBlock, RING_BLOCK_SIZE) == 0)
            pRing = static_cast<SRingHeader*>(
                mmap(nullptr, RING_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fdBlock, 0));
        if (fdWord >= 0 && ftruncate(fdWord, sizeof(uint32_t)) == 0)
            pWord = static_cast<uint32_t*>(mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fdWord, 0));
        if (fdBlock >= 0) close(fdBlock);
        if (fdWord >= 0) close(fdWord);
        if (pRing == MAP_FAILED) pRing = nullptr;
        if (pWord == MAP_FAILED) pWord = nullptr;
    }
    ~SBareOutputs() {
        if (fdFile >= 0) close(fdFile);
        if (pRing) munmap(pRing, RING_BLOCK_SIZE);
        if (pWord) munmap(pWord, sizeof(uint32_t));
        shm_unlink((strName + ".mem").c_str());
        shm_unlink((strName + ".evt").c_str());
    }
    bool Ready() const { return fdFile >= 0 && pRing && pWord; }

    // The line as the outputs take it: as is, and with CR LF for the file.
    void SetLine(const std::string& strLine) {
        m_strLine = strLine;
        m_strFileLine = strLine.substr(0, strLine.size() - 1) + "\r\n";
    }

    void Post(uint32_t dwLevel) {
        fputs(m_strLine.c_str(), s_pSink);
        if (write(fdFile, m_strFileLine.data(), m_strFileLine.size()) < 0) std::abort();
        SRingSlot& slot = pRing->aSlots[nSlot];
        nSlot = nSlot + 1 < RING_SLOTS ? nSlot + 1 : 0;
        slot.dwLevel = dwLevel;
        memcpy(slot.szText, m_strLine.c_str(), m_strLine.size() + 1);
        __atomic_store_n(pWord, 1u, __ATOMIC_RELEASE);
        syscall(SYS_futex, pWord, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }

    STempDir dir;
    std::string strName;
    int fdFile = -1;
    SRingHeader* pRing = nullptr;
    uint32_t* pWord = nullptr;
    uint32_t nSlot = 0;
    std::string m_strLine, m_strFileLine;
};

// The line the logger builds for MESSAGE, with tags of the same width.
std::string LoggerLine(int n) {
    char szLine[LOG_LINE_BUFFER];
    const int nTags = snprintf(szLine, sizeof(szLine), "[%02u:%02u:%02u.%03u]|[%04x]|[%s]|", 14u, 3u, 7u, 15u,
                               OsGetCurrentThreadId(), "Error");
    snprintf(szLine + nTags, sizeof(szLine) - size_t(nTags), MESSAGE, ARG_PATH, 1024, n, 0);
    return std::string(szLine) + "\n";
}

int64_t Nanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Median(std::vector<double> vec) {
    if (vec.empty()) return 0;
    std::nth_element(vec.begin(), vec.begin() + vec.size() / 2, vec.end());
    return vec[vec.size() / 2];
}

void OpenSink() {
    if (!s_pSink) s_pSink = fopen("/dev/null", "w");
}

void BM_LogLineAllOutputs(benchmark::State& state) {
    OpenSink();
    SBenchLogger bench;
    if (!bench.pLogger->GetChannel().IsOn()) state.SkipWithError("channel did not open");
    int n = 0;
    for (auto _ : state) Log(*bench.pLogger, Error, MESSAGE, ARG_PATH, 1024, ++n, 0);
}
BENCHMARK(BM_LogLineAllOutputs);

void BM_BareOutputs(benchmark::State& state) {
    OpenSink();
    SBareOutputs bare;
    if (!bare.Ready()) state.SkipWithError("bare outputs could not be set up");
    bare.SetLine(LoggerLine(123456));
    for (auto _ : state) bare.Post(Error);
}
BENCHMARK(BM_BareOutputs);

void BM_LogLineAgainstBareOutputs(benchmark::State& state) {
    constexpr int BATCH = 64;
    OpenSink();
    SBenchLogger bench;
    SBareOutputs bare;
    if (!bench.pLogger->GetChannel().IsOn() || !bare.Ready()) state.SkipWithError("outputs could not be set up");
    bare.SetLine(LoggerLine(123456));
    std::vector<double> vecLogCpu, vecLogWall, vecBareCpu, vecBareWall;
    int n = 100000;
    for (auto _ : state) {
        int64_t tCpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID), tWall = Nanoseconds(CLOCK_MONOTONIC);
        for (int i = 0; i < BATCH; ++i) Log(*bench.pLogger, Error, MESSAGE, ARG_PATH, 1024, ++n, 0);
        int64_t tCpu2 = Nanoseconds(CLOCK_THREAD_CPUTIME_ID), tWall2 = Nanoseconds(CLOCK_MONOTONIC);
        vecLogCpu.push_back(double(tCpu2 - tCpu) / BATCH);
        vecLogWall.push_back(double(tWall2 - tWall) / BATCH);
        for (int i = 0; i < BATCH; ++i) bare.Post(Error);
        tCpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        tWall = Nanoseconds(CLOCK_MONOTONIC);
        vecBareCpu.push_back(double(tCpu - tCpu2) / BATCH);
        vecBareWall.push_back(double(tWall - tWall2) / BATCH);
    }
    const double dLogCpu = Median(vecLogCpu), dBareCpu = Median(vecBareCpu);
    const double dLogWall = Median(vecLogWall), dBareWall = Median(vecBareWall);
    state.counters["log_cpu_ns"] = dLogCpu;
    state.counters["bare_cpu_ns"] = dBareCpu;
    state.counters["ratio_cpu"] = dBareCpu > 0 ? dLogCpu / dBareCpu : 0;
    state.counters["log_wall_ns"] = dLogWall;
    state.counters["bare_wall_ns"] = dBareWall;
    state.counters["ratio_wall"] = dBareWall > 0 ? dLogWall / dBareWall : 0;
    state.SetItemsProcessed(state.iterations() * BATCH * 2);
}
BENCHMARK(BM_LogLineAgainstBareOutputs);
}  // namespace
