#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CatalogueTestSupport.h"
#include "catalogue/NodeArena.h"
#include "module/HalvexCode.h"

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
}

using CNode = std::pair<const uint32_t, SPackageInfo>;

SPackageInfo LongRecord(uint32_t dwId) {
    // Texts longer than the strings and byte fields keep inline: they own
    // heap blocks of their own inside the arena's nodes.
    SPackageInfo info;
    info.PkgId = dwId;
    const std::string strPath = "D:\\a path longer than any field keeps inline\\" + std::to_string(dwId);
    info.PkgPath.AssignText(strPath.c_str(), strPath.size());
    info.ExtText10 = "a text longer than a string keeps inline " + std::to_string(dwId);
    return info;
}

void ExpectLongRecord(const SPackageInfo& info, uint32_t dwId) {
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
    CPackageInfoMap mapCatalogue{CPackageInfoAllocator(arena)};
    CPackageInfoMap::node_type nodeKept;
    {
        CPackageInfoMap mapStore(mapCatalogue.get_allocator());
        for (uint32_t id = 1; id <= 200; ++id) mapStore.emplace(id, LongRecord(id));
        for (uint32_t id = 2; id <= 200; id += 2) {
            const auto itHint = mapCatalogue.end();
            mapCatalogue.insert(itHint, mapStore.extract(id));
        }
        nodeKept = mapStore.extract(1);
    }  // the store map and its other records go
    ASSERT_EQ(100u, mapCatalogue.size());
    for (const auto& [dwId, info] : mapCatalogue) ExpectLongRecord(info, dwId);
    ASSERT_FALSE(nodeKept.empty());
    ExpectLongRecord(nodeKept.mapped(), 1);

    // A map moved from still has its arena to fill.
    CPackageInfoMap mapMoved(std::move(mapCatalogue));
    mapCatalogue.emplace(7, LongRecord(7));
    ExpectLongRecord(mapCatalogue.at(7), 7);
    EXPECT_EQ(100u, mapMoved.size());
}

// A catalogue loaded again and again, as a tool or a test does, takes the
// nodes of the loads before: its arena stops growing after the second load
// (the first load's catalogue and the second's new one side by side), also
// when the menu list is missing and every store record built is left over.
class NodeArenaLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        m_strMenu = m_dir.Path("PkgMenuList.dat");
        m_strEx = m_dir.Path("PkgMenuListEx.dat");
        m_strStore = m_dir.Path("PkgStoreList.dat");
    }
    int LoadPkgList() {
        testing::internal::CaptureStdout();
        const int nResult = m_list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str());
        testing::internal::GetCapturedStdout();
        return nResult;
    }

    CTempDir m_dir;
    std::string m_strMenu, m_strEx, m_strStore;
    CInspectableList m_list;
};

TEST_F(NodeArenaLoadTest, RepeatedLoadsKeepTheArenaBounded) {
    constexpr uint32_t RECORDS = 400;  // several blocks' worth of nodes per load
    std::vector<CPackageInfo> vecMenu, vecStore;
    std::vector<CPackageExInfo> vecEx;
    for (uint32_t id = 1; id <= RECORDS; ++id) {
        vecMenu.push_back(MakePackage(id, "menu", "C:\\menu\\" + std::to_string(id)));
        vecStore.push_back(MakePackage(RECORDS + id, "store", "C:\\store\\" + std::to_string(id)));
        vecEx.push_back(MakePackageEx(id % 2 ? id : RECORDS + id, id % 2 ? "menu" : "store", "10=text"));
        vecEx.push_back(MakePackageEx(3 * RECORDS + id, "in no other list", ""));
    }
    WriteMenuList(m_strMenu, vecMenu);
    WriteMenuList(m_strStore, vecStore);
    WriteExList(m_strEx, vecEx);
    const struct {
        const char* pszCase;
        bool bMenu;
    } aCases[] = {{"every list", true}, {"menu list missing", false}};
    for (const auto& c : aCases) {
        if (!c.bMenu) std::filesystem::remove(m_strMenu);
        size_t nAfterSecond = 0;
        for (int nLoad = 1; nLoad <= 12; ++nLoad) {
            ASSERT_EQ(1, LoadPkgList()) << c.pszCase;
            ASSERT_EQ(vecEx.size(), m_list.GetCount()) << c.pszCase;
            if (nLoad == 2) nAfterSecond = m_list.GetArenaBytes();
        }
        EXPECT_EQ(nAfterSecond, m_list.GetArenaBytes()) << c.pszCase;
        EXPECT_LT(m_list.GetArenaBytes(), 4 * vecEx.size() * sizeof(CNode)) << c.pszCase;
    }
}
}  // namespace
