// What only the catalogue does with records: its own record, the field an
// answer is taken from, the dump line, and applying an extension record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "datafile/PackageRecord.h"

// The catalogue's record: the list record plus what only the merge fills. A
// plain value, copied whole; the catalogue keeps its records in a form of its
// own, by their lengths (StoredInfo.h), and gives them out as this.
struct SPackageInfo : public CPackageInfo {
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

    // The members above by kind, in declaration order: the catalogue keeps a
    // record by these lists and the list record's field table.
    static constexpr uint32_t SPackageInfo::*ADDED_NUMBERS[] = {
        &SPackageInfo::ExtValue7, &SPackageInfo::ExtValue8, &SPackageInfo::ExtValue9, &SPackageInfo::ExtValue15,
        &SPackageInfo::ExtValue16};
    static constexpr std::string SPackageInfo::*ADDED_TEXTS[] = {
        &SPackageInfo::ExtText10, &SPackageInfo::MenuMainExe, &SPackageInfo::ExtText11, &SPackageInfo::ExtText13,
        &SPackageInfo::ExtText14};
};

// A member added to the record and left out of the lists above would be lost
// by the catalogue: the record must be laid out as the list record followed
// by as many numbers and texts as they count.
struct SPackageInfoShape : public CPackageInfo {
    uint32_t adwNumbers[std::size(SPackageInfo::ADDED_NUMBERS)];
    std::string astrTexts[std::size(SPackageInfo::ADDED_TEXTS)];
};
static_assert(sizeof(SPackageInfo) == sizeof(SPackageInfoShape),
              "a new member of SPackageInfo: list it above, so that the catalogue keeps it");

// Which field GetPkgFullPath answers with for a record of this PkgType whose
// VDiskPath has this length: VDiskPath when its length exceeds 1, else
// PkgPath; none for a PkgType of -1.
enum class EAnswerField { None, VDiskPath, PkgPath };
constexpr EAnswerField AnswerFieldOf(int8_t nPkgType, uint32_t dwVDiskPathLength) {
    return nPkgType == -1 ? EAnswerField::None : dwVDiskPathLength > 1 ? EAnswerField::VDiskPath : EAnswerField::PkgPath;
}

// Writes one Info line describing the record (the catalogue's dump line).
void DumpPkgInfo(const SPackageInfo& info);

// Copies the extension record's fields onto a catalogue record.
void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo);
