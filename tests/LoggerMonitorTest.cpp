// The logmon tool following a host: this test process logs through its own
// logger, logmon runs as a child process on the same channel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../tools/logmon/RingReader.h"
#include "../tools/logmon/VisibleText.h"
#include "ChildProcess.h"
#include "LoggerTestSupport.h"
#include "OtherUserTestSupport.h"
#include "platform/OsShared.h"

using namespace logtest;
namespace fs = std::filesystem;

namespace {
// Built beside the tests: <build>/tools/logmon/logmon.
std::string LogmonPath() {
    char szSelf[4096];
    const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) return "";
    szSelf[n] = 0;
    return (fs::path(szSelf).parent_path().parent_path() / "tools" / "logmon" / "logmon").string();
}

class CMonitor {
public:
    ~CMonitor() {
        if (m_fdErr >= 0) close(m_fdErr);
    }

    // Starts logmon and waits until its standard error holds strReady.
    bool Start(const fs::path& outPath, std::vector<std::string> vecArgs,
               const std::string& strReady = "logmon: following") {
        m_outPath = outPath;
        const std::string strExe = LogmonPath();
        if (!fs::exists(strExe)) {
            ADD_FAILURE() << "logmon not built at " << strExe;
            return false;
        }
        int afdErr[2];
        if (pipe2(afdErr, O_CLOEXEC) != 0) return false;
        const int fdOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        vecArgs.insert(vecArgs.begin(), strExe);
        const bool bStarted = m_child.Start(vecArgs, fdOut, afdErr[1]);
        close(fdOut);
        close(afdErr[1]);
        m_fdErr = afdErr[0];
        return bStarted && ReadErrUntil(strReady, 10000);
    }

    // Collects standard error until it holds strText or the time is up.
    bool ReadErrUntil(const std::string& strText, int nMilliseconds) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
        while (m_strErr.find(strText) == std::string::npos) {
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
            if (nLeft <= 0) return false;
            pollfd pfd{m_fdErr, POLLIN, 0};
            if (poll(&pfd, 1, int(nLeft)) <= 0) continue;
            char szBuf[512];
            const ssize_t n = read(m_fdErr, szBuf, sizeof(szBuf));
            if (n <= 0) return false;
            m_strErr.append(szBuf, size_t(n));
        }
        return true;
    }

    std::string Output() const { return ReadWhole(m_outPath); }
    size_t LinesOut() const {
        const std::string str = Output();
        return size_t(std::count(str.begin(), str.end(), '\n'));
    }

    // Waits until the output holds at least nLines lines.
    bool WaitForLines(size_t nLines, int nMilliseconds = 10000) const {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
        while (LinesOut() < nLines) {
            if (std::chrono::steady_clock::now() > tEnd) return false;
            usleep(500);
        }
        return true;
    }

    // The exit status, or -1 when it did not end in time.
    int WaitExit(int nMilliseconds = 10000) {
        const int nExit = m_child.WaitFor(nMilliseconds);
        if (nExit < 0) return -1;
        char szBuf[4096];
        ssize_t n;
        while ((n = read(m_fdErr, szBuf, sizeof(szBuf))) > 0) m_strErr.append(szBuf, size_t(n));
        return nExit;
    }

    pid_t Pid() const { return m_child.Pid(); }
    const std::string& Err() const { return m_strErr; }

private:
    childtest::CChild m_child;
    int m_fdErr = -1;
    fs::path m_outPath;
    std::string m_strErr;
};

class LoggerMonitorTest : public CTempDirTest {
protected:
    void SetUp() override {
        CTempDirTest::SetUp();
        m_strName = UniqueChannelName("lm");
    }
    void TearDown() override {
        UnlinkChannel(m_strName);
        CTempDirTest::TearDown();
    }

    SLogConfig HostConfig() const {
        SLogConfig config = Config(m_strName + ".exe", OutChannel);
        config.dwLevelMask = 0xFFFFFFFFu;
        return config;
    }

    std::string m_strName;
};

std::string Numbered(int n) {
    char szLine[64];
    snprintf(szLine, sizeof(szLine), "[Info]|line %05d\n", n);
    return szLine;
}
}  // namespace

TEST_F(LoggerMonitorTest, PacedWriterLosesNoLine) {
    constexpr int LINES = 3000;
    constexpr int BATCH = 50;
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt",
                              {"--count", std::to_string(LINES), "--timeout", "60", "--color=never", "\\" + m_strName},
                              "waiting for host"))
        << monitor.Err();
    CLogger host(HostConfig());
    ASSERT_TRUE(host.GetChannel().IsOn());
    ASSERT_TRUE(monitor.ReadErrUntil("logmon: following", 10000)) << monitor.Err();
    std::string strExpected;
    for (int n = 0; n < LINES; ++n) {
        // Never more than two batches ahead of the monitor: well inside the ring.
        if (n % BATCH == 0) {
            ASSERT_TRUE(monitor.WaitForLines(size_t(n > BATCH ? n - BATCH : 0))) << n;
        }
        Log(host, Info, "line %05d", n);
        strExpected += Numbered(n);
    }
    EXPECT_EQ(0, monitor.WaitExit());
    EXPECT_EQ(strExpected, monitor.Output());
    EXPECT_EQ(std::string::npos, monitor.Err().find("lost")) << monitor.Err();
}

TEST_F(LoggerMonitorTest, MonitorThatFellBehindSaysSoAndResumesAtTheOldestLine) {
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt", {"--timeout", "60", "--color=never", m_strName}, "waiting for host"))
        << monitor.Err();
    CLogger host(HostConfig());
    ASSERT_TRUE(monitor.ReadErrUntil("logmon: following", 10000)) << monitor.Err();
    std::string strExpected;
    for (int n = 0; n < 10; ++n) {
        Log(host, Info, "line %05d", n);
        strExpected += Numbered(n);
    }
    ASSERT_TRUE(monitor.WaitForLines(10));

    // Held still while the host logs more than the ring holds.
    ASSERT_EQ(0, kill(monitor.Pid(), SIGSTOP));
    int nStatus = 0;
    ASSERT_EQ(monitor.Pid(), waitpid(monitor.Pid(), &nStatus, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(nStatus));
    constexpr int LAST = 309;
    for (int n = 10; n <= LAST; ++n) Log(host, Info, "line %05d", n);
    for (int n = LAST + 1 - int(RING_SLOTS); n <= LAST; ++n) strExpected += Numbered(n);
    ASSERT_EQ(0, kill(monitor.Pid(), SIGCONT));

    // 300 lines came while it was held; the ring kept the last 127.
    EXPECT_TRUE(monitor.ReadErrUntil("logmon: 173 lines were lost", 10000)) << monitor.Err();
    ASSERT_TRUE(monitor.WaitForLines(10 + RING_SLOTS));
    EXPECT_EQ(strExpected, monitor.Output());

    // Ctrl-C ends it cleanly.
    ASSERT_EQ(0, kill(monitor.Pid(), SIGINT));
    EXPECT_EQ(0, monitor.WaitExit());
}

// The lines are in the ring before logmon starts (--history), and the end of
// --timeout takes a last look: no row depends on how soon the child runs.
TEST_F(LoggerMonitorTest, LevelFilterAndBounds) {
    const struct {
        std::vector<std::string> vecArgs;
        int nExit;
        const char* pszExpected;
    } aCases[] = {
        {{"--level", "Error,warning", "--count", "2", "--timeout", "10"}, 0, "[Error]|b\n[Warning]|c\n"},
        {{"--level", "0x40", "--count", "1", "--timeout", "10"}, 0, "[Debug]|e\n"},
        {{"--level", "36", "--timeout", "0.5"}, 0, "[Info]|a\n[Error]|b\n[Info]|d\n"},
        {{"--count", "9", "--timeout", "0.5"}, 1, "[Info]|a\n[Error]|b\n[Warning]|c\n[Info]|d\n[Debug]|e\n"},
    };
    for (const auto& c : aCases) {
        const std::string strName = UniqueChannelName("lm");  // a fresh ring per case
        {
            SLogConfig config = Config(strName + ".exe", OutChannel);
            config.dwLevelMask = 0xFFFFFFFFu;
            CLogger host(config);
            Log(host, Info, "a");
            Log(host, Error, "b");
            Log(host, Warning, "c");
            Log(host, Info, "d");
            Log(host, Debug, "e");
        }
        CMonitor monitor;
        std::vector<std::string> vecArgs = c.vecArgs;
        vecArgs.insert(vecArgs.end(), {"--history", strName});
        ASSERT_TRUE(monitor.Start(m_dir / "out.txt", vecArgs)) << monitor.Err();
        EXPECT_EQ(c.nExit, monitor.WaitExit()) << c.vecArgs[1];
        EXPECT_EQ(c.pszExpected, monitor.Output()) << c.vecArgs[1];
        UnlinkChannel(strName);
    }
}

namespace {
struct SToolRun {
    int nExit;
    std::string strOutput;  // standard output, then standard error
};

// Runs logmon to its end with both outputs captured.
SToolRun RunLogmon(std::vector<std::string> vecArgs, const fs::path& dir) {
    vecArgs.insert(vecArgs.begin(), LogmonPath());
    const fs::path outPath = dir / "tool.out";
    const fs::path errPath = dir / "tool.err";
    const int fdOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    childtest::CChild child;
    child.Start(vecArgs, fdOut, fdErr);
    close(fdOut);
    close(fdErr);
    const int nExit = child.Wait();
    return {nExit, ReadWhole(outPath) + ReadWhole(errPath)};
}

std::vector<std::string> ChannelObjects(const std::string& strName) {
    std::vector<std::string> vec;
    for (const char* pszKind : {".mem", ".evt"}) {
        const std::string strPath = "/dev/shm/Global." + strName + pszKind;
        if (fs::exists(strPath)) vec.push_back(strPath);
    }
    return vec;
}
}  // namespace

// The operator's mistakes and their good counterparts, with the exit status
// and a fragment of what logmon says.
TEST_F(LoggerMonitorTest, CommandLines) {
    const std::string strMissing = UniqueChannelName("none");
    const struct {
        std::vector<std::string> vecArgs;
        int nExit;
        std::string strFragment;
    } aCases[] = {
        {{"--help"}, 0, "Exit status: 0"},
        {{"-h"}, 0, "--no-wait"},
        {{"--version"}, 0, "logmon 1."},
        {{}, 2, "channel is required"},
        {{"--bogus", "host"}, 2, "--bogus"},
        {{"-x", "host"}, 2, "-x"},
        {{"--level", "Nonsense", "host"}, 2, "not a level name or mask: Nonsense"},
        {{"--count", "0", "host"}, 2, "--count"},
        {{"--timeout", "-1", "host"}, 2, "--timeout"},
        {{"--color=sometimes", "host"}, 2, "--color"},
        {{"a", "b"}, 2, "not expected: b"},
        {{"--no-wait", strMissing}, 1, "host " + strMissing + "'s channel does not exist"},
        {{"--timeout", "0.2", strMissing}, 0, "waiting for host " + strMissing + "'s channel"},
        {{"--count", "1", "--timeout", "0.2", strMissing}, 1, "waiting for host"},
        {{"--no-wait", "--color=always", "--timeout", "0.2", "--history", m_strName}, 0, "following"},
    };
    CLogger host(HostConfig());  // m_strName's channel exists
    for (const auto& c : aCases) {
        const SToolRun run = RunLogmon(c.vecArgs, m_dir);
        std::string strCase;
        for (const std::string& str : c.vecArgs) strCase += str + " ";
        EXPECT_EQ(c.nExit, run.nExit) << strCase << run.strOutput;
        EXPECT_NE(std::string::npos, run.strOutput.find(c.strFragment)) << strCase << run.strOutput;
    }
    // A channel nobody opened is never made by logmon.
    EXPECT_EQ(std::vector<std::string>{}, ChannelObjects(strMissing));
}

// A monitor that waits for a host: it makes nothing, says so once, and the
// host that starts later owns its channel and is followed.
TEST_F(LoggerMonitorTest, HostStartedAfterAWaitingMonitorOwnsItsChannel) {
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt", {"--count", "2", "--timeout", "30", m_strName},
                              "waiting for host " + m_strName + "'s channel"))
        << monitor.Err();
    // It says so after its first look; that a whole wait makes nothing either
    // is shown by CommandLines, where logmon's exit is the event to wait for.
    EXPECT_EQ(std::vector<std::string>{}, ChannelObjects(m_strName));
    CLogger host(HostConfig());
    ASSERT_TRUE(host.GetChannel().IsOn());
    Log(host, Info, "first");  // most likely before logmon has found the channel
    ASSERT_TRUE(monitor.ReadErrUntil("logmon: following", 10000)) << monitor.Err();
    Log(host, Warning, "second");
    EXPECT_EQ(0, monitor.WaitExit());
    EXPECT_EQ("[Info]|first\n[Warning]|second\n", monitor.Output());
    const std::string& strErr = monitor.Err();
    EXPECT_EQ(strErr.find("waiting for host"), strErr.rfind("waiting for host")) << "said once: " << strErr;
}

// The reader's loss detection for a writer that keeps no claim count (one
// built before the count): laps and wipes show only as changed slots.
TEST(RingReader, UncountedWriterLapAndWipeAreReportedOrdinaryProgressIsNot) {
    static SRingHeader s_ring;
    memset(&s_ring, 0, sizeof(s_ring));
    auto fnPost = [](int n) {
        const uint32_t s = s_ring.nNextSlot;
        s_ring.nNextSlot = (s + 1) % RING_SLOTS;
        memset(&s_ring.aSlots[s], 0, sizeof(SRingSlot));
        s_ring.aSlots[s].dwLevel = Info;
        snprintf(s_ring.aSlots[s].szText, RING_TEXT_SIZE, "%s", Numbered(n).c_str());
    };
    uint64_t qNow = 1000;
    CRingReader reader(&s_ring);
    reader.Start(false, qNow);
    std::string strSeen;
    auto fnCollect = [&strSeen](uint32_t, const char* pszText) { strSeen += pszText; };
    // A poll, and one more once a pending slot's wait is over.
    auto fnPoll = [&] {
        const bool bLost = reader.Poll(fnCollect, qNow).Any();
        qNow += CRingReader::WAIT_MS;
        return reader.Poll(fnCollect, qNow).Any() || bLost;
    };

    for (int n = 0; n < 126; ++n) fnPost(n);  // 126 behind: still whole
    EXPECT_FALSE(reader.Poll(fnCollect, qNow).Any());
    EXPECT_EQ(126u, size_t(std::count(strSeen.begin(), strSeen.end(), '\n')));

    strSeen.clear();
    for (int n = 126; n < 126 + 127; ++n) fnPost(n);  // exactly one lap: nNextSlot looks unchanged
    EXPECT_TRUE(reader.Poll(fnCollect, qNow).bUncounted);
    EXPECT_EQ(Numbered(126), strSeen.substr(0, Numbered(126).size()));

    strSeen.clear();
    memset(&s_ring, 0, sizeof(s_ring));  // a new writer's open
    fnPost(1000);
    EXPECT_TRUE(fnPoll());
    EXPECT_EQ(Numbered(1000), strSeen);

    strSeen.clear();
    fnPost(1001);
    EXPECT_FALSE(fnPoll());
    EXPECT_EQ(Numbered(1001), strSeen);

    // A lap later the header moves on before the slot is cleared: the old line
    // still there is in flight, neither new nor a sign of loss.
    strSeen.clear();
    for (int n = 1002; n < 1002 + 125; ++n) fnPost(n);
    EXPECT_FALSE(fnPoll());
    const uint32_t nClaimed = s_ring.nNextSlot;
    s_ring.nNextSlot = (nClaimed + 1) % RING_SLOTS;
    strSeen.clear();
    EXPECT_FALSE(reader.Poll(fnCollect, qNow).Any());
    EXPECT_EQ("", strSeen);
    s_ring.nNextSlot = nClaimed;
    fnPost(2000);
    EXPECT_FALSE(reader.Poll(fnCollect, qNow).Any());
    EXPECT_EQ(Numbered(2000), strSeen);

    // A claimed slot that still holds the line of a lap ago once the wait is
    // over is that line logged again (a host repeating itself without time
    // tags); a writer that died between its claim and its clear looks the same.
    strSeen.clear();
    for (int n = 2001; n < 2001 + 126; ++n) fnPost(n);
    EXPECT_FALSE(fnPoll());
    s_ring.nNextSlot = (s_ring.nNextSlot + 1) % RING_SLOTS;
    strSeen.clear();
    EXPECT_FALSE(fnPoll());
    EXPECT_EQ(Numbered(2000), strSeen);
    strSeen.clear();
    fnPost(3000);
    EXPECT_FALSE(fnPoll());
    EXPECT_EQ(Numbered(3000), strSeen);
}

// A monitor started on a ring left by earlier hosts, then a new host that
// wipes it and posts lines between the monitor's copies of the block and
// while it makes one: every new line comes out once, in order, whatever slot the
// old header pointed at and however the lines fall across the copies.
TEST(RingReader, NewHostAfterAStaleRingIsFollowedInOrderOnce) {
    static SRingHeader s_live;
    static SRingHeader s_copy;
    auto fnPost = [](const std::string& strLine) {
        const uint32_t s = s_live.nNextSlot;
        s_live.nNextSlot = (s + 1) % RING_SLOTS;  // claimed before it is written, as the writer does
        memset(&s_live.aSlots[s], 0, sizeof(SRingSlot));
        s_live.aSlots[s].dwLevel = Info;
        snprintf(s_live.aSlots[s].szText, RING_TEXT_SIZE, "%s", strLine.c_str());
    };
    struct SBurst {
        int nBetween;  // lines posted before a copy starts
        int nDuring;   // lines posted while it copies the slots
    };
    const struct {
        uint32_t nStaleNext;  // where the old host's header was left
        int nStaleLines;      // how many lines it had posted since its own wipe
        std::vector<SBurst> vecBursts;
    } aCases[] = {
        {3, 3, {{2, 4}}},         {2, 2, {{2, 4}}},        {6, 40, {{1, 0}, {1, 1}, {0, 3}}}, {0, 127, {{2, 2}, {0, 4}}},
        {126, 126, {{0, 6}}},     {1, 1, {{1, 2}, {3, 0}}}, {60, 127, {{3, 2}, {1, 0}}},      {0, 0, {{2, 2}, {0, 2}}},
    };
    for (const auto& c : aCases) {
        memset(&s_live, 0, sizeof(s_live));
        for (int n = 0; n < c.nStaleLines; ++n) fnPost("[Info]|old " + std::to_string(n) + "\n");
        s_live.nNextSlot = c.nStaleNext;
        int nNew = 0;
        std::string strExpected;
        auto fnPostNew = [&](int nLines) {
            for (int i = 0; i < nLines; ++i, ++nNew) {
                strExpected += "[Info]|new " + std::to_string(nNew) + "\n";
                fnPost("[Info]|new " + std::to_string(nNew) + "\n");
            }
        };
        int nDuring = 0;
        // Reads the live ring; nDuring lines land after the header is read,
        // before the slots are (a monitor that lost the processor there).
        auto fnRead = [&](void* pDest, uint32_t dwOffset, uint32_t dwCount) {
            if (dwOffset == offsetof(SRingHeader, aSlots)) fnPostNew(std::exchange(nDuring, 0));
            memcpy(pDest, reinterpret_cast<const char*>(&s_live) + dwOffset, dwCount);
            return true;
        };
        ASSERT_TRUE(TakeRingSnapshot(fnRead, s_copy));
        uint64_t qNow = 0;
        CRingReader reader(&s_copy);
        reader.Start(false, qNow);
        memset(&s_live, 0, sizeof(s_live));  // the new host's open
        std::string strSeen;
        for (size_t nPoll = 0; nPoll < c.vecBursts.size() + 3; ++nPoll, qNow += CRingReader::WAIT_MS) {
            if (nPoll < c.vecBursts.size()) {
                fnPostNew(c.vecBursts[nPoll].nBetween);
                nDuring = c.vecBursts[nPoll].nDuring;
            }
            ASSERT_TRUE(TakeRingSnapshot(fnRead, s_copy));
            reader.Poll([&strSeen](uint32_t, const char* pszText) { strSeen += pszText; }, qNow);
        }
        EXPECT_EQ(strExpected, strSeen) << "stale header at " << c.nStaleNext;
    }
}

namespace {
// A ring written by the library's own writer, read by a reader started on it
// while it was empty. bCounting false stands for a writer that leaves the
// claim count at 0 (one built before it).
class CRingBench {
public:
    CRingBench(const std::string& strName, bool bCounting) : m_strName(strName), m_bCounting(bCounting) {
        EXPECT_EQ(1, m_writer.Open(("\\" + strName).c_str()));
        m_pRing = m_writer.m_pRing;
    }
    ~CRingBench() { UnlinkChannel(m_strName); }

    void Start() {
        m_pReader = std::make_unique<CRingReader>(m_pRing);
        m_pReader->Start(false, m_qNow);
    }
    void Post(const std::string& strLine) {
        m_writer.Post(strLine.c_str(), Info);
        if (!m_bCounting) m_pRing->dwReserved1 = 0;
    }
    // Claims a slot as a writer does before it clears and fills it.
    uint32_t Claim() {
        const uint32_t s = m_pRing->nNextSlot;
        m_pRing->nNextSlot = (s + 1) % RING_SLOTS;
        if (m_bCounting) ++m_pRing->dwReserved1;
        return s;
    }
    void Fill(uint32_t s, const std::string& strLine) {
        memset(&m_pRing->aSlots[s], 0, sizeof(SRingSlot));
        m_pRing->aSlots[s].dwLevel = Info;
        snprintf(m_pRing->aSlots[s].szText, RING_TEXT_SIZE, "%s", strLine.c_str());
    }
    // Polls now, then once more after the wait for pending slots.
    void Poll(uint64_t qLaterMs = CRingReader::WAIT_MS) {
        Add(m_pReader->Poll([this](uint32_t, const char* pszText) { m_strSeen += pszText; }, m_qNow));
        m_qNow += qLaterMs;
        Add(m_pReader->Poll([this](uint32_t, const char* pszText) { m_strSeen += pszText; }, m_qNow));
    }
    SRingHeader* Ring() { return m_pRing; }
    uint32_t PendingLines() const { return m_pReader->PendingLines(); }
    std::string m_strSeen;
    SRingLoss m_loss;
    uint64_t m_qNow = 5000;

private:
    void Add(const SRingLoss& loss) {
        m_loss.qOverwritten += loss.qOverwritten;
        m_loss.nUnfinished += loss.nUnfinished;
        m_loss.bUncounted |= loss.bUncounted;
    }

    std::string m_strName;
    bool m_bCounting;
    CLogChannel m_writer;
    SRingHeader* m_pRing = nullptr;
    std::unique_ptr<CRingReader> m_pReader;
};

std::string NumberedRange(int nFirst, int nEnd) {
    std::string str;
    for (int n = nFirst; n < nEnd; ++n) str += Numbered(n);
    return str;
}
}  // namespace

// From an empty ring, N lines before the first poll: each one printed, or
// the overwritten ones counted; a writer without the count is reported as
// an uncounted loss where a lap is possible.
TEST(RingReader, LinesFromAnEmptyStartArePrintedOrCounted) {
    const struct {
        int nLines;
        bool bCounting;
        int nFirstPrinted;  // the lines printed are nFirstPrinted .. nLines-1
        uint64_t qOverwritten;
        bool bUncounted;
    } aCases[] = {
        {126, true, 0, 0, false},  {127, true, 0, 0, false},   {128, true, 1, 1, false},
        {200, true, 73, 73, false}, {300, true, 173, 173, false},
        {126, false, 0, 0, false}, {127, false, 0, 0, true},   {128, false, 1, 0, true},
        {200, false, 73, 0, true},
    };
    for (const auto& c : aCases) {
        CRingBench bench(UniqueChannelName("rr"), c.bCounting);
        bench.Start();
        for (int n = 0; n < c.nLines; ++n) bench.Post(Numbered(n));
        bench.Poll();
        const std::string strCase = std::to_string(c.nLines) + (c.bCounting ? " counted" : " uncounted");
        EXPECT_EQ(NumberedRange(c.nFirstPrinted, c.nLines), bench.m_strSeen) << strCase;
        EXPECT_EQ(c.qOverwritten, bench.m_loss.qOverwritten) << strCase;
        EXPECT_EQ(0u, bench.m_loss.nUnfinished) << strCase;
        EXPECT_EQ(c.bUncounted, bench.m_loss.bUncounted) << strCase;
    }
}

// A writer that claimed its slot and then lost the processor while others
// posted: its line comes out when it is written, after the lines that
// passed it; one that never writes it is reported once its wait is over.
TEST(RingReader, DelayedWriterIsPrintedLateOrReported) {
    const struct {
        bool bCounting;
        bool bFills;       // the delayed writer finishes its line
        bool bLapped;      // 130 more lines come before it does (counted only)
        const char* pszCase;
    } aCases[] = {
        {true, true, false, "counted, finishes"},   {false, true, false, "uncounted, finishes"},
        {true, false, false, "counted, never"},     {false, false, false, "uncounted, never"},
        {true, true, true, "counted, lapped first"},
    };
    for (const auto& c : aCases) {
        CRingBench bench(UniqueChannelName("rr"), c.bCounting);
        bench.Post(Numbered(0));
        bench.Start();
        const uint32_t s = bench.Claim();
        std::string strExpected = NumberedRange(2, 6);
        for (int n = 2; n < 6; ++n) bench.Post(Numbered(n));
        bench.Poll(1);  // well within the wait
        EXPECT_EQ(strExpected, bench.m_strSeen) << c.pszCase;
        uint32_t nUnfinished = 0;
        if (c.bLapped) {
            for (int n = 6; n < 136; ++n) bench.Post(Numbered(n));
            strExpected += NumberedRange(136 - 127, 136);
            nUnfinished = 1;
        } else if (c.bFills) {
            bench.Fill(s, Numbered(1));
            strExpected += Numbered(1);
        } else {
            nUnfinished = 1;
        }
        bench.Poll();
        EXPECT_EQ(strExpected, bench.m_strSeen) << c.pszCase;
        EXPECT_EQ(nUnfinished, bench.m_loss.nUnfinished) << c.pszCase;
        EXPECT_EQ(c.bLapped ? 136u - 6u - 127u : 0u, bench.m_loss.qOverwritten) << c.pszCase;
    }
}

// A writer caught halfway through its fill: the slot holds part of a line and
// no newline yet. Nothing of it is printed; the whole line goes out once the
// newline is there, and a part that never gets one is reported after the wait.
TEST(RingReader, PartOfALineWaitsForItsNewline) {
    const struct {
        const char* pszCase;
        std::string strPart;  // what the slot holds first
        bool bNul;            // the part ends in a zero byte (else it fills the slot)
    } aCases[] = {
        {"a few bytes", "half a li", true},
        {"one newline inside", "two\nlines, the second hal", true},
        {"the whole slot, no zero byte", std::string(RING_TEXT_SIZE, 'x'), false},
    };
    for (const bool bFinishes : {true, false}) {
        for (const auto& c : aCases) {
            const std::string strCase = std::string(c.pszCase) + (bFinishes ? ", finished" : ", never finished");
            CRingBench bench(UniqueChannelName("rr"), true);
            bench.Start();
            const uint32_t s = bench.Claim();
            SRingSlot& slot = bench.Ring()->aSlots[s];
            memset(&slot, 0, sizeof(slot));
            slot.dwLevel = Info;
            memcpy(slot.szText, c.strPart.data(), c.strPart.size());
            bench.Post(Numbered(1));
            bench.Poll(1);  // well within the wait
            EXPECT_EQ(Numbered(1), bench.m_strSeen) << strCase;
            EXPECT_EQ(1u, bench.PendingLines()) << strCase;
            std::string strExpected = Numbered(1);
            if (bFinishes) {
                bench.Fill(s, "half a line, now whole\n");
                strExpected += "half a line, now whole\n";
            }
            bench.Poll();
            EXPECT_EQ(strExpected, bench.m_strSeen) << strCase;
            EXPECT_EQ(bFinishes ? 0u : 1u, bench.m_loss.nUnfinished) << strCase;
            EXPECT_EQ(0u, bench.PendingLines()) << strCase;
        }
    }
}

// A lap whose last line equals the line the reader took there before: with
// the count it is printed (after the wait, as the same line logged again);
// without, the lap is reported.
TEST(RingReader, RepeatedLineAtALapIsPrintedOrReported) {
    for (const bool bCounting : {true, false}) {
        CRingBench bench(UniqueChannelName("rr"), bCounting);
        bench.Start();
        for (int n = 0; n < 127; ++n) bench.Post(Numbered(n));
        bench.Poll();
        bench.m_strSeen.clear();
        bench.m_loss = SRingLoss{};
        for (int n = 1000; n < 1126; ++n) bench.Post(Numbered(n));
        bench.Post(Numbered(126));  // the same slot, the same line
        bench.Poll();
        EXPECT_EQ(NumberedRange(1000, 1126) + (bCounting ? Numbered(126) : ""), bench.m_strSeen) << bCounting;
        EXPECT_EQ(!bCounting, bench.m_loss.bUncounted) << bCounting;
        EXPECT_EQ(0u, bench.m_loss.qOverwritten + bench.m_loss.nUnfinished) << bCounting;
    }
}

// A writer slower than the wait over a slot that still shows the line of a
// lap ago: that line goes out as logged again, and the writer's own line
// still goes out when it comes (found by the ring reader's fuzz target).
TEST(RingReader, WriterSlowerThanTheWaitStillGetsItsLineOut) {
    CRingBench bench(UniqueChannelName("rr"), true);
    bench.Start();
    for (int n = 0; n < 127; ++n) bench.Post(Numbered(n));
    bench.Poll();
    bench.m_strSeen.clear();
    const uint32_t s = bench.Claim();  // slot 0, still holding line 0
    bench.Poll();
    EXPECT_EQ(Numbered(0), bench.m_strSeen);
    bench.Fill(s, Numbered(500));
    bench.Poll();
    EXPECT_EQ(Numbered(0) + Numbered(500), bench.m_strSeen);
    EXPECT_FALSE(bench.m_loss.Any());
}

// A whole lap between the two reads of the header leaves nNextSlot as it was;
// the claim count tells, and the copy is taken again.
TEST(RingReader, LapDuringTheCopyIsSeen) {
    CRingBench bench(UniqueChannelName("rr"), true);
    static SRingHeader s_copy;
    memset(&s_copy, 0, sizeof(s_copy));
    CRingReader reader(&s_copy);
    reader.Start(false, 0);  // on the ring while it was empty
    for (int n = 0; n < 10; ++n) bench.Post(Numbered(n));
    int nLap = 0;
    // Half the slots copied, then a lap, then the rest.
    auto fnRead = [&](void* pDest, uint32_t dwOffset, uint32_t dwCount) {
        const char* pBlock = reinterpret_cast<const char*>(bench.Ring());
        if (dwOffset == offsetof(SRingHeader, aSlots) && nLap == 0) {
            const uint32_t nHalf = dwCount / 2;
            memcpy(pDest, pBlock + dwOffset, nHalf);
            for (; nLap < 127; ++nLap) bench.Post(Numbered(10 + nLap));
            memcpy(static_cast<char*>(pDest) + nHalf, pBlock + dwOffset + nHalf, dwCount - nHalf);
            return true;
        }
        memcpy(pDest, pBlock + dwOffset, dwCount);
        return true;
    };
    ASSERT_TRUE(TakeRingSnapshot(fnRead, s_copy));
    EXPECT_EQ(137u, s_copy.dwReserved1);
    std::string strSeen;
    const SRingLoss loss = reader.Poll([&strSeen](uint32_t, const char* pszText) { strSeen += pszText; }, 0);
    EXPECT_EQ(NumberedRange(10, 137), strSeen);
    EXPECT_EQ(10u, loss.qOverwritten);
}

TEST(LogmonVisibleText, ControlBytesAreEscapedAndTheTextKept) {
    const struct {
        const char* pszSlot;
        const char* pszShown;
    } aCases[] = {
        {"[Info]|plain c:\\games\\x.dat\n", "[Info]|plain c:\\games\\x.dat\n"},
        {"\x1b]0;title\x07[Info]|a\x1b[2Jb\n", "\\x1b]0;title\\x07[Info]|a\\x1b[2Jb\n"},
        {"a\tb\rc\nd\x7f\n", "a\\x09b\\x0dc\\x0ad\\x7f\n"},  // only the last newline is the line's own
        {"csi \xc2\x9b" "2J, ansi \xc2\xa0\xe9\x9b\n", "csi \\xc2\\x9b2J, ansi \xc2\xa0\xe9\x9b\n"},
        {"no newline\x01", "no newline\\x01"},
        // The table's edges: 01 and 1f escaped, 20 and 7e kept, 7f escaped;
        // C2 80 and C2 9F escaped, C2 7F and C2 A0 and C1 9F kept as text.
        {"\x01|\x1f|\x20|\x7e|\x7f\n", "\\x01|\\x1f| |~|\\x7f\n"},
        {"\xc2\x80|\xc2\x9f|\xc2\xa0|\xc1\x9f\n", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0|\xc1\x9f\n"},
        {"\xc2\x7f|end \xc2", "\xc2\\x7f|end \xc2"},
        {"\xc2\n", "\xc2\n"},  // the newline after C2 is still the line's own
        {"\n", "\n"},
        {"", ""},
    };
    for (const auto& c : aCases) EXPECT_EQ(c.pszShown, VisibleText(c.pszSlot)) << c.pszShown;
}

namespace {
class LogmonGuardTest : public LoggerMonitorTest {
protected:
    std::string Mem() const { return "/dev/shm/Global." + m_strName + ".mem"; }

    // The permissions logmon mapped the block with, as /proc shows them ("r--s").
    static std::string MappingOf(pid_t pid, const std::string& strPath) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string strLine; std::getline(maps, strLine);)
            if (strLine.find(strPath) != std::string::npos) return strLine.substr(strLine.find(' ') + 1, 4);
        return "";
    }
};
}  // namespace

TEST_F(LogmonGuardTest, ForgedSlotIsPrintedEscapedFromAReadOnlyMapping) {
    CLogChannel writer;
    ASSERT_EQ(1, writer.Open(("\\" + m_strName).c_str()));
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt", {"--count", "2", "--timeout", "30", "--color=always", m_strName}))
        << monitor.Err();
    EXPECT_EQ("r--s", MappingOf(monitor.Pid(), Mem()));

    // Anything of the host's user can write the ring; logmon cannot tell.
    writer.Post("\x1b]0;owned\x07[Info]|a\x1b[2J\x1b[1;1Hb\rc\n", Info);
    writer.Post("[Error]|e\x1b[0m\n", Error);
    EXPECT_EQ(0, monitor.WaitExit());
    EXPECT_EQ("\\x1b]0;owned\\x07[Info]|a\\x1b[2J\\x1b[1;1Hb\\x0dc\n"
              "\x1b[31m[Error]|e\\x1b[0m\x1b[0m\n",  // logmon's own colour only
              monitor.Output());
}

TEST_F(LogmonGuardTest, ShrunkBlockEndsTheRunWithAMessageNotAFault) {
    CLogChannel writer;
    ASSERT_EQ(1, writer.Open(("\\" + m_strName).c_str()));
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt", {"--timeout", "30", "--color=never", m_strName})) << monitor.Err();
    writer.Post("[Info]|before\n", Info);
    ASSERT_TRUE(monitor.WaitForLines(1));
    writer.Close();  // this process must not touch the pages either
    ASSERT_EQ(0, truncate(Mem().c_str(), 0));
    EXPECT_EQ(1, monitor.WaitExit());
    EXPECT_NE(std::string::npos, monitor.Err().find("shrank to 0 bytes")) << monitor.Err();
    EXPECT_EQ("[Info]|before\n", monitor.Output());
}

TEST_F(LogmonGuardTest, MonitorSaysWhoseChannelItFollows) {
    if (!othertest::CanActAsOtherUser()) GTEST_SKIP() << othertest::NO_OTHER_USER;
    ASSERT_EQ(0, othertest::RunAsOtherUser([&] {
        CLogChannel theirs;
        if (!theirs.Open(("\\" + m_strName).c_str())) return 1;
        theirs.Post("[Info]|theirs\n", Info);
        return 0;
    }));
    CMonitor monitor;
    ASSERT_TRUE(monitor.Start(m_dir / "out.txt", {"--history", "--count", "1", "--timeout", "30", "--color=never",
                                                  m_strName}))
        << monitor.Err();
    EXPECT_EQ(0, monitor.WaitExit());
    EXPECT_NE(std::string::npos,
              monitor.Err().find("belongs to uid " + std::to_string(othertest::UnusedUid()) + ", not to you"))
        << monitor.Err();
    EXPECT_EQ("[Info]|theirs\n", monitor.Output());
}

TEST_F(LogmonGuardTest, ShortBlockIsRefusedWithAReason) {
    CSharedMemory small;
    ASSERT_EQ(1, small.Create(("Global\\" + m_strName + ".mem").c_str(), 100));
    CMonitor monitor;
    EXPECT_FALSE(monitor.Start(m_dir / "out.txt", {"--timeout", "5", m_strName}));
    EXPECT_EQ(1, monitor.WaitExit());
    EXPECT_NE(std::string::npos, monitor.Err().find("shorter than a channel's")) << monitor.Err();
}
