// Records built and compared by walking their field tables, so a test covers
// every field, including one added later.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "datafile/PackageRecord.h"

namespace fieldtest {

// A record whose every field holds a value no other field holds and no
// default record holds: numbers with the top bit set, a negative byte, texts
// filling their whole run in the file, byte fields of distinct lengths with
// no zero byte.
template <class TRecord>
TRecord DistinctRecord() {
    TRecord record;
    ForEachField<TRecord>([&record](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<TRecord, I>();
        auto& member = record.*f.pMember;
        if constexpr (f.kind == EFieldKind::Number) {
            member = 0xA5000000u | uint32_t(I + 1) << 8 | uint32_t(I + 1);
        } else if constexpr (f.kind == EFieldKind::Byte) {
            member = int8_t(0x80 | (I + 1));
        } else if constexpr (f.kind == EFieldKind::Text) {
            std::string str = f.pszName;
            str.resize(f.dwFileSize, char('A' + I % 26));
            memset(member, 0, sizeof(member));
            memcpy(member, str.data(), f.dwFileSize);
        } else {
            const std::string str = std::string(f.pszName) + std::string(I + 1, char('a' + I % 26));
            member.Assign(str.data(), uint32_t(str.size()));
        }
    });
    return record;
}

// The names of the fields, in file order, whose values differ.
template <class TRecord>
std::vector<std::string> DifferingFields(const TRecord& a, const TRecord& b) {
    std::vector<std::string> vecNames;
    ForEachField<TRecord>([&](auto i) {
        constexpr auto f = DescAt<TRecord, decltype(i)::value>();
        bool bSame = false;
        if constexpr (f.kind == EFieldKind::Text)
            bSame = memcmp(a.*f.pMember, b.*f.pMember, sizeof(a.*f.pMember)) == 0;
        else
            bSame = a.*f.pMember == b.*f.pMember;
        if (!bSame) vecNames.push_back(f.pszName);
    });
    return vecNames;
}

// The names of the fields of one kind, in file order.
template <class TRecord>
std::vector<std::string> FieldNamesOfKind(EFieldKind kind) {
    std::vector<std::string> vecNames;
    for (const SFieldInfo& f : FIELD_INFOS<TRecord>)
        if (f.kind == kind) vecNames.push_back(f.pszName);
    return vecNames;
}

}  // namespace fieldtest
