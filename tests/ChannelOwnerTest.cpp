// Who may use the live channel's objects on POSIX, and what a block that
// shrinks does to its readers. The second user is a forked child on an
// unused uid (OtherUserTestSupport.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestSupport.h"
#include "OtherUserTestSupport.h"
#include "log/LogChannel.h"
#include "platform/OsShared.h"

using namespace logtest;
using namespace othertest;
namespace fs = std::filesystem;

namespace {
constexpr unsigned char PLANTED = 0x5A;

std::string ShmPath(const std::string& strName, const char* pszKind) {
    return "/dev/shm/Global." + strName + "." + pszKind;
}

// Makes a shared-memory object of nSize bytes filled with PLANTED, mode 0666:
// what another user would leave to catch a host. 0 on success.
int Plant(const std::string& strPath, size_t nSize) {
    const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    fchmod(fd, 0666);
    const std::vector<unsigned char> vecFill(nSize, PLANTED);
    const bool bOk = write(fd, vecFill.data(), nSize) == ssize_t(nSize);
    close(fd);
    return bOk ? 0 : 2;
}

bool HoldsOnlyPlanted(const std::string& strPath, size_t nSize) {
    const std::string str = ReadWhole(strPath);
    return str.size() == nSize && str.find_first_not_of(char(PLANTED)) == std::string::npos;
}

class ChannelOwnerTest : public CTempDirTest {
protected:
    void SetUp() override {
        CTempDirTest::SetUp();
        m_strName = UniqueChannelName("co");
        m_strChannel = "\\" + m_strName;
    }
    void TearDown() override {
        UnlinkChannel(m_strName);
        CTempDirTest::TearDown();
    }
    std::string MemName() const { return "Global" + m_strChannel + ".mem"; }
    std::string Mem() const { return ShmPath(m_strName, "mem"); }
    std::string Evt() const { return ShmPath(m_strName, "evt"); }

    std::string m_strName;
    std::string m_strChannel;
};
}  // namespace

TEST_F(ChannelOwnerTest, ObjectsAreTheOwnersAloneWhateverTheUmask) {
    const mode_t oldMask = umask(0);
    CLogChannel channel;
    const int nOpened = channel.Open(m_strChannel.c_str());
    umask(oldMask);
    ASSERT_EQ(1, nOpened);
    for (const std::string& strPath : {Mem(), Evt()}) {
        struct stat st {};
        ASSERT_EQ(0, stat(strPath.c_str(), &st)) << strPath;
        EXPECT_EQ(0600u, st.st_mode & 07777) << strPath;
        EXPECT_EQ(geteuid(), st.st_uid) << strPath;
    }
}

TEST_F(ChannelOwnerTest, OwnObjectsLeftBehindAreTakenAndTightened) {
    // An earlier build of this user left both objects open to everyone; a
    // peer of this user may also have made one and not sized it yet.
    ASSERT_EQ(0, Plant(Mem(), RING_BLOCK_SIZE));
    const int fd = open(Evt().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    CLogChannel channel;
    ASSERT_EQ(1, channel.Open(m_strChannel.c_str()));
    channel.Post("[Info]|x\n", Info);
    EXPECT_STREQ("[Info]|x\n", channel.m_pRing->aSlots[0].szText);
    struct stat st {};
    ASSERT_EQ(0, stat(Mem().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(Evt().c_str(), &st));
    EXPECT_EQ(sizeof(uint32_t), size_t(st.st_size));
}

TEST_F(ChannelOwnerTest, ObjectsPlantedByAnotherUserLeaveTheChannelOffAndTheOtherOutputsWhole) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << NO_OTHER_USER;
    const struct {
        const char* pszWhat;
        size_t nMemSize;  // 0: not planted
        size_t nEvtSize;
    } aCases[] = {
        {"both, writable by all", RING_BLOCK_SIZE, 4},
        {"the block alone", RING_BLOCK_SIZE, 0},
        {"the event alone", 0, 4},
        {"a short block", 100, 0},
    };
    for (const auto& c : aCases) {
        UnlinkChannel(m_strName);
        fs::remove_all(m_dir / "Log");
        s_strStdout.clear();
        ASSERT_EQ(0, RunAsOtherUser([&] {
                      if (c.nMemSize && Plant(Mem(), c.nMemSize)) return 1;
                      if (c.nEvtSize && Plant(Evt(), c.nEvtSize)) return 2;
                      return 0;
                  }))
            << c.pszWhat;

        CLogger host(Config(m_strName + ".exe", OutConsole | OutFile | OutChannel));
        EXPECT_FALSE(host.GetChannel().IsOn()) << c.pszWhat;
        Log(host, Info, "one");
        Log(host, Error, "two");
        EXPECT_EQ("[Info]|one\n[Error]|two\n", s_strStdout) << c.pszWhat;
        EXPECT_EQ("[Info]|one\r\n[Error]|two\r\n", ReadWhole(m_dir / "Log" / (m_strName + "20210315.log")))
            << c.pszWhat;
        // Not a byte of them was written, nor did the host make what was missing.
        if (c.nMemSize) {
            EXPECT_TRUE(HoldsOnlyPlanted(Mem(), c.nMemSize)) << c.pszWhat;
        }
        if (c.nEvtSize) {
            EXPECT_TRUE(HoldsOnlyPlanted(Evt(), c.nEvtSize)) << c.pszWhat;
        }
    }
}

TEST_F(ChannelOwnerTest, AnotherUserCannotOpenOrShrinkTheHostsBlock) {
    if (!CanActAsOtherUser()) GTEST_SKIP() << NO_OTHER_USER;
    CLogChannel host;
    ASSERT_EQ(1, host.Open(m_strChannel.c_str()));
    host.Post("[Info]|before\n", Info);

    // Each bit a way in that worked.
    const int nBreaches = RunAsOtherUser([&] {
        int n = 0;
        const std::string strShm = "/Global." + m_strName + ".mem";
        if (shm_open(strShm.c_str(), O_RDWR, 0) >= 0) n |= 1;
        if (shm_open(strShm.c_str(), O_RDONLY, 0) >= 0) n |= 2;
        if (truncate(Mem().c_str(), 0) == 0) n |= 4;
        CSharedMemory asHost;
        if (asHost.Create(MemName().c_str(), RING_BLOCK_SIZE)) n |= 8;
        CSharedMemory asReader;
        if (asReader.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE)) n |= 16;
        CNamedEvent event;
        if (event.Create(("Global" + m_strChannel + ".evt").c_str())) n |= 32;
        return n;
    });
    EXPECT_EQ(0, nBreaches);
    host.Post("[Info]|after\n", Info);  // still mapped whole: no fault
    EXPECT_STREQ("[Info]|after\n", host.m_pRing->aSlots[1].szText);
}

TEST_F(ChannelOwnerTest, ReaderIsToldWhoseBlockItIs) {
    CSharedMemory own;
    ASSERT_EQ(1, own.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE)) << "made when missing";
    EXPECT_EQ("", own.ForeignOwner());
    own.Close();
    if (!CanActAsOtherUser()) GTEST_SKIP() << NO_OTHER_USER;
    UnlinkChannel(m_strName);
    ASSERT_EQ(0, RunAsOtherUser([&] {
        CSharedMemory block;
        return block.Create(MemName().c_str(), RING_BLOCK_SIZE) ? 0 : 1;
    }));
    CSharedMemory reader;
    ASSERT_EQ(1, reader.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE));
    EXPECT_EQ("uid " + std::to_string(UnusedUid()), reader.ForeignOwner());
}

TEST_F(ChannelOwnerTest, ShortOrShrunkBlockIsNeverMappedOrReadPastItsEnd) {
    CSharedMemory writer;
    ASSERT_EQ(1, writer.Create(MemName().c_str(), RING_BLOCK_SIZE));
    ASSERT_NE(nullptr, writer.Map());
    CSharedMemory reader;
    ASSERT_EQ(1, reader.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE));
    ASSERT_NE(nullptr, reader.Map());
    std::vector<char> vecCopy(RING_BLOCK_SIZE);
    ASSERT_EQ(1, reader.Read(vecCopy.data(), 0, RING_BLOCK_SIZE));

    ASSERT_EQ(0, truncate(Mem().c_str(), 4096));
    EXPECT_EQ(4096, reader.GetSize());
    EXPECT_EQ(1, reader.Read(vecCopy.data(), 0, 4096)) << "what is left can still be read";
    EXPECT_EQ(0, reader.Read(vecCopy.data(), 0, RING_BLOCK_SIZE));
    EXPECT_EQ(OS_ERROR_BAD_LENGTH, OsGetLastError());

    CSharedMemory late;
    EXPECT_EQ(0, late.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE));
    EXPECT_EQ(OS_ERROR_BAD_LENGTH, OsGetLastError());
    CLogChannel channel;
    EXPECT_EQ(0, channel.Open(m_strChannel.c_str())) << "a short block leaves the channel off";
}

TEST_F(ChannelOwnerTest, ReadThatMeetsAShrinkMidwayFailsInsteadOfFaulting) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer runs the copy inside its own interceptor and does
    // not hand every fault met there to the program's handler (seen as a rare
    // "Bus error" of the test process); the guard is tested in the other builds.
    GTEST_SKIP() << "the thread sanitizer's copy interceptor keeps the fault guard from being tested";
#endif
    // Truncations race the copies, so some land after the size check and
    // before the copy's end: only the fault guard stands between those and SIGBUS.
    CSharedMemory writer;
    ASSERT_EQ(1, writer.Create(MemName().c_str(), RING_BLOCK_SIZE));
    CSharedMemory reader;
    ASSERT_EQ(1, reader.OpenToRead(MemName().c_str(), RING_BLOCK_SIZE));
    ASSERT_NE(nullptr, reader.Map());
    std::atomic<bool> bStop{false};
    std::thread shrinker([&] {
        while (!bStop.load()) {
            truncate(Mem().c_str(), 0);
            truncate(Mem().c_str(), RING_BLOCK_SIZE);
        }
    });
    std::vector<char> vecCopy(RING_BLOCK_SIZE);
    int nRead = 0, nRefused = 0;
    for (int i = 0; i < 20000 && (nRead == 0 || nRefused == 0 || i < 2000); ++i)
        (reader.Read(vecCopy.data(), 0, RING_BLOCK_SIZE) ? nRead : nRefused)++;
    bStop = true;
    shrinker.join();
    EXPECT_GT(nRefused, 0) << "the shrinks never met a read";
}
