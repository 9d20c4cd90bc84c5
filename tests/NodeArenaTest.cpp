#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CatalogueTestSupport.h"
#include "catalogue/NodeArena.h"
#include "module/HalvexCode.h"
#include "platform/OsMemory.h"

using namespace cattest;

namespace {
bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % CNodeArena::ALIGN == 0; }

// Pieces of the sizes a map asks for, and of sizes around a block's: each
// aligned, none overlapping another (each keeps its own fill), one given back
// is the next of its size, and one of another size is not.
TEST(NodeArenaTest, PiecesAreAlignedApartAndTakenAgainBySize) {
    const size_t aSizes[] = {1, 24, 712, 4096, size_t(64) << 10, size_t(3) << 20};
    CNodeArena arena;
    std::vector<std::pair<char*, size_t>> vecPieces;
    for (int nRound = 0; nRound < 3; ++nRound) {
        for (const size_t nSize : aSizes) {
            char* const p = static_cast<char*>(arena.Allocate(nSize));
            ASSERT_TRUE(Aligned(p)) << nSize;
            memset(p, int(vecPieces.size() % 251) + 1, nSize);
            vecPieces.push_back({p, nSize});
        }
    }
    for (size_t i = 0; i < vecPieces.size(); ++i) {
        const auto& [p, nSize] = vecPieces[i];
        const char cFill = char(i % 251 + 1);
        EXPECT_EQ(cFill, p[0]) << i;
        EXPECT_EQ(cFill, p[nSize - 1]) << i;
    }
    EXPECT_GE(arena.GetBlockBytes(), size_t(9) << 20) << "the three largest pieces each in a block of its own";

    char* const pNode = vecPieces[2].first;  // 712 bytes
    arena.Deallocate(pNode, 712);
    EXPECT_NE(pNode, arena.Allocate(24)) << "a piece of another size";
    EXPECT_EQ(pNode, arena.Allocate(712));
    EXPECT_NE(pNode, arena.Allocate(712)) << "given back once, taken once";

    // Texts come in every length: beyond 1 KiB a piece serves any request up
    // to its power of two, so a reload whose texts changed length a little
    // takes the pieces of the load before.
    const struct {
        size_t nGiven, nAsked;
        bool bTaken;
    } aClasses[] = {
        {24, 32, true},   {24, 33, false},   {1000, 1008, true},   {1000, 1024, false},  {1024, 1025, false},
        {1500, 2048, true}, {2049, 3000, true}, {2049, 2048, false}, {5000, 8192, true}, {5000, 8193, false},
    };
    for (const auto& c : aClasses) {
        void* const pGiven = arena.Allocate(c.nGiven);
        arena.Deallocate(pGiven, c.nGiven);
        void* const pTaken = arena.Allocate(c.nAsked);
        EXPECT_EQ(c.bTaken, pTaken == pGiven) << c.nGiven << " given, " << c.nAsked << " asked";
        arena.Deallocate(pTaken, c.nAsked);
        if (!c.bTaken) arena.Allocate(c.nGiven);  // empties the list for the next case
    }
}

// A node as large as a record given out whole would take: the catalogue's
// own form is to stay well below it.
using CWholeNode = std::pair<const uint32_t, SPackageInfo>;

SPackageInfo LongRecord(uint32_t dwId) {
    // Texts longer than a string or a byte field keeps inline, as the
    // catalogue once kept them.
    SPackageInfo info;
    info.PkgId = dwId;
    const std::string strPath = "D:\\a path longer than any field keeps inline\\" + std::to_string(dwId);
    info.PkgPath.AssignText(strPath.c_str(), strPath.size());
    info.ExtText10 = "a text longer than a string keeps inline " + std::to_string(dwId);
    return info;
}

void ExpectLongRecord(const CStoredInfo& stored, uint32_t dwId) {
    SPackageInfo info;
    stored.Load(info);
    EXPECT_EQ(dwId, info.PkgId);
    EXPECT_EQ("D:\\a path longer than any field keeps inline\\" + std::to_string(dwId), FieldToText(info.PkgPath));
    EXPECT_EQ("a text longer than a string keeps inline " + std::to_string(dwId), std::string(info.ExtText10));
}

// The merge moves store records into the catalogue as nodes: they keep
// their records, long texts included, after the map they came from is gone,
// in the catalogue and in a node handle. The library's handles keep a copy of
// the allocator once their node has changed maps, so an allocator must own
// nothing (an arena counted by its allocators was never freed).
TEST(NodeArenaTest, NodesOutliveTheMapsTheyCameFrom) {
    CNodeArena arena;
    CPackageInfoMap mapCatalogue{CPackageInfoAllocator(&arena)};
    auto pStore = std::make_unique<CPackageInfoMap>(mapCatalogue.get_allocator());
    for (uint32_t id = 1; id <= 200; ++id) pStore->try_emplace(id, LongRecord(id));
    for (uint32_t id = 2; id <= 200; id += 2) {
        const auto itHint = mapCatalogue.end();
        mapCatalogue.insert(itHint, pStore->extract(id));
    }
    CPackageInfoMap::node_type nodeKept = pStore->extract(1);
    pStore.reset();  // the store map and its other records go
    ASSERT_EQ(100u, mapCatalogue.size());
    for (const auto& [dwId, info] : mapCatalogue) ExpectLongRecord(info, dwId);
    ASSERT_FALSE(nodeKept.empty());
    ExpectLongRecord(nodeKept.mapped(), 1);

    // A map moved from still has its arena to fill.
    CPackageInfoMap mapMoved(std::move(mapCatalogue));
    mapCatalogue.try_emplace(7, LongRecord(7));
    ExpectLongRecord(mapCatalogue.at(7), 7);
    EXPECT_EQ(100u, mapMoved.size());
}

// A catalogue loaded again and again, as a tool or a test does, takes the
// nodes of the loads before: its arena stops growing after the second load
// (the first load's catalogue and the second's new one side by side), also
// when the menu list is missing and every store record built is left over.
class NodeArenaLoadTest : public CListDirTest {
protected:
    int LoadPkgList() { return LoadQuietly(m_list); }

    CInspectableList m_list;
};

// Texts of many lengths: each record's block is of a size of its own.
std::string LongText(const char* pszWhat, uint32_t dwId) {
    return std::string(pszWhat) + std::string(20 + dwId % 90, '-') + std::to_string(dwId);
}

void WriteLongLists(uint32_t dwRecords, const std::string& strMenu, const std::string& strEx,
                    const std::string& strStore, size_t& nExRecords) {
    std::vector<CPackageInfo> vecMenu, vecStore;
    std::vector<CPackageExInfo> vecEx;
    for (uint32_t id = 1; id <= dwRecords; ++id) {
        vecMenu.push_back(MakePackage(id, "menu", LongText("C:\\menu\\", id)));
        vecStore.push_back(MakePackage(dwRecords + id, "store", LongText("C:\\store\\", id)));
        vecEx.push_back(MakePackageEx(id % 2 ? id : dwRecords + id, id % 2 ? "menu" : "store",
                                      "10=" + LongText("ten", id) + ";14=" + LongText("fourteen", id)));
        SetText(vecEx.back().MainExe, PKG_EX_TEXT_FILE_SIZE, LongText("main", id) + ".exe");
        vecEx.push_back(MakePackageEx(3 * dwRecords + id, "in no other list", ""));
    }
    WriteMenuList(strMenu, vecMenu);
    WriteMenuList(strStore, vecStore);
    WriteExList(strEx, vecEx);
    nExRecords = vecEx.size();
}

TEST_F(NodeArenaLoadTest, RepeatedLoadsKeepTheArenaBounded) {
    constexpr uint32_t RECORDS = 400;  // several blocks' worth of nodes per load
    size_t nExRecords = 0;
    WriteLongLists(RECORDS, m_strMenu, m_strEx, m_strStore, nExRecords);
    const struct {
        const char* pszCase;
        bool bMenu;
    } aCases[] = {{"every list", true}, {"menu list missing", false}};
    for (const auto& c : aCases) {
        if (!c.bMenu) std::filesystem::remove(m_strMenu);
        size_t nAfterSecond = 0;
        for (int nLoad = 1; nLoad <= 12; ++nLoad) {
            ASSERT_EQ(1, LoadPkgList()) << c.pszCase;
            ASSERT_EQ(nExRecords, m_list.GetCount()) << c.pszCase;
            if (nLoad == 2) nAfterSecond = m_list.GetArenaBytes();
        }
        EXPECT_EQ(nAfterSecond, m_list.GetArenaBytes()) << c.pszCase;
        EXPECT_LT(m_list.GetArenaBytes(), 2 * nExRecords * sizeof(CWholeNode)) << c.pszCase;
    }
}

// What lets the catalogue drop its map without visiting a node: every
// block a record in it owns is in the catalogue's arena, however it got
// there (decoded from the menu list, taken from the store list, built for
// the extension list alone, stored by AddInfo), and a record read out of it
// is a value of its own. (A heap block left in a node would be a leak when
// the catalogue goes, and a record read out that still pointed into the
// arena a read after it was freed: the sanitizer builds report both.)
TEST_F(NodeArenaLoadTest, RecordsReadOutOutliveTheCatalogue) {
    size_t nExRecords = 0;
    WriteLongLists(40, m_strMenu, m_strEx, m_strStore, nExRecords);
    std::vector<SPackageInfo> vecCopies;
    {
        CInspectableList list;
        testing::internal::CaptureStdout();
        ASSERT_EQ(1, list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str()));
        testing::internal::GetCapturedStdout();
        SPackageInfo added = LongRecord(9999);
        added.MenuMainExe = LongText("added", 9999);
        list.AddInfo(added);
        ASSERT_EQ(nExRecords + 1, list.GetCount());
        const size_t nArena = list.GetArenaBytes();
        list.ForEachInfo([&](const CStoredInfo& stored) {
            vecCopies.emplace_back();
            stored.Load(vecCopies.back());
        });
        EXPECT_EQ(nArena, list.GetArenaBytes()) << "reading records out takes nothing from the arena";
    }  // the catalogue goes; its records' blocks with its arena
    ASSERT_EQ(nExRecords + 1, vecCopies.size());
    EXPECT_EQ(LongText("C:\\menu\\", 1), FieldToText(vecCopies.front().PkgPath));
    EXPECT_EQ(LongText("main", 1) + ".exe", vecCopies.front().MenuMainExe);
    EXPECT_EQ(LongText("ten", 1), vecCopies.front().ExtText10);
    EXPECT_EQ(LongText("added", 9999), vecCopies.back().MenuMainExe);
}
}  // namespace

namespace {
// The arena's blocks go back to the system with it: a catalogue that drops
// its map without visiting a node relies on that, and the sanitizers do not
// see blocks that come straight from the system.
TEST(NodeArenaTest, GivesItsBlocksBackWhenItGoes) {
    const size_t nHeldBefore = OsLargeBytesHeld();
    size_t nBlockBytes = 0;
    {
        CNodeArena arena;
        for (int i = 0; i < 4000; ++i) arena.Allocate(size_t(16) << (i % 8));  // several blocks, one of its own
        nBlockBytes = arena.GetBlockBytes();
        EXPECT_GT(nBlockBytes, size_t(1) << 20);
        EXPECT_EQ(nHeldBefore + nBlockBytes, OsLargeBytesHeld());
    }
    EXPECT_EQ(nHeldBefore, OsLargeBytesHeld());
}
}  // namespace
