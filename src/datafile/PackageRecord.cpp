#include "PackageRecord.h"

#include <cstring>
#include <utility>

void CByteField::Assign(const void* pData, uint32_t dwLength) {
    uint8_t* p = Reset(dwLength);
    if (dwLength) memmove(p, pData, dwLength);  // inline source and destination may be one field
}

uint8_t* CByteField::Reset(uint32_t dwLength) {
    // A record decoded into again, field by field, mostly finds the length it had.
    if (dwLength == m_dwLength && dwLength > INLINE_SIZE) return m_pHeap;
    Free();
    if (dwLength == 0) return nullptr;
    if (dwLength <= INLINE_SIZE) {
        m_dwLength = dwLength;
        return m_abInline;
    }
    m_pHeap = new uint8_t[dwLength];  // on failure the field stays empty
    m_dwLength = dwLength;
    return m_pHeap;
}

void CByteField::AssignText(const char* pszText, size_t nLength) {
    uint8_t* p = Reset(uint32_t(nLength + 1));
    if (nLength) memcpy(p, pszText, nLength);
    p[nLength] = 0;
}

bool CByteField::operator==(const CByteField& other) const {
    return m_dwLength == other.m_dwLength && (m_dwLength == 0 || memcmp(GetData(), other.GetData(), m_dwLength) == 0);
}

CPackageInfo::CPackageInfo() {
    static const uint8_t s_bZero = 0;
    PkgPath.Assign(&s_bZero, 1);
    VDiskPath.Assign(&s_bZero, 1);
    LargeUrl.Assign(&s_bZero, 1);
    SmallUrl.Assign(&s_bZero, 1);
}

void CopyTextField(char* pszDest, uint32_t nSize, const char* pszSource, uint32_t nSourceSize) {
    const uint32_t nMax = nSize - 1 < nSourceSize ? nSize - 1 : nSourceSize;
    const void* pZero = memchr(pszSource, 0, nMax);
    const uint32_t nLen = pZero ? uint32_t(static_cast<const char*>(pZero) - pszSource) : nMax;
    memmove(pszDest, pszSource, nLen);  // a field may be assigned to itself
    memset(pszDest + nLen, 0, nSize - nLen);
}

namespace {
// Everything but the byte fields, as assignment copies it: text fields as
// terminated texts.
void AssignFixedPart(CPackageInfo& dst, const CPackageInfo& src) {
    dst.PkgId = src.PkgId;
    dst.PkgAttr1 = src.PkgAttr1;
    CopyTextField(dst.PkgName, sizeof(dst.PkgName), src.PkgName, sizeof(src.PkgName));
    CopyTextField(dst.PkgIDCClass, sizeof(dst.PkgIDCClass), src.PkgIDCClass, sizeof(src.PkgIDCClass));
    dst.PkgLocalClass = src.PkgLocalClass;
    CopyTextField(dst.MainExe, sizeof(dst.MainExe), src.MainExe, sizeof(src.MainExe));
    CopyTextField(dst.RunExe, sizeof(dst.RunExe), src.RunExe, sizeof(src.RunExe));
    dst.PkgAttr2 = src.PkgAttr2;
    dst.PkgType = src.PkgType;
    dst.PkgIDCVer = src.PkgIDCVer;
    dst.PkgNewVer = src.PkgNewVer;
    dst.PkgLocalVer = src.PkgLocalVer;
    dst.PkgIdxCRC = src.PkgIdxCRC;
    dst.PkgAttr3 = src.PkgAttr3;
    dst.PkgAttr4 = src.PkgAttr4;
    dst.VDiskUpdateDate = src.VDiskUpdateDate;
    dst.PkgExtra1 = src.PkgExtra1;
    dst.PkgExtra2 = src.PkgExtra2;
    dst.PkgExtra3 = src.PkgExtra3;
    dst.PkgExtra4 = src.PkgExtra4;
    dst.PkgExtra5 = src.PkgExtra5;
}
}  // namespace

void TidyTextFields(CPackageInfo& info) {
    CopyTextField(info.PkgName, sizeof(info.PkgName), info.PkgName, sizeof(info.PkgName));
    CopyTextField(info.PkgIDCClass, sizeof(info.PkgIDCClass), info.PkgIDCClass, sizeof(info.PkgIDCClass));
    CopyTextField(info.MainExe, sizeof(info.MainExe), info.MainExe, sizeof(info.MainExe));
    CopyTextField(info.RunExe, sizeof(info.RunExe), info.RunExe, sizeof(info.RunExe));
}

CPackageInfo& CPackageInfo::operator=(const CPackageInfo& other) {
    AssignFixedPart(*this, other);
    PkgPath = other.PkgPath;
    VDiskPath = other.VDiskPath;
    LargeUrl = other.LargeUrl;
    SmallUrl = other.SmallUrl;
    return *this;
}

CPackageInfo& CPackageInfo::operator=(CPackageInfo&& other) {
    AssignFixedPart(*this, other);
    PkgPath = std::move(other.PkgPath);
    VDiskPath = std::move(other.VDiskPath);
    LargeUrl = std::move(other.LargeUrl);
    SmallUrl = std::move(other.SmallUrl);
    return *this;
}

uint32_t FieldTextLength(const CByteField& field) {
    uint32_t n = field.GetLength();
    const uint8_t* p = field.GetData();
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
}

std::string FieldToText(const CByteField& field) {
    return std::string(reinterpret_cast<const char*>(field.GetData()), FieldTextLength(field));
}
