#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "CatalogueTestSupport.h"
#include "HalvexDll.h"
#include "catalogue/packagelist.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "module/PublishedAnswers.h"
#include "platform/OsFault.h"
#include "platform/OsMemory.h"

// Allocation failure on demand: on the thread that sets it, every allocation
// of at least t_nFailFrom bytes fails as exhausted memory would. 0: none fail.
namespace {
thread_local size_t t_nFailFrom = 0;
}  // namespace

// Replaced together, over malloc and free; the compiler cannot see that
// they pair once both are inlined into the containers' code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t nSize) {
    if (t_nFailFrom && nSize >= t_nFailFrom) throw std::bad_alloc();
    if (void* p = malloc(nSize ? nSize : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t nSize, const std::nothrow_t&) noexcept {
    if (t_nFailFrom && nSize >= t_nFailFrom) return nullptr;
    return malloc(nSize ? nSize : 1);
}
// Every other form over the same pair, so that no block is taken by one
// allocator and given back to the other (the sanitizers check they match).
void* operator new[](size_t nSize) { return operator new(nSize); }
void* operator new[](size_t nSize, const std::nothrow_t& tag) noexcept { return operator new(nSize, tag); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {
void AddPackage(uint32_t dwId, const std::string& strPkgPath, const std::string& strVDisk, int8_t nType = 0) {
    SPackageInfo info;
    info.PkgId = dwId;
    info.PkgType = nType;
    info.PkgPath.Assign(strPkgPath.data(), uint32_t(strPkgPath.size()));
    info.VDiskPath.Assign(strVDisk.data(), uint32_t(strVDisk.size()));
    GetPkgList()->AddInfo(info);
}

std::string Bytes(std::initializer_list<char> bytes) { return std::string(bytes); }

class GetPkgFullPathTest : public ::testing::Test {
protected:
    void SetUp() override { ReleasePkgList(); }
    void TearDown() override { ReleasePkgList(); }
};
}  // namespace

// Lookups answer from what was published, never from the catalogue as it is
// being filled: nothing before the first publication, the catalogue as it
// was at the last one after it, nothing after the release.
TEST_F(GetPkgFullPathTest, AnswersOnlyWhatWasPublished) {
    char szBuf[16] = "untouched";
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    AddPackage(1, std::string("C:\\one\0", 7), Bytes({0}));
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf))) << "filled, not yet published";
    EXPECT_STREQ("untouched", szBuf);

    ASSERT_EQ(1, PublishPkgAnswers());
    ASSERT_EQ(1, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("C:\\one", szBuf);

    AddPackage(2, std::string("C:\\two\0", 7), Bytes({0}));
    EXPECT_EQ(0, GetPkgFullPath(2, szBuf, sizeof(szBuf))) << "added after the publication";
    ASSERT_EQ(1, PublishPkgAnswers());
    EXPECT_EQ(1, GetPkgFullPath(2, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("C:\\two", szBuf);

    ReleasePkgList();
    strcpy(szBuf, "untouched");
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("untouched", szBuf);
}

TEST_F(GetPkgFullPathTest, ChoosesFieldAndAppliesBufferRule) {
    const std::string strPath = "C:\\Games\\App";  // 12 bytes
    const struct {
        const char* pszCase;
        std::string strPkgPath, strVDisk;
        int8_t nType;
        uint32_t dwBufLen;
        int nResult;
        std::string strExpected;  // when nResult is 1
    } aCases[] = {
        {"fits exactly", strPath + '\0', Bytes({0}), 0, 13, 1, strPath},
        {"one byte short", strPath + '\0', Bytes({0}), 0, 12, 0, ""},
        {"zero length buffer", strPath + '\0', Bytes({0}), 0, 0, 0, ""},
        {"vdisk of length 1 falls back", strPath + '\0', Bytes({0}), 0, 64, 1, strPath},
        {"vdisk of zeros wins, empty text", strPath + '\0', Bytes({0, 0}), 0, 64, 1, ""},
        {"vdisk preferred", strPath + '\0', "V:\\disk" + std::string(1, '\0'), 0, 64, 1, "V:\\disk"},
        {"empty chosen field", "", "", 0, 1, 1, ""},
        {"type -1 has no path", strPath + '\0', Bytes({0}), -1, 64, 0, ""},
        {"inner zero kept, trailing dropped", std::string("abc\0efghij\0\0\0", 13), Bytes({0}), 0, 64, 1,
         std::string("abc\0efghij", 10)},
    };
    for (const auto& c : aCases) {
        ReleasePkgList();
        AddPackage(7, c.strPkgPath, c.strVDisk, c.nType);
        ASSERT_EQ(1, PublishPkgAnswers()) << c.pszCase;
        char szBuf[64];
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(c.nResult, GetPkgFullPath(7, szBuf, c.dwBufLen)) << c.pszCase;
        if (c.nResult == 1) {
            EXPECT_EQ(c.strExpected, std::string(szBuf, c.strExpected.size())) << c.pszCase;
            EXPECT_EQ(0, szBuf[c.strExpected.size()]) << c.pszCase;
        } else {
            EXPECT_EQ(std::string(64, 'x'), std::string(szBuf, 64)) << c.pszCase;
        }
    }
}

TEST_F(GetPkgFullPathTest, NullBufferAnswersZero) {
    AddPackage(3, std::string("p\0", 2), Bytes({0}));
    ASSERT_EQ(1, PublishPkgAnswers());
    EXPECT_EQ(0, GetPkgFullPath(3, nullptr, 100));
}

TEST_F(GetPkgFullPathTest, ResetChangesNoAnswer) {
    AddPackage(3, std::string("C:\\p\0", 5), Bytes({0}));
    ASSERT_EQ(1, PublishPkgAnswers());
    char szBuf[16] = "";
    ASSERT_EQ(1, GetPkgFullPath(3, szBuf, sizeof(szBuf)));
    ForceCopyFlag = 0;
    Reset();
    EXPECT_EQ(1, ForceCopyFlag.load());
    char szAfter[16] = "";
    ASSERT_EQ(1, GetPkgFullPath(3, szAfter, sizeof(szAfter)));
    EXPECT_STREQ(szBuf, szAfter);
}

// The published table over a catalogue large enough for ids to share table
// slots, with the extreme ids, records of type -1, virtual-disk paths of every
// stored length and texts with inner and trailing zero bytes; each answer at
// its exact buffer length and one byte short. Each kind of record carries its
// answer written out ('#' stands for the id, '@' for its index).
TEST_F(GetPkgFullPathTest, PublishedAnswersOfALargeCatalogue) {
    const struct {
        std::string strVDisk;
        std::string strAnswer;
    } aKinds[] = {
        {"", "C:\\pkg\\#"},                                         // length 0: the package path
        {Bytes({0}), "C:\\pkg\\#"},                                 // length 1: the package path
        {Bytes({0, 0}), ""},                                          // zeros only: an empty text
        {"V:\\@" + std::string(1, '\0'), "V:\\@"},                   // the virtual-disk path
        {std::string("V\0x\0\0", 5), std::string("V\0x", 3)},         // an inner zero byte stays
    };
    const auto Fill = [](std::string str, uint32_t dwId, size_t nIndex) {
        for (size_t nPos; (nPos = str.find('#')) != std::string::npos;) str.replace(nPos, 1, std::to_string(dwId));
        for (size_t nPos; (nPos = str.find('@')) != std::string::npos;) str.replace(nPos, 1, std::to_string(nIndex));
        return str;
    };
    std::vector<uint32_t> vecIds = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (uint32_t i = 0; i < 3000; ++i) vecIds.push_back(i < 1500 ? 100 + i : i * 2654435761u);
    std::vector<std::pair<uint32_t, std::string>> vecExpected;  // the ids that answer, and their answers
    for (size_t i = 0; i < vecIds.size(); ++i) {
        const auto& kind = aKinds[i % 5];
        const bool bNoPath = i % 7 == 6;  // type -1: no answer whatever the paths hold
        AddPackage(vecIds[i], Fill("C:\\pkg\\#", vecIds[i], i) + std::string(i % 3, '\0'),
                   Fill(kind.strVDisk, vecIds[i], i), bNoPath ? -1 : int8_t(i % 4));
        if (!bNoPath) vecExpected.emplace_back(vecIds[i], Fill(kind.strAnswer, vecIds[i], i));
    }
    ASSERT_EQ(1, PublishPkgAnswers());
    // Spot checks of the table above, written out in full.
    ASSERT_EQ(std::make_pair(0u, std::string("C:\\pkg\\0")), vecExpected[0]);
    ASSERT_EQ(std::make_pair(0x7FFFFFFFu, std::string("V:\\3")), vecExpected[3]);

    const auto ExpectNothingWritten = [](uint32_t dwId, uint32_t dwBufLen, const char* pszCase) {
        char szBuf[64];
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(0, GetPkgFullPath(dwId, szBuf, dwBufLen)) << dwId << pszCase;
        EXPECT_EQ(std::string(64, 'x'), std::string(szBuf, 64)) << dwId << pszCase;
    };
    for (const auto& [dwId, strText] : vecExpected) {
        char szBuf[64];
        memset(szBuf, 'x', sizeof(szBuf));
        ASSERT_EQ(1, GetPkgFullPath(dwId, szBuf, uint32_t(strText.size() + 1))) << dwId;
        EXPECT_EQ(strText + '\0', std::string(szBuf, strText.size() + 1)) << dwId;
        const size_t nAfter = sizeof(szBuf) - strText.size() - 1;
        EXPECT_EQ(std::string(nAfter, 'x'), std::string(szBuf + strText.size() + 1, nAfter)) << dwId;
        ExpectNothingWritten(dwId, uint32_t(strText.size()), " one byte short");
    }
    for (size_t i = 6; i < vecIds.size(); i += 7) ExpectNothingWritten(vecIds[i], 64, " of type -1");
    for (uint32_t dwId : {3u, 99u, 1600u, 0xFFFFFFFDu, 12345678u}) ExpectNothingWritten(dwId, 64, " absent");
}

// Memory that runs out while the answers are built: no answers at all, not
// those of the catalogue published before, and one Error line that says so
// (a lookup answering 0 gives no reason).
TEST_F(GetPkgFullPathTest, PublicationOutOfMemoryLogsAndAnswersNothing) {
    constexpr uint32_t RECORDS = 20000;  // its table and index need blocks of hundreds of KiB
    for (uint32_t id = 1; id <= RECORDS; ++id) AddPackage(id, "C:\\p" + std::string(1, '\0'), Bytes({0}));
    ASSERT_EQ(1, PublishPkgAnswers());
    char szBuf[16] = "";
    ASSERT_EQ(1, GetPkgFullPath(7, szBuf, sizeof(szBuf)));

    CLogger::Instance();  // built before the failures begin: its own blocks are not what fails here
    testing::internal::CaptureStdout();
    t_nFailFrom = 128 * 1024;
    const int nResult = PublishPkgAnswers();
    t_nFailFrom = 0;
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(1, cattest::CountLines(strOut, "Error", "PublishPkgAnswers Exception: no answers published."))
        << strOut;
    strcpy(szBuf, "untouched");
    EXPECT_EQ(0, GetPkgFullPath(7, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("untouched", szBuf);

    ASSERT_EQ(1, PublishPkgAnswers()) << "memory back: the next publication answers again";
    EXPECT_EQ(1, GetPkgFullPath(7, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("C:\\p", szBuf);
}

// A load that holds its records by rank, whose system blocks are refused
// one at a time (the lists' windows, the packed extension records, the
// ids, the places and their index): nothing leaves the load but its result,
// each list that fails for it says so as a load out of memory does, and
// every id the extension list names is still merged when only the menu
// list failed. With memory back, the same catalogue loads whole.
TEST_F(GetPkgFullPathTest, RecordsByRankOutOfMemoryFailTheLoadAndNothingElse) {
    constexpr uint32_t RECORDS = 20000;  // places, ids and index of 64 KiB and more: the system's blocks
    cattest::CTempDir dir;
    std::vector<CPackageInfo> vecMenu;
    std::vector<CPackageExInfo> vecEx;
    for (uint32_t id = 1; id <= RECORDS; ++id) {
        vecMenu.push_back(MakePackage(id, "p", "C:\\p"));
        vecEx.push_back(MakePackageEx(id, "p", ""));
    }
    const std::string strMenu = dir.Path("PkgMenuList.dat");
    const std::string strEx = dir.Path("PkgMenuListEx.dat");
    const std::string strStore = dir.Path("PkgStoreList.dat");
    cattest::WriteMenuList(strMenu, vecMenu);
    cattest::WriteExList(strEx, vecEx);
    cattest::WriteMenuList(strStore, {});
    CLogger::Instance();  // built before the failures begin
    bool bMenuRefused = false;
    for (uint32_t k = 1;; ++k) {
        ASSERT_LT(k, 200u) << "a load of three lists asks that many blocks";
        CPackageList list;
        list.SetAnswersOnly(true);
        Reset();
        testing::internal::CaptureStdout();
        OsArmFault({k, EOsCall::Block, EOsFault::NoMemory, 0});
        const int nResult = list.LoadPkgList(strMenu.c_str(), strEx.c_str(), strStore.c_str());
        const uint32_t dwFired = OsFaultsFired();
        OsArmFault({});
        const std::string strOut = testing::internal::GetCapturedStdout();
        if (dwFired == 0) {  // past the load's last block: it loaded whole
            EXPECT_EQ(1, nResult);
            EXPECT_EQ(size_t(RECORDS), list.GetCount());
            break;
        }
        const bool bMenuFailed = list.GetListResult(EPkgList::Menu) == ETraceLoad::Failed;
        const bool bStoreFailed = list.GetListResult(EPkgList::Store) == ETraceLoad::Failed;
        EXPECT_EQ(int(bMenuFailed) + int(bStoreFailed), cattest::CountLines(strOut, "Error", "LoadVLFFromFile Exception."))
            << k << strOut;
        if (bMenuFailed && list.GetListResult(EPkgList::Extension) == ETraceLoad::Loaded) {
            bMenuRefused = true;
            EXPECT_EQ(1, nResult) << k;
            EXPECT_EQ(size_t(RECORDS), list.GetCount()) << k << ": each on a default record";
        }
    }
    EXPECT_TRUE(bMenuRefused) << "a block the menu list's load asked for (the places among them) was refused";
    std::string strPath;
    CPackageList list;
    list.SetAnswersOnly(true);
    Reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, list.LoadPkgList(strMenu.c_str(), strEx.c_str(), strStore.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, list.FindPath(RECORDS, strPath));
    EXPECT_EQ("C:\\p", strPath);
}

// What makes it sound to drop the catalogue once its answers are out: after
// the module's load nothing but the answers is left (no catalogue, no list
// image, no block of the catalogue's arena), and lookups, Reset, a second
// load and the unload answer as they did while the catalogue stayed.
TEST_F(GetPkgFullPathTest, AfterTheLoadOnlyTheAnswersRemain) {
    cattest::CTempDir dir;
    std::filesystem::create_directory(dir.Native("data"));
    const auto WriteLists = [&dir](const std::string& strVersion) {
        cattest::WriteMenuList(dir.Path("data/PkgMenuList.dat"),
                               {MakePackage(1, "one", "C:\\one" + strVersion), MakePackage(2, "two", "C:\\two"),
                                MakePackage(3, "pruned", "C:\\three")});
        cattest::WriteMenuList(dir.Path("data/PkgStoreList.dat"),
                               {MakePackage(2, "two", "C:\\store two"), MakePackage(5, "five", "C:\\five" + strVersion)});
        cattest::WriteExList(dir.Path("data/PkgMenuListEx.dat"),
                             {MakePackageEx(1, "one"), MakePackageEx(2, "two", "2=V:\\two"), MakePackageEx(5, "five")});
    };
    const auto ExpectAnswers = [](const std::string& strVersion, const char* pszWhen) {
        const struct {
            uint32_t dwId;
            std::string strAnswer;  // empty: none
        } aCases[] = {{1, "C:\\one" + strVersion}, {2, "V:\\two"}, {3, ""}, {4, ""}, {5, "C:\\five" + strVersion}};
        for (const auto& c : aCases) {
            char szBuf[32] = "untouched";
            EXPECT_EQ(c.strAnswer.empty() ? 0 : 1, GetPkgFullPath(c.dwId, szBuf, sizeof(szBuf)))
                << pszWhen << ", id " << c.dwId;
            EXPECT_EQ(c.strAnswer.empty() ? "untouched" : c.strAnswer, std::string(szBuf)) << pszWhen << ", id " << c.dwId;
        }
    };
    const auto Load = [&dir] {
        testing::internal::CaptureStdout();
        const int nResult = InitPkgListFrom(dir.Dir());
        testing::internal::GetCapturedStdout();
        return nResult;
    };
    const size_t nHeldBefore = OsLargeBytesHeld();

    WriteLists("A");
    ASSERT_EQ(1, Load());
    EXPECT_EQ(nullptr, PeekPkgList()) << "the catalogue outlived its answers";
    EXPECT_EQ(nHeldBefore, OsLargeBytesHeld()) << "list images or arena blocks outlived the load";
    ExpectAnswers("A", "after the load");
    Reset();
    ExpectAnswers("A", "after Reset");

    WriteLists("B");
    ASSERT_EQ(1, Load());
    EXPECT_EQ(nullptr, PeekPkgList()) << "after the second load";
    EXPECT_EQ(nHeldBefore, OsLargeBytesHeld()) << "after the second load";
    ExpectAnswers("B", "after the second load");

    ReleasePkgList();
    EXPECT_FALSE(AnswersPublished());
    for (uint32_t dwId = 1; dwId <= 5; ++dwId) {
        char szBuf[32] = "untouched";
        EXPECT_EQ(0, GetPkgFullPath(dwId, szBuf, sizeof(szBuf))) << "after the unload, id " << dwId;
        EXPECT_STREQ("untouched", szBuf);
    }
}
