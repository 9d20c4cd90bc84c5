// Loading while other processes use the lists: the client view program
// rewriting a list during a copy, another host holding a list open, and
// lists no loader should trust.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>

#include "CatalogueTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"

using namespace cattest;

namespace {
// What the fault hook does to the opens of one list file: the first nTorn
// opens find it torn (rewritten with a damaged payload just before), the
// first nHeld opens find it held by another process.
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
        std::string strBytes = t.strGood;
        if (nOpen < t.nHeld + t.nTorn) strBytes[strBytes.size() / 2] ^= 0x5A;  // the writer is half-way through
        WriteBinaryFile(t.strPath, strBytes);
    }
    return 0;
}

class BusyLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        s_vecPauses.clear();
        for (SListTrouble& t : s_aTrouble) t = SListTrouble();
        OsSetSleepHook([](uint32_t dwMs) { s_vecPauses.push_back(dwMs); });
        m_strMenu = m_dir.Path("PkgMenuList.dat");
        m_strEx = m_dir.Path("PkgMenuListEx.dat");
        m_strStore = m_dir.Path("PkgStoreList.dat");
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

    int LoadPkgList() {
        testing::internal::CaptureStdout();
        const int nResult = m_list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str());
        m_strOut = testing::internal::GetCapturedStdout();
        return nResult;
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

    CTempDir m_dir;
    std::string m_strMenu, m_strEx, m_strStore, m_strOut, m_strMenuBytes, m_strExBytes;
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

// A list that stays torn costs the whole budget, then fails as before.
TEST_F(BusyLoadTest, ExtensionListTornForGoodFailsAfterThirtyOneReads) {
    s_aTrouble[1] = {m_strEx, m_strExBytes, 1000, 0, 0};
    OsSetFaultHook(&Trouble);
    EXPECT_EQ(0, LoadPkgList());
    EXPECT_EQ(31, s_aTrouble[1].nOpens);
    EXPECT_EQ(std::vector<uint32_t>(30, 100u), s_vecPauses) << "a pause between reads, none after the last";
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), m_list.Ids()) << "the menu list's records, unmerged";
}

// A list file of 4 GiB and more would be read by its low 32 bits only: it is
// refused, unread and uncopied.
TEST_F(BusyLoadTest, ListOfFourGibibytesIsRefusedUnread) {
    namespace fs = std::filesystem;
    const uint64_t nHuge = (uint64_t(1) << 32) + 10;  // a payload whose low 32 bits say 6
    for (const char* pszName : {"PkgMenuList.dat", "PkgMenuListEx.dat"}) {
        std::error_code ec;
        fs::resize_file(m_dir.Native(pszName), nHuge, ec);  // sparse: nothing is written
        if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
    }

    EXPECT_EQ(0, LoadPkgList());
    EXPECT_TRUE(m_list.Ids().empty());
    EXPECT_FALSE(fs::exists(m_dir.Native("PkgMenuList.dat_"))) << "never copied";
    EXPECT_EQ(1, CountLines(m_strOut, "Info", "CopyRightFile Failed!"));
    EXPECT_EQ(1, CountLines(m_strOut, "Error",
                            "LoadFile(" + m_strMenu + ") CRC error. nBytesRead:6, nRead:0, LastError:" +
                                std::to_string(OS_ERROR_FILE_TOO_LARGE)));
    EXPECT_EQ(std::vector<uint32_t>{}, s_vecPauses) << "refused at once, as a file that cannot change";
    fs::remove(m_dir.Native("PkgMenuList.dat"));
    fs::remove(m_dir.Native("PkgMenuListEx.dat"));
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
