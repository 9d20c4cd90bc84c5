#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "CheckedListSupport.h"
#include "CatalogueTestSupport.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "TempNameSupport.h"
#include "OtherUserTestSupport.h"
#endif
#include "ReadOnlyTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsFile.h"
#include "platform/OsFault.h"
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

uint32_t RecordPauses(EOsCall point, const char*, uint32_t dwMilliseconds) {
    if (point != EOsCall::Pause) return 0;
    s_vecPauses.push_back(dwMilliseconds);
    return 1;
}

std::string s_strRefuseDest;
uint32_t s_dwRefusal = OS_ERROR_ACCESS_DENIED;  // what a copy onto s_strRefuseDest fails with
std::string s_strData;
// The data file's writer: the first s_nRewrites opens of s_strData find it
// rewritten half-way (torn at another place each time), later ones whole.
int s_nRewrites = 0;
std::string s_strWhole;
bool s_bNoUnnamed = false;  // the writes act as on a file system without unnamed files
uint32_t CountCalls(EOsCall point, const char* pszPath, uint32_t dwArg) {
    if (point == EOsCall::Pause) return RecordPauses(point, pszPath, dwArg);
    if (point == EOsCall::TempUnnamed) return s_bNoUnnamed ? OS_ERROR_NOT_SUPPORTED : 0;
    if (point == EOsCall::WriteBegins) {
        ++s_nCopyCalls;
        if (s_nHeldCopies > 0 && s_nHeldCopies-- > 0) return OS_ERROR_SHARING_VIOLATION;
        return s_strRefuseDest == pszPath ? s_dwRefusal : 0;
    }
    if (point != EOsCall::FileOpen || s_strData != pszPath) return 0;
    const int nOpen = s_nSourceOpens++;
    if (s_nHeldOpens > 0 && s_nHeldOpens-- > 0) return OS_ERROR_SHARING_VIOLATION;
    if (!s_strWhole.empty()) {
        std::string strBytes = s_strWhole;
        if (nOpen < s_nRewrites) strBytes[size_t(nOpen) % (strBytes.size() - 4)] ^= 0x5A;
        WriteBinaryFile(s_strData, strBytes);
    }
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
        s_dwRefusal = OS_ERROR_ACCESS_DENIED;
        s_strData.clear();
        s_nRewrites = 0;
        s_strWhole.clear();
        s_bNoUnnamed = false;
        s_vecPauses.clear();
        OsObservePoints(&CountCalls);
    }
    void TearDown() override {
        OsObservePoints(nullptr);
        OsArmFault(SOsFaultPlan());
    }

    // Runs CopyRightFile and returns its result; the log lines go to strOut,
    // what the copy step handed on to m_bHasRead, m_read and m_strChecked.
    // The list is then let go, as the loader lets it go once it decoded it:
    // on Windows an open list or copy holds its name.
    std::string Copy(const std::string& strPath, std::string& strOut) {
        CCheckedList list;
        testing::internal::CaptureStdout();
        const std::string strResult = CopyRightFile(strPath, list);
        strOut = testing::internal::GetCapturedStdout();
        m_bHasRead = list.HasRead();
        m_read = list.GetRead();
        m_strChecked = CheckedBytes(list, true);
        return strResult;
    }

    CTempDir m_dir;
    bool m_bHasRead = false;
    SListRead m_read;
    std::string m_strChecked;  // payload and trailer, when the step checked them
};
}  // namespace

TEST_F(RightFileTest, RightFilePathAppendsUnderscore) {
    EXPECT_EQ("C:\\v\\data\\PkgMenuList.dat_", GetRightFilePath("C:\\v\\data\\PkgMenuList.dat"));
}

// Freshness is per data file: each is copied on its own first call of a
// generation, whatever became of the other's copy, and reused after that.
// Given back at an unload, it starts again empty: every file copies afresh.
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
        bool bRelease = false;  // the freshness given back first, as an unload does
    } aSteps[] = {
        {"menu first", false, &strMenu, nullptr, vecFresh, "menu v1"},
        {"menu again, data changed", false, &strMenu, "menu v2", vecReused, "menu v1"},
        {"store first, after menu's copy", false, &strStore, nullptr, vecFresh, "store v1"},
        {"store again", false, &strStore, "store v2", vecReused, "store v1"},
        {"menu after Reset", true, &strMenu, nullptr, vecFresh, "menu v2"},
        {"menu again after Reset", false, &strMenu, "menu v3", vecReused, "menu v2"},
        {"store first after Reset", false, &strStore, nullptr, vecFresh, "store v2"},
        {"store again after Reset", false, &strStore, nullptr, vecReused, "store v2"},
        {"menu after the freshness was given back", false, &strMenu, nullptr, vecFresh, "menu v3", true},
        {"menu again after that", false, &strMenu, "menu v4", vecReused, "menu v3"},
        {"store after the freshness was given back", false, &strStore, nullptr, vecFresh, "store v2"},
    };
    for (const auto& step : aSteps) {
        if (step.bRelease) ReleaseCopyFreshness();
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

// A copy is usable only with a payload whose trailer matches. One that is
// empty or does not check is copied again after a pause while its writer is
// changing the list; one that reads the same twice is damaged, and then the
// attempts end: the loader uses what the copy step read.
TEST_F(RightFileTest, UnusableCopiesAreRetriedOnlyWhileTheListChanges) {
    std::string strTorn = WithTrailer("payload of a list");
    strTorn[3] ^= 0x40;
    const std::string strWhole = WithTrailer("payload of a list");
    const char* CRC_LINE = "[Info]|the copy file CRC error.";
    const char* EMPTY_LINE = "[Info]|the copy file size equal zero.";
    const struct {
        const char* pszCase;
        std::string strBytes;
        int nRewrites;  // opens that find the list torn afresh by its writer
        const char* pszLine;
        int nAttempts;
        bool bCopied;
    } aCases[] = {
        {"trailer only", std::string(4, '\x11'), 0, EMPTY_LINE, 2, false},
        {"empty file", "", 0, EMPTY_LINE, 2, false},
        {"torn payload, for good", strTorn, 0, CRC_LINE, 2, false},
        {"1 byte, no trailer", "\x01", 0, CRC_LINE, 2, false},
        {"3 bytes, no trailer", std::string(3, '\0'), 0, CRC_LINE, 2, false},
        {"rewritten for five opens, then whole", strWhole, 5, CRC_LINE, 6, true},
        {"rewritten through every attempt", strWhole, 1000, CRC_LINE, 31, false},
    };
    for (const auto& c : aCases) {
        Reset();
        s_strData = m_dir.Path("unusable.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, c.strBytes));
        WrittenLongAgo(m_dir.Native("unusable.dat"));  // a writer's rewrites below are recent again
        s_strWhole = c.nRewrites ? c.strBytes : "";
        s_nRewrites = c.nRewrites;
        s_nSourceOpens = 0;
        s_vecPauses.clear();
        std::string strOut;
        const std::string strResult = Copy(s_strData, strOut);
        const int nUnusable = c.bCopied ? c.nAttempts - 1 : c.nAttempts;
        std::vector<std::string> vecExpected(size_t(nUnusable), c.pszLine);
        if (c.bCopied) {
            vecExpected.push_back("[Info]|the copy file size not equal zero.");
            vecExpected.push_back("[Info]|CopyRightFile succeed");
        } else {
            vecExpected.push_back("[Info]|CopyRightFile Failed!");
        }
        EXPECT_EQ(c.bCopied ? s_strData + "_" : s_strData, strResult) << c.pszCase;
        EXPECT_EQ(vecExpected, Messages(strOut)) << c.pszCase;
        EXPECT_EQ(c.nAttempts, s_nSourceOpens.load()) << c.pszCase;
        EXPECT_EQ(std::vector<uint32_t>(size_t(c.nAttempts - 1), 100u), s_vecPauses)
            << c.pszCase << ": 100 ms before each new attempt, none after the last";
        EXPECT_EQ(c.bCopied, std::filesystem::exists(m_dir.Native("unusable.dat_")))
            << c.pszCase << ": nothing unusable is kept";
        EXPECT_EQ(c.bCopied ? 0 : 1, ForceCopyFlag.load()) << c.pszCase;
        // The loader is handed the last read, not sent to read the list again.
        EXPECT_TRUE(m_bHasRead) << c.pszCase;
        if (c.bCopied) {
            EXPECT_EQ(strWhole, m_strChecked) << c.pszCase;
        }
        std::filesystem::remove(m_dir.Native("unusable.dat_"));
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
        std::filesystem::remove(m_dir.Native("held.dat_"));  // a copy to make: one already right is kept unwritten
        s_nHeldOpens = c.nHeldOpens;
        s_nHeldCopies = c.nHeldCopies;
        s_nSourceOpens = 0;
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
            EXPECT_EQ(31, s_nSourceOpens.load()) << c.pszCase;
            EXPECT_EQ(std::vector<uint32_t>(30, 100u), s_vecPauses) << c.pszCase << ": the budget is bounded";
            EXPECT_EQ((std::vector<std::string>{"[Warning]|List " + s_strData + " not read: held by another process, LastError:32",
                                                "[Info]|CopyRightFile Failed!"}),
                      Messages(strOut))
                << c.pszCase;
        }
    }
}

TEST_F(RightFileTest, MissingDataFileFailsAtOnceAndReturnsItsPath) {
    s_strData = m_dir.Path("missing.dat");
    std::string strOut;
    EXPECT_EQ(s_strData, Copy(s_strData, strOut));
    EXPECT_EQ(std::vector<std::string>{"[Info]|CopyRightFile Failed!"}, Messages(strOut));
    EXPECT_EQ(1, s_nSourceOpens.load()) << "a missing list is not looked for again";
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses);
    EXPECT_FALSE(std::filesystem::exists(m_dir.Native("missing.dat_")));
    EXPECT_TRUE(m_bHasRead);
    EXPECT_EQ(EListResult::NotOpened, m_read.result) << "the loader is told, and logs the open that failed";
}

// A right file that cannot be written for a reason that lasts: one attempt,
// one read of the list, no pause, one line that names the reason; the loader
// decodes what that read checked, and the right file stays as it was.
namespace {
enum class ERefusal { ReadOnlyFile, Directory, Hook, FolderOfAnotherUser, Junction, FileLink };

// The failures of one refusal case, empty when it went as it should; run in
// the test's process, or in a child acting as another user.
std::string CheckLastingRefusal(const std::string& strData, const std::string& strPayload, const char* pszReason,
                                uint32_t dwError, const std::function<std::string()>& fnRightAsItWas) {
    std::string strFailures;
    auto fnExpect = [&strFailures](bool bOk, const std::string& strWhat) {
        if (!bOk) strFailures += strWhat + "; ";
    };
    CCheckedList list;
    testing::internal::CaptureStdout();
    const std::string strResult = CopyRightFile(strData, list);
    const std::vector<std::string> vecLines = Messages(testing::internal::GetCapturedStdout());
    const std::vector<std::string> vecExpected = {
        "[Warning]|RightFile " + strData + "_ not written: " + pszReason + ", LastError:" + std::to_string(dwError),
        "[Info]|CopyRightFile Failed!"};
    fnExpect(strResult == strData, "the data file's path back");
    fnExpect(vecLines == vecExpected, "lines: " + (vecLines.empty() ? std::string() : vecLines.front()));
    fnExpect(s_nSourceOpens == 1, "one read of the list, not " + std::to_string(s_nSourceOpens));
    fnExpect(s_vecPauses.empty(), "no pause");
    fnExpect(list.IsChecked() && CheckedBytes(list) == strPayload,
             "the checked payload handed to the loader");
    list.Unload();  // as the loader lets it go: on Windows an open list holds its name
    fnExpect(ForceCopyFlag == 1, "the flag kept");
    const std::string strRight = fnRightAsItWas();
    if (!strRight.empty()) fnExpect(false, strRight);
    return strFailures;
}

#ifdef _WIN32
// A junction at pszLink leading to the directory pszTarget, as mklink /J
// makes one; false where the file system will not.
bool MakeJunction(const std::filesystem::path& link, const std::filesystem::path& target);
// A symbolic link to a file, itself marked read-only; false where the file
// system or the account will not make one.
bool MakeReadOnlyFileLink(const std::filesystem::path& link, const std::filesystem::path& target);
#endif
}  // namespace

TEST_F(RightFileTest, LastingRefusalsAreNotRetried) {
    namespace fs = std::filesystem;
    const std::string strPayload = "the list as the client view wrote it";
    const struct {
        const char* pszCase;
        ERefusal refusal;
        uint32_t dwError;
        const char* pszReason;
    } aCases[] = {
        {"read-only right file", ERefusal::ReadOnlyFile, OS_ERROR_ACCESS_DENIED, "access denied"},
        {"a directory at the right file's name", ERefusal::Directory, OS_ERROR_ACCESS_DENIED, "access denied"},
        {"no room on the disk", ERefusal::Hook, OS_ERROR_DISK_FULL, "no room on the disk"},
        {"the folder refuses new files", ERefusal::Hook, OS_ERROR_ACCESS_DENIED, "access denied"},
#ifdef _WIN32
        {"a junction at the right file's name", ERefusal::Junction, OS_ERROR_REPARSE_POINT_ENCOUNTERED,
         "a link or reparse point stands at the name"},
        {"a read-only symbolic link at the right file's name", ERefusal::FileLink, OS_ERROR_REPARSE_POINT_ENCOUNTERED,
         "a link or reparse point stands at the name"},
#else
        {"a folder the host's user cannot write", ERefusal::FolderOfAnotherUser, OS_ERROR_ACCESS_DENIED,
         "access denied"},
#endif
    };
    int nCase = 0;
    for (const auto& c : aCases) {
        Reset();
        CTempDir dir("refusal");
        const std::string strName = "refused" + std::to_string(nCase++) + ".dat";
        s_strData = dir.Path(strName);
        ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer(strPayload)));
        const fs::path right = dir.Native(strName + "_");
        std::function<std::string()> fnRightAsItWas = [right]() {
            return ReadAll(right) == "old right" ? std::string() : std::string("the right file changed");
        };
        if (c.refusal == ERefusal::Directory || c.refusal == ERefusal::Junction) {
            fnRightAsItWas = [right]() {
                return fs::is_directory(fs::symlink_status(right)) || fs::is_symlink(fs::symlink_status(right))
                           ? std::string()
                           : std::string("the directory went");
            };
        }
        switch (c.refusal) {
            case ERefusal::ReadOnlyFile:
                ASSERT_TRUE(WriteBinaryFile(s_strData + "_", "old right"));
                fs::permissions(right, fs::perms::owner_write, fs::perm_options::remove);
                if (!rotest::ReadOnlyKeepsWritersOut(right)) {
                    std::cout << "[ SKIPPED ] " << c.pszCase << ": read-only files open for writing here\n";
                    continue;
                }
                break;
            case ERefusal::Directory: fs::create_directory(right); break;
            case ERefusal::Hook:
                ASSERT_TRUE(WriteBinaryFile(s_strData + "_", "old right"));
                s_strRefuseDest = s_strData + "_";
                s_dwRefusal = c.dwError;
                break;
            case ERefusal::Junction:
#ifdef _WIN32
                fs::create_directory(dir.Native("elsewhere"));
                if (!MakeJunction(right, dir.Native("elsewhere"))) {
                    std::cout << "[ SKIPPED ] " << c.pszCase << ": no junctions here\n";
                    continue;
                }
#endif
                break;
            case ERefusal::FileLink:
#ifdef _WIN32
                // Read-only, as a link another user plants may be: once
                // classed as held, and waited for through the whole budget.
                ASSERT_TRUE(WriteBinaryFile(dir.Path("elsewhere.dat"), "old right"));
                if (!MakeReadOnlyFileLink(right, dir.Native("elsewhere.dat"))) {
                    std::cout << "[ SKIPPED ] " << c.pszCase << ": no symbolic links here\n";
                    continue;
                }
                fnRightAsItWas = [right]() {
                    return fs::is_symlink(fs::symlink_status(right)) ? std::string() : std::string("the link went");
                };
#endif
                break;
            case ERefusal::FolderOfAnotherUser: break;
        }
        s_nSourceOpens = 0;
        s_vecPauses.clear();
#ifndef _WIN32
        if (c.refusal == ERefusal::FolderOfAnotherUser) {
            // The folder is root's, readable by all: a second user reads the
            // list and may not write beside it.
            ASSERT_TRUE(WriteBinaryFile(s_strData + "_", "old right"));
            if (!othertest::CanActAsOtherUser()) {
                std::cout << "[ SKIPPED ] " << c.pszCase << ": " << othertest::NO_OTHER_USER << "\n";
                continue;
            }
            fs::permissions(dir.Root(), fs::perms(0755), fs::perm_options::replace);
            const std::string strData = s_strData;
            const int nExit = othertest::RunAsOtherUser([&]() {
                const std::string strFailures =
                    CheckLastingRefusal(strData, strPayload, c.pszReason, c.dwError, fnRightAsItWas);
                std::cerr << strFailures;
                return strFailures.empty() ? 0 : 1;
            });
            EXPECT_EQ(0, nExit) << c.pszCase;
            continue;
        }
#endif
        EXPECT_EQ("", CheckLastingRefusal(s_strData, strPayload, c.pszReason, c.dwError, fnRightAsItWas)) << c.pszCase;
        s_strRefuseDest.clear();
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
        bool bNamed = false;  // through a named temporary, as where the file system has no unnamed files
    } aCases[] = {
        {"plain", false, fs::perms(0644)},
        {"link planted at the right-file path", true, fs::perms(0644)},
        {"setuid, setgid and executable source", false, fs::perms(06755)},
        {"world-writable source", false, fs::perms(0666)},
        {"named temporary", false, fs::perms(0644), true},
        {"named temporary, link planted", true, fs::perms(0644), true},
        {"named temporary, setuid and world-writable source", false, fs::perms(06777), true},
    };
    const mode_t nUmask = umask(077);  // the mode must not depend on it
    for (const auto& c : aCases) {
        Reset();
        s_bNoUnnamed = c.bNamed;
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
    umask(nUmask);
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
    enum class EKind { File, Link, HardLink, OtherOwner };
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
        // The data file's writer would change such a "copy" in place.
        {"a hard link to the same bytes (the data file)", EKind::HardLink, strCopy, fs::perms(0644), false},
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
        } else if (c.kind == EKind::HardLink) {
            fs::permissions(m_dir.Native("same.dat"), c.mode, fs::perm_options::replace);
            fs::last_write_time(m_dir.Native("same.dat"), tOld);
            fs::create_hard_link(m_dir.Native("same.dat"), right);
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
        EXPECT_EQ(1u, fs::hard_link_count(right)) << c.pszCase << ": a copy of its own";
        EXPECT_EQ(strCopy, ReadAll(m_dir.Native("same.dat"))) << c.pszCase;
#ifndef _WIN32
        EXPECT_EQ(fs::perms(0644), st.permissions() & fs::perms::mask) << c.pszCase;
        struct stat stRight {};
        ASSERT_EQ(0, stat(right.c_str(), &stRight));
        EXPECT_EQ(geteuid(), stRight.st_uid) << c.pszCase;
#endif
    }
}

#ifndef _WIN32
// A right file that may already hold the copy is compared with it before it
// is kept. Another program of the same user that shortens it meanwhile must
// cost that compare only: the copy is written again, and the host lives (a
// compare through a mapping of the file without a fault guard dies here of
// SIGBUS).
TEST_F(RightFileTest, RightFileShortenedWhileItIsComparedIsWrittenAgain) {
    OsObservePoints(&RecordPauses);
    // Large enough that the compare lasts a while, so the shrinks meet it.
    std::string strPayload(8u << 20, '\0');
    for (size_t i = 0; i < strPayload.size(); ++i) strPayload[i] = char(i * 131 >> 7);
    const std::string strCopy = WithTrailer(strPayload);
    s_strData = m_dir.Path("big.dat");
    ASSERT_TRUE(WriteBinaryFile(s_strData, strCopy));
    const std::string strRight = m_dir.Native("big.dat_").string();
    std::atomic<bool> bStop{false};
    std::atomic<int> nShrinks{0};
    // Shortens the right file and puts its bytes back in place, over and over:
    // most compares find it whole at first and lose their pages midway.
    std::thread shrinker([&] {
        while (!bStop.load()) {
            const int fd = open(strRight.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (ftruncate(fd, 0) == 0) ++nShrinks;
            EXPECT_EQ(ssize_t(strCopy.size()), pwrite(fd, strCopy.data(), strCopy.size(), 0));
            close(fd);
        }
    });
    for (int i = 0; i < 200 && (i < 20 || nShrinks.load() < 20); ++i) {
        Reset();
        std::string strOut;
        EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut)) << "copy " << i;
    }
    bStop = true;
    shrinker.join();
    EXPECT_GE(nShrinks.load(), 20) << "the right file was never shortened";
    // With the shrinks over, the next copy finds the bytes in place or writes them.
    Reset();
    std::string strOut;
    EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut));
    EXPECT_EQ(strCopy, ReadAll(strRight));
}
#endif

// A host killed while it writes a working copy leaves nothing behind: its
// copy has no name until it is whole, or, where the file system has no
// unnamed files, the next copy removes the named one of the dead process.
// Temporary files of live processes, and names not of the pattern, stay.
TEST_F(RightFileTest, HostKilledWhileCopyingLeavesNoTemporaryFile) {
#ifdef _WIN32
    GTEST_SKIP() << "fork: the POSIX backend's case";
#else
    namespace fs = std::filesystem;
    const struct {
        const char* pszCase;
        bool bUnnamed;  // else as on a file system without unnamed files
        bool bKept;     // the next copy finds its right file holding it already, and writes nothing
    } aCases[] = {{"unnamed temporary file", true, false},
                  {"named temporary file", false, false},
                  {"named temporary file, the next copy kept as it stands", false, true}};
    for (const auto& c : aCases) {
        CTempDir dir("killed");
        s_strData = dir.Path("PkgMenuList.dat");
        const std::string strBytes = WithTrailer(c.pszCase);
        if (c.bKept) {
            ASSERT_TRUE(WriteBinaryFile(s_strData + "_", strBytes));  // as the last host left it
        }
        // The list the killed host copies; changed back before the next copy when that is to be kept.
        ASSERT_TRUE(WriteBinaryFile(s_strData, c.bKept ? WithTrailer("the list while it was changed") : strBytes));
        struct stat stKept {};
        if (c.bKept) {
            ASSERT_EQ(0, stat(dir.Native("PkgMenuList.dat_").c_str(), &stKept));
        }
        // Of an earlier pattern, whose writer cannot be told (and new), and a name that only looks like ours.
        const std::vector<std::string> vecKept = {"PkgMenuList.dat_.1.0.tmp", "PkgMenuList.dat_.x.0.tmp"};
        for (const std::string& strName : vecKept) ASSERT_TRUE(WriteBinaryFile(dir.Path(strName), "not ours to take"));
        auto fnNames = [&dir]() {
            std::vector<std::string> vec;
            for (const auto& entry : fs::directory_iterator(dir.Root())) vec.push_back(entry.path().filename());
            std::sort(vec.begin(), vec.end());
            return vec;
        };
        pid_t pid = 0;
        const int nStatus = childtest::RunInChild(
            [&c] {
                static bool s_bUnnamed;
                s_bUnnamed = c.bUnnamed;
                OsObservePoints([](EOsCall point, const char* pszPath, uint32_t dwArg) -> uint32_t {
                    if (point == EOsCall::TempUnnamed && !s_bUnnamed) return OS_ERROR_NOT_SUPPORTED;
                    if (point == EOsCall::TempWritten) raise(SIGKILL);  // the whole copy written, not yet in place
                    return RecordPauses(point, pszPath, dwArg);
                });
                CCheckedList list;
                CopyRightFile(s_strData, list);
                return 0;
            },
            &pid);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(nStatus >= 0 && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL)
            << c.pszCase << ": killed mid-write";
        const std::string strDead =
            "PkgMenuList.dat_." + BootId() + "." + std::to_string(NamespaceId()) + "." + std::to_string(pid) + ".";
        const std::vector<std::string> vecAfterKill = fnNames();
        const bool bLeft = std::any_of(vecAfterKill.begin(), vecAfterKill.end(),
                                       [&](const std::string& s) { return s.rfind(strDead, 0) == 0; });
        EXPECT_EQ(!c.bUnnamed, bLeft) << c.pszCase << ": what the killed host left";

        if (c.bKept) {
            ASSERT_TRUE(WriteBinaryFile(s_strData, strBytes));
        }
        Reset();
        std::string strOut;
        EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut)) << c.pszCase;
        std::vector<std::string> vecExpected = {"PkgMenuList.dat", "PkgMenuList.dat_"};
        vecExpected.insert(vecExpected.end(), vecKept.begin(), vecKept.end());
        std::sort(vecExpected.begin(), vecExpected.end());
        EXPECT_EQ(vecExpected, fnNames()) << c.pszCase;
        EXPECT_EQ(strBytes, ReadAll(dir.Native("PkgMenuList.dat_"))) << c.pszCase;
        struct stat stRight {};
        ASSERT_EQ(0, stat(dir.Native("PkgMenuList.dat_").c_str(), &stRight));
        if (c.bKept) {
            EXPECT_EQ(stKept.st_ino, stRight.st_ino) << c.pszCase << ": the copy was kept, not written again";
        }
    }
#endif
}

// A list's windows come from large blocks: zeroed, writable to the last byte
// on either side of the large-page size, and placed on a large page where
// they can use one.
TEST(ListImageTest, LargeBlocksAreZeroedWritableAndOnLargePages) {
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
}

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

namespace {
bool MakeReadOnlyFileLink(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0)) return false;
    const DWORD dwAttributes = GetFileAttributesW(link.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    const HANDLE h = CreateFileW(link.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;  // a link all the same
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (dwAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT) | FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof(basic));
    CloseHandle(h);
    return true;
}

bool MakeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    const HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    // A mount point's reparse data: tag, data length, reserved; then the
    // substitute name's offset and length, the print name's, and both names.
    const std::wstring strSubstitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
    const WORD wNameBytes = WORD(strSubstitute.size() * sizeof(wchar_t));
    const WORD wDataLength = WORD(4 * sizeof(WORD) + wNameBytes + 2 * sizeof(wchar_t));
    std::vector<uint8_t> vecData(8 + wDataLength, 0);
    const DWORD dwTag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD awHeader[6] = {wDataLength, 0, 0, wNameBytes, WORD(wNameBytes + sizeof(wchar_t)), 0};
    memcpy(vecData.data(), &dwTag, 4);
    memcpy(vecData.data() + 4, awHeader, sizeof(awHeader));
    memcpy(vecData.data() + 16, strSubstitute.data(), wNameBytes);
    DWORD dwReturned = 0;
    const BOOL bSet = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, vecData.data(), DWORD(vecData.size()), nullptr, 0,
                                      &dwReturned, nullptr);
    CloseHandle(h);
    const DWORD dwAttributes = GetFileAttributesW(link.c_str());
    if (!bSet || dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}
}  // namespace
#endif

#ifndef _WIN32
// Temporaries of writers on other machines sharing the folder, in other PID
// namespaces (containers, sandboxes), and of live writers here, are never
// taken; those of a writer of this boot and namespace that is gone (its id
// unused, or used again by a later process) are. Names of the earlier
// patterns, whose writer cannot be told, go once they are a day old. The
// folder is read once per load of the module, not at every copy.
TEST_F(RightFileTest, OnlyTemporariesOfDeadWritersOfThisBootAreSwept) {
    namespace fs = std::filesystem;
    // A process that ran and ended: its id and start time.
    uint64_t nDeadStart = 0;
    const pid_t pidDead = childtest::EndedProcess([&nDeadStart](pid_t pid) { nDeadStart = StartOf(pid); });
    ASSERT_GT(pidDead, 0);
    // A live writer of the test's own: under "unshare -p -f" this binary is
    // process 1 and has no parent to stand in.
    childtest::CChild live;
    ASSERT_TRUE(live.Run([] {
        pause();
        return 0;
    }));
    const pid_t pidLive = live.Pid();
    uint64_t nLiveStart = 0;
    for (int i = 0; i < 1000 && (nLiveStart = StartOf(pidLive)) == 0; ++i) usleep(1000);
    ASSERT_NE(0u, nLiveStart);
    const std::string strBoot = BootId();
    ASSERT_EQ(16u, strBoot.size());
    const uint64_t nSpace = NamespaceId();
    ASSERT_NE(0u, nSpace);
    const std::string strOtherBoot = std::string(strBoot.rbegin(), strBoot.rend()) == strBoot
                                         ? std::string(16, 'f')
                                         : std::string(strBoot.rbegin(), strBoot.rend());
    auto fnName = [](const std::string& strBootId, pid_t pid, uint64_t nStart, uint64_t nIn = NamespaceId()) {
        return TempNameOf("PkgMenuList.dat_", strBootId, pid, nStart, nIn);
    };
    const std::string strDead = fnName(strBoot, pidDead, nDeadStart);
    const std::string strReused = fnName(strBoot, pidLive, nLiveStart + 1);  // its id now another's
    const std::string strPrevious = "PkgMenuList.dat_." + std::to_string(pidDead) + ".0.tmp";
    const std::string strBootOnly =
        "PkgMenuList.dat_." + strBoot + "." + std::to_string(pidDead) + "." + std::to_string(nDeadStart) + ".0.tmp";
    const std::vector<std::string> vecKept = {
        fnName(strOtherBoot, pidDead, nDeadStart),       // another machine's: its ids mean nothing here
        fnName(strBoot, pidDead, nDeadStart, nSpace + 1),  // another namespace's: its ids mean nothing here
        fnName(strBoot, pidLive, nLiveStart),            // a live writer's
        strPrevious,                                     // no boot in it, and new: whose it is cannot be told
        strBootOnly,                                     // no namespace in it, and new
        "PkgStoreList.dat_." + strBoot + "." + std::to_string(nSpace) + "." + std::to_string(pidDead) + "." +
            std::to_string(nDeadStart) + ".0.tmp",
    };
    const std::string strOldPrevious = "PkgMenuList.dat_." + std::to_string(pidDead) + ".1.tmp";
    const std::string strOldBootOnly =
        "PkgMenuList.dat_." + strOtherBoot + "." + std::to_string(pidLive) + ".1.1.tmp";
    s_strData = m_dir.Path("PkgMenuList.dat");
    ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer("menu")));
    for (const std::string& strName : vecKept) ASSERT_TRUE(WriteBinaryFile(m_dir.Path(strName), "not ours to take"));
    for (const std::string& strName : {strDead, strReused, strOldPrevious, strOldBootOnly})
        ASSERT_TRUE(WriteBinaryFile(m_dir.Path(strName), "left over"));
    // Older than the day a write of an unknown writer may last.
    const auto tDayAgo = fs::file_time_type::clock::now() - std::chrono::hours(25);
    fs::last_write_time(m_dir.Native(strOldPrevious), tDayAgo);
    fs::last_write_time(m_dir.Native(strOldBootOnly), tDayAgo);
    auto fnExists = [this](const std::string& strName) { return fs::exists(m_dir.Native(strName)); };

    std::string strOut;
    EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut));
    EXPECT_FALSE(fnExists(strDead)) << "a dead writer's";
    EXPECT_FALSE(fnExists(strReused)) << "a dead writer's whose id a later process took";
    EXPECT_FALSE(fnExists(strOldPrevious)) << "an earlier pattern's, over a day old";
    EXPECT_FALSE(fnExists(strOldBootOnly)) << "an earlier pattern's, over a day old";
    for (const std::string& strName : vecKept) EXPECT_TRUE(fnExists(strName)) << strName;

    // A new leftover after the sweep: not looked for again in this load,
    // even by a copy taken afresh; the next load of the module sweeps it.
    ASSERT_TRUE(WriteBinaryFile(m_dir.Path(strDead), "left over"));
    Reset();
    EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut));
    EXPECT_TRUE(fnExists(strDead)) << "swept once per load";
    ReleaseCopyFreshness();  // the module's unload
    EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut));
    EXPECT_FALSE(fnExists(strDead)) << "the next load sweeps";
    for (const std::string& strName : vecKept) EXPECT_TRUE(fnExists(strName)) << strName;
}
#endif

#ifndef _WIN32
// Two PID namespaces on one kernel (a container, unshare, a sandboxed
// launcher) share the boot. A writer in one stands still with its named
// temporary written; a load in the other finds no such process, or another
// under that id, and must leave the temporary alone: the writer's rename
// then puts its copy in place. Needs the right to make namespaces (root);
// the rows of OnlyTemporariesOfDeadWritersOfThisBootAreSwept cover the rule
// by name elsewhere.
TEST_F(RightFileTest, LiveTemporaryOfAnotherPidNamespaceSurvivesALoad) {
    namespace fs = std::filesystem;
    int afdWritten[2], afdGo[2];
    ASSERT_EQ(0, pipe(afdWritten));
    ASSERT_EQ(0, pipe(afdGo));
    const std::string strRight = m_dir.Path("PkgMenuList.dat_");
    const std::string strTheirs = WithTrailer("the other namespace's copy");
    static int s_fdWritten, s_fdGo;
    s_fdWritten = afdWritten[1];
    s_fdGo = afdGo[0];
    childtest::CChild outer;
    ASSERT_TRUE(outer.Run([&] {
        // A new PID namespace for the next child, with a /proc of its own.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        const int nStatus = childtest::RunInChild([&] {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 77;
            OsObservePoints([](EOsCall point, const char* pszPath, uint32_t dwArg) -> uint32_t {
                if (point == EOsCall::TempUnnamed) return OS_ERROR_NOT_SUPPORTED;  // a named temporary
                if (point == EOsCall::TempWritten) {
                    char c = 'w';
                    (void)!write(s_fdWritten, &c, 1);
                    (void)!read(s_fdGo, &c, 1);  // stands still until the other namespace's load is over
                }
                return RecordPauses(point, pszPath, dwArg);
            });
            return getpid() == 1 && OsWriteFileAtomic(strRight.c_str(), strTheirs.data(), uint32_t(strTheirs.size()))
                       ? 0
                       : 1;
        });
        return nStatus >= 0 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 2;
    }));
    close(afdWritten[1]);
    close(afdGo[0]);
    char c = 0;
    if (read(afdWritten[0], &c, 1) != 1) {
        const int nExit = outer.Wait();
        close(afdWritten[0]);
        close(afdGo[1]);
        if (nExit == 77) GTEST_SKIP() << "no new PID namespace here (needs root)";
        FAIL() << "the writer in the other namespace ended with " << nExit;
    }
    std::vector<std::string> vecTemps;
    for (const auto& entry : fs::directory_iterator(m_dir.Root()))
        if (entry.path().extension() == ".tmp") vecTemps.push_back(entry.path().filename().string());
    ASSERT_EQ(1u, vecTemps.size()) << "the other namespace's temporary";
    EXPECT_EQ(std::string::npos, vecTemps[0].find("." + std::to_string(NamespaceId()) + "."))
        << vecTemps[0] << ": named for its own namespace";

    // A load here: its first copy sweeps the folder.
    s_strData = m_dir.Path("PkgMenuList.dat");
    ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer("this namespace's list")));
    ReleaseCopyFreshness();
    std::string strOut;
    EXPECT_EQ(s_strData + "_", Copy(s_strData, strOut));
    EXPECT_TRUE(fs::exists(m_dir.Native(vecTemps[0]))) << "a live writer's temporary of another namespace was swept";

    // The writer goes on: its rename finds its temporary and puts it in place.
    c = 'g';
    ASSERT_EQ(1, write(afdGo[1], &c, 1));
    EXPECT_EQ(0, outer.Wait()) << "the other namespace's write failed";
    close(afdWritten[0]);
    close(afdGo[1]);
    EXPECT_EQ(strTheirs, ReadAll(m_dir.Native("PkgMenuList.dat_")));
}
#endif

#ifdef _WIN32
// In a shared folder where users may create files but not delete other
// users' (creator-owner rights), another user's right file cannot be
// replaced: that refusal lasts, and is told at once rather than waited on as
// a held file. A right file deleted but still open somewhere (pending
// delete) goes by itself: that one is waited for.
TEST_F(RightFileTest, RefusedRenameIsToldApartFromAPendingDelete) {
    constexpr int ERROR_DELETE_PENDING_CODE = 303;
    const struct {
        const char* pszCase;
        uint32_t dwRenames;  // which renames fail with access denied: 0 every one
        int nProbeCode;      // what opening the target for deletion says
        bool bWritten;
        size_t nPauses;
    } aCases[] = {
        {"no right to delete the right file", 0, int(OS_ERROR_ACCESS_DENIED), false, 0},
        {"the right file pending delete", 1, ERROR_DELETE_PENDING_CODE, true, 1},
    };
    for (const auto& c : aCases) {
        Reset();
        s_vecPauses.clear();
        s_strData = m_dir.Path("shared.dat");
        ASSERT_TRUE(WriteBinaryFile(s_strData, WithTrailer("the list")));
        ASSERT_TRUE(WriteBinaryFile(s_strData + "_", WithTrailer("another user's copy")));
        SOsFaultPlan aPlans[2];
        aPlans[0].dwCall = c.dwRenames;
        aPlans[0].call = EOsCall::Rename;
        aPlans[0].fault = EOsFault::SystemCode;
        aPlans[0].nSystemCode = int(OS_ERROR_ACCESS_DENIED);
        aPlans[1].call = EOsCall::Probe;
        aPlans[1].dwCall = 1;
        aPlans[1].fault = EOsFault::SystemCode;
        aPlans[1].nSystemCode = c.nProbeCode;
        OsArmFaults(aPlans, 2);
        std::string strOut;
        const std::string strResult = Copy(s_strData, strOut);
        OsArmFault(SOsFaultPlan());
        EXPECT_EQ(c.bWritten ? s_strData + "_" : s_strData, strResult) << c.pszCase;
        EXPECT_EQ(std::vector<uint32_t>(c.nPauses, 100u), s_vecPauses) << c.pszCase;
        EXPECT_EQ(WithTrailer(c.bWritten ? "the list" : "another user's copy"), ReadAll(m_dir.Native("shared.dat_")))
            << c.pszCase;
        EXPECT_EQ(c.bWritten ? 0 : 1,
                  CountLines(strOut, "Warning", "RightFile " + s_strData + "_ not written: access denied, LastError:5"))
            << c.pszCase << strOut;
        std::vector<std::string> vecNames;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Root()))
            vecNames.push_back(entry.path().filename().string());
        std::sort(vecNames.begin(), vecNames.end());
        EXPECT_EQ((std::vector<std::string>{"shared.dat", "shared.dat_"}), vecNames) << c.pszCase << ": no temporary left";
    }
}
#endif

// The question a diagnosing tool asks without writing anything: what would a
// fresh copy do with this right file? The answer is the copy's own, and the
// folder is left as it was.
TEST_F(RightFileTest, EvaluatingARightFileWritesNothing) {
    namespace fs = std::filesystem;
    const std::string strList = WithTrailer("the list");
    const struct {
        const char* pszCase;
        bool bData;
        std::string strRight;  // "" no right file, "/" a directory at its name
        EWriteCheck expected;
        uint32_t dwError;
    } aCases[] = {
        {"no right file yet", true, "", EWriteCheck::Absent, 0},
        {"a right file with other bytes", true, WithTrailer("an older list"), EWriteCheck::Replace, 0},
        {"a directory at the right file's name", true, "/", EWriteCheck::Refuse, OS_ERROR_ACCESS_DENIED},
        {"no data file", false, "", EWriteCheck::Refuse, OS_ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : aCases) {
        CTempDir dir("evaluate");
        const std::string strData = dir.Path("PkgMenuList.dat");
        if (c.bData) {
            ASSERT_TRUE(WriteBinaryFile(strData, strList));
        }
        if (c.strRight == "/") {
            fs::create_directory(dir.Native("PkgMenuList.dat_"));
        } else if (!c.strRight.empty()) {
            ASSERT_TRUE(WriteBinaryFile(strData + "_", c.strRight));
        }
        CCheckedList list;
        EXPECT_EQ(c.expected, EvaluateRightFile(strData, list)) << c.pszCase;
        if (c.dwError) {
            EXPECT_EQ(c.dwError, OsGetLastError()) << c.pszCase;
        }
        if (c.strRight.empty()) {
            EXPECT_FALSE(fs::exists(dir.Native("PkgMenuList.dat_"))) << c.pszCase << ": nothing written";
        } else if (c.strRight != "/") {
            EXPECT_EQ(c.strRight, ReadAll(dir.Native("PkgMenuList.dat_"))) << c.pszCase << ": nothing written";
        }
    }
    // A right file a copy has just made is kept as it stands.
    s_strData = m_dir.Path("kept.dat");
    ASSERT_TRUE(WriteBinaryFile(s_strData, strList));
    std::string strOut;
    ASSERT_EQ(s_strData + "_", Copy(s_strData, strOut));
    CCheckedList list;
    EXPECT_EQ(EWriteCheck::Keep, EvaluateRightFile(s_strData, list));
}
