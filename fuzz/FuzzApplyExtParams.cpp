// The extension text of arbitrary bytes applied onto a record, under the
// double-byte lead range the input's first byte picks (the rest of the input
// is the ExtParams field, zero bytes and all).
//
// Traps unless: the record equals the one a plain reading of the rules
// builds (split at every ";", the first "=" found stepping over double-byte
// characters, keys and numbers by the C library's strtol, clamped); every
// applied byte field holds its value and one zero byte, every text field no
// more than the field's bytes; the fields no key names are untouched; every
// token reported to an observer lies inside the field; and applying the same
// text again changes nothing.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/packagelist.h"
#include "platform/AnsiText.h"
#include "platform/OsSystem.h"

namespace {
// The lead range from one byte: 0 for none, else a range in 0x80..0xFF (the
// only bytes a code page lets lead), from its nibbles.
void SetLeadRange(uint8_t b) {
    if (b == 0) {
        OsSetDbcsLeadByteRange(1, 0);
        return;
    }
    const unsigned nLo = 0x80 + (b & 0x0F) * 8;
    const unsigned nHi = nLo + (b >> 4) * 8;
    OsSetDbcsLeadByteRange(uint8_t(nLo), uint8_t(nHi > 0xFF ? 0xFF : nHi));
}

SPackageInfo StartRecord() {
    SPackageInfo info;
    info.PkgId = 4242;
    strcpy(info.PkgName, "name");
    info.PkgPath.AssignText("C:\\pkg", 6);
    const std::string strLong(60, 'v');  // out of line: replaced by an inline value and back
    info.VDiskPath.AssignText(strLong.data(), strLong.size());
    info.PkgExtra2 = 2;
    info.PkgExtra4 = 4;
    info.ExtText10 = "before";
    return info;
}

int32_t ReferenceNumber(const std::string& str) {
    const long long n = strtoll(str.c_str(), nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

// The rules read plainly, one piece of text at a time.
void ReferenceApply(SPackageInfo& info, const CByteField& field) {
    std::string strText;
    if (field.GetLength()) {
        const char* p = reinterpret_cast<const char*>(field.GetData());
        strText.assign(p, strnlen(p, field.GetLength()));
    }
    std::vector<std::string> vecTokens;
    SplitText(strText, vecTokens, ';');
    for (const std::string& strToken : vecTokens) {
        const char* pszEquals = FindCharMb(strToken.c_str(), '=');
        if (!pszEquals) continue;
        const size_t nEquals = size_t(pszEquals - strToken.c_str());
        const std::string strValue = strToken.substr(nEquals + 1);
        const uint32_t dwNumber = uint32_t(ReferenceNumber(strValue));
        switch (ReferenceNumber(strToken.substr(0, nEquals))) {
            case 1: info.PkgLocalClass = dwNumber; break;
            case 2: info.VDiskPath.AssignText(strValue.data(), strValue.size()); break;
            case 3: info.LargeUrl.AssignText(strValue.data(), strValue.size()); break;
            case 4: info.SmallUrl.AssignText(strValue.data(), strValue.size()); break;
            case 5: info.PkgExtra1 = dwNumber; break;
            case 6: info.PkgExtra3 = dwNumber; break;
            case 7: info.ExtValue7 = dwNumber; break;
            case 8: info.ExtValue8 = dwNumber; break;
            case 9: info.ExtValue9 = dwNumber; break;
            case 10: info.ExtText10 = strValue; break;
            case 11: info.ExtText11 = strValue; break;
            case 12: info.PkgExtra5 = dwNumber; break;
            case 13: info.ExtText13 = strValue; break;
            case 14: info.ExtText14 = strValue; break;
            case 15: info.ExtValue15 = dwNumber; break;
            case 16: info.ExtValue16 = dwNumber; break;
            default: break;
        }
    }
}

bool SameRecord(const SPackageInfo& a, const SPackageInfo& b) {
    return a.PkgId == b.PkgId && a.PkgAttr1 == b.PkgAttr1 && memcmp(a.PkgName, b.PkgName, sizeof(a.PkgName)) == 0 &&
           memcmp(a.PkgIDCClass, b.PkgIDCClass, sizeof(a.PkgIDCClass)) == 0 && a.PkgLocalClass == b.PkgLocalClass &&
           memcmp(a.MainExe, b.MainExe, sizeof(a.MainExe)) == 0 && memcmp(a.RunExe, b.RunExe, sizeof(a.RunExe)) == 0 &&
           a.PkgAttr2 == b.PkgAttr2 && a.PkgType == b.PkgType && a.PkgIDCVer == b.PkgIDCVer &&
           a.PkgNewVer == b.PkgNewVer && a.PkgLocalVer == b.PkgLocalVer && a.PkgIdxCRC == b.PkgIdxCRC &&
           a.PkgAttr3 == b.PkgAttr3 && a.PkgAttr4 == b.PkgAttr4 && a.VDiskUpdateDate == b.VDiskUpdateDate &&
           a.PkgPath == b.PkgPath && a.VDiskPath == b.VDiskPath && a.LargeUrl == b.LargeUrl &&
           a.SmallUrl == b.SmallUrl && a.PkgExtra1 == b.PkgExtra1 && a.PkgExtra2 == b.PkgExtra2 &&
           a.PkgExtra3 == b.PkgExtra3 && a.PkgExtra4 == b.PkgExtra4 && a.PkgExtra5 == b.PkgExtra5 &&
           a.ExtValue7 == b.ExtValue7 && a.ExtValue8 == b.ExtValue8 && a.ExtValue9 == b.ExtValue9 &&
           a.ExtValue15 == b.ExtValue15 && a.ExtValue16 == b.ExtValue16 && a.ExtText10 == b.ExtText10 &&
           a.MenuMainExe == b.MenuMainExe && a.ExtText11 == b.ExtText11 && a.ExtText13 == b.ExtText13 &&
           a.ExtText14 == b.ExtText14;
}

// A byte field a key may set: the start record's, or a value of the text and
// one zero byte, so never longer than the text and its terminator.
bool FieldFits(const CByteField& field, const CByteField& start, size_t nText) {
    if (field == start) return true;
    return field.GetLength() >= 1 && field.GetLength() <= nText + 1 && field.GetData()[field.GetLength() - 1] == 0;
}

// Every token the observer is shown lies inside the field's text.
class CSpanCheck : public ICatalogueTrace {
public:
    CSpanCheck(const char* pBegin, size_t nLength) : m_pBegin(pBegin), m_pEnd(pBegin + nLength) {}
    void OnListLoad(EPkgList, ETraceLoad) override {}
    void OnBaseRecord(uint32_t, const CPackageExInfo&, ETraceBase, ETraceStore, const SPackageInfo*) override {}
    void OnPruned(uint32_t) override {}
    void OnExtKey(uint32_t, const SKeyToken& token, int32_t nKey, ETraceKey result, const char* pszField) override {
        if (!Inside(token.pKey, token.nKeyLen)) __builtin_trap();
        if (token.pValue && !Inside(token.pValue, token.nValueLen)) __builtin_trap();
        if ((result == ETraceKey::Applied) != (pszField != nullptr)) __builtin_trap();
        if (result == ETraceKey::Applied && (nKey < 1 || nKey > 16)) __builtin_trap();
    }

private:
    bool Inside(const char* p, size_t n) const { return p >= m_pBegin && p <= m_pEnd && n <= size_t(m_pEnd - p); }
    const char* m_pBegin;
    const char* m_pEnd;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0) return 0;
    SetLeadRange(pData[0]);
    CByteField field;
    field.Assign(pData + 1, uint32_t(nSize - 1));
    const char* pText = reinterpret_cast<const char*>(field.GetData());
    const size_t nText = field.GetLength() ? strnlen(pText, field.GetLength()) : 0;

    const SPackageInfo start = StartRecord();
    SPackageInfo info = start;
    CSpanCheck check(pText, nText);
    ApplyExtParams(info, field, &check);

    SPackageInfo expected = start;
    ReferenceApply(expected, field);
    if (!SameRecord(info, expected)) __builtin_trap();

    if (!FieldFits(info.VDiskPath, start.VDiskPath, nText) || !FieldFits(info.LargeUrl, start.LargeUrl, nText) ||
        !FieldFits(info.SmallUrl, start.SmallUrl, nText))
        __builtin_trap();
    for (const std::string* p : {&info.ExtText11, &info.ExtText13, &info.ExtText14})
        if (p->size() > nText) __builtin_trap();
    if (info.ExtText10 != start.ExtText10 && info.ExtText10.size() > nText) __builtin_trap();
    if (!(info.PkgPath == start.PkgPath) || info.PkgExtra2 != 2 || info.PkgExtra4 != 4 ||
        strcmp(info.PkgName, "name") != 0 || info.PkgId != start.PkgId)
        __builtin_trap();

    SPackageInfo again = info;
    ApplyExtParams(again, field);
    if (!SameRecord(again, info)) __builtin_trap();
    return 0;
}
