/*
 * Checks the package record types byte by byte: what a default record holds, how assignment and
 * copy construction treat fixed text fields and byte fields, what ApplyExInfo takes from an
 * extension record, and that assignment reaches every field in the record's field table. The
 * helpers turn fixed char arrays and byte fields into std::string of an exact length, so zeros
 * inside or after a text take part in each comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FieldTableTestSupport.h"
#include "catalogue/PackageInfo.h"

namespace {
// Takes exactly n bytes, not up to the first zero, so a missing terminator or leftover bytes after
// one show up as a difference.
std::string Bytes(const char* p, size_t n) { return std::string(p, n); }
std::string OneZero() { return std::string(1, '\0'); }
// Reads GetLength() bytes from GetData(); a byte field's length counts its stored zero, so a
// default field compares equal to OneZero().
std::string FieldBytes(const CByteField& field) {
    return std::string(reinterpret_cast<const char*>(field.GetData()), field.GetLength());
}
}  // namespace

TEST(PackageInfoTest, DefaultRecordHoldsItsDefaults) {
    const SPackageInfo info;
    EXPECT_EQ(0u, info.PkgId);
    // ExtValue7 is the only field shown here whose default is not zero.
    EXPECT_EQ(3u, info.ExtValue7);
    for (uint32_t v : {info.PkgAttr1, info.PkgLocalClass, info.PkgAttr2, info.PkgIDCVer, info.PkgNewVer,
                       info.PkgLocalVer, info.PkgIdxCRC, info.PkgAttr3, info.PkgAttr4, info.VDiskUpdateDate,
                       info.PkgExtra1, info.PkgExtra2, info.PkgExtra3, info.PkgExtra4, info.PkgExtra5, info.ExtValue8,
                       info.ExtValue9, info.ExtValue15, info.ExtValue16})
        EXPECT_EQ(0u, v);
    EXPECT_EQ(0, info.PkgType);
    // PkgName is 33 bytes: up to 32 characters and a terminator, as the assignment test below
    // shows.
    EXPECT_EQ(std::string(33, '\0'), Bytes(info.PkgName, sizeof(info.PkgName)));
    for (const char* p : {info.PkgIDCClass, info.MainExe, info.RunExe}) EXPECT_EQ(std::string(65, '\0'), Bytes(p, 65));
    // A default byte field holds one zero byte, while a value-initialised CPackageExInfo's
    // ExtParams below has length 0 and no data at all.
    for (const CByteField* f : {&info.PkgPath, &info.VDiskPath, &info.LargeUrl, &info.SmallUrl})
        EXPECT_EQ(OneZero(), FieldBytes(*f));
    for (const std::string* s : {&info.ExtText10, &info.MenuMainExe, &info.ExtText11, &info.ExtText13, &info.ExtText14})
        EXPECT_TRUE(s->empty());

    const CPackageExInfo ex{};
    EXPECT_EQ(0u, ex.ExtParams.GetLength());
    EXPECT_EQ(nullptr, ex.ExtParams.GetData());
}

// A record decoded from a file may carry text fields without a terminator
// and bytes after it; assignment normalises them, copy construction does not.
TEST(PackageInfoTest, AssignmentTruncatesTextFieldsCopyConstructionKeepsThem) {
    SPackageInfo src;
    memset(src.PkgName, 'N', sizeof(src.PkgName));                     // 33 non-zero bytes
    memcpy(src.RunExe, "abc\0xyz", 7);                                  // text, zero, further bytes
    memset(src.MainExe, 'M', sizeof(src.MainExe));                      // 65 non-zero bytes
    memcpy(src.PkgIDCClass, "cls\0\x01\x02", 6);
    src.PkgPath.Assign("p\0q", 3);
    src.VDiskPath.Assign("", 0);
    src.ExtText10 = "ten";
    src.ExtValue7 = 70;

    SPackageInfo assigned;
    // Assignment zeroes everything after a text's first zero and forces the last byte to zero: 33
    // 'N' become 32 'N' and a zero, and "abc\0xyz" becomes "abc" followed by 62 zeros.
    assigned = src;
    EXPECT_EQ(std::string(32, 'N') + OneZero(), Bytes(assigned.PkgName, 33));
    EXPECT_EQ("abc" + std::string(62, '\0'), Bytes(assigned.RunExe, 65));
    EXPECT_EQ(std::string(64, 'M') + OneZero(), Bytes(assigned.MainExe, 65));
    EXPECT_EQ("cls" + std::string(62, '\0'), Bytes(assigned.PkgIDCClass, 65));
    // Byte fields are not texts: all 3 bytes arrive, the inner zero kept, and nothing after it is
    // cut.
    EXPECT_EQ(std::string("p\0q", 3), FieldBytes(assigned.PkgPath));
    EXPECT_EQ(0u, assigned.VDiskPath.GetLength()) << "a byte field of length 0 stays 0, no zero byte";
    EXPECT_EQ(nullptr, assigned.VDiskPath.GetData());
    EXPECT_EQ("ten", assigned.ExtText10);
    EXPECT_EQ(70u, assigned.ExtValue7);
    EXPECT_NE(src.PkgPath.GetData(), assigned.PkgPath.GetData()) << "byte fields are deep copies";

    // Copy construction keeps the raw bytes, so the unterminated 33 'N' and the "xyz" after
    // RunExe's zero survive.
    const SPackageInfo copied(src);
    EXPECT_EQ(Bytes(src.PkgName, 33), Bytes(copied.PkgName, 33));
    EXPECT_EQ(Bytes(src.RunExe, 65), Bytes(copied.RunExe, 65));
    EXPECT_EQ(Bytes(src.MainExe, 65), Bytes(copied.MainExe, 65));
    EXPECT_EQ(FieldBytes(src.PkgPath), FieldBytes(copied.PkgPath));
    EXPECT_EQ(0u, copied.VDiskPath.GetLength());
    EXPECT_NE(src.PkgPath.GetData(), copied.PkgPath.GetData());

    // Plain CPackageInfo behaves the same, and self-assignment changes nothing.
    CPackageInfo base;
    memset(base.PkgName, 'Q', sizeof(base.PkgName));
    CPackageInfo baseCopy(base);
    EXPECT_EQ(std::string(33, 'Q'), Bytes(baseCopy.PkgName, 33));
    baseCopy = base;
    // Only assignment normalises: the copy above kept all 33 'Q'; assigning the same record cuts
    // the last one.
    EXPECT_EQ(std::string(32, 'Q') + OneZero(), Bytes(baseCopy.PkgName, 33));
    CPackageInfo& self = baseCopy;
    baseCopy.PkgPath.Assign("abc", 3);
    // Assigning the record to itself through a reference must leave its byte field, 3 bytes
    // without a terminator, as it was.
    baseCopy = self;
    EXPECT_EQ("abc", FieldBytes(baseCopy.PkgPath));
    EXPECT_EQ(std::string(32, 'Q') + OneZero(), Bytes(baseCopy.PkgName, 33));
}

TEST(PackageInfoTest, ApplyExInfoCopiesExtensionFieldsAndKeepsTheRest) {
    SPackageInfo info;
    info.PkgId = 1;
    info.PkgLocalClass = 11;
    info.PkgIDCVer = 12;
    info.PkgLocalVer = 13;
    info.PkgIdxCRC = 14;
    info.PkgAttr4 = 15;
    info.VDiskUpdateDate = 16;
    info.PkgExtra1 = 21;
    info.PkgExtra5 = 25;
    info.ExtValue7 = 77;
    info.ExtText10 = "kept";
    info.PkgPath.AssignText("C:\\pkg", 6);
    info.VDiskPath.AssignText("V:\\disk", 7);
    memset(info.RunExe, 'R', 64);
    memset(info.MainExe, 'X', 64);

    CPackageExInfo ex;
    ex.PkgId = 42;
    ex.PkgAttr1 = 101;
    memset(ex.PkgName, 'n', 32);  // a full 32-character name
    strcpy(ex.PkgIDCClass, "Class");
    strcpy(ex.MainExe, "game.exe");  // 8 characters
    strcpy(ex.RunExe, "run.exe");
    ex.PkgAttr2 = 102;
    ex.PkgType = -1;
    ex.PkgExAttr = 999;
    ex.PkgNewVer = 103;
    ex.PkgAttr3 = 104;
    ex.ExtParams.AssignText("1=5", 3);

    // Takes id, attributes, name, class, both exe texts, type, new version and PkgAttr3 from ex,
    // and copies MainExe into the std::string MenuMainExe as well.
    ApplyExInfo(info, ex);

    EXPECT_EQ(42u, info.PkgId);
    EXPECT_EQ(101u, info.PkgAttr1);
    EXPECT_EQ(std::string(32, 'n') + OneZero(), Bytes(info.PkgName, 33));
    EXPECT_EQ("Class" + std::string(60, '\0'), Bytes(info.PkgIDCClass, 65));
    EXPECT_EQ("game.exe", info.MenuMainExe);
    EXPECT_EQ("game.exe" + std::string(57, '\0'), Bytes(info.MainExe, 65));
    EXPECT_EQ("run.exe" + std::string(58, '\0'), Bytes(info.RunExe, 65));
    EXPECT_EQ(102u, info.PkgAttr2);
    EXPECT_EQ(-1, info.PkgType);
    EXPECT_EQ(103u, info.PkgNewVer);
    EXPECT_EQ(104u, info.PkgAttr3);

    // Untouched: the rest, and the extension's PkgExAttr and ExtParams are not applied here.
    EXPECT_EQ(11u, info.PkgLocalClass);
    EXPECT_EQ(12u, info.PkgIDCVer);
    EXPECT_EQ(13u, info.PkgLocalVer);
    EXPECT_EQ(14u, info.PkgIdxCRC);
    EXPECT_EQ(15u, info.PkgAttr4);
    EXPECT_EQ(16u, info.VDiskUpdateDate);
    EXPECT_EQ(21u, info.PkgExtra1);
    EXPECT_EQ(25u, info.PkgExtra5);
    EXPECT_EQ(77u, info.ExtValue7);
    EXPECT_EQ("kept", info.ExtText10);
    // AssignText stores the text and a zero: 6 characters become 7 bytes.
    EXPECT_EQ(std::string("C:\\pkg\0", 7), FieldBytes(info.PkgPath));
    EXPECT_EQ(std::string("V:\\disk\0", 8), FieldBytes(info.VDiskPath));
}

TEST(PackageInfoTest, ApplyExInfoCutsLongMainExeToTheField) {
    SPackageInfo info;
    CPackageExInfo ex;
    // The extension's MainExe is value-initialised, so its 65th byte is still zero and the 64 'm'
    // form a terminated text.
    memset(ex.MainExe, 'm', 64);  // the file's longest text; the in-memory field's last byte stays zero
    ApplyExInfo(info, ex);
    EXPECT_EQ(std::string(64, 'm'), std::string(info.MenuMainExe));
    EXPECT_EQ(std::string(64, 'm') + OneZero(), Bytes(info.MainExe, 65));
}

// Assignment runs off the record's field table: every field arrives, the
// texts as terminated texts, and a move carries what a copy does.
TEST(PackageInfoTest, AssignmentCarriesEveryField) {
    // Every field differs from a default record, and each text fills its array up to the last
    // byte, so assignment changes exactly the text fields by zeroing that byte.
    const CPackageInfo source = fieldtest::DistinctRecord<CPackageInfo>();  // texts fill their whole field
    CPackageInfo assigned;
    assigned = source;
    EXPECT_EQ(fieldtest::FieldNamesOfKind<CPackageInfo>(EFieldKind::Text),
              fieldtest::DifferingFields(source, assigned));
    // ForEachField walks the field table's indices at compile time; DescAt gives each entry's
    // kind, member pointer and name, so only text members are compared, with sizeof giving each
    // array's length.
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        if constexpr (f.kind == EFieldKind::Text) {
            const size_t nSize = sizeof(source.*f.pMember);
            EXPECT_EQ(Bytes(source.*f.pMember, nSize - 1) + OneZero(), Bytes(assigned.*f.pMember, nSize)) << f.pszName;
        }
    });

    CPackageInfo copied(assigned);
    CPackageInfo moved;
    // A move assignment from a copy of assigned must leave no field differing, and copy
    // construction from source must match it field for field.
    moved = std::move(copied);
    EXPECT_EQ(std::vector<std::string>{}, fieldtest::DifferingFields(assigned, moved));
    EXPECT_EQ(std::vector<std::string>{}, fieldtest::DifferingFields(source, CPackageInfo(source)));
}
