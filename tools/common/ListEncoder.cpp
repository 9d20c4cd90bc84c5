/*
 * Turns package records into list-file bytes: EncodeRecord walks a record type's field table and
 * emits each field by its kind. The list encoders put a count before the records, WithTrailer
 * appends the CRC, and WriteBinaryFile puts the bytes on disk. MakePackage and MakePackageEx fill
 * records for fixtures.
 */
#include "ListEncoder.h"

#include <cstdio>
#include <cstring>

#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"
#include "platform/OsSystem.h"

// Most significant byte first: 0x01020304 appends 01 02 03 04, since each char conversion keeps
// only the low eight bits of its shift.
void AppendU32(std::string& str, uint32_t dwValue) {
    str += char(dwValue >> 24);
    str += char(dwValue >> 16);
    str += char(dwValue >> 8);
    str += char(dwValue);
}

// A four-byte length comes first, then the data; an empty field is just four zero bytes and its
// data is never touched.
void AppendField(std::string& str, const CByteField& field) {
    AppendU32(str, field.GetLength());
    if (field.GetLength()) str.append(reinterpret_cast<const char*>(field.GetData()), field.GetLength());
}

namespace {
// Each field of the record's table as the file lays it out.
template <class TRecord>
std::string EncodeRecord(const TRecord& record) {
    std::string s;
    // Each index arrives as a compile-time constant, so if constexpr can pick the encoding per
    // field. A text field is copied at its full dwFileSize, padding included, which is why SetText
    // zero-fills.
    ForEachField<TRecord>([&](auto i) {
        constexpr auto f = DescAt<TRecord, decltype(i)::value>();
        const auto& member = record.*f.pMember;
        if constexpr (f.kind == EFieldKind::Number)
            AppendU32(s, member);
        else if constexpr (f.kind == EFieldKind::Byte)
            s += char(member);
        else if constexpr (f.kind == EFieldKind::Text)
            s.append(member, f.dwFileSize);
        else
            AppendField(s, member);
    });
    return s;
}
}  // namespace

std::string EncodePackage(const CPackageInfo& info) { return EncodeRecord(info); }

std::string EncodePackageEx(const CPackageExInfo& exInfo) { return EncodeRecord(exInfo); }

std::string EncodePackageList(const std::vector<CPackageInfo>& vecInfo) {
    std::string s;
    // The count comes first, so an empty list encodes as four zero bytes.
    AppendU32(s, uint32_t(vecInfo.size()));
    for (const auto& i : vecInfo) s += EncodePackage(i);
    return s;
}

std::string EncodePackageExList(const std::vector<CPackageExInfo>& vecExInfo) {
    std::string s;
    AppendU32(s, uint32_t(vecExInfo.size()));
    for (const auto& e : vecExInfo) s += EncodePackageEx(e);
    return s;
}

std::string WithTrailer(const std::string& strPayload) {
    // The CRC covers the whole payload, count included.
    const uint32_t dwCrc = Crc32Bytewise(strPayload.data(), strPayload.size());
    uint8_t abTrailer[CRC_TRAILER_SIZE];
    EncodeCrcTrailer(dwCrc, abTrailer);
    return strPayload + std::string(reinterpret_cast<const char*>(abTrailer), CRC_TRAILER_SIZE);
}

bool WriteBinaryFile(const std::string& strPath, const std::string& strBytes) {
    FILE* pFile = fopen(OsToNativePath(strPath.c_str()).c_str(), "wb");
    if (!pFile) return false;
    const bool bOk = fwrite(strBytes.data(), 1, strBytes.size(), pFile) == strBytes.size();
    // fclose can fail while flushing buffered bytes, so success needs both it and the full fwrite.
    return fclose(pFile) == 0 && bOk;
}

void SetText(char* pszField, uint32_t nSize, const std::string& strText) {
    memset(pszField, 0, nSize);
    // At most nSize - 1 bytes are copied, so the text always ends in a zero: with nSize 8,
    // "ABCDEFGHIJ" is stored as "ABCDEFG" and then 0.
    memcpy(pszField, strText.data(), strText.size() < nSize - 1 ? strText.size() : nSize - 1);
}

CPackageInfo MakePackage(uint32_t dwId, const std::string& strName, const std::string& strPkgPath,
                         const std::string& strVDiskPath, int8_t nType) {
    CPackageInfo info;
    info.PkgId = dwId;
    info.PkgType = nType;
    SetText(info.PkgName, sizeof(info.PkgName), strName);
    // The main program's name is the package name plus ".exe", so "Foo" gives "Foo.exe", cut like
    // the name.
    SetText(info.MainExe, sizeof(info.MainExe), strName + ".exe");
    info.PkgPath.AssignText(strPkgPath.data(), strPkgPath.size());
    info.VDiskPath.AssignText(strVDiskPath.data(), strVDiskPath.size());
    return info;
}

CPackageExInfo MakePackageEx(uint32_t dwId, const std::string& strName, const std::string& strExtParams,
                             int8_t nType) {
    CPackageExInfo exInfo;
    exInfo.PkgId = dwId;
    exInfo.PkgType = nType;
    SetText(exInfo.PkgName, sizeof(exInfo.PkgName), strName);
    SetText(exInfo.MainExe, sizeof(exInfo.MainExe), strName + ".exe");
    // An empty parameter text leaves the field as the record was built, rather than assigning to
    // it.
    if (!strExtParams.empty()) exInfo.ExtParams.AssignText(strExtParams.data(), strExtParams.size());
    return exInfo;
}
