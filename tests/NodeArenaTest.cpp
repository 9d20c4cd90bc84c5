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

// A byte field keeps its store: a copy is built on the heap, assignment
// writes into the target's store, and only a field of the same store gives
// its buffer up to a move; one moved out of the arena is built on the heap.
TEST(NodeArenaTest, ByteFieldsKeepTheirStore) {
    CNodeArena arena;
    std::pmr::memory_resource* const pHeap = CByteField::Heap();
    const std::string strLong(100, 'x');
    const auto Long = [&](std::pmr::memory_resource* pStore) {
        CByteField field(pStore);
        field.AssignText(strLong.c_str(), strLong.size());
        return field;
    };
    enum class EOp { CopyConstruct, CopyAssign, MoveAssign, MoveConstruct, SetStore };
    const struct {
        const char* pszCase;
        EOp op;
        std::pmr::memory_resource* pSource;
        std::pmr::memory_resource* pTarget;  // the target's store before the operation
        std::pmr::memory_resource* pResult;
        bool bBufferTaken;
    } aCases[] = {
        {"copy of an arena field", EOp::CopyConstruct, &arena, pHeap, pHeap, false},
        {"arena field assigned to a heap field", EOp::CopyAssign, &arena, pHeap, pHeap, false},
        {"heap field assigned to an arena field", EOp::CopyAssign, pHeap, &arena, &arena, false},
        {"arena field moved onto a heap field", EOp::MoveAssign, &arena, pHeap, pHeap, false},
        {"heap field moved onto an arena field", EOp::MoveAssign, pHeap, &arena, &arena, false},
        {"moved within the arena", EOp::MoveAssign, &arena, &arena, &arena, true},
        {"moved within the heap", EOp::MoveAssign, pHeap, pHeap, pHeap, true},
        {"moved out of the arena: built on the heap", EOp::MoveConstruct, &arena, pHeap, pHeap, false},
        {"move construction on the heap takes the buffer", EOp::MoveConstruct, pHeap, pHeap, pHeap, true},
        {"a heap field's bytes moved into the arena", EOp::SetStore, pHeap, &arena, &arena, false},
    };
    for (const auto& c : aCases) {
        CByteField source = Long(c.pSource);
        const uint8_t* const pSourceBuffer = source.GetData();
        CByteField target(c.pTarget);
        target.AssignText("short", 5);
        switch (c.op) {
        case EOp::CopyConstruct: new (&target) CByteField(source); break;  // target held nothing to free
        case EOp::CopyAssign: target = source; break;
        case EOp::MoveAssign: target = std::move(source); break;
        case EOp::MoveConstruct: new (&target) CByteField(std::move(source)); break;
        case EOp::SetStore:
            target = source;
            target.SetStore(c.pTarget);
            break;
        }
        EXPECT_EQ(c.pResult, target.GetStore()) << c.pszCase;
        EXPECT_EQ(strLong, FieldToText(target)) << c.pszCase;
        EXPECT_EQ(c.bBufferTaken, target.GetData() == pSourceBuffer) << c.pszCase;
    }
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
    CPackageInfoMap mapCatalogue{CPackageInfoAllocator(&arena)};
    auto pStore = std::make_unique<CPackageInfoMap>(mapCatalogue.get_allocator());
    for (uint32_t id = 1; id <= 200; ++id) pStore->emplace(id, LongRecord(id));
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
    mapCatalogue.emplace(7, LongRecord(7));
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

// Texts of many lengths, too long to keep inline in a string or a byte
// field: each record owns pieces of several sizes besides its node.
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
        EXPECT_LT(m_list.GetArenaBytes(), 4 * nExRecords * sizeof(CNode)) << c.pszCase;
    }
}

// What lets the catalogue drop its map without visiting a node: every
// buffer a record in it owns is in the catalogue's arena, however it got
// there (decoded from the menu list, taken from the store list, built for
// the extension list alone, stored by AddInfo). A record copied out is the
// heap's and outlives the catalogue. (A heap buffer left in a node would
// be a leak when the catalogue goes, which the sanitizer builds report.)
TEST_F(NodeArenaLoadTest, RecordsInTheCatalogueOwnNothingOutsideItsArena) {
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

        // Every owning member, as the record lists them: a member added to
        // the record and not listed there fails to compile.
        const auto Stores = [](const SPackageInfo& info) {
            std::vector<std::pmr::memory_resource*> vec;
            ForEachField<CPackageInfo>([&](auto i) {
                constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
                if constexpr (f.kind == EFieldKind::Field) vec.push_back((info.*f.pMember).GetStore());
            });
            for (const auto pText : SPackageInfo::OWNED_TEXTS) vec.push_back((info.*pText).get_allocator().resource());
            return vec;
        };
        std::pmr::memory_resource* pArena = nullptr;
        std::vector<SPackageInfo> vecMoved;
        list.ForEachInfo([&](const SPackageInfo& info) {
            if (!pArena) pArena = info.PkgPath.GetStore();
            for (std::pmr::memory_resource* pStore : Stores(info)) EXPECT_EQ(pArena, pStore) << info.PkgId;
            vecCopies.push_back(info);
            // A move out of the catalogue is a copy to the heap too.
            vecMoved.push_back(std::move(const_cast<SPackageInfo&>(info)));
        });
        ASSERT_NE(nullptr, pArena);
        EXPECT_NE(CByteField::Heap(), pArena);
        for (const std::vector<SPackageInfo>* pvec : {&vecCopies, &vecMoved})
            for (const SPackageInfo& copy : *pvec)
                for (std::pmr::memory_resource* pStore : Stores(copy)) EXPECT_EQ(CByteField::Heap(), pStore) << copy.PkgId;
        vecMoved.clear();
    }  // the catalogue goes; its records' buffers with its arena
    EXPECT_EQ(LongText("C:\\menu\\", 1), FieldToText(vecCopies.front().PkgPath));
    EXPECT_EQ(LongText("main", 1) + ".exe", std::string(vecCopies.front().MenuMainExe));
    EXPECT_EQ(LongText("ten", 1), std::string(vecCopies.front().ExtText10));
    EXPECT_EQ(LongText("added", 9999), std::string(vecCopies.back().MenuMainExe));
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
