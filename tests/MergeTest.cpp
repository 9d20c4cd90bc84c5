/*
 * Tests how a catalogue load merges three lists, and the helpers it relies on. The extension list
 * decides which ids exist. Each id's base record comes from the menu list, or else from the store
 * list when type and exact name match, or else from defaults. Extension fields and the key=value
 * text are then applied on top. Later tests cover parsing that text (including double-byte
 * characters), splitting, packed storage of extension records, and that answers-only and rank-held
 * catalogues match a whole catalogue. The MergeTest fixture writes the lists to the fixture's
 * paths, loads them while capturing the log, and reads records back by id.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CatalogueTestSupport.h"
#include "SeamTestSupport.h"
#include "catalogue/PackageAnswers.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsSystem.h"

using namespace cattest;

namespace {
// Fixture whose m_list is loaded from the lists the test wrote, with the load's log kept in
// m_strOut for line counts.
class MergeTest : public CListDirTest {
protected:
    void SetUp() override {
        CListDirTest::SetUp();
        // Without the no-wait observer, cases that retry an unusable list would sleep for the real
        // pauses.
        OsObservePoints(&seamtest::NoWait);  // unusable lists are retried without the real pauses
    }

    // Removes the observer so later tests see the real waits again.
    void TearDown() override { OsObservePoints(nullptr); }

    // The result is 1 for every usable extension list in these tests, and 0 when that list is
    // missing, too short or fails its trailer check.
    int LoadPkgList() { return LoadQuietly(m_list, &m_strOut); }

    // A missing id fails the test with the id in the message, but the test goes on with whatever
    // Find returned.
    SPackageInfo Get(uint32_t dwId) {
        bool bFound = false;
        SPackageInfo info = Find(m_list, dwId, bFound);
        EXPECT_TRUE(bFound) << dwId;
        return info;
    }

    std::string m_strOut;
    CInspectableList m_list;
};

CPackageInfo Menu(uint32_t dwId, const std::string& strName) {
    // The path and local version show which list a merged record came from; Menu(3, …) has
    // PkgLocalVer 103.
    CPackageInfo info = MakePackage(dwId, strName, "C:\\menu\\" + std::to_string(dwId));
    info.PkgLocalVer = 100 + dwId;
    return info;
}
CPackageInfo Store(uint32_t dwId, const std::string& strName, int8_t nType = 0) {
    // Local versions start at 200, so a store base for id 9 reads 209 against the menu's 109.
    CPackageInfo info = MakePackage(dwId, strName, "C:\\store\\" + std::to_string(dwId), "", nType);
    info.PkgLocalVer = 200 + dwId;
    return info;
}
CPackageExInfo Ex(uint32_t dwId, const std::string& strName, const std::string& strText = "", int8_t nType = 0) {
    CPackageExInfo ex = MakePackageEx(dwId, strName, strText, nType);
    // Extension records carry main exe "ex<id>.exe" and new version 300+id, so the merged fields
    // show they were applied; Ex(3) gives 303.
    SetText(ex.MainExe, sizeof(ex.MainExe), "ex" + std::to_string(dwId) + ".exe");
    ex.PkgNewVer = 300 + dwId;
    return ex;
}
}  // namespace

// Menu ids 1 and 2 are not named by the extension list and drop out. Id 3 is in both lists and
// takes the menu base. Id 9 is only in the store, with matching type 4 and name, and takes the
// store base.
TEST_F(MergeTest, ExtensionDecidesTheCatalogueMenuThenStoreSupplyRecords) {
    WriteMenuList(m_strMenu, {Menu(1, "one"), Menu(2, "two"), Menu(3, "three")});
    WriteMenuList(m_strStore, {Store(3, "three"), Store(9, "nine", 4)});
    WriteExList(m_strEx, {Ex(3, "Three", "5=33"), Ex(9, "nine", "6=99", 4)});

    EXPECT_EQ(1, LoadPkgList());
    EXPECT_EQ((std::vector<uint32_t>{3, 9}), m_list.Ids());

    const SPackageInfo three = Get(3);  // the menu's record, not the store's
    // FieldText includes the field's trailing zero, so "C:\menu\3" (9 characters) is expected as
    // 10 bytes.
    EXPECT_EQ(std::string("C:\\menu\\3\0", 10), FieldText(three.PkgPath));
    EXPECT_EQ(103u, three.PkgLocalVer);
    // The extension's "Three" replaces the menu's "three". That the store's "three" still lost
    // shows the menu base does not need a name match.
    EXPECT_STREQ("Three", three.PkgName) << "extension fields applied";
    EXPECT_STREQ("ex3.exe", three.MainExe);
    EXPECT_EQ("ex3.exe", three.MenuMainExe);
    EXPECT_EQ(303u, three.PkgNewVer);
    // Key 5 of the extension text "5=33" lands in PkgExtra1.
    EXPECT_EQ(33u, three.PkgExtra1);

    const SPackageInfo nine = Get(9);  // the store's record
    EXPECT_EQ(std::string("C:\\store\\9\0", 11), FieldText(nine.PkgPath));
    EXPECT_EQ(209u, nine.PkgLocalVer);
    EXPECT_EQ(4, nine.PkgType);
    // Key 6 lands in PkgExtra3.
    EXPECT_EQ(99u, nine.PkgExtra3);
    EXPECT_EQ(309u, nine.PkgNewVer);

    // The two working copies were made, the extension list was read in place.
    EXPECT_EQ(2, CountLines(m_strOut, "Info", "CopyRightFile succeed"));
    // Each working copy is the list's path with "_" appended, one for the menu and one for the
    // store.
    EXPECT_EQ(1, CountLines(m_strOut, "Info", "strVlfFileName:" + m_strMenu + "_"));
    EXPECT_EQ(1, CountLines(m_strOut, "Info", "strVlfFileName:" + m_strStore + "_"));
    // No "_" copy of the extension list exists, because it is read where it lies.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Native("PkgMenuListEx.dat_")));
}

// Only an exact byte match of name and an equal type lets the store record be the base; a smaller
// or larger type fails alike.
TEST_F(MergeTest, StoreRecordNeedsSameTypeAndExactName) {
    const struct {
        const char* pszCase;
        std::string strStoreName;
        int8_t nStoreType;
        bool bTaken;
    } aCases[] = {
        {"same", "nine", 4, true},
        {"name differs in case", "Nine", 4, false},
        {"type differs", "nine", 5, false},
        {"type smaller", "nine", 3, false},
        {"name longer", "nine!", 4, false},
    };
    for (const auto& c : aCases) {
        // Each case starts from fresh files and an empty catalogue.
        Reset();
        WriteMenuList(m_strMenu, {Menu(1, "one")});
        WriteMenuList(m_strStore, {Store(9, c.strStoreName, c.nStoreType)});
        WriteExList(m_strEx, {Ex(9, "nine", "", 4)});
        EXPECT_EQ(1, LoadPkgList()) << c.pszCase;
        EXPECT_EQ(std::vector<uint32_t>{9}, m_list.Ids()) << c.pszCase;
        const SPackageInfo nine = Get(9);
        // Name and type come from the extension record, whether or not the store record was taken.
        EXPECT_STREQ("nine", nine.PkgName) << c.pszCase;
        EXPECT_EQ(4, nine.PkgType) << c.pszCase;
        if (c.bTaken) {
            EXPECT_EQ(209u, nine.PkgLocalVer) << c.pszCase;
        } else {
            // A rejected store record leaves the default base: version 0 and paths holding only
            // their zero byte.
            EXPECT_EQ(0u, nine.PkgLocalVer) << c.pszCase;
            EXPECT_EQ(std::string(1, '\0'), FieldText(nine.PkgPath)) << c.pszCase;
            EXPECT_EQ(std::string(1, '\0'), FieldText(nine.VDiskPath)) << c.pszCase;
        }
    }
}

// Which list's record a host's answer comes from, asked where hosts ask: the
// answers table. Every row gives the competing records different paths, so a
// merge that lets the wrong list win answers the wrong path.
TEST_F(MergeTest, WhichListAnswersAnIdTheExtensionNames) {
    // One competing record for id 9; bPresent false leaves that list without it.
    struct SRecord {
        bool bPresent;
        const char* pszName;
        int8_t nType;
    };
    // Shared value for rows where a list has no record for id 9.
    const SRecord none{false, "", 0};
    const struct {
        const char* pszCase;
        SRecord menu, store;
        int nFound;             // the answer's result
        const char* pszAnswer;  // with 1
    } aCases[] = {
        {"menu and store alike: the menu wins", {true, "nine", 4}, {true, "nine", 4}, 1, "C:\\menu\\9"},
        {"menu record of another name and type still wins", {true, "other", 2}, {true, "nine", 4}, 1, "C:\\menu\\9"},
        {"store alone, type and name as the extension's", none, {true, "nine", 4}, 1, "C:\\store\\9"},
        {"store alone, its name differs in case", none, {true, "Nine", 4}, 1, ""},
        {"store alone, its type differs", none, {true, "nine", 3}, 1, ""},
        {"neither list", none, none, 1, ""},
    };
    for (const auto& c : aCases) {
        Reset();
        // Ids 1 and 2 sit in the lists on purpose, but the extension list does not name them.
        std::vector<CPackageInfo> vecMenu{Menu(1, "one")}, vecStore{Store(2, "two")};
        if (c.menu.bPresent) vecMenu.push_back(MakePackage(9, c.menu.pszName, "C:\\menu\\9", "", c.menu.nType));
        if (c.store.bPresent) vecStore.push_back(MakePackage(9, c.store.pszName, "C:\\store\\9", "", c.store.nType));
        WriteMenuList(m_strMenu, vecMenu);
        WriteMenuList(m_strStore, vecStore);
        WriteExList(m_strEx, {Ex(9, "nine", "", 4)});
        ASSERT_EQ(1, LoadPkgList()) << c.pszCase;

        // The answers table is built from the loaded catalogue, the same way hosts query it.
        const CPackageAnswers answers(m_list);
        // The sentinel shows whether Answer wrote to the buffer.
        char szBuf[64] = "untouched";
        EXPECT_EQ(c.nFound, answers.Answer(9, szBuf, sizeof(szBuf))) << c.pszCase;
        // Rows with an empty expected answer still return 1: the id exists with a default base
        // whose path is empty.
        EXPECT_STREQ(c.nFound ? c.pszAnswer : "untouched", szBuf) << c.pszCase;
        // Ids the extension list does not name answer nothing, from either list.
        EXPECT_EQ(0, answers.Answer(1, szBuf, sizeof(szBuf))) << c.pszCase;
        EXPECT_EQ(0, answers.Answer(2, szBuf, sizeof(szBuf))) << c.pszCase;
    }
}

// An id the extension list names twice starts the second time from the
// record built the first time, whichever list supplied it.
TEST_F(MergeTest, AnIdNamedTwiceKeepsItsFirstBase) {
    // The store base is taken the first time, when the name "nine" and type 4 match.
    WriteMenuList(m_strMenu, {Menu(1, "one")});
    WriteMenuList(m_strStore, {Store(9, "nine", 4)});
    // The second record renames id 9 and sets key 2, the virtual-disk path.
    WriteExList(m_strEx, {Ex(9, "nine", "", 4), Ex(9, "renamed", "2=V:\\nine", 4)});
    ASSERT_EQ(1, LoadPkgList());
    const CPackageAnswers answers(m_list);
    char szBuf[64] = "";
    ASSERT_EQ(1, answers.Answer(9, szBuf, sizeof(szBuf)));
    // The virtual-disk path answers ahead of the package path when it is set.
    EXPECT_STREQ("V:\\nine", szBuf) << "the second record's virtual-disk path answers";
    EXPECT_EQ(209u, Get(9).PkgLocalVer) << "on the store's record, though the second name no longer matches it";
}

// The menu records are dropped because no id is named. The load still succeeds.
TEST_F(MergeTest, EmptyExtensionListEmptiesTheCatalogue) {
    WriteMenuList(m_strMenu, {Menu(1, "one"), Menu(2, "two")});
    WriteMenuList(m_strStore, {});
    WriteExList(m_strEx, {});
    EXPECT_EQ(1, LoadPkgList());
    EXPECT_TRUE(m_list.Ids().empty());
}

// When the extension list cannot be used, the menu list stays, unmerged.
TEST_F(MergeTest, UnusableExtensionListLeavesMenuRecords) {
    // A decodable list of one record with a valid trailer, used as the base for the damaged case.
    const std::string strValidEx = WithTrailer(EncodePackageExList({Ex(1, "other")}));
    std::string strBadTrailer = strValidEx;
    // Flipping one bit of the last byte makes the trailer check fail while the length stays the
    // same.
    strBadTrailer.back() ^= 0x40;
    const struct {
        const char* pszCase;
        bool bWrite;
        std::string strBytes;
        int nResult;
    } aCases[] = {
        {"missing", false, "", 0},
        {"trailer mismatch", true, strBadTrailer, 0},
        {"2 bytes", true, "ab", 0},
        {"empty file: decode fails, merge skipped", true, "", 1},
        {"undecodable payload", true, WithTrailer(std::string("\0\0\0\x05xyz", 7)), 1},
    };
    // The first three cases reject the file before decoding (result 0). The last two pass that
    // check but decode nothing (result 1). In every case the menu records stay unmerged.
    for (const auto& c : aCases) {
        Reset();
        WriteMenuList(m_strMenu, {Menu(1, "one"), Menu(2, "two")});
        WriteMenuList(m_strStore, {Store(5, "five")});
        // Removed first, so the "missing" case really has no file and the others get exactly their
        // bytes.
        std::filesystem::remove(m_dir.Native("PkgMenuListEx.dat"));
        if (c.bWrite) {
            ASSERT_TRUE(WriteBinaryFile(m_strEx, c.strBytes));
        }
        EXPECT_EQ(c.nResult, LoadPkgList()) << c.pszCase;
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), m_list.Ids()) << c.pszCase;
        const SPackageInfo one = Get(1);
        EXPECT_STREQ("one", one.PkgName) << c.pszCase;
        // MenuMainExe is only set by a merge, so an empty one proves no merge ran.
        EXPECT_TRUE(one.MenuMainExe.empty()) << c.pszCase;
        EXPECT_EQ(0, CountLines(m_strOut, "Error", "LoadVLFFromFile FAIDED PATH  =" + m_strEx)) << c.pszCase;
        EXPECT_EQ(std::string::npos, m_strOut.find("PkgMenuListEx")) << c.pszCase << ": nothing logged of it";
        // The store list path never shows in the log, which shows it was not even opened.
        EXPECT_EQ(std::string::npos, m_strOut.find(m_strStore)) << c.pszCase << ": no merge, no store list";
    }
}

// Without a menu list the store still supplies id 9. Id 4 has no base in either list and gets the
// default, plus the path from its key 2.
TEST_F(MergeTest, MissingMenuListStillMerges) {
    WriteMenuList(m_strStore, {Store(9, "nine")});
    WriteExList(m_strEx, {Ex(9, "nine"), Ex(4, "four", "2=V:\\4")});
    EXPECT_EQ(1, LoadPkgList());
    EXPECT_EQ((std::vector<uint32_t>{4, 9}), m_list.Ids());
    // The missing menu list is logged as an error exactly once.
    EXPECT_EQ(1, CountLines(m_strOut, "Error", "LoadVLFFromFile FAIDED PATH  =" + m_strMenu));
    EXPECT_EQ(std::string("V:\\4\0", 5), FieldText(Get(4).VDiskPath));
}

// The second record for an id starts from the record the first one built. Fields it sets replace
// the first's, and the first's text settings that it does not repeat survive.
TEST_F(MergeTest, RepeatedExtensionIdBuildsOnTheFirst) {
    WriteMenuList(m_strMenu, {Menu(1, "one")});
    WriteMenuList(m_strStore, {});
    CPackageExInfo second = Ex(1, "second", "6=2");
    second.PkgAttr3 = 77;
    // The first text sets key 5 (PkgExtra1), key 10 and key 2; the second sets only key 6 and
    // PkgAttr3.
    WriteExList(m_strEx, {Ex(1, "first", "5=1;10=kept;2=V:\\first"), second});
    EXPECT_EQ(1, LoadPkgList());
    EXPECT_EQ(std::vector<uint32_t>{1}, m_list.Ids());
    const SPackageInfo one = Get(1);
    EXPECT_STREQ("second", one.PkgName);
    EXPECT_EQ(77u, one.PkgAttr3);
    EXPECT_EQ(1u, one.PkgExtra1) << "from the first extension record";
    EXPECT_EQ(2u, one.PkgExtra3);
    EXPECT_EQ("kept", one.ExtText10);
    EXPECT_EQ(std::string("V:\\first\0", 9), FieldText(one.VDiskPath));
    EXPECT_EQ(101u, one.PkgLocalVer) << "the menu record underneath";
}

// A second load starts from nothing. ExtValue7 cleared by "7=" in the first load returns to the
// default 3 once the second load omits key 7.
TEST_F(MergeTest, ReloadReplacesTheWholeCatalogue) {
    WriteMenuList(m_strMenu, {Menu(1, "one"), Menu(2, "two")});
    WriteMenuList(m_strStore, {});
    WriteExList(m_strEx, {Ex(1, "one"), Ex(2, "two", "7=")});
    ASSERT_EQ(1, LoadPkgList());
    // An empty value sets the number to 0 rather than leaving the default.
    EXPECT_EQ(0u, Get(2).ExtValue7);
    Reset();
    WriteMenuList(m_strMenu, {Menu(2, "two"), Menu(3, "three")});
    WriteExList(m_strEx, {Ex(2, "two"), Ex(3, "three")});
    ASSERT_EQ(1, LoadPkgList());
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), m_list.Ids());
    EXPECT_EQ(3u, Get(2).ExtValue7) << "nothing of the earlier merge survives";
}

// The three lists pass through one read buffer. A load that reuses the working
// copies reads them itself, and must not take the buffer's earlier list (the
// extension list, read first and bigger here) for them: both loads build the
// same catalogue, record for record.
TEST_F(MergeTest, LoadWithReusedWorkingCopiesBuildsTheSameCatalogue) {
    std::vector<CPackageInfo> vecMenu, vecStore;
    std::vector<CPackageExInfo> vecEx;
    // Over 1..40, menu ids are multiples of 4, store ids are 1 mod 4, and the extension names the
    // even ids and those 1 mod 4 (30 ids). Ids 2 mod 4 have no base in either list.
    for (uint32_t id = 1; id <= 40; ++id) {
        if (id % 4 == 0) vecMenu.push_back(Menu(id, "m" + std::to_string(id)));
        if (id % 4 == 1) vecStore.push_back(Store(id, "s" + std::to_string(id)));
        if (id % 2 == 0 || id % 4 == 1)
            vecEx.push_back(Ex(id, (id % 4 == 1 ? "s" : "m") + std::to_string(id),
                               "2=V:\\disk\\" + std::to_string(id) + ";10=text " + std::string(200, 'x')));
    }
    // Present only in the store, so it must not reach the catalogue on either load.
    vecStore.push_back(Store(41, "not in the extension list"));
    WriteMenuList(m_strMenu, vecMenu);
    WriteMenuList(m_strStore, vecStore);
    WriteExList(m_strEx, vecEx);
    // Captures every field of every record plus the two strings, so any difference between loads
    // shows.
    auto fnSnapshot = [this] {
        std::vector<std::string> vec;
        for (const uint32_t id : m_list.Ids()) {
            const SPackageInfo info = Get(id);
            vec.push_back(EncodePackage(info) + "|" + std::string(info.MenuMainExe) + "|" + std::string(info.ExtText10));
        }
        return vec;
    };
    ASSERT_EQ(1, LoadPkgList());
    // The first load creates the working copies.
    EXPECT_NE(std::string::npos, m_strOut.find("CopyRightFile succeed")) << m_strOut;
    const std::vector<std::string> vecFirst = fnSnapshot();
    ASSERT_EQ(vecEx.size(), vecFirst.size());
    ASSERT_EQ(1, LoadPkgList());
    // The second load reuses the existing copies and must log no error.
    EXPECT_NE(std::string::npos, m_strOut.find("RightFile Exist")) << m_strOut;
    EXPECT_EQ(std::string::npos, m_strOut.find("Error")) << m_strOut;
    EXPECT_EQ(vecFirst, fnSnapshot());
    EXPECT_STREQ("C:\\store\\5", FieldText(Get(5).PkgPath).c_str());
    // Id 8 is a menu id; its virtual-disk path comes from key 2 in its extension text.
    EXPECT_STREQ("V:\\disk\\8", FieldText(Get(8).VDiskPath).c_str());
}

// ---------------------------------------------------------------------------
// The extension text, applied onto a default record.

namespace {
// Applies a key=value text to a default record and returns it, so cases compare against the
// defaults (key 1 reads 0, key 7 reads 3, key 10 reads empty).
SPackageInfo Applied(const std::string& strText) {
    SPackageInfo info;
    CByteField field;
    field.Assign(strText.data(), uint32_t(strText.size()));
    ApplyExtParams(info, field);
    return info;
}
}  // namespace

// Keys are read like a signed decimal conversion: leading blanks and a sign are allowed, and
// digits stop at the first other character. Only keys 1 to 16 act. Numeric values are clamped to
// the signed 32-bit range and stored as unsigned, so "-3" reads 4294967293 and 2147483648 reads
// 2147483647. Pieces without '=' are skipped.
TEST(ExtParamsTest, KeysValuesAndSeparators) {
    const struct {
        const char* pszCase;
        std::string strText;
        uint32_t dwLocalClass;  // key 1
        uint32_t dwValue7;      // key 7
        std::string strText10;  // key 10
    } aCases[] = {
        {"plain", "1=5;7=8;10=ten", 5, 8, "ten"},
        {"blanks before the key", "  1=6", 6, 3, ""},
        {"tab and plus sign", "\t+1=6", 6, 3, ""},
        {"minus sign gives -1", "-1=6", 0, 3, ""},
        {"digits then letters", "1abc=7", 7, 3, ""},
        {"key of letters", "abc=7", 0, 3, ""},
        {"key 0 and 17", "0=1;17=1;00=4", 0, 3, ""},
        {"no equals sign", "1;15;10", 0, 3, ""},
        {"empty value: number 0, empty text", "1=;7=;10=", 0, 0, ""},
        {"value without digits", "7=abc", 0, 0, ""},
        {"value digits then letters", "7=12ab", 0, 12, ""},
        {"value with blanks and sign", "7=  -3", 0, uint32_t(-3), ""},
        {"later key wins", "10=first;10=second;7=1;7=2", 0, 2, "second"},
        {"value holds equals signs", "10=a=b==c", 0, 3, "a=b==c"},
        {"leading, trailing and doubled separators", ";;1=5;;7=8;10=ten;;", 5, 8, "ten"},
        {"only separators", ";;;", 0, 3, ""},
        {"empty", "", 0, 3, ""},
        {"text stops at its zero byte", std::string("1=5\0;7=8", 8), 5, 3, ""},
        {"value keeps blanks", "10= a b ", 0, 3, " a b "},
        {"clamped high", "1=99999999999;7=2147483648", 2147483647u, 2147483647u, ""},
        {"clamped low", "1=-99999999999;7=-2147483649", 0x80000000u, 0x80000000u, ""},
        {"limits exact", "1=2147483647;7=-2147483648", 2147483647u, 0x80000000u, ""},
        {"huge key is no key", "4294967297=1", 0, 3, ""},
        {"number in the field's last bytes, no zero after it", "10=x;7=42", 0, 42, "x"},
        {"blanks in the field's last bytes", "10=x;7=  ", 0, 0, "x"},
    };
    for (const auto& c : aCases) {
        const SPackageInfo info = Applied(c.strText);
        EXPECT_EQ(c.dwLocalClass, info.PkgLocalClass) << c.pszCase;
        EXPECT_EQ(c.dwValue7, info.ExtValue7) << c.pszCase;
        EXPECT_EQ(c.strText10, std::string(info.ExtText10)) << c.pszCase;
    }
}

// Key 2 sets the virtual-disk path and keys 3 and 4 set URLs. Numeric and text keys fill their own
// fields, and PkgExtra2, PkgExtra4 and PkgPath are never touched by any key.
TEST(ExtParamsTest, EveryKeyReachesItsField) {
    const SPackageInfo info = Applied(
        "1=1;2=V:\\vdisk;3=http://large;4=http://small;5=5;6=6;7=7;8=8;9=9;10=t10;11=t11;12=12;13=t13;14=t14;15=15;16=16");
    EXPECT_EQ(1u, info.PkgLocalClass);
    EXPECT_EQ(std::string("V:\\vdisk\0", 9), FieldText(info.VDiskPath));
    EXPECT_EQ(std::string("http://large\0", 13), FieldText(info.LargeUrl));
    EXPECT_EQ(std::string("http://small\0", 13), FieldText(info.SmallUrl));
    EXPECT_EQ(5u, info.PkgExtra1);
    EXPECT_EQ(6u, info.PkgExtra3);
    EXPECT_EQ(7u, info.ExtValue7);
    EXPECT_EQ(8u, info.ExtValue8);
    EXPECT_EQ(9u, info.ExtValue9);
    EXPECT_EQ("t10", info.ExtText10);
    EXPECT_EQ("t11", info.ExtText11);
    EXPECT_EQ(12u, info.PkgExtra5);
    EXPECT_EQ("t13", info.ExtText13);
    EXPECT_EQ("t14", info.ExtText14);
    EXPECT_EQ(15u, info.ExtValue15);
    EXPECT_EQ(16u, info.ExtValue16);
    EXPECT_EQ(0u, info.PkgExtra2);
    EXPECT_EQ(0u, info.PkgExtra4);
    EXPECT_EQ(std::string(1, '\0'), FieldText(info.PkgPath));
}

// Byte-field keys store the value and exactly one zero byte, so "0123456789" gives 11 bytes. Later
// '=' signs stay in the value.
TEST(ExtParamsTest, ByteFieldKeysTakeValueAndOneZero) {
    EXPECT_EQ(std::string(1, '\0'), FieldText(Applied("2=").VDiskPath));
    EXPECT_EQ(std::string("0123456789\0", 11), FieldText(Applied("2=0123456789").VDiskPath));
    EXPECT_EQ(std::string("a=b\0", 4), FieldText(Applied("3=a=b").LargeUrl));

    // Key 2 with an empty value is no virtual-disk path: the package path answers.
    SPackageInfo info;
    // The record has both paths set before the text is applied.
    info.PkgId = 4040;
    info.PkgPath.AssignText("C:\\pkg", 6);
    info.VDiskPath.AssignText("V:\\old", 6);
    CByteField field;
    field.AssignText("2=", 2);
    // "2=" replaces the old virtual-disk path with a lone zero byte.
    ApplyExtParams(info, field);
    EXPECT_EQ(1u, info.VDiskPath.GetLength());
    // The record goes into the process-wide list, which must be published before GetPkgFullPath
    // answers, and then released so later tests start empty.
    GetPkgList()->AddInfo(info);
    ASSERT_EQ(1, PublishPkgAnswers());
    char szBuf[32] = "";
    EXPECT_EQ(1, GetPkgFullPath(4040, szBuf, sizeof(szBuf)));
    // With the virtual-disk path empty, the package path answers.
    EXPECT_STREQ("C:\\pkg", szBuf);
    ReleasePkgList();
}

// A trail byte equal to "=" belongs to its double-byte character.
TEST(ExtParamsTest, DoubleByteTrailIsNoEqualsSign) {
    struct SRestore {
        // The destructor restores an empty lead-byte range (first above last) even when an
        // assertion returns early.
        ~SRestore() { OsSetDbcsLeadByteRange(1, 0); }
    } restore;
    OsSetDbcsLeadByteRange(0x81, 0xFE);
    // Key "10\x81=" has no "=" of its own until the one after the character.
    const SPackageInfo a = Applied("10\x81==x");
    EXPECT_EQ("x", a.ExtText10) << "the first '=' is the trail byte of \\x81=";
    // No '=' stands outside the character, so the piece has no separator and is ignored.
    const SPackageInfo b = Applied("10\x81=");  // no "=" outside the character: skipped
    EXPECT_TRUE(b.ExtText10.empty());
    const SPackageInfo c = Applied("10=\x81=\x82=");  // values keep their characters whole
    EXPECT_EQ("\x81=\x82=", c.ExtText10);
    EXPECT_EQ(nullptr, FindCharMb("\x81=", '='));
    const char* pszText = "\x81==";
    // The trail byte is skipped, and the pointer lands on the second '='.
    EXPECT_EQ(pszText + 2, FindCharMb(pszText, '='));
    // A lead byte at the very end has no trail: a following zero ends the text.
    EXPECT_EQ(nullptr, FindCharMb("ab\x81", '='));

    OsSetDbcsLeadByteRange(1, 0);
    // With no lead bytes, the first '=' at offset 1 is found.
    EXPECT_EQ(pszText + 1, FindCharMb(pszText, '=')) << "without lead bytes the same byte is '='";
}

// SplitText appends only non-empty pieces to what the vector already holds, keeps blanks inside
// pieces, and returns the vector's new size, which here is the piece count plus one.
TEST(ExtParamsTest, SplitTextDropsEmptyPieces) {
    const struct {
        std::string strText;
        std::vector<std::string> vecPieces;
    } aCases[] = {
        {"", {}},
        {";", {}},
        {"a", {"a"}},
        {"a;b", {"a", "b"}},
        {";a;;b;", {"a", "b"}},
        {";;;a", {"a"}},
        {"a b ; c", {"a b ", " c"}},
    };
    for (const auto& c : aCases) {
        std::vector<std::string> vec{"before"};
        EXPECT_EQ(int(c.vecPieces.size() + 1), SplitText(c.strText, vec, ';')) << c.strText;
        std::vector<std::string> vecExpected{"before"};
        vecExpected.insert(vecExpected.end(), c.vecPieces.begin(), c.vecPieces.end());
        EXPECT_EQ(vecExpected, vec) << c.strText;
    }
}

// The extension records wait for the merge packed: each comes back as the
// merge reads it (texts up to their first zero byte, zero after; numbers and
// the key=value field whole), in list order, also across blocks.
TEST(ExRecordsTest, GivesBackEachRecordAsTheMergeReadsIt) {
    std::vector<CPackageExInfo> vecIn;
    // The 64-byte text fields are filled with no zero byte, so the reader must end them itself.
    CPackageExInfo full = MakePackageEx(7, std::string(32, 'N'), "1=2;3=4");
    memset(full.PkgIDCClass, 'C', 64);
    memset(full.MainExe, 'M', 64);
    memset(full.RunExe, 'R', 64);
    // Extreme numbers check that packing keeps every bit.
    full.PkgAttr1 = 0xFFFFFFFFu;
    full.PkgAttr2 = 2;
    full.PkgType = -1;
    full.PkgExAttr = 0x80000000u;
    full.PkgNewVer = 9;
    full.PkgAttr3 = 3;
    vecIn.push_back(full);
    CPackageExInfo garbage = MakePackageEx(8, "ab", "");
    // Bytes after the zero must come back as zeros.
    memcpy(garbage.PkgName, "ab\0zz", 5);  // bytes after the zero, as a file may hold them
    vecIn.push_back(garbage);
    // An extension text over 3 MiB spans more than one storage block.
    vecIn.push_back(MakePackageEx(9, "", std::string((size_t(3) << 20) + 5, 'k')));  // more than a block
    for (uint32_t i = 0; i < 20000; ++i) vecIn.push_back(MakePackageEx(100 + i, "p" + std::to_string(i), "7=1"));
    // The repeated id must come back at its own position, not merged with the first.
    vecIn.push_back(MakePackageEx(7, "seven again", "10=x"));  // a repeated id keeps its place

    // A text mixing path settings with other, bare, empty and unknown pieces, to show what
    // AnswerFields keeps.
    vecIn.push_back(MakePackageEx(10, "keys", "1=5;2=V:\\a;x;;2=;7=1;99=z;2=V:\\b"));

    // Packed for a catalogue of answer fields, a record keeps its id, type
    // and name, and of its key=value text the settings of the paths.
    for (const EKept kept : {EKept::Whole, EKept::AnswerFields}) {
        const bool bWhole = kept == EKept::Whole;
        // Whole keeps every field. AnswerFields keeps only id, type, name and the path settings of
        // the text, and other numbers and texts read back as zero.
        CExRecords records(kept);
        for (const CPackageExInfo& ex : vecIn) records.Add(ex);
        EXPECT_EQ(vecIn.size(), records.GetCount());
        // Over 20,000 records and a 3 MiB text must pack under 8 MiB.
        EXPECT_LT(records.GetBytes(), size_t(8) << 20) << "far less than the records' own size";

        CExRecords::CReader reader(records);
        // The output starts filled with other data, so any field the reader fails to overwrite
        // shows up as a mismatch.
        CPackageExInfo got = full;  // what an earlier record left must not show
        memset(got.PkgName, 'G', sizeof(got.PkgName) - 1);
        got.ExtParams.AssignText("9=left", 6);
        for (size_t i = 0; i < vecIn.size(); ++i) {
            ASSERT_TRUE(reader.Next(got)) << i;
            const CPackageExInfo& in = vecIn[i];
            const auto Kept = [&](uint32_t dw) { return bWhole ? dw : 0u; };
            EXPECT_EQ(in.PkgId, got.PkgId) << i;
            EXPECT_EQ(Kept(in.PkgAttr1), got.PkgAttr1) << i;
            EXPECT_EQ(Kept(in.PkgAttr2), got.PkgAttr2) << i;
            EXPECT_EQ(in.PkgType, got.PkgType) << i;
            EXPECT_EQ(Kept(in.PkgExAttr), got.PkgExAttr) << i;
            EXPECT_EQ(Kept(in.PkgNewVer), got.PkgNewVer) << i;
            EXPECT_EQ(Kept(in.PkgAttr3), got.PkgAttr3) << i;
            auto expectText = [&](const char* pszIn, const char* pszGot, size_t nSize, bool bKept,
                                  const char* pszField) {
                char achWant[65] = {};
                // Expected text is the input up to its first zero and zero-filled after; the
                // 65-byte buffer leaves room for a full 64-byte field.
                if (bKept) CopyTextField(achWant, uint32_t(nSize), pszIn, uint32_t(nSize));
                EXPECT_EQ(0, memcmp(achWant, pszGot, nSize)) << i << " " << pszField;
            };
            expectText(in.PkgName, got.PkgName, sizeof(got.PkgName), true, "PkgName");
            expectText(in.PkgIDCClass, got.PkgIDCClass, sizeof(got.PkgIDCClass), bWhole, "PkgIDCClass");
            expectText(in.MainExe, got.MainExe, sizeof(got.MainExe), bWhole, "MainExe");
            expectText(in.RunExe, got.RunExe, sizeof(got.RunExe), bWhole, "RunExe");
            if (bWhole) {
                EXPECT_TRUE(in.ExtParams == got.ExtParams) << i;
            } else {
                std::string strKept(in.ExtParams.GetLength(), '\0');
                // The kept text is never longer than the input, so a buffer of the input's length
                // holds it.
                strKept.resize(KeptExtParams(in.ExtParams, kept, strKept.data()));
                EXPECT_EQ(strKept, FieldToText(got.ExtParams)) << i;
            }
        }
        // Next returns false once every record has been read.
        EXPECT_FALSE(reader.Next(got));
        if (!bWhole) {
            // Of "1=5;2=V:\a;x;;2=;7=1;99=z;2=V:\b", only the three key 2 pieces survive, in their
            // order.
            EXPECT_EQ("2=V:\\a;2=;2=V:\\b", FieldToText(got.ExtParams)) << "the last record's path settings";
        }
    }
}

// What a record kept for its answer fields keeps of a key=value text: the
// settings of its paths, each as it stands and in its order; applied to such
// a record, the same as the whole text.
TEST(ExtParamsTest, AnswerFieldsKeepThePathSettingsOnly) {
    // A piece is kept when its key reads as 2 under the same conversion the parser uses, so "02",
    // " 2" and "+2" count. Pieces are kept unchanged and joined by single separators.
    const struct {
        std::string strText, strKept;
    } aCases[] = {
        {"", ""},
        {"1=2;7=1;10=text", ""},
        {"2=V:\\a", "2=V:\\a"},
        {"1=2;2=V:\\a;x;;02=b;99=z;2=", "2=V:\\a;02=b;2="},
        {std::string("2=a\0;2=b", 9), "2=a"},  // the text ends at its first zero byte
        {"2=\x81;;2=c", "2=\x81;2=c"},  // a lead byte before ';' ends its value; empty tokens go
        {" 2=sp;+2=plus", " 2=sp;+2=plus"},  // keys as the conversion reads them
    };
    for (const auto& c : aCases) {
        CByteField field;
        field.Assign(c.strText.data(), uint32_t(c.strText.size()));
        // Sized to the input, which bounds the kept text.
        std::string strKept(c.strText.size(), '\0');
        strKept.resize(KeptExtParams(field, EKept::AnswerFields, strKept.data()));
        EXPECT_EQ(c.strKept, strKept) << c.strText;
        // Applied to a record, the kept settings give its paths as the whole text does.
        SPackageInfo whole, kept;
        ApplyExtParams(whole, field);
        CByteField keptField;
        keptField.Assign(strKept.data(), uint32_t(strKept.size()));
        ApplyExtParams(kept, keptField);
        // Applying only the kept pieces must give the same paths as applying the whole text.
        EXPECT_TRUE(whole.VDiskPath == kept.VDiskPath) << c.strText;
        EXPECT_TRUE(whole.PkgPath == kept.PkgPath) << c.strText;
    }
}

// A catalogue built only to be answered from (the module's) gives every id
// the answer a whole catalogue gives: bases from the menu list, the store
// list (matched by type and name) and defaults, paths set by the key=value
// text, types that withhold an answer, and ids repeated.
TEST(AnswersOnlyTest, GivesEveryAnswerAWholeCatalogueGives) {
    CTempDir dir;
    const std::string strMenu = dir.Path("PkgMenuList.dat"), strEx = dir.Path("PkgMenuListEx.dat"),
                      strStore = dir.Path("PkgStoreList.dat");
    std::vector<CPackageInfo> vecMenu, vecStore;
    std::vector<CPackageExInfo> vecEx;
    // For 300 rounds, every fifth menu record is left out. Odd rounds name menu ids and even
    // rounds name store ids 1000+i. Every seventh name is "other", so the store base is refused.
    // Type -1 every eleventh round withholds an answer.
    for (uint32_t i = 0; i < 300; ++i) {
        CPackageInfo menu = MakePackage(i, "m" + std::to_string(i), "C:\\menu\\" + std::to_string(i),
                                        i % 3 == 0 ? "V:\\menu\\" + std::to_string(i) : (i % 3 == 1 ? "x" : ""));
        SetText(menu.MainExe, sizeof(menu.MainExe), "run.exe");
        menu.LargeUrl.AssignText("http://large", 12);
        if (i % 5 != 0) vecMenu.push_back(menu);
        vecStore.push_back(MakePackage(1000 + i, "s" + std::to_string(i), "C:\\store\\" + std::to_string(i),
                                       i % 4 == 0 ? "V:\\store" : "", int8_t(i % 3)));
        const uint32_t dwId = i % 2 ? i : 1000 + i;
        const std::string strName = i % 7 == 0 ? "other" : (dwId >= 1000 ? "s" + std::to_string(i) : "x");
        // Extension texts alternate between setting a path, clearing it with "2=", and touching
        // only key 7.
        const std::string strExt = i % 6 == 0 ? "2=V:\\ext\\" + std::to_string(i) + ";10=t" : (i % 6 == 1 ? "2=" : "7=1");
        vecEx.push_back(MakePackageEx(dwId, strName, strExt, int8_t(i % 11 == 0 ? -1 : i % 3)));
    }
    vecEx.push_back(MakePackageEx(1, "again", "2=V:\\again"));  // a repeated id
    WriteMenuList(strMenu, vecMenu);
    WriteExList(strEx, vecEx);
    WriteMenuList(strStore, vecStore);

    std::vector<std::string> vecAnswers[2];
    for (const bool bAnswersOnly : {false, true}) {
        CPackageList list;
        list.SetAnswersOnly(bAnswersOnly);
        // The load's log is captured only to keep the test output quiet.
        testing::internal::CaptureStdout();
        const int nLoaded = list.LoadPkgList(strMenu.c_str(), strEx.c_str(), strStore.c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(1, nLoaded) << bAnswersOnly;
        const CPackageAnswers answers(list);
        // Ids 0 to 1399 cover menu ids, store ids and ids no list names.
        for (uint32_t dwId = 0; dwId < 1400; ++dwId) {
            char szPath[260] = {};
            // "-" marks an id with no answer.
            vecAnswers[bAnswersOnly].push_back(answers.Answer(dwId, szPath, sizeof(szPath)) ? szPath : "-");
        }
    }
    EXPECT_EQ(vecAnswers[0], vecAnswers[1]);
    const auto nAnswered = std::count_if(vecAnswers[0].begin(), vecAnswers[0].end(), [](const std::string& s) { return s != "-"; });
    EXPECT_GT(nAnswered, 200) << "most ids answer";
    // Id 1's second extension record sets the path it answers with.
    EXPECT_EQ("V:\\again", vecAnswers[0][1]) << "the key=value text sets the path";
}

// A catalogue kept for its answers holds its records by rank once the
// extension list is read. Whatever the menu and store lists hold, and
// however they fail (a decode that stops half-way must take back what it
// placed), and when a load builds on the last one's records, it ends as a
// catalogue of whole records in a map does: the same result, list results,
// log lines, ids and answers.
TEST_F(MergeTest, RecordsHeldByRankEndAsTheMapsDo) {
    // The menu list repeats id 2, and the store list repeats id 6 with a different type and name.
    const std::vector<CPackageInfo> vecMenu = {Menu(2, "two"), Menu(4, "four"), Menu(2, "two again"),
                                               Menu(7, "seven"), Menu(1, "one")};
    CPackageInfo vdisk = Menu(5, "five");
    vdisk.VDiskPath.AssignText("V:\\menu5", 8);
    const std::vector<CPackageInfo> vecStore = {Store(3, "three"), Store(6, "six", 4), Store(8, "eight"),
                                                Store(6, "six b"), Store(9, "nine"), Store(11, "eleven")};
    // Id 3 appears twice. Id 10 is in no list. Id 11 differs from the store's "eleven" only in
    // case, and id 4 has type -1.
    const std::vector<CPackageExInfo> vecEx = {
        Ex(1, "one"),          Ex(9, "nine", "", 2), Ex(2, "two", "2=V:\\two"), Ex(3, "three"),
        Ex(6, "six b", "1=5"), Ex(3, "three b", "2="), Ex(10, "ten", "2=V:\\ten"), Ex(4, "four", "", -1),
        Ex(11, "Eleven")};
    const std::string strMenu = WithTrailer(EncodePackageList(vecMenu));
    const std::string strStore = WithTrailer(EncodePackageList(vecStore));
    const std::string strEx = WithTrailer(EncodePackageExList(vecEx));
    // Checked, but their last record stops short: the decode fails after
    // placing the records before it.
    const auto Cut = [](const std::vector<CPackageInfo>& vec) {
        const std::string str = EncodePackageList(vec);
        return WithTrailer(str.substr(0, str.size() - 3));
    };
    // Same length as the good list, but the trailer check fails.
    std::string strBadTrailer = strMenu;
    strBadTrailer.back() ^= 0x40;
    const struct {
        const char* pszCase;
        const char* pszMenu;  // nullptr: no file
        std::string strMenuBytes, strStoreBytes;
        bool bStore;
        bool bReload;  // loaded once with the whole lists first, into the same catalogue
    } aCases[] = {
        {"whole lists", "", strMenu, strStore, true, false},
        {"menu list cut", "", Cut(vecMenu), strStore, true, false},
        {"menu trailer damaged", "", strBadTrailer, strStore, true, false},
        {"no menu list", nullptr, "", strStore, true, false},
        {"store list cut", "", strMenu, Cut(vecStore), true, false},
        {"no store list", "", strMenu, "", false, false},
        {"both cut", "", Cut(vecMenu), Cut(vecStore), true, false},
        {"reload, menu list cut", "", Cut(vecMenu), strStore, true, true},
        {"reload, whole lists", "", strMenu, strStore, true, true},
    };
    for (const auto& c : aCases) {
        struct SEnd {
            int nResult = -1;
            std::vector<ETraceLoad> vecResults;
            std::vector<std::string> vecLines;
            std::vector<uint32_t> vecIds;
            std::vector<std::string> vecAnswers;
        } aEnds[2];
        for (const bool bAnswersOnly : {false, true}) {
            CInspectableList list;
            list.SetAnswersOnly(bAnswersOnly);
            // Clears the catalogue and files, then writes only the lists the case asks for. The
            // extension list is always whole.
            const auto Write = [&](const std::string& strMenuBytes, const char* pszMenu, const std::string& strStoreBytes,
                                   bool bStore) {
                Reset();
                std::filesystem::remove(m_strMenu);
                std::filesystem::remove(m_strStore);
                if (pszMenu) {
                    ASSERT_TRUE(WriteBinaryFile(m_strMenu, strMenuBytes));
                }
                if (bStore) {
                    ASSERT_TRUE(WriteBinaryFile(m_strStore, strStoreBytes));
                }
                ASSERT_TRUE(WriteBinaryFile(m_strEx, strEx));
            };
            // Reload cases first load whole lists into the same catalogue, so the second load must
            // discard those records.
            if (c.bReload) {
                Write(strMenu, "", strStore, true);
                ASSERT_EQ(1, LoadQuietly(list)) << c.pszCase;
            }
            Write(c.strMenuBytes, c.pszMenu, c.strStoreBytes, c.bStore);
            std::string strOut;
            SEnd& end = aEnds[bAnswersOnly];
            end.nResult = LoadQuietly(list, &strOut);
            // The per-list results must agree between storage modes, as well as the overall
            // result.
            for (EPkgList eList : PKG_LISTS) end.vecResults.push_back(list.GetListResult(eList));
            end.vecLines = Messages(strOut);
            end.vecIds = list.Ids();
            // Ids 0 to 11 cover every id the lists use, plus id 0 and id 5, which only the
            // extension list could add.
            for (uint32_t dwId = 0; dwId <= 11; ++dwId) {
                std::string strPath = "-";
                list.FindPath(dwId, strPath);
                end.vecAnswers.push_back(strPath);
            }
        }
        EXPECT_EQ(aEnds[0].nResult, aEnds[1].nResult) << c.pszCase;
        EXPECT_EQ(aEnds[0].vecResults, aEnds[1].vecResults) << c.pszCase;
        EXPECT_EQ(aEnds[0].vecLines, aEnds[1].vecLines) << c.pszCase;
        EXPECT_EQ(aEnds[0].vecIds, aEnds[1].vecIds) << c.pszCase;
        EXPECT_EQ(aEnds[0].vecAnswers, aEnds[1].vecAnswers) << c.pszCase;
        // The ids are exactly those the extension list names, deduplicated and sorted, whatever
        // the menu and store lists hold.
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 6, 9, 10, 11}), aEnds[1].vecIds) << c.pszCase;
    }
}
