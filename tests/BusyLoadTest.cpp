// Loading while other processes use the lists: the client view program
// rewriting a list during a copy, another host holding a list open, and
// lists no loader should trust.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <string>

#include "CatalogueTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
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

uint32_t Trouble(EFaultOp op, const char* pszPath, uint32_t) {
    if (op != EFaultOp::OpenFile) return 0;
    for (SListTrouble& t : s_aTrouble) {
        if (t.strPath != pszPath) continue;
        const int nOpen = t.nOpens++;
        if (nOpen < t.nHeld) return OS_ERROR_SHARING_VIOLATION;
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
        for (SListTrouble& t : s_aTrouble) t = SListTrouble();
        OsSetSleepHook([](uint32_t dwMs) { s_vecPauses.push_back(dwMs); });
        m_strMenuBytes = WriteMenuList(m_strMenu, {MakePackage(1, "one", "C:\\one"), MakePackage(2, "two", "C:\\two"),
                                                   MakePackage(3, "three", "C:\\three")});
        WriteMenuList(m_strStore, {MakePackage(7, "seven", "C:\\seven")});
        m_strExBytes = WriteExList(m_strEx, {MakePackageEx(2, "two", "2=V:\\two"), MakePackageEx(3, "three"),
                                             MakePackageEx(7, "seven")});
    }
    void TearDown() override {
        OsSetFaultHook(nullptr);
        OsSetSleepHook(nullptr);
    }

    int LoadPkgList() { return LoadQuietly(m_list, &m_strOut); }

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
}  // namespace

// The client view program rewriting a list, or another host holding it, for
// a few attempts: the load waits and ends with the whole catalogue.
TEST_F(BusyLoadTest, TornAndHeldListsAreTriedAgain) {
    const struct {
        const char* pszCase;
        int nMenuTorn, nMenuHeld, nExTorn, nExHeld;
    } aCases[] = {
        {"menu list torn twice", 2, 0, 0, 0},
        {"extension list torn three times", 0, 0, 3, 0},
        {"menu list held by another host", 0, 4, 0, 0},
        {"extension list held by another host", 0, 0, 0, 6},
        {"all at once", 1, 2, 2, 2},
    };
    for (const auto& c : aCases) {
        Reset();
        s_vecPauses.clear();
        s_aTrouble[0] = {m_strMenu, m_strMenuBytes, c.nMenuTorn, c.nMenuHeld, 0};
        s_aTrouble[1] = {m_strEx, m_strExBytes, c.nExTorn, c.nExHeld, 0};
        OsSetFaultHook(&Trouble);
        EXPECT_EQ(1, LoadPkgList()) << c.pszCase;
        OsSetFaultHook(nullptr);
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
    OsSetFaultHook(&Trouble);
    EXPECT_EQ(0, LoadPkgList());
    EXPECT_EQ(31, s_aTrouble[1].nOpens);
    EXPECT_EQ(std::vector<uint32_t>(30, 100u), s_vecPauses) << "a pause between reads, none after the last";
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), m_list.Ids()) << "the menu list's records, unmerged";
}

// A list whose bytes are damaged, with nobody writing it, reads the same
// twice: the second read shows it is not changing, and the load goes on
// without it at once rather than after 3 s. The list is read twice in all:
// the loader uses the copy step's read of a menu or store list.
TEST_F(BusyLoadTest, ListDamagedForGoodCostsTwoReads) {
    const struct {
        const char* pszCase;
        int nList;  // 0 menu, 1 extension, 2 store
        int nResult;
        std::vector<uint32_t> vecIds;
    } aCases[] = {
        {"menu list", 0, 1, {2, 3, 7}},  // the extension list names them; the store and defaults fill in
        {"extension list", 1, 0, {1, 2, 3}},
        {"store list", 2, 1, {2, 3, 7}},
    };
    for (const auto& c : aCases) {
        SetUp();  // the lists whole again
        m_list.ClearInfo();
        const std::string& strPath = c.nList == 0 ? m_strMenu : c.nList == 1 ? m_strEx : m_strStore;
        std::string strBytes = c.nList == 1 ? m_strExBytes : c.nList == 0 ? m_strMenuBytes : ReadBytes(strPath);
        strBytes[strBytes.size() / 2] ^= 0x5A;
        ASSERT_TRUE(WriteBinaryFile(strPath, strBytes));
        WrittenLongAgo(m_dir.Native(c.nList == 0 ? "PkgMenuList.dat" : c.nList == 1 ? "PkgMenuListEx.dat" : "PkgStoreList.dat"));
        s_aTrouble[0] = {strPath, "", 0, 0, 0};  // counts its opens
        OsSetFaultHook(&Trouble);
        EXPECT_EQ(c.nResult, LoadPkgList()) << c.pszCase;
        OsSetFaultHook(nullptr);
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
        OsSetFaultHook(&Trouble);
        m_list.ClearInfo();
        LoadPkgList();
        OsSetFaultHook(nullptr);
        EXPECT_EQ(1, s_aTrouble[0].nOpens) << strRight;
        EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << strRight;
        EXPECT_EQ(2, CountLines(m_strOut, "Info", "RightFile Exist")) << strRight;
        EXPECT_NE(std::string::npos, m_strOut.find("[Error]|LoadFile(" + strRight + ") CRC error.")) << m_strOut;
    }
}

// A list file of 4 GiB and more would be read by its low 32 bits only: it is
// refused, unread and uncopied, from exactly 4 GiB on.
TEST_F(BusyLoadTest, ListOfFourGibibytesIsRefusedUnread) {
    namespace fs = std::filesystem;
    for (const uint64_t nHuge : {uint64_t(1) << 32, (uint64_t(1) << 32) + 10}) {
        SetUp();
        m_list.ClearInfo();
        for (const char* pszName : {"PkgMenuList.dat", "PkgMenuListEx.dat"}) {
            std::error_code ec;
            fs::resize_file(m_dir.Native(pszName), nHuge, ec);  // sparse: nothing is written
            if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
        }
        s_aTrouble[0] = {m_strMenu, "", 0, 0, 0};  // counts its opens
        OsSetFaultHook(&Trouble);
        EXPECT_EQ(0, LoadPkgList()) << nHuge;
        OsSetFaultHook(nullptr);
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
}

// Exhausted memory in the working-copy step is a failed load of that list,
// logged as such, never an exception out of the loader.
TEST_F(BusyLoadTest, ExceptionInTheCopyStepStaysInTheLoad) {
    ASSERT_TRUE(WriteBinaryFile(m_strMenu, std::string(4, '\0')));  // an empty copy: the step pauses
    OsSetSleepHook([](uint32_t) { throw std::bad_alloc(); });
    m_list.AddInfo(SPackageInfo());
    testing::internal::CaptureStdout();
    int nResult = -1;
    EXPECT_NO_THROW(nResult = m_list.LoadVLFFromFile(m_strMenu.c_str()));
    m_strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(1, CountLines(m_strOut, "Error", "LoadVLFFromFile Exception."));
    EXPECT_EQ(std::vector<uint32_t>{0}, m_list.Ids()) << "the map as it was";
}
