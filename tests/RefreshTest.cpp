// RefreshPkgList: the load run again while the module stays loaded. What
// changed is seen, what did not is neither copied nor rebuilt, a list that
// cannot be read keeps what it gave, and lookups on other threads always
// answer from one whole table while refreshes come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CatalogueTestSupport.h"
#include "HalvexDll.h"
#include "ProcessCounts.h"
#include "datafile/WorkingCopy.h"
#include "module/ClientView.h"
#include "module/HalvexCode.h"
#include "module/PublishedAnswers.h"
#include "platform/OsFile.h"
#include "platform/OsMemory.h"

extern "C" int OS_STDCALL DllMain(void* hModule, uint32_t dwReason, void* pReserved);

using namespace cattest;

namespace {
namespace fs = std::filesystem;

// One catalogue as the three lists hold it: the menu's and the store's
// package paths by id, and the ids the extension list names with their
// extension texts.
struct SCatalogue {
    std::map<uint32_t, std::string> mapMenu, mapStore, mapEx;
};

class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        NewDir();
        ReleasePkgList();
    }
    // A client view directory of its own, with fresh working copies.
    void NewDir() {
        m_pDir.reset();
        m_pDir = std::make_unique<CTempDir>("refresh");
        fs::create_directories(m_pDir->Native("data"));
        Reset();
    }
    fs::path NativeList(EPkgList list) const { return m_pDir->Native("data") / PkgListFileName(list); }
    void TearDown() override { ReleasePkgList(); }

    std::string ListPath(EPkgList list) const { return PkgListPath(m_pDir->Dir(), list); }

    void WriteList(EPkgList list, const SCatalogue& cat) const {
        if (list == EPkgList::Extension) {
            std::vector<CPackageExInfo> vec;
            for (const auto& [dwId, strText] : cat.mapEx) vec.push_back(MakePackageEx(dwId, "pkg", strText));  // the store's record of that name
            WriteExList(ListPath(list), vec);
            return;
        }
        std::vector<CPackageInfo> vec;
        for (const auto& [dwId, strPath] : list == EPkgList::Menu ? cat.mapMenu : cat.mapStore)
            vec.push_back(MakePackage(dwId, "pkg", strPath));
        WriteMenuList(ListPath(list), vec);
    }
    void Write(const SCatalogue& cat) const {
        for (EPkgList list : PKG_LISTS) WriteList(list, cat);
    }

    int Load() {
        testing::internal::CaptureStdout();
        const int nResult = InitPkgListFrom(m_pDir->Dir());
        testing::internal::GetCapturedStdout();
        return nResult;
    }
    int Refresh(std::string* pOut = nullptr) {
        testing::internal::CaptureStdout();
        const int nResult = RefreshPkgList();
        std::string strOut = testing::internal::GetCapturedStdout();
        if (pOut) *pOut = std::move(strOut);
        return nResult;
    }

    // The answer, or "-" for none.
    static std::string Answer(uint32_t dwId) {
        char szBuf[128] = "untouched";
        if (GetPkgFullPath(dwId, szBuf, sizeof(szBuf)) == 1) return szBuf;
        EXPECT_STREQ("untouched", szBuf) << "id " << dwId << " answered 0 and wrote";
        return "-";
    }

    std::unique_ptr<CTempDir> m_pDir;
};

// Every list contributes answers of its own: id 1 from the menu, id 2 the
// extension list's disk path, id 5 from the store.
SCatalogue Catalogue(const std::string& strVersion) {
    SCatalogue cat;
    cat.mapMenu = {{1, "C:\\one" + strVersion}, {2, "C:\\two"}, {3, "C:\\three"}};
    cat.mapStore = {{5, "C:\\five" + strVersion}};
    cat.mapEx = {{1, ""}, {2, "2=V:\\two" + strVersion}, {3, ""}, {5, ""}};
    return cat;
}

TEST_F(RefreshTest, NothingChangedRebuildsNothingAndCopiesNothing) {
    Write(Catalogue("A"));
    ASSERT_EQ(1, Load());
    const uint32_t dwPublished = GetPublishCount();
    const SFileStamp menuCopy = OsGetFileStamp(GetRightFilePath(ListPath(EPkgList::Menu)).c_str());
    const SFileStamp storeCopy = OsGetFileStamp(GetRightFilePath(ListPath(EPkgList::Store)).c_str());
    ASSERT_TRUE(menuCopy.bPresent && storeCopy.bPresent);
    for (int i = 0; i < 3; ++i) {
        std::string strOut;
        EXPECT_EQ(0, Refresh(&strOut)) << "refresh " << i;
        EXPECT_EQ("", strOut) << "nothing changed, nothing said";
    }
    EXPECT_EQ(dwPublished, GetPublishCount()) << "a table was built and published for nothing";
    EXPECT_EQ(menuCopy, OsGetFileStamp(GetRightFilePath(ListPath(EPkgList::Menu)).c_str())) << "menu copied again";
    EXPECT_EQ(storeCopy, OsGetFileStamp(GetRightFilePath(ListPath(EPkgList::Store)).c_str())) << "store copied again";
    EXPECT_FALSE(OsPathExists(GetRightFilePath(ListPath(EPkgList::Extension)).c_str()));
    EXPECT_EQ("C:\\oneA", Answer(1));
}

TEST_F(RefreshTest, AddedMovedAndRemovedPackagesAnswerAccordingly) {
    SCatalogue cat = Catalogue("A");
    Write(cat);
    ASSERT_EQ(1, Load());
    const uint32_t dwPublished = GetPublishCount();
    // 4 added from the store, 3 moved, 5 removed; 1 and 2 as they were.
    cat.mapMenu[3] = "D:\\moved\\three";
    cat.mapStore[4] = "C:\\four";
    cat.mapEx.erase(5);
    cat.mapEx[4] = "";
    Write(cat);
    std::string strOut;
    ASSERT_EQ(1, Refresh(&strOut));
    EXPECT_EQ(dwPublished + 1, GetPublishCount());
    EXPECT_NE(std::string::npos, strOut.find("[Info]|RefreshPkgList: PkgMenuList.dat, PkgMenuListEx.dat, "
                                             "PkgStoreList.dat changed; records 4 before, 4 after; "))
        << strOut;
    const std::map<uint32_t, std::string> mapWant = {
        {1, "C:\\oneA"}, {2, "V:\\twoA"}, {3, "D:\\moved\\three"}, {4, "C:\\four"}, {5, "-"}};
    for (const auto& [dwId, strWant] : mapWant) EXPECT_EQ(strWant, Answer(dwId)) << "id " << dwId;

    // One list alone: only it is named, and only its answers move.
    cat.mapStore[4] = "C:\\four\\again";
    WriteList(EPkgList::Store, cat);
    ASSERT_EQ(1, Refresh(&strOut));
    EXPECT_NE(std::string::npos, strOut.find("|RefreshPkgList: PkgStoreList.dat changed; records 4 before, 4 after;"))
        << strOut;
    EXPECT_EQ("C:\\four\\again", Answer(4));
    EXPECT_EQ("D:\\moved\\three", Answer(3));
    EXPECT_EQ(0, Refresh());
}

// A list that changed but cannot be read when the refresh looks: what it
// gave stays, a Warning names it, and the refresh publishes only when
// another list brought something. The extension list, read in place by the
// load, has a kept copy only once a refresh has taken one.
TEST_F(RefreshTest, ListUnreadableAtRefreshKeepsWhatItGave) {
    enum class EHow { Removed, Damaged };
    const struct {
        EPkgList broken;
        EHow how;
        bool bOtherChanged;
        bool bArmed;  // a refresh took copies of every list before
        int nResult;
    } aCases[] = {
        {EPkgList::Menu, EHow::Removed, true, false, 1},      {EPkgList::Menu, EHow::Damaged, false, false, 0},
        {EPkgList::Store, EHow::Damaged, true, false, 1},     {EPkgList::Store, EHow::Removed, false, false, 0},
        {EPkgList::Extension, EHow::Removed, true, true, 1},  {EPkgList::Extension, EHow::Damaged, false, true, 0},
        {EPkgList::Extension, EHow::Removed, true, false, -1},
    };
    for (const auto& c : aCases) {
        const std::string strCase = std::string(PkgListFileName(c.broken)) +
                                    (c.how == EHow::Removed ? " removed" : " damaged") +
                                    (c.bOtherChanged ? ", another changed" : "") + (c.bArmed ? ", armed" : "");
        NewDir();
        SCatalogue cat = Catalogue("A");
        Write(cat);
        ASSERT_EQ(1, Load()) << strCase;
        if (c.bArmed) {
            cat.mapMenu[3] = "C:\\three\\armed";
            WriteList(EPkgList::Menu, cat);
            ASSERT_EQ(1, Refresh()) << strCase;
        }
        const uint32_t dwPublished = GetPublishCount();
        // The other list changes: the menu, or the store when the menu breaks.
        const EPkgList other = c.broken == EPkgList::Menu ? EPkgList::Store : EPkgList::Menu;
        SCatalogue next = Catalogue("B");
        next.mapMenu[3] = cat.mapMenu[3];
        if (c.bOtherChanged) WriteList(other, next);
        if (c.how == EHow::Removed) {
            fs::remove(NativeList(c.broken));
        } else {
            WriteList(c.broken, next);
            std::ifstream in(NativeList(c.broken), std::ios::binary);
            std::string strBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            in.close();
            strBytes.back() = char(strBytes.back() ^ 0x5a);  // the trailer no longer matches
            ASSERT_TRUE(WriteBinaryFile(ListPath(c.broken), strBytes));
            WrittenLongAgo(NativeList(c.broken));  // damage, not a writer at work
        }
        std::string strOut;
        EXPECT_EQ(c.nResult, Refresh(&strOut)) << strCase << "\n" << strOut;
        EXPECT_EQ(dwPublished + (c.nResult == 1 ? 1 : 0), GetPublishCount()) << strCase;
        const std::string strPath = ListPath(c.broken);
        if (c.nResult >= 0) {
            EXPECT_EQ(1, CountLines(strOut, "Warning",
                                    "RefreshPkgList: " + strPath + " changed but cannot be read now: its previous "
                                                                   "records stay"))
                << strCase << "\n" << strOut;
        }
        // What the broken list gave stays; what the other gave moves with it
        // only when the refresh published.
        const bool bMoved = c.nResult == 1;
        const std::string strOne = c.broken == EPkgList::Menu || !bMoved ? "C:\\oneA" : "C:\\oneB";
        const std::string strFive = c.broken == EPkgList::Store || !bMoved || other != EPkgList::Store
                                        ? "C:\\fiveA"
                                        : "C:\\fiveB";
        EXPECT_EQ(strOne, Answer(1)) << strCase;
        EXPECT_EQ("V:\\twoA", Answer(2)) << strCase;  // the extension list's: never from the broken one's bytes
        EXPECT_EQ(strFive, Answer(5)) << strCase;
        EXPECT_EQ(cat.mapMenu[3], Answer(3)) << strCase;

        // Mended: the next refresh brings it.
        WriteList(c.broken, next);
        EXPECT_EQ(1, Refresh(&strOut)) << strCase << "\n" << strOut;
        EXPECT_EQ(c.broken == EPkgList::Extension ? "V:\\twoB" : "V:\\twoA", Answer(2)) << strCase;
        const bool bMenuMoved = c.broken == EPkgList::Menu || (other == EPkgList::Menu && c.bOtherChanged);
        EXPECT_EQ(bMenuMoved ? "C:\\oneB" : "C:\\oneA", Answer(1))
            << strCase;
        ReleasePkgList();
    }
}

TEST_F(RefreshTest, TwoRefreshesAtOnceRunOneAfterTheOther) {
    Write(Catalogue("A"));
    ASSERT_EQ(1, Load());
    const uint32_t dwPublished = GetPublishCount();
    Write(Catalogue("B"));
    std::atomic<int> anResults[2] = {};
    testing::internal::CaptureStdout();
    std::thread first([&] { anResults[0] = RefreshPkgList(); });
    std::thread second([&] { anResults[1] = RefreshPkgList(); });
    first.join();
    second.join();
    testing::internal::GetCapturedStdout();
    // The one that ran second found the lists as the first left them.
    EXPECT_EQ(1, anResults[0] + anResults[1]);
    EXPECT_TRUE(anResults[0] == 0 || anResults[1] == 0);
    EXPECT_EQ(dwPublished + 1, GetPublishCount());
    EXPECT_EQ("C:\\oneB", Answer(1));
}

// A refresh that comes after the unload notification (the host's error)
// publishes nothing that the unload could no longer free.
TEST_F(RefreshTest, RefreshAfterUnloadFailsAndPublishesNothing) {
    Write(Catalogue("A"));
    ASSERT_EQ(1, Load());
    Write(Catalogue("B"));
    DllMain(nullptr, OS_PROCESS_DETACH, nullptr);
    EXPECT_EQ(-1, Refresh());
    EXPECT_FALSE(AnswersPublished());
    ASSERT_EQ(1, Load());  // loaded again: refreshes work again
    Write(Catalogue("C"));
    EXPECT_EQ(1, Refresh());
    EXPECT_EQ("C:\\oneC", Answer(1));
}

// Two threads ask without pause while this one refreshes 1,000 times
// between catalogues A and B whose answers differ for every id: each answer
// is A's or B's, none is missing, and what the process holds stays flat.
TEST_F(RefreshTest, LookupsDuringThousandRefreshesAnswerFromOneWholeTable) {
    constexpr uint32_t IDS = 64;
    constexpr int REFRESHES = 1000;
    SCatalogue aCat[2];
    for (uint32_t dwId = 1; dwId <= IDS; ++dwId) {
        aCat[0].mapMenu[dwId] = "C:\\A\\" + std::to_string(dwId);
        aCat[1].mapMenu[dwId] = "D:\\BB\\" + std::to_string(dwId);
        aCat[0].mapEx[dwId] = aCat[1].mapEx[dwId] = "";
    }
    Write(aCat[0]);
    ASSERT_EQ(1, Load());

    std::atomic<bool> bStop{false};
    std::atomic<long> nAsked{0}, nWrong{0}, nMissing{0};
    std::vector<std::thread> vecReaders;
    for (int r = 0; r < 2; ++r)
        vecReaders.emplace_back([&, r] {
            for (uint32_t n = uint32_t(r) * 31; !bStop.load(std::memory_order_relaxed); ++n) {
                const uint32_t dwId = 1 + n % IDS;
                char szBuf[64];
                if (GetPkgFullPath(dwId, szBuf, sizeof(szBuf)) != 1) {
                    ++nMissing;
                    continue;
                }
                if (szBuf != aCat[0].mapMenu[dwId] && szBuf != aCat[1].mapMenu[dwId]) ++nWrong;
                nAsked.fetch_add(1, std::memory_order_relaxed);
            }
        });

    size_t nFiles = 0, nHeap = 0, nLarge = 0;
    int nPublished = 0;
    testing::internal::CaptureStdout();
    for (int i = 1; i <= REFRESHES; ++i) {
        Write(aCat[i % 2]);
        nPublished += RefreshPkgList() == 1;
        if (i == 10) {  // once the logger, the copies and the heap have settled
            nFiles = halvextest::CountOpenFiles();
            nHeap = halvextest::HeapBytesInUse();
            nLarge = OsLargeBytesHeld();
        }
    }
    testing::internal::GetCapturedStdout();
    bStop = true;
    for (auto& t : vecReaders) t.join();

    EXPECT_EQ(REFRESHES, nPublished);
    EXPECT_GT(nAsked.load(), 0);
    EXPECT_EQ(0, nWrong.load()) << "answers that were neither A's nor B's";
    EXPECT_EQ(0, nMissing.load()) << "ids both catalogues hold went unanswered";
    EXPECT_EQ(aCat[REFRESHES % 2].mapMenu[7], Answer(7)) << "the last refresh's catalogue";
    EXPECT_LE(halvextest::CountOpenFiles(), nFiles + 2) << "files left open by refreshes";
    EXPECT_EQ(nLarge, OsLargeBytesHeld()) << "list images left by refreshes";
    EXPECT_EQ(0u, GetKeptAnswerCount()) << "old tables kept instead of freed";
    if (halvextest::HEAP_MEASURED) {
        EXPECT_LE(halvextest::HeapBytesInUse(), nHeap + 256 * 1024) << "heap grew by refreshes";
    }
}

}  // namespace
