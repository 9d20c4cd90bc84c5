// Loading while other processes use the lists: the client view program
// rewriting a list during a copy, another host holding a list open, and
// lists no loader should trust.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "ChildProcess.h"
#include "OtherUserTestSupport.h"
#include "TempNameSupport.h"
#endif

#include "CatalogueTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"

using namespace cattest;

namespace {
// What the fault hook does to the opens of one list file: the first nHeld
// opens find it held by another process, the nTorn after them find it torn
// (rewritten just before by a writer half-way through, so each torn at
// another place).
struct SListTrouble {
    std::string strPath;
    std::string strGood;
    int nTorn = 0;
    int nHeld = 0;
    int nOpens = 0;
};
SListTrouble s_aTrouble[2];
std::vector<uint32_t> s_vecPauses;
uint32_t s_dwHeldError = OS_ERROR_SHARING_VIOLATION;  // how a held open fails

// Pauses recorded instead of taken.
uint32_t RecordPauses(EOsCall point, const char*, uint32_t dwMs) {
    if (point != EOsCall::Pause) return 0;
    s_vecPauses.push_back(dwMs);
    return 1;
}

uint32_t Trouble(EOsCall point, const char* pszPath, uint32_t dwArg) {
    if (point != EOsCall::FileOpen) return RecordPauses(point, pszPath, dwArg);
    for (SListTrouble& t : s_aTrouble) {
        if (t.strPath != pszPath) continue;
        const int nOpen = t.nOpens++;
        if (nOpen < t.nHeld) return s_dwHeldError;
        if (t.strGood.empty()) continue;  // only counted
        std::string strBytes = t.strGood;
        if (nOpen < t.nHeld + t.nTorn) strBytes[(strBytes.size() / 2 + size_t(nOpen)) % (strBytes.size() - 4)] ^= 0x5A;
        WriteBinaryFile(t.strPath, strBytes);
    }
    return 0;
}

std::string ReadBytes(const std::string& strPath) {
    CFile file;
    if (!file.Open(strPath.c_str(), CFile::modeRead | CFile::shareDenyNone)) return "";
    std::string strBytes(size_t(file.GetLength()), '\0');
    strBytes.resize(file.Read(strBytes.data(), uint32_t(strBytes.size())));
    return strBytes;
}

class BusyLoadTest : public CListDirTest {
protected:
    void SetUp() override {
        CListDirTest::SetUp();
        s_vecPauses.clear();
        s_dwHeldError = OS_ERROR_SHARING_VIOLATION;
        for (SListTrouble& t : s_aTrouble) t = SListTrouble();
        OsObservePoints(&RecordPauses);
        m_strMenuBytes = WriteMenuList(m_strMenu, {MakePackage(1, "one", "C:\\one"), MakePackage(2, "two", "C:\\two"),
                                                   MakePackage(3, "three", "C:\\three")});
        WriteMenuList(m_strStore, {MakePackage(7, "seven", "C:\\seven")});
        m_strExBytes = WriteExList(m_strEx, {MakePackageEx(2, "two", "2=V:\\two"), MakePackageEx(3, "three"),
                                             MakePackageEx(7, "seven")});
    }
    void TearDown() override {
        OsObservePoints(nullptr);
        OsArmFault(SOsFaultPlan());
    }

    int LoadPkgList() { return LoadQuietly(m_list, &m_strOut); }

    // The load on a thread of its own, given up on after a deadline: a load
    // that blocks (a pipe opened as if it were a plain file) then fails in
    // seconds and says so, instead of at the test run's limit. Once the
    // deadline has passed, fnUnblock is called until the load ends: it must
    // let a blocked call go on (open the pipe's other end), so the thread can
    // be joined. False when the deadline passed.
    bool LoadWithinDeadline(const std::function<void()>& fnUnblock) {
        constexpr auto DEADLINE = std::chrono::seconds(10);
        std::packaged_task<int()> load([this] { return LoadPkgList(); });
        std::future<int> done = load.get_future();
        std::thread thread(std::move(load));
        const bool bInTime = done.wait_for(DEADLINE) == std::future_status::ready;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) fnUnblock();
        thread.join();
        return bInTime;
    }

    // The merged catalogue, as a quiet machine gives it.
    void ExpectFullCatalogue(const char* pszCase) {
        EXPECT_EQ((std::vector<uint32_t>{2, 3, 7}), m_list.Ids()) << pszCase;
        for (const auto& [dwId, strPath] : std::vector<std::pair<uint32_t, std::string>>{
                 {2, "V:\\two"}, {3, "C:\\three"}, {7, "C:\\seven"}}) {
            std::string strGot;
            EXPECT_EQ(1, m_list.FindPath(dwId, strGot)) << pszCase << dwId;
            EXPECT_EQ(strPath, strGot) << pszCase << dwId;
        }
    }

    std::string m_strOut, m_strMenuBytes, m_strExBytes;
    CInspectableList m_list;
};

// A table of cases, one fresh folder of whole lists each.
template <typename TCase>
class BusyLoadCaseTest : public BusyLoadTest, public testing::WithParamInterface<TCase> {};

// A case's text as a test's name: letters and digits, the rest underscores.
std::string NameOfCase(const std::string& strCase) {
    std::string strName;
    for (const char ch : strCase) strName += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return strName;
}
template <typename TCase>
std::string CaseName(const testing::TestParamInfo<TCase>& info) {
    return NameOfCase(info.param.pszCase);
}
}  // namespace

// The client view program rewriting a list, or another host holding it, for
// a few attempts: the load waits and ends with the whole catalogue.
TEST_F(BusyLoadTest, TornAndHeldListsAreTriedAgain) {
    const struct {
        const char* pszCase;
        int nMenuTorn, nMenuHeld, nExTorn, nExHeld;
        uint32_t dwHeldError = OS_ERROR_SHARING_VIOLATION;
    } aCases[] = {
        {"menu list torn twice", 2, 0, 0, 0},
        {"extension list torn three times", 0, 0, 3, 0},
        {"menu list held by another host", 0, 4, 0, 0},
        {"extension list held by another host", 0, 0, 0, 6},
        {"all at once", 1, 2, 2, 2},
        {"a byte-range lock on both lists", 0, 3, 0, 4, OS_ERROR_LOCK_VIOLATION},
    };
    for (const auto& c : aCases) {
        Reset();
        s_vecPauses.clear();
        s_dwHeldError = c.dwHeldError;
        s_aTrouble[0] = {m_strMenu, m_strMenuBytes, c.nMenuTorn, c.nMenuHeld, 0};
        s_aTrouble[1] = {m_strEx, m_strExBytes, c.nExTorn, c.nExHeld, 0};
        OsObservePoints(&Trouble);
        EXPECT_EQ(1, LoadPkgList()) << c.pszCase;
        OsObservePoints(&RecordPauses);
        ExpectFullCatalogue(c.pszCase);
        // Torn copies show in the log; waiting for a held file, and rereading
        // the extension list, log nothing.
        EXPECT_EQ(c.nMenuTorn, CountLines(m_strOut, "Info", "the copy file CRC error.")) << c.pszCase;
        EXPECT_EQ(std::string::npos, m_strOut.find("[Error]")) << c.pszCase << m_strOut;
        EXPECT_EQ(2, CountLines(m_strOut, "Info", "CopyRightFile succeed")) << c.pszCase;
        // The extension list's Open tries twice (once more after resetting
        // the attributes): two held opens make one attempt that waits.
        const size_t nPauses = size_t(c.nMenuTorn + c.nMenuHeld + c.nExTorn + c.nExHeld / 2);
        EXPECT_EQ(std::vector<uint32_t>(nPauses, 100u), s_vecPauses) << c.pszCase;
    }
}

// A list its writer keeps changing costs the whole budget, then fails as
// before.
TEST_F(BusyLoadTest, ExtensionListTornForGoodFailsAfterThirtyOneReads) {
    s_aTrouble[1] = {m_strEx, m_strExBytes, 1000, 0, 0};
    OsObservePoints(&Trouble);
    EXPECT_EQ(0, LoadPkgList());
    EXPECT_EQ(31, s_aTrouble[1].nOpens);
    EXPECT_EQ(std::vector<uint32_t>(30, 100u), s_vecPauses) << "a pause between reads, none after the last";
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), m_list.Ids()) << "the menu list's records, unmerged";
}

// A list whose bytes are damaged, with nobody writing it, reads the same
// twice: the second read shows it is not changing, and the load goes on
// without it at once rather than after 3 s. The list is read twice in all:
// the loader uses the copy step's read of a menu or store list.
namespace {
struct SDamagedCase {
    const char* pszCase;
    int nList;  // 0 menu, 1 extension, 2 store
    int nResult;
    std::vector<uint32_t> vecIds;
};
}  // namespace
using BusyLoadDamagedTest = BusyLoadCaseTest<SDamagedCase>;
INSTANTIATE_TEST_SUITE_P(Lists, BusyLoadDamagedTest,
                         testing::Values(SDamagedCase{"menu list", 0, 1, {2, 3, 7}},  // the extension list names them;
                                                                                       // the store and defaults fill in
                                         SDamagedCase{"extension list", 1, 0, {1, 2, 3}},
                                         SDamagedCase{"store list", 2, 1, {2, 3, 7}}),
                         CaseName<SDamagedCase>);
TEST_P(BusyLoadDamagedTest, ListDamagedForGoodCostsTwoReads) {
    const SDamagedCase& c = GetParam();
    const std::string& strPath = c.nList == 0 ? m_strMenu : c.nList == 1 ? m_strEx : m_strStore;
    std::string strBytes = c.nList == 1 ? m_strExBytes : c.nList == 0 ? m_strMenuBytes : ReadBytes(strPath);
    strBytes[strBytes.size() / 2] ^= 0x5A;
    ASSERT_TRUE(WriteBinaryFile(strPath, strBytes));
    WrittenLongAgo(m_dir.Native(c.nList == 0 ? "PkgMenuList.dat" : c.nList == 1 ? "PkgMenuListEx.dat" : "PkgStoreList.dat"));
    s_aTrouble[0] = {strPath, "", 0, 0, 0};  // counts its opens
    OsObservePoints(&Trouble);
    EXPECT_EQ(c.nResult, LoadPkgList()) << c.pszCase;
    OsObservePoints(&RecordPauses);
    EXPECT_EQ(2, s_aTrouble[0].nOpens) << c.pszCase;
    EXPECT_EQ(std::vector<uint32_t>{100u}, s_vecPauses) << c.pszCase;
    if (c.nList != 1) {
        EXPECT_EQ(2, CountLines(m_strOut, "Info", "the copy file CRC error.")) << c.pszCase;
        EXPECT_NE(std::string::npos, m_strOut.find("[Error]|LoadFile(" + strPath + ") CRC error. nBytesRead:" +
                                                   std::to_string(strBytes.size() - 4) + ", nRead:0, LastError:"))
            << c.pszCase << m_strOut;
    }
    EXPECT_EQ(c.vecIds, m_list.Ids()) << c.pszCase;
}

// A right file reused as it stands is only ever replaced whole, never
// rewritten in place: one that does not check is damaged, read once and
// given up at once, whatever it looks like at the next open.
TEST_F(BusyLoadTest, ReusedRightFileThatDoesNotCheckIsReadOnce) {
    for (const std::string* pstrList : {&m_strMenu, &m_strStore}) {
        Reset();
        ASSERT_EQ(1, LoadPkgList());  // both right files made
        const std::string strRight = *pstrList + "_";
        s_vecPauses.clear();
        s_aTrouble[0] = {strRight, ReadBytes(strRight), 1000, 0, 0};  // torn afresh at every open
        OsObservePoints(&Trouble);
        m_list.ClearInfo();
        LoadPkgList();
        OsObservePoints(&RecordPauses);
        EXPECT_EQ(1, s_aTrouble[0].nOpens) << strRight;
        EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << strRight;
        EXPECT_EQ(2, CountLines(m_strOut, "Info", "RightFile Exist")) << strRight;
        EXPECT_NE(std::string::npos, m_strOut.find("[Error]|LoadFile(" + strRight + ") CRC error.")) << m_strOut;
    }
}

// A list file of 4 GiB and more would be read by its low 32 bits only: it is
// refused, unread and uncopied, from exactly 4 GiB on.
class BusyLoadHugeTest : public BusyLoadTest, public testing::WithParamInterface<uint64_t> {};
INSTANTIATE_TEST_SUITE_P(Sizes, BusyLoadHugeTest, testing::Values(uint64_t(1) << 32, (uint64_t(1) << 32) + 10));
TEST_P(BusyLoadHugeTest, ListOfFourGibibytesIsRefusedUnread) {
    namespace fs = std::filesystem;
    const uint64_t nHuge = GetParam();
    m_list.ClearInfo();
    for (const char* pszName : {"PkgMenuList.dat", "PkgMenuListEx.dat"}) {
        std::error_code ec;
        fs::resize_file(m_dir.Native(pszName), nHuge, ec);  // sparse: nothing is written
        if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
    }
    s_aTrouble[0] = {m_strMenu, "", 0, 0, 0};  // counts its opens
    OsObservePoints(&Trouble);
    EXPECT_EQ(0, LoadPkgList()) << nHuge;
    OsObservePoints(&RecordPauses);
    EXPECT_TRUE(m_list.Ids().empty()) << nHuge;
    EXPECT_FALSE(fs::exists(m_dir.Native("PkgMenuList.dat_"))) << nHuge << ": never copied";
    EXPECT_EQ(1, s_aTrouble[0].nOpens) << nHuge;
    EXPECT_EQ(1, CountLines(m_strOut, "Info", "CopyRightFile Failed!")) << nHuge;
    // The payload's length as its low 32 bits give it, as a signed count.
    const int nLow = int(uint32_t(nHuge - 4));
    EXPECT_EQ(1, CountLines(m_strOut, "Error",
                            "LoadFile(" + m_strMenu + ") CRC error. nBytesRead:" + std::to_string(nLow) +
                                ", nRead:0, LastError:" + std::to_string(OS_ERROR_FILE_TOO_LARGE)))
        << nHuge << m_strOut;
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << nHuge << ": refused at once, as a file that cannot change";
    fs::remove(m_dir.Native("PkgMenuList.dat"));
    fs::remove(m_dir.Native("PkgMenuListEx.dat"));
}

// Exhausted memory in the working-copy step is a failed load of that list,
// logged as such, never an exception out of the loader.
TEST_F(BusyLoadTest, ExceptionInTheCopyStepStaysInTheLoad) {
    ASSERT_TRUE(WriteBinaryFile(m_strMenu, std::string(4, '\0')));  // an empty copy: the step pauses
    OsObservePoints([](EOsCall point, const char*, uint32_t) -> uint32_t {
        if (point == EOsCall::Pause) throw std::bad_alloc();
        return 0;
    });
    m_list.AddInfo(SPackageInfo());
    testing::internal::CaptureStdout();
    int nResult = -1;
    EXPECT_NO_THROW(nResult = m_list.LoadVLFFromFile(m_strMenu.c_str()));
    m_strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(1, CountLines(m_strOut, "Error", "LoadVLFFromFile Exception."));
    EXPECT_EQ(std::vector<uint32_t>{0}, m_list.Ids()) << "the map as it was";
}

namespace {
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A writer that stands still half-way through a list for a number of the
// load's pauses and then finishes it: driven by the pauses themselves (they
// go through the seam), so a slow or busy machine changes nothing.
struct SStandingWriter {
    std::string strPath, strWhole;
    int nStandFor = 0;  // pauses before the list is whole
    int nPauses = 0;
};
SStandingWriter s_standing;

uint32_t PauseWhileWriterStands(EOsCall point, const char* pszPath, uint32_t dwMs) {
    if (point != EOsCall::Pause) return 0;
    RecordPauses(point, pszPath, dwMs);
    if (++s_standing.nPauses == s_standing.nStandFor) WriteBinaryFile(s_standing.strPath, s_standing.strWhole);
    return 1;
}
}  // namespace

// The client view rewrites a list in place, same size, and stands still
// half-way (a download, a busy disk, a scanner). Two reads 100 ms apart then
// agree, yet the list is no damage: its last write is recent, and the load
// waits within its budget for the whole new list. A list nobody has written
// for an hour that does not check is given up after two reads.
namespace {
struct SStandingCase {
    const char* pszCase;
    int nList;      // 0 menu, 1 extension
    int nStandFor;  // pauses of 100 ms
};
}  // namespace
using BusyLoadStandingTest = BusyLoadCaseTest<SStandingCase>;
INSTANTIATE_TEST_SUITE_P(Writers, BusyLoadStandingTest,
                         testing::Values(SStandingCase{"menu list, 0.6 s", 0, 6}, SStandingCase{"menu list, 2 s", 0, 20},
                                         SStandingCase{"extension list, 2 s", 1, 20},
                                         SStandingCase{"menu list, the whole budget but one pause", 0, 30}),
                         CaseName<SStandingCase>);
TEST_P(BusyLoadStandingTest, WriterThatStandsStillHalfWayIsWaitedFor) {
    const SStandingCase& c = GetParam();
    m_list.ClearInfo();
    const std::string& strPath = c.nList == 0 ? m_strMenu : m_strEx;
    // The new list, of the old one's size: other paths, the same lengths.
    const std::string strNew =
        c.nList == 0 ? WithTrailer(EncodePackageList({MakePackage(1, "one", "D:\\one"), MakePackage(2, "two", "D:\\two"),
                                                       MakePackage(3, "three", "D:\\three")}))
                     : WithTrailer(EncodePackageExList({MakePackageEx(2, "two", "2=W:\\two"), MakePackageEx(3, "three"),
                                                        MakePackageEx(7, "seven")}));
    const std::string& strOld = c.nList == 0 ? m_strMenuBytes : m_strExBytes;
    ASSERT_EQ(strOld.size(), strNew.size()) << c.pszCase;
    const size_t nHalf = strNew.size() / 2;
    std::string strHalf = strNew.substr(0, nHalf) + strOld.substr(nHalf);
    ASSERT_TRUE(WriteBinaryFile(strPath, strHalf));  // in place: first half new, second half old
    s_standing = {strPath, strNew, c.nStandFor, 0};
    OsObservePoints(&PauseWhileWriterStands);
    EXPECT_EQ(1, LoadPkgList()) << c.pszCase;
    std::string strGot;
    EXPECT_EQ(1, m_list.FindPath(2, strGot)) << c.pszCase;
    EXPECT_EQ(c.nList == 0 ? "V:\\two" : "W:\\two", strGot) << c.pszCase;
    EXPECT_EQ(1, m_list.FindPath(3, strGot)) << c.pszCase;
    EXPECT_EQ(c.nList == 0 ? "D:\\three" : "C:\\three", strGot) << c.pszCase;
    EXPECT_EQ(std::string::npos, m_strOut.find("[Error]")) << c.pszCase << m_strOut;
    // Read again after each pause while it stood still, and taken at
    // the first read after it was whole: within the budget of 30 pauses.
    EXPECT_EQ(std::vector<uint32_t>(size_t(c.nStandFor), 100u), s_vecPauses) << c.pszCase;
}

// Beside the standing writer: a list damaged, and nobody has written it for
// an hour, is given up after two reads and one pause.
TEST_F(BusyLoadTest, ListDamagedAnHourAgoIsNoStandingWriter) {
    m_list.ClearInfo();
    std::string strDamaged = m_strMenuBytes;
    strDamaged[strDamaged.size() / 2] ^= 0x5A;
    ASSERT_TRUE(WriteBinaryFile(m_strMenu, strDamaged));
    WrittenLongAgo(m_dir.Native("PkgMenuList.dat"));
    LoadPkgList();
    EXPECT_EQ(std::vector<uint32_t>{100u}, s_vecPauses) << "damaged an hour ago";
    EXPECT_EQ(2, CountLines(m_strOut, "Info", "the copy file CRC error.")) << m_strOut;
}

// Whoever may create files in the data folder may put a pipe, a socket or a
// directory at a list's name or a right file's. The load never waits on one:
// it ends at once, a list at such a name is named in a Warning line with its
// reason, and the answers come from the other lists.
namespace {
enum class EPlanted { Pipe, Socket, Directory };
struct SPlantedName {
    const char* pszName;
    uint32_t dwId;  // an answer the other lists still give
    const char* pszPath;
};
const SPlantedName PLANTED_NAMES[] = {
    {"PkgMenuList.dat", 7, "C:\\seven"},       // the store and the extension list
    {"PkgMenuListEx.dat", 1, "C:\\one"},       // the menu list, unmerged
    {"PkgStoreList.dat", 2, "V:\\two"},        // the menu and the extension list
    {"PkgMenuList.dat_", 2, "V:\\two"},        // every list: the right file is replaced or the image used
    {"PkgStoreList.dat_", 7, "C:\\seven"},
};
const char* TextOf(EPlanted kind) {
    return kind == EPlanted::Pipe ? "pipe" : kind == EPlanted::Socket ? "socket" : "directory";
}
}  // namespace
using BusyLoadPlantedTest = BusyLoadCaseTest<std::tuple<EPlanted, SPlantedName>>;
INSTANTIATE_TEST_SUITE_P(
    Names, BusyLoadPlantedTest,
    testing::Combine(
#ifdef _WIN32
        testing::Values(EPlanted::Directory),  // no pipes or sockets in a Windows folder
#else
        testing::Values(EPlanted::Pipe, EPlanted::Socket, EPlanted::Directory),
#endif
        testing::ValuesIn(PLANTED_NAMES)),
    [](const testing::TestParamInfo<std::tuple<EPlanted, SPlantedName>>& info) {
        return NameOfCase(std::string(TextOf(std::get<0>(info.param))) + "_at_" + std::get<1>(info.param).pszName);
    });
TEST_P(BusyLoadPlantedTest, PipeSocketOrDirectoryAtANameEndsAtOnce) {
    namespace fs = std::filesystem;
    using EKind = EPlanted;
    const EKind kind = std::get<0>(GetParam());
    const SPlantedName& n = std::get<1>(GetParam());
    const char* pszKind = TextOf(kind);
    m_list.ClearInfo();
    const fs::path at = m_dir.Native(n.pszName);
    fs::remove(at);
#ifndef _WIN32
    int fdSocket = -1;
    if (kind == EKind::Pipe) {
        ASSERT_EQ(0, mkfifo(at.c_str(), 0666)) << n.pszName;
    }
    if (kind == EKind::Socket) {
        fdSocket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(at.string().size(), sizeof(addr.sun_path));
        strcpy(addr.sun_path, at.c_str());
        ASSERT_EQ(0, bind(fdSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))) << n.pszName;
    }
#endif
    if (kind == EKind::Directory) fs::create_directory(at);
    const std::string strCase = std::string(pszKind) + " at " + n.pszName;
    const auto start = std::chrono::steady_clock::now();
    const bool bInTime = LoadWithinDeadline([&] {
#ifndef _WIN32
        // A reader blocked in its open goes on once a writer opens
        // the pipe, and reads its end once the writer has gone.
        const int fdWriter = open(at.c_str(), O_WRONLY | O_NONBLOCK);
        if (fdWriter >= 0) close(fdWriter);
#endif
    });
    const double dSeconds = SecondsSince(start);
#ifndef _WIN32
    if (fdSocket >= 0) close(fdSocket);
#endif
    ASSERT_TRUE(bInTime) << strCase << ": the load blocked on it";
    EXPECT_LT(dSeconds, 1.0) << strCase;
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << strCase << ": nothing that clears";
    std::string strGot;
    EXPECT_EQ(1, m_list.FindPath(n.dwId, strGot)) << strCase << m_strOut;
    EXPECT_EQ(n.pszPath, strGot) << strCase;
    const bool bList = n.pszName[strlen(n.pszName) - 1] != '_';
    if (bList) {
        const std::string strReason = kind == EKind::Directory ? "access denied" : "not a plain file";
        EXPECT_NE(std::string::npos, m_strOut.find("[Warning]|List " + m_dir.Path(n.pszName) + " not read: " + strReason))
            << strCase << m_strOut;
    } else if (kind == EKind::Directory) {
        EXPECT_NE(std::string::npos, m_strOut.find("[Warning]|RightFile " + m_dir.Path(n.pszName) + " not written: access denied"))
            << strCase << m_strOut;
    } else {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << strCase << ": replaced by the copy";
    }
    std::error_code ec;
    fs::remove_all(at, ec);
}

#ifndef _WIN32
// Where the file system has no locks for a file (NFS refusing an exclusive
// lock on a read-only open, no lock manager, no locks at all), the emulated
// sharing has no lock there: the lists are read without one, at once.
class BusyLoadNoLockTest : public BusyLoadTest, public testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Errnos, BusyLoadNoLockTest, testing::Values(EBADF, ENOLCK, EOPNOTSUPP));
TEST_P(BusyLoadNoLockTest, LockTheFileSystemCannotGiveIsNoLockAndNoWait) {
    const int nErrno = GetParam();
    m_list.ClearInfo();
    SOsFaultPlan plan;
    plan.call = EOsCall::Lock;  // every lock of the load
    plan.fault = EOsFault::SystemCode;
    plan.nSystemCode = nErrno;
    OsArmFault(plan);
    EXPECT_EQ(1, LoadPkgList()) << nErrno;
    const uint32_t dwFired = OsFaultsFired();
    OsArmFault(SOsFaultPlan());
    EXPECT_GE(dwFired, 3u) << nErrno << ": each list's open asked for a lock";
    ExpectFullCatalogue(strerror(nErrno));
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << nErrno;
}

// A read that fails in the middle (a device error) is the device's fault,
// not the list's: one Warning line with the reason, no "CRC error", no wait.
namespace {
struct SMidwayCase {
    const char* pszCase;
    uint32_t dwRead;  // which read call of the load fails
    const char* pszName;
    int nResult;
    std::vector<uint32_t> vecIds;
};
}  // namespace
using BusyLoadMidwayTest = BusyLoadCaseTest<SMidwayCase>;
INSTANTIATE_TEST_SUITE_P(
    Reads, BusyLoadMidwayTest,
    testing::Values(SMidwayCase{"extension list", 1, "PkgMenuListEx.dat", 0, {1, 2, 3}},  // read first; the menu list stays unmerged
                    // the extension list is checked, then decoded: two reads; the menu list's third is its copy's check
                    SMidwayCase{"menu list", 3, "PkgMenuList.dat", 1, {2, 3, 7}}),        // the store and defaults fill in
    CaseName<SMidwayCase>);
TEST_P(BusyLoadMidwayTest, ReadFailingMidwayIsNamedNotCalledDamage) {
    const SMidwayCase& c = GetParam();
    m_list.ClearInfo();
    SOsFaultPlan plan;
    plan.dwCall = c.dwRead;
    plan.call = EOsCall::Read;
    plan.fault = EOsFault::IoError;
    OsArmFault(plan);
    EXPECT_EQ(c.nResult, LoadPkgList()) << c.pszCase;
    EXPECT_EQ(1u, OsFaultsFired()) << c.pszCase;
    OsArmFault(SOsFaultPlan());
    EXPECT_EQ(1, CountLines(m_strOut, "Warning",
                            "List " + m_dir.Path(c.pszName) + " not read: device error, LastError:" +
                                std::to_string(OS_ERROR_IO_DEVICE)))
        << c.pszCase << m_strOut;
    EXPECT_EQ(std::string::npos, m_strOut.find("CRC error")) << c.pszCase << m_strOut;
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << c.pszCase << ": a device error does not clear";
    EXPECT_EQ(c.vecIds, m_list.Ids()) << c.pszCase;
}
#endif

#ifndef _WIN32
namespace {
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}
}  // namespace

// Whoever may create files in the data folder may create any name beside a
// right file, of any type and owner. None makes a load throw, wait or drop a
// list, or keeps a descriptor open; the leftovers listing (the doctor's)
// shows each; and only a dead writer's temporary of this boot and this PID
// namespace goes.
TEST_F(BusyLoadTest, HostileNamesBesideTheRightFilesCostNothing) {
    namespace fs = std::filesystem;
    // A writer of this boot and namespace that ran and ended.
    pid_t pidDead = 0;
    const int nStatus = childtest::RunInChild([] { return 0; }, &pidDead);
    ASSERT_TRUE(nStatus >= 0 && WIFEXITED(nStatus));
    const std::string strBoot = BootId();
    ASSERT_EQ(16u, strBoot.size());
    const uint64_t nSpace = NamespaceId();
    const std::string strSpace = std::to_string(nSpace);
    const std::string strDeadWriter =
        strBoot + "." + strSpace + "." + std::to_string(pidDead) + ".1.0";  // started at tick 1: not this process
    const std::string str40(40, '9');
    enum class EKind { File, Directory, Link, Fifo, OtherUser };
    const struct {
        const char* pszCase;
        std::string strFields;  // between "<right file>." and ".tmp"
        EKind kind;
        bool bForeign;  // the listing shows it as no name of ours
        bool bSwept;
    } aNames[] = {
        {"the field's reported name", "ZZZZZZZZZZZZZZZZ.9999999999999999999.1.0", EKind::File, true, false},
        {"40-digit pid, current", strBoot + "." + strSpace + "." + str40 + ".1.0", EKind::File, true, false},
        {"40-digit start", strBoot + "." + strSpace + ".5." + str40 + ".0", EKind::File, true, false},
        {"40-digit namespace", strBoot + "." + str40 + ".5.1.0", EKind::File, true, false},
        {"40-digit number", strBoot + "." + strSpace + ".5.1." + str40, EKind::File, true, false},
        {"20-digit start, past 64 bits", strBoot + "." + strSpace + ".5.18446744073709551616.0", EKind::File, true, false},
        {"pid past 32 bits", strBoot + "." + strSpace + ".4294967296.1.0", EKind::File, true, false},
        {"pid 0", strBoot + "." + strSpace + ".0.1.0", EKind::File, true, false},
        {"a leading zero, named as a dead writer's otherwise",
         strBoot + "." + strSpace + ".0" + std::to_string(pidDead) + ".1.0", EKind::File, true, false},
        {"40-digit pid, boot-only pattern", strBoot + "." + str40 + ".1.0", EKind::File, true, false},
        {"40-digit pid, previous pattern", str40 + ".0", EKind::File, true, false},
        {"10-digit pid, previous pattern", "9999999999.0", EKind::File, true, false},
        {"empty fields", "....", EKind::File, true, false},
        {"one empty field", "", EKind::File, true, false},
        {"empty pid", strBoot + "." + strSpace + "..1.0", EKind::File, true, false},
        {"non-digits", "abc.def", EKind::File, true, false},
        {"a sign", "-1.0", EKind::File, true, false},
        {"a blank", " 1.0", EKind::File, true, false},
        {"upper-case boot", "ABCDEF0123456789." + strSpace + ".5.1.0", EKind::File, true, false},
        {"a short boot", "abc." + strSpace + ".5.1.0", EKind::File, true, false},
        {"too many fields", "1.2.3.4.5.6.7", EKind::File, true, false},
        {"a directory named as a dead writer's", strDeadWriter, EKind::Directory, false, false},
        {"a directory of a foreign name", str40, EKind::Directory, true, false},
        {"a symlink named as a dead writer's", strDeadWriter, EKind::Link, false, false},
        {"a dangling symlink of a foreign name", "x." + str40, EKind::Link, true, false},
        {"a FIFO named as a dead writer's", strDeadWriter, EKind::Fifo, false, false},
        {"a FIFO of a foreign name", "fifo", EKind::Fifo, true, false},
        {"another user's, named as a dead writer's", strDeadWriter, EKind::OtherUser, false, false},
        {"another namespace's dead writer", strBoot + "." + std::to_string(nSpace + 1) + "." + std::to_string(pidDead) + ".1.0",
         EKind::File, false, false},
        {"previous pattern, new", std::to_string(pidDead) + ".0", EKind::File, false, false},
        {"a dead writer's of this boot and namespace", strDeadWriter, EKind::File, false, true},
    };
    // The process's first load opens what the logger keeps open for good
    // (its daily file, its channel): opened here, before any count, so the
    // rows count only what a load itself leaves, whichever test ran first.
    LoadPkgList();
    int nTried = 0;
    for (const char* pszRight : {"PkgMenuList.dat_", "PkgStoreList.dat_"}) {
        for (const auto& n : aNames) {
            const std::string strCase = std::string(n.pszCase) + " beside " + pszRight;
            if (n.kind == EKind::OtherUser && !othertest::CanActAsOtherUser()) {
                std::cout << "[ SKIPPED ] " << strCase << ": " << othertest::NO_OTHER_USER << "\n";
                continue;
            }
            SetUp();
            m_list.ClearInfo();
            ReleaseCopyFreshness();  // a fresh load of the module: its first copy sweeps
            const std::string strName = std::string(pszRight) + "." + n.strFields + ".tmp";
            const fs::path at = m_dir.Native(strName);
            switch (n.kind) {
                case EKind::File: ASSERT_TRUE(WriteBinaryFile(m_dir.Path(strName), "x")) << strCase; break;
                case EKind::OtherUser:
                    ASSERT_TRUE(WriteBinaryFile(m_dir.Path(strName), "x")) << strCase;
                    ASSERT_EQ(0, chown(at.c_str(), othertest::UnusedUid(), othertest::UnusedUid())) << strCase;
                    break;
                case EKind::Directory: fs::create_directory(at); break;
                case EKind::Link: fs::create_symlink(m_dir.Native("PkgMenuList.dat"), at); break;
                case EKind::Fifo: ASSERT_EQ(0, mkfifo(at.c_str(), 0666)) << strCase; break;
            }
            ++nTried;
            const size_t nFdsBefore = OpenDescriptors();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(1, LoadPkgList()) << strCase << m_strOut;
            const double dSeconds = SecondsSince(start);
            EXPECT_EQ(nFdsBefore, OpenDescriptors()) << strCase << ": a descriptor left open";
            ExpectFullCatalogue(strCase.c_str());
            EXPECT_EQ(std::string::npos, m_strOut.find("[Error]")) << strCase << m_strOut;
            EXPECT_EQ(std::string::npos, m_strOut.find("[Warning]")) << strCase << m_strOut;
            EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << strCase << ": nothing waited for";
            EXPECT_LT(dSeconds, 5.0) << strCase << ": the load stalled";
            const bool bThere = fs::symlink_status(at).type() != fs::file_type::not_found;
            EXPECT_EQ(!n.bSwept, bThere) << strCase;
            if (bThere) {
                std::vector<SWriteLeftover> vecLeft;
                ASSERT_EQ(1, OsListWriteLeftovers(m_dir.Path(pszRight).c_str(), vecLeft)) << strCase;
                ASSERT_EQ(1u, vecLeft.size()) << strCase;
                EXPECT_EQ(strName, vecLeft[0].strName) << strCase;
                EXPECT_EQ(n.bForeign, vecLeft[0].bForeign) << strCase << ": " << vecLeft[0].strWhy;
                EXPECT_FALSE(vecLeft[0].bSwept) << strCase << ": " << vecLeft[0].strWhy;
            }
            std::error_code ec;
            fs::remove_all(at, ec);
        }
    }
    std::cout << "[ INFO ] " << nTried << " hostile names tried\n";
}
#endif
