// What only the catalogue does with records: its own record, the field an
// answer is taken from, the dump line, and applying an extension record.
#pragma once

#include <cstdint>
#include <string>

#include "datafile/PackageRecord.h"

// The catalogue's record: the list record plus what only the merge fills.
struct SPackageInfo : public CPackageInfo {
    SPackageInfo() = default;
    SPackageInfo(const SPackageInfo&) = default;
    SPackageInfo(SPackageInfo&&) noexcept = default;
    SPackageInfo& operator=(const SPackageInfo&) = default;  // the base part as CPackageInfo assigns
    SPackageInfo& operator=(SPackageInfo&&) = default;

    uint32_t ExtValue7 = 3;
    uint32_t ExtValue8 = 0;
    uint32_t ExtValue9 = 0;
    uint32_t ExtValue15 = 0;
    uint32_t ExtValue16 = 0;
    std::string ExtText10;
    std::string MenuMainExe;
    std::string ExtText11;
    std::string ExtText13;
    std::string ExtText14;
};

// The field GetPkgFullPath answers with for a record: VDiskPath when its
// length exceeds 1, else PkgPath; null for a PkgType of -1.
const CByteField* AnswerField(const SPackageInfo& info);

// Writes one Info line describing the record (the catalogue's dump line).
void DumpPkgInfo(const SPackageInfo& info);

// Copies the extension record's fields onto a catalogue record.
void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo);
