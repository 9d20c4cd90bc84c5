// What only the catalogue does with records: its own record, the field an
// answer is taken from, the dump line, and applying an extension record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string>

#include "datafile/PackageRecord.h"

// The catalogue's record: the list record plus what only the merge fills.
//
// Where its bytes come from is said one way, by a memory resource: the
// record's byte fields and texts all take their buffers from one store, the
// heap (the default resource) or the one given at construction, which a map
// in a catalogue's arena passes through allocator_type. A copy is built on
// the heap, and so is a record moved out of another store: nothing carries a
// buffer out of the arena it lives in, so none outlives it. Assignment keeps
// the target's store.
struct SPackageInfo : public CPackageInfo {
    using allocator_type = std::pmr::polymorphic_allocator<char>;

    SPackageInfo() = default;
    SPackageInfo(std::allocator_arg_t, const allocator_type& alloc) : CPackageInfo(alloc.resource()) {
        for (const auto pText : OWNED_TEXTS) {
            // Built again in the store: a string's store is fixed once built.
            std::destroy_at(&(this->*pText));
            ::new (static_cast<void*>(&(this->*pText))) std::pmr::string(alloc);
        }
    }
    // Stored as assignment onto a default record stores it.
    SPackageInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& other)
        : SPackageInfo(std::allocator_arg, alloc) {
        *this = other;
    }
    SPackageInfo(const SPackageInfo&) = default;
    SPackageInfo(SPackageInfo&& other) : SPackageInfo(static_cast<const SPackageInfo&>(other)) {}
    SPackageInfo& operator=(const SPackageInfo&) = default;  // the base part as CPackageInfo assigns
    SPackageInfo& operator=(SPackageInfo&&) = default;       // takes buffers only within one store

    uint32_t ExtValue7 = 3;
    uint32_t ExtValue8 = 0;
    uint32_t ExtValue9 = 0;
    uint32_t ExtValue15 = 0;
    uint32_t ExtValue16 = 0;
    std::pmr::string ExtText10;
    std::pmr::string MenuMainExe;
    std::pmr::string ExtText11;
    std::pmr::string ExtText13;
    std::pmr::string ExtText14;

    // The members above that own buffers, each built in the record's store.
    // The list record's own are its byte fields (its field table).
    static constexpr std::pmr::string SPackageInfo::*OWNED_TEXTS[] = {
        &SPackageInfo::ExtText10, &SPackageInfo::MenuMainExe, &SPackageInfo::ExtText11, &SPackageInfo::ExtText13,
        &SPackageInfo::ExtText14};
    static constexpr size_t ADDED_NUMBERS = 5;
};

// A member added to the record and left out of the lists above would own
// its buffers outside the record's store: the record must be laid out as the
// list record followed by as many numbers and texts as they count.
struct SPackageInfoShape : public CPackageInfo {
    uint32_t adwNumbers[SPackageInfo::ADDED_NUMBERS];
    std::pmr::string astrTexts[std::size(SPackageInfo::OWNED_TEXTS)];
};
static_assert(sizeof(SPackageInfo) == sizeof(SPackageInfoShape),
              "a new member of SPackageInfo: list it above, and build it in the record's store");

// The field GetPkgFullPath answers with for a record: VDiskPath when its
// length exceeds 1, else PkgPath; null for a PkgType of -1.
const CByteField* AnswerField(const SPackageInfo& info);

// Writes one Info line describing the record (the catalogue's dump line).
void DumpPkgInfo(const SPackageInfo& info);

// Copies the extension record's fields onto a catalogue record.
void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo);
