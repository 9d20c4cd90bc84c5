#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HalvexDll.h"
#include "catalogue/packagelist.h"
#include "datafile/WorkingCopy.h"
#include "module/HalvexCode.h"

namespace {
void AddPackage(uint32_t dwId, const std::string& strPkgPath, const std::string& strVDisk, int8_t nType = 0) {
    SPackageInfo info;
    info.PkgId = dwId;
    info.PkgType = nType;
    info.PkgPath.Assign(strPkgPath.data(), uint32_t(strPkgPath.size()));
    info.VDiskPath.Assign(strVDisk.data(), uint32_t(strVDisk.size()));
    GetPkgList()->AddInfo(info);
}

std::string Bytes(std::initializer_list<char> bytes) { return std::string(bytes); }

class GetPkgFullPathTest : public ::testing::Test {
protected:
    void SetUp() override { ReleasePkgList(); }
    void TearDown() override { ReleasePkgList(); }
};
}  // namespace

// Lookups answer from what was published, never from the catalogue as it is
// being filled: nothing before the first publication, the catalogue as it
// was at the last one after it, nothing after the release.
TEST_F(GetPkgFullPathTest, AnswersOnlyWhatWasPublished) {
    char szBuf[16] = "untouched";
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    AddPackage(1, std::string("C:\\one\0", 7), Bytes({0}));
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf))) << "filled, not yet published";
    EXPECT_STREQ("untouched", szBuf);

    ASSERT_EQ(1, PublishPkgAnswers());
    ASSERT_EQ(1, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("C:\\one", szBuf);

    AddPackage(2, std::string("C:\\two\0", 7), Bytes({0}));
    EXPECT_EQ(0, GetPkgFullPath(2, szBuf, sizeof(szBuf))) << "added after the publication";
    ASSERT_EQ(1, PublishPkgAnswers());
    EXPECT_EQ(1, GetPkgFullPath(2, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("C:\\two", szBuf);

    ReleasePkgList();
    strcpy(szBuf, "untouched");
    EXPECT_EQ(0, GetPkgFullPath(1, szBuf, sizeof(szBuf)));
    EXPECT_STREQ("untouched", szBuf);
}

TEST_F(GetPkgFullPathTest, ChoosesFieldAndAppliesBufferRule) {
    const std::string strPath = "C:\\Games\\App";  // 12 bytes
    const struct {
        const char* pszCase;
        std::string strPkgPath, strVDisk;
        int8_t nType;
        uint32_t dwBufLen;
        int nResult;
        std::string strExpected;  // when nResult is 1
    } aCases[] = {
        {"fits exactly", strPath + '\0', Bytes({0}), 0, 13, 1, strPath},
        {"one byte short", strPath + '\0', Bytes({0}), 0, 12, 0, ""},
        {"zero length buffer", strPath + '\0', Bytes({0}), 0, 0, 0, ""},
        {"vdisk of length 1 falls back", strPath + '\0', Bytes({0}), 0, 64, 1, strPath},
        {"vdisk of zeros wins, empty text", strPath + '\0', Bytes({0, 0}), 0, 64, 1, ""},
        {"vdisk preferred", strPath + '\0', "V:\\disk" + std::string(1, '\0'), 0, 64, 1, "V:\\disk"},
        {"empty chosen field", "", "", 0, 1, 1, ""},
        {"type -1 has no path", strPath + '\0', Bytes({0}), -1, 64, 0, ""},
        {"inner zero kept, trailing dropped", std::string("abc\0efghij\0\0\0", 13), Bytes({0}), 0, 64, 1,
         std::string("abc\0efghij", 10)},
    };
    for (const auto& c : aCases) {
        ReleasePkgList();
        AddPackage(7, c.strPkgPath, c.strVDisk, c.nType);
        ASSERT_EQ(1, PublishPkgAnswers()) << c.pszCase;
        char szBuf[64];
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(c.nResult, GetPkgFullPath(7, szBuf, c.dwBufLen)) << c.pszCase;
        if (c.nResult == 1) {
            EXPECT_EQ(c.strExpected, std::string(szBuf, c.strExpected.size())) << c.pszCase;
            EXPECT_EQ(0, szBuf[c.strExpected.size()]) << c.pszCase;
        } else {
            EXPECT_EQ(std::string(64, 'x'), std::string(szBuf, 64)) << c.pszCase;
        }
    }
}

TEST_F(GetPkgFullPathTest, NullBufferAnswersZero) {
    AddPackage(3, std::string("p\0", 2), Bytes({0}));
    ASSERT_EQ(1, PublishPkgAnswers());
    EXPECT_EQ(0, GetPkgFullPath(3, nullptr, 100));
}

TEST_F(GetPkgFullPathTest, ResetChangesNoAnswer) {
    AddPackage(3, std::string("C:\\p\0", 5), Bytes({0}));
    ASSERT_EQ(1, PublishPkgAnswers());
    char szBuf[16] = "";
    ASSERT_EQ(1, GetPkgFullPath(3, szBuf, sizeof(szBuf)));
    ForceCopyFlag = 0;
    Reset();
    EXPECT_EQ(1, ForceCopyFlag.load());
    char szAfter[16] = "";
    ASSERT_EQ(1, GetPkgFullPath(3, szAfter, sizeof(szAfter)));
    EXPECT_STREQ(szBuf, szAfter);
}

// The published table against the rule applied to FindInfo's copy, over a
// catalogue large enough for ids to share table slots, with the extreme ids,
// records of type -1, virtual-disk paths of every stored length and texts
// with inner and trailing zero bytes; each answer at its exact buffer length
// and one byte short.
TEST_F(GetPkgFullPathTest, PublishedAnswersAreThoseOfFindInfo) {
    std::vector<uint32_t> vecIds = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (uint32_t i = 0; i < 3000; ++i) vecIds.push_back(i < 1500 ? 100 + i : i * 2654435761u);
    for (size_t i = 0; i < vecIds.size(); ++i) {
        const std::string strPkg = "C:\\pkg\\" + std::to_string(vecIds[i]) + std::string(i % 3, '\0');
        std::string strVDisk;
        switch (i % 5) {
            case 0: break;                                                  // length 0
            case 1: strVDisk = Bytes({0}); break;                           // length 1: the package path
            case 2: strVDisk = Bytes({0, 0}); break;                        // zeros: empty text
            case 3: strVDisk = "V:\\" + std::to_string(i) + '\0'; break;   // the virtual-disk path
            case 4: strVDisk = std::string("V\0x", 3) + '\0' + '\0'; break;  // an inner zero byte stays
        }
        AddPackage(vecIds[i], strPkg, strVDisk, i % 7 == 6 ? -1 : int8_t(i % 4));
    }
    ASSERT_EQ(1, PublishPkgAnswers());

    std::vector<uint32_t> vecAsked = vecIds;
    for (uint32_t id : {3u, 99u, 1600u, 0xFFFFFFFDu, 12345678u}) vecAsked.push_back(id);  // absent
    size_t nAnswered = 0;
    for (uint32_t dwId : vecAsked) {
        SPackageInfo info;
        info.PkgId = dwId;
        const bool bFound = GetPkgList()->FindInfo(info) == 1;
        const bool bAnswers = bFound && info.PkgType != -1;
        const std::string strText =
            bAnswers ? FieldToText(info.VDiskPath.GetLength() > 1 ? info.VDiskPath : info.PkgPath) : std::string();
        char szBuf[64];
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(bAnswers ? 1 : 0, GetPkgFullPath(dwId, szBuf, uint32_t(strText.size() + 1))) << dwId;
        if (!bAnswers) {
            EXPECT_EQ(std::string(64, 'x'), std::string(szBuf, 64)) << dwId;
            continue;
        }
        ++nAnswered;
        EXPECT_EQ(strText, std::string(szBuf, strText.size())) << dwId;
        EXPECT_EQ(0, szBuf[strText.size()]) << dwId;
        const size_t nAfter = sizeof(szBuf) - strText.size() - 1;
        EXPECT_EQ(std::string(nAfter, 'x'), std::string(szBuf + strText.size() + 1, nAfter)) << dwId;
        memset(szBuf, 'x', sizeof(szBuf));
        EXPECT_EQ(0, GetPkgFullPath(dwId, szBuf, uint32_t(strText.size()))) << dwId << " one byte short";
        EXPECT_EQ(std::string(64, 'x'), std::string(szBuf, 64)) << dwId;
    }
    EXPECT_GT(nAnswered, vecIds.size() / 2);
}
