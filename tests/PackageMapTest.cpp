#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "CatalogueTestSupport.h"
#include "catalogue/IdSet.h"
#include "catalogue/PackageAnswers.h"
#include "platform/OsFault.h"
#include "platform/OsMemory.h"

using namespace cattest;

namespace {
SPackageInfo Record(uint32_t dwId, const std::string& strName, const std::string& strPath) {
    SPackageInfo info;
    info.PkgId = dwId;
    SetText(info.PkgName, sizeof(info.PkgName), strName);
    info.PkgPath.AssignText(strPath.data(), strPath.size());
    return info;
}
}  // namespace

TEST(PackageMapTest, FindOnEmptyMapLeavesRecordAlone) {
    CPackageList list;
    SPackageInfo info = Record(5, "mine", "C:\\mine");
    info.ExtValue7 = 99;
    EXPECT_EQ(0, list.FindInfo(info));
    EXPECT_STREQ("mine", info.PkgName);
    EXPECT_EQ(99u, info.ExtValue7);
    EXPECT_EQ(std::string("C:\\mine\0", 8), FieldText(info.PkgPath));
}

TEST(PackageMapTest, AddTwiceKeepsOneEntryHoldingTheSecondRecordWhole) {
    CInspectableList list;
    SPackageInfo first = Record(7, "first", "C:\\one");
    first.ExtText10 = "first text";
    first.PkgExtra3 = 1;
    list.AddInfo(first);
    SPackageInfo second = Record(7, "second", "D:\\two");
    second.VDiskPath.Assign("", 0);
    second.ExtValue7 = 0;
    list.AddInfo(second);

    EXPECT_EQ(std::vector<uint32_t>{7}, list.Ids());
    bool bFound = false;
    const SPackageInfo got = Find(list, 7, bFound);
    ASSERT_TRUE(bFound);
    EXPECT_STREQ("second", got.PkgName);
    EXPECT_EQ(std::string("D:\\two\0", 7), FieldText(got.PkgPath));
    EXPECT_EQ(0u, got.VDiskPath.GetLength());
    EXPECT_EQ(0u, got.ExtValue7);
    EXPECT_TRUE(got.ExtText10.empty()) << "the whole record is replaced, added fields included";
    EXPECT_EQ(0u, got.PkgExtra3);
}

TEST(PackageMapTest, StoredRecordIsACopy) {
    CPackageList list;
    SPackageInfo info = Record(3, "orig", "C:\\orig");
    list.AddInfo(info);
    SetText(info.PkgName, sizeof(info.PkgName), "changed");
    info.PkgPath.AssignText("X", 1);
    bool bFound = false;
    SPackageInfo got = Find(list, 3, bFound);
    ASSERT_TRUE(bFound);
    EXPECT_STREQ("orig", got.PkgName);
    got.PkgPath.AssignText("Y", 1);  // changing the copy out changes nothing inside
    const SPackageInfo again = Find(list, 3, bFound);
    EXPECT_EQ(std::string("C:\\orig\0", 8), FieldText(again.PkgPath));
}

TEST(PackageMapTest, ClearEmptiesTheMap) {
    CPackageList list;
    for (uint32_t id : {1u, 2u, 3u}) list.AddInfo(Record(id, "p", "C:\\p"));
    ASSERT_EQ(3u, list.GetCount());
    list.ClearInfo();
    EXPECT_EQ(0u, list.GetCount());
    for (uint32_t id : {1u, 2u, 3u}) {
        bool bFound = true;
        Find(list, id, bFound);
        EXPECT_FALSE(bFound) << id;
    }
}

TEST(PackageMapTest, IdsAreOrderedAsUnsignedNumbers) {
    CInspectableList list;
    for (uint32_t id : {4294967295u, 0u, 10u, 2147483648u}) list.AddInfo(Record(id, "p", "C:\\p"));
    EXPECT_EQ((std::vector<uint32_t>{0u, 10u, 2147483648u, 4294967295u}), list.Ids());
    bool bFound = false;
    EXPECT_EQ(4294967295u, Find(list, 4294967295u, bFound).PkgId);
    EXPECT_TRUE(bFound);
}

TEST(PackageMapTest, LockIsRecursiveForItsHolderAndExcludesOthers) {
    CInspectableList list;
    list.AddInfo(Record(1, "p", "C:\\p"));
    // Asked from another thread, which never waits: a held lock says no at once.
    auto fnOtherThreadCanTake = [&list] {
        bool bTook = false;
        std::thread([&] {
            bTook = list.Lock().TryLock();
            if (bTook) list.Lock().Unlock();
        }).join();
        return bTook;
    };
    list.Lock().Lock();
    list.Lock().Lock();
    bool bFound = false;
    Find(list, 1, bFound);  // the holder takes it a third time; a plain mutex would hang here
    EXPECT_TRUE(bFound);
    list.AddInfo(Record(2, "q", "C:\\q"));
    EXPECT_FALSE(fnOtherThreadCanTake()) << "another thread got in while the lock was held";

    // A lookup on another thread waits for the holder's last release.
    std::atomic<bool> bStarted{false}, bReleased{false};
    bool bFoundAfterRelease = false;
    std::thread other([&] {
        bStarted = true;
        bool b = false;
        Find(list, 2, b);
        bFoundAfterRelease = b && bReleased.load();
    });
    while (!bStarted) std::this_thread::yield();
    list.Lock().Unlock();
    EXPECT_FALSE(fnOtherThreadCanTake()) << "free after one release of two";
    bReleased = true;
    list.Lock().Unlock();
    other.join();
    EXPECT_TRUE(bFoundAfterRelease);
    EXPECT_TRUE(fnOtherThreadCanTake());
}

namespace {
// The test executable's directory in the core's form: the host of this process.
#ifdef _WIN32
extern "C" __declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void* hModule, wchar_t* pszPath,
                                                                            unsigned long nSize);
std::filesystem::path ExeDirNative() {
    wchar_t szPath[1024] = L"";
    GetModuleFileNameW(nullptr, szPath, 1024);
    return std::filesystem::path(szPath).parent_path();
}
#else
std::filesystem::path ExeDirNative() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }
#endif
}  // namespace

TEST(PackageMapTest, HostExeDirIsTheExecutablesDirectoryWithoutSlash) {
    const std::string strDir = GetHostExeDir();
    EXPECT_EQ(CTempDir::ToCore(ExeDirNative()), strDir);
    ASSERT_FALSE(strDir.empty());
    EXPECT_NE('\\', strDir.back());
    CPackageList list;
    EXPECT_EQ(strDir + "\\Data\\PkgDeleted.ini", list.GetDeletedListPath());
}

// Both ways the attributes are reset: every CPackageList's construction, and
// the module's start. A read-only file at the name is made writable (one that
// cannot even be read too); without a file, the disk stays as it was.
TEST(PackageMapTest, DeletedListResetMakesItWritable) {
    namespace fs = std::filesystem;
    const fs::path dataDir = ExeDirNative() / "Data";
    const fs::path ini = dataDir / "PkgDeleted.ini";
    const struct {
        const char* pszCase;
        void (*pfnReset)();
    } aResets[] = {
        {"construction", [] { CPackageList list; }},
        {"at the module's start", [] { ResetDeletedListAttributes(); }},
    };
    const struct {
        const char* pszCase;
        fs::perms perms;
    } aFiles[] = {
        {"read-only", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
        {"no rights at all", fs::perms::none},
    };
    for (const auto& reset : aResets) {
        std::error_code ec;
        const bool bMadeDir = fs::create_directory(dataDir, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_FALSE(fs::exists(ini)) << "a PkgDeleted.ini of someone else lies beside the test binary";
        for (const auto& file : aFiles) {
            {
                std::ofstream(ini) << "[deleted]\n";
            }
            fs::permissions(ini, file.perms);
            ASSERT_EQ(fs::perms::none, fs::status(ini).permissions() & fs::perms::owner_write);
            reset.pfnReset();
            const fs::perms after = fs::status(ini).permissions();
            fs::remove(ini, ec);
            EXPECT_NE(fs::perms::none, after & fs::perms::owner_write) << reset.pszCase << ", " << file.pszCase;
        }
        if (bMadeDir) fs::remove(dataDir, ec);

        // Without the file, the disk stays as it was.
        reset.pfnReset();
        EXPECT_FALSE(fs::exists(ini)) << reset.pszCase;
        if (bMadeDir) {
            EXPECT_FALSE(fs::exists(dataDir)) << reset.pszCase;
        }
    }
}

// Others may write the host's folder: a link planted at the name must not
// make the host change the file it points to.
TEST(PackageMapTest, DeletedListResetNeverFollowsALink) {
    namespace fs = std::filesystem;
    const fs::path dataDir = ExeDirNative() / "Data";
    const fs::path ini = dataDir / "PkgDeleted.ini";
    CTempDir elsewhere;
    const fs::path target = elsewhere.Root() / "precious.ini";
    {
        std::ofstream(target) << "not the host's\n";
    }
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(target, readOnly);
    std::error_code ec;
    const bool bMadeDir = fs::create_directory(dataDir, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(fs::exists(fs::symlink_status(ini))) << "a PkgDeleted.ini of someone else lies beside the test binary";
    fs::create_symlink(target, ini, ec);
    if (ec) {
        if (bMadeDir) fs::remove(dataDir, ec);
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    { CPackageList list; }
    ResetDeletedListAttributes();
    const bool bStillLink = fs::is_symlink(fs::symlink_status(ini));
    const fs::perms after = fs::status(target).permissions() & fs::perms::mask;
    fs::remove(ini, ec);
    if (bMadeDir) fs::remove(dataDir, ec);
    EXPECT_TRUE(bStillLink);
    EXPECT_EQ(readOnly, after) << "the link's target was made writable";
}

// The narrow lookup behind the tools and the answers table the module
// publishes give the same answers, pinned here: VDiskPath when its stored
// length exceeds 1, else PkgPath, trailing zero bytes dropped, inner ones
// kept, nothing for a PkgType of -1 or an absent id.
TEST(PackageMapTest, FindPathAndPublishedAnswersGiveThePinnedAnswers) {
    CPackageList list;
    const struct {
        uint32_t dwId;
        std::string strPkgPath, strVDisk;
        int8_t nType;
        int nResult;
        std::string strAnswer;
    } aRecords[] = {
        {1, std::string("C:\\p\0", 5), std::string(1, '\0'), 0, 1, "C:\\p"},
        {2, std::string("C:\\p\0", 5), std::string("V:\\v\0", 5), 3, 1, "V:\\v"},
        {3, std::string("C:\\p\0", 5), std::string("\0\0", 2), 0, 1, ""},
        {4, "", "", 0, 1, ""},
        {5, std::string("C:\\p\0", 5), std::string("V:\\v\0", 5), -1, 0, ""},
        {6, std::string("a\0b\0\0", 5), "", 0, 1, std::string("a\0b", 3)},
        {0xFFFFFFFF, std::string("C:\\max\0", 7), std::string(1, '\0'), 0, 1, "C:\\max"},
    };
    for (const auto& r : aRecords) {
        SPackageInfo info;
        info.PkgId = r.dwId;
        info.PkgType = r.nType;
        info.PkgPath.Assign(r.strPkgPath.data(), uint32_t(r.strPkgPath.size()));
        info.VDiskPath.Assign(r.strVDisk.data(), uint32_t(r.strVDisk.size()));
        list.AddInfo(info);
    }
    const CPackageAnswers answers(list);
    EXPECT_EQ(6u, answers.GetCount());
    for (const auto& r : aRecords) {
        std::string strPath = "untouched";
        EXPECT_EQ(r.nResult, list.FindPath(r.dwId, strPath)) << r.dwId;
        EXPECT_EQ(r.nResult ? r.strAnswer : "untouched", strPath) << r.dwId;
        char szBuf[16];
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(r.nResult, answers.Answer(r.dwId, szBuf, sizeof(szBuf))) << r.dwId;
        EXPECT_EQ(r.nResult ? r.strAnswer + '\0' : std::string(), std::string(szBuf, r.nResult ? r.strAnswer.size() + 1 : 0))
            << r.dwId;
    }
    for (uint32_t dwAbsent : {0u, 7u, 0xFFFFFFFEu}) {
        std::string strPath = "untouched";
        EXPECT_EQ(0, list.FindPath(dwAbsent, strPath)) << dwAbsent;
        EXPECT_EQ("untouched", strPath);
        char szBuf[4] = "abc";
        EXPECT_EQ(0, answers.Answer(dwAbsent, szBuf, sizeof(szBuf))) << dwAbsent;
        EXPECT_STREQ("abc", szBuf);
    }
}

// The answers table at and around the sizes where it doubles: every id
// answers its own path and an absent id answers 0. Were the table allowed to
// fill up, the lookup of an absent id would go round it for ever.
TEST(PackageAnswersTest, TablesAtAndAroundPowersOfTwoEndEveryLookup) {
    for (const uint32_t dwCount : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u,
                                   129u, 1023u, 1024u, 1025u}) {
        CPackageList list;
        for (uint32_t i = 0; i < dwCount; ++i) list.AddInfo(Record(i * 3 + 1, "p", "P" + std::to_string(i * 3 + 1)));
        const CPackageAnswers answers(list);
        ASSERT_EQ(dwCount, answers.GetCount());
        const size_t nSlots = answers.GetSlotCount();
        ASSERT_EQ(0u, nSlots & (nSlots - 1)) << dwCount << " entries: " << nSlots << " slots, not a power of two";
        ASSERT_GE(nSlots, 2u * dwCount) << dwCount << " entries: more than half the " << nSlots << " slots taken";
        for (uint32_t dwId = 0; dwId <= dwCount * 3 + 1; ++dwId) {
            char szBuf[16] = "";
            const bool bPresent = dwId % 3 == 1 && dwId < dwCount * 3;
            ASSERT_EQ(bPresent ? 1 : 0, answers.Answer(dwId, szBuf, sizeof(szBuf))) << dwCount << " entries, id " << dwId;
            if (bPresent) {
                EXPECT_EQ("P" + std::to_string(dwId), szBuf);
            }
        }
        for (const uint32_t dwAbsent : {0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            char szBuf[16] = "";
            EXPECT_EQ(0, answers.Answer(dwAbsent, szBuf, sizeof(szBuf))) << dwCount << " entries, id " << dwAbsent;
        }
    }
}

// The answers' table and texts: each, when it takes a large page or more
// (a table of 2^17 slots and more; texts of 2 MiB), is taken from the system
// and given back with the answers; one below from the heap. Refused, the
// answers raise as when the heap refuses.
TEST(PackageAnswersTest, ABlockOfALargePageOrMoreComesFromTheSystem) {
    const struct {
        uint32_t dwCount;
        size_t nPad;  // bytes each answer text has beyond its number
        bool bLargeTable, bLargeText;
    } aCases[] = {{OS_LARGE_PAGE_BYTES / 64, 0, false, false},
                  {OS_LARGE_PAGE_BYTES / 64 + 1, 0, true, false},
                  {OS_LARGE_PAGE_BYTES / 32 + 1, 0, true, false},
                  {4096, OS_LARGE_PAGE_BYTES / 4096, false, true},
                  {4096, OS_LARGE_PAGE_BYTES / 4096 - 8, false, false}};
    for (const auto& c : aCases) {
        CPackageList list;
        const auto Text = [&c](uint32_t i) { return "P" + std::to_string(i) + std::string(c.nPad, 'x'); };
        for (uint32_t i = 0; i < c.dwCount; ++i) list.AddInfo(Record(i * 3 + 1, "p", Text(i)));
        const size_t nHeldBefore = OsLargeBytesHeld();
        {
            const CPackageAnswers answers(list);
            const size_t nTableBytes = answers.GetSlotCount() * 16;
            const size_t nTextBytes = answers.GetBytes() - sizeof(answers) - nTableBytes;
            EXPECT_EQ(c.bLargeText, nTextBytes >= OS_LARGE_PAGE_BYTES) << c.dwCount << ": the case's own premise";
            EXPECT_EQ(nHeldBefore + (c.bLargeTable ? nTableBytes : 0) + (c.bLargeText ? nTextBytes : 0),
                      OsLargeBytesHeld())
                << c.dwCount;
            for (uint32_t i = 0; i < c.dwCount; i += 97) {
                char szBuf[1024] = "";
                ASSERT_EQ(1, answers.Answer(i * 3 + 1, szBuf, sizeof(szBuf))) << c.dwCount << " " << i;
                EXPECT_EQ(Text(i), szBuf);
                EXPECT_EQ(0, answers.Answer(i * 3 + 2, szBuf, sizeof(szBuf)));
            }
        }
        EXPECT_EQ(nHeldBefore, OsLargeBytesHeld()) << c.dwCount << ": the table given back";
        if (!c.bLargeTable && !c.bLargeText) continue;
        OsArmFault({1, EOsCall::Block, EOsFault::NoMemory, 0});
        EXPECT_THROW(CPackageAnswers answers(list), std::bad_alloc) << c.dwCount;
        OsArmFault({});
        EXPECT_EQ(nHeldBefore, OsLargeBytesHeld()) << c.dwCount;
    }
}

// The load's set of wanted ids: once sealed, every id answers as a std::set
// would, the extreme ids included, whatever the order of the inserts (with
// repeats) and of the questions, through the set, through a reader that
// walks it and through a ranker, which also gives each id's rank.
TEST(IdSetTest, AnswersAsAnOrderedSetWould) {
    std::vector<uint32_t> vecRandom;
    uint32_t dwSeed = 12345;
    for (int i = 0; i < 5000; ++i) {
        dwSeed = dwSeed * 1103515245u + 12345u;
        vecRandom.push_back(dwSeed % 20000);  // repeats among them
    }
    std::vector<uint32_t> vecAscending, vecEvens;
    for (uint32_t id = 0; id < 5000; ++id) vecAscending.push_back(id * 3);
    for (uint32_t id = 0; id < 10000; id += 2) vecEvens.push_back(id);
    const std::vector<uint32_t> vecEdges = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 16, 32, 48, 0x80000000u, 7, 7, 0};
    const struct {
        const char* pszCase;
        std::vector<uint32_t> vecIds;
    } aSets[] = {
        {"empty", {}},
        {"edges", vecEdges},
        {"ascending", vecAscending},
        {"descending", {vecAscending.rbegin(), vecAscending.rend()}},
        {"random with repeats", vecRandom},
        {"even ids", vecEvens},
    };
    // Questions: ascending through and past every set, then descending, then
    // scattered, then the edges.
    std::vector<uint32_t> vecAsk;
    for (uint32_t id = 0; id < 21000; ++id) vecAsk.push_back(id);
    for (uint32_t id = 21000; id-- > 0;) vecAsk.push_back(id);
    vecAsk.insert(vecAsk.end(), vecRandom.begin(), vecRandom.end());
    vecAsk.insert(vecAsk.end(), vecEdges.begin(), vecEdges.end());
    vecAsk.insert(vecAsk.end(), {0xFFFFFFFDu, 0x80000001u, 0xFFFFFFFFu, 0});
    for (uint32_t id = 0; id < 10000; ++id) vecAsk.insert(vecAsk.end(), {id, 10000 + id});  // two runs interleaved
    for (const auto& c : aSets) {
        CIdSet set;
        set.Reserve(c.vecIds.size());
        for (const uint32_t id : c.vecIds) set.Insert(id);
        set.Seal();
        const std::set<uint32_t> setExpected(c.vecIds.begin(), c.vecIds.end());
        EXPECT_EQ(setExpected.size(), set.Size()) << c.pszCase;
        CIdSet::CReader reader(set);
        CIdSet::CRanker ranker(set);  // and the id's rank: its place among the ids
        for (const uint32_t id : vecAsk) {
            const bool bExpected = setExpected.count(id) == 1;
            ASSERT_EQ(bExpected, set.Contains(id)) << c.pszCase << ' ' << id;
            ASSERT_EQ(bExpected, reader.Contains(id)) << c.pszCase << ' ' << id;
            size_t nRank = SIZE_MAX;
            ASSERT_EQ(bExpected, ranker.Find(id, nRank)) << c.pszCase << ' ' << id;
            if (bExpected) {
                ASSERT_EQ(size_t(std::distance(setExpected.begin(), setExpected.find(id))), nRank)
                    << c.pszCase << ' ' << id;
            }
        }
    }
}
