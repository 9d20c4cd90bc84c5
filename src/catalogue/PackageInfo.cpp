#include "PackageInfo.h"

#include <cstring>

#include "../log/Logger.h"

void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo) {
    info.PkgId = exInfo.PkgId;
    info.PkgAttr1 = exInfo.PkgAttr1;
    CopyTextField(info.PkgName, sizeof(info.PkgName), exInfo.PkgName, sizeof(exInfo.PkgName));
    CopyTextField(info.PkgIDCClass, sizeof(info.PkgIDCClass), exInfo.PkgIDCClass, sizeof(exInfo.PkgIDCClass));
    info.MenuMainExe.assign(exInfo.MainExe, strnlen(exInfo.MainExe, sizeof(exInfo.MainExe)));
    CopyTextField(info.RunExe, sizeof(info.RunExe), exInfo.RunExe, sizeof(exInfo.RunExe));
    info.PkgAttr2 = exInfo.PkgAttr2;
    info.PkgType = exInfo.PkgType;
    info.PkgNewVer = exInfo.PkgNewVer;
    info.PkgAttr3 = exInfo.PkgAttr3;
    CopyTextField(info.MainExe, sizeof(info.MainExe), info.MenuMainExe.c_str(),
                  uint32_t(info.MenuMainExe.size() + 1));
}

const CByteField* AnswerField(const SPackageInfo& info) {
    if (info.PkgType == -1) return nullptr;
    return info.VDiskPath.GetLength() > 1 ? &info.VDiskPath : &info.PkgPath;
}

namespace {
// A byte field's text up to its first zero byte, never past its length; a
// field of length 0 prints as the formatter's null text.
std::string FieldPrintable(const CByteField& field, bool& bNull) {
    bNull = field.GetLength() == 0;
    if (bNull) return std::string();
    const auto* p = reinterpret_cast<const char*>(field.GetData());
    return std::string(p, strnlen(p, field.GetLength()));
}

std::string TextOf(const char* psz, size_t nSize) { return std::string(psz, strnlen(psz, nSize)); }
}  // namespace

void DumpPkgInfo(const SPackageInfo& info) {
    bool bNullPath = false, bNullSmall = false, bNullLarge = false, bNullVDisk = false;
    const std::string strPath = FieldPrintable(info.PkgPath, bNullPath);
    const std::string strSmall = FieldPrintable(info.SmallUrl, bNullSmall);
    const std::string strLarge = FieldPrintable(info.LargeUrl, bNullLarge);
    const std::string strVDisk = FieldPrintable(info.VDiskPath, bNullVDisk);
    // Text fields decoded from a file may lack their zero byte; never read past them.
    const std::string strName = TextOf(info.PkgName, sizeof(info.PkgName));
    const std::string strMain = TextOf(info.MainExe, sizeof(info.MainExe));
    const std::string strRun = TextOf(info.RunExe, sizeof(info.RunExe));
    const std::string strClass = TextOf(info.PkgIDCClass, sizeof(info.PkgIDCClass));
    LOG_PRINT(Info,
              "PkgId(%d), PkgName(%s), PkgNewVer(%d), MainExe(%s), RunExe(%s), PkgIDCClass(%s), PkgIDCVer(%d), "
              "PkgIdxCRC(%d), PkgLocalClass(%d), PkgLocalVer(%d), PkgPath(%s), PkgType(%d), SmallUrl(%s), "
              "LargeUrl(%s), VDiskPath(%s), VDiskUpdateDate(%d)",
              int(info.PkgId), strName.c_str(), int(info.PkgNewVer), strMain.c_str(), strRun.c_str(),
              strClass.c_str(), int(info.PkgIDCVer), int(info.PkgIdxCRC), int(info.PkgLocalClass),
              int(info.PkgLocalVer), bNullPath ? "(null)" : strPath.c_str(), int(info.PkgType),
              bNullSmall ? "(null)" : strSmall.c_str(), bNullLarge ? "(null)" : strLarge.c_str(),
              bNullVDisk ? "(null)" : strVDisk.c_str(), int(info.VDiskUpdateDate));
}
