// What only the catalogue does with records: its own record, the field an
// answer is taken from, the dump line, and applying an extension record.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>

#include "datafile/PackageRecord.h"

// The catalogue's record: the list record plus what only the merge fills.
// Its strings' and byte fields' buffers come from one store: the heap, or
// the memory resource of the map it is built in (NodeArena.h), which passes
// it through allocator_type. A copy is built on the heap; assignment keeps
// the target's store.
struct SPackageInfo : public CPackageInfo {
    using allocator_type = std::pmr::polymorphic_allocator<char>;

    SPackageInfo() = default;
    SPackageInfo(std::allocator_arg_t, const allocator_type& alloc)
        : CPackageInfo(alloc.resource()),
          ExtText10(alloc),
          MenuMainExe(alloc),
          ExtText11(alloc),
          ExtText13(alloc),
          ExtText14(alloc) {}
    // Stored as assignment onto a default record stores it.
    SPackageInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& other)
        : SPackageInfo(std::allocator_arg, alloc) {
        *this = other;
    }
    SPackageInfo(const SPackageInfo&) = default;
    SPackageInfo(SPackageInfo&&) noexcept = default;
    SPackageInfo& operator=(const SPackageInfo&) = default;  // the base part as CPackageInfo assigns
    SPackageInfo& operator=(SPackageInfo&&) = default;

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
};

// The field GetPkgFullPath answers with for a record: VDiskPath when its
// length exceeds 1, else PkgPath; null for a PkgType of -1.
const CByteField* AnswerField(const SPackageInfo& info);

// Writes one Info line describing the record (the catalogue's dump line).
void DumpPkgInfo(const SPackageInfo& info);

// Copies the extension record's fields onto a catalogue record.
void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo);
