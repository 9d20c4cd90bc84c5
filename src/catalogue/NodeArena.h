// Memory for the catalogue's records: the nodes of its maps and every byte
// a record in them owns.
//
// A catalogue of 100k records is 100k map nodes. From the heap each cost a
// malloc and a free, and the load a fault on every 4 KiB page they filled.
// The arena takes large blocks from the platform and hands pieces out front
// to back; a block goes back whole.
//
// A record kept in a map in the arena takes the block of its texts from it
// too (the map's allocator constructs it with the arena as its store;
// StoredInfo.h), so a record in a map owns nothing outside it. That lets the
// catalogue's owner drop its map without visiting a node (CBasicInfoMap's
// destructor): the rule for doing so is written there.
//
// Maps and records name the arena the standard way, as a memory resource
// (std::pmr::polymorphic_allocator): one way for every byte of a record.
//
// Lifetime, the one rule: an arena outlives every map built in it. Its
// owner (a CBasicInfoMap) declares it before its own map, and a map built in
// another's arena (a load's new map, the merge's store list) lives inside a
// call on that owner. The arena gives its blocks back to the system when its
// owner goes, never one piece at a time; allocators only name it, so a copy
// of one left behind (the library's node handles keep one after a node
// changes maps) holds nothing. A record leaves a map only read out into an
// SPackageInfo, a value of its own on the heap, so none takes the arena's
// memory along.
//
// A piece given back earlier (an erased entry, the old contents of a map
// loaded again, a store record the merge did not take, a record's block
// replaced when it was kept again)
// is kept for the next piece of its size class, so a catalogue loaded again
// and again keeps to the size of its two largest loads side by side.
//
// Not thread-safe: maps that share an arena are used under one lock (the
// catalogue's), which also covers the store list built in the catalogue's
// arena during a load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

// Also the store of the records' buffers, as a standard memory resource.
class CNodeArena : public std::pmr::memory_resource {
public:
    // Every piece is aligned so; a type that needs more is refused at compile
    // time. A number, not alignof(std::max_align_t): the 32-bit Windows
    // headers give that one two values depending on what a file includes
    // first, and the free lists' layout follows from it.
    static constexpr size_t ALIGN = 16;

    CNodeArena() = default;
    ~CNodeArena() override;  // every block back to the system
    CNodeArena(const CNodeArena&) = delete;
    CNodeArena& operator=(const CNodeArena&) = delete;

    // nBytes of uninitialised memory aligned to ALIGN. Raises std::bad_alloc
    // when the system refuses a block.
    void* Allocate(size_t nBytes);
    // Keeps p, which Allocate(nBytes) returned, for a later Allocate of its
    // size class.
    void Deallocate(void* p, size_t nBytes) noexcept;

    // What the arena holds from the system, blocks' headers included.
    size_t GetBlockBytes() const { return m_nBlockBytes; }

private:
    struct SBlock {
        SBlock* pNext;
        size_t nSize;
    };
    // Pieces given back, by size class: every multiple of ALIGN up to
    // SMALL_LIMIT (a map's nodes, most texts) exactly, larger ones by powers
    // of two, so a class's piece serves any request of the class.
    static constexpr size_t SMALL_LIMIT = 1024;
    static constexpr size_t SMALL_CLASSES = SMALL_LIMIT / ALIGN;
    static constexpr size_t CLASSES = SMALL_CLASSES + sizeof(size_t) * 8;

    static size_t Rounded(size_t nBytes) { return (nBytes + ALIGN - 1) & ~(ALIGN - 1); }
    // The size a request of nBytes takes and its class; false when no size fits.
    static bool SizeClass(size_t nBytes, size_t& nSize, size_t& nClass);
    void* AllocateFromNewBlock(size_t nBytes);

    void* do_allocate(size_t nBytes, size_t nAlign) override;
    void do_deallocate(void* p, size_t nBytes, size_t nAlign) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    SBlock* m_pBlocks = nullptr;  // the newest first
    char* m_pNext = nullptr;      // the unused rest of the newest block
    char* m_pEnd = nullptr;
    size_t m_nBlockBytes = 0;
    void* m_apFree[CLASSES] = {};  // the head of each class's list
};
