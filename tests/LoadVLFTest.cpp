/*
 * Tests that CInspectableList::LoadVLFFromFile and SetInfoFromVLF fill the list from package lists
 * written by the test support helpers. The fixture seeds ids 1 and 5 with extra fields set, so a
 * record loaded from a file can be told apart from a seeded one. It also captures stdout around
 * each load, so a test can check both the return value and the last log lines. File calls pass
 * through the hook given to OsObservePoints: NoWait removes retry pauses, and RefuseCopies makes
 * writes fail and counts opens. A failed load must leave the seeded map as it was; a good load
 * replaces it whole.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CatalogueTestSupport.h"
#include "SeamTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"
#include "platform/OsFile.h"

using namespace cattest;

namespace {
// Copies refused, as in a data folder the host's user cannot write; opens
// of the list counted.
std::string s_strCounted;
// Only opens of s_strCounted are counted. The static survives between tests, so a test must reset
// it before it installs RefuseCopies.
int s_nOpens = 0;
// Every WriteBegins point returns access denied, so the loader's copy step fails. Every other
// point goes on to NoWait, so retries still skip their pauses.
uint32_t RefuseCopies(EOsCall point, const char* pszPath, uint32_t dwArg) {
    if (point == EOsCall::FileOpen && s_strCounted == pszPath) ++s_nOpens;
    return point == EOsCall::WriteBegins ? OS_ERROR_ACCESS_DENIED : seamtest::NoWait(point, pszPath, dwArg);
}

// ExtValue7 9 and ExtText10 differ from the values a loaded record gets (3 and empty), so the
// checks can tell a seeded record from one read from a file.
SPackageInfo MapRecord(uint32_t dwId, const std::string& strName) {
    SPackageInfo info;
    info.PkgId = dwId;
    SetText(info.PkgName, sizeof(info.PkgName), strName);
    info.ExtValue7 = 9;
    info.ExtText10 = "merged earlier";
    return info;
}

class LoadVLFTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        OsObservePoints(&seamtest::NoWait);  // unusable copies are retried without the real pauses
        // Id 5 is also in most of the files written here, so a replaced record shows up as a
        // changed name and changed extra fields.
        m_list.AddInfo(MapRecord(1, "map one"));
        m_list.AddInfo(MapRecord(5, "map five"));
    }
    void TearDown() override {
        OsObservePoints(nullptr);
    }

    // Returns the loader's result unchanged (1 on success, 0 on failure in these tests), with the
    // captured stdout split into log messages.
    int Load(const std::string& strPath, std::vector<std::string>& vecLines) {
        testing::internal::CaptureStdout();
        const int nResult = m_list.LoadVLFFromFile(strPath.c_str());
        vecLines = Messages(testing::internal::GetCapturedStdout());
        return nResult;
    }

    void ExpectMapUnchanged(const char* pszCase) {
        EXPECT_EQ((std::vector<uint32_t>{1, 5}), m_list.Ids()) << pszCase;
        bool bFound = false;
        const SPackageInfo info = Find(m_list, 5, bFound);
        EXPECT_STREQ("map five", info.PkgName) << pszCase;
        EXPECT_EQ("merged earlier", info.ExtText10) << pszCase;
    }

    CTempDir m_dir;
    CInspectableList m_list;
};
}  // namespace

TEST_F(LoadVLFTest, FailedLoadsLogOneLineAndLeaveTheMap) {
    // A one-record list with its 4-byte trailer; the zero.dat test shows 4 payload bytes becoming
    // 8.
    const std::string strValid = WithTrailer(EncodePackageList({MakePackage(5, "file five", "C:\\f5")}));
    std::string strChanged = strValid;
    // Flipping one bit keeps the size but breaks the checksum.
    strChanged[20] ^= 0x01;  // inside the payload
    // The byte count the CRC error is expected to report: the file's size without its 4-byte
    // trailer.
    const uint32_t nPayload = uint32_t(strValid.size() - 4);

    const std::string strMissing = m_dir.Path("missing.dat");
    const std::string strCrc = m_dir.Path("crc.dat");
    const std::string strTwo = m_dir.Path("two.dat");
    const std::string strEmpty = m_dir.Path("empty.dat");
    const std::string strFour = m_dir.Path("four.dat");
    // pszBytes null means no file is written. strRead is the path expected in the strVlfFileName
    // line. bRefuseCopies picks the hook for the case.
    const struct {
        const char* pszCase;
        std::string strPath;
        const char* pszBytes;  // null: no file
        std::string strBytes;
        bool bRefuseCopies;
        std::string strRead;  // the path the loader opens
        std::string strErrorPrefix;
    } aCases[] = {
        {"missing", strMissing, nullptr, "", false, strMissing, "[Error]|LoadVLFFromFile FAIDED PATH  =" + strMissing},
        // No copy of a damaged list is usable: the loader reads the list itself.
        {"payload byte changed", strCrc, "", strChanged, false, strCrc,
         "[Error]|LoadFile(" + strCrc + ") CRC error. nBytesRead:" + std::to_string(nPayload) + ", nRead:0, LastError:"},
        {"2-byte file", strTwo, "", std::string("\0\0", 2), false, strTwo,
         "[Error]|LoadFile(" + strTwo + ") CRC error. nBytesRead:2, nRead:0, LastError:"},
        {"empty file", strEmpty, "", "", true, strEmpty, "[Error]|LoadFile decode error."},
        {"4-byte file", strFour, "", std::string("\0\0\0\0", 4), true, strFour, "[Error]|LoadFile decode error."},
    };
    // The map is never reseeded between cases, so each failure must leave it exactly as it was.
    for (const auto& c : aCases) {
        if (c.pszBytes) {
            ASSERT_TRUE(WriteBinaryFile(c.strPath, c.strBytes));
        }
        // With copies refused, the empty and 4-byte files end in a decode error instead of the CRC
        // error the copied cases log.
        OsObservePoints(c.bRefuseCopies ? &RefuseCopies : &seamtest::NoWait);
        std::vector<std::string> vecLines;
        EXPECT_EQ(0, Load(c.strPath, vecLines)) << c.pszCase;
        ASSERT_GE(vecLines.size(), 3u) << c.pszCase;
        const size_t n = vecLines.size();
        EXPECT_EQ("[Info]|strVlfFileName:" + c.strRead, vecLines[n - 2]) << c.pszCase;
        EXPECT_EQ(c.strErrorPrefix, vecLines[n - 1].substr(0, c.strErrorPrefix.size())) << c.pszCase;
        // A prefix ending in ':' is followed by a LastError value that can vary, so only a digit
        // after the prefix is required. Every other case must match the whole line.
        if (c.strErrorPrefix.back() == ':') {  // the error code follows
            EXPECT_NE(std::string::npos, vecLines[n - 1].find_first_of("0123456789", c.strErrorPrefix.size()))
                << c.pszCase;
        } else {
            EXPECT_EQ(c.strErrorPrefix, vecLines[n - 1]) << c.pszCase;
        }
        ExpectMapUnchanged(c.pszCase);
    }
}

// A copy that cannot be written: the list is decoded from what the copy
// step read and checked, with no second read of the data file.
TEST_F(LoadVLFTest, RefusedCopyIsDecodedFromTheCopyStepsRead) {
    const std::string strPath = m_dir.Path("list.dat");
    WriteMenuList(strPath, {MakePackage(9, "file nine", "C:\\f9"), MakePackage(5, "file five", "C:\\f5")});
    // The counted path and the count are set before the hook goes in, so no open from an earlier
    // test leaks into this count.
    s_strCounted = strPath;
    s_nOpens = 0;
    OsObservePoints(&RefuseCopies);
    std::vector<std::string> vecLines;
    // The ids come back as {5, 9} even though the file lists 9 before 5, and seeded id 1 is gone.
    EXPECT_EQ(1, Load(strPath, vecLines));
    EXPECT_EQ((std::vector<uint32_t>{5, 9}), m_list.Ids());
    EXPECT_EQ(1, s_nOpens) << "one read of the list";
    ASSERT_GE(vecLines.size(), 2u);
    EXPECT_EQ("[Info]|CopyRightFile Failed!", vecLines[vecLines.size() - 2]);
    EXPECT_EQ("[Info]|strVlfFileName:" + strPath, vecLines.back());
}

TEST_F(LoadVLFTest, CountZeroEmptiesTheMap) {
    const std::string strPath = m_dir.Path("zero.dat");
    // A count of four zero bytes followed by its trailer. The next line checks that these bytes
    // equal WithTrailer's own output, so the constant stays tied to the checksum helper.
    const std::string strBytes("\0\0\0\0\x1C\xDF\x44\x21", 8);
    ASSERT_EQ(WithTrailer(std::string(4, '\0')), strBytes);
    ASSERT_TRUE(WriteBinaryFile(strPath, strBytes));
    std::vector<std::string> vecLines;
    EXPECT_EQ(1, Load(strPath, vecLines));
    EXPECT_TRUE(m_list.Ids().empty());
    // A successful load logs the copy's path, which is the data path with "_" appended.
    EXPECT_EQ("[Info]|strVlfFileName:" + strPath + "_", vecLines.back());
}

TEST_F(LoadVLFTest, LoadReplacesTheMapAndASecondLoadGivesTheSame) {
    const std::string strPath = m_dir.Path("list.dat");
    CPackageInfo five = MakePackage(5, "file five", "C:\\f5", "V:\\five");
    five.PkgLocalVer = 55;
    WriteMenuList(strPath, {MakePackage(9, "file nine", "C:\\f9"), five});

    for (int nLoad = 0; nLoad < 2; ++nLoad) {
        std::vector<std::string> vecLines;
        EXPECT_EQ(1, Load(strPath, vecLines)) << nLoad;
        EXPECT_EQ((std::vector<uint32_t>{5, 9}), m_list.Ids()) << nLoad;
        bool bFound = false;
        const SPackageInfo got = Find(m_list, 5, bFound);
        EXPECT_STREQ("file five", got.PkgName);
        EXPECT_EQ(55u, got.PkgLocalVer);
        // FieldText keeps the terminator: seven characters plus one NUL, 8 bytes.
        EXPECT_EQ(std::string("V:\\five\0", 8), FieldText(got.VDiskPath));
        // Loaded records replace the seeded ones whole; their fields are not merged.
        EXPECT_EQ(3u, got.ExtValue7) << "added fields are back at their defaults";
        EXPECT_TRUE(got.ExtText10.empty());
        EXPECT_EQ("[Info]|strVlfFileName:" + strPath + "_", vecLines.back()) << nLoad;
        // The first load makes the copy. The second finds it there and logs RightFile Exist.
        EXPECT_EQ(nLoad == 0 ? "[Info]|CopyRightFile succeed" : "[Info]|RightFile Exist", vecLines[vecLines.size() - 2]);
    }
}

TEST_F(LoadVLFTest, SetInfoFromVLFKeepsTheLastOfARepeatedId) {
    CPackageInfo third = MakePackage(7, "third", "C:\\third");
    memset(third.PkgName, 'T', sizeof(third.PkgName));  // as decoded: no terminator
    const std::string strPayload =
        EncodePackageList({MakePackage(7, "first", "C:\\first"), MakePackage(3, "second", "C:\\second"), third});
    CPackageInfoList list;
    CByteReader reader(reinterpret_cast<const uint8_t*>(strPayload.data()), uint32_t(strPayload.size()));
    // Decode returns 0 on success.
    ASSERT_EQ(0, list.Decode(reader));

    // Id 2 is not in the decoded list, so its absence afterwards shows the map is replaced, not
    // merged.
    m_list.AddInfo(MapRecord(2, "map two"));
    m_list.SetInfoFromVLF(list);
    // Id 7 appears first and third in the list; the stored record is the third one.
    EXPECT_EQ((std::vector<uint32_t>{3, 7}), m_list.Ids());
    bool bFound = false;
    const SPackageInfo got = Find(m_list, 7, bFound);
    EXPECT_EQ(std::string(32, 'T'), got.PkgName) << "stored through record assignment";
    EXPECT_EQ(std::string("C:\\third\0", 9), FieldText(got.PkgPath));
    EXPECT_EQ(3u, got.ExtValue7);

    CPackageInfoList empty;
    const std::string strZero(4, '\0');
    CByteReader zeroReader(reinterpret_cast<const uint8_t*>(strZero.data()), 4);
    // A count of zero decodes to an empty list, and setting that list empties the map.
    ASSERT_EQ(0, empty.Decode(zeroReader));
    m_list.SetInfoFromVLF(empty);
    EXPECT_TRUE(m_list.Ids().empty());
}

// Lists longer than a window, and records that straddle windows or are
// longer than one, load into exactly what a decode of the whole payload
// stores: the whole decode is the oracle.
TEST_F(LoadVLFTest, WindowedLoadStoresWhatAWholeDecodeStores) {
    struct SCase {
        const char* pszCase;
        uint32_t dwRecords;
        uint32_t dwLongAt;  // the record given a path longer than a window; dwRecords for none
    };
    // 30000 short records span three windows. The other cases put one record longer than a window
    // in the middle, first and last.
    const SCase aCases[] = {
        {"records across three windows", 30000, 30000},
        {"a record longer than a window in the middle", 200, 100},
        {"a record longer than a window first", 50, 0},
        {"a record longer than a window last", 50, 49},
    };
    for (const SCase& c : aCases) {
        std::vector<CPackageInfo> vecInfo;
        for (uint32_t i = 0; i < c.dwRecords; ++i) {
            // Lengths that fall on every offset of a window sooner or later.
            std::string strPath = "C:\\p" + std::to_string(i) + std::string(i * 7919 % 613, 'x');
            // WINDOW_BYTES + 12345 extra bytes means this record cannot fit in any single window.
            if (i == c.dwLongAt) strPath.append(CListWindow::WINDOW_BYTES + 12345, 'L');
            // i * 3 stays below 1000003 for every i here (at most 89997), so the ids are distinct.
            vecInfo.push_back(MakePackage(i * 3 % 1000003, "name " + std::to_string(i), strPath, "V:\\" + std::to_string(i)));
        }
        const std::string strPath = m_dir.Path("long.dat");
        // WriteMenuList returns the payload it wrote, and that payload is also fed to the oracle
        // below.
        const std::string strPayload = WriteMenuList(strPath, vecInfo);
        std::vector<std::string> vecLines;
        ASSERT_EQ(1, Load(strPath, vecLines)) << c.pszCase;

        CPackageInfoList whole;
        CByteReader reader(reinterpret_cast<const uint8_t*>(strPayload.data()), uint32_t(strPayload.size()));
        ASSERT_EQ(0, whole.Decode(reader)) << c.pszCase;
        CInspectableList oracle;
        // The oracle is filled through the same SetInfoFromVLF path, so the two DumpInfo outputs
        // should match line for line.
        oracle.SetInfoFromVLF(whole);
        testing::internal::CaptureStdout();
        m_list.DumpInfo();
        const std::string strLoaded = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        oracle.DumpInfo();
        const std::string strExpected = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.dwRecords, m_list.Ids().size()) << c.pszCase;
        EXPECT_TRUE(Messages(strLoaded) == Messages(strExpected)) << c.pszCase << ": the dumps differ";
        // The next case reuses long.dat. Removing the copy and forcing fresh copies makes that
        // case load its own list and not find the previous case's copy.
        std::remove((strPath + "_").c_str());
        ForceFreshCopies();
    }
}
