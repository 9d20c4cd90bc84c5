// The keys of an extension record's key=value text: which field of the
// catalogue's record each sets and how it takes the value. The parser
// (ApplyExtParams), the observer's names (ExtKeyField) and the tools that
// explain a load all run off this one table; a key is added here and nowhere
// else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/PackageInfo.h"
#include "catalogue/StoredInfo.h"

enum class EExtKeyKind : uint8_t {
    Number,  // converted as TextToInt32 converts, stored as unsigned
    Field,   // a byte field: the value's bytes and one zero byte
    Text,    // a text: the value's bytes as they stand
};

// One key: its number, the field's name as the records name it, its kind
// and the member it sets (the one of its kind's type; the others null).
struct SExtKey {
    int32_t nKey;
    const char* pszName;
    EExtKeyKind kind;
    uint32_t SPackageInfo::*pNumber;
    CByteField SPackageInfo::*pField;
    std::string SPackageInfo::*pText;
};

namespace extkeys {
constexpr SExtKey Number(int32_t nKey, const char* pszName, uint32_t SPackageInfo::*p) {
    return {nKey, pszName, EExtKeyKind::Number, p, nullptr, nullptr};
}
constexpr SExtKey Field(int32_t nKey, const char* pszName, CByteField SPackageInfo::*p) {
    return {nKey, pszName, EExtKeyKind::Field, nullptr, p, nullptr};
}
constexpr SExtKey Text(int32_t nKey, const char* pszName, std::string SPackageInfo::*p) {
    return {nKey, pszName, EExtKeyKind::Text, nullptr, nullptr, p};
}
}  // namespace extkeys

// Keys 1 to 16 in order; every other key changes nothing.
inline constexpr SExtKey EXT_KEYS[] = {
    extkeys::Number(1, "PkgLocalClass", &SPackageInfo::PkgLocalClass),
    extkeys::Field(2, "VDiskPath", &SPackageInfo::VDiskPath),
    extkeys::Field(3, "LargeUrl", &SPackageInfo::LargeUrl),
    extkeys::Field(4, "SmallUrl", &SPackageInfo::SmallUrl),
    extkeys::Number(5, "PkgExtra1", &SPackageInfo::PkgExtra1),
    extkeys::Number(6, "PkgExtra3", &SPackageInfo::PkgExtra3),
    extkeys::Number(7, "ExtValue7", &SPackageInfo::ExtValue7),
    extkeys::Number(8, "ExtValue8", &SPackageInfo::ExtValue8),
    extkeys::Number(9, "ExtValue9", &SPackageInfo::ExtValue9),
    extkeys::Text(10, "ExtText10", &SPackageInfo::ExtText10),
    extkeys::Text(11, "ExtText11", &SPackageInfo::ExtText11),
    extkeys::Number(12, "PkgExtra5", &SPackageInfo::PkgExtra5),
    extkeys::Text(13, "ExtText13", &SPackageInfo::ExtText13),
    extkeys::Text(14, "ExtText14", &SPackageInfo::ExtText14),
    extkeys::Number(15, "ExtValue15", &SPackageInfo::ExtValue15),
    extkeys::Number(16, "ExtValue16", &SPackageInfo::ExtValue16),
};

constexpr bool ExtKeysInOrder() {
    int32_t nKey = 0;
    for (const SExtKey& key : EXT_KEYS) {
        if (key.nKey != ++nKey) return false;
        const int nMembers = (key.pNumber != nullptr) + (key.pField != nullptr) + (key.pText != nullptr);
        if (nMembers != 1) return false;
    }
    return true;
}
static_assert(ExtKeysInOrder(), "keys from 1 without gaps, each with the one member of its kind");

// The key's entry, or null for a key outside the table.
constexpr const SExtKey* FindExtKey(int32_t nKey) {
    return nKey >= 1 && size_t(nKey) <= std::size(EXT_KEYS) ? &EXT_KEYS[nKey - 1] : nullptr;
}

// Whether a key sets a field a record kept so keeps: its other keys change
// nothing such a record holds.
constexpr bool KeepsExtKey(const SExtKey& key, EKept kept) {
    return key.kind == EExtKeyKind::Field ? KeepsField(kept, key.pField) : kept == EKept::Whole;
}
