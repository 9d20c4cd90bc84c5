/*
 * Tests how package records are dumped to standard output. Each test captures stdout around one
 * dump call and splits the capture into messages with `Messages`, then compares them with exact
 * expected lines. The tests check that only a `CPackageList` writes the heading, that records come
 * out in id order, and how each field is formatted. They also check how text is cut at a zero byte
 * or at the end of its array.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CatalogueTestSupport.h"

using namespace cattest;

namespace {
// The call dispatches through the base reference, so the heading depends on the object's dynamic
// type.
std::string DumpOf(CBasicInfoMap& map) {
    testing::internal::CaptureStdout();
    map.DumpInfo();  // virtual: a CPackageList writes its heading first
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(DumpTest, EmptyListWritesHeadingOnly) {
    CPackageList list;
    const std::string strOut = DumpOf(list);
    EXPECT_EQ(std::vector<std::string>{"[Info]|CopyPkgInfo dump information."}, Messages(strOut));
    EXPECT_EQ(1, CountLines(strOut, "Info", "CopyPkgInfo dump information."));
}

TEST(DumpTest, LinesFollowIdOrderAndShowFieldsInTheirPlaces) {
    CPackageList list;
    SPackageInfo plain;  // default but for its id
    plain.PkgId = 10;
    list.AddInfo(plain);

    SPackageInfo full;
    // 4294967295 is 0xFFFFFFFF, which shows as -1 when printed as a signed 32-bit value.
    full.PkgId = 4294967295u;  // printed signed
    SetText(full.PkgName, sizeof(full.PkgName), "Name");
    full.PkgNewVer = 2;
    SetText(full.MainExe, sizeof(full.MainExe), "main.exe");
    SetText(full.RunExe, sizeof(full.RunExe), "run.exe");
    SetText(full.PkgIDCClass, sizeof(full.PkgIDCClass), "Cls");
    full.PkgIDCVer = 3;
    // With only the top bit set, the signed print gives -2147483648.
    full.PkgIdxCRC = 0x80000000u;
    full.PkgLocalClass = 4;
    full.PkgLocalVer = 5;
    // The 9 bytes are `C:\p`, a zero byte, then `junk`, so only the first 4 bytes are printed.
    full.PkgPath.Assign("C:\\p\0junk", 9);  // printed up to its first zero byte
    full.PkgType = -1;
    full.SmallUrl.AssignText("s", 1);
    full.LargeUrl.Assign("L", 1);  // no zero byte: never read beyond the length
    // An assigned zero-length buffer prints `(null)`, while a never-assigned one prints empty
    // (compare the `VDiskPath` values in the expected lines).
    full.VDiskPath.Assign("", 0);
    full.VDiskUpdateDate = 6;
    list.AddInfo(full);

    SPackageInfo zero;
    list.AddInfo(zero);

    // Records were added with ids 10, 4294967295 and 0 but print as 0, 10, -1. The order is
    // ascending unsigned id, not insertion order.
    const std::vector<std::string> vec = Messages(DumpOf(list));
    ASSERT_EQ(4u, vec.size());
    EXPECT_EQ("[Info]|CopyPkgInfo dump information.", vec[0]);
    EXPECT_EQ("[Info]|PkgId(0), PkgName(), PkgNewVer(0), MainExe(), RunExe(), PkgIDCClass(), PkgIDCVer(0), "
              "PkgIdxCRC(0), PkgLocalClass(0), PkgLocalVer(0), PkgPath(), PkgType(0), SmallUrl(), LargeUrl(), "
              "VDiskPath(), VDiskUpdateDate(0)",
              vec[1]);
    EXPECT_EQ("[Info]|PkgId(10), PkgName(), PkgNewVer(0), MainExe(), RunExe(), PkgIDCClass(), PkgIDCVer(0), "
              "PkgIdxCRC(0), PkgLocalClass(0), PkgLocalVer(0), PkgPath(), PkgType(0), SmallUrl(), LargeUrl(), "
              "VDiskPath(), VDiskUpdateDate(0)",
              vec[2]);
    EXPECT_EQ("[Info]|PkgId(-1), PkgName(Name), PkgNewVer(2), MainExe(main.exe), RunExe(run.exe), PkgIDCClass(Cls), "
              "PkgIDCVer(3), PkgIdxCRC(-2147483648), PkgLocalClass(4), PkgLocalVer(5), PkgPath(C:\\p), PkgType(-1), "
              "SmallUrl(s), LargeUrl(L), VDiskPath((null)), VDiskUpdateDate(6)",
              vec[3]);
}

TEST(DumpTest, BaseMapWritesNoHeading) {
    CPackageList list;
    SPackageInfo info;
    info.PkgId = 1;
    list.AddInfo(info);
    testing::internal::CaptureStdout();
    // The qualified call skips virtual dispatch, so only the base body runs and no heading is
    // written.
    list.CPackageMapBase::DumpInfo();
    EXPECT_EQ(std::vector<std::string>{"[Info]|PkgId(1), PkgName(), PkgNewVer(0), MainExe(), RunExe(), PkgIDCClass(), "
                                       "PkgIDCVer(0), PkgIdxCRC(0), PkgLocalClass(0), PkgLocalVer(0), PkgPath(), "
                                       "PkgType(0), SmallUrl(), LargeUrl(), VDiskPath(), VDiskUpdateDate(0)"},
              Messages(testing::internal::GetCapturedStdout()));
}

TEST(DumpTest, TextFieldWithoutTerminatorStopsAtItsEnd) {
    // A record copy-constructed from a decoded one may hold a full 33-byte name.
    SPackageInfo info;
    // Both arrays are filled with no zero byte anywhere. The expected 33 'n' and 65 'm' are
    // exactly the array sizes, so the dump stops at each array's end.
    memset(info.PkgName, 'n', sizeof(info.PkgName));
    memset(info.MainExe, 'm', sizeof(info.MainExe));
    testing::internal::CaptureStdout();
    // Dumping one record directly writes just its line, with no heading.
    DumpPkgInfo(info);
    const std::vector<std::string> vec = Messages(testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ("[Info]|PkgId(0), PkgName(" + std::string(33, 'n') + "), PkgNewVer(0), MainExe(" + std::string(65, 'm') +
                  "), RunExe(), PkgIDCClass(), PkgIDCVer(0), PkgIdxCRC(0), PkgLocalClass(0), PkgLocalVer(0), "
                  "PkgPath(), PkgType(0), SmallUrl(), LargeUrl(), VDiskPath(), VDiskUpdateDate(0)",
              vec[0]);
}
