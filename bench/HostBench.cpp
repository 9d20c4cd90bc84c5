// The load as a host feels it: every sample is a new process. A small host
// (halvex_hostprobe) loads the library, which finds the running substitute
// client view and loads its lists, and asks for one path; it times itself
// from before the load to that first answer (wall, user and system time,
// page faults), reads what memory it holds then, the largest single heap
// block and mapping asked for in between, and times the unload.
// Beside each load, in turn before and after it, run three fresh floors: a
// process that reads the same three list files and checks their CRC with
// zlib; one that also writes the two working copies in the same directory
// the way a load must (a new file written whole, closed, renamed over the
// name); and the fast floor, the same unavoidable work the fastest way this
// machine knows (each list mapped, its CRC checked by ISA-L, the working
// copies made by the kernel with copy_file_range into a new file, renamed).
// Run in one command after a native build:
//
//   build/native/bench/halvex_bench --benchmark_filter=HostLoad
//
// BM_HostLoadAgainstFloor/<records>/<copies>: <records> in each of the three
// lists; <copies> 1 takes the working copies afresh (the right files removed
// before each load), 0 finds them already right (left by the load before).
// Counters, over SAMPLES rounds of four processes:
//   ratio          median of each load's wall time over the floor it must at
//                  least pay, taken beside it: the copy floor with fresh
//                  copies, read + CRC with copies already right (goal 1.5);
//                  ratio_lo, ratio_hi the fastest and slowest pair;
//   ratio_read, ratio_copy  the same against each floor;
//   ratio_fast     the same against the fast floor taken beside it, which
//                  makes the two copies with fresh copies and copies nothing
//                  with copies already right (goal 4); _lo, _hi as above;
//   cpu_ratio      the same in user + system time (against ratio's floor);
//   load_ms, floor_ms, copy_floor_ms, fast_floor_ms  wall times (medians,
//                  _lo, _hi);
//   anon_mb        anonymous memory the host holds after the load above its
//                  own before it (median, _lo, _hi);
//   anon_goal_mb   1.25 x the answers' bytes + 2 MiB, answers_b_per_record;
//   hwm_mb         the peak of the host's resident memory during the load
//                  above what it held before (median, _lo, _hi), and
//                  hwm_ratio, that over the three files' bytes (goal 0.25);
//   largest_block_mb  the largest single block the load asked for, heap
//                  block or mapping, whichever is larger (median; goal: a
//                  constant, whatever the lists' size): what a 32-bit host
//                  must find contiguous; largest_heap_mb, largest_map_mb
//                  each kind's own (mappings as asked, alignment slack
//                  included);
//   minflt_per_record  the load's minor page faults per list record;
//   the user and system time of each side, and unload_ms.
//
// HALVEX_HOST_WRAP="valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p"
// runs each load's host under that command, for instruction counts.
//
// The library finds the client view by its name among all processes, so the
// benchmark waits while another program of that name runs (another test's),
// and checks every answer against the first.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "BenchLists.h"
#include "ListFloor.h"
#include "catalogue/PackageAnswers.h"
#include "catalogue/packagelist.h"

namespace {
namespace fs = std::filesystem;

constexpr int SAMPLES = 7;  // rounds of four processes per case: medians of seven
constexpr int VIEW_READY_SECONDS = 30;
constexpr int FOREIGN_VIEW_WAIT_SECONDS = 300;
const char* const VIEW_NAME = "HalvexView.exe";

// What one process reported, or why it failed (strError not empty).
struct SProbe {
    std::string strError;
    double dWallMs = 0, dUserMs = 0, dSysMs = 0, dUnloadMs = 0;
    long nMinFlt = 0, nMajFlt = 0, nAnonKb = 0, nHwmKb = 0;
    std::string strAnswer;
    long long nLargestHeap = -1, nLargestMapping = -1;  // bytes; -1 unseen
};

// Runs a program with its standard output in a pipe; the output and the
// exit status. The child dies with this process.
int RunCaptured(const std::vector<std::string>& vecArgs, std::string& strOut, pid_t* pPid = nullptr,
                int* pfdOut = nullptr) {
    int afd[2];
    if (pipe(afd) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(afd[1], STDOUT_FILENO);
        close(afd[0]);
        close(afd[1]);
        std::vector<char*> vecArgv;
        for (const std::string& str : vecArgs) vecArgv.push_back(const_cast<char*>(str.c_str()));
        vecArgv.push_back(nullptr);
        execv(vecArgv[0], vecArgv.data());
        _exit(127);
    }
    close(afd[1]);
    if (pPid) {  // left running: the caller reads and reaps
        *pPid = pid;
        *pfdOut = afd[0];
        return 0;
    }
    char ach[4096];
    for (ssize_t n; (n = read(afd[0], ach, sizeof(ach))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        strOut.append(ach, size_t(n));
    }
    close(afd[0]);
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
}

SProbe RunProbe(const std::vector<std::string>& vecArgs) {
    SProbe probe;
    std::string strOut;
    const int nExit = RunCaptured(vecArgs, strOut);
    std::istringstream in(strOut);
    std::string strOk;
    long long nWall = 0, nUser = 0, nSys = 0, nUnload = 0;
    if (nExit != 0 ||
        !(in >> strOk >> nWall >> nUser >> nSys >> probe.nMinFlt >> probe.nMajFlt >> nUnload >> probe.nAnonKb >>
          probe.nHwmKb) ||
        strOk != "ok") {
        const bool bLoad = std::find(vecArgs.begin(), vecArgs.end(), "load") != vecArgs.end();
        probe.strError =
            std::string(bLoad ? "load" : "floor") + " probe exited " + std::to_string(nExit) + ": " + strOut;
        return probe;
    }
    // The answer (a path, maybe with spaces) and, after it, the largest
    // heap block and mapping: the two sizes are the last two words.
    std::string strRest;
    std::getline(in >> std::ws, strRest);
    for (long long* pn : {&probe.nLargestMapping, &probe.nLargestHeap}) {
        const size_t nSpace = strRest.rfind(' ');
        const char* const pszWord = nSpace == std::string::npos ? "" : strRest.c_str() + nSpace + 1;
        char* pszEnd = nullptr;
        *pn = strtoll(pszWord, &pszEnd, 10);
        if (!*pszWord || *pszEnd) {
            probe.strError = "probe line without its largest blocks: " + strOut;
            return probe;
        }
        strRest.resize(nSpace);
    }
    probe.strAnswer = strRest;
    probe.dWallMs = double(nWall) * 1e-6;
    probe.dUserMs = double(nUser) * 1e-6;
    probe.dSysMs = double(nSys) * 1e-6;
    probe.dUnloadMs = double(nUnload) * 1e-6;
    return probe;
}

// Other processes the library would take for the client view.
std::vector<pid_t> ForeignViews(pid_t pidOurs) {
    std::vector<pid_t> vec;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.empty() || !std::all_of(strName.begin(), strName.end(), ::isdigit)) continue;
        const pid_t pid = pid_t(std::stol(strName));
        if (pid == pidOurs) continue;
        std::error_code ecLink;
        std::string strExe = fs::read_symlink(entry.path() / "exe", ecLink).filename().string();
        if (ecLink) continue;
        const std::string strDeleted = " (deleted)";  // a replaced executable keeps its name
        if (strExe.size() > strDeleted.size() &&
            strExe.compare(strExe.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0)
            strExe.resize(strExe.size() - strDeleted.size());
        if (strcasecmp(strExe.c_str(), VIEW_NAME) == 0) vec.push_back(pid);
    }
    return vec;
}

// The benchmark's world: a client view serving lists of one size, and a host
// directory holding a copy of the library (its daily log lands there). All
// under one temporary directory, removed at exit with the view stopped.
class CHostWorld {
public:
    ~CHostWorld() {
        StopView();
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }

    // Empty on success, else the reason.
    std::string Serve(uint32_t dwRecords) {
        if (m_pidView > 0 && m_dwRecords == dwRecords) return std::string();
        StopView();
        std::error_code ec;
        if (m_dir.empty()) {
            m_dir = fs::temp_directory_path() / ("halvex-hostbench-" + std::to_string(getpid()));
            fs::create_directories(m_dir / "host", ec);
            fs::copy_file(HALVEX_BENCH_LIBRARY, Library(), fs::copy_options::overwrite_existing, ec);
            if (ec) return "cannot copy the library: " + ec.message();
        }
        const fs::path viewDir = m_dir / ("cv" + std::to_string(dwRecords));
        fs::create_directories(viewDir / "data", ec);
        fs::copy_file(HALVEX_BENCH_VIEW, viewDir / VIEW_NAME, fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy the client view: " + ec.message();
        std::string strBase = (viewDir / "data").string() + "/";
        std::replace(strBase.begin(), strBase.end(), '/', '\\');
        m_files = WriteBenchLists(strBase, dwRecords);
        if (m_files.strMenu.empty()) return "cannot write the lists";
        std::string strIgnored;
        int fdOut = -1;
        if (RunCaptured({(viewDir / VIEW_NAME).string(), "--no-write"}, strIgnored, &m_pidView, &fdOut) != 0)
            return "cannot start the client view";
        m_dwRecords = dwRecords;
        // Its ready line says its files are in place.
        std::string strLine;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VIEW_READY_SECONDS);
        char ch = 0;
        while (strLine.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               read(fdOut, &ch, 1) == 1)
            strLine += ch;
        close(fdOut);
        if (strLine.rfind("HalvexView ready", 0) != 0) return "the client view gave no ready line: " + strLine;
        return std::string();
    }

    // Empty once no other client view runs, else the reason after waiting.
    std::string WaitAlone() const {
        for (int n = 0; n < FOREIGN_VIEW_WAIT_SECONDS; ++n) {
            if (ForeignViews(m_pidView).empty()) return std::string();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return "another HalvexView.exe kept running";
    }

    std::string Library() const { return (m_dir / "host" / fs::path(HALVEX_BENCH_LIBRARY).filename()).string(); }
    const SListFiles& Files() const { return m_files; }

    // 1 when both right files exist.
    bool RightFilesExist() const {
        return fs::exists(NativePath(m_files.strMenu + "_")) && fs::exists(NativePath(m_files.strStore + "_"));
    }
    void RemoveRightFiles() const {
        std::error_code ec;
        fs::remove(NativePath(m_files.strMenu + "_"), ec);
        fs::remove(NativePath(m_files.strStore + "_"), ec);
        for (const std::string* p : {&m_files.strMenu, &m_files.strStore}) {
            fs::remove(FloorCopy(*p), ec);
            fs::remove(FastFloorCopy(*p), ec);
        }
    }
    // Where the copy floor and the fast floor write their copies of a list:
    // beside it, as the load; each its own, so each makes a new file.
    static std::string FloorCopy(const std::string& strList) { return NativePath(strList + "_floor"); }
    static std::string FastFloorCopy(const std::string& strList) { return NativePath(strList + "_fastfloor"); }

    // The three files' bytes.
    double FileBytes() const {
        std::error_code ec;
        double d = 0;
        for (const std::string* p : {&m_files.strMenu, &m_files.strEx, &m_files.strStore})
            d += double(fs::file_size(NativePath(*p), ec));
        return d;
    }

    // The bytes the published answers of these lists take, per list record:
    // the lists loaded in this process, with the library's lines set aside.
    double AnswerBytes() const {
        fflush(stdout);
        const int fdOut = dup(STDOUT_FILENO), fdNull = open("/dev/null", O_WRONLY);
        if (fdOut >= 0 && fdNull >= 0) dup2(fdNull, STDOUT_FILENO);
        double d = 0;
        {
            CPackageList list;
            if (list.LoadPkgList(m_files.strMenu.c_str(), m_files.strEx.c_str(), m_files.strStore.c_str()))
                d = double(CPackageAnswers(list).GetBytes());
        }
        fflush(stdout);
        if (fdOut >= 0) dup2(fdOut, STDOUT_FILENO);
        if (fdOut >= 0) close(fdOut);
        if (fdNull >= 0) close(fdNull);
        return d;
    }

private:
    void StopView() {
        if (m_pidView <= 0) return;
        kill(m_pidView, SIGTERM);
        int nStatus = 0;
        waitpid(m_pidView, &nStatus, 0);
        m_pidView = -1;
    }

    fs::path m_dir;
    pid_t m_pidView = -1;
    uint32_t m_dwRecords = 0;
    SListFiles m_files;
};

CHostWorld& World() {
    static CHostWorld s_world;
    return s_world;
}

// HALVEX_HOST_WRAP, split at spaces: a command the load's host runs under
// (a profiler, `valgrind --tool=callgrind`), so one case can be profiled
// as a host meets it; its times then measure the profiler too.
std::vector<std::string> WrapperWords() {
    std::vector<std::string> vec;
    const char* psz = getenv("HALVEX_HOST_WRAP");
    std::istringstream in(psz ? psz : "");
    for (std::string strWord; in >> strWord;) vec.push_back(strWord);
    if (!vec.empty() && vec[0].find('/') == std::string::npos) {
        // execv takes a path: look the program up as a shell would.
        const char* pszPath = getenv("PATH");
        std::istringstream dirs(pszPath ? pszPath : "/usr/bin");
        for (std::string strDir; std::getline(dirs, strDir, ':');)
            if (access((strDir + "/" + vec[0]).c_str(), X_OK) == 0) {
                vec[0] = strDir + "/" + vec[0];
                break;
            }
    }
    return vec;
}

// A size the probe reported in MiB; -1 stays -1 (a probe that could not see it).
double BytesToMb(long long nBytes) { return nBytes < 0 ? -1 : double(nBytes) / 1048576; }

double Lowest(const std::vector<double>& vec) { return vec.empty() ? 0 : *std::min_element(vec.begin(), vec.end()); }
double Highest(const std::vector<double>& vec) { return vec.empty() ? 0 : *std::max_element(vec.begin(), vec.end()); }

void BM_HostLoadAgainstFloor(benchmark::State& state) {
    const uint32_t dwRecords = uint32_t(state.range(0));
    const bool bFreshCopies = state.range(1) != 0;
    CHostWorld& world = World();
    std::string strError = world.Serve(dwRecords);
    if (strError.empty()) strError = world.WaitAlone();
    if (!strError.empty()) {
        state.SkipWithError(strError.c_str());
        return;
    }
    const SListFiles& files = world.Files();
    const std::vector<std::string> vecFloor = {HALVEX_BENCH_PROBE, "floor", NativePath(files.strMenu),
                                               NativePath(files.strEx), NativePath(files.strStore)};
    // The two lists the load copies first, their copies after the "--".
    const std::vector<std::string> vecCopyFloor = {HALVEX_BENCH_PROBE,
                                                   "copyfloor",
                                                   NativePath(files.strMenu),
                                                   NativePath(files.strStore),
                                                   NativePath(files.strEx),
                                                   "--",
                                                   CHostWorld::FloorCopy(files.strMenu),
                                                   CHostWorld::FloorCopy(files.strStore)};
    // The fast floor beside a load with fresh copies makes them; beside a
    // load that finds them right, it copies nothing, as that load.
    std::vector<std::string> vecFastFloor = {HALVEX_BENCH_PROBE, "fastfloor", NativePath(files.strMenu),
                                             NativePath(files.strStore), NativePath(files.strEx)};
    if (bFreshCopies)
        vecFastFloor.insert(vecFastFloor.end(), {"--", CHostWorld::FastFloorCopy(files.strMenu),
                                                 CHostWorld::FastFloorCopy(files.strStore)});
    const double dAnswerBytes = world.AnswerBytes();
    const double dFileBytes = world.FileBytes();
    // An odd store id the extension list names: the answer needs all three lists.
    const std::string strId = std::to_string(dwRecords + 1);
    std::vector<std::string> vecLoad = WrapperWords();
    vecLoad.insert(vecLoad.end(), {HALVEX_BENCH_PROBE, "load", world.Library(), strId});

    // One round not counted: the files in the page cache, the right files made.
    const SProbe warm = RunProbe(vecLoad), warmFloor = RunProbe(vecFloor), warmCopy = RunProbe(vecCopyFloor),
                 warmFast = RunProbe(vecFastFloor);
    strError = warm.strError + warmFloor.strError + warmCopy.strError + warmFast.strError;
    if (strError.empty() && warm.strAnswer.find(strId) == std::string::npos)
        strError = "the first answer for " + strId + " was " + warm.strAnswer;
    if (!strError.empty()) {
        state.SkipWithError(strError.c_str());
        return;
    }

    std::vector<double> vecLoadMs, vecFloorMs, vecCopyMs, vecRatio, vecRatioRead, vecRatioCopy, vecLoadUser,
        vecLoadSys, vecFloorUser, vecFloorSys, vecLoadCpu, vecFloorCpu, vecLoadFlt, vecFloorFlt, vecMajFlt, vecUnload,
        vecAnon, vecHwm, vecFastMs, vecRatioFast, vecLargest, vecLargestHeap, vecLargestMapping;
    int nSample = 0;
    for (auto _ : state) {
        strError = world.WaitAlone();
        if (bFreshCopies)
            world.RemoveRightFiles();
        else if (!world.RightFilesExist())
            strError = "the right files were not left in place";
        SProbe load, floor, copy, fast;
        if (strError.empty()) {
            // Each goes first, second, third and last in turn, so none always
            // meets the others' leftovers.
            const int nFirst = nSample++ % 4;
            for (int i = 0; i < 4; ++i) {
                switch ((nFirst + i) % 4) {
                    case 0: load = RunProbe(vecLoad); break;
                    case 1: floor = RunProbe(vecFloor); break;
                    case 2: copy = RunProbe(vecCopyFloor); break;
                    default: fast = RunProbe(vecFastFloor); break;
                }
            }
            strError = load.strError + floor.strError + copy.strError + fast.strError;
        }
        if (strError.empty() && load.strAnswer != warm.strAnswer)
            strError = "answer " + load.strAnswer + " differs from the first, " + warm.strAnswer;
        if (!strError.empty()) {
            state.SkipWithError(strError.c_str());
            return;
        }
        // The floor the load must at least pay: with fresh copies it writes them too.
        const SProbe& due = bFreshCopies ? copy : floor;
        state.SetIterationTime(load.dWallMs * 1e-3);
        vecLoadMs.push_back(load.dWallMs);
        vecFloorMs.push_back(floor.dWallMs);
        vecCopyMs.push_back(copy.dWallMs);
        vecRatio.push_back(load.dWallMs / due.dWallMs);
        vecRatioRead.push_back(load.dWallMs / floor.dWallMs);
        vecRatioCopy.push_back(load.dWallMs / copy.dWallMs);
        vecLoadUser.push_back(load.dUserMs);
        vecLoadSys.push_back(load.dSysMs);
        vecFloorUser.push_back(due.dUserMs);
        vecFloorSys.push_back(due.dSysMs);
        vecLoadCpu.push_back(load.dUserMs + load.dSysMs);
        vecFloorCpu.push_back(due.dUserMs + due.dSysMs);
        vecLoadFlt.push_back(double(load.nMinFlt));
        vecFloorFlt.push_back(double(due.nMinFlt));
        vecMajFlt.push_back(double(load.nMajFlt));
        vecUnload.push_back(load.dUnloadMs);
        vecAnon.push_back(double(load.nAnonKb) / 1024);
        vecHwm.push_back(double(load.nHwmKb) / 1024);
        vecFastMs.push_back(fast.dWallMs);
        vecRatioFast.push_back(load.dWallMs / fast.dWallMs);
        vecLargestHeap.push_back(BytesToMb(load.nLargestHeap));
        vecLargestMapping.push_back(BytesToMb(load.nLargestMapping));
        vecLargest.push_back(BytesToMb(std::max(load.nLargestHeap, load.nLargestMapping)));
    }
    auto& c = state.counters;
    const auto Spread = [&c](const char* pszName, const std::vector<double>& vec) {
        c[pszName] = Median(vec);
        c[std::string(pszName) + "_lo"] = Lowest(vec);
        c[std::string(pszName) + "_hi"] = Highest(vec);
    };
    Spread("load_ms", vecLoadMs);
    Spread("floor_ms", vecFloorMs);
    Spread("copy_floor_ms", vecCopyMs);
    Spread("fast_floor_ms", vecFastMs);
    Spread("ratio", vecRatio);  // goal: 1.5
    c["ratio_read"] = Median(vecRatioRead);
    c["ratio_copy"] = Median(vecRatioCopy);
    Spread("ratio_fast", vecRatioFast);  // goal: 4
    c["cpu_ratio"] = Median(vecFloorCpu) > 0 ? Median(vecLoadCpu) / Median(vecFloorCpu) : 0;
    c["load_user_ms"] = Median(vecLoadUser);
    c["load_sys_ms"] = Median(vecLoadSys);
    c["floor_user_ms"] = Median(vecFloorUser);
    c["floor_sys_ms"] = Median(vecFloorSys);
    c["load_minflt"] = Median(vecLoadFlt);
    c["floor_minflt"] = Median(vecFloorFlt);
    c["minflt_per_record"] = Median(vecLoadFlt) / (3.0 * dwRecords);
    c["load_majflt"] = Median(vecMajFlt);
    c["unload_ms"] = Median(vecUnload);
    Spread("anon_mb", vecAnon);
    c["answers_b_per_record"] = dAnswerBytes / dwRecords;
    c["anon_goal_mb"] = (1.25 * dAnswerBytes + 2.0 * 1048576) / 1048576;
    Spread("hwm_mb", vecHwm);
    c["files_mb"] = dFileBytes / 1048576;
    c["hwm_ratio"] = dFileBytes > 0 ? Median(vecHwm) * 1048576 / dFileBytes : 0;  // goal: 0.25
    c["largest_block_mb"] = Median(vecLargest);  // goal: a constant, whatever the lists
    c["largest_heap_mb"] = Median(vecLargestHeap);
    c["largest_map_mb"] = Median(vecLargestMapping);
}
BENCHMARK(BM_HostLoadAgainstFloor)
    ->ArgNames({"records", "fresh"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Iterations(SAMPLES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
