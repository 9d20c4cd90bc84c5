#include "PackageInfo.h"

#include <cstring>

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
