#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "CatalogueTestSupport.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "OtherUserTestSupport.h"
#endif
#include "ReadOnlyTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsFile.h"
#include "platform/OsMemory.h"

using namespace cattest;

namespace {
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fault hook state: which right file refuses to be copied onto, how many
// opens of the data file and copies were asked for, and how many of them
// report the file held by another process.
std::atomic<int> s_nCopyCalls{0};
std::atomic<int> s_nSourceOpens{0};
std::atomic<int> s_nHeldOpens{0};   // opens of s_strData that fail as held
std::atomic<int> s_nHeldCopies{0};  // copies that fail as held
std::vector<uint32_t> s_vecPauses;  // pauses asked for, recorded instead of taken

void RecordPause(uint32_t dwMilliseconds) { s_vecPauses.push_back(dwMilliseconds); }
std::string s_strRefuseDest;
std::string s_strData;
uint32_t CountCalls(EFaultOp op, const char* pszPath, uint32_t) {
    if (op == EFaultOp::CopyFile) {
        ++s_nCopyCalls;
        if (s_nHeldCopies > 0 && s_nHeldCopies-- > 0) return OS_ERROR_SHARING_VIOLATION;
        return s_strRefuseDest == pszPath ? OS_ERROR_ACCESS_DENIED : 0;
    }
    if (s_strData != pszPath) return 0;
    ++s_nSourceOpens;
    if (s_nHeldOpens > 0 && s_nHeldOpens-- > 0) return OS_ERROR_SHARING_VIOLATION;
    return 0;
}

class RightFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();  // a fresh generation: every data file's first copy comes next
        s_nCopyCalls = 0;
        s_nSourceOpens = 0;
        s_nHeldOpens = 0;
        s_nHeldCopies = 0;
        s_strRefuseDest.clear();
        s_strData.clear();
        s_vecPauses.clear();
        OsSetSleepHook(&RecordPause);
        OsSetFaultHook(&CountCalls);
    }
    void TearDown() override {
        OsSetFaultHook(nullptr);
        OsSetSleepHook(nullptr);
    }

    // Runs CopyRightFile and returns its result; the log lines go to strOut.
    std::string Copy(const std::string& strPath, std::string& strOut) {
        testing::internal::CaptureStdout();
        const std::string strResult = CopyRightFile(strPath);
        strOut = testing::internal::GetCapturedStdout();
        return strResult;
    }

    CTempDir m_dir;
};
}  // namespace

TEST_F(RightFileTest, RightFilePathAppendsUnderscore) {
    EXPECT_EQ("C:\\v\\data\\PkgMenuList.dat_", GetRightFilePath("C:\\v\\data\\PkgMenuList.dat"));
}

// Freshness is per data file: each is copied on its own first call of a
// generation, whatever became of the other's copy, and reused after that.
TEST_F(RightFileTest, EachDataFileIsCopiedOnItsFirstCallAfterReset) {
    const std::string strMenu = m_dir.Path("PkgMenuList.dat");
    const std::string strStore = m_dir.Path("PkgStoreList.dat");
    ASSERT_TRUE(WriteBinaryFile(strMenu, WithTrailer("menu v1")));
    ASSERT_TRUE(WriteBinaryFile(strStore, WithTrailer("store v1")));
    ASSERT_TRUE(WriteBinaryFile(strStore + "_", WithTrailer("store stale right file")));  // left by an earlier process

    const std::vector<std::string> vecFresh = {"[Info]|the copy file size not equal zero.",
                                               "[Info]|CopyRightFile succeed"};
    const std::vector<std::string> vecReused = {"[Info]|RightFile Exist"};
    const struct {
        const char* pszStep;
        bool bReset;
        const std::string* pstrFile;
        const char* pszNewContent;  // written to the data file before the call, if any
        std::vector<std::string> vecLines;
        const char* pszRightContent;
    } aSteps[] = {
        {"menu first", false, &strMenu, nullptr, vecFresh, "menu v1"},
        {"menu again, data changed", false, &strMenu, "menu v2", vecReused, "menu v1"},
        {"store first, after menu's copy", false, &strStore, nullptr, vecFresh, "store v1"},
        {"store again", false, &strStore, "store v2", vecReused, "store v1"},
        {"menu after Reset", true, &strMenu, nullptr, vecFresh, "menu v2"},
        {"menu again after Reset", false, &strMenu, "menu v3", vecReused, "menu v2"},
        {"store first after Reset", false, &strStore, nullptr, vecFresh, "store v2"},
        {"store again after Reset", false, &strStore, nullptr, vecReused, "store v2"},
    };
    for (const auto& step : aSteps) {
        if (step.bReset) {
            Reset();
            EXPECT_EQ(1, ForceCopyFlag.load()) << step.pszStep;
        }
        if (step.pszNewContent) {
            ASSERT_TRUE(WriteBinaryFile(*step.pstrFile, WithTrailer(step.pszNewContent)));
        }
        std::string strOut;
        EXPECT_EQ(*step.pstrFile + "_", Copy(*step.pstrFile, strOut)) << step.pszStep;
        EXPECT_EQ(step.vecLines, Messages(strOut)) << step.pszStep;
        const char* pszRightName = step.pstrFile == &strMenu ? "PkgMenuList.dat_" : "PkgStoreList.dat_";
        EXPECT_EQ(WithTrailer(step.pszRightContent), ReadAll(m_dir.Native(pszRightName))) << step.pszStep;
        EXPECT_EQ(0, ForceCopyFlag.load()) << step.pszStep;
    }
}

// A copy is usable only with a payload whose trailer matches: an empty one,
// one torn by a writer, or one too short for a trailer is copied again after
// a pause, 31 times in all, and then the data file itself is read.
TEST_F(RightFileTest, UnusableCopiesAreRetriedThirtyOneTimes) {
    std::string strTorn = WithTrailer("payload of a list");
    strTorn[3] ^= 0x40;
    const struct {
        const char* pszCase;
        std::string strBytes;
        const char* pszLine;
    } aCases[] = {
        {"trailer only", std::string(4, '\x11'), "[Info]|the copy file size equal zero."},
        {"empty file", "", "[Info]|the copy file size equal zero."},
        {"torn payload", strTorn, "[Info]|the copy file CRC error."},
        {"1 byte, no trailer", "\x01", "[Info]|the copy file CRC error."},
        {"3 bytes, no trailer", std::string(3, '\0'), "[Info]|the copy file CRC error."},
    };
    for (const auto& c : aCases) {
        Reset();
        s_strData = m_dir.Path("unusable.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, c.strBytes));
        s_nSourceOpens = 0;
        s_vecPauses.clear();
        std::string strOut;
        EXPECT_EQ(s_strData, Copy(s_strData, strOut)) << c.pszCase;
        std::vector<std::string> vecExpected(31, c.pszLine);
        vecExpected.push_back("[Info]|CopyRightFile Failed!");
        EXPECT_EQ(vecExpected, Messages(strOut)) << c.pszCase;
        EXPECT_EQ(31, s_nSourceOpens.load()) << c.pszCase;
        EXPECT_EQ(std::vector<uint32_t>(31, 100u), s_vecPauses) << c.pszCase << ": 100 ms after each unusable copy";
        EXPECT_FALSE(std::filesystem::exists(m_dir.Native("unusable.dat_"))) << c.pszCase << ": nothing unusable is kept";
        EXPECT_EQ(1, ForceCopyFlag.load()) << c.pszCase << ": a failed copy keeps the flag";
    }
}

// Another host or the client view program holding a file for a moment is
// waited for, 100 ms at a time, within the same 31 attempts.
TEST_F(RightFileTest, HeldFilesAreWaitedFor) {
    const struct {
        const char* pszCase;
        int nHeldOpens, nHeldCopies;
        bool bSucceeds;
    } aCases[] = {
        {"data file held for three opens", 3, 0, true},
        {"right file held for two copies", 0, 2, true},
        {"both, one after the other", 2, 2, true},
        {"data file held for good", 1000, 0, false},
    };
    for (const auto& c : aCases) {
        Reset();
        s_strData = m_dir.Path("held.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer("held list")));
        s_nHeldOpens = c.nHeldOpens;
        s_nHeldCopies = c.nHeldCopies;
        s_vecPauses.clear();
        std::string strOut;
        const std::string strResult = Copy(s_strData, strOut);
        if (c.bSucceeds) {
            EXPECT_EQ(s_strData + "_", strResult) << c.pszCase;
            EXPECT_EQ(std::vector<uint32_t>(size_t(c.nHeldOpens + c.nHeldCopies), 100u), s_vecPauses) << c.pszCase;
            EXPECT_EQ((std::vector<std::string>{"[Info]|the copy file size not equal zero.", "[Info]|CopyRightFile succeed"}),
                      Messages(strOut))
                << c.pszCase << ": waiting logs nothing";
            EXPECT_EQ(WithTrailer("held list"), ReadAll(m_dir.Native("held.dat_"))) << c.pszCase;
        } else {
            EXPECT_EQ(s_strData, strResult) << c.pszCase;
            EXPECT_EQ(std::vector<uint32_t>(31, 100u), s_vecPauses) << c.pszCase << ": the budget is bounded";
            EXPECT_EQ(std::vector<std::string>{"[Info]|CopyRightFile Failed!"}, Messages(strOut)) << c.pszCase;
        }
    }
}

TEST_F(RightFileTest, MissingDataFileFailsAtOnceAndReturnsItsPath) {
    s_strData = m_dir.Path("missing.dat");
    std::string strOut;
    EXPECT_EQ(s_strData, Copy(s_strData, strOut));
    EXPECT_EQ(std::vector<std::string>{"[Info]|CopyRightFile Failed!"}, Messages(strOut));
    EXPECT_EQ(31, s_nSourceOpens.load());
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << "failed copies are retried without a pause";
    EXPECT_FALSE(std::filesystem::exists(m_dir.Native("missing.dat_")));
}

// A right file that cannot be written: the data file is read directly, the
// old right file stays as it was, and the next call tries again.
TEST_F(RightFileTest, UnwritableRightFileFallsBackToDataFile) {
    const struct {
        const char* pszCase;
        bool bHook;  // else the owner write bit is taken away
    } aCases[] = {{"fault hook", true}, {"read-only right file", false}};
    for (const auto& c : aCases) {
        Reset();
        const std::string strData = m_dir.Path(std::string(c.bHook ? "hook" : "ro") + ".dat");
        ASSERT_TRUE(WriteBinaryFile(strData, WithTrailer("fresh data")));
        ASSERT_TRUE(WriteBinaryFile(strData + "_", "old right"));
        const std::filesystem::path right = m_dir.Native(std::string(c.bHook ? "hook" : "ro") + ".dat_");
        s_nCopyCalls = 0;
        s_strRefuseDest = strData + "_";
        if (!c.bHook) {
            s_strRefuseDest.clear();
            std::filesystem::permissions(right, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
            if (!rotest::ReadOnlyKeepsWritersOut(right))
                GTEST_SKIP() << "read-only files open for writing here (wine as root)";
        }
        for (int nCall = 0; nCall < 2; ++nCall) {
            std::string strOut;
            EXPECT_EQ(strData, Copy(strData, strOut)) << c.pszCase << nCall;
            EXPECT_EQ(std::vector<std::string>{"[Info]|CopyRightFile Failed!"}, Messages(strOut)) << c.pszCase << nCall;
            EXPECT_EQ(31 * (nCall + 1), s_nCopyCalls.load()) << c.pszCase << nCall;
            EXPECT_EQ("old right", ReadAll(right)) << c.pszCase;
        }
        EXPECT_EQ(1, ForceCopyFlag.load());
    }
}

// Another user may plant a link at the right-file path: the copy replaces the
// link and never writes through it, and the copy's mode is fixed, never the
// source's (a setuid list must not give a setuid copy).
TEST_F(RightFileTest, RightFileIsANewRegularFileWithAFixedMode) {
#ifdef _WIN32
    GTEST_SKIP() << "links and mode bits: the POSIX backend's cases";
#else
    namespace fs = std::filesystem;
    CTempDir outside("outside");
    const fs::path victim = outside.Native("victim");
    ASSERT_TRUE(WriteBinaryFile(outside.Path("victim"), "not the library's"));
    fs::permissions(victim, fs::perms(0600), fs::perm_options::replace);
    const fs::perms fixedMode = fs::perms(0644);
    const struct {
        const char* pszCase;
        bool bLink;
        fs::perms sourceMode;
    } aCases[] = {
        {"plain", false, fs::perms(0644)},
        {"link planted at the right-file path", true, fs::perms(0644)},
        {"setuid, setgid and executable source", false, fs::perms(06755)},
        {"world-writable source", false, fs::perms(0666)},
    };
    for (const auto& c : aCases) {
        Reset();
        const fs::path right = m_dir.Native("mode.dat_");
        fs::remove(right);
        s_strData = m_dir.Path("mode.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer(c.pszCase)));
        fs::permissions(m_dir.Native("mode.dat"), c.sourceMode, fs::perm_options::replace);
        if (c.bLink) fs::create_symlink(victim, right);
        std::string strOut;
        EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut)) << c.pszCase;
        const fs::file_status st = fs::symlink_status(right);
        EXPECT_TRUE(fs::is_regular_file(st)) << c.pszCase;
        EXPECT_EQ(fixedMode, st.permissions() & fs::perms::mask) << c.pszCase;
        EXPECT_EQ(WithTrailer(c.pszCase), ReadAll(right)) << c.pszCase;
        EXPECT_EQ("not the library's", ReadAll(victim)) << c.pszCase;
        EXPECT_EQ(fs::perms(0600), fs::status(victim).permissions() & fs::perms::mask) << c.pszCase;
        std::vector<std::string> vecNames;
        for (const auto& entry : fs::directory_iterator(m_dir.Root())) vecNames.push_back(entry.path().filename());
        std::sort(vecNames.begin(), vecNames.end());
        EXPECT_EQ((std::vector<std::string>{"mode.dat", "mode.dat_"}), vecNames) << c.pszCase << ": no temporary left";
    }
#endif
}

// A right file that already holds exactly the copy, as the last host left it,
// is not written again (its time shows it); any other right file is replaced
// by a fresh regular file: different bytes, a byte more, a link to the same
// bytes, someone else's mode or owner.
TEST_F(RightFileTest, RightFileThatAlreadyHoldsTheCopyIsLeftAsItStands) {
    namespace fs = std::filesystem;
    CTempDir outside("outside");
    const std::string strCopy = WithTrailer("the list as it stands");
    ASSERT_TRUE(WriteBinaryFile(outside.Path("victim"), strCopy));
    std::string strOneByteOff = strCopy, strLastByteOff = strCopy;
    strOneByteOff[3] ^= 1;
    strLastByteOff.back() ^= 1;
    enum class EKind { File, Link, OtherOwner };
    const struct {
        const char* pszCase;
        EKind kind;
        std::string strRight;
        fs::perms mode;
        bool bKept;
    } aCases[] = {
        {"the same bytes", EKind::File, strCopy, fs::perms(0644), true},
        {"one byte differs", EKind::File, strOneByteOff, fs::perms(0644), false},
        {"the last byte differs", EKind::File, strLastByteOff, fs::perms(0644), false},
        {"a byte more", EKind::File, strCopy + "x", fs::perms(0644), false},
        {"a byte less", EKind::File, strCopy.substr(0, strCopy.size() - 1), fs::perms(0644), false},
#ifndef _WIN32
        {"the same bytes, writable by others", EKind::File, strCopy, fs::perms(0666), false},
        {"the same bytes, executable", EKind::File, strCopy, fs::perms(0755), false},
        {"a link to the same bytes", EKind::Link, strCopy, fs::perms(0644), false},
        {"the same bytes, another user's", EKind::OtherOwner, strCopy, fs::perms(0644), false},
#endif
    };
    const auto tOld = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& c : aCases) {
        Reset();
        s_strData = m_dir.Path("same.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, strCopy));
        const fs::path right = m_dir.Native("same.dat_");
        fs::remove(right);
        if (c.kind == EKind::Link) {
            fs::create_symlink(outside.Native("victim"), right);
        } else {
            ASSERT_TRUE(WriteBinaryFile(s_strData + "_", c.strRight));
            fs::permissions(right, c.mode, fs::perm_options::replace);
            fs::last_write_time(right, tOld);
        }
#ifndef _WIN32
        if (c.kind == EKind::OtherOwner) {
            if (!othertest::CanActAsOtherUser()) {
                std::cout << "[ SKIPPED ] " << c.pszCase << ": needs root to give the file away\n";
                continue;
            }
            ASSERT_EQ(0, chown(right.c_str(), othertest::UnusedUid(), othertest::UnusedUid()));
        }
#endif
        std::string strOut;
        EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut)) << c.pszCase;
        EXPECT_EQ((std::vector<std::string>{"[Info]|the copy file size not equal zero.", "[Info]|CopyRightFile succeed"}),
                  Messages(strOut))
            << c.pszCase;
        const fs::file_status st = fs::symlink_status(right);
        EXPECT_TRUE(fs::is_regular_file(st)) << c.pszCase;
        EXPECT_EQ(strCopy, ReadAll(right)) << c.pszCase;
        // Within a day of the old time: file systems keep times coarser than the clock.
        EXPECT_EQ(c.bKept, fs::last_write_time(right) < tOld + std::chrono::hours(24))
            << c.pszCase << ": kept as it stood";
        EXPECT_EQ(strCopy, ReadAll(outside.Native("victim"))) << c.pszCase;
#ifndef _WIN32
        EXPECT_EQ(fs::perms(0644), st.permissions() & fs::perms::mask) << c.pszCase;
        struct stat stRight {};
        ASSERT_EQ(0, stat(right.c_str(), &stRight));
        EXPECT_EQ(geteuid(), stRight.st_uid) << c.pszCase;
#endif
    }
}

// List images come from large blocks: zeroed, writable to the last byte on
// either side of the large-page size, and placed on a large page where they
// can use one. An image keeps its buffer for smaller lists after it.
TEST(ListImageTest, LargeBlocksAreZeroedWritableAndKeptForSmallerLists) {
    constexpr size_t LARGE_PAGE = size_t(2) << 20;
    for (const size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4097), LARGE_PAGE - 1, LARGE_PAGE,
                           LARGE_PAGE + 1, 5 * LARGE_PAGE + 3}) {
        auto* p = static_cast<uint8_t*>(OsAllocateLarge(n));
        ASSERT_NE(nullptr, p) << n;
        EXPECT_EQ(n, size_t(std::count(p, p + n, uint8_t(0)))) << n << ": zeroed";
        std::fill(p, p + n, uint8_t(0xA5));
        EXPECT_EQ(n, size_t(std::count(p, p + n, uint8_t(0xA5)))) << n;
#ifndef _WIN32
        if (n >= LARGE_PAGE) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % LARGE_PAGE) << n;
        }
#endif
        OsFreeLarge(p, n);
    }
    CListImage image;
    const uint8_t* pSmall = image.Allocate(10);
    ASSERT_NE(nullptr, pSmall);
    uint8_t* pBig = image.Allocate(uint32_t(3 * LARGE_PAGE));
    ASSERT_NE(nullptr, pBig);
    pBig[3 * LARGE_PAGE + 3] = 1;  // the trailer's room
    EXPECT_EQ(pBig, image.Allocate(100));
    EXPECT_EQ(100u, image.GetSize());
    EXPECT_FALSE(image.IsLoaded());
}
