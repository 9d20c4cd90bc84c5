// An id listed twice in the menu or the store list, loaded from files as a
// host loads them: the later record is the one kept, whole.
#include <gtest/gtest.h>

#include "CatalogueTestSupport.h"
#include "SeamTestSupport.h"
#include "catalogue/CatalogueTrace.h"
#include "module/HalvexCode.h"
#include "platform/OsSystem.h"

using namespace cattest;

namespace {
// Observed, the load reads the menu list whole before the extension list;
// unobserved, it keeps only the ids the extension list names: two decodes.
class CQuietTrace : public ICatalogueTrace {
public:
    void OnListLoad(EPkgList, ETraceLoad) override {}
    void OnBaseRecord(uint32_t, const CPackageExInfo&, ETraceBase, ETraceStore, const SPackageInfo*) override {}
    void OnExtKey(uint32_t, const SKeyToken&, int32_t, ETraceKey, const char*) override {}
    void OnPruned(uint32_t) override {}
};

CPackageInfo Listed(uint32_t dwId, const std::string& strName, const std::string& strPath, uint32_t dwLocalVer) {
    CPackageInfo info = MakePackage(dwId, strName, strPath);
    info.PkgLocalVer = dwLocalVer;
    return info;
}

class RepeatedIdTest : public CListDirTest {
protected:
    void SetUp() override {
        CListDirTest::SetUp();
        OsObservePoints(&seamtest::NoWait);
    }
    void TearDown() override { OsObservePoints(nullptr); }
};
}  // namespace

TEST_F(RepeatedIdTest, TheLaterRecordWinsWhole) {
    // The first record of id 7 has a virtual-disk path the second lacks: the
    // second wins whole, so the answer is its package path.
    CPackageInfo first = Listed(7, "first", "C:\\first", 1);
    first.VDiskPath.AssignText("V:\\first", 8);
    const CPackageInfo second = Listed(7, "second", "C:\\second", 2);
    const struct {
        const char* pszCase;
        bool bInStore;  // else in the menu list
        bool bObserved;
        bool bThroughMerge;  // else LoadVLFFromFile alone
    } aCases[] = {
        {"menu list, loaded alone", false, false, false},
        {"menu list, merged", false, false, true},
        {"menu list, merged and observed", false, true, true},
        {"store list, merged", true, false, true},
        {"store list, merged and observed", true, true, true},
    };
    for (const auto& c : aCases) {
        Reset();
        const std::vector<CPackageInfo> vecRepeated = {Listed(3, "three", "C:\\3", 3), first, second};
        WriteMenuList(m_strMenu, c.bInStore ? std::vector<CPackageInfo>{Listed(3, "three", "C:\\3", 3)} : vecRepeated);
        WriteMenuList(m_strStore, c.bInStore ? vecRepeated : std::vector<CPackageInfo>{});
        WriteExList(m_strEx, {MakePackageEx(3, "three"), MakePackageEx(7, "second")});
        CInspectableList list;
        CQuietTrace trace;
        if (c.bObserved) list.SetTrace(&trace);
        testing::internal::CaptureStdout();
        const int nResult = c.bThroughMerge ? list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str())
                                            : list.LoadVLFFromFile(m_strMenu.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, nResult) << c.pszCase;
        EXPECT_EQ((std::vector<uint32_t>{3, 7}), list.Ids()) << c.pszCase;
        bool bFound = false;
        const SPackageInfo info = Find(list, 7, bFound);
        ASSERT_TRUE(bFound) << c.pszCase;
        EXPECT_STREQ("second", info.PkgName) << c.pszCase;
        EXPECT_EQ(2u, info.PkgLocalVer) << c.pszCase;
        EXPECT_EQ(std::string("C:\\second\0", 10), FieldText(info.PkgPath)) << c.pszCase;
        EXPECT_EQ(std::string(1, '\0'), FieldText(info.VDiskPath)) << c.pszCase;
        std::string strPath;
        EXPECT_EQ(1, list.FindPath(7, strPath)) << c.pszCase;
        EXPECT_EQ("C:\\second", strPath) << c.pszCase;
    }
}
